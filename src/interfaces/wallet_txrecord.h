// The record of the wallet's transaction history that crosses the wallet
// interface: its kind, amounts, counterparty, component index and cached
// status. The wallet layer makes the records and computes their status
// (wallet/txrecord.h); the GUI keeps copies and reads their fields, and
// asks the wallet interface for whatever needs the wallet transaction
// (id, time, texts, status refresh). The member functions other than the
// constructors are the wallet layer's: only code linked with it calls them.
//
// Amounts carry their direction in their sign: credits are zero or
// positive, debits and fees zero or negative; a record's net effect is
// credit + debit + fee.
//
// Ownership: a record points to its wallet, which must outlive it, and
// names its wallet transaction by the id the wallet files it under, never
// by address: the wallet may forget or replace the transaction while a
// record of it is still shown, and then the record's transaction is simply
// not found. Records are plain values.
#ifndef TARNVALE_INTERFACES_WALLET_TXRECORD_H
#define TARNVALE_INTERFACES_WALLET_TXRECORD_H

#include <consensus/amount.h>
#include <mw/models/crypto/BigInteger.h>
#include <primitives/transaction.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

    // A record about `output` of the wallet transaction filed under
    // `wtx_id`: its outpoint's number or its output id.
    TxRecord(const CWallet* wallet, const uint256& wtx_id, const TxOutputRef& output)
        : m_pWallet(wallet), m_wtx_id(wtx_id) {
        if (output.IsMWEB()) {
            m_output_index = ComponentIndex(std::in_place_index<1>, output.AsMwebHash());
        } else {
            m_output_index = ComponentIndex(
                std::in_place_index<0>, static_cast<int32_t>(std::get<COutPoint>(output.m_ref).n));
        }
    }
    // A record about a peg-out, or (nullopt) about no single component.
    TxRecord(const CWallet* wallet, const uint256& wtx_id,
             std::optional<ComponentIndex> index = std::nullopt)
        : m_pWallet(wallet), m_wtx_id(wtx_id), m_output_index(std::move(index)) {}

    TxRecordType m_type{TxRecordType::Other};
    std::string m_address;
    CAmount m_debit{0};
    CAmount m_credit{0};
    CAmount m_fee{0};
    bool m_watch_only{false};
    TxRecordStatus m_status;
    const CWallet* m_pWallet;
    // The key of the record's transaction in the wallet's map (its record
    // id): looked up under the wallet's lock (FindRecordTx).
    uint256 m_wtx_id;
    std::optional<ComponentIndex> m_output_index;

    // What needs the wallet transaction itself (its id, time and debug
    // text) is read under the wallet's lock, by the functions of
    // wallet/txrecord.h that state it.
    static std::string TypeName(TxRecordType type);
    // The "Component index" text: empty, "7", "MWEB Output (<id>)" or
    // "Pegout (<kernel id>:<position>)".
    std::string FormatComponentIndex() const;

    // Recomputes the status for the tip `block_hash` (not null) unless it
    // was computed for that block and no update is asked for; true when it
    // recomputed. False, nothing changed, while another thread holds
    // cs_wallet or when the wallet no longer holds the transaction; false
    // with needs_update set when the computation failed.
    bool UpdateStatusIfNeeded(const uint256& block_hash);

private:
    // The pass over many records (wallet/txrecord.h).
    friend size_t UpdateTxRecordStatuses(const CWallet& wallet,
                                         const std::vector<TxRecord*>& records,
                                         const uint256& block_hash, bool* locked);

    // For a record that was Confirmed, counted for the balance and current
    // but for the tip: only its depth moves with a new tip, and while it
    // stays at least CONFIRMED_DEPTH nothing else can change without the
    // wallet marking the record. True when it took the new depth and tip;
    // false when the full computation must decide. The caller holds
    // cs_wallet.
    bool SettledStatusFollowsTip(const CWalletTx& wtx, const uint256& block_hash);

    // The status of the record of `wtx` (found under the caller's
    // cs_wallet) for the wallet's last processed block, whose time is
    // `block_time`. Throws where the status cannot be computed.
    TxRecordStatus ComputeStatus(const CWalletTx& wtx, const uint256& block_hash,
                                 int64_t block_time) const;
};

#endif  // TARNVALE_INTERFACES_WALLET_TXRECORD_H
