// The main window's wallets over stub wallets registered with a real
// wallet controller: the selector, the title, pages shared by all views,
// the Open Wallet menu, the lock icon per state, PSBT loading from the
// clipboard and from files, the rescan progress dialog with its Cancel,
// and pictures of the no-wallet page, the create dialog and each
// passphrase mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/gui_shot.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/wallet_window_fixture.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/strencodings.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ui_createwalletdialog.h"

namespace {

using qttest::BoxAnswers;
using qttest::StubWallet;

// A wallet with a name, a settable lock state and the callbacks the model
// subscribes with.
class FrameWallet : public StubWallet {
public:
    explicit FrameWallet(std::string name) { display_name = std::move(name); }
    bool encrypted{false};
    bool locked{false};
    std::atomic<int> abort_requests{0};
    int balance_queries{0};
    std::function<void()> status;

    bool hasEncryption() override { return encrypted; }
    bool lockedNow() override { return locked; }
    void requestRescanAbort() override { ++abort_requests; }
    bool tryBalanceSummary(interfaces::WalletBalances& balances, uint256& block_hash) override {
        ++balance_queries;
        return true;
    }
    std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) override {
        status = std::move(fn);
        return interfaces::NewCleanupHandler({});
    }
};

class DirWalletClient : public StubWalletClient {
public:
    std::vector<std::string> entries;
    std::vector<std::string> walletDirEntries() override { return entries; }
    // Makes the wallet "createwallet" gives; unset, nothing is made.
    std::function<std::unique_ptr<interfaces::Wallet>()> make;
    std::unique_ptr<interfaces::Wallet> createNewWallet(
        const std::string& name, const SecurePassphrase& passphrase, uint64_t flags,
        bilingual_str& error, std::vector<bilingual_str>& warnings) override {
        if (make) return make();
        return StubWalletClient::createNewWallet(name, passphrase, flags, error, warnings);
    }
};

class FrameNode : public StubNode {
public:
    DirWalletClient dir_client;
    interfaces::WalletClient& WalletClientRef() override { return dir_client; }
};

class FrameTest : public WalletWindowFixture<FrameNode> {
protected:
    // Registers the wallet and makes it current, as an activity would.
    WalletModel* Add(const std::string& name, FrameWallet** out = nullptr) {
        auto wallet = std::make_unique<FrameWallet>(name);
        if (out) *out = wallet.get();
        WalletModel* model = m_controller->registerWalletModel(std::move(wallet));
        m_window->setCurrentWallet(model);
        return model;
    }
    WalletFrame& Frame() { return *m_window->walletFrame(); }
};

TEST_F(FrameTest, SelectorTitlePagesAndClosing) {
    EXPECT_EQ(m_window->centralWidget(), m_window->walletFrame());
    EXPECT_EQ(Frame().activeWalletView(), nullptr);
    EXPECT_FALSE(Action("&Backup Wallet...")->isEnabled());
    EXPECT_TRUE(Action("Create Wallet...")->isEnabled());

    WalletModel* w1 = Add("w1");
    EXPECT_EQ(Frame().activeWalletModel(), w1);
    EXPECT_FALSE(m_window->walletSelectorAction()->isVisible());
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - w1 - [regtest]");
    EXPECT_TRUE(Action("&Backup Wallet...")->isEnabled());

    WalletModel* w2 = Add("w2");
    EXPECT_TRUE(m_window->walletSelectorAction()->isVisible());
    ASSERT_EQ(m_window->walletSelector()->count(), 2);
    EXPECT_EQ(m_window->walletSelector()->itemText(1), "w2");
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - w2 - [regtest]");

    // Pages: every view follows; a new view opens on the active one's page.
    Action("&Transactions")->trigger();
    EXPECT_EQ(Frame().walletViewOf(w1)->currentIndex(), WalletView::TransactionsPage);
    EXPECT_EQ(Frame().walletViewOf(w2)->currentIndex(), WalletView::TransactionsPage);
    m_window->walletSelector()->setCurrentIndex(0);
    EXPECT_EQ(Frame().activeWalletModel(), w1);
    EXPECT_EQ(Frame().activeWalletView()->currentIndex(), WalletView::TransactionsPage);
    Action("&Receive")->trigger();
    WalletModel* unnamed = m_controller->registerWalletModel(std::make_unique<FrameWallet>(""));
    EXPECT_EQ(Frame().activeWalletModel(), w1);
    EXPECT_EQ(Frame().walletViewOf(unnamed)->currentIndex(), WalletView::ReceivePage);
    EXPECT_EQ(m_window->walletSelector()->itemText(2), "[default wallet]");
    // The unnamed wallet adds nothing to the title.
    m_window->setCurrentWallet(unnamed);
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - [regtest]");

    // Close Wallet...: Cancel keeps it (the stub cannot be unloaded, so
    // Yes forgets the model alone).
    {
        BoxAnswers boxes({QMessageBox::Cancel});
        Action("Close Wallet...")->trigger();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text,
                  "Are you sure you wish to close the wallet <i>[default wallet]</i>?");
    }
    EXPECT_EQ(m_window->walletSelector()->count(), 3);
    {
        BoxAnswers boxes({QMessageBox::Yes});
        Action("Close Wallet...")->trigger();
    }
    EXPECT_EQ(m_window->walletSelector()->count(), 2);
    EXPECT_EQ(Frame().walletViewOf(unnamed), nullptr);
    // Two left: the selector stays; one left: it hides.
    EXPECT_TRUE(m_window->walletSelectorAction()->isVisible());
    m_window->setCurrentWallet(w2);
    {
        BoxAnswers boxes({QMessageBox::Yes});
        Action("Close Wallet...")->trigger();
    }
    EXPECT_FALSE(m_window->walletSelectorAction()->isVisible());
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - w1 - [regtest]");
    {
        BoxAnswers boxes({QMessageBox::Yes});
        Action("Close All Wallets...")->trigger();
    }
    EXPECT_EQ(m_window->walletSelector()->count(), 0);
    EXPECT_FALSE(Action("&Backup Wallet...")->isEnabled());
    EXPECT_TRUE(Action("&Overview")->isChecked());
    EXPECT_EQ(Frame().activeWalletView(), nullptr);
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - [regtest]");
}

// A wallet whose unload notice the test gives, as the node would.
class UnloadingWallet : public FrameWallet {
public:
    using FrameWallet::FrameWallet;
    std::function<void()> unload;
    std::unique_ptr<Handler> handleUnloadRequest(std::function<void()> fn) override {
        unload = std::move(fn);
        return interfaces::NewCleanupHandler({});
    }
};

// A wallet loaded on a node thread and unloaded by the node before the
// window got to it: the window makes its view when the announcement
// arrives, and the send page's first entry lets the queued removal run in
// the middle of that. The window must not keep or show the gone model.
TEST_F(FrameTest, AWalletRemovedWhileItsViewIsMadeLeavesNothingBehind) {
    WalletModel* kept = Add("kept");
    auto wallet = std::make_unique<UnloadingWallet>("gone");
    UnloadingWallet* gone = wallet.get();
    WalletModel* model = nullptr;
    std::thread loader([&] { model = m_controller->registerWalletModel(std::move(wallet)); });
    loader.join();
    ASSERT_TRUE(model);
    QPointer<WalletModel> alive(model);
    // Asked to show it before its view exists, as the opening activity
    // does: the window remembers it for later.
    m_window->setCurrentWallet(model);
    // The unload comes after the announcement, both still queued.
    ASSERT_TRUE(gone->unload);
    gone->unload();
    EXPECT_EQ(m_window->walletSelector()->count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 5000));
    QTest::qWait(20);

    EXPECT_EQ(m_controller->openWalletModels(), std::vector<WalletModel*>{kept});
    ASSERT_EQ(m_window->walletSelector()->count(), 1);
    EXPECT_EQ(m_window->walletSelector()->itemText(0), "kept");
    EXPECT_EQ(Frame().activeWalletModel(), kept);
    EXPECT_EQ(Frame().walletViewOf(model), nullptr);
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - kept - [regtest]");
    EXPECT_TRUE(Action("&Backup Wallet...")->isEnabled());
    EXPECT_FALSE(m_window->walletSelectorAction()->isVisible());

    // The next wallet is made and shown as usual; the forgotten request to
    // show the gone one shows nothing.
    WalletModel* next = Add("next");
    EXPECT_EQ(Frame().activeWalletModel(), next);
    EXPECT_EQ(m_window->walletSelector()->count(), 2);
    m_window->setCurrentWallet(kept);
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - kept - [regtest]");
}

// The create activity reports its wallet half a second after registering
// it; a wallet the node unloaded in between is gone by then and is not
// reported (the window would be asked to show a deleted model).
TEST_F(FrameTest, AWalletRemovedBeforeItsActivityReportsIsNotShown) {
    WalletModel* kept = Add("kept");
    std::atomic<UnloadingWallet*> made{nullptr};
    m_node.dir_client.make = [&]() -> std::unique_ptr<interfaces::Wallet> {
        auto wallet = std::make_unique<UnloadingWallet>("gone");
        made = wallet.get();
        return wallet;
    };
    auto* activity = new CreateWalletActivity(m_controller.get(), m_window.get());
    QObject::connect(activity, &CreateWalletActivity::created, m_window.get(),
                     &PelmintGUI::setCurrentWallet);
    QSignalSpy created(activity, &CreateWalletActivity::created);
    QSignalSpy finished(activity, &CreateWalletActivity::finished);
    activity->beginCreate();
    CreateWalletDialog* dialog = activity->createDialog();
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->form().wallet_name_line_edit, "gone");
    dialog->form().buttonBox->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m_controller->openWalletModels().size() == 2; }, 10000));
    ASSERT_EQ(finished.count(), 0);
    made.load()->unload();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m_controller->openWalletModels().size() == 1; }, 5000));
    ASSERT_EQ(finished.count(), 0) << "reported before the removal: nothing shown";
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 5000));
    EXPECT_EQ(created.count(), 0);
    EXPECT_EQ(Frame().activeWalletModel(), kept);
    ASSERT_EQ(m_window->walletSelector()->count(), 1);
    EXPECT_EQ(m_window->walletSelector()->itemText(0), "kept");
    EXPECT_EQ(m_window->windowTitle(), "Tarnvale Core - kept - [regtest]");
    delete activity;
}

// The toolkit's file dialogs answer reliably only on the offscreen
// platform: on an X server, after the other windows of the run, a dialog
// now and then returns before it is answered.
#define SKIP_FILE_DIALOGS_OFF_OFFSCREEN()                              \
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) \
    GTEST_SKIP() << "file dialogs are driven on the offscreen platform only"

QStringList MenuTexts(QMenu* menu, QList<bool>* enabled) {
    // Shown the way a user opens it, which fills it.
    menu->popup(QPoint(0, 0));
    QStringList texts;
    for (QAction* action : menu->actions()) {
        texts << action->text();
        enabled->append(action->isEnabled());
    }
    menu->hide();
    return texts;
}

TEST_F(FrameTest, OpenWalletMenuEntries) {
    struct Row {
        std::vector<std::string> entries;
        QStringList texts;
        QList<bool> enabled;
    };
    Add("w1");
    const Row rows[] = {
        {{"", "a&b&c", "w1"}, {"[default wallet]", "a&&b&c", "w1"}, {true, true, false}},
        {{"w1"}, {"w1"}, {false}},
        {{}, {"No wallets available"}, {false}},
    };
    for (const Row& row : rows) {
        m_node.dir_client.entries = row.entries;
        QList<bool> enabled;
        EXPECT_EQ(MenuTexts(m_window->openWalletMenu(), &enabled), row.texts);
        EXPECT_EQ(enabled, row.enabled);
    }
}

TEST_F(FrameTest, LockIconAndEncryptActionPerState) {
    struct Row {
        bool encrypted;
        bool locked;
        bool icon_shown;
        QString tool_tip;
        bool encrypt_checked;
        bool change_enabled;
    };
    const Row rows[] = {
        {false, false, false, "", false, false},
        {true, true, true, "Wallet is <b>encrypted</b> and currently <b>locked</b>", true, true},
        {true, false, true, "Wallet is <b>encrypted</b> and currently <b>unlocked</b>", true, true},
    };
    FrameWallet* wallet = nullptr;
    Add("w1", &wallet);
    m_window->show();
    for (const Row& row : rows) {
        wallet->encrypted = row.encrypted;
        wallet->locked = row.locked;
        // The wallet's status notification, from a wallet thread.
        std::thread([&] { wallet->status(); }).join();
        QTest::qWait(50);
        if (!row.encrypted) m_window->walletFrame()->activeWalletView()->updateEncryptionStatus();
        EXPECT_EQ(m_window->encryptionIcon()->isVisible(), row.icon_shown);
        if (row.icon_shown) {
            EXPECT_EQ(m_window->encryptionIcon()->toolTip(), row.tool_tip);
        }
        EXPECT_EQ(Action("&Encrypt Wallet...")->isChecked(), row.encrypt_checked);
        EXPECT_EQ(Action("&Encrypt Wallet...")->isEnabled(), !row.encrypt_checked);
        EXPECT_EQ(Action("&Change Passphrase...")->isEnabled(), row.change_enabled);
    }
}

TEST_F(FrameTest, PsbtFromTheClipboard) {
    struct Row {
        QString clipboard;
        QString text_start;
    };
    const Row rows[] = {
        {"not base64!", "Unable to decode PSBT from clipboard (invalid base64)"},
        {"", "Unable to decode PSBT\n"},
        {QString::fromStdString(ToBase64FromString("no psbt")), "Unable to decode PSBT\n"},
    };
    Add("w1");
    for (const Row& row : rows) {
        QApplication::clipboard()->setText(row.clipboard);
        BoxAnswers boxes({});
        Action("Load PSBT from clipboard...")->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 5000));
        EXPECT_EQ(boxes.seen[0].title, "Tarnvale Core - Error");
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(boxes.seen[0].text.startsWith(row.text_start))
            << boxes.seen[0].text.toStdString();
        // The decoder says why, on a line of its own.
        if (row.text_start.endsWith('\n')) {
            EXPECT_GT(boxes.seen[0].text.size(), row.text_start.size());
        }
    }
}

TEST_F(FrameTest, PsbtFilesAtAndBelowTheLimit) {
    SKIP_FILE_DIALOGS_OFF_OFFSCREEN();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row {
        qint64 size;
        QString text_start;
    };
    const Row rows[] = {
        {WalletView::MAX_PSBT_FILE_SIZE, "PSBT file must be smaller than 100 MiB"},
        {WalletView::MAX_PSBT_FILE_SIZE + 1, "PSBT file must be smaller than 100 MiB"},
        {16, "Unable to decode PSBT\n"},
    };
    Add("w1");
    int n = 0;
    for (const Row& row : rows) {
        // Sparse: the size without the blocks.
        const QString path = dir.filePath(QStringLiteral("t%1.psbt").arg(n++));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(row.size));
        file.close();
        BoxAnswers boxes({});
        ModalAnswer answer([path](QWidget* modal) {
            auto* name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            // Set, not typed: typing a path opens the completer, which
            // would take the Return.
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        });
        Action("&Load PSBT from file...")->trigger();
        EXPECT_TRUE(answer.Answered());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 5000));
        EXPECT_TRUE(boxes.seen[0].text.startsWith(row.text_start))
            << boxes.seen[0].text.toStdString();
    }
    // No file chosen: nothing said.
    BoxAnswers boxes({});
    ModalAnswer cancel([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    Action("&Load PSBT from file...")->trigger();
    EXPECT_TRUE(cancel.Answered());
    QTest::qWait(50);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(FrameTest, PsbtFromAFifoOrADeviceIsRefusedWithoutReadingIt) {
    SKIP_FILE_DIALOGS_OFF_OFFSCREEN();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("pipe.psbt");
    ASSERT_EQ(mkfifo(fifo.toUtf8().constData(), 0600), 0);
    const QString device = dir.filePath("zero.psbt");
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    // Were the FIFO opened for reading, this writer lets the open return (and
    // the reader meet its end), so that a fault shows as a failure, not a
    // hang.
    std::atomic<bool> stop{false};
    std::atomic<int> reader_opens{0};
    std::thread writer([&] {
        while (!stop) {
            const int fd = open(fifo.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ++reader_opens;
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Add("w1");
    for (const QString& path : {fifo, device}) {
        SCOPED_TRACE(path.toStdString());
        BoxAnswers boxes({});
        ModalAnswer answer([path](QWidget* modal) {
            auto* name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        });
        Action("&Load PSBT from file...")->trigger();
        EXPECT_TRUE(answer.Answered());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 5000));
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.seen[0].text,
                  "Unable to read PSBT file: " + path + " is not a readable regular file");
    }
    stop = true;
    writer.join();
    EXPECT_EQ(reader_opens, 0);
}

TEST_F(FrameTest, RescanProgressAndCancel) {
    FrameWallet* wallet = nullptr;
    WalletModel* model = Add("w1", &wallet);
    WalletView* view = Frame().walletViewOf(model);
    const auto report = [&](int percent) {
        std::thread([&] { wallet->progress("w1 Rescanning...", percent); }).join();
        QTest::qWait(20);
    };
    report(0);
    QProgressDialog* dialog = view->progressDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->labelText(), "w1 Rescanning...");
    EXPECT_EQ(dialog->maximum(), 100);
    report(40);
    EXPECT_EQ(dialog->value(), 40);
    EXPECT_EQ(wallet->abort_requests, 0);
    auto* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "Cancel");
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Asked at once and again with the next report; the dialog stays until
    // 100 and shows no further progress.
    EXPECT_EQ(wallet->abort_requests, 1);
    report(50);
    EXPECT_EQ(wallet->abort_requests, 2);
    EXPECT_NE(dialog->value(), 50);
    EXPECT_EQ(view->progressDialog(), dialog);
    report(100);
    EXPECT_EQ(view->progressDialog(), nullptr);
}

TEST_F(FrameTest, BalancePollSkipsWhileARescanReportsProgress) {
    FrameWallet* wallet = nullptr;
    WalletModel* model = Add("w1", &wallet);
    const auto report = [&](int percent) {
        std::thread([&] { wallet->progress("w1 Rescanning...", percent); }).join();
        QTest::qWait(20);
    };
    // A transaction notification makes the next tick query.
    const int before = wallet->balance_queries;
    model->updateTransaction();
    model->pollBalanceChanged();
    EXPECT_EQ(wallet->balance_queries, before + 1);
    report(0);
    model->updateTransaction();
    model->pollBalanceChanged();
    report(50);
    model->pollBalanceChanged();
    EXPECT_EQ(wallet->balance_queries, before + 1);
    // The rescan's end: the first tick reads what it changed.
    report(100);
    model->pollBalanceChanged();
    EXPECT_EQ(wallet->balance_queries, before + 2);
}

TEST_F(FrameTest, BackupCancelledSaysNothing) {
    SKIP_FILE_DIALOGS_OFF_OFFSCREEN();
    Add("w1");
    QSignalSpy messages(Frame().activeWalletView(), &WalletView::message);
    ModalAnswer cancel([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    Action("&Backup Wallet...")->trigger();
    EXPECT_TRUE(cancel.Answered());
    EXPECT_EQ(messages.count(), 0);
}

TEST_F(FrameTest, PicturesOfNoWalletCreateAndPassphraseModes) {
    m_window->resize(850, 550);
    m_window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    EXPECT_TRUE(Frame().noWalletPage()->isVisible());
    EXPECT_TRUE(GuiShot(*m_window, QStringLiteral("wallet_none")));

    // The no-wallet page's button opens the create dialog.
    auto* button = Frame().noWalletPage()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Create a new wallet");
    QTest::mouseClick(button, Qt::LeftButton);
    auto* create = qobject_cast<CreateWalletDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(GuiShot(*create, QStringLiteral("wallet_create_dialog")));
    create->reject();

    const std::pair<AskPassphraseDialog::Mode, const char*> modes[] = {
        {AskPassphraseDialog::Encrypt, "passphrase_encrypt"},
        {AskPassphraseDialog::Unlock, "passphrase_unlock"},
        {AskPassphraseDialog::ChangePassphrase, "passphrase_change"},
        {AskPassphraseDialog::Decrypt, "passphrase_decrypt"},
    };
    for (const auto& [mode, name] : modes) {
        AskPassphraseDialog dialog(mode, nullptr);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_TRUE(GuiShot(dialog, QString::fromLatin1(name)));
    }
}

}  // namespace
