// Statistics of the unspent-output set over a real chain-state database:
// the counts, the size estimate, the two hash kinds with hashes built here
// byte by byte (OpenSSL's SHA-256), the 50-coin table that
// test/init/coinstats_hash.py computes independently, a set large enough
// that transactions fall across the walk's batches, the interruption point
// and unreadable records.
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/chainstate_stack.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <node/coinstats.h>
#include <openssl/sha.h>
#include <serialize.h>
#include <streams.h>
#include <txdb.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <validation.h>
#include <validation/chain_test_util.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint256 Sha256d(const Bytes& data) {
    unsigned char first[32];
    SHA256(data.data(), data.size(), first);
    uint256 out;
    SHA256(first, sizeof(first), out.data());
    return out;
}

void Append(Bytes& out, const unsigned char* bytes, size_t size) {
    out.insert(out.end(), bytes, bytes + size);
}
void Append(Bytes& out, const uint256& hash) { Append(out, hash.data(), hash.size()); }

uint256 Filled(unsigned char byte) {
    uint256 hash;
    std::memset(hash.data(), byte, hash.size());
    return hash;
}

uint256 FromStoredHex(const std::string& hex) {
    const std::vector<unsigned char> bytes = testlib::FromHex(hex);
    if (bytes.size() != 32) throw std::runtime_error("bad hash " + hex);
    uint256 hash;
    std::memcpy(hash.data(), bytes.data(), 32);
    return hash;
}

class CoinStats : public ::testing::Test {
protected:
    // The best block `best` at `height` in the index, and `coins` written
    // to the database.
    void Store(const uint256& best, int height,
               const std::vector<std::pair<COutPoint, Coin>>& coins) {
        LOCK(cs_main);
        g_chainman.m_blockman.EntryForHash(best)->nHeight = height;
        for (const auto& [outpoint, coin] : coins) {
            stack.tip->PutCoin(outpoint, Coin(coin), false);
        }
        stack.tip->SetBestBlock(best);
        ASSERT_TRUE(stack.tip->WriteToParent());
    }

    CoinSetStats Stats(CoinStatsHashKind kind = CoinStatsHashKind::HashSerialized) {
        CoinSetStats stats;
        EXPECT_TRUE(GetUTXOStats(stack.db.get(), stats, kind));
        return stats;
    }

    chaintest::GlobalChainGuard guard;
    ScratchDir dir;
    testlib::ChainStateStack stack{dir.Path()};
};

Coin CoinOf(CAmount amount, size_t script_bytes, int height, bool coinbase, bool pegout = false) {
    return Coin(CTxOut(amount, CScript::FromBytes(Bytes(script_bytes, 0x51))), height, coinbase,
                pegout);
}

TEST_F(CoinStats, EmptySetHashesTheBestBlockAlone) {
    const uint256 best = Filled(0x42);
    Store(best, 7, {});
    const CoinSetStats stats = Stats();
    EXPECT_EQ(stats.height, 7);
    EXPECT_EQ(stats.best_block, best);
    EXPECT_EQ(stats.transactions, 0u);
    EXPECT_EQ(stats.txouts, 0u);
    EXPECT_EQ(stats.coin_count, 0u);
    EXPECT_EQ(stats.bogosize, 0u);
    EXPECT_EQ(stats.total_amount, 0);
    Bytes data;
    Append(data, best);
    EXPECT_EQ(stats.hash_serialized, Sha256d(data));
}

TEST_F(CoinStats, OutputsOfOneTransactionFormOneGroup) {
    const uint256 best = Filled(0x42);
    const uint256 txid = Filled(0x17);
    // Written out of index order; peg-out flags play no part.
    Store(best, 3,
          {{COutPoint(txid, 2), CoinOf(7000, 3, 5, false, true)},
           {COutPoint(txid, 0), CoinOf(300, 100, 5, false)}});
    const CoinSetStats stats = Stats();
    EXPECT_EQ(stats.transactions, 1u);
    EXPECT_EQ(stats.txouts, 2u);
    EXPECT_EQ(stats.coin_count, 2u);
    EXPECT_EQ(stats.total_amount, 7300);
    // A 100-byte script adds 150, a 3-byte one 53.
    EXPECT_EQ(stats.bogosize, 150u + 53u);
    EXPECT_EQ(stats.disk_size, stack.db->ApproximateSize());

    Bytes data;
    Append(data, best);
    Append(data, txid);
    data.push_back(1);  // height 5 is not 0
    data.push_back(1);  // index 0 + 1
    data.push_back(100);
    data.insert(data.end(), 100, 0x51);
    // VarInt(300): 0x81 0x2c.
    data.push_back(0x81);
    data.push_back(0x2c);
    data.push_back(3);  // index 2 + 1
    data.push_back(3);
    data.insert(data.end(), 3, 0x51);
    // VarInt(7000) = 0xb5 0x58.
    data.push_back(0xb5);
    data.push_back(0x58);
    data.push_back(0);  // one trailing 0 for the group
    EXPECT_EQ(stats.hash_serialized, Sha256d(data));
}

TEST_F(CoinStats, SecondValueIsWhetherHeightAndFlagAreZero) {
    LOCK(cs_main);
    const struct {
        const char* name;
        int height;
        bool coinbase;
        unsigned char expected;
    } cases[] = {
        {"height 0", 0, false, 0},
        {"height 0 coinbase", 0, true, 1},
        {"height 1", 1, false, 1},
        {"height 300000, not the height", 300000, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir case_dir;
        testlib::ChainStateStack own(case_dir.Path());
        const uint256 best = Filled(0x33);
        const uint256 txid = Filled(0x44);
        g_chainman.m_blockman.EntryForHash(best);
        own.tip->PutCoin(COutPoint(txid, 0), CoinOf(1, 1, c.height, c.coinbase), false);
        // The second output's height never counts.
        own.tip->PutCoin(COutPoint(txid, 1), CoinOf(1, 1, 9, true), false);
        own.tip->SetBestBlock(best);
        ASSERT_TRUE(own.tip->WriteToParent());
        CoinSetStats stats;
        ASSERT_TRUE(GetUTXOStats(own.db.get(), stats, CoinStatsHashKind::HashSerialized));
        Bytes data;
        Append(data, best);
        Append(data, txid);
        data.push_back(c.expected);
        for (unsigned char index : {1, 2}) {
            data.push_back(index);
            data.push_back(1);
            data.push_back(0x51);
            data.push_back(1);
        }
        data.push_back(0);
        EXPECT_EQ(stats.hash_serialized, Sha256d(data));
    }
}

TEST_F(CoinStats, WithoutHashEverythingElseIsFilled) {
    const uint256 best = Filled(0x42);
    Store(best, 11,
          {{COutPoint(Filled(1), 0), CoinOf(5, 10, 2, true)},
           {COutPoint(Filled(2), 4), CoinOf(6, 20, 3, false)}});
    const CoinSetStats with = Stats();
    const CoinSetStats without = Stats(CoinStatsHashKind::None);
    EXPECT_TRUE(without.hash_serialized.IsNull());
    EXPECT_FALSE(with.hash_serialized.IsNull());
    EXPECT_EQ(without.height, 11);
    EXPECT_EQ(without.best_block, best);
    EXPECT_EQ(without.transactions, 2u);
    EXPECT_EQ(without.txouts, 2u);
    EXPECT_EQ(without.coin_count, 2u);
    EXPECT_EQ(without.total_amount, 11);
    EXPECT_EQ(without.bogosize, 130u);
    EXPECT_EQ(without.disk_size, with.disk_size);
    // The older names stand for the same kinds.
    EXPECT_EQ(CoinStatsHashKind::NO_HASH, CoinStatsHashKind::None);
    EXPECT_EQ(static_cast<int>(CoinStatsHashKind::SERIALIZED_HASH), 0);
}

TEST_F(CoinStats, HashOfTheFiftyCoinTable) {
    std::istringstream table(testlib::ReadDataFile("coinstats_coins.txt"));
    uint256 best;
    std::vector<std::pair<COutPoint, Coin>> coins;
    uint64_t transactions = 0, txouts = 0, bogosize = 0;
    CAmount total = 0;
    uint256 expected;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "best") {
            std::string hex;
            fields >> hex;
            best = FromStoredHex(hex);
        } else if (kind == "coin") {
            std::string txid, script;
            uint32_t index;
            int height, coinbase, pegout;
            CAmount amount;
            fields >> txid >> index >> height >> coinbase >> pegout >> amount >> script;
            const Bytes script_bytes = script == "-" ? Bytes() : testlib::FromHex(script);
            coins.emplace_back(COutPoint(FromStoredHex(txid), index),
                               Coin(CTxOut(amount, CScript::FromBytes(script_bytes)), height,
                                    coinbase != 0, pegout != 0));
        } else if (kind == "stats") {
            fields >> transactions >> txouts >> total >> bogosize;
        } else if (kind == "hash") {
            std::string hex;
            fields >> hex;
            expected = FromStoredHex(hex);
        }
    }
    ASSERT_EQ(coins.size(), 50u);
    Store(best, 1000, coins);
    const CoinSetStats stats = Stats();
    EXPECT_EQ(stats.transactions, transactions);
    EXPECT_EQ(stats.txouts, txouts);
    EXPECT_EQ(stats.coin_count, 50u);
    EXPECT_EQ(stats.total_amount, total);
    EXPECT_EQ(stats.bogosize, bogosize);
    EXPECT_EQ(stats.hash_serialized, expected);
}

TEST_F(CoinStats, InterruptionPointRunsBeforeEachRecord) {
    const uint256 best = Filled(0x42);
    Store(best, 1,
          {{COutPoint(Filled(1), 0), CoinOf(5, 10, 2, true)},
           {COutPoint(Filled(1), 1), CoinOf(5, 10, 2, true)},
           {COutPoint(Filled(2), 0), CoinOf(6, 20, 3, false)}});
    int calls = 0;
    CoinSetStats stats;
    ASSERT_TRUE(GetUTXOStats(stack.db.get(), stats, CoinStatsHashKind::None, [&] { ++calls; }));
    EXPECT_EQ(calls, 3);
    EXPECT_THROW(GetUTXOStats(stack.db.get(), stats, CoinStatsHashKind::None,
                              [] { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
}

TEST_F(CoinStats, UnreadableRecordFails) {
    LOCK(cs_main);
    // Each written after one good coin: the walk reads that one first and
    // then fails, never ending early as though the set were complete.
    const struct {
        const char* name;
        std::function<void(CDBBatch&)> write;
    } cases[] = {
        {"a value that ends inside its first number",
         [](CDBBatch& batch) { batch.Write(CoinKey(COutPoint(Filled(3), 0)), uint8_t{0x80}); }},
        // Only damage makes one; two of them summed past the range.
        {"a value past the money range",
         [](CDBBatch& batch) {
             const Coin past = CoinOf(MAX_MONEY + 1, 10, 2, false);
             batch.Write(CoinKey(COutPoint(Filled(3), 0)), AsCoinRecord(past));
         }},
        {"a coin key cut short after its prefix",
         [](CDBBatch& batch) {
             // The prefix, then two bytes where a transaction id belongs.
             batch.Write(std::make_pair(DB_COIN, uint16_t{0x0303}), uint8_t{0});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir case_dir;
        testlib::ChainStateStack own(case_dir.Path());
        const uint256 best = Filled(0x42);
        g_chainman.m_blockman.EntryForHash(best);
        own.tip->PutCoin(COutPoint(Filled(1), 0), CoinOf(5, 10, 2, true), false);
        own.tip->SetBestBlock(best);
        ASSERT_TRUE(own.tip->WriteToParent());
        CDBBatch batch(own.db->Store());
        c.write(batch);
        own.db->Store().WriteBatch(batch);

        LogCapture log;
        CoinSetStats stats;
        EXPECT_FALSE(GetUTXOStats(own.db.get(), stats, CoinStatsHashKind::HashSerialized));
        EXPECT_NE(log.NewText().find("ERROR: GetUTXOStats: unable to read value\n"),
                  std::string::npos);
        EXPECT_EQ(stats.coin_count, 1u);
    }
}

// A store whose best block the index does not hold (no flush reached it
// since it was wiped, the flush failing) describes no block: the walk says
// so and fails, where it once stopped the node on an assertion.
TEST_F(CoinStats, BestBlockOutsideTheIndexFails) {
    // A store never written has the null block as its best; a written one
    // names a block.
    for (const uint256& best : {uint256(), Filled(0x55)}) {
        SCOPED_TRACE(best.ToHex());
        ScratchDir case_dir;
        testlib::ChainStateStack own(case_dir.Path());
        if (!best.IsNull()) {
            own.tip->PutCoin(COutPoint(Filled(1), 0), CoinOf(5, 10, 2, true), false);
            own.tip->SetBestBlock(best);
            ASSERT_TRUE(own.tip->WriteToParent());
        }
        LogCapture log;
        CoinSetStats stats;
        EXPECT_FALSE(GetUTXOStats(own.db.get(), stats, CoinStatsHashKind::HashSerialized));
        EXPECT_NE(log.NewText().find("ERROR: GetUTXOStats: the coins database's best block " +
                                     best.ToHex() + " is not in the block index\n"),
                  std::string::npos)
            << log.NewText();
        EXPECT_EQ(stats.coin_count, 0u);
    }
}

// Enough coins for several of the batches the walk copies at a time, with
// transactions of up to seven outputs, so that some transaction's outputs
// fall into two batches; the hash against one built here coin by coin.
TEST_F(CoinStats, TransactionsAcrossBatchesCountOnce) {
    const uint256 best = Filled(0x42);
    struct Entry {
        uint256 txid;
        uint32_t index;
        Coin coin;
    };
    std::vector<Entry> entries;
    std::vector<std::pair<COutPoint, Coin>> coins;
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    size_t transactions = 0;
    while (entries.size() < 20000) {
        uint256 txid;
        for (size_t b = 0; b < txid.size(); ++b)
            txid.data()[b] = static_cast<unsigned char>(next());
        ++transactions;
        const uint32_t outputs = 1 + next() % 7;
        for (uint32_t n = 0; n < outputs; ++n) {
            // Gaps in the indexes, all below 128: one byte of key each.
            const uint32_t index = n * 3 + static_cast<uint32_t>(next() % 3);
            const Coin coin = CoinOf(static_cast<CAmount>(next() % 100000), next() % 40,
                                     static_cast<int>(next() % 3), next() % 2 == 0);
            entries.push_back({txid, index, coin});
            coins.emplace_back(COutPoint(txid, index), coin);
        }
    }
    Store(best, 5, coins);

    // The store's key order: transaction id bytes, then the index.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const int order = std::memcmp(a.txid.data(), b.txid.data(), a.txid.size());
        return order != 0 ? order < 0 : a.index < b.index;
    });
    Bytes data;
    Append(data, best);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool opens = i == 0 || entries[i - 1].txid != e.txid;
        if (opens) {
            if (i > 0) data.push_back(0);
            Append(data, e.txid);
            data.push_back(e.coin.nHeight * 2 + e.coin.fCoinBase != 0 ? 1 : 0);
        }
        data.push_back(static_cast<unsigned char>(e.index + 1));
        const CScript& script = e.coin.out.scriptPubKey;
        data.push_back(static_cast<unsigned char>(script.size()));
        Append(data, script.data(), script.size());
        CDataStream amount(SERIALIZE_TYPE_DISK, 0);
        PutVarInt(amount, static_cast<uint64_t>(e.coin.out.nValue));
        data.insert(data.end(), amount.begin(), amount.end());
    }
    data.push_back(0);

    const CoinSetStats stats = Stats();
    EXPECT_EQ(stats.coin_count, entries.size());
    EXPECT_EQ(stats.txouts, entries.size());
    EXPECT_EQ(stats.transactions, transactions);
    EXPECT_EQ(stats.hash_serialized, Sha256d(data));
    const CoinSetStats without = Stats(CoinStatsHashKind::None);
    EXPECT_EQ(without.transactions, transactions);
    EXPECT_EQ(without.total_amount, stats.total_amount);
}

}  // namespace
