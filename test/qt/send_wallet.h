// A wallet interface for the send tests: a settable balance and build
// outcome, a fixed MWEB address and reservation, commit results, an address
// book, a lock; it records what the send path asked of it.
#ifndef TARNVALE_TEST_QT_SEND_WALLET_H
#define TARNVALE_TEST_QT_SEND_WALLET_H

#include <interfaces/coin_control.h>
#include <qt/stub_wallet.h>
#include <sync.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qttest {

struct SendWallet : StubWallet {
    SendWallet() {
        std::vector<unsigned char> scan(33, 0x33), spend(33, 0x44);
        scan[0] = 0x02;
        spend[0] = 0x02;
        stealth = StealthAddress(PublicKey(scan), PublicKey(spend));
    }

    CAmount available{100 * COIN};
    // Null: the build fails with `fail_text`.
    bool build_ok{true};
    CAmount fee{1000};
    std::string fail_text{"Insufficient funds"};
    CAmount max_fee{COIN / 10};
    bool has_stealth{true};
    StealthAddress stealth;
    // Outputs the wallet calls change, by transparent index.
    std::set<uint32_t> change_outputs;
    CMutableTransaction to_build;
    int builds{0};
    std::vector<TxRecipient> built_for;
    std::optional<CoinControlSettings> built_with;
    std::optional<CoinControlSettings> balance_asked;
    bool signed_build{false};
    CommitResult commit_result{CommitResult::Status::Committed, {}};
    bool keyless{false};
    TxErrorCode psbt_error{TxErrorCode::Ok};
    bool psbt_complete{false};
    WalletBalances balances;
    bool encrypted{false};
    bool locked{false};
    int relocks{0};
    int reservations_made{0};
    CTxDestination reserved_dest;
    int commits{0};
    WalletOrderForm order_form;
    std::vector<ReserveDestination*> reservations;
    std::map<CTxDestination, std::string> book;
    std::vector<std::pair<std::string, std::string>> book_writes;

    CAmount availableBalanceFor(const CoinControlSettings& cc) override {
        balance_asked = cc;
        // Nothing is eligible when both kinds of coins are excluded.
        return cc.exclude_mweb && cc.exclude_canonical ? 0 : available;
    }
    CTransactionRef buildTransaction(const std::vector<TxRecipient>& recipients,
                                     const CoinControlSettings& cc, bool sign, int& change_pos,
                                     CAmount& fee_out, bilingual_str& fail) override {
        ++builds;
        built_for = recipients;
        built_with = cc;
        signed_build = sign;
        EXPECT_EQ(change_pos, -1);
        fee_out = fee;
        if (!build_ok) {
            fail = bilingual_str{fail_text, fail_text.empty() ? "" : fail_text + " (translated)"};
            return nullptr;
        }
        return MakeTransactionRef(to_build);
    }
    bool mwebStealthAddress(StealthAddress& address) override {
        if (!has_stealth) return false;
        address = stealth;
        return true;
    }
    CAmount maxTxFeeSetting() override { return max_fee; }
    bool outputIsChange(const TxOutputRef& out) override {
        const COutPoint* op = std::get_if<COutPoint>(&out.m_ref);
        return op && change_outputs.count(op->n);
    }
    CAmount outputCredit(const TxOutputRef& out) override {
        return out.m_txout ? out.m_txout->nValue : 0;
    }
    CommitResult commitBuiltTransaction(CTransactionRef, WalletValueMap, WalletOrderForm form,
                                        const std::vector<ReserveDestination*>& res) override {
        ++commits;
        order_form = form;
        reservations = res;
        return commit_result;
    }
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership*,
                            std::string*) override {
        auto it = book.find(dest);
        if (it == book.end()) return false;
        if (label) *label = it->second;
        return true;
    }
    bool storeAddressBookEntry(const CTxDestination& dest, const std::string& label,
                               const std::string& purpose) override {
        book[dest] = label;
        book_writes.emplace_back(label, purpose);
        return true;
    }
    int fee_reason{0};
    int fee_target{6};
    std::atomic<CAmount> fee_rate{2000};
    // When set, an estimate asked off the test's thread waits for it. The
    // test sets and clears it while the page's worker may be asking.
    std::atomic<Mutex*> fee_gate{nullptr};
    std::thread::id test_thread{std::this_thread::get_id()};
    std::atomic<int> fee_calls{0};
    std::atomic<int> fee_calls_elsewhere{0};
    // The threads other than the test's that asked for an estimate.
    std::atomic<int> fee_threads{0};
    CAmount minimumFee(uint32_t bytes, uint64_t, const CoinControlSettings&, int* target,
                       int* reason) override {
        ++fee_calls;
        if (std::this_thread::get_id() != test_thread) {
            ++fee_calls_elsewhere;
            // A thread's first estimate of this process: a thread made for
            // it counts here, a worker serving many counts once.
            thread_local bool seen = false;
            if (!seen) ++fee_threads;
            seen = true;
            if (Mutex* gate = fee_gate.load()) {
                LOCK(*gate);
            }
        }
        if (target) *target = fee_target;
        if (reason) *reason = fee_reason;
        return fee_rate * bytes / 1000;
    }
    bool privateKeysOff() override { return keyless; }
    TxErrorCode completePsbt(int, bool, bool, PartiallySignedTx&, bool& complete, int*) override {
        complete = psbt_complete;
        return psbt_error;
    }
    WalletBalances balanceSummary() override { return balances; }
    std::shared_ptr<ReserveDestination> reserveKeypoolDestination(CTxDestination& dest) override {
        if (!IsValidDestination(reserved_dest)) return {};
        ++reservations_made;
        dest = reserved_dest;
        // Only its address matters here; the handle is never dereferenced.
        return std::shared_ptr<ReserveDestination>(reinterpret_cast<ReserveDestination*>(this),
                                                   [](ReserveDestination*) {});
    }
    bool hasEncryption() override { return encrypted; }
    bool lockedNow() override { return locked; }
    bool relock() override {
        ++relocks;
        locked = true;
        return true;
    }
    bool unlockWithPassphrase(const SecurePassphrase& p) override {
        if (p != "pw") return false;
        locked = false;
        return true;
    }
};

}  // namespace qttest

#endif  // TARNVALE_TEST_QT_SEND_WALLET_H
