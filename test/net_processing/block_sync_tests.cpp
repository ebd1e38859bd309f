// The peer manager's block traffic over a real regtest chain: header
// synchronisation, the download window with its stalls and timeouts,
// direct fetch, tip announcements, high-bandwidth announcers, the answers
// to "getheaders", "getblocks" and "getdata", and the scores of hostile
// messages.
#include <blockencodings.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peer_harness.h>
#include <lib/peg_in_block.h>
#include <lib/refused_extension_blocks.h>
#include <lib/regtest_fixture.h>
#include <pow.h>
#include <shutdown_request.h>
#include <util/log_capture.h>
#include <validationinterface.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace testlib;

namespace {

// Headers on the regtest genesis block, one second apart, solved once for
// the whole binary (with regtest selected).
const std::vector<BlockHeader>& GenesisHeaders() {
    static const std::vector<BlockHeader> headers = [] {
        const Consensus::Params& params = ActiveChainParams().GetConsensus();
        std::vector<BlockHeader> out;
        BlockHeader prev = ActiveChainParams().GenesisBlock();
        for (int i = 0; i < 2000; ++i) {
            BlockHeader h;
            h.nVersion = 0x20000000;
            h.hashPrevBlock = prev.GetHash();
            h.hashMerkleRoot = uint256S(std::to_string(i + 1));
            h.nTime = prev.nTime + 1;
            h.nBits = 0x207fffff;
            while (!ProofOfWorkSatisfied(h.ComputePowHash(), h.nBits, params)) ++h.nNonce;
            out.push_back(h);
            prev = h;
        }
        return out;
    }();
    return headers;
}

std::vector<uint8_t> HeadersPayload(const std::vector<BlockHeader>& headers) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    PutCompactSize(s, headers.size());
    for (const BlockHeader& h : headers) {
        s << h;
        PutCompactSize(s, 0);
    }
    return {s.begin(), s.end()};
}

std::vector<uint8_t> InvPayload(const std::vector<CInv>& items) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << items;
    return {s.begin(), s.end()};
}

std::vector<uint8_t> BlockPayload(const CBlock& block) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << block;
    return {s.begin(), s.end()};
}

using BlockRef = std::shared_ptr<const CBlock>;

std::vector<uint8_t> LocatorPayload(const std::vector<uint256>& locator, const uint256& stop) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << int32_t{PROTOCOL_VERSION} << locator << stop;
    return {s.begin(), s.end()};
}

std::vector<CInv> ReadInvs(const SentMessage& m) {
    CDataStream s(m.payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    std::vector<CInv> items;
    s >> items;
    return items;
}

std::vector<BlockHeader> ReadHeaders(const SentMessage& m) {
    CDataStream s(m.payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    std::vector<BlockHeader> out(ReadCompactSize(s));
    for (BlockHeader& h : out) {
        s >> h;
        ReadCompactSize(s);
    }
    return out;
}

std::vector<SentMessage> OfCommand(const std::vector<SentMessage>& sent, const std::string& cmd) {
    std::vector<SentMessage> out;
    for (const SentMessage& m : sent) {
        if (m.command == cmd) out.push_back(m);
    }
    return out;
}

class BlockSyncTest : public ::testing::Test, public PeerDriver {
protected:
    void SetUp() override {
        chain = std::make_unique<RegtestFixture>();
        (void)GenesisHeaders();
        GetDebugLogger().EnableCategory(LogCategory::NET);
        FreshManager();
    }
    void TearDown() override {
        if (registered) {
            chain->SyncSignals();
            RemoveValidationInterface(peerman.get());
            chain->SyncSignals();
        }
        ReleasePeers();
        chain.reset();
        SetNearTipForServiceFlags(false);
        SetMockTimeSeconds(0);
        GetDebugLogger().DisableCategory(LogCategory::NET);
        // The rest of the binary runs on the main network.
        SelectNetwork("main");
    }

    // Drops every peer and the manager, and starts a new one over the chain.
    void FreshManager() {
        ReleasePeers();
        peerman = std::make_unique<PeerManager>(ActiveChainParams(), connman, nullptr, scheduler,
                                                g_chainman, chain->Pool());
    }

    // Validation's signals reach the manager (block checked, new tips).
    void Listen() {
        RegisterValidationInterface(peerman.get());
        registered = true;
    }

    // An outbound full-relay peer past its handshake.
    CNode* Outbound(int n, VersionFields fields = {}) {
        const std::string ip = "2.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        return HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY,
                              CService::FromAddressAndPort(HarnessIPv4(ip.c_str()), 9333),
                              PERM_NONE, fields);
    }

    PeerStateStats Stats(CNode* node) {
        PeerStateStats stats;
        EXPECT_TRUE(peerman->FillPeerStateStats(node->m_id, stats));
        return stats;
    }

    const CBlockIndex* Entry(const BlockHeader& h) {
        LOCK(cs_main);
        return g_chainman.m_blockman.LookupBlockIndex(h.GetHash());
    }

    // The clock where the first `count` genesis headers are acceptable and
    // the genesis tip is `tip_age` seconds old.
    void ClockForHeaders(int64_t tip_age) {
        SetMockTimeSeconds(ActiveChainParams().GenesisBlock().nTime + tip_age);
    }

    CScheduler scheduler;
    std::unique_ptr<RegtestFixture> chain;
    bool registered{false};
};

// The window walk: each peer is asked for at most 16 blocks, the lowest
// missing ones first; nothing above 1024 past the last common block is
// asked for; the peer holding the window's first block is marked stalling
// and dropped 2 seconds later.
TEST_F(BlockSyncTest, DownloadWindowInFlightLimitAndStall) {
    ClockForHeaders(5000);  // no direct fetch: the genesis tip is old
    const std::vector<BlockHeader> headers(GenesisHeaders().begin(),
                                           GenesisHeaders().begin() + 1100);
    std::vector<CNode*> peers;
    for (int i = 0; i < 65; ++i) {
        CNode* peer = Outbound(i);
        Deliver(peer, NetMsgType::HEADERS,
                HeadersPayload(i == 0 ? headers : std::vector<BlockHeader>{headers.back()}));
        peers.push_back(peer);
    }
    std::set<int> requested;
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        peerman->SendMessages(peers[i]);
        const auto getdata = OfCommand(TakeSent(peers[i]), NetMsgType::GETDATA);
        ASSERT_EQ(getdata.size(), 1u);
        const std::vector<CInv> items = ReadInvs(getdata[0]);
        ASSERT_EQ(items.size(), 16u);
        for (size_t k = 0; k < items.size(); ++k) {
            EXPECT_EQ(items[k].type, uint32_t{INV_MWEB_BLOCK});
            EXPECT_EQ(items[k].hash, headers[i * 16 + k].GetHash()) << "lowest first";
        }
        for (int h : Stats(peers[i]).m_heights_in_flight) requested.insert(h);
        // A second pass asks for nothing more: 16 are in flight.
        peerman->SendMessages(peers[i]);
        EXPECT_TRUE(OfCommand(TakeSent(peers[i]), NetMsgType::GETDATA).empty());
    }
    EXPECT_EQ(requested.size(), 1024u);
    EXPECT_EQ(*requested.rbegin(), 1024) << "nothing beyond the window";
    EXPECT_EQ(peerman->BlocksInFlightCount(), 1024u);

    {
        LogCapture log;
        peerman->SendMessages(peers[64]);
        EXPECT_TRUE(OfCommand(TakeSent(peers[64]), NetMsgType::GETDATA).empty());
        EXPECT_NE(log.NewText().find(StringFormat("Stall started peer=%d", peers[0]->m_id)),
                  std::string::npos);
    }
    const int64_t stall_start = GetMockTimeSeconds();
    SetMockTimeSeconds(stall_start + 2);
    peerman->SendMessages(peers[0]);
    EXPECT_FALSE(peers[0]->m_disconnect) << "2 s exactly is not yet a stall";
    SetMockTimeSeconds(stall_start + 3);
    LogCapture log;
    peerman->SendMessages(peers[0]);
    EXPECT_TRUE(peers[0]->m_disconnect);
    EXPECT_NE(log.NewText().find(StringFormat("Peer=%d is stalling block download, disconnecting",
                                              peers[0]->m_id)),
              std::string::npos);
}

// The block timeout grows by half a spacing per other peer downloading
// validated blocks: 150 s alone, 300 s with two others.
TEST_F(BlockSyncTest, BlockDownloadTimeoutCountsOtherDownloaders) {
    struct Case {
        int peers;
        int64_t timeout;
    };
    for (const Case& c : {Case{1, 150}, Case{3, 300}}) {
        SCOPED_TRACE(c.peers);
        ClockForHeaders(5000);
        const std::vector<BlockHeader> headers(GenesisHeaders().begin(),
                                               GenesisHeaders().begin() + 100);
        std::vector<CNode*> peers;
        for (int i = 0; i < c.peers; ++i) {
            CNode* peer = Outbound(static_cast<int>(nodes.size()));
            Deliver(peer, NetMsgType::HEADERS, HeadersPayload(headers));
            peerman->SendMessages(peer);
            ASSERT_EQ(Stats(peer).m_heights_in_flight.size(), 16u);
            peers.push_back(peer);
        }
        const int64_t start = GetMockTimeSeconds();
        SetMockTimeSeconds(start + c.timeout);
        peerman->SendMessages(peers[0]);
        EXPECT_FALSE(peers[0]->m_disconnect);
        SetMockTimeSeconds(start + c.timeout + 1);
        LogCapture log;
        peerman->SendMessages(peers[0]);
        EXPECT_TRUE(peers[0]->m_disconnect);
        EXPECT_NE(log.NewText().find("Timeout downloading block " + headers[0].GetHash().ToHex()),
                  std::string::npos);
        FreshManager();
    }
}

// A short announcement on our tip is fetched at once only while the tip is
// younger than 20 spacings; a peer with our compact version is asked for a
// compact block.
TEST_F(BlockSyncTest, DirectFetchNeedsARecentTip) {
    chain->MineBlocks(2);
    const int64_t tip_time = chain->Tip()->GetBlockTime();
    struct Case {
        const char* name;
        int64_t tip_age;
        bool compact_peer;
        std::optional<uint32_t> type;
    };
    const std::vector<Case> cases = {
        {"recent tip", 2999, false, INV_MWEB_BLOCK},
        {"tip 20 spacings old", 3000, false, std::nullopt},
        {"compact peer", 100, true, INV_CMPCT_BLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTimeSeconds(tip_time + c.tip_age);
        BlockContents contents;
        contents.time_step = static_cast<uint32_t>(c.tip_age);
        auto block = chain->MakeBlock(contents);
        CNode* peer = Outbound(static_cast<int>(nodes.size()));
        if (c.compact_peer) {
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            s << uint8_t{0} << uint64_t{3};
            Deliver(peer, NetMsgType::SENDCMPCT, {s.begin(), s.end()});
        }
        Deliver(peer, NetMsgType::HEADERS, HeadersPayload({block->GetBlockHeader()}));
        const auto getdata = OfCommand(TakeSent(peer), NetMsgType::GETDATA);
        if (!c.type) {
            EXPECT_TRUE(getdata.empty());
        } else {
            ASSERT_EQ(getdata.size(), 1u);
            EXPECT_EQ(ReadInvs(getdata[0]), (std::vector<CInv>{CInv(*c.type, block->GetHash())}));
        }
        FreshManager();
    }
}

// Block requests carry the witness and extension-block flags only for the
// data both sides have; a peer that cannot serve witness data is not asked.
TEST_F(BlockSyncTest, BlockRequestTypesFollowTheServices) {
    chain->MineBlocks(1);
    const int64_t tip_time = chain->Tip()->GetBlockTime();
    struct Case {
        const char* name;
        uint64_t ours;
        uint64_t theirs;
        std::optional<uint32_t> type;
    };
    const std::vector<Case> cases = {
        {"both sides full", FULL_SERVICES, FULL_SERVICES, INV_MWEB_BLOCK},
        {"we offer witness only", SERVICE_NETWORK | SERVICE_WITNESS, FULL_SERVICES,
         INV_WITNESS_BLOCK},
        {"peer lacks extension blocks", FULL_SERVICES, SERVICE_NETWORK | SERVICE_WITNESS,
         INV_WITNESS_BLOCK},
        {"we offer neither", SERVICE_NETWORK, FULL_SERVICES, INV_BLOCK},
        // Witness rules apply from the start on regtest.
        {"peer lacks witness", FULL_SERVICES, SERVICE_NETWORK | SERVICE_MWEB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTimeSeconds(tip_time + 150);
        auto block = chain->MakeBlock();
        VersionFields fields;
        fields.services = c.theirs;
        CNode* peer = HandshakenPeer(ConnectionType::INBOUND,
                                     CService::FromAddressAndPort(HarnessIPv4("3.3.3.3"), 9333),
                                     PERM_NONE, fields, c.ours);
        Deliver(peer, NetMsgType::HEADERS, HeadersPayload({block->GetBlockHeader()}));
        const auto getdata = OfCommand(TakeSent(peer), NetMsgType::GETDATA);
        if (!c.type) {
            EXPECT_TRUE(getdata.empty()) << "a peer without the data is not asked";
        } else {
            ASSERT_EQ(getdata.size(), 1u);
            EXPECT_EQ(ReadInvs(getdata[0]), (std::vector<CInv>{CInv(*c.type, block->GetHash())}));
        }
        FreshManager();
    }
}

// A full "headers" message asks for more from its last header; a shorter
// one does not.
TEST_F(BlockSyncTest, FullHeadersMessagesAskForMore) {
    ClockForHeaders(5000);
    const auto& headers = GenesisHeaders();
    CNode* peer = Outbound(0);
    Deliver(peer, NetMsgType::HEADERS, HeadersPayload({headers.begin(), headers.begin() + 1999}));
    EXPECT_TRUE(OfCommand(TakeSent(peer), NetMsgType::GETHEADERS).empty());
    Deliver(peer, NetMsgType::HEADERS, HeadersPayload(headers));
    const auto sent = OfCommand(TakeSent(peer), NetMsgType::GETHEADERS);
    ASSERT_EQ(sent.size(), 1u);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    int32_t version = 0;
    std::vector<uint256> locator;
    uint256 stop;
    s >> version >> locator >> stop;
    ASSERT_FALSE(locator.empty());
    EXPECT_EQ(locator.front(), headers.back().GetHash());
    EXPECT_TRUE(stop.IsNull());
}

// An inv of unknown blocks asks for the headers up to the last of them;
// known blocks ask for nothing.
TEST_F(BlockSyncTest, BlockInvAsksForHeaders) {
    ClockForHeaders(5000);
    const auto& headers = GenesisHeaders();
    CNode* peer = Outbound(0);
    Deliver(peer, NetMsgType::HEADERS, HeadersPayload({headers[0]}));
    TakeSent(peer);
    Deliver(peer, NetMsgType::INV, InvPayload({CInv(INV_BLOCK, headers[0].GetHash())}));
    EXPECT_TRUE(OfCommand(TakeSent(peer), NetMsgType::GETHEADERS).empty());
    Deliver(peer, NetMsgType::INV,
            InvPayload({CInv(INV_BLOCK, headers[5].GetHash()), CInv(INV_TX, uint256S("12")),
                        CInv(INV_BLOCK, headers[7].GetHash())}));
    const auto sent = OfCommand(TakeSent(peer), NetMsgType::GETHEADERS);
    ASSERT_EQ(sent.size(), 1u);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    int32_t version = 0;
    std::vector<uint256> locator;
    uint256 stop;
    s >> version >> locator >> stop;
    ASSERT_FALSE(locator.empty());
    EXPECT_EQ(locator.front(), headers[0].GetHash()) << "from our best header";
    EXPECT_EQ(stop, headers[7].GetHash());
}

// The header synchronisation deadline: with another preferred peer at hand
// the synchronising peer is dropped, or, with noban, reset so that the
// other one takes over; alone it is left alone.
TEST_F(BlockSyncTest, HeaderSyncTimeout) {
    struct Case {
        const char* name;
        uint32_t permissions;
        bool second_peer;
        bool disconnected;
    };
    const std::vector<Case> cases = {
        {"another preferred peer", PERM_NONE, true, true},
        {"noban peer", PERM_NOBAN, true, false},
        {"only peer", PERM_NONE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The best header (genesis) is 100,000 s old: the timeout is 900 s
        // plus 1 ms for each of the 666 missing spacings.
        ClockForHeaders(100000);
        const int64_t start = GetMockTimeSeconds();
        CNode* first = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY,
                                      CService::FromAddressAndPort(HarnessIPv4("4.4.4.4"), 9333),
                                      c.permissions);
        peerman->SendMessages(first);
        ASSERT_EQ(OfCommand(TakeSent(first), NetMsgType::GETHEADERS).size(), 1u);
        CNode* second = nullptr;
        if (c.second_peer) {
            second = Outbound(1);
            peerman->SendMessages(second);
            EXPECT_TRUE(OfCommand(TakeSent(second), NetMsgType::GETHEADERS).empty())
                << "one synchronising peer while the headers are old";
        }
        SetMockTimeSeconds(start + 900);
        peerman->SendMessages(first);
        EXPECT_FALSE(first->m_disconnect);
        SetMockTimeSeconds(start + 901);
        peerman->SendMessages(first);
        EXPECT_EQ(first->m_disconnect.load(), c.disconnected);
        if (c.second_peer && !c.disconnected) {
            peerman->SendMessages(second);
            EXPECT_EQ(OfCommand(TakeSent(second), NetMsgType::GETHEADERS).size(), 1u)
                << "the other peer takes over";
        }
        FreshManager();
    }
}

// Transactions are served from the pool once they are 120 seconds old (or
// were announced to the peer), in the form the item asks for; the rest get
// "notfound", block-relay-only peers nothing, and items of unknown types
// are dropped.
TEST_F(BlockSyncTest, TransactionItemsServedFromThePool) {
    CMutableTransaction mtx;
    mtx.vin.emplace_back(uint256S("aa"), 0);
    mtx.vin[0].witness.stack.push_back({0x01, 0x02});
    mtx.vout.emplace_back(1000, CScript());
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    const int64_t entered = GetMockTimeSeconds();
    {
        LOCK(chain->Pool().m_pool_lock);
        chain->Pool().AddEntryUnchecked(MemPoolEntry(tx, 1000, entered, 1, false, 0, LockPoints()),
                                        true);
    }
    auto serialized = [&](int flags) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | flags);
        s << *tx;
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    struct Case {
        const char* name;
        int64_t age;
        CInv item;
        ConnectionType type;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"119 s old", 119, CInv(INV_TX, tx->GetHash()), ConnectionType::INBOUND, "notfound"},
        {"120 s old", 120, CInv(INV_TX, tx->GetHash()), ConnectionType::INBOUND, "tx"},
        {"by wtxid", 120, CInv(INV_WTX, tx->GetWitnessHash()), ConnectionType::INBOUND, "tx"},
        {"unknown", 120, CInv(INV_TX, uint256S("77")), ConnectionType::INBOUND, "notfound"},
        {"block-relay-only peer", 120, CInv(INV_TX, tx->GetHash()),
         ConnectionType::BLOCK_RELAY_ONLY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTimeSeconds(entered + c.age);
        CNode* peer = HandshakenPeer(c.type);
        // An item of an unknown type behind the transaction is dropped.
        Deliver(peer, NetMsgType::GETDATA, InvPayload({c.item, CInv(7, uint256S("88"))}));
        const auto sent = TakeSent(peer);
        if (c.command.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(PeerDriver::Commands(sent), std::vector<std::string>{c.command});
            if (c.command == "tx") {
                EXPECT_EQ(sent[0].payload, serialized(c.item.type == INV_TX
                                                          ? SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB
                                                          : 0));
            } else {
                EXPECT_EQ(ReadInvs(sent[0]), std::vector<CInv>{c.item});
            }
        }
        EXPECT_FALSE(peerman->ProcessMessages(peer, interrupt)) << "nothing left queued";
        FreshManager();
    }
}

// A block in flight means the tip is not stale, however old.
TEST_F(BlockSyncTest, NoStaleTipWhileABlockIsInFlight) {
    ClockForHeaders(5000);
    CNode* peer = Outbound(0);
    Deliver(peer, NetMsgType::HEADERS,
            HeadersPayload({GenesisHeaders().begin(), GenesisHeaders().begin() + 20}));
    peerman->SendMessages(peer);
    ASSERT_GT(peerman->BlocksInFlightCount(), 0u);
    const int64_t now = GetMockTimeSeconds();
    PeerManager::SetLastTipUpdateTime(now - 451);
    connman.SetTryExtraOutboundPeer(false);
    LogCapture log;
    peerman->CheckStaleTip();
    EXPECT_FALSE(connman.ShouldTryExtraOutboundPeer());
    EXPECT_EQ(log.NewText().find("Potential stale tip"), std::string::npos);
    PeerManager::SetLastTipUpdateTime(0);
}

// Valid blocks from peers that speak our compact version make them
// high-bandwidth announcers; the fourth pushes the oldest out.
TEST_F(BlockSyncTest, FourthHighBandwidthAnnouncerReplacesTheOldest) {
    Listen();
    chain->MineBlocks(1);
    std::vector<CNode*> peers;
    for (int i = 0; i < 4; ++i) {
        CNode* peer = Outbound(i);
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << uint8_t{0} << uint64_t{3};
        Deliver(peer, NetMsgType::SENDCMPCT, {s.begin(), s.end()});
        peers.push_back(peer);
    }
    auto sendcmpct_of = [&](CNode* peer) {
        std::vector<std::pair<uint8_t, uint64_t>> out;
        for (const SentMessage& m : OfCommand(TakeSent(peer), NetMsgType::SENDCMPCT)) {
            CDataStream s(m.payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            uint8_t announce = 0;
            uint64_t version = 0;
            s >> announce >> version;
            out.emplace_back(announce, version);
        }
        return out;
    };
    using Sent = std::vector<std::pair<uint8_t, uint64_t>>;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        SetMockTimeSeconds(chain->Tip()->GetBlockTime() + 150);
        auto block = chain->MakeBlock();
        Deliver(peers[i], NetMsgType::BLOCK, BlockPayload(*block));
        ASSERT_EQ(chain->Tip()->GetBlockHash(), block->GetHash());
        EXPECT_EQ(sendcmpct_of(peers[i]), (Sent{{1, 3}}));
    }
    EXPECT_EQ(sendcmpct_of(peers[0]), (Sent{{0, 3}})) << "the oldest is told to stop";
    EXPECT_TRUE(sendcmpct_of(peers[1]).empty());
}

// Tip updates queue at most the 8 newest blocks, oldest first, and skip
// peers whose starting height is 2000 or more above the new tip; any
// starting height a peer gives is compared without overflow.
TEST_F(BlockSyncTest, TipUpdatesQueueAnnouncements) {
    // Entries standing alone: the notification reads heights and parents.
    std::vector<uint256> hashes(100001);
    std::vector<CBlockIndex> entries(100001);
    for (size_t i = 0; i < entries.size(); ++i) {
        hashes[i] = uint256S(std::to_string(i + 7));
        entries[i].phashBlock = &hashes[i];
        entries[i].nHeight = static_cast<int>(i);
        entries[i].pprev = i ? &entries[i - 1] : nullptr;
    }
    struct Case {
        const char* name;
        int32_t start_height;
        int tip;
        int fork;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"reorganisation of 20", 0, 120, 100, 8},
        {"three new blocks", 0, 103, 100, 3},
        {"start height 2000 above", 100000, 98000, 97990, 0},
        {"start height 1999 above", 100000, 98001, 97990, 8},
        {"unknown start height", -1, 1, 0, 1},
        {"lowest start height", INT32_MIN, 5, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionFields fields;
        fields.start_height = c.start_height;
        CNode* peer = Outbound(static_cast<int>(nodes.size()), fields);
        peerman->UpdatedBlockTip(&entries[c.tip], &entries[c.fork], false);
        std::vector<uint256> queued;
        {
            LOCK(peer->m_announce_mutex);
            queued = std::exchange(peer->m_headers_to_announce, {});
        }
        std::vector<uint256> expected;
        for (int h = c.tip - static_cast<int>(c.expected) + 1; h <= c.tip && c.expected; ++h) {
            expected.push_back(hashes[h]);
        }
        EXPECT_EQ(queued, expected);
        EXPECT_EQ(connman.BestHeight(), c.tip);
        // In initial download nothing is queued.
        peerman->UpdatedBlockTip(&entries[c.tip], &entries[c.fork], true);
        LOCK(peer->m_announce_mutex);
        EXPECT_TRUE(peer->m_headers_to_announce.empty());
    }
}

// Hostile messages of the chain traffic and what they cost; the limits
// themselves cost nothing.
TEST_F(BlockSyncTest, HostileMessagesAreScored) {
    ClockForHeaders(5000);
    const auto& chain_headers = GenesisHeaders();
    BlockHeader high_hash = chain_headers[0];
    while (ProofOfWorkSatisfied(high_hash.ComputePowHash(), high_hash.nBits,
                                ActiveChainParams().GetConsensus())) {
        ++high_hash.nNonce;
    }
    BlockHeader broken = chain_headers[1];
    broken.hashPrevBlock = uint256S("1234");
    std::vector<BlockHeader> too_many(chain_headers.begin(), chain_headers.end());
    too_many.push_back(chain_headers[0]);
    struct Case {
        const char* name;
        std::string command;
        std::vector<uint8_t> payload;
        int score;
    };
    const std::vector<Case> cases = {
        {"inv of 50001", NetMsgType::INV,
         InvPayload(std::vector<CInv>(50001, CInv(INV_BLOCK, uint256S("55")))), 20},
        {"inv of 50000", NetMsgType::INV,
         InvPayload(std::vector<CInv>(50000, CInv(INV_BLOCK, uint256S("55")))), 0},
        {"getdata of 50001", NetMsgType::GETDATA,
         InvPayload(std::vector<CInv>(50001, CInv(INV_BLOCK, uint256S("55")))), 20},
        {"getdata of 50000", NetMsgType::GETDATA,
         InvPayload(std::vector<CInv>(50000, CInv(INV_BLOCK, uint256S("55")))), 0},
        {"headers of 2001", NetMsgType::HEADERS, HeadersPayload(too_many), 20},
        {"headers of 2000", NetMsgType::HEADERS, HeadersPayload(chain_headers), 0},
        {"non-continuous headers", NetMsgType::HEADERS, HeadersPayload({chain_headers[0], broken}),
         20},
        {"high-hash header", NetMsgType::HEADERS, HeadersPayload({high_hash}), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* peer = HandshakenPeer();
        Deliver(peer, c.command, c.payload);
        // Queued block items are served (or dropped) on the next calls.
        while (peerman->ProcessMessages(peer, interrupt)) TakeSent(peer);
        EXPECT_EQ(Score(peer), c.score);
        FreshManager();
    }
}

// Short "headers" that do not connect ask for headers from our best one;
// the tenth such message in a row costs 20 points, a connecting one resets
// the run.
TEST_F(BlockSyncTest, UnconnectingHeadersCountInRuns) {
    ClockForHeaders(5000);
    CNode* peer = Outbound(0);
    const auto& headers = GenesisHeaders();
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        Deliver(peer, NetMsgType::HEADERS, HeadersPayload({headers[10 + round]}));
        EXPECT_EQ(OfCommand(TakeSent(peer), NetMsgType::GETHEADERS).size(), 1u);
        EXPECT_EQ(Score(peer), round < 10 ? 0 : 20);
    }
    LogCapture log;
    Deliver(peer, NetMsgType::HEADERS, HeadersPayload({headers[0]}));
    EXPECT_NE(log.NewText().find("resetting nUnconnectingHeaders (10 -> 0)"), std::string::npos);
    for (int round = 1; round <= 9; ++round) {
        Deliver(peer, NetMsgType::HEADERS, HeadersPayload({headers[30 + round]}));
    }
    EXPECT_EQ(Score(peer), 20) << "a new run starts from zero";
}

// A mined chain served to a peer: headers by locator and stop hash, block
// inventories with the continue hash, and blocks one item per call.
class ServingTest : public BlockSyncTest {
protected:
    void SetUp() override {
        BlockSyncTest::SetUp();
        blocks = chain->MineBlocks(510);
        peer = HandshakenPeer();
    }
    std::vector<uint256> Locator(int height) {
        LOCK(cs_main);
        return ChainActive().MakeLocator(ChainActive().AtHeight(height)).vHave;
    }
    std::vector<std::shared_ptr<const CBlock>> blocks;
    CNode* peer{nullptr};
};

TEST_F(ServingTest, GetHeadersByLocatorAndStop) {
    struct Case {
        const char* name;
        size_t locator_size;
        int stop_height;  // -1: no stop
        size_t expected;  // headers after height 0
        bool disconnect;
    };
    const std::vector<Case> cases = {
        {"101 locator hashes", 101, -1, 510, false},
        {"102 locator hashes", 102, -1, 0, true},
        {"stop at the third", 1, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->m_disconnect = false;
        std::vector<uint256> locator(c.locator_size, uint256S("99"));
        locator.back() = blocks.empty() ? uint256() : ActiveChainParams().GenesisBlock().GetHash();
        const uint256 stop = c.stop_height < 0 ? uint256() : blocks[c.stop_height - 1]->GetHash();
        Deliver(peer, NetMsgType::GETHEADERS, LocatorPayload(locator, stop));
        const auto sent = OfCommand(TakeSent(peer), NetMsgType::HEADERS);
        EXPECT_EQ(peer->m_disconnect.load(), c.disconnect);
        if (c.disconnect) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const std::vector<BlockHeader> headers = ReadHeaders(sent[0]);
        ASSERT_EQ(headers.size(), c.expected);
        EXPECT_EQ(headers.front().GetHash(), blocks[0]->GetHash());
        EXPECT_EQ(headers.back().GetHash(), blocks[c.expected - 1]->GetHash());
    }
    // From the tip: an empty answer.
    Deliver(peer, NetMsgType::GETHEADERS, LocatorPayload(Locator(510), uint256()));
    const auto sent = OfCommand(TakeSent(peer), NetMsgType::HEADERS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(ReadHeaders(sent[0]).empty());
}

TEST_F(ServingTest, GetBlocksQueuesFiveHundredAndContinues) {
    Deliver(peer, NetMsgType::GETBLOCKS, LocatorPayload(Locator(5), uint256()));
    peerman->SendMessages(peer);
    auto invs = OfCommand(TakeSent(peer), NetMsgType::INV);
    ASSERT_EQ(invs.size(), 1u);
    const std::vector<CInv> items = ReadInvs(invs[0]);
    ASSERT_EQ(items.size(), 500u);
    EXPECT_EQ(items.front(), CInv(INV_BLOCK, blocks[5]->GetHash()));
    EXPECT_EQ(items.back(), CInv(INV_BLOCK, blocks[504]->GetHash()));
    EXPECT_EQ(peer->m_continue_hash, blocks[504]->GetHash());
    // Serving the continue block is followed by an inv of the tip.
    Deliver(peer, NetMsgType::GETDATA, InvPayload({CInv(INV_BLOCK, blocks[504]->GetHash())}));
    const auto sent = TakeSent(peer);
    ASSERT_EQ(PeerDriver::Commands(sent), (std::vector<std::string>{"block", "inv"}));
    EXPECT_EQ(ReadInvs(sent[1]), (std::vector<CInv>{CInv(INV_BLOCK, blocks.back()->GetHash())}));
    EXPECT_TRUE(peer->m_continue_hash.IsNull());
}

TEST_F(ServingTest, BlocksAreServedOnePerCallInEachEncoding) {
    const std::vector<CInv> items = {CInv(INV_BLOCK, blocks[100]->GetHash()),
                                     CInv(INV_WITNESS_BLOCK, blocks[101]->GetHash()),
                                     CInv(INV_MWEB_BLOCK, blocks[502]->GetHash())};
    Deliver(peer, NetMsgType::GETDATA, InvPayload(items));
    std::vector<SentMessage> served = TakeSent(peer);
    while (peerman->ProcessMessages(peer, interrupt)) {
        auto more = TakeSent(peer);
        ASSERT_LE(more.size(), 1u) << "one block per call";
        served.insert(served.end(), more.begin(), more.end());
    }
    for (SentMessage& m : TakeSent(peer)) served.push_back(std::move(m));
    ASSERT_EQ(served.size(), 3u);
    const int flags[] = {SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB, SERIALIZE_NO_MWEB, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(served[i].command, "block");
        const CBlock& expected = *(i < 2 ? blocks[100 + i] : blocks[502]);
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | flags[i]);
        s << expected;
        EXPECT_EQ(served[i].payload, std::vector<uint8_t>(s.begin(), s.end()));
    }
    // The complete form is the stored bytes.
    std::vector<uint8_t> raw;
    {
        LOCK(cs_main);
        ASSERT_TRUE(ReadRawBlockByIndex(raw, ChainActive().AtHeight(503),
                                        ActiveChainParams().MessageStart()));
    }
    EXPECT_EQ(served[2].payload, raw);
}

// A compact block is served as such only for the newest blocks; older ones
// go out whole, in the form the peer's compact version asks for.
TEST_F(ServingTest, CompactRequestsByDepth) {
    CDataStream cmpct(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    cmpct << uint8_t{0} << uint64_t{3};
    Deliver(peer, NetMsgType::SENDCMPCT, {cmpct.begin(), cmpct.end()});
    for (int depth : {6, 5, 0}) {
        SCOPED_TRACE(depth);
        const CBlock& block = *blocks[blocks.size() - 1 - depth];
        Deliver(peer, NetMsgType::GETDATA, InvPayload({CInv(INV_CMPCT_BLOCK, block.GetHash())}));
        const auto sent = TakeSent(peer);
        ASSERT_EQ(sent.size(), 1u);
        if (depth > 5) {
            ASSERT_EQ(sent[0].command, "block");
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            s << block;
            EXPECT_EQ(sent[0].payload, std::vector<uint8_t>(s.begin(), s.end()));
            continue;
        }
        ASSERT_EQ(sent[0].command, "cmpctblock");
        CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        CBlockHeaderAndShortTxIDs compact;
        s >> compact;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(compact.header.GetHash(), block.GetHash());
        EXPECT_EQ(compact.BlockTxCount(), block.vtx.size());
        EXPECT_TRUE(compact.mweb_block) << "version 3 takes the extension block";
    }
}

// A high-bandwidth peer that knows the parent gets a new block as
// "cmpctblock" as soon as its proof of work is checked, once.
TEST_F(ServingTest, HighBandwidthPeersGetNewBlocksAtOnce) {
    Listen();
    CDataStream cmpct(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    cmpct << uint8_t{1} << uint64_t{3};
    Deliver(peer, NetMsgType::SENDCMPCT, {cmpct.begin(), cmpct.end()});
    const CBlockIndex* known = chain->Tip();
    peerman->WithNodeState(peer->m_id,
                           [&](NodeState& s) REQUIRES(::cs_main) { s.m_best_known_block = known; });
    const auto block = chain->MineBlock();
    chain->SyncSignals();
    const auto sent = OfCommand(TakeSent(peer), NetMsgType::CMPCTBLOCK);
    ASSERT_EQ(sent.size(), 1u);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    CBlockHeaderAndShortTxIDs compact;
    s >> compact;
    EXPECT_EQ(compact.header.GetHash(), block->GetHash());
    // The sending pass does not announce it a second time.
    peerman->SendMessages(peer);
    const auto later = TakeSent(peer);
    EXPECT_TRUE(OfCommand(later, NetMsgType::CMPCTBLOCK).empty());
    EXPECT_TRUE(OfCommand(later, NetMsgType::INV).empty());
}

// A stored block that does not read back as its entry's is not served, in
// any encoding: the peer gets "notfound" for it, never bytes that are not
// the block, and the node runs on (no shutdown). Both an entry pointing at
// other bytes and the block's own transactions changed under its header.
TEST_F(ServingTest, StoredBlockThatDoesNotReadBackIsNotServed) {
    // Height 503 carries an extension block: its complete form is sent as
    // stored, which goes through the same checks.
    const CBlock& block = *blocks[502];
    const CBlockIndex* entry;
    fs::path file;
    size_t data_pos;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(503);
        file = BlockFilePathForPos(FlatFilePos(entry->nFile, 0));
        data_pos = entry->nDataPos;
    }
    ASSERT_EQ(entry->GetBlockHash(), block.GetHash());
    CDataStream stored(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    stored << block;
    // The coinbase's lock time: the last byte before the HogEx.
    CDataStream upto_hogex(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    upto_hogex << block.GetBlockHeader();
    PutCompactSize(upto_hogex, block.vtx.size());
    upto_hogex << *block.vtx[0];
    const long changed_at = static_cast<long>(data_pos + upto_hogex.size() - 1);
    const auto write_byte = [&](long at, unsigned char byte) {
        std::FILE* f = std::fopen(fs::PathToString(file).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(&byte, 1, 1, f), 1u);
        std::fclose(f);
    };
    std::vector<uint8_t> bytes;
    {
        std::FILE* f = std::fopen(fs::PathToString(file).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, changed_at, SEEK_SET), 0);
        bytes.resize(1);
        ASSERT_EQ(std::fread(bytes.data(), 1, 1, f), 1u);
        std::fclose(f);
    }
    const unsigned char original = bytes[0];

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> mend;
        const char* logged;
    };
    const Case cases[] = {
        {"the entry points past its record",
         [&] {
             LOCK(cs_main);
             const_cast<CBlockIndex*>(entry)->nDataPos += 7;
         },
         [&] {
             LOCK(cs_main);
             const_cast<CBlockIndex*>(entry)->nDataPos -= 7;
         },
         "the stored block is damaged: its record does not start with the network's magic"},
        {"a transaction changed under the header",
         [&] { write_byte(changed_at, static_cast<unsigned char>(original ^ 0x01)); },
         [&] { write_byte(changed_at, original); },
         "the stored block is damaged: its transactions do not match its merkle root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        LogCapture log;
        for (uint32_t type :
             {uint32_t{INV_BLOCK}, uint32_t{INV_WITNESS_BLOCK}, uint32_t{INV_MWEB_BLOCK}}) {
            SCOPED_TRACE(type);
            Deliver(peer, NetMsgType::GETDATA, InvPayload({CInv(type, block.GetHash())}));
            const std::vector<SentMessage> sent = TakeSent(peer);
            EXPECT_TRUE(OfCommand(sent, NetMsgType::BLOCK).empty());
            const auto notfound = OfCommand(sent, NetMsgType::NOTFOUND);
            ASSERT_EQ(notfound.size(), 1u);
            EXPECT_EQ(ReadInvs(notfound[0]), (std::vector<CInv>{CInv(type, block.GetHash())}));
        }
        EXPECT_NE(log.NewText().find("Not serving block " + block.GetHash().ToHex() +
                                     " to peer=" + std::to_string(peer->m_id) + ": " + c.logged),
                  std::string::npos)
            << log.NewText();
        EXPECT_FALSE(IsShutdownPending());
        c.mend();
    }
    // Mended, the block is served again.
    Deliver(peer, NetMsgType::GETDATA, InvPayload({CInv(INV_MWEB_BLOCK, block.GetHash())}));
    const auto served = OfCommand(TakeSent(peer), NetMsgType::BLOCK);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].payload, std::vector<uint8_t>(stored.begin(), stored.end()));
}

// A long chain is served 2,000 headers at a time.
TEST_F(ServingTest, GetHeadersAnswersAtMostTwoThousand) {
    const auto more = chain->MineBlocks(1600);
    blocks.insert(blocks.end(), more.begin(), more.end());
    Deliver(peer, NetMsgType::GETHEADERS, LocatorPayload(Locator(0), uint256()));
    const auto sent = OfCommand(TakeSent(peer), NetMsgType::HEADERS);
    ASSERT_EQ(sent.size(), 1u);
    const auto headers = ReadHeaders(sent[0]);
    ASSERT_EQ(headers.size(), 2000u);
    EXPECT_EQ(headers.back().GetHash(), blocks[1999]->GetHash());
}

// The sender of an invalid block is punished once validation has checked
// it.
TEST_F(ServingTest, InvalidBlockCostsItsSender) {
    Listen();
    BlockContents contents;
    contents.coinbase_bonus = 1;
    const auto bad = chain->MakeBlock(contents);
    Deliver(peer, NetMsgType::BLOCK, BlockPayload(*bad));
    EXPECT_EQ(Score(peer), 100);
    EXPECT_EQ(chain->Tip()->GetBlockHash(), blocks.back()->GetHash());
}

// A block whose extension block fails on connection costs its sender as
// any invalid block does, and the node goes on at once: another peer's
// block on the same parent connects, also the right copy of a block whose
// altered copy came first (same hash), and that peer pays nothing.
TEST_F(ServingTest, ExtensionBlocksRefusedOnConnectionCostOnlyTheirSender) {
    Listen();
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;
    chain->MineBlock(PegInContents(*chain, factory, 1, 40 * COIN, pegin));
    struct Case {
        const char* name;
        // The refused block and the valid one, both on the tip.
        std::function<std::pair<BlockRef, BlockRef>()> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"spends a coin no block made",
         [&] {
             BlockContents sibling;
             sibling.coinbase_tag = 5;
             return std::make_pair(SpendOfAMissingCoin(*chain, factory), chain->MakeBlock(sibling));
         },
         "mweb-connect-failed"},
        {"a copy with a made-up input",
         [&] {
             const BlockRef right = chain->MakeBlock();
             return std::make_pair(WithMadeUpInput(*right), right);
         },
         "mweb-connect-failed"},
        {"HogEx keeps a unit the kernels do not",
         [&] {
             const BlockRef right = chain->MakeBlock();
             return std::make_pair(KeepingAUnit(right), right);
         },
         "bad-txns-mweb-fee-mismatch"},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Named, not a structured binding: clang 14 cannot capture those.
        const std::pair<BlockRef, BlockRef> made = c.make();
        const BlockRef& bad = made.first;
        const BlockRef& good = made.second;
        const uint256 tip = chain->Tip()->GetBlockHash();
        {
            BlockCheckState state;
            LOCK(cs_main);
            EXPECT_FALSE(TestBlockValidity(state, ActiveChainParams(), *bad, ChainActive().Tip()));
            EXPECT_EQ(state.GetRejectReason(), c.reason);
        }
        CNode* sender = Outbound(++n);
        CNode* other = Outbound(++n);
        ASSERT_TRUE(EndsWithin(std::chrono::seconds(20), [&] {
            Deliver(sender, NetMsgType::BLOCK, BlockPayload(*bad));
        })) << "the node kept connecting the refused block";
        EXPECT_EQ(Score(sender), 100);
        EXPECT_EQ(chain->Tip()->GetBlockHash(), tip);

        Deliver(other, NetMsgType::BLOCK, BlockPayload(*good));
        EXPECT_EQ(Score(other), 0);
        EXPECT_EQ(chain->Tip()->GetBlockHash(), good->GetHash());
    }
}

// New tips go to each peer as it asked: headers, or an inv of the newest
// block; more than 8 queued blocks always by inv.
TEST_F(ServingTest, AnnouncementsFollowThePeersPreference) {
    struct Case {
        const char* name;
        bool prefers_headers;
        bool prefers_compact;
        int new_blocks;
        std::string command;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"headers, two blocks", true, false, 2, "headers", 2},
        {"inv peer, two blocks", false, false, 2, "inv", 1},
        {"headers, nine blocks", true, false, 9, "inv", 1},
        {"compact, one block", false, true, 1, "cmpctblock", 1},
        {"compact, two blocks", false, true, 2, "inv", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* p = HandshakenPeer();
        if (c.prefers_headers) Deliver(p, NetMsgType::SENDHEADERS);
        if (c.prefers_compact) {
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            s << uint8_t{1} << uint64_t{3};
            Deliver(p, NetMsgType::SENDCMPCT, {s.begin(), s.end()});
        }
        // The peer knows our tip.
        const CBlockIndex* known = chain->Tip();
        peerman->WithNodeState(
            p->m_id, [&](NodeState& s) REQUIRES(::cs_main) { s.m_best_known_block = known; });
        std::vector<uint256> fresh;
        for (int i = 0; i < c.new_blocks; ++i) fresh.push_back(chain->MineBlock()->GetHash());
        {
            LOCK(p->m_announce_mutex);
            p->m_headers_to_announce = fresh;
        }
        peerman->SendMessages(p);
        const auto sent = OfCommand(TakeSent(p), c.command);
        ASSERT_EQ(sent.size(), 1u);
        if (c.command == "headers") {
            const auto headers = ReadHeaders(sent[0]);
            ASSERT_EQ(headers.size(), c.entries);
            EXPECT_EQ(headers.back().GetHash(), fresh.back());
        } else if (c.command == "cmpctblock") {
            CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            CBlockHeaderAndShortTxIDs compact;
            s >> compact;
            EXPECT_EQ(compact.header.GetHash(), fresh.back());
        } else {
            EXPECT_EQ(ReadInvs(sent[0]), (std::vector<CInv>{CInv(INV_BLOCK, fresh.back())}));
        }
        LOCK(p->m_announce_mutex);
        EXPECT_TRUE(p->m_headers_to_announce.empty());
    }
}

}  // namespace
