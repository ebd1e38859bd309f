// Callbacks that a node or wallet thread had already started when a GUI
// object disconnected its subscriptions: the guard's promises (a running
// callback holds up release, later ones do nothing, a callback may release
// its own guard), and every GUI object that subscribes, destroyed while such
// a late callback runs on another thread.
#include <gtest/gtest.h>
#include <interfaces/handler.h>
#include <qt/callbackguard.h>
#include <qt/clientmodel.h>
#include <qt/history_fake_wallet.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/splashscreen.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qttest::HistoryWallet;
using qttest::IdOf;

// Deletes `object` and, while `dying` (the object or one it deletes) is
// being destroyed (its own destructor has run, its QObject part has not),
// runs `late` on another thread and waits for it: a callback a signal had
// started before the object disconnected.
void DestroyWhileLateCallbackRuns(QObject* object, const std::function<void()>& late,
                                  QObject* dying = nullptr) {
    QObject::connect(dying ? dying : object, &QObject::destroyed,
                     [&late] { std::thread(late).join(); });
    delete object;
    // A call that was queued to the object went with it.
    QCoreApplication::processEvents();
}

// A wallet that tells when it is freed.
class CountedWallet : public qttest::StubWallet {
public:
    explicit CountedWallet(std::atomic<int>& freed) : m_freed(freed) {}
    ~CountedWallet() override { ++m_freed; }

private:
    std::atomic<int>& m_freed;
};

class KeepingWalletClient : public StubWalletClient {
public:
    std::unique_ptr<interfaces::Handler> handleWalletLoaded(WalletLoadedFn fn) override {
        loaded.push_back(std::move(fn));
        return interfaces::NewCleanupHandler({});
    }
    std::vector<WalletLoadedFn> loaded;
};

// Keeps every callback it is given, as a signal holds its slots; the test
// raises them when it likes. Disconnecting does not drop them.
class KeepingNode : public StubNode {
public:
    interfaces::WalletClient& WalletClientRef() override { return wallets; }
    std::unique_ptr<interfaces::Handler> SubscribeInitMessage(InitMessageFn fn) override {
        init_message.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeMessageBox(MessageBoxFn fn) override {
        message_box.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeQuestion(QuestionFn fn) override {
        question.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeShowProgress(ShowProgressFn fn) override {
        show_progress.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeConnectionCount(ConnectionCountFn fn) override {
        connection_count.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeNetworkActive(NetworkActiveFn fn) override {
        network_active.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeAlertChanged(NotifyFn fn) override {
        notify.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeBannedListChanged(NotifyFn fn) override {
        notify.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn fn) override {
        tip.push_back(std::move(fn));
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(TipFn fn) override {
        tip.push_back(std::move(fn));
        return Idle();
    }

    // Every kept node callback once, with answers a node would give;
    // returns how many message boxes and questions answered true.
    int RaiseAll() {
        int yes = 0;
        for (const auto& fn : init_message) fn("Loading block index...");
        for (const auto& fn : show_progress) fn("Verifying blocks...", 10, false);
        for (const auto& fn : connection_count) fn(3);
        for (const auto& fn : network_active) fn(false);
        for (const auto& fn : notify) fn();
        for (const auto& fn : tip) fn(SynchronizationState::POST_INIT, {7, 1700000000, {}}, 1.0);
        const bilingual_str text{"Disk space is low!", "Disk space is low!"};
        for (const auto& fn : message_box) {
            yes += fn(text, "", MessageStyle::StyleWarning);
            yes += fn(text, "", MessageStyle::StyleWarning | MessageStyle::Modal);
        }
        for (const auto& fn : question)
            yes += fn(text, "", "", MessageStyle::StyleWarning | MessageStyle::Modal);
        return yes;
    }

    KeepingWalletClient wallets;
    std::vector<InitMessageFn> init_message;
    std::vector<MessageBoxFn> message_box;
    std::vector<QuestionFn> question;
    std::vector<ShowProgressFn> show_progress;
    std::vector<ConnectionCountFn> connection_count;
    std::vector<NetworkActiveFn> network_active;
    std::vector<NotifyFn> notify;
    std::vector<TipFn> tip;

private:
    static std::unique_ptr<interfaces::Handler> Idle() { return interfaces::NewCleanupHandler({}); }
};

// --- The guard ---

TEST(CallbackGuard, ReleaseWaitsForTheCallbackRunningAndKeepsLaterOnesOut) {
    CallbackGuard guard;
    std::promise<void> entered;
    std::promise<void> releasing;
    std::shared_future<void> releasing_now = releasing.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    const auto callback = guard.bind([&](int step) {
        ++runs;
        if (step != 1) return;
        entered.set_value();
        releasing_now.wait();
        // Long enough for a release that did not wait to be seen returning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    std::thread wallet_thread([&] { callback(1); });
    entered.get_future().wait();
    releasing.set_value();
    guard.release();
    EXPECT_TRUE(finished);
    wallet_thread.join();
    callback(2);
    std::thread([&] { callback(3); }).join();
    EXPECT_EQ(runs, 1);
}

TEST(CallbackGuard, AnswersWhileOpenAndNothingAfter) {
    CallbackGuard guard;
    const auto twice = guard.bind([](int n) { return 2 * n; });
    const CallbackGuard::Handle handle = guard.handle();
    int reached = 0;
    EXPECT_EQ(twice(21), 42);
    EXPECT_TRUE(handle.with([&] { ++reached; }));
    guard.release();
    guard.release();
    EXPECT_EQ(twice(21), 0);
    EXPECT_FALSE(handle.with([&] { ++reached; }));
    EXPECT_EQ(reached, 1);

    // A callback that ends up releasing its own guard comes back.
    CallbackGuard own;
    const auto closing = own.bind([&own] {
        own.release();
        return true;
    });
    EXPECT_TRUE(closing());
    EXPECT_FALSE(closing());
}

// --- The wallet's subscribers ---

TEST(LateCallbacks, WalletNotificationsReachNeitherTheTableNorTheModelAsTheyGo) {
    const struct {
        const char* dying;
        bool table;
    } cases[] = {{"transaction table", true}, {"wallet model", false}};
    const auto style = PlatformStyle::forName("other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dying);
        StubNode node;
        ClientModel client{node, nullptr};
        auto owned = std::make_unique<HistoryWallet>();
        HistoryWallet& wallet = *owned;
        wallet.Add(IdOf(1), 1700000000, TxRecordType::RecvWithAddress, 5000);
        auto* model = new WalletModel(std::move(owned), &client, style.get());
        ASSERT_EQ(model->transactionTableHandle()->rowCount(), 1);
        // As a wallet thread holds them while it notifies: copies, still
        // called after their subscriptions were disconnected (the wallet
        // goes with the model).
        const auto changed = wallet.tx_changed;
        const auto progress = wallet.progress_fns;
        ASSERT_EQ(changed.size(), 2u);
        ASSERT_EQ(progress.size(), 2u);
        // The table goes inside the model's destructor.
        QObject* dying = c.table ? static_cast<QObject*>(model->transactionTableHandle())
                                 : static_cast<QObject*>(model);
        DestroyWhileLateCallbackRuns(
            model,
            [&] {
                for (const auto& fn : changed) fn(IdOf(2), ChangeType::NEW);
                for (const auto& fn : progress) fn("Rescanning...", 0);
                for (const auto& fn : changed) fn(IdOf(3), ChangeType::UPDATED);
                for (const auto& fn : progress) fn("Rescanning...", 100);
            },
            dying);
    }
}

// --- The node's subscribers ---

TEST(LateCallbacks, NodeNotificationsReachNoClientModelWindowOrSplashAsTheyGo) {
    const ScopedNetwork network{"regtest"};
    const auto platform = PlatformStyle::forName("other");
    const auto chain = ChainStyle::forChain("regtest");
    {
        SCOPED_TRACE("client model");
        KeepingNode node;
        auto* client = new ClientModel(node, nullptr);
        ASSERT_EQ(node.tip.size(), 2u);
        DestroyWhileLateCallbackRuns(client, [&] { node.RaiseAll(); });
    }
    {
        SCOPED_TRACE("main window");
        KeepingNode node;
        auto* window = new PelmintGUI(node, platform.get(), chain.get());
        ASSERT_EQ(node.message_box.size(), 1u);
        ASSERT_EQ(node.question.size(), 1u);
        // No box is shown: a modal one asked of a window that went says no.
        DestroyWhileLateCallbackRuns(window, [&] { EXPECT_EQ(node.RaiseAll(), 0); });
    }
    {
        SCOPED_TRACE("main window going with a question on its way");
        KeepingNode node;
        auto* window = new PelmintGUI(node, platform.get(), chain.get());
        std::promise<bool> answered;
        std::future<bool> answer = answered.get_future();
        std::thread asking([&] {
            answered.set_value(node.question[0](bilingual_str{"Rebuild?", "Rebuild?"}, "", "",
                                                MessageStyle::StyleWarning | MessageStyle::Modal));
        });
        // Mostly the question is posted by then, and goes unshown with the
        // window; if not, the window is gone when it is asked. Either way the
        // node thread is not left waiting, and hears no.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        delete window;
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(answer.get());
        asking.join();
    }
    {
        SCOPED_TRACE("splash screen");
        KeepingNode node;
        auto* splash = new SplashScreen(Qt::WindowFlags(), chain.get());
        splash->attachNode(node);
        splash->handleLoadWallet();
        ASSERT_EQ(node.wallets.loaded.size(), 1u);
        std::atomic<int> freed{0};
        DestroyWhileLateCallbackRuns(splash, [&] {
            node.RaiseAll();
            node.wallets.loaded[0](std::make_unique<CountedWallet>(freed));
        });
        // The wallet loaded as the splash went is not kept by anyone.
        EXPECT_EQ(freed, 1);
    }
}

TEST(LateCallbacks, AWalletLoadedAsTheControllerGoesIsDropped) {
    const auto platform = PlatformStyle::forName("other");
    KeepingNode node;
    ClientModel client{node, nullptr};
    auto* controller = new WalletController(client, platform.get(), nullptr);
    ASSERT_EQ(node.wallets.loaded.size(), 1u);
    std::atomic<int> freed{0};
    DestroyWhileLateCallbackRuns(
        controller, [&] { node.wallets.loaded[0](std::make_unique<CountedWallet>(freed)); });
    EXPECT_EQ(freed, 1);

    // Dropped at shutdown, before the client model goes: a load already
    // reported afterwards makes no model either.
    WalletController open(client, platform.get(), nullptr);
    ASSERT_EQ(node.wallets.loaded.size(), 2u);
    open.dropWalletLoadedSubscription();
    std::thread([&] { node.wallets.loaded[1](std::make_unique<CountedWallet>(freed)); }).join();
    EXPECT_EQ(freed, 2);
    EXPECT_TRUE(open.openWalletModels().empty());
}

}  // namespace
