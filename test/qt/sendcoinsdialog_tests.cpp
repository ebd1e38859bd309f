// The send page over a stub wallet, driven through its widgets: the fee
// targets and stored settings, bad input that leaves the form and the
// wallet as they were, the question with its countdown and texts, the
// peg modes (and what they must not leave behind), payment requests during
// a send, and the unsigned PSBT of a wallet without keys with its file.
#include <gtest/gtest.h>
#include <key_io.h>
#include <policy/policy.h>
#include <protocol.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/dialog_answers.h>
#include <qt/gui_shot.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/qt_test_support.h>
#include <qt/send_wallet.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/stub_node.h>
#include <qt/walletmodel.h>
#include <script/standard.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "ui_sendcoinsdialog.h"
#include "ui_sendcoinsentry.h"

namespace {

using qttest::DialogAnswers;
using qttest::SendWallet;

struct Page {
    StubNode node;
    // Taken back after the test: the options model forces node options.
    ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel client{node, &options};
    SendWallet* wallet;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<SendCoinsDialog> page;
    QStringList addresses = AddressTextsOfEveryForm();

    explicit Page(std::function<void(SendWallet&)> setup = {}, bool mweb_active = false) {
        node.mweb_active = mweb_active;
        auto owned = std::make_unique<SendWallet>();
        wallet = owned.get();
        wallet->to_build.vin.emplace_back(COutPoint(uint256S("ab"), 0));
        wallet->to_build.vout.emplace_back(COIN / 2, CScript() << OP_TRUE);
        wallet->balances.trusted = 100 * COIN;
        wallet->balances.watch_trusted = 7 * COIN;
        if (setup) setup(*wallet);
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
        page = std::make_unique<SendCoinsDialog>(nullptr);
        page->attachWalletModel(model.get());
        page->resize(850, 593);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }

    Ui::SendCoinsDialog& ui() { return *page->form(); }
    int entryCount() {
        int n = 0;
        for (int i = 0; i < ui().entries->count(); ++i) {
            auto* e = qobject_cast<SendCoinsEntry*>(ui().entries->itemAt(i)->widget());
            if (e && !e->isHidden()) ++n;
        }
        return n;
    }
    SendCoinsEntry* entry(int i) {
        return qobject_cast<SendCoinsEntry*>(ui().entries->itemAt(i)->widget());
    }
    // Types into entry i as a user would.
    void fill(int i, const QString& address, const QString& amount, const QString& label = {}) {
        Ui::SendCoinsEntry& e = *entry(i)->form();
        QTest::keyClicks(e.payTo, address);
        if (!label.isEmpty()) QTest::keyClicks(e.addAsLabel, label);
        QTest::keyClicks(e.payAmount->spinBox(), amount);
    }
    void send() { QTest::mouseClick(ui().sendButton, Qt::LeftButton); }
};

bool Red(QWidget* w) { return !w->styleSheet().isEmpty(); }

// Counts the events of one type that reach `watched` while it lives.
class EventCounter : public QObject {
public:
    EventCounter(QObject* watched, QEvent::Type type, int& count)
        : m_watched(watched), m_type(type), m_count(count) {
        watched->installEventFilter(this);
    }
    ~EventCounter() override { m_watched->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type) ++m_count;
        return false;
    }

private:
    QObject* m_watched;
    QEvent::Type m_type;
    int& m_count;
};

TEST(SendPage, FeeTargetsWarningColoursAndOldSettings) {
    EXPECT_EQ(SendCoinsDialog::confTargetForIndex(-1), 2);
    EXPECT_EQ(SendCoinsDialog::confTargetForIndex(9), 1008);
    EXPECT_EQ(SendCoinsDialog::confTargetForIndex(3), 12);
    EXPECT_EQ(SendCoinsDialog::indexForConfTarget(1), 0);
    EXPECT_EQ(SendCoinsDialog::indexForConfTarget(7), 3);
    EXPECT_EQ(SendCoinsDialog::indexForConfTarget(2000), 8);
    EXPECT_EQ(SendCoinsDialog::fallbackWarningColor(255), QColor(204, 91, 30));
    EXPECT_EQ(SendCoinsDialog::fallbackWarningColor(0), QColor(255, 176, 48));

    {
        QSettings settings;
        settings.setValue("nSmartFeeSliderPosition", 13);
        settings.setValue("nTransactionFee", qint64(5000));
        settings.remove("nFeeRadio");
    }
    {
        Page p;
        QSettings settings;
        EXPECT_EQ(settings.value("nConfTarget").toInt(), 12);
        EXPECT_FALSE(settings.contains("nSmartFeeSliderPosition"));
        EXPECT_EQ(p.ui().confTargetSelector->currentIndex(), 3);
        EXPECT_EQ(p.ui().confTargetSelector->count(), 9);
        // An old positive custom fee chose the custom fee.
        EXPECT_TRUE(p.ui().radioCustomFee->isChecked());
        EXPECT_EQ(p.ui().customFee->value(), 5000);
        // The stub's minimumFee reason 0: an estimate, no fallback warning.
        EXPECT_FALSE(p.ui().fallbackFeeWarningLabel->isVisibleTo(p.page.get()));
        EXPECT_EQ(p.ui().labelFeeEstimation->text(),
                  "Estimated to begin confirmation within 6 blocks.");
        // The target choice is stored when the page goes.
        p.ui().confTargetSelector->setCurrentIndex(8);
    }
    EXPECT_EQ(QSettings().value("nConfTarget").toInt(), 1008);
}

// A new tip's estimate runs beside the GUI thread: the page answers while
// the wallet's estimate waits (here for the test's gate), shows it when it
// arrives, drops it when the user changed the fee choice meanwhile, and
// asks for none during the initial download.
TEST(SendPage, TipFeeEstimateNeverHoldsTheGuiThread) {
    Page p;
    p.page->attachClientModel(&p.client);
    const auto tip = [&](SynchronizationState state) {
        Q_EMIT p.client.numBlocksChanged(10, QDateTime::currentDateTime(), 1.0, false, state);
    };
    EXPECT_EQ(p.ui().labelSmartFee->text(), "0.00002000 TARNV/kB");
    const int before = p.wallet->fee_calls;
    tip(SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(p.wallet->fee_calls, before);

    Mutex gate;
    p.wallet->fee_gate = &gate;
    {
        LOCK(gate);
        p.wallet->fee_rate = 3000;
        tip(SynchronizationState::POST_INIT);
        // Returned although the estimate cannot finish: the label waits.
        QTest::qWait(20);
        EXPECT_EQ(p.ui().labelSmartFee->text(), "0.00002000 TARNV/kB");
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return p.ui().labelSmartFee->text() == "0.00003000 TARNV/kB"; }, 2000));
    EXPECT_EQ(p.wallet->fee_calls_elsewhere, 1);

    // The user picks another target while a tip's estimate waits: the
    // user's estimate stands, the late one is dropped.
    {
        LOCK(gate);
        tip(SynchronizationState::POST_INIT);
        QTest::qWait(20);
        p.wallet->fee_rate = 4000;
        p.ui().confTargetSelector->setFocus();
        const bool last =
            p.ui().confTargetSelector->currentIndex() == p.ui().confTargetSelector->count() - 1;
        QTest::keyClick(p.ui().confTargetSelector, last ? Qt::Key_Up : Qt::Key_Down);
        EXPECT_EQ(p.ui().labelSmartFee->text(), "0.00004000 TARNV/kB");
        p.wallet->fee_rate = 5000;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.wallet->fee_calls_elsewhere == 2; }, 2000));
    QTest::qWait(100);
    EXPECT_EQ(p.ui().labelSmartFee->text(), "0.00004000 TARNV/kB");
    p.wallet->fee_gate = nullptr;
}

// Tip after tip: one worker thread of the page serves every estimate (no
// thread is made per tip) and the label follows each; tips that come while
// an estimate runs are folded into one more; and the page goes cleanly
// while an estimate is under way, which it waits for.
TEST(SendPage, OneWorkerServesEveryTipsFeeEstimate) {
    Page p;
    p.page->attachClientModel(&p.client);
    const auto tip = [&] {
        Q_EMIT p.client.numBlocksChanged(10, QDateTime::currentDateTime(), 1.0, false,
                                         SynchronizationState::POST_INIT);
    };
    const auto label_for = [](int rate) {
        return QStringLiteral("0.%1 TARNV/kB").arg(rate, 8, 10, QChar('0'));
    };
    for (int i = 1; i <= 20; ++i) {
        p.wallet->fee_rate = 1000 * i;
        tip();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return p.ui().labelSmartFee->text() == label_for(1000 * i); }, 2000))
            << i;
    }
    EXPECT_EQ(p.wallet->fee_calls_elsewhere, 20);
    EXPECT_EQ(p.wallet->fee_threads, 1);

    Mutex gate;
    p.wallet->fee_gate = &gate;
    {
        LOCK(gate);
        for (int i = 0; i < 10; ++i) {
            p.wallet->fee_rate = 50000 + i;
            tip();
            QCoreApplication::processEvents();
        }
    }
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return p.ui().labelSmartFee->text() == label_for(50009); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(p.wallet->fee_calls_elsewhere, 22);

    std::atomic<bool> holding{false};
    std::thread holder([&] {
        LOCK(gate);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    while (!holding) std::this_thread::yield();
    tip();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.wallet->fee_calls_elsewhere == 23; }, 2000));
    p.page.reset();
    holder.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(p.wallet->fee_calls_elsewhere, 23);
    EXPECT_EQ(p.wallet->fee_threads, 1);
    p.wallet->fee_gate = nullptr;
}

TEST(SendPage, FallbackFeeIsShownWithItsWarningAndTheCollapsedLine) {
    Page p([](SendWallet& w) { w.fee_reason = 7; });
    EXPECT_TRUE(p.ui().fallbackFeeWarningLabel->isVisibleTo(p.page.get()));
    EXPECT_FALSE(p.ui().labelSmartFee2->isHidden());
    EXPECT_TRUE(p.ui().labelFeeEstimation->text().isEmpty());
    // The label's own text colour before the warning colour replaced it.
    const int lightness = QApplication::palette(p.ui().fallbackFeeWarningLabel)
                              .color(QPalette::WindowText)
                              .lightness();
    EXPECT_EQ(p.ui().fallbackFeeWarningLabel->styleSheet(),
              "QLabel { color: " + SendCoinsDialog::fallbackWarningColor(lightness).name() + "; }");
    EXPECT_EQ(p.ui().labelSmartFee->text(), "0.00002000 TARNV/kB");
    // Expanded and collapsed again: the one-line view shows the rate.
    QTest::mouseClick(p.ui().buttonChooseFee, Qt::LeftButton);
    EXPECT_TRUE(p.ui().frameFeeSelection->isVisible());
    QTest::mouseClick(p.ui().buttonMinimizeFee, Qt::LeftButton);
    EXPECT_FALSE(p.ui().frameFeeSelection->isVisible());
    EXPECT_EQ(p.ui().labelFeeMinimized->text(), "0.00002000 TARNV/kB");

    // New tips with the same fallback: the rate follows them, but the
    // warning's style is not applied again at each.
    p.page->attachClientModel(&p.client);
    int restyled = 0;
    EventCounter counter(p.ui().fallbackFeeWarningLabel, QEvent::StyleChange, restyled);
    for (int rate = 3000; rate < 3005; ++rate) {
        p.wallet->fee_rate = rate;
        Q_EMIT p.client.numBlocksChanged(10, QDateTime::currentDateTime(), 1.0, false,
                                         SynchronizationState::POST_INIT);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return p.ui().labelFeeMinimized->text() ==
                       QStringLiteral("0.0000%1 TARNV/kB").arg(rate);
            },
            2000));
    }
    EXPECT_EQ(restyled, 0);
    EXPECT_TRUE(p.ui().fallbackFeeWarningLabel->isVisibleTo(p.page.get()));
}

TEST(SendPage, EntryModesAndValues) {
    Page p;
    SendCoinsEntry& e = *p.entry(0);
    Ui::SendCoinsEntry& ui = *e.form();
    EXPECT_TRUE(e.isClear());
    e.showPegInState("tmweb-own");
    SendCoinsRecipient r = e.value();
    EXPECT_EQ(r.kind, static_cast<int>(RecipientKind::PegIn));
    EXPECT_EQ(r.address, "tmweb-own");
    EXPECT_EQ(ui.payTo->text(), "Peg-In: tmweb-own");
    EXPECT_FALSE(e.isClear());
    e.checkSubtractFeeFromAmount();
    EXPECT_FALSE(ui.checkboxSubtractFeeFromAmount->isChecked());
    e.showPegOutState(true);
    r = e.value();
    EXPECT_EQ(r.kind, static_cast<int>(RecipientKind::PegOut));
    EXPECT_TRUE(r.address.isEmpty());
    EXPECT_TRUE(ui.payTo->isReadOnly());
    e.showPegOutState(false);
    EXPECT_TRUE(ui.payTo->text().isEmpty());
    EXPECT_FALSE(ui.payTo->isReadOnly());
    e.checkSubtractFeeFromAmount();
    EXPECT_TRUE(ui.checkboxSubtractFeeFromAmount->isChecked());

    // A known address brings the book's label unless the request has one.
    p.wallet->book[AddressTextToDestination(p.addresses[0].toStdString())] = "carol";
    SendCoinsRecipient request(p.addresses[0], "", COIN, "");
    e.setValue(request);
    EXPECT_EQ(ui.addAsLabel->text(), "carol");
    EXPECT_FALSE(ui.messageLabel->isVisibleTo(&e));
    request.label = "dave";
    request.message = "lunch";
    e.setValue(request);
    EXPECT_EQ(ui.addAsLabel->text(), "dave");
    EXPECT_TRUE(ui.messageTextLabel->isVisibleTo(&e));
    EXPECT_EQ(e.value().message, "lunch");
    EXPECT_EQ(e.value().amount, COIN);

    // Removing the only entry leaves a fresh one.
    QTest::mouseClick(ui.deleteButton, Qt::LeftButton);
    QTest::qWait(10);
    EXPECT_EQ(p.entryCount(), 1);
}

TEST(SendPage, BadInputLeavesTheFormAndTheWalletAsTheyWere) {
    const QStringList addr = AddressTextsOfEveryForm();
    struct Case {
        const char* name;
        std::function<void(SendWallet&, StubNode&, WalletModel&)> setup;
        std::vector<std::pair<QString, QString>> entries;  // address, amount
        QString message;                                   // empty: none from the page
        bool red_address;
        bool red_amount;
        std::deque<QMessageBox::StandardButton> answers;
        int builds;
    };
    auto none = [](SendWallet&, StubNode&, WalletModel&) {};
    const std::vector<Case> cases = {
        {"invalid address", none, {{"tarnvalenonsense", "1"}}, "", true, false, {}, 0},
        {"amount 0", none, {{addr[2], "0"}}, "", false, true, {}, 0},
        {"more than the balance",
         [](SendWallet& w, StubNode&, WalletModel&) { w.build_ok = false; },
         {{addr[2], "101"}},
         "The amount exceeds your balance.",
         false,
         false,
         {},
         1},
        {"the same address twice",
         none,
         {{addr[2], "1"}, {addr[2], "2"}},
         "Duplicate address found: addresses should only be used once each.",
         false,
         false,
         {},
         0},
        {"fee above -maxtxfee",
         [](SendWallet& w, StubNode&, WalletModel&) { w.fee = w.max_fee + 1; },
         {{addr[2], "1"}},
         "A fee higher than 0.10000000 TARNV is considered an absurdly high fee.",
         false,
         false,
         {},
         1},
        {"dust amount", none, {{addr[2], "0.00000100"}}, "", false, true, {}, 0},
        {"MWEB address before activation", none, {{addr[5], "1"}}, "", true, false, {}, 0},
        {"unlock cancelled",
         [](SendWallet& w, StubNode&, WalletModel&) {
             w.encrypted = true;
             w.locked = true;
         },
         {{addr[2], "1"}},
         "",
         false,
         false,
         {},
         0},
        // A refusal shows the wallet's reason once, no second general box.
        {"refused commit",
         [](SendWallet& w, StubNode&, WalletModel&) {
             w.commit_result = {interfaces::CommitResult::Status::Refused,
                                bilingual_str{"Error: disk full", "Error: disk full (translated)"}};
         },
         {{addr[2], "1"}},
         "Error: disk full (translated)",
         false,
         false,
         {QMessageBox::Yes},
         1},
        {"refused build within the balance",
         [](SendWallet& w, StubNode&, WalletModel&) {
             w.build_ok = false;
             w.fail_text = "Signing transaction failed";
         },
         {{addr[2], "1"}},
         "Signing transaction failed (translated)",
         false,
         false,
         {},
         1},
        {"refused build without a reason",
         [](SendWallet& w, StubNode&, WalletModel&) {
             w.build_ok = false;
             w.fail_text = "";
         },
         {{addr[2], "1"}},
         "Transaction creation failed!",
         false,
         false,
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        c.setup(*p.wallet, p.node, *p.model);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            if (i > 0) QTest::mouseClick(p.ui().addButton, Qt::LeftButton);
            p.fill(i, c.entries[i].first, c.entries[i].second);
        }
        // Every box the window would show: the page's and the wallet model's.
        std::vector<std::pair<QString, QString>> messages;
        const auto note = [&](const QString& title, const QString& text) {
            messages.emplace_back(title, text);
        };
        QObject::connect(p.page.get(), &SendCoinsDialog::message, note);
        QObject::connect(p.model.get(), &WalletModel::message, note);
        int sent = 0;
        QObject::connect(p.page.get(), &SendCoinsDialog::coinsSent,
                         [&](const uint256&) { ++sent; });
        DialogAnswers answers(c.answers);
        p.send();
        QTest::qWait(20);
        EXPECT_EQ(p.wallet->builds, c.builds);
        EXPECT_EQ(sent, 0);
        EXPECT_TRUE(p.wallet->book_writes.empty());
        if (c.message.isEmpty()) {
            EXPECT_EQ(messages.size(), 0u);
        } else {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].first, "Send Coins");
            EXPECT_EQ(messages[0].second, c.message);
        }
        Ui::SendCoinsEntry& first = *p.entry(0)->form();
        EXPECT_EQ(Red(first.payTo), c.red_address);
        EXPECT_EQ(Red(first.payAmount->spinBox()), c.red_amount);
        // The form is as typed.
        EXPECT_EQ(p.entryCount(), static_cast<int>(c.entries.size()));
        EXPECT_EQ(first.payTo->text(), c.entries[0].first);
        if (std::string(c.name) == "MWEB address before activation") {
            ASSERT_EQ(answers.seen.size(), 1u);
            EXPECT_EQ(answers.seen[0].informative,
                      "You cannot send to an MWEB address until after the feature has been "
                      "activated.");
        }
        if (std::string(c.name) == "unlock cancelled") {
            EXPECT_EQ(p.wallet->relocks, 0);
        }
    }
}

TEST(SendPage, QuestionCountsDownAndASendClearsTheForm) {
    Page p;
    p.fill(0, p.addresses[2], "0.5", "<b>bob</b>");
    std::vector<uint256> sent;
    QObject::connect(p.page.get(), &SendCoinsDialog::coinsSent,
                     [&](const uint256& txid) { sent.push_back(txid); });
    DialogAnswers answers({QMessageBox::Yes});
    p.send();
    ASSERT_EQ(answers.seen.size(), 1u);
    const DialogAnswers::Seen& q = answers.seen[0];
    EXPECT_EQ(q.title, "Confirm send coins");
    EXPECT_EQ(q.yes_texts,
              QStringList({"Send (3) disabled", "Send (2) disabled", "Send (1) disabled", "Send"}));
    EXPECT_TRUE(
        q.text.startsWith("Are you sure you want to send?<br /><span "
                          "style='font-size:10pt;'>Please, review your transaction."
                          "</span><br /><br />0.50000000 TARNV to '&lt;b&gt;bob&lt;/b&gt;' (" +
                          p.addresses[2] + ")<hr /><b>Transaction fee</b>"))
        << q.text.toStdString();
    const int total = q.text.indexOf("<b>Total Amount</b>: <b>");
    EXPECT_GT(total, 0);
    EXPECT_GT(q.text.indexOf("0.50001000", total), total);
    EXPECT_TRUE(q.text.contains(" or ")) << q.text.toStdString();
    EXPECT_TRUE(q.informative.isEmpty());
    EXPECT_TRUE(q.detailed.isEmpty());
    EXPECT_EQ(p.wallet->commits, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], MakeTransactionRef(p.wallet->to_build)->GetHash());
    // Cleared: one blank entry.
    QTest::qWait(10);
    EXPECT_EQ(p.entryCount(), 1);
    EXPECT_TRUE(p.entry(p.ui().entries->count() - 1)->isClear());
}

// The custom change address: an invalid text is flagged without a
// question; one the wallet cannot spend is used only after Yes; unticking
// the box drops it though the text stays, ticking it again asks again. A
// send clears the box and the field.
TEST(SendPage, AForeignChangeAddressIsUsedOnlyAfterTheQuestion) {
    Page p;
    p.options.setData(p.options.index(OptionsModel::CoinControlFeatures), true);
    Ui::SendCoinsDialog& ui = p.ui();
    ASSERT_TRUE(ui.frameCoinControl->isVisible());
    const CTxDestination foreign = AddressTextToDestination(p.addresses[2].toStdString());
    const auto sent_change = [&] {
        p.fill(0, p.addresses[0], "1");
        DialogAnswers answers({QMessageBox::Yes});
        p.send();
        EXPECT_EQ(answers.seen.size(), 1u);
        EXPECT_FALSE(ui.checkBoxCoinControlChange->isChecked());
        EXPECT_EQ(ui.lineEditCoinControlChange->text(), "");
        return p.wallet->built_with ? p.wallet->built_with->change_dest : CTxDestination();
    };
    // Ticks the box and types `text`; the questions it brought.
    const auto type_change = [&](const QString& text, QMessageBox::StandardButton answer) {
        QTest::mouseClick(ui.checkBoxCoinControlChange, Qt::LeftButton);
        EXPECT_TRUE(ui.lineEditCoinControlChange->isEnabled());
        DialogAnswers answers({answer});
        QTest::keyClicks(ui.lineEditCoinControlChange, text);
        return answers.seen.size();
    };

    EXPECT_EQ(type_change("notanaddress", QMessageBox::Yes), 0u);
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "Warning: Invalid Tarnvale address");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->styleSheet(), "QLabel{color:red;}");
    EXPECT_EQ(sent_change(), CTxDestination());

    EXPECT_EQ(type_change(p.addresses[2], QMessageBox::Yes), 1u);
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "Warning: Unknown change address");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->styleSheet(), "QLabel{color:red;}");
    EXPECT_EQ(sent_change(), foreign);

    // Unticked, the text stays but no change address is used.
    EXPECT_EQ(type_change(p.addresses[2], QMessageBox::Yes), 1u);
    QTest::mouseClick(ui.checkBoxCoinControlChange, Qt::LeftButton);
    EXPECT_EQ(ui.lineEditCoinControlChange->text(), p.addresses[2]);
    EXPECT_FALSE(ui.lineEditCoinControlChange->isEnabled());
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "");
    EXPECT_EQ(sent_change(), CTxDestination());

    // Ticked again: the text is judged again and the question comes again;
    // Cancel empties the field.
    EXPECT_EQ(type_change(p.addresses[2], QMessageBox::Yes), 1u);
    QTest::mouseClick(ui.checkBoxCoinControlChange, Qt::LeftButton);
    {
        DialogAnswers answers({QMessageBox::Cancel});
        QTest::mouseClick(ui.checkBoxCoinControlChange, Qt::LeftButton);
        ASSERT_EQ(answers.seen.size(), 1u);
        EXPECT_EQ(answers.seen[0].title, "Confirm custom change address");
    }
    EXPECT_EQ(ui.lineEditCoinControlChange->text(), "");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->styleSheet(), "QLabel{color:black;}");
}

TEST(SendPage, TwoRecipientsAreListedInTheDetailsAndDecliningKeepsThem) {
    Page p;
    QTest::mouseClick(p.ui().addButton, Qt::LeftButton);
    p.fill(0, p.addresses[2], "1", "bob");
    p.fill(1, p.addresses[0], "2");
    EXPECT_TRUE(GuiShot(*p.page, "send-page-two-entries"));
    DialogAnswers answers({QMessageBox::Cancel});
    p.send();
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].informative, "To review recipient list click \"Show Details...\"");
    EXPECT_EQ(answers.seen[0].detailed, "1.00000000 TARNV to 'bob' (" + p.addresses[2] +
                                            ")\n\n2.00000000 TARNV to " + p.addresses[0]);
    EXPECT_EQ(p.wallet->commits, 0);
    EXPECT_EQ(p.entryCount(), 2);
    EXPECT_EQ(p.entry(1)->form()->payTo->text(), p.addresses[0]);
    // Requests are taken again once the question is declined.
    EXPECT_TRUE(p.page->acceptPaymentRequest(SendCoinsRecipient(p.addresses[1], "", COIN, "")));
}

TEST(SendPage, ConfirmationBoxPicture) {
    Page p;
    p.fill(0, p.addresses[2], "0.5", "bob");
    // The Yes waits for the countdown; the picture is taken during it.
    DialogAnswers answers({QMessageBox::Yes});
    bool shot = false;
    QTimer::singleShot(300, [&] {
        if (QWidget* box = QApplication::activeModalWidget())
            shot = GuiShot(*box, "send-confirmation");
    });
    p.send();
    EXPECT_TRUE(shot);
}

TEST(SendPage, PegModesAndWhatTheyLeaveBehind) {
    Page p([](SendWallet& w) {
        uint160 h;
        for (size_t i = 0; i < h.size(); ++i) h.begin()[i] = 9;
        w.reserved_dest = WitnessV0KeyHash(h);
    });
    p.options.setData(p.options.index(OptionsModel::MWEBFeatures), true);
    QTest::mouseClick(p.ui().addButton, Qt::LeftButton);
    QTest::mouseClick(p.ui().addButton, Qt::LeftButton);
    ASSERT_EQ(p.entryCount(), 3);
    // Peg-out keeps only the first entry and adds none.
    p.ui().pushButtonMWEBPegOut->click();
    QTest::qWait(10);
    EXPECT_EQ(p.entryCount(), 1);
    EXPECT_EQ(p.entry(0)->form()->payTo->text(), "Peg-Out Address");
    EXPECT_TRUE(p.entry(0)->form()->payTo->isReadOnly());
    QTest::mouseClick(p.ui().addButton, Qt::LeftButton);
    EXPECT_EQ(p.entryCount(), 1);
    // "Use available balance" asks for MWEB coins only, without keeping
    // that restriction for later sends.
    QTest::mouseClick(p.entry(0)->form()->useAvailableBalanceButton, Qt::LeftButton);
    ASSERT_TRUE(p.wallet->balance_asked);
    EXPECT_TRUE(p.wallet->balance_asked->exclude_canonical);
    EXPECT_EQ(p.entry(0)->form()->payAmount->value(), 100 * COIN);
    // A payment URI in peg-out mode leaves the mode and fills the entry.
    SendCoinsRecipient request(p.addresses[0], "carol", COIN, "");
    EXPECT_TRUE(p.page->acceptPaymentRequest(request));
    EXPECT_FALSE(p.ui().pushButtonMWEBPegOut->isChecked());
    EXPECT_EQ(p.entryCount(), 1);
    EXPECT_EQ(p.entry(0)->form()->payTo->text(), p.addresses[0]);
    EXPECT_FALSE(p.entry(0)->form()->payTo->isReadOnly());
    // The next plain send may use canonical coins.
    DialogAnswers answers({QMessageBox::Yes});
    p.send();
    ASSERT_TRUE(p.wallet->built_with);
    EXPECT_FALSE(p.wallet->built_with->exclude_canonical);
    EXPECT_FALSE(p.wallet->built_with->exclude_mweb);
    EXPECT_EQ(p.wallet->commits, 1);
}

TEST(SendPage, PegOutPaysAReservedAddressAndPegInTheWalletsOwn) {
    Page p(
        [](SendWallet& w) {
            uint160 h;
            for (size_t i = 0; i < h.size(); ++i) h.begin()[i] = 9;
            w.reserved_dest = WitnessV0KeyHash(h);
        },
        true);
    p.ui().pushButtonMWEBPegOut->click();
    QTest::keyClicks(p.entry(0)->form()->payAmount->spinBox(), "1");
    {
        DialogAnswers answers({QMessageBox::Yes});
        p.send();
    }
    EXPECT_EQ(p.wallet->reservations_made, 1);
    ASSERT_EQ(p.wallet->reservations.size(), 1u);
    EXPECT_TRUE(p.wallet->built_with->exclude_canonical);
    EXPECT_EQ(p.wallet->built_for[0].receiver.AsScript(),
              DestinationToOutputScript(p.wallet->reserved_dest));

    // Peg-in: the entry shows the wallet's own address, the amount is
    // judged by the peg-in output (not by the shown text).
    QTest::qWait(10);
    p.ui().pushButtonMWEBPegIn->click();
    SendCoinsEntry* e = p.entry(p.ui().entries->count() - 1);
    EXPECT_EQ(e->form()->payTo->text(),
              QString::fromStdString("Peg-In: " + DestinationToAddressText(p.wallet->stealth)));
    CScript pegin;
    pegin << OP_9;
    pegin.PushBytes(std::vector<unsigned char>(32, 0));
    CAmount amount = 1;
    while (OutputIsDust(CTxOut(amount, pegin), p.node.DustRelayFeeRate())) ++amount;
    // The shown text would have made this amount dust.
    ASSERT_TRUE(OutputIsDust(CTxOut(amount, CScript()), p.node.DustRelayFeeRate()));
    e->setAmount(amount);
    p.wallet->builds = 0;
    {
        DialogAnswers answers({QMessageBox::Cancel});
        p.send();
    }
    EXPECT_EQ(p.wallet->builds, 1);
    EXPECT_FALSE(Red(e->form()->payAmount->spinBox()));
    EXPECT_TRUE(p.wallet->built_with->exclude_mweb);
    EXPECT_TRUE(p.wallet->built_for[0].receiver.IsStealthAddress());
}

TEST(SendPage, PaymentRequestDuringASendIsRefused) {
    Page p;
    p.fill(0, p.addresses[2], "1");
    std::optional<bool> taken;
    // While the question counts down, a payment request arrives.
    DialogAnswers answers({QMessageBox::Yes});
    QTimer::singleShot(300, [&] {
        taken = p.page->acceptPaymentRequest(SendCoinsRecipient(p.addresses[0], "", COIN, ""));
    });
    p.send();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_EQ(p.wallet->commits, 1);
}

TEST(SendPage, KeylessWalletMakesAnUnsignedPsbtAndSavesItSafely) {
    Page p([](SendWallet& w) { w.keyless = true; });
    EXPECT_EQ(p.ui().labelBalanceName->text(), "Watch-only balance:");
    EXPECT_EQ(p.ui().labelBalance->text(), "7.00000000 TARNV");
    EXPECT_EQ(p.ui().sendButton->text(), "Cr&eate Unsigned");
    QTemporaryDir dir;
    const QString path = dir.path() + "/bob.psbt";
    p.fill(0, p.addresses[2], "0.5", "bob");
    QString suggested;
    QSignalSpy messages(p.page.get(), &SendCoinsDialog::message);
    {
        DialogAnswers answers({QMessageBox::Yes, QMessageBox::Save});
        answers.other = [&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            suggested = name->text();
            // Set, not typed: typed, the name completer's popup would take
            // the Return on X.
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        };
        p.send();
        ASSERT_EQ(answers.seen.size(), 2u);
        EXPECT_EQ(answers.seen[0].title, "Confirm transaction proposal");
        EXPECT_EQ(answers.seen[0].yes_texts.back(), "Create Unsigned");
        EXPECT_TRUE(answers.seen[0].text.startsWith("Do you want to draft this transaction?"));
        EXPECT_EQ(answers.seen[1].text, "Unsigned Transaction");
    }
    EXPECT_EQ(suggested, "bob-0.50000000 TARNV.psbt");
    bool invalid = true;
    const std::vector<unsigned char> clip =
        FromBase64Bytes(QApplication::clipboard()->text().toStdString().c_str(), &invalid);
    ASSERT_FALSE(invalid);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    EXPECT_EQ(std::vector<unsigned char>(saved.begin(), saved.end()), clip);
    CDataStream stream(clip, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    PartiallySignedTx psbt;
    ReadPsbt(stream, psbt);
    ASSERT_TRUE(psbt.tx);
    EXPECT_EQ(psbt.tx->vout.size(), 1u);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "PSBT saved");
    EXPECT_EQ(p.wallet->commits, 0);

    // A place that cannot be written (a "folder" that is a file, which
    // holds also for a user whom permissions do not stop): the error, no
    // "saved", nothing left behind.
    QTest::qWait(10);
    const QString locked_dir = dir.path() + "/plainfile";
    {
        QFile plain(locked_dir);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    p.fill(0, p.addresses[2], "0.5", "bob");
    messages.clear();
    {
        DialogAnswers answers({QMessageBox::Yes, QMessageBox::Save});
        answers.other = [&](QWidget* modal) {
            auto* name = modal->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            name->setText(locked_dir + "/x.psbt");
            QTest::keyClick(name, Qt::Key_Return);
        };
        p.send();
    }
    EXPECT_FALSE(QFile::exists(locked_dir + "/x.psbt"));
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
    EXPECT_TRUE(messages[0][1].toString().contains(locked_dir + "/x.psbt"));

    // A PSBT the wallet reports complete (or an error): nothing on the
    // clipboard, no Save box.
    QTest::qWait(10);
    p.wallet->psbt_complete = true;
    QApplication::clipboard()->setText("before");
    p.fill(0, p.addresses[2], "0.5", "bob");
    messages.clear();
    {
        DialogAnswers answers({QMessageBox::Yes});
        p.send();
        EXPECT_EQ(answers.seen.size(), 1u);
    }
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
    EXPECT_EQ(p.entry(0)->form()->payTo->text(), p.addresses[2]);
}

}  // namespace

namespace {

// The unsigned path's other two ends: Discard leaves the PSBT on the
// clipboard and clears the form; a cancelled save dialog writes nothing,
// keeps the form and takes payment requests again. Neither opens another
// window (no PSBT dialog) nor reports anything.
TEST(SendPage, KeylessDraftDiscardedOrItsSaveCancelled) {
    Page p([](SendWallet& w) { w.keyless = true; });
    QSignalSpy messages(p.page.get(), &SendCoinsDialog::message);
    struct Case {
        const char* what;
        QMessageBox::StandardButton second;
        bool cleared;
    };
    const Case cases[] = {{"discard", QMessageBox::Discard, true},
                          {"save cancelled", QMessageBox::Save, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTest::qWait(10);
        if (p.entry(0)->form()->payTo->text().isEmpty()) p.fill(0, p.addresses[2], "0.5", "bob");
        QApplication::clipboard()->setText("before");
        int file_dialogs = 0;
        {
            DialogAnswers answers({QMessageBox::Yes, c.second});
            answers.other = [&](QWidget* modal) {
                ++file_dialogs;
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                dialog->reject();
            };
            p.send();
            ASSERT_EQ(answers.seen.size(), 2u);
            EXPECT_EQ(answers.seen[1].text, "Unsigned Transaction");
            EXPECT_EQ(answers.seen[1].informative,
                      "The PSBT has been copied to the clipboard. You can also save it.");
        }
        EXPECT_EQ(file_dialogs, c.second == QMessageBox::Save ? 1 : 0);
        bool invalid = true;
        const std::vector<unsigned char> clip =
            FromBase64Bytes(QApplication::clipboard()->text().toStdString().c_str(), &invalid);
        EXPECT_FALSE(invalid);
        EXPECT_EQ(std::string(clip.begin(), clip.begin() + std::min<size_t>(clip.size(), 5)),
                  std::string("psbt\xff", 5));
        EXPECT_EQ(messages.count(), 0);
        EXPECT_EQ(p.entry(0)->form()->payTo->text().isEmpty(), c.cleared);
        EXPECT_EQ(p.wallet->commits, 0);
        for (QWidget* top : QApplication::topLevelWidgets())
            EXPECT_FALSE(top->isVisible() && top != p.page.get() && top->isWindow() &&
                         qobject_cast<QDialog*>(top))
                << top->metaObject()->className();
    }
    // Back from the cancelled save, payment requests are taken again.
    EXPECT_TRUE(p.page->acceptPaymentRequest(SendCoinsRecipient(p.addresses[0], "", COIN, "")));
}

}  // namespace
