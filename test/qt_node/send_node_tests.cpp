// Sending through the GUI's send page and coin selection dialog over real
// wallets of the in-process regtest node: a labelled payment reaches the
// memory pool and the address book, an encrypted wallet is unlocked once
// for the send and locked again, the coin summary on real coins, a coin
// locked in the dialog or by RPC, and the peg-in button before and after
// the extension block's activation with a peg-in that reaches the wallet's
// MWEB coins, and a fee bump whose replacement takes the original's place in
// the pool.
#include <interfaces/coin_control.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/dialog_answers.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <cmath>

#include "ui_sendcoinsdialog.h"
#include "ui_sendcoinsentry.h"

namespace {

using guinode::NewWalletModel;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;
using qttest::DialogAnswers;

// Runs one RPC against the wallet called `wallet`. `params` is the text of a JSON array and
// defaults to an empty one. The "/wallet/<name>" path picks the wallet, which matters in the
// payment test, where both "w1" and "b" are loaded.
UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    UniValue values;
    values.read(params);
    return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
}

std::string NewAddress(InProcessNode& node, const std::string& wallet) {
    return WalletRpc(node, wallet, "getnewaddress").get_str();
}

// Types into the first entry of the page through key events, so the fields' own input handling
// runs. The keys add to what a field already holds, so the entry must be blank when this is
// called; a second payment relies on the page having cleared the entry after the first.
void Fill(SendCoinsDialog& page, const QString& address, const QString& amount,
          const QString& label) {
    auto* entry = qobject_cast<SendCoinsEntry*>(page.form()->entries->itemAt(0)->widget());
    QTest::keyClicks(entry->form()->payTo, address);
    QTest::keyClicks(entry->form()->addAsLabel, label);
    QTest::keyClicks(entry->form()->payAmount->spinBox(), amount);
}

// Looks at the pool once and does not wait. A caller whose transaction may arrive later has to
// poll, as the fee bump test does with `qWaitFor`.
bool InMempool(InProcessNode& node, const uint256& txid) {
    const UniValue pool = node.Rpc("getrawmempool");
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].get_str() == txid.ToHex()) return true;
    }
    return false;
}

TEST(SendNode, LabelledPaymentThenAnEncryptedWalletUnlockedOnce) {
    // Declared outside the body so that the directory outlives the node, which is a local of the
    // lambda and is started on this path.
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> w1 = NewWalletModel(node, client, "w1");
        std::unique_ptr<WalletModel> b = NewWalletModel(node, client, "b");
        ASSERT_TRUE(w1 && b);
        // A mined reward can be spent only with 100 blocks on top of it, so after 101 blocks just
        // the reward of block 1 is spendable. That one coin funds the first payment.
        node.Rpc("generatetoaddress", "[101, \"" + NewAddress(node, "w1") + "\"]");
        SendCoinsDialog page(nullptr);
        page.attachWalletModel(w1.get());
        page.show();
        std::vector<uint256> sent;
        // Collects the ids of both payments in this test: sent[0] is the first, sent[1] the one
        // made from the encrypted wallet.
        QObject::connect(&page, &SendCoinsDialog::coinsSent,
                         [&](const uint256& txid) { sent.push_back(txid); });

        const std::string bob = NewAddress(node, "b");
        Fill(page, QString::fromStdString(bob), "0.5", "bob");
        {
            // Has to exist before the click: the confirmation opens and is answered while
            // `mouseClick` is still running, so `seen` is complete on the next line. The block
            // ends the helper's life before the next payment makes its own.
            DialogAnswers answers({QMessageBox::Yes});
            QTest::mouseClick(page.form()->sendButton, Qt::LeftButton);
            ASSERT_EQ(answers.seen.size(), 1u);
            // The texts the Yes button went through, in order: three disabled countdown steps,
            // then the enabled "Send". An answer given before the countdown ended would leave a
            // shorter list.
            EXPECT_EQ(answers.seen[0].yes_texts,
                      QStringList(
                          {"Send (3) disabled", "Send (2) disabled", "Send (1) disabled", "Send"}));
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(InMempool(node, sent[0]));
        const UniValue labelled = WalletRpc(node, "w1", "getaddressesbylabel", "[\"bob\"]");
        // The reply is an object keyed by address, hence two lookups: first the entry for bob's
        // address, then its purpose. "send" marks the address as a payee and not as one of the
        // wallet's own.
        EXPECT_EQ(find_value(find_value(labelled, bob), "purpose").get_str(), "send");
        // Received by b: 0.5.
        const UniValue got = WalletRpc(node, "b", "getreceivedbyaddress", "[\"" + bob + "\", 0]");
        // The amount comes back as a floating-point number of coins, so it is rounded to whole
        // base units before the comparison: 0.5 * COIN gives COIN / 2. The 0 in the request is the
        // minimum number of confirmations, so the payment counts while still in the pool.
        EXPECT_EQ(std::llround(got.get_real() * COIN), COIN / 2);

        // Encrypted and locked: the unlock is asked once, the wallet locked after.
        ASSERT_TRUE(w1->applyEncryption(true, "pw"));
        ASSERT_EQ(w1->lockState(), WalletEncryptionState::Locked);
        int asked = 0;
        // Stands in for the passphrase dialog. A lambda connected without a context object runs
        // directly inside the emit, so the wallet is already unlocked when the code that raised
        // the signal goes on.
        QObject::connect(w1.get(), &WalletModel::requireUnlock, [&] {
            ++asked;
            w1->changeLockState(false, "pw");
        });
        // Lets the event loop run for a moment, so that pending events are handled before the
        // entry is typed into again.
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
        // `listunspent` leaves out unconfirmed outputs by default, so the payment of 3 needs this
        // block to be listed. The block also brings the reward of block 2 to maturity, so at least
        // two coins are there.
        node.Mine(1);
        const UniValue unspent = WalletRpc(node, "w", "listunspent");
        ASSERT_GE(unspent.size(), 2u);
        // Takes whichever coin is listed first. The byte count expected below holds only if that
        // is a witness key coin.
        const uint256 txid = uint256S(find_value(unspent[0], "txid").get_str());
        const int vout = find_value(unspent[0], "vout").get_int();
        const COutPoint coin(txid, vout);

        // Shared by both dialogs below. The selection lives here and not in a dialog, which is how
        // the second dialog can be seen dropping the coin.
        CoinControlSettings settings;
        settings.Select(coin);
        // These are static members, shared by all coin control dialogs, so they are set before the
        // dialog is built. Paying COIN / 10 from a much larger coin leaves change, which is why
        // the size below counts two outputs.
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
        // The leading false in the arguments means "do not unlock", so the call locks the listed
        // output.
        WalletRpc(node, "w", "lockunspent", locked);
        {
            // A new dialog is built after the lock, so this covers a coin that was locked before
            // the dialog opened, not one locked while it is showing.
            CoinControlDialog dialog(settings, w.get(), nullptr);
            dialog.show();
            EXPECT_FALSE(settings.IsSelected(coin));
            EXPECT_EQ(dialog.findChild<QLabel*>("labelLocked")->text(), "(1 locked)");
            QTreeWidget* tree = dialog.findChild<QTreeWidget*>("treeWidget");
            // Counts top-level rows only, so it relies on the dialog listing its coins at that
            // level. The result must be exactly one: the locked coin and no other.
            int disabled = 0;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                if (tree->topLevelItem(i)->isDisabled()) ++disabled;
            }
            EXPECT_EQ(disabled, 1);
        }
        // Showing and closing the dialog has not lifted the lock set by RPC.
        EXPECT_EQ(WalletRpc(node, "w", "listlockunspent").size(), 1u);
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
                // This page lives only in this block. A second page is built after activation, so
                // the test does not show that an already open page enables its button.
                SendCoinsDialog page(nullptr);
                page.attachWalletModel(w.get());
                EXPECT_FALSE(page.form()->pushButtonMWEBPegIn->isEnabled());
                EXPECT_EQ(page.form()->pushButtonMWEBPegIn->toolTip(),
                          "Pegin is not available until MWEB activation");
            }
            // Brings the chain from height 150 to 440, that is 290 more blocks. The next line
            // checks that the extension block is active there.
            node.Mine(440 - 150);
            ASSERT_TRUE(node.Node().IsMwebActive());
            SendCoinsDialog page(nullptr);
            page.attachWalletModel(w.get());
            page.show();
            ASSERT_TRUE(page.form()->pushButtonMWEBPegIn->isEnabled());
            page.form()->pushButtonMWEBPegIn->click();
            // The peg-in button has filled in the payee itself, so only the amount is typed and
            // `Fill` is not used.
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
            // Turns each message the page raised during the send into a failure with its text, so
            // a refused peg-in gives its reason before the size check below stops the test.
            for (int i = 0; i < messages.count(); ++i) {
                ADD_FAILURE() << messages[i][1].toString().toStdString();
            }
            ASSERT_EQ(sent.size(), 1u);
            node.Mine(1);
            // The pegged coins are the wallet's MWEB coins now.
            bool mweb_coin = false;
            for (const auto& [dest, coins] : w->walletInterface().coinsByAddress()) {
                for (const auto& [ref, info] : coins) {
                    // `ref` is a variant, and the coins kept under an `mw::Hash` are the MWEB
                    // ones. The amount must be exactly 2 coins, so a fee taken out of the pegged
                    // amount would fail here.
                    if (std::holds_alternative<mw::Hash>(ref) && info.amount == 2 * COIN)
                        mweb_coin = true;
                }
            }
            EXPECT_TRUE(mweb_coin);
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
        // The last argument of the `sendtoaddress` call, true, marks the payment as replaceable.
        // It has to be in the pool first, or its absence at the end would prove nothing.
        ASSERT_TRUE(InMempool(node, txid));
        uint256 bumped;
        {
            DialogAnswers answers({QMessageBox::Yes});
            // The confirmation opens inside this call, so the answer is set up beforehand.
            // `bumped` is an output: it starts null and receives the id of the replacement.
            ASSERT_TRUE(w->raiseTransactionFee(txid, bumped));
            ASSERT_EQ(answers.seen.size(), 1u);
            EXPECT_EQ(answers.seen[0].title, "Confirm fee bump");
            EXPECT_TRUE(answers.seen[0].text.contains("Current fee:"));
        }
        EXPECT_FALSE(bumped.IsNull());
        // Polls for up to ten seconds. The text after the macro is evaluated only on failure: it
        // fetches the raw replacement from the wallet and asks the pool whether it would accept
        // it, which puts the reason in the log.
        EXPECT_TRUE(QTest::qWaitFor([&] { return InMempool(node, bumped); }, 10000))
            << node.Rpc("testmempoolaccept",
                        "[[\"" +
                            find_value(WalletRpc(node, "w", "gettransaction",
                                                 "[\"" + bumped.ToHex() + "\"]"),
                                       "hex")
                                .get_str() +
                            "\"]]")
                   .write();
        // Checked after the wait above: both transactions spend the same coin, so the original
        // leaves as the replacement enters, and a single look is enough.
        EXPECT_FALSE(InMempool(node, txid));
        // The wallet hears of the replacement through the validation queue;
        // a model deleted while that notice is being delivered would be
        // called after its end.
        node.Rpc("syncwithvalidationinterfacequeue");
        w.reset();
    });
}

}  // namespace
