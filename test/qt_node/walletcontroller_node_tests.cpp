// The wallet controller over the in-process node: wallets loaded and
// unloaded by RPC while the GUI runs, the create and open activities with
// their dialogs and messages, the directory listing, the close questions,
// and receivers of the controller's signals that ask the controller again.
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ui_askpassphrasedialog.h"
#include "ui_createwalletdialog.h"

namespace {

using guinode::Quoted;
// A using-declaration cannot rename a function, so the shorter name is a constant holding a
// pointer to it.
const auto Listed = guinode::ListedWallets;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;
using qttest::BoxAnswers;

// Whether the controller answers another thread within a second, asked from
// inside one of its signals: it does unless its mutex is still held.
bool AnswersFromInsideSignal(WalletController& controller) {
    // Detached, so that a held mutex makes this answer false rather than
    // hang the signal.
    auto answered = std::make_shared<std::promise<void>>();
    // The future is taken before the thread starts. The lambda holds its own copy of the shared
    // pointer, so a thread that answers late still has a live promise to set after this function
    // has returned.
    std::future<void> done = answered->get_future();
    // The question has to come from a second thread: if the mutex were recursive, the emitting
    // thread could enter again and the answer would prove nothing.
    std::thread([&controller, answered] {
        controller.openWalletModels();
        answered->set_value();
    }).detach();
    // A future obtained from a promise does not block when it is destroyed, so on a timeout this
    // returns false after one second even if the thread is still waiting.
    return done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

TEST(WalletControllerNode, RpcLoadsAndUnloadsWithSignalsOutsideTheMutex) {
    // Declared outside the child's body, so the directory outlives the node that keeps its files
    // there.
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        ClientModel client(node.Node(), nullptr);
        // Built after the node and the client model it refers to, and therefore destroyed before
        // them.
        WalletController controller(client, nullptr, nullptr);
        EXPECT_TRUE(controller.openWalletModels().empty());
        std::vector<bool> added_answers;
        std::vector<bool> removed_answers;
        // The direct connection runs the lambda inside the emit, on the emitting thread. A queued
        // one would run later, when a mutex held during the emit could already be free, and the
        // answer would be true either way.
        QObject::connect(
            &controller, &WalletController::walletAdded, &controller,
            [&] { added_answers.push_back(AnswersFromInsideSignal(controller)); },
            Qt::DirectConnection);
        QObject::connect(
            &controller, &WalletController::walletRemoved, &controller,
            [&] { removed_answers.push_back(AnswersFromInsideSignal(controller)); },
            Qt::DirectConnection);
        // The spies are connected after the lambdas, and Qt calls receivers in the order of
        // connection. Once a spy's count has risen, the answer for that signal is therefore
        // already in its vector.
        QSignalSpy added(&controller, &WalletController::walletAdded);
        QSignalSpy removed(&controller, &WalletController::walletRemoved);

        // Loaded by RPC: registered once, on the node's thread.
        node.Rpc("createwallet", Quoted("r1"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return added.count() == 1; }, 10000));
        // The wait above ends at the first signal; this pause gives a second, duplicate one time
        // to arrive and push the count to 2.
        QTest::qWait(100);
        EXPECT_EQ(added.count(), 1);
        ASSERT_EQ(controller.openWalletModels().size(), 1u);
        WalletModel* r1 = controller.openWalletModels()[0];
        EXPECT_EQ(r1->walletNameText(), "r1");
        // The load came in by RPC, yet the model must live on this thread: a QObject and its
        // parent have to share one, and the controller was made here.
        EXPECT_EQ(r1->thread(), QThread::currentThread());
        EXPECT_EQ(r1->parent(), &controller);

        // Unloaded by RPC: the model goes (the command waits for that).
        std::thread rpc([&] { node.Rpc("unloadwallet", Quoted("r1")); });
        // The command runs on its own thread because it waits for the model to go, while this
        // thread has to keep its event loop turning. Joining before this wait would stop the loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1; }, 20000));
        rpc.join();
        EXPECT_TRUE(controller.openWalletModels().empty());
        EXPECT_TRUE(Listed(node).empty());

        // Two wallets, both closed at once after Yes; Cancel keeps them.
        node.Rpc("createwallet", Quoted("r2"));
        node.Rpc("createwallet", Quoted("r3"));
        // The count runs over the whole test: r1, although unloaded by now, plus r2 and r3 make 3.
        ASSERT_TRUE(QTest::qWaitFor([&] { return added.count() == 3; }, 10000));
        {
            BoxAnswers boxes({QMessageBox::Cancel});
            controller.confirmAndCloseAll();
            // One question covers both wallets, not one question for each.
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title, "Close all wallets");
        }
        EXPECT_EQ(controller.openWalletModels().size(), 2u);
        {
            BoxAnswers boxes({QMessageBox::Yes});
            controller.confirmAndCloseAll();
        }
        // There is no wait before these checks, so closing must be complete when
        // confirmAndCloseAll returns. The 3 removals are r1 by RPC and then r2 and r3 here.
        EXPECT_TRUE(controller.openWalletModels().empty());
        EXPECT_EQ(removed.count(), 3);
        EXPECT_TRUE(Listed(node).empty());

        // Comparing whole vectors checks the number of signals as well as the answers: one true
        // for each of r1, r2 and r3.
        EXPECT_EQ(added_answers, std::vector<bool>(3, true));
        EXPECT_EQ(removed_answers, std::vector<bool>(3, true));
    });
}

TEST(WalletControllerNode, CreateOpenListAndClose) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        ClientModel client(node.Node(), nullptr);
        WalletController controller(client, nullptr, nullptr);

        // Create: the dialog, then the busy dialog, then `created`.
        const auto create = [&](const QString& name, bool encrypt, bool no_keys,
                                std::vector<BoxAnswers::Seen>& seen) -> WalletModel* {
            auto* activity = new CreateWalletActivity(&controller, nullptr);
            WalletModel* model = nullptr;
            // The model stays null unless the signal delivers one, which is how a failed creation
            // comes back to the caller as nullptr.
            QObject::connect(activity, &CreateWalletActivity::created,
                             [&](WalletModel* made) { model = made; });
            QSignalSpy finished(activity, &CreateWalletActivity::finished);
            activity->beginCreate();
            CreateWalletDialog* dialog = activity->createDialog();
            EXPECT_TRUE(dialog && dialog->isVisible());
            // The ASSERT macros return void and cannot be used in a lambda that returns a pointer,
            // so a failed EXPECT is followed by an explicit return before the pointer is used.
            if (!dialog) return nullptr;
            QTest::keyClicks(dialog->form().wallet_name_line_edit, name);
            dialog->form().encrypt_wallet_checkbox->setChecked(encrypt);
            dialog->form().disable_privkeys_checkbox->setChecked(no_keys);
            // In place before the first click, so that it covers the questions about encryption as
            // well as a failure message that comes later.
            BoxAnswers boxes({QMessageBox::Yes});
            dialog->form().buttonBox->button(QDialogButtonBox::Ok)->click();
            if (encrypt) {
                AskPassphraseDialog* ask = activity->passphraseDialog();
                EXPECT_TRUE(ask && ask->isVisible());
                if (!ask) return nullptr;
                ask->form().passEdit2->setText("pw");
                ask->form().passEdit3->setText("pw");
                ask->form().buttonBox->button(QDialogButtonBox::Ok)->click();
            }
            // Checked straight after the click, before the event loop runs again and the activity
            // can finish.
            EXPECT_TRUE(activity->progressDialog());
            // The activity reports `finished` after a failure too, so the "../x" case below ends
            // this wait in the same way as a success.
            EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 20000));
            // Overwritten on each call, so the callers' checks see only the boxes of the latest
            // creation.
            seen = boxes.seen;
            delete activity;
            return model;
        };
        std::vector<BoxAnswers::Seen> seen;
        WalletModel* w1 = create("w1", false, false, seen);
        ASSERT_TRUE(w1);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(Listed(node), std::vector<std::string>{"w1"});
        EXPECT_EQ(w1->lockState(), WalletEncryptionState::Unencrypted);

        WalletModel* w2 = create("w2", true, false, seen);
        ASSERT_TRUE(w2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].title, "Confirm wallet encryption");
        EXPECT_EQ(seen[1].title, "Wallet to be encrypted");
        EXPECT_EQ(w2->lockState(), WalletEncryptionState::Locked);
        EXPECT_TRUE(w2->moreThanOneWalletLoaded());

        WalletModel* keyless = create("k", false, true, seen);
        ASSERT_TRUE(keyless);
        EXPECT_TRUE(keyless->walletInterface().privateKeysOff());

        // The name points out of the wallet directory. It must give one critical box, no model and
        // nothing on disk beside the directory, leaving the 3 wallets w1, w2 and k open.
        EXPECT_EQ(create("../x", false, false, seen), nullptr);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Create wallet failed");
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_FALSE(QFileInfo::exists(
            QString::fromStdString(node.Node().WalletClientRef().walletDirectory()) + "/../x"));
        EXPECT_EQ(controller.openWalletModels().size(), 3u);

        // Close w1 after Yes; Cancel keeps it.
        {
            BoxAnswers boxes({QMessageBox::Cancel});
            controller.confirmAndCloseWallet(w1);
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title, "Close wallet");
            EXPECT_EQ(boxes.seen[0].text, "Are you sure you wish to close the wallet <i>w1</i>?");
        }
        EXPECT_EQ(controller.openWalletModels().size(), 3u);
        {
            BoxAnswers boxes({QMessageBox::Yes});
            controller.confirmAndCloseWallet(w1);
        }
        EXPECT_EQ(controller.openWalletModels().size(), 2u);

        // The listing: every wallet of the directory, the open ones marked.
        const std::map<std::string, bool> listing = controller.walletDirListing();
        // Closing w1 only unloaded it: its files are still listed, with false, while k and w2 are
        // open.
        EXPECT_EQ(listing, (std::map<std::string, bool>{{"k", true}, {"w1", false}, {"w2", true}}));

        // Open w1 again; a wallet that does not exist fails with the
        // wallet's message.
        const auto open = [&](const std::string& path, std::vector<BoxAnswers::Seen>& seen_boxes,
                              QString& busy_text) -> WalletModel* {
            auto* activity = new OpenWalletActivity(&controller, nullptr);
            WalletModel* model = nullptr;
            QObject::connect(activity, &OpenWalletActivity::opened,
                             [&](WalletModel* made) { model = made; });
            QSignalSpy finished(activity, &OpenWalletActivity::finished);
            // No answers are supplied, since a successful open asks nothing; a failure box is
            // still recorded in `seen`.
            BoxAnswers boxes({});
            activity->beginOpen(path);
            // Read before the wait below, while the busy dialog is still up; with no dialog the
            // text is empty and the caller's comparison fails.
            busy_text = activity->progressDialog() ? activity->progressDialog()->labelText() : "";
            EXPECT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 20000));
            seen_boxes = boxes.seen;
            delete activity;
            return model;
        };
        QString busy;
        WalletModel* again = open("w1", seen, busy);
        // The checks go on with this new model; the pointer `w1` belongs to the wallet closed
        // above and is not used again.
        ASSERT_TRUE(again);
        EXPECT_EQ(busy, "Opening Wallet <b>w1</b>...");
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(again->walletNameText(), "w1");
        // The empty path stands for the default wallet, which this test never created, so the busy
        // text shows a placeholder name and the open fails.
        EXPECT_EQ(open("", seen, busy), nullptr);
        EXPECT_EQ(busy, "Opening Wallet <b>[default wallet]</b>...");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].title, "Open wallet failed");
        // k, w2 and the reopened w1; the failed open added nothing.
        EXPECT_EQ(controller.openWalletModels().size(), 3u);
    });
}

}  // namespace
