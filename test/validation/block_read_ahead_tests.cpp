// The read-ahead of the next block to connect: the block read on its
// thread is handed over only for the hash it was started for, a newer
// start drops the older read, and a read that fails hands over nothing.
// Its lookups of the block's outputs in the coins database answer only
// while nothing wrote there, and connections that use them refuse and
// accept duplicate outputs exactly as without. Its reads of the spent coins
// and its signature checks ahead: what is read and listed, signatures
// stored only when they pass, which transactions count as verified (at
// once, or once the checks other threads run end), and connections with
// them refusing a double spend across blocks and a failing script as
// without.
#include <block_read_ahead.h>
#include <consensus/tx_verify.h>
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <protocol.h>
#include <script/sigcache.h>
#include <streams.h>
#include <txdb.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using testlib::RegtestFixture;

struct Stored {
    uint256 hash;
    FlatFilePos pos;
};

std::vector<Stored> StoredBlocks(RegtestFixture& node, int count) {
    std::vector<Stored> stored;
    for (const auto& block : node.MineBlocks(count)) {
        LOCK(cs_main);
        const CBlockIndex* entry = node.Lookup(block->GetHash());
        stored.push_back({block->GetHash(), FlatFilePos(entry->nFile, entry->nDataPos)});
    }
    return stored;
}

TEST(BlockReadAhead, HandsOverTheBlockItWasStartedFor) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 3);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    BlockReadAhead ahead;

    EXPECT_EQ(ahead.Take(stored[0].hash), nullptr) << "nothing started";
    EXPECT_FALSE(ahead.Holds(stored[0].hash));

    ahead.Start(stored[0].hash, stored[0].pos, params);
    EXPECT_TRUE(ahead.Holds(stored[0].hash));
    EXPECT_FALSE(ahead.Holds(stored[1].hash));
    EXPECT_EQ(ahead.Take(stored[1].hash), nullptr) << "another block";
    const std::shared_ptr<CBlock> block = ahead.Take(stored[0].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[0].hash);
    EXPECT_TRUE(block->fChecksPassed);
    CBlock read;
    ASSERT_TRUE(ReadBlockFromDiskAtPos(read, stored[0].pos, params));
    EXPECT_EQ(block->PowHash(), read.ComputePowHash());
    EXPECT_EQ(ahead.Take(stored[0].hash), nullptr) << "taken once";
    EXPECT_FALSE(ahead.Holds(stored[0].hash));

    // A newer start wins, also while the older read is under way.
    ahead.Start(stored[1].hash, stored[1].pos, params);
    ahead.Start(stored[2].hash, stored[2].pos, params);
    EXPECT_FALSE(ahead.Holds(stored[1].hash));
    EXPECT_EQ(ahead.Take(stored[1].hash), nullptr);
    const std::shared_ptr<CBlock> newer = ahead.Take(stored[2].hash);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->GetHash(), stored[2].hash);
}

TEST(BlockReadAhead, AFailedReadHandsOverNothing) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 2);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    struct Case {
        const char* name;
        uint256 hash;
        FlatFilePos pos;
    };
    const std::vector<Case> cases = {
        {"another block at the position", stored[1].hash, stored[0].pos},
        {"inside a record", stored[0].hash,
         FlatFilePos(stored[0].pos.nFile, stored[0].pos.nPos + 1)},
        {"a missing file", stored[0].hash,
         FlatFilePos(stored[0].pos.nFile + 7, stored[0].pos.nPos)},
    };
    BlockReadAhead ahead;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ahead.Start(c.hash, c.pos, params);
        EXPECT_EQ(ahead.Take(c.hash), nullptr);
    }
    // A sound read afterwards still works.
    ahead.Start(stored[1].hash, stored[1].pos, params);
    const std::shared_ptr<CBlock> block = ahead.Take(stored[1].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[1].hash);
}

// A block that fails the context-free checks is handed over unmarked, so
// that its connection finds the failure again: here a mutated copy (the
// last transaction repeated, same header and hash) stored beside the
// original.
TEST(BlockReadAhead, AFailingBlockIsHandedOverUnchecked) {
    RegtestFixture node;
    node.MineBlocks(COINBASE_MATURITY + 1);
    const std::shared_ptr<const CBlock> block =
        node.MineBlock({RegtestFixture::Spend({node.CoinbaseOutput(1)}, {1}),
                        RegtestFixture::Spend({node.CoinbaseOutput(2)}, {1})});
    CBlock mutated = *block;
    mutated.vtx.push_back(mutated.vtx.back());
    mutated.fChecksPassed = false;
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(mutated, node.Height(), RegtestFixture::Params(), nullptr);
    }
    ASSERT_FALSE(pos.IsNull());
    BlockReadAhead ahead;
    ahead.Start(block->GetHash(), pos, RegtestFixture::Params().GetConsensus());
    const std::shared_ptr<CBlock> read = ahead.Take(block->GetHash());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->vtx.size(), mutated.vtx.size());
    EXPECT_FALSE(read->fChecksPassed);
    BlockCheckState state;
    EXPECT_FALSE(CheckBlock(*read, state, RegtestFixture::Params().GetConsensus()));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-duplicate");
}

// Stopped with a read under way, it waits for the read and drops it; a
// later start reads again on a new thread. The destructor stops too.
TEST(BlockReadAhead, StopsWithAReadUnderWayAndStartsAgain) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 1);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    auto ahead = std::make_unique<BlockReadAhead>();
    ahead->Start(stored[0].hash, stored[0].pos, params);
    ahead->Stop();
    EXPECT_EQ(ahead->Take(stored[0].hash), nullptr);
    ahead->Start(stored[0].hash, stored[0].pos, params);
    const std::shared_ptr<CBlock> block = ahead->Take(stored[0].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[0].hash);
    ahead->Start(stored[0].hash, stored[0].pos, params);
    ahead.reset();
}

// The outputs of a block that was stored but never connected are nowhere
// in the coins database: the answer names the write generation it held
// then. Once a connected block's coins are written there, its outputs are
// found and no answer is given.
TEST(BlockReadAhead, LooksTheOutputsUpInTheCoinsDatabase) {
    RegtestFixture node;
    node.MineBlocks(3);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    const std::shared_ptr<const CBlock> unconnected = node.MakeBlock();
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(*unconnected, node.Height() + 1, RegtestFixture::Params(), nullptr);
    }
    ASSERT_FALSE(pos.IsNull());
    node.State().ForceFlushStateToDisk();
    const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
    const uint64_t generation = coins.WriteGeneration();
    EXPECT_EQ(generation % 2, 0u) << "no write under way";
    EXPECT_GT(generation, 0u) << "the flush wrote";

    BlockReadAhead ahead;
    std::optional<uint64_t> unstored_at;
    ahead.Start(unconnected->GetHash(), pos, params, &coins);
    ASSERT_NE(ahead.Take(unconnected->GetHash(), &unstored_at), nullptr);
    ASSERT_TRUE(unstored_at.has_value());
    EXPECT_EQ(*unstored_at, generation);

    const std::vector<Stored> connected = StoredBlocks(node, 1);
    node.State().ForceFlushStateToDisk();
    EXPECT_EQ(coins.WriteGeneration(), generation + 2) << "one write, marked at start and end";
    ahead.Start(connected[0].hash, connected[0].pos, params, &coins);
    ASSERT_NE(ahead.Take(connected[0].hash, &unstored_at), nullptr);
    EXPECT_FALSE(unstored_at.has_value()) << "its coinbase output is stored";

    // Without the database nothing is looked up.
    unstored_at = 0;
    ahead.Start(unconnected->GetHash(), pos, params);
    ASSERT_NE(ahead.Take(unconnected->GetHash(), &unstored_at), nullptr);
    EXPECT_FALSE(unstored_at.has_value());
}

testlib::BlockContents WithTxs(std::vector<CTransactionRef> txs) {
    testlib::BlockContents contents;
    contents.txs = std::move(txs);
    return contents;
}

// Stores `block` (accepted, not connected), with the clock at its time.
bool Store(RegtestFixture& node, const std::shared_ptr<const CBlock>& block) {
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), block->nTime));
    LOCK(cs_main);
    BlockCheckState state;
    return node.State().AcceptBlock(block, state, RegtestFixture::Params(), nullptr, true, nullptr,
                                    nullptr);
}

// Activates the stored blocks; then `block` is the tip when it `connects`,
// else it is marked failed and the tip is the block `before` it.
void ActivateExpecting(RegtestFixture& node, const CBlock& block, const CBlock& before,
                       bool connects) {
    BlockCheckState state;
    ASSERT_TRUE(node.State().ActivateBestChain(state, RegtestFixture::Params()));
    LOCK(cs_main);
    const CBlockIndex* entry = node.Lookup(block.GetHash());
    ASSERT_NE(entry, nullptr);
    if (connects) {
        EXPECT_EQ(node.Tip(), entry);
    } else {
        EXPECT_EQ(node.Tip()->GetBlockHash(), before.GetHash());
        EXPECT_TRUE(entry->nStatus & BLOCK_FAILED_VALID);
    }
}

// A signed spend of `prevouts` (each worth `amount`) into `value` to
// `signer`'s script, with the signature cache entry each input's check
// makes (`cache_entry`: the first).
struct SignedSpend {
    CTransactionRef tx;
    uint256 cache_entry;
    std::vector<uint256> cache_entries;
};

SignedSpend SignedSpendOf(const testlib::P2wpkhKey& signer, const std::vector<COutPoint>& prevouts,
                          CAmount amount, CAmount value) {
    CMutableTransaction mtx =
        testlib::SpendMutable(prevouts, {CTxOut(value, signer.script_pubkey)});
    TxSighashCache cache;
    cache.Init(mtx, std::vector<CTxOut>(prevouts.size(), CTxOut(amount, signer.script_pubkey)));
    SignedSpend spend;
    for (uint32_t i = 0; i < prevouts.size(); ++i) {
        signer.SignInput(mtx, i, amount, cache);
        const uint256 digest =
            ComputeSignatureHash(signer.code, mtx, i, 1, amount, SigVersion::WITNESS_V0, &cache);
        const std::vector<unsigned char>& sig = mtx.vin[i].witness.stack[0];
        const std::vector<unsigned char> body(sig.begin(), sig.end() - 1);
        spend.cache_entries.push_back(GetSignatureCache().ComputeEcdsaEntry(
            digest, CPubKey(std::span<const unsigned char>(signer.pub_bytes)), body));
    }
    spend.cache_entry = spend.cache_entries[0];
    spend.tx = MakeTransactionRef(std::move(mtx));
    return spend;
}

SignedSpend SignedSpendOf(const testlib::P2wpkhKey& signer, const COutPoint& prevout,
                          CAmount amount, CAmount value) {
    return SignedSpendOf(signer, std::vector<COutPoint>{prevout}, amount, value);
}

// The checks listed are those of transactions whose every spent output is
// known, from the coins read or the block's earlier transactions; running
// them stores the signatures that pass of transactions with more inputs
// than one (the block's own checks may meet part of those; a single
// input's check is used whole, from its outcome), and nothing decides on a
// wrong spent output (its check fails and stores nothing).
TEST(SignatureChecksAhead, ChecksWhatItKnowsAndStoresOnlyPassingSignatures) {
    GetSignatureCache().Resize(size_t{1} << 10);
    const testlib::P2wpkhKey signer(9);
    const COutPoint read_coin = testlib::FakeOutPoint(1);
    const COutPoint missing = testlib::FakeOutPoint(2);
    const COutPoint wrong_amount = testlib::FakeOutPoint(3);
    const SignedSpend from_read = SignedSpendOf(signer, read_coin, 50000, 40000);
    const SignedSpend from_block =
        SignedSpendOf(signer, COutPoint(from_read.tx->GetHash(), 0), 40000, 30000);
    const SignedSpend from_missing = SignedSpendOf(signer, missing, 50000, 40000);
    const SignedSpend misvalued = SignedSpendOf(signer, wrong_amount, 30000, 20000);
    const std::vector<COutPoint> pair = {testlib::FakeOutPoint(4), testlib::FakeOutPoint(5)};
    const SignedSpend two_inputs = SignedSpendOf(signer, pair, 20000, 30000);

    CoinsReadAhead read;
    read.emplace(read_coin, Coin(CTxOut(50000, signer.script_pubkey), 5, false, false));
    read.emplace(wrong_amount, Coin(CTxOut(31000, signer.script_pubkey), 5, false, false));
    for (const COutPoint& prevout : pair) {
        read.emplace(prevout, Coin(CTxOut(20000, signer.script_pubkey), 5, false, false));
    }
    CBlock block;
    block.vtx = {testlib::CoinbaseTx(10), from_read.tx, from_block.tx, from_missing.tx,
                 misvalued.tx, two_inputs.tx};

    constexpr uint32_t FLAGS = testlib::P2wpkhSpends::FLAGS;
    SignatureChecksAhead ahead(block, FLAGS, read);
    EXPECT_EQ(ahead.Size(), 5u) << "the spend of a coin not read is left out";
    for (const SignedSpend* spend : {&from_read, &from_block, &misvalued, &two_inputs}) {
        for (const uint256& entry : spend->cache_entries) {
            EXPECT_FALSE(GetSignatureCache().Lookup(entry, false));
        }
    }
    EXPECT_FALSE(ahead.Verified(1, from_read.tx, FLAGS)) << "nothing ran yet";
    EXPECT_FALSE(ahead.AllStarted(1, from_read.tx, FLAGS)) << "nothing started yet";
    EXPECT_FALSE(ahead.Await(1, from_read.tx, FLAGS, std::chrono::seconds(10)))
        << "a check not started is not waited for";
    size_t ran = 0;
    while (ahead.RunOne()) ++ran;
    EXPECT_EQ(ran, 5u);
    EXPECT_EQ(ahead.Started(), 5u);
    EXPECT_FALSE(GetSignatureCache().Lookup(from_read.cache_entry, false));
    EXPECT_FALSE(GetSignatureCache().Lookup(from_block.cache_entry, false));
    EXPECT_FALSE(GetSignatureCache().Lookup(misvalued.cache_entry, false));
    EXPECT_FALSE(GetSignatureCache().Lookup(from_missing.cache_entry, false));
    EXPECT_TRUE(GetSignatureCache().Lookup(two_inputs.cache_entries[0], false));
    EXPECT_TRUE(GetSignatureCache().Lookup(two_inputs.cache_entries[1], false));

    // Only a transaction whose every check passed, asked for at its place
    // and under the flags it was checked with, counts as verified.
    const struct {
        const char* name;
        size_t position;
        CTransactionRef tx;
        uint32_t flags;
        bool verified;
        // Its checks are listed (and, all run, started).
        bool listed;
    } asked[] = {
        {"spends a coin read", 1, from_read.tx, FLAGS, true, true},
        {"spends the block's own output", 2, from_block.tx, FLAGS, true, true},
        {"its coin was not read", 3, from_missing.tx, FLAGS, false, false},
        {"its check failed", 4, misvalued.tx, FLAGS, false, true},
        {"two inputs", 5, two_inputs.tx, FLAGS, true, true},
        {"the coinbase", 0, block.vtx[0], FLAGS, false, false},
        {"other flags", 1, from_read.tx, FLAGS & ~SCRIPT_VERIFY_WITNESS, false, false},
        {"another place", 2, from_read.tx, FLAGS, false, false},
        {"past the block", 6, from_read.tx, FLAGS, false, false},
        {"an equal copy", 1, std::make_shared<const CTransaction>(*from_read.tx), FLAGS, false,
         false},
    };
    for (const auto& a : asked) {
        EXPECT_EQ(ahead.Verified(a.position, a.tx, a.flags), a.verified) << a.name;
        // Every listed check ran: the wait answers at once, as Verified.
        EXPECT_EQ(ahead.Await(a.position, a.tx, a.flags, std::chrono::seconds(10)), a.verified)
            << a.name;
        EXPECT_EQ(ahead.AllStarted(a.position, a.tx, a.flags), a.listed) << a.name;
    }

    SignatureChecksAhead cancelled(block, FLAGS, read);
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.RunOne());
    EXPECT_EQ(cancelled.Started(), 0u);
    EXPECT_FALSE(cancelled.Verified(1, from_read.tx, FLAGS));
}

// The wait for checks that other threads run: a transaction whose checks
// have all started is answered once they end, passed or failed, and one
// whose checks never start is answered at once, whatever the limit.
TEST(SignatureChecksAhead, AwaitAnswersOnceTheStartedChecksEnd) {
    GetSignatureCache().Resize(size_t{1} << 10);
    const testlib::P2wpkhKey signer(11);
    CoinsReadAhead read;
    CBlock block;
    block.vtx = {testlib::CoinbaseTx(10)};
    // Many passing spends, then one whose spent amount is wrong.
    constexpr int SPENDS = 40;
    for (int i = 0; i < SPENDS; ++i) {
        const COutPoint prevout = testlib::FakeOutPoint(100 + i);
        const bool misvalued = i == SPENDS - 1;
        read.emplace(prevout, Coin(CTxOut(misvalued ? 51000 : 50000, signer.script_pubkey), 5,
                                   false, false));
        block.vtx.push_back(SignedSpendOf(signer, prevout, 50000, 40000).tx);
    }
    constexpr uint32_t FLAGS = testlib::P2wpkhSpends::FLAGS;
    for (int round = 0; round < 3; ++round) {
        SignatureChecksAhead ahead(block, FLAGS, read);
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; ++t) {
            workers.emplace_back([&ahead] {
                while (ahead.RunOne()) {
                }
            });
        }
        // Spins until the last check has started, then waits for it.
        while (!ahead.AllStarted(SPENDS, block.vtx[SPENDS], FLAGS)) std::this_thread::yield();
        for (int position = 1; position <= SPENDS; ++position) {
            EXPECT_TRUE(ahead.AllStarted(position, block.vtx[position], FLAGS));
            EXPECT_EQ(ahead.Await(position, block.vtx[position], FLAGS, std::chrono::seconds(30)),
                      position != SPENDS)
                << "round " << round << ", position " << position;
        }
        for (auto& worker : workers) worker.join();
    }

    // Cancelled before any started: nothing is waited for.
    SignatureChecksAhead cancelled(block, FLAGS, read);
    cancelled.Cancel();
    EXPECT_FALSE(cancelled.RunOne());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cancelled.Await(1, block.vtx[1], FLAGS, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A spend of `prevout` (worth `amount`) whose one check verifies the same
// signature `checks` times: a version 0 witness script of that many
// signature checks of `signer`'s key, each given the one signature.
CTransactionRef SlowSpendOf(const testlib::P2wpkhKey& signer, const COutPoint& prevout,
                            CAmount amount, int checks, CTxOut* spent) {
    CScript script;
    for (int i = 0; i < checks; ++i) {
        script.PushBytes(signer.pub_bytes);
        script << (i + 1 < checks ? OP_CHECKSIGVERIFY : OP_CHECKSIG);
    }
    unsigned char hash[32];
    Sha256Hasher().Update(script.data(), script.size()).Finish(hash);
    CScript script_pubkey;
    script_pubkey << OP_0;
    script_pubkey.PushBytes(std::vector<unsigned char>(hash, hash + 32));
    *spent = CTxOut(amount, script_pubkey);
    CMutableTransaction mtx =
        testlib::SpendMutable({prevout}, {CTxOut(amount - 1000, signer.script_pubkey)});
    TxSighashCache cache;
    cache.Init(mtx, {*spent});
    const uint256 digest =
        ComputeSignatureHash(script, mtx, 0, 1, amount, SigVersion::WITNESS_V0, &cache);
    std::vector<unsigned char> sig;
    if (!signer.key.SignEcdsa(digest, sig)) throw std::runtime_error("signing failed");
    sig.push_back(1);
    mtx.vin[0].witness.stack.assign(static_cast<size_t>(checks), sig);
    mtx.vin[0].witness.stack.emplace_back(script.begin(), script.end());
    return MakeTransactionRef(std::move(mtx));
}

// A check that still runs long after it started has lost its core: the
// wait for it counts from its start, so a caller that comes later is not
// kept waiting (it runs the check itself). Timed in rounds: a round counts
// once the check still ran after an answer that came well within the
// limit; a wait counted from the call never answers within it.
TEST(SignatureChecksAhead, TheWaitCountsFromTheChecksStart) {
    GetSignatureCache().Resize(size_t{1} << 10);
    const testlib::P2wpkhKey signer(15);
    constexpr uint32_t FLAGS = testlib::P2wpkhSpends::FLAGS;
    const COutPoint prevout = testlib::FakeOutPoint(300);
    CTxOut spent;
    CBlock block;
    block.vtx = {testlib::CoinbaseTx(10), SlowSpendOf(signer, prevout, 50000, 200, &spent)};
    CoinsReadAhead read;
    read.emplace(prevout, Coin(spent, 5, false, false));
    constexpr auto LIMIT = std::chrono::milliseconds(2);
    bool shown = false;
    for (int round = 0; round < 10 && !shown; ++round) {
        SignatureChecksAhead ahead(block, FLAGS, read);
        ASSERT_EQ(ahead.Size(), 1u);
        std::thread worker([&ahead] { EXPECT_TRUE(ahead.RunOne()); });
        while (!ahead.AllStarted(1, block.vtx[1], FLAGS)) std::this_thread::yield();
        std::this_thread::sleep_for(2 * LIMIT);
        const auto asked = std::chrono::steady_clock::now();
        const bool verified = ahead.Await(1, block.vtx[1], FLAGS, LIMIT);
        const auto waited = std::chrono::steady_clock::now() - asked;
        const bool still_running = !ahead.Verified(1, block.vtx[1], FLAGS);
        shown = !verified && still_running && waited < LIMIT / 2;
        worker.join();
        EXPECT_TRUE(ahead.Verified(1, block.vtx[1], FLAGS)) << "the slow check passes";
    }
    EXPECT_TRUE(shown) << "no round answered within the limit while the check still ran";
}

TEST(BlockReadAhead, ReadsTheSpentCoinsFromTheCoinsDatabase) {
    RegtestFixture node;
    node.MineBlocks(COINBASE_MATURITY + 2);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    const CTransactionRef spend = node.SpendCoinbase(1);
    const CTransactionRef child =
        RegtestFixture::Spend({COutPoint(spend->GetHash(), 0)}, {node.CoinbaseValue(1) - 2000});
    const std::shared_ptr<const CBlock> block = node.MakeBlock(WithTxs({spend, child}));
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(*block, node.Height() + 1, RegtestFixture::Params(), nullptr);
    }
    ASSERT_FALSE(pos.IsNull());
    node.State().ForceFlushStateToDisk();
    const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
    Coin stored;
    ASSERT_TRUE(coins.LookupCoin(node.CoinbaseOutput(1), stored));

    BlockReadAhead ahead;
    ahead.Start(block->GetHash(), pos, params, nullptr, InputsAheadRequest{&coins, nullptr, 0});
    std::shared_ptr<const SpentCoinsRead> spent;
    std::shared_ptr<SignatureChecksAhead> checks;
    ASSERT_NE(ahead.Take(block->GetHash(), nullptr, &spent, &checks), nullptr);
    ASSERT_NE(spent, nullptr);
    EXPECT_EQ(checks, nullptr) << "no queue, no checks ahead";
    ASSERT_EQ(spent->found.size(), 1u) << "the child's input spends the block itself";
    const auto found = spent->found.find(node.CoinbaseOutput(1));
    ASSERT_NE(found, spent->found.end());
    EXPECT_EQ(found->second.out, stored.out);
    EXPECT_EQ(found->second.nHeight, stored.nHeight);
    EXPECT_EQ(found->second.IsCoinBase(), stored.IsCoinBase());
    EXPECT_EQ(spent->read_at, coins.WriteGeneration());

    // Handed back, the coins read live on until the reader's next read.
    const std::weak_ptr<const SpentCoinsRead> released = spent;
    ahead.Release(std::move(spent), nullptr);
    EXPECT_FALSE(released.expired());

    // Without the request nothing is read.
    ahead.Start(block->GetHash(), pos, params, &coins);
    ASSERT_NE(ahead.Take(block->GetHash(), nullptr, &spent, &checks), nullptr);
    EXPECT_EQ(spent, nullptr);
    EXPECT_TRUE(released.expired()) << "freed by the next read";

    // Stopping frees what was handed back since.
    ahead.Start(block->GetHash(), pos, params, nullptr, InputsAheadRequest{&coins, nullptr, 0});
    ASSERT_NE(ahead.Take(block->GetHash(), nullptr, &spent, &checks), nullptr);
    const std::weak_ptr<const SpentCoinsRead> last = spent;
    ahead.Release(std::move(spent), nullptr);
    ahead.Stop();
    EXPECT_TRUE(last.expired());
}

// Two stored blocks of one activation spend the same coin: the second,
// whose spent coin was read ahead (from the database, or not found there)
// while the first connected, is refused as without the reads ahead, and the
// first's spend stands; also when the first's connection ends with a flush
// that deletes the coin from the database (the coins read ahead are then
// out of date).
TEST(BlockReadAhead, ADoubleSpendAcrossBlocksIsRefusedWithTheReadsAhead) {
    struct Case {
        const char* name;
        bool flushed;
        size_t cache_bytes;
        // A block between the two spends: the second spend's block is then
        // read (and its coins looked up) before the first connects.
        bool apart;
    };
    const std::vector<Case> cases = {
        {"the coin in the database", true, 16 << 20, false},
        {"the coin in the cache only", false, 16 << 20, false},
        {"a flush after each block", true, 1, false},
        {"a block apart, the coin in the database", true, 16 << 20, true},
        {"a block apart, the coin in the cache only", false, 16 << 20, true},
        {"a block apart, a flush after each block", true, 1, true},
        // A tip cache large enough for an entry pool: the connecting cache
        // takes its entries from the tip's pool.
        {"the coin in a pooled cache only", false, COINS_POOL_MIN_BYTES, false},
        {"a block apart, the coin in a pooled cache only", false, COINS_POOL_MIN_BYTES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::RegtestFixtureOptions options;
        options.script_threads = 2;
        options.coins_cache_bytes = c.cache_bytes;
        // No room lent by the pool either.
        if (c.cache_bytes == 1) options.args.push_back({"-maxmempool", "0"});
        RegtestFixture node(options);
        node.MineBlocks(COINBASE_MATURITY + 2);
        if (c.flushed) node.State().ForceFlushStateToDisk();
        const uint64_t generation = WITH_LOCK(cs_main, &node.State().CoinsDB())->WriteGeneration();
        const std::shared_ptr<const CBlock> first =
            node.MakeBlock(WithTxs({node.SpendCoinbase(1, 1000)}));
        ASSERT_TRUE(Store(node, first));
        std::shared_ptr<const CBlock> last_good = first;
        if (c.apart) {
            last_good = node.MakeBlock({}, node.Lookup(first->GetHash()));
            ASSERT_TRUE(Store(node, last_good));
        }
        const std::shared_ptr<const CBlock> second = node.MakeBlock(
            WithTxs({node.SpendCoinbase(1, 2000)}), node.Lookup(last_good->GetHash()));
        ASSERT_TRUE(Store(node, second));

        ActivateExpecting(node, *second, *last_good, false);
        LOCK(cs_main);
        EXPECT_TRUE(node.State().CoinsTip().CoinOrEmpty(node.CoinbaseOutput(1)).IsSpent());
        if (c.cache_bytes == 1) {
            EXPECT_GE(node.State().CoinsDB().WriteGeneration(), generation + 2)
                << "the first connection flushed";
        }
    }
}

// A spend whose script fails is refused, and one whose script passes
// connects, as without checks ahead: the spend's block is stored and
// connected by one activation, so it is read (its spent coin from the
// database, its script checked ahead) while the block before connects.
TEST(BlockReadAhead, AFailingScriptIsRefusedWithTheChecksAhead) {
    const struct {
        const char* name;
        opcodetype unlock;
        bool connects;
    } cases[] = {
        {"the script fails", OP_3, false},
        {"the script passes", OP_2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlib::RegtestFixtureOptions options;
        options.script_threads = 2;
        RegtestFixture node(options);
        node.MineBlocks(COINBASE_MATURITY);
        // An output only the number 2 unlocks, in the database.
        CScript needs_two;
        needs_two << OP_2 << OP_EQUAL;
        const CTransactionRef locked = MakeTransactionRef(testlib::SpendMutable(
            {node.CoinbaseOutput(1)}, {CTxOut(node.CoinbaseValue(1) - 1000, needs_two)}));
        node.MineBlock({locked});
        node.State().ForceFlushStateToDisk();

        CMutableTransaction unlock = testlib::SpendMutable(
            {COutPoint(locked->GetHash(), 0)}, {CTxOut(1000, testlib::PaddedTrueScript())});
        unlock.vin[0].scriptSig << c.unlock;
        const std::shared_ptr<const CBlock> before = node.MakeBlock();
        ASSERT_TRUE(Store(node, before));
        const std::shared_ptr<const CBlock> spending =
            node.MakeBlock(WithTxs({MakeTransactionRef(unlock)}), node.Lookup(before->GetHash()));
        ASSERT_TRUE(Store(node, spending));
        ActivateExpecting(node, *spending, *before, c.connects);
    }
}

// A block repeating the coinbase of block 1 (allowed before the height rule
// of coinbases starts) connects only when that coinbase's output is spent,
// wherever the earlier coins lie: in the coins cache alone or written to
// the database. The block is the second of one activation, so its outputs
// were looked up by the read-ahead while the block before it connected.
TEST(BlockReadAhead, DuplicateOutputsAreRefusedAsWithoutTheLookups) {
    struct Case {
        const char* name;
        bool spend;
        bool flush;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"unspent, in the cache only", false, false, false},
        {"unspent, in the database", false, true, false},
        {"spent, in the cache only", true, false, true},
        {"spent, the spend in the database", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegtestFixture node;
        const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
        const CTransactionRef repeated = testlib::CoinbaseTx(1);
        CBlock first = testlib::BlockOf(node.Tip()->GetBlockHash(),
                                        node.Tip()->GetBlockTime() + 150, {repeated});
        testlib::SolveBlock(first, params);
        SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), first.nTime));
        ASSERT_TRUE(node.Process(std::make_shared<const CBlock>(first)));
        node.MineBlocks(COINBASE_MATURITY);
        if (c.spend) {
            node.MineBlock(
                {RegtestFixture::Spend({COutPoint(repeated->GetHash(), 0)}, {49 * COIN})});
        }
        if (c.flush) node.State().ForceFlushStateToDisk();

        const std::shared_ptr<const CBlock> before = node.MakeBlock();
        CBlock duplicate = testlib::BlockOf(before->GetHash(), before->nTime + 150, {repeated});
        testlib::SolveBlock(duplicate, params);
        ASSERT_TRUE(Store(node, before));
        ASSERT_TRUE(Store(node, std::make_shared<const CBlock>(duplicate)));
        ActivateExpecting(node, duplicate, *before, c.accepted);
    }
}

// A node with two script-check workers whose tip block paid two outputs
// of AMOUNT to `signer` (`fund`), from the coinbase of block 1.
struct FundedNode {
    static constexpr CAmount AMOUNT = 20 * COIN;
    static testlib::RegtestFixtureOptions Options() {
        testlib::RegtestFixtureOptions options;
        options.script_threads = 2;
        return options;
    }
    explicit FundedNode(unsigned char secret) : node(Options()), signer(secret) {
        node.MineBlocks(COINBASE_MATURITY + 2);
        fund = testlib::SpendTx({node.CoinbaseOutput(1)},
                                {CTxOut(AMOUNT, signer.script_pubkey),
                                 CTxOut(AMOUNT, signer.script_pubkey),
                                 CTxOut(node.CoinbaseValue(1) - 2 * AMOUNT - 1000,
                                        testlib::PaddedTrueScript())});
        node.MineBlock({fund});
    }
    RegtestFixture node;
    const testlib::P2wpkhKey signer;
    CTransactionRef fund;
};

// A block message as a peer sends it.
std::vector<unsigned char> MessageOf(const CBlock& block) {
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    stream << block;
    return {stream.begin(), stream.end()};
}

// Waits (up to ten seconds) until the reader has nothing more to find for
// the received block `hash` taken last.
bool WaitForReceivedWork(BlockReadAhead& ahead, const uint256& hash) {
    for (int i = 0; i < 10000; ++i) {
        if (ahead.FinishedReceivedChecks(hash)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits (up to ten seconds) until the received block started last is
// parsed and waits for its coins.
const CBlock* WaitForParsed(BlockReadAhead& ahead, std::vector<COutPoint>* wanted) {
    const CBlock* parsed = nullptr;
    for (int i = 0; i < 10000 && parsed == nullptr; ++i) {
        parsed = ahead.Parsed(wanted);
        if (parsed == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return parsed;
}

// A received block is handed over only for the very message it was parsed
// from; a message that does not parse, or whose header is unknown, leaves
// the parse to the caller; the outpoints asked of the chain state are the
// inputs its own transactions do not give; and the coins given make its
// signature checks ahead (of the inputs they cover) run on the queue.
TEST(BlockReadAhead, AReceivedBlockIsHandedOverForItsOwnMessage) {
    FundedNode funded(3);
    RegtestFixture& node = funded.node;
    const testlib::P2wpkhKey& signer = funded.signer;
    const CTransactionRef fund = funded.fund;
    const CAmount amount = FundedNode::AMOUNT;
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    const SignedSpend spend =
        SignedSpendOf(signer, COutPoint(fund->GetHash(), 0), amount, amount - 1000);
    const CTransactionRef child =
        SignedSpendOf(signer, COutPoint(spend.tx->GetHash(), 0), amount - 1000, amount - 2000).tx;
    const std::shared_ptr<const CBlock> block = node.MakeBlock(WithTxs({spend.tx, child}));
    const std::vector<unsigned char> message = MessageOf(*block);
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*block}, state, RegtestFixture::Params()));
    const CBlockIndex* entry = nullptr;
    {
        LOCK(cs_main);
        entry = node.Lookup(block->GetHash());
    }
    const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
    BlockReadAhead ahead;

    // Another message, or none started: the caller parses.
    EXPECT_EQ(ahead.TakeReceived(message), nullptr);
    ahead.StartReceived(message, PROTOCOL_VERSION, block->GetHash(), params, nullptr,
                        InputsAheadRequest{&coins, nullptr, 0}, entry);
    std::vector<unsigned char> other = message;
    other.back() ^= 1;
    EXPECT_EQ(ahead.TakeReceived(other), nullptr);
    std::shared_ptr<CBlock> taken = ahead.TakeReceived(message);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->GetHash(), block->GetHash());
    EXPECT_TRUE(taken->fChecksPassed);
    EXPECT_EQ(ahead.TakeReceived(message), nullptr) << "taken once";

    // A message cut short does not parse.
    const std::vector<unsigned char> cut(message.begin(), message.end() - 10);
    ahead.StartReceived(cut, PROTOCOL_VERSION, block->GetHash(), params);
    EXPECT_EQ(ahead.TakeReceived(cut), nullptr);

    // Checks ahead on the coins given: only the input the block's own
    // transactions do not give is asked for.
    const uint32_t flags = BlockScriptVerifyFlags(entry, params);
    ahead.StartReceived(message, PROTOCOL_VERSION, block->GetHash(), params, nullptr,
                        InputsAheadRequest{&coins, &g_script_check_queue, flags}, entry);
    std::vector<COutPoint> wanted;
    ASSERT_NE(WaitForParsed(ahead, &wanted), nullptr);
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0], COutPoint(fund->GetHash(), 0));
    CoinsReadAhead given(0, SaltedOutPointHasher());
    {
        LOCK(cs_main);
        given.emplace(wanted[0], node.State().CoinsTip().CoinOrEmpty(wanted[0]));
    }
    ASSERT_FALSE(given.begin()->second.IsSpent());
    ahead.CheckAhead(std::move(given));
    std::shared_ptr<SignatureChecksAhead> checks;
    std::shared_ptr<const SpentCoinsRead> spent;
    taken = ahead.TakeReceived(message);
    ASSERT_NE(taken, nullptr);
    ASSERT_TRUE(WaitForReceivedWork(ahead, taken->GetHash()));
    ahead.CollectReceived(taken->GetHash(), nullptr, &spent, &checks);
    ASSERT_NE(checks, nullptr);
    EXPECT_EQ(checks->Size(), 2u) << "the spend and its child in the same block";
    // What the workers did not start yet (a loaded machine) runs here.
    while (checks->RunOne()) {
    }
    EXPECT_TRUE(checks->Await(1, taken->vtx[1], flags, std::chrono::seconds(10)));
    EXPECT_TRUE(checks->Await(2, taken->vtx[2], flags, std::chrono::seconds(10)));
    ASSERT_NE(spent, nullptr);
    EXPECT_TRUE(spent->found.empty()) << "the database was asked for nothing left";
    checks->Cancel();

    // A body that fails the context-free checks under the block's own header
    // (one transaction dropped: another merkle root) is handed over parsed,
    // but nothing is asked for and nothing is checked ahead for it.
    CBlock junk = *block;
    junk.vtx.pop_back();
    junk.fChecksPassed = false;
    const std::vector<unsigned char> junk_message = MessageOf(junk);
    ahead.StartReceived(junk_message, PROTOCOL_VERSION, block->GetHash(), params, nullptr,
                        InputsAheadRequest{&coins, &g_script_check_queue, flags}, entry);
    // Waits for the reader, then finds other bytes.
    EXPECT_EQ(ahead.TakeReceived(message), nullptr);
    EXPECT_EQ(ahead.Parsed(&wanted), nullptr) << "no coins asked for a failing body";
    taken = ahead.TakeReceived(junk_message);
    ASSERT_NE(taken, nullptr);
    EXPECT_FALSE(taken->fChecksPassed);
    ASSERT_TRUE(WaitForReceivedWork(ahead, taken->GetHash()));
    std::optional<uint64_t> unstored_at = 0;
    ahead.CollectReceived(taken->GetHash(), &unstored_at, &spent, &checks);
    EXPECT_EQ(checks, nullptr);
    EXPECT_EQ(spent, nullptr);
    EXPECT_FALSE(unstored_at.has_value());
}

// The reads and checks ahead of a received block are not waited for by
// its take: they go on after it, also beside a newer start, and its
// connection collects what they found by then, once. Coins given after
// the take are not used; a newer take gives the older block's work up.
TEST(BlockReadAhead, AReceivedBlocksWorkGoesOnAfterItsTakeUntilCollected) {
    FundedNode funded(4);
    RegtestFixture& node = funded.node;
    const CAmount amount = FundedNode::AMOUNT;
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    const SignedSpend spend =
        SignedSpendOf(funded.signer, COutPoint(funded.fund->GetHash(), 0), amount, amount - 1000);
    const SignedSpend other =
        SignedSpendOf(funded.signer, COutPoint(funded.fund->GetHash(), 1), amount, amount - 1000);
    const std::shared_ptr<const CBlock> block = node.MakeBlock(WithTxs({spend.tx}));
    const std::shared_ptr<const CBlock> sibling = node.MakeBlock(WithTxs({other.tx}));
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*block, *sibling}, state, RegtestFixture::Params()));
    const CBlockIndex* entry = nullptr;
    const CBlockIndex* sibling_entry = nullptr;
    {
        LOCK(cs_main);
        entry = node.Lookup(block->GetHash());
        sibling_entry = node.Lookup(sibling->GetHash());
    }
    node.State().ForceFlushStateToDisk();
    const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
    const uint32_t flags = BlockScriptVerifyFlags(entry, params);
    const InputsAheadRequest request{&coins, &g_script_check_queue, flags};
    const std::vector<unsigned char> message = MessageOf(*block);
    const std::vector<unsigned char> sibling_message = MessageOf(*sibling);
    const auto coins_of = [&](const std::vector<COutPoint>& wanted) {
        CoinsReadAhead given(0, SaltedOutPointHasher());
        LOCK(cs_main);
        for (const COutPoint& outpoint : wanted) {
            given.emplace(outpoint, node.State().CoinsTip().CoinOrEmpty(outpoint));
        }
        return given;
    };

    struct Case {
        const char* name;
        // The coins are given before the take (else after it).
        bool coins_before_take;
        // A newer block message is started right after the take.
        bool newer_start;
        // Checks ahead collected.
        size_t checked_ahead;
    };
    const std::vector<Case> cases = {
        {"coins given, then taken at once", true, false, 1},
        {"coins given, taken, a newer message started", true, true, 1},
        {"taken before its coins came", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockReadAhead ahead;
        ahead.StartReceived(message, PROTOCOL_VERSION, block->GetHash(), params, &coins, request,
                            entry);
        std::vector<COutPoint> wanted;
        ASSERT_NE(WaitForParsed(ahead, &wanted), nullptr);
        ASSERT_EQ(wanted.size(), 1u);
        if (c.coins_before_take) ahead.CheckAhead(coins_of(wanted));
        const std::shared_ptr<CBlock> taken = ahead.TakeReceived(message);
        ASSERT_NE(taken, nullptr);
        EXPECT_TRUE(taken->fChecksPassed);
        if (!c.coins_before_take) {
            EXPECT_EQ(ahead.Parsed(nullptr), nullptr) << "a taken block asks for no coins";
            ahead.CheckAhead(coins_of(wanted));
        }
        if (c.newer_start) {
            ahead.StartReceived(sibling_message, PROTOCOL_VERSION, sibling->GetHash(), params,
                                &coins, request, sibling_entry);
        }
        ASSERT_TRUE(WaitForReceivedWork(ahead, block->GetHash()));
        EXPECT_EQ(ahead.FinishedReceivedChecks(sibling->GetHash()), std::nullopt)
            << "not taken";
        std::optional<uint64_t> unstored_at;
        std::shared_ptr<const SpentCoinsRead> spent;
        std::shared_ptr<SignatureChecksAhead> checks;
        ahead.CollectReceived(sibling->GetHash(), &unstored_at, &spent, &checks);
        EXPECT_EQ(checks, nullptr) << "another block's";
        ahead.CollectReceived(block->GetHash(), &unstored_at, &spent, &checks);
        // The outputs' lookups went on after the take, whatever the coins.
        EXPECT_EQ(unstored_at, coins.WriteGeneration());
        EXPECT_EQ(checks ? checks->Size() : 0u, c.checked_ahead);
        if (checks) {
            while (checks->RunOne()) {
            }
            EXPECT_TRUE(checks->Await(1, taken->vtx[1], flags, std::chrono::seconds(10)));
            checks->Cancel();
        }
        EXPECT_EQ(ahead.FinishedReceivedChecks(block->GetHash()), std::nullopt) << "collected";
        ahead.CollectReceived(block->GetHash(), &unstored_at, &spent, &checks);
        EXPECT_EQ(checks, nullptr) << "collected once";
        EXPECT_FALSE(unstored_at.has_value());
        if (c.newer_start) {
            // The newer message is still there to take.
            const std::shared_ptr<CBlock> newer = ahead.TakeReceived(sibling_message);
            ASSERT_NE(newer, nullptr);
            EXPECT_EQ(newer->GetHash(), sibling->GetHash());
        }
    }

    // A newer take gives up the work for the block taken before it.
    BlockReadAhead ahead;
    ahead.StartReceived(message, PROTOCOL_VERSION, block->GetHash(), params, &coins, request,
                        entry);
    ASSERT_NE(ahead.TakeReceived(message), nullptr);
    ahead.StartReceived(sibling_message, PROTOCOL_VERSION, sibling->GetHash(), params, &coins,
                        request, sibling_entry);
    ASSERT_NE(ahead.TakeReceived(sibling_message), nullptr);
    ASSERT_TRUE(WaitForReceivedWork(ahead, sibling->GetHash()));
    EXPECT_EQ(ahead.FinishedReceivedChecks(block->GetHash()), std::nullopt);
    std::optional<uint64_t> unstored_at;
    ahead.CollectReceived(block->GetHash(), &unstored_at, nullptr, nullptr);
    EXPECT_FALSE(unstored_at.has_value());
    ahead.CollectReceived(sibling->GetHash(), &unstored_at, nullptr, nullptr);
    EXPECT_EQ(unstored_at, coins.WriteGeneration());
}

// An owner told on the reader's thread that a received block is parsed can
// give its coins from there (the chain state does while a tip is written):
// the checks ahead then run as with coins given by the validating thread.
// Only a parsed block that passed its checks and asks for coins is told.
TEST(BlockReadAhead, TheOwnerIsToldOnTheReadersThreadOnceAReceivedBlockIsParsed) {
    FundedNode funded(4);
    RegtestFixture& node = funded.node;
    const CAmount amount = FundedNode::AMOUNT;
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    const SignedSpend spend =
        SignedSpendOf(funded.signer, COutPoint(funded.fund->GetHash(), 0), amount, amount - 1000);
    const std::shared_ptr<const CBlock> block = node.MakeBlock(WithTxs({spend.tx}));
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*block}, state, RegtestFixture::Params()));
    const CBlockIndex* entry = nullptr;
    {
        LOCK(cs_main);
        entry = node.Lookup(block->GetHash());
    }
    const CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
    const uint32_t flags = BlockScriptVerifyFlags(entry, params);
    CBlock junk = *block;
    junk.vtx.pop_back();
    junk.fChecksPassed = false;

    struct Case {
        const char* name;
        std::vector<unsigned char> message;
        bool inputs_ahead;
        bool told;
    };
    const std::vector<Case> cases = {
        {"a block that asks for coins", MessageOf(*block), true, true},
        {"a body failing its checks", MessageOf(junk), true, false},
        {"no inputs read ahead", MessageOf(*block), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockReadAhead ahead;
        std::mutex mutex;
        std::vector<std::thread::id> told;
        ahead.SetOnParsed([&] {
            std::vector<COutPoint> wanted;
            if (ahead.Parsed(&wanted) == nullptr) return;
            CoinsReadAhead given(0, SaltedOutPointHasher());
            {
                LOCK(cs_main);
                for (const COutPoint& outpoint : wanted) {
                    given.emplace(outpoint, node.State().CoinsTip().CoinOrEmpty(outpoint));
                }
            }
            ahead.CheckAhead(std::move(given));
            std::lock_guard<std::mutex> lock(mutex);
            told.push_back(std::this_thread::get_id());
        });
        std::optional<InputsAheadRequest> request;
        if (c.inputs_ahead) request = InputsAheadRequest{&coins, &g_script_check_queue, flags};
        ahead.StartReceived(c.message, PROTOCOL_VERSION, block->GetHash(), params, nullptr,
                            request, entry);
        // Coins given after the take would not be used.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.told && std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!told.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::shared_ptr<CBlock> taken = ahead.TakeReceived(c.message);
        ASSERT_NE(taken, nullptr);
        ASSERT_TRUE(WaitForReceivedWork(ahead, block->GetHash()));
        std::shared_ptr<SignatureChecksAhead> checks;
        ahead.CollectReceived(block->GetHash(), nullptr, nullptr, &checks);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(told.size(), c.told ? 1u : 0u);
            if (c.told) {
                EXPECT_NE(told[0], std::this_thread::get_id());
            }
        }
        EXPECT_EQ(checks ? checks->Size() : 0u, c.told ? 1u : 0u);
        if (checks) {
            while (checks->RunOne()) {
            }
            EXPECT_TRUE(checks->Await(1, taken->vtx[1], flags, std::chrono::seconds(10)));
            checks->Cancel();
        }
    }
}

// Two blocks received back to back, as the message handler meets them: the
// second is parsed while the first is handled, gets the coins the chain
// state holds once the first's checks are queued, and connects (or is
// refused) exactly as when parsed in its turn: a spend of a coin the first
// block makes, a failing script, a double spend of the first block's coin.
TEST(BlockReadAhead, ABlockReceivedBehindAnotherConnectsAsInItsTurn) {
    struct Case {
        const char* name;
        // What the second block's transaction spends: 0 the first block's
        // new output, 1 an output in the chain state, 2 the coin the first
        // block spends.
        int spends;
        bool good_signature;
        bool connects;
        // Checks ahead listed for the second block.
        size_t checked_ahead;
    };
    const std::vector<Case> cases = {
        {"spending the block before", 0, true, true, 1},
        {"spending the chain state", 1, true, true, 1},
        {"a failing signature", 1, false, false, 1},
        {"a double spend of the block before's coin", 2, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FundedNode funded(5);
        RegtestFixture& node = funded.node;
        const testlib::P2wpkhKey& signer = funded.signer;
        const CTransactionRef fund = funded.fund;
        const CAmount amount = FundedNode::AMOUNT;
        const Consensus::Params& params = RegtestFixture::Params().GetConsensus();

        const SignedSpend first_spend =
            SignedSpendOf(signer, COutPoint(fund->GetHash(), 0), amount, amount - 1000);
        const std::shared_ptr<const CBlock> first = node.MakeBlock(WithTxs({first_spend.tx}));
        const COutPoint prevout = c.spends == 0   ? COutPoint(first_spend.tx->GetHash(), 0)
                                  : c.spends == 1 ? COutPoint(fund->GetHash(), 1)
                                                  : COutPoint(fund->GetHash(), 0);
        const CAmount spent_value = c.spends == 0 ? amount - 1000 : amount;
        // A wrong amount signs another digest: the signature fails.
        SignedSpend second_spend = SignedSpendOf(
            signer, prevout, c.good_signature ? spent_value : spent_value - 1, spent_value - 3000);
        BlockCheckState state;
        ASSERT_TRUE(g_chainman.AcceptHeaders({*first}, state, RegtestFixture::Params()));
        const CBlockIndex* first_entry = nullptr;
        {
            LOCK(cs_main);
            first_entry = node.Lookup(first->GetHash());
        }
        const std::shared_ptr<const CBlock> second_block =
            node.MakeBlock(WithTxs({second_spend.tx}), first_entry);
        ASSERT_TRUE(g_chainman.AcceptHeaders({*second_block}, state, RegtestFixture::Params()));
        SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), second_block->nTime));
        Chainstate& chainstate = node.State();
        const std::vector<unsigned char> message = MessageOf(*second_block);
        chainstate.ParseReceivedAhead(message, PROTOCOL_VERSION, params);
        BlockReadAhead& reader = chainstate.ReceivedReaderFor(first_entry->nHeight + 1);
        // Parsed before the first block connects, as when the first takes
        // its time.
        for (int i = 0; i < 2000; ++i) {
            {
                LOCK(cs_main);
                if (reader.Parsed(nullptr) != nullptr) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(node.Process(first));
        const std::shared_ptr<CBlock> taken = chainstate.TakeReceivedAhead(message);
        ASSERT_NE(taken, nullptr);
        ASSERT_EQ(taken->GetHash(), second_block->GetHash());
        // Every answer is found before the connection collects them, as
        // when the block before takes its time.
        ASSERT_TRUE(WaitForReceivedWork(reader, taken->GetHash()));
        EXPECT_EQ(reader.FinishedReceivedChecks(taken->GetHash()), c.checked_ahead);
        node.Process(taken);
        LOCK(cs_main);
        EXPECT_EQ(node.Tip()->GetBlockHash(),
                  c.connects ? second_block->GetHash() : first->GetHash());
        EXPECT_EQ(reader.FinishedReceivedChecks(taken->GetHash()), std::nullopt)
            << "collected by the connection";
    }
}

// Three blocks received back to back: the third is parsed while the first
// is handled, beside the second (a start does not drop the other), and
// gets its coins as soon as the second starts connecting, the ones the
// second makes and spends among them: its signatures are then checked
// ahead while the second connects.
TEST(BlockReadAhead, TheBlockAfterNextIsParsedAndCheckedAheadToo) {
    FundedNode funded(6);
    RegtestFixture& node = funded.node;
    const testlib::P2wpkhKey& signer = funded.signer;
    const CAmount amount = FundedNode::AMOUNT;
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    Chainstate& chainstate = node.State();

    // The first and the second block each spend a coin of the chain state
    // and make one; the third spends what the first and the second make
    // (the second's comes from the second block itself, which is not in
    // the chain state yet when its coins are given).
    const SignedSpend first_spend =
        SignedSpendOf(signer, COutPoint(funded.fund->GetHash(), 0), amount, amount - 1000);
    const std::shared_ptr<const CBlock> first = node.MakeBlock(WithTxs({first_spend.tx}));
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*first}, state, RegtestFixture::Params()));
    const auto entry_of = [&](const CBlock& block) {
        LOCK(cs_main);
        return node.Lookup(block.GetHash());
    };
    const SignedSpend second_spend =
        SignedSpendOf(signer, COutPoint(funded.fund->GetHash(), 1), amount, amount - 1000);
    const std::shared_ptr<const CBlock> second =
        node.MakeBlock(WithTxs({second_spend.tx}), entry_of(*first));
    ASSERT_TRUE(g_chainman.AcceptHeaders({*second}, state, RegtestFixture::Params()));
    const SignedSpend made_spend = SignedSpendOf(signer, COutPoint(second_spend.tx->GetHash(), 0),
                                                 amount - 1000, amount - 2000);
    const SignedSpend first_made_spend = SignedSpendOf(
        signer, COutPoint(first_spend.tx->GetHash(), 0), amount - 1000, amount - 2000);
    const std::shared_ptr<const CBlock> third =
        node.MakeBlock(WithTxs({made_spend.tx, first_made_spend.tx}), entry_of(*second));
    ASSERT_TRUE(g_chainman.AcceptHeaders({*third}, state, RegtestFixture::Params()));
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), third->nTime));

    const std::vector<unsigned char> second_message = MessageOf(*second);
    const std::vector<unsigned char> third_message = MessageOf(*third);
    chainstate.ParseReceivedAhead(second_message, PROTOCOL_VERSION, params);
    chainstate.ParseReceivedAhead(third_message, PROTOCOL_VERSION, params);
    EXPECT_TRUE(chainstate.HoldsReceivedAhead(second_message, PROTOCOL_VERSION));
    EXPECT_TRUE(chainstate.HoldsReceivedAhead(third_message, PROTOCOL_VERSION));
    EXPECT_FALSE(chainstate.HoldsReceivedAhead(MessageOf(*first), PROTOCOL_VERSION));
    BlockReadAhead& third_reader = chainstate.ReceivedReaderFor(entry_of(*third)->nHeight);
    ASSERT_NE(WaitForParsed(third_reader, nullptr), nullptr);

    ASSERT_TRUE(node.Process(first));
    const std::shared_ptr<CBlock> second_taken = chainstate.TakeReceivedAhead(second_message);
    ASSERT_NE(second_taken, nullptr) << "parsed ahead beside the third";
    ASSERT_TRUE(node.Process(second_taken));
    const std::shared_ptr<CBlock> third_taken = chainstate.TakeReceivedAhead(third_message);
    ASSERT_NE(third_taken, nullptr);
    ASSERT_TRUE(WaitForReceivedWork(third_reader, third->GetHash()));
    EXPECT_EQ(third_reader.FinishedReceivedChecks(third->GetHash()), 2u);
    ASSERT_TRUE(node.Process(third_taken));
    LOCK(cs_main);
    EXPECT_EQ(node.Tip()->GetBlockHash(), third->GetHash());
}

}  // namespace
