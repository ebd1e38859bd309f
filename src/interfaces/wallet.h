// The GUI's doors to the wallets: Wallet, over one loaded wallet, and
// WalletClient, the chain client that creates, loads and lists wallets.
// Abstract classes and the plain records that cross them; the wallet layer
// implements them (wallet/interfaces.cpp).
//
// Ownership: a Wallet object shares ownership of its wallet, so an unload
// waits until every such object is gone. Records handed out are copies the
// caller owns; the shared transactions in them keep those alive. A Handler
// stays connected until it is destroyed or disconnected, whatever happens
// to the Wallet object that made it; the unload handler must be gone before
// the wallet is destroyed.
//
// Thread safety: every operation may be called from any thread; those that
// need the wallet's lock take it themselves. tryBalanceSummary,
// updateTxRecordStatus and updateTxRecordStatuses never wait for it. Callbacks run on the thread that
// raises the wallet's signal.
//
// Errors: refusals are results (false, null, an empty record, a result
// code, a text); outputCreditChecked lets the wallet's range error through.
#ifndef TARNVALE_INTERFACES_WALLET_H
#define TARNVALE_INTERFACES_WALLET_H

#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet_types.h>
#include <lockedpool.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/models/wallet/Coin.h>
#include <mw/models/wallet/StealthAddress.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/standard.h>
#include <uint256.h>
#include <util/error.h>
#include <util/message.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CWallet;
class ReserveDestination;
class TxRecord;
struct CoinControlSettings;
struct PartiallySignedTx;

// Passphrases in locked memory (the same alias as the wallet layer's).
using SecurePassphrase = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

namespace interfaces {

using WalletValueMap = std::map<std::string, std::string>;
using WalletOrderForm = std::vector<std::pair<std::string, std::string>>;

struct AddressBookRow {
    CTxDestination destination;
    Ownership ownership{};
    std::string label;
    std::string purpose;
};

// The watch-only amounts are 0 unless has_watch_only.
struct WalletBalances {
    CAmount trusted{0};
    CAmount pending{0};  // untrusted, unconfirmed and in the mempool
    CAmount immature{0};
    bool has_watch_only{false};
    CAmount watch_trusted{0};
    CAmount watch_pending{0};
    CAmount watch_immature{0};

    friend bool operator==(const WalletBalances&, const WalletBalances&) = default;
};

// One output of a wallet transaction. The default record stands for an
// output the wallet cannot describe.
struct WalletOutputInfo {
    // Null outpoint, no transparent output.
    TxOutputRef output{[] {
        TxOutputRef none{OutputRef{COutPoint{}}, CTxOut{}};
        none.m_txout.reset();
        return none;
    }()};
    ScriptOrStealth address;  // the output script, or the MWEB stealth address
    OutputRef output_ref{COutPoint()};
    CAmount amount{0};
    int64_t time{0};  // effective time of the wallet transaction
    int depth{-1};
    bool is_spent{false};
};

// One wallet transaction as the GUI sees it. For a transaction the wallet
// does not hold: no transaction, everything empty or zero.
struct WalletTxSummary {
    CTransactionRef tx;
    std::vector<Ownership> input_ownership;
    std::vector<Ownership> output_ownership;
    // Of each output's destination; NO for an output without one.
    std::vector<Ownership> output_address_ownership;
    std::vector<Ownership> pegout_ownership;
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    CAmount fee{0};
    int64_t time{0};
    WalletValueMap value_map;
    bool is_coinbase{false};
    bool is_hogex{false};
    uint256 id;
    std::vector<TxInputRef> inputs;
    // Peg-in outputs are left out; the ownership lists follow this order.
    std::vector<WalletOutputInfo> outputs;
    std::vector<PegOutCoin> pegouts;
};

// Status of a wallet transaction.
struct WalletTxState {
    static constexpr int32_t NOT_IN_BLOCK_HEIGHT = 2147483647;
    int32_t block_height{0};  // NOT_IN_BLOCK_HEIGHT outside a block
    int32_t blocks_to_maturity{0};
    int32_t depth{0};  // negative when conflicted
    uint32_t time_received{0};
    uint32_t lock_time{0};
    bool is_final{false};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_hogex{false};
    bool is_in_main_chain{false};
};

// Coins by the destination they belong to, each list in the wallet's
// listing order.
using WalletCoinsByAddress =
    std::map<CTxDestination, std::vector<std::pair<OutputRef, WalletOutputInfo>>>;

// The outcome of committing a built transaction. Refused: the wallet could
// not record it, so nothing was sent. NotBroadcast: recorded, but the node
// did not take it now (the wallet tries again later). `text` is the
// wallet's explanation; empty for Committed.
struct CommitResult {
    enum class Status { Refused, NotBroadcast, Committed };
    Status status{Status::Refused};
    bilingual_str text;
};

// What a history record shows of its wallet transaction: the id its rows
// are grouped and found by, and the effective time in seconds.
struct WalletTxRecordKey {
    uint256 id;
    int64_t time{0};
};

class Wallet {
public:
    virtual ~Wallet() = default;

    // ===== encryption =====
    virtual bool encryptWithPassphrase(const SecurePassphrase& passphrase) = 0;
    virtual bool hasEncryption() = 0;
    // False for an unencrypted wallet.
    virtual bool relock() = 0;
    virtual bool unlockWithPassphrase(const SecurePassphrase& passphrase) = 0;
    virtual bool lockedNow() = 0;
    virtual bool replacePassphrase(const SecurePassphrase& old_passphrase,
                                   const SecurePassphrase& new_passphrase) = 0;
    // A running rescan stops at its next block.
    virtual void requestRescanAbort() = 0;
    virtual bool backupToFile(const std::string& path) = 0;
    // The wallet's name (empty for the unnamed wallet).
    virtual std::string walletDisplayName() = 0;

    // ===== keys and addresses =====
    // False when none could be made, with the wallet's reason in `error`
    // (translated when a translation is installed).
    virtual bool newReceiveDestination(OutputType type, const std::string& label,
                                       CTxDestination& dest, std::string& error) = 0;
    // A bech32 destination from the key pool, whatever the default type;
    // null when none could be reserved. The key goes back to the pool when
    // the last holder lets go, unless a commit kept it.
    virtual std::shared_ptr<ReserveDestination> reserveKeypoolDestination(CTxDestination& dest) = 0;
    virtual bool pubKeyForScript(const CScript& script, const KeyId& key_id, CPubKey& pubkey) = 0;
    virtual MessageSignResult signMessageText(const std::string& message, const PKHash& pkhash,
                                              std::string& signature) = 0;
    virtual bool canSpendDestination(const CTxDestination& dest) = 0;
    // False without a legacy key manager.
    virtual bool holdsWatchOnly() = 0;

    // ===== address book and destination data =====
    virtual bool storeAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                       const std::string& purpose) = 0;
    virtual bool removeAddressBookEntry(const CTxDestination& dest) = 0;
    // False, nothing filled, for a missing or change entry; fills each
    // out-parameter given.
    virtual bool lookupAddressEntry(const CTxDestination& dest, std::string* label,
                                    Ownership* ownership, std::string* purpose) = 0;
    // Change entries left out; in the address book's order.
    virtual std::vector<AddressBookRow> listAddressBook() = 0;
    // Calls `visit` with each entry listAddressBook lists, in its order,
    // without copying them, after one call of `expect` with at least their
    // number: under the wallet's lock, so neither may call into the wallet.
    // A large book's copy costs about as much as what a caller such as the
    // GUI's address table does with it.
    using AddressBookVisitor =
        std::function<void(const CTxDestination& destination, Ownership ownership,
                           const std::string& label, const std::string& purpose)>;
    virtual void visitAddressBook(const std::function<void(size_t count)>& expect,
                                  const AddressBookVisitor& visit) {
        const std::vector<AddressBookRow> rows = listAddressBook();
        expect(rows.size());
        for (const AddressBookRow& row : rows)
            visit(row.destination, row.ownership, row.label, row.purpose);
    }
    virtual bool outputDestination(const TxOutputRef& output, CTxDestination& dest) = 0;
    virtual bool storeDestData(const CTxDestination& dest, const std::string& key,
                               const std::string& value) = 0;
    virtual bool removeDestData(const CTxDestination& dest, const std::string& key) = 0;
    virtual std::vector<std::string> destDataWithPrefix(const std::string& prefix) = 0;
    // The keys of those values, in the same order.
    virtual std::vector<std::string> destDataKeysWithPrefix(const std::string& prefix) = 0;

    // ===== coins =====
    virtual bool findMwebCoin(const mw::Hash& output_id, mw::Coin& coin) = 0;
    virtual void lockOutput(const OutputRef& ref) = 0;
    virtual void unlockOutput(const OutputRef& ref) = 0;
    virtual bool outputIsLocked(const OutputRef& ref) = 0;
    virtual void lockedOutputs(std::vector<OutputRef>& refs) = 0;

    // ===== building, committing, fee bumping =====
    // Null with `fail_reason` set when it could not be built.
    // `change_position`: the requested position in (-1 any), the chosen
    // one out.
    virtual CTransactionRef buildTransaction(const std::vector<TxRecipient>& recipients,
                                             const CoinControlSettings& coin_control, bool sign,
                                             int& change_position, CAmount& fee,
                                             bilingual_str& fail_reason) = 0;
    // Keeps every reservation (borrowed), then records and broadcasts the
    // transaction, under one hold of the wallet's lock.
    virtual CommitResult commitBuiltTransaction(
        CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form,
        const std::vector<ReserveDestination*>& reservations) = 0;
    virtual bool abandonAllowed(const uint256& txid) = 0;
    virtual bool abandonTx(const uint256& txid) = 0;
    virtual bool feeBumpAllowed(const uint256& txid) = 0;
    // False for any failure; `errors` says why.
    virtual bool buildFeeBump(const uint256& txid, const CoinControlSettings& coin_control,
                              std::vector<bilingual_str>& errors, CAmount& old_fee,
                              CAmount& new_fee, CMutableTransaction& mtx) = 0;
    virtual bool signFeeBump(CMutableTransaction& mtx) = 0;
    virtual bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx,
                               std::vector<bilingual_str>& errors, uint256& bumped_txid) = 0;
    virtual bool rebroadcastAllowed(const uint256& txid) = 0;
    virtual bool rebroadcastTx(const uint256& txid) = 0;

    // ===== transactions and records =====
    // Null for a txid the wallet does not hold.
    virtual CTransactionRef findTransaction(const uint256& txid) = 0;
    virtual std::vector<TxRecord> walletTxRecord(const uint256& txid) = 0;
    virtual std::vector<TxRecord> allWalletTxRecords() = 0;
    // Refreshes a record of this wallet for the node's tip `tip_hash` (not
    // null) when it is stale; false, the record unchanged, while another
    // thread holds the wallet's lock, when it was current, or when the
    // wallet no longer holds its transaction.
    virtual bool updateTxRecordStatus(TxRecord& record, const uint256& tip_hash) = 0;
    // Refreshes every stale record of this wallet among `records` for the
    // tip `tip_hash` (not null) in one pass, as updateTxRecordStatus would
    // each, under one try of the wallet's lock: false, nothing changed,
    // while another thread holds it (or for a null tip). Records of another
    // wallet, records whose transaction the wallet no longer holds and
    // nulls are skipped.
    virtual bool updateTxRecordStatuses(const std::vector<TxRecord*>& records,
                                        const uint256& tip_hash) = 0;
    // One key per record, in order, under one hold of the wallet's lock; the
    // default key for a record of another wallet or whose transaction the
    // wallet no longer holds (forgotten before the deletion notice came).
    virtual std::vector<WalletTxRecordKey> txRecordKeys(const std::vector<TxRecord>& records) = 0;
    // The record's "Component index" text and the debug text of its
    // transaction; empty for a record of another wallet, and the debug text
    // empty for one whose transaction the wallet no longer holds.
    virtual std::string txRecordComponentText(const TxRecord& record) = 0;
    virtual std::string txRecordDebugText(const TxRecord& record) = 0;
    // walletTxRecord with the records' keys, without waiting: false at once,
    // both lists untouched, while another thread holds the wallet's lock.
    virtual bool tryWalletTxRecord(const uint256& txid, std::vector<TxRecord>& records,
                                   std::vector<WalletTxRecordKey>& keys) = 0;
    // The empty summary, out-parameters untouched, for a txid the wallet
    // does not hold. `block_count`: the wallet's last processed height (0
    // before it processed any block).
    virtual WalletTxSummary txDetails(const uint256& txid, WalletTxState& state,
                                      WalletOrderForm& order_form, bool& in_mempool,
                                      int& block_count) = 0;
    virtual TxErrorCode completePsbt(int sighash_type, bool sign, bool bip32derivs,
                                     PartiallySignedTx& psbt, bool& complete, int* n_signed) = 0;

    // ===== balances and amounts =====
    virtual WalletBalances balanceSummary() = 0;
    // False at once, both out-parameters untouched, while another thread
    // holds the wallet's lock. `block_hash`: the wallet's last processed
    // block (null before it processed any).
    virtual bool tryBalanceSummary(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount spendableBalance() = 0;
    virtual CAmount availableBalanceFor(const CoinControlSettings& coin_control) = 0;
    virtual Ownership inputOwnership(const TxInputRef& input) = 0;
    virtual Ownership outputOwnership(const TxOutputRef& output) = 0;
    // The output's value as far as the wallet knows, whoever owns it.
    virtual CAmount outputCredit(const TxOutputRef& output) = 0;
    virtual CAmount inputDebit(const TxInputRef& input, Ownership filter) = 0;
    // Throws std::runtime_error beyond the money limit.
    virtual CAmount outputCreditChecked(const TxOutputRef& output, Ownership filter) = 0;
    virtual bool outputIsChange(const TxOutputRef& output) = 0;
    // The spendable and the locked coins.
    virtual WalletCoinsByAddress coinsByAddress() = 0;
    // One record per reference, in order; the default record for one the
    // wallet cannot describe.
    virtual std::vector<WalletOutputInfo> coinsForOutputs(const std::vector<OutputRef>& refs) = 0;

    // ===== fees and settings =====
    virtual CAmount requiredFee(uint32_t bytes, uint64_t mweb_weight) = 0;
    virtual CAmount minimumFee(uint32_t bytes, uint64_t mweb_weight,
                               const CoinControlSettings& coin_control, int* returned_target,
                               int* reason) = 0;
    virtual unsigned int confirmTarget() = 0;
    // True for a wallet without key managers.
    virtual bool allKeysHD() = 0;
    virtual bool canProvideAddresses() = 0;
    virtual bool privateKeysOff() = 0;
    virtual OutputType defaultAddressType() = 0;
    virtual CAmount maxTxFeeSetting() = 0;
    // Takes the wallet out of the loaded list and out of the load-on-startup
    // setting. Returns: false when it was not loaded.
    virtual bool unloadFromNode() = 0;
    virtual bool hasLegacyKeyManager() = 0;
    // The stealth address at index 1 (the peg-in address).
    virtual bool mwebStealthAddress(StealthAddress& address) = 0;

    // ===== notifications =====
    virtual std::unique_ptr<Handler> handleUnloadRequest(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleProgressUpdate(
        std::function<void(const std::string& title, int percent)> fn) = 0;
    virtual std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) = 0;
    using AddressBookChangedFn =
        std::function<void(const CTxDestination& dest, const std::string& label, bool is_mine,
                           const std::string& purpose, ChangeType status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;
    using TransactionChangedFn = std::function<void(const uint256& txid, ChangeType status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;
    virtual std::unique_ptr<Handler> handleWatchOnlyToggle(
        std::function<void(bool has_watch_only)> fn) = 0;
    virtual std::unique_ptr<Handler> handleAddressAvailabilityChanged(std::function<void()> fn) = 0;

    // Borrowed; valid while this object exists.
    virtual CWallet* walletObject() = 0;
};

class WalletClient : public ChainClient {
public:
    // A new wallet named `name`, encrypted with `passphrase` unless it is
    // empty, added to the load-on-startup setting. Null with `error` set.
    virtual std::unique_ptr<Wallet> createNewWallet(const std::string& name,
                                                    const SecurePassphrase& passphrase,
                                                    uint64_t wallet_flags, bilingual_str& error,
                                                    std::vector<bilingual_str>& warnings) = 0;
    // An existing wallet, added to the load-on-startup setting.
    virtual std::unique_ptr<Wallet> loadNamedWallet(const std::string& name, bilingual_str& error,
                                                    std::vector<bilingual_str>& warnings) = 0;
    virtual std::string walletDirectory() = 0;
    virtual std::vector<std::string> walletDirEntries() = 0;
    virtual std::vector<std::unique_ptr<Wallet>> loadedWallets() = 0;
    using WalletLoadedFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    virtual std::unique_ptr<Handler> handleWalletLoaded(WalletLoadedFn fn) = 0;
    // The Berkeley DB library's version text.
    virtual std::string berkeleyDbVersion() = 0;
};

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_WALLET_H
