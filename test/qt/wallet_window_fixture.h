// A main window over a stub node of type `Node` (a qttest::StubNode or one
// derived from it) with its client model and a wallet controller installed,
// as the application sets them up once the node runs; torn down window
// first. Tests add wallets through the controller.
#ifndef TARNVALE_TEST_QT_WALLET_WINDOW_FIXTURE_H
#define TARNVALE_TEST_QT_WALLET_WINDOW_FIXTURE_H

#include <gtest/gtest.h>
#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/walletcontroller.h>

#include <QAction>
#include <QString>
#include <memory>

template <typename Node>
class WalletWindowFixture : public ::testing::Test {
protected:
    const ScopedNetwork m_network{"regtest"};
    Node m_node;
    std::unique_ptr<const PlatformStyle> m_platform = PlatformStyle::forName("other");
    std::unique_ptr<const ChainStyle> m_chain = ChainStyle::forChain("regtest");
    std::unique_ptr<PelmintGUI> m_window =
        std::make_unique<PelmintGUI>(m_node, m_platform.get(), m_chain.get());
    ClientModel m_client{m_node, nullptr};
    std::unique_ptr<WalletController> m_controller;

    void SetUp() override {
        m_window->attachClientModel(&m_client);
        m_controller = std::make_unique<WalletController>(m_client, m_platform.get(), nullptr);
        m_window->installWalletController(m_controller.get());
    }
    void TearDown() override {
        m_window.reset();
        m_controller.reset();
    }
    // The window's action of that text that opens no menu; null if none.
    QAction* Action(const QString& text) {
        for (QAction* action : m_window->findChildren<QAction*>())
            if (action->text() == text && !action->menu()) return action;
        return nullptr;
    }
};

#endif  // TARNVALE_TEST_QT_WALLET_WINDOW_FIXTURE_H
