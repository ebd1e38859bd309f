// The main window over the in-process node as the application builds it:
// the client model, then the wallet controller installed; and Create
// Wallet... from the File menu answered through its dialogs as a user
// would. GUI thread only. Torn down as the application does: the window
// lets go of the client model, the controller goes, then the client model
// and the window.
#ifndef TARNVALE_TEST_QT_NODE_WALLET_WINDOW_H
#define TARNVALE_TEST_QT_NODE_WALLET_WINDOW_H

#include <gtest/gtest.h>
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/gui_shot.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

#include "ui_askpassphrasedialog.h"
#include "ui_createwalletdialog.h"

namespace guinode {

// The window as the application builds it: client model (over `options`
// when given: the send page acts only with one), then the wallet controller
// installed.
struct WalletWindow {
    explicit WalletWindow(ifacetest::InProcessNode& node_in, OptionsModel* options = nullptr)
        : node(node_in),
          window(node.Node(), platform.get(), chain.get()),
          client(node.Node(), options) {
        window.attachClientModel(&client);
        controller = std::make_unique<WalletController>(client, platform.get(), nullptr);
        window.installWalletController(controller.get());
        window.resize(900, 560);
    }
    ~WalletWindow() {
        window.attachClientModel(nullptr);
        controller.reset();
    }

    QAction* Action(const QString& text) {
        for (QAction* action : window.findChildren<QAction*>())
            if (action->text() == text && !action->menu()) return action;
        ADD_FAILURE() << "no action " << text.toStdString();
        return nullptr;
    }
    WalletModel* Model(const QString& name) {
        for (WalletModel* model : controller->openWalletModels())
            if (model->walletNameText() == name) return model;
        return nullptr;
    }

    // Create Wallet... from the File menu, answered as a user would.
    WalletModel* CreateFromMenu(const QString& name, bool encrypt, bool keyless,
                                std::vector<qttest::BoxAnswers::Seen>* seen = nullptr,
                                bool picture_busy = false) {
        QSignalSpy added(controller.get(), &WalletController::walletAdded);
        Action("Create Wallet...")->trigger();
        auto* dialog = qobject_cast<CreateWalletDialog*>(QApplication::activeModalWidget());
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return nullptr;
        QTest::keyClicks(dialog->form().wallet_name_line_edit, name);
        if (encrypt) QTest::keyClick(dialog->form().encrypt_wallet_checkbox, Qt::Key_Space);
        if (keyless) QTest::keyClick(dialog->form().disable_privkeys_checkbox, Qt::Key_Space);
        qttest::BoxAnswers boxes({QMessageBox::Yes});
        QTest::mouseClick(dialog->form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        if (encrypt) {
            EXPECT_TRUE(QTest::qWaitFor(
                [] {
                    return qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget());
                },
                5000));
            auto* ask = qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget());
            if (!ask) return nullptr;
            QTest::keyClicks(ask->form().passEdit2, "pass word");
            QTest::keyClicks(ask->form().passEdit3, "pass word");
            QTest::mouseClick(ask->form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        }
        if (picture_busy) {
            // The busy dialog of the activity (the controller's child); it
            // shows itself only after four seconds.
            QProgressDialog* busy = nullptr;
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    auto* activity = controller->findChild<CreateWalletActivity*>();
                    busy = activity ? activity->progressDialog() : nullptr;
                    return busy != nullptr;
                },
                5000));
            if (busy) {
                EXPECT_EQ(busy->labelText(),
                          "Creating Wallet <b>" + name.toHtmlEscaped() + "</b>...");
                EXPECT_TRUE(GuiShot(*busy, QStringLiteral("wallet_busy_dialog")));
            }
        }
        // The activity reports 500 ms after the work, then goes.
        const bool done = QTest::qWaitFor(
            [&] { return Model(name) && !controller->findChild<CreateWalletActivity*>(); }, 30000);
        EXPECT_TRUE(done) << name.toStdString();
        if (seen) *seen = boxes.seen;
        EXPECT_EQ(added.count(), 1);
        return Model(name);
    }

    ifacetest::InProcessNode& node;
    std::unique_ptr<const PlatformStyle> platform = PlatformStyle::forName("other");
    std::unique_ptr<const ChainStyle> chain = ChainStyle::forChain("regtest");
    PelmintGUI window;
    ClientModel client;
    std::unique_ptr<WalletController> controller;
};

}  // namespace guinode

#endif  // TARNVALE_TEST_QT_NODE_WALLET_WINDOW_H
