// "mempool.dat" against a real chainstate: the empty file's bytes, entry
// times, fee deltas and the unbroadcast set across a restart, the expiry
// boundary, files that load nothing or only part, a failed move into place,
// and "-persistmempool=0".
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/file_bytes.h>
#include <lib/policy_tx.h>
#include <mempool_persist.h>
#include <scheduler.h>
#include <script/sigcache.h>
#include <streams.h>
#include <txmempool.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using blockstoragetest::TIME;

// Value of each funded coin. A spend's fee is what it leaves unpaid, so paying FUNDING - 1000 from
// one coin gives a fee of 1000.
constexpr CAmount FUNDING = COIN;
// Mock time during the tests, 30000 seconds after TIME. Entry times are given as offsets back from
// it, so ages are exact.
const int64_t NOW = TIME + 200 * 150;

// Simulates a restart inside one process: a test fills and saves m_pool, then loads the file into
// m_restarted, while both pools work against the same global chainstate and its funded coins.
class MempoolFile : public blockstoragetest::BlockStorage {
protected:
    static void SetUpTestSuite() { blockstoragetest::SizeScriptCaches(); }
    void SetUp() override {
        BlockStorage::SetUp();
        // Attached before any transaction is accepted, so that notifications have a queue to go
        // to. TearDown undoes this in the reverse order.
        GlobalMainSignals().AttachScheduler(m_scheduler);
        g_require_standard = false;
        SetMockTimeSeconds(NOW);
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.GetActiveChainstate();
        // The cache is layered on the database, and CoinsTip below hands out that cache, so these
        // steps must keep their order.
        chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(1 << 20);
        const std::vector<CBlockIndex*> chain =
            chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 151);
        chainstate.m_chain.SetTip(chain.back());
        CCoinsViewCache& coins = chainstate.CoinsTip();
        // Four coins at height 1 go straight into the cache. The chain consists of headers only,
        // so no block has to contain the transactions that would create them.
        for (uint32_t i = 0; i < 4; ++i) {
            coins.PutCoin(Funding(i),
                          Coin(CTxOut(FUNDING, testlib::PaddedTrueScript()), 1, false, false),
                          false);
        }
        // The coins must name the same block as the active chain's tip set above, or the two would
        // describe different states.
        coins.SetBestBlock(chain.back()->GetBlockHash());
    }
    void TearDown() override {
        // Options, the standardness flag and mock time are global to the process; left changed,
        // they would leak into later tests.
        gArgs.ForceOption("-mempoolexpiry", "336");
        gArgs.ForceOption("-persistmempool", "1");
        g_require_standard = true;
        SetMockTimeSeconds(0);
        for (CTxMemPool* pool : {&m_pool, &m_restarted}) {
            LOCK(pool->m_pool_lock);
            pool->Clear();
        }
        // Queued callbacks are run before the scheduler is detached. Detaching has to happen here
        // because m_scheduler is destroyed with the fixture.
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        BlockStorage::TearDown();
    }

    static COutPoint Funding(uint32_t i) { return testlib::FakeOutPoint(i, 0x66); }
    static CTransactionRef Spend(const COutPoint& in, CAmount value) {
        return policytest::TxBuilder().Spend(in).Pay(value, testlib::PaddedTrueScript()).Build();
    }
    // Acceptance takes the entry time from the caller, which lets a test create old entries. A
    // parent must be accepted before its child. A failed ASSERT_TRUE leaves only this helper; the
    // calling test goes on.
    void Accept(CTxMemPool& pool, const CTransactionRef& tx, int64_t when) {
        LOCK(cs_main);
        TxCheckState state;
        ASSERT_TRUE(
            RunMempoolAcceptance(Chain(), pool, state, tx, when, nullptr, false, false, nullptr))
            << state.ToString();
    }
    static std::string FileBytes() {
        const std::vector<uint8_t> bytes = testlib::ReadFileBytes(MempoolFilePath());
        return std::string(bytes.begin(), bytes.end());
    }
    static void WriteFile(const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a test loads it.
        std::ofstream(MempoolFilePath(), std::ios::binary | std::ios::trunc) << bytes;
    }

    CScheduler m_scheduler;
    CTxMemPool m_restarted;
};

TEST_F(MempoolFile, AnEmptyPoolWritesEighteenBytes) {
    ASSERT_TRUE(SaveMempoolToFile(m_pool));
    // Eight bytes of version, low byte first, eight for the record count, and one each for the
    // empty delta map and the empty unbroadcast set: 8 + 8 + 1 + 1 = 18.
    EXPECT_EQ(FileBytes(), std::string("\x01", 1) + std::string(17, '\0'));
    EXPECT_FALSE(fs::exists(GetDataDirectory() / "mempool.dat.new"));
}

TEST_F(MempoolFile, EntryTimesDeltasAndUnbroadcastSurviveARestart) {
    const CTransactionRef parent = Spend(Funding(0), FUNDING - 1000);
    const CTransactionRef child = Spend(COutPoint(parent->GetHash(), 0), FUNDING - 3000);
    const CTransactionRef absent = Spend(Funding(1), FUNDING - 1000);
    Accept(m_pool, parent, NOW - 500);
    Accept(m_pool, child, NOW - 20);
    m_pool.PrioritiseTransaction(child->GetHash(), 700);
    // This transaction is in neither pool yet; its delta must be saved on its own, not as part of
    // a record.
    m_pool.PrioritiseTransaction(absent->GetHash(), -300);
    m_pool.MarkUnbroadcast(parent->GetHash());
    ASSERT_TRUE(SaveMempoolToFile(m_pool));

    LogCapture log;
    ASSERT_TRUE(LoadMempoolFromFile(m_restarted));
    // The child spends the parent's output, so it can only succeed if the parent is loaded first.
    EXPECT_NE(log.NewText().find("Imported mempool transactions from disk: 2 succeeded, 0 failed, "
                                 "0 expired, 0 already there, 1 waiting for initial broadcast"),
              std::string::npos);
    EXPECT_EQ(m_restarted.InfoFor(parent->GetHash()).time, NOW - 500);
    EXPECT_EQ(m_restarted.InfoFor(child->GetHash()).time, NOW - 20);
    EXPECT_EQ(m_restarted.InfoFor(child->GetHash()).fee_delta, 700);
    {
        LOCK(m_restarted.m_pool_lock);
        EXPECT_EQ(m_restarted.FeeDeltas(),
                  (std::map<uint256, CAmount>{{child->GetHash(), 700}, {absent->GetHash(), -300}}));
    }
    EXPECT_EQ(m_restarted.GetUnbroadcast(), std::set<uint256>{parent->GetHash()});

    // The delta of the absent transaction applies once it arrives.
    Accept(m_restarted, absent, NOW);
    EXPECT_EQ(m_restarted.InfoFor(absent->GetHash()).fee_delta, -300);
}

// The limit is given in hours, so 1 means 3600 seconds. An age of exactly 3600 expires and 3599
// does not.
TEST_F(MempoolFile, RecordsAtTheExpiryLimitExpire) {
    gArgs.ForceOption("-mempoolexpiry", "1");
    const CTransactionRef at_limit = Spend(Funding(0), FUNDING - 1000);
    const CTransactionRef just_inside = Spend(Funding(1), FUNDING - 1000);
    Accept(m_pool, at_limit, NOW - 3600);
    Accept(m_pool, just_inside, NOW - 3599);
    m_pool.MarkUnbroadcast(at_limit->GetHash());
    ASSERT_TRUE(SaveMempoolToFile(m_pool));

    LogCapture log;
    ASSERT_TRUE(LoadMempoolFromFile(m_restarted));
    // The waiting figure still counts the expired transaction's mark, although the pool does not
    // keep it.
    EXPECT_NE(log.NewText().find("1 succeeded, 0 failed, 1 expired, 0 already there, 1 waiting"),
              std::string::npos);
    EXPECT_FALSE(m_restarted.HasTx(at_limit->GetHash()));
    EXPECT_TRUE(m_restarted.HasTx(just_inside->GetHash()));
    // Its unbroadcast mark went with it.
    EXPECT_TRUE(m_restarted.GetUnbroadcast().empty());
}

TEST_F(MempoolFile, FilesThatLoadNothingOrPart) {
    const std::string version_two = std::string("\x02", 1) + std::string(17, '\0');
    // Version 1, no records, one delta for txid 11..11 of 5, and no
    // unbroadcast set: an older writer's file.
    std::string ends_after_deltas = std::string("\x01", 1) + std::string(15, '\0') + "\x01";
    // One delta is a 32-byte id followed by an 8-byte amount, low byte first.
    ends_after_deltas += std::string(32, '\x11') + std::string("\x05", 1) + std::string(7, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        bool loaded;
        // Text the load must log, or null when it must log nothing at all.
        const char* logged;
    };
    const Case cases[] = {
        {"another version", version_two, false, nullptr},
        {"ends after the deltas", ends_after_deltas, true,
         "0 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting for initial broadcast"},
        {"a record cut off",
         std::string("\x01", 1) + std::string(7, '\0') + "\x01" + std::string(7, '\0') + "\x02\x00",
         false, "Failed to deserialize mempool data on disk: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.bytes);
        LogCapture log;
        EXPECT_EQ(LoadMempoolFromFile(m_restarted), c.loaded);
        const std::string text = log.NewText();
        if (c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
    // All cases load into the same pool, so the delta from the second case must still be there
    // after the third one failed.
    LOCK(m_restarted.m_pool_lock);
    uint256 delta_id;
    std::fill(delta_id.begin(), delta_id.end(), 0x11);
    EXPECT_EQ(m_restarted.FeeDeltas().at(delta_id), 5);
}

TEST_F(MempoolFile, AFailedMoveIntoPlaceIsAFailure) {
    // A directory where the file should go: the rename cannot replace it.
    fs::create_directories(MempoolFilePath() / "occupied");
    LogCapture log;
    EXPECT_FALSE(SaveMempoolToFile(m_pool));
    EXPECT_NE(log.NewText().find("Failed to dump mempool: "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(MempoolFilePath()));
}

TEST_F(MempoolFile, PersistenceOffReadsNothingButEndsTheLoadStep) {
    Accept(m_pool, Spend(Funding(0), FUNDING - 1000), NOW);
    ASSERT_TRUE(SaveMempoolToFile(m_pool));
    struct Case {
        const char* setting;
        size_t loaded;
    };
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}}) {
        SCOPED_TRACE(c.setting);
        {
            LOCK(m_restarted.m_pool_lock);
            m_restarted.Clear();
        }
        // Reset for each case, so that the flag checked at the end can only come from this load
        // step.
        m_restarted.SetLoaded(false);
        gArgs.ForceOption("-persistmempool", c.setting);
        Chainstate restarted(m_restarted, g_chainman.m_blockman);
        restarted.LoadMempoolIfEnabled(gArgs);
        EXPECT_EQ(m_restarted.size(), c.loaded);
        // The step counts as finished even when persistence is off and the saved file was left
        // unread.
        EXPECT_TRUE(m_restarted.WasLoaded());
    }
}

}  // namespace
