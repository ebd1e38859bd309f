// The main window end to end over the in-process regtest node and a
// tarnvaled peer (node B): a wallet created from the File menu, a receive
// address read back from its QR code, blocks mined to it through the
// console, a labelled payment to B confirmed behind the three-second
// countdown that reaches B's pool and is followed in the history up to six
// confirmations mined on B; then the wallet encrypted from the menu and a
// second payment that asks for the passphrase once and leaves the wallet
// locked.
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/dialog_answers.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/qrimagewidget.h>
#include <qt/qt_test_support.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <qt_node/gui_node.h>
#include <qt_node/node_b.h>
#include <qt_node/wallet_window.h>
#include <util/scratch_dir.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <string>
#include <vector>

#include "ui_askpassphrasedialog.h"
#include "ui_debugwindow.h"
#include "ui_receivecoinsdialog.h"
#include "ui_receiverequestdialog.h"
#include "ui_sendcoinsdialog.h"
#include "ui_sendcoinsentry.h"

namespace {

using guinode::NodeB;
using guinode::NodeRpc;
using guinode::RunGuiChild;
using guinode::WalletWindow;
using ifacetest::InProcessNode;
using qttest::BoxAnswers;
using qttest::DialogAnswers;

// Polls instead of looking once, because the payment is made on the other node and has to travel
// to B first. It returns false if the transaction has not shown up when the wait ends.
bool InPoolOfB(NodeB& b, const std::string& txid) {
    return NodeB::WaitFor([&] {
        const UniValue pool = b.Rpc("getrawmempool");
        for (size_t i = 0; i < pool.size(); ++i)
            if (pool[i].get_str() == txid) return true;
        return false;
    });
}

// The status part of the details that a double click on the history row of
// `txid` opens; empty when there is no such row.
QString DetailsOfRow(TransactionView& history, const QString& txid) {
    QTableView* table = history.tableView();
    // The model the view itself uses, so the row numbers match the rows on screen.
    QAbstractItemModel* rows = table->model();
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row, 0);
        if (index.data(TransactionTableModel::TxIdRole).toString() != txid) continue;
        // A row outside the visible part has a rectangle outside the viewport, and the clicks
        // below would miss it.
        table->scrollTo(index);
        const QPoint cell = table->visualRect(rows->index(row, 2)).center();
        // The rectangle is in viewport coordinates, so the events go to the viewport and not to
        // the table. The single click comes first because Qt's item views report a double click
        // only on the cell that was pressed before.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
        QString text;
        // The details open as a window of their own, so they are searched for among the top-level
        // widgets. The visibility check passes over dialogs that are already closed.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<TransactionDescDialog*>(top);
            if (!dialog || !dialog->isVisible()) continue;
            text = dialog->findChild<QTextEdit*>("detailText")->toPlainText();
            dialog->close();
        }
        // Runs any deletion that closing the dialog has posted. This function is called in a
        // polling loop, so closed dialogs would otherwise pile up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return text;
    }
    // An empty text contains none of the expected statuses, so a poll simply goes on until the row
    // appears.
    return {};
}

// Fills the first entry of the send page as a user types.
void FillPayment(SendCoinsDialog& page, const QString& address, const QString& label,
                 const QString& amount) {
    // Key events add to the existing text, so the entry must be blank. The second payment depends
    // on the page having cleared it after the first.
    auto* entry = qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
    QTest::keyClicks(entry->form()->payTo, address);
    QTest::keyClicks(entry->form()->addAsLabel, label);
    QTest::keyClicks(entry->form()->payAmount->spinBox(), amount);
}

TEST(SendWindowNode, CreateReceiveMineSendFollowAndSendAgainEncrypted) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
            // B is given the first node's port so that the two are peers: the payment has to reach
            // B, and B's blocks have to come back.
            NodeB b(node.Port());
            ASSERT_TRUE(b.WaitReady());
            b.Rpc("createwallet", R"(["b"])");
            OptionsModel options;
            WalletWindow gui(node, &options);
            ASSERT_TRUE(ActivateWindow(gui.window));

            // A wallet from the File menu.
            WalletModel* w1 = gui.CreateFromMenu("w1", false, false);
            ASSERT_TRUE(w1);
            WalletView* view = gui.window.walletFrame()->walletViewOf(w1);
            ASSERT_TRUE(view);

            // A receive address, read back from its QR code.
            gui.Action("&Receive")->trigger();
            auto* receive = qobject_cast<ReceiveCoinsDialog*>(view->receivePage());
            ASSERT_TRUE(receive && receive->isVisible());
            QTest::keyClicks(receive->form().reqLabel, "mining");
            QTest::mouseClick(receive->form().receiveButton, Qt::LeftButton);
            ReceiveRequestDialog* request = nullptr;
            // The request window may appear only after the click has returned, so the event loop
            // runs for up to five seconds until a visible one is found.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    for (auto* d : receive->findChildren<ReceiveRequestDialog*>())
                        if (d->isVisible()) request = d;
                    return request != nullptr;
                },
                5000));
            const QString shown = request->form().address_content->text();
            QTemporaryDir out;
            const QString png = out.filePath("request.png");
            ASSERT_TRUE(request->form().qr_code->saveImageTo(png));
            // The code is decoded by an external program, so the check does not rest on the GUI's
            // own idea of what it drew. A machine without `zbarimg` fails the test instead of
            // skipping it.
            const QString zbar = QStandardPaths::findExecutable("zbarimg");
            ASSERT_FALSE(zbar.isEmpty()) << "zbarimg (zbar-tools) is needed";
            QProcess reader;
            // "--raw" prints the content without the barcode type in front, and "-q" leaves out
            // the statistics. The newline at the end is trimmed below.
            reader.start(zbar, {"--raw", "-q", png});
            ASSERT_TRUE(reader.waitForFinished(30000));
            const QString uri = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
            // The code holds the address in capitals while the window shows it as issued, hence
            // `toUpper` on the expected side.
            ASSERT_EQ(uri, "tarnvale:" + shown.toUpper() + "?label=mining");
            // "tarnvale:" is 9 characters long, so the address runs from index 9 up to the '?'.
            // With a '?' at index 53, for example, 53 - 9 = 44 characters are taken. The blocks
            // are mined to this decoded address, so a wrong code would leave the wallet without
            // funds.
            const QString address = uri.mid(9, uri.indexOf('?') - 9).toLower();
            request->close();

            // 101 blocks to it, typed into the console.
            gui.Action("Node window")->trigger();
            RPCConsole& console = *gui.window.rpcConsole();
            QTest::keyClicks(console.form().lineEdit, "generatetoaddress 101 " + address);
            QTest::keyClick(console.form().lineEdit, Qt::Key_Return);
            // With 101 blocks the reward of block 1 has its 100 blocks on top and becomes
            // spendable, so the trusted balance rises above zero. The wait keeps the event loop
            // running so that the console and the model can do their work; on failure the
            // console's output is printed.
            ASSERT_TRUE(QTest::qWaitFor([&] { return w1->cachedBalances().trusted > 0; }, 60000))
                << console.form().messagesWidget->toPlainText().toStdString();
            console.hide();
            // B must have these blocks before the payment is made. It spends a reward from one of
            // them, and B could not accept a spend of a coin it does not know.
            ASSERT_TRUE(NodeB::WaitFor([&] { return b.Rpc("getblockcount").get_int() == 101; }));

            // 0.5 to B's address labelled "bob": the question counts down.
            gui.Action("&Send")->trigger();
            auto* page = qobject_cast<SendCoinsDialog*>(view->sendPage());
            ASSERT_TRUE(page && page->isVisible());
            std::vector<uint256> sent;
            // Stays connected for the whole test, so sent[0] is the payment to bob and sent[1] the
            // one made after encryption.
            QObject::connect(page, &SendCoinsDialog::coinsSent,
                             [&](const uint256& txid) { sent.push_back(txid); });
            const std::string bob = b.Rpc("getnewaddress", "[]", "b").get_str();
            FillPayment(*page, QString::fromStdString(bob), "bob", "0.5");
            {
                // Set up before the click, because the question opens, counts down and is answered
                // while `mouseClick` is still running.
                DialogAnswers answers({QMessageBox::Yes});
                QTest::mouseClick(page->form()->sendButton, Qt::LeftButton);
                ASSERT_FALSE(answers.seen.empty());
                EXPECT_EQ(answers.seen[0].title, "Confirm send coins");
                EXPECT_EQ(answers.seen[0].yes_texts,
                          QStringList({"Send (3) disabled", "Send (2) disabled",
                                       "Send (1) disabled", "Send"}));
            }
            ASSERT_EQ(sent.size(), 1u);
            const std::string txid = sent[0].ToHex();
            EXPECT_TRUE(InPoolOfB(b, txid));
            const UniValue labelled = NodeRpc(node, "getaddressesbylabel", R"(["bob"])", "w1");
            EXPECT_EQ(find_value(find_value(labelled, bob), "purpose").get_str(), "send");

            // The history follows it: in the pool, one block on B, six.
            gui.Action("&Transactions")->trigger();
            auto* history = view->transactionsPage()->findChild<TransactionView*>();
            ASSERT_TRUE(history);
            const QString id = QString::fromStdString(txid);
            // The rewards go to B's wallet, so these blocks add nothing to w1 but confirmations.
            const std::string mine_on_b = b.Rpc("getnewaddress", "[]", "b").get_str();
            struct Step {
                int blocks;  // mined on B before looking
                const char* status;
            };
            // The blocks add up: 0, then 1, then 1 + 5 = 6 confirmations, at heights 101, 102 and
            // 107. A payment counts as unconfirmed in this text until it has six, so the middle
            // step still says so.
            const Step steps[] = {{0, "Status: 0/unconfirmed, in memory pool"},
                                  {1, "Status: 1/unconfirmed"},
                                  {5, "Status: 6 confirmations"}};
            int height = 101;
            for (const Step& step : steps) {
                SCOPED_TRACE(step.status);
                if (step.blocks) {
                    b.Rpc("generatetoaddress",
                          "[" + std::to_string(step.blocks) + ", \"" + mine_on_b + "\"]");
                    height += step.blocks;
                }
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        // The height is compared first, so no details window is opened until B's
                        // blocks have arrived. The status is then polled as well, because the
                        // history may catch up a little after the chain.
                        return node.Node().ActiveChainHeight() == height &&
                               DetailsOfRow(*history, id).contains(step.status);
                    },
                    30000))
                    << DetailsOfRow(*history, id).toStdString();
            }

            // Encrypted from the menu: locked afterwards.
            {
                // Both helpers must exist before the menu action, since its dialogs run inside
                // `trigger()`. This one fills in the passphrase dialog, typing the new passphrase
                // twice because the two fields must agree; the message boxes are left to `boxes`.
                ModalAnswer passphrase([](QWidget* modal) {
                    auto* ask = qobject_cast<AskPassphraseDialog*>(modal);
                    ASSERT_TRUE(ask);
                    QTest::keyClicks(ask->form().passEdit2, "pass word");
                    QTest::keyClicks(ask->form().passEdit3, "pass word");
                    QTest::mouseClick(ask->form().buttonBox->button(QDialogButtonBox::Ok),
                                      Qt::LeftButton);
                });
                BoxAnswers boxes({QMessageBox::Yes});
                gui.Action("&Encrypt Wallet...")->trigger();
                EXPECT_TRUE(passphrase.Answered());
                ASSERT_FALSE(boxes.seen.empty());
                EXPECT_EQ(boxes.seen[0].title, "Confirm wallet encryption");
                // The first box asks for confirmation and the last reports success. Only these two
                // are checked, so boxes in between do not break the test.
                EXPECT_EQ(boxes.seen.back().title, "Wallet encrypted");
            }
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return w1->lockState() == WalletEncryptionState::Locked; }, 5000));

            // Sending again: the passphrase is asked once, the payment goes
            // out, the wallet is locked again.
            gui.Action("&Send")->trigger();
            // The same page object as before is used, so this also shows that an open send page
            // goes on working once its wallet is encrypted.
            FillPayment(*page, QString::fromStdString(b.Rpc("getnewaddress", "[]", "b").get_str()),
                        "bob2", "0.25");
            int unlocks = 0;
            {
                DialogAnswers answers({QMessageBox::Yes});
                // Called for the modal windows other than the send question. Anything that is not
                // a passphrase dialog is ignored; each passphrase dialog is counted and answered,
                // so a second request would show up in `unlocks`. Unlocking uses `passEdit1`,
                // while the new passphrase went into the other two fields.
                answers.other = [&](QWidget* modal) {
                    auto* ask = qobject_cast<AskPassphraseDialog*>(modal);
                    if (!ask) return;
                    ++unlocks;
                    EXPECT_EQ(ask->windowTitle(), "Unlock wallet");
                    QTest::keyClicks(ask->form().passEdit1, "pass word");
                    QTest::mouseClick(ask->form().buttonBox->button(QDialogButtonBox::Ok),
                                      Qt::LeftButton);
                };
                // The question and the passphrase request are both handled within this one click,
                // so the counts and the lock state can be checked right after it.
                QTest::mouseClick(page->form()->sendButton, Qt::LeftButton);
                ASSERT_FALSE(answers.seen.empty());
                EXPECT_EQ(answers.seen[0].title, "Confirm send coins");
            }
            EXPECT_EQ(unlocks, 1);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE(InPoolOfB(b, sent[1].ToHex()));
            // The unlock lasted for this one payment only. The icon's tooltip is checked too, so
            // the window has to show the same state as the model.
            EXPECT_EQ(w1->lockState(), WalletEncryptionState::Locked);
            EXPECT_EQ(gui.window.encryptionIcon()->toolTip(),
                      "Wallet is <b>encrypted</b> and currently <b>locked</b>");
        },
        420);
}

}  // namespace
