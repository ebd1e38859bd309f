// What the wallet-interface tests share: waiting for a node's
// notifications to reach a wallet, and one transaction's details with
// every out-parameter of txDetails.
#ifndef TARNVALE_TEST_CWALLET_WALLET_INTERFACE_UTIL_H
#define TARNVALE_TEST_CWALLET_WALLET_INTERFACE_UTIL_H

#include <interfaces/in_process_node.h>
#include <interfaces/wallet.h>
#include <wallet/wallet.h>

namespace cwallettest {

// Every notification queued so far has reached the wallet.
inline void Sync(ifacetest::InProcessNode& node, interfaces::Wallet& wallet) {
    node.Chain().SyncNotificationsIfTipMoved(uint256());
    wallet.walletObject()->SyncToLastProcessedBlock();
}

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
