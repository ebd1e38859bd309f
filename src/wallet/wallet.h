// CWallet: one wallet in memory: the image of its database, its settings,
// its key managers, its extension-block part (MWEB::Wallet) and the signals
// through which the GUI and RPC learn of changes. It reaches the node only
// through its interfaces::Chain and follows it through the chain's
// notifications; its key managers reach it only through WalletStorage.
//
// Map of this header, with the file that defines each section:
//   storage face, flags, versions, log     wallet.cpp
//   ownership, amounts, caches, look-ups   wallet.cpp (CWalletTx's part too)
//   trust and balances                     wallet.cpp
//   chain notifications, HogEx             wallet.cpp
//   adding records, loading into the map,
//   smart time, order positions, indexes   wallet.cpp
//   conflicts, abandon, replace, remove    wallet.cpp
//   signing, key birth times               wallet_spend.cpp
//   commit, resubmit, resend               wallet_spend.cpp (and
//                                          CWalletTx::SubmitToMempool)
//   dummy-signed sizes                     wallet_spend.cpp
//   spend facts, the tip's fee estimates   wallet_coins.cpp
//   key managers, set-up, descriptor
//   update, imports, key-pool figures      wallet_keys.cpp
//   encryption and locking                 wallet_keys.cpp
//   address book, destination data, new
//   addresses, ReserveDestination          wallet_keys.cpp
// CWalletTx's record, stored form and depth: wallet/transaction.cpp. The
// loader (ReadKeyValue, LoadAllRecords): wallet/walletdb_load.cpp. The MWEB
// part: mweb/mweb_wallet.cpp.
//
// Ownership: a wallet is made only from its database and held by shared
// owners (the loaded-wallet list, RPC requests, the GUI); it owns its key
// managers, its database and its MWEB part. COutput and records handed out
// by pointer point into mapWallet and are valid while cs_wallet is held and
// the record stays.
//
// Thread safety and lock order: m_passphrase_mutex, then cs_wallet
// (recursive), then a key manager's own lock (the members declare it). The
// node's locks are taken only inside the chain interface, after cs_wallet.
// What cs_wallet guards is GUARDED_BY it; operations that expect the caller
// to hold it state REQUIRES, those that take it themselves say so. A
// record's (CWalletTx's) state is its wallet's: clang cannot tie
// pwallet->cs_wallet to the lock a caller names, so the few record
// operations that reach the wallet's guarded state assert it. Chain
// notifications arrive one at a time on the node's notification
// thread. The flag word is atomic (readers take no lock). Signals are
// raised on the calling thread, some with cs_wallet held: their receivers
// must not wait for other wallet work.
//
// Errors: expected refusals are results (false, null, a result code, an
// error text). A failed write that leaves the flags or a key manager
// inconsistent throws std::runtime_error "<operation>: <reason>"; amount
// sums beyond the money limit throw "<operation>: value out of range".
// Broken invariants are assertions or NonFatalCheckError.
//
// Stored best block: while a "tx" or "mweb_coin" record the wallet tried to
// write is refused and not yet written again, or is held in memory by a
// hold that lives (RecordWriteHold), no best block is stored
// (StoreBestBlock refuses), so a restart rescans every block whose records
// may be missing.
#ifndef TARNVALE_WALLET_WALLET_H
#define TARNVALE_WALLET_WALLET_H

#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <lockedpool.h>
#include <logging.h>
#include <mweb/mweb_wallet.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <random.h>
#include <script/address.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <sync.h>
#include <uint256.h>
#include <util/error.h>
#include <util/message.h>
#include <util/notify_worker.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/database_interface.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

class Coin;
struct CoinControlSettings;
struct SelectionGroup;
struct SelectionParams;
struct TxRecipient;

// Every flag of the flag word the program knows.
constexpr uint64_t KNOWN_WALLET_FLAGS = WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA |
                                        WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                        WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS;
// No unknown bit in the upper 32 bits (bits 0..31 are tolerated).
constexpr bool IsAcceptableWalletFlagWord(uint64_t flags) {
    return ((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32);
}
// Bit to caveat text (the names are WalletFlagNames, wallet/walletdb.h).
extern const std::map<uint64_t, std::string> WalletFlagCaveats;

// The money limit of every amount sum.
constexpr CAmount WALLET_MONEY_LIMIT = 8400000000000000;
// The most coins one destination's selection group holds.
constexpr size_t OUTPUT_GROUP_MAX_ENTRIES = 10;

// The default of the "-walletnotify" command (none).
inline const std::string DEFAULT_WALLETNOTIFY;

// A spendable transparent output offered to coin selection and listings.
struct COutput {
    const CWalletTx* wtx{nullptr};
    int index{0};
    int depth{0};
    int input_bytes{-1};  // estimated signed input size; -1 unknown
    bool spendable{false};
    bool solvable{false};
    bool use_max_sig{false};
    bool safe{false};

    // "COutput(<record id display hex>, <index>, <depth>) [<value>]".
    std::string Describe() const;
};

// One coin as coin selection sees it.
struct SelectionCoin {
    CAmount effective_value{0};
    CAmount fee{0};
    CAmount long_term_fee{0};
    int input_bytes{-1};
    // An extension-block coin is held out of line and shared, read only:
    // held in place it would make every coin of a large wallet's groups
    // several times the size of a transparent one.
    std::variant<CTxOut, std::shared_ptr<const mw::Coin>> coin;
    OutputRef ref;

    // The transparent output `index` of `tx`. Throws std::invalid_argument
    // "tx should not be null", std::out_of_range "The output index is out
    // of range".
    SelectionCoin(const CTransactionRef& tx, uint32_t index);
    // An extension-block coin (fee, long-term fee and input size 0).
    explicit SelectionCoin(const mw::Coin& mweb_coin);
    // The same, sharing `mweb_coin` (not null).
    explicit SelectionCoin(std::shared_ptr<const mw::Coin> mweb_coin);

    bool IsMWEB() const { return coin.index() == 1; }
    // The transparent output; only when !IsMWEB().
    const CTxOut& TxOut() const { return std::get<0>(coin); }
    // The extension-block coin; only when IsMWEB().
    const mw::Coin& MwebCoin() const { return *std::get<1>(coin); }
    CAmount Value() const;
};

struct SelectionCoinOrder {
    bool operator()(const SelectionCoin& a, const SelectionCoin& b) const { return a.ref < b.ref; }
};
using SelectionCoinSet = std::set<SelectionCoin, SelectionCoinOrder>;

// A spendable extension-block output offered to coin selection and listings.
// The coin and its address are held out of line and shared, read only, so
// that every entry of an available-output list stays small: a large
// wallet's list is mostly transparent outputs.
class MWOutput {
public:
    MWOutput(mw::Coin coin, int depth, StealthAddress address, const CWalletTx* wtx);

    const mw::Coin& coin() const { return m_held->coin; }
    const StealthAddress& address() const { return m_held->address; }
    // The coin, shared with this entry.
    std::shared_ptr<const mw::Coin> SharedCoin() const { return {m_held, &m_held->coin}; }

    int depth{0};
    const CWalletTx* wtx{nullptr};

private:
    struct Held {
        mw::Coin coin;
        StealthAddress address;
    };
    std::shared_ptr<const Held> m_held;
};

// One entry of the available-output list.
using SpendableOutput = std::variant<COutput, MWOutput>;

// Whether the entry holds an extension-block coin rather than a transparent
// output.
inline bool IsMWOutputAlternative(const SpendableOutput& output) {
    return std::holds_alternative<MWOutput>(output);
}

// The transparent output's value or the coin's amount.
CAmount WalletOutputValue(const SpendableOutput& output);
OutputRef OutputRefOf(const SpendableOutput& output);
// The selection coin of an entry: a transparent output with its input size,
// an extension-block coin with none.
SelectionCoin MakeSelectionInput(const SpendableOutput& output);

// What the coin selections of one build share over its available-output
// list: each spendable entry's depth, chain counts and origin, asked once
// in list order; on first need each destination's place in destination
// order; and the groupings already made in list order (no shuffle
// reordered them, or none could change them), which depend on nothing
// else. Tied to one list, as
// CollectAvailableOutputs made it: SelectCoinsForTx starts it afresh when
// handed another list, or when any list has been made since (a list made
// again in the same place may hold other coins). TxAssemblyState keeps one
// per build.
struct SelectionScratch {
    struct Entry {
        int depth{0};
        bool from_me{false};
        uint64_t ancestors{0};
        uint64_t descendants{0};
        uint32_t listed{0};  // the entry's index in the list
        bool has_dest{false};
        uint32_t rank{0};  // among the list's destinations, in their order
    };
    struct Grouping {
        bool separate_coins{false};
        unsigned int max_ancestors{0};
        std::vector<SelectionGroup> groups;
    };
    const std::vector<SpendableOutput>* list{nullptr};
    uint64_t listing{0};            // the wallet's listing count when it was made
    std::vector<int32_t> entry_of;  // per listed output; -1: not spendable
    std::vector<Entry> entries;
    bool ranked{false};
    uint32_t rank_count{0};
    std::vector<Grouping> made;
};

// The six totals of ComputeBalances.
struct WalletBalanceTotals {
    CAmount own_trusted{0};
    CAmount own_pending{0};  // untrusted, in the mempool
    CAmount own_immature{0};
    CAmount watch_trusted{0};
    CAmount watch_pending{0};
    CAmount watch_immature{0};
};

// An address-book entry. A new entry is a change entry (never labelled)
// with purpose "unknown".
struct AddressBookEntry {
    bool is_change{true};
    std::string label;
    std::string purpose{"unknown"};
    std::map<std::string, std::string> destdata;

    void SetLabel(const std::string& new_label) {
        is_change = false;
        label = new_label;
    }
};

class CWallet;

// One caller's hold on a wallet for a rescan: at most one rescan runs per
// wallet. Ending a hold that was acquired frees the wallet again.
class RescanReservation {
public:
    explicit RescanReservation(CWallet& wallet) : m_wallet(wallet) {}
    ~RescanReservation();
    RescanReservation(const RescanReservation&) = delete;
    RescanReservation& operator=(const RescanReservation&) = delete;
    // False when another hold has the wallet; acquire at most once.
    bool Acquire();
    bool isReserved() const;

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
};

// What a rescan reached.
struct ChainScanResult {
    enum : int32_t { ScanSucceeded = 0, ScanFailed = 1, ScanAborted = 2 } status{ScanSucceeded};
    uint256 last_scanned_block;
    std::optional<int> last_scanned_height;
    uint256 last_failed_block;
};

// The rescan window before a key's time (seconds).
constexpr int64_t RESCAN_TIME_WINDOW = 7200;

// A destination reserved from a key manager's pool, kept or given back;
// destruction gives back an outstanding reservation.
class ReserveDestination {
public:
    ReserveDestination(CWallet* wallet, OutputType type) : pwallet(wallet), type(type) {}
    ~ReserveDestination() { Release(); }
    ReserveDestination(const ReserveDestination&) = delete;
    ReserveDestination& operator=(const ReserveDestination&) = delete;

    // A second call returns the same destination without reserving again.
    // Takes the wallet's cs_wallet.
    bool Reserve(CTxDestination& dest, bool internal);
    void Keep();
    void Release();

private:
    CWallet* const pwallet;
    ScriptPubKeyMan* m_spk_man{nullptr};
    OutputType type;
    int64_t nIndex{-1};
    CTxDestination address;
    bool fInternal{false};
};

class CWallet final : public WalletStorage, public interfaces::Chain::Notifications {
public:
    // Sets every member to its initial value and makes the MWEB part; no
    // input or output. `chain` may be null only for offline tools and tests
    // that never reach the chain.
    CWallet(interfaces::Chain* chain, const std::string& name,
            std::unique_ptr<WalletDatabase> database);
    // Requires NotifyUnload to have no listener left.
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // ===== storage face (WalletStorage) =====
    // "[<name>]", "[default wallet]" for the empty name.
    std::string DisplayName() const override;
    WalletDatabase& Database() const override { return *m_database; }
    // Any bit of `mask`; no lock.
    bool IsWalletFlagSet(uint64_t mask) const override;
    void ClearBlankFlag(WalletRecordBatch& batch) override;
    // No lock: the version is atomic.
    bool CanSupportFeature(enum WalletFeature feature) const override;
    // Never lowers; writes "minversion" only above 40000, through `batch` or
    // a batch of its own. Takes cs_wallet.
    void RaiseMinVersion(enum WalletFeature feature, WalletRecordBatch* batch) override;
    // Under cs_wallet, which keeps the reference valid: the base
    // declaration (WalletStorage) states it for the managers too.
    const SecureBytes& MasterKeyMaterial() const override REQUIRES(cs_wallet) {
        return m_master_key_material;
    }
    // No lock: key managers ask under their own lock, which comes after
    // cs_wallet (m_has_master_keys). True once an encryption has committed,
    // and to the encrypting thread from its master key on.
    bool HasMasterKeys() const override;
    // False without master keys; else takes cs_wallet. Through the storage
    // face (the managers) it requires cs_wallet: the answer holds only
    // while the caller keeps it.
    bool IsKeyMaterialLocked() const override;

    // ===== chain notifications (the interface's face forwards here) =====
    void OnMempoolTxAdded(const CTransactionRef& tx);
    void OnBlockConnected(const CBlock& block, int height);
    void OnBlockDisconnected(const CBlock& block, int height);
    // No cs_wallet.
    void OnTipUpdated();
    // Reason 4 (conflict) processes the transaction again.
    void OnMempoolTxRemoved(const CTransactionRef& tx, int reason, uint64_t mempool_sequence);
    // Stores the locator as the best block (StoreBestBlock). No cs_wallet.
    void OnChainStateFlushed(const CBlockLocator& locator);

    void transactionAddedToMempool(const CTransactionRef& tx, uint64_t mempool_sequence) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override;
    void blockConnected(const CBlock& block, int height) override;
    void blockDisconnected(const CBlock& block, int height) override;
    void updatedBlockTip() override;
    void chainStateFlushed(const CBlockLocator& locator) override;

    // Waits until every notification up to the last processed block was
    // handled: their delivery takes cs_wallet.
    void SyncToLastProcessedBlock() EXCLUDES(cs_wallet);

    // ===== flags, versions, database =====
    // Each throws std::runtime_error "<name>: writing wallet flags failed";
    // the word in memory then stays as it was.
    void SetWalletFlag(uint64_t flag);
    void UnsetWalletFlagWithDB(WalletRecordBatch& batch, uint64_t flag);
    void ClearWalletFlag(uint64_t flag);
    // False, nothing stored, for a word with unknown upper bits.
    bool LoadWalletFlagWord(uint64_t flags);
    // First run only: writes and loads a creation word (assertion on an
    // unacceptable one).
    bool AddWalletFlags(uint64_t flags);
    uint64_t GetWalletFlags() const { return m_flag_word.load(); }
    int GetVersion() const;
    // The loader's "minversion"; no write.
    void SetWalletVersion(int version);

    void FlushDatabase();
    void CloseDatabase();
    // Writes the carried records, then copies the file: under the caller's
    // cs_wallet, so that no record is held between the two.
    bool BackupDatabaseTo(const std::string& path) REQUIRES(cs_wallet);

    // Writes the locator ("bestblock_nomerkle", and an empty "bestblock")
    // unless a record waits to be written (IsBestBlockHeld, after carried
    // writes were written): then nothing is written and the answer is
    // false. Takes cs_wallet.
    bool StoreBestBlock(const CBlockLocator& locator);
    // The writers of every "tx" and "mweb_coin" record: a refused write
    // holds the best block until the record is written again.
    bool WriteTxRecord(WalletRecordBatch& batch, const CWalletTx& wtx);
    bool WriteMwebCoinRecord(WalletRecordBatch& batch, const mw::Coin& coin);
    // The held writes' batch while a hold lives, else `own`, made here when
    // it is empty: a write that a hold keeps in memory opens no batch of
    // its own (on Berkeley DB closing one flushes the log). Takes cs_wallet.
    WalletRecordBatch& BatchForWrites(std::optional<WalletRecordBatch>& own, bool flush_on_close);
    // Whether a record waits to be written: its last write was refused, or
    // a hold holds it (or carried it) in memory. Takes cs_wallet.
    bool IsBestBlockHeld() const;
    // While a hold lives: writes what it holds and commits its transaction
    // now (a hold of every write begins the next); false when a record was
    // refused. Without a hold, true. Takes cs_wallet.
    bool WriteHeldNow();

    // While one lives, the "tx" and "mweb_coin" records the wallet writes,
    // the "tx" records it erases and its next order position are held in
    // memory, and the outermost one's end
    // writes them in one database transaction: a block's records reach the
    // file together with one synced commit instead of one per record. A
    // kill before that commit loses them together; no best block covering
    // that block was stored yet (chainStateFlushed follows the block, and a
    // failed commit holds the best block as a refused write does), so the
    // next start scans the block again. The holder holds cs_wallet for the
    // scope's whole life.
    //
    // A hold of every write (a send's) also begins that transaction at
    // once, and every other record the holder's thread writes meanwhile
    // joins it: the change key leaving the pool, the pool's top-up, the
    // transaction record and its coins are committed together, with one
    // synced commit. WriteHeldNow commits them before the transaction is
    // broadcast, so a kill loses at most a send that nobody saw, and its
    // change key with it. Encrypting or changing the passphrase, which need
    // transactions of their own, must not run inside one.
    //
    // A hold of "tx" records made with `carry` set (a chain notification's)
    // that ends while the chain has another block notification queued for
    // the wallet keeps its writes for the next hold instead: while the node
    // is ahead, several blocks share one commit. The carried writes are
    // written before any other write of a "tx" record or the order
    // position, before a hold of every write begins, before the best block
    // is stored, and before the file is flushed, closed, copied,
    // encrypted or rewritten; so the best block never covers a block whose
    // records are not in the file, and nothing reads the file without them.
    //
    // What a block makes the key managers write (keys leaving the pool as
    // the chain uses them, and the top-up after) is not held: each is its
    // own commit, made while the block is applied, so before the block's
    // records and before any best block covering it. A kill between them
    // loses only records the restart's catch-up scans again; the keys it
    // finds gone from the pool stay gone, and none the chain used is
    // handed out. Holding them instead would make every path that hands
    // out a key write the held ones first.
    enum class Held { TX_RECORDS, EVERY_WRITE };
    class RecordWriteHold {
    public:
        explicit RecordWriteHold(CWallet& wallet, Held held = Held::TX_RECORDS, bool carry = false);
        ~RecordWriteHold();
        RecordWriteHold(const RecordWriteHold&) = delete;
        RecordWriteHold& operator=(const RecordWriteHold&) = delete;

    private:
        CWallet& m_wallet;
        const bool m_carry;
    };

    interfaces::Chain& chain() const;
    bool HaveChain() const { return m_chain != nullptr; }
    const std::string& GetName() const { return m_wallet_name; }
    uint256 GetLastBlockHash() const;
    int GetLastBlockHeight() const;
    void SetLastBlockProcessed(int height, const uint256& hash);
    // The time of the last processed block: the one the wallet kept when it
    // connected that block, so that status refreshes during a sync need not
    // wait for the main lock; else the chain's answer. False when the chain
    // does not know the block.
    bool LastProcessedBlockTime(int64_t& time) const REQUIRES(cs_wallet);

    // "<display name> " and the formatted line, when the log has output.
    template <typename... Args>
    void LogWithWalletName(const std::string& format, const Args&... args) const {
        LogPrintfFormatted("%s " + format, DisplayName(), args...);
    }

    // ===== ownership, amounts, look-ups =====
    Ownership IsMineForScript(const ScriptOrStealth& target) const;
    Ownership IsMineForDestination(const CTxDestination& dest) const;
    Ownership IsMineOutput(const TxOutputRef& output) const;
    Ownership IsMineInput(const TxInputRef& input) const;
    bool TxPaysWallet(const CTransaction& tx, const std::optional<MwebTxInfo>& info) const;
    bool AllInputsFromWallet(const CTransaction& tx, Ownership filter) const;
    bool GetOutputDestination(const TxOutputRef& output, CTxDestination& dest) const;
    bool GetOutputRecipient(const TxOutputRef& output, ScriptOrStealth& target) const;

    CAmount GetOutputValue(const TxOutputRef& output) const;
    CAmount GetCredit(const TxOutputRef& output, Ownership filter) const;
    CAmount GetTxCredit(const CTransaction& tx, const std::optional<MwebTxInfo>& info,
                        Ownership filter) const;
    CAmount GetInputDebitValue(const TxInputRef& input, Ownership filter) const;
    CAmount GetDebit(const CTransaction& tx, const std::optional<MwebTxInfo>& info,
                     Ownership filter) const;
    bool SpendsFromWallet(const CTransaction& tx, const std::optional<MwebTxInfo>& info) const;

    bool IsChangeScript(const ScriptOrStealth& target) const;
    bool IsChangeOutput(const TxOutputRef& output) const;
    CAmount GetChange(const TxOutputRef& output) const;
    CAmount GetTxChange(const CTransaction& tx, const std::optional<MwebTxInfo>& info) const;
    // The output that first paid the wallet, walking back from change; it
    // stops where the records go round.
    TxOutputRef TraceChangeToOrigin(const CTransaction& tx, const OutputRef& ref) const;

    void InvalidateAllTxCaches();
    void ClearCachesOfSpentTxs(const CWalletTx& wtx) REQUIRES(cs_wallet);
    // The same for the record `tx` and `mweb_info` would make.
    void ClearCachesOfSpentTxs(const CTransactionRef& tx,
                               const std::optional<MwebTxInfo>& mweb_info) REQUIRES(cs_wallet);

    const CWalletTx* FindWalletTx(const uint256& hash) const REQUIRES(cs_wallet);
    CWalletTx* FindWalletTx(const uint256& hash) REQUIRES(cs_wallet);
    const CWalletTx* FindSpentOutputTx(const TxInputRef& input) const REQUIRES(cs_wallet);
    CWalletTx* FindSpentOutputTx(const TxInputRef& input) REQUIRES(cs_wallet);
    const CWalletTx* FindOutputTx(const TxOutputRef& output) const REQUIRES(cs_wallet);
    CWalletTx* FindOutputTx(const TxOutputRef& output) REQUIRES(cs_wallet);
    const CWalletTx* FindTxByKernelId(const mw::Hash& kernel_id) const REQUIRES(cs_wallet);
    CWalletTx* FindTxByKernelId(const mw::Hash& kernel_id) REQUIRES(cs_wallet);
    bool FindMWEBCoin(const mw::Hash& output_id, mw::Coin& coin) const;

    // ===== trust and balances =====
    // `trusted_parents` is shared by one computation.
    bool IsTxTrusted(const CWalletTx& wtx, std::set<uint256>& trusted_parents) const
        REQUIRES(cs_wallet);
    // Takes cs_wallet.
    WalletBalanceTotals ComputeBalances(int min_depth = 0, bool avoid_reuse = true) const;

    // ===== adding records =====
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;
    // The one door of records. Null when the record's write was refused (the
    // record stays in memory, no signal, no command). A known record that
    // nothing changed keeps its amount caches; `changed`, when given, tells
    // whether the record is new or was changed. Takes cs_wallet.
    CWalletTx* AddToWallet(CTransactionRef tx, const std::optional<MwebTxInfo>& mweb_info,
                           const ChainPosition& position,
                           const UpdateWalletTxFn& update_wtx = nullptr, bool flush_on_close = true,
                           bool* changed = nullptr);
    bool AddToWalletIfMine(const CTransactionRef& tx, const std::optional<MwebTxInfo>& mweb_info,
                           const ChainPosition& position, bool allow_update,
                           bool* changed = nullptr);
    void ProcessChainTx(const CTransactionRef& tx, const std::optional<MwebTxInfo>& mweb_info,
                        const ChainPosition& position, bool allow_update = true);
    // ProcessChainTx of a record the wallet holds, at `position`. The
    // record's transaction and extension-block facts are copied first: the
    // call may replace the record or take it out of the map. Answers the
    // transaction handed over.
    CTransactionRef ReprocessRecord(const CWalletTx& wtx, const ChainPosition& position,
                                    bool allow_update = true) REQUIRES(cs_wallet);
    using FillWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;
    // The loader's entry: the fill function reads the record.
    bool LoadTxIntoMap(const FillWalletTxFn& fill_wtx);
    uint32_t ComputeTimeSmart(const CWalletTx& wtx) const REQUIRES(cs_wallet);
    // The time of a block the chain knows; false when it does not. The last
    // answer is kept: every transaction of a block asks for the same one,
    // and the chain answers under its lock, which the node holds while it
    // connects the next block.
    bool BlockTimeOf(const uint256& block_hash, int64_t& time) const;
    int64_t TakeNextOrderPos(WalletRecordBatch* batch = nullptr);
    // Takes cs_wallet. Loaded or Failed.
    WalletLoadResult RenumberOrderPositions();
    void IndexTxSpends(const CWalletTx& wtx, const uint256& wtxid) REQUIRES(cs_wallet);
    void IndexSpend(const OutputRef& ref, const uint256& wtxid) REQUIRES(cs_wallet);
    // Copies the metadata of the earliest spender of `ref` to the spenders
    // that are the same transaction but for their signature scripts.
    void ShareSpenderMetadata(const OutputRef& ref) REQUIRES(cs_wallet);
    // While deferred (a whole-file load), LoadTxIntoMap queues its records
    // for mapWallet and IndexSpend its entries for m_spends; they go in,
    // each in one pass in key order, when FlushDeferredEntries ends the
    // deferral or EnterDeferredEntries is called (by whatever looks at
    // either during the load), with the same maps and shared metadata as
    // entered one by one.
    void DeferLoadedEntries() REQUIRES(cs_wallet);
    void FlushDeferredEntries() REQUIRES(cs_wallet);
    void EnterDeferredEntries() REQUIRES(cs_wallet);
    void IndexMwebParts(const CWalletTx& wtx) REQUIRES(cs_wallet);
    // Loading's step after the records: a record of MWEB parts alone whose
    // coin or spend a record of the whole transaction also holds (left by an
    // erase that failed) is dropped as AddToWallet drops it, so that the
    // coin counts once.
    void MergeMwebOnlyRecords(WalletRecordBatch& batch) REQUIRES(cs_wallet);
    void MarkSpentKeyUsed(WalletRecordBatch& batch, const uint256& hash, unsigned int n, bool used,
                          std::set<CTxDestination>& tx_destinations) REQUIRES(cs_wallet);
    void ClearCachesPayingTo(const std::set<CTxDestination>& destinations) REQUIRES(cs_wallet);

    // ===== conflicts, abandon, replace, remove =====
    // Each takes cs_wallet. AbandonWalletTx refuses (false, nothing marked)
    // a record one of whose descendants is in a block; a MarkReplaced whose
    // write is refused answers false and leaves the record unmarked.
    void MarkConflictedByBlock(const uint256& block_hash, int conflicting_height,
                               const uint256& wtxid);
    bool AbandonWalletTx(const uint256& wtxid);
    bool CanAbandonTx(const uint256& wtxid) const;
    bool MarkReplaced(const uint256& original_id, const uint256& replacement_id);
    std::set<uint256> ConflictingTxIds(const CWalletTx& wtx) const REQUIRES(cs_wallet);
    std::set<uint256> SpendersSharingInputs(const uint256& wtxid) const REQUIRES(cs_wallet);
    bool IsOutputSpent(const OutputRef& ref) const REQUIRES(cs_wallet);
    // Whether the record `spender_id`, when it spends an output, makes it
    // spent: known, and confirmed, or unconfirmed and not abandoned.
    bool SpenderCounts(const uint256& spender_id) const REQUIRES(cs_wallet);
    bool HasSpendOfTxOutputs(const uint256& txid) const REQUIRES(cs_wallet);
    WalletLoadResult RemoveSelectedTxs(std::vector<uint256>& ids_to_remove,
                                       std::vector<uint256>& ids_removed) REQUIRES(cs_wallet);
    // RemoveSelectedTxs' step in memory, once the records are erased from
    // the file: the records leave the map, the display index and the spends
    // index (only their own entries). Takes cs_wallet.
    void ForgetRemovedTxs(const std::vector<uint256>& ids_removed);
    // One record out of memory as ForgetRemovedTxs does, also out of the
    // extension-block indexes; announced as deleted when `announce`.
    // Takes cs_wallet.
    void ForgetTxInMemory(const uint256& id, bool announce);
    void ForgetTxInMemoryUnderMutex(const uint256& id, bool announce) REQUIRES(cs_wallet);

    // ===== signing and key birth times (wallet_spend.cpp) =====
    std::set<ScriptPubKeyMan*> AllKeyManagers() const REQUIRES(cs_wallet);
    std::set<ScriptPubKeyMan*> KeyManagersProvidingFor(const ScriptOrStealth& target,
                                                       SignatureWorkData& data) const
        REQUIRES(cs_wallet);
    bool SignWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                       int sighash_type, std::map<int, std::string>& input_errors) const
        REQUIRES(cs_wallet);
    bool SignWithWalletKeys(CMutableTransaction& tx) const REQUIRES(cs_wallet);
    // `n_signed`: the sum of the key managers' counts (FillPsbt), so
    // without `sign` the inputs the wallet could sign, not every input.
    TxErrorCode CompletePSBT(PartiallySignedTx& psbt, bool& complete, int sighash_type = 1,
                             bool sign = true, bool bip32derivs = true,
                             int* n_signed = nullptr) const;
    MessageSignResult SignMessageWithKey(const std::string& message, const PKHash& pkhash,
                                         std::string& signature) const REQUIRES(cs_wallet);
    // A legacy wallet only.
    void GetKeyBirthTimes(std::map<KeyId, int64_t>& key_birth) const REQUIRES(cs_wallet);

    // ===== available outputs, locks, selection, building (wallet_coins.cpp) =====
    // Clears `outputs` first. Stops early once `min_sum_amount` (unless it
    // is WALLET_MONEY_LIMIT) or `max_count` (unless 0) is reached.
    void CollectAvailableOutputs(std::vector<SpendableOutput>& outputs, bool only_safe,
                                 const CoinControlSettings* coin_control, CAmount min_amount,
                                 CAmount max_amount, CAmount min_sum_amount,
                                 uint64_t max_count) const REQUIRES(cs_wallet);
    // One group per spendable output with `separate_coins`; else by
    // destination, at most OUTPUT_GROUP_MAX_ENTRIES coins a group (a full
    // destination's last group counts max_ancestors - 1 ancestors).
    std::vector<SelectionGroup> BuildOutputGroups(const std::vector<SpendableOutput>& outputs,
                                                  bool separate_coins,
                                                  unsigned int max_ancestors) const
        REQUIRES(cs_wallet);
    // The same over pointers into a list, in their order.
    std::vector<SelectionGroup> BuildOutputGroups(
        const std::vector<const SpendableOutput*>& outputs, bool separate_coins,
        unsigned int max_ancestors) const REQUIRES(cs_wallet);
    std::map<CTxDestination, std::vector<SpendableOutput>> ListOutputsByAddress() const
        REQUIRES(cs_wallet);
    void LockOutput(const OutputRef& ref) REQUIRES(cs_wallet);
    size_t UnlockOutput(const OutputRef& ref) REQUIRES(cs_wallet);
    void UnlockAllOutputs() REQUIRES(cs_wallet);
    bool IsOutputLocked(const OutputRef& ref) const REQUIRES(cs_wallet);
    void ListLockedOutputs(std::vector<OutputRef>& refs) const REQUIRES(cs_wallet);

    // Preset inputs of the coin control first, then the eligibility passes
    // over the groups of `available` until one meets `target`. Adds to
    // `selected_value`.
    // `scratch`, when given, carries what the selections of one build over
    // the same `available` and coin control share (see SelectionScratch);
    // the answers are the same without it.
    bool SelectCoinsForTx(const std::vector<SpendableOutput>& available, CAmount target,
                          SelectionCoinSet& selected, CAmount& selected_value,
                          const CoinControlSettings& coin_control, const SelectionParams& params,
                          bool& bnb_used, SelectionScratch* scratch = nullptr) const
        REQUIRES(cs_wallet);
    // One build as asked and, when it pays a fee, one more avoiding partial
    // spends, kept when it costs at most m_max_partial_spend_fee more. With
    // `sign`, only the build kept is signed, unless watch-only coins, preset
    // inputs or a locked wallet may leave the first unsignable (then each
    // build signs, and one that cannot is refused); a kept grouped build
    // that cannot be signed leaves the first. The new MWEB coins of the
    // build kept come with it in `mweb_coins`, for CommitTransaction.
    bool CreateTransactionBothWays(const std::vector<TxRecipient>& recipients, CTransactionRef& tx,
                                   CAmount& fee, int& change_position, bilingual_str& error,
                                   const CoinControlSettings& coin_control,
                                   FeeEstimateInfo& fee_calc, bool sign,
                                   std::vector<mw::Coin>* mweb_coins = nullptr);
    // Adds inputs and change to `tx`, which keeps its own inputs and
    // outputs. Takes cs_wallet.
    bool AddFundingInputs(CMutableTransaction& tx, CAmount& fee, int& change_position,
                          bilingual_str& error, bool lock_unspents,
                          const std::set<int>& fee_paying_outputs,
                          CoinControlSettings coin_control);
    // The sum of the safe outputs `coin_control` allows (transparent ones
    // only when spendable). Takes cs_wallet.
    CAmount GetAvailableBalanceFor(const CoinControlSettings* coin_control = nullptr) const;
    // Takes cs_wallet.
    std::map<CTxDestination, CAmount> BalancesByAddress() const;
    std::set<std::set<CTxDestination>> GroupAddressesBySpending() const REQUIRES(cs_wallet);

    // ===== commit, resubmit, resend (wallet_spend.cpp) =====
    // Records the transaction with the caller's metadata and, with
    // broadcasting on, hands it to the mempool; the new MWEB coins of its
    // build are stored with it. False, and nothing broadcast, when its
    // record could not be written. Takes cs_wallet.
    bool CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                           std::vector<std::pair<std::string, std::string>> order_form,
                           const std::vector<mw::Coin>& mweb_coins = {});
    // The same, telling a record the file refused (nothing broadcast) from
    // one the node did not take now, each with its text.
    interfaces::CommitResult CommitTransactionWithResult(
        CTransactionRef tx, std::map<std::string, std::string> value_map,
        std::vector<std::pair<std::string, std::string>> order_form,
        const std::vector<mw::Coin>& mweb_coins = {});
    // A refusal by the pool is logged.
    void ResubmitUnconfirmedToMempool() REQUIRES(cs_wallet);
    // The records `ids` that are unconfirmed, submitted as above (in the
    // order of the history).
    void SubmitRecordsAgain(const std::set<uint256>& ids) REQUIRES(cs_wallet);
    // Offers the unconfirmed records and replays the pool to the wallet
    // (after a load). While the node is still loading blocks it waits: the
    // pool would refuse spends of coins of blocks not yet connected, and
    // nothing would offer them again before the periodic resend.
    // ResubmitIfBlocksLoaded then does it. Takes cs_wallet.
    void ResubmitAndReplayMempool();
    // A resubmission that waits, once the blocks are loaded; true while it
    // still waits. Called by the start-up's short poll and the resend task.
    bool ResubmitIfBlocksLoaded();
    // The periodic task (every second): first a resubmission that waits for
    // the blocks, then the resend of old unconfirmed records.
    void ResendWalletTransactions();
    bool RebroadcastTransaction(const uint256& wtxid);
    bool CanRebroadcastTx(const uint256& wtxid) const;

    // ===== dummy-signed sizes (wallet_spend.cpp) =====
    bool SignInputWithDummy(CTxIn& txin, const CTxOut& spent_output, bool use_max_sig) const
        REQUIRES(cs_wallet);
    bool SignInputsWithDummy(CMutableTransaction& tx, const std::vector<CTxOut>& spent_outputs,
                             bool use_max_sig) const REQUIRES(cs_wallet);

    // ===== spend facts, the tip's fee estimates (wallet_coins.cpp) =====
    // What a send asks of an output script it may spend. A send over many
    // coins would otherwise derive each again (key look-ups, hashes, a
    // dummy signature through the interpreter), so the answers are kept per
    // script. They depend only on the key managers' keys, scripts,
    // watch-only sets and descriptor ranges: all are dropped when a manager
    // takes anything away (ScriptsRemovalVersion), a manager is added or
    // replaced, or the wallet is locked or unlocked; when a manager only
    // adds (ScriptsVersion alone; the pool top-up after every send's change
    // key), the answers other than "spendable and solvable" are taken again.
    // The address book, labels and coin locks do not feed them.
    // Extension-block outputs are not kept here (their coins answer).
    struct ScriptSpendFacts {
        Ownership mine{Ownership::NO};
        // The wallet can supply the solving data (CollectSolvingData, then
        // IsSolvable).
        bool solvable{false};
        // MaxSignedInputSize with use_max_sig false and true; UNASKED until
        // first asked.
        static constexpr int32_t UNASKED = -2;
        int32_t input_bytes[2]{UNASKED, UNASKED};
    };
    // The reference is valid until the next call.
    const ScriptSpendFacts& SpendFactsFor(const CScript& script) const REQUIRES(cs_wallet);
    // The same for output `n` of `tx`, the record `record_id`: through the
    // record's kept output facts when a listing kept them.
    const ScriptSpendFacts& OutputSpendFacts(const uint256& record_id, const CTransaction& tx,
                                             uint32_t n) const REQUIRES(cs_wallet);
    // Changes whenever a kept answer may have changed (all dropped, or one
    // taken again came out different), and at every call when answers are
    // not kept: what was derived from the answers at one value still holds
    // while it stays.
    uint64_t SpendAnswersGeneration() const REQUIRES(cs_wallet);
    // Whether record `id` has kept per-output facts (only records a listing
    // can still offer keep them).
    bool KeepsOutputFactsOf(const uint256& id) const REQUIRES(cs_wallet) {
        return m_output_spend_facts.count(id) != 0;
    }
    // How many records listings walk, as the last one found them.
    size_t ListableRecordCount() const REQUIRES(cs_wallet) { return m_listable.records.size(); }
    // MaxSignedInputSize(spent_output, *this, use_max_sig), kept with the
    // script's facts.
    int32_t SpendInputBytes(const CTxOut& spent_output, bool use_max_sig) const REQUIRES(cs_wallet);
    // The same from `facts`, SpendFactsFor(spent_output.scriptPubKey) just
    // asked.
    int32_t InputBytesOf(const ScriptSpendFacts& facts, const CTxOut& spent_output,
                         bool use_max_sig) const REQUIRES(cs_wallet);
    // The node's fee estimate for `target` blocks, asked of the chain once
    // per tip the wallet has processed (SetLastBlockProcessed) and kept
    // until the next; `detail` receives what a fresh estimate would write
    // into a default FeeEstimateInfo. No cs_wallet needed.
    FeeRate TipFeeEstimate(int target, bool conservative, FeeEstimateInfo* detail) const
        REQUIRES(!m_fee_estimates_mutex);
    // False: every answer above is derived afresh and nothing is kept (tests
    // compare builds both ways). Set before use, not while a send runs.
    bool m_keep_spend_answers{true};
    // True: a listing walks every record instead of the listable ones
    // (tests compare both walks). Set before use, not while a send runs.
    bool m_list_every_record{false};
    // Called on lock and unlock: the facts are taken again, whatever the
    // key managers let a locked wallet answer.
    void NoteKeyLockChanged() { m_key_lock_epoch.fetch_add(1, std::memory_order_release); }

    // ===== key managers (wallet_keys.cpp) =====
    ScriptPubKeyMan* GetKeyManagerForOutputType(OutputType type, bool internal) const
        REQUIRES(cs_wallet);
    ScriptPubKeyMan* FindDescriptorKeyManager(const uint256& id) const REQUIRES(cs_wallet);
    LegacyScriptPubKeyMan* GetLegacyKeyManager() const REQUIRES(cs_wallet);
    bool FindLegacyKeyManager() const REQUIRES(cs_wallet);
    LegacyScriptPubKeyMan* GetOrCreateLegacyKeyManager() REQUIRES(cs_wallet);
    DescriptorScriptPubKeyMan* FindKeyManagerForDescriptor(const WalletDescriptor& descriptor) const
        REQUIRES(cs_wallet);
    ScriptPubKeyMan* KeyManagersForScript(const ScriptOrStealth& target) const REQUIRES(cs_wallet);
    std::unique_ptr<SigningProvider> CollectSolvingData(const ScriptOrStealth& target,
                                                        SignatureWorkData* data = nullptr) const
        REQUIRES(cs_wallet);
    std::set<ScriptPubKeyMan*> CollectAllKeyManagers() const REQUIRES(cs_wallet);

    int64_t OldestKeyPoolTime() const;
    unsigned int SumExternalKeyPoolSizes() const REQUIRES(cs_wallet);
    unsigned int TotalKeyPoolSize() const REQUIRES(cs_wallet);
    bool AllKeyManagersHD() const REQUIRES(cs_wallet);
    bool RefillKeyPools(unsigned int target_size = 0);
    bool CanProvideAddresses(bool internal = false) const;
    // The errors of the descriptor caches an unlock (or the encryption)
    // found not derived from their keys: those descriptors hand out no
    // addresses. Takes cs_wallet.
    std::vector<std::string> DamagedDescriptorCaches() const;

    void SetupLegacyKeyManager() REQUIRES(cs_wallet);
    void SetupDescriptorScriptPubKeyMans() REQUIRES(cs_wallet);
    void LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& descriptor)
        REQUIRES(cs_wallet);
    void ActivateKeyManager(const uint256& id, OutputType type, bool internal) REQUIRES(cs_wallet);
    void AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
        REQUIRES(cs_wallet);
    DescriptorScriptPubKeyMan* AddOrUpdateWalletDescriptor(
        const WalletDescriptor& descriptor, const FlatSigningProvider& signing_provider,
        const std::string& label, bool internal);
    void LinkKeyManagerSignals() REQUIRES(cs_wallet);

    // The legacy manager's imports. Each takes cs_wallet, then the
    // manager's cs_KeyStore, itself: the manager asks the wallet (the master
    // key, the blank flag), which takes cs_wallet.
    bool ImportPublicKeyList(const std::vector<KeyId>& ordered_ids,
                             const std::map<KeyId, CPubKey>& pubkey_map,
                             const std::map<KeyId, std::pair<CPubKey, KeyOrigin>>& key_origins,
                             bool add_keypool, bool internal, int64_t timestamp);
    bool ImportPrivateKeyList(const std::map<KeyId, CKey>& privkey_map, int64_t timestamp);
    bool ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp);
    bool ImportScriptPubKeyList(const std::string& label, const std::set<ScriptOrStealth>& scripts,
                                bool have_solving_data, bool apply_label, int64_t timestamp);
    void AddKeyOriginMetadata() REQUIRES(cs_wallet);

    // ===== encryption and locking (wallet_keys.cpp) =====
    // Files `key` under `id` (the loader's and the encryption's step).
    void AddMasterKey(uint32_t id, const CMasterKey& key) REQUIRES(cs_wallet);
    bool EncryptWithPassphrase(const SecurePassphrase& passphrase);
    bool UnlockWithPassphrase(const SecurePassphrase& passphrase, bool accept_no_keys = false);
    // Also checks every descriptor cache against the keys it unlocks
    // (DescriptorScriptPubKeyMan::CheckCacheWithKeys); a damaged one does not
    // stop the unlock, it is logged and listed by DamagedDescriptorCaches.
    bool UnlockWithMasterKey(const SecureBytes& master_key, bool accept_no_keys = false);
    // Takes cs_wallet.
    bool LockWallet();
    bool ChangePassphrase(const SecurePassphrase& old_passphrase,
                          const SecurePassphrase& new_passphrase);

    // ===== address book and new addresses (wallet_keys.cpp) =====
    bool SetAddressBookEntry(const CTxDestination& dest, const std::string& label,
                             const std::string& purpose);
    bool SetAddressBookEntryWithBatch(WalletRecordBatch& batch, const CTxDestination& dest,
                                      const std::string& label, const std::string& purpose);
    bool DelAddressBook(const CTxDestination& dest);
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest,
                                                   bool allow_change = false) const
        REQUIRES(cs_wallet);
    std::set<CTxDestination> DestinationsWithLabel(const std::string& label) const;
    bool StoreDestData(WalletRecordBatch& batch, const CTxDestination& dest, const std::string& key,
                       const std::string& value) REQUIRES(cs_wallet);
    bool RemoveDestData(WalletRecordBatch& batch, const CTxDestination& dest,
                        const std::string& key) REQUIRES(cs_wallet);
    bool FindDestData(const CTxDestination& dest, const std::string& key, std::string* value) const
        REQUIRES(cs_wallet);
    void LoadDestDataRecord(const CTxDestination& dest, const std::string& key,
                            const std::string& value) REQUIRES(cs_wallet);
    std::vector<std::string> ListDestDataValues(const std::string& prefix) const
        REQUIRES(cs_wallet);
    // The keys of the values above, in the same order.
    std::vector<std::string> ListDestDataKeys(const std::string& prefix) const REQUIRES(cs_wallet);
    // Whether `output` pays a destination marked "used".
    bool PaysUsedDestination(const TxOutputRef& output) const REQUIRES(cs_wallet);
    bool NewReceivingDestination(OutputType type, const std::string& label, CTxDestination& dest,
                                 std::string& error);
    bool NewChangeDestination(OutputType type, CTxDestination& dest, std::string& error);

    // ===== building from the database (wallet_load.cpp) =====
    // Loads every record, sets up keys on the first run, applies the
    // wallet options, subscribes to the chain and catches up. Null with
    // `error` set on failure; a wallet given up after its subscription is
    // unsubscribed first, so nothing but the caller holds it. With
    // `announce` the wallet-loaded listeners are given the wallet last;
    // without it the caller announces it (NotifyWalletLoaded) once it is
    // complete, so that no listener holds a wallet whose creation fails.
    static std::shared_ptr<CWallet> CreateFromDatabase(
        interfaces::Chain& chain, const std::string& name, std::unique_ptr<WalletDatabase> database,
        uint64_t creation_flags, bilingual_str& error, std::vector<bilingual_str>& warnings,
        bool announce = true);
    // Takes cs_wallet.
    WalletLoadResult LoadFromDatabase(bool& first_run);
    // A new wallet's set-up, after its first LoadFromDatabase: the latest
    // version, the creation flags written, the legacy key manager (unless
    // descriptors), then SetUpNewKeys (unless blank or without private
    // keys). Every creator of a wallet (the node's createwallet, the
    // offline tool) goes through it.
    // Returns: false with `error` at the first step that fails.
    [[nodiscard]] bool SetUpNewWallet(uint64_t flags, bilingual_str& error);
    // The keys of a new wallet: the default descriptors of every output
    // type, or each legacy manager's key generation (an HD seed). After an
    // encryption the node runs it again, so that the keys are encrypted.
    // Returns: false with `error` when a manager cannot set up its keys.
    [[nodiscard]] bool SetUpNewKeys(bilingual_str& error);
    // 0: the latest version.
    bool UpgradeToVersion(int version, bilingual_str& error);

    // ===== rescans (rescan.cpp) =====
    // Takes cs_wallet per block only. Without `allow_update` the records
    // the wallet holds are left as they are (AddToWalletIfMine).
    ChainScanResult ScanChainForWalletTxs(const uint256& start_block, int start_height,
                                          std::optional<int> max_height,
                                          const RescanReservation& reserver, bool allow_update);
    int64_t RescanFromTime(int64_t start_time, const RescanReservation& reserver,
                           bool allow_update);

    // ===== members, in declaration order =====
    SecureBytes m_master_key_material GUARDED_BY(cs_wallet);
    std::atomic<bool> m_abort_rescan{false};
    std::atomic<bool> m_rescan_in_progress{false};
    std::atomic<int64_t> m_rescan_started_at{0};  // milliseconds
    std::atomic<double> m_rescan_progress{0};
    // Atomic: key managers ask CanSupportFeature under their own lock;
    // changed with its record by UpdateWalletVersion.
    std::atomic<int> m_wallet_version{FEATURE_BASE_VERSION};
    // The resend task's own (one thread).
    int64_t m_next_resend_time{0};
    // A resubmission waits for the node's block loading to end.
    std::atomic<bool> m_resubmit_waits_for_blocks{false};
    // Read without a lock by the resend task and the broadcasts.
    std::atomic<bool> m_broadcast_enabled{false};
    std::atomic<int64_t> m_tip_update_time{0};
    // Spent output to its spenders; equal keys keep insertion order.
    std::multimap<OutputRef, uint256> m_spends GUARDED_BY(cs_wallet);
    std::map<mw::Hash, uint256> m_mweb_output_index GUARDED_BY(cs_wallet);
    std::map<mw::Hash, uint256> m_mweb_kernel_index GUARDED_BY(cs_wallet);
    // Read without a lock; changed with its record by UpdateFlagWord.
    std::atomic<uint64_t> m_flag_word{0};

private:
    // Sets `set` and clears `clear` in the flag word and writes the word's
    // record through `batch`. Under cs_wallet, so that two changes write
    // their records in the order they changed the word, and the record
    // holds the last word. Throws as SetWalletFlag, naming `caller`.
    void UpdateFlagWord(WalletRecordBatch& batch, uint64_t set, uint64_t clear, const char* caller)
        REQUIRES(cs_wallet);
    // The word loaded or written with its record, under cs_wallet as
    // UpdateFlagWord: false, nothing stored, for an unacceptable word.
    bool StoreFlagWord(uint64_t flags) REQUIRES(cs_wallet);
    // Sets the wallet version and, through `batch` when it is given, its
    // "minversion" record (only above FEATURE_WALLET_ENCRYPTION). Under
    // cs_wallet, so that the record holds the last version set.
    void UpdateWalletVersion(int version, WalletRecordBatch* batch) REQUIRES(cs_wallet);
    // The spenders [begin, end) of one output (in entry order) share the
    // metadata of the earliest of them.
    void ShareSpenderMetadata(std::multimap<OutputRef, uint256>::const_iterator begin,
                              std::multimap<OutputRef, uint256>::const_iterator end)
        REQUIRES(cs_wallet);
    void EnterDeferredTxs() REQUIRES(cs_wallet);
    void EnterDeferredSpends() REQUIRES(cs_wallet);
    // Queued while m_entries_deferred, in load order.
    std::vector<std::map<uint256, CWalletTx>::node_type> m_deferred_txs GUARDED_BY(cs_wallet);
    struct DeferredSpend {
        OutputRef ref;
        uint256 wtxid;
        uint32_t entry;
    };
    std::vector<DeferredSpend> m_deferred_spends GUARDED_BY(cs_wallet);
    bool m_entries_deferred GUARDED_BY(cs_wallet){false};

    // Whether a record is new (AddToWallet's new record) or one the wallet
    // already held (a known record changed, the loader's merge).
    enum class RecordOrigin { NEW, ALREADY_HELD };
    // Whether `wtx`, whose extension-block part spends the coin that
    // `spend_record` (a record of a spend alone) records the spend of, is
    // that spend, given where `wtx` comes from; else the two are rivals.
    static bool IsRecordedSpend(const CWalletTx& wtx, const CWalletTx& spend_record,
                                RecordOrigin origin);
    // One coin, one record, whatever order the wallet meets them in: a
    // record whose transaction has an extension-block part takes the place
    // of the records of MWEB parts alone that a block or a rescan made for
    // the same coins before the transaction was known: the record of a coin
    // among its outputs, and the record of the spend of a coin among its
    // inputs when it is that spend (IsRecordedSpend). It keeps the earlier
    // place in the history and their confirmation when it has none. They
    // leave memory (announced as deleted) and their ids are returned, for
    // the caller to erase their stored records once its own is written.
    std::vector<uint256> TakeOverMwebOnlyRecords(CWalletTx& wtx, RecordOrigin origin)
        REQUIRES(cs_wallet);
    // A refused erase is logged; the next load merges the record again.
    void EraseTakenOverRecords(WalletRecordBatch& batch, const std::vector<uint256>& ids);

    // A block's extension-block inputs, after its kernels and outputs: a
    // coin that none of the records the block holds spends was spent by a
    // transaction the wallet does not hold. The wallet's own coin gets a
    // record of that spend, confirmed in the block; every other record
    // spending the coin (the wallet's, or a payment to it from another's
    // coin) is conflicted there. Which spender the wallet met first decides
    // nothing.
    void ApplyMwebSpends(const mw::Block& mweb_block, int height, const uint256& block_hash,
                         bool allow_update) REQUIRES(cs_wallet);
    // A disconnected block's steps. The records of the kernels `kernel_ids`
    // that the block `block_hash` confirmed.
    std::set<uint256> MwebRecordsConfirmedIn(const std::set<mw::Hash>& kernel_ids,
                                             const uint256& block_hash) const REQUIRES(cs_wallet);
    // Every spend the block confirmed of a coin among `spent` that the
    // wallet knows (the records of spends it did not hold, and any record
    // the block held) is unconfirmed again.
    void UnconfirmMwebSpends(const std::vector<mw::Hash>& spent, const uint256& block_hash)
        REQUIRES(cs_wallet);
    // The records of the block's kernels `kernel_ids` and of the wallet's
    // coins among its outputs are unconfirmed again.
    void UnconfirmMwebRecords(const mw::Block& mweb_block, const std::set<mw::Hash>& kernel_ids)
        REQUIRES(cs_wallet);
    // Its undoing of its conflicts: the records spending
    // `spent` that the block conflicted, and their descendants it
    // conflicted, are unconfirmed again; their ids are added to `undone`.
    void UndoBlockConflicts(const uint256& block_hash, const std::vector<OutputRef>& spent,
                            std::set<uint256>& undone) REQUIRES(cs_wallet);

    // Marks the record `wtxid` and, for each record `mark` changed (it
    // answers true), every record spending its outputs, each once.
    void MarkWithSpenders(const uint256& wtxid,
                          const std::function<bool(const uint256&, CWalletTx&)>& mark)
        REQUIRES(cs_wallet);

    interfaces::Chain* const m_chain;
    const std::string m_wallet_name;
    const std::unique_ptr<WalletDatabase> m_database;

public:
    uint256 m_last_block_processed GUARDED_BY(cs_wallet);
    int m_last_block_processed_height GUARDED_BY(cs_wallet){-1};
    // The last block the wallet connected and its time; they stand for the
    // last processed block only while the hashes match.
    uint256 m_connected_block_hash GUARDED_BY(cs_wallet);
    int64_t m_connected_block_time GUARDED_BY(cs_wallet){0};
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers GUARDED_BY(cs_wallet);
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers GUARDED_BY(cs_wallet);
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_all_spk_managers GUARDED_BY(cs_wallet);
    const std::shared_ptr<MWEB::Wallet> m_mweb_wallet;
    // cs_wallet is the storage face's (WalletStorage), where its order is
    // stated.
    std::map<uint32_t, CMasterKey> m_master_keys GUARDED_BY(cs_wallet);
    // Whether the wallet is encrypted, for HasMasterKeys: set with the first
    // master key a load reads (AddMasterKey), or once an encryption has
    // committed; never cleared.
    std::atomic<bool> m_has_master_keys{false};
    // The thread that encrypts the wallet, from its master key's entry to
    // the commit (none otherwise): HasMasterKeys answers true to it alone,
    // so that what it writes meanwhile is written as for an encrypted
    // wallet while other threads still see it plain.
    std::atomic<std::thread::id> m_encrypting_thread{};
    class EncryptingThreadScope {
    public:
        explicit EncryptingThreadScope(std::atomic<std::thread::id>& thread) : m_thread(thread) {
            m_thread = std::this_thread::get_id();
        }
        ~EncryptingThreadScope() { m_thread = std::thread::id(); }
        EncryptingThreadScope(const EncryptingThreadScope&) = delete;
        EncryptingThreadScope& operator=(const EncryptingThreadScope&) = delete;

    private:
        std::atomic<std::thread::id>& m_thread;
    };
    uint32_t m_master_key_max_id GUARDED_BY(cs_wallet){0};
    std::map<uint256, CWalletTx> mapWallet GUARDED_BY(cs_wallet);
    OrderedTxIndex m_ordered_txs GUARDED_BY(cs_wallet);
    int64_t m_next_order_position GUARDED_BY(cs_wallet){0};
    std::map<CTxDestination, AddressBookEntry> m_address_book GUARDED_BY(cs_wallet);
    std::set<OutputRef> m_locked_outputs GUARDED_BY(cs_wallet);
    std::unique_ptr<interfaces::Handler> m_chain_subscription GUARDED_BY(cs_wallet);
    int64_t m_relock_time GUARDED_BY(cs_wallet){0};
    // Orders walletpassphrase calls: each unlocks under cs_wallet, then
    // schedules its relock without it, all under this lock, taken first.
    Mutex m_passphrase_mutex ACQUIRED_BEFORE(cs_wallet);
    FeeRate m_pay_fee_rate GUARDED_BY(cs_wallet){0};
    // The settings below are set while the wallet is made, before it is
    // shared, and only read after.
    unsigned int m_confirm_target_blocks{6};
    bool m_spend_unconfirmed_change{true};
    bool m_signal_replaceable{false};
    bool m_fallback_fee_enabled{true};
    FeeRate m_min_fee_rate{10000};
    FeeRate m_fallback_fee_rate{200000};
    FeeRate m_discard_fee_rate{10000};
    CAmount m_max_partial_spend_fee{0};
    OutputType m_receive_address_type{OutputType::BECH32};
    std::optional<OutputType> m_change_address_type;
    CAmount m_max_tx_fee{10000000};

    boost::signals2::signal<void()> NotifyUnload;
    boost::signals2::signal<void(CWallet* wallet, const CTxDestination& address,
                                 const std::string& label, bool is_mine, const std::string& purpose,
                                 ChangeType status)>
        NotifyAddressBookChanged;
    boost::signals2::signal<void(CWallet* wallet, const uint256& hash, ChangeType status)>
        NotifyTransactionChanged;
    boost::signals2::signal<void(const std::string& title, int percent)> NotifyProgressUpdate;
    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchOnlyToggle;
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    boost::signals2::signal<void(CWallet* wallet)> NotifyStatusChanged;

private:
    // "tx" and "mweb_coin" records whose last write was refused, by record
    // key.
    std::set<std::pair<std::string, uint256>> m_unwritten_records GUARDED_BY(cs_wallet);
    // What a RecordWriteHold holds: the batch the block's writes go through
    // and the held "tx" values by id (none: erased), last write winning.
    struct HeldRecordWrites {
        explicit HeldRecordWrites(WalletDatabase& database) : batch(database, false) {}
        WalletRecordBatch batch;
        std::map<uint256, std::optional<CDataStream>> txs;
        // Held "mweb_coin" records by output id, as they were when written.
        std::map<mw::Hash, mw::Coin> coins;
        // Where each value is serialized before it is kept at its own size:
        // a value stream reserves room for the largest records, which every
        // kept value would otherwise carry (and wipe when freed).
        CDataStream scratch = WalletRecordBatch::MakeValueStream();
        std::optional<int64_t> order_pos_next;
        // A hold of every write: its transaction, begun with it (false when
        // none could be begun: then each write is its own commit).
        bool every_write{false};
        bool in_transaction{false};
    };
    std::unique_ptr<HeldRecordWrites> m_held_writes GUARDED_BY(cs_wallet) PT_GUARDED_BY(cs_wallet);
    // BlockTimeOf's last answer.
    mutable std::optional<std::pair<uint256, int64_t>> m_last_block_time GUARDED_BY(cs_wallet);
    // The depth of nested holds.
    int m_write_hold_depth GUARDED_BY(cs_wallet){0};
    // Writes what is held in one transaction and notes each record's
    // outcome (NoteRecordWrite); false when one was refused.
    bool WriteHeldRecords() REQUIRES(cs_wallet);
    // While no hold lives, writes what is still held (what the last hold
    // carried, or the outermost hold's at its end); else nothing. Takes
    // cs_wallet.
    void WriteCarriedRecords();
    // A hold's beginning and end (RecordWriteHold), each under cs_wallet:
    // named functions, so that the analysis reads the lock they take.
    void EnterRecordWriteHold(Held held);
    void LeaveRecordWriteHold(bool carry);
    // Whether a hold lives; writes carried writes first when none does.
    // Takes cs_wallet.
    bool WritesHeld();
    // Records waiting to be written: refused ones, and those held.
    size_t RecordsAwaitingWrite() const REQUIRES(cs_wallet);
    // Every key manager retires the keys up to the one paying `target` and
    // tops its pool up; a failed top-up is logged.
    void MarkUsedByChain(const ScriptOrStealth& target) REQUIRES(cs_wallet);
    // "-walletnotify", one command after the other; stopped first.
    NotifyCommandWorker m_notify_worker;

    // Queues "-walletnotify" for a record: "%s" its id, "%w" the wallet's
    // name, both passed as shell parameters.
    void QueueWalletNotify(const uint256& wtxid);
    void NoteRecordWrite(const std::string& type, const uint256& key, bool written);
    // Who walks a block: the node's connection of it, which also takes the
    // records it confirms out of the node's pool, or a rescan.
    enum class BlockSource { CONNECTED, RESCANNED };
    // The walk over a block's extension-block part, after its transparent
    // transactions, under a RecordWriteHold of the caller's: the records of
    // its kernels and of its outputs the wallet holds are confirmed in the
    // block (known ones changed only with `allow_update`), a coin of the
    // wallet's that no record holds gets a record of its own, then its
    // inputs are applied (ApplyMwebSpends).
    void ScanMwebBlockPart(const mw::Block& mweb_block, int height, const uint256& block_hash,
                           BlockSource source, bool allow_update) REQUIRES(cs_wallet);

    // Raised by every CollectAvailableOutputs: a SelectionScratch made over
    // a list serves it only while no list has been made since.
    mutable uint64_t m_listings GUARDED_BY(cs_wallet){0};

    struct SaltedScriptHasher {
        SaltedScriptHasher();
        size_t operator()(const CScript& script) const;
        uint64_t k0;
        uint64_t k1;
    };
    // Clears the spend facts unless they were taken in the managers' present
    // state.
    void RefreshSpendFacts() const REQUIRES(cs_wallet);
    void DeriveSpendFacts(const CScript& script, ScriptSpendFacts& facts) const REQUIRES(cs_wallet);
    // The answers "spendable and solvable", which only a removal takes
    // back, apart from the others, which every addition takes again: a
    // send's top-up then looks at the few others instead of sifting through
    // every coin's script.
    mutable std::unordered_map<CScript, ScriptSpendFacts, SaltedScriptHasher> m_spend_facts
        GUARDED_BY(cs_wallet);
    mutable std::unordered_map<CScript, ScriptSpendFacts, SaltedScriptHasher> m_partial_spend_facts
        GUARDED_BY(cs_wallet);
    // The lock epoch, then each manager's ScriptsRemovalVersion and
    // ScriptsVersion in id order, when the facts were taken.
    mutable std::vector<uint64_t> m_spend_facts_stamp GUARDED_BY(cs_wallet);
    // Per record id, the kept facts of its outputs by
    // index (null: not looked up yet), so that listing a large wallet's
    // coins does not hash every script again. A record's outputs never
    // change. An entry is made when a listing first needs a fact of the
    // record; the pointers go when the facts are dropped, the entry when the
    // record leaves the wallet or the listable records (m_listable), and
    // when a listing finds every output spent or the record out of the
    // chain and the mempool.
    mutable std::unordered_map<uint256, std::vector<const ScriptSpendFacts*>, SaltedUint256Hasher>
        m_output_spend_facts GUARDED_BY(cs_wallet);
    mutable ScriptSpendFacts m_unkept_facts GUARDED_BY(cs_wallet);
    // See SpendAnswersGeneration.
    mutable uint64_t m_spend_answers_generation GUARDED_BY(cs_wallet){0};

    // The records a listing walks, in id order (the
    // order of mapWallet): those with an output that no counting spender
    // spends and that is the wallet's (any unspent extension-block output
    // counts), each with whether a counting spender spends each of its
    // transparent outputs, so that a send's listing costs what the coins
    // do, not what the history does (a spender would be looked up among all
    // the records). A record whose outputs changed waits in `dirty_records`, a
    // spent output whose spenders changed in `dirty_outputs`, for the next
    // listing to look at them again. Everything is looked at again when
    // `stale` (loading, a change of every record), when the ownership
    // answers changed (`generation`), and when the processed height leaves
    // [low, high]: a spender in a block counts by its depth, so what its
    // spends were found to be holds only within the heights at which it
    // counts.
    struct ListableRecord {
        const CWalletTx* wtx{nullptr};
        std::vector<char> spent;
        // The unspent transparent outputs that are the wallet's.
        uint32_t open{0};
        bool mweb_open{false};
    };
    struct ListableRecords {
        std::map<uint256, ListableRecord> records;
        std::set<uint256> dirty_records;
        std::set<COutPoint> dirty_outputs;
        bool stale{true};
        uint64_t generation{0};
        int low{0};
        int high{0};
    };
    mutable ListableRecords m_listable GUARDED_BY(cs_wallet);
    // The record `id` is looked at again by the next listing.
    void NoteListableChange(const uint256& id) const REQUIRES(cs_wallet);
    // The spenders of `ref` changed: its record is looked at again.
    void NoteSpendListable(const OutputRef& ref) const REQUIRES(cs_wallet);
    // The same for every output the record `tx` and `mweb_info` would make
    // spends.
    void NoteSpentRecordsListable(const CTransactionRef& tx,
                                  const std::optional<MwebTxInfo>& mweb_info) const
        REQUIRES(cs_wallet);
    // Brings m_listable up to date; the spend facts are refreshed.
    void RefreshListableRecords() const REQUIRES(cs_wallet);
    // Fills `entry` for `wtx`; whether it has an output a listing may
    // offer. Narrows [low, high] to the heights at which what it found of
    // the spends stays.
    bool EvaluateListable(const uint256& id, const CWalletTx& wtx, ListableRecord& entry, int& low,
                          int& high) const REQUIRES(cs_wallet);
    // Whether output `n` of `wtx` (the record `id`) is the wallet's, by the
    // kept facts.
    bool IsListableOwner(const uint256& id, const CWalletTx& wtx, uint32_t n) const
        REQUIRES(cs_wallet);
    // Per output index of the record of transaction `txid` (`spent_at`
    // sized to its outputs), whether a transaction that counts spends it,
    // from one walk of the record's spends instead of a search per output;
    // with `low` and `high`, narrowed to the heights at which those answers
    // stay (the spender found counts, and no spender of an unspent output
    // does).
    void MarkSpentOutputs(const uint256& txid, std::vector<char>& spent_at, int* low = nullptr,
                          int* high = nullptr) const REQUIRES(cs_wallet);
    // Whether a counting spender spends `ref`; narrows [low, high] as
    // above.
    bool OutputSpentWithin(const OutputRef& ref, int& low, int& high) const REQUIRES(cs_wallet);
    // Raised on lock and unlock.
    std::atomic<uint64_t> m_key_lock_epoch{0};
    // Raised with every processed tip; the fee estimates belong to one value.
    std::atomic<uint64_t> m_tip_epoch{0};
    struct KeptFeeEstimate {
        int target;
        bool conservative;
        FeeRate rate;
        FeeEstimateInfo detail;
    };
    mutable Mutex m_fee_estimates_mutex;
    mutable uint64_t m_fee_estimates_epoch GUARDED_BY(m_fee_estimates_mutex){0};
    mutable std::vector<KeptFeeEstimate> m_fee_estimates GUARDED_BY(m_fee_estimates_mutex);
};

inline const RecursiveMutex& WalletLockOf(const CWallet& wallet)
    RETURN_CAPABILITY(wallet.cs_wallet) {
    return wallet.cs_wallet;
}

// One item of a legacy import (a key, an address, a script, a line of a
// dump file, a request of a list) entered all or nothing. Its records go
// into one transaction begun here, which every batch of this thread joins;
// unless Commit succeeds, the transaction is aborted (also when the item
// throws) and memory is put back as it was for what the item names: the
// legacy manager's entries (LegacyScriptPubKeyMan::MarkForImport), the
// address book entries of `dests` (announced again) and the wallet flags.
// A refused write of the item then leaves no trace, in memory or on file.
//
// The caller holds the wallet's lock from before the scope until after it
// ends. Begun is false, and nothing may be imported, without a legacy
// manager or when no transaction can be begun (another one is open).
class ImportItemScope {
public:
    ImportItemScope(CWallet& wallet, const std::vector<CPubKey>& pubkeys,
                    const std::vector<CScript>& scripts, const std::vector<CTxDestination>& dests)
        REQUIRES(wallet.cs_wallet);
    ~ImportItemScope() { End(); }
    ImportItemScope(const ImportItemScope&) = delete;
    ImportItemScope& operator=(const ImportItemScope&) = delete;

    bool Begun() const { return m_begun; }
    // The item's records committed; false, with memory put back, when the
    // commit is refused or the scope never began.
    bool Commit();

private:
    void Begin(const std::vector<CPubKey>& pubkeys, const std::vector<CScript>& scripts,
               const std::vector<CTxDestination>& dests);
    // Aborts and puts back unless committed; at most once.
    void End();

    CWallet& m_wallet;
    WalletRecordBatch m_batch;
    std::optional<LegacyScriptPubKeyMan::ImportMark> m_mark;
    std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> m_entries;
    uint64_t m_flags{0};
    bool m_begun{false};
    bool m_ended{false};
};

// The extension-block output ids the body's inputs spend, in input order;
// empty without a body.
std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Transaction::CPtr& mweb_tx);
std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Block::CPtr& mweb_block);
// The ids of the body's kernels (none without a body), and of a block's.
std::set<mw::Hash> CollectMwebKernelIds(const mw::Transaction::CPtr& mweb_tx);
std::set<mw::Hash> CollectMwebKernelIds(const mw::Block& mweb_block);

// The derivation iteration count of a passphrase (wallet_keys.cpp): two
// timed derivations aimed at 100 ms each, from `start` iterations, the mean
// of both estimates and never below 25000. `time_ms(count)` runs one
// derivation of `count` iterations and answers the milliseconds it took.
uint32_t CalibrateDeriveIterations(uint32_t start,
                                   const std::function<int64_t(uint32_t count)>& time_ms);
// Steps of EncryptWithPassphrase a test may stop the process at, with the
// wallet being encrypted: 1 the transaction begun, 2 "mkey" written, 3 keys
// rewritten, 4 committed, 5 the file rewritten. Unset in the program.
inline std::function<void(CWallet& wallet, int step)> g_encryption_step_hook;

// Signed sizes with dummy signatures (wallet_spend.cpp); -1 when the wallet
// cannot solve an input.
// SignWithDummySignatures gives every input of `tx`, each spending an output
// of a wallet record, the script signature and witness it will carry once
// signed, with placeholder signatures no shorter than real ones; false when
// a spent record is unknown or an input cannot be solved (`tx` then part
// done).
bool SignWithDummySignatures(CMutableTransaction& tx, const CWallet& wallet,
                             bool use_max_sig = false) REQUIRES(wallet.cs_wallet);
int64_t MaxSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                        const std::vector<CTxOut>& spent_outputs, bool use_max_sig = false)
    REQUIRES(wallet.cs_wallet);
int64_t EstimateSignedTxSize(const CTransaction& tx, const CWallet& wallet,
                             bool use_max_sig = false) REQUIRES(wallet.cs_wallet);
int32_t MaxSignedInputSize(const CTxOut& spent_output, const CWallet& wallet,
                           bool use_max_sig = false) REQUIRES(wallet.cs_wallet);

// The text for a load that ended with `result` of the wallet file `file`
// (empty for Loaded): the node's load, createwallet and the offline tool
// say each the same way.
bilingual_str WalletLoadResultText(WalletLoadResult result, const std::string& file);

#endif  // TARNVALE_WALLET_WALLET_H
