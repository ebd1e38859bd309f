#include <client_version.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <util/system.h>
#include <util/translation.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <cassert>

namespace {

QString CopyrightLines() {
    // The licence text opens with the copyright lines, then an empty line.
    const QString licence = QString::fromStdString(LicenseText());
    return licence.section(QStringLiteral("\n\n"), 0, 0);
}

}  // namespace

SplashScreen::SplashScreen(Qt::WindowFlags flags, const ChainStyle* chain_style)
    : QWidget(nullptr, flags) {
    setWindowFlags(windowFlags() | Qt::Window);
    const float ratio = float(qApp->devicePixelRatio());

    const QString title = QString::fromUtf8(PACKAGE_NAME_TEXT);
    const QString version = tr("Version %1").arg(QString::fromStdString(ClientVersionString()));
    const QString copyright = CopyrightLines();
    const QString title_addition = chain_style ? chain_style->titleSuffix() : QString();
    const QString font_family = QApplication::font().toString();

    m_pixmap = QPixmap(int(480 * ratio), int(320 * ratio));
    m_pixmap.setDevicePixelRatio(ratio);
    QPainter painter(&m_pixmap);
    painter.setPen(QColor(100, 100, 100));

    const int width = m_pixmap.width();
    const int height = m_pixmap.height();
    QRadialGradient gradient(QPointF(0, 0), width / ratio);
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor(247, 247, 247));
    painter.fillRect(QRect(QPoint(0, 0), m_pixmap.size()), gradient);

    if (chain_style) {
        const QPixmap icon =
            chain_style->applicationIcon().pixmap(QSize(1024, 1024), QIcon::Normal, QIcon::Off);
        // Whole, left of the texts (the title starts at x 229 or more).
        painter.drawPixmap(QRect(12, 28, 204, 204), icon);
    }

    painter.setFont(QFont(font_family, 33));
    int title_width = GUIUtil::textPixelWidth(painter.fontMetrics(), title);
    float factor = 1.0f;
    if (title_width > 176) {
        factor = 176.0f / float(title_width);
        painter.setFont(QFont(font_family, int(33 * factor)));
    }
    title_width = GUIUtil::textPixelWidth(painter.fontMetrics(), title);
    const int text_x = int(width / ratio - title_width - 75);
    painter.drawText(text_x, 110, title);

    painter.setFont(QFont(font_family, int(13 * factor)));
    int version_y = 127;
    if (GUIUtil::textPixelWidth(painter.fontMetrics(), version) >= title_width + 66) {
        painter.setFont(QFont(font_family, int(12 * factor)));
        version_y = 122;
    }
    painter.drawText(int(width / ratio - title_width - 75 + 2), version_y, version);

    painter.setFont(QFont(font_family, int(13 * factor)));
    painter.drawText(QRect(QPoint(text_x, 150), QPoint(width - 1, height - 1)),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, copyright);

    if (!title_addition.isEmpty()) {
        QFont bold(font_family, int(13 * factor));
        bold.setWeight(75);
        painter.setFont(bold);
        const int addition_width = GUIUtil::textPixelWidth(painter.fontMetrics(), title_addition);
        painter.drawText(int(width / ratio - addition_width - 10), 15, title_addition);
    }
    painter.end();

    setWindowTitle(title + QLatin1Char(' ') + title_addition);
    const QSize size(int(width / ratio), int(height / ratio));
    resize(size);
    setFixedSize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect geometry = screen->geometry();
        move((geometry.left() + geometry.right()) / 2 - (size.width() - 1) / 2,
             (geometry.top() + geometry.bottom()) / 2 - (size.height() - 1) / 2);
    }
    installEventFilter(this);
    GUIUtil::addCtrlWCloseShortcut(this);
}

SplashScreen::~SplashScreen() {
    m_callbacks.release();
    if (m_node) detachNodeHandlers();
}

bool SplashScreen::walletSupportEnabled() { return !gArgs.GetFlagArg("-disablewallet", false); }

void SplashScreen::attachNode(interfaces::Node& node) {
    assert(!m_node);
    m_node = &node;
    m_handler_init_message = node.SubscribeInitMessage(m_callbacks.bind(
        [this](const std::string& message) { QueueSplashMessage(this, message); }));
    m_handler_show_progress = node.SubscribeShowProgress(
        m_callbacks.bind([this](const std::string& title, int percent, bool resume) {
            ShowSplashProgress(this, title, percent, resume);
        }));
    if (m_shutdown_requested) m_node->RequestNodeShutdown();
}

void SplashScreen::detachNodeHandlers() {
    if (m_handler_init_message) m_handler_init_message->Disconnect();
    if (m_handler_show_progress) m_handler_show_progress->Disconnect();
    for (const auto& handler : m_connected_wallet_handlers) handler->Disconnect();
    m_connected_wallet_handlers.clear();
    m_connected_wallets.clear();
}

void SplashScreen::handleLoadWallet() {
    if (!walletSupportEnabled() || !m_node) return;
    m_handler_load_wallet = m_node->WalletClientRef().handleWalletLoaded(
        m_callbacks.bind([this](std::unique_ptr<interfaces::Wallet> wallet) {
            // Runs on the loading thread: the lists belong to the GUI
            // thread, which may be destroying the splash meanwhile.
            // A call dropped with the splash frees the wallet with it.
            auto shared = std::make_shared<std::unique_ptr<interfaces::Wallet>>(std::move(wallet));
            const bool invoked = QMetaObject::invokeMethod(
                this, [this, shared] { addLoadedWallet(std::move(*shared)); },
                Qt::QueuedConnection);
            assert(invoked);
        }));
}

void SplashScreen::addLoadedWallet(std::unique_ptr<interfaces::Wallet> wallet) {
    m_connected_wallet_handlers.emplace_back(wallet->handleProgressUpdate(
        m_callbacks.bind([this](const std::string& title, int percent) {
            ShowSplashProgress(this, title, percent, false);
        })));
    m_connected_wallets.emplace_back(std::move(wallet));
}

void SplashScreen::finish() {
    if (isMinimized()) showNormal();
    hide();
    deleteLater();
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color) {
    m_message = message;
    m_alignment = alignment;
    m_color = color;
    update();
}

void SplashScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_pixmap);
    const QRect rect = this->rect().adjusted(5, 5, -5, -5);
    painter.setPen(m_color);
    painter.drawText(rect, m_alignment, m_message);
}

void SplashScreen::closeEvent(QCloseEvent* event) {
    requestShutdown();
    event->ignore();
}

bool SplashScreen::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Q) {
        requestShutdown();
    }
    return QObject::eventFilter(object, event);
}

void SplashScreen::requestShutdown() {
    m_shutdown_requested = true;
    if (m_node) m_node->RequestNodeShutdown();
}

void QueueSplashMessage(SplashScreen* splash, const std::string& message) {
    const bool invoked = QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection,
                                                   Q_ARG(QString, QString::fromStdString(message)),
                                                   Q_ARG(int, Qt::AlignBottom | Qt::AlignHCenter),
                                                   Q_ARG(QColor, QColor(55, 55, 55)));
    assert(invoked);
}

void ShowSplashProgress(SplashScreen* splash, const std::string& title, int percent,
                        bool resume_possible) {
    const std::string hint =
        resume_possible ? Translate("(press q to shutdown and continue later)").m_translated
                        : Translate("press q to shutdown").m_translated;
    QueueSplashMessage(splash, title + "\n" + hint + "\n" + std::to_string(percent) + "%");
}
