// What the wallet-interface tests share: waiting for a node's
// notifications to reach a wallet, and one transaction's details with
// every out-parameter of txDetails.
#ifndef TARNVALE_TEST_CWALLET_WALLET_INTERFACE_UTIL_H
#define TARNVALE_TEST_CWALLET_WALLET_INTERFACE_UTIL_H

#include <interfaces/in_process_node.h>
#include <interfaces/wallet.h>
#include <wallet/wallet.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cwallettest {

// Every notification queued so far has reached the wallet.
inline void Sync(ifacetest::InProcessNode& node, interfaces::Wallet& wallet) {
    node.Chain().SyncNotificationsIfTipMoved(uint256());
    wallet.walletObject()->SyncToLastProcessedBlock();
}

// Another thread holds the wallet's lock from construction until release()
// (or destruction).
class WalletLockHeld {
public:
    explicit WalletLockHeld(CWallet& wallet) {
        m_holder = std::thread([this, &wallet] {
            LOCK(wallet.cs_wallet);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_release; });
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_held; });
    }
    ~WalletLockHeld() { release(); }
    WalletLockHeld(const WalletLockHeld&) = delete;
    WalletLockHeld& operator=(const WalletLockHeld&) = delete;

    void release() {
        if (!m_holder.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_release = true;
        }
        m_cv.notify_all();
        m_holder.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held{false};
    bool m_release{false};
    std::thread m_holder;
};

struct TxDetails {
    interfaces::WalletTxSummary summary;
    interfaces::WalletTxState state;
    interfaces::WalletOrderForm order_form;
    bool in_mempool{false};
    int block_count{0};
};
inline TxDetails DetailsOf(interfaces::Wallet& wallet, const uint256& txid) {
    TxDetails details;
    details.summary = wallet.txDetails(txid, details.state, details.order_form, details.in_mempool,
                                       details.block_count);
    return details;
}

}  // namespace cwallettest

#endif  // TARNVALE_TEST_CWALLET_WALLET_INTERFACE_UTIL_H
