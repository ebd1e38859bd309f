// What the peer manager serves light clients: the Bloom-filter messages,
// "mempool" requests, and the compact-filter requests over a regtest chain
// with the block-filter index.
#include <blockfilter.h>
#include <bloom.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <lib/regtest_fixture.h>
#include <merkleblock.h>
#include <net_processing/peerman_test_util.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testlib;

namespace {

// The layout is that of "filterload": length-prefixed filter bytes, number of hash functions,
// tweak and flags. The bytes are zero, so the filter matches nothing; the tests vary just the two
// quantities that have a limit.
std::vector<uint8_t> FilterLoadPayload(size_t data_bytes, uint32_t hash_functions) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << std::vector<unsigned char>(data_bytes, 0) << hash_functions << uint32_t{7} << uint8_t{0};
    return {s.begin(), s.end()};
}

// The length prefix comes on top of `size`: BytesPayload(520) is 523 bytes long, three for the
// compact size and 520 for the element. The limit tested with it counts the element alone.
std::vector<uint8_t> BytesPayload(size_t size) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << std::vector<unsigned char>(size, 0xab);
    return {s.begin(), s.end()};
}

// Hashes the concatenation of `a` and `b` with SHA-256 twice. Leaving `b` out adds no bytes, so
// one form of the call gives a filter's hash and the other links that hash to the previous filter
// header; there the order of the arguments matters.
uint256 DoubleSha(std::span<const unsigned char> a, std::span<const unsigned char> b = {}) {
    uint256 out;
    Hash256Hasher().Write(a).Write(b).Finish(out);
    return out;
}

class LightClientTest : public PeerManagerFixture {
protected:
    void SetUp() override { LoadGenesis(); }

    // Our service bits are set before the handshake and on every call, so one case's bits don't
    // carry over to the next peer. The peer's version message sets relay to 0, which lets a test
    // see a later message switch transaction relay on.
    CNode* BloomPeer(uint32_t permissions = PERM_NONE,
                     uint64_t services = OUR_SERVICES | SERVICE_BLOOM) {
        our_services = services;
        VersionFields fields;
        fields.relay = 0;
        return HandshakenPeer(ConnectionType::INBOUND,
                              CService::FromAddressAndPort(HarnessIPv4("1.1.1.1"), 9333),
                              permissions, fields);
    }

    static bool HasFilter(CNode* node) {
        LOCK(node->m_tx_relay_state->m_filter_mutex);
        return node->m_tx_relay_state->m_bloom_filter != nullptr;
    }
    static bool RelaysTxs(CNode* node) {
        LOCK(node->m_tx_relay_state->m_filter_mutex);
        return node->m_tx_relay_state->m_relay_txs;
    }
    static bool MempoolPending(CNode* node) {
        LOCK(node->m_tx_relay_state->m_tx_inventory_mutex);
        return node->m_tx_relay_state->m_send_mempool;
    }
};

// Limits are tested on both sides: 36000 bytes and 50 functions pass, 36001 or 51 cost 100 points;
// an added element passes at 520 bytes and fails at 521. An add with no filter loaded costs 100
// too, while a clear with none costs nothing.
TEST_F(LightClientTest, BloomMessagesCheckSizesAndOrder) {
    struct Step {
        std::string command;
        std::vector<uint8_t> payload;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int score;
        bool filter_after;
    };
    const std::vector<Case> cases = {
        {"largest filter", {{NetMsgType::FILTERLOAD, FilterLoadPayload(36000, 50)}}, 0, true},
        {"one byte too many", {{NetMsgType::FILTERLOAD, FilterLoadPayload(36001, 50)}}, 100, false},
        {"one function too many",
         {{NetMsgType::FILTERLOAD, FilterLoadPayload(100, 51)}},
         100,
         false},
        {"add before load", {{NetMsgType::FILTERADD, BytesPayload(10)}}, 100, false},
        {"largest element",
         {{NetMsgType::FILTERLOAD, FilterLoadPayload(100, 5)},
          {NetMsgType::FILTERADD, BytesPayload(520)}},
         0,
         true},
        {"element too large",
         {{NetMsgType::FILTERLOAD, FilterLoadPayload(100, 5)},
          {NetMsgType::FILTERADD, BytesPayload(521)}},
         100,
         true},
        {"clear without filter", {{NetMsgType::FILTERCLEAR, {}}}, 0, false},
        {"clear drops filter",
         {{NetMsgType::FILTERLOAD, FilterLoadPayload(100, 5)}, {NetMsgType::FILTERCLEAR, {}}},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = BloomPeer();
        for (const Step& step : c.steps) Deliver(node, step.command, step.payload);
        EXPECT_EQ(Score(node), c.score);
        // Even 100 points leave the peer connected at this stage. Misbehaviour marks the peer, and
        // the disconnect follows when messages are next sent to it, which this test doesn't ask
        // for.
        EXPECT_FALSE(node->m_disconnect);
        EXPECT_EQ(HasFilter(node), c.filter_after);
        // The version message asked for no relay; a load or a clear turns
        // it on.
        const bool turned_on = c.steps.front().command != NetMsgType::FILTERADD && c.score == 0;
        // Relay is expected on after a load or clear that cost nothing, or where a filter remains.
        // "clear drops filter" gives true by the first half alone, "element too large" by the
        // second alone, and "one byte too many" gives false by both.
        EXPECT_EQ(RelaysTxs(node), turned_on || c.filter_after);
    }
}

// The service check comes before the handlers' own rules: "filteradd" without a filter costs 100
// points when the service is offered, but here it costs none and sets the disconnect flag at once,
// with no sending pass needed.
TEST_F(LightClientTest, BloomMessagesWithoutTheServiceDisconnectWithoutScore) {
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> messages = {
        {NetMsgType::FILTERLOAD, FilterLoadPayload(100, 5)},
        {NetMsgType::FILTERADD, BytesPayload(10)},
        {NetMsgType::FILTERCLEAR, {}},
    };
    for (const auto& [command, payload] : messages) {
        SCOPED_TRACE(command);
        CNode* node = BloomPeer(PERM_NONE, OUR_SERVICES);
        Deliver(node, command, payload);
        EXPECT_TRUE(node->m_disconnect);
        EXPECT_EQ(Score(node), 0);
        EXPECT_FALSE(HasFilter(node));
    }
}

// Two conditions are checked, the Bloom service and the upload target, and the mempool permission
// passes both. Noban doesn't get the request served; it just keeps the refused peer connected. No
// outcome adds points.
TEST_F(LightClientTest, MempoolRequestNeedsBloomServiceOrPermission) {
    struct Case {
        const char* name;
        uint64_t services;
        uint32_t permissions;
        bool over_upload_target;
        bool disconnect;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"bloom service", OUR_SERVICES | SERVICE_BLOOM, PERM_NONE, false, false, true},
        {"no service", OUR_SERVICES, PERM_NONE, false, true, false},
        {"no service, noban", OUR_SERVICES, PERM_NOBAN, false, false, false},
        {"no service, mempool permission", OUR_SERVICES, PERM_MEMPOOL, false, false, true},
        {"over upload target", OUR_SERVICES | SERVICE_BLOOM, PERM_NONE, true, true, false},
        {"over upload target, noban", OUR_SERVICES | SERVICE_BLOOM, PERM_NOBAN, true, false, false},
        {"over upload target, mempool permission", OUR_SERVICES | SERVICE_BLOOM, PERM_MEMPOOL, true,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connman.SetUploadTarget(c.over_upload_target ? 1000 : 0, c.over_upload_target ? 1000 : 0);
        CNode* node = BloomPeer(c.permissions, c.services);
        Deliver(node, NetMsgType::MEMPOOL);
        EXPECT_EQ(node->m_disconnect, c.disconnect);
        EXPECT_EQ(MempoolPending(node), c.pending);
        EXPECT_EQ(Score(node), 0);
    }
    connman.SetUploadTarget(0);
}

// ---------------------------------------------------------------------------
// Compact filters over a mined chain with the index

struct MainNetworkAfterwards {
    ~MainNetworkAfterwards() { SelectNetwork("main"); }
};

// The chain, its index and the network guard are static: built once and shared by the suite's
// tests, which must therefore leave the chain as it is. The peer harness is a plain member, so
// each test gets a new one, with its own peers and services.
class CompactFilterRequests : public ::testing::Test {
protected:
    // Has to reach the highest fixed height asked for, which is 2099 in the header test (start 100
    // plus 1999). A shorter chain would leave HashAt without an ancestor to read.
    static constexpr int CHAIN_HEIGHT = 2100;

    static void SetUpTestSuite() {
        s_after = std::make_unique<MainNetworkAfterwards>();
        s_node = std::make_unique<RegtestFixture>();
        s_node->MineBlocks(CHAIN_HEIGHT);
        s_node->SyncSignals();
        ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20, true));
        BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
        index.Start();
        // The index catches up in the background, so the setup polls it: 6000 rounds of 10 ms
        // allow about a minute. The assertion after the loop tells a timeout from success.
        for (int i = 0; i < 6000 && !index.IsSynced(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(index.IsSynced());
    }
    static void TearDownTestSuite() {
        // The order is fixed by what uses what: the index goes before the node whose blocks it
        // reads, and the main network is selected last, after the regtest node is gone.
        DropAllBlockFilterIndexes();
        s_node.reset();
        s_after.reset();
    }

    CompactFilterRequests() {
        // The time handed over is one second past the tip's own block time, not the wall clock, so
        // the tip counts as recent. The upload-limit test depends on that for its plain block.
        m_harness = std::make_unique<PeerHarness>(g_chainman, s_node->Pool(),
                                                  s_node->Tip()->GetBlockTime() + 1);
        m_harness->our_services = OUR_SERVICES | SERVICE_COMPACT_FILTERS;
    }

    CNode* Peer(uint64_t services = OUR_SERVICES | SERVICE_COMPACT_FILTERS) {
        m_harness->our_services = services;
        return m_harness->HandshakenPeer();
    }

    // `height` must lie between 0 and the tip's height, since the ancestor found is dereferenced
    // directly. cs_main is held while the chain is read, and the hash is returned by value.
    static uint256 HashAt(int height) {
        LOCK(cs_main);
        return s_node->Tip()->GetAncestor(height)->GetBlockHash();
    }
    static const CBlockIndex* At(int height) {
        LOCK(cs_main);
        return s_node->Tip()->GetAncestor(height);
    }

    // The default value is all zeros; setting one byte makes a non-null hash that no block of the
    // chain has, so the lookup of the stop block fails.
    static uint256 UnknownHash() {
        uint256 hash;
        hash.data()[0] = 1;
        return hash;
    }
    // Serves "getcfilters" and "getcfheaders", which share this layout of 37 bytes: one for the
    // type, four for the start height, 32 for the stop hash. The range includes both ends.
    static std::vector<uint8_t> RangeRequest(uint8_t type, uint32_t start, const uint256& stop) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << type << start << stop;
        return {s.begin(), s.end()};
    }
    static std::vector<uint8_t> CheckptRequest(uint8_t type, const uint256& stop) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << type << stop;
        return {s.begin(), s.end()};
    }

    std::vector<SentMessage> Ask(CNode* node, const std::string& command,
                                 const std::vector<uint8_t>& payload) {
        m_harness->Deliver(node, command, payload);
        return m_harness->TakeSent(node);
    }

    static inline std::unique_ptr<MainNetworkAfterwards> s_after;
    static inline std::unique_ptr<RegtestFixture> s_node;
    std::unique_ptr<PeerHarness> m_harness;
};

// 10 to 1009 is 1009 - 10 + 1 = 1000 blocks, the largest range served, and each block gets a
// message of its own. Stopping at 1010 makes 1001 and is refused.
TEST_F(CompactFilterRequests, FiltersServedInHeightOrderWithinLimits) {
    CNode* node = Peer();
    const std::vector<SentMessage> sent =
        Ask(node, NetMsgType::GETCFILTERS, RangeRequest(0, 10, HashAt(1009)));
    ASSERT_EQ(sent.size(), 1000u);
    EXPECT_FALSE(node->m_disconnect);
    const BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].command, NetMsgType::CFILTER);
        CDataStream s(sent[i].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        uint8_t type = 0xff;
        uint256 hash;
        std::vector<unsigned char> encoded;
        s >> type >> hash >> encoded;
        EXPECT_EQ(type, 0);
        ASSERT_EQ(hash, HashAt(10 + static_cast<int>(i)));
        CompactBlockFilter stored;
        ASSERT_TRUE(index.FilterFor(At(10 + static_cast<int>(i)), stored));
        EXPECT_EQ(encoded, stored.EncodedFilter());
    }

    struct Bad {
        const char* name;
        std::string command;
        std::vector<uint8_t> payload;
    };
    // Each row breaks a single rule. From 0 to 2000 is 2001 hashes, one above the 2000 that the
    // header test gets answered. The refusals all look alike: no reply, the disconnect flag and no
    // points.
    const std::vector<Bad> bad = {
        {"1001 filters", NetMsgType::GETCFILTERS, RangeRequest(0, 10, HashAt(1010))},
        {"stop below start", NetMsgType::GETCFILTERS, RangeRequest(0, 10, HashAt(9))},
        {"type 1", NetMsgType::GETCFILTERS, RangeRequest(1, 10, HashAt(20))},
        {"unknown stop", NetMsgType::GETCFILTERS, RangeRequest(0, 10, UnknownHash())},
        {"2001 hashes", NetMsgType::GETCFHEADERS, RangeRequest(0, 0, HashAt(2000))},
        {"checkpoint of type 1", NetMsgType::GETCFCHECKPT, CheckptRequest(1, HashAt(20))},
        {"checkpoint of unknown stop", NetMsgType::GETCFCHECKPT, CheckptRequest(0, UnknownHash())},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        CNode* peer = Peer();
        EXPECT_TRUE(Ask(peer, b.command, b.payload).empty());
        EXPECT_TRUE(peer->m_disconnect);
        EXPECT_EQ(m_harness->Score(peer), 0);
    }
}

TEST_F(CompactFilterRequests, WithoutTheServiceBitEveryRequestDisconnects) {
    for (const std::string command :
         {NetMsgType::GETCFILTERS, NetMsgType::GETCFHEADERS, NetMsgType::GETCFCHECKPT}) {
        SCOPED_TRACE(command);
        CNode* node = Peer(OUR_SERVICES);
        const std::vector<uint8_t> payload = command == NetMsgType::GETCFCHECKPT
                                                 ? CheckptRequest(0, HashAt(20))
                                                 : RangeRequest(0, 10, HashAt(20));
        EXPECT_TRUE(Ask(node, command, payload).empty());
        EXPECT_TRUE(node->m_disconnect);
    }
}

TEST_F(CompactFilterRequests, HeadersChainFromTheFilterHashes) {
    const BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
    for (const uint32_t start : {0u, 1u, 100u}) {
        SCOPED_TRACE(start);
        // Both ends count, so this asks for 2000 hashes, the most allowed: 0 to 1999, 1 to 2000
        // and 100 to 2099.
        const int stop = static_cast<int>(start) + 1999;
        CNode* node = Peer();
        const std::vector<SentMessage> sent =
            Ask(node, NetMsgType::GETCFHEADERS, RangeRequest(0, start, HashAt(stop)));
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].command, NetMsgType::CFHEADERS);
        CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        uint8_t type = 0xff;
        uint256 stop_hash, prev;
        std::vector<uint256> hashes;
        s >> type >> stop_hash >> prev >> hashes;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, HashAt(stop));
        ASSERT_EQ(hashes.size(), 2000u);
        uint256 expected_prev;
        // A range from the genesis block has no earlier filter header, so the expected value stays
        // the default one. For start 1 it is the header of block 0.
        if (start > 0) {
            ASSERT_TRUE(index.FilterHeaderFor(At(int(start) - 1), expected_prev));
        }
        EXPECT_EQ(prev, expected_prev);
        // Each hash is the double SHA-256 of the block's filter, and the
        // chain they build ends at the index's header of the stop block.
        uint256 header = prev;
        for (size_t i = 0; i < hashes.size(); ++i) {
            CompactBlockFilter filter;
            ASSERT_TRUE(index.FilterFor(At(int(start + i)), filter));
            const std::vector<unsigned char>& bytes = filter.EncodedFilter();
            ASSERT_EQ(hashes[i], DoubleSha(bytes));
            // The filter's hash goes first and the previous header second; swapped, the chain
            // would not match. With start 100, the first round joins the hash of block 100 to the
            // header of block 99.
            header = DoubleSha(hashes[i], header);
        }
        uint256 stop_header;
        ASSERT_TRUE(index.FilterHeaderFor(At(stop), stop_header));
        EXPECT_EQ(header, stop_header);
    }
}

TEST_F(CompactFilterRequests, CheckpointsEveryThousandBlocks) {
    const BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
    struct Case {
        int stop;
        std::vector<int> heights;
    };
    // Checkpoints fall on multiples of 1000 up to and including the stop block; the genesis block
    // isn't one. So 999 gives none, though still a reply, 1000 gives itself and 2050 gives two.
    for (const Case& c : std::vector<Case>{{999, {}}, {1000, {1000}}, {2050, {1000, 2000}}}) {
        SCOPED_TRACE(c.stop);
        CNode* node = Peer();
        const std::vector<SentMessage> sent =
            Ask(node, NetMsgType::GETCFCHECKPT, CheckptRequest(0, HashAt(c.stop)));
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].command, NetMsgType::CFCHECKPT);
        CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        uint8_t type = 0xff;
        uint256 stop_hash;
        std::vector<uint256> headers;
        s >> type >> stop_hash >> headers;
        EXPECT_EQ(stop_hash, HashAt(c.stop));
        ASSERT_EQ(headers.size(), c.heights.size());
        for (size_t i = 0; i < headers.size(); ++i) {
            uint256 expected;
            ASSERT_TRUE(index.FilterHeaderFor(At(c.heights[i]), expected));
            EXPECT_EQ(headers[i], expected);
        }
    }
}

}  // namespace

namespace {

TEST_F(CompactFilterRequests, FilteredBlockCarriesTheMatchedTransactions) {
    auto block = std::make_shared<CBlock>();
    ASSERT_TRUE(ReadBlockFromDisk(*block, At(50), RegtestFixture::Params().GetConsensus()));
    const CTransactionRef& coinbase = block->vtx[0];

    CNode* without = Peer();
    m_harness->peerman->SendFilteredBlock(*without, *block);
    EXPECT_TRUE(m_harness->TakeSent(without).empty());

    // Replaces the bits that Peer() set. Without the Bloom service the "filterload" below would
    // get the peer disconnected.
    m_harness->our_services = OUR_SERVICES | SERVICE_BLOOM;
    CNode* node = m_harness->HandshakenPeer();
    {
        auto filter = std::make_unique<BloomFilterBip37>(10, 0.0001, 3, 0);
        filter->InsertHash(coinbase->GetHash());
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << *filter;
        m_harness->Deliver(node, NetMsgType::FILTERLOAD, {s.begin(), s.end()});
    }
    m_harness->TakeSent(node);
    {
        // Through "getdata", as a light client asks for it.
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << std::vector<CInv>{CInv(INV_FILTERED_BLOCK, block->GetHash())};
        m_harness->Deliver(node, NetMsgType::GETDATA, {s.begin(), s.end()});
    }
    const std::vector<SentMessage> sent = m_harness->TakeSent(node);
    ASSERT_EQ(PeerHarness::Commands(sent),
              (std::vector<std::string>{NetMsgType::MERKLEBLOCK, NetMsgType::TX}));
    FilteredBlock received;
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s >> received;
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(received.header.GetHash(), block->GetHash());
    std::vector<uint256> matched;
    std::vector<uint32_t> positions;
    // The partial tree is recomputed up to its root, which must equal the one in the block header;
    // the matched ids are collected on the way. This is how a light client checks that the
    // transaction is in the block.
    EXPECT_EQ(received.tree.ExtractMatches(matched, positions), block->hashMerkleRoot);
    EXPECT_EQ(matched, std::vector<uint256>{coinbase->GetHash()});
    // The transaction goes out without witness and MWEB data, so the expected bytes have to be
    // serialized with the same two flags; otherwise a coinbase carrying such data would differ.
    CDataStream tx_bytes(SERIALIZE_TYPE_NETWORK,
                         PROTOCOL_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
    tx_bytes << *coinbase;
    EXPECT_EQ(sent[1].payload, std::vector<uint8_t>(tx_bytes.begin(), tx_bytes.end()));

    // A block without an extension block has no header to prove.
    m_harness->peerman->SendMwebHeader(*node, *block);
    EXPECT_TRUE(m_harness->TakeSent(node).empty());
}

}  // namespace

namespace {

// Once the limit is reached, a filtered block needs the download permission; noban brings it
// along, while the mempool permission, enough for a "mempool" request, doesn't help here.
TEST_F(CompactFilterRequests, FilteredBlocksStopAtTheHistoricalUploadLimit) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t permissions;
        bool disconnect;
        std::vector<std::string> commands;
    };
    // The tip is recent: only a filtered block counts as historical.
    const std::vector<Case> cases = {
        {"filtered block", INV_FILTERED_BLOCK, PERM_NONE, true, {}},
        {"filtered block, download permission",
         INV_FILTERED_BLOCK,
         PERM_DOWNLOAD,
         false,
         {NetMsgType::MERKLEBLOCK, NetMsgType::TX}},
        {"filtered block, noban (which includes download)",
         INV_FILTERED_BLOCK,
         PERM_NOBAN,
         false,
         {NetMsgType::MERKLEBLOCK, NetMsgType::TX}},
        {"filtered block, mempool permission", INV_FILTERED_BLOCK, PERM_MEMPOOL, true, {}},
        {"plain block", INV_BLOCK, PERM_NONE, false, {NetMsgType::BLOCK}},
    };
    const uint256 tip = HashAt(CHAIN_HEIGHT);
    auto block = std::make_shared<CBlock>();
    ASSERT_TRUE(
        ReadBlockFromDisk(*block, At(CHAIN_HEIGHT), RegtestFixture::Params().GetConsensus()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_harness->connman.SetUploadTarget(0);
        m_harness->our_services = OUR_SERVICES | SERVICE_BLOOM;
        CNode* node = m_harness->HandshakenPeer(
            ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4("1.1.1.1"), 9333),
            c.permissions);
        {
            auto filter = std::make_unique<BloomFilterBip37>(10, 0.0001, 3, 0);
            filter->InsertHash(block->vtx[0]->GetHash());
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            s << *filter;
            m_harness->Deliver(node, NetMsgType::FILTERLOAD, {s.begin(), s.end()});
        }
        m_harness->TakeSent(node);
        // Set between the filter load and the request, so the request is the first message handled
        // under the limit. The next row lifts it again before its handshake.
        m_harness->connman.SetUploadTarget(1000, 1000);
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << std::vector<CInv>{CInv(c.type, tip)};
        m_harness->Deliver(node, NetMsgType::GETDATA, {s.begin(), s.end()});
        EXPECT_EQ(PeerHarness::Commands(m_harness->TakeSent(node)), c.commands);
        EXPECT_EQ(node->m_disconnect, c.disconnect);
    }
    m_harness->connman.SetUploadTarget(0);
}

}  // namespace
