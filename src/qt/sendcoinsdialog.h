// The send page of one wallet (SendCoinsDialog) and the delayed question
// that stands before every send (SendConfirmationDialog).
//
// SendCoinsDialog: the recipient entries, the fee choice (a confirmation
// target of 2 to 1008 blocks or a custom rate), coin control, the MWEB peg
// buttons and the send: it checks the entries, unlocks the wallet for the
// preparation, asks the delayed question and then commits, or for a wallet
// without private keys puts an unsigned PSBT on the clipboard and, when
// asked, into a file. Every result reaches the user through `message`.
// The page keeps at least one entry at all times. It stores its fee choice
// in the settings store when it goes. The models are borrowed; the page
// does nothing that needs them until a wallet model with an options model
// is attached. GUI thread only; the wallet's calls take its own lock. The
// fee label's estimate at a new tip runs on the page's one worker thread,
// which the page starts with the first such tip and joins when it goes.
//
// SendConfirmationDialog: a Yes/Cancel question whose Yes button stays
// disabled, counting down in its text, for a few seconds after exec()
// starts, so that no reflex key press or double click confirms a send.
// Cancel is the default button and works at once. Made on the stack per
// question; GUI thread only.
#ifndef TARNVALE_QT_SENDCOINSDIALOG_H
#define TARNVALE_QT_SENDCOINSDIALOG_H

#include <interfaces/wallet.h>
#include <qt/preparedsend.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/syncstate.h>
#include <util/serial_worker.h>

#include <QColor>
#include <QDateTime>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>

class ClientModel;
class PlatformStyle;
class SendCoinsEntry;
class WalletModel;
class uint256;
struct CoinControlSettings;

namespace Ui {
class SendCoinsDialog;
}

class SendCoinsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~SendCoinsDialog() override;

    void attachClientModel(ClientModel* client_model);
    void attachWalletModel(WalletModel* model);

    // Peg-out mode is left first: it has a single entry that takes no
    // address. A request during a send attempt is ignored (false).
    void fillRecipientAddress(const QString& address);
    void pasteRecipient(const SendCoinsRecipient& recipient);
    bool acceptPaymentRequest(const SendCoinsRecipient& recipient);

    // The fee section's target table: index -> blocks and back.
    static int confTargetForIndex(int index);
    static int indexForConfTarget(int target);
    // The fallback warning's colour for a window-text lightness 0..255.
    static QColor fallbackWarningColor(int lightness);

    // For the page's tests: the form's widgets.
    Ui::SendCoinsDialog* form() const { return m_ui; }

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void coinsSent(const uint256& txid);
    void message(const QString& title, const QString& message, unsigned int style);

private Q_SLOTS:
    void on_sendButton_clicked();
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void updateDisplayUnit();
    void coinControlFeatureChanged(bool checked);
    void coinControlButtonClicked();
    void coinControlChangeChecked(int state);
    void coinControlChangeEdited(const QString& text);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardLowOutput();
    void coinControlClipboardChange();
    void mwebFeatureChanged(bool checked);
    void mwebPegInButtonClicked(bool checked);
    void mwebPegOutButtonClicked(bool checked);
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress,
                              bool headers, SynchronizationState sync_state);
    void updateSmartFeeLabel();

private:
    QWidget* chainTabOrder(QWidget* prev);
    SendCoinsEntry* entryAt(int index) const;
    // The entry a request fills: the single clear one, else a new one.
    SendCoinsEntry* entryForRequest();
    void leavePegOutMode();
    void collapseFeeSection(bool collapse);
    void refreshCollapsedFeeLabel();
    // A new tip's estimate, made off the GUI thread; the label shows it
    // when it arrives unless the fee choice changed meanwhile.
    void refreshSmartFeeForTip();
    void showSmartFee(CAmount rate, int returned_target, int reason);
    void waitForFeeEstimate();
    void applyFeeChoiceTo(CoinControlSettings& settings);
    bool composeConfirmationText(QString& question, QString& informative, QString& detail);
    void reportSendStatus(const SendResult& result, const QString& argument = QString());
    // The unsigned path; false when the attempt ends here (nothing made,
    // or the save was cancelled).
    bool makeUnsignedTransaction();
    int displayUnit() const;

    Ui::SendCoinsDialog* m_ui;
    ClientModel* m_client_model{nullptr};
    WalletModel* m_wallet_model{nullptr};
    std::unique_ptr<CoinControlSettings> m_coin_control;
    std::unique_ptr<PreparedSend> m_current_transaction;
    bool m_accept_new_recipients{true};
    bool m_fee_section_collapsed{true};
    const PlatformStyle* m_platform_style;
    // Runs the tips' estimates, one at a time; the wallet takes its own
    // locks in them, none is held by the worker meanwhile.
    SerialWorker m_fee_worker{"qt-fee"};
    // Set while a tip's estimate runs or its result waits to be shown; a
    // tip meanwhile sets m_fee_estimate_again and gets the next one.
    bool m_fee_estimate_busy{false};
    bool m_fee_estimate_again{false};
    // Bumped by every estimate made on the GUI thread and by a new model.
    uint64_t m_fee_generation{0};
};

class SendConfirmationDialog : public QMessageBox {
    Q_OBJECT
public:
    // An empty `confirm_button_text` keeps the Yes button's own text.
    SendConfirmationDialog(const QString& title, const QString& text,
                           const QString& informative_text, const QString& detailed_text,
                           int delay_seconds, const QString& confirm_button_text,
                           QWidget* parent = nullptr);
    ~SendConfirmationDialog() override;
    int exec() override;

private Q_SLOTS:
    void countDown();
    void updateYesButton();

private:
    QAbstractButton* m_yes_button;
    QTimer m_countdown_timer;
    int m_seconds_left;
    QString m_confirm_button_text;
};

#endif  // TARNVALE_QT_SENDCOINSDIALOG_H
