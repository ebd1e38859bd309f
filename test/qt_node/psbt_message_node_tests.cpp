// The PSBT and message dialogs over real wallets of the in-process node and
// a tarnvaled peer (node B) reached over loopback RPC: a draft of a keyless
// watch-only wallet signed by B's wallet and broadcast from the dialog
// reaches B's pool; the state line and the sign outcomes for PSBTs the
// node's wallets made (unknown inputs, a keyless wallet, keys elsewhere,
// two of three inputs, all inputs); the fee ceiling; and message
// signatures that the RPC commands and the dialog accept from each other,
// with the unlock asked once and the wallet locked again.
#include <key_io.h>
#include <lib/child_process.h>
#include <lib/http_client.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>
#include <qt_node/node_b.h>
#include <util/scratch_dir.h>
#include <wallet/walletdb.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "ui_psbtoperationsdialog.h"
#include "ui_signverifymessagedialog.h"

namespace {

using guinode::NewWalletModel;
using guinode::NodeB;
using guinode::NodeRpc;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;

// `params` is the text of a JSON array, and without it the call goes out with the empty array. The
// wallet name is handed on last, so a call meant for the node itself uses NodeRpc() directly and
// leaves it out.
UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    return NodeRpc(node, method, params, wallet);
}

// Nothing is escaped, so `text` must hold no quote or backslash. The addresses, hex keys,
// transaction ids and base64 strings passed below meet that.
std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// A string that does not decode fails the expectation but does not stop the caller: the PSBT comes
// back as the decoder left it, and the dialog checks that follow run on that.
PartiallySignedTx Decode(const std::string& base64) {
    PartiallySignedTx psbt;
    std::string error;
    EXPECT_TRUE(DecodePsbtBase64(psbt, base64, error)) << error;
    return psbt;
}

// Holds the dialog together with a shortcut to its widgets. `dialog` must stay declared before
// `ui`, because members are initialised in the order of declaration and `ui` is bound to what
// dialog.form() returns.
struct Dialog {
    explicit Dialog(WalletModel& model, ClientModel& client, const std::string& base64)
        : dialog(nullptr, &model, &client), ui(dialog.form()) {
        // The PSBT is loaded within the constructor, so the status line and the buttons can be
        // checked as soon as the object exists.
        dialog.loadPsbt(Decode(base64));
    }
    QString Status() const { return ui.statusBar->text(); }
    QString Colour() const { return ui.statusBar->styleSheet(); }
    PSBTOperationsDialog dialog;
    Ui::PSBTOperationsDialog& ui;
};

// These are compared with styleSheet() as whole strings, so a change of a single space in the
// dialog's style would fail the colour checks.
const char* const GREEN = "QLabel { background-color : lightgreen }";
const char* const ORANGE = "QLabel { background-color : orange }";
const char* const RED = "QLabel { background-color : red }";

// The body runs in a lambda, so a failed ASSERT leaves just that lambda. The scratch directory is
// declared outside it and so outlives the node that works in it.
TEST(PsbtNode, KeylessDraftSignedOnNodeBAndBroadcastFromTheDialog) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            // The chain of this test holds nothing but freshly mined blocks, which give a fee
            // estimate nothing to go by. The fallback rate lets walletcreatefundedpsbt fund the
            // draft all the same.
            InProcessNode node(dir.Path(), {"-fallbackfee=0.0002"});
            ASSERT_TRUE(node.Start());
            // Node B is built from the port of the first node, so the first node has to be started
            // before this line. Being declared later, B is also destroyed before it.
            NodeB b(node.Port());
            ASSERT_TRUE(b.WaitReady());
            ClientModel client(node.Node(), nullptr);
            std::unique_ptr<WalletModel> watch =
                NewWalletModel(node, client, "watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            ASSERT_TRUE(watch);
            b.Rpc("createwallet", R"(["b"])");
            // Node B's wallet owns this address and thus the private key. The watching wallet is
            // given just the public key below, which is enough to build a spend but not to sign
            // it.
            const std::string funded = b.Rpc("getnewaddress", R"(["", "bech32"])", "b").get_str();
            const std::string pubkey =
                find_value(b.Rpc("getaddressinfo", "[" + Quote(funded) + "]", "b"), "pubkey")
                    .get_str();
            // The last parameter, false, turns the rescan off. That works because the import comes
            // before the blocks are mined: the wallet sees the outputs as they arrive. Mined
            // first, they would be missed.
            WalletRpc(node, "watch", "importpubkey", "[" + Quote(pubkey) + ", \"\", false]");
            // A coinbase output can be spent after 100 further blocks. With the tip at 101, the
            // one from block 1 has 101 confirmations and is the single mature output, so the draft
            // has exactly one to spend.
            NodeRpc(node, "generatetoaddress", "[101, " + Quote(funded) + "]");
            // Blocks reach B over the network some time after they are mined. Without the wait,
            // B's pool could be offered a spend of an output it has not seen yet.
            ASSERT_TRUE(NodeB::WaitFor([&] { return b.Rpc("getblockcount").get_int() == 101; }));

            const std::string to = b.Rpc("getnewaddress", R"(["", "bech32"])", "b").get_str();
            // The empty input list leaves the choice of inputs to the wallet. The change is sent
            // back to the funded address by name, so the keyless wallet is not asked for a change
            // address of its own.
            const std::string draft =
                find_value(WalletRpc(node, "watch", "walletcreatefundedpsbt",
                                     "[[], [{" + Quote(to) +
                                         ": 1.5}], 0, {\"changeAddress\": " + Quote(funded) + "}]"),
                           "psbt")
                    .get_str();
            const UniValue processed = b.Rpc("walletprocesspsbt", "[" + Quote(draft) + "]", "b");
            // `complete` is true because the mature output chosen as input belongs to B's key, so
            // one pass through B's wallet supplies every signature needed.
            ASSERT_TRUE(find_value(processed, "complete").get_bool());

            // As File -> "Load PSBT from clipboard..." takes it.
            QGuiApplication::clipboard()->setText(
                QString::fromStdString(find_value(processed, "psbt").get_str()));
            // The dialog works on the keyless wallet. It can still broadcast, since a complete
            // PSBT needs nothing more from a wallet, while Sign stays disabled.
            Dialog d(*watch, client, QGuiApplication::clipboard()->text().toStdString());
            EXPECT_EQ(d.Status(), "Transaction is fully signed and ready for broadcast.");
            EXPECT_EQ(d.Colour(), GREEN);
            EXPECT_FALSE(d.ui.signTransactionButton->isEnabled());
            // This has to be fatal: a click on a disabled button does nothing, and the checks
            // below would then report a wrong status text instead of the cause.
            ASSERT_TRUE(d.ui.broadcastTransactionButton->isEnabled());
            QTest::mouseClick(d.ui.broadcastTransactionButton, Qt::LeftButton);
            const QString prefix = "Transaction broadcast successfully! Transaction ID: ";
            ASSERT_TRUE(d.Status().startsWith(prefix)) << d.Status().toStdString();
            // What follows the prefix is the id alone, 32 bytes written as 64 hex digits. It is
            // used as it stands to look the transaction up on B.
            const std::string txid = d.Status().mid(prefix.size()).toStdString();
            EXPECT_EQ(txid.size(), 64u);
            EXPECT_TRUE(NodeB::WaitFor(
                [&] {
                    // The command throws while the transaction is not in the pool, and that is
                    // read as "not yet". Another std::exception from the call is read the same
                    // way, so a lost connection would also show up as a time-out.
                    try {
                        b.Rpc("getmempoolentry", "[" + Quote(txid) + "]");
                        return true;
                    } catch (const std::exception&) {
                        return false;
                    }
                },
                NodeB::RELAY_SECONDS));

            // Messages between B's commands and the dialog.
            const std::string legacy = b.Rpc("getnewaddress", R"(["", "legacy"])", "b").get_str();
            // Message signing works with key-hash addresses, hence the "legacy" type asked for
            // above; a bech32 address would be refused.
            const std::string rpc_signature =
                b.Rpc("signmessage", "[" + Quote(legacy) + ", \"from B\"]", "b").get_str();
            // No wallet model is attached here. Checking a signature takes only the address, the
            // message and the signature, none of which needs a wallet.
            SignVerifyMessageDialog message(nullptr, nullptr);
            Ui::SignVerifyMessageDialog& ui = message.form();
            message.showVerifyTab(false);
            QTest::keyClicks(ui.addressIn_VM, QString::fromStdString(legacy));
            ui.messageIn_VM->setPlainText("from B");
            QTest::keyClicks(ui.signatureIn_VM, QString::fromStdString(rpc_signature));
            QTest::mouseClick(ui.verifyMessageButton_VM, Qt::LeftButton);
            // The label returns its raw text, so the markup around the sentence is part of the
            // comparison.
            EXPECT_EQ(ui.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");

            std::unique_ptr<WalletModel> signer = NewWalletModel(node, client, "signer");
            ASSERT_TRUE(signer);
            const std::string mine =
                WalletRpc(node, "signer", "getnewaddress", R"(["", "legacy"])").get_str();
            SignVerifyMessageDialog sign(nullptr, nullptr);
            sign.setModel(signer.get());
            QTest::keyClicks(sign.form().addressIn_SM, QString::fromStdString(mine));
            sign.form().messageIn_SM->setPlainText("from the GUI");
            QTest::mouseClick(sign.form().signMessageButton_SM, Qt::LeftButton);
            ASSERT_EQ(sign.form().statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
            const std::string gui_signature = sign.form().signatureOut_SM->text().toStdString();
            // B knows nothing of the "signer" wallet. The public key is recovered from the
            // signature and compared with the address, which is why the command is sent without a
            // wallet name.
            EXPECT_TRUE(b.Rpc("verifymessage", "[" + Quote(mine) + ", " + Quote(gui_signature) +
                                                   ", \"from the GUI\"]")
                            .get_bool());
            // The same signature with one character added to the message must fail. It shows that
            // the success above depended on the text.
            EXPECT_FALSE(b.Rpc("verifymessage", "[" + Quote(mine) + ", " + Quote(gui_signature) +
                                                    ", \"from the GUI!\"]")
                             .get_bool());
            signer.reset();
            watch.reset();
        },
        420);
}

// The first unspent output of `wallet` at `address`: "txid", vout, amount.
UniValue UnspentAt(InProcessNode& node, const std::string& wallet, const std::string& address,
                   size_t which = 0) {
    // The range starts at 1 confirmation, which leaves out unconfirmed outputs, and the address
    // filter keeps other outputs of the wallet away. A `which` past the end fails the expectation,
    // and the caller gets a null value in which no field is found.
    const UniValue list =
        WalletRpc(node, wallet, "listunspent", "[1, 9999999, [" + Quote(address) + "]]");
    EXPECT_GT(list.size(), which);
    return list[which];
}

// Builds one entry of createpsbt's input list. The output index is written as a bare number, for
// example {"txid": "ab...", "vout": 0}; in quotes it would be the wrong JSON type.
std::string Input(const UniValue& utxo) {
    return "{\"txid\": " + Quote(find_value(utxo, "txid").get_str()) +
           ", \"vout\": " + std::to_string(find_value(utxo, "vout").get_int()) + "}";
}

TEST(PsbtNode, StatesSignOutcomesAndTheFeeCeiling) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path(), {"-fallbackfee=0.0002"});
            ASSERT_TRUE(node.Start());
            ClientModel client(node.Node(), nullptr);
            std::unique_ptr<WalletModel> signer = NewWalletModel(node, client, "signer");
            std::unique_ptr<WalletModel> keyless =
                NewWalletModel(node, client, "keyless", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            std::unique_ptr<WalletModel> other = NewWalletModel(node, client, "other");
            ASSERT_TRUE(signer && keyless && other);
            const std::string s =
                WalletRpc(node, "signer", "getnewaddress", R"(["", "bech32"])").get_str();
            const std::string o =
                WalletRpc(node, "other", "getnewaddress", R"(["", "bech32"])").get_str();
            const std::string pubkey =
                find_value(WalletRpc(node, "signer", "getaddressinfo", "[" + Quote(s) + "]"),
                           "pubkey")
                    .get_str();
            // As in the test above, the key is imported without a rescan and therefore before the
            // first block. The keyless wallet then watches the same outputs that the signer can
            // spend.
            WalletRpc(node, "keyless", "importpubkey", "[" + Quote(pubkey) + ", \"\", false]");
            // Blocks 1 and 2 pay the signer and block 3 pays the other wallet. With 100 more the
            // tip is at 103, where block 3's output has 101 confirmations and is the last of the
            // three to mature.
            NodeRpc(node, "generatetoaddress", "[2, " + Quote(s) + "]");
            NodeRpc(node, "generatetoaddress", "[1, " + Quote(o) + "]");
            node.Mine(100);
            // Wallets take in blocks in the background, so the test polls until the output
            // appears. qWaitFor also keeps the event loop running meanwhile, which a plain sleep
            // would not.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return WalletRpc(node, "other", "listunspent").size() == 1; }, 20000));
            const UniValue s0 = UnspentAt(node, "signer", s, 0);
            const UniValue s1 = UnspentAt(node, "signer", s, 1);
            const UniValue o0 = UnspentAt(node, "other", o, 0);
            // The amount arrives as a floating-point number of coins. Rounding guards against a
            // product just under the whole number, which a cast would cut by one unit. The sum of
            // 3 * coinbase further down relies on the three outputs having equal value.
            const CAmount coinbase = std::llround(find_value(s0, "amount").get_real() * COIN);
            // Writes an amount with exactly eight decimals without going through floating point.
            // For 100000005 the quotient is 1 and the remainder "5", padded with seven zeros to
            // "1.00000005". The value must not be negative, or the remainder would bring its own
            // minus sign.
            auto amount = [](CAmount value) {
                return std::to_string(value / COIN) + "." + [&] {
                    std::string f = std::to_string(value % COIN);
                    return std::string(8 - f.size(), '0') + f;
                }();
            };

            // Spent outputs that nobody knows.
            const std::string unknown = NodeRpc(node, "createpsbt",
                                                "[[{\"txid\": \"" + std::string(64, 'a') +
                                                    "\", \"vout\": 0}], [{" + Quote(s) + ": 1}]]")
                                            .get_str();
            {
                Dialog d(*signer, client, unknown);
                EXPECT_EQ(d.Status(), "Transaction is missing some information about inputs.");
                EXPECT_EQ(d.Colour(), ORANGE);
                // createpsbt does not look its inputs up, so the made-up id is accepted. Without
                // the value of the spent output the fee, inputs minus outputs, cannot be worked
                // out, and the description says so.
                EXPECT_TRUE(d.ui.transactionDescription->toPlainText().contains(
                    "* Unable to calculate transaction fee or total transaction amount."));
            }

            // One unsigned draft serves four dialogs: the keyless wallet, the other wallet, the
            // signer, and the signer again once locked. It is kept as text, so signing in one
            // dialog leaves it unsigned for the next.
            const std::string draft =
                find_value(WalletRpc(node, "keyless", "walletcreatefundedpsbt",
                                     "[[], [{" + Quote(o) +
                                         ": 1.5}], 0, {\"changeAddress\": " + Quote(s) + "}]"),
                           "psbt")
                    .get_str();
            {
                Dialog d(*keyless, client, draft);
                EXPECT_EQ(d.Status(),
                          "Transaction still needs signature(s). (But this wallet "
                          "cannot sign transactions.)");
                EXPECT_EQ(d.Colour(), ORANGE);
                EXPECT_FALSE(d.ui.signTransactionButton->isEnabled());
                EXPECT_TRUE(d.ui.transactionDescription->toPlainText().contains(
                    QString("* Sends 1.50000000 TARNV to %1").arg(QString::fromStdString(o))));
                EXPECT_TRUE(
                    d.ui.transactionDescription->toPlainText().contains("Pays transaction fee: "));
            }
            {
                // Keys elsewhere: a wallet with keys of its own that knows
                // the spent outputs from the PSBT but holds none of their
                // keys. Nothing it could sign, so no Sign button.
                Dialog d(*other, client, draft);
                EXPECT_EQ(d.Status(),
                          "Transaction still needs signature(s). (But this wallet "
                          "does not have the right keys.)");
                EXPECT_EQ(d.Colour(), ORANGE);
                EXPECT_FALSE(d.ui.signTransactionButton->isEnabled());
                EXPECT_FALSE(d.ui.broadcastTransactionButton->isEnabled());
            }

            // Two of three inputs are the signer's.
            const std::string three =
                NodeRpc(node, "utxoupdatepsbt",
                        "[" +
                            Quote(NodeRpc(node, "createpsbt",
                                          "[[" + Input(s0) + ", " + Input(s1) + ", " + Input(o0) +
                                              "], [{" + Quote(s) + ": " +
                                              amount(3 * coinbase - 100000) + "}]]")
                                      .get_str()) +
                            "]")
                    .get_str();
            {
                // createpsbt leaves the spent outputs blank, and utxoupdatepsbt filled them in
                // from the node's own data. That gives the dialog the value of the third input
                // too, which the signer's wallet does not own. The fee is 100000 units, or 0.001.
                Dialog d(*signer, client, three);
                ASSERT_TRUE(d.ui.signTransactionButton->isEnabled());
                QTest::mouseClick(d.ui.signTransactionButton, Qt::LeftButton);
                // The count is of inputs signed, here s0 and s1. Partial progress is shown in
                // green, yet broadcasting stays off because the input of the other wallet is still
                // open.
                EXPECT_EQ(d.Status(), "Signed 2 inputs, but more signatures are still required.");
                EXPECT_EQ(d.Colour(), GREEN);
                EXPECT_FALSE(d.ui.broadcastTransactionButton->isEnabled());
                EXPECT_TRUE(d.ui.transactionDescription->toPlainText().contains(
                    "Transaction has 1 unsigned inputs."));
            }

            // A fee of 0.2 is above the ceiling of 0.1.
            const std::string greedy = NodeRpc(node, "createpsbt",
                                               "[[" + Input(s0) + "], [{" + Quote(s) + ": " +
                                                   amount(coinbase - 20000000) + "}]]")
                                           .get_str();
            {
                // Signing does not look at the fee: 20000000 units, or 0.2, is signed without
                // complaint and Broadcast becomes available. The refusal comes only when the
                // transaction is submitted.
                Dialog d(*signer, client, greedy);
                QTest::mouseClick(d.ui.signTransactionButton, Qt::LeftButton);
                ASSERT_TRUE(d.ui.broadcastTransactionButton->isEnabled());
                QTest::mouseClick(d.ui.broadcastTransactionButton, Qt::LeftButton);
                EXPECT_EQ(d.Status(),
                          "Transaction broadcast failed: Fee exceeds maximum configured by user "
                          "(e.g. -maxtxfee, maxfeerate)");
                EXPECT_EQ(d.Colour(), RED);
                // Nothing has been broadcast in this test so far, so the pool must be empty. This
                // check has to stay ahead of the next block, which puts a transaction there.
                EXPECT_EQ(find_value(NodeRpc(node, "getmempoolinfo"), "size").get_int(), 0);
            }

            // The keyless draft, signed here and broadcast.
            {
                // The draft may spend s0 as well. It can still go through because the transaction
                // with the high fee never entered the pool and left that output unspent.
                Dialog d(*signer, client, draft);
                EXPECT_EQ(d.Status(), "Transaction still needs signature(s).");
                EXPECT_EQ(d.Colour(), GREEN);
                ASSERT_TRUE(d.ui.signTransactionButton->isEnabled());
                EXPECT_FALSE(d.ui.broadcastTransactionButton->isEnabled());
                QTest::mouseClick(d.ui.signTransactionButton, Qt::LeftButton);
                EXPECT_EQ(d.Status(),
                          "Signed transaction successfully. Transaction is ready to broadcast.");
                ASSERT_TRUE(d.ui.broadcastTransactionButton->isEnabled());
                QTest::mouseClick(d.ui.broadcastTransactionButton, Qt::LeftButton);
                const QString prefix = "Transaction broadcast successfully! Transaction ID: ";
                ASSERT_TRUE(d.Status().startsWith(prefix)) << d.Status().toStdString();
                // The dialog submits to this same node, so the entry is there at once and no
                // waiting for relay is needed.
                EXPECT_NO_THROW(
                    NodeRpc(node, "getmempoolentry",
                            "[" + Quote(d.Status().mid(prefix.size()).toStdString()) + "]"));
            }
            // Encrypted and locked, the signer still has the right keys:
            // Sign stays offered.
            ASSERT_TRUE(signer->applyEncryption(true, "pw"));
            // Encrypting leaves the wallet locked. It is asserted because an unlocked wallet would
            // pass the checks below without testing anything new.
            ASSERT_EQ(signer->lockState(), WalletEncryptionState::Locked);
            {
                // The transaction was broadcast above, but this copy of the draft carries no
                // signatures, and the state shown follows from the PSBT itself.
                Dialog d(*signer, client, draft);
                EXPECT_EQ(d.Status(), "Transaction still needs signature(s).");
                EXPECT_EQ(d.Colour(), GREEN);
                EXPECT_TRUE(d.ui.signTransactionButton->isEnabled());
            }
            signer.reset();
            keyless.reset();
            other.reset();
        },
        300);
}

TEST(MessageNode, SignaturesAgreeWithTheCommandsAndALockedWalletIsLockedAgain) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        ClientModel client(node.Node(), nullptr);
        std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "m");
        ASSERT_TRUE(model);
        // The address is made before the wallet is encrypted, so signing with it later also shows
        // that its key was carried over into the encrypted wallet.
        const std::string address =
            WalletRpc(node, "m", "getnewaddress", R"(["", "legacy"])").get_str();
        ASSERT_TRUE(model->applyEncryption(true, "pw"));
        ASSERT_EQ(model->lockState(), WalletEncryptionState::Locked);
        int asked = 0;
        // Takes the place of the passphrase prompt. A functor connected without a context object
        // runs inside the emit, so the wallet is already unlocked when the dialog goes on to sign.
        QObject::connect(model.get(), &WalletModel::requireUnlock, [&] {
            ++asked;
            model->changeLockState(false, "pw");
        });
        SignVerifyMessageDialog dialog(nullptr, nullptr);
        dialog.setModel(model.get());
        Ui::SignVerifyMessageDialog& ui = dialog.form();
        QTest::keyClicks(ui.addressIn_SM, QString::fromStdString(address));
        // An empty message is a valid one to sign, and it stays empty through both directions of
        // the comparison below.
        ui.messageIn_SM->setPlainText("");
        QTest::mouseClick(ui.signMessageButton_SM, Qt::LeftButton);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(ui.statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
        // The dialog takes back the unlock it asked for as soon as it has signed. Otherwise one
        // signature would leave the wallet open.
        EXPECT_EQ(model->lockState(), WalletEncryptionState::Locked);
        const std::string signature = ui.signatureOut_SM->text().toStdString();
        EXPECT_TRUE(NodeRpc(node, "verifymessage",
                            "[" + Quote(address) + ", " + Quote(signature) + ", \"\"]")
                        .get_bool());

        // The command does not emit requireUnlock and fails on a locked wallet, so the test
        // unlocks by hand here. This comes after the check that the dialog had locked it again.
        ASSERT_TRUE(model->changeLockState(false, "pw"));
        const std::string rpc_signature =
            WalletRpc(node, "m", "signmessage", "[" + Quote(address) + ", \"\"]").get_str();
        // The two can be equal to the letter because the nonce is derived from the key and the
        // message rather than drawn at random.
        EXPECT_EQ(rpc_signature, signature);
        model.reset();
    });
}

}  // namespace
