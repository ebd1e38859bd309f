#include <qt/pelmintgui.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <memory>

namespace {

QSize OverviewSizeHint(const PlatformStyle* platform_style) {
    const std::unique_ptr<QWidget> page(WalletView::newOverviewPage(platform_style));
    return page->sizeHint();
}

}  // namespace

WalletFrame::WalletFrame(const PlatformStyle* platform_style, PelmintGUI* gui)
    : QFrame(gui),
      m_wallet_stack(new QStackedWidget(this)),
      m_gui(gui),
      m_platform_style(platform_style),
      m_size_hint(OverviewSizeHint(platform_style)) {
    auto* layout = new QHBoxLayout(this);
    setContentsMargins(0, 0, 0, 0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_wallet_stack);

    m_no_wallet_page = new QGroupBox(m_wallet_stack);
    auto* no_wallet_layout = new QVBoxLayout(m_no_wallet_page);
    auto* label = new QLabel(
        tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"));
    label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(label, 0, Qt::AlignHCenter | Qt::AlignBottom);
    auto* create_button = new QPushButton(tr("Create a new wallet"));
    no_wallet_layout->addWidget(create_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    connect(create_button, &QPushButton::clicked, this, [this] {
        WalletController* controller = m_gui ? m_gui->walletControllerPtr() : nullptr;
        if (!controller) return;
        auto* activity = new CreateWalletActivity(controller, this);
        connect(activity, &CreateWalletActivity::finished, activity, &QObject::deleteLater);
        activity->beginCreate();
    });
    m_wallet_stack->addWidget(m_no_wallet_page);
}

WalletFrame::~WalletFrame() = default;

void WalletFrame::attachClientModel(ClientModel* client_model) {
    m_client_model = client_model;
    for (WalletView* view : m_views) view->attachClientModel(client_model);
}

bool WalletFrame::createWalletView(WalletModel* wallet_model) {
    if (!m_gui || !m_client_model || !wallet_model || m_views.contains(wallet_model)) return false;
    // Making the view runs queued events (the send page's first entry): the
    // wallet's removal among them deletes the model before it is attached.
    const QPointer<WalletModel> alive(wallet_model);
    auto* view = new WalletView(m_platform_style, this);
    if (!alive) {
        delete view;
        return false;
    }
    view->attachClientModel(m_client_model);
    view->attachWalletModel(wallet_model);
    view->setOutOfSyncNotice(m_out_of_sync);
    Q_EMIT view->setPrivacy(m_gui->privacyModeOn());

    if (WalletView* current = activeWalletView()) {
        view->setCurrentIndex(current->currentIndex());
    } else {
        view->gotoOverviewPage();
    }
    m_wallet_stack->addWidget(view);
    m_views.insert(wallet_model, view);

    connect(view, &WalletView::outOfSyncWarningClicked, this,
            &WalletFrame::outOfSyncWarningClicked);
    connect(view, &WalletView::transactionClicked, m_gui, &PelmintGUI::gotoHistoryPage);
    connect(view, &WalletView::coinsSent, m_gui, &PelmintGUI::gotoHistoryPage);
    connect(view, &WalletView::message, m_gui,
            [this](const QString& title, const QString& text, unsigned int style) {
                m_gui->message(title, text, style);
            });
    connect(view, &WalletView::encryptionStatusChanged, m_gui, &PelmintGUI::updateWalletStatus);
    connect(view, &WalletView::hdEnabledStatusChanged, m_gui, &PelmintGUI::updateWalletStatus);
    connect(view, &WalletView::incomingTransaction, m_gui, &PelmintGUI::incomingTransaction);
    connect(m_gui, &PelmintGUI::setPrivacy, view, &WalletView::setPrivacy);
    return true;
}

void WalletFrame::switchToWallet(WalletModel* wallet_model) {
    WalletView* view = m_views.value(wallet_model);
    if (!view) return;
    // Hidden views must not widen the stack.
    if (WalletView* current = activeWalletView()) {
        current->setSizePolicy(QSizePolicy::Ignored, current->sizePolicy().verticalPolicy());
    }
    view->setSizePolicy(QSizePolicy::Preferred, view->sizePolicy().verticalPolicy());
    view->updateGeometry();
    m_wallet_stack->setCurrentWidget(view);
    view->updateEncryptionStatus();
}

void WalletFrame::dropWalletView(WalletModel* wallet_model) {
    WalletView* view = m_views.take(wallet_model);
    if (!view) return;
    m_wallet_stack->removeWidget(view);
    delete view;
}

WalletView* WalletFrame::activeWalletView() const {
    return qobject_cast<WalletView*>(m_wallet_stack->currentWidget());
}

WalletModel* WalletFrame::activeWalletModel() const {
    WalletView* view = activeWalletView();
    return view ? view->walletModel() : nullptr;
}

WalletView* WalletFrame::walletViewOf(WalletModel* wallet_model) const {
    return m_views.value(wallet_model);
}

bool WalletFrame::routePaymentRequest(const SendCoinsRecipient& recipient) {
    WalletView* view = activeWalletView();
    return view && view->routePaymentRequest(recipient);
}

void WalletFrame::setOutOfSyncNotice(bool out_of_sync) {
    m_out_of_sync = out_of_sync;
    for (WalletView* view : m_views) view->setOutOfSyncNotice(out_of_sync);
}

void WalletFrame::gotoOverviewPage() {
    for (WalletView* view : m_views) view->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage() {
    for (WalletView* view : m_views) view->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage() {
    for (WalletView* view : m_views) view->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr) {
    for (WalletView* view : m_views) view->gotoSendCoinsPage(addr);
}

void WalletFrame::gotoSignMessageTab(QString addr) {
    if (WalletView* view = activeWalletView()) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr) {
    if (WalletView* view = activeWalletView()) view->gotoVerifyMessageTab(addr);
}

void WalletFrame::gotoLoadPSBT(bool from_clipboard) {
    if (WalletView* view = activeWalletView()) view->gotoLoadPSBT(from_clipboard);
}

void WalletFrame::encryptWallet(bool status) {
    if (WalletView* view = activeWalletView()) view->encryptWallet(status);
}

void WalletFrame::backupWallet() {
    if (WalletView* view = activeWalletView()) view->backupWallet();
}

void WalletFrame::changePassphrase() {
    if (WalletView* view = activeWalletView()) view->changePassphrase();
}

void WalletFrame::unlockWallet() {
    if (WalletView* view = activeWalletView()) view->unlockWallet();
}

void WalletFrame::usedSendingAddresses() {
    if (WalletView* view = activeWalletView()) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses() {
    if (WalletView* view = activeWalletView()) view->usedReceivingAddresses();
}

void WalletFrame::outOfSyncWarningClicked() { Q_EMIT requestedSyncWarningInfo(); }
