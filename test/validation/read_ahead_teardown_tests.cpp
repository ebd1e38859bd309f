// A chainstate manager whose block index goes (the manager destroyed, or
// UnloadAll) while one of its chainstates' readers ahead is in the middle of
// a read: the reader holds that read's index entry and reads it again after
// the coins lookups (CheckBlock), so the readers stop first.
#include <block_read_ahead.h>
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <lib/regtest_fixture.h>
#include <mw/models/block/Header.h>
#include <txdb.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using testlib::RegtestFixture;
using namespace std::chrono_literals;

// A LevelDB environment that, once armed, holds the first file read from
// another thread than the arming one for HOLD, and tells whether an object
// the test watches still lived when the hold ended. Thread safety: every
// member may be called from any thread.
class HeldReadEnv : public leveldb::EnvWrapper {
public:
    static constexpr auto HOLD = 200ms;

    HeldReadEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    void Arm(std::weak_ptr<const void> watched) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        m_arming_thread = std::this_thread::get_id();
        m_watched = std::move(watched);
    }
    // Whether a read is held (or was) within `timeout`.
    bool WaitHeld(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_held; });
    }
    // Once the held read goes on: whether the watched object lived then.
    bool WatchedLivedThroughHold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_released; });
        return m_watched_lived;
    }

    leveldb::Status NewRandomAccessFile(const std::string& name,
                                        leveldb::RandomAccessFile** file) override {
        leveldb::Status status = target()->NewRandomAccessFile(name, file);
        if (status.ok()) *file = new File(*this, *file);
        return status;
    }

private:
    class File : public leveldb::RandomAccessFile {
    public:
        File(HeldReadEnv& env, leveldb::RandomAccessFile* inner) : m_env(env), m_inner(inner) {}
        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                             char* scratch) const override {
            m_env.MaybeHold();
            return m_inner->Read(offset, n, result, scratch);
        }

    private:
        HeldReadEnv& m_env;
        std::unique_ptr<leveldb::RandomAccessFile> m_inner;
    };

    void MaybeHold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_armed || std::this_thread::get_id() == m_arming_thread) return;
        m_armed = false;
        m_held = true;
        m_cv.notify_all();
        lock.unlock();
        std::this_thread::sleep_for(HOLD);
        lock.lock();
        m_watched_lived = !m_watched.expired();
        m_released = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed{false};
    std::thread::id m_arming_thread;
    std::weak_ptr<const void> m_watched;
    bool m_held{false};
    bool m_released{false};
    bool m_watched_lived{false};
};

uint256 NumberedTxid(int n) {
    uint256 txid;
    txid.data()[0] = static_cast<unsigned char>(n >> 8);
    txid.data()[1] = static_cast<unsigned char>(n);
    return txid;
}

TEST(ReadAheadTeardown, TheIndexOutlivesAReadUnderWay) {
    RegtestFixture node;
    node.MineBlocks(1);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    // Coins enough for several table blocks: the spent one sits in a middle
    // block, which nothing reads before the reader looks it up.
    constexpr int COINS = 2000;
    const COutPoint spent(NumberedTxid(COINS / 2), 0);
    testlib::BlockContents contents;
    contents.txs = {RegtestFixture::Spend({spent}, {1000})};
    const std::shared_ptr<const CBlock> block = node.MakeBlock(contents);
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(*block, node.Height() + 1, RegtestFixture::Params(), nullptr);
    }
    ASSERT_FALSE(pos.IsNull());

    enum class Ending { DESTROYED, UNLOADED };
    const struct {
        const char* name;
        Ending ending;
        // A verified snapshot beside: ListChainstates leaves the chainstate
        // built from blocks out.
        bool verified_snapshot;
    } cases[] = {
        {"manager destroyed", Ending::DESTROYED, false},
        {"manager destroyed, snapshot verified", Ending::DESTROYED, true},
        {"index unloaded", Ending::UNLOADED, false},
        {"index unloaded, snapshot verified", Ending::UNLOADED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        HeldReadEnv env;
        auto manager = std::make_unique<ChainstateManager>();
        Chainstate* chainstate = nullptr;
        {
            LOCK(cs_main);
            chainstate = &manager->CreateChainstate(node.Pool());
        }
        chainstate->OpenCoinsDatabase(1 << 20, false, true, "chainstate", dir.Path(), {}, &env);
        chainstate->CreateCoinsCache(1 << 20);
        {
            LOCK(cs_main);
            for (int n = 0; n < COINS; ++n) {
                chainstate->CoinsTip().PutCoin(
                    COutPoint(NumberedTxid(n), 0),
                    Coin(CTxOut(1000, CScript() << OP_TRUE), 1, false, false), false);
            }
            chainstate->CoinsTip().SetBestBlock(NumberedTxid(COINS));
            ASSERT_TRUE(chainstate->CoinsTip().WriteToParent());
        }
        // Reopened, the coins are in a table file with nothing of it cached.
        chainstate->OpenCoinsDatabase(1 << 20, false, false, "chainstate", dir.Path(), {}, &env);
        if (c.verified_snapshot) {
            LOCK(cs_main);
            manager->CreateChainstate(node.Pool(), NumberedTxid(COINS + 1));
            manager->m_snapshot_verified = true;
        }

        CBlockIndex* entry = nullptr;
        {
            LOCK(cs_main);
            entry = manager->m_blockman.EntryForHash(block->GetHash());
            // Held by the entry alone: it shows from the reader's thread
            // whether the entry still lives.
            entry->mweb_header = std::make_shared<const mw::Header>();
            env.Arm(entry->mweb_header);
        }
        BlockReadAhead& reader = chainstate->ReaderFor(*entry);
        const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &chainstate->CoinsDB());
        reader.Start(block->GetHash(), pos, params, &coins, InputsAheadRequest{&coins, nullptr, 0},
                     entry);
        ASSERT_TRUE(env.WaitHeld(10s)) << "the reader did not look the spent coin up";

        if (c.ending == Ending::DESTROYED) {
            manager.reset();
        } else {
            {
                LOCK(cs_main);
                manager->UnloadAll();
            }
            EXPECT_FALSE(reader.Holds(block->GetHash())) << "the read was not dropped";
            EXPECT_EQ(reader.Take(block->GetHash()), nullptr);
        }
        EXPECT_TRUE(env.WatchedLivedThroughHold()) << "the index went while the read was under way";
        manager.reset();
    }
}

}  // namespace
