// The main window over a node whose answers the test sets: the actions
// (texts, shortcuts, enabled before and after the first show), the menus,
// the title, the connection and block indicators, the header progress
// text, the message path and the node bridge, the geometry kept between
// windows; and the sync overlay's figures and visibility.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/clientmodel.h>
#include <qt/fake_system_tray.h>
#include <qt/gui_shot.h>
#include <qt/guiutil_widgets.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintgui.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/rpcconsole.h>
#include <qt/stub_node.h>
#include <qt/syncstate.h>
#include <util/system.h>
#include <util/time.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ui_debugwindow.h"
#include "ui_modaloverlay.h"

namespace {

// A modifier and a key as one key code: the sum of the two enumerations
// themselves is deprecated arithmetic.
int KeyCode(Qt::Modifier modifier, Qt::Key key) { return static_cast<int>(modifier) | key; }

// Stands in for the node in the window tests: it answers from public fields and keeps the
// callbacks the window side subscribes, so a test can fire them as the node would. Each returned
// handler empties its slot again when it is cleaned up. Those cleanups hold a pointer to this
// node, so it has to outlive the windows and models that keep the handlers.
class WindowNode : public StubNode {
public:
    std::atomic<size_t> peers{0};
    std::atomic<bool> network_active{true};
    // The last state asked for: -1 while nobody has asked, 0 for off, 1 for on. The request is
    // just recorded and network_active does not follow, so a test sets that itself.
    std::atomic<int> switched_to{-1};
    TipFn block_tip;
    MessageBoxFn message_box;
    QuestionFn question;
    int header_height{0};
    int64_t header_time{0};

    // The argument is ignored: whatever kind of connection is asked for, the count is the same.
    size_t PeerCount(int) override { return peers; }
    bool IsNetworkActive() override { return network_active; }
    void SwitchNetworkActivity(bool active) override { switched_to = active; }
    // Reports success even with the defaults, that is height 0 and time 0.
    bool BestHeaderTip(int& height, int64_t& time) override {
        height = header_height;
        time = header_time;
        return true;
    }
    // The callback is stored, not run. A test calls block_tip itself to announce a block.
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn fn) override {
        block_tip = std::move(fn);
        return interfaces::NewCleanupHandler([this] { block_tip = nullptr; });
    }
    std::unique_ptr<interfaces::Handler> SubscribeMessageBox(MessageBoxFn fn) override {
        message_box = std::move(fn);
        return interfaces::NewCleanupHandler([this] { message_box = nullptr; });
    }
    std::unique_ptr<interfaces::Handler> SubscribeQuestion(QuestionFn fn) override {
        question = std::move(fn);
        return interfaces::NewCleanupHandler([this] { question = nullptr; });
    }
};

// A window of the regtest network with its styles, over a WindowNode.
class WindowTest : public ::testing::Test {
protected:
    // Declared first, so the network is selected before the node, the styles and the chain style
    // are made, and restored after they are gone.
    const ScopedNetwork m_network{"regtest"};
    WindowNode m_node;
    std::unique_ptr<const PlatformStyle> m_platform = PlatformStyle::forName("other");
    std::unique_ptr<const ChainStyle> m_chain = ChainStyle::forChain("regtest");
    // The windows' clock: the ages of blocks are counted to it.
    QDateTime m_now{QDate(2027, 12, 31), QTime(23, 59, 30), Qt::UTC};

    // The window gets plain pointers to the styles and a clock that reads m_now at each call, so
    // the fixture must outlive it. A test moves the window's time by assigning m_now.
    std::unique_ptr<PelmintGUI> MakeWindow() {
        auto window = std::make_unique<PelmintGUI>(m_node, m_platform.get(), m_chain.get());
        window->setClock([this] { return m_now; });
        return window;
    }

    // Goes through the same style and the same 16 by 16 size as the status icons, so that the
    // pictures can be compared pixel by pixel.
    QImage IconImage(const QString& resource) const {
        return m_platform->tintedIcon(resource).pixmap(16, 16).toImage();
    }

    // `model` attached to `window` at a tip of height 100 made now, the
    // window shown; its block icon (null if missing). The caller attaches
    // null before the model goes.
    GUIUtil::ClickableLabel* ShowAtTip(PelmintGUI& window, ClientModel& model) {
        // The tip goes in together with the model, so the window starts from height 100 and counts
        // as up to date before it is first shown.
        interfaces::BlockAndHeaderTipInfo tip;
        tip.tip_height = 100;
        tip.tip_time = m_now.toSecsSinceEpoch();
        window.attachClientModel(&model, &tip);
        window.show();
        return window.findChild<GUIUtil::ClickableLabel*>(QStringLiteral("labelBlocksIcon"));
    }
};

// Finds an action by its exact text, ampersand included. Actions that open a menu are skipped, so
// a submenu's title cannot stand in for a command of the same text. Where two actions share a
// text, as with "&Send", the first one found is returned; null when there is none.
QAction* ActionWithText(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text() == text && !action->menu()) return action;
    }
    return nullptr;
}

// Separators become "sep", so one list comparison covers the entries, their order and their
// grouping.
QStringList EntriesOf(QMenu* menu) {
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("sep") : action->text());
    return entries;
}

// Looks at the menu bar's own entries, not at submenus. The result is null for an unknown title,
// and the callers use it without a check.
QMenu* MenuOf(QMainWindow& window, const QString& title) {
    for (QAction* action : window.menuBar()->actions()) {
        if (action->text() == title) return action->menu();
    }
    return nullptr;
}

// Walks the table twice, before and after the window is first shown, then compares each menu as a
// whole list. About, Options and Node window are the three rows that turn from disabled to enabled
// with the show.
TEST_F(WindowTest, ActionsMenusAndTitle) {
    const auto window = MakeWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tarnvale Core - [regtest]"));

    struct Row {
        const char* text;
        QKeySequence shortcut;
        bool before_show;
        bool after_show;
        bool checkable;
    };
    // An empty sequence, which equals the shortcut of an action that has none.
    const QKeySequence none;
    const Row rows[] = {
        // The sixteen wallet actions stay disabled until a wallet is attached.
        {"&Overview", QKeySequence(KeyCode(Qt::ALT, Qt::Key_1)), false, false, true},
        {"&Send", QKeySequence(KeyCode(Qt::ALT, Qt::Key_2)), false, false, true},
        {"&Receive", QKeySequence(KeyCode(Qt::ALT, Qt::Key_3)), false, false, true},
        {"&Transactions", QKeySequence(KeyCode(Qt::ALT, Qt::Key_4)), false, false, true},
        {"E&xit", QKeySequence(KeyCode(Qt::CTRL, Qt::Key_Q)), true, true, false},
        {"&About Tarnvale Core", none, false, true, false},
        {"About &Qt", none, true, true, false},
        {"&Options...", none, false, true, false},
        {"&Show / Hide", none, true, true, false},
        {"&Encrypt Wallet...", none, false, false, true},
        {"&Backup Wallet...", none, false, false, false},
        {"&Change Passphrase...", none, false, false, false},
        {"Sign &message...", none, false, false, false},
        {"&Verify message...", none, false, false, false},
        {"&Load PSBT from file...", none, true, true, false},
        {"Load PSBT from clipboard...", none, true, true, false},
        {"Node window", none, false, true, false},
        {"&Sending addresses", none, false, false, false},
        {"&Receiving addresses", none, false, false, false},
        {"Open &URI...", none, false, false, false},
        {"Open Wallet", none, false, false, false},
        {"Close Wallet...", none, false, false, false},
        {"Create Wallet...", none, false, false, false},
        {"Close All Wallets...", none, false, false, false},
        {"&Command-line options", none, true, true, false},
        {"&Mask values", QKeySequence(Qt::CTRL + Qt::SHIFT + Qt::Key_M), true, true, true},
    };
    for (const Row& row : rows) {
        QAction* action = ActionWithText(*window, QString::fromUtf8(row.text));
        // Stops the test here, because the checks below and the second walk dereference the
        // action.
        ASSERT_NE(action, nullptr) << row.text;
        EXPECT_EQ(action->shortcut(), row.shortcut) << row.text;
        EXPECT_EQ(action->isEnabled(), row.before_show) << row.text;
        EXPECT_EQ(action->isCheckable(), row.checkable) << row.text;
    }
    // Send and Receive have a plain menu copy each: 28 actions in all.
    int sends = 0;
    // The tab action and its menu copy share the text "&Send"; the copy is told apart by having no
    // icon.
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == QStringLiteral("&Send") && action->icon().isNull()) {
            ++sends;
            EXPECT_EQ(action->statusTip(), QStringLiteral("Send coins to a Tarnvale address"));
        }
    }
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(window->findChild<QAction*>(QStringLiteral("openRPCConsoleAction"))->text(),
              QStringLiteral("Node window"));
    // Qt moves actions into the macOS application menu by their role, or by a guess from their
    // text. The quit role sends Exit there on purpose, and NoRole keeps the options entry out of
    // that guess.
    EXPECT_EQ(ActionWithText(*window, QStringLiteral("E&xit"))->menuRole(), QAction::QuitRole);
    EXPECT_EQ(ActionWithText(*window, QStringLiteral("&Command-line options"))->menuRole(),
              QAction::NoRole);

    window->show();
    // The second walk needs the window on screen, since the three actions are enabled by the first
    // show.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (const Row& row : rows) {
        EXPECT_EQ(ActionWithText(*window, QString::fromUtf8(row.text))->isEnabled(), row.after_show)
            << row.text;
    }

    EXPECT_EQ(EntriesOf(MenuOf(*window, QStringLiteral("&File"))),
              (QStringList{"Create Wallet...", "Open Wallet", "Close Wallet...",
                           "Close All Wallets...", "sep", "Open &URI...", "&Backup Wallet...",
                           "Sign &message...", "&Verify message...", "&Load PSBT from file...",
                           "Load PSBT from clipboard...", "sep", "E&xit"}));
    EXPECT_EQ(EntriesOf(MenuOf(*window, QStringLiteral("&Settings"))),
              (QStringList{"&Encrypt Wallet...", "&Change Passphrase...", "sep", "&Mask values",
                           "sep", "&Options..."}));
    RPCConsole& console = *window->rpcConsole();
    using Tab = RPCConsole::TabTypes;
    // The tab entries are compared with the console's own captions, so renaming a tab must change
    // both places at once.
    EXPECT_EQ(
        EntriesOf(MenuOf(*window, QStringLiteral("&Window"))),
        (QStringList{"Minimize", "sep", "&Sending addresses", "&Receiving addresses", "sep",
                     console.tabCaption(Tab::InformationTab), console.tabCaption(Tab::ConsoleTab),
                     console.tabCaption(Tab::TrafficTab), console.tabCaption(Tab::PeersTab)}));
    EXPECT_EQ(EntriesOf(MenuOf(*window, QStringLiteral("&Help"))),
              (QStringList{"&Command-line options", "sep", "&About Tarnvale Core", "About &Qt"}));
    // The window's Peers entry opens that tab of the node window.
    QAction* peers_entry = MenuOf(*window, QStringLiteral("&Window"))->actions().last();
    EXPECT_EQ(peers_entry->shortcut(), QKeySequence(KeyCode(Qt::CTRL, Qt::Key_P)));
    peers_entry->trigger();
    EXPECT_EQ(console.form().tabWidget->currentIndex(), static_cast<int>(Tab::PeersTab));

    // The tab toolbar: four tab actions, Overview checked, the selector hidden.
    const QList<QToolBar*> bars = window->findChildren<QToolBar*>();
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0]->windowTitle(), QStringLiteral("Tabs toolbar"));
    EXPECT_FALSE(bars[0]->isMovable());
    EXPECT_TRUE(ActionWithText(*window, QStringLiteral("&Overview"))->isChecked());
    const QList<QAction*> bar_actions = bars[0]->actions();
    // Guards the two index reads below. The last two of the seven belong to the selector, which
    // stays hidden while no wallet is attached.
    ASSERT_EQ(bar_actions.size(), 7);
    EXPECT_FALSE(bar_actions[5]->isVisible());
    EXPECT_FALSE(bar_actions[6]->isVisible());
}

TEST_F(WindowTest, WithoutWalletsTheMenusHoldNoWalletEntries) {
    // Forced just while the window is built and cleared right after, so the window has to read the
    // option in its constructor. Clearing it at once also keeps it out of the tests that follow.
    gArgs.ForceOption("-disablewallet", "1");
    const auto window = MakeWindow();
    gArgs.ClearForcedOption("-disablewallet");
    EXPECT_EQ(EntriesOf(MenuOf(*window, QStringLiteral("&File"))), QStringList{"E&xit"});
    EXPECT_EQ(EntriesOf(MenuOf(*window, QStringLiteral("&Settings"))), QStringList{"&Options..."});
    EXPECT_TRUE(window->findChildren<QToolBar*>().isEmpty());
    // With no wallet pages to show, the node window itself fills the main window.
    EXPECT_EQ(window->centralWidget(), window->rpcConsole());
    // The overlay tells that the node syncs, with nothing on wallets.
    Ui::ModalOverlay& overlay = window->modalOverlay()->form();
    EXPECT_TRUE(overlay.infoText->isHidden());
    EXPECT_TRUE(overlay.infoTextStrong->text().startsWith(
        QStringLiteral("Tarnvale Core is currently syncing.  It will download")));
}

TEST_F(WindowTest, ConnectionIconFollowsCountAndNetworkSwitch) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    window->attachClientModel(&model);
    auto* control =
        window->findChild<GUIUtil::ClickableLabel*>(QStringLiteral("connectionsControl"));
    ASSERT_NE(control, nullptr);
    // The rows sit on both sides of each step: 3 and 4, 6 and 7, 9 and 10 peers. From 10 on the
    // icon no longer changes, as 125 shows.
    const struct {
        size_t peers;
        const char* icon;
    } rows[] = {{0, "connect_0"}, {1, "connect_1"},  {3, "connect_1"},
                {4, "connect_2"}, {6, "connect_2"},  {7, "connect_3"},
                {9, "connect_3"}, {10, "connect_4"}, {125, "connect_4"}};
    // The pictures tell the icons apart.
    for (int a = 0; a <= 4; ++a) {
        // Ten pairs, none of them equal. If two icons rendered alike, the image comparisons below
        // would pass with the wrong one.
        for (int b = a + 1; b <= 4; ++b)
            ASSERT_NE(IconImage(QStringLiteral(":/icons/connect_%1").arg(a)),
                      IconImage(QStringLiteral(":/icons/connect_%1").arg(b)));
    }
    for (const auto& row : rows) {
        // The node and the call carry the same number, so the result does not hang on which of the
        // two the window reads.
        m_node.peers = row.peers;
        window->setNumConnections(static_cast<int>(row.peers));
        EXPECT_EQ(control->pixmap(Qt::ReturnByValue).toImage(),
                  IconImage(QStringLiteral(":/icons/") + row.icon))
            << row.peers;
    }
    m_node.peers = 1;
    window->setNumConnections(1);
    // One peer takes the singular "connection".
    EXPECT_EQ(control->toolTip(),
              QStringLiteral("<nobr>1 active connection to Tarnvale network.<br>Click to "
                             "disable network activity.</nobr>"));

    // A click asks the node for the opposite of its state.
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_EQ(m_node.switched_to, 0);
    // The stub only recorded the click, so the test itself puts the node into the off state before
    // telling the window.
    m_node.network_active = false;
    window->setNetworkActive(false);
    EXPECT_EQ(control->pixmap(Qt::ReturnByValue).toImage(),
              IconImage(QStringLiteral(":/icons/network_disabled")));
    EXPECT_EQ(control->toolTip(), QStringLiteral("<nobr>Network activity disabled.<br>Click to "
                                                 "enable network activity again.</nobr>"));
    QTest::mouseClick(control, Qt::LeftButton);
    EXPECT_EQ(m_node.switched_to, 1);
    // The model is declared after the window and so is destroyed before it. Detaching first keeps
    // the window from holding a pointer to a model that is gone.
    window->attachClientModel(nullptr);
}

TEST_F(WindowTest, BlockIndicatorProgressAndSpinner) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    auto* icon = ShowAtTip(*window, model);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("syncProgressBar"));
    auto* label = window->findChild<QLabel*>(QStringLiteral("syncProgressLabel"));
    ASSERT_TRUE(icon && bar && label);

    // A block time so many seconds before the window's clock.
    const auto aged = [&](int seconds) { return m_now.addSecs(-seconds); };
    // One second short of 90 minutes (5400 s), so the block still counts as current, although
    // progress is 0.5.
    window->setNumBlocks(100, aged(5399), 0.5, false, SynchronizationState::POST_INIT);
    EXPECT_TRUE(
        icon->toolTip().startsWith(QStringLiteral("<nobr>Up to date.<br>Processed 100 blocks")));
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(),
              IconImage(QStringLiteral(":/icons/synced")));
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(label->isVisible());
    EXPECT_FALSE(window->modalOverlay()->isLayerVisible());
    // No peers: the label waits for them.
    EXPECT_EQ(label->text(), QStringLiteral("Connecting to peers..."));

    struct Row {
        double progress;
        int value;
    };
    // Starts above the shown height of 100, and each call below takes a new number. The spinner
    // moves only on a new count, so the number of calls decides the frame checked later.
    int blocks = 101;
    // The bar's value is the progress times 1000000000. The last row goes down from 1.0 to 0.25,
    // so the bar must also follow a fall.
    for (const Row& row : {Row{0.5, 500000000}, Row{1.0, 1000000000}, Row{0.25, 250000000}}) {
        // Exactly 90 minutes, the smallest age that counts as behind.
        window->setNumBlocks(blocks++, aged(5400), row.progress, false,
                             SynchronizationState::INIT_DOWNLOAD);
        EXPECT_TRUE(bar->isVisible());
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(bar->maximum(), 1000000000);
        EXPECT_EQ(bar->value(), row.value);
        EXPECT_EQ(bar->format(), QStringLiteral("90 minutes behind"));
        EXPECT_EQ(bar->toolTip(), icon->toolTip());
        EXPECT_TRUE(icon->toolTip().startsWith(QStringLiteral("<nobr>Catching up...<br>")));
        EXPECT_TRUE(icon->toolTip().endsWith(QStringLiteral(
            "<br>Last received block was generated 90 minutes ago.<br>Transactions after this will "
            "not yet be visible.</nobr>")));
    }

    // The spinner turns only on new counts; 36 new counts go round once.
    const auto frame = [&](int n) {
        // The number is padded to three digits: frame(2) asks for "spinner-002".
        return IconImage(QStringLiteral(":/animation/spinner-%1").arg(n, 3, 10, QChar('0')));
    };
    const QImage after_three = icon->pixmap(Qt::ReturnByValue).toImage();
    // Counts 101, 102 and 103 showed frames 0, 1 and 2.
    EXPECT_EQ(after_three, frame(2));
    // Repeats count 103 with another age and progress; the frame must stay where it is.
    window->setNumBlocks(blocks - 1, aged(6000), 0.3, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), frame(2));
    // A full round of new counts ends on the frame it began with, and one more count then gives
    // frame 3.
    for (int i = 0; i < PelmintGUI::SPINNER_FRAMES; ++i)
        window->setNumBlocks(blocks++, aged(6000), 0.3, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), frame(2));
    window->setNumBlocks(blocks++, aged(6000), 0.3, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(), frame(3));

    // A status tip does not replace the progress text while it shows.
    window->statusBar()->clearMessage();
    // By default QMainWindow writes a status tip into its status bar. The message staying empty
    // shows that the window held the tip back.
    QStatusTipEvent hovered(QStringLiteral("hovered entry"));
    QApplication::sendEvent(window.get(), &hovered);
    EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());

    // Behind: the overlay came up; up to date again, it goes.
    EXPECT_TRUE(window->modalOverlay()->isLayerVisible());
    // The count is new and the block ten seconds old, so the overlay, the bar and the behind state
    // all go together.
    window->setNumBlocks(blocks, aged(10), 1.0, false, SynchronizationState::POST_INIT);
    EXPECT_FALSE(window->modalOverlay()->isLayerVisible());
    EXPECT_FALSE(bar->isVisible());
    window->attachClientModel(nullptr);
}

// The newest block's age is counted to the window's clock, in seconds: a
// leap day, a month's end or a year's end between the two changes nothing.
// Up to date below 90 minutes, and for a block ahead of the clock.
TEST_F(WindowTest, BehindTextIsTheBlocksAgeToTheClock) {
    // Thirty seconds into the day after a leap day. It is set before the window is made and stays
    // fixed for all rows.
    m_now = QDateTime(QDate(2028, 3, 1), QTime(0, 0, 30), Qt::UTC);
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    auto* icon = ShowAtTip(*window, model);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("syncProgressBar"));
    ASSERT_TRUE(icon && bar);
    const auto at = [](int year, int month, int day, int h, int m, int sec) {
        return QDateTime(QDate(year, month, day), QTime(h, m, sec), Qt::UTC);
    };
    // Pairs one second apart pin the limits. From 28 February 00:00:31 to the clock is 172799 s,
    // still "47 hours"; one second earlier makes 172800 s, "2 days". The same step at 14 days
    // turns "13 days" into "2 weeks". New Year's Eve is 60 days back, 8 whole weeks. 1 March 2027
    // is 366 days back, a year with less than a week over.
    const struct {
        QDateTime block;
        const char* behind;  // null: up to date
    } cases[] = {
        {m_now.addSecs(-5399), nullptr},           {m_now.addSecs(3600), nullptr},
        {m_now.addSecs(-5400), "90 minutes"},      {at(2028, 2, 29, 23, 59, 59), nullptr},
        {at(2028, 2, 28, 0, 0, 31), "47 hours"},   {at(2028, 2, 28, 0, 0, 30), "2 days"},
        {at(2028, 2, 16, 0, 0, 31), "13 days"},    {at(2028, 2, 16, 0, 0, 30), "2 weeks"},
        {at(2027, 12, 31, 23, 59, 59), "8 weeks"}, {at(2027, 3, 1, 0, 0, 30), "1 year and 0 weeks"},
    };
    int count = 100;
    for (const auto& c : cases) {
        // The same instant turned into local time. The age must therefore come from the instants
        // and not from the fields of the two clocks.
        const QDateTime block = QDateTime::fromSecsSinceEpoch(c.block.toSecsSinceEpoch());
        SCOPED_TRACE(block.toString(Qt::ISODate).toStdString());
        // Each row uses a new count, and the same state and progress, so the block's age is what
        // separates the rows.
        window->setNumBlocks(++count, block, 0.5, false, SynchronizationState::INIT_DOWNLOAD);
        // These rows count as up to date in spite of INIT_DOWNLOAD and a progress of 0.5.
        if (!c.behind) {
            EXPECT_FALSE(bar->isVisible());
            EXPECT_TRUE(icon->toolTip().startsWith(QStringLiteral("<nobr>Up to date.")));
            continue;
        }
        EXPECT_TRUE(bar->isVisible());
        // The bar and the icon's tooltip word the same age, one with "behind", the other with
        // "ago".
        EXPECT_EQ(bar->format(), QString::fromUtf8(c.behind) + QStringLiteral(" behind"));
        EXPECT_TRUE(icon->toolTip().contains(QStringLiteral("Last received block was generated ") +
                                             QString::fromUtf8(c.behind) +
                                             QStringLiteral(" ago.")));
    }
    window->attachClientModel(nullptr);
}

// Tips as the node announces them (after the initial download none is held
// back): each status picture is made once, and a tip that keeps the
// block icon's picture does not set it again. A new spinner frame shows
// its own pixmap; the spinner's second round makes none and shows the
// pixmaps of the first.
TEST_F(WindowTest, TipsMakeEachStatusPictureOnceAndSetItOnlyWhenItChanges) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    auto* icon = ShowAtTip(*window, model);
    ASSERT_TRUE(icon);
    // The lambda below calls this callback directly, so it must have been subscribed by now.
    ASSERT_TRUE(m_node.block_tip);
    int height = 100;
    // Announces the next block as the node would, with an age instead of a time. The height rises
    // with each call, so each tip is a new count and moves the spinner when the window is behind.
    const auto tip = [&](int64_t age_seconds) {
        interfaces::BlockTip block;
        block.block_height = ++height;
        block.block_time = m_now.toSecsSinceEpoch() - age_seconds;
        m_node.block_tip(SynchronizationState::POST_INIT, block, 1.0);
        // Lets an update that was queued for the window arrive before the caller looks at the
        // icon.
        QCoreApplication::processEvents();
    };

    tip(10);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(),
              IconImage(QStringLiteral(":/icons/synced")));
    // Copies of a pixmap share its cache key, while one rendered anew gets another. An equal key
    // therefore means the same pixmap, not just an equal picture.
    const qint64 synced_key = icon->pixmap(Qt::ReturnByValue).cacheKey();
    // Base values, taken once the synced picture exists. The checks below count from here.
    const int made = m_platform->tintedPixmapsMade();
    const int served = m_platform->tintedPixmapsServed();
    // The state does not change over these fifty tips. Neither counter may move, so the window
    // must not even ask the style for the picture again.
    for (int i = 0; i < 50; ++i) tip(10);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).cacheKey(), synced_key);
    EXPECT_EQ(m_platform->tintedPixmapsMade(), made);
    EXPECT_EQ(m_platform->tintedPixmapsServed(), served);

    std::vector<qint64> frame_keys;
    // The first round: each tip is 100 minutes behind and shows the next frame. The keys are kept
    // in order for the second round.
    for (int i = 0; i < PelmintGUI::SPINNER_FRAMES; ++i) {
        tip(6000);
        frame_keys.push_back(icon->pixmap(Qt::ReturnByValue).cacheKey());
    }
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).toImage(),
              IconImage(QStringLiteral(":/animation/spinner-035")));
    // A set drops duplicates, so a full-sized one means that no two frames shared a pixmap.
    EXPECT_EQ(std::set<qint64>(frame_keys.begin(), frame_keys.end()).size(),
              size_t(PelmintGUI::SPINNER_FRAMES));
    EXPECT_EQ(m_platform->tintedPixmapsMade(), made + PelmintGUI::SPINNER_FRAMES);
    EXPECT_EQ(m_platform->tintedPixmapsServed(), served + PelmintGUI::SPINNER_FRAMES);
    // The second round must give the same keys in the same order while the count of pixmaps made
    // stands still.
    for (int i = 0; i < PelmintGUI::SPINNER_FRAMES; ++i) {
        tip(6000);
        EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).cacheKey(), frame_keys[i]) << i;
    }
    EXPECT_EQ(m_platform->tintedPixmapsMade(), made + PelmintGUI::SPINNER_FRAMES);

    // Up to date again: the first picture, not a new one.
    tip(10);
    EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).cacheKey(), synced_key);
    EXPECT_EQ(m_platform->tintedPixmapsMade(), made + PelmintGUI::SPINNER_FRAMES);
    window->attachClientModel(nullptr);
}

TEST_F(WindowTest, HeaderProgressTextFromTwentyFiveSpacings) {
    const auto window = MakeWindow();
    // With no peers the label would read "Connecting to peers..." and hide the text under test.
    m_node.peers = 2;
    const int64_t now = 1700000000;
    const int64_t spacing = ActiveChainParams().GetConsensus().nBlockSpacing;
    // Header times below are set back from this mocked time, which is separate from the clock
    // given to the window.
    SetMockTimeSeconds(now);
    ClientModel model(m_node, nullptr);
    window->attachClientModel(&model);
    auto* label = window->findChild<QLabel*>(QStringLiteral("syncProgressLabel"));
    // One day behind the window's clock, so that the window shows its progress text at all.
    const QDateTime old_block = m_now.addDays(-1);

    m_node.header_height = 1000;
    // A header 24 spacings old is still recent enough for the general text; the next step, 25
    // spacings, brings up the header progress.
    m_node.header_time = now - 24 * spacing;
    // A new model is made after each change of the header, so that nothing an earlier model may
    // have kept can answer. The earlier ones stay alive to the end of the test, and the window is
    // detached before they go.
    ClientModel at_24(m_node, nullptr);
    window->attachClientModel(&at_24);
    window->setNumBlocks(10, old_block, 0.1, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(label->text(), QStringLiteral("Synchronizing with network..."));

    m_node.header_time = now - 25 * spacing;
    ClientModel at_25(m_node, nullptr);
    window->attachClientModel(&at_25);
    window->setNumBlocks(11, old_block, 0.1, false, SynchronizationState::INIT_DOWNLOAD);
    // 100 / (1000 + 25) * 1000
    EXPECT_EQ(label->text(), QStringLiteral("Syncing Headers (97.6%)..."));
    window->attachClientModel(nullptr);
    // Ends the mocked time, which is global and would otherwise reach the tests that follow.
    SetMockTimeSeconds(0);
}

struct BoxSeen {
    QString title;
    QString text;
    QString details;
    QMessageBox::Icon icon{QMessageBox::NoIcon};
    QMessageBox::StandardButtons buttons;
};

// Records the next modal message box and presses its first button.
std::unique_ptr<ModalAnswer> RecordBox(BoxSeen& seen) {
    // The recorder holds a reference to `seen`, so that must live as long as the returned object.
    // The fields are read before the click, because the click ends the box.
    return std::make_unique<ModalAnswer>([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.details = box->detailedText();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        box->buttons().first()->click();
    });
}

TEST_F(WindowTest, MessageStylesTitlesAndButtons) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    window->attachClientModel(&model);
    // An empty title lets the style supply both the title and a prefix, as in "Error: disk full".
    // A given title replaces it and the text stays bare. A modal style that names no button gets
    // Ok.
    const struct {
        const char* title;
        unsigned int style;
        const char* box_title;
        const char* text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    } rows[] = {
        {"", 0x10000402, "Tarnvale Core - Error", "Error: disk full", QMessageBox::Critical,
         QMessageBox::Ok},
        {"Disk", 0x10000402, "Tarnvale Core - Disk", "disk full", QMessageBox::Critical,
         QMessageBox::Ok},
        {"", 0x10000401, "Tarnvale Core - Warning", "Warning: disk full", QMessageBox::Warning,
         QMessageBox::Ok},
        {"", 0x10000000, "Tarnvale Core", "disk full", QMessageBox::Information, QMessageBox::Ok},
        {"", 0x10000000 | QMessageBox::Yes | QMessageBox::Cancel, "Tarnvale Core", "disk full",
         QMessageBox::Information, QMessageBox::Yes | QMessageBox::Cancel},
        // Not modal: the notificator shows it, and without a tray only a
        // critical one, as a box.
        {"", 0x2, "Tarnvale Core", "disk full", QMessageBox::Critical, QMessageBox::Ok},
    };
    for (const auto& row : rows) {
        BoxSeen seen;
        // Has to be set up before message() is called, since a modal box blocks that call until
        // something presses a button.
        const auto answer = RecordBox(seen);
        bool ret = false;
        window->message(QString::fromUtf8(row.title), QStringLiteral("disk full"), row.style, &ret);
        ASSERT_TRUE(answer->Answered()) << row.style;
        EXPECT_EQ(seen.title, QString::fromUtf8(row.box_title)) << row.style;
        EXPECT_EQ(seen.text, QString::fromUtf8(row.text)) << row.style;
        EXPECT_EQ(seen.icon, row.icon) << row.style;
        EXPECT_EQ(seen.buttons, row.buttons) << row.style;
        // True needs a modal message answered with Ok. The row with Yes and Cancel gives false
        // whichever is pressed, and the non-modal row leaves the starting value alone.
        EXPECT_EQ(ret, (row.style & 0x10000000) && row.buttons == QMessageBox::Ok) << row.style;
    }
    // Information (style 0) is a tray notice: no box, no answer written.
    if (!window->hasTrayIcon()) {
        // Starts as true, so that an answer of false written by the window would show.
        bool ret = true;
        window->message(QString(), QStringLiteral("synced"), 0, &ret);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(ret);
    }
    window->attachClientModel(nullptr);
}

TEST_F(WindowTest, NodeMessagesCrossToTheWindow) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    window->attachClientModel(&model);
    // Attaching the model also subscribes the window to the node's messages, and both callbacks
    // are called below.
    ASSERT_TRUE(m_node.message_box && m_node.question);

    // A modal warning from a node thread waits for the answer; its
    // translation differs, so the original comes along; the secure bit goes.
    BoxSeen seen;
    auto answer = RecordBox(seen);
    std::atomic<int> reply{-1};
    // The call has to come from another thread: it waits there until the box is answered, while
    // this thread keeps the event loop running that shows the box.
    std::thread node_thread([&] {
        reply = m_node.message_box(bilingual_str{"Disk space is low!", "Wenig Platz!"}, "",
                                   MessageStyle::StyleError | MessageStyle::Secure);
    });
    // The reply must be in before the join. Joining first would stop the event loop that the other
    // thread is waiting for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply >= 0; }, 10000));
    node_thread.join();
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(seen.title, QStringLiteral("Tarnvale Core - Error"));
    // The box shows the translated string, with the prefix of its style, and keeps the
    // untranslated one for the details.
    EXPECT_EQ(seen.text, QStringLiteral("Error: Wenig Platz!"));
    EXPECT_EQ(seen.details, QStringLiteral("Original message:\nDisk space is low!"));

    // The question, untranslated: no details; Cancel answers false.
    answer = std::make_unique<ModalAnswer>([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        seen.details = box->detailedText();
        seen.title = box->windowTitle();
        box->button(QMessageBox::Cancel)->click();
    });
    reply = -1;
    std::thread asking([&] {
        // Both strings are equal, so there is no separate original to add as details.
        reply = m_node.question(bilingual_str{"Rebuild?", "Rebuild?"}, "no", "Rebuild",
                                MessageStyle::StyleInformation | MessageStyle::ButtonOk |
                                    MessageStyle::ButtonCancel | MessageStyle::Modal);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply >= 0; }, 10000));
    asking.join();
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(seen.title, QStringLiteral("Tarnvale Core - Rebuild"));
    EXPECT_TRUE(seen.details.isEmpty());

    // A non-modal one is queued and answers false at once.
    EXPECT_FALSE(m_node.message_box(bilingual_str{"a", "a"}, "", MessageStyle::StyleInformation));
    QCoreApplication::processEvents();

    // Releases the handlers, whose cleanup empties the node's slots; from here on the node has
    // nothing to call.
    window->detachNodeMessageHandlers();
    EXPECT_FALSE(m_node.message_box);
    window->attachClientModel(nullptr);
}

TEST_F(WindowTest, GeometryKeptBetweenWindows) {
    {
        const auto window = MakeWindow();
        // Nothing stored: centred on the primary screen's available area.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // The midpoints are compared as integers, left plus right halved, and for the frame, not
        // for the area inside it.
        const QRect frame = window->frameGeometry();
        EXPECT_EQ((frame.left() + frame.right()) / 2, (available.left() + available.right()) / 2);
        EXPECT_EQ((frame.top() + frame.bottom()) / 2, (available.top() + available.bottom()) / 2);
        // The window is destroyed at the end of this block, and the stored value is looked up
        // right after. A position off the centre makes a restored window differ from a centred
        // one.
        window->setGeometry(40, 50, 700, 480);
    }
    EXPECT_FALSE(QSettings().value(QStringLiteral("MainWindowGeometry")).toByteArray().isEmpty());
    const auto again = MakeWindow();
    // The second window takes over the stored position and size without any call from the test.
    EXPECT_EQ(again->geometry(), QRect(40, 50, 700, 480));

    // A stored value that cannot be used gives the centred window.
    QSettings().setValue(QStringLiteral("MainWindowGeometry"), QByteArray("not a geometry"));
    const auto centred = MakeWindow();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ((centred->frameGeometry().left() + centred->frameGeometry().right()) / 2,
              (available.left() + available.right()) / 2);
}

// --- The sync overlay ---

class OverlayTest : public ::testing::Test {
protected:
    const ScopedNetwork m_network{"regtest"};
    // The overlay is a child of this widget and also a member. Being declared later, it is
    // destroyed first and leaves its parent's child list, so the parent does not delete it a
    // second time.
    QWidget m_parent;
    ModalOverlay m_overlay{true, &m_parent};
    // Refers into the overlay and so has to be declared after it.
    Ui::ModalOverlay& m_ui = m_overlay.form();
    QDateTime m_now = QDateTime::fromSecsSinceEpoch(1700000000);

    void SetUp() override {
        m_parent.resize(640, 400);
        m_overlay.setClock([this] { return m_now; });
    }
    // The overlay's time moves only through this call, which makes the rates below exact.
    void Advance(int ms) { m_now = m_now.addMSecs(ms); }
};

TEST_F(OverlayTest, RateTimeLeftAndBlocksLeft) {
    const QDateTime block = m_now.addDays(-2);
    // The first sample gives no rate yet.
    m_overlay.onTipProgress(100, block, 0.10);
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("calculating..."));
    EXPECT_EQ(m_ui.expectedTimeLeft->text(), QStringLiteral("calculating..."));
    EXPECT_EQ(m_ui.percentageProgress->text(), QStringLiteral("10.00%"));
    EXPECT_EQ(m_ui.progressBar->value(), 10);
    EXPECT_EQ(m_ui.newestBlockDate->text(), block.toString());
    // No header reported yet: the blocks-left label is untouched.
    EXPECT_EQ(m_ui.numberOfBlocksLeft->text(), QStringLiteral("Unknown..."));

    // No progress: rate 0.00%, time left unknown.
    Advance(60000);
    // A minute without progress gives a rate of zero, and a zero rate allows no estimate of the
    // time left.
    m_overlay.onTipProgress(101, block, 0.10);
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("0.00%"));
    EXPECT_EQ(m_ui.expectedTimeLeft->text(), QStringLiteral("unknown"));

    // 0.1 more in one minute after that: 5% an hour... over two minutes.
    Advance(60000);
    m_overlay.onTipProgress(102, block, 0.20);
    // 0.10 gained in the 120 s since the first sample is 0.10 * 3600 / 120 = 3 per hour, shown as
    // 300.00%.
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("300.00%"));
    // (1 - 0.2) / 0.1 * 120 s = 960 s
    EXPECT_EQ(m_ui.expectedTimeLeft->text(), QStringLiteral("16 minutes"));

    // Header 1000 less than 24 spacings old, tip 900: 100 blocks left.
    const int64_t spacing = 150;
    // Below the limit of 24 spacings the header counts as current, so the label can give a real
    // difference: 1000 - 900 = 100.
    m_overlay.noteBestHeaderHeight(1000, m_now.addSecs(-23 * spacing));
    Advance(1000);
    m_overlay.onTipProgress(900, block, 0.30);
    EXPECT_EQ(m_ui.numberOfBlocksLeft->text(), QStringLiteral("100"));
    // The node ahead of the overlay's header: the header line again.
    m_overlay.onTipProgress(1001, block, 0.31);
    EXPECT_TRUE(m_ui.numberOfBlocksLeft->text().startsWith(
        QStringLiteral("Unknown. Syncing Headers (1000, ")));
    EXPECT_EQ(m_ui.expectedTimeLeft->text(), QStringLiteral("Unknown..."));
}

TEST_F(OverlayTest, HeaderLineAndEqualHeights) {
    // The header is 50 spacings of 150 s old, so about 50 more are expected: 150 / (150 + 50) =
    // 75.0%.
    m_overlay.noteBestHeaderHeight(150, m_now.addSecs(-50 * 150));
    EXPECT_EQ(m_ui.numberOfBlocksLeft->text(),
              QStringLiteral("Unknown. Syncing Headers (150, 75.0%)..."));
    // A marker to show that a header of equal or lower height does not rewrite the label, even one
    // with a newer time.
    m_ui.numberOfBlocksLeft->setText(QStringLiteral("untouched"));
    m_overlay.noteBestHeaderHeight(150, m_now);
    EXPECT_EQ(m_ui.numberOfBlocksLeft->text(), QStringLiteral("untouched"));
    m_overlay.noteBestHeaderHeight(149, m_now);
    EXPECT_EQ(m_ui.numberOfBlocksLeft->text(), QStringLiteral("untouched"));
}

TEST_F(OverlayTest, SamplesWithinOneMillisecondGiveNoRate) {
    const QDateTime block = m_now.addDays(-2);
    // Equal progress (0 / 0) and more progress (x / 0), both at one moment.
    m_overlay.onTipProgress(100, block, 0.10);
    // The clock has not moved since the first sample. Both calls would divide by zero, so the text
    // must stay at "calculating...".
    m_overlay.onTipProgress(101, block, 0.10);
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("calculating..."));
    m_overlay.onTipProgress(102, block, 0.20);
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("calculating..."));
    EXPECT_EQ(m_ui.expectedTimeLeft->text(), QStringLiteral("calculating..."));
    // A later sample measures from the oldest one.
    Advance(3600 * 1000);
    // 0.30 - 0.20 over one hour gives the 10.00%: the start value is the last of the three samples
    // taken at the first moment. Counting from 0.10 would give 20.00%.
    m_overlay.onTipProgress(103, block, 0.30);
    EXPECT_EQ(m_ui.progressIncreasePerH->text(), QStringLiteral("10.00%"));
}

// Once the user has closed the overlay, calls with false as the second argument no longer bring it
// up; toggleVisibility still does. Closing it through the toggle has the same lasting effect.
TEST_F(OverlayTest, HiddenByTheUserShowsOnlyByToggle) {
    QSignalSpy triggered(&m_overlay, &ModalOverlay::triggered);
    m_overlay.animateVisibility(false, false);
    EXPECT_TRUE(m_overlay.isLayerVisible());
    // The parent is not shown in this test, so the widget itself cannot be visible on screen. The
    // layer state is the one to go by.
    EXPECT_TRUE(m_overlay.isVisible() || m_parent.isHidden());
    m_overlay.animateVisibility(false, false);
    // Asking again for the state it already has sends no second signal.
    EXPECT_EQ(triggered.size(), 1);

    m_overlay.closeClicked();
    EXPECT_FALSE(m_overlay.isLayerVisible());
    ASSERT_EQ(triggered.size(), 2);
    // The signal carries true when the overlay goes away.
    EXPECT_TRUE(triggered.last().at(0).toBool());
    m_overlay.animateVisibility(false, false);
    EXPECT_FALSE(m_overlay.isLayerVisible());
    m_overlay.toggleVisibility();
    EXPECT_TRUE(m_overlay.isLayerVisible());
    m_overlay.toggleVisibility();
    EXPECT_FALSE(m_overlay.isLayerVisible());
    m_overlay.animateVisibility(false, false);
    EXPECT_FALSE(m_overlay.isLayerVisible());
}

TEST_F(OverlayTest, FollowsTheParentAndHidesByEscape) {
    m_parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_parent));
    // Hidden: resized with the parent and kept below its area.
    m_parent.resize(500, 300);
    QCoreApplication::processEvents();
    // A hidden overlay is parked one parent height down, at y = 300, from where it slides up to 0.
    EXPECT_EQ(m_overlay.geometry(), QRect(0, 300, 500, 300));

    m_overlay.animateVisibility(false, true);
    // The position is final only when the slide has ended, so the test waits a little longer than
    // the animation lasts.
    QTest::qWait(ModalOverlay::ANIMATION_DURATION_MS + 100);
    EXPECT_EQ(m_overlay.pos(), QPoint(0, 0));
    // Shortcuts are delivered only in the active window, so the parent has to be active before the
    // key is sent.
    ASSERT_TRUE(ActivateWindow(m_parent));
    m_ui.closeButton->setFocus();
    // The button's shortcut clicks it after a short press animation.
    QTest::keyClick(m_ui.closeButton, Qt::Key_Escape);
    // Polled, as the click comes some time after the key. The wait below is for the slide back
    // down.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_overlay.isLayerVisible(); }, 2000));
    QTest::qWait(ModalOverlay::ANIMATION_DURATION_MS + 100);
    EXPECT_EQ(m_overlay.pos(), QPoint(0, 300));
    EXPECT_TRUE(m_ui.progressBar->format().isEmpty());
}

TEST_F(WindowTest, TabActionsFollowTheOverlayAndPictures) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    interfaces::BlockAndHeaderTipInfo tip;
    tip.tip_height = 200;
    tip.tip_time = m_now.toSecsSinceEpoch() - 60;
    // With a tip 60 seconds old and full progress the window starts up to date, so the overlay is
    // down at first.
    tip.tip_verification_progress = 1.0;
    window->attachClientModel(&model, &tip);
    window->resize(900, 600);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(GuiShot(*window, QStringLiteral("main_window")));

    QAction* overview = ActionWithText(*window, QStringLiteral("&Overview"));
    ModalOverlay& overlay = *window->modalOverlay();
    ASSERT_NE(overview->actionGroup(), nullptr);
    EXPECT_FALSE(overlay.isLayerVisible());
    EXPECT_TRUE(overview->actionGroup()->isEnabled());
    // Three days behind: the overlay comes up and the tab actions go off.
    window->setNumBlocks(5, m_now.addDays(-3), 0.2, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_TRUE(overlay.isLayerVisible());
    // The whole group is switched, not the single actions. Their own enabled state, which depends
    // on a wallet, is kept apart from it.
    EXPECT_FALSE(overview->actionGroup()->isEnabled());
    // Lets the overlay finish sliding in before the picture is taken.
    QTest::qWait(ModalOverlay::ANIMATION_DURATION_MS + 100);
    EXPECT_TRUE(GuiShot(*window, QStringLiteral("main_window_overlay")));
    // The blocks icon toggles it while the progress bar shows.
    auto* icon = window->findChild<GUIUtil::ClickableLabel*>(QStringLiteral("labelBlocksIcon"));
    // The first click hides the overlay on the user's behalf, which frees the tab actions and
    // holds through the next block. The second click brings it back.
    QTest::mouseClick(icon, Qt::LeftButton);
    EXPECT_FALSE(overlay.isLayerVisible());
    EXPECT_TRUE(overview->actionGroup()->isEnabled());
    // Hidden by the user, it stays hidden on the next block.
    window->setNumBlocks(6, m_now.addDays(-3), 0.2, false, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_FALSE(overlay.isLayerVisible());
    QTest::mouseClick(icon, Qt::LeftButton);
    EXPECT_TRUE(overlay.isLayerVisible());
    // Wallet actions stay off until a wallet is attached.
    EXPECT_FALSE(overview->isEnabled());
    window->attachClientModel(nullptr);
}

}  // namespace

namespace {

// Answers for each network with the same proxy. The address is numeric and names its port, so no
// lookup takes place and the default port 0 is not used.
class ProxyNode : public WindowNode {
public:
    bool ProxyForNetwork(NetworkId, ProxySetting& setting) override {
        setting.proxy = ParseNumericService("127.0.0.1:9050", 0);
        return true;
    }
};

// Whether `act`, run from the application's event loop, makes the
// application quit (within five seconds).
bool QuitsTheApplication(const std::function<void()>& act) {
    // Queued, so that `act` runs once exec() below has started. Quitting before that would have no
    // effect on the loop.
    QTimer::singleShot(0, act);
    // Stopped when this returns: a stray exit outside exec would end every
    // event loop of the tests that follow.
    QTimer deadline;
    deadline.setSingleShot(true);
    // The deadline leaves with 1 and a normal quit with 0, so the return value of exec() tells the
    // two apart.
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    deadline.start(5000);
    return QCoreApplication::exec() == 0;
}

class ShutdownNode : public WindowNode {
public:
    // Read at each poll by the window's shutdown check; the test turns it on while the event loop
    // runs.
    bool pending{false};
    bool IsShutdownPending() override { return pending; }
};

TEST_F(WindowTest, ExitAndShutdownQuit) {
    // Declared before the window, so it is destroyed after it.
    ShutdownNode node;
    PelmintGUI window(node, m_platform.get(), m_chain.get());
    // Shown on purpose: the quit has to hide the node window too, which could not be seen if it
    // had never been open.
    window.rpcConsole()->show();
    EXPECT_TRUE(QuitsTheApplication([&] { ActionWithText(window, "E&xit")->trigger(); }));
    EXPECT_TRUE(window.rpcConsole()->isHidden());

    // The poll quits only once the node has a shutdown pending.
    window.rpcConsole()->show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &window, &PelmintGUI::detectShutdown);
    // About ten polls pass before the flag is set at 200 ms. None of them may quit or hide the
    // node window.
    poll.start(20);
    QTimer::singleShot(200, [&] {
        EXPECT_FALSE(window.rpcConsole()->isHidden());
        node.pending = true;
    });
    // The action is empty, so only the poll can end the loop with 0.
    EXPECT_TRUE(QuitsTheApplication([] {}));
    EXPECT_TRUE(window.rpcConsole()->isHidden());
}

TEST_F(WindowTest, ProgressDialogDropsAndProxyIcon) {
    const auto window = MakeWindow();
    ClientModel model(m_node, nullptr);
    window->attachClientModel(&model);
    // The window hands out no pointer to its progress dialog, so it is looked for among the
    // application's top-level widgets.
    const auto dialogs = [] {
        QList<QProgressDialog*> found;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QProgressDialog*>(widget)) found << dialog;
        }
        return found;
    };
    // A value in the middle without a start is ignored. 0 creates the dialog, and 100 closes it
    // and lets it go.
    window->showProgress(QStringLiteral("Rescanning..."), 50);
    EXPECT_TRUE(dialogs().isEmpty());
    window->showProgress(QStringLiteral("Rescanning..."), 0);
    ASSERT_EQ(dialogs().size(), 1);
    QProgressDialog* dialog = dialogs().first();
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Rescanning..."));
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->maximum(), 100);
    window->showProgress(QStringLiteral("Rescanning..."), 50);
    EXPECT_EQ(dialog->value(), 50);
    window->showProgress(QStringLiteral("Rescanning..."), 100);
    // The dialog is released by a deferred delete, which has to be delivered by hand here. After
    // this line `dialog` must not be used.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialogs().isEmpty());

    // Every dropped URL in order; plain text gives nothing.
    QSignalSpy uris(window.get(), &PelmintGUI::receivedURI);
    QMimeData links;
    links.setUrls({QUrl(QStringLiteral("tarnvale:a")), QUrl(QStringLiteral("tarnvale:b")),
                   QUrl(QStringLiteral("tarnvale:c?amount=1"))});
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
    // QMainWindow declares event() protected, while QObject has it public. The call through the
    // base still reaches the window's own handler, because the function is virtual.
    static_cast<QObject*>(window.get())->event(&drop);
    ASSERT_EQ(uris.size(), 3);
    EXPECT_EQ(uris[0].at(0).toString(), QStringLiteral("tarnvale:a"));
    EXPECT_EQ(uris[2].at(0).toString(), QStringLiteral("tarnvale:c?amount=1"));
    QMimeData text;
    // The text reads like a payment URI, but it is not offered as a URL, so it must not be taken
    // up.
    text.setText(QStringLiteral("tarnvale:d"));
    QDropEvent plain(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(window.get())->event(&plain);
    EXPECT_EQ(uris.size(), 3);

    // No proxy: no proxy icon.
    auto* proxy = window->findChild<GUIUtil::ClickableLabel*>(QStringLiteral("labelProxyIcon"));
    EXPECT_TRUE(proxy->isHidden());
    window->attachClientModel(nullptr);

    // The node comes before the window and the model after it. The node therefore outlives the
    // window, and the model has to be detached before the scope ends.
    ProxyNode proxied;
    PelmintGUI other(proxied, m_platform.get(), m_chain.get());
    ClientModel proxied_model(proxied, nullptr);
    other.attachClientModel(&proxied_model);
    proxy = other.findChild<GUIUtil::ClickableLabel*>(QStringLiteral("labelProxyIcon"));
    EXPECT_EQ(proxy->pixmap(Qt::ReturnByValue).toImage(),
              IconImage(QStringLiteral(":/icons/proxy")));
    EXPECT_EQ(proxy->toolTip(), QStringLiteral("Proxy is <b>enabled</b>: 127.0.0.1:9050"));
    other.attachClientModel(nullptr);
}

TEST_F(WindowTest, ProgramDialogsUnitControlAndClosing) {
    int help_windows = 0;
    int about_boxes = 0;
    // The dialog makers are static, so they apply to each window made from now on. The first
    // builds the about or the help dialog by its flag, the second plays a user who enters a URI
    // and accepts. They refer to locals of this test and are taken out again further down.
    PelmintGUI::setDialogs({[&](QWidget* parent, bool about) {
                                auto* dialog = new QDialog(parent);
                                dialog->setWindowTitle(about ? QStringLiteral("about")
                                                             : QStringLiteral("help"));
                                ++(about ? about_boxes : help_windows);
                                return dialog;
                            },
                            [](QWidget*, QString& uri) {
                                uri = QStringLiteral("tarnvale:entered");
                                return true;
                            }});
    const auto window = MakeWindow();
    // The help dialog is made once, with the window. The menu entry then just shows it.
    EXPECT_EQ(help_windows, 1);
    ActionWithText(*window, QStringLiteral("&Command-line options"))->trigger();
    bool help_shown = false;
    for (QDialog* dialog : window->findChildren<QDialog*>())
        help_shown = help_shown || (dialog->windowTitle() == "help" && dialog->isVisible());
    EXPECT_TRUE(help_shown);
    // Without a client model the about box does not open.
    window->aboutClicked();
    EXPECT_EQ(about_boxes, 0);

    // Taken back after the test: the options model forces node options.
    const ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel model(m_node, &options);
    window->attachClientModel(&model);
    {
        // In place before the call, because aboutClicked() does not return until its modal dialog
        // is closed.
        ModalAnswer close_it([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
        window->aboutClicked();
        EXPECT_TRUE(close_it.Answered());
    }
    EXPECT_EQ(about_boxes, 1);
    QSignalSpy uris(window.get(), &PelmintGUI::receivedURI);
    window->openClicked();
    ASSERT_EQ(uris.size(), 1);
    EXPECT_EQ(uris[0].at(0).toString(), QStringLiteral("tarnvale:entered"));
    // The makers hold references to local counters, so they must not outlive this test.
    PelmintGUI::setDialogs({});

    // The unit label follows the options model; its menu changes the unit.
    auto* unit = window->findChild<QLabel*>(QStringLiteral("unitDisplayControl"));
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->text(), PelmintUnits::unitLabel(options.displayUnit()));
    QMenu* units = unit->findChild<QMenu*>();
    ASSERT_NE(units, nullptr);
    // The menu has one entry per unit in the order of the list, which is why index 2 means the
    // same unit in both.
    ASSERT_EQ(units->actions().size(), PelmintUnits::unitList().size());
    units->actions().at(2)->trigger();
    EXPECT_EQ(options.displayUnit(), PelmintUnits::unitList().at(2));
    EXPECT_EQ(unit->text(), PelmintUnits::unitLabel(PelmintUnits::unitList().at(2)));

    // Closing with minimise-on-close on keeps the window; off, it closes.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    options.setData(options.index(OptionsModel::MinimizeOnClose, 0), true);
    // The close is refused and the window is minimised instead. Qt still counts a minimised window
    // as visible.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    options.setData(options.index(OptionsModel::MinimizeOnClose, 0), false);
    bool closed = false;
    // An accepted close ends the application, so it has to happen inside a running event loop. The
    // result is carried out through `closed`.
    EXPECT_TRUE(QuitsTheApplication([&] { closed = window->close(); }));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isVisible());
    window->attachClientModel(nullptr);
}

}  // namespace

namespace {

// The texts of the toolkit's balloon message that shows now; empty when
// none does.
QStringList BalloonTexts() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The balloon's class is private to Qt, so it is recognised by its class name. A hidden
        // one is passed over.
        if (qstrcmp(widget->metaObject()->className(), "QBalloonTip") == 0 && widget->isVisible()) {
            QStringList texts;
            for (QLabel* label : widget->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) texts << label->text();
            }
            return texts;
        }
    }
    return {};
}

TEST_F(WindowTest, TrayIconMenuAndNotifications) {
    // Comes before the window, so that a tray exists while the window is built and is still there
    // when it is destroyed.
    const FakeSystemTray tray;
    if (!tray.Active()) GTEST_SKIP() << "a system tray needs an X server";
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    const auto window = MakeWindow();
    ASSERT_TRUE(window->hasTrayIcon());
    QSystemTrayIcon* icon = window->findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Tarnvale Core client [regtest]"));
    // The icon is made with the window but appears only once a model with options is attached.
    EXPECT_FALSE(icon->isVisible());

    // Taken back after the test: the options model forces node options.
    const ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel model(m_node, &options);
    window->attachClientModel(&model);
    EXPECT_TRUE(icon->isVisible());
    ASSERT_NE(icon->contextMenu(), nullptr);
    EXPECT_EQ(
        EntriesOf(icon->contextMenu()),
        (QStringList{"&Show / Hide", "sep", "&Send", "&Receive", "sep", "Sign &message...",
                     "&Verify message...", "sep", "&Options...", "Node window", "sep", "E&xit"}));
    // The hide-tray-icon setting drives the icon.
    options.setData(options.index(OptionsModel::HideTrayIcon, 0), true);
    // The option acts at once, with no need to attach the model again.
    EXPECT_FALSE(icon->isVisible());
    options.setData(options.index(OptionsModel::HideTrayIcon, 0), false);
    EXPECT_TRUE(icon->isVisible());

    // Information and transactions are tray notices.
    window->message(QString(), QStringLiteral("Synced with the network"), 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return !BalloonTexts().isEmpty(); }, 2000));
    EXPECT_TRUE(BalloonTexts().contains(QStringLiteral("Tarnvale Core - Information")));
    EXPECT_TRUE(BalloonTexts().contains(QStringLiteral("Synced with the network")));
    // Taken from the same formatter that the window uses, so the checks below are about the layout
    // of the text and not about number formats.
    const QString coin = PelmintUnits::amountTextWithUnit(0, 100000000, true);
    // A positive amount gives the "Incoming transaction" title. With a label at hand the notice
    // shows it in place of the address.
    window->incomingTransaction(QStringLiteral("12/28/26 10:00"), 0, 100000000,
                                QStringLiteral("Received with"), QStringLiteral("addr"),
                                QStringLiteral("Shop"), QString());
    EXPECT_TRUE(BalloonTexts().contains(QStringLiteral("Tarnvale Core - Incoming transaction")));
    EXPECT_TRUE(BalloonTexts().contains(QStringLiteral("Date: 12/28/26 10:00\nAmount: %1\nType: "
                                                       "Received with\nLabel: Shop\n")
                                            .arg(coin)));
    // A negative amount turns the title into "Sent transaction". The label is empty here, so the
    // address takes its line.
    window->incomingTransaction(QStringLiteral("12/28/26 10:01"), 0, -100000000,
                                QStringLiteral("Sent to"), QStringLiteral("addr"), QString(),
                                QString());
    EXPECT_TRUE(BalloonTexts().contains(QStringLiteral("Tarnvale Core - Sent transaction")));
    EXPECT_TRUE(BalloonTexts().contains(
        QStringLiteral("Date: 12/28/26 10:01\nAmount: %1\nType: Sent to\nAddress: addr\n")
            .arg(PelmintUnits::amountTextWithUnit(0, -100000000, true))));

    // A click on the icon hides the window and brings it back.
    ASSERT_TRUE(ActivateWindow(*window));
    window->trayIconActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isHidden());
    // The request for the context menu must leave the window as it is. Only the plain click
    // toggles it.
    window->trayIconActivated(QSystemTrayIcon::Context);
    EXPECT_TRUE(window->isHidden());
    window->trayIconActivated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isHidden());

    // Detached: the menu is emptied and Show / Hide disabled.
    window->attachClientModel(nullptr);
    // The entries act on the model, so they go together with it.
    EXPECT_TRUE(icon->contextMenu()->actions().isEmpty());
    EXPECT_FALSE(ActionWithText(*window, QStringLiteral("&Show / Hide"))->isEnabled());
}

}  // namespace

namespace {

TEST_F(WindowTest, ShortcutsMinimizeEntryAndMinimizeToTray) {
    const auto window = MakeWindow();
    // Taken back after the test: the options model forces node options.
    const ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel model(m_node, &options);
    window->attachClientModel(&model);
    ASSERT_TRUE(ActivateWindow(*window));
    QSignalSpy shown(window.get(), &PelmintGUI::consoleShown);
    RPCConsole& console = *window->rpcConsole();
    // Chosen so that the two shortcuts can be told apart: the first opens the node window on the
    // tab it had, the second also switches to the console tab.
    console.setTabFocus(RPCConsole::TabTypes::PeersTab);
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(shown.size(), 1);
    EXPECT_EQ(console.form().tabWidget->currentIndex(),
              static_cast<int>(RPCConsole::TabTypes::PeersTab));
    QTest::keyClick(window.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(shown.size(), 2);
    EXPECT_EQ(console.form().tabWidget->currentIndex(),
              static_cast<int>(RPCConsole::TabTypes::ConsoleTab));

    // "Minimize" is enabled while a main window (no dialog) has the focus.
    QAction* minimize = nullptr;
    for (QAction* action : MenuOf(*window, QStringLiteral("&Window"))->actions()) {
        if (action->text() == QStringLiteral("Minimize")) minimize = action;
    }
    ASSERT_NE(minimize, nullptr);
    EXPECT_EQ(minimize->shortcut(), QKeySequence(KeyCode(Qt::CTRL, Qt::Key_M)));
    QDialog dialog(window.get());
    ASSERT_TRUE(ActivateWindow(dialog));
    // The change of focus arrives through the event loop, so the state is polled. A dialog in
    // front turns the entry off, and the main window coming back turns it on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !minimize->isEnabled(); }, 2000));
    dialog.hide();
    ASSERT_TRUE(ActivateWindow(*window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return minimize->isEnabled(); }, 2000));

    // With minimise-to-tray on, a minimised window hides.
    options.setData(options.index(OptionsModel::MinimizeToTray, 0), true);
    window->showMinimized();
    // The window hides in answer to its change of state, which may come later than the call, hence
    // the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isHidden(); }, 2000));
    window->attachClientModel(nullptr);
}

}  // namespace
