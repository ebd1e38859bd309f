// The wallet model over a real wallet of the in-process node: balances that
// reach the window in one poll once blocks are mined to it, a poll that
// skips while another thread holds the wallet's lock, encryption, locking,
// unlocking and the unlock guard through the model, and the wallet's
// notifications (status, transactions, unload) delivered queued on the GUI
// thread.
#include <key_io.h>
#include <cwallet/wallet_interface_util.h>
#include <qt/clientmodel.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>
#include <wallet/wallet.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <thread>

namespace {

using guinode::NewWalletModel;
using guinode::Quoted;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;

std::string NewAddress(WalletModel& model) {
    CTxDestination dest;
    std::string error;
    EXPECT_TRUE(model.walletInterface().newReceiveDestination(OutputType::BECH32, "", dest, error))
        << error;
    return DestinationToAddressText(dest);
}

void MineTo(InProcessNode& node, const std::string& address, int count) {
    node.Rpc("generatetoaddress", "[" + std::to_string(count) + ", \"" + address + "\"]");
}

TEST(WalletModelNode, BalancePollAndBusyWallet) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        ClientModel client(node.Node(), nullptr);
        std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "w1");
        ASSERT_TRUE(model);
        QSignalSpy balances(model.get(), &WalletModel::balanceChanged);
        model->startPollBalance();
        const std::string address = NewAddress(*model);
        MineTo(node, address, 101);
        // One coinbase is mature.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return model->cachedBalances().trusted > 0 && model->cachedBalances().immature > 0;
            },
            20000));
        const interfaces::WalletBalances direct = model->walletInterface().balanceSummary();
        EXPECT_EQ(model->cachedBalances().trusted, direct.trusted);
        EXPECT_EQ(model->cachedBalances().immature, direct.immature);
        const UniValue rpc = node.Rpc("getbalances");
        EXPECT_EQ(std::llround(find_value(find_value(rpc, "mine"), "trusted").get_real() * COIN),
                  direct.trusted);
        ASSERT_GE(balances.count(), 1);
        EXPECT_EQ(balances.back()[0].value<interfaces::WalletBalances>().trusted, direct.trusted);

        // Another thread holds the wallet's lock: the GUI thread keeps
        // running and the poll skips; once it lets go, one poll brings
        // the new balance.
        cwallettest::WalletLockHeld held(*model->walletInterface().walletObject());
        const CAmount before = model->cachedBalances().trusted;
        const int signals_before = balances.count();
        MineTo(node, address, 1);
        QElapsedTimer gui;
        gui.start();
        QTest::qWait(1000);
        EXPECT_LT(gui.elapsed(), 3000);
        EXPECT_EQ(balances.count(), signals_before);
        EXPECT_EQ(model->cachedBalances().trusted, before);
        held.release();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return model->cachedBalances().trusted > before; }, 20000));
        model.reset();
    });
}

TEST(WalletModelNode, LockingThroughTheModelAndQueuedNotifications) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        ClientModel client(node.Node(), nullptr);
        std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "w2");
        ASSERT_TRUE(model);
        EXPECT_EQ(model->walletDisplayLabel(), "w2");
        EXPECT_FALSE(model->moreThanOneWalletLoaded());
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Unencrypted);

        // The status notification arrives queued: not during the call.
        QSignalSpy status(model.get(), &WalletModel::encryptionStatusChanged);
        ASSERT_TRUE(model->applyEncryption(true, "pw"));
        EXPECT_EQ(status.count(), 0);
        EXPECT_TRUE(status.wait(5000));
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Locked);
        EXPECT_EQ(find_value(node.Rpc("getwalletinfo"), "unlocked_until").get_int64(), 0);

        EXPECT_FALSE(model->changeLockState(false, "wrong"));
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Locked);
        EXPECT_TRUE(model->changeLockState(false, "pw"));
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Unlocked);
        EXPECT_TRUE(model->renewPassphrase("pw", "pw2"));
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Locked);
        EXPECT_FALSE(model->changeLockState(false, "pw"));

        // The guard unlocks for one operation and locks again.
        QObject::connect(model.get(), &WalletModel::requireUnlock,
                         [&] { model->changeLockState(false, "pw2"); });
        {
            WalletModel::UnlockGuard guard = model->askUnlock();
            EXPECT_TRUE(guard.isValid());
            EXPECT_EQ(model->lockState(), WalletEncryptionState::Unlocked);
        }
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Locked);

        // A transaction notification from the validation thread reaches the
        // model on the GUI thread (the forced poll re-reads the balances).
        QSignalSpy balances(model.get(), &WalletModel::balanceChanged);
        model->startPollBalance();
        MineTo(node, NewAddress(*model), 1);
        EXPECT_TRUE(balances.wait(20000));
        EXPECT_GT(model->cachedBalances().immature, 0);

        // "unloadwallet" asks the model to let go; the command waits until
        // the wallet's interface is released.
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_TRUE(node.Node().WalletClientRef().createNewWallet("w3", {}, 0, error, warnings));
        EXPECT_TRUE(model->moreThanOneWalletLoaded());
        QSignalSpy unload(model.get(), &WalletModel::unload);
        std::atomic<bool> unloaded{false};
        Qt::HANDLE unload_thread = nullptr;
        QObject::connect(model.get(), &WalletModel::unload,
                         [&] { unload_thread = QThread::currentThreadId(); });
        std::thread rpc([&] {
            node.Rpc("unloadwallet", Quoted("w2"));
            unloaded = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return unload.count() == 1; }, 20000));
        EXPECT_EQ(unload_thread, QThread::currentThreadId());
        model.reset();
        rpc.join();
        EXPECT_TRUE(unloaded);
        const UniValue listed = node.Rpc("listwallets");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].get_str(), "w3");
    });
}

}  // namespace
