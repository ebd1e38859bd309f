// SendCoinsEntry: one recipient row of the send page: address, label,
// amount, whether the fee comes out of the amount, and a message a payment
// URI brought. Besides the ordinary mode it has the two extension-block
// modes the page switches on: peg-in (the coins go to the wallet's own
// MWEB address, shown read-only) and peg-out (the page reserves the
// address; the field only says so). Its book button lets the user pick a
// sending address from the wallet model's address table in a modal chooser.
//
// Owned by the send page through Qt parentage; the wallet model and the
// platform style are borrowed. GUI thread only.
#ifndef TARNVALE_QT_SENDCOINSENTRY_H
#define TARNVALE_QT_SENDCOINSENTRY_H

#include <qt/sendcoinsrecipient.h>

#include <QStackedWidget>
#include <string>

class PlatformStyle;
class WalletModel;

namespace interfaces {
class Node;
}

namespace Ui {
class SendCoinsEntry;
}

class SendCoinsEntry : public QStackedWidget {
    Q_OBJECT
public:
    SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    // Clears the entry; a model with an options model brings its unit.
    void setModel(WalletModel* model);
    // Marks the offending fields; shows a message only for an MWEB address
    // before the extension block is active. False without a model.
    bool checkRecipient(interfaces::Node& node);
    SendCoinsRecipient value();
    // Loads a payment; the mode and the subtract-fee box stay.
    void setValue(const SendCoinsRecipient& value);
    void setAddress(const QString& address);
    void setAmount(const CAmount& amount);
    // The pay-to field and both payment-request fields are empty.
    bool isClear();
    void setFocus();
    // prev -> the entry's fields -> its delete button, which it returns.
    QWidget* chainTabOrder(QWidget* prev);
    // Peg-in mode with the wallet's own MWEB address; an empty one ends it.
    void showPegInState(const std::string& address);
    void showPegOutState(bool on);

    // For the page's tests: the form's widgets.
    Ui::SendCoinsEntry* form() const { return ui; }

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

private:
    bool fillLabelFromAddressBook(const QString& address);
    bool dustForMode(interfaces::Node& node, CAmount amount) const;
    void showModeText(const QString& text);

    SendCoinsRecipient recipient;
    Ui::SendCoinsEntry* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;
    std::string pegInAddress;
    bool pegOutMode{false};
};

#endif  // TARNVALE_QT_SENDCOINSENTRY_H
