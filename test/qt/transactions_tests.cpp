// The transaction history over a made-up wallet: the table model's order,
// notifications, rescan queue and roles; the filter proxy's filters; the
// description's status phrases, merchant scan and missing-transaction page;
// the history page driven by keys and mouse; the overview page's balances,
// privacy mode and recent list.
#include <gtest/gtest.h>
#include <qt/clientmodel.h>
#include <qt/gui_shot.h>
#include <qt/guiutil.h>
#include <qt/history_fake_wallet.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/transactiondesc.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "ui_overviewpage.h"

// Takes the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QUrl url;

public Q_SLOTS:
    void open(const QUrl& u) { url = u; }
};

namespace {

using qttest::AddressFor;
using qttest::HistoryWallet;
using qttest::IdOf;

class TipNode : public StubNode {
public:
    uint256 tip{uint256S("01")};
    uint32_t log_mask{0};
    TipFn block_tip;
    uint256 ActiveTipHash() override { return tip; }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn fn) override {
        block_tip = std::move(fn);
        return interfaces::NewCleanupHandler([this] { block_tip = nullptr; });
    }
    // The node connects a block: the client model's cached tip follows.
    void Connect(const uint256& hash, int height) {
        tip = hash;
        if (block_tip) {
            block_tip(SynchronizationState::POST_INIT, interfaces::BlockTip{height, 1000, hash},
                      1.0);
        }
    }
    uint32_t LogCategoryMask() override { return log_mask; }
};

// A wallet model over a HistoryWallet the fixture keeps a pointer to. The
// wallet is filled before the model (and so its table) is made.
struct History {
    TipNode node;
    // Taken back after the test: the options model forces node options.
    ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel client{node, &options};
    std::unique_ptr<HistoryWallet> owned{std::make_unique<HistoryWallet>()};
    HistoryWallet* wallet;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::forName("other")};

    History() : wallet(owned.get()) {}
    TransactionTableModel& Make() {
        model = std::make_unique<WalletModel>(std::move(owned), &client, style.get());
        return *model->transactionTableHandle();
    }
    TransactionTableModel& table() { return *model->transactionTableHandle(); }
};

QString TxIdAt(QAbstractItemModel& model, int row) {
    return model.index(row, 0).data(TransactionTableModel::TxIdRole).toString();
}

QImage IconImage(const QVariant& value) { return value.value<QIcon>().pixmap(16, 16).toImage(); }

// --- Table model ---

TEST(TransactionTableModel, RowsInRawIdOrderAndNotificationsKeepIt) {
    History h;
    // Raw byte order 0x10 < 0x20 < 0x30, while the displayed hex (last
    // byte first) orders them 0x30, 0x20, 0x10.
    h.wallet->Add(IdOf(0x30, 0x01), 1000, TxRecordType::RecvWithAddress, 5);
    h.wallet->Add(IdOf(0x10, 0x03), 1000, TxRecordType::RecvWithAddress, 6);
    h.wallet->Add(IdOf(0x20, 0x02), 1000, TxRecordType::SendToAddress, 0, -1);
    h.wallet->Add(IdOf(0x20, 0x02), 1000, TxRecordType::SendToAddress, 0, -2);
    TransactionTableModel& table = h.Make();
    ASSERT_EQ(table.rowCount(), 4);
    EXPECT_EQ(TxIdAt(table, 0), QString::fromStdString(IdOf(0x10, 0x03).ToHex()));
    EXPECT_EQ(TxIdAt(table, 1), QString::fromStdString(IdOf(0x20, 0x02).ToHex()));
    EXPECT_EQ(TxIdAt(table, 2), TxIdAt(table, 1));  // one transaction, adjacent rows
    EXPECT_EQ(table.index(1, 0).data(TransactionTableModel::AmountRole).toLongLong(), -1);
    EXPECT_EQ(table.index(2, 0).data(TransactionTableModel::AmountRole).toLongLong(), -2);
    EXPECT_EQ(TxIdAt(table, 3), QString::fromStdString(IdOf(0x30, 0x01).ToHex()));

    // A new two-record transaction lands where its id belongs, in one block.
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    h.wallet->Add(IdOf(0x28), 2000, TxRecordType::RecvWithAddress, 7);
    h.wallet->Add(IdOf(0x28), 2000, TxRecordType::RecvWithAddress, 8);
    h.wallet->Changed(IdOf(0x28), ChangeType::NEW);
    ASSERT_TRUE(inserted.wait(2000));
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 3);
    EXPECT_EQ(inserted[0][2].toInt(), 4);
    EXPECT_EQ(table.rowCount(), 6);

    // A second CT_NEW of the same transaction changes nothing.
    table.updateTransaction(QString::fromStdString(IdOf(0x28).ToHex()), 0, true);
    EXPECT_EQ(table.rowCount(), 6);

    // CT_UPDATED marks both records: the next read recomputes them only.
    table.index(3, 0);
    table.index(4, 0);
    const int before = h.wallet->status_refreshes;
    table.index(3, 0);
    table.index(4, 0);
    EXPECT_EQ(h.wallet->status_refreshes, before);
    table.updateTransaction(QString::fromStdString(IdOf(0x28).ToHex()), 1, true);
    table.index(3, 0);
    table.index(4, 0);
    table.index(5, 0);
    EXPECT_EQ(h.wallet->status_refreshes, before + 2);

    // CT_UPDATED without showing removes every record of it at once.
    table.updateTransaction(QString::fromStdString(IdOf(0x28).ToHex()), 1, false);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 3);
    EXPECT_EQ(removed[0][2].toInt(), 4);
    // CT_DELETED of a transaction no longer there changes nothing.
    table.updateTransaction(QString::fromStdString(IdOf(0x28).ToHex()), 2, true);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(table.rowCount(), 4);
}

// Another thread holds the wallet's lock: the GUI thread does not wait for
// it; the new transaction and the notice behind it follow once it is free.
TEST(TransactionTableModel, BusyWalletDefersNewRowsInOrder) {
    History h;
    TransactionTableModel& table = h.Make();
    h.wallet->Add(IdOf(5), 100, TxRecordType::RecvWithAddress, 1);
    h.wallet->busy = true;
    table.updateTransaction(QString::fromStdString(IdOf(5).ToHex()), 0, true);
    table.updateTransaction(QString::fromStdString(IdOf(5).ToHex()), 2, true);
    EXPECT_EQ(table.rowCount(), 0);
    QTest::qWait(3 * TransactionTableModel::RETRY_INTERVAL_MS);
    EXPECT_EQ(table.rowCount(), 0);
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    h.wallet->busy = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.count() == 1; }, 2000));
    EXPECT_EQ(inserted.count(), 1);  // added, then deleted, in that order
    EXPECT_EQ(table.rowCount(), 0);
}

// A new tip reaches the rows in one pass of the wallet's statuses: reading,
// sorting and filtering rows between tips use the stored statuses; after the
// pass every row reads as a freshly made model's; a busy wallet leaves the
// old statuses until the pass is tried again.
TEST(TransactionTableModel, TipPassRefreshesRowsLikeAFreshModel) {
    History h;
    const TxRecordState states[] = {TxRecordState::Unconfirmed, TxRecordState::Confirming,
                                    TxRecordState::Immature, TxRecordState::Confirmed};
    for (size_t i = 0; i < std::size(states); ++i) {
        auto& e = h.wallet->Add(IdOf(static_cast<unsigned char>(i + 1)), 1000 + i,
                                TxRecordType::RecvWithAddress, 1000 * (i + 1));
        e.status.state = states[i];
        e.status.depth = static_cast<int64_t>(i);
        e.status.sort_key = std::to_string(i);
    }
    TransactionTableModel& table = h.Make();
    TransactionFilterProxy proxy;
    proxy.setSourceModel(&table);
    proxy.setDynamicSortFilter(true);
    proxy.setSortRole(Qt::EditRole);
    proxy.sort(TransactionTableModel::StatusColumn, Qt::DescendingOrder);
    ASSERT_EQ(proxy.rowCount(), 4);
    const int computed = h.wallet->status_refreshes;
    EXPECT_EQ(computed, 4) << "each record once, when first read";

    const auto rowTexts = [](QAbstractItemModel& model) {
        std::vector<std::string> texts;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, TransactionTableModel::StatusColumn);
            texts.push_back((index.data(Qt::ToolTipRole).toString() + "|" +
                             index.data(Qt::EditRole).toString() + "|" +
                             index.data(TransactionTableModel::StatusRole).toString())
                                .toStdString());
        }
        return texts;
    };
    const std::vector<std::string> before = rowTexts(proxy);

    // The wallet moves on with the tip; until the pass, reads and a re-sort
    // take the stored statuses and ask the wallet nothing.
    for (size_t i = 0; i < std::size(states); ++i) {
        h.wallet->entries[i].status.depth += 3;
        h.wallet->entries[i].status.sort_key = std::to_string(9 - i);
    }
    h.wallet->entries[0].status.state = TxRecordState::Confirming;
    h.node.Connect(uint256S("02"), 2);
    proxy.invalidate();
    EXPECT_EQ(rowTexts(proxy), before);
    EXPECT_EQ(h.wallet->status_refreshes, computed);

    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    table.updateConfirmations();
    EXPECT_EQ(h.wallet->status_passes, 1);
    EXPECT_EQ(h.wallet->status_refreshes, computed + 4);
    EXPECT_EQ(changed.count(), 2);
    TransactionTableModel fresh(nullptr, h.model.get());
    TransactionFilterProxy freshProxy;
    freshProxy.setSourceModel(&fresh);
    freshProxy.setSortRole(Qt::EditRole);
    freshProxy.sort(TransactionTableModel::StatusColumn, Qt::DescendingOrder);
    const std::vector<std::string> after = rowTexts(proxy);
    EXPECT_EQ(after, rowTexts(freshProxy));
    EXPECT_NE(after, before);

    // Busy: nothing changes and no change is announced, until the retry
    // finds the wallet free.
    h.wallet->entries[3].status.depth += 1;
    h.node.Connect(uint256S("03"), 3);
    h.wallet->busy = true;
    changed.clear();
    table.updateConfirmations();
    QTest::qWait(2 * TransactionTableModel::RETRY_INTERVAL_MS);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(rowTexts(proxy), after);
    h.wallet->busy = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() == 2; }, 2000));
    TransactionTableModel fresh3(nullptr, h.model.get());
    TransactionFilterProxy fresh3Proxy;
    fresh3Proxy.setSourceModel(&fresh3);
    fresh3Proxy.setSortRole(Qt::EditRole);
    fresh3Proxy.sort(TransactionTableModel::StatusColumn, Qt::DescendingOrder);
    EXPECT_EQ(rowTexts(proxy), rowTexts(fresh3Proxy));
}

TEST(TransactionTableModel, RescanQueueAnnouncesOnlyTheLastTen) {
    const struct {
        int queued;
        int flagged;  // rows inserted while the processing flag is true
    } cases[] = {{25, 15}, {10, 0}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        History h;
        TransactionTableModel& table = h.Make();
        std::vector<bool> flags;
        QObject::connect(&table, &QAbstractItemModel::rowsInserted,
                         [&] { flags.push_back(table.processingQueuedTransactions()); });
        h.wallet->Progress(0);
        for (int i = 0; i < c.queued; ++i) {
            h.wallet->Add(IdOf(static_cast<unsigned char>(i + 1)), 100 + i,
                          TxRecordType::RecvWithAddress, 1);
            h.wallet->Changed(IdOf(static_cast<unsigned char>(i + 1)), ChangeType::NEW);
        }
        // Progress between 0 and 100 changes nothing; nothing arrives while
        // the wallet is busy.
        h.wallet->Progress(50);
        QTest::qWait(50);
        EXPECT_TRUE(flags.empty());
        h.wallet->Progress(100);
        ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<int>(flags.size()) == c.queued; }));
        for (int i = 0; i < c.queued; ++i) EXPECT_EQ(flags[i], i < c.flagged) << i;
        EXPECT_FALSE(table.processingQueuedTransactions());
        EXPECT_EQ(table.rowCount(), c.queued);
    }
}

// A rescan's drained queue is applied in slices: the event loop runs
// between two (a zero timer sees some rows and not all), and the rows, the
// order and the announced last ten come out as when applied at once.
TEST(TransactionTableModel, DrainedQueueLeavesTheEventLoopItsTurns) {
    constexpr int QUEUED = 60;
    History h;
    TransactionTableModel& table = h.Make();
    std::vector<bool> flags;
    QObject::connect(&table, &QAbstractItemModel::rowsInserted,
                     [&] { flags.push_back(table.processingQueuedTransactions()); });
    // Each record takes a millisecond or more: a slice holds a few.
    h.wallet->record_delay = std::chrono::milliseconds(1);
    h.wallet->Progress(0);
    for (int i = 0; i < QUEUED; ++i) {
        h.wallet->Add(IdOf(static_cast<unsigned char>(i + 1)), 100 + i,
                      TxRecordType::RecvWithAddress, 1);
        h.wallet->Changed(IdOf(static_cast<unsigned char>(i + 1)), ChangeType::NEW);
    }
    std::vector<int> seen;
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, [&] { seen.push_back(table.rowCount()); });
    turns.start();
    h.wallet->Progress(100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == QUEUED; }, 5000));
    turns.stop();
    EXPECT_TRUE(
        std::any_of(seen.begin(), seen.end(), [](int rows) { return rows > 0 && rows < QUEUED; }));
    ASSERT_EQ(static_cast<int>(flags.size()), QUEUED);
    for (int i = 0; i < QUEUED; ++i) EXPECT_EQ(flags[i], i < QUEUED - 10) << i;
    EXPECT_FALSE(table.processingQueuedTransactions());
    h.wallet->record_delay = std::chrono::milliseconds(0);
    TransactionTableModel fresh(nullptr, h.model.get());
    ASSERT_EQ(fresh.rowCount(), QUEUED);
    for (int row = 0; row < QUEUED; ++row) EXPECT_EQ(TxIdAt(table, row), TxIdAt(fresh, row)) << row;
}

// The queue and its flag are written by two wallet threads at once: every
// notification arrives exactly once.
TEST(TransactionTableModel, NotificationsFromTwoThreadsAreNeitherLostNorDoubled) {
    History h;
    constexpr int N = 200;
    for (int i = 0; i < N; ++i) {
        h.wallet->Add(
            IdOf(static_cast<unsigned char>(i % 250 + 1), static_cast<unsigned char>(i / 250 + 1)),
            i, TxRecordType::RecvWithAddress, 1);
    }
    std::vector<HistoryWallet::Entry> all = h.wallet->entries;
    h.wallet->entries.clear();
    TransactionTableModel& table = h.Make();
    h.wallet->entries = all;
    std::thread progress([&] {
        for (int i = 0; i < 500; ++i) h.wallet->Progress(i % 2 == 0 ? 0 : 100);
        h.wallet->Progress(100);
    });
    std::thread changes([&] {
        for (const auto& e : all) h.wallet->Changed(e.id, ChangeType::NEW);
    });
    progress.join();
    changes.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return table.rowCount() == N; }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(table.rowCount(), N);
}

TEST(TransactionTableModel, StatusIconsColoursAndTexts) {
    History h;
    const std::string labelled = AddressFor(1);
    const std::string plain = AddressFor(2);
    h.wallet->labels[labelled] = "shop";
    struct Row {
        TxRecordState state;
        int64_t depth;
        int matures_in;
        bool counts;
        const char* icon;
    };
    const Row rows[] = {
        {TxRecordState::Unconfirmed, 0, 0, false, ":/icons/transaction_0"},
        {TxRecordState::Confirming, 1, 0, true, ":/icons/transaction_1"},
        {TxRecordState::Confirming, 2, 0, true, ":/icons/transaction_2"},
        {TxRecordState::Confirming, 3, 0, true, ":/icons/transaction_3"},
        {TxRecordState::Confirming, 4, 0, true, ":/icons/transaction_4"},
        {TxRecordState::Confirming, 5, 0, true, ":/icons/transaction_5"},
        {TxRecordState::Confirmed, 6, 0, true, ":/icons/transaction_confirmed"},
        {TxRecordState::Immature, 50, 50, false, ":/icons/transaction_3"},
        {TxRecordState::Immature, 1, 100, false, ":/icons/transaction_1"},
        {TxRecordState::Conflicted, -1, 0, false, ":/icons/transaction_conflicted"},
        {TxRecordState::Abandoned, 0, 0, false, ":/icons/transaction_abandoned"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        auto& e =
            h.wallet->Add(IdOf(static_cast<unsigned char>(i + 1)), 1000 + i,
                          TxRecordType::RecvWithAddress, 100000000, 0, i == 0 ? plain : labelled);
        e.status.state = rows[i].state;
        e.status.depth = rows[i].depth;
        e.status.matures_in = rows[i].matures_in;
        e.status.counts_for_balance = rows[i].counts;
    }
    h.wallet->entries[10].record.m_debit = -300000000;  // abandoned and negative
    TransactionTableModel& table = h.Make();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const QModelIndex status = table.index(i, TransactionTableModel::StatusColumn);
        EXPECT_EQ(IconImage(status.data(TransactionTableModel::UncoloredIconRole)),
                  QIcon(rows[i].icon).pixmap(16, 16).toImage());
        EXPECT_EQ(status.data(TransactionTableModel::StatusRole).toInt(),
                  static_cast<int>(rows[i].state));
    }
    // An unconfirmed incoming amount: bracketed and grey; its label column
    // shows the unlabelled address in parentheses.
    const QModelIndex amount0 = table.index(0, TransactionTableModel::AmountColumn);
    EXPECT_EQ(amount0.data().toString(), "[1.00000000]");
    EXPECT_EQ(amount0.data(Qt::ForegroundRole).value<QColor>(), QColor(128, 128, 128));
    EXPECT_EQ(table.index(0, TransactionTableModel::LabelColumn).data().toString(),
              " (" + QString::fromStdString(plain) + ")");
    EXPECT_FALSE(table.index(0, 0).data(TransactionTableModel::ConfirmedRole).toBool());
    // A labelled one shows the label alone; its tooltip adds the address.
    const QModelIndex label6 = table.index(6, TransactionTableModel::LabelColumn);
    EXPECT_EQ(label6.data().toString(), "shop");
    EXPECT_EQ(label6.data(Qt::EditRole).toString(),
              "shop (" + QString::fromStdString(labelled) + ")");
    EXPECT_EQ(table.index(6, 0).data(TransactionTableModel::LabelRole).toString(), "shop");
    EXPECT_EQ(table.index(6, 0).data(Qt::ToolTipRole).toString(),
              "Confirmed (6 confirmations)\nReceived with shop (" +
                  QString::fromStdString(labelled) + ")");
    EXPECT_EQ(table.index(5, 0).data(Qt::ToolTipRole).toString().section('\n', 0, 0),
              "Confirming (5 of 6 recommended confirmations)");
    EXPECT_EQ(table.index(7, 0).data(Qt::ToolTipRole).toString().section('\n', 0, 0),
              "Immature (50 confirmations, will be available after 100)");
    // Abandoned wins over the red of a negative amount.
    EXPECT_EQ(table.index(10, TransactionTableModel::AmountColumn)
                  .data(Qt::ForegroundRole)
                  .value<QColor>(),
              QColor(200, 100, 100));
    EXPECT_EQ(table.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), "Amount (TARNV)");
    EXPECT_EQ(table.headerData(5, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 130);
}

// Each row's status, type and watch-only icons are the pictures of their
// resources (in the text colour for the view, as they are for the overview's
// delegate to colour), made once: every data() call, and every row with the
// same icon, gives the same icon (one cacheKey) rather than one read anew.
TEST(TransactionTableModel, RowIconsAreTheirResourcesMadeOnce) {
    History h;
    struct Row {
        TxRecordState state;
        int64_t depth;
        int matures_in;
        TxRecordType type;
        bool watch_only;
        // Empty: the status is a colour, not an icon.
        const char* status_icon;
        const char* type_icon;
    };
    const Row rows[] = {
        {TxRecordState::Unconfirmed, 0, 0, TxRecordType::RecvWithAddress, false,
         ":/icons/transaction_0", ":/icons/tx_input"},
        {TxRecordState::NotAccepted, 0, 0, TxRecordType::Generated, false, ":/icons/transaction_0",
         ":/icons/tx_mined"},
        {TxRecordState::Confirming, 1, 0, TxRecordType::RecvFromOther, true,
         ":/icons/transaction_1", ":/icons/tx_input"},
        {TxRecordState::Confirming, 4, 0, TxRecordType::SendToAddress, false,
         ":/icons/transaction_4", ":/icons/tx_output"},
        {TxRecordState::Confirming, 5, 0, TxRecordType::SendToOther, false, ":/icons/transaction_5",
         ":/icons/tx_output"},
        {TxRecordState::Confirmed, 6, 0, TxRecordType::SendToSelf, true,
         ":/icons/transaction_confirmed", ":/icons/tx_inout"},
        {TxRecordState::Confirmed, 7, 0, TxRecordType::Other, false,
         ":/icons/transaction_confirmed", ":/icons/tx_inout"},
        {TxRecordState::Immature, 50, 50, TxRecordType::Generated, false, ":/icons/transaction_3",
         ":/icons/tx_mined"},
        {TxRecordState::Conflicted, -1, 0, TxRecordType::RecvWithAddress, false,
         ":/icons/transaction_conflicted", ":/icons/tx_input"},
        {TxRecordState::Abandoned, 0, 0, TxRecordType::SendToAddress, false,
         ":/icons/transaction_abandoned", ":/icons/tx_output"},
        {TxRecordState::OpenUntilDate, 0, 0, TxRecordType::RecvWithAddress, false, "",
         ":/icons/tx_input"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        auto& e = h.wallet->Add(IdOf(static_cast<unsigned char>(i + 1)), 1000 + i, rows[i].type,
                                100000000, 0, AddressFor(1));
        e.record.m_watch_only = rows[i].watch_only;
        e.status.state = rows[i].state;
        e.status.depth = rows[i].depth;
        e.status.matures_in = rows[i].matures_in;
    }
    TransactionTableModel& table = h.Make();
    const PlatformStyle& style = *h.style;
    // As each was made before it was kept: the file's icon, and for the
    // view that icon recoloured in the text colour.
    const auto plain = [](const QString& file) { return QIcon(file).pixmap(16, 16).toImage(); };
    const auto text_coloured = [&](const QString& file) {
        return style.textColoredIcon(QIcon(file)).pixmap(16, 16).toImage();
    };
    const auto icon_of = [](const QModelIndex& index, int role) {
        return index.data(role).value<QIcon>();
    };
    std::map<QString, qint64> decoration_keys;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const Row& row = rows[i];
        const QModelIndex status = table.index(i, TransactionTableModel::StatusColumn);
        const QModelIndex label = table.index(i, TransactionTableModel::LabelColumn);
        const QModelIndex watch = table.index(i, TransactionTableModel::WatchOnlyColumn);
        struct Shown {
            QModelIndex index;
            QString file;
        };
        for (const Shown& shown : {Shown{status, row.status_icon}, Shown{label, row.type_icon},
                                   Shown{watch, row.watch_only ? ":/icons/eye" : ""}}) {
            SCOPED_TRACE(shown.index.column());
            const QIcon decoration = icon_of(shown.index, Qt::DecorationRole);
            if (shown.file.isEmpty()) {
                EXPECT_TRUE(decoration.isNull());
                continue;
            }
            const QIcon uncoloured = icon_of(shown.index, TransactionTableModel::UncoloredIconRole);
            EXPECT_EQ(uncoloured.pixmap(16, 16).toImage(), plain(shown.file));
            EXPECT_EQ(decoration.pixmap(16, 16).toImage(), text_coloured(shown.file));
            EXPECT_EQ(icon_of(shown.index, Qt::DecorationRole).cacheKey(), decoration.cacheKey());
            EXPECT_EQ(icon_of(shown.index, TransactionTableModel::UncoloredIconRole).cacheKey(),
                      uncoloured.cacheKey());
            EXPECT_NE(decoration.cacheKey(), uncoloured.cacheKey());
            // A row with the same icon as an earlier one shares it.
            const auto seen = decoration_keys.emplace(shown.file, decoration.cacheKey());
            EXPECT_EQ(seen.first->second, decoration.cacheKey()) << shown.file.toStdString();
        }
        if (row.status_icon[0] == '\0') {
            EXPECT_EQ(status.data(TransactionTableModel::UncoloredIconRole).value<QColor>(),
                      QColor(64, 64, 255));
        }
        const QVariant eye = status.data(TransactionTableModel::WatchOnlyIconRole);
        EXPECT_EQ(eye.isValid(), row.watch_only);
        if (row.watch_only) {
            EXPECT_EQ(eye.value<QIcon>().pixmap(16, 16).toImage(), plain(":/icons/eye"));
            EXPECT_EQ(
                status.data(TransactionTableModel::WatchOnlyIconRole).value<QIcon>().cacheKey(),
                eye.value<QIcon>().cacheKey());
        }
    }
    // The shared icons: one per resource among the rows above.
    EXPECT_EQ(decoration_keys.size(), 13U);
}

// --- Filter proxy ---

TEST(TransactionFilterProxy, TypesDatesSearchAmountConflictedAndLimit) {
    History h;
    const QDateTime monthStart(QDate(2026, 3, 1), QTime(0, 0));
    const int64_t t0 = monthStart.toSecsSinceEpoch();
    h.wallet->labels[AddressFor(3)] = "Coffee Shop";
    h.wallet->Add(IdOf(1, 0xAB), t0 - 1, TxRecordType::RecvWithAddress, 5, 0, AddressFor(1));
    h.wallet->Add(IdOf(2), t0, TxRecordType::RecvFromOther, 50, 0, "");
    h.wallet->Add(IdOf(3), t0 + 3600, TxRecordType::SendToAddress, 0, -150000000, AddressFor(3));
    h.wallet->Add(IdOf(4), t0 + 86399, TxRecordType::SendToOther, 0, -6);
    h.wallet->Add(IdOf(5), t0 + 86400, TxRecordType::SendToSelf, 0, -2);
    h.wallet->Add(IdOf(6), t0 + 86400 * 40, TxRecordType::Generated, 7);
    auto& other = h.wallet->Add(IdOf(7), t0 + 5, TxRecordType::Other, 0, -9);
    other.status.state = TxRecordState::Conflicted;
    TransactionTableModel& table = h.Make();
    TransactionFilterProxy proxy;
    proxy.setSourceModel(&table);
    EXPECT_EQ(proxy.rowCount(), 7);  // the defaults accept every row

    const struct {
        quint32 mask;
        int rows;
    } masks[] = {{48, 2}, {12, 2}, {64, 1}, {2, 1}, {1, 1}};
    for (const auto& m : masks) {
        proxy.setTypeFilter(m.mask);
        EXPECT_EQ(proxy.rowCount(), m.rows) << m.mask;
    }
    proxy.setTypeFilter(TransactionFilterProxy::ALL_TYPES);

    // 1 March to 1 March as the history page sets it: both ends inclusive,
    // the end the next midnight.
    proxy.setDateRange(monthStart, monthStart.addDays(1));
    EXPECT_EQ(proxy.rowCount(), 5);
    proxy.setDateRange(TransactionFilterProxy::MIN_DATE, TransactionFilterProxy::MAX_DATE);

    const struct {
        QString text;
        int rows;
    } searches[] = {
        {"coffee", 1},
        {QString::fromStdString(AddressFor(1)).toLower(), 1},
        {"ab", 1},  // the id's display hex begins with "ab"
        {"nothing-like-it", 0},
        {"", 7},
    };
    for (const auto& s : searches) {
        proxy.setSearchString(s.text);
        EXPECT_EQ(proxy.rowCount(), s.rows) << s.text.toStdString();
    }

    proxy.setMinAmount(6);
    EXPECT_EQ(proxy.rowCount(), 5);  // |-6| passes, 5 and 2 do not
    proxy.setMinAmount(0);

    proxy.setShowInactive(false);
    EXPECT_EQ(proxy.rowCount(), 6);
    proxy.setLimit(5);
    EXPECT_EQ(proxy.rowCount(), 5);
    proxy.setLimit(0);
    EXPECT_EQ(proxy.rowCount(), 0);
}

// --- Description ---

TEST(TransactionDesc, StatusPhrases) {
    auto tx = [](uint32_t lock_time) {
        CMutableTransaction mtx;
        mtx.nLockTime = lock_time;
        interfaces::WalletTxSummary details;
        details.tx = MakeTransactionRef(std::move(mtx));
        return details;
    };
    const struct {
        bool final;
        int depth;
        bool abandoned;
        bool mempool;
        uint32_t lock_time;
        QString text;
    } cases[] = {
        {true, 0, true, false, 0, "0/unconfirmed, not in memory pool, abandoned"},
        {true, 0, false, true, 0, "0/unconfirmed, in memory pool"},
        {true, 5, false, false, 0, "5/unconfirmed"},
        {true, 6, false, false, 0, "6 confirmations"},
        {true, -2, false, false, 0, "conflicted with a transaction with 2 confirmations"},
        {false, 0, false, false, 499999999, "Open for 499999799 more blocks"},
        {false, 0, false, false, 500000000, "Open until " + GUIUtil::timestampText(500000000)},
    };
    for (const auto& c : cases) {
        interfaces::WalletTxState state;
        state.is_final = c.final;
        state.depth = c.depth;
        state.is_abandoned = c.abandoned;
        EXPECT_EQ(TransactionDesc::statusText(tx(c.lock_time), state, c.mempool, 200), c.text);
    }
}

std::string Request(const std::string& type, const std::string& tail) {
    return std::string("\x0a\x01\x00", 3) + type + "junk" + std::string("\x06\x03\x55\x04\x03", 5) +
           "\x0cIssuer" + std::string("\x06\x03\x55\x04\x03", 5) + tail;
}

TEST(TransactionDesc, MerchantScanStaysInsideTheRequest) {
    const std::string sha256 = "\x12\x0bx509+sha256";
    const std::string sha1 = "\x12\x09x509+sha1";
    const struct {
        std::string request;
        bool found;
        QString merchant;
    } cases[] = {
        {Request(sha256, "\x0c\x05Shop!rest"), true, "Shop!"},
        {Request(sha1,
                 "\x13\x03"
                 "ABC"),
         true, "ABC"},
        {Request(sha256, std::string("\x0c\x00", 2)), true, ""},
        {Request(sha256, "\x0c\x09Shop"), false, ""},                      // length beyond the end
        {Request(sha256, "\x0c\x80" + std::string(200, 'x')), false, ""},  // long form
        {Request(sha256, "\x0c"), false, ""},                              // no length byte
        {Request(sha256, ""), false, ""},
        {Request(sha256,
                 "\x04\x03"
                 "ABC"),
         false, ""},  // not a string type
        {Request("\x12\x0bx509+none!",
                 "\x0c\x03"
                 "ABC"),
         false, ""},
        {std::string("\x12\x0bx509+sha256", 13) + std::string("\x06\x03\x55\x04\x03", 5) +
             "\x0c\x03"
             "ABC",
         false, ""},  // one common name only
    };
    for (const auto& c : cases) {
        QString merchant;
        EXPECT_EQ(TransactionDesc::paymentRequestMerchant(c.request, merchant), c.found);
        if (c.found) {
            EXPECT_EQ(merchant, c.merchant);
        }
    }
    const interfaces::WalletOrderForm form{{"Message", "a<b"},
                                           {"PaymentRequest", cases[0].request}};
    EXPECT_EQ(TransactionDesc::paymentRequestText(form),
              "<br><b>Message:</b><br>a&lt;b<br><b>Merchant:</b> Shop! (Certificate was not "
              "verified)<br>");
}

TEST(TransactionDesc, DocumentSectionsAndMissingTransaction) {
    History h;
    const uint256 id = IdOf(9, 9);
    h.wallet->Add(id, 1000, TxRecordType::Generated, 5000000000, 0, AddressFor(1));
    h.wallet->Add(IdOf(8), 1000, TxRecordType::RecvWithAddress, 1);  // no details: gone
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vout.emplace_back(5000000000, CScript() << OP_TRUE);
    interfaces::WalletTxSummary details;
    details.tx = MakeTransactionRef(std::move(coinbase));
    details.is_coinbase = true;
    details.credit = 0;
    details.time = 1000;
    h.wallet->details[id] = details;
    interfaces::WalletTxState state;
    state.is_final = true;
    state.depth = 3;
    state.blocks_to_maturity = 98;
    state.is_in_main_chain = true;
    h.wallet->states[id] = state;
    TransactionTableModel& table = h.Make();

    const QString html =
        table.index(1, 0).data(TransactionTableModel::DescriptionHtmlRole).toString();
    EXPECT_TRUE(html.contains("<b>Status:</b> 3/unconfirmed<br>"));
    EXPECT_TRUE(html.contains("<b>Source:</b> Generated<br>"));
    EXPECT_TRUE(html.contains("matures in 98 more blocks"));
    EXPECT_TRUE(html.contains("Generated coins must mature 101 blocks"));
    EXPECT_TRUE(html.contains("<b>Transaction total size:</b> "));
    EXPECT_FALSE(html.contains("MWEB weight"));
    EXPECT_TRUE(html.contains("<b>Component index:</b> 7<br>"));
    EXPECT_FALSE(html.contains("Debug information"));
    EXPECT_TRUE(html.endsWith("</font></html>"));
    h.node.log_mask = 1;
    EXPECT_TRUE(table.index(1, 0)
                    .data(TransactionTableModel::DescriptionHtmlRole)
                    .toString()
                    .contains("Debug information"));

    // The transaction has left the wallet: a short page, no empty record
    // read as a transaction.
    const QString gone =
        table.index(0, 0).data(TransactionTableModel::DescriptionHtmlRole).toString();
    EXPECT_TRUE(gone.contains("This transaction is no longer in the wallet."));
    EXPECT_FALSE(gone.contains("Status"));

    TransactionDescDialog dialog(table.index(1, 0));
    EXPECT_EQ(dialog.windowTitle(), "Details for " + QString::fromStdString(id.ToHex()));
    EXPECT_EQ(dialog.size(), QSize(620, 250));
    EXPECT_TRUE(dialog.findChild<QTextEdit*>("detailText")->toPlainText().contains("Source"));
    dialog.show();
    EXPECT_TRUE(GuiShot(dialog, "transaction_details"));
    dialog.hide();
}

// --- History page ---

// Hidden before they go: a shown window destroyed counts as the last
// window closed, which would end every later event loop of the process.
struct Page {
    History h;
    std::unique_ptr<TransactionView> view;
    ~Page() {
        if (view) view->hide();
    }

    template <typename View = TransactionView>
    void Make() {
        h.Make();
        view = std::make_unique<View>(h.style.get());
        view->setModel(h.model.get());
        view->resize(900, 400);
        ASSERT_TRUE(ActivateWindow(*view));
    }
    QTableView& table() { return *view->tableView(); }
    // Selects the proxy row with this id.
    void Select(const uint256& id) {
        view->focusTransaction(id);
        ASSERT_FALSE(table().selectionModel()->selectedRows().empty());
    }
};

TEST(TransactionView, SearchFiltersOnce200MsAfterTheLastKey) {
    Page p;
    for (int i = 0; i < 20; ++i)
        p.h.wallet->Add(IdOf(i + 1), 1000 + i, TxRecordType::RecvWithAddress, 1, 0, AddressFor(i));
    p.h.wallet->labels[AddressFor(4)] = "rent";
    p.Make();
    ASSERT_EQ(p.view->filterProxy()->rowCount(), 20);
    auto* search = p.view->findChild<QLineEdit*>("searchWidget");
    ASSERT_TRUE(search);
    search->setFocus();
    // Unpainted, so that only the filter reads labels.
    p.table().hide();
    const int before = p.h.wallet->label_lookups;
    for (const char* key : {"r", "e", "n", "t"}) {
        QTest::keyClicks(search, key);
        QTest::qWait(50);
    }
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 20);  // not yet
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.view->filterProxy()->rowCount() == 1; }, 1000));
    // One pass: one label look-up per row, not one per keystroke.
    QTest::qWait(250);
    EXPECT_EQ(p.h.wallet->label_lookups - before, 20);

    // "1,5" does not parse as a minimum: the minimum is 0 again.
    search->clear();
    auto* amount = p.view->findChild<QLineEdit*>("amountWidget");
    amount->setFocus();
    amount->setValidator(nullptr);
    QTest::keyClicks(amount, "1,5");
    QTest::qWait(300);
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 20);
}

TEST(TransactionView, ContextMenuStatesCopiesAndLinks) {
    Page p;
    p.h.wallet->Add(IdOf(1, 0xC1), 1000, TxRecordType::RecvWithAddress, 100000000, 0,
                    AddressFor(1));
    p.h.wallet->Add(IdOf(2, 0xC2), 2000, TxRecordType::SendToAddress, 0, -50000000, AddressFor(2));
    p.h.wallet->abandon_allowed = true;
    p.h.wallet->bump_allowed = false;
    p.h.wallet->rebroadcast_allowed = true;
    p.h.options.setData(p.h.options.index(OptionsModel::ThirdPartyTxUrls),
                        "https://one.example/tx/%s|notaurl|https://three.example/%s/%s");
    p.Make();
    auto* menu = p.view->findChild<QMenu*>("contextMenu");
    ASSERT_TRUE(menu);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 12 + 3);
    EXPECT_TRUE(actions[12]->isSeparator());
    EXPECT_EQ(actions[13]->text(), "one.example");
    EXPECT_EQ(actions[14]->text(), "three.example");

    p.Select(IdOf(2, 0xC2));
    // A context-menu request on the row: the menu pops up with the wallet's
    // answers.
    const QRect cell = p.table().visualRect(p.table().model()->index(0, 3));
    QContextMenuEvent event(QContextMenuEvent::Mouse, cell.center(),
                            p.table().viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(p.table().viewport(), &event);
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 2000));
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 2000));
    EXPECT_TRUE(actions[9]->isEnabled());   // abandon
    EXPECT_FALSE(actions[8]->isEnabled());  // bump
    EXPECT_TRUE(actions[10]->isEnabled());  // rebroadcast
    EXPECT_TRUE(actions[0]->isEnabled());   // copy address

    // Ctrl+C copies the summary line of the selected row.
    p.table().setFocus();
    QTest::keyClick(&p.table(), Qt::Key_C, Qt::ControlModifier);
    const QString summary = QApplication::clipboard()->text();
    EXPECT_TRUE(summary.contains(". Sent to (no label) " + QString::fromStdString(AddressFor(2)) +
                                 " -0.50000000"))
        << summary.toStdString();

    // A link opens with the id in place of every "%s".
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    actions[14]->trigger();
    QDesktopServices::unsetUrlHandler("https");
    const QString id = QString::fromStdString(IdOf(2, 0xC2).ToHex());
    EXPECT_EQ(catcher.url, QUrl("https://three.example/" + id + "/" + id));

    // Rebroadcast asks the wallet for the selected id.
    actions[10]->trigger();
    ASSERT_EQ(p.h.wallet->rebroadcast.size(), 1u);
    EXPECT_EQ(p.h.wallet->rebroadcast[0], IdOf(2, 0xC2));
}

TEST(TransactionView, AbandonRemovesRowsOnlyWhenTheWalletAbandoned) {
    Page p;
    p.h.wallet->Add(IdOf(1), 1000, TxRecordType::SendToAddress, 0, -5, AddressFor(1));
    p.h.wallet->Add(IdOf(2), 2000, TxRecordType::SendToAddress, 0, -6, AddressFor(2));
    p.h.wallet->abandon_allowed = true;
    p.Make();
    auto* menu = p.view->findChild<QMenu*>("contextMenu");
    QAction* abandon = menu->actions()[9];

    p.h.wallet->abandon_answer = false;
    p.Select(IdOf(1));
    abandon->trigger();
    ASSERT_EQ(p.h.wallet->abandoned.size(), 1u);
    EXPECT_EQ(p.h.model->transactionTableHandle()->rowCount(), 2);  // refused: the row stays

    p.h.wallet->abandon_answer = true;
    p.Select(IdOf(1));
    abandon->trigger();
    EXPECT_EQ(p.h.model->transactionTableHandle()->rowCount(), 1);
    // The wallet's change notice brings it back with its new status.
    p.h.wallet->entries[0].status.state = TxRecordState::Abandoned;
    p.h.wallet->Changed(IdOf(1), ChangeType::UPDATED);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return p.h.model->transactionTableHandle()->rowCount() == 2; }, 2000));
}

// A history page whose today is a given date.
class PinnedDayView : public TransactionView {
public:
    using TransactionView::TransactionView;
    QDate day;

protected:
    QDate today() const override { return day; }
};

// Picks entry `index` of the date box as the user does: back to "All", then
// down to it (the activated signal comes from the user's choice).
void PickDate(QComboBox& dates, int index) {
    dates.setFocus();
    QTest::keyClick(&dates, Qt::Key_Home);
    for (int i = 0; i < index; ++i) QTest::keyClick(&dates, Qt::Key_Down);
    ASSERT_EQ(dates.currentIndex(), index);
}

QDateTime Midnight(const QDate& day) { return QDateTime(day, QTime(0, 0)); }

// The times of the rows the page shows, as local date-times.
std::set<std::string> ShownTimes(TransactionView& view) {
    std::set<std::string> shown;
    QAbstractItemModel& rows = *view.filterProxy();
    for (int row = 0; row < rows.rowCount(); ++row) {
        shown.insert(rows.index(row, 0)
                         .data(TransactionTableModel::DateRole)
                         .toDateTime()
                         .toString("yyyy-MM-dd hh:mm:ss")
                         .toStdString());
    }
    return shown;
}

TEST(TransactionView, DateFilterEntries) {
    // The page as it is made, on the real clock.
    Page p;
    p.Make();
    auto* dates = p.view->findChildren<QComboBox*>()[1];
    QStringList texts;
    for (int i = 0; i < dates->count(); ++i) texts << dates->itemText(i);
    EXPECT_EQ(texts, (QStringList{"All", "Today", "This week", "This month", "Last month",
                                  "This year", "Range..."}));
    const auto edits = p.view->findChildren<QDateTimeEdit*>();
    ASSERT_EQ(edits.size(), 2);
    EXPECT_FALSE(edits[0]->isVisible());
    // "Range..." shows the range bar, from a week before the day it is picked
    // on to that day (midnight may pass while it is picked).
    const QDate before = QDate::currentDate();
    PickDate(*dates, 6);
    const QDate after = QDate::currentDate();
    EXPECT_TRUE(edits[0]->isVisible());
    EXPECT_TRUE(edits[1]->date() == before || edits[1]->date() == after)
        << ::testing::PrintToString(edits[1]->date());
    EXPECT_EQ(edits[0]->date(), edits[1]->date().addDays(-7));
    EXPECT_TRUE(GuiShot(*p.view, "history_range"));
}

// Each entry of the date box on the days where calendars turn. A window
// shows its first instant and its last (both ends inclusive): "Last month"
// ends at this month's first midnight, "Range..." at the first midnight
// after its last day; the others have no end. The expected first days are
// written out, not worked out.
TEST(TransactionView, DateFiltersOnTheDaysCalendarsTurn) {
    using D = QDate;
    const struct {
        const char* name;
        D today;
        D week;
        D month;
        D last_month;
        D year;
        D range_from;
        D range_end;
    } cases[] = {
        {"1st of a month, a Thursday", D(2026, 10, 1), D(2026, 9, 28), D(2026, 10, 1),
         D(2026, 9, 1), D(2026, 1, 1), D(2026, 9, 24), D(2026, 10, 2)},
        {"last day of a month, a Thursday", D(2026, 4, 30), D(2026, 4, 27), D(2026, 4, 1),
         D(2026, 3, 1), D(2026, 1, 1), D(2026, 4, 23), D(2026, 5, 1)},
        {"January 1st, a Friday", D(2027, 1, 1), D(2026, 12, 28), D(2027, 1, 1), D(2026, 12, 1),
         D(2027, 1, 1), D(2026, 12, 25), D(2027, 1, 2)},
        {"leap day, a Tuesday", D(2028, 2, 29), D(2028, 2, 28), D(2028, 2, 1), D(2028, 1, 1),
         D(2028, 1, 1), D(2028, 2, 22), D(2028, 3, 1)},
        {"1st of March after a leap day, a Wednesday", D(2028, 3, 1), D(2028, 2, 28), D(2028, 3, 1),
         D(2028, 2, 1), D(2028, 1, 1), D(2028, 2, 23), D(2028, 3, 2)},
        {"a Sunday", D(2026, 11, 15), D(2026, 11, 9), D(2026, 11, 1), D(2026, 10, 1), D(2026, 1, 1),
         D(2026, 11, 8), D(2026, 11, 16)},
        {"a Monday", D(2026, 11, 16), D(2026, 11, 16), D(2026, 11, 1), D(2026, 10, 1),
         D(2026, 1, 1), D(2026, 11, 9), D(2026, 11, 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Per entry of the box: its window's first and last instants (none:
        // no end).
        const struct {
            int index;
            QDateTime from;
            QDateTime to;
        } windows[] = {
            {0, TransactionFilterProxy::MIN_DATE, QDateTime()},
            {1, Midnight(c.today), QDateTime()},
            {2, Midnight(c.week), QDateTime()},
            {3, Midnight(c.month), QDateTime()},
            {4, Midnight(c.last_month), Midnight(c.month)},
            {5, Midnight(c.year), QDateTime()},
            {6, Midnight(c.range_from), Midnight(c.range_end)},
        };
        // Entries on each side of every window's ends, and late today.
        std::set<qint64> times{Midnight(c.today.addDays(1)).toSecsSinceEpoch() - 1};
        for (const auto& w : windows) {
            for (const QDateTime& end : {w.from, w.to}) {
                if (end.isNull() || end == TransactionFilterProxy::MIN_DATE) continue;
                times.insert({end.toSecsSinceEpoch() - 1, end.toSecsSinceEpoch(),
                              end.toSecsSinceEpoch() + 1});
            }
        }
        Page p;
        unsigned char n = 0;
        for (qint64 time : times) p.h.wallet->Add(IdOf(++n), time, TxRecordType::Generated, 1);
        p.Make<PinnedDayView>();
        static_cast<PinnedDayView&>(*p.view).day = c.today;
        auto* dates = p.view->findChildren<QComboBox*>()[1];
        for (const auto& w : windows) {
            SCOPED_TRACE(dates->itemText(w.index).toStdString());
            std::set<std::string> expected;
            for (qint64 time : times) {
                const QDateTime at = QDateTime::fromSecsSinceEpoch(time);
                if (at >= w.from && (w.to.isNull() || at <= w.to))
                    expected.insert(at.toString("yyyy-MM-dd hh:mm:ss").toStdString());
            }
            ASSERT_NO_FATAL_FAILURE(PickDate(*dates, w.index));
            EXPECT_EQ(ShownTimes(*p.view), expected);
        }
        const auto edits = p.view->findChildren<QDateTimeEdit*>();
        ASSERT_EQ(edits.size(), 2);
        EXPECT_EQ(edits[0]->date(), c.range_from);
        EXPECT_EQ(edits[1]->date(), c.today);
    }
}

// The range's defaults come from the day "Range..." is first picked on, not
// the day the page was made; after that the range is the user's, also when
// the day turns.
TEST(TransactionView, RangeDefaultsFromTheFirstPickThenKeepsTheUsersDates) {
    Page p;
    for (int day = 1; day <= 28; ++day) {
        p.h.wallet->Add(IdOf(day),
                        Midnight(QDate(2027, 2, day)).addSecs(12 * 3600).toSecsSinceEpoch(),
                        TxRecordType::Generated, 1);
    }
    p.Make<PinnedDayView>();
    auto& view = static_cast<PinnedDayView&>(*p.view);
    auto* dates = p.view->findChildren<QComboBox*>()[1];
    const auto edits = p.view->findChildren<QDateTimeEdit*>();
    ASSERT_EQ(edits.size(), 2);
    view.day = QDate(2027, 2, 3);
    ASSERT_NO_FATAL_FAILURE(PickDate(*dates, 1));
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 26);  // the 3rd on

    view.day = QDate(2027, 2, 20);
    ASSERT_NO_FATAL_FAILURE(PickDate(*dates, 6));
    EXPECT_EQ(edits[0]->date(), QDate(2027, 2, 13));
    EXPECT_EQ(edits[1]->date(), QDate(2027, 2, 20));
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 8);

    // The user moves the first day on by two, with the keyboard.
    edits[0]->setFocus();
    edits[0]->setCurrentSection(QDateTimeEdit::DaySection);
    QTest::keyClick(edits[0], Qt::Key_Up);
    QTest::keyClick(edits[0], Qt::Key_Up);
    EXPECT_EQ(edits[0]->date(), QDate(2027, 2, 15));
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 6);

    // Days later, "All" and then "Range..." again: the user's range stays.
    view.day = QDate(2027, 2, 27);
    ASSERT_NO_FATAL_FAILURE(PickDate(*dates, 0));
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 28);
    ASSERT_NO_FATAL_FAILURE(PickDate(*dates, 6));
    EXPECT_EQ(edits[0]->date(), QDate(2027, 2, 15));
    EXPECT_EQ(edits[1]->date(), QDate(2027, 2, 20));
    EXPECT_EQ(p.view->filterProxy()->rowCount(), 6);
}

TEST(TransactionView, ThisWeekStartsOnMonday) {
    // Monday 2 March 2026 and the Sunday that ends its week, away from the
    // real today's week.
    const QDate monday(2026, 3, 2);
    const QDateTime weekStart(monday, QTime(0, 0));
    Page p;
    p.h.wallet->Add(IdOf(1), weekStart.toSecsSinceEpoch(), TxRecordType::Generated, 1);
    p.h.wallet->Add(IdOf(2), weekStart.toSecsSinceEpoch() - 1, TxRecordType::Generated, 1);
    p.h.wallet->Add(IdOf(3), weekStart.addDays(6).addSecs(12 * 3600).toSecsSinceEpoch(),
                    TxRecordType::Generated, 1);
    p.h.wallet->Add(IdOf(4), weekStart.addDays(-7).toSecsSinceEpoch(), TxRecordType::Generated, 1);
    p.Make<PinnedDayView>();
    auto& view = static_cast<PinnedDayView&>(*p.view);
    auto* dates = p.view->findChildren<QComboBox*>()[1];
    ASSERT_EQ(dates->itemText(2), "This week");
    const struct {
        QDate today;
        const char* name;
    } cases[] = {{monday, "Monday"}, {monday.addDays(6), "Sunday"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.today.dayOfWeek(), c.today == monday ? 1 : 7);
        view.day = c.today;
        dates->setFocus();
        // Back to "All", then down to "This week", as the user picks it.
        QTest::keyClick(dates, Qt::Key_Home);
        EXPECT_EQ(p.view->filterProxy()->rowCount(), 4);
        QTest::keyClick(dates, Qt::Key_Down);
        QTest::keyClick(dates, Qt::Key_Down);
        ASSERT_EQ(dates->currentIndex(), 2);
        // From Monday's first midnight on: not the second before it.
        std::set<QString> shown;
        for (int row = 0; row < p.view->filterProxy()->rowCount(); ++row)
            shown.insert(TxIdAt(*p.view->filterProxy(), row));
        EXPECT_EQ(shown, (std::set<QString>{QString::fromStdString(IdOf(1).ToHex()),
                                            QString::fromStdString(IdOf(3).ToHex())}));
    }
}

// --- Overview page ---

QString Masked(CAmount amount) {
    return PelmintUnits::amountTextMasked(0, amount, DigitGrouping::Always, false);
}

struct Overview {
    History h;
    std::unique_ptr<OverviewPage> page;
    ~Overview() {
        if (page) page->hide();
    }

    void Make() {
        h.Make();
        page = std::make_unique<OverviewPage>(h.style.get());
        page->attachClientModel(&h.client);
        page->attachWalletModel(h.model.get());
        page->resize(798, 318);
        page->show();
    }
    QLabel* Label(const char* name) { return page->findChild<QLabel*>(name); }
};

TEST(OverviewPage, BalancesPrivacyAndRecentList) {
    Overview o;
    o.h.wallet->balances.trusted = 123456789;
    o.h.wallet->balances.pending = 1;
    o.h.wallet->balances.immature = 0;
    for (int i = 0; i < 8; ++i)
        o.h.wallet->Add(IdOf(i + 1), 1000 + i, TxRecordType::RecvWithAddress, 1, 0, AddressFor(i));
    o.h.wallet->entries[7].status.state = TxRecordState::Conflicted;  // the newest
    o.Make();
    EXPECT_EQ(o.Label("labelBalance")->text(), Masked(123456789));
    EXPECT_FALSE(o.Label("labelImmature")->isVisible());
    EXPECT_FALSE(o.Label("labelWatchonly")->isVisible());  // no watch-only
    EXPECT_FALSE(o.Label("labelAlerts")->isVisible());
    EXPECT_TRUE(GuiShot(*o.page, "overview_plain"));

    auto* list = o.page->findChild<QListView*>("listTransactions");
    ASSERT_EQ(list->model()->rowCount(), 5);
    // Newest first, the conflicted one left out.
    EXPECT_EQ(list->model()->index(0, 0).data(TransactionTableModel::TxIdRole).toString(),
              QString::fromStdString(IdOf(7).ToHex()));

    // A click gives the row's index in the table model.
    QSignalSpy clicked(o.page.get(), &OverviewPage::transactionClicked);
    const QRect row = list->visualRect(list->model()->index(1, TransactionTableModel::LabelColumn));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_EQ(clicked.count(), 1);
    const QModelIndex source = clicked[0][0].value<QModelIndex>();
    EXPECT_EQ(source.model(), o.h.model->transactionTableHandle());
    EXPECT_EQ(source.data(TransactionTableModel::TxIdRole).toString(),
              QString::fromStdString(IdOf(6).ToHex()));

    QString tip;
    struct TipFilter : QObject {
        QString* out;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::StatusTip) *out = static_cast<QStatusTipEvent*>(e)->tip();
            return false;
        }
    } filter;
    filter.out = &tip;
    o.page->installEventFilter(&filter);
    o.page->setPrivacy(true);
    for (const char* name : {"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal"}) {
        const QString text = o.Label(name)->text();
        EXPECT_FALSE(text.contains(QRegularExpression("[0-9]"))) << name << text.toStdString();
        EXPECT_TRUE(text.contains("#")) << name;
    }
    EXPECT_FALSE(list->isVisible());
    EXPECT_TRUE(GuiShot(*o.page, "overview_masked"));
    EXPECT_EQ(tip,
              "Privacy mode activated for the Overview tab. To unmask the values, uncheck "
              "Settings->Mask values.");
    o.page->setPrivacy(false);
    EXPECT_EQ(o.Label("labelBalance")->text(), Masked(123456789));
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(tip, "");
}

TEST(OverviewPage, LegacyWatchOnlyColumnsAndKeylessWallet) {
    const struct {
        bool keys_off;
        bool watch_column;
        CAmount balance;
    } cases[] = {{false, true, 100000000}, {true, false, 200000000}};
    for (const auto& c : cases) {
        Overview o;
        o.h.wallet->legacy = true;
        o.h.wallet->watch_only = true;
        o.h.wallet->keys_off = c.keys_off;
        o.h.wallet->balances.trusted = 100000000;
        o.h.wallet->balances.watch_trusted = 200000000;
        o.h.wallet->balances.watch_immature = 5;
        o.Make();
        EXPECT_EQ(o.Label("labelBalance")->text(), Masked(c.balance));
        EXPECT_EQ(o.Label("labelWatchonly")->isVisible(), c.watch_column);
        EXPECT_EQ(o.Label("labelWatchImmature")->isVisible(), c.watch_column);
        EXPECT_TRUE(o.Label("labelImmature")->isVisible());
        if (c.watch_column) {
            EXPECT_EQ(o.Label("labelWatchAvailable")->text(), Masked(200000000));
        }
    }
}

}  // namespace

#include "transactions_tests.moc"
