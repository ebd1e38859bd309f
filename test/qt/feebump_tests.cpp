// The wallet model's fee bump over a stub wallet: the question with the
// three fees and its delayed Yes button, each failure's box, the unlock
// around it, the signed replacement's new id, and the unsigned replacement
// that a wallet without keys gets on the clipboard.
#include <gtest/gtest.h>
#include <protocol.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/dialog_answers.h>
#include <qt/qt_test_support.h>
#include <qt/send_wallet.h>
#include <qt/stub_node.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <memory>
#include <optional>
#include <string>

namespace {

using qttest::DialogAnswers;
using qttest::SendWallet;

// The fee-bump calls over the send wallet (keys, PSBT answers, lock).
struct BumpWallet : SendWallet {
    // A test sets the flags and fees before the bump and reads the counters after it. The defaults
    // describe a bump that succeeds from start to end.
    bool bump_ok{true};
    // Handed out whatever bump_ok says; left empty, it gives a failure without a reason.
    std::vector<bilingual_str> build_errors;
    // Amounts are in the smallest unit, with eight decimals on display: 1000 shows as 0.00001000,
    // and the increase to 2500 shows as 0.00001500.
    CAmount old_fee{1000};
    CAmount new_fee{2500};
    bool sign_ok{true};
    bool commit_ok{true};
    // Counts the attempts, failed ones included, so a test can tell that a step was never reached
    // from one that was tried and refused.
    int signs{0};
    int bump_commits{0};
    // Stays empty until buildFeeBump runs, which keeps "never asked" apart from "asked with
    // false".
    std::optional<bool> rbf_asked;

    bool buildFeeBump(const uint256&, const CoinControlSettings& cc,
                      std::vector<bilingual_str>& errors, CAmount& old_f, CAmount& new_f,
                      CMutableTransaction& mtx) override {
        rbf_asked = cc.signal_rbf;
        errors = build_errors;
        old_f = old_fee;
        new_f = new_fee;
        // One input and one output are enough for a replacement that can be recognised: the
        // clipboard test looks for the 5000 again in the decoded PSBT.
        mtx.vin.emplace_back(COutPoint(uint256S("aa"), 1));
        mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
        // The fees and the transaction are filled in even when the answer is false, so the caller
        // has to go by the return value.
        return bump_ok;
    }
    TxErrorCode completePsbt(int sighash, bool sign, bool bip32, PartiallySignedTx& psbt,
                             bool& complete, int* n_signed) override {
        // The arguments are checked inside the call, so each test that drafts a PSBT checks them
        // too: fill in the derivation data, but don't sign. The answer itself, complete or an
        // error, comes from SendWallet.
        EXPECT_EQ(sighash, 1);
        EXPECT_FALSE(sign);
        EXPECT_TRUE(bip32);
        EXPECT_EQ(n_signed, nullptr);
        return SendWallet::completePsbt(sighash, sign, bip32, psbt, complete, n_signed);
    }
    bool signFeeBump(CMutableTransaction&) override {
        ++signs;
        return sign_ok;
    }
    bool commitFeeBump(const uint256&, CMutableTransaction&&, std::vector<bilingual_str>& errors,
                       uint256& bumped) override {
        // Counted before the failure branch, so a refused commit still shows as one attempt.
        ++bump_commits;
        if (!commit_ok) {
            errors = {bilingual_str{"mempool full", "mempool full"}};
            return false;
        }
        // The id is written only on success; the failure branch returns before it and leaves the
        // caller's value alone.
        bumped = uint256S("bb");
        return true;
    }
};

struct Fixture {
    StubNode node;
    ClientModel client{node, nullptr};
    // A plain pointer to the wallet that the model owns, kept so that tests can set and read the
    // stub. It is good only while the model lives.
    BumpWallet* wallet;
    // Declared after the node and the client, so it is destroyed before them; the model is built
    // with a pointer to the client.
    std::unique_ptr<WalletModel> model;
    Fixture() {
        auto owned = std::make_unique<BumpWallet>();
        // The pointer has to be taken before the move below, which leaves the unique_ptr empty.
        wallet = owned.get();
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
    }
};

TEST(FeeBump, QuestionCountsDownThenTheReplacementIsCommitted) {
    Fixture f;
    // The answers have to be in place before the call, because raiseTransactionFee doesn't return
    // until the question is closed, and it is the timer in DialogAnswers that closes it.
    DialogAnswers answers({QMessageBox::Yes});
    uint256 new_id;
    ASSERT_TRUE(f.model->raiseTransactionFee(uint256S("01"), new_id));
    EXPECT_EQ(new_id, uint256S("bb"));
    EXPECT_EQ(f.wallet->rbf_asked, std::optional<bool>(true));
    EXPECT_EQ(f.wallet->signs, 1);
    EXPECT_EQ(f.wallet->bump_commits, 1);
    ASSERT_EQ(answers.seen.size(), 1u);
    const DialogAnswers::Seen& q = answers.seen[0];
    EXPECT_EQ(q.title, "Confirm fee bump");
    EXPECT_EQ(q.icon, QMessageBox::Question);
    EXPECT_TRUE(
        q.text.startsWith("Do you want to increase the fee?<br /><table style=\"text-align: "
                          "left;\"><tr><td>Current fee:</td><td>"))
        << q.text.toStdString();
    // The three amounts in the display unit, in order.
    const int current = q.text.indexOf("0.00001000");
    const int increase = q.text.indexOf("0.00001500");
    const int total = q.text.indexOf("0.00002500");
    EXPECT_TRUE(current > 0 && increase > current && total > increase) << q.text.toStdString();
    EXPECT_TRUE(q.text.endsWith("</td></tr></table>"));
    // The box keeps the Yes button's own text, counting down, disabled.
    EXPECT_EQ(q.yes_texts,
              QStringList({"&Yes (3) disabled", "&Yes (2) disabled", "&Yes (1) disabled", "&Yes"}));
}

TEST(FeeBump, EachFailureEndsInItsBoxAndNothingMore) {
    struct Case {
        const char* name;
        std::function<void(BumpWallet&)> setup;
        // Taken in the order the boxes appear. An error box that comes after they are used up is
        // closed with OK.
        std::deque<QMessageBox::StandardButton> answers;
        QString box_text;  // empty: no error box
        // How many attempts at signing and at committing are expected; together they show at which
        // step the bump stopped.
        int signs;
        int commits;
    };
    const std::vector<Case> cases = {
        {"build fails",
         [](BumpWallet& w) {
             // A bump that can't be built ends before the question, so this case needs no answer
             // and the error box is the only box.
             w.bump_ok = false;
             w.build_errors = {
                 bilingual_str{"Transaction has descendants", "Transaction has descendants"}};
         },
         {},
         "Increasing transaction fee failed<br />(Transaction has descendants)",
         0,
         0},
        {"build fails without a reason",
         [](BumpWallet& w) { w.bump_ok = false; },
         {},
         "Increasing transaction fee failed<br />()",
         0,
         0},
        {"question declined", [](BumpWallet&) {}, {QMessageBox::Cancel}, "", 0, 0},
        {"signing fails",
         [](BumpWallet& w) { w.sign_ok = false; },
         {QMessageBox::Yes},
         "Can't sign transaction.",
         1,
         0},
        {"commit fails",
         [](BumpWallet& w) { w.commit_ok = false; },
         {QMessageBox::Yes},
         "Could not commit transaction<br />(mempool full)",
         1,
         1},
        {"keyless, PSBT complete",
         [](BumpWallet& w) {
             // A draft that comes back complete counts as a failure for a keyless wallet, with the
             // same box as a PSBT error. Signing isn't tried in either case.
             w.keyless = true;
             w.psbt_complete = true;
         },
         {QMessageBox::Yes},
         "Can't draft transaction.",
         0,
         0},
        {"keyless, PSBT error",
         [](BumpWallet& w) {
             w.keyless = true;
             w.psbt_error = TxErrorCode::SighashMismatch;
         },
         {QMessageBox::Yes},
         "Can't draft transaction.",
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(*f.wallet);
        // A known text in the clipboard, so that a PSBT copied in spite of the failure would be
        // noticed.
        QApplication::clipboard()->setText("before");
        DialogAnswers answers(c.answers);
        // A value that no stub returns: it must come through unchanged, which shows that a failed
        // bump doesn't touch the caller's id.
        uint256 new_id = uint256S("77");
        EXPECT_FALSE(f.model->raiseTransactionFee(uint256S("01"), new_id));
        EXPECT_EQ(new_id, uint256S("77"));
        EXPECT_EQ(f.wallet->signs, c.signs);
        EXPECT_EQ(f.wallet->bump_commits, c.commits);
        EXPECT_EQ(QApplication::clipboard()->text(), "before");
        if (c.box_text.isEmpty()) {
            // Only the declined question comes here: one answer given, one box seen, so no error
            // box followed it.
            EXPECT_EQ(answers.seen.size(), c.answers.size());
            continue;
        }
        ASSERT_FALSE(answers.seen.empty());
        // The error is the last box. Where a Yes was given the question stands before it; in the
        // build failures it stands alone.
        EXPECT_EQ(answers.seen.back().title, "Fee bump error");
        EXPECT_EQ(answers.seen.back().text, c.box_text);
        EXPECT_EQ(answers.seen.back().icon, QMessageBox::Critical);
    }
}

TEST(FeeBump, KeylessWalletGetsThePsbtOnTheClipboard) {
    Fixture f;
    f.wallet->keyless = true;
    QSignalSpy messages(f.model.get(), &WalletModel::message);
    DialogAnswers answers({QMessageBox::Yes});
    uint256 new_id = uint256S("77");
    ASSERT_TRUE(f.model->raiseTransactionFee(uint256S("01"), new_id));
    // The call succeeds but nothing was committed, so there is no new id and the caller's value
    // stays.
    EXPECT_EQ(new_id, uint256S("77"));
    EXPECT_EQ(f.wallet->signs, 0);
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_TRUE(answers.seen[0].text.startsWith(
        "Do you want to draft a transaction with fee increase?<br />"));
    // The clipboard holds the PSBT of the replacement, as Base64.
    bool invalid = true;
    // The flag starts as true, so the check below passes only if the decoder has cleared it.
    const std::vector<unsigned char> bytes =
        FromBase64Bytes(QApplication::clipboard()->text().toStdString().c_str(), &invalid);
    ASSERT_FALSE(invalid);
    CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    PartiallySignedTx psbt;
    ReadPsbt(stream, psbt);
    ASSERT_TRUE(psbt.tx);
    ASSERT_EQ(psbt.tx->vout.size(), 1u);
    EXPECT_EQ(psbt.tx->vout[0].nValue, 5000);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "PSBT copied");
    EXPECT_EQ(messages[0][1].toString(), "Copied to clipboard");
    EXPECT_EQ(messages[0][2].toUInt(), 0u);
}

TEST(FeeBump, LockedWalletIsUnlockedForTheBumpAndLockedAgain) {
    Fixture f;
    f.wallet->encrypted = true;
    f.wallet->locked = true;
    bool unlock = false;
    int asked = 0;
    // The handler runs inside the signal, on the same thread, so the wallet is already unlocked,
    // or still locked, when raiseTransactionFee goes on.
    QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] {
        ++asked;
        if (unlock) f.model->changeLockState(false, "pw");
    });
    {
        // Unlock cancelled: nothing signed, nothing to relock.
        DialogAnswers answers({QMessageBox::Yes});
        uint256 new_id;
        EXPECT_FALSE(f.model->raiseTransactionFee(uint256S("01"), new_id));
        EXPECT_EQ(f.wallet->signs, 0);
        EXPECT_EQ(f.wallet->relocks, 0);
    }
    unlock = true;
    {
        // A new object for each attempt, because an answer that was taken is gone and the next box
        // would get OK instead of Yes.
        DialogAnswers answers({QMessageBox::Yes});
        uint256 new_id;
        EXPECT_TRUE(f.model->raiseTransactionFee(uint256S("01"), new_id));
        EXPECT_EQ(f.wallet->signs, 1);
    }
    // Each attempt asked for the unlock once, but only the second got it, so there is a single
    // relock.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.wallet->relocks, 1);
    EXPECT_TRUE(f.wallet->locked);
}

}  // namespace
