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
// Ownership: a record points to its wallet, which must outlive it, and
// names its wallet transaction by its id in the wallet's map; readers find
// the transaction under cs_wallet (FindRecordTx) and answer "not found"
// once the wallet forgot it. Records are plain values.
//
// Thread safety: the lister and the RPC entry expect the caller to hold
// the wallet's cs_wallet. UpdateStatusIfNeeded and UpdateTxRecordStatuses
// only try cs_wallet and do nothing while another thread holds it, so the
// GUI thread never waits for a busy wallet; neither waits for the main
// lock while the wallet knows its last block's time and the transactions
// are final at every height (no lock time).
//
// Errors: a record without wallet transaction, a null tip hash and an
// unknown record type are programming errors (assertions). A status update
// that fails (the chain does not know the wallet's last block, an amount
// out of range) keeps the old status, marks the record for another update
// and logs the reason.
#ifndef TARNVALE_WALLET_TXRECORD_H
#define TARNVALE_WALLET_TXRECORD_H

#include <consensus/amount.h>
#include <interfaces/wallet_txrecord.h>
#include <mw/models/crypto/BigInteger.h>
#include <primitives/transaction.h>
#include <script/address.h>
#include <sync.h>
#include <uint256.h>
#include <univalue.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Breaks wallet transactions into records. Every operation expects the
// caller to hold the wallet's cs_wallet; clang cannot tie the lister's
// wallet to the one the caller locked, so the operations that reach the
// wallet's guarded state assert it (AssertLockHeld).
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

// Brings every stale record of `records` (those of `wallet`; others and
// nulls are skipped) up to date for the tip `block_hash` (not null) in one
// pass under one try of cs_wallet: the status each would get from
// TxRecord::UpdateStatusIfNeeded, with the chain asked at most once. A
// settled confirmed record only takes its new depth. Returns how many
// records changed; *locked (when given) tells whether the lock was had;
// nothing changes while another thread holds it. A record whose status
// cannot be computed keeps it, is marked for update and is logged.
size_t UpdateTxRecordStatuses(const CWallet& wallet, const std::vector<TxRecord*>& records,
                              const uint256& block_hash, bool* locked = nullptr);

// The functions below name the wallet's cs_wallet through WalletLockOf
// (wallet/transaction.h), so that this header needs no CWallet.

// The wallet transaction behind `record`, or null when `record` is not one
// of `wallet`'s or the wallet no longer holds its transaction (forgotten,
// abandoned and removed, or an extension-block-only record taken over by
// the full transaction). The transaction lives in the wallet's map, which
// AddToWallet rewrites and ForgetTxInMemory erases under cs_wallet: the
// pointer is good only while the caller keeps holding it.
const CWalletTx* FindRecordTx(const CWallet& wallet, const TxRecord& record)
    REQUIRES(WalletLockOf(wallet));

// The record id of the wallet transaction behind `record` (the coin's or
// spent output's id for an extension-block-only record), its smart time
// (the receive time when there is none; seconds) and its debug text;
// nullopt where FindRecordTx finds no transaction.
std::optional<uint256> RecordTxHash(const CWallet& wallet, const TxRecord& record)
    REQUIRES(WalletLockOf(wallet));
std::optional<int64_t> RecordTxTime(const CWallet& wallet, const TxRecord& record)
    REQUIRES(WalletLockOf(wallet));
std::optional<std::string> DescribeRecordTransaction(const CWallet& wallet, const TxRecord& record)
    REQUIRES(WalletLockOf(wallet));

// The "listwallettransactions" entry of one record; the caller holds the
// record's wallet's cs_wallet (asserted, as for the lister) since it listed
// the record. Null for a record whose transaction the wallet no longer
// holds.
UniValue DescribeWalletTxRecordsForRpc(const TxRecord& record);

#endif  // TARNVALE_WALLET_TXRECORD_H
