// A wallet interface with a made-up transaction history for the history
// and overview tests: records with the ids, times and statuses the test
// gives, labels by address text, details records, and the wallet's
// transaction and progress callbacks kept so the test can raise them from
// any thread. Records carry a tag as their wallet-transaction pointer; the
// GUI never reads through it.
#ifndef TARNVALE_TEST_QT_HISTORY_FAKE_WALLET_H
#define TARNVALE_TEST_QT_HISTORY_FAKE_WALLET_H

#include <key_io.h>
#include <qt/stub_wallet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qttest {

// A key-hash address text made from `n`.
inline std::string AddressFor(int n) {
    uint160 hash;
    for (size_t i = 0; i < hash.size(); ++i) hash.begin()[i] = static_cast<unsigned char>(n + i);
    return DestinationToAddressText(PKHash(hash));
}

// An id whose first stored byte is `first` and last `last`: the raw order
// follows `first`, the displayed hex starts with `last`.
inline uint256 IdOf(unsigned char first, unsigned char last = 0) {
    uint256 id;
    id.begin()[0] = first;
    id.begin()[31] = last;
    return id;
}

class HistoryWallet : public StubWallet {
public:
    struct Entry {
        uint256 id;
        int64_t time{0};
        TxRecord record{nullptr, uint256()};
        // Applied by updateTxRecordStatus.
        TxRecordStatus status;
    };

    std::vector<Entry> entries;
    std::map<std::string, std::string> labels;  // address text -> label
    std::map<uint256, WalletTxSummary> details;
    std::map<uint256, WalletTxState> states;
    std::map<uint256, WalletOrderForm> order_forms;
    bool watch_only{false};
    bool legacy{false};
    bool keys_off{false};
    bool abandon_answer{false};
    bool abandon_allowed{false};
    bool bump_allowed{false};
    bool rebroadcast_allowed{false};
    std::vector<uint256> abandoned;
    std::vector<uint256> rebroadcast;
    WalletBalances balances;
    std::atomic<int> label_lookups{0};
    std::atomic<int> status_refreshes{0};
    std::vector<TransactionChangedFn> tx_changed;
    std::vector<std::function<void(const std::string&, int)>> progress_fns;

    // Raise the wallet's signals, as its threads do.
    void Changed(const uint256& txid, ChangeType status) {
        for (const auto& fn : tx_changed) fn(txid, status);
    }
    void Progress(int percent) {
        for (const auto& fn : progress_fns) fn("Rescanning...", percent);
    }

    // Adds one record of transaction `id`; `tag` tells records apart.
    Entry& Add(const uint256& id, int64_t time, TxRecordType type, CAmount credit,
               CAmount debit = 0, const std::string& address = {}) {
        Entry e;
        e.id = id;
        e.time = time;
        e.record = TxRecord(this_wallet(), NextTag());
        e.record.m_type = type;
        e.record.m_credit = credit;
        e.record.m_debit = debit;
        e.record.m_address = address;
        e.status.state = TxRecordState::Confirmed;
        e.status.depth = 10;
        e.status.counts_for_balance = true;
        m_by_tag[e.record.m_wtx_id] = entries.size();
        entries.push_back(e);
        return entries.back();
    }

    Entry* Find(const TxRecord& record) {
        const auto it = m_by_tag.find(record.m_wtx_id);
        if (it == m_by_tag.end() || it->second >= entries.size()) return nullptr;
        Entry& e = entries[it->second];
        return e.record.m_wtx_id == record.m_wtx_id ? &e : nullptr;
    }

    std::vector<TxRecord> allWalletTxRecords() override {
        std::vector<TxRecord> out;
        for (const Entry& e : entries) out.push_back(e.record);
        return out;
    }
    std::vector<TxRecord> walletTxRecord(const uint256& txid) override {
        std::vector<TxRecord> out;
        for (const Entry& e : entries)
            if (e.id == txid) out.push_back(e.record);
        return out;
    }
    std::vector<WalletTxRecordKey> txRecordKeys(const std::vector<TxRecord>& records) override {
        std::vector<WalletTxRecordKey> keys;
        for (const TxRecord& r : records) {
            const Entry* e = Find(r);
            keys.push_back(e ? WalletTxRecordKey{e->id, e->time} : WalletTxRecordKey{});
        }
        return keys;
    }
    bool updateTxRecordStatus(TxRecord& record, const uint256& tip_hash) override {
        if (record.m_status.cur_block_hash == tip_hash && !record.m_status.needs_update)
            return false;
        const Entry* e = Find(record);
        if (!e) return false;
        ++status_refreshes;
        record.m_status = e->status;
        record.m_status.cur_block_hash = tip_hash;
        record.m_status.needs_update = false;
        return true;
    }
    // One try of the wallet's lock for every record: busy leaves them all.
    int status_passes{0};
    bool updateTxRecordStatuses(const std::vector<TxRecord*>& records,
                                const uint256& tip_hash) override {
        if (busy || tip_hash.IsNull()) return false;
        ++status_passes;
        for (TxRecord* record : records) updateTxRecordStatus(*record, tip_hash);
        return true;
    }
    // While set, the wallet's lock counts as held by another thread.
    bool busy{false};
    // How long one new transaction's records take to read.
    std::chrono::milliseconds record_delay{0};
    bool tryWalletTxRecord(const uint256& txid, std::vector<TxRecord>& records,
                           std::vector<WalletTxRecordKey>& keys) override {
        if (busy) return false;
        std::this_thread::sleep_for(record_delay);
        records = walletTxRecord(txid);
        keys = txRecordKeys(records);
        return true;
    }
    std::string txRecordComponentText(const TxRecord& record) override { return "7"; }
    std::string txRecordDebugText(const TxRecord& record) override { return "CTransaction(x)"; }
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership* ownership,
                            std::string* purpose) override {
        ++label_lookups;
        const auto it = labels.find(DestinationToAddressText(dest));
        if (it == labels.end()) return false;
        if (label) *label = it->second;
        if (ownership) *ownership = Ownership::SPENDABLE;
        if (purpose) *purpose = "receive";
        return true;
    }
    WalletTxSummary txDetails(const uint256& txid, WalletTxState& state,
                              WalletOrderForm& order_form, bool& in_mempool,
                              int& block_count) override {
        const auto it = details.find(txid);
        if (it == details.end()) return {};
        state = states[txid];
        order_form = order_forms[txid];
        in_mempool = false;
        block_count = 200;
        return it->second;
    }
    CTransactionRef findTransaction(const uint256& txid) override {
        const auto it = details.find(txid);
        return it == details.end() ? nullptr : it->second.tx;
    }
    bool holdsWatchOnly() override { return watch_only; }
    bool hasLegacyKeyManager() override { return legacy; }
    bool privateKeysOff() override { return keys_off; }
    WalletBalances balanceSummary() override { return balances; }
    bool abandonAllowed(const uint256&) override { return abandon_allowed; }
    bool abandonTx(const uint256& txid) override {
        abandoned.push_back(txid);
        return abandon_answer;
    }
    bool feeBumpAllowed(const uint256&) override { return bump_allowed; }
    bool rebroadcastAllowed(const uint256&) override { return rebroadcast_allowed; }
    bool rebroadcastTx(const uint256& txid) override {
        rebroadcast.push_back(txid);
        return true;
    }
    std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) override {
        tx_changed.push_back(std::move(fn));
        return interfaces::NewCleanupHandler({});
    }
    std::unique_ptr<Handler> handleProgressUpdate(
        std::function<void(const std::string& title, int percent)> fn) override {
        progress_fns.push_back(std::move(fn));
        return interfaces::NewCleanupHandler({});
    }

private:
    const CWallet* this_wallet() const { return reinterpret_cast<const CWallet*>(this); }
    // A record id of its own for each record (not the transaction's id:
    // several records share one transaction).
    uint256 NextTag() {
        uint256 tag;
        uint64_t n = ++m_next_tag;
        for (int i = 0; i < 8; ++i, n >>= 8) tag.begin()[i] = static_cast<unsigned char>(n);
        return tag;
    }
    uint64_t m_next_tag{0};
    std::map<uint256, size_t> m_by_tag;
};

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_HISTORY_FAKE_WALLET_H
