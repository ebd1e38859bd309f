// The transaction history over real wallets of the in-process node: the
// table's rows against listtransactions, statuses and icons from real chain
// states with the matching details texts, the CSV export of the history page
// against listtransactions, a rescan that announces only the last ten of
// the transactions it finds; on one chain with replacements allowed, no
// notices during the initial download, a fee bump from the history's menu,
// an abandoned payment and the original of a mined bump in conflict; and the
// details of extension-block transactions.
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/dialog_answers.h>
#include <qt/gui_shot.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>

#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <set>
#include <thread>

namespace {

using guinode::RunGuiChild;
using ifacetest::InProcessNode;
using qttest::DialogAnswers;

// Runs one RPC against a named wallet. `params` is the JSON text of the argument array, so callers
// paste strings into it with their quotes; text that does not parse throws before the node is
// called. The wallet is chosen by the "/wallet/<name>" path, into which the name goes unescaped,
// so test wallets need plain names.
UniValue WalletRpc(InProcessNode& node, const std::string& wallet, const std::string& method,
                   const std::string& params = "[]") {
    UniValue values;
    if (!values.read(params)) throw std::runtime_error("bad JSON: " + params);
    return node.Node().ExecuteRpcCommand(method, values, "/wallet/" + wallet);
}

// Creates a wallet in the node and wraps it in a model. A failure is recorded with EXPECT and
// gives null, because gtest's ASSERT macros cannot be used in a function that returns a value;
// callers must check the pointer. The model is given the address of `client`, so the tests declare
// the client first and let the models go before it.
std::unique_ptr<WalletModel> NewWalletModel(InProcessNode& node, ClientModel& client,
                                            const std::string& name, const PlatformStyle* style) {
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::unique_ptr<interfaces::Wallet> wallet =
        node.Node().WalletClientRef().createNewWallet(name, {}, 0, error, warnings);
    EXPECT_TRUE(wallet) << error.m_original;
    if (!wallet) return nullptr;
    return std::make_unique<WalletModel>(std::move(wallet), &client, style);
}

std::string NewAddress(InProcessNode& node, const std::string& wallet) {
    return WalletRpc(node, wallet, "getnewaddress").get_str();
}

// Returns once the wallets have seen the blocks: a status read before that
// would be kept for the new tip.
void Mine(InProcessNode& node, const std::string& address, int count) {
    node.Rpc("generatetoaddress", "[" + std::to_string(count) + ", \"" + address + "\"]");
    node.Rpc("syncwithvalidationinterfacequeue");
}

// The ids are collected in a set because one transaction can have several entries: a payment to
// self is listed once as sent and once as received, yet gives one id here. The count of 100000 is
// far above what these tests create, so the list is not cut short.
std::set<std::string> ListedIds(InProcessNode& node, const std::string& wallet,
                                bool watch_only = false) {
    const UniValue listed =
        WalletRpc(node, wallet, "listtransactions",
                  std::string("[\"*\", 100000, 0, ") + (watch_only ? "true" : "false") + "]");
    std::set<std::string> ids;
    for (size_t i = 0; i < listed.size(); ++i) ids.insert(find_value(listed[i], "txid").get_str());
    return ids;
}

// Being a set as well, this compares directly with ListedIds, but it does not show whether an id
// has more than one row; the tests check the row count for that. Given a proxy model, it returns
// just the rows that pass its filter.
std::set<std::string> RowIds(QAbstractItemModel& model) {
    std::set<std::string> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.insert(
            model.index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return ids;
}

std::string TxIdAtRow(QAbstractItemModel& model, int row) {
    return model.index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString();
}

// Scans from the top and returns the first match. The number belongs to the model passed in, so a
// proxy's row must not be used on the table behind it. It also goes stale at the next insertion,
// since rows are ordered by id and a new one can land above; look it up again after any wait.
int RowOf(QAbstractItemModel& model, const std::string& txid) {
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() ==
            txid)
            return row;
    return -1;
}

// QIcon has no comparison, so icons are drawn to images and compared by pixels. IconFile has to
// draw at the same 16 by 16 size, and the uncoloured role keeps the platform style's tint out of
// the comparison.
QImage Icon(const QModelIndex& index) {
    return index.data(TransactionTableModel::UncoloredIconRole)
        .value<QIcon>()
        .pixmap(16, 16)
        .toImage();
}

QImage IconFile(const QString& name) { return QIcon(name).pixmap(16, 16).toImage(); }

// The models every test here stands on: a platform style, options and the
// client model of the node.
struct Gui {
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::forName("other")};
    // Declared before `client`, whose constructor takes its address: members are built in this
    // order and destroyed in reverse, so the options exist for the client model's whole life.
    OptionsModel options;
    ClientModel client;
    explicit Gui(InProcessNode& node) : client(node.Node(), &options) {}
};

// Waits until the tip the client model caches is the node's.
void AwaitTip(InProcessNode& node, ClientModel& client) {
    // The node's tip is read once, so no block may be mined during the wait. qWaitFor runs the
    // event loop, which lets notifications queued for the GUI thread arrive. A timeout fails the
    // test but returns only from this helper; the caller goes on.
    const uint256 tip = node.Node().ActiveTipHash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.tipBlockHashCached() == tip; }, 20000));
}

TEST(TransactionsNode, RowsStatusesAndDetailsFollowTheChain) {
    // The directory is declared outside the lambda and so outlives the node that keeps its data
    // there.
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        Gui gui(node);
        ClientModel& client = gui.client;
        const PlatformStyle* style = gui.style.get();
        std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "w1", style);
        ASSERT_TRUE(model);
        TransactionTableModel& table = *model->transactionTableHandle();
        const std::string own = NewAddress(node, "w1");
        // A coinbase can be spent once 100 blocks lie on top of it. After 101 blocks just the
        // first one qualifies, and it funds the payment further down.
        Mine(node, own, 101);
        ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == 101; }, 30000));
        EXPECT_EQ(RowIds(table), ListedIds(node, "w1"));
        // Ordered by the ids' stored bytes.
        for (int row = 1; row < table.rowCount(); ++row) {
            // Hex ids print their bytes in reverse, so sorting the strings would give another
            // order: an id ending in "01" is stored with 01 first and comes before one ending in
            // "02", whatever their leading digits. Equal neighbours are allowed, as one
            // transaction may have several rows.
            const uint256 a = uint256S(TxIdAtRow(table, row - 1));
            const uint256 b = uint256S(TxIdAtRow(table, row));
            EXPECT_LE(std::memcmp(a.begin(), b.begin(), 32), 0);
        }
        // A full row count does not show that the client model's cached tip has caught up, and the
        // depths checked next depend on the tip.
        AwaitTip(node, client);
        // The newest coinbase: immature at depth 1 of 101, icon 1.
        const std::string newest =
            node.Rpc("getblock", "[\"" + node.Node().ActiveTipHash().ToHex() + "\"]")["tx"][0]
                .get_str();
        // The first transaction of a block is its coinbase. Its row has to be searched for,
        // because the order by id says nothing about age.
        const int newestRow = RowOf(table, newest);
        ASSERT_GE(newestRow, 0);
        EXPECT_EQ(table.index(newestRow, 0).data(TransactionTableModel::StatusRole).toInt(),
                  static_cast<int>(TxRecordState::Immature));
        EXPECT_EQ(Icon(table.index(newestRow, 0)), IconFile(":/icons/transaction_1"));
        const QString immatureHtml =
            table.index(newestRow, 0).data(TransactionTableModel::DescriptionHtmlRole).toString();
        EXPECT_TRUE(immatureHtml.contains("Generated coins must mature 101 blocks"));
        // The newest coinbase has depth 1, and 101 - 1 leaves 100 blocks.
        EXPECT_TRUE(immatureHtml.contains("matures in 100 more block"));

        // A payment to another wallet: unconfirmed in the pool, then 1 to 6
        // confirmations.
        std::unique_ptr<WalletModel> other = NewWalletModel(node, client, "w2", style);
        ASSERT_TRUE(other);
        // 1.5 coins are 150000000 base units. Sent amount and fee both count as negative, so the
        // amount checked below has to be strictly under -150000000; equality would mean that the
        // fee was left out.
        const std::string txid =
            WalletRpc(node, "w1", "sendtoaddress", "[\"" + NewAddress(node, "w2") + "\", 1.5]")
                .get_str();
        ASSERT_TRUE(QTest::qWaitFor([&] { return RowOf(table, txid) >= 0; }, 20000));
        int row = RowOf(table, txid);
        EXPECT_TRUE(table.index(row, 0)
                        .data(TransactionTableModel::DescriptionHtmlRole)
                        .toString()
                        .contains("0/unconfirmed, in memory pool"));
        EXPECT_EQ(Icon(table.index(row, 0)), IconFile(":/icons/transaction_0"));
        // The payment's record: the amount sent and the fee.
        EXPECT_LT(table.index(row, 0).data(TransactionTableModel::AmountRole).toLongLong(),
                  -150000000);
        // Indexed by depth - 1: one confirmation takes the first entry, and the sixth takes the
        // confirmed icon.
        const char* icons[] = {":/icons/transaction_1", ":/icons/transaction_2",
                               ":/icons/transaction_3", ":/icons/transaction_4",
                               ":/icons/transaction_5", ":/icons/transaction_confirmed"};
        for (int depth = 1; depth <= 6; ++depth) {
            SCOPED_TRACE(depth);
            Mine(node, own, 1);
            // The refresh is asked for only after the client model has the new tip; done earlier,
            // it could work from the previous depth.
            AwaitTip(node, client);
            table.updateConfirmations();
            // New coinbase rows move the payment's row.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    // Assigned to the outer `row` on each try, so that the reads after the wait
                    // use the row where the icon was found.
                    row = RowOf(table, txid);
                    return Icon(table.index(row, 0)) == IconFile(icons[depth - 1]);
                },
                20000));
            const QString html =
                table.index(row, 0).data(TransactionTableModel::DescriptionHtmlRole).toString();
            // Five blocks still read "5/unconfirmed"; the sixth switches the wording to "6
            // confirmations". The check below includes the closing <br>, so a status with anything
            // appended, such as a remark about the memory pool, does not pass.
            const QString expected = depth < 6 ? QString("%1/unconfirmed").arg(depth)
                                               : QString("%1 confirmations").arg(depth);
            EXPECT_TRUE(html.contains("<b>Status:</b> " + expected + "<br>")) << html.toStdString();
        }
        EXPECT_EQ(table.index(row, 0).data(TransactionTableModel::StatusRole).toInt(),
                  static_cast<int>(TxRecordState::Confirmed));
        // The wallet models are released while the client model and the node they were built on
        // still exist.
        other.reset();
        model.reset();
    });
}

TEST(TransactionsNode, ExportMatchesListTransactions) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        Gui gui(node);
        ClientModel& client = gui.client;
        const PlatformStyle* style = gui.style.get();
        std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "w1", style);
        ASSERT_TRUE(model);
        // 110 blocks leave the coinbases of blocks 1 to 10 spendable, enough for three payments.
        Mine(node, NewAddress(node, "w1"), 110);
        for (int i = 0; i < 3; ++i)
            WalletRpc(node, "w1", "sendtoaddress", "[\"" + NewAddress(node, "w1") + "\", 0.25]");
        // Taken after the payments, so the wait below ends only when the table has the coinbases
        // and all three of them.
        const std::set<std::string> listed = ListedIds(node, "w1");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return RowIds(*model->transactionTableHandle()) == listed; }, 20000));

        TransactionView view(style);
        view.setModel(model.get());
        view.resize(900, 500);
        view.show();
        // Filtered to payments to self.
        view.filterProxy()->setTypeFilter(TransactionFilterProxy::TYPE(6));
        const QString path = QString::fromStdString((dir.Path() / "history.csv").string());
        QSignalSpy messages(&view, &TransactionView::message);
        // Armed before exportClicked, which does not return until its modal dialog closes. The
        // timer fires inside the dialog's own event loop and answers it from there; started after
        // the call, it would come too late.
        QTimer::singleShot(200, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            // Typed into the dialog's name field, as a user does.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_TRUE(name);
            name->setText(path);
            // QFileDialog::accept is protected, so it is called by name through the meta-object
            // system.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        view.exportClicked();
        // An assertion, because the next lines index the first message.
        ASSERT_EQ(messages.count(), 1);
        EXPECT_EQ(messages[0][0].toString(), "Exporting Successful");
        EXPECT_EQ(
            messages[0][1].toString().toStdString(),
            ("The transaction history was successfully saved to " + path + ".").toStdString());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
        // Skipping empty parts drops the piece after the final newline, so each remaining line is
        // the header or one record. This relies on no field holding a line break.
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(
            lines[0],
            "\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\",\"Amount (TARNV)\",\"ID\"");
        std::set<std::string> exported;
        for (int i = 1; i < lines.size(); ++i) {
            // Splitting on quote, comma, quote leaves a stray quote only at the two ends: a line
            // ending in "ab12" in quotes gives a last field with one trailing quote, which is
            // removed below. Inner fields such as the type at index 2 come out bare.
            const QStringList fields = lines[i].split("\",\"");
            exported.insert(QString(fields.last()).remove('"').toStdString());
            EXPECT_EQ(fields[2], "Payment to yourself");
        }
        // The payments to self that listtransactions shows (as send entries).
        std::set<std::string> self;
        // Every payment made by this wallet goes to itself, so the "send" entries are exactly the
        // three payments; coinbases and the receiving halves have other categories.
        const UniValue all = WalletRpc(node, "w1", "listtransactions", "[\"*\", 1000]");
        for (size_t i = 0; i < all.size(); ++i)
            if (find_value(all[i], "category").get_str() == "send")
                self.insert(find_value(all[i], "txid").get_str());
        EXPECT_EQ(exported, self);
        // The sets would hide a record written twice; the number of lines without the header shows
        // it.
        EXPECT_EQ(lines.size() - 1, static_cast<int>(self.size()));
        // The view still refers to the model, so it is taken off the screen before the model goes.
        view.hide();
        model.reset();
    });
}

TEST(TransactionsNode, RescanAnnouncesTheLastTenOfTwentyFive) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        Gui gui(node);
        ClientModel& client = gui.client;
        const PlatformStyle* style = gui.style.get();
        std::unique_ptr<WalletModel> watcher = NewWalletModel(node, client, "watch", style);
        ASSERT_TRUE(watcher);
        // importaddress works only on legacy wallets, so this is a precondition of the rescan
        // below.
        ASSERT_TRUE(watcher->walletInterface().hasLegacyKeyManager());
        std::unique_ptr<WalletModel> payee = NewWalletModel(node, client, "payee", style);
        const std::string address = NewAddress(node, "payee");
        Mine(node, address, 25);
        AwaitTip(node, client);
        // Notices are also held back during the initial download. Without this check, a wrong
        // count could come from that rule instead of the limit of ten.
        ASSERT_FALSE(node.Node().InInitialBlockDownload());

        // The view is attached and the counter connected before the import, so that no
        // announcement is missed.
        WalletView view(style);
        view.attachClientModel(&client);
        view.attachWalletModel(watcher.get());
        int notices = 0;
        QObject::connect(&view, &WalletView::incomingTransaction, [&] { ++notices; });
        TransactionTableModel& table = *watcher->transactionTableHandle();
        // The last argument asks for a rescan, which finds all 25 coinbases in one go. It runs on
        // another thread, and the GUI thread sits in join() meanwhile, so GUI events are handled
        // only after the whole import has returned.
        std::thread rpc([&] {
            WalletRpc(node, "watch", "importaddress", "[\"" + address + "\", \"\", true]");
        });
        rpc.join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == 25; }, 30000));
        // Gives surplus notices time to arrive; stopping at the tenth would not reveal an
        // eleventh.
        QTest::qWait(300);
        // Of the 25 transactions found, 15 pass silently.
        EXPECT_EQ(notices, 10);
        EXPECT_FALSE(table.processingQueuedTransactions());
        // The address is only watched, so listtransactions leaves its entries out unless asked to
        // include them.
        EXPECT_EQ(RowIds(table), ListedIds(node, "watch", true));
        view.hide();
        payee.reset();
        watcher.reset();
    });
}

// The proxy row of `txid` in the history page, scrolled into view; -1
// when it is not listed.
int ShownRow(TransactionView& view, const std::string& txid) {
    const int row = RowOf(*view.filterProxy(), txid);
    // A row outside the visible area has no spot in the viewport that a simulated click could hit.
    if (row >= 0) view.tableView()->scrollTo(view.filterProxy()->index(row, 0));
    return row;
}

// Clicks the row of `txid` in the history page, opens the context menu on
// it and clicks the action `text`; false when the row is not listed or
// the action is disabled.
bool ChooseFromMenu(TransactionView& view, const std::string& txid, const QString& text) {
    const int row = ShownRow(view, txid);
    if (row < 0) return false;
    QTableView& table = *view.tableView();
    const QPoint at = table.visualRect(view.filterProxy()->index(row, 3)).center();
    // The left click selects the row first, so the menu opens on the wanted transaction and not on
    // an earlier selection.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, at);
    // A simulated right click would not open the menu, since QTest does not generate context menu
    // events; the event is built by hand. It needs both positions: `at` within the viewport and
    // the same point on the screen.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, table.viewport()->mapToGlobal(at));
    QApplication::sendEvent(table.viewport(), &event);
    auto* menu = view.findChild<QMenu*>("contextMenu");
    if (!menu || !QTest::qWaitFor([&] { return menu->isVisible(); }, 5000)) return false;
    for (QAction* action : menu->actions()) {
        if (action->text() != text) continue;
        // Leaves the loop instead of returning, so that the Escape below closes the menu; an open
        // popup would swallow the clicks that follow.
        if (!action->isEnabled()) break;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        // True means that the entry was clicked, not that its action succeeded. A modal dialog
        // opened by the action runs within that click, so its answers must be prepared before this
        // function is called.
        return true;
    }
    QTest::keyClick(menu, Qt::Key_Escape);
    return false;
}

std::string SelectedTxId(TransactionView& view) {
    const QModelIndexList rows = view.tableView()->selectionModel()->selectedRows();
    // Empty unless exactly one row is selected, which lets callers poll it while the selection
    // changes.
    if (rows.size() != 1) return {};
    return rows[0].data(TransactionTableModel::TxIdRole).toString().toStdString();
}

QString Html(TransactionTableModel& table, int row) {
    return table.index(row, 0).data(TransactionTableModel::DescriptionHtmlRole).toString();
}

// The row of `txid` once its status reads as `state`; -1 when it does not
// within 10 s.
int AwaitStatus(TransactionTableModel& table, const std::string& txid, TxRecordState state) {
    int row = -1;
    const bool seen = QTest::qWaitFor(
        [&] {
            row = RowOf(table, txid);
            return row >= 0 &&
                   table.index(row, 0).data(TransactionTableModel::StatusRole).toInt() ==
                       static_cast<int>(state);
        },
        10000);
    // `row` may be a valid row that still has another status when the time runs out, so the result
    // of the wait decides.
    return seen ? row : -1;
}

// A row without a colour of its own gives an invalid QColor, which equals none of the colours the
// tests expect.
QColor Colour(TransactionTableModel& table, int row) {
    return table.index(row, TransactionTableModel::AmountColumn)
        .data(Qt::ForegroundRole)
        .value<QColor>();
}

// One node with replacements allowed serves the cases that need a chain
// of the wallet's own coins, in order: blocks found during the initial
// download (no notices, then one once it ends), a fee bump chosen in the
// history's menu, an abandoned payment, and the bumped original in
// conflict once its replacement is mined.
TEST(TransactionsNode, NoticesFeeBumpAbandonAndConflictOnOneChain) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            // 0xe0 is 224, the work of 112 blocks at 2 each. Genesis and 110 mined blocks reach
            // 222, still below it; the 111th mined block brings exactly 224 and ends the download.
            // Changing this value or the block counts below means changing both.
            InProcessNode node(dir.Path(), {"-mempoolreplacement=1", "-minimumchainwork=0xe0"});
            ASSERT_TRUE(node.Start());
            Gui gui(node);
            ClientModel& client = gui.client;
            const PlatformStyle* style = gui.style.get();
            std::unique_ptr<WalletModel> model = NewWalletModel(node, client, "w", style);
            ASSERT_TRUE(model);
            TransactionTableModel& table = *model->transactionTableHandle();
            WalletView walletView(style);
            walletView.attachClientModel(&client);
            walletView.attachWalletModel(model.get());
            int notices = 0;
            QObject::connect(&walletView, &WalletView::incomingTransaction, [&] { ++notices; });
            const std::string own = NewAddress(node, "w");

            {
                SCOPED_TRACE("initial download");
                // Regtest blocks are worth 2 each: the download lasts
                // until the work of 112 blocks (genesis and 111 mined).
                ASSERT_TRUE(node.Node().InInitialBlockDownload());
                // Genesis alone: 64 hex digits with the value 2, which confirms the work per block
                // that the counts rely on.
                ASSERT_EQ(node.Rpc("getblockchaininfo")["chainwork"].get_str(),
                          std::string(63, '0') + "2");
                Mine(node, own, 110);
                ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == 110; }, 30000));
                // The rows' announcements, had there been any, are queued
                // behind the insertions.
                QTest::qWait(300);
                EXPECT_TRUE(node.Node().InInitialBlockDownload());
                EXPECT_EQ(notices, 0);
                // The next block ends it: its coinbase is announced.
                Mine(node, own, 1);
                ASSERT_FALSE(node.Node().InInitialBlockDownload());
                ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == 111; }, 20000));
                EXPECT_TRUE(QTest::qWaitFor([&] { return notices == 1; }, 5000));
                // Waits on after the first notice, so that late ones for the 110 earlier coinbases
                // would be counted.
                QTest::qWait(200);
                EXPECT_EQ(notices, 1);
            }

            TransactionView view(style);
            view.setModel(model.get());
            view.resize(900, 500);
            ASSERT_TRUE(ActivateWindow(view));
            // Closes the address string and adds amount 1, two empty comments, no fee subtraction,
            // and the replaceable flag set to true. Without that flag the payment would not signal
            // that it may be replaced.
            const std::string replaceable = "\", 1, \"\", \"\", false, true]";
            const std::string original =
                WalletRpc(node, "w", "sendtoaddress", "[\"" + NewAddress(node, "w") + replaceable)
                    .get_str();
            std::string bumped;
            {
                SCOPED_TRACE("fee bump from the history");
                ASSERT_TRUE(QTest::qWaitFor([&] { return ShownRow(view, original) >= 0; }, 20000));
                {
                    // Set up before the menu click, since the confirmation is modal and has to be
                    // answered while the click is still being handled. The inner block ends the
                    // answering before the next steps.
                    DialogAnswers answers({QMessageBox::Yes});
                    ASSERT_TRUE(ChooseFromMenu(view, original, "Increase transaction fee"));
                    ASSERT_EQ(answers.seen.size(), 1u);
                    EXPECT_EQ(answers.seen[0].title, "Confirm fee bump");
                }
                // The replacement's row comes and is the one selected (the
                // wallet's notice of it may come after the bump returns).
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        bumped = SelectedTxId(view);
                        return !bumped.empty();
                    },
                    20000));
                EXPECT_NE(bumped, original);
                EXPECT_GE(RowOf(table, bumped), 0);
                // It is the pool's now, in the original's place.
                const UniValue pool = node.Rpc("getrawmempool");
                std::set<std::string> pooled;
                for (size_t i = 0; i < pool.size(); ++i) pooled.insert(pool[i].get_str());
                // Until here the test has only mined blocks and sent one payment, so the pool must
                // hold the replacement and nothing else.
                EXPECT_EQ(pooled, std::set<std::string>{bumped});
                // The original left the pool.
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        return Html(table, RowOf(table, original))
                            .contains("<b>Status:</b> 0/unconfirmed, not in memory pool<br>");
                    },
                    10000));
            }

            const std::string dropped =
                WalletRpc(node, "w", "sendtoaddress", "[\"" + NewAddress(node, "w") + replaceable)
                    .get_str();
            {
                SCOPED_TRACE("abandoned");
                // Replaced by RPC, so that it is out of the pool and may be
                // abandoned.
                const std::string replacement =
                    find_value(WalletRpc(node, "w", "bumpfee", "[\"" + dropped + "\"]"), "txid")
                        .get_str();
                // Waits for both rows before the click: the replacement's row arriving later could
                // shift the rows between finding the place and clicking it.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return RowOf(table, replacement) >= 0 && ShownRow(view, dropped) >= 0; },
                    20000));
                ASSERT_TRUE(ChooseFromMenu(view, dropped, "Abandon transaction"));
                const int row = AwaitStatus(table, dropped, TxRecordState::Abandoned);
                ASSERT_GE(row, 0);
                EXPECT_EQ(Colour(table, row), QColor(200, 100, 100));
                EXPECT_EQ(Icon(table.index(row, 0)), IconFile(":/icons/transaction_abandoned"));
                EXPECT_TRUE(
                    table.index(row, 0).data(Qt::ToolTipRole).toString().startsWith("Abandoned\n"));
                EXPECT_TRUE(
                    Html(table, row)
                        .contains(
                            "<b>Status:</b> 0/unconfirmed, not in memory pool, abandoned<br>"))
                    << Html(table, row).toStdString();
            }

            {
                SCOPED_TRACE("conflicted after the bump is mined");
                // The block takes both replacements from the pool. It thereby spends the coins of
                // `original` in another transaction, which turns it from unconfirmed into
                // conflicted.
                Mine(node, own, 1);
                AwaitTip(node, client);
                table.updateConfirmations();
                const int row = AwaitStatus(table, original, TxRecordState::Conflicted);
                ASSERT_GE(row, 0);
                EXPECT_TRUE(table.index(row, 0)
                                .data(Qt::ToolTipRole)
                                .toString()
                                .startsWith("Conflicted\n"));
                EXPECT_EQ(Icon(table.index(row, 0)), IconFile(":/icons/transaction_conflicted"));
                // Not counted for the balance: grey.
                EXPECT_EQ(Colour(table, row), QColor(128, 128, 128));
                // The number is the depth of the conflicting transaction, 1 after a single block.
                EXPECT_TRUE(Html(table, row)
                                .contains("<b>Status:</b> conflicted with a transaction with 1 "
                                          "confirmations<br>"))
                    << Html(table, row).toStdString();
                const int bumpedRow = RowOf(table, bumped);
                EXPECT_TRUE(Html(table, bumpedRow).contains("<b>Status:</b> 1/unconfirmed<br>"));
            }
            // Both views share the model and are hidden before it is released.
            view.hide();
            walletView.hide();
            model.reset();
        },
        300);
}

// Extension-block transactions in the details: a peg-in (canonical inputs,
// an extension-block output) has the size lines, the MWEB weight and the
// output's component index; a payment from extension-block coins to a
// stealth address has no size lines.
TEST(TransactionsNode, ExtensionBlockDetails) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
            Gui gui(node);
            ClientModel& client = gui.client;
            const PlatformStyle* style = gui.style.get();
            std::unique_ptr<WalletModel> payer = NewWalletModel(node, client, "a", style);
            std::unique_ptr<WalletModel> hidden = NewWalletModel(node, client, "b", style);
            ASSERT_TRUE(payer && hidden);
            // 105 blocks make the first five coinbases of "a" spendable; the rest of the chain, up
            // to height 440, is mined through the node's own helper.
            Mine(node, NewAddress(node, "a"), 105);
            node.Mine(440 - 105);
            // The node's helper is used just above instead of the Mine of this test, so the
            // wallets are synchronised by hand.
            node.Rpc("syncwithvalidationinterfacequeue");
            ASSERT_TRUE(node.Node().IsMwebActive());
            TransactionTableModel& table = *hidden->transactionTableHandle();

            const std::string stealth =
                WalletRpc(node, "b", "getnewaddress", "[\"\", \"mweb\"]").get_str();
            // "a" has only canonical coins at this point, so paying a stealth address has to move
            // value into the extension block.
            WalletRpc(node, "a", "sendtoaddress", "[\"" + stealth + "\", 5]");
            Mine(node, NewAddress(node, "a"), 1);
            ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == 1; }, 20000));
            const std::string pegInId = TxIdAtRow(table, 0);
            const QString pegIn = Html(table, 0);
            EXPECT_TRUE(pegIn.contains("<b>Transaction total size:</b> ")) << pegIn.toStdString();
            EXPECT_TRUE(pegIn.contains("<b>Transaction virtual size:</b> "));
            // The pattern asks for a leading digit from 1 to 9, so a weight of 0 fails.
            EXPECT_TRUE(
                pegIn.contains(QRegularExpression("<b>Transaction MWEB weight:</b> [1-9]"
                                                  "[0-9]*<br>")))
                << pegIn.toStdString();
            EXPECT_TRUE(pegIn.contains("<b>Component index:</b> MWEB Output ("))
                << pegIn.toStdString();

            // From the extension-block coins to a stealth address of "a":
            // no canonical input or output.
            const std::string stealthA =
                WalletRpc(node, "a", "getnewaddress", "[\"\", \"mweb\"]").get_str();
            // The 5 received above are all that "b" owns, so this payment can spend nothing but
            // extension-block coins.
            WalletRpc(node, "b", "sendtoaddress", "[\"" + stealthA + "\", 1]");
            // At least two, because the payment may take more than one row.
            ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() >= 2; }, 20000));
            // Rows are ordered by id, so the payment may stand before or after the peg-in; the
            // first row with another id is taken. If there is none, `row` ends at the row count
            // and the assertion below stops the test.
            int row = 0;
            while (row < table.rowCount() && TxIdAtRow(table, row) == pegInId) ++row;
            ASSERT_LT(row, table.rowCount());
            const QString transfer = Html(table, row);
            EXPECT_FALSE(transfer.contains("Transaction total size")) << transfer.toStdString();
            EXPECT_FALSE(transfer.contains("Transaction virtual size"));
            EXPECT_TRUE(transfer.contains(
                QRegularExpression("<b>Transaction MWEB weight:</b> [1-9][0-9]*<br>")))
                << transfer.toStdString();
            // Only the presence of an index is checked, not which kind of component it names,
            // unlike the peg-in, where it has to be an output.
            EXPECT_TRUE(transfer.contains("<b>Component index:</b> "));
            hidden.reset();
            payer.reset();
        },
        300);
}

}  // namespace
