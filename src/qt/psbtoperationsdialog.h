// The dialog that shows a partially signed transaction (its outputs, fee and
// what it still needs), signs it with the current wallet, broadcasts it
// once complete (under a fee ceiling), and copies it as Base64 or saves it
// as a binary file. Every outcome goes to the status line in one of three
// colours; the dialog raises no message boxes.
//
// Ownership: the wallet model (required) and the client model (may be
// null: no broadcast and the main unit for the total) are not owned and
// must outlive the dialog. The opener sets Qt::WA_DeleteOnClose.
// Thread safety: GUI thread only.
// Errors: wallet and node refusals and a failed save are shown at level 2
// with their text; the transaction stays as the failed call left it.
#ifndef TARNVALE_QT_PSBTOPERATIONSDIALOG_H
#define TARNVALE_QT_PSBTOPERATIONSDIALOG_H

#include <consensus/amount.h>
#include <node/psbt.h>
#include <psbt.h>

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <memory>

class ClientModel;
class WalletModel;

namespace Ui {
class PSBTOperationsDialog;
}

class PSBTOperationsDialog : public QDialog {
    Q_OBJECT
public:
    // The broadcast's fee ceiling in drimlets per 1000 virtual bytes.
    static constexpr CAmount DEFAULT_MAX_BROADCAST_FEE_RATE = 10000000;

    enum StatusLevel { INFO = 0, WARN = 1, ERR = 2 };

    PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model);
    ~PSBTOperationsDialog() override;

    void loadPsbt(PartiallySignedTx psbt);

    const PartiallySignedTx& currentPsbt() const { return m_psbt; }
    Ui::PSBTOperationsDialog& form() { return *m_ui; }

    // The PSBT's wire bytes (network serialization, version 70017).
    static QByteArray serializedPsbt(const PartiallySignedTx& psbt);
    // "<address>-<amount>" per output joined by "-", then ".psbt"; amounts
    // in `unit` without grouping beyond the standard one.
    static QString suggestedFileName(const PartiallySignedTx& psbt, int unit);

public Q_SLOTS:
    // Each does nothing before a transaction was loaded.
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    // `could_sign`: what the wallet pass that just ran over the transaction
    // (loading or signing, with key paths) counted as signable. That pass
    // added all the wallet knows, so no second pass is made for the state.
    void refreshView(int could_sign);
    void setStatusColour(const QString& text, StatusLevel level);
    QByteArray transactionSummaryText(const PartiallySignedTx& psbt,
                                      const PsbtAnalysisResult& analysis);
    void showPsbtState(const PsbtAnalysisResult& analysis, int could_sign);
    int displayUnit() const;

    std::unique_ptr<Ui::PSBTOperationsDialog> m_ui;
    PartiallySignedTx m_psbt;
    WalletModel* m_wallet_model;
    ClientModel* m_client_model;
};

#endif  // TARNVALE_QT_PSBTOPERATIONSDIALOG_H
