// SendCoinsRecipient: one payment as the GUI passes it around. The payment
// URI reader fills it, the payment server and the main window hand it to the
// send page, the send page completes it and the wallet model sends it.
//
// A copyable value; copies share the reserved destination. Every field is
// public: the record carries data and has no invariants of its own (the
// address is checked by whoever acts on it, the amount by the send page).
//
// The wallet layer stays out of the GUI's headers: the key-pool reservation
// is held through a shared handle to a forward-declared type, so the record
// can be made, copied and destroyed without the wallet's definitions; only
// the code that reserves a destination (through interfaces::Wallet) fills it.
#ifndef TARNVALE_QT_SENDCOINSRECIPIENT_H
#define TARNVALE_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>

#include <QMetaType>
#include <QString>
#include <memory>
#include <string>

class ReserveDestination;

// What a recipient pays, and so which coins may fund it.
enum class RecipientKind : int {
    // Pay the address.
    Plain = 0,
    // Canonical coins into the wallet's own extension-block address.
    PegIn = 1,
    // Extension-block coins out to a canonical address.
    PegOut = 2,
};

class SendCoinsRecipient {
public:
    SendCoinsRecipient() = default;
    SendCoinsRecipient(const QString& address, const QString& label, CAmount amount,
                       const QString& message)
        : address(address), label(label), amount(amount), message(message) {}

    QString address;
    QString label;
    // In drimlets.
    CAmount amount{0};
    QString message;
    // Payment-request data kept with stored receive requests.
    std::string paymentRequest;
    // The authenticated merchant, when there is one.
    QString merchant;

    // Fields of the send path, never stored.
    int kind{static_cast<int>(RecipientKind::Plain)};
    // The fee is taken out of the recipients' amounts.
    bool subtractFee{false};
    // Kept by the wallet when the send is committed; null unless the send
    // page reserved a peg-out address.
    std::shared_ptr<ReserveDestination> reservedDestination;

    // Version of the record as receive requests store it.
    static constexpr int CURRENT_VERSION = 1;
    int version{CURRENT_VERSION};
};

Q_DECLARE_METATYPE(SendCoinsRecipient)

#endif  // TARNVALE_QT_SENDCOINSRECIPIENT_H
