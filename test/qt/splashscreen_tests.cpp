// The splash screen: its size and title per network, the q key and the close
// button asking the node to stop instead of closing, progress texts, and a
// wallet loaded on another thread reaching the splash only on the GUI thread.
#include <gtest/gtest.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/gui_shot.h>
#include <qt/networkstyle.h>
#include <qt/qt_test_support.h>
#include <qt/splashscreen.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>

#include <QColor>
#include <QImage>
#include <QTest>
#include <atomic>
#include <thread>

namespace {

// The splash subscribes to every loaded wallet's progress.
class StubWallet : public qttest::StubWallet {
public:
    std::unique_ptr<interfaces::Handler> handleProgressUpdate(
        std::function<void(const std::string&, int)> fn) override {
        progress = std::move(fn);
        return interfaces::NewCleanupHandler({});
    }
    static inline std::function<void(const std::string&, int)> progress;
};

// Keeps the splash's wallet-loaded callback for the test to call.
class LoadingWalletClient : public StubWalletClient {
public:
    std::unique_ptr<interfaces::Handler> handleWalletLoaded(WalletLoadedFn fn) override {
        loaded = std::move(fn);
        return interfaces::NewCleanupHandler([this] { loaded = nullptr; });
    }
    WalletLoadedFn loaded;
};

class SplashNode : public StubNode {
public:
    interfaces::WalletClient& WalletClientRef() override { return wallets; }
    void RequestNodeShutdown() override { ++shutdown_requests; }
    std::unique_ptr<interfaces::Handler> SubscribeShowProgress(ShowProgressFn fn) override {
        progress = std::move(fn);
        return interfaces::NewCleanupHandler({});
    }
    LoadingWalletClient wallets;
    ShowProgressFn progress;
    std::atomic<int> shutdown_requests{0};
};

}  // namespace

TEST(SplashScreen, SizeAndTitlePerNetwork) {
    const auto main_look = ChainStyle::forChain("main");
    SplashScreen main_splash(Qt::WindowFlags(), main_look.get());
    EXPECT_EQ(main_splash.size(), QSize(480, 320));
    EXPECT_EQ(main_splash.windowTitle(), "Tarnvale Core ");
    const auto regtest_look = ChainStyle::forChain("regtest");
    SplashScreen splash(Qt::WindowFlags(), regtest_look.get());
    EXPECT_EQ(splash.windowTitle(), "Tarnvale Core [regtest]");
    EXPECT_EQ(splash.minimumSize(), splash.maximumSize());
    splash.show();
    EXPECT_TRUE(GuiShot(splash, "splash"));
    EXPECT_EQ(splash.grab().size(), QSize(480, 320) * splash.devicePixelRatioF());
}

TEST(SplashScreen, TheLogoLiesWhollyInsideThePictureLeftOfTheTexts) {
    for (const char* chain : {"main", "regtest"}) {
        SCOPED_TRACE(chain);
        const auto look = ChainStyle::forChain(chain);
        SplashScreen splash(Qt::WindowFlags(), look.get());
        const QImage image = splash.grab().toImage();
        ASSERT_FALSE(image.isNull());
        // The logo is the only coloured thing: background and texts are grey.
        QRect logo;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (QColor(image.pixel(x, y)).hsvSaturation() > 60) logo |= QRect(x, y, 1, 1);
            }
        }
        ASSERT_FALSE(logo.isEmpty());
        EXPECT_GT(logo.width(), 100);
        // Nothing on the edge rows and columns: not cut.
        EXPECT_GT(logo.left(), 0);
        EXPECT_GT(logo.top(), 0);
        EXPECT_LT(logo.right(), image.width() - 1);
        EXPECT_LT(logo.bottom(), image.height() - 1);
        // Clear of the title, which starts at x 229 at the earliest.
        EXPECT_LT(logo.right(), 229 * image.devicePixelRatio());
    }
}

TEST(SplashScreen, QAndCloseAskTheNodeToStop) {
    const auto look = ChainStyle::forChain("regtest");
    SplashNode node;
    SplashScreen splash(Qt::WindowFlags(), look.get());
    splash.show();
    ASSERT_TRUE(ActivateWindow(splash));
    // Before the node is attached only the wish is kept.
    QTest::keyClick(&splash, Qt::Key_Q);
    EXPECT_TRUE(splash.shutdownRequested());
    EXPECT_EQ(node.shutdown_requests, 0);
    splash.attachNode(node);
    EXPECT_EQ(node.shutdown_requests, 1);

    EXPECT_FALSE(splash.close());
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(node.shutdown_requests, 2);
    QTest::keyClick(&splash, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(node.shutdown_requests, 3);

    // Progress from a node thread shows on the GUI thread, three lines.
    std::thread([&] { node.progress("Verifying blocks", 45, true); }).join();
    QTest::qWait(20);
    EXPECT_EQ(splash.currentMessage(),
              "Verifying blocks\n(press q to shutdown and continue later)\n45%");
    EXPECT_TRUE(GuiShot(splash, "splash_progress"));
}

TEST(SplashScreen, WalletLoadedOnAnotherThreadReachesItOnTheGuiThread) {
    const auto look = ChainStyle::forChain("regtest");
    SplashNode node;
    SplashScreen splash(Qt::WindowFlags(), look.get());
    splash.attachNode(node);
    splash.handleLoadWallet();
    ASSERT_TRUE(node.wallets.loaded);
    std::thread([&] { node.wallets.loaded(std::make_unique<StubWallet>()); }).join();
    // Nothing of the splash was touched on the loading thread.
    EXPECT_EQ(splash.loadedWalletCount(), 0u);
    QTest::qWait(20);
    EXPECT_EQ(splash.loadedWalletCount(), 1u);
    ASSERT_TRUE(StubWallet::progress);
    StubWallet::progress("Rescanning", 10);
    QTest::qWait(20);
    EXPECT_EQ(splash.currentMessage(), "Rescanning\npress q to shutdown\n10%");
}
