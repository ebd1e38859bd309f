// The block, header and chain-count reports while another thread writes the
// entries' fields that validation changes under the main lock (status bits,
// transaction counts, extension header and amounts), as a block's data
// arriving, invalidateblock and reconsiderblock do. The answers must stay
// those of the unchanged entries; under ThreadSanitizer a report that read
// such a field without the lock is flagged.
#include <chain.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <lib/node_rpc_tables.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <validation.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::Failure;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// An entry's fields as they were before the writer started.
struct SavedEntry {
    CBlockIndex* entry;
    uint32_t status;
    uint32_t tx_count;
    uint32_t chain_tx_count;
    CAmount mweb_amount;
    mw::Header::CPtr mweb_header;
};

class EntryLockTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    EntryLockTest() : RpcTableCalls(m_context) {}
    static void SetUpTestSuite() { testlib::RegisterNodeRpcTablesOnce(); }
    void SetUp() override {
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_node.chainman = &g_chainman;
        m_node.mempool = std::make_unique<CTxMemPool>();
    }
    void TearDown() override {
        m_node.chainman = nullptr;
        m_node.mempool.reset();
        m_chain.reset();
    }

    // The result's JSON, or the failure's code and message.
    std::string Answer(const std::string& method, const std::string& params) {
        UniValue result;
        const Failure failure = testlib::FailureOfCall([&] { result = Call(method, params); });
        if (failure != Failure{}) return StringFormat("error %d %s", failure.code, failure.message);
        return result.write();
    }

    std::unique_ptr<testlib::RegtestFixture> m_chain;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

TEST_F(EntryLockTest, ReportsStayRightWhileAnotherThreadWritesTheEntries) {
    // Two blocks with extension headers above the one that activates them.
    m_chain->MineBlocks(434);
    CBlockIndex* tip = m_chain->Tip();
    CBlockIndex* entry = tip->pprev;
    const std::string hash = Quoted(entry->GetBlockHash().ToHex());
    const uint256 other_txid = m_chain->ActiveBlocks()[4]->vtx[0]->GetHash();
    // Nothing left for a flush to write from the entries while they are
    // being changed.
    m_chain->State().ForceFlushStateToDisk();

    const struct {
        const char* method;
        std::string params;
    } calls[] = {
        {"getblockheader", "[" + hash + "]"},
        {"getblock", "[" + hash + ", 1]"},
        {"getblock", "[" + hash + ", 2]"},
        {"getchaintxstats", "[5, " + hash + "]"},
        {"getchaintxstats", "[]"},
        {"getrawtransaction", "[" + Quoted(other_txid.ToHex()) + ", false, " + hash + "]"},
    };
    std::vector<std::string> expected;
    for (const auto& c : calls) expected.push_back(Answer(c.method, c.params));
    // The answers compared against are those of the entries' own fields.
    {
        LOCK(cs_main);
        const UniValue header = Call("getblockheader", "[" + hash + "]");
        ASSERT_TRUE(entry->mweb_header != nullptr);
        EXPECT_EQ(header["nTx"].get_int64(), entry->nTx);
        EXPECT_EQ(header["mweb_header"]["height"].get_int64(), entry->mweb_header->GetHeight());
        EXPECT_EQ(header["mweb_amount"].get_int64(), entry->mweb_amount);
        EXPECT_EQ(header["prev_mweb_amount"].get_int64(), entry->pprev->mweb_amount);
        const UniValue stats = Call("getchaintxstats", "[5, " + hash + "]");
        EXPECT_EQ(stats["txcount"].get_int64(), entry->nChainTx);
        EXPECT_EQ(stats["window_tx_count"].get_int64(),
                  entry->nChainTx - entry->GetAncestor(entry->nHeight - 5)->nChainTx);
    }
    EXPECT_EQ(expected[5],
              "error -5 No such transaction found in the provided block. Use "
              "gettransaction for wallet transactions.");

    std::unique_ptr<interfaces::Chain> chain = interfaces::CreateChainInterface(m_node);
    std::unique_ptr<interfaces::Node> node = interfaces::CreateNodeInterface(&m_node);
    std::atomic<double> tip_progress{-1.0};
    std::unique_ptr<interfaces::Handler> tips =
        node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip,
                                       double progress) { tip_progress = progress; });
    double expected_progress;
    {
        LOCK(cs_main);
        expected_progress = EstimateVerificationProgress(ActiveChainParams().TxStats(), tip);
    }
    ASSERT_GT(expected_progress, 0.0);
    const std::string first_dump = Answer("dumptxoutset", "[\"dump0.dat\"]");
    const std::string first_dump_bytes = ReadFile(GetDataDirectory(true) / "dump0.dat");
    ASSERT_FALSE(first_dump_bytes.empty()) << first_dump;

    // The window's ends, the entry, its parent and the tip (the dump's base):
    // failure bit flipped, counts and amounts written again, the extension
    // header replaced by an equal copy, so the previous one may be freed.
    std::vector<SavedEntry> saved;
    for (CBlockIndex* e : {entry->GetAncestor(entry->nHeight - 5), entry->pprev, entry, tip}) {
        saved.push_back({e, e->nStatus, e->nTx, e->nChainTx, e->mweb_amount, e->mweb_header});
    }
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        while (!stop) {
            {
                LOCK(cs_main);
                for (const SavedEntry& s : saved) {
                    CBlockIndex* e = s.entry;
                    e->nStatus ^= BLOCK_FAILED_VALID;
                    e->nTx = s.tx_count;
                    e->nChainTx = s.chain_tx_count;
                    e->mweb_amount = s.mweb_amount;
                    if (s.mweb_header) {
                        e->mweb_header = std::make_shared<const mw::Header>(*s.mweb_header);
                    }
                }
            }
            ++writes;
            std::this_thread::yield();
        }
    });
    while (writes == 0) std::this_thread::yield();

    const uint256 tip_hash = tip->GetBlockHash();
    for (int round = 0; round < 30; ++round) {
        for (size_t i = 0; i < std::size(calls); ++i) {
            EXPECT_EQ(Answer(calls[i].method, calls[i].params), expected[i])
                << calls[i].method << " " << calls[i].params << " round " << round;
        }
        EXPECT_EQ(chain->VerificationProgressOf(tip_hash), expected_progress);
        EXPECT_EQ(node->VerificationProgressEstimate(), expected_progress);
        // As invalidateblock emits it: without the main lock.
        g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, tip);
        EXPECT_EQ(tip_progress.load(), expected_progress);
        if (round % 10 == 9) {
            const std::string name = StringFormat("dump%d.dat", round);
            std::string answer = Answer("dumptxoutset", "[" + Quoted(name) + "]");
            EXPECT_EQ(ReadFile(GetDataDirectory(true) / name), first_dump_bytes) << name;
            const size_t at = answer.find(name);
            ASSERT_NE(at, std::string::npos) << answer;
            EXPECT_EQ(answer.replace(at, name.size(), "dump0.dat"), first_dump);
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(writes.load(), 1);

    LOCK(cs_main);
    for (const SavedEntry& s : saved) {
        s.entry->nStatus = s.status;
        s.entry->mweb_header = s.mweb_header;
    }
}

}  // namespace
