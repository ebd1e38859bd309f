// The PSBT dialog over a scripted stub wallet and a stub node: the state
// line for each role (unknown spent outputs, a keyless wallet, keys
// elsewhere, finalised inputs), the summary, the sign outcomes, the
// broadcast with its fee ceiling and refusal text, the Base64 copy, the
// suggested file name and the save (exact bytes, a non-ASCII path, a
// read-only folder that leaves no file and shows the failure in red).
#include <dirent.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <langinfo.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/gui_shot.h>
#include <qt/guiutil.h>
#include <qt/pelmintunits.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <unistd.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui_psbtoperationsdialog.h"

namespace {

using qttest::StubWallet;

// completePsbt answers as scripted: the complete flag and count it
// reports, and with signing the same for the signing pass.
class PsbtWallet : public StubWallet {
public:
    // Returned by privateKeysOff; the state line then says that this wallet cannot sign
    // transactions.
    bool keys_off{false};
    // The count given when the dialog asks without signing. Above 0 it lets the sign button be
    // enabled.
    int could_sign{0};
    // The complete flag a signing pass reports. It is scripted, so it can be true although the
    // PSBT holds no signature.
    bool sign_complete{false};
    int signed_count{0};
    // Anything but Ok ends the signing pass before `complete` and `n_signed` are written.
    TxErrorCode sign_error{TxErrorCode::Ok};
    // Counts signing passes, failed ones included, but not the queries made with `sign` false.
    int sign_calls{0};

    // Serves two kinds of call. With `sign` the answers are all scripted and `psbt` stays as it
    // was; without it the complete flag comes from the PSBT itself and just the count is scripted.
    TxErrorCode completePsbt(int, bool sign, bool, PartiallySignedTx& psbt, bool& complete,
                             int* n_signed) override {
        if (sign) {
            ++sign_calls;
            if (sign_error != TxErrorCode::Ok) return sign_error;
            complete = sign_complete;
            // The count is optional, so the pointer is tested in both branches.
            if (n_signed) *n_signed = signed_count;
            return TxErrorCode::Ok;
        }
        // Read from the inputs and not scripted, so a PSBT made with `finalised` counts as
        // complete without further setup.
        complete = CountUnfinishedPsbtInputs(psbt) == 0;
        if (n_signed) *n_signed = could_sign;
        return TxErrorCode::Ok;
    }
    bool privateKeysOff() override { return keys_off; }
};

// What one test needs around the dialog. Members are destroyed in reverse order of declaration, so
// `model` goes before the `client` it was given, and `client` before `node`; a different order
// would leave pointers to dead objects during teardown.
struct Fixture {
    StubNode node;
    ClientModel client{node, nullptr};
    // Points into the wallet that `model` owns, so that a test can still script its answers. It is
    // valid as long as `model` lives and must not be deleted.
    PsbtWallet* wallet;
    std::unique_ptr<WalletModel> model;
    CKey key;
    Fixture() {
        auto owned = std::make_unique<PsbtWallet>();
        // Has to come before the move, which leaves `owned` empty.
        wallet = owned.get();
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
        key.GenerateRandom(true);
    }
    // Derived from the key because each fixture makes a new random one, so the tests cannot
    // compare with a fixed address.
    std::string Address() const {
        return DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
    }
};

// One input spending a P2WPKH output of 2 (known to the PSBT when
// `with_utxo`) and one output of 1.5 to the fixture's key: a fee of 0.5.
PartiallySignedTx OneInOneOut(const Fixture& f, bool with_utxo, bool finalised = false) {
    CMutableTransaction tx;
    // An arbitrary previous output. What it is worth is stated by witness_utxo below, or left
    // unknown.
    tx.vin.emplace_back(COutPoint(uint256S("aa"), 0));
    tx.vout.emplace_back(150000000,
                         DestinationToOutputScript(WitnessV0KeyHash(f.key.DerivePubKey())));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    if (with_utxo) {
        // 200000000 in and 150000000 out leave a fee of 50000000, shown as 0.50000000 in unit 0.
        psbt.inputs[0].witness_utxo =
            CTxOut(200000000, DestinationToOutputScript(WitnessV0KeyHash(f.key.DerivePubKey())));
        // The key's origin, as a wallet that knows the key adds it: only a
        // signature is missing then.
        psbt.inputs[0].hd_keypaths[f.key.DerivePubKey()] = KeyOrigin{};
    }
    if (finalised) {
        // Finished inputs are taken as they are: the analysis does not
        // check the signature.
        const CPubKey pubkey = f.key.DerivePubKey();
        // Two items, as a P2WPKH witness has them: filler bytes in place of the signature, then
        // the public key. The broadcast test counts these two on the transaction that reaches the
        // node.
        psbt.inputs[0].final_script_witness.stack = {
            std::vector<unsigned char>(71, 1),
            std::vector<unsigned char>(pubkey.begin(), pubkey.end())};
    }
    return psbt;
}

QString Status(Ui::PSBTOperationsDialog& ui) { return ui.statusBar->text(); }
QString Colour(Ui::PSBTOperationsDialog& ui) { return ui.statusBar->styleSheet(); }
// Compared with the whole style sheet of the status label, so a change in spacing or wording fails
// the tests just as a different colour does.
const char* const GREEN = "QLabel { background-color : lightgreen }";
const char* const ORANGE = "QLabel { background-color : orange }";
const char* const RED = "QLabel { background-color : red }";

TEST(PsbtDialog, StartsWithBothActionButtonsDisabled) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    EXPECT_EQ(dialog.windowTitle(), "PSBT Operations");
    EXPECT_EQ(dialog.size(), QSize(585, 327));
    EXPECT_FALSE(dialog.form().signTransactionButton->isEnabled());
    EXPECT_FALSE(dialog.form().broadcastTransactionButton->isEnabled());
    EXPECT_TRUE(Status(dialog.form()).isEmpty());
    // Nothing loaded: the actions do nothing (no transaction to work on).
    for (QPushButton* button : {dialog.form().copyToClipboardButton, dialog.form().saveButton}) {
        // No ModalAnswer is waiting here, so a save button that opened its file dialog with
        // nothing loaded would find no one to close it.
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Called directly because a disabled button ignores clicks, and the slots have to cope with an
    // absent transaction themselves.
    dialog.signTransaction();
    dialog.broadcastTransaction();
    EXPECT_TRUE(Status(dialog.form()).isEmpty());
    EXPECT_TRUE(f.node.broadcast_txs.empty());
}

TEST(PsbtDialog, StateLineByWhatTheTransactionNeeds) {
    struct Case {
        // Serves as the trace text and as part of the screenshot's name, and picks out the one
        // case without a screenshot.
        const char* name;
        bool with_utxo, finalised, keys_off;
        int could_sign;
        const char* status;
        const char* colour;
        bool sign_enabled, broadcast_enabled;
    };
    // The rows also fix which message wins. "unknown" has a wallet that could sign, yet the
    // missing input data is what gets reported, with signing still allowed. "keyless" has a count
    // of 0 just like "elsewhere", and there the remark about a wallet that cannot sign comes
    // first.
    const Case cases[] = {
        {"unknown", false, false, false, 1, "Transaction is missing some information about inputs.",
         ORANGE, true, false},
        {"keyless", true, false, true, 0,
         "Transaction still needs signature(s). (But this wallet cannot sign transactions.)",
         ORANGE, false, false},
        {"elsewhere", true, false, false, 0,
         "Transaction still needs signature(s). (But this wallet does not have the right keys.)",
         ORANGE, false, false},
        {"ours", true, false, false, 1, "Transaction still needs signature(s).", GREEN, true,
         false},
        {"final", true, true, false, 0, "Transaction is fully signed and ready for broadcast.",
         GREEN, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The script must be in place before loadPsbt, because the state line and the buttons
        // checked right after it depend on the wallet's answers.
        f.wallet->keys_off = c.keys_off;
        f.wallet->could_sign = c.could_sign;
        PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
        dialog.loadPsbt(OneInOneOut(f, c.with_utxo, c.finalised));
        EXPECT_EQ(Status(dialog.form()), c.status);
        EXPECT_EQ(Colour(dialog.form()), c.colour);
        EXPECT_EQ(dialog.form().signTransactionButton->isEnabled(), c.sign_enabled);
        EXPECT_EQ(dialog.form().broadcastTransactionButton->isEnabled(), c.broadcast_enabled);
        const QString summary = dialog.form().transactionDescription->toPlainText();
        // The rich text drops the leading space.
        EXPECT_TRUE(summary.startsWith(
            QString("* Sends 1.50000000 TARNV to %1").arg(QString::fromStdString(f.Address()))))
            << summary.toStdString();
        // Without the spent output the value of the input is unknown, so the summary gives neither
        // fee nor total.
        if (!c.with_utxo) {
            EXPECT_TRUE(summary.contains(
                "\n* Unable to calculate transaction fee or total transaction amount."));
        } else {
            EXPECT_TRUE(summary.contains("Pays transaction fee: 0.50000000 TARNV"));
            // The total is the 1.5 sent to the output; the fee of 0.5 is not part of it.
            EXPECT_TRUE(summary.contains("Total Amount: 1.50000000 TARNV"));
        }
        // The wording keeps its plural for a single input, and the line disappears once the input
        // is finalised.
        EXPECT_EQ(summary.contains("Transaction has 1 unsigned inputs."), !c.finalised);
        // The name is a char pointer; wrapping it in std::string compares the characters and not
        // the addresses.
        if (std::string(c.name) != "ours") {
            EXPECT_TRUE(GuiShot(dialog, QString("psbt-dialog-%1").arg(c.name)));
        }
    }
}

TEST(PsbtDialog, TotalListsTheOtherUnitsInOrder) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    dialog.loadPsbt(OneInOneOut(f, true));
    const QString html = dialog.form().transactionDescription->toHtml();
    const QString plain = dialog.form().transactionDescription->toPlainText();
    // Display unit 0 (no options model): units 1, 2 and 3 in order.
    QStringList others;
    // The amount of 1.5 in unit 0 comes to 1500, 1500000 and 150000000 in units 1, 2 and 3. Unit 0
    // is left out of the list because the total itself is shown in it.
    for (int unit : {1, 2, 3}) {
        others << PelmintUnits::amountTextWithUnit(unit, 150000000).replace(QChar(0x2009), ' ');
    }
    // Accepts the list with ordinary spaces throughout or with no-break spaces throughout; a
    // mixture of both would fail.
    EXPECT_TRUE(plain.contains("(=" + others.join(" or ") + ")") ||
                plain.contains("(=" + others.join(" or ").replace(' ', QChar(0xa0)) + ")"))
        << plain.toStdString();
    EXPECT_FALSE(html.isEmpty());
}

TEST(PsbtDialog, SignOutcomes) {
    struct Case {
        bool complete;
        int count;
        TxErrorCode error;
        const char* status;
        const char* colour;
        bool broadcast_after;
    };
    // An error decides the message by itself. Otherwise the complete flag comes first, and the
    // count matters just for an incomplete result: 2 gives the partly signed message in green, 0
    // the orange one.
    const Case cases[] = {
        {true, 1, TxErrorCode::Ok,
         "Signed transaction successfully. Transaction is ready to broadcast.", GREEN, true},
        {false, 2, TxErrorCode::Ok, "Signed 2 inputs, but more signatures are still required.",
         GREEN, false},
        {false, 0, TxErrorCode::Ok, "Could not sign any more inputs.", ORANGE, false},
        {false, 0, TxErrorCode::SighashMismatch,
         "Failed to sign transaction: Specified sighash value does not match value stored in PSBT",
         RED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Fixture f;
        // Needed so that the sign button is enabled after loading; a click on a disabled button
        // would not start the signing pass.
        f.wallet->could_sign = 1;
        f.wallet->sign_complete = c.complete;
        f.wallet->signed_count = c.count;
        f.wallet->sign_error = c.error;
        PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
        dialog.loadPsbt(OneInOneOut(f, true));
        ASSERT_TRUE(dialog.form().signTransactionButton->isEnabled());
        QTest::mouseClick(dialog.form().signTransactionButton, Qt::LeftButton);
        // One click makes one signing pass. Queries the dialog makes while loading are not in this
        // count.
        EXPECT_EQ(f.wallet->sign_calls, 1);
        EXPECT_EQ(Status(dialog.form()), c.status);
        EXPECT_EQ(Colour(dialog.form()), c.colour);
        // Broadcasting opens up on the wallet's complete flag alone: the stub adds no signature to
        // the PSBT.
        EXPECT_EQ(dialog.form().broadcastTransactionButton->isEnabled(), c.broadcast_after);
        // The sign button keeps its state.
        EXPECT_TRUE(dialog.form().signTransactionButton->isEnabled());
    }
}

TEST(PsbtDialog, BroadcastUnderTheFeeCeiling) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    // The finalised input is what enables the broadcast button without a signing pass first.
    dialog.loadPsbt(OneInOneOut(f, true, true));
    ASSERT_TRUE(dialog.form().broadcastTransactionButton->isEnabled());

    // The stub's answer is scripted, so this refusal tests how the dialog reports a failure and
    // not how a node compares fees.
    f.node.broadcast_result = TxErrorCode::FeeAboveMaximum;
    QTest::mouseClick(dialog.form().broadcastTransactionButton, Qt::LeftButton);
    // An ASSERT, because the next line reads the first element and must not run on an empty list.
    ASSERT_EQ(f.node.broadcast_txs.size(), 1u);
    // The ceiling handed to the node, 10000000, is 0.10000000 in unit 0.
    EXPECT_EQ(f.node.broadcast_fee_limits[0], 10000000);
    EXPECT_EQ(Status(dialog.form()),
              "Transaction broadcast failed: Fee exceeds maximum configured by user (e.g. "
              "-maxtxfee, maxfeerate)");
    EXPECT_EQ(Colour(dialog.form()), RED);
    EXPECT_TRUE(GuiShot(dialog, "psbt-dialog-broadcast-failed"));

    // A second attempt goes to the node again.
    f.node.broadcast_result = TxErrorCode::Ok;
    QTest::mouseClick(dialog.form().broadcastTransactionButton, Qt::LeftButton);
    ASSERT_EQ(f.node.broadcast_txs.size(), 2u);
    // The expected ID is taken from the transaction the node received, which ties the message to
    // what was really sent.
    EXPECT_EQ(Status(dialog.form()),
              "Transaction broadcast successfully! Transaction ID: " +
                  QString::fromStdString(f.node.broadcast_txs[1]->GetHash().ToHex()));
    EXPECT_EQ(Colour(dialog.form()), GREEN);
    // OneInOneOut puts the witness into the PSBT input and not into the transaction, so finding
    // both items here shows that the dialog moved the final data over before sending.
    EXPECT_EQ(f.node.broadcast_txs[1]->vin[0].witness.stack.size(), 2u);
}

TEST(PsbtDialog, BroadcastOfAnUnfinishedTransactionIsRefusedHere) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    dialog.loadPsbt(OneInOneOut(f, true));
    // The button is disabled; the slot itself still refuses.
    dialog.broadcastTransaction();
    // The input has no final witness, so the dialog stops with its own message and the node
    // receives nothing.
    EXPECT_EQ(Status(dialog.form()), "Unknown error processing transaction.");
    EXPECT_TRUE(f.node.broadcast_txs.empty());
}

TEST(PsbtDialog, CopyGivesThePaddedBase64) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    const PartiallySignedTx psbt = OneInOneOut(f, true);
    dialog.loadPsbt(psbt);
    QTest::mouseClick(dialog.form().copyToClipboardButton, Qt::LeftButton);
    const QString text = QGuiApplication::clipboard()->text();
    // Taken from the dialog's current PSBT, so the clipboard is compared with what the dialog
    // holds now and not with the copy passed in.
    const QByteArray bytes = PSBTOperationsDialog::serializedPsbt(dialog.currentPsbt());
    EXPECT_EQ(text, QString::fromLatin1(bytes.toBase64()));
    // Padded Base64 comes in groups of four characters, so a length that 4 does not divide means
    // the padding was dropped.
    EXPECT_EQ(text.size() % 4, 0);
    PartiallySignedTx back;
    std::string error;
    ASSERT_TRUE(DecodePsbtBase64(back, text.toStdString(), error)) << error;
    // Decoding the clipboard text must lead back to the same transaction; this compares its hash,
    // not the other PSBT fields.
    EXPECT_EQ(back.tx->GetHash(), psbt.tx->GetHash());
    EXPECT_EQ(Status(dialog.form()), "PSBT copied to clipboard.");
}

TEST(PsbtDialog, SuggestedFileNameIsLabelAmountPairs) {
    Fixture f;
    PartiallySignedTx psbt = OneInOneOut(f, true);
    // The name takes one pair for each output, in their order, joined by hyphens. With no label in
    // these tests the address stands in its place, and the amount is written in the unit passed as
    // second argument.
    EXPECT_EQ(PSBTOperationsDialog::suggestedFileName(psbt, 0),
              QString::fromStdString(f.Address()) + "-1.50000000.psbt");
    CKey other;
    other.GenerateRandom(true);
    const CTxDestination dest = PKHash(other.DerivePubKey());
    // 25000 / 100000000 is 0.00025000 in unit 0. The different destination type shows that the
    // address text is not tied to P2WPKH.
    psbt.tx->vout.emplace_back(25000, DestinationToOutputScript(dest));
    EXPECT_EQ(PSBTOperationsDialog::suggestedFileName(psbt, 0),
              QString::fromStdString(f.Address()) + "-1.50000000-" +
                  QString::fromStdString(DestinationToAddressText(dest)) + "-0.00025000.psbt");
}

// Saves through the real file dialog, typing `path` into it.
void SaveThroughDialog(PSBTOperationsDialog& dialog, const QString& path) {
    // Must exist before the click below, since the click does not return until the file dialog has
    // closed and the lambda has to act in between.
    ModalAnswer answer([path](QWidget* modal) {
        // This is the object name of the line edit in Qt's own file dialog, so the helper depends
        // on that dialog being used and not the platform's native one.
        auto* name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        // The suggestion is there to start with.
        EXPECT_TRUE(name->text().endsWith("-1.50000000.psbt")) << name->text().toStdString();
        // Typed keys are ASCII only: the path goes in as text.
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
    QTest::mouseClick(dialog.form().saveButton, Qt::LeftButton);
    // Without this a save button that opened no dialog would go unnoticed here.
    EXPECT_TRUE(answer.Answered());
}

TEST(PsbtDialog, SaveWritesTheExactBytesAtANonAsciiPath) {
    // Set by the runs under a chosen locale (test/qt/in_locale.py): the
    // process must really be in that encoding, or those runs test nothing.
    if (const char* const codeset = std::getenv("TARNVALE_TEST_CODESET")) {
        ASSERT_STREQ(nl_langinfo(CODESET), codeset);
    }
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    dialog.loadPsbt(OneInOneOut(f, true));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Folder and file name both hold characters outside ASCII, and the euro sign does not exist in
    // Latin-1 either, so a conversion through a narrow encoding would damage the path.
    const QString folder = dir.path() + QString::fromUtf8("/Überweisung ß");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QString::fromUtf8("/zahlung-€.psbt");
    SaveThroughDialog(dialog, path);
    EXPECT_EQ(Status(dialog.form()), "PSBT saved to disk.");
    EXPECT_EQ(Colour(dialog.form()), GREEN);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file holds the raw serialised bytes, unlike the clipboard, which gets them as Base64.
    EXPECT_EQ(file.readAll(), PSBTOperationsDialog::serializedPsbt(dialog.currentPsbt()));
    // Nothing but the file is left in the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // The name the file system holds is UTF-8, whatever the locale's
    // encoding: read with the C library, not through Qt's own conversion.
    const QByteArray folder_bytes = folder.toUtf8();
    DIR* listing = opendir(folder_bytes.constData());
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        // Passes over the "." and ".." entries. Hidden files need no look here, because the count
        // above includes them.
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(listing);
    EXPECT_EQ(names, std::vector<std::string>{"zahlung-\xE2\x82\xAC.psbt"});
}

TEST(PsbtDialog, SaveIntoAReadOnlyFolderFailsVisiblyAndLeavesNothing) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    dialog.loadPsbt(OneInOneOut(f, true));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/locked";
    ASSERT_TRUE(QDir().mkpath(folder));
    QString target = folder + "/out.psbt";
    // Root writes into read-only folders: a path under a regular file,
    // which no one can create, stands in for it.
    if (geteuid() == 0) {
        // A regular file cannot have entries below it, so creating a path under this one fails
        // even for root.
        QFile blocker(folder + "/file");
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        target = folder + "/file/out.psbt";
    } else {
        // Reading and entering the folder stay allowed; just the right to write is taken away, so
        // the failure comes from creating the file.
        ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    QString error;
    // The writing helper is tried by itself first, to make sure that it fails on this target and
    // gives an error text for the dialog to show.
    EXPECT_FALSE(GUIUtil::writeFileReplacing(
        target, PSBTOperationsDialog::serializedPsbt(dialog.currentPsbt()), false, &error));
    EXPECT_FALSE(error.isEmpty());
    // Emptied so that the text checked below must come from the save and cannot be left over from
    // loading.
    dialog.form().statusBar->clear();
    SaveThroughDialog(dialog, target);
    EXPECT_TRUE(Status(dialog.form()).startsWith("PSBT could not be saved to disk: "))
        << Status(dialog.form()).toStdString();
    EXPECT_EQ(Colour(dialog.form()), RED);
    EXPECT_FALSE(QFileInfo::exists(target));
    // Gives the right to write back, so that the temporary directory can be cleaned up when `dir`
    // goes out of scope.
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // As root the blocking file is the one entry expected; otherwise the folder must be empty,
    // which also rules out a leftover temporary file.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), geteuid() == 0 ? 1 : 0);
}

TEST(PsbtDialog, CloseClosesWithoutAsking) {
    Fixture f;
    PSBTOperationsDialog dialog(nullptr, f.model.get(), &f.client);
    // Shown first, because the last check would pass on a dialog that had never been visible.
    dialog.show();
    ASSERT_TRUE(dialog.isVisible());
    QTest::mouseClick(dialog.form().closeButton, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
