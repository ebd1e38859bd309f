// "getmwebutxos" over a regtest chain through activation: a peg-in of 300
// outputs (4,200 in the soak run, so that a request is served 4,096 of
// them), a transfer and a peg-out that spend some of them (one run of 8
// spent leaves makes a spent subtree), then single peg-ins. Each answer is
// decoded as a light client does and checked against the outputs the blocks
// left unspent at the requested block and against the output root of that
// block's "mwebheader"; the refusals follow the request rules; and the
// rewound views are shared with the leaf-set requests. A second chain of
// outputs with large extra data takes answers past the message limit.
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/mweb_utxos_client.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <merkleblock.h>
#include <mw/mw_chain_util.h>
#include <net_processing/peerman_test_util.h>
#include <net_processing/tip_fork.h>
#include <util/log_capture.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace testlib;

namespace {

constexpr int ACTIVATION_HEIGHT = 432;
constexpr int SMALL_PEGINS = 6;

// Each output costs a range proof made and checked: the full count only in
// the soak run.
uint64_t FirstPegInOutputs() { return std::getenv("TARNVALE_TEST_SOAK") ? 4200 : 300; }

struct MainNetworkAfterwards {
    ~MainNetworkAfterwards() { SelectNetwork("main"); }
};

// What the blocks say is unspent at one block: leaf number to output.
struct BlockOutputs {
    uint64_t num_leaves{0};
    std::map<uint64_t, Output> unspent;
};

std::vector<uint8_t> Request(const uint256& hash, uint64_t start, uint16_t count, uint8_t format) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << hash;
    PutCompactSize(s, start);
    s << count << format;
    return {s.begin(), s.end()};
}

// A suite's regtest chain, started one block before the first extension
// block, and a peer harness over it for each test.
class MwebChainSuite : public ::testing::Test {
protected:
    static void StartBeforeActivation() {
        s_after = std::make_unique<MainNetworkAfterwards>();
        s_node = std::make_unique<RegtestFixture>();
        s_node->MineBlocks(ACTIVATION_HEIGHT - 1);
    }
    static void StopChain() {
        s_node.reset();
        s_after.reset();
    }

    MwebChainSuite() {
        m_harness = std::make_unique<PeerHarness>(g_chainman, s_node->Pool(),
                                                  s_node->Tip()->GetBlockTime() + 1);
    }

    CNode* Peer(uint32_t permissions = PERM_NONE) {
        static int next = 1;
        const std::string ip = "1.1.2." + std::to_string(next++ % 250 + 1);
        return m_harness->HandshakenPeer(
            ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4(ip.c_str()), 9333),
            permissions);
    }

    std::vector<SentMessage> Ask(CNode* node, const std::vector<uint8_t>& payload) {
        m_harness->Deliver(node, NetMsgType::GETMWEBUTXOS, payload);
        return m_harness->TakeSent(node);
    }

    static inline std::unique_ptr<MainNetworkAfterwards> s_after;
    static inline std::unique_ptr<RegtestFixture> s_node;
    std::unique_ptr<PeerHarness> m_harness;
};

class MwebUtxos : public MwebChainSuite {
protected:
    static void SetUpTestSuite() {
        StartBeforeActivation();

        std::map<mw::Hash, mwtest::OwnedCoin> owned;
        auto mine = [&](const mwtest::BuiltMwebTx& built, CAmount pegin, CAmount mweb_fee) {
            for (const mwtest::OwnedCoin& coin : built.coins)
                owned.emplace(coin.output.GetOutputID(), coin);
            BlockContents contents;
            contents.mweb_txs = {built.tx};
            contents.coinbase_bonus = mweb_fee;
            if (pegin > 0) {
                const int height = s_node->Height() - ACTIVATION_HEIGHT + 2;
                const mw::Hash& kernel_id = built.tx->GetKernels().at(0).GetKernelID();
                contents.txs = {MakeTransactionRef(SpendMutable(
                    {s_node->CoinbaseOutput(height)},
                    {CTxOut(pegin, PegInScript(kernel_id)),
                     CTxOut(s_node->CoinbaseValue(height) - pegin - 1000, PaddedTrueScript())}))};
                contents.coinbase_bonus += 1000;
            }
            const std::shared_ptr<const CBlock> block = s_node->MineBlock(contents);
            Record(*block);
        };
        // Leaf numbers follow the block's output order.
        auto coin_at = [&](uint64_t leaf) {
            return owned.at(s_states.rbegin()->second.unspent.at(leaf).GetOutputID());
        };

        mwtest::MwebTxFactory factory;
        const uint64_t n = FirstPegInOutputs();
        const std::vector<uint64_t> values(n, 10000);
        mine(factory.PegIn(values, 1000), CAmount(n * 10000 + 1000), 1000);
        // A transfer spending leaves 5 to 7 and n - 200 into two outputs.
        std::vector<mwtest::OwnedCoin> spent = {coin_at(5), coin_at(6), coin_at(7),
                                                coin_at(n - 200)};
        mine(factory.Spend(spent, {15000, 24000}, 1000), 0, 1000);
        // A peg-out spending the eight leaves 8 to 15, with one change output.
        spent.clear();
        for (uint64_t leaf = 8; leaf < 16; ++leaf) spent.push_back(coin_at(leaf));
        const CScript script = PaddedTrueScript();
        mine(factory.Spend(spent, {30000}, 1000,
                           {PegOutCoin(49000, std::vector<uint8_t>(script.begin(), script.end()))}),
             0, 1000);
        for (int i = 0; i < SMALL_PEGINS; ++i) {
            mine(factory.PegIn({uint64_t(20000 + i)}, 1000), CAmount(20000 + i + 1000), 1000);
        }
        s_node->SyncSignals();
    }
    static void TearDownTestSuite() {
        StopChain();
        s_states.clear();
    }

    // Appends the block's outputs as the next leaves and removes what its
    // inputs spend.
    static void Record(const CBlock& block) {
        BlockOutputs state = s_states.empty() ? BlockOutputs{} : s_states.rbegin()->second;
        for (const Input& input : block.mweb_block->GetInputs()) {
            const auto it =
                std::find_if(state.unspent.begin(), state.unspent.end(), [&](const auto& entry) {
                    return entry.second.GetOutputID() == input.GetOutputID();
                });
            ASSERT_NE(it, state.unspent.end());
            state.unspent.erase(it);
        }
        for (const Output& output : block.mweb_block->GetOutputs()) {
            state.unspent.emplace(state.num_leaves++, output);
        }
        s_heights[block.GetHash()] = s_node->Height();
        s_states.emplace(s_node->Height(), std::move(state));
    }

    static uint256 HashAtDepth(int depth) {
        LOCK(cs_main);
        return s_node->Tip()->GetAncestor(s_node->Height() - depth)->GetBlockHash();
    }
    static const BlockOutputs& StateAtDepth(int depth) {
        return s_states.at(s_node->Height() - depth);
    }

    // The block's extension-block header as "mwebheader" carries it.
    mw::Header::CPtr HeaderFromPeer(CNode* node, const uint256& hash) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << std::vector<CInv>{CInv(INV_MWEB_HEADER, hash)};
        m_harness->Deliver(node, NetMsgType::GETDATA, {s.begin(), s.end()});
        const std::vector<SentMessage> sent = m_harness->TakeSent(node);
        if (sent.size() != 1 || sent[0].command != NetMsgType::MWEBHEADER) return nullptr;
        CDataStream in(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        FilteredBlockWithMweb answer;
        in >> answer;
        return answer.mweb_header;
    }

    // By height, from the first extension block on.
    static inline std::map<int, BlockOutputs> s_states;
    static inline std::map<uint256, int> s_heights;
};

TEST_F(MwebUtxos, EachFormatListsTheUnspentOutputsAndProvesTheOutputRoot) {
    struct Case {
        uint64_t start;
        uint16_t count;
    };
    // Starts unspent at every extension block that has them; the last three
    // run into the end of the tree.
    const uint64_t n = FirstPegInOutputs();
    const std::vector<Case> cases = {
        {0, 4096},     {0, 1},         {16, 100},  {n / 4, uint16_t(n / 2)},
        {n / 2, 3000}, {n - 10, 4096}, {n - 1, 2}, {n + 5, 100}};
    CNode* node = Peer();
    const int extension_blocks = s_node->Height() - ACTIVATION_HEIGHT + 1;
    for (int depth = 0; depth < extension_blocks; ++depth) {
        const uint256 hash = HashAtDepth(depth);
        const BlockOutputs& state = StateAtDepth(depth);
        const mw::Header::CPtr header = HeaderFromPeer(node, hash);
        ASSERT_NE(header, nullptr);
        ASSERT_EQ(header->GetNumTXOs(), state.num_leaves);
        for (const Case& c : cases) {
            if (c.start >= state.num_leaves) continue;
            SCOPED_TRACE(testing::Message()
                         << "depth " << depth << " start " << c.start << " count " << c.count);
            std::vector<uint64_t> expected;
            for (auto it = state.unspent.lower_bound(c.start);
                 it != state.unspent.end() && expected.size() < c.count; ++it) {
                expected.push_back(it->first);
            }
            ASSERT_EQ(expected.front(), c.start);
            std::vector<mw::Hash> proof_of_format_0;
            for (const uint8_t format :
                 {MWEB_UTXO_FORMAT_FULL, MWEB_UTXO_FORMAT_HASH_ONLY, MWEB_UTXO_FORMAT_COMPACT}) {
                SCOPED_TRACE(int(format));
                const std::vector<SentMessage> sent =
                    Ask(node, Request(hash, c.start, c.count, format));
                ASSERT_EQ(sent.size(), 1u);
                ASSERT_EQ(sent[0].command, NetMsgType::MWEBUTXOS);
                CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
                const DecodedMwebUtxos answer = ReadMwebUtxos(s);
                EXPECT_TRUE(s.empty());
                EXPECT_EQ(answer.block_hash, hash);
                EXPECT_EQ(answer.start_index, c.start);
                EXPECT_EQ(answer.output_format, format);
                ASSERT_EQ(answer.outputs.size(), expected.size());
                std::vector<std::pair<uint64_t, mw::Hash>> leaves;
                for (size_t i = 0; i < expected.size(); ++i) {
                    const MwebUtxoEntry& entry = answer.outputs[i];
                    const Output& listed = state.unspent.at(expected[i]);
                    ASSERT_EQ(entry.leaf_index, expected[i]);
                    ASSERT_EQ(entry.output_id, listed.GetOutputID());
                    if (format == MWEB_UTXO_FORMAT_FULL) {
                        ASSERT_TRUE(entry.output.has_value());
                        ASSERT_EQ(entry.output->Serialized(), listed.Serialized());
                    } else if (format == MWEB_UTXO_FORMAT_COMPACT) {
                        ASSERT_EQ(entry.range_proof_hash, listed.GetRangeProof()->GetHash());
                        ASSERT_EQ(entry.message.Serialized(),
                                  listed.GetOutputMessage().Serialized());
                    }
                    leaves.emplace_back(entry.leaf_index, entry.output_id);
                }
                // The light client's check: these outputs and hashes give the
                // header's root, with no hash to spare.
                EXPECT_EQ(OutputRootCheck::Root(header->GetNumTXOs(), leaves, answer.proof_hashes),
                          std::optional<mw::Hash>(header->GetOutputRoot()));
                if (format == MWEB_UTXO_FORMAT_FULL) {
                    proof_of_format_0 = answer.proof_hashes;
                } else {
                    EXPECT_EQ(answer.proof_hashes, proof_of_format_0);
                }
            }
        }
    }
    EXPECT_FALSE(node->m_disconnect);
}

TEST_F(MwebUtxos, NearTheEndFewerOutputsAndNoBaggedPeaks) {
    // n + 9 leaves: n outputs of the first peg-in, then 2 + 1 + 6 more, all
    // unspent. With n = 300 the mountains hold 256, 32, 16, 4 and 1 leaves;
    // with n = 4200, 4096, 64, 32, 16 and 1. From leaf n on, either way: two
    // hashes on the left within its mountain (300: 288..295 and 296..299)
    // or one (4200: 4192..4199) beside two or three peaks; a run to the last
    // leaf needs nothing bagged, one that stops before it has that leaf's
    // peak bagged.
    const uint64_t n = FirstPegInOutputs();
    const BlockOutputs& tip = StateAtDepth(0);
    ASSERT_EQ(tip.num_leaves, n + 9);
    CNode* node = Peer();
    const mw::Header::CPtr header = HeaderFromPeer(node, HashAtDepth(0));
    ASSERT_NE(header, nullptr);
    struct Case {
        uint64_t start;
        uint16_t count;
        size_t outputs;
        size_t proof_hashes;
    };
    const std::vector<Case> cases = {{n, 100, 9, 4}, {n, 8, 8, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<SentMessage> sent =
            Ask(node, Request(HashAtDepth(0), c.start, c.count, MWEB_UTXO_FORMAT_HASH_ONLY));
        ASSERT_EQ(sent.size(), 1u);
        CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        const DecodedMwebUtxos answer = ReadMwebUtxos(s);
        EXPECT_EQ(answer.outputs.size(), c.outputs);
        EXPECT_EQ(answer.proof_hashes.size(), c.proof_hashes);
        std::vector<std::pair<uint64_t, mw::Hash>> leaves;
        for (const MwebUtxoEntry& e : answer.outputs)
            leaves.emplace_back(e.leaf_index, e.output_id);
        EXPECT_EQ(OutputRootCheck::Root(tip.num_leaves, leaves, answer.proof_hashes),
                  std::optional<mw::Hash>(header->GetOutputRoot()));
    }
}

TEST_F(MwebUtxos, RefusalsByLimitsFormatSegmentDepthAndData) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t permissions;
        bool disconnect;
    };
    uint256 unknown;
    unknown.data()[0] = 9;
    const uint256 tip = HashAtDepth(0);
    const int extension_blocks = s_node->Height() - ACTIVATION_HEIGHT + 1;
    std::vector<uint8_t> too_large_start;
    {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << tip;
        PutCompactSize(s, 0x02000001);
        s << uint16_t{1} << uint8_t{0};
        too_large_start.assign(s.begin(), s.end());
    }
    const std::vector<Case> cases = {
        {"4097 outputs", Request(tip, 0, 4097, 0), PERM_NONE, true},
        {"4097 outputs, noban", Request(tip, 0, 4097, 0), PERM_NOBAN, false},
        {"format 3", Request(tip, 0, 10, 3), PERM_NONE, true},
        {"format 3, noban", Request(tip, 0, 10, 3), PERM_NOBAN, false},
        {"no outputs", Request(tip, 0, 0, 0), PERM_NONE, true},
        {"no outputs, noban", Request(tip, 0, 0, 0), PERM_NOBAN, true},
        {"start at the leaf count", Request(tip, FirstPegInOutputs() + 9, 10, 0), PERM_NONE, true},
        {"start far past the end", Request(tip, 1000000, 10, 0), PERM_NONE, true},
        {"start at a spent leaf", Request(tip, 5, 10, 1), PERM_NONE, true},
        {"start at a spent leaf, noban", Request(tip, 12, 10, 1), PERM_NOBAN, true},
        {"11 deep", Request(HashAtDepth(11), 0, 10, 0), PERM_NONE, true},
        {"11 deep, noban", Request(HashAtDepth(11), 0, 10, 0), PERM_NOBAN, false},
        {"before activation, within reach", Request(HashAtDepth(extension_blocks), 0, 10, 0),
         PERM_NONE, true},
        {"before activation, within reach, noban", Request(HashAtDepth(extension_blocks), 0, 10, 0),
         PERM_NOBAN, false},
        {"unknown block", Request(unknown, 0, 10, 0), PERM_NONE, false},
        {"start index above the size limit", too_large_start, PERM_NONE, false},
    };
    ASSERT_LE(extension_blocks, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = Peer(c.permissions);
        EXPECT_TRUE(Ask(node, c.payload).empty());
        EXPECT_EQ(node->m_disconnect, c.disconnect);
        EXPECT_EQ(m_harness->Score(node), 0);
    }
}

TEST_F(MwebUtxos, PrunedTipAndInitialDownloadRefuse) {
    CBlockIndex* tip = s_node->Tip();
    {
        LOCK(cs_main);
        tip->nStatus &= ~BLOCK_HAVE_DATA;
    }
    for (const uint32_t permissions : {uint32_t(PERM_NONE), uint32_t(PERM_NOBAN)}) {
        CNode* node = Peer(permissions);
        EXPECT_TRUE(Ask(node, Request(tip->GetBlockHash(), 0, 10, 0)).empty());
        EXPECT_EQ(node->m_disconnect, permissions == PERM_NONE);
    }
    {
        LOCK(cs_main);
        tip->nStatus |= BLOCK_HAVE_DATA;
    }

    // During initial download: only logged.
    s_node->State().m_finished_initial_download = false;
    g_importing = true;
    CNode* node = Peer();
    EXPECT_TRUE(Ask(node, Request(tip->GetBlockHash(), 0, 10, 0)).empty());
    EXPECT_FALSE(node->m_disconnect);
    g_importing = false;
    EXPECT_EQ(Ask(node, Request(tip->GetBlockHash(), 0, 10, 0)).size(), 1u);
}

TEST_F(MwebUtxos, AFailedRewindDisconnectsEvenNobanAndIsNotRetried) {
    // Without the tip's undo data no view reaches below the tip.
    CBlockIndex* tip = s_node->Tip();
    {
        LOCK(cs_main);
        tip->nStatus &= ~BLOCK_UNDO_STORED;
    }
    const uint64_t before = m_harness->peerman->MwebRewindCount();
    for (const uint32_t permissions : {uint32_t(PERM_NONE), uint32_t(PERM_NOBAN)}) {
        SCOPED_TRACE(permissions);
        CNode* node = Peer(permissions);
        EXPECT_TRUE(Ask(node, Request(HashAtDepth(1), 0, 10, 0)).empty());
        EXPECT_TRUE(node->m_disconnect);
        CNode* leaf_set_peer = Peer(permissions);
        m_harness->peerman->SendMwebLeafSet(*leaf_set_peer, HashAtDepth(1));
        EXPECT_TRUE(m_harness->TakeSent(leaf_set_peer).empty());
        EXPECT_TRUE(leaf_set_peer->m_disconnect);
    }
    EXPECT_EQ(m_harness->peerman->MwebRewindCount() - before, 1u);
    {
        LOCK(cs_main);
        tip->nStatus |= BLOCK_UNDO_STORED;
    }
    // The tip itself needs no undo data.
    EXPECT_EQ(Ask(Peer(), Request(HashAtDepth(0), 0, 10, 0)).size(), 1u);
}

TEST_F(MwebUtxos, RepeatsAndLeafSetsShareTheRewoundViews) {
    std::vector<CNode*> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(Peer());
    const int extension_blocks = s_node->Height() - ACTIVATION_HEIGHT + 1;
    const uint64_t before = m_harness->peerman->MwebRewindCount();
    // 1,000 requests of each kind; 40 starts at 9 blocks are more runs than
    // the manager keeps, so kept runs are dropped and read again.
    for (int round = 0; round < 125; ++round) {
        for (size_t p = 0; p < peers.size(); ++p) {
            CNode* peer = peers[p];
            const int depth = round % extension_blocks;
            const uint64_t start = 16 + (round * 8 + p) % 40;
            const std::vector<SentMessage> sent =
                Ask(peer, Request(HashAtDepth(depth), start, 64, round % 3));
            ASSERT_EQ(sent.size(), 1u);
            CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            const DecodedMwebUtxos answer = ReadMwebUtxos(s);
            ASSERT_EQ(answer.outputs.size(), 64u);
            ASSERT_EQ(answer.outputs.front().leaf_index, start);
            m_harness->peerman->SendMwebLeafSet(*peer, HashAtDepth(depth));
            ASSERT_EQ(m_harness->TakeSent(peer).size(), 1u);
        }
    }
    EXPECT_EQ(m_harness->peerman->MwebRewindCount() - before, uint64_t(extension_blocks));
    for (CNode* peer : peers) EXPECT_FALSE(peer->m_disconnect);
}

TEST_F(MwebUtxos, ABlockThatLeftTheActiveChainIsRefused) {
    CNode* node = Peer();
    const uint256 old_tip = HashAtDepth(0);
    ASSERT_EQ(Ask(node, Request(old_tip, 0, 10, 0)).size(), 1u);
    const TipFork fork(*s_node, 77);
    ASSERT_NE(HashAtDepth(1), old_tip);

    EXPECT_TRUE(Ask(node, Request(old_tip, 0, 10, 0)).empty());
    EXPECT_FALSE(node->m_disconnect);
    // The new tip's outputs: the old tip's peg-in is gone.
    const std::vector<SentMessage> sent =
        Ask(node, Request(HashAtDepth(0), FirstPegInOutputs(), 100, 1));
    ASSERT_EQ(sent.size(), 1u);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    EXPECT_EQ(ReadMwebUtxos(s).outputs.size(), 8u);
}

// ---------------------------------------------------------------------------
// Outputs with extra data: answers past the message limit and the bounds of
// the kept runs

// 100 outputs with 40,000 bytes of extra data each: about 4.09 MB in format
// 0, 2.05 MB for half of them.
constexpr int LARGE_OUTPUTS = 100;
constexpr size_t EXTRA_DATA_BYTES = 40000;

class MwebUtxosOfLargeOutputs : public MwebChainSuite {
protected:
    static void SetUpTestSuite() {
        StartBeforeActivation();
        mwtest::MwebTxFactory factory;
        const std::vector<uint64_t> values(LARGE_OUTPUTS, 10000);
        const mwtest::BuiltMwebTx built =
            factory.PegIn(values, 1000, std::vector<uint8_t>(EXTRA_DATA_BYTES, 0x5a));
        s_node->MineBlock(PegInContents(*s_node, 1, built));
        s_node->SyncSignals();
    }
    static void TearDownTestSuite() { StopChain(); }

    std::vector<SentMessage> AskAtTip(CNode* node, uint64_t start, uint16_t count, uint8_t format) {
        return Ask(node, Request(s_node->Tip()->GetBlockHash(), start, count, format));
    }
};

TEST_F(MwebUtxosOfLargeOutputs, AnAnswerPastTheMessageLimitIsNotSent) {
    struct Case {
        uint16_t count;
        uint8_t format;
        bool sent;
    };
    const Case cases[] = {
        {LARGE_OUTPUTS, MWEB_UTXO_FORMAT_FULL, false},
        // The range proof's hash saves too little to fit.
        {LARGE_OUTPUTS, MWEB_UTXO_FORMAT_COMPACT, false},
        {LARGE_OUTPUTS, MWEB_UTXO_FORMAT_HASH_ONLY, true},
        {LARGE_OUTPUTS / 2, MWEB_UTXO_FORMAT_FULL, true},
    };
    GetDebugLogger().EnableCategory(LogCategory::NET);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " in format " << int(c.format));
        CNode* node = Peer();
        LogCapture log;
        const std::vector<SentMessage> sent = AskAtTip(node, 0, c.count, c.format);
        const std::string text = log.NewText();
        // The peer asked within the rules.
        EXPECT_FALSE(node->m_disconnect);
        EXPECT_EQ(m_harness->Score(node), 0);
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            EXPECT_NE(
                text.find("-byte message limit, not sent to peer=" + std::to_string(node->m_id)),
                std::string::npos)
                << text;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_LE(sent[0].payload.size(), MAX_PROTOCOL_MESSAGE_LENGTH);
        CDataStream in(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        const DecodedMwebUtxos answer = ReadMwebUtxos(in);
        ASSERT_EQ(answer.outputs.size(), c.count);
        if (c.format == MWEB_UTXO_FORMAT_FULL) {
            EXPECT_EQ(answer.outputs[0].output->GetOutputMessage().GetExtraData().size(),
                      EXTRA_DATA_BYTES);
            EXPECT_GT(sent[0].payload.size(), 2000000u);
        }
    }
    GetDebugLogger().DisableCategory(LogCategory::NET);
}

TEST_F(MwebUtxosOfLargeOutputs, KeptRunsAreBoundedPerPeerAndInAll) {
    PeerManager& peerman = *m_harness->peerman;
    // The cache is the main lock's.
    auto kept_of = [&](NodeId id) {
        LOCK(cs_main);
        return peerman.MwebSegmentCacheBytesOf(id);
    };
    auto kept = [&] {
        LOCK(cs_main);
        return peerman.MwebSegmentCacheBytes();
    };
    // Runs of 50 (about 2.05 MB kept each) from successive starts: one
    // peer's share holds one of them.
    CNode* first = Peer();
    for (uint64_t start = 0; start < 4; ++start) {
        ASSERT_EQ(AskAtTip(first, start, 50, MWEB_UTXO_FORMAT_HASH_ONLY).size(), 1u);
        EXPECT_GT(kept_of(first->m_id), 2000000u);
        EXPECT_LE(kept_of(first->m_id), MAX_MWEB_SEGMENT_CACHE_BYTES_PER_PEER);
    }
    // A run past a peer's share is read for its answer and not kept.
    CNode* second = Peer();
    ASSERT_EQ(AskAtTip(second, 0, LARGE_OUTPUTS, MWEB_UTXO_FORMAT_HASH_ONLY).size(), 1u);
    EXPECT_EQ(kept_of(second->m_id), 0u);

    // Ten peers' runs are more than the whole cache keeps.
    std::vector<CNode*> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(Peer());
        ASSERT_EQ(AskAtTip(peers.back(), 10 + i, 50, MWEB_UTXO_FORMAT_HASH_ONLY).size(), 1u);
        EXPECT_LE(kept(), MAX_MWEB_SEGMENT_CACHE_BYTES);
    }
    EXPECT_GT(kept(), MAX_MWEB_SEGMENT_CACHE_BYTES - 2100000);
    uint64_t charged = kept_of(first->m_id);
    for (CNode* peer : peers) charged += kept_of(peer->m_id);
    EXPECT_EQ(charged, kept());
    // The newest run is kept and served again from the cache.
    EXPECT_GT(kept_of(peers.back()->m_id), 0u);
    const uint64_t before = kept();
    ASSERT_EQ(AskAtTip(first, 19, 50, MWEB_UTXO_FORMAT_FULL).size(), 1u);
    EXPECT_EQ(kept(), before);
}

// ---------------------------------------------------------------------------
// The writer alone

Output OutputWithFeatures(uint8_t features, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> proof(RangeProof::SIZE);
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = uint8_t(i * 7);
    std::vector<uint8_t> key(33, 0x02);
    return Output(Commitment(std::vector<uint8_t>(33, 0x08)), PublicKey(key), PublicKey(key),
                  OutputMessage(features, PublicKey(key), 0x5c, 0x1122334455667788ULL,
                                BigInt<16>(std::vector<uint8_t>(16, 0x33)), std::move(extra)),
                  std::make_shared<const RangeProof>(proof),
                  Signature(std::vector<uint8_t>(64, 0x44)));
}

TEST(MwebUtxosWriter, FeaturesDecideWhatFollowsTheFeaturesByte) {
    struct Case {
        uint8_t features;
        std::vector<uint8_t> extra;
        // Bytes between the features byte and the range proof (or its hash).
        size_t message_tail;
    };
    const std::vector<Case> cases = {
        {0x00, {}, 0},
        {0x01, {}, 33 + 1 + 8 + 16},
        {0x02, {1, 2, 3}, 1 + 3},
        {0x03, {9}, 33 + 1 + 8 + 16 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.features));
        const Output output = OutputWithFeatures(c.features, c.extra);
        const auto utxo = std::make_shared<const UTXO>(700, mmr::LeafIndex::ForLeaf(300), output);
        for (const uint8_t format : {MWEB_UTXO_FORMAT_FULL, MWEB_UTXO_FORMAT_COMPACT}) {
            MwebUtxosMessage message;
            message.block_hash.data()[0] = 1;
            message.start_index = 300;
            message.output_format = format;
            message.utxos = {{format, utxo}};
            message.proof_hashes = {mw::Hash(std::vector<uint8_t>(32, 0xee))};
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            WriteMwebUtxosMessage(s, message);
            const std::vector<uint8_t> bytes(s.begin(), s.end());
            // Hash, start 300 (3 bytes), format, count 1, leaf 300 (3 bytes),
            // then commitment and the two keys.
            const size_t features_at = 32 + 3 + 1 + 1 + 3 + 33 * 3;
            ASSERT_GT(bytes.size(), features_at);
            EXPECT_EQ(bytes[features_at], c.features);
            const size_t proof_at = features_at + 1 + c.message_tail;
            const mw::Hash& proof_hash = output.GetRangeProof()->GetHash();
            const std::vector<uint8_t> proof_field =
                format == MWEB_UTXO_FORMAT_FULL
                    ? output.GetRangeProof()->GetProofBytes()
                    : std::vector<uint8_t>(proof_hash.span().begin(), proof_hash.span().end());
            ASSERT_EQ(bytes.size(), proof_at + proof_field.size() + 64 + 1 + 32);
            EXPECT_TRUE(
                std::equal(proof_field.begin(), proof_field.end(), bytes.begin() + proof_at));

            CDataStream in(bytes, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            const DecodedMwebUtxos decoded = ReadMwebUtxos(in);
            ASSERT_EQ(decoded.outputs.size(), 1u);
            EXPECT_EQ(decoded.outputs[0].leaf_index, 300u);
            EXPECT_EQ(decoded.outputs[0].output_id, output.GetOutputID());
            EXPECT_EQ(decoded.proof_hashes, message.proof_hashes);
        }
    }
}

TEST(MwebUtxosWriter, AnUnsupportedEntryFormatIsAStreamError) {
    const auto utxo =
        std::make_shared<const UTXO>(1, mmr::LeafIndex::ForLeaf(0), OutputWithFeatures(1));
    for (const uint8_t format : {uint8_t{3}, uint8_t{0xff}}) {
        MwebUtxosMessage message;
        message.utxos = {{MWEB_UTXO_FORMAT_HASH_ONLY, utxo}, {format, utxo}};
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        try {
            WriteMwebUtxosMessage(s, message);
            ADD_FAILURE() << "no error";
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported MWEB UTXO serialization format"),
                      std::string::npos);
        }
    }
}

}  // namespace
