// Sending through the GUI's send page and coin selection dialog over real
// wallets of the in-process regtest node: a labelled payment reaches the
// memory pool and the address book, an encrypted wallet is unlocked once
// for the send and locked again, the coin summary on real coins, a coin
// locked in the dialog or by RPC, and the peg-in button before and after
// the extension block's activation with a peg-in that reaches the wallet's
// MWEB coins, and a fee bump whose replacement takes the original's place in
// the pool. With a tarnvaled peer (node B): a keyless wallet's unsigned
// draft that B decodes, saved whole and refused by a read-only place; a
// change address of B's used only after the question; after activation an
// MWEB payment and a peg-out, then a plain payment on canonical coins.
// And the main window end to end with node B: a wallet created from the
// File menu, a receive address read back from its QR code, blocks mined to
// it through the console, a labelled payment to B behind the countdown
// followed in the history up to six confirmations mined on B; then the
// wallet encrypted from the menu and a second payment that asks for the
// passphrase once and leaves the wallet locked.
#include <interfaces/coin_control.h>
#include <key_io.h>
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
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
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt_node/gui_node.h>
#include <qt_node/node_b.h>
#include <qt_node/wallet_window.h>
#include <sched.h>
#include <sys/mount.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <wallet/walletdb.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ui_askpassphrasedialog.h"
#include "ui_debugwindow.h"
#include "ui_receivecoinsdialog.h"
#include "ui_receiverequestdialog.h"
#include "ui_sendcoinsdialog.h"
#include "ui_sendcoinsentry.h"

namespace {

using guinode::NewWalletModel;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;
using qttest::DialogAnswers;

UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    UniValue values;
    values.read(params);
    return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
}

std::string NewAddress(InProcessNode& node, const std::string& wallet) {
    return WalletRpc(node, wallet, "getnewaddress").get_str();
}

void Fill(SendCoinsDialog& page, const QString& address, const QString& amount,
          const QString& label) {
    auto* entry = qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
    QTest::keyClicks(entry->form()->payTo, address);
    QTest::keyClicks(entry->form()->addAsLabel, label);
    QTest::keyClicks(entry->form()->payAmount->spinBox(), amount);
}

bool InMempool(InProcessNode& node, const uint256& txid) {
    const UniValue pool = node.Rpc("getrawmempool");
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].get_str() == txid.ToHex()) return true;
    }
    return false;
}

TEST(SendNode, LabelledPaymentThenAnEncryptedWalletUnlockedOnce) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> w1 = NewWalletModel(node, client, "w1");
        std::unique_ptr<WalletModel> b = NewWalletModel(node, client, "b");
        ASSERT_TRUE(w1 && b);
        node.Rpc("generatetoaddress", "[101, \"" + NewAddress(node, "w1") + "\"]");
        SendCoinsDialog page(nullptr);
        page.attachWalletModel(w1.get());
        page.show();
        std::vector<uint256> sent;
        QObject::connect(&page, &SendCoinsDialog::coinsSent,
                         [&](const uint256& txid) { sent.push_back(txid); });

        const std::string bob = NewAddress(node, "b");
        Fill(page, QString::fromStdString(bob), "0.5", "bob");
        {
            DialogAnswers answers({QMessageBox::Yes});
            QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
            ASSERT_EQ(answers.seen.size(), 1u);
            EXPECT_EQ(answers.seen[0].yes_texts,
                      QStringList(
                          {"Send (3) disabled", "Send (2) disabled", "Send (1) disabled", "Send"}));
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(InMempool(node, sent[0]));
        const UniValue labelled = WalletRpc(node, "w1", "getaddressesbylabel", "[\"bob\"]");
        EXPECT_EQ(find_value(find_value(labelled, bob), "purpose").get_str(), "send");
        // Received by b: 0.5.
        const UniValue got = WalletRpc(node, "b", "getreceivedbyaddress", "[\"" + bob + "\", 0]");
        EXPECT_EQ(std::llround(got.get_real() * COIN), COIN / 2);

        // Encrypted and locked: the unlock is asked once, the wallet locked after.
        ASSERT_TRUE(w1->applyEncryption(true, "pw"));
        ASSERT_EQ(w1->lockState(), WalletEncryptionState::Locked);
        int asked = 0;
        QObject::connect(w1.get(), &WalletModel::requireUnlock, [&] {
            ++asked;
            w1->changeLockState(false, "pw");
        });
        QTest::qWait(10);
        Fill(page, QString::fromStdString(NewAddress(node, "b")), "0.25", "bob2");
        {
            DialogAnswers answers({QMessageBox::Yes});
            QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
        }
        EXPECT_EQ(asked, 1);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(InMempool(node, sent[1]));
        EXPECT_EQ(w1->lockState(), WalletEncryptionState::Locked);
        w1.reset();
        b.reset();
    });
}

TEST(SendNode, CoinSummaryAndLocksOnRealCoins) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> w = NewWalletModel(node, client, "w");
        ASSERT_TRUE(w);
        node.Rpc("generatetoaddress", "[101, \"" + NewAddress(node, "w") + "\"]");
        // One witness key coin of its own.
        WalletRpc(node, "w", "sendtoaddress", "[\"" + NewAddress(node, "w") + "\", 3]");
        node.Mine(1);
        const UniValue unspent = WalletRpc(node, "w", "listunspent");
        ASSERT_GE(unspent.size(), 2u);
        const uint256 txid = uint256S(find_value(unspent[0], "txid").get_str());
        const int vout = find_value(unspent[0], "vout").get_int();
        const COutPoint coin(txid, vout);

        CoinControlSettings settings;
        settings.Select(coin);
        CoinControlDialog::recipientAmounts = {COIN / 10};
        CoinControlDialog::subtractFeeFromAmount = false;
        {
            CoinControlDialog dialog(settings, w.get(), nullptr);
            dialog.show();
            EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlQuantity")->text(), "1");
            // 67 + 2 x 34 + 10 + 2 + 1: one witness input, payment and change.
            EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlBytes")->text(),
                      QString::fromUtf8("\u2248148"));
        }
        // Locking by RPC: the dialog shows the coin disabled and unselected.
        const std::string locked =
            "[false, [{\"txid\":\"" + txid.ToHex() + "\",\"vout\":" + std::to_string(vout) + "}]]";
        WalletRpc(node, "w", "lockunspent", locked);
        {
            CoinControlDialog dialog(settings, w.get(), nullptr);
            dialog.show();
            EXPECT_FALSE(settings.IsSelected(coin));
            EXPECT_EQ(dialog.findChild<QLabel*>("labelLocked")->text(), "(1 locked)");
            QTreeWidget* tree = dialog.findChild<QTreeWidget*>("treeWidget");
            int disabled = 0;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                if (tree->topLevelItem(i)->isDisabled()) ++disabled;
            }
            EXPECT_EQ(disabled, 1);
        }
        EXPECT_EQ(WalletRpc(node, "w", "listlockunspent").size(), 1u);
        guinode::SettleNotifications(node);
        w.reset();
    });
}

TEST(SendNode, PegInBeforeAndAfterActivation) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
            OptionsModel options;
            ClientModel client(node.Node(), &options);
            std::unique_ptr<WalletModel> w = NewWalletModel(node, client, "w");
            ASSERT_TRUE(w);
            node.Rpc("generatetoaddress", "[150, \"" + NewAddress(node, "w") + "\"]");
            {
                SendCoinsDialog page(nullptr);
                page.attachWalletModel(w.get());
                EXPECT_FALSE(page.form()->pushButtonMWEBPegIn->isEnabled());
                EXPECT_EQ(page.form()->pushButtonMWEBPegIn->toolTip(),
                          "Pegin is not available until MWEB activation");
            }
            node.Mine(440 - 150);
            ASSERT_TRUE(node.Node().IsMwebActive());
            SendCoinsDialog page(nullptr);
            page.attachWalletModel(w.get());
            page.show();
            ASSERT_TRUE(page.form()->pushButtonMWEBPegIn->isEnabled());
            page.form()->pushButtonMWEBPegIn->click();
            auto* entry = qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
            EXPECT_TRUE(entry->form()->payTo->text().startsWith("Peg-In: "));
            QTest::keyClicks(entry->form()->payAmount->spinBox(), "2");
            std::vector<uint256> sent;
            QObject::connect(&page, &SendCoinsDialog::coinsSent,
                             [&](const uint256& txid) { sent.push_back(txid); });
            QSignalSpy messages(&page, &SendCoinsDialog::message);
            {
                DialogAnswers answers({QMessageBox::Yes});
                QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
            }
            for (int i = 0; i < messages.count(); ++i) {
                ADD_FAILURE() << messages[i][1].toString().toStdString();
            }
            ASSERT_EQ(sent.size(), 1u);
            node.Mine(1);
            // The pegged coins are the wallet's MWEB coins now.
            bool mweb_coin = false;
            for (const auto& [dest, coins] : w->walletInterface().coinsByAddress()) {
                for (const auto& [ref, info] : coins) {
                    if (std::holds_alternative<mw::Hash>(ref) && info.amount == 2 * COIN)
                        mweb_coin = true;
                }
            }
            EXPECT_TRUE(mweb_coin);
            guinode::SettleNotifications(node);
            w.reset();
        },
        300);
}

}  // namespace

namespace {

TEST(SendNode, FeeBumpReplacesTheTransactionInThePool) {
    ScratchDir dir;
    RunGuiChild([&] {
        // The pool takes replacements only when told to.
        InProcessNode node(dir.Path(), {"-mempoolreplacement=1"});
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> w = NewWalletModel(node, client, "w");
        ASSERT_TRUE(w);
        node.Rpc("generatetoaddress", "[101, \"" + NewAddress(node, "w") + "\"]");
        // A replaceable payment.
        const uint256 txid =
            uint256S(WalletRpc(node, "w", "sendtoaddress",
                               "[\"" + NewAddress(node, "w") + "\", 1, \"\", \"\", false, true]")
                         .get_str());
        ASSERT_TRUE(InMempool(node, txid));
        uint256 bumped;
        {
            DialogAnswers answers({QMessageBox::Yes});
            ASSERT_TRUE(w->raiseTransactionFee(txid, bumped));
            ASSERT_EQ(answers.seen.size(), 1u);
            EXPECT_EQ(answers.seen[0].title, "Confirm fee bump");
            EXPECT_TRUE(answers.seen[0].text.contains("Current fee:"));
        }
        EXPECT_FALSE(bumped.IsNull());
        EXPECT_TRUE(QTest::qWaitFor([&] { return InMempool(node, bumped); }, 10000))
            << node.Rpc("testmempoolaccept",
                        "[[\"" +
                            find_value(WalletRpc(node, "w", "gettransaction",
                                                 "[\"" + bumped.ToHex() + "\"]"),
                                       "hex")
                                .get_str() +
                            "\"]]")
                   .write();
        EXPECT_FALSE(InMempool(node, txid));
        guinode::SettleNotifications(node);
        w.reset();
    });
}

}  // namespace

namespace {

using guinode::NodeB;
using guinode::NodeRpc;
using guinode::WalletWindow;
using qttest::BoxAnswers;

// One payment through a fresh send page over `model`, confirmed with Yes;
// the id sent, or null (with the page's messages as failures).
uint256 SendFromPage(WalletModel& model, const QString& address, const QString& amount,
                     const QString& label,
                     const std::function<void(SendCoinsDialog&)>& before = {}) {
    SendCoinsDialog page(nullptr);
    page.attachWalletModel(&model);
    page.show();
    if (before) before(page);
    Fill(page, address, amount, label);
    uint256 sent;
    QObject::connect(&page, &SendCoinsDialog::coinsSent, [&](const uint256& txid) { sent = txid; });
    QSignalSpy messages(&page, &SendCoinsDialog::message);
    {
        DialogAnswers answers({QMessageBox::Yes});
        QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
    }
    for (int i = 0; i < messages.count(); ++i)
        ADD_FAILURE() << messages[i][1].toString().toStdString();
    return sent;
}

// The decoded transaction `txid` of wallet `wallet`.
UniValue DecodedTx(InProcessNode& node, const std::string& wallet, const uint256& txid) {
    const UniValue tx = NodeRpc(node, "gettransaction", "[\"" + txid.ToHex() + "\"]", wallet);
    return NodeRpc(node, "decoderawtransaction", "[\"" + find_value(tx, "hex").get_str() + "\"]");
}

// The address each transparent output of a decoded transaction pays.
std::multiset<std::string> PaidAddresses(const UniValue& decoded) {
    std::multiset<std::string> paid;
    const UniValue& outputs = find_value(decoded, "vout");
    for (size_t i = 0; i < outputs.size(); ++i) {
        const UniValue& script = find_value(outputs[i], "scriptPubKey");
        // One address, or a list of them for a script that names several.
        const UniValue& address = find_value(script, "address");
        if (address.isStr()) paid.insert(address.get_str());
        const UniValue& addresses = find_value(script, "addresses");
        for (size_t j = 0; j < addresses.size(); ++j) paid.insert(addresses[j].get_str());
    }
    return paid;
}

// One node and node B for the cases below: B's wallet "b" with a key that
// the keyless wallet "watch" watches (and whose coins it drafts with), and
// the wallet "w" with mature coins of its own.
TEST(SendNode, WithNodeBKeylessDraftForeignChangeMwebPaymentPegOutAndCanonicalAgain) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            // A mount namespace of its own for a read-only place.
            const bool mounts = unshare(CLONE_NEWNS) == 0 &&
                                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            InProcessNode node(dir.Path(), {"-fallbackfee=0.0002"});
            ASSERT_TRUE(node.Start());
            NodeB b(node.Port());
            ASSERT_TRUE(b.WaitReady());
            b.Rpc("createwallet", R"(["b"])");
            OptionsModel options;
            options.setData(options.index(OptionsModel::CoinControlFeatures), true);
            options.setData(options.index(OptionsModel::MWEBFeatures), true);
            ClientModel client(node.Node(), &options);
            std::unique_ptr<WalletModel> w = NewWalletModel(node, client, "w");
            std::unique_ptr<WalletModel> watch =
                NewWalletModel(node, client, "watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            ASSERT_TRUE(w && watch);
            std::set<std::string> handed_out;  // w's addresses given by getnewaddress
            const auto new_w = [&](const std::string& type = "bech32") {
                const std::string address =
                    NodeRpc(node, "getnewaddress", "[\"\", \"" + type + "\"]", "w").get_str();
                handed_out.insert(address);
                return address;
            };
            const auto new_b = [&](const std::string& type = "bech32") {
                return b.Rpc("getnewaddress", "[\"\", \"" + type + "\"]", "b").get_str();
            };
            const std::string funded = new_b();
            const std::string pubkey =
                find_value(b.Rpc("getaddressinfo", "[\"" + funded + "\"]", "b"), "pubkey")
                    .get_str();
            NodeRpc(node, "importpubkey", "[\"" + pubkey + "\", \"\", false]", "watch");
            NodeRpc(node, "generatetoaddress", "[10, \"" + new_w() + "\"]");
            NodeRpc(node, "generatetoaddress", "[101, \"" + funded + "\"]");
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return watch->walletInterface().balanceSummary().watch_trusted > 0 &&
                           w->walletInterface().balanceSummary().trusted > 0;
                },
                20000));

            // Keyless: the watched balance, an unsigned draft that B
            // decodes, the file holding exactly its bytes.
            {
                SCOPED_TRACE("keyless");
                SendCoinsDialog page(nullptr);
                page.attachWalletModel(watch.get());
                page.show();
                EXPECT_EQ(page.form()->labelBalanceName->text(), "Watch-only balance:");
                EXPECT_EQ(page.form()->sendButton->text(), "Cr&eate Unsigned");
                const std::string bob = new_b();
                QTemporaryDir out;
                const QString path = out.filePath("bob.psbt");
                const QString read_only = out.filePath("ro");
                QDir().mkpath(read_only);
                // Taken away again before the folder goes.
                struct Unmount {
                    std::string path;
                    ~Unmount() {
                        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
                    }
                } unmount;
                if (mounts) {
                    ASSERT_EQ(
                        mount("none", read_only.toUtf8().constData(), "tmpfs", MS_RDONLY, nullptr),
                        0);
                    unmount.path = read_only.toStdString();
                } else {
                    QFile::setPermissions(read_only,
                                          QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                }
                struct Row {
                    QString target;
                    const char* message_title;
                };
                const Row rows[] = {{path, "PSBT saved"},
                                    {read_only + "/bob.psbt", "Save Transaction Data"}};
                std::vector<std::string> clipped;  // the clipboard after each
                for (const Row& row : rows) {
                    SCOPED_TRACE(row.target.toStdString());
                    // Without keys the wallet makes no change address: the
                    // change goes back to the watched one.
                    QTest::mouseClick(page.form()->checkBoxCoinControlChange, Qt::LeftButton);
                    {
                        BoxAnswers boxes({QMessageBox::Yes});
                        QTest::keyClicks(page.form()->lineEditCoinControlChange,
                                         QString::fromStdString(funded));
                    }
                    Fill(page, QString::fromStdString(bob), "0.5", "bob");
                    QString suggested;
                    QSignalSpy messages(&page, &SendCoinsDialog::message);
                    {
                        DialogAnswers answers({QMessageBox::Yes, QMessageBox::Save});
                        answers.other = [&](QWidget* modal) {
                            auto* name = modal->findChild<QLineEdit*>("fileNameEdit");
                            ASSERT_NE(name, nullptr);
                            suggested = name->text();
                            // Set, not typed: typed, the name completer's
                            // popup would take the Return on X.
                            name->setText(row.target);
                            QTest::keyClick(name, Qt::Key_Return);
                        };
                        QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
                        for (int i = 0; i < messages.count(); ++i)
                            if (messages[i][0] != "PSBT saved" &&
                                messages[i][0] != "Save Transaction Data")
                                ADD_FAILURE() << messages[i][1].toString().toStdString();
                        ASSERT_EQ(answers.seen.size(), 2u);
                        EXPECT_EQ(answers.seen[0].title, "Confirm transaction proposal");
                        EXPECT_EQ(answers.seen[0].yes_texts.back(), "Create Unsigned");
                        EXPECT_EQ(answers.seen[1].text, "Unsigned Transaction");
                    }
                    EXPECT_EQ(suggested, "bob-0.50000000 TARNV.psbt");
                    ASSERT_EQ(messages.count(), 1);
                    EXPECT_EQ(messages[0][0].toString(), row.message_title);
                    clipped.push_back(QApplication::clipboard()->text().toStdString());
                }
                EXPECT_FALSE(QFile::exists(read_only + "/bob.psbt"));
                // The saved draft: B decodes it, the file holds its bytes.
                const std::string& base64 = clipped[0];
                const UniValue decoded = b.Rpc("decodepsbt", "[\"" + base64 + "\"]");
                EXPECT_EQ(PaidAddresses(find_value(decoded, "tx")),
                          (std::multiset<std::string>{bob, funded}));
                bool invalid = true;
                const std::vector<unsigned char> bytes = FromBase64Bytes(base64.c_str(), &invalid);
                ASSERT_FALSE(invalid);
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::ReadOnly));
                const QByteArray saved = file.readAll();
                EXPECT_EQ(std::vector<unsigned char>(saved.begin(), saved.end()), bytes);
                // A draft only: nothing went out.
                EXPECT_EQ(find_value(node.Rpc("getmempoolinfo"), "size").get_int(), 0);
            }

            // A change address of B's: asked first; Cancel empties the field,
            // Yes keeps it and the change goes there. One of w's own is taken
            // without a question, with its label.
            {
                SCOPED_TRACE("custom change");
                const std::string mine =
                    NodeRpc(node, "getnewaddress", R"(["my change", "bech32"])", "w").get_str();
                handed_out.insert(mine);
                const std::string foreign = new_b();
                const std::string carol = new_b();
                const uint256 txid = SendFromPage(
                    *w, QString::fromStdString(carol), "1", "carol", [&](SendCoinsDialog& page) {
                        Ui::SendCoinsDialog& ui = *page.form();
                        QTest::mouseClick(ui.checkBoxCoinControlChange, Qt::LeftButton);
                        ASSERT_TRUE(ui.lineEditCoinControlChange->isEnabled());
                        {
                            BoxAnswers boxes({});
                            QTest::keyClicks(ui.lineEditCoinControlChange,
                                             QString::fromStdString(mine));
                            EXPECT_TRUE(boxes.seen.empty());
                            EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "my change");
                        }
                        ui.lineEditCoinControlChange->clear();
                        const struct {
                            QMessageBox::StandardButton answer;
                            const char* field;
                            const char* label;
                        } answers[] = {
                            {QMessageBox::Cancel, "", ""},
                            {QMessageBox::Yes, foreign.c_str(), "Warning: Unknown change address"}};
                        for (const auto& step : answers) {
                            BoxAnswers boxes({step.answer});
                            QTest::keyClicks(ui.lineEditCoinControlChange,
                                             QString::fromStdString(foreign));
                            ASSERT_EQ(boxes.seen.size(), 1u);
                            EXPECT_EQ(boxes.seen[0].title, "Confirm custom change address");
                            EXPECT_EQ(boxes.seen[0].text,
                                      "The address you selected for change is not part of this "
                                      "wallet. Any or all funds in your wallet may be sent to "
                                      "this address. Are you sure?");
                            EXPECT_EQ(ui.lineEditCoinControlChange->text(), step.field);
                            EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), step.label);
                        }
                    });
                ASSERT_FALSE(txid.IsNull());
                EXPECT_TRUE(b.InPool(txid.ToHex()));
                const std::multiset<std::string> paid = PaidAddresses(DecodedTx(node, "w", txid));
                EXPECT_EQ(paid, (std::multiset<std::string>{carol, foreign}));
            }

            // The extension block's activation.
            node.Mine(440 - node.Node().ActiveChainHeight());
            ASSERT_TRUE(node.Node().IsMwebActive());
            NodeRpc(node, "sendtoaddress", "[\"" + new_w("mweb") + "\", 5]", "w");
            node.Mine(1);
            const int height = node.Node().ActiveChainHeight();
            ASSERT_TRUE(NodeB::WaitFor([&] { return b.Rpc("getblockcount").get_int() == height; }));

            // An MWEB payment to B's stealth address reaches B.
            {
                SCOPED_TRACE("MWEB payment");
                const std::string hidden = new_b("mweb");
                const uint256 txid =
                    SendFromPage(*w, QString::fromStdString(hidden), "1", "hidden");
                ASSERT_FALSE(txid.IsNull());
                EXPECT_TRUE(b.InPool(txid.ToHex()));
                node.Mine(1);
            }

            // A peg-out pays an address of the wallet's own, reserved for it
            // (none handed out before), outside the extension block.
            {
                SCOPED_TRACE("peg-out");
                SendCoinsDialog page(nullptr);
                page.attachWalletModel(w.get());
                page.show();
                ASSERT_TRUE(page.form()->pushButtonMWEBPegOut->isVisible());
                QTest::mouseClick(page.form()->pushButtonMWEBPegOut, Qt::LeftButton);
                auto* entry =
                    qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
                EXPECT_EQ(entry->form()->payTo->text(), "Peg-Out Address");
                QTest::keyClicks(entry->form()->payAmount->spinBox(), "0.5");
                uint256 txid;
                QObject::connect(&page, &SendCoinsDialog::coinsSent,
                                 [&](const uint256& id) { txid = id; });
                {
                    DialogAnswers answers({QMessageBox::Yes});
                    QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
                }
                ASSERT_FALSE(txid.IsNull());
                EXPECT_TRUE(b.InPool(txid.ToHex()));
                node.Mine(1);
                std::vector<std::string> received;
                const UniValue listed = NodeRpc(node, "listtransactions", R"(["*", 1000])", "w");
                for (size_t i = 0; i < listed.size(); ++i) {
                    if (find_value(listed[i], "txid").get_str() == txid.ToHex() &&
                        find_value(listed[i], "category").get_str() == "receive") {
                        received.push_back(find_value(listed[i], "address").get_str());
                        EXPECT_EQ(std::llround(find_value(listed[i], "amount").get_real() * COIN),
                                  COIN / 2);
                    }
                }
                ASSERT_EQ(received.size(), 1u) << listed.write(1);
                const CTxDestination dest = AddressTextToDestination(received[0]);
                EXPECT_FALSE(std::holds_alternative<StealthAddress>(dest)) << received[0];
                EXPECT_TRUE(IsValidDestination(dest)) << received[0];
                EXPECT_EQ(handed_out.count(received[0]), 0u) << received[0];
                EXPECT_TRUE(
                    find_value(NodeRpc(node, "getaddressinfo", "[\"" + received[0] + "\"]", "w"),
                               "ismine")
                        .get_bool());

                // The next plain payment, larger than the MWEB coins left,
                // may take canonical coins again.
                const std::string dave = new_b();
                Fill(page, QString::fromStdString(dave), "20", "dave");
                txid = uint256();
                QSignalSpy messages(&page, &SendCoinsDialog::message);
                {
                    DialogAnswers answers({QMessageBox::Yes});
                    QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
                }
                for (int i = 0; i < messages.count(); ++i)
                    ADD_FAILURE() << messages[i][1].toString().toStdString();
                ASSERT_FALSE(txid.IsNull());
                EXPECT_TRUE(b.InPool(txid.ToHex()));
                const UniValue decoded = DecodedTx(node, "w", txid);
                EXPECT_GE(find_value(decoded, "vin").size(), 1u);
                EXPECT_EQ(PaidAddresses(decoded).count(dave), 1u);
            }
            guinode::SettleNotifications(node);
            w.reset();
            watch.reset();
        },
        420);
}

// The status part of the details that a double click on the history row of
// `txid` opens; empty when there is no such row.
QString DetailsOfRow(TransactionView& history, const QString& txid) {
    QTableView* table = history.tableView();
    QAbstractItemModel* rows = table->model();
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row, 0);
        if (index.data(TransactionTableModel::TxIdRole).toString() != txid) continue;
        table->scrollTo(index);
        const QPoint cell = table->visualRect(rows->index(row, 2)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
        QString text;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<TransactionDescDialog*>(top);
            if (!dialog || !dialog->isVisible()) continue;
            text = dialog->findChild<QTextEdit*>("detailText")->toPlainText();
            dialog->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return text;
    }
    return {};
}

TEST(SendNode, MainWindowEndToEnd) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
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
            const QString zbar = QStandardPaths::findExecutable("zbarimg");
            ASSERT_FALSE(zbar.isEmpty()) << "zbarimg (zbar-tools) is needed";
            QProcess reader;
            reader.start(zbar, {"--raw", "-q", png});
            ASSERT_TRUE(reader.waitForFinished(30000));
            const QString uri = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
            ASSERT_EQ(uri, "tarnvale:" + shown.toUpper() + "?label=mining");
            const QString address = uri.mid(9, uri.indexOf('?') - 9).toLower();
            request->close();

            // 101 blocks to it, typed into the console.
            gui.Action("Node window")->trigger();
            RPCConsole& console = *gui.window.rpcConsole();
            QTest::keyClicks(console.form().lineEdit, "generatetoaddress 101 " + address);
            QTest::keyClick(console.form().lineEdit, Qt::Key_Return);
            ASSERT_TRUE(QTest::qWaitFor([&] { return w1->cachedBalances().trusted > 0; }, 60000))
                << console.form().messagesWidget->toPlainText().toStdString();
            console.hide();
            ASSERT_TRUE(NodeB::WaitFor([&] { return b.Rpc("getblockcount").get_int() == 101; }));

            // 0.5 to B's address labelled "bob": the question counts down.
            gui.Action("&Send")->trigger();
            auto* page = qobject_cast<SendCoinsDialog*>(view->sendPage());
            ASSERT_TRUE(page && page->isVisible());
            std::vector<uint256> sent;
            QObject::connect(page, &SendCoinsDialog::coinsSent,
                             [&](const uint256& txid) { sent.push_back(txid); });
            const std::string bob = b.Rpc("getnewaddress", "[]", "b").get_str();
            Fill(*page, QString::fromStdString(bob), "0.5", "bob");
            {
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
            EXPECT_TRUE(b.InPool(txid));
            const UniValue labelled = NodeRpc(node, "getaddressesbylabel", R"(["bob"])", "w1");
            EXPECT_EQ(find_value(find_value(labelled, bob), "purpose").get_str(), "send");

            // The history follows it: in the pool, one block on B, six.
            gui.Action("&Transactions")->trigger();
            auto* history = view->transactionsPage()->findChild<TransactionView*>();
            ASSERT_TRUE(history);
            const QString id = QString::fromStdString(txid);
            const std::string mine_on_b = b.Rpc("getnewaddress", "[]", "b").get_str();
            struct Step {
                int blocks;  // mined on B before looking
                const char* status;
            };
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
                        return node.Node().ActiveChainHeight() == height &&
                               DetailsOfRow(*history, id).contains(step.status);
                    },
                    30000))
                    << DetailsOfRow(*history, id).toStdString();
            }

            // Encrypted from the menu: locked afterwards.
            {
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
                EXPECT_EQ(boxes.seen.back().title, "Wallet encrypted");
            }
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return w1->lockState() == WalletEncryptionState::Locked; }, 5000));

            // Sending again: the passphrase is asked once, the payment goes
            // out, the wallet is locked again.
            gui.Action("&Send")->trigger();
            Fill(*page, QString::fromStdString(b.Rpc("getnewaddress", "[]", "b").get_str()), "0.25",
                 "bob2");
            int unlocks = 0;
            {
                DialogAnswers answers({QMessageBox::Yes});
                answers.other = [&](QWidget* modal) {
                    auto* ask = qobject_cast<AskPassphraseDialog*>(modal);
                    if (!ask) return;
                    ++unlocks;
                    EXPECT_EQ(ask->windowTitle(), "Unlock wallet");
                    QTest::keyClicks(ask->form().passEdit1, "pass word");
                    QTest::mouseClick(ask->form().buttonBox->button(QDialogButtonBox::Ok),
                                      Qt::LeftButton);
                };
                QTest::mouseClick(page->form()->sendButton, Qt::LeftButton);
                ASSERT_FALSE(answers.seen.empty());
                EXPECT_EQ(answers.seen[0].title, "Confirm send coins");
            }
            EXPECT_EQ(unlocks, 1);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE(b.InPool(sent[1].ToHex()));
            EXPECT_EQ(w1->lockState(), WalletEncryptionState::Locked);
            EXPECT_EQ(gui.window.encryptionIcon()->toolTip(),
                      "Wallet is <b>encrypted</b> and currently <b>locked</b>");
            guinode::SettleNotifications(node);
        },
        420);
}

}  // namespace
