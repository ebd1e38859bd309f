// The client model over a node whose notifications the test raises from a
// thread of its own, as node threads do: the tip throttle by sync state and
// kind, the caches, the connection directions and the proxy text; and the
// peer and ban tables over scripted statistics and bans.
#include <gtest/gtest.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/peers_node.h>
#include <qt/peertablemodel.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <util/time.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Only the first byte is set, so n counts modulo 256: heights 1 and 257 give the same hash. The
// tests that compare hashes use heights up to 3 and the 200 below; the loop over 20000 headers
// compares heights and times instead.
uint256 HashOf(int n) {
    uint256 hash;
    *hash.begin() = static_cast<unsigned char>(n);
    return hash;
}

// Keeps the two callbacks the model registers, so a test can raise notifications by calling them,
// and counts the questions the model puts to the node, which tells a cached answer from a fresh
// one.
class TipNode : public StubNode {
public:
    TipFn block_tip;
    TipFn header_tip;
    // Atomic, because a question may come from a notifying thread as well as from the test's own.
    std::atomic<int> active_tip_asks{0};
    std::atomic<int> header_asks{0};
    std::vector<int> asked_directions;
    bool ipv4_proxy{false};
    bool ipv6_proxy{false};
    bool reindexing{false};
    size_t peers{0};

    // The cleanup captures this, so it must run while the node still exists. The tests declare the
    // node before the model, which destroys the model first.
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn fn) override {
        block_tip = std::move(fn);
        return interfaces::NewCleanupHandler([this] { block_tip = nullptr; });
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(TipFn fn) override {
        header_tip = std::move(fn);
        return interfaces::NewCleanupHandler([this] { header_tip = nullptr; });
    }
    uint256 ActiveTipHash() override {
        ++active_tip_asks;
        return HashOf(200);
    }
    // The time breaks the rule of Notify, where a header's time is 1000 + height: 11 would go with
    // 1011, not 1111. An answer from here therefore can't pass for a notified header.
    bool BestHeaderTip(int& height, int64_t& time) override {
        ++header_asks;
        height = 11;
        time = 1111;
        return true;
    }
    // Adds the flags to the count, so the result also shows which directions were asked for: with
    // no peers, flags 3 give 3.
    size_t PeerCount(int flags) override {
        asked_directions.push_back(flags);
        return peers + static_cast<size_t>(flags);
    }
    bool IsReindexing() override { return reindexing; }
    // Leaves proxy untouched when it returns false. The two networks share a port but not an
    // address, so a text made from one can be told from the other.
    bool ProxyForNetwork(NetworkId net, ProxySetting& proxy) override {
        if ((net == NETWORK_IPV4 && ipv4_proxy) || (net == NETWORK_IPV6 && ipv6_proxy)) {
            proxy.proxy = ParseNumericService(net == NETWORK_IPV4 ? "127.0.0.1" : "::1", 9050);
            return true;
        }
        return false;
    }
};

// Raises a tip notification on a thread of its own.
void Notify(TipNode& node, bool header, SynchronizationState state, int height) {
    // The join makes the reference captures valid and means the callback has returned when Notify
    // does. What the model queued for the test's thread is still waiting then, until the event
    // loop runs.
    std::thread([&] {
        (header ? node.header_tip : node.block_tip)(
            state, interfaces::BlockTip{height, 1000 + height, HashOf(height)}, 0.5);
    }).join();
}

constexpr auto REINDEX = SynchronizationState::INIT_REINDEX;
constexpr auto DOWNLOAD = SynchronizationState::INIT_DOWNLOAD;
constexpr auto SYNCED = SynchronizationState::POST_INIT;

struct Tip {
    bool header;
    SynchronizationState state;
    int delay_ms;  // before this notification
};

TEST(ClientModelTips, ThrottleByStateAndKind) {
    const struct {
        const char* name;
        std::vector<Tip> tips;
        // Heights count a case's notifications from 1, so they double as positions: {1} means that
        // the first was delivered and the second dropped.
        std::vector<int> delivered;  // heights, in order
    } cases[] = {
        {"two blocks 100 ms apart in download",
         {{false, DOWNLOAD, 0}, {false, DOWNLOAD, 100}},
         {1}},
        {"two blocks 300 ms apart in download",
         {{false, DOWNLOAD, 0}, {false, DOWNLOAD, 300}},
         {1, 2}},
        {"headers pass during download", {{true, DOWNLOAD, 0}, {true, DOWNLOAD, 0}}, {1, 2}},
        {"headers are throttled in reindex", {{true, REINDEX, 0}, {true, REINDEX, 0}}, {1}},
        {"every block once synced",
         {{false, SYNCED, 0}, {false, SYNCED, 0}, {false, SYNCED, 0}},
         {1, 2, 3}},
        // Separate timestamps: a header right after a block is not held back.
        {"block then header in reindex", {{false, REINDEX, 0}, {true, REINDEX, 0}}, {1, 2}},
        // An unthrottled block resets its timestamp.
        {"synced block lets the next throttled one pass",
         {{false, DOWNLOAD, 0}, {false, SYNCED, 0}, {false, DOWNLOAD, 0}},
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TipNode node;
        ClientModel model(node, nullptr);
        // Both timestamps start from 0, whatever the case before did.
        ClientModel::lastThrottledNotifyMillis(false) = 0;
        ClientModel::lastThrottledNotifyMillis(true) = 0;
        QSignalSpy blocks(&model, &ClientModel::numBlocksChanged);
        int height = 0;
        for (const Tip& tip : c.tips) {
            // The 100 ms wait ends inside the model's 250 ms window and the 300 ms one after it.
            // qWait can overrun but not fall short by much, so the longer gap stays outside the
            // window.
            if (tip.delay_ms) QTest::qWait(tip.delay_ms);
            Notify(node, tip.header, tip.state, ++height);
        }
        // Runs the event loop so that deliveries queued from the notifying threads reach the spy
        // before it is read.
        QTest::qWait(20);
        std::vector<int> delivered;
        for (const QList<QVariant>& args : blocks) delivered.push_back(args[0].toInt());
        EXPECT_EQ(delivered, c.delivered);
        // The caches follow every notification, also the dropped ones.
        if (!c.tips.back().header) {
            // In the first case height 2 is not delivered, yet the cached hash must already be
            // HashOf(2).
            EXPECT_EQ(model.tipBlockHashCached(), HashOf(height));
        }
    }
}

// Headers notified from a node thread while the GUI thread reads the cached
// best header: each read gives one header's height and time, never one's
// height with another's time.
TEST(ClientModelTips, TheCachedHeaderIsReadWhole) {
    TipNode node;
    ClientModel model(node, nullptr);
    // Every delivery is held back: only the cache changes.
    ClientModel::lastThrottledNotifyMillis(true) = SystemTimeMillis() + 3600 * 1000;
    // Fills the cache before the reader starts. With an empty cache the first read could ask the
    // node, and its 11 with 1111 would count as a mismatch.
    Notify(node, true, REINDEX, 1);
    constexpr int HEADERS = 20000;
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        // One thread calls the callback directly, with heights rising by one. The reader may miss
        // some of them but must not see a lower height after a higher one.
        for (int height = 2; height <= HEADERS; ++height) {
            node.header_tip(REINDEX, interfaces::BlockTip{height, 1000 + height, HashOf(height)},
                            0.5);
        }
        // Set after the last header has been stored, so the reading loop can't stop while headers
        // are still arriving.
        done = true;
    });
    int mismatches = 0;
    int last_height = 0;
    bool went_back = false;
    while (!done.load()) {
        const ClientModel::HeaderTip tip = model.cachedHeaderTip();
        // Each header is sent with time 1000 + height, so 7 belongs with 1007. A read that mixed
        // two headers, say 7 with 1008, is counted here.
        if (tip.time != 1000 + tip.height) ++mismatches;
        if (tip.height < last_height) went_back = true;
        last_height = tip.height;
    }
    notifier.join();
    // The timestamp is static and outlives the model. Left an hour ahead, it would hold back
    // throttled headers in tests that run later in the same process.
    ClientModel::lastThrottledNotifyMillis(true) = 0;
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(went_back);
    EXPECT_EQ(model.cachedHeaderTip().height, HEADERS);
    // The notifier has been joined, so the last header is the cached one: height 20000 with time
    // 21000.
    EXPECT_EQ(model.cachedHeaderTip().time, 1000 + HEADERS);
    EXPECT_EQ(node.header_asks, 0);
}

TEST(ClientModelTips, DeliveredArgumentsAndCaches) {
    TipNode node;
    ClientModel model(node, nullptr);
    QSignalSpy blocks(&model, &ClientModel::numBlocksChanged);
    // Empty caches ask the node once, then keep the answer.
    EXPECT_EQ(model.tipBlockHashCached(), HashOf(200));
    EXPECT_EQ(model.tipBlockHashCached(), HashOf(200));
    EXPECT_EQ(node.active_tip_asks, 1);
    Notify(node, true, SYNCED, 42);
    // No event loop has run since Notify, so the notifying thread itself stored these values; they
    // don't depend on the queued signal.
    EXPECT_EQ(model.cachedHeaderTip().height, 42);
    EXPECT_EQ(model.cachedHeaderTip().time, 1042);
    EXPECT_EQ(node.header_asks, 0);
    // An ASSERT, because the lines below index the first delivery, which must exist.
    ASSERT_TRUE(QTest::qWaitFor([&] { return blocks.count() == 1; }));
    EXPECT_EQ(blocks[0][0].toInt(), 42);
    EXPECT_EQ(blocks[0][1].toDateTime(), QDateTime::fromSecsSinceEpoch(1042));
    EXPECT_DOUBLE_EQ(blocks[0][2].toDouble(), 0.5);
    // The fourth argument is true for a header; the time before it arrives in seconds and is
    // delivered as a QDateTime.
    EXPECT_TRUE(blocks[0][3].toBool());
    EXPECT_EQ(blocks[0][4].value<SynchronizationState>(), SYNCED);
}

// Node threads write the throttle timestamps concurrently.
TEST(ClientModelTips, ThrottleTimestampsAreAtomic) {
    // Checked at compile time: the accessor must hand out the atomic itself, by reference. With a
    // plain integer the four threads below would race on it.
    static_assert(std::is_same_v<decltype(ClientModel::lastThrottledNotifyMillis(false)),
                                 std::atomic<int64_t>&>);
    TipNode node;
    ClientModel model(node, nullptr);
    QSignalSpy blocks(&model, &ClientModel::numBlocksChanged);
    ClientModel::lastThrottledNotifyMillis(false) = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<std::thread> threads;
    // Four threads raise 200 blocks each, 800 in all. They only read node.block_tip, which was set
    // when the model was built, so the callback itself needs no lock.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                node.block_tip(DOWNLOAD, interfaces::BlockTip{i, 0, HashOf(i)}, 0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Taken before the wait below, which would otherwise add to the time. The division rounds down
    // and the 1 covers the window begun: 30 ms gives 1 window and at most 4 deliveries, 600 ms
    // gives 3 windows and at most 12.
    const qint64 windows = elapsed.elapsed() / ClientModel::MODEL_UPDATE_DELAY_MS + 1;
    QTest::qWait(20);
    // In each 250 ms, at most one per thread that raced the others.
    EXPECT_GE(blocks.count(), 1);
    EXPECT_LE(blocks.count(), 4 * windows);
}

TEST(ClientModelFacts, DirectionsSourcesAndProxy) {
    TipNode node;
    ClientModel model(node, nullptr);
    // Forgets what may have been asked while the model was built, so the list holds just the five
    // calls below.
    node.asked_directions.clear();
    for (const int flags : {0, 1, 2, 3, 4}) model.connectionCount(flags);
    // Values 0 to 3 reach the node unchanged; 4 is out of range and is asked as 0.
    EXPECT_EQ(node.asked_directions, (std::vector<int>{0, 1, 2, 3, 0}));

    EXPECT_EQ(model.syncSourceKind(), SyncSource::Network);  // PeerCount(3) is 3
    node.reindexing = true;
    // The peer count is still 3, so reindexing takes precedence over the network as the source.
    EXPECT_EQ(model.syncSourceKind(), SyncSource::Reindex);

    QString text = QStringLiteral("unchanged");
    EXPECT_FALSE(model.proxyAddressText(text));
    node.ipv4_proxy = true;
    // A proxy for IPv4 alone is not enough, and the false return must leave the caller's text as
    // it was.
    EXPECT_FALSE(model.proxyAddressText(text));
    EXPECT_EQ(text, QStringLiteral("unchanged"));
    node.ipv6_proxy = true;
    EXPECT_TRUE(model.proxyAddressText(text));
    // Both networks now have a proxy. Their addresses differ, and the text is that of the IPv4
    // one.
    EXPECT_EQ(text, QStringLiteral("127.0.0.1:9050"));
}

// entryAtRow gives null outside the rows, so the loop stays below rowCount() and may dereference
// without a check.
std::vector<int64_t> IdsInRows(const PeerTableModel& model) {
    std::vector<int64_t> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.push_back(std::get<0>(*model.entryAtRow(row)).m_id);
    return ids;
}

TEST(PeerTable, StableSortAndLookups) {
    PeersNode node;
    // The largest value stands for a ping not known yet: it is shown as "N/A" and sorts above the
    // real pings.
    constexpr int64_t NO_PING = std::numeric_limits<int64_t>::max();
    // Pings come in equal pairs, 5000 for peers 1 and 3 and 9000 for 2 and 4, to make the order of
    // ties visible. The addresses follow another order than the ids.
    node.Add(1, "10.0.0.3:1", 5000, "/agent:1/").m_inbound = true;
    node.Add(2, "10.0.0.1:1", 9000, "/agent:2/");
    node.Add(3, "10.0.0.2:1", 5000, "/agent:3/");
    node.Add(4, "10.0.0.4:1", 9000, "/agent:4/").m_inbound = true;
    node.Add(5, "10.0.0.5:1", NO_PING, "/agent:5/");
    PeerTableModel model(node, nullptr);
    EXPECT_EQ(IdsInRows(model), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    int about = 0;
    int changed = 0;
    QObject::connect(&model, &QAbstractItemModel::layoutAboutToBeChanged, [&] { ++about; });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++changed; });
    // Descending must not simply reverse an ascending result: that would give 5, 4, 2, 3, 1, with
    // the ties turned round.
    model.sort(PeerTableModel::Ping, Qt::DescendingOrder);
    // Equal pings in the node's order, also after many refreshes.
    for (int i = 0; i < 20; ++i) {
        model.refresh();
        EXPECT_EQ(IdsInRows(model), (std::vector<int64_t>{5, 2, 4, 1, 3}));
    }
    // One sort and 20 refreshes make 21 pairs of signals; a refresh announces a layout change even
    // when the order stays the same.
    EXPECT_EQ(about, 21);
    EXPECT_EQ(changed, 21);
    // The address name alone, arrows aside.
    model.sort(PeerTableModel::NodeService, Qt::AscendingOrder);
    // Were the arrows part of the key, peers of one direction would stand together and peer 5
    // would not come after the inbound 1 and 4.
    EXPECT_EQ(IdsInRows(model), (std::vector<int64_t>{2, 3, 1, 4, 5}));
    EXPECT_EQ(model.rowForPeerId(1), 2);

    // An inbound peer gets the down arrow, an outbound one the up arrow.
    EXPECT_EQ(model.data(model.index(2, PeerTableModel::NodeService), Qt::DisplayRole).toString(),
              QString::fromUtf8("\u2193 10.0.0.3:1"));
    EXPECT_EQ(model.data(model.index(0, PeerTableModel::NodeService), Qt::DisplayRole).toString(),
              QString::fromUtf8("\u2191 10.0.0.1:1"));
    EXPECT_EQ(model.data(model.index(4, PeerTableModel::Ping), Qt::DisplayRole).toString(),
              QStringLiteral("N/A"));
    EXPECT_EQ(model.data(model.index(0, PeerTableModel::Ping), Qt::TextAlignmentRole).toInt(),
              int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(
        model.data(model.index(0, PeerTableModel::NodeId), Qt::TextAlignmentRole).isValid());
    EXPECT_EQ(model.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("User Agent"));
    // The columns are 0 to 5. An index past them, a vertical header or another role gives an
    // invalid variant, not an empty text.
    EXPECT_FALSE(model.headerData(6, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_EQ(model.entryAtRow(-1), nullptr);
    EXPECT_EQ(model.entryAtRow(model.rowCount()), nullptr);

    // A peer that left is gone at the next refresh.
    node.peers.erase(node.peers.begin());
    model.refresh();
    // The lookup by id is renewed along with the rows: a missing peer gives -1, not the row it
    // used to have.
    EXPECT_EQ(model.rowForPeerId(1), -1);
    EXPECT_EQ(model.rowCount(), 4);
}

TEST(BanTable, RowsSortAndDates) {
    PeersNode node;
    BanTableModel empty(node, nullptr);
    EXPECT_FALSE(empty.isNonEmpty());
    CNetSubnet nine, ten, zero;
    ASSERT_TRUE(ParseSubnet("9.0.0.0/8", nine));
    ASSERT_TRUE(ParseSubnet("10.0.0.0/8", ten));
    ASSERT_TRUE(ParseSubnet("1.2.3.4/32", zero));
    // The first argument is the same for the three bans, so only the second can order them by
    // BannedUntil: 0, 200, 500.
    node.bans[nine] = BanEntry(0, 500);
    node.bans[ten] = BanEntry(0, 200);
    node.bans[zero] = BanEntry(0, 0);
    BanTableModel model(node, nullptr);
    EXPECT_TRUE(model.isNonEmpty());
    model.sort(BanTableModel::IpNetmask, Qt::AscendingOrder);
    // Text order: "10.…" before "9.…".
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
              QStringLiteral("1.2.3.4/32"));
    EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole).toString(),
              QStringLiteral("10.0.0.0/8"));
    EXPECT_EQ(model.data(model.index(2, 0), Qt::DisplayRole).toString(),
              QStringLiteral("9.0.0.0/8"));
    model.sort(BanTableModel::BannedUntil, Qt::AscendingOrder);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
              QStringLiteral("1.2.3.4/32"));
    // A time of 0 is shown as a date like others. The expected text is built with the system
    // locale, so the check holds in whatever language and time zone the test runs.
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(),
              QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(0), QLocale::LongFormat));
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());
}

}  // namespace
