// TransactionDesc: the HTML document of one wallet transaction for the
// details dialog, built from a row of the transaction table: status, date,
// parties, credits and debits with fee and net amount, message and comment,
// id, sizes, extension-block weight, component index, order form, the
// maturity note of mined coins and, while the node logs any debug
// category, a debug section with the inputs and outputs.
//
// Thread safety: GUI thread. Each wallet and node call takes its own lock
// for its own duration, so one document may mix states a moment apart.
//
// Errors: a transaction that has left the wallet gives a short page saying
// so. A stored payment request is searched as raw bytes: a merchant name
// whose length byte does not fit the bytes left, or is 0x80 or more (a
// multi-byte length), gives no merchant; nothing is read past the end.
#ifndef TARNVALE_QT_TRANSACTIONDESC_H
#define TARNVALE_QT_TRANSACTIONDESC_H

#include <interfaces/wallet.h>

#include <QObject>
#include <QString>
#include <string>

struct TableTxRecord;

namespace interfaces {
class Node;
}

class TransactionDesc : public QObject {
    Q_OBJECT

public:
    // Generated coins wait this many blocks before they can be spent.
    static constexpr int COINBASE_MATURITY_BLOCKS = 101;

    static QString toHtml(interfaces::Node& node, interfaces::Wallet& wallet,
                          const TableTxRecord& rec, int unit);

    static QString statusText(const interfaces::WalletTxSummary& details,
                              const interfaces::WalletTxState& state, bool inMempool,
                              int numBlocks);
    static QString partiesText(interfaces::Wallet& wallet,
                               const interfaces::WalletTxSummary& details,
                               const TableTxRecord& rec);
    static QString amountsText(interfaces::Wallet& wallet,
                               const interfaces::WalletTxSummary& details,
                               const interfaces::WalletTxState& state, int unit);
    static QString paymentRequestText(const interfaces::WalletOrderForm& orderForm);
    // Returns: whether a merchant name was found; `merchant` receives it.
    static bool paymentRequestMerchant(const std::string& request, QString& merchant);
    static QString debugText(interfaces::Node& node, interfaces::Wallet& wallet,
                             const interfaces::WalletTxSummary& details, const TableTxRecord& rec,
                             int unit);

private:
    TransactionDesc() = default;
};

#endif  // TARNVALE_QT_TRANSACTIONDESC_H
