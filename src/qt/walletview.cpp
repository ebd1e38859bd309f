/*
 * Builds one wallet's page stack and relays between its models, its pages and whoever listens to
 * the view's signals. The constructor creates the widgets without models; attachClientModel and
 * attachWalletModel hand the models down and make the connections. From then on table inserts,
 * unlock requests and progress reports arrive as slots, while results leave as signals such as
 * message. Modal dialogs block in exec until the user answers. A PSBT has its own path: clipboard
 * or file to bytes, bytes to a decoded transaction, then on to the operations dialog.
 */
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <psbt.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/syncstate.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <unistd.h>
#include <util/files.h>
#include <util/strencodings.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHBoxLayout>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>
#include <span>
#include <string>
#include <vector>

namespace {

// Roles of the transaction table's first column.
constexpr int ADDRESS_ROLE = Qt::UserRole + 5;
constexpr int LABEL_ROLE = Qt::UserRole + 6;
// Its columns.
constexpr int DATE_COLUMN = 2;
constexpr int TYPE_COLUMN = 3;
constexpr int AMOUNT_COLUMN = 5;

}  // namespace

QWidget* WalletView::newOverviewPage(const PlatformStyle* platform_style) {
    // The leading :: is needed: inside WalletView the plain name OverviewPage means the enumerator
    // of Page, which hides the widget class.
    return new ::OverviewPage(platform_style);
}

WalletView::WalletView(const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), m_platform_style(platform_style) {
    m_overview_page = newOverviewPage(platform_style);

    m_transactions_page = new QWidget(this);
    auto* vbox = new QVBoxLayout(m_transactions_page);
    auto* hbox = new QHBoxLayout();
    // The parent given here is provisional. Adding the view and the button to the layouts of
    // m_transactions_page makes them children of that page, so they show and hide with it.
    m_transaction_view = new TransactionView(platform_style, this);
    vbox->addWidget(m_transaction_view);
    m_export_button = new QPushButton(tr("&Export"), this);
    m_export_button->setToolTip(tr("Export the data in the current tab to a file"));
    if (platform_style && platform_style->imagesOnButtons()) {
        m_export_button->setIcon(platform_style->tintedIcon(QStringLiteral(":/icons/export")));
    }
    hbox->addStretch();
    hbox->addWidget(m_export_button);
    vbox->addLayout(hbox);

    m_receive_page = new ReceiveCoinsDialog(platform_style);
    // The address books are children of the view but are not added to the stack, so
    // setCurrentWidget cannot show them; usedSendingAddresses and usedReceivingAddresses raise
    // them instead.
    m_used_sending_addresses_page =
        new AddressBookPage(platform_style, AddressBookMode::Manage, AddressBookTab::Sending, this);
    m_used_receiving_addresses_page = new AddressBookPage(platform_style, AddressBookMode::Manage,
                                                          AddressBookTab::Receiving, this);
    m_send_page = new SendCoinsDialog(platform_style);

    // The order of these calls must match the Page enum, because QStackedWidget numbers pages as
    // they are added: 0, 1, 2, 3. Adding a page also makes the stack its parent, which is what
    // frees the pages created above without one.
    addWidget(m_overview_page);
    addWidget(m_transactions_page);
    addWidget(m_receive_page);
    addWidget(m_send_page);
}

// The dialog is created without naming this view as its parent, so it is deleted here by hand.
// Deleting a null pointer does nothing.
WalletView::~WalletView() { delete m_progress_dialog; }

void WalletView::attachClientModel(ClientModel* client_model) {
    m_client_model = client_model;
    static_cast<::OverviewPage*>(m_overview_page)->attachClientModel(client_model);
    // The wallet model receives the client model here just when it is already attached;
    // attachWalletModel does not pass it on, so the order of the two calls matters.
    if (m_wallet_model) m_wallet_model->attachClientModel(client_model);
    // qobject_cast gives null when the page is a plain placeholder widget, and the call is then
    // skipped. The static_casts elsewhere have no such check and rely on the constructor having
    // made exactly that type.
    if (auto* send = qobject_cast<SendCoinsDialog*>(m_send_page))
        send->attachClientModel(client_model);
}

void WalletView::attachWalletModel(WalletModel* wallet_model) {
    m_wallet_model = wallet_model;
    static_cast<ReceiveCoinsDialog*>(m_receive_page)->attachWalletModel(wallet_model);
    AddressTableModel* addresses = wallet_model ? wallet_model->addressTableHandle() : nullptr;
    static_cast<AddressBookPage*>(m_used_sending_addresses_page)->attachModel(addresses);
    static_cast<AddressBookPage*>(m_used_receiving_addresses_page)->attachModel(addresses);
    // A null model has by now reached the receive page and both address books. The rest needs a
    // real object: connect takes it as the sender, and HookUpHistoryPages dereferences it.
    if (!wallet_model) return;
    connect(wallet_model, &WalletModel::message, this, &WalletView::message);
    connect(wallet_model, &WalletModel::encryptionStatusChanged, this,
            &WalletView::encryptionStatusChanged);
    // The model's signal reports changes, so the starting state is announced once here for
    // listeners that connected to the view beforehand.
    Q_EMIT encryptionStatusChanged();
    Q_EMIT hdEnabledStatusChanged();
    connect(wallet_model, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(wallet_model, &WalletModel::showProgress, this, &WalletView::showProgress);
    if (auto* send = qobject_cast<SendCoinsDialog*>(m_send_page)) {
        send->attachWalletModel(wallet_model);
        connect(send, &SendCoinsDialog::message, this, &WalletView::message);
    }
    HookUpHistoryPages(wallet_model);
}

// Requires a non-null wallet_model. The models go into the overview and history pages before their
// signals are connected.
void WalletView::HookUpHistoryPages(WalletModel* wallet_model) {
    auto* overview = static_cast<::OverviewPage*>(m_overview_page);
    auto* history = static_cast<TransactionView*>(m_transaction_view);
    overview->attachWalletModel(wallet_model);
    history->setModel(wallet_model);
    // One click has two receivers, and Qt calls them in the order of connection: first the view's
    // own signal, on which a listener can switch pages, then the history view, which focuses the
    // clicked row.
    connect(overview, &::OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    connect(overview, &::OverviewPage::transactionClicked, history,
            qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(overview, &::OverviewPage::outOfSyncWarningClicked, this,
            &WalletView::requestedSyncWarningInfo);
    connect(this, &WalletView::setPrivacy, overview, &::OverviewPage::setPrivacy);
    connect(m_export_button, &QPushButton::clicked, history, &TransactionView::exportClicked);
    connect(history, &TransactionView::message, this, &WalletView::message);
    if (TransactionTableModel* table = wallet_model->transactionTableHandle()) {
        // processNewTransaction finds the table through sender(), so the table must stay the
        // direct source of this signal; calling the slot from a lambda or by hand would leave it
        // without a sender.
        connect(table, &QAbstractItemModel::rowsInserted, this, &WalletView::processNewTransaction);
    }
}

bool WalletView::routePaymentRequest(const SendCoinsRecipient& recipient) {
    auto* send = qobject_cast<SendCoinsDialog*>(m_send_page);
    // False means either that there is no real send page or that the dialog turned the request
    // down; the caller cannot tell which.
    return send && send->acceptPaymentRequest(recipient);
}

void WalletView::setOutOfSyncNotice(bool out_of_sync) {
    static_cast<::OverviewPage*>(m_overview_page)->setOutOfSyncNotice(out_of_sync);
}

void WalletView::gotoOverviewPage() { setCurrentWidget(m_overview_page); }

void WalletView::gotoHistoryPage() { setCurrentWidget(m_transactions_page); }

void WalletView::gotoReceiveCoinsPage() { setCurrentWidget(m_receive_page); }

void WalletView::gotoSendCoinsPage(QString addr) {
    setCurrentWidget(m_send_page);
    auto* send = qobject_cast<SendCoinsDialog*>(m_send_page);
    // The page is shown in either case; an empty address leaves the form's recipient as it was.
    if (send && !addr.isEmpty()) send->fillRecipientAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr) {
    // Allocated on the heap with WA_DeleteOnClose, so the dialog can outlive this call and Qt
    // frees it once it is closed. The model is set before the tab is shown.
    auto* dialog = new SignVerifyMessageDialog(m_platform_style, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(m_wallet_model);
    dialog->showSignTab(true);
    if (!addr.isEmpty()) dialog->setSignAddress(addr);
}

void WalletView::gotoVerifyMessageTab(QString addr) {
    auto* dialog = new SignVerifyMessageDialog(m_platform_style, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(m_wallet_model);
    dialog->showVerifyTab(true);
    if (!addr.isEmpty()) dialog->setVerifyAddress(addr);
}

// Either source fills bytes, and both then share the decoding below. Each failure reports through
// message and returns; cancelling the file dialog returns silently.
void WalletView::gotoLoadPSBT(bool from_clipboard) {
    std::vector<unsigned char> bytes;
    if (from_clipboard) {
        bool invalid = false;
        bytes = FromBase64Bytes(QApplication::clipboard()->text().toUtf8().constData(), &invalid);
        if (invalid) {
            Q_EMIT message(tr("Error"), tr("Unable to decode PSBT from clipboard (invalid base64)"),
                           MessageStyle::StyleError);
            return;
        }
    } else {
        const QString path =
            GUIUtil::askOpenFilePath(this, tr("Load Transaction Data"), QString(),
                                     tr("Partially Signed Transaction (*.psbt)"), nullptr);
        if (path.isEmpty()) return;
        // Checked before anything is read: this runs on the GUI thread, which
        // a FIFO without a writer would hold for good.
        uint64_t size = 0;
        const int fd = OpenRegularFile(path.toStdString(), &size);
        if (fd < 0) {
            Q_EMIT message(
                tr("Error"),
                tr("Unable to read PSBT file: %1 is not a readable regular file").arg(path),
                MessageStyle::StyleError);
            return;
        }
        // The bound itself is refused: 104857600 bytes is too large, 104857599 passes. Until QFile
        // takes the descriptor it belongs to this method, so the early return has to close it.
        if (size >= static_cast<uint64_t>(MAX_PSBT_FILE_SIZE)) {
            ::close(fd);
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB"),
                           MessageStyle::StyleError);
            return;
        }
        QFile file;
        // With AutoCloseHandle a successful open passes the descriptor to file, whose destructor
        // closes it at the end of this block. If the open fails, bytes stays empty and goes to the
        // decoder like that.
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // The cap holds even if the file has grown since its size was taken.
            const QByteArray data = file.read(MAX_PSBT_FILE_SIZE);
            bytes.assign(data.begin(), data.end());
        } else {
            ::close(fd);
        }
    }
    PartiallySignedTx psbt;
    std::string error;
    if (!DecodePsbtBytes(psbt, std::span<const unsigned char>(bytes.data(), bytes.size()), error)) {
        Q_EMIT message(tr("Error"),
                       tr("Unable to decode PSBT") + "\n" + QString::fromStdString(error),
                       MessageStyle::StyleError);
        return;
    }
    openPsbt(psbt);
}

// exec runs a nested event loop, so the caller's psbt stays alive until the dialog closes.
// WA_DeleteOnClose frees the dialog at that point, so the pointer must not be used after exec.
void WalletView::openPsbt(const PartiallySignedTx& psbt) {
    auto* dialog = new PSBTOperationsDialog(this, m_wallet_model, m_client_model);
    dialog->loadPsbt(psbt);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->exec();
}

// Announces one row for each insertion, however many rows came in: an insert of rows 5 to 7
// announces row 5 alone.
void WalletView::processNewTransaction(const QModelIndex& parent, int start, int end) {
    (void)end;
    if (!m_wallet_model || !m_client_model) return;
    // While the node is still catching up, old transactions would otherwise be announced as if
    // they had just arrived.
    if (m_client_model->nodeInterface().InInitialBlockDownload()) return;
    // The transaction table is the sender; none announces nothing.
    const auto* rows = qobject_cast<const QAbstractItemModel*>(sender());
    if (!rows || !m_wallet_model->transactionTableHandle()) return;
    // The older part of a drained rescan queue is not announced.
    if (m_wallet_model->transactionTableHandle()->processingQueuedTransactions()) return;
    const QString date = rows->index(start, DATE_COLUMN, parent).data().toString();
    const QString type = rows->index(start, TYPE_COLUMN, parent).data().toString();
    // EditRole asks for the raw number; the default display role would return text formatted for
    // the user.
    const qint64 amount =
        rows->index(start, AMOUNT_COLUMN, parent).data(Qt::EditRole).toULongLong();
    const QModelIndex first = rows->index(start, 0, parent);
    const QString address = first.data(ADDRESS_ROLE).toString();
    // The label is free text, as is the wallet name below, so both are escaped before leaving in a
    // signal whose receiver may render HTML.
    const QString label = GUIUtil::escapeHtml(first.data(LABEL_ROLE).toString());
    OptionsModel* options = m_wallet_model->optionsModelHandle();
    Q_EMIT incomingTransaction(date, options ? options->displayUnit() : 0, amount, type, address,
                               label, GUIUtil::escapeHtml(m_wallet_model->walletNameText()));
}

void WalletView::encryptWallet(bool status) {
    if (!m_wallet_model) return;
    AskPassphraseDialog dialog(status ? AskPassphraseDialog::Encrypt : AskPassphraseDialog::Decrypt,
                               this);
    dialog.attachWalletModel(m_wallet_model);
    dialog.exec();
    // Sent whether the dialog was accepted or cancelled, so listeners must read the state again
    // and not assume that it changed.
    Q_EMIT encryptionStatusChanged();
}

void WalletView::backupWallet() {
    const QString path = GUIUtil::askSaveFilePath(this, tr("Backup Wallet"), QString(),
                                                  tr("Wallet Data (*.dat)"), nullptr);
    if (path.isEmpty() || !m_wallet_model) return;
    // UTF-8, not the local 8-bit encoding: under a C locale that would turn
    // every non-ASCII character of the path into '?'.
    if (!m_wallet_model->walletInterface().backupToFile(path.toStdString())) {
        Q_EMIT message(tr("Backup Failed"),
                       tr("There was an error trying to save the wallet data to %1.").arg(path),
                       MessageStyle::StyleError);
    } else {
        Q_EMIT message(tr("Backup Successful"),
                       tr("The wallet data was successfully saved to %1.").arg(path),
                       MessageStyle::StyleInformation);
    }
}

void WalletView::changePassphrase() {
    if (!m_wallet_model) return;
    AskPassphraseDialog dialog(AskPassphraseDialog::ChangePassphrase, this);
    dialog.attachWalletModel(m_wallet_model);
    dialog.exec();
}

// Runs when the model emits requireUnlock. It returns no result, so whoever asked has to look at
// the lock state again; a wallet that is not locked brings up no dialog.
void WalletView::unlockWallet() {
    if (!m_wallet_model || m_wallet_model->lockState() != WalletEncryptionState::Locked) return;
    AskPassphraseDialog dialog(AskPassphraseDialog::Unlock, this);
    dialog.attachWalletModel(m_wallet_model);
    dialog.exec();
}

void WalletView::usedSendingAddresses() {
    if (!m_wallet_model || !m_used_sending_addresses_page) return;
    GUIUtil::raiseAndActivate(m_used_sending_addresses_page);
}

void WalletView::usedReceivingAddresses() {
    if (!m_wallet_model || !m_used_receiving_addresses_page) return;
    GUIUtil::raiseAndActivate(m_used_receiving_addresses_page);
}

void WalletView::updateEncryptionStatus() { Q_EMIT encryptionStatusChanged(); }

void WalletView::showProgress(const QString& title, int nProgress) {
    // 0 starts an operation, 100 ends it, and values between move the bar: 0, 40, 100 creates,
    // sets 40, closes. A second 0 replaces the previous dialog, and a middle value without a
    // dialog is ignored.
    if (nProgress == 0) {
        delete m_progress_dialog;
        m_progress_dialog = GUIUtil::newOperationProgressDialog(title, tr("Cancel"));
        // At once, not only at the next report: a rescan whose progress
        // estimate stays flat reports nothing between 0 and 100.
        connect(m_progress_dialog, &QProgressDialog::canceled, this, [this] {
            // The model is looked up when Cancel is pressed, not when the dialog is made, since it
            // may have been detached meanwhile.
            if (m_wallet_model) m_wallet_model->walletInterface().requestRescanAbort();
        });
    } else if (nProgress == 100) {
        GUIUtil::closeOperationProgressDialog(m_progress_dialog);
    } else if (m_progress_dialog) {
        // After a cancel each further report repeats the abort request and leaves the bar alone;
        // the dialog is closed when 100 arrives.
        if (m_progress_dialog->wasCanceled()) {
            if (m_wallet_model) m_wallet_model->walletInterface().requestRescanAbort();
        } else {
            m_progress_dialog->setValue(nProgress);
        }
    }
}

void WalletView::requestedSyncWarningInfo() { Q_EMIT outOfSyncWarningClicked(); }
