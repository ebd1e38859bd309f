// The main window's menu entries that open the PSBT and message dialogs:
// "Load PSBT from clipboard..." runs the PSBT dialog modally on the decoded
// transaction; "Sign message..." and "Verify message..." open the message
// dialog on their tab, deleted when closed.
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/qt_test_support.h>
#include <qt/signverifymessagedialog.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/wallet_window_fixture.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <memory>

#include "ui_psbtoperationsdialog.h"
#include "ui_signverifymessagedialog.h"

namespace {

// Registers a stub wallet and makes it current, so that the window has an active wallet view for
// the menu entries to act on. View() dereferences that view and relies on SetUp having selected
// the wallet.
class DialogsTest : public WalletWindowFixture<StubNode> {
protected:
    void SetUp() override {
        // The base set-up runs first, before the controller and window are used below.
        WalletWindowFixture::SetUp();
        WalletModel* model =
            m_controller->registerWalletModel(std::make_unique<qttest::StubWallet>());
        m_window->setCurrentWallet(model);
    }
    WalletView& View() { return *m_window->walletFrame()->activeWalletView(); }
};

TEST_F(DialogsTest, PsbtFromTheClipboardOpensTheDialogModally) {
    CKey key;
    key.GenerateRandom(true);
    CMutableTransaction tx;
    // The input refers to a made-up output and the PSBT carries no data about it, which is what
    // leads to the status text expected below.
    tx.vin.emplace_back(COutPoint(uint256S("bb"), 1));
    tx.vout.emplace_back(150000000, DestinationToOutputScript(PKHash(key.DerivePubKey())));
    const PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    const QByteArray bytes = PSBTOperationsDialog::serializedPsbt(psbt);
    QApplication::clipboard()->setText(QString::fromLatin1(bytes.toBase64()));
    QString status;
    QString title;
    bool modal = false;
    QPointer<QWidget> seen;
    // The handler must be in place before the action is triggered, because the modal dialog blocks
    // there. It copies out what is checked later, since the dialog no longer exists by then.
    ModalAnswer answer([&](QWidget* widget) {
        auto* dialog = qobject_cast<PSBTOperationsDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        seen = dialog;
        title = dialog->windowTitle();
        modal = dialog->isModal();
        status = dialog->form().statusBar->text();
        EXPECT_EQ(dialog->currentPsbt().tx->GetHash(), psbt.tx->GetHash());
        // Closing the dialog ends its modal loop; otherwise trigger() would not return.
        QTest::mouseClick(dialog->form().closeButton, Qt::LeftButton);
    });
    Action("Load PSBT from clipboard...")->trigger();
    ASSERT_TRUE(answer.Answered());
    EXPECT_EQ(title, "PSBT Operations");
    EXPECT_TRUE(modal);
    EXPECT_EQ(status, "Transaction is missing some information about inputs.");
    // exec() holds back the delete-on-close flag and deletes the dialog
    // when it returns.
    EXPECT_TRUE(seen.isNull());
}

TEST_F(DialogsTest, SignAndVerifyEntriesOpenTheirTab) {
    struct Row {
        const char* action;
        int tab;
    };
    for (const Row& row : {Row{"Sign &message...", 0}, Row{"&Verify message...", 1}}) {
        SCOPED_TRACE(row.action);
        QAction* action = Action(row.action);
        ASSERT_NE(action, nullptr);
        action->trigger();
        // The dialogs are children of the view. Finding exactly one on the second row also shows
        // that the first row's dialog is really gone.
        auto dialogs = View().findChildren<SignVerifyMessageDialog*>();
        ASSERT_EQ(dialogs.size(), 1);
        QPointer<SignVerifyMessageDialog> dialog = dialogs[0];
        EXPECT_TRUE(dialog->isVisible());
        // Modal here does not mean blocking: trigger() has already returned while the dialog is
        // still open.
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->form().tabWidget->currentIndex(), row.tab);
        EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
        dialog->close();
        // Delete-on-close defers the deletion to the event loop, so events must run before the
        // QPointer turns null.
        QTest::qWait(20);
        EXPECT_TRUE(dialog.isNull());
    }
    // An address given with the request lands in the tab's field.
    View().gotoVerifyMessageTab("addr-text");
    auto dialogs = View().findChildren<SignVerifyMessageDialog*>();
    // Holds only because the loop above waited for its dialogs to be deleted.
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs[0]->form().addressIn_VM->text(), "addr-text");
    dialogs[0]->close();
}

}  // namespace
