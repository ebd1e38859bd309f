// The receive page and the address book over a real wallet of the
// in-process node: each address kind as the wallet reports it, a locked
// wallet out of keys, a wallet without keys, a request saved as a QR code
// that a reader decodes (also into a read-only place), and the request
// history in the wallet file across a restart, with a damaged record.
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/book_wallet.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/gui_shot.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/qrimagewidget.h>
#include <qt/qt_test_support.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <qt_node/gui_node.h>
#include <sched.h>
#include <sys/mount.h>
#include <util/scratch_dir.h>
#include <wallet/walletdb.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "ui_addressbookpage.h"
#include "ui_receivecoinsdialog.h"
#include "ui_receiverequestdialog.h"

namespace {

using guinode::Quoted;
using guinode::RunGuiChild;
using ifacetest::InProcessNode;
using qttest::BoxAnswers;
using qttest::WarningCapture;

// The wallet is chosen by the path "/wallet/<name>". An error of the command arrives as a thrown
// UniValue, which is what the key pool loop below catches. Parameters that are not valid JSON fail
// the expectation, but the call is still made.
UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    UniValue values;
    EXPECT_TRUE(values.read(params));
    return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
}

// With `create` false, `flags` is ignored and the wallet must already be loaded: the one whose
// display name matches is moved out of the returned list, and the other handles go away with the
// list. A failure is reported and gives null, so callers assert on the result before they use it.
std::unique_ptr<WalletModel> OpenModel(InProcessNode& node, ClientModel& client,
                                       const std::string& name, bool create, uint64_t flags = 0) {
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    interfaces::WalletClient& wallets = node.Node().WalletClientRef();
    std::unique_ptr<interfaces::Wallet> wallet;
    if (create) {
        wallet = wallets.createNewWallet(name, {}, flags, error, warnings);
    } else {
        // A created wallet is loaded again at start-up.
        for (std::unique_ptr<interfaces::Wallet>& loaded : wallets.loadedWallets())
            if (loaded->walletDisplayName() == name) wallet = std::move(loaded);
    }
    EXPECT_TRUE(wallet) << error.m_original;
    if (!wallet) return nullptr;
    return std::make_unique<WalletModel>(std::move(wallet), &client, nullptr);
}

// "<hung>" also comes back when the program could not be started, because waitForFinished()
// returns false then too. The exit code is not looked at, and trimming drops the newline that
// tools print at the end.
QString ToolOutput(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) return "<hung>";
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The page, its model's request dialogs and a click on Create.
struct Page {
    // The wallet model is attached before the page is shown, so what the tests click on is already
    // set up for that wallet.
    explicit Page(WalletModel& model) : page(nullptr) {
        page.attachWalletModel(&model);
        page.show();
    }
    Ui::ReceiveCoinsDialog& ui() { return page.form(); }
    // The address of the request dialog the click opened; empty when none.
    QString Create(const QString& label, const char* amount, const QString& message,
                   std::vector<BoxAnswers::Seen>* boxes = nullptr) {
        // The text is typed into whatever the fields hold, so calls in a row work only because the
        // page empties its fields after a request. An empty argument types nothing and leaves its
        // field as it is.
        QTest::keyClicks(ui().reqLabel, label);
        QTest::keyClicks(ui().reqAmount->spinBox(), amount);
        QTest::keyClicks(ui().reqMessage, message);
        // Must exist before the click, since message boxes opened by the click are recorded in it.
        // The short wait afterwards runs the event loop, so that windows opened from queued events
        // are there before the search.
        BoxAnswers answers({});
        QTest::mouseClick(ui().receiveButton, Qt::LeftButton);
        QTest::qWait(20);
        if (boxes) *boxes = answers.seen;
        QString address;
        // Request dialogs are children of the page. Hidden ones are skipped, and with several
        // visible the last one found wins, so CloseDialogs() belongs between two requests. When
        // none opens, the address is empty and `last` keeps its former value.
        for (auto* dialog : page.findChildren<ReceiveRequestDialog*>()) {
            if (!dialog->isVisible()) continue;
            address = dialog->form().address_content->text();
            last = dialog;
        }
        return address;
    }
    // Deletions posted by closing are carried out right here instead of in a later turn of the
    // event loop, so the next search does not meet the old dialogs. `last` is cleared because it
    // may point to one that is gone.
    void CloseDialogs() {
        for (auto* dialog : page.findChildren<ReceiveRequestDialog*>()) dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        last = nullptr;
    }
    ReceiveCoinsDialog page;
    ReceiveRequestDialog* last{nullptr};
};

TEST(ReceiveNode, AddressKindsQrCodesAndRefusals) {
    ScratchDir dir;
    RunGuiChild([&] {
        // A mount namespace of its own for a read-only place.
        const bool mounts = unshare(CLONE_NEWNS) == 0 &&
                            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // A pool of two keys makes it quick to use up further down, when the wallet is locked and
        // cannot refill it.
        InProcessNode node(dir.Path(), {"-keypool=2"});
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> model = OpenModel(node, client, "r1", true);
        ASSERT_TRUE(model);
        // The rows below start from a ticked bech32 box. With another default type the first click
        // would tick the box instead of clearing it, and the expected kinds would not fit.
        ASSERT_EQ(model->walletInterface().defaultAddressType(), OutputType::BECH32);
        Page page(*model);
        EXPECT_TRUE(page.ui().useBech32->isChecked());
        EXPECT_TRUE(page.ui().receiveButton->isEnabled());

        // `click` names the box to toggle before the request, and an empty one leaves the boxes
        // alone. `kind` is the index within the CTxDestination variant, so reordering its
        // alternatives means changing these numbers.
        struct Row {
            const char* what;
            const char* click;
            const char* label;
            int kind;  // the destination's alternative
        };
        const std::vector<Row> rows = {
            {"bech32 default", "", "native", 4},
            {"unticked: p2sh-segwit", "bech32", "nested", 2},
            {"MWEB box", "mweb", "stealth", 6},
        };
        // The rows build on each other and must keep their order: the second unticks bech32, and
        // the third ticks MWEB with bech32 still off.
        for (const Row& row : rows) {
            if (std::string(row.click) == "bech32")
                QTest::mouseClick(page.ui().useBech32, Qt::LeftButton);
            if (std::string(row.click) == "mweb")
                QTest::mouseClick(page.ui().useMWEB, Qt::LeftButton);
            const QString address = page.Create(row.label, "", "");
            ASSERT_FALSE(address.isEmpty()) << row.what;
            const CTxDestination dest = AddressTextToDestination(address.toStdString());
            EXPECT_EQ(static_cast<int>(dest.index()), row.kind)
                << row.what << " " << address.toStdString();
            if (row.kind == 4) {
                EXPECT_TRUE(address.startsWith("rtarnv1")) << address.toStdString();
            }
            // The address is then looked up through the wallet's own command. This shows that the
            // wallet holds it and that the label typed on the page was stored with it, as the only
            // one.
            const UniValue info =
                WalletRpc(node, "r1", "getaddressinfo", Quoted(address.toStdString()));
            EXPECT_TRUE(find_value(info, "ismine").get_bool()) << row.what;
            const UniValue labels = find_value(info, "labels");
            ASSERT_EQ(labels.size(), 1u) << row.what;
            EXPECT_EQ(labels[0].get_str(), row.label) << row.what;
            page.CloseDialogs();
        }
        // The receiving entries are in the address book's receiving tab.
        QCoreApplication::processEvents();
        // The events processed just before let queued address book updates reach the table this
        // page reads.
        AddressBookPage receiving(nullptr, AddressBookMode::Manage, AddressBookTab::Receiving);
        receiving.attachModel(model->addressTableHandle());
        // Three labelled addresses exist by now, "native", "nested" and "stealth". A filter that
        // works leaves the second one.
        receiving.form().searchLineEdit->setText("nested");
        EXPECT_EQ(receiving.form().tableView->model()->rowCount(), 1);

        // A request: its QR code, saved, reads back as its URI.
        QTest::mouseClick(page.ui().useBech32, Qt::LeftButton);
        // The loop left this box unticked, so the click ticks it again. A wrong state here would
        // give another kind of address and a URI that does not match below.
        ASSERT_TRUE(page.ui().useBech32->isChecked());
        // The amount is typed with a comma as the decimal separator, and the URI below has to
        // carry it as 1.50000000.
        const QString address = page.Create("shop", "1,5", "inv 7");
        ASSERT_FALSE(address.isEmpty());
        ReceiveRequestDialog* dialog = page.last;
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), "Request payment to shop");
        EXPECT_TRUE(GuiShot(*dialog, "receive-request-node"));
        QTemporaryDir out;
        const QString png = out.filePath("shop.png");
        ASSERT_TRUE(dialog->form().qr_code->saveImageTo(png));
        EXPECT_EQ(QImage(png).size(), QSize(340, 340));
        // The address is in upper case, which bech32 allows as long as the cases are not mixed and
        // which a QR code stores more compactly. The space in "inv 7" becomes %20.
        const QString uri =
            "tarnvale:" + address.toUpper() + "?amount=1.50000000&label=shop&message=inv%207";
        EXPECT_TRUE(uri.startsWith("tarnvale:RTARNV1"));
        const QString zbar = QStandardPaths::findExecutable("zbarimg");
        ASSERT_FALSE(zbar.isEmpty()) << "zbarimg (zbar-tools) is needed";
        // An independent reader decodes the saved image. --raw leaves out the symbol type in front
        // of the data, so the output can be compared with the URI directly.
        EXPECT_EQ(ToolOutput(zbar, {"--raw", "-q", png}), uri);

        // Saving into a read-only place: the user is told, nothing is made.
        const QString read_only = out.filePath("ro");
        QDir().mkpath(read_only);
        // Missing write permission does not stop root, so a read-only file system is mounted where
        // the process has the right to do it. The mount is made in the private namespace set up at
        // the start and does not spread outside. Elsewhere, removing the write bit has to do.
        if (mounts) {
            ASSERT_EQ(mount("none", read_only.toUtf8().constData(), "tmpfs", MS_RDONLY, nullptr),
                      0);
        } else {
            QFile::setPermissions(read_only, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
        {
            // The file dialog is modal and holds up the click until it is answered, so the answer
            // has to be arranged before the button is pressed. The same goes for the recorder of
            // the error box.
            ModalAnswer save([&](QWidget* modal) {
                qttest::TypeIntoFileDialog(modal, read_only + "/shop.png");
            });
            BoxAnswers boxes({});
            QTest::mouseClick(dialog->form().btnSaveAs, Qt::LeftButton);
            EXPECT_TRUE(save.Answered());
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].title, "Save QR Code");
            EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
            EXPECT_FALSE(QFile::exists(read_only + "/shop.png"));
        }
        page.CloseDialogs();
        EXPECT_TRUE(GuiShot(page.page, "receive-page-node"));

        // Locked, the key pool used up, the unlock cancelled.
        ASSERT_TRUE(model->applyEncryption(true, "pw"));
        // The lock state is polled for up to five seconds, because the steps below mean something
        // only once the wallet is really locked.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return model->lockState() == WalletEncryptionState::Locked; }, 5000));
        // A locked wallet can hand out the keys left in its pool but cannot make new ones, so the
        // command throws once they run out. Twenty rounds are plenty for a pool of this size and
        // keep the loop from running on.
        for (int i = 0; i < 20; ++i) {
            try {
                WalletRpc(node, "r1", "getnewaddress");
            } catch (const UniValue&) {
                break;
            }
        }
        int asked = 0;
        // The request is counted but the wallet is not unlocked, which to the page looks like a
        // user who cancelled the passphrase prompt.
        QObject::connect(model.get(), &WalletModel::requireUnlock, [&] { ++asked; });
        std::vector<BoxAnswers::Seen> boxes;
        // No request dialog opens. The user is asked once and told once, and the label typed for
        // the failed request is cleared from the page.
        EXPECT_TRUE(page.Create("locked", "", "", &boxes).isEmpty());
        EXPECT_EQ(asked, 1);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Could not unlock wallet.");
        EXPECT_EQ(page.ui().reqLabel->text(), "");

        // A wallet without private keys cannot give addresses.
        std::unique_ptr<WalletModel> watch =
            OpenModel(node, client, "r2", true, WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        ASSERT_TRUE(watch);
        Page watch_page(*watch);
        EXPECT_FALSE(watch_page.ui().receiveButton->isEnabled());
        watch.reset();
        model.reset();
    });
}

// A wallet that cannot make MWEB addresses: the page's message gives the
// wallet's reason. A descriptor wallet (made by tarnvale-wallet, as the node
// makes none) and a watch-only wallet whose pool holds imported public keys.
TEST(ReceiveNode, AWalletThatMakesNoMwebAddressSaysWhy) {
    // The tool is looked for next to the node's binary. It runs to its end before the node starts,
    // so the two do not work in the same data directory at once.
    ScratchDir dir;
    const QString tool =
        QFileInfo(QString::fromUtf8(TARNVALED_PATH)).dir().filePath("tarnvale-wallet");
    QProcess create;
    create.start(tool,
                 {"-regtest", "-datadir=" + QString::fromStdString(fs::PathToString(dir.Path())),
                  "-wallet=desc", "-descriptors", "create"});
    ASSERT_TRUE(create.waitForFinished(30000));
    ASSERT_EQ(create.exitCode(), 0) << create.readAllStandardError().toStdString();
    RunGuiChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=2"});
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        interfaces::WalletClient& wallets = node.Node().WalletClientRef();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // The wallet was made outside the node, so it is loaded by name here rather than picked
        // from the wallets loaded at start-up.
        std::unique_ptr<interfaces::Wallet> desc = wallets.loadNamedWallet("desc", error, warnings);
        ASSERT_TRUE(desc) << error.m_original;

        std::unique_ptr<WalletModel> keys = OpenModel(node, client, "keys", true);
        std::unique_ptr<WalletModel> watch =
            OpenModel(node, client, "watch", true, WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        ASSERT_TRUE(keys && watch);
        // This wallet serves only as a source of an address and its public key, for the import
        // into the watch-only wallet.
        const std::string address = WalletRpc(node, "keys", "getnewaddress").get_str();
        const std::string pubkey =
            find_value(WalletRpc(node, "keys", "getaddressinfo", Quoted(address)), "pubkey")
                .get_str();
        // With "keypool" set, the imported key goes into the pool, so a wallet without private
        // keys still has an address to give. The outer brackets are the parameter list and the
        // inner ones the list of requests.
        const UniValue imported = WalletRpc(
            node, "watch", "importmulti",
            "[[{\"scriptPubKey\": {\"address\": \"" + address + "\"}, \"pubkeys\": [\"" + pubkey +
                "\"], \"keypool\": true, \"watchonly\": true, \"timestamp\": \"now\"}]]");
        // importmulti reports the outcome of each request in its result instead of throwing, so
        // the success flag has to be read.
        ASSERT_TRUE(find_value(imported[0], "success").get_bool()) << imported.write();

        struct Row {
            WalletModel* model;
            const char* reason;
        };
        // The model takes over the loaded wallet, and `desc` is empty from here on. The rows hold
        // plain pointers, so both models have to outlive the loop.
        WalletModel desc_model(std::move(desc), &client, nullptr);
        const Row rows[] = {
            {&desc_model,
             "Error: This wallet cannot make MWEB addresses: it is a descriptor wallet, and "
             "descriptor wallets have no MWEB keychain"},
            {watch.get(),
             "Error: This wallet cannot make MWEB addresses: it has no HD seed to derive them "
             "from"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.reason);
            Page page(*row.model);
            // Both wallets can give addresses of some kind, so the button is enabled. What they
            // refuse is the MWEB kind alone, and that shows only after the click.
            ASSERT_TRUE(page.ui().receiveButton->isEnabled());
            QTest::mouseClick(page.ui().useMWEB, Qt::LeftButton);
            ASSERT_TRUE(page.ui().useMWEB->isChecked());
            std::vector<BoxAnswers::Seen> boxes;
            EXPECT_TRUE(page.Create("stealth", "", "", &boxes).isEmpty());
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
            // The box has a fixed first line from the page, then the wallet's reason on the next.
            // Comparing the whole text catches a reason that was lost on the way.
            EXPECT_EQ(boxes[0].text.toStdString(),
                      std::string("Could not generate new mweb address.\n") + row.reason);
            // A refused address must not leave a request behind in the table.
            EXPECT_EQ(row.model->requestTableHandle()->rowCount(), 0);
        }
        watch.reset();
        keys.reset();
    });
}

TEST(ReceiveNode, RequestsInTheWalletFileAcrossARestart) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        std::unique_ptr<WalletModel> model = OpenModel(node, client, "h", true);
        ASSERT_TRUE(model);
        {
            Page page(*model);
            // The three requests get the ids 1 to 3 and are stored under the keys rr1 to rr3. The
            // second has no label, amount or message, which the second half uses to look up an
            // empty label.
            ASSERT_FALSE(page.Create("shop", "1,5", "inv 7").isEmpty());
            page.CloseDialogs();
            ASSERT_FALSE(page.Create("", "", "").isEmpty());
            page.CloseDialogs();
            ASSERT_FALSE(page.Create("third", "", "").isEmpty());
            page.CloseDialogs();
        }
        // A record cut short in the file, as a crash or a bad copy leaves it.
        CTxDestination dest;
        // The page would only write whole records, so the next two are stored through the wallet
        // interface directly, under an address of their own.
        std::string error;
        ASSERT_TRUE(
            model->walletInterface().newReceiveDestination(OutputType::BECH32, "", dest, error))
            << error;
        RecentRequestRecord record;
        record.id = 9;
        record.date = QDateTime::currentDateTimeUtc();
        record.recipient.address = QString::fromStdString(DestinationToAddressText(dest));
        record.recipient.amount = 5;
        // Only the first 40 bytes are stored, so reading the record runs out of data. The key
        // "rr9" stays intact and still shows that the id is taken.
        ASSERT_TRUE(model->walletInterface().storeDestData(
            dest, "rr9", SerializeRequestRecord(record).substr(0, 40)));
        // And a whole one with a higher id than the page handed out.
        record.id = 7;
        record.recipient.label = "seventh";
        ASSERT_TRUE(
            model->walletInterface().storeDestData(dest, "rr7", SerializeRequestRecord(record)));
        model.reset();
    });
    // The stored value of rr1, read with the database's own tool.
    const fs::path file = dir.Path() / "regtest" / "wallets" / "h" / "wallet.dat";
    // The file is read between the two runs, after the first has released the wallet. The tool
    // prints the database in hex, with a key on one line and its value on the next.
    const QString dump = ToolOutput(QStandardPaths::findExecutable("db5.3_dump"),
                                    {QString::fromStdString(fs::PathToString(file))});
    const QStringList lines = dump.split('\n');
    QString rr1_value;
    // The bound i + 1 keeps the value line within the list. The pattern is the length byte 03
    // followed by the codes 72 72 31 of "rr1", so a longer key that merely starts the same does
    // not match.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        // The key ends with the text "rr1" (length 3).
        if (lines[i].trimmed().endsWith("03727231")) rr1_value = lines[i + 1].trimmed();
    }
    // Numbers are stored with the low byte first. Hex 58 is 88, the length; 01000000 is a
    // four-byte 1, the version; and 0100000000000000 is an eight-byte 1, the id. A change to this
    // layout would make existing wallet files unreadable.
    ASSERT_FALSE(rr1_value.isEmpty()) << dump.left(2000).toStdString();
    // After the length of the stored string (88 bytes): version 1, id 1.
    EXPECT_TRUE(
        rr1_value.startsWith("58"
                             "01000000"
                             "0100000000000000"))
        << rr1_value.toStdString();

    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        OptionsModel options;
        ClientModel client(node.Node(), &options);
        // Has to be in place before the model is opened, because the records are read, and the
        // warning about the damaged one is given, while the model is built.
        WarningCapture capture;
        std::unique_ptr<WalletModel> model = OpenModel(node, client, "h", false);
        ASSERT_TRUE(model);
        RecentRequestsTableModel& requests = *model->requestTableHandle();
        // Five records are in the file, and four can be read: rr1, rr2, rr3 and rr7. The damaged
        // rr9 is left out with one warning and does not keep the others from loading.
        ASSERT_EQ(requests.rowCount(), 4);
        ASSERT_EQ(capture.warnings.size(), 1);
        EXPECT_TRUE(capture.warnings[0].contains("end of data"));
        Page page(*model);
        QTableView* view = page.ui().recentRequestsView;
        // Column 1 holds the label. The edit role gives it as stored, so a request without a label
        // is found by the empty string. The result is -1 when no row matches, hence the assertions
        // before a row is selected.
        const auto row_of = [&](const QString& label) {
            for (int row = 0; row < view->model()->rowCount(); ++row)
                if (view->model()->index(row, 1).data(Qt::EditRole) == label) return row;
            return -1;
        };
        // Runs the menu entry with this text on the selected row and returns the clipboard. If no
        // entry matches, the clipboard keeps its earlier content, so a renamed entry shows up as a
        // wrong value.
        const auto trigger = [&](const char* text) {
            for (QAction* action : page.page.contextMenu()->actions())
                if (action->text() == text) action->trigger();
            return QApplication::clipboard()->text();
        };
        ASSERT_GE(row_of("shop"), 0);
        view->selectRow(row_of("shop"));
        EXPECT_EQ(trigger("Copy label"), "shop");
        EXPECT_EQ(trigger("Copy message"), "inv 7");
        EXPECT_EQ(trigger("Copy amount"), "1.50000000");
        ASSERT_GE(row_of(""), 0);
        view->selectRow(row_of(""));
        // The clipboard held the amount 1.50000000 before this, so an empty result means that the
        // empty label was really copied over it.
        EXPECT_EQ(trigger("Copy label"), "");
        EXPECT_EQ(trigger("Copy amount"), "0.00000000");
        // The highest id read back is 7, but the damaged record still holds
        // rr9: the next request is rr10, and rr9 is left as it was.
        EXPECT_EQ(requests.highestRequestId(), 7);
        const QString fourth = page.Create("fourth", "", "");
        ASSERT_FALSE(fourth.isEmpty());
        page.CloseDialogs();
        // The new request is placed in the first row. Its id is 10, although 8 would follow the
        // highest id read, because ids are also taken from the keys: an rr9 would have overwritten
        // the damaged record.
        EXPECT_EQ(requests.recordAt(0).id, 10);
        // Values and keys come as two separate lists, and value_of() pairs them by position, so
        // both calls must return the same order. The six entries are rr1, rr2, rr3, rr7, rr9 and
        // rr10.
        const std::vector<std::string> values = model->walletInterface().destDataWithPrefix("rr");
        const std::vector<std::string> keys = model->walletInterface().destDataKeysWithPrefix("rr");
        ASSERT_EQ(values.size(), 6u);
        ASSERT_EQ(keys.size(), 6u);
        const auto value_of = [&](const std::string& key) {
            const auto it = std::find(keys.begin(), keys.end(), key);
            return it == keys.end() ? std::string("<none>") : values[it - keys.begin()];
        };
        // Still 40 bytes: neither loading the damaged record nor adding a request has rewritten
        // it.
        EXPECT_EQ(value_of("rr9").size(), 40u);
        EXPECT_EQ(ParseRequestRecord(value_of("rr10")).recipient.label, "fourth");
        const size_t stored = model->walletInterface().destDataWithPrefix("rr").size();
        // Three rows selected: three records go.
        view->selectionModel()->select(
            QItemSelection(view->model()->index(1, 0), view->model()->index(3, 3)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Rows 1 to 3 of the five are selected, so two stay in the table. The wallet goes from six
        // records to three: those two and rr9, which has no row and so cannot be selected.
        QTest::mouseClick(page.ui().removeRequestButton, Qt::LeftButton);
        EXPECT_EQ(requests.rowCount(), 2);
        EXPECT_EQ(model->walletInterface().destDataWithPrefix("rr").size(), stored - 3);
        model.reset();
    });
}

}  // namespace
