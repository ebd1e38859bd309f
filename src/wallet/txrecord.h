// The wallet's transaction history: each wallet transaction broken into
// the records the GUI's transaction table and "listwallettransactions"
// show (TxRecordLister), each record's cached status with the key by which
// lists are ordered (TxRecord::UpdateStatusIfNeeded), and a record's RPC
// entry (DescribeWalletTxRecordsForRpc).
//
// Amounts carry their direction in their sign: credits are zero or
// positive, debits and fees zero or negative; a record's net effect is
// credit + debit + fee.
//
// Ownership: a record points to its wallet and its wallet transaction
// without owning them; both must outlive it. Records are plain values.
//
// Thread safety: the lister and the RPC entry expect the caller to hold
// the wallet's cs_wallet. UpdateStatusIfNeeded only tries cs_wallet and
// does nothing while another thread holds it, so the GUI thread never
// waits for a busy wallet.
//
// Errors: a record without wallet transaction, a null tip hash and an
// unknown record type are programming errors (assertions). A status update
// that fails (the chain does not know the wallet's last block, an amount
// out of range) keeps the old status, marks the record for another update
// and logs the reason.
#ifndef TARNVALE_WALLET_TXRECORD_H
#define TARNVALE_WALLET_TXRECORD_H

#include <consensus/amount.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/tx/Transaction.h>
#include <primitives/transaction.h>
#include <script/address.h>
#include <uint256.h>
#include <univalue.h>
#include <wallet/scriptpubkeyman.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class CWallet;
class CWalletTx;

enum class TxRecordType : int32_t {
    Other = 0,
    Generated = 1,
    SendToAddress = 2,
    SendToOther = 3,
    RecvWithAddress = 4,
    RecvFromOther = 5,
    SendToSelf = 6,
};

enum class TxRecordState : int32_t {
    Confirmed = 0,
    OpenUntilDate = 1,
    OpenForBlocks = 2,
    Unconfirmed = 3,
    Confirming = 4,
    Conflicted = 5,
    Abandoned = 6,
    Immature = 7,
    NotAccepted = 8,
};

// A peg-out: the kernel that carries it and its place in that kernel's
// peg-out list.
struct PegoutIndex {
    mw::Hash kernel_id;
    uint64_t position{0};
    friend bool operator==(const PegoutIndex&, const PegoutIndex&) = default;
};

// Which part of the transaction a record is about: a transparent output
// number, an extension-block output id, or a peg-out.
using ComponentIndex = std::variant<int32_t, mw::Hash, PegoutIndex>;

struct TxRecordStatus {
    bool counts_for_balance{false};
    std::string sort_key;
    int32_t matures_in{0};
    TxRecordState state{TxRecordState::Unconfirmed};
    int64_t depth{0};
    int64_t open_for{0};
    uint256 cur_block_hash;
    bool needs_update{false};
};

class TxRecord {
public:
    // Blocks before the tip's time may be this old for finality to be
    // judged.
    static constexpr int64_t MAX_TIP_AGE_FOR_FINALITY = 5399;
    // Records of transactions outside a block sort as if at this height.
    static constexpr int32_t UNCONFIRMED_SORT_HEIGHT = 2147483647;
    static constexpr int64_t CONFIRMED_DEPTH = 6;

    // A record about `output`: its outpoint's number or its output id.
    TxRecord(const CWallet* wallet, const CWalletTx* wtx, const TxOutputRef& output);
    // A record about a peg-out, or (nullopt) about no single component.
    TxRecord(const CWallet* wallet, const CWalletTx* wtx,
             std::optional<ComponentIndex> index = std::nullopt);

    TxRecordType m_type{TxRecordType::Other};
    std::string m_address;
    CAmount m_debit{0};
    CAmount m_credit{0};
    CAmount m_fee{0};
    bool m_watch_only{false};
    TxRecordStatus m_status;
    const CWallet* m_pWallet;
    const CWalletTx* m_wtx;
    std::optional<ComponentIndex> m_output_index;

    // The record id of the wallet transaction (the coin's or spent
    // output's id for an extension-block-only record).
    uint256 GetTxHash() const;
    // Smart time, or receive time when there is none; seconds.
    int64_t GetTxTime() const;
    static std::string TypeName(TxRecordType type);
    // The debug text of the transaction.
    std::string DescribeTransaction() const;
    // The "Component index" text: empty, "7", "MWEB Output (<id>)" or
    // "Pegout (<kernel id>:<position>)".
    std::string FormatComponentIndex() const;

    // Recomputes the status for the tip `block_hash` (not null) unless it
    // was computed for that block and no update is asked for; true when it
    // recomputed. False, nothing changed, while another thread holds
    // cs_wallet; false with needs_update set when the computation failed.
    bool UpdateStatusIfNeeded(const uint256& block_hash);

private:
    // The status for the wallet's last processed block; the caller holds
    // cs_wallet. Throws where the status cannot be computed.
    TxRecordStatus ComputeStatus(const uint256& block_hash) const;
};

// The ids of the kernels of an extension-block part (none for null).
std::set<mw::Hash> CollectMwebKernelIds(const mw::Transaction::CPtr& mweb_tx);

// Breaks wallet transactions into records. Every operation expects the
// caller to hold cs_wallet.
class TxRecordLister {
public:
    explicit TxRecordLister(const CWallet* wallet) : m_wallet(wallet) {}

    // The records of every wallet transaction, in the wallet map's order.
    std::vector<TxRecord> ListAll(Ownership filter) const;
    // The records of `wtx`; with `min_depth` credits of shallower
    // transactions are dropped, with `label` everything but credits to an
    // address of exactly that label.
    std::vector<TxRecord> List(const CWalletTx& wtx, Ownership filter,
                               std::optional<int> min_depth = std::nullopt,
                               const std::optional<std::string>& label = std::nullopt) const;
    void Decompose(std::vector<TxRecord>& records, const CWalletTx& wtx, Ownership filter) const;

    bool InvolvesWallet(const CWalletTx& wtx) const;
    bool IsAllFromMe(const CWalletTx& wtx) const;
    bool IsAllToMe(const CWalletTx& wtx) const;
    void ListCredits(std::vector<TxRecord>& records, const CWalletTx& wtx, Ownership filter) const;
    void ListDebits(std::vector<TxRecord>& records, const CWalletTx& wtx, Ownership filter) const;
    void ListSelfSend(std::vector<TxRecord>& records, const CWalletTx& wtx, Ownership filter) const;
    // The output script, or the stealth address of the wallet's coin for
    // an extension-block output (the empty script without one).
    ScriptOrStealth OutputRecipient(const TxOutputRef& output) const;
    Ownership PaysOwnAddress(const TxOutputRef& output) const;

    // What `wtx` paid beyond what it moved: the transparent part's fee and
    // the kernels' fees; 0 when the wallet paid nothing under `filter`.
    // Unlike the debit less the known outputs, an output whose coin the
    // wallet lacks does not count as fee.
    CAmount FeeOf(const CWalletTx& wtx, Ownership filter) const;

private:
    const CWallet* m_wallet;
};

// The "listwallettransactions" entry of one record; the caller holds
// cs_wallet.
UniValue DescribeWalletTxRecordsForRpc(const TxRecord& record);

#endif  // TARNVALE_WALLET_TXRECORD_H
