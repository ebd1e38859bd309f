// PreparedSend: one send on its way from the send page to the wallet: the
// recipients, the transaction the wallet model built for them and its fee.
// SendStatus and SendResult are what the model's send operations report.
//
// A plain value owned by the send page for one attempt; the model fills it
// in prepareSend and reads it in commitSend. GUI thread only.
#ifndef TARNVALE_QT_PREPAREDSEND_H
#define TARNVALE_QT_PREPAREDSEND_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>
#include <QString>
#include <cstdint>

namespace interfaces {
class Wallet;
}

// The send page turns each value into its message.
enum class SendStatus : int {
    Ok = 0,
    BadAmount = 1,
    BadAddress = 2,
    OverBalance = 3,
    OverBalanceWithFee = 4,
    RepeatedAddress = 5,
    // Building or committing failed; the wallet's text, when it gave one,
    // was shown and is the result's reason.
    BuildFailed = 6,
    FeeAboveMaximum = 7,
    RequestExpired = 8,
};

struct SendResult {
    SendStatus status{SendStatus::Ok};
    // BuildFailed: the wallet's text already shown to the user, or empty.
    QString reason;
};

class PreparedSend {
public:
    explicit PreparedSend(const QList<SendCoinsRecipient>& recipients) : m_recipients(recipients) {}

    QList<SendCoinsRecipient> recipientList() const { return m_recipients; }
    CTransactionRef& builtTransaction() { return m_tx; }
    const CTransactionRef& builtTransaction() const { return m_tx; }
    // 0 before a transaction was built.
    int64_t virtualSize() const;
    CAmount transactionFee() const { return m_fee; }
    void setTransactionFee(CAmount fee) { m_fee = fee; }
    CAmount totalAmount() const;
    // Gives each recipient what reaches it once the fee was taken out of the
    // amounts: the output the wallet does not call change (peg-in scripts
    // skipped), past the outputs the peg-out coins. `change_position` is not
    // needed: the wallet tells change apart.
    void takeAmountsFromTransaction(interfaces::Wallet& wallet, int change_position);

private:
    QList<SendCoinsRecipient> m_recipients;
    CTransactionRef m_tx;
    CAmount m_fee{0};
};

#endif  // TARNVALE_QT_PREPAREDSEND_H
