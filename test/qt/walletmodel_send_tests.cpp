// The wallet model's send operations over a stub wallet: every check of
// prepareSend in its order, the coin restrictions of peg recipients, the
// build failures with and without the wallet's text, the fee ceiling, the
// amounts that reach recipients when they pay the fee, and commitSend's
// address book, announcements and a refused commit.
#include <gtest/gtest.h>
#include <interfaces/coin_control.h>
#include <key_io.h>
#include <protocol.h>
#include <qt/clientmodel.h>
#include <qt/qt_test_support.h>
#include <qt/send_wallet.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>
#include <script/standard.h>
#include <streams.h>

#include <QSignalSpy>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using interfaces::CommitResult;
using qttest::SendWallet;

// Each test builds its own fixture, so the stub wallet's knobs and records start fresh. The wallet
// pointer is a plain view of an object that the model receives, and it must not be used once the
// model is gone. Member order matters: the client refers to the node and the model to the client,
// so they are declared first and destroyed last.
struct Fixture {
    StubNode node;
    ClientModel client{node, nullptr};
    SendWallet* wallet;
    std::unique_ptr<WalletModel> model;
    QStringList addresses = AddressTextsOfEveryForm();
    Fixture() {
        auto owned = std::make_unique<SendWallet>();
        // The raw pointer has to be taken before the move below, because the unique_ptr is null
        // afterwards and the tests could no longer reach the stub.
        wallet = owned.get();
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
    }
};

// Builds a recipient with an empty label and message; tests that need those set them on the
// result. The kind is stored as an int, hence the cast.
SendCoinsRecipient Pay(const QString& address, CAmount amount,
                       RecipientKind kind = RecipientKind::Plain, bool subtract = false) {
    SendCoinsRecipient r(address, "", amount, "");
    r.kind = static_cast<int>(kind);
    r.subtractFee = subtract;
    return r;
}

// Runs a table of sends, each against a new fixture, and compares the status with the number of
// builds and messages. The build count shows how far prepareSend got: 0 means that it returned
// before asking the wallet for a transaction.
TEST(WalletModelPrepare, ChecksInOrderAndWhatEachCaseReports) {
    const Fixture names;
    const QString a = names.addresses[2];  // witness key hash
    const QString b = names.addresses[0];
    // Bech32 text is valid in all upper case too, so both spellings pass the address check and
    // decode to one destination. The table uses the pair to show that repeats are found by text,
    // not by destination.
    const QString upper_a = a.toUpper();  // the same key, another text
    struct Case {
        const char* name;
        QList<SendCoinsRecipient> recipients;
        // Runs on the case's own stub before prepareSend, to make the build fail or to change the
        // fee or the MWEB address.
        std::function<void(SendWallet&)> setup;
        SendStatus status;
        int builds;
        int messages;
    };
    auto none = [](SendWallet&) {};
    // The amounts bracket the balance. 60 + 41 = 101 coins is already over it, while 100 coins
    // fits and fails only once the fee is added. The same 100 coins with the fee taken out of the
    // amount needs nothing on top, so neither balance status applies and the wallet's text is
    // reported. The ceiling is inclusive: a fee of max_fee passes and max_fee + 1 does not.
    const std::vector<Case> cases = {
        {"no recipients", {}, none, SendStatus::Ok, 0, 0},
        {"invalid address, amount 0: the address first",
         {Pay("nonsense", 0)},
         none,
         SendStatus::BadAddress,
         0,
         0},
        {"amount 0", {Pay(a, 0)}, none, SendStatus::BadAmount, 0, 0},
        {"negative amount", {Pay(a, -5)}, none, SendStatus::BadAmount, 0, 0},
        {"same text twice", {Pay(a, COIN), Pay(a, COIN)}, none, SendStatus::RepeatedAddress, 0, 0},
        {"a later bad amount wins over a repeat",
         {Pay(a, COIN), Pay(a, 0)},
         none,
         SendStatus::BadAmount,
         0,
         0},
        {"texts differing in case are two addresses",
         {Pay(a, COIN), Pay(upper_a, COIN)},
         none,
         SendStatus::Ok,
         1,
         0},
        // The wallet cannot fund it; the balance tells why, without a message.
        {"over the balance",
         {Pay(a, 60 * COIN), Pay(b, 41 * COIN)},
         [](SendWallet& w) { w.build_ok = false; },
         SendStatus::OverBalance,
         1,
         0},
        {"build fails, the fee does not fit",
         {Pay(a, 100 * COIN)},
         [](SendWallet& w) { w.build_ok = false; },
         SendStatus::OverBalanceWithFee,
         1,
         0},
        {"build fails otherwise: the wallet's text",
         {Pay(a, COIN)},
         [](SendWallet& w) { w.build_ok = false; },
         SendStatus::BuildFailed,
         1,
         1},
        {"build fails paying the fee out of the amount",
         {Pay(a, 100 * COIN, RecipientKind::Plain, true)},
         [](SendWallet& w) { w.build_ok = false; },
         SendStatus::BuildFailed,
         1,
         1},
        {"fee at the ceiling",
         {Pay(a, COIN)},
         [](SendWallet& w) { w.fee = w.max_fee; },
         SendStatus::Ok,
         1,
         0},
        {"fee one drimlet above",
         {Pay(a, COIN)},
         [](SendWallet& w) { w.fee = w.max_fee + 1; },
         SendStatus::FeeAboveMaximum,
         1,
         0},
        {"peg-in without an MWEB address",
         {Pay(a, COIN, RecipientKind::PegIn)},
         [](SendWallet& w) { w.has_stealth = false; },
         SendStatus::BuildFailed,
         0,
         0},
        {"peg-in and peg-out together: no coin is eligible",
         {Pay(a, COIN, RecipientKind::PegIn), Pay(b, COIN, RecipientKind::PegOut)},
         [](SendWallet& w) { w.build_ok = false; },
         SendStatus::OverBalance,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(*f.wallet);
        // The spy records only what is emitted after it is attached, so it must exist before
        // prepareSend runs.
        QSignalSpy messages(f.model.get(), &WalletModel::message);
        PreparedSend send(c.recipients);
        CoinControlSettings settings;
        EXPECT_EQ(f.model->prepareSend(send, settings).status, c.status);
        EXPECT_EQ(f.wallet->builds, c.builds);
        // This is an assertion rather than an expectation because the lines below index the first
        // message.
        ASSERT_EQ(messages.count(), c.messages);
        if (c.messages) {
            EXPECT_EQ(messages[0][0].toString(), "Send Coins");
            EXPECT_EQ(messages[0][1].toString(), "Insufficient funds (translated)");
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
        }
        // The caller's settings never change.
        EXPECT_FALSE(settings.exclude_mweb || settings.exclude_canonical);
        // Over the balance, as if nothing had been built: no fee.
        if (c.builds) {
            // A fee is reported even when the send is rejected after the build: the case above the
            // ceiling still shows max_fee + 1. Only OverBalance resets it to 0.
            EXPECT_EQ(send.transactionFee(),
                      c.status == SendStatus::OverBalance ? 0 : f.wallet->fee);
        }
    }
}

// Both sends share one fixture, and the stub's built_with and built_for describe the latest build,
// so each block checks them right after its own prepareSend.
TEST(WalletModelPrepare, PegRecipientsChooseTheirCoinsAndReceiver) {
    Fixture f;
    const QString typed = f.addresses[2];
    {
        PreparedSend send({Pay(typed, COIN, RecipientKind::PegIn)});
        // Stopping here on failure matters, since without a build the records read below would not
        // describe this send.
        ASSERT_EQ(f.model->prepareSend(send, CoinControlSettings()).status, SendStatus::Ok);
        // Funded from canonical coins, paid to the wallet's own MWEB address.
        EXPECT_TRUE(f.wallet->built_with->exclude_mweb);
        // Just one side is excluded. Setting both flags would leave no coin to spend, as in the
        // mixed peg case of the table above.
        EXPECT_FALSE(f.wallet->built_with->exclude_canonical);
        ASSERT_EQ(f.wallet->built_for.size(), 1u);
        ASSERT_TRUE(f.wallet->built_for[0].receiver.IsStealthAddress());
        // The typed address does not appear in the output: a peg-in swaps it for the wallet's
        // stealth address. The peg-out below keeps the typed address as the receiver.
        EXPECT_EQ(ScriptOrStealthToText(f.wallet->built_for[0].receiver),
                  DestinationToAddressText(f.wallet->stealth));
        EXPECT_TRUE(f.wallet->signed_build);
    }
    {
        PreparedSend send({Pay(typed, COIN, RecipientKind::PegOut)});
        ASSERT_EQ(f.model->prepareSend(send, CoinControlSettings()).status, SendStatus::Ok);
        EXPECT_TRUE(f.wallet->built_with->exclude_canonical);
        EXPECT_FALSE(f.wallet->built_with->exclude_mweb);
        EXPECT_EQ(f.wallet->built_for[0].receiver.AsScript(),
                  DestinationToOutputScript(AddressTextToDestination(typed.toStdString())));
    }
}

// With the fee paid from the amounts, prepareSend copies the built outputs' values back into the
// recipients. Here a gives up 600 and b 400, so 3 coins entered become 3 * COIN - 1000.
TEST(WalletModelPrepare, FeeOutOfTheAmountGivesEachRecipientWhatReachesIt) {
    Fixture f;
    const CScript to_a =
        DestinationToOutputScript(AddressTextToDestination(f.addresses[2].toStdString()));
    const CScript to_b =
        DestinationToOutputScript(AddressTextToDestination(f.addresses[0].toStdString()));
    // Change first, then a's output, then b's.
    f.wallet->to_build.vout = {CTxOut(7 * COIN, to_b), CTxOut(COIN - 600, to_a),
                               CTxOut(2 * COIN - 400, to_b)};
    // The change pays the same script as b, so only its position tells them apart. If output 0
    // were not skipped, the 7 coins of change could be taken for b's amount.
    f.wallet->change_outputs = {0};
    PreparedSend send({Pay(f.addresses[2], COIN, RecipientKind::Plain, true),
                       Pay(f.addresses[0], 2 * COIN, RecipientKind::Plain, true)});
    ASSERT_EQ(f.model->prepareSend(send, CoinControlSettings()).status, SendStatus::Ok);
    const QList<SendCoinsRecipient> after = send.recipientList();
    EXPECT_EQ(after[0].amount, COIN - 600);
    EXPECT_EQ(after[1].amount, 2 * COIN - 400);
    EXPECT_EQ(send.totalAmount(), 3 * COIN - 1000);
    EXPECT_GT(send.virtualSize(), 0);

    // Without the flag the amounts stay as entered.
    PreparedSend plain({Pay(f.addresses[2], COIN)});
    ASSERT_EQ(f.model->prepareSend(plain, CoinControlSettings()).status, SendStatus::Ok);
    // The stub's transaction still pays a only COIN - 600, so an unchanged COIN proves that the
    // outputs were not copied back.
    EXPECT_EQ(plain.recipientList()[0].amount, COIN);
}

// Prepares one send and commits it three times: refused, committed and not broadcast. The
// recipients cover the address book's cases: unknown, known under the same label, and known under
// another one.
TEST(WalletModelCommit, AddressBookAnnouncementsAndARefusedCommit) {
    // QSignalSpy stores signal arguments as QVariants, so the recipient type has to be registered
    // before a spy is attached to coinsSent.
    qRegisterMetaType<SendCoinsRecipient>("SendCoinsRecipient");
    Fixture f;
    const QString fresh = f.addresses[2];
    const QString same = f.addresses[0];
    const QString renamed = f.addresses[1];
    f.wallet->book[AddressTextToDestination(same.toStdString())] = "carol";
    f.wallet->book[AddressTextToDestination(renamed.toStdString())] = "old";
    // This output matches none of the recipients, which does no harm because none of them pays the
    // fee out of its amount.
    f.wallet->to_build.vout = {CTxOut(COIN, CScript() << OP_TRUE)};
    SendCoinsRecipient r1 = Pay(fresh, COIN);
    r1.label = "bob";
    r1.message = "for the bike";
    SendCoinsRecipient r2 = Pay(same, COIN);
    r2.label = "carol";
    SendCoinsRecipient r3 = Pay(renamed, COIN);
    r3.label = "new";
    PreparedSend send({r1, r2, r3});
    ASSERT_EQ(f.model->prepareSend(send, CoinControlSettings()).status, SendStatus::Ok);

    // Refused: the wallet's text, BuildFailed, nothing announced or written.
    f.wallet->commit_result = {CommitResult::Status::Refused,
                               bilingual_str{"Error: disk full", "Error: disk full (translated)"}};
    // Attached after prepareSend, so the counts below belong to commitSend alone.
    QSignalSpy sent(f.model.get(), &WalletModel::coinsSent);
    QSignalSpy messages(f.model.get(), &WalletModel::message);
    const SendResult refused = f.model->commitSend(send);
    EXPECT_EQ(refused.status, SendStatus::BuildFailed);
    EXPECT_EQ(sent.count(), 0);
    EXPECT_TRUE(f.wallet->book_writes.empty());
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][1].toString(), "Error: disk full (translated)");
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);

    // Committed (also when the node did not take it yet: the wallet holds it).
    for (const auto status :
         {CommitResult::Status::Committed, CommitResult::Status::NotBroadcast}) {
        f.wallet->commit_result = {status, {}};
        f.wallet->book_writes.clear();
        // The book is put back to its starting state for each pass; with "bob" and "new" already
        // stored, the second pass would have nothing to write.
        f.wallet->book.erase(AddressTextToDestination(fresh.toStdString()));
        f.wallet->book[AddressTextToDestination(renamed.toStdString())] = "old";
        sent.clear();
        EXPECT_EQ(f.model->commitSend(send).status, SendStatus::Ok);
        // Only r1 carries a message, so three recipients give a single order form entry.
        ASSERT_EQ(f.wallet->order_form.size(), 1u);
        EXPECT_EQ(f.wallet->order_form[0],
                  (std::pair<std::string, std::string>{"Message", "for the bike"}));
        // New: label and "send"; same label: nothing; another: the label, purpose kept.
        EXPECT_EQ(f.wallet->book_writes,
                  (std::vector<std::pair<std::string, std::string>>{{"bob", "send"}, {"new", ""}}));
        // One announcement per recipient, including the one whose label needed no write. Its
        // arguments include the recipient at index 1 and the serialized transaction at index 2.
        ASSERT_EQ(sent.count(), 3);
        EXPECT_EQ(sent[0][1].value<SendCoinsRecipient>().label, "bob");
        CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        WriteTransactionWire(stream, *send.builtTransaction());
        const QByteArray bytes = sent[2][2].toByteArray();
        // Both strings are built with explicit lengths, because the wire bytes may contain zeros
        // that would cut a C string short.
        EXPECT_EQ(std::string(bytes.constData(), bytes.size()),
                  std::string(reinterpret_cast<const char*>(stream.data()), stream.size()));
    }
}

}  // namespace
