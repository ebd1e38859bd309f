// TxRecord: one line of a wallet's transaction history, as the GUI's
// transaction table and "listwallettransactions" show it: its kind, the
// amounts it contributes (credits zero or positive, debits and fees zero or
// negative), a counterparty text, the component of the transaction it is
// about, and a status with the key records are ordered by.
//
// Ownership: a plain value. It points to its wallet and wallet transaction
// without owning them; both must outlive the record.
//
// Status: UpdateStatusIfNeeded recomputes the status at most once per tip
// block (again when needs_update is set). It only tries cs_wallet and
// leaves the status as it was when another thread holds it, so the GUI
// thread never waits for a busy wallet. It never throws: when the chain
// does not know the wallet's last processed block it logs the fault, keeps
// the status, sets needs_update and returns false.
//
// Sort key "%010d-%01d-%010u-%s": block height (2147483647 while not in a
// block), 1 for a coinbase, the receive time, the component key ("0" and
// three digits of an output number, "1" and an MWEB output id, "2", a
// kernel id and three digits of a peg-out position; "0000" for none).
// Keys compare byte-wise; in descending order unconfirmed records come
// first, then the highest blocks.

#ifndef TARNVALE_WALLET_TXRECORD_H
#define TARNVALE_WALLET_TXRECORD_H

#include <consensus/amount.h>
#include <mw/models/crypto/BigInteger.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <univalue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

// The kernel carrying a peg-out and the peg-out's position in its list.
struct PegoutIndex {
    mw::Hash kernel_id;
    uint64_t position{0};
};

// An output number, an MWEB output id, or a peg-out.
using ComponentIndex = std::variant<int32_t, mw::Hash, PegoutIndex>;

struct TxRecordStatus {
    bool counts_for_balance{false};
    std::string sort_key;
    int32_t matures_in{0};
    TxRecordState state{TxRecordState::Unconfirmed};
    int64_t depth{0};
    int64_t open_for{0};  // a time or a block count, by state
    uint256 cur_block_hash;
    bool needs_update{false};
};

// Blocks from which a record counts as Confirmed; fewer is Confirming.
constexpr int RECOMMENDED_NUM_CONFIRMATIONS = 6;
// Finality is judged only while the wallet's last block is at most this old.
constexpr int64_t MAX_TIP_AGE_FOR_FINALITY = 5399;
// The sort key's height of a record not in a block.
constexpr int32_t UNCONFIRMED_SORT_HEIGHT = 2147483647;

class TxRecord {
public:
    // About `output` of `wtx`: its output number, or its MWEB output id.
    TxRecord(const CWallet* wallet, const CWalletTx* wtx, const TxOutputRef& output);
    // Without a component (self-sends and mixed records).
    TxRecord(const CWallet* wallet, const CWalletTx* wtx);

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

    // The MWEB info's id for an MWEB-only transaction, else the hash.
    uint256 GetTxHash() const;
    // The effective time: smart time, else receive time.
    int64_t GetTxTime() const;
    // What the GUI's details show as the transaction.
    std::string DescribeTransaction() const;
    // "7", "MWEB Output (<hex>)", "Pegout (<kernel hex>:<position>)", "".
    std::string FormatComponentIndex() const;
    static std::string TypeName(TxRecordType type);

    // Requires a non-null `block_hash` (the caller's tip). True when it
    // recomputed the status.
    bool UpdateStatusIfNeeded(const uint256& block_hash);
};

// The "listwallettransactions" entry of `record`: "type", "amount" (the
// credit when positive, else the debit), "net", "involvesWatchonly" (only
// when true), "label" (only for an address in the address book), "address"
// (only when not empty), one of "vout", "mweb_out" and "pegout" for the
// component, and for a payment "fee" (positive) and "abandoned". The caller
// holds cs_wallet; nothing changes.
UniValue DescribeWalletTxRecordsForRpc(const TxRecord& record);

// The component part of the sort key.
std::string ComponentSortKey(const std::optional<ComponentIndex>& index);

#endif  // TARNVALE_WALLET_TXRECORD_H
