#include <interfaces/node.h>
#include <logging.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cassert>
#include <utility>

namespace {

// The wallet component's creation flags, by their bits.
constexpr uint64_t FLAG_DISABLE_PRIVATE_KEYS = uint64_t{1} << 32;
constexpr uint64_t FLAG_BLANK_WALLET = uint64_t{1} << 33;
constexpr uint64_t FLAG_DESCRIPTORS = uint64_t{1} << 34;

}  // namespace

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style,
                                   QObject* parent)
    : QObject(parent),
      m_activity_thread(new QThread(this)),
      m_activity_worker(new QObject),
      m_client_model(client_model),
      m_node(client_model.nodeInterface()),
      m_platform_style(platform_style),
      m_options_model(client_model.optionsModelHandle()) {
    // walletAdded reaches GUI receivers queued when a node thread loads.
    qRegisterMetaType<WalletModel*>("WalletModel*");
    m_handler_load_wallet = m_node.WalletClientRef().handleWalletLoaded(
        m_load_callbacks.bind([this](std::unique_ptr<interfaces::Wallet> wallet) {
            registerWalletModel(std::move(wallet));
        }));
    for (std::unique_ptr<interfaces::Wallet>& wallet : m_node.WalletClientRef().loadedWallets()) {
        registerWalletModel(std::move(wallet));
    }
    m_activity_worker->moveToThread(m_activity_thread);
    m_activity_thread->start();
    QTimer::singleShot(0, m_activity_worker, [] { RenameCurrentThread("qt-walletctrl"); });
}

WalletController::~WalletController() {
    // No new wallet may arrive while the controller goes.
    dropWalletLoadedSubscription();
    m_activity_thread->quit();
    m_activity_thread->wait();
    delete m_activity_worker;
}

void WalletController::dropWalletLoadedSubscription() {
    m_load_callbacks.release();
    m_handler_load_wallet.reset();
}

std::vector<WalletModel*> WalletController::openWalletModels() const {
    LOCK(m_mutex);
    return m_wallets;
}

std::map<std::string, bool> WalletController::walletDirListing() const {
    const std::vector<std::string> entries = m_node.WalletClientRef().walletDirEntries();
    LOCK(m_mutex);
    std::map<std::string, bool> listing;
    for (const std::string& name : entries) listing[name] = false;
    for (WalletModel* model : m_wallets) {
        auto it = listing.find(model->walletInterface().walletDisplayName());
        if (it != listing.end()) it->second = true;
    }
    return listing;
}

WalletModel* WalletController::registerWalletModel(std::unique_ptr<interfaces::Wallet> wallet) {
    WalletModel* model = nullptr;
    {
        LOCK(m_mutex);
        const std::string name = wallet->walletDisplayName();
        for (WalletModel* listed : m_wallets) {
            if (listed->walletInterface().walletDisplayName() == name) return listed;
        }
        model = new WalletModel(std::move(wallet), &m_client_model, m_platform_style, nullptr);
        // The call may come from a wallet-loading node thread.
        model->moveToThread(thread());
        model->setParent(this);
        m_wallets.push_back(model);
    }
    const bool called = QMetaObject::invokeMethod(model, "startPollBalance");
    assert(called);
    (void)called;
    connect(
        model, &WalletModel::unload, this,
        [this, model] {
            // A model still shown in a modal dialog stays until that closes.
            if (QApplication::activeModalWidget()) {
                connect(
                    qApp, &QGuiApplication::focusWindowChanged, model,
                    [this, model] {
                        if (!QApplication::activeModalWidget()) forgetWallet(model);
                    },
                    Qt::QueuedConnection);
            } else {
                forgetWallet(model);
            }
        },
        Qt::QueuedConnection);
    connect(model, &WalletModel::coinsSent, this, &WalletController::coinsSent);
    // Announced after the mutex is released: a receiver may ask the
    // controller, and a GUI receiver must not hold up a node thread.
    Q_EMIT walletAdded(model);
    return model;
}

void WalletController::forgetWallet(WalletModel* wallet_model) {
    {
        LOCK(m_mutex);
        auto it = std::find(m_wallets.begin(), m_wallets.end(), wallet_model);
        if (it == m_wallets.end()) return;
        m_wallets.erase(it);
    }
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
}

void WalletController::confirmAndCloseWallet(WalletModel* wallet_model, QWidget* parent) {
    QMessageBox box(parent);
    box.setWindowTitle(tr("Close wallet"));
    box.setText(tr("Are you sure you wish to close the wallet <i>%1</i>?")
                    .arg(GUIUtil::escapeHtml(wallet_model->walletDisplayLabel())));
    box.setInformativeText(
        tr("Closing the wallet for too long can result in having to resync "
           "the entire chain if pruning is enabled."));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    if (box.exec() != QMessageBox::Yes) return;
    wallet_model->walletInterface().unloadFromNode();
    forgetWallet(wallet_model);
}

void WalletController::confirmAndCloseAll(QWidget* parent) {
    const QMessageBox::StandardButton answer = QMessageBox::question(
        parent, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) return;
    std::vector<WalletModel*> closing;
    {
        LOCK(m_mutex);
        closing.swap(m_wallets);
    }
    // Unloaded and announced outside the mutex, as in forgetWallet.
    for (WalletModel* model : closing) {
        model->walletInterface().unloadFromNode();
        Q_EMIT walletRemoved(model);
        delete model;
    }
}

WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller,
                                                   QWidget* parent_widget)
    : QObject(wallet_controller),
      m_wallet_controller(wallet_controller),
      m_parent_widget(parent_widget) {}

WalletControllerActivity::~WalletControllerActivity() { delete m_progress_dialog; }

WalletModel* WalletControllerActivity::registeredModel() const {
    if (!m_wallet_model) return nullptr;
    // Models are deleted on this thread only: one still listed is alive.
    const std::vector<WalletModel*> open = m_wallet_controller->openWalletModels();
    return std::find(open.begin(), open.end(), m_wallet_model) != open.end() ? m_wallet_model
                                                                             : nullptr;
}

void WalletControllerActivity::openProgressDialog(const QString& label_text) {
    assert(!m_progress_dialog);
    m_progress_dialog = new QProgressDialog(m_parent_widget);
    m_progress_dialog->setLabelText(label_text);
    m_progress_dialog->setRange(0, 0);
    m_progress_dialog->setCancelButton(nullptr);
    m_progress_dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::adjustProgressDialog(m_progress_dialog);
}

void WalletControllerActivity::closeProgressDialog() {
    assert(m_progress_dialog);
    delete m_progress_dialog;
    m_progress_dialog = nullptr;
}

void WalletControllerActivity::showMessages(const QString& failed_title,
                                            const QString& warning_title) {
    // An error hides the warnings.
    if (!m_error_message.m_original.empty()) {
        QMessageBox::critical(m_parent_widget, failed_title,
                              QString::fromStdString(m_error_message.m_translated));
    } else if (!m_warning_message.empty()) {
        QStringList texts;
        for (const bilingual_str& warning : m_warning_message)
            texts.append(QString::fromStdString(warning.m_translated));
        QMessageBox::warning(m_parent_widget, warning_title, texts.join("\n"));
    }
}

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller,
                                           QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget) {
    m_passphrase.reserve(AskPassphraseDialog::MAX_PASSPHRASE_SIZE);
}

CreateWalletActivity::~CreateWalletActivity() {
    delete m_create_wallet_dialog;
    delete m_passphrase_dialog;
    m_passphrase.assign(m_passphrase.size(), '\0');
}

void CreateWalletActivity::beginCreate() {
    m_create_wallet_dialog = new CreateWalletDialog(m_parent_widget);
    m_create_wallet_dialog->setWindowModality(Qt::ApplicationModal);
    m_create_wallet_dialog->show();
    connect(m_create_wallet_dialog, &QDialog::rejected, this, &CreateWalletActivity::finished);
    connect(m_create_wallet_dialog, &QDialog::accepted, this, [this] {
        if (m_create_wallet_dialog->encryptWalletChosen()) {
            promptPassphrase();
        } else {
            runCreate();
        }
    });
}

void CreateWalletActivity::promptPassphrase() {
    m_passphrase_dialog =
        new AskPassphraseDialog(AskPassphraseDialog::Encrypt, m_parent_widget, &m_passphrase);
    m_passphrase_dialog->setWindowModality(Qt::ApplicationModal);
    m_passphrase_dialog->show();
    connect(m_passphrase_dialog, &QDialog::accepted, this, &CreateWalletActivity::runCreate);
    connect(m_passphrase_dialog, &QDialog::rejected, this, &CreateWalletActivity::finished);
}

void CreateWalletActivity::runCreate() {
    const QString name = m_create_wallet_dialog->walletNameText();
    openProgressDialog(tr("Creating Wallet <b>%1</b>...").arg(name.toHtmlEscaped()));
    const std::string name_bytes = name.toStdString();
    uint64_t flags = 0;
    if (m_create_wallet_dialog->disablePrivateKeysChosen()) flags |= FLAG_DISABLE_PRIVATE_KEYS;
    if (m_create_wallet_dialog->blankWalletChosen()) flags |= FLAG_BLANK_WALLET;
    if (m_create_wallet_dialog->descriptorWalletChosen()) flags |= FLAG_DESCRIPTORS;
    QTimer::singleShot(500, worker(), [this, name_bytes, flags] {
        std::unique_ptr<interfaces::Wallet> wallet = node().WalletClientRef().createNewWallet(
            name_bytes, m_passphrase, flags, m_error_message, m_warning_message);
        if (wallet) m_wallet_model = m_wallet_controller->registerWalletModel(std::move(wallet));
        QTimer::singleShot(500, this, &CreateWalletActivity::reportOutcome);
    });
}

void CreateWalletActivity::reportOutcome() {
    closeProgressDialog();
    showMessages(tr("Create wallet failed"), tr("Create wallet warning"));
    if (WalletModel* model = registeredModel()) Q_EMIT created(model);
    Q_EMIT finished();
}

OpenWalletActivity::OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget) {}

void OpenWalletActivity::beginOpen(const std::string& path) {
    QString name = QString::fromStdString(path);
    if (name.isEmpty()) name = "[" + tr("default wallet") + "]";
    openProgressDialog(tr("Opening Wallet <b>%1</b>...").arg(name.toHtmlEscaped()));
    QTimer::singleShot(0, worker(), [this, path] {
        std::unique_ptr<interfaces::Wallet> wallet =
            node().WalletClientRef().loadNamedWallet(path, m_error_message, m_warning_message);
        if (wallet) m_wallet_model = m_wallet_controller->registerWalletModel(std::move(wallet));
        QTimer::singleShot(0, this, &OpenWalletActivity::reportOutcome);
    });
}

void OpenWalletActivity::reportOutcome() {
    closeProgressDialog();
    showMessages(tr("Open wallet failed"), tr("Open wallet warning"));
    if (WalletModel* model = registeredModel()) Q_EMIT opened(model);
    Q_EMIT finished();
}
