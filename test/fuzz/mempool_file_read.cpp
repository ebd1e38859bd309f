// The "mempool.dat" reader over arbitrary bytes, against a chainstate with
// a header chain and a few spendable coins: it never fails but by its
// result, and whatever it loaded writes back to a file that loads again to
// the same deltas and transactions (but those a lowered fee keeps out).
#include <chainparams.h>
#include <fs.h>
#include <lib/block_factory.h>
#include <mempool_persist.h>
#include <scheduler.h>
#include <script/sigcache.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <validation/chain_test_util.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int64_t NOW = chaintest::TIME + 200 * 150;

struct Node {
    Node() {
        char pattern[] = "/tmp/fuzz_mempool_file_XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        SelectNetwork("regtest");
        gArgs.ForceOption("-datadir", fs::PathToString(dir));
        ClearDataDirectoryCache();
        GetSignatureCache().Resize(1 << 12);
        GetScriptExecutionCache().Resize(1 << 12);
        g_require_standard = false;
        SetMockTimeSeconds(NOW);
        // An accepted transaction is announced, as in the node; the queue is
        // run on this thread after each input.
        GlobalMainSignals().AttachScheduler(scheduler);
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(pool);
        chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", dir);
        chainstate.CreateCoinsCache(1 << 20);
        const std::vector<CBlockIndex*> chain =
            chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 151);
        chainstate.m_chain.SetTip(chain.back());
        for (uint32_t i = 0; i < 4; ++i) {
            chainstate.CoinsTip().PutCoin(
                testlib::FakeOutPoint(i, 0x66),
                Coin(CTxOut(COIN, testlib::PaddedTrueScript()), 1, false, false), false);
        }
        chainstate.CoinsTip().SetBestBlock(chain.back()->GetBlockHash());
    }
    CScheduler scheduler;
    CTxMemPool pool;
    fs::path dir;
};

Node& TheNode() {
    static Node* node = new Node();
    return *node;
}

// A delta that sums to zero is no delta: the file keeps none for a pooled
// transaction, so such an entry need not come back.
std::map<uint256, CAmount> NonZeroDeltas(const CTxMemPool& pool) REQUIRES(pool.m_pool_lock) {
    std::map<uint256, CAmount> deltas = pool.FeeDeltas();
    std::erase_if(deltas, [](const auto& entry) { return entry.second == 0; });
    return deltas;
}

void Reset(CTxMemPool& pool) {
    {
        LOCK(pool.m_pool_lock);
        pool.Clear();
    }
    GlobalMainSignals().DrainCallbackQueue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Node& node = TheNode();
    CTxMemPool pool;
    {
        std::ofstream out(MempoolFilePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (!LoadMempoolFromFile(pool)) {
        Reset(pool);
        return 0;
    }
    std::vector<uint256> txids = pool.ListTxids();
    std::map<uint256, CAmount> deltas;
    {
        LOCK(pool.m_pool_lock);
        deltas = NonZeroDeltas(pool);
    }
    assert(SaveMempoolToFile(pool));
    CTxMemPool again;
    assert(LoadMempoolFromFile(again));
    std::vector<uint256> reloaded = again.ListTxids();
    std::sort(txids.begin(), txids.end());
    std::sort(reloaded.begin(), reloaded.end());
    // The file's deltas apply after its transactions, the written file's
    // with each transaction: one that entered before a delta lowered its fee
    // may enter no more, nor then its descendants. Nothing else is lost and
    // nothing new comes in.
    assert(std::includes(txids.begin(), txids.end(), reloaded.begin(), reloaded.end()));
    if (reloaded != txids) {
        assert(std::any_of(deltas.begin(), deltas.end(),
                           [](const auto& entry) { return entry.second < 0; }));
    }
    {
        LOCK(again.m_pool_lock);
        assert(NonZeroDeltas(again) == deltas);
    }
    Reset(pool);
    Reset(again);
    (void)node;
    return 0;
}
