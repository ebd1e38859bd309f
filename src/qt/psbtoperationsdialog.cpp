/*
 * Shows one partially signed transaction and carries out the buttons that act on it. loadPsbt
 * stores it in m_psbt and has the wallet go over it without signing; signTransaction repeats that
 * pass with signing on, and both then redraw the description and state from a single analysis.
 * Broadcasting, copying and saving work on the same m_psbt, so they see whatever the wallet passes
 * left there. Messages go through setStatusColour, where a later one replaces an earlier one.
 */
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/psbt.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletmodel.h>
#include <script/standard.h>
#include <serialize.h>
#include <streams.h>
#include <util/error.h>
#include <util/strencodings.h>

#include <QStringList>

#include "ui_psbtoperationsdialog.h"

namespace {

// Every wallet call signs (or checks) with SIGHASH_ALL.
constexpr int SIGHASH_ALL_TYPE = 1;

QString ErrorText(TxErrorCode code) {
    return QString::fromStdString(TransactionErrorText(code).m_translated);
}

// Empty when the script yields no destination; the summary line and the suggested file name then
// lack the address but keep the amount.
QString OutputAddressText(const CTxOut& out) {
    CTxDestination dest;
    if (!OutputScriptToDestination(out.scriptPubKey, dest)) return {};
    return QString::fromStdString(DestinationToAddressText(dest));
}

// Without an options model the unit is 0, the one the summary also uses for its output lines.
int UnitOf(const OptionsModel* options) { return options ? options->displayUnit() : 0; }

}  // namespace

PSBTOperationsDialog::PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model,
                                           ClientModel* client_model)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::PSBTOperationsDialog>()),
      m_wallet_model(wallet_model),
      m_client_model(client_model) {
    m_ui->setupUi(this);
    setWindowTitle("PSBT Operations");
    connect(m_ui->signTransactionButton, &QPushButton::clicked, this,
            &PSBTOperationsDialog::signTransaction);
    connect(m_ui->broadcastTransactionButton, &QPushButton::clicked, this,
            &PSBTOperationsDialog::broadcastTransaction);
    connect(m_ui->copyToClipboardButton, &QPushButton::clicked, this,
            &PSBTOperationsDialog::copyToClipboard);
    connect(m_ui->saveButton, &QPushButton::clicked, this, &PSBTOperationsDialog::saveTransaction);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &PSBTOperationsDialog::close);
    // Both stay off until loadPsbt has learnt from the wallet whether there is something to sign
    // or the transaction is complete.
    m_ui->signTransactionButton->setEnabled(false);
    m_ui->broadcastTransactionButton->setEnabled(false);
}

PSBTOperationsDialog::~PSBTOperationsDialog() = default;

void PSBTOperationsDialog::loadPsbt(PartiallySignedTx psbt) {
    // Stored before the wallet pass, because the pass works on m_psbt itself and the view is drawn
    // from it afterwards.
    m_psbt = std::move(psbt);
    bool complete = false;
    int n_could_sign = 0;
    // With `sign` false the pass only counts the inputs this wallet could sign; the count decides
    // on the sign button and on the wording of the state.
    const TxErrorCode err = m_wallet_model->walletInterface().completePsbt(
        SIGHASH_ALL_TYPE, /*sign=*/false, /*bip32derivs=*/true, m_psbt, complete, &n_could_sign);
    if (err != TxErrorCode::Ok) {
        setStatusColour(tr("Failed to load transaction: %1").arg(ErrorText(err)), ERR);
        return;
    }
    m_ui->broadcastTransactionButton->setEnabled(complete);
    // Signing is offered only where it can achieve something. An incomplete transaction with 2
    // signable inputs enables the button if the wallet has private keys; a complete one, or a
    // count of 0, disables it.
    m_ui->signTransactionButton->setEnabled(
        !complete && !m_wallet_model->walletInterface().privateKeysOff() && n_could_sign > 0);
    refreshView(n_could_sign);
}

void PSBTOperationsDialog::signTransaction() {
    if (!m_psbt.tx) return;
    bool complete = false;
    int n_signed = 0;
    const TxErrorCode err = m_wallet_model->walletInterface().completePsbt(
        SIGHASH_ALL_TYPE, /*sign=*/true, /*bip32derivs=*/true, m_psbt, complete, &n_signed);
    if (err != TxErrorCode::Ok) {
        setStatusColour(tr("Failed to sign transaction: %1").arg(ErrorText(err)), ERR);
        return;
    }
    // The pass counts the inputs it could still sign; the line below
    // replaces the state it shows.
    refreshView(n_signed);
    if (complete) {
        setStatusColour(tr("Signed transaction successfully. Transaction is ready to broadcast."),
                        INFO);
        // loadPsbt left this button off if the transaction was incomplete then, so the signature
        // that completes it has to turn it on.
        m_ui->broadcastTransactionButton->setEnabled(true);
    } else if (n_signed > 0) {
        setStatusColour(
            tr("Signed %1 inputs, but more signatures are still required.").arg(n_signed), INFO);
    } else {
        // Reached when the pass ran without an error but added no signature and the transaction is
        // still incomplete, for instance when the remaining keys belong to others.
        setStatusColour(tr("Could not sign any more inputs."), WARN);
    }
}

void PSBTOperationsDialog::broadcastTransaction() {
    if (!m_psbt.tx) return;
    CMutableTransaction mtx;
    // The network transaction is taken out of the PSBT here; if that fails, nothing is handed to
    // the node.
    if (!CompletePsbtAndExtractTx(m_psbt, mtx)) {
        setStatusColour(tr("Unknown error processing transaction."), ERR);
        return;
    }
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    // The rate applied to 1000 virtual bytes gives 10000000 drimlets. The node thus receives an
    // absolute ceiling, which does not grow with the size of the transaction.
    const CAmount max_fee = FeeRate(DEFAULT_MAX_BROADCAST_FEE_RATE).FeeForSize(1000);
    // The dialog's own client model is preferred, then the one the wallet model knows. With
    // neither there is no node to ask, and the attempt is reported as PeerToPeerDisabled.
    ClientModel* client = m_client_model ? m_client_model : m_wallet_model->clientModelHandle();
    std::string err_text;
    const TxErrorCode err =
        client ? client->nodeInterface().BroadcastTransaction(tx, max_fee, err_text)
               : TxErrorCode::PeerToPeerDisabled;
    if (err != TxErrorCode::Ok) {
        setStatusColour(tr("Transaction broadcast failed: %1").arg(ErrorText(err)), ERR);
        return;
    }
    setStatusColour(tr("Transaction broadcast successfully! Transaction ID: %1")
                        .arg(QString::fromStdString(tx->GetHash().ToHex())),
                    INFO);
}

QByteArray PSBTOperationsDialog::serializedPsbt(const PartiallySignedTx& psbt) {
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    WritePsbt(stream, psbt);
    // The size is passed explicitly because PSBT data contains zero bytes, at which a plain C
    // string would end. QByteArray copies the data, so the result outlives the stream.
    return QByteArray(reinterpret_cast<const char*>(stream.data()),
                      static_cast<int>(stream.size()));
}

void PSBTOperationsDialog::copyToClipboard() {
    if (!m_psbt.tx) return;
    const QByteArray bytes = serializedPsbt(m_psbt);
    // The string is built with its length for the same reason: the bytes may contain zeros before
    // they become Base64.
    GUIUtil::copyTextToClipboards(QString::fromStdString(
        ToBase64FromString(std::string(bytes.constData(), static_cast<size_t>(bytes.size())))));
    setStatusColour(tr("PSBT copied to clipboard."), INFO);
}

QString PSBTOperationsDialog::suggestedFileName(const PartiallySignedTx& psbt, int unit) {
    QStringList parts;
    // Needs a PSBT that holds a transaction; saveTransaction checks this before calling.
    for (const CTxOut& out : psbt.tx->vout) {
        // Addresses A and B with amounts x and y give "A-x-B-y.psbt"; an output without an address
        // adds only "-x".
        parts << OutputAddressText(out) + "-" +
                     PelmintUnits::amountText(unit, out.nValue, false, DigitGrouping::Standard,
                                              false);
    }
    return parts.join("-") + ".psbt";
}

void PSBTOperationsDialog::saveTransaction() {
    if (!m_psbt.tx) return;
    // Serialized before the path is asked for, so the file gets the transaction as it stood at the
    // click.
    const QByteArray bytes = serializedPsbt(m_psbt);
    const QString suggested =
        suggestedFileName(m_psbt, UnitOf(m_wallet_model->optionsModelHandle()));
    const QString path = GUIUtil::askSaveFilePath(
        this, tr("Save Transaction Data"), suggested,
        tr("Partially Signed Transaction (Binary)") + " (*.psbt)", nullptr);
    // No path means no file was chosen; the status line keeps its former message.
    if (path.isEmpty()) return;
    QString error;
    if (!GUIUtil::writeFileReplacing(path, bytes, false, &error)) {
        setStatusColour(tr("PSBT could not be saved to disk: %1").arg(error), ERR);
        return;
    }
    setStatusColour(tr("PSBT saved to disk."), INFO);
}

// The client model decides alone when there is one: if it has no options model the result is unit
// 0, and the wallet model is not consulted.
int PSBTOperationsDialog::displayUnit() const {
    if (m_client_model) return UnitOf(m_client_model->optionsModelHandle());
    return UnitOf(m_wallet_model->optionsModelHandle());
}

void PSBTOperationsDialog::refreshView(int could_sign) {
    // One analysis serves the summary and the state: nothing changes the
    // transaction between them.
    const PsbtAnalysisResult analysis = AnalyzePartiallySignedTx(m_psbt);
    m_ui->transactionDescription->setText(
        QString::fromUtf8(transactionSummaryText(m_psbt, analysis)));
    showPsbtState(analysis, could_sign);
}

QByteArray PSBTOperationsDialog::transactionSummaryText(const PartiallySignedTx& psbt,
                                                        const PsbtAnalysisResult& analysis) {
    QString text;
    CAmount total = 0;
    for (const CTxOut& out : psbt.tx->vout) {
        // Adds up every output, any change back to the sender included; the fee is not part of it.
        total += out.nValue;
        // Output lines are always in unit 0, whereas the total further down follows the user's
        // display unit.
        text += tr(" * Sends %1 to %2")
                    .arg(PelmintUnits::amountTextWithUnit(0, out.nValue, false,
                                                          DigitGrouping::Standard),
                         OutputAddressText(out));
        text += "<br>";
    }
    text += " * ";
    // The fee comes from the analysis because a transaction states the values of its outputs but
    // not those of its inputs.
    if (analysis.fee && *analysis.fee != 0) {
        text += tr("Pays transaction fee: ");
        text += PelmintUnits::amountTextWithUnit(0, *analysis.fee, false, DigitGrouping::Standard);
        text += "<hr />";
        const int unit = displayUnit();
        QStringList alternatives;
        // The display unit is left out since it gets the bold total. With units a, b and c and b
        // on display, the result is b in bold, then "(=a or c)".
        for (const int other : PelmintUnits::unitList()) {
            if (other == unit) continue;
            alternatives << PelmintUnits::amountHtmlWithUnit(other, total, false,
                                                             DigitGrouping::Standard);
        }
        text += QString("<b>%1</b>: <b>%2</b>")
                    .arg(tr("Total Amount"), PelmintUnits::amountHtmlWithUnit(
                                                 unit, total, false, DigitGrouping::Standard));
        text += QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                    .arg(alternatives.join(" " + tr("or") + " "));
    } else {
        text += tr("Unable to calculate transaction fee or total transaction amount.");
    }
    const size_t unsigned_inputs = CountUnfinishedPsbtInputs(psbt);
    // Independent of the fee: the line is added after either branch, and left out when no input is
    // unfinished.
    if (unsigned_inputs > 0) {
        text += "<br><br>";
        text += tr("Transaction has %1 unsigned inputs.").arg(QString::number(unsigned_inputs));
    }
    // UTF-8 keeps translated text intact; refreshView decodes it the same way.
    return text.toUtf8();
}

void PSBTOperationsDialog::showPsbtState(const PsbtAnalysisResult& analysis, int could_sign) {
    // `next` names the role that has to act next on the transaction, which tells how far it has
    // come.
    switch (analysis.next) {
        case PsbtRole::UPDATER:
            setStatusColour(tr("Transaction is missing some information about inputs."), WARN);
            break;
        case PsbtRole::SIGNER: {
            QString text = tr("Transaction still needs signature(s).");
            StatusLevel level = INFO;
            // Missing private keys are checked first, since such a wallet cannot sign whatever
            // `could_sign` says. With keys and a count of 1 or more the plain text stays at INFO.
            if (m_wallet_model->walletInterface().privateKeysOff()) {
                text += " " + tr("(But this wallet cannot sign transactions.)");
                level = WARN;
            } else if (could_sign < 1) {
                text += " " + tr("(But this wallet does not have the right keys.)");
                level = WARN;
            }
            setStatusColour(text, level);
            break;
        }
        // Finalizing needs no step by the user, because broadcastTransaction completes the PSBT
        // itself; both roles therefore count as ready.
        case PsbtRole::FINALIZER:
        case PsbtRole::EXTRACTOR:
            setStatusColour(tr("Transaction is fully signed and ready for broadcast."), INFO);
            break;
        default:
            setStatusColour(tr("Transaction status is unknown."), ERR);
            break;
    }
}

// Text and colour change together, so the state set by refreshView leaves no trace when
// signTransaction follows it with its own message.
void PSBTOperationsDialog::setStatusColour(const QString& text, StatusLevel level) {
    m_ui->statusBar->setText(text);
    switch (level) {
        case INFO:
            m_ui->statusBar->setStyleSheet("QLabel { background-color : lightgreen }");
            break;
        case WARN:
            m_ui->statusBar->setStyleSheet("QLabel { background-color : orange }");
            break;
        case ERR:
            m_ui->statusBar->setStyleSheet("QLabel { background-color : red }");
            break;
    }
    m_ui->statusBar->show();
}
