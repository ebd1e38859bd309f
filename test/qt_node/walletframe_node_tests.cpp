// The main window's wallets over the in-process node with real wallet
// files: creating plain, encrypted and keyless wallets from the File menu
// (selector, title, lock icon, the busy dialog and a two-wallet picture),
// wallets loaded and unloaded by RPC while the window runs (also behind a
// modal dialog), opening and closing from the menus; the console routed to
// the chosen wallet and blocks mined through it reaching the balance;
// backups to a non-ASCII name under non-UTF-8 locales that open with the
// database tools, and to a full or read-only place; a rescan's progress
// dialog whose Cancel ends the rescan early.
#include <cwallet/chain_wallet.h>
#include <cwallet/wallet_interface_util.h>
#include <key_io.h>
#include <langinfo.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/gui_shot.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt_node/gui_node.h>
#include <qt_node/wallet_window.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <util/scratch_dir.h>
#include <wallet/wallet.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCodec>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ui_askpassphrasedialog.h"
#include "ui_createwalletdialog.h"
#include "ui_debugwindow.h"

namespace {

using guinode::Quoted;
const auto Listed = guinode::ListedWallets;
using guinode::RunGuiChild;
using guinode::WalletWindow;
using ifacetest::InProcessNode;
using qttest::BoxAnswers;

UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    UniValue values;
    EXPECT_TRUE(values.read(params));
    return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
}

QStringList MenuTexts(QMenu* menu, QList<bool>* enabled) {
    menu->popup(QPoint(0, 0));
    QStringList texts;
    for (QAction* action : menu->actions()) {
        texts << action->text();
        if (enabled) enabled->append(action->isEnabled());
    }
    menu->hide();
    return texts;
}

TEST(WalletWindowNode, CreateOpenCloseAndRpcLoads) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        WalletWindow gui(node);
        ASSERT_TRUE(ActivateWindow(gui.window));
        // A block of now: the window is in sync and the overlay goes.
        node.Mine(1);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return !gui.window.modalOverlay()->isLayerVisible(); }, 10000));

        // An empty wallet directory.
        QList<bool> enabled;
        EXPECT_EQ(MenuTexts(gui.window.openWalletMenu(), &enabled),
                  QStringList{"No wallets available"});
        EXPECT_EQ(enabled, QList<bool>{false});

        std::vector<BoxAnswers::Seen> seen;
        WalletModel* w1 = gui.CreateFromMenu("w1", false, false, &seen);
        ASSERT_TRUE(w1);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(Listed(node), std::vector<std::string>{"w1"});
        EXPECT_FALSE(gui.window.walletSelectorAction()->isVisible());
        EXPECT_EQ(gui.window.windowTitle(), "Tarnvale Core - w1 - [regtest]");
        EXPECT_FALSE(gui.window.encryptionIcon()->isVisible());

        WalletModel* w2 = gui.CreateFromMenu("w2", true, false, &seen, true);
        ASSERT_TRUE(w2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].title, "Confirm wallet encryption");
        EXPECT_EQ(seen[1].title, "Wallet to be encrypted");
        EXPECT_EQ(find_value(WalletRpc(node, "w2", "getwalletinfo"), "unlocked_until").get_int64(),
                  0);
        EXPECT_TRUE(gui.window.walletSelectorAction()->isVisible());
        ASSERT_EQ(gui.window.walletSelector()->count(), 2);
        EXPECT_EQ(gui.window.walletSelector()->itemText(1), "w2");
        EXPECT_EQ(gui.window.windowTitle(), "Tarnvale Core - w2 - [regtest]");
        EXPECT_TRUE(gui.window.encryptionIcon()->isVisible());
        EXPECT_EQ(gui.window.encryptionIcon()->toolTip(),
                  "Wallet is <b>encrypted</b> and currently <b>locked</b>");
        EXPECT_TRUE(GuiShot(gui.window, QStringLiteral("wallet_two_wallets")));

        WalletModel* keyless = gui.CreateFromMenu("k", false, true);
        ASSERT_TRUE(keyless);
        EXPECT_FALSE(
            find_value(WalletRpc(node, "k", "getwalletinfo"), "private_keys_enabled").get_bool());

        // Loaded by RPC while the window runs: one model, one view.
        QSignalSpy added(gui.controller.get(), &WalletController::walletAdded);
        QSignalSpy removed(gui.controller.get(), &WalletController::walletRemoved);
        node.Rpc("createwallet", Quoted("r&d"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return gui.Model("r&d"); }, 10000));
        QTest::qWait(200);
        EXPECT_EQ(added.count(), 1);
        WalletModel* rd = gui.Model("r&d");
        EXPECT_NE(gui.window.walletFrame()->walletViewOf(rd), nullptr);
        EXPECT_EQ(gui.window.walletSelector()->count(), 4);

        // Unloaded by RPC behind a modal dialog: the model stays until the
        // dialog is gone.
        QDialog modal(&gui.window);
        modal.setWindowModality(Qt::ApplicationModal);
        std::atomic<bool> unloaded{false};
        std::thread rpc;
        QTimer::singleShot(0, [&] {
            rpc = std::thread([&] {
                node.Rpc("unloadwallet", Quoted("r&d"));
                unloaded = true;
            });
            QTimer::singleShot(1500, [&] {
                EXPECT_EQ(gui.Model("r&d"), rd);
                EXPECT_NE(gui.window.walletFrame()->walletViewOf(rd), nullptr);
                EXPECT_EQ(removed.count(), 0);
                modal.reject();
            });
        });
        modal.exec();
        // The user comes back to the window.
        gui.window.activateWindow();
        EXPECT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1 && unloaded; }, 20000));
        rpc.join();
        EXPECT_EQ(gui.Model("r&d"), nullptr);
        EXPECT_EQ(gui.window.walletSelector()->count(), 3);

        // The Open Wallet menu: every wallet file, by name, open ones off.
        enabled.clear();
        EXPECT_EQ(MenuTexts(gui.window.openWalletMenu(), &enabled),
                  (QStringList{"k", "r&&d", "w1", "w2"}));
        EXPECT_EQ(enabled, (QList<bool>{false, true, false, false}));
        gui.window.openWalletMenu()->popup(QPoint(0, 0));
        gui.window.openWalletMenu()->actions()[1]->trigger();
        gui.window.openWalletMenu()->hide();
        ASSERT_TRUE(QTest::qWaitFor([&] { return gui.Model("r&d"); }, 20000));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return gui.window.windowTitle() == "Tarnvale Core - r&d - [regtest]"; }, 5000));

        // Close Wallet...: Cancel keeps it, Yes unloads it from the node.
        {
            BoxAnswers boxes({QMessageBox::Cancel});
            gui.Action("Close Wallet...")->trigger();
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].text,
                      "Are you sure you wish to close the wallet <i>r&amp;d</i>?");
        }
        EXPECT_EQ(Listed(node).size(), 4u);
        {
            BoxAnswers boxes({QMessageBox::Yes});
            gui.Action("Close Wallet...")->trigger();
        }
        std::vector<std::string> left = Listed(node);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"k", "w1", "w2"}));
        EXPECT_EQ(gui.window.walletSelector()->count(), 3);
    });
}

TEST(WalletWindowNode, AtShutdownTheControllerTakesNoWalletAfterTheClientModelGoes) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        auto client = std::make_unique<ClientModel>(node.Node(), nullptr);
        WalletController controller(*client, nullptr, nullptr);
        QSignalSpy added(&controller, &WalletController::walletAdded);
        // As the application shuts down: the subscription first, then the
        // client model. A wallet the node loads now would otherwise get a
        // model over the deleted client model.
        controller.dropWalletLoadedSubscription();
        client.reset();
        node.Rpc("createwallet", Quoted("late"));
        QTest::qWait(300);
        EXPECT_EQ(added.count(), 0);
        EXPECT_TRUE(controller.openWalletModels().empty());
        EXPECT_EQ(Listed(node), std::vector<std::string>{"late"});
    });
}

QString ConsoleText(RPCConsole& console) { return console.form().messagesWidget->toPlainText(); }

void Type(RPCConsole& console, const QString& line) {
    QTest::keyClicks(console.form().lineEdit, line);
    QTest::keyClick(console.form().lineEdit, Qt::Key_Return);
}

TEST(WalletWindowNode, ConsoleRoutesToTheChosenWalletAndMiningReachesTheBalance) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        WalletWindow gui(node);
        node.Rpc("createwallet", Quoted("w1"));
        node.Rpc("createwallet", Quoted("w2"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return gui.Model("w1") && gui.Model("w2"); }, 10000));
        RPCConsole& console = *gui.window.rpcConsole();
        QComboBox* choice = console.form().WalletSelector;
        ASSERT_EQ(choice->count(), 3);
        EXPECT_FALSE(choice->isHidden());

        const QString using_w2 = "Executing command using \"w2\" wallet";
        choice->setCurrentIndex(2);
        Type(console, "getwalletinfo");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return ConsoleText(console).contains("\"walletname\": \"w2\""); }, 10000));
        Type(console, "getwalletinfo");
        QTest::qWait(300);
        EXPECT_EQ(ConsoleText(console).count(using_w2), 1);

        // w1 now: one row naming it, and the address is w1's.
        choice->setCurrentIndex(1);
        console.form().messagesWidget->clear();
        Type(console, "getnewaddress");
        QString address;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QStringList lines = ConsoleText(console).split('\n');
                for (const QString& line : lines) {
                    const QString word = line.section(QRegExp("\\s+"), -1);
                    if (IsAddressTextValid(word.toStdString())) address = word;
                }
                return !address.isEmpty();
            },
            10000));
        EXPECT_EQ(ConsoleText(console).count("Executing command using \"w1\" wallet"), 1);
        EXPECT_TRUE(
            find_value(WalletRpc(node, "w1", "getaddressinfo", Quoted(address.toStdString())),
                       "ismine")
                .get_bool());

        // Blocks mined to w1 through the console: the next poll shows them.
        WalletModel* w1 = gui.Model("w1");
        QSignalSpy balances(w1, &WalletModel::balanceChanged);
        Type(console, "generatetoaddress 101 " + address);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w1->cachedBalances().trusted > 0; }, 30000));
        const interfaces::WalletBalances direct = w1->walletInterface().balanceSummary();
        EXPECT_EQ(w1->cachedBalances().trusted, direct.trusted);
        EXPECT_EQ(w1->cachedBalances().immature, direct.immature);
        EXPECT_EQ(gui.Model("w2")->cachedBalances().trusted, 0);
    });
}

// Runs `command` and gives its standard output; empty on failure.
QString ToolOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Run under the C locale here, and under a Latin-9 locale made for the run
// by test/qt/in_locale.py (which names the encoding in
// TARNVALE_TEST_CODESET): a path passed in the local 8-bit encoding would
// lose "ä" or reach the file system as one Latin byte, not as UTF-8.
TEST(WalletWindowNode, BackupToANonAsciiNameUnderANonUtf8LocaleAndToFailingPlaces) {
    ScratchDir dir;
    const char* const chosen = std::getenv("TARNVALE_TEST_CODESET");
    const std::string codeset = chosen ? chosen : "ANSI_X3.4-1968";
    const QByteArray lang = qgetenv("LANG");
    const QByteArray lc_all = qgetenv("LC_ALL");
    if (!chosen) {
        qputenv("LANG", "C");
        qputenv("LC_ALL", "C");
    }
    RunGuiChild([&] {
        // The application really runs in that encoding, or the run tests
        // nothing.
        ASSERT_STREQ(nl_langinfo(CODESET), codeset.c_str());
        // The toolkit's file dialogs answer reliably only on the offscreen
        // platform (on an X server one now and then returns unanswered).
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            GTEST_SKIP() << "file dialogs are driven on the offscreen platform only";
        }
        // A mount namespace of its own for the full and read-only places.
        const bool mounts = unshare(CLONE_NEWNS) == 0 &&
                            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const QString name = QString::fromUtf8("Wället-kopie.dat");
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        WalletWindow gui(node);
        node.Rpc("createwallet", Quoted("bdb"));
        {
            // An SQLite wallet file in the wallet directory, then loaded.
            const fs::path wallets =
                fs::PathFromString(node.Node().WalletClientRef().walletDirectory());
            cwallettest::ChainWallet made(&node.Chain(), wallets / "sql",
                                          DatabaseFormatKind::FORMAT_SQLITE, "sql");
            ASSERT_EQ(made.Open(false, false), WalletLoadResult::Loaded);
        }
        node.Rpc("loadwallet", Quoted("sql"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return gui.Model("bdb") && gui.Model("sql"); }, 10000));
        ASSERT_EQ(find_value(WalletRpc(node, "bdb", "getwalletinfo"), "format").get_str(), "bdb");
        ASSERT_EQ(find_value(WalletRpc(node, "sql", "getwalletinfo"), "format").get_str(),
                  "sqlite");

        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        const QString full = out.filePath("full");
        const QString read_only = out.filePath("ro");
        QDir().mkpath(full);
        QDir().mkpath(read_only);
        QString full_target = full + "/" + name;
        QString read_only_target = read_only + "/" + name;
        if (mounts) {
            ASSERT_EQ(mount("none", full.toUtf8().constData(), "tmpfs", 0, "size=16k"), 0);
            ASSERT_EQ(mount("none", read_only.toUtf8().constData(), "tmpfs", MS_RDONLY, nullptr),
                      0);
        } else {
            // Without mounts: nothing can be created in /proc, nor in a
            // folder without write permission.
            full_target = "/proc/" + name;
            QFile::setPermissions(read_only, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }

        struct Row {
            QString wallet;
            QString target;
            QString title;
        };
        const QString copy_dir = out.filePath("copies");
        QDir().mkpath(copy_dir);
        const Row rows[] = {
            {"bdb", copy_dir + "/bdb-" + name, "Backup Successful"},
            {"sql", copy_dir + "/sql-" + name, "Backup Successful"},
            {"bdb", full_target, "Backup Failed"},
            {"sql", full_target, "Backup Failed"},
            {"sql", read_only_target, "Backup Failed"},
        };
        for (const Row& row : rows) {
            WalletModel* model = gui.Model(row.wallet);
            gui.window.setCurrentWallet(model);
            QSignalSpy messages(gui.window.walletFrame()->walletViewOf(model),
                                &WalletView::message);
            BoxAnswers boxes({});
            ModalAnswer answer([&](QWidget* modal) {
                auto* file_name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                ASSERT_NE(file_name, nullptr);
                // Typed text is ASCII only; the name goes in as pasted.
                file_name->insert(row.target);
                QTest::keyClick(file_name, Qt::Key_Return);
            });
            gui.Action("&Backup Wallet...")->trigger();
            EXPECT_TRUE(answer.Answered());
            ASSERT_EQ(messages.count(), 1) << row.target.toStdString();
            EXPECT_EQ(messages[0][0].toString(), row.title) << row.target.toStdString();
            EXPECT_TRUE(messages[0][1].toString().contains(row.target));
        }

        // The copies open with the database tools and hold the records.
        const QString sql_copy = copy_dir + "/sql-" + name;
        const QString bdb_copy = copy_dir + "/bdb-" + name;
        // Written under the UTF-8 name; the tools get ASCII links to them
        // (their arguments would go out in the local encoding).
        const QString sql_link = copy_dir + "/sql.dat";
        const QString bdb_link = copy_dir + "/bdb.dat";
        ASSERT_EQ(::link(sql_copy.toUtf8().constData(), sql_link.toUtf8().constData()), 0);
        ASSERT_EQ(::link(bdb_copy.toUtf8().constData(), bdb_link.toUtf8().constData()), 0);
        const QString count =
            ToolOutput("sqlite3", {sql_link,
                                   "SELECT count(*) FROM main WHERE instr(key, CAST('keymeta' AS "
                                   "BLOB)) > 0 OR instr(key, CAST('hdchain' AS BLOB)) > 0;"});
        EXPECT_GT(count.trimmed().toInt(), 0)
            << ToolOutput("sqlite3", {sql_link, "SELECT hex(key) FROM main LIMIT 30;"})
                   .toStdString();
        const QString dump = ToolOutput("db5.3_dump", {"-p", bdb_link});
        EXPECT_TRUE(dump.contains("minversion")) << dump.left(200).toStdString();
        EXPECT_TRUE(dump.contains("keymeta"));
    });
    qputenv("LANG", lang);
    qputenv("LC_ALL", lc_all);
}

TEST(WalletWindowNode, RescanProgressRunsToTheEndAndCancelEndsItEarly) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
            WalletWindow gui(node);
            node.Rpc("createwallet", Quoted("w1"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return gui.Model("w1"); }, 10000));
            WalletModel* w1 = gui.Model("w1");
            WalletView* view = gui.window.walletFrame()->walletViewOf(w1);
            const std::string address = WalletRpc(node, "w1", "getnewaddress").get_str();
            node.Rpc("generatetoaddress", "[1500, \"" + address + "\"]");

            // What the dialog shows after each report of the wallet.
            std::vector<std::pair<int, int>> shown;  // (report, dialog value or -1)
            QObject::connect(w1, &WalletModel::showProgress, &gui.window,
                             [&](const QString&, int percent) {
                                 QProgressDialog* dialog = view->progressDialog();
                                 shown.emplace_back(percent, dialog ? dialog->value() : -1);
                             });
            std::atomic<bool> done{false};
            std::thread rescan([&] {
                WalletRpc(node, "w1", "rescanblockchain");
                done = true;
            });
            ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 120000));
            rescan.join();
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !shown.empty() && shown.back().first == 100; }, 5000));
            // A regtest chain of blocks made now has a flat progress
            // estimate: 0 opens the dialog, 100 closes it.
            ASSERT_GE(shown.size(), 2u);
            EXPECT_EQ(shown.front(), std::make_pair(0, 0));
            for (size_t i = 1; i + 1 < shown.size(); ++i) {
                EXPECT_EQ(shown[i].second, shown[i].first);
                EXPECT_GE(shown[i].first, shown[i - 1].first);
            }
            EXPECT_EQ(shown.back(), std::make_pair(100, -1));

            // Cancel: the rescan stops and the command says so. Another
            // thread keeps taking the wallet's lock for a moment at a time,
            // so that the rescan runs long enough to be cancelled.
            shown.clear();
            std::string error;
            std::atomic<bool> finished{false};
            CWallet& wallet = *w1->walletInterface().walletObject();
            std::thread slow([&] {
                while (!finished) {
                    {
                        LOCK(wallet.cs_wallet);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            std::thread cancelled([&] {
                try {
                    WalletRpc(node, "w1", "rescanblockchain");
                } catch (const UniValue& e) {
                    error = find_value(e, "message").get_str();
                }
                finished = true;
            });
            ASSERT_TRUE(QTest::qWaitFor([&] { return view->progressDialog(); }, 20000));
            QProgressDialog* dialog = view->progressDialog();
            auto* cancel = dialog->findChild<QPushButton*>();
            ASSERT_NE(cancel, nullptr);
            QTest::mouseClick(cancel, Qt::LeftButton);
            EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 120000));
            cancelled.join();
            slow.join();
            EXPECT_EQ(error, "Rescan aborted.");
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !shown.empty() && shown.back().first == 100; }, 5000));
            EXPECT_EQ(view->progressDialog(), nullptr);
        },
        480);
}

}  // namespace
