// The GUI over a real regtest node in this process: each test body runs in
// a forked child (a node starts once per process) that makes its own
// QApplication on the offscreen platform, with HOME, the settings store and
// the runtime folder in a scratch directory. The node is started through the
// node interface as tarnvaled does (ifacetest::InProcessNode), bound to
// 127.0.0.1.
#ifndef TARNVALE_TEST_QT_NODE_GUI_NODE_H
#define TARNVALE_TEST_QT_NODE_GUI_NODE_H

#include <interfaces/in_process_node.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <univalue.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace guinode {

inline void RunGuiChild(const std::function<void()>& body, unsigned int timeout_seconds = 240) {
    ifacetest::RunInChild(
        [&] {
            QTemporaryDir home;
            ASSERT_TRUE(home.isValid());
            const QString config = home.path() + "/.config";
            QDir().mkpath(config);
            QDir().mkpath(home.path() + "/runtime");
            QFile::setPermissions(home.path() + "/runtime", QFileDevice::ReadOwner |
                                                                QFileDevice::WriteOwner |
                                                                QFileDevice::ExeOwner);
            qputenv("HOME", QFile::encodeName(home.path()));
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path() + "/runtime"));
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
                qputenv("QT_QPA_PLATFORM", "offscreen");
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
            RegisterGuiResources();
            int argc = 1;
            char name[] = "test_qt_node";
            char* argv[] = {name, nullptr};
            QApplication app(argc, argv);
            body();
        },
        timeout_seconds);
}

// A GUI wallet model over a new wallet `name` of the node, made with the
// wallet flags `flags`; null (with a test failure) when the wallet could
// not be made.
inline std::unique_ptr<WalletModel> NewWalletModel(ifacetest::InProcessNode& node,
                                                   ClientModel& client, const std::string& name,
                                                   uint64_t flags = 0) {
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::unique_ptr<interfaces::Wallet> wallet =
        node.Node().WalletClientRef().createNewWallet(name, {}, flags, error, warnings);
    EXPECT_TRUE(wallet) << error.m_original;
    if (!wallet) return nullptr;
    return std::make_unique<WalletModel>(std::move(wallet), &client, nullptr);
}

// A command of the in-process node (for wallet `wallet` when named); an
// RPC error is raised as std::runtime_error with its message, so that a
// failing step names itself.
inline UniValue NodeRpc(ifacetest::InProcessNode& node, const std::string& method,
                        const std::string& params = "[]", const std::string& wallet = "") {
    UniValue values;
    if (!values.read(params)) throw std::runtime_error("bad JSON: " + params);
    try {
        return node.Node().ExecuteRpcCommand(method, values,
                                             wallet.empty() ? "" : "/wallet/" + wallet);
    } catch (const UniValue& error) {
        throw std::runtime_error(method + ": " + find_value(error, "message").get_str());
    }
}

// Waits until the node has delivered the notifications it has queued (to
// its wallets, and through them to the GUI's models), so that models torn
// down next are not reached by one half way.
inline void SettleNotifications(ifacetest::InProcessNode& node) {
    node.Rpc("syncwithvalidationinterfacequeue");
}

// A JSON array text of one string.
inline std::string Quoted(const std::string& text) { return "[\"" + text + "\"]"; }

// The names "listwallets" gives, in its order.
inline std::vector<std::string> ListedWallets(ifacetest::InProcessNode& node) {
    std::vector<std::string> names;
    const UniValue listed = node.Rpc("listwallets");
    for (size_t i = 0; i < listed.size(); ++i) names.push_back(listed[i].get_str());
    return names;
}

}  // namespace guinode

#endif  // TARNVALE_TEST_QT_NODE_GUI_NODE_H
