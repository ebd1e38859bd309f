// CWalletTx: what one wallet knows about one transaction that concerns it:
// the shared transaction, the wallet's own metadata, its position relative
// to the active chain (ChainPosition), the extension-block data the wallet
// attaches (MwebTxInfo, peg-out indices) and memory-only amount caches.
//
// Record id (GetHash): the transaction's id; for a record whose transaction
// has neither inputs nor outputs and that carries MwebTxInfo (an MWEB-only
// record), the info's id. The wallet's map and the "tx" record are keyed by
// it.
//
// Stored form (the value of a "tx" record), in order: the transaction in
// its full wire format (witness and extension-block parts included); the
// block hash; an empty legacy Merkle branch (CompactSize 0); the index
// (int32); an empty legacy list (CompactSize 0); the value map; the order
// form; m_time_is_tx_time (uint32); m_time_received (uint32); m_from_me (one
// byte); a legacy "spent" byte, always 0. The value map carries, besides the
// free-form values: "fromaccount" (always, empty), "n" (the order position,
// when assigned), "timesmart" (when not 0), "pegout_indices" and
// "mweb_info" (hex of their serialization in a disk stream of version
// 70017). The state is encoded in hash and index: Abandoned = the marker
// 01 00 .. 00 with index -1, Conflicted = any other hash with index -1,
// Confirmed = a non-zero hash with another index, else Unconfirmed. The
// block height is never stored: loading fills it from the chain.
// A coin in "mweb_info" of an encrypted wallet is stored without its spend
// key (the key is derived again after each unlock).
//
// Ownership: a record shares `tx`; it owns its maps, its MWEB data and its
// caches. `pwallet` (the owning wallet) outlives it; records made by the
// loader's transaction scan have none.
//
// Thread safety: a record is read and changed only under its wallet's
// cs_wallet; the caches are written by const operations under that lock
// (guarded by it: clang cannot tie pwallet->cs_wallet to the lock a
// caller names, so the operations that reach the caches or the wallet's
// height assert it, which the test builds check at run time).
//
// Errors: UnserializeRecord throws the stream's failures ("CDataStream::
// read(): end of data", "Unsupported Coin version", "ReadVarInt(): size too
// large"); the record is then half-read and must be discarded. Amount sums
// beyond the money limit throw std::runtime_error "<operation>: value out of
// range". Depth of a record without wallet is an assertion.
#ifndef TARNVALE_WALLET_TRANSACTION_H
#define TARNVALE_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <mw/models/wallet/Coin.h>
#include <primitives/transaction.h>
#include <script/standard.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/scriptpubkeyman.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CWallet;
class CWalletTx;

// The wallet's cs_wallet (defined with CWallet, wallet/wallet.h).
inline const RecursiveMutex& WalletLockOf(const CWallet& wallet);

// The stored values of the four states.
enum class ChainStatus : int32_t {
    Unconfirmed = 0,
    Confirmed = 1,
    Conflicted = 2,
    Abandoned = 3,
};

// Where a record stands: for Confirmed the containing block, its height and
// the position in it; for Conflicted the earliest conflicting block; zero
// otherwise.
struct ChainPosition {
    ChainStatus status{ChainStatus::Unconfirmed};
    int32_t block_height{0};
    uint256 hashBlock;
    int32_t index{0};

    static ChainPosition Unconfirmed() { return ChainPosition{}; }
    static ChainPosition Confirmed(int32_t height, const uint256& block, int32_t index) {
        return ChainPosition{ChainStatus::Confirmed, height, block, index};
    }
    friend bool operator==(const ChainPosition&, const ChainPosition&) = default;
};

// The block hash an abandoned record is stored with: the number 1.
const uint256& AbandonMarkerHash();

// The 32 bytes of an extension-block id as a record id, and back.
uint256 MwebHashToUint256(const mw::Hash& hash);
mw::Hash Uint256ToMwebHash(const uint256& hash);

// Extension-block data of a record: a coin it represents receiving, or an
// output of the wallet it spends. Always one of the two.
struct MwebTxInfo {
    std::optional<mw::Coin> received_coin;
    std::optional<mw::Hash> spent_input;
    // The received coin's output id, else SpentInputRecordId(spent_input):
    // the coin's own record and the record of its spend must not share an
    // id, or the spend would merely move the coin's record and leave the
    // coin unspent.
    mw::Hash id;

    static MwebTxInfo FromReceivedCoin(const mw::Coin& coin);
    static MwebTxInfo FromSpentInput(const mw::Hash& output_id);
};

// The id of the MWEB-only record that spends the wallet coin `output_id`: a
// tagged SHA-256 of the id, so never the id of an output. Records stored
// under the output id itself are moved to this id when they are loaded.
mw::Hash SpentInputRecordId(const mw::Hash& output_id);

// One entry of a record's received or sent list: where it goes (possibly
// CNoDestination), how much, and which output.
struct TxAmountEntry {
    CTxDestination destination;
    CAmount amount{0};
    OutputRef output;
};

// The wallet's records in display order; a record keeps the handle of its
// own entry.
using OrderedTxIndex = std::multimap<int64_t, CWalletTx*>;

class CWalletTx {
public:
    // The four amount caches, each by ownership filter 0..7.
    enum AmountKind { DEBIT = 0, CREDIT = 1, IMMATURE_CREDIT = 2, AVAILABLE_CREDIT = 3 };
    struct AmountCache {
        std::array<CAmount, 8> value{};
        std::bitset<8> valid;
    };

    // Unconfirmed, every cache invalid, the metadata reset. `wallet` and
    // `tx_in` may be null only for records that are filled by a read.
    CWalletTx(CWallet* wallet, CTransactionRef tx_in,
              std::optional<MwebTxInfo> info = std::nullopt);
    CWalletTx(const CWalletTx&) = delete;
    CWalletTx& operator=(const CWalletTx&) = delete;

    CWallet* pwallet;
    std::map<std::string, std::string> mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    uint32_t m_time_is_tx_time{0};
    uint32_t m_time_received{0};
    uint32_t m_smart_time{0};  // 0: none
    bool m_from_me{false};
    int64_t m_order_pos{-1};  // -1: not assigned
    std::optional<OrderedTxIndex::iterator> m_ordered_entry;
    std::optional<MwebTxInfo> m_mweb_info;
    // HogEx only: per output, the kernel and the position in its peg-out
    // list it pays; (zero, 0) for output 0.
    std::vector<std::pair<mw::Hash, uint64_t>> pegout_indices;
    mutable std::array<AmountCache, 4> m_amount_caches GUARDED_BY(WalletLockOf(*pwallet));
    mutable bool m_cache_empty GUARDED_BY(WalletLockOf(*pwallet)){true};
    mutable bool m_change_cached GUARDED_BY(WalletLockOf(*pwallet)){false};
    bool m_in_mempool{false};
    mutable CAmount m_change_amount GUARDED_BY(WalletLockOf(*pwallet)){0};
    CTransactionRef tx;
    ChainPosition m_confirm;

    uint256 GetHash() const;
    // The transaction's inputs (transparent, then extension-block), then the
    // info's spent input.
    std::vector<TxInputRef> ListInputs() const;
    // The transaction's outputs (transparent, then extension-block), then
    // the info's received coin.
    std::vector<TxOutputRef> ListOutputs() const;
    // The same three answers for the record `tx` and `info` would make,
    // without making one (the chain's transactions are asked before the
    // wallet knows whether to keep them).
    static uint256 IdOf(const CTransactionRef& tx, const std::optional<MwebTxInfo>& info);
    static std::vector<TxInputRef> InputsOf(const CTransactionRef& tx,
                                            const std::optional<MwebTxInfo>& info);
    static std::vector<TxOutputRef> OutputsOf(const CTransactionRef& tx,
                                              const std::optional<MwebTxInfo>& info);
    bool IsCoinBase() const { return tx && tx->IsCoinBase(); }
    bool IsHogEx() const { return tx && tx->m_isHogEx; }
    bool IsAbandoned() const { return m_confirm.status == ChainStatus::Abandoned; }
    bool IsConflicted() const { return m_confirm.status == ChainStatus::Conflicted; }
    bool IsConfirmed() const { return m_confirm.status == ChainStatus::Confirmed; }
    bool IsUnconfirmed() const { return m_confirm.status == ChainStatus::Unconfirmed; }

    // --- stored form (transaction.cpp) ---
    void SerializeRecord(CDataStream& s) const;
    // Reads into a record built for the purpose (wallet set or not).
    void UnserializeRecord(CDataStream& s);
    // Empties the metadata and the position; tx, MWEB data, peg-out indices
    // and caches stay.
    void ResetMetadata();

    uint32_t GetEffectiveTime() const { return m_smart_time != 0 ? m_smart_time : m_time_received; }
    // 0 Unconfirmed or Abandoned, and before the wallet processed any
    // block; last processed height - block height + 1 for Confirmed, its
    // negation for Conflicted. The caller holds the wallet's cs_wallet (as
    // for every amount below).
    int GetConfirmationDepth() const;
    // Coinbase: max(0, 101 - depth); HogEx: max(0, 6 - depth); else 0.
    int BlocksUntilMature() const;
    bool CoinbaseStillImmature() const { return BlocksUntilMature() > 0; }
    // Final for the next block, asked of the wallet's chain.
    bool QueryChainForTx() const;
    bool InMempool() const { return m_in_mempool; }

    // --- amounts and caches (wallet.cpp) ---
    void ClearAmountCache();
    // Whether any amount is cached (a clear has something to drop).
    bool HasCachedAmounts() const;
    // Whether the amount of that kind and filter is cached.
    bool IsAmountCached(AmountKind kind, Ownership filter) const;
    CAmount GetCachedAmount(AmountKind kind, Ownership filter, bool recalculate = false) const;
    CAmount GetCachedDebit(Ownership filter) const;
    CAmount GetCachedCredit(Ownership filter) const;
    CAmount GetImmatureSpendableCredit(bool use_cache = true) const;
    CAmount GetImmatureWatchCredit(bool use_cache = true) const;
    CAmount GetFeePaid(Ownership filter) const;
    CAmount GetChangeTotal() const;
    void GetAmounts(std::vector<TxAmountEntry>& received, std::vector<TxAmountEntry>& sent,
                    CAmount& fee, Ownership filter) const;
    // Unspent credit of the record; the caller holds cs_wallet.
    CAmount GetAvailableCredit(bool use_cache = true,
                               Ownership filter = Ownership::SPENDABLE) const;
    // Takes cs_wallet.
    bool IsTrustedToSpend() const;
    bool SameTxIgnoringScriptSigs(const CWalletTx& other) const;

    // --- commit (wallet_spend.cpp) ---
    // Hands the record to the mempool; the caller holds cs_wallet.
    bool SubmitToMempool(std::string& error, bool relay);
};

// A transaction with no inputs, no outputs and no extension-block part: the
// holder of MWEB-only records.
CTransactionRef MakeEmptyTransactionRef();

#endif  // TARNVALE_WALLET_TRANSACTION_H
