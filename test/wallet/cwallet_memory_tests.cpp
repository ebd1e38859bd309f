// The wallet's records in memory: ownership over its key managers and MWEB
// coins, trust and balances, the chain events, conflicts and abandonment,
// removal, the held best block and "-walletnotify". The wallet runs over a
// database in memory, a chain that answers from tables and key managers
// that own the scripts they are told.
#include <gtest/gtest.h>
#include <lib/stub_chain.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/memory_db.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint256 Uint(unsigned char byte) { return uint256::FromBytes(Bytes(32, byte)); }

class TableChain : public testlib::StubChain {
public:
    std::set<uint256> not_final;
    std::map<uint256, int64_t> block_times;
    int64_t now{1000};
    bool blocks_pending{false};

    bool HasPendingBlockNotifications() override { return blocks_pending; }
    bool IsFinalTransaction(const CTransaction& tx) override {
        return not_final.count(tx.GetHash()) == 0;
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        const auto it = block_times.find(hash);
        if (it == block_times.end()) return false;
        if (found.m_time) *found.m_time = it->second;
        return true;
    }
    int64_t AdjustedTime() override { return now; }
};

class TableKeyManager : public ScriptPubKeyMan {
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    std::map<CScript, Ownership> owned;
    Ownership IsMine(const ScriptOrStealth& target) const override {
        if (target.IsStealthAddress()) return Ownership::NO;
        const auto it = owned.find(target.AsScript());
        return it == owned.end() ? Ownership::NO : it->second;
    }
};

// A pay-to-key-hash script of a made-up key hash.
CScript Script(unsigned char tag) {
    CScript script;
    script << OP_DUP << OP_HASH160;
    script.PushBytes(Bytes(20, tag));
    script << OP_EQUALVERIFY << OP_CHECKSIG;
    return script;
}
const CScript MINE = Script(1);
const CScript WATCHED = Script(2);
const CScript FOREIGN = Script(3);
const CScript MINE_TOO = Script(4);

class WalletInMemory : public testing::Test {
protected:
    WalletInMemory() : WalletInMemory(std::make_unique<wallettest::MemoryDatabase>()) {}
    // `database` below is set only for a database in memory.
    explicit WalletInMemory(std::unique_ptr<WalletDatabase> db) {
        database = dynamic_cast<wallettest::MemoryDatabase*>(db.get());
        wallet = std::make_unique<CWallet>(&chain, "w1", std::move(db));
        auto manager = std::make_unique<TableKeyManager>(*wallet);
        manager->owned = {{MINE, Ownership::SPENDABLE},
                          {WATCHED, Ownership::WATCH_ONLY},
                          {MINE_TOO, Ownership::SPENDABLE}};
        keys = manager.get();
        wallet->m_all_spk_managers[Uint(0xAA)] = std::move(manager);
        wallet->SetLastBlockProcessed(100, Uint(0xB0));
        signals = wallet->NotifyTransactionChanged.connect(
            [this](CWallet*, const uint256& hash, ChangeType change) {
                changes.emplace_back(hash, change);
            });
    }
    ~WalletInMemory() override { signals.disconnect(); }

    // A transaction from a foreign coin (distinct per `tag`) to `outputs`.
    static CTransactionRef Pay(unsigned char tag, const std::vector<CTxOut>& outputs) {
        return Spend({COutPoint(Uint(tag), 0)}, outputs);
    }
    static CTransactionRef Spend(const std::vector<COutPoint>& inputs,
                                 const std::vector<CTxOut>& outputs) {
        CMutableTransaction mtx;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        mtx.vout = outputs;
        return MakeTransactionRef(std::move(mtx));
    }
    static CTransactionRef Coinbase(CAmount value, const CScript& script) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint());
        mtx.vout.emplace_back(value, script);
        return MakeTransactionRef(std::move(mtx));
    }

    CWalletTx& Add(const CTransactionRef& tx, const ChainPosition& position = {},
                   bool in_mempool = false) {
        CWalletTx* wtx = wallet->AddToWallet(tx, std::nullopt, position);
        EXPECT_NE(wtx, nullptr);
        wtx->m_in_mempool = in_mempool;
        return *wtx;
    }
    ChainPosition InBlock(int height, int index = 0) {
        return ChainPosition::Confirmed(height, Uint(static_cast<unsigned char>(height)), index);
    }
    CBlock Block(int height, std::vector<CTransactionRef> txs) {
        CBlock block;
        block.hashPrevBlock = wallet->GetLastBlockHash();
        block.nTime = static_cast<uint32_t>(height);
        block.vtx = std::move(txs);
        return block;
    }
    const CWalletTx& Record(const CTransactionRef& tx) {
        LOCK(wallet->cs_wallet);
        const CWalletTx* wtx = wallet->FindWalletTx(tx->GetHash());
        EXPECT_NE(wtx, nullptr);
        return *wtx;
    }
    bool Trusted(const CTransactionRef& tx) { return Record(tx).IsTrustedToSpend(); }
    // The value of the record whose key is the type alone, empty if none.
    Bytes StoredValue(const std::string& type) const {
        Bytes key{static_cast<unsigned char>(type.size())};
        key.insert(key.end(), type.begin(), type.end());
        const auto it = database->store.find(key);
        return it == database->store.end() ? Bytes() : it->second;
    }
    // Whether the file holds the "tx" record of `tx`.
    bool StoredTx(const CTransactionRef& tx) const {
        Bytes key{2, 't', 'x'};
        key.insert(key.end(), tx->GetHash().begin(), tx->GetHash().end());
        return database->store.count(key) != 0;
    }
    bool HasStored(const std::string& type) const {
        const Bytes prefix = [&] {
            Bytes b{static_cast<unsigned char>(type.size())};
            b.insert(b.end(), type.begin(), type.end());
            return b;
        }();
        for (const auto& [key, value] : database->store) {
            if (key.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), key.begin()))
                return true;
        }
        return false;
    }

    TableChain chain;
    wallettest::MemoryDatabase* database;
    std::unique_ptr<CWallet> wallet;
    TableKeyManager* keys;
    boost::signals2::connection signals;
    std::vector<std::pair<uint256, ChangeType>> changes;
};

// --- ownership and amounts -------------------------------------------------

TEST_F(WalletInMemory, OwnershipIsTheGreatestAnswerOfAnyManager) {
    auto second = std::make_unique<TableKeyManager>(*wallet);
    second->owned = {{WATCHED, Ownership::SPENDABLE}};
    EXPECT_EQ(wallet->IsMineForScript(ScriptOrStealth(WATCHED)), Ownership::WATCH_ONLY);
    {
        LOCK(wallet->cs_wallet);
        wallet->m_all_spk_managers[Uint(0xAB)] = std::move(second);
    }
    EXPECT_EQ(wallet->IsMineForScript(ScriptOrStealth(WATCHED)), Ownership::SPENDABLE);
    EXPECT_EQ(wallet->IsMineForScript(ScriptOrStealth(FOREIGN)), Ownership::NO);
}

TEST_F(WalletInMemory, ExtensionBlockCoinsByAddressIndex) {
    const struct {
        uint32_t address_index;
        Ownership ownership;
        bool change;
    } cases[] = {
        {mw::AddressIndex::Unknown, Ownership::NO, false},
        {0, Ownership::SPENDABLE, true},
        {5, Ownership::SPENDABLE, false},
    };
    unsigned char tag = 0x60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address_index);
        mw::Coin coin;
        coin.address_index = c.address_index;
        coin.amount = 7000;
        coin.output_id = mw::Hash(Bytes(32, ++tag));
        LOCK(wallet->cs_wallet);
        wallet->m_mweb_wallet->LoadCoinRecord(coin);
        const TxOutputRef output(coin.output_id);
        EXPECT_EQ(wallet->IsMineOutput(output), c.ownership);
        // A coin made for someone else still has its value (the sender's fee
        // counts it as paid out).
        EXPECT_EQ(wallet->GetOutputValue(output), 7000);
        EXPECT_EQ(wallet->IsChangeOutput(output), c.change);
    }
    EXPECT_EQ(wallet->GetOutputValue(TxOutputRef(mw::Hash(Bytes(32, 0x01)))), 0);
}

TEST_F(WalletInMemory, AvailableCreditIsCachedForSingleClassFilters) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE), CTxOut(700, WATCHED)});
    const CWalletTx& wtx = Add(funding, InBlock(90));
    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::SPENDABLE), 5000);
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::WATCH_ONLY), 700);
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::ALL), 5700);

    // Spending the output does not reach a cached slot until the record's
    // caches are cleared; the mixed filter is computed every time.
    wallet->AddToWallet(Spend({COutPoint(funding->GetHash(), 0)}, {CTxOut(4000, FOREIGN)}),
                        std::nullopt, {});
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::SPENDABLE), 5000);
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::ALL), 700);
    EXPECT_EQ(wtx.GetAvailableCredit(false, Ownership::SPENDABLE), 0);
    wallet->FindWalletTx(funding->GetHash())->ClearAmountCache();
    EXPECT_EQ(wtx.GetAvailableCredit(true, Ownership::SPENDABLE), 0);
}

// A rescan meets every known record again. One it finds where it was keeps
// its amounts; a record whose output gets spent, or that moves, is
// recomputed.
TEST_F(WalletInMemory, RescanOverKnownRecordsKeepsTheirAmountsValid) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE), CTxOut(700, MINE)});
    const CTransactionRef spend =
        Spend({COutPoint(funding->GetHash(), 0)}, {CTxOut(4000, MINE_TOO)});
    wallet->ProcessChainTx(funding, std::nullopt, InBlock(90));
    wallet->ProcessChainTx(spend, std::nullopt, InBlock(95));
    auto cached = [&](const CTransactionRef& tx) {
        LOCK(wallet->cs_wallet);
        const CWalletTx& wtx = Record(tx);
        return wtx.IsAmountCached(CWalletTx::AVAILABLE_CREDIT, Ownership::SPENDABLE) &&
               wtx.IsAmountCached(CWalletTx::DEBIT, Ownership::SPENDABLE);
    };
    auto fill = [&] {
        LOCK(wallet->cs_wallet);
        for (const CTransactionRef& tx : {funding, spend}) {
            (void)Record(tx).GetCachedDebit(Ownership::SPENDABLE);
            (void)Record(tx).GetAvailableCredit(true, Ownership::SPENDABLE);
        }
    };
    fill();
    ASSERT_TRUE(cached(funding));
    ASSERT_TRUE(cached(spend));

    wallet->ProcessChainTx(funding, std::nullopt, InBlock(90));
    wallet->ProcessChainTx(spend, std::nullopt, InBlock(95));
    EXPECT_TRUE(cached(funding)) << "unchanged and unspent anew: kept";
    EXPECT_TRUE(cached(spend));

    // The rescan finds a new spend of the funding's second output.
    const CTransactionRef second =
        Spend({COutPoint(funding->GetHash(), 1)}, {CTxOut(600, FOREIGN)});
    wallet->ProcessChainTx(second, std::nullopt, InBlock(96));
    EXPECT_FALSE(cached(funding));
    EXPECT_TRUE(cached(spend));
    {
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(Record(funding).GetAvailableCredit(true, Ownership::SPENDABLE), 0);
    }

    // The spend is found in another block: it and what it spends are redone.
    fill();
    wallet->ProcessChainTx(spend, std::nullopt, InBlock(97));
    EXPECT_FALSE(cached(spend));
    EXPECT_FALSE(cached(funding));
    EXPECT_EQ(wallet->ComputeBalances(0, /*avoid_reuse=*/false).own_trusted, 4000);
}

// --- trust and balances ----------------------------------------------------

TEST_F(WalletInMemory, TrustRules) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE), CTxOut(800, WATCHED)});
    Add(funding, InBlock(90));
    const COutPoint own(funding->GetHash(), 0), watched(funding->GetHash(), 1);

    EXPECT_TRUE(Trusted(funding));
    chain.not_final.insert(funding->GetHash());
    EXPECT_FALSE(Trusted(funding)) << "finality is tested first";
    chain.not_final.clear();

    const CTransactionRef spend = Spend({own}, {CTxOut(4000, MINE_TOO)});
    CWalletTx& spend_wtx = Add(spend, {}, /*in_mempool=*/true);
    EXPECT_TRUE(Trusted(spend));
    spend_wtx.m_in_mempool = false;
    EXPECT_FALSE(Trusted(spend)) << "not in the mempool";
    spend_wtx.m_in_mempool = true;
    wallet->m_spend_unconfirmed_change = false;
    EXPECT_FALSE(Trusted(spend)) << "unconfirmed change not spendable";
    wallet->m_spend_unconfirmed_change = true;

    const CTransactionRef from_watched = Spend({watched}, {CTxOut(500, MINE_TOO)});
    Add(from_watched, {}, true);
    EXPECT_FALSE(Trusted(from_watched)) << "a watch-only parent output";

    const CTransactionRef received = Pay(2, {CTxOut(300, MINE)});
    Add(received, {}, true);
    EXPECT_FALSE(Trusted(received)) << "the wallet did not fund it";

    CMutableTransaction hogex;
    hogex.vin.emplace_back(COutPoint(spend->GetHash(), 0));
    hogex.vout.emplace_back(3000, MINE);
    hogex.m_isHogEx = true;
    const CTransactionRef hogex_tx = MakeTransactionRef(std::move(hogex));
    Add(hogex_tx, {}, true);
    EXPECT_FALSE(Trusted(hogex_tx)) << "an unconfirmed HogEx";

    wallet->MarkConflictedByBlock(Uint(0x90), 95, funding->GetHash());
    EXPECT_FALSE(Trusted(funding)) << "conflicted";
}

TEST_F(WalletInMemory, TrustedParentsAreProvenOncePerComputation) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE)});
    Add(funding, InBlock(90));
    const CTransactionRef a = Spend({COutPoint(funding->GetHash(), 0)}, {CTxOut(4900, MINE)});
    const CTransactionRef b = Spend({COutPoint(a->GetHash(), 0)}, {CTxOut(4800, MINE)});
    const CTransactionRef c = Spend({COutPoint(b->GetHash(), 0)}, {CTxOut(4700, MINE)});
    CWalletTx& a_wtx = Add(a, {}, true);
    Add(b, {}, true);
    Add(c, {}, true);

    LOCK(wallet->cs_wallet);
    std::set<uint256> trusted_parents;
    EXPECT_TRUE(wallet->IsTxTrusted(Record(c), trusted_parents));
    EXPECT_EQ(trusted_parents, (std::set<uint256>{funding->GetHash(), a->GetHash(), b->GetHash()}));
    // With the set kept, a parent that has since lost its trust is not
    // examined again; a fresh computation sees it.
    a_wtx.m_in_mempool = false;
    EXPECT_TRUE(wallet->IsTxTrusted(Record(c), trusted_parents));
    std::set<uint256> fresh;
    EXPECT_FALSE(wallet->IsTxTrusted(Record(c), fresh));
}

TEST_F(WalletInMemory, BalancesByTrustDepthAndMaturity) {
    const CTransactionRef coinbase = Coinbase(5000000000, MINE);
    Add(coinbase, InBlock(91));                                           // depth 10
    Add(Pay(1, {CTxOut(300, MINE), CTxOut(40, WATCHED)}), InBlock(100));  // depth 1
    Add(Pay(2, {CTxOut(20, MINE), CTxOut(2, WATCHED)}), {}, /*in_mempool=*/true);
    Add(Pay(3, {CTxOut(1, MINE)}), {}, /*in_mempool=*/false);

    WalletBalanceTotals totals = wallet->ComputeBalances();
    EXPECT_EQ(totals.own_trusted, 300);
    EXPECT_EQ(totals.watch_trusted, 40);
    EXPECT_EQ(totals.own_pending, 20);
    EXPECT_EQ(totals.watch_pending, 2);
    EXPECT_EQ(totals.own_immature, 5000000000);
    EXPECT_EQ(totals.watch_immature, 0);
    EXPECT_EQ(wallet->ComputeBalances(/*min_depth=*/2).own_trusted, 0);

    // At depth 101 the coinbase has matured.
    wallet->SetLastBlockProcessed(191, Uint(0xB1));
    totals = wallet->ComputeBalances();
    EXPECT_EQ(totals.own_trusted, 5000000300);
    EXPECT_EQ(totals.own_immature, 0);
}

// Spending from an address marks it used; with avoid-reuse on, what it
// receives afterwards stays out of the balance unless used outputs are asked
// for.
TEST_F(WalletInMemory, AvoidReuseLeavesOutOutputsToUsedAddresses) {
    wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE)});
    Add(funding, InBlock(90));
    Add(Spend({COutPoint(funding->GetHash(), 0)}, {CTxOut(4000, FOREIGN)}), InBlock(95));
    Add(Pay(2, {CTxOut(700, MINE), CTxOut(60, MINE_TOO)}), InBlock(96));
    EXPECT_EQ(wallet->ComputeBalances(0, /*avoid_reuse=*/true).own_trusted, 60);
    EXPECT_EQ(wallet->ComputeBalances(0, /*avoid_reuse=*/false).own_trusted, 760);
}

// --- chain events ----------------------------------------------------------

TEST_F(WalletInMemory, BlocksConfirmAndDisconnectionUnconfirms) {
    const CTransactionRef received = Pay(1, {CTxOut(300, MINE)});
    wallet->OnMempoolTxAdded(received);
    EXPECT_TRUE(Record(received).InMempool());
    EXPECT_TRUE(Record(received).IsUnconfirmed());

    const CBlock block = Block(101, {Pay(9, {CTxOut(1, FOREIGN)}), received});
    wallet->OnBlockConnected(block, 101);
    EXPECT_EQ(wallet->GetLastBlockHeight(), 101);
    EXPECT_EQ(Record(received).m_confirm, ChainPosition::Confirmed(101, block.GetHash(), 1));
    EXPECT_FALSE(Record(received).InMempool());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, Record(received).GetConfirmationDepth()), 1);

    wallet->OnBlockDisconnected(block, 101);
    EXPECT_EQ(wallet->GetLastBlockHeight(), 100);
    EXPECT_EQ(wallet->GetLastBlockHash(), block.hashPrevBlock);
    EXPECT_EQ(Record(received).m_confirm, ChainPosition::Unconfirmed());

    // A mined removal only clears the mempool mark.
    wallet->OnMempoolTxAdded(received);
    wallet->OnMempoolTxRemoved(received, 3, 0);
    EXPECT_FALSE(Record(received).InMempool());
    EXPECT_TRUE(Record(received).IsUnconfirmed());
}

TEST_F(WalletInMemory, AbandonedRecordSeenInTheMempoolAgainIsUnconfirmed) {
    const CTransactionRef spend = Spend({COutPoint(Uint(1), 0)}, {CTxOut(300, MINE)});
    Add(spend);
    ASSERT_TRUE(wallet->AbandonWalletTx(spend->GetHash()));
    ASSERT_TRUE(Record(spend).IsAbandoned());
    wallet->OnMempoolTxAdded(spend);
    EXPECT_TRUE(Record(spend).IsUnconfirmed());
    EXPECT_TRUE(Record(spend).InMempool());
}

TEST_F(WalletInMemory, MinedDoubleSpendConflictsTheRecordAndItsDescendants) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE)});
    Add(funding, InBlock(90));
    const COutPoint coin(funding->GetHash(), 0);
    const CTransactionRef spend = Spend({coin}, {CTxOut(4900, MINE)});
    const CTransactionRef child = Spend({COutPoint(spend->GetHash(), 0)}, {CTxOut(4800, MINE)});
    Add(spend);
    Add(child);

    // A conflict in a block the wallet has not processed yet changes nothing.
    wallet->MarkConflictedByBlock(Uint(0x99), 101, spend->GetHash());
    EXPECT_TRUE(Record(spend).IsUnconfirmed());

    const CTransactionRef double_spend = Spend({coin}, {CTxOut(4950, FOREIGN)});
    const CBlock block = Block(101, {Pay(9, {CTxOut(1, FOREIGN)}), double_spend});
    wallet->OnBlockConnected(block, 101);
    for (const CTransactionRef& tx : {spend, child}) {
        EXPECT_EQ(Record(tx).m_confirm.status, ChainStatus::Conflicted);
        EXPECT_EQ(Record(tx).m_confirm.block_height, 101);
        EXPECT_EQ(Record(tx).m_confirm.hashBlock, block.GetHash());
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, Record(tx).GetConfirmationDepth()), -1);
    }
    LOCK(wallet->cs_wallet);
    EXPECT_EQ(wallet->ConflictingTxIds(Record(spend)), std::set<uint256>{double_spend->GetHash()});
    // Only the block's transaction spends the coin now.
    EXPECT_TRUE(wallet->IsOutputSpent(coin));
    EXPECT_EQ(Record(funding).GetAvailableCredit(), 0);
}

// Each HogEx output after the first names the kernel and the position of
// the peg-out it pays; of equal peg-outs the one met first in block order is
// taken. The indices are stored with the record.
TEST_F(WalletInMemory, HogExPegOutIndicesFollowBlockOrder) {
    const CScript s1 = Script(0x21), s2 = Script(0x22);
    auto kernel = [](std::vector<PegOutCoin> pegouts) {
        return Kernel(KernelFeature::PegOut, std::nullopt, std::nullopt, std::move(pegouts),
                      std::nullopt, std::nullopt, {}, Commitment(), Signature());
    };
    auto pegout = [](CAmount amount, const CScript& script) {
        return PegOutCoin(amount, std::vector<uint8_t>(script.begin(), script.end()));
    };
    const Kernel k1 = kernel({pegout(300, s2)});
    const Kernel k2 = kernel({pegout(200, s1), pegout(300, s2)});
    ASSERT_NE(k1.GetKernelID(), k2.GetKernelID());

    CMutableTransaction hogex;
    hogex.vin.emplace_back(COutPoint(Uint(7), 0));
    hogex.vout = {CTxOut(1000, MINE), CTxOut(300, s2), CTxOut(200, s1), CTxOut(300, s2)};
    hogex.m_isHogEx = true;
    const CTransactionRef hogex_tx = MakeTransactionRef(std::move(hogex));
    Add(hogex_tx);

    CBlock block = Block(101, {Pay(9, {CTxOut(1, FOREIGN)}), hogex_tx});
    block.mweb_block =
        std::make_shared<const mw::Block>(std::make_shared<mw::Header>(), TxBody({}, {}, {k1, k2}));
    wallet->OnBlockConnected(block, 101);

    const std::vector<std::pair<mw::Hash, uint64_t>> expected{
        {mw::Hash(), 0}, {k1.GetKernelID(), 0}, {k2.GetKernelID(), 0}, {k2.GetKernelID(), 1}};
    EXPECT_EQ(Record(hogex_tx).pegout_indices, expected);
    EXPECT_TRUE(Record(hogex_tx).IsConfirmed());

    Bytes key{2, 't', 'x'};
    const uint256 id = hogex_tx->GetHash();
    key.insert(key.end(), id.begin(), id.end());
    ASSERT_TRUE(database->store.count(key));
    CDataStream value = MakeRecordStream();
    value.write(database->store[key].data(), database->store[key].size());
    CWalletTx stored(wallet.get(), nullptr);
    stored.UnserializeRecord(value);
    EXPECT_EQ(stored.pegout_indices, expected);
}

// --- abandonment -----------------------------------------------------------

class Abandon : public WalletInMemory {
protected:
    void SetUp() override {
        Add(a);
        Add(b);
        Add(c);
        changes.clear();
    }
    const CTransactionRef a = Spend({COutPoint(Uint(1), 0)}, {CTxOut(300, MINE)});
    const CTransactionRef b = Spend({COutPoint(a->GetHash(), 0)}, {CTxOut(200, MINE)});
    const CTransactionRef c = Spend({COutPoint(b->GetHash(), 0)}, {CTxOut(100, MINE)});
};

TEST_F(Abandon, AChainOfThreeRaisesThreeSignals) {
    EXPECT_TRUE(wallet->CanAbandonTx(a->GetHash()));
    ASSERT_TRUE(wallet->AbandonWalletTx(a->GetHash()));
    for (const CTransactionRef& tx : {a, b, c}) EXPECT_TRUE(Record(tx).IsAbandoned());
    ASSERT_EQ(changes.size(), 3u);
    for (const auto& [hash, change] : changes) EXPECT_EQ(change, ChangeType::UPDATED);
    EXPECT_FALSE(wallet->CanAbandonTx(a->GetHash()));
}

TEST_F(Abandon, RefusedForConfirmedInMempoolAndUnknown) {
    CWalletTx& first = const_cast<CWalletTx&>(Record(a));
    first.m_in_mempool = true;
    EXPECT_FALSE(wallet->CanAbandonTx(a->GetHash()));
    EXPECT_FALSE(wallet->AbandonWalletTx(a->GetHash()));
    first.m_in_mempool = false;
    EXPECT_TRUE(wallet->CanAbandonTx(a->GetHash()));
    first.m_confirm = InBlock(100);
    EXPECT_FALSE(wallet->AbandonWalletTx(a->GetHash()));
    EXPECT_FALSE(wallet->CanAbandonTx(Uint(0x77)));
    EXPECT_FALSE(wallet->AbandonWalletTx(Uint(0x77)));
    EXPECT_TRUE(changes.empty());
}

TEST_F(Abandon, ConflictedChildKeepsItsStateAndStopsTheWalk) {
    wallet->MarkConflictedByBlock(Uint(0x90), 95, b->GetHash());
    ASSERT_TRUE(Record(c).IsConflicted());
    const_cast<CWalletTx&>(Record(c)).m_confirm = ChainPosition::Unconfirmed();
    ASSERT_TRUE(wallet->AbandonWalletTx(a->GetHash()));
    EXPECT_TRUE(Record(a).IsAbandoned());
    EXPECT_TRUE(Record(b).IsConflicted());
    EXPECT_TRUE(Record(c).IsUnconfirmed()) << "reached only through the conflicted child";
}

// A descendant whose mempool removal is still queued carries the mark; the
// walk leaves it (and what hangs from it) instead of stopping on a check.
TEST_F(Abandon, SkipsADescendantStillMarkedInTheMempool) {
    const_cast<CWalletTx&>(Record(b)).m_in_mempool = true;
    ASSERT_TRUE(wallet->AbandonWalletTx(a->GetHash()));
    EXPECT_TRUE(Record(a).IsAbandoned());
    EXPECT_TRUE(Record(b).IsUnconfirmed());
    EXPECT_TRUE(Record(c).IsUnconfirmed());
    EXPECT_EQ(changes.size(), 1u);
}

// --- removal ---------------------------------------------------------------

// Removing one of two spenders of a coin leaves the other's spend entry: the
// coin is still spent and the other record keeps its inputs indexed. The
// wallet file loses only the removed record.
struct ScratchDirHolder {
    ScratchDir dir;
};
// The directory is made before the wallet that opens its file in it.
std::unique_ptr<WalletDatabase> OpenSqlite(const ScratchDir& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir.Path() / "w1", DatabaseFormatKind::FORMAT_SQLITE, false,
                                       false, status, error);
    EXPECT_TRUE(db) << error.m_original;
    return db;
}

class WalletOnFile : private ScratchDirHolder, public WalletInMemory {
protected:
    WalletOnFile() : WalletInMemory(OpenSqlite(dir)) {}
    std::vector<uint256> StoredTxIds() {
        std::vector<uint256> ids;
        std::list<CWalletTx> txs;
        WalletRecordBatch batch(wallet->Database());
        EXPECT_EQ(batch.CollectTxRecords(ids, txs), WalletLoadResult::Loaded);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(WalletOnFile, RemovingARecordDropsOnlyItsOwnSpendEntries) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE)});
    Add(funding, InBlock(90));
    const COutPoint coin(funding->GetHash(), 0);
    const CTransactionRef first = Spend({coin}, {CTxOut(4900, FOREIGN)});
    const CTransactionRef second = Spend({coin}, {CTxOut(4800, FOREIGN)});
    Add(first);
    Add(second);
    changes.clear();

    LOCK(wallet->cs_wallet);
    std::vector<uint256> to_remove{first->GetHash(), Uint(0x77)}, removed;
    EXPECT_EQ(wallet->RemoveSelectedTxs(to_remove, removed), WalletLoadResult::Loaded);
    EXPECT_EQ(removed, std::vector<uint256>{first->GetHash()});
    std::vector<uint256> kept{funding->GetHash(), second->GetHash()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(StoredTxIds(), kept);

    EXPECT_EQ(wallet->FindWalletTx(first->GetHash()), nullptr);
    EXPECT_EQ(wallet->m_spends.count(coin), 1u);
    EXPECT_TRUE(wallet->IsOutputSpent(coin));
    EXPECT_EQ(wallet->SpendersSharingInputs(second->GetHash()), std::set<uint256>{});
    EXPECT_EQ(wallet->m_ordered_txs.size(), 2u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], std::make_pair(first->GetHash(), ChangeType::DELETED));
}

// A record whose erase the file refuses stays, on file and in memory, and is
// not reported removed: forgetting it would bring it back at the next start.
class WalletOnRefusingFile : private ScratchDirHolder, public WalletInMemory {
protected:
    WalletOnRefusingFile()
        : WalletInMemory(std::make_unique<dspkmtest::RefusingDatabase>(OpenSqlite(dir))),
          file(dynamic_cast<dspkmtest::RefusingDatabase*>(&wallet->Database())) {}
    dspkmtest::RefusingDatabase* file;
};

TEST_F(WalletOnRefusingFile, ARecordWhoseEraseIsRefusedIsNotReportedRemoved) {
    const CTransactionRef funding = Pay(1, {CTxOut(5000, MINE)});
    Add(funding, InBlock(90));
    const CTransactionRef kept = Spend({COutPoint(funding->GetHash(), 0)}, {CTxOut(4900, FOREIGN)});
    const CTransactionRef gone = Pay(2, {CTxOut(700, MINE)});
    Add(kept);
    Add(gone);
    file->refuse_erase_of = std::string(kept->GetHash().begin(), kept->GetHash().end());

    LOCK(wallet->cs_wallet);
    std::vector<uint256> to_remove{kept->GetHash(), gone->GetHash()}, removed;
    EXPECT_EQ(wallet->RemoveSelectedTxs(to_remove, removed), WalletLoadResult::Corrupted);
    EXPECT_EQ(removed, std::vector<uint256>{gone->GetHash()});
    EXPECT_NE(wallet->FindWalletTx(kept->GetHash()), nullptr);
    EXPECT_EQ(wallet->FindWalletTx(gone->GetHash()), nullptr);
    EXPECT_TRUE(wallet->IsOutputSpent(COutPoint(funding->GetHash(), 0)));
}

// --- adding records --------------------------------------------------------

TEST_F(WalletInMemory, AddingTheSameRecordTwiceWritesOnceAndSignalsTwice) {
    const CTransactionRef received = Pay(1, {CTxOut(300, MINE)});
    Add(received);
    database->store.clear();
    Add(received);
    EXPECT_FALSE(HasStored("tx")) << "nothing changed, nothing written";
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, ChangeType::NEW);
    EXPECT_EQ(changes[1].second, ChangeType::UPDATED);
    Add(received, InBlock(100));
    EXPECT_TRUE(HasStored("tx"));
}

TEST_F(WalletInMemory, SmartTimeToleratesRecordsUpToFiveMinutesAhead) {
    chain.now = 10000;
    const struct {
        int64_t previous_time;
        uint32_t smart_time;
    } cases[] = {
        {10301, 9000},   // skipped: the block time stands
        {10300, 10300},  // used: no earlier than the previous record
    };
    unsigned char tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.previous_time);
        chain.now = c.previous_time;
        Add(Pay(tag++, {CTxOut(1, MINE)}));
        chain.now = 10000;
        const ChainPosition position = InBlock(100 - tag);
        chain.block_times[position.hashBlock] = 9000;
        EXPECT_EQ(Add(Pay(tag++, {CTxOut(1, MINE)}), position).m_smart_time, c.smart_time);
    }
}

// The block being connected gives its records its own time: the chain,
// which here knows no block, is not asked (a node's answer would wait for
// the main lock it holds while it connects the next block).
TEST_F(WalletInMemory, AConnectedBlocksRecordsTakeItsTimeWithoutAskingTheChain) {
    chain.now = 1000;
    const CTransactionRef first = Pay(1, {CTxOut(300, MINE)});
    const CTransactionRef second = Pay(2, {CTxOut(400, MINE)});
    wallet->OnBlockConnected(Block(700, {first}), 700);
    EXPECT_EQ(Record(first).m_smart_time, 700u);
    EXPECT_EQ(wallet->GetLastBlockHeight(), 700);
    wallet->OnBlockConnected(Block(800, {second}), 800);
    EXPECT_EQ(Record(second).m_smart_time, 800u);
    int64_t time = 0;
    EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, wallet->LastProcessedBlockTime(time)));
    EXPECT_EQ(time, 800);
}

// --- the held best block ---------------------------------------------------

const CBlockLocator FIRST_LOCATOR({Uint(0x51)});
const CBlockLocator LATER_LOCATOR({Uint(0x52)});

// A refused record write holds the stored best block where it was, so that a
// restart rescans the blocks whose records may be missing; once the record
// is written again the best block moves on.
TEST_F(WalletInMemory, RefusedTxWriteHoldsTheBestBlock) {
    wallet->OnChainStateFlushed(FIRST_LOCATOR);
    const Bytes first = StoredValue("bestblock_nomerkle");
    ASSERT_FALSE(first.empty());

    database->refuse_marker = std::string("\x02tx", 3);
    const CTransactionRef received = Pay(1, {CTxOut(300, MINE)});
    EXPECT_EQ(wallet->AddToWallet(received, std::nullopt, {}), nullptr);
    EXPECT_TRUE(changes.empty()) << "no signal for an unwritten record";
    EXPECT_TRUE(wallet->IsBestBlockHeld());
    database->refuse_marker.clear();
    wallet->OnChainStateFlushed(LATER_LOCATOR);
    EXPECT_EQ(StoredValue("bestblock_nomerkle"), first) << "the best block stayed";

    Add(received, InBlock(100));
    EXPECT_FALSE(wallet->IsBestBlockHeld());
    wallet->OnChainStateFlushed(LATER_LOCATOR);
    EXPECT_NE(StoredValue("bestblock_nomerkle"), first);
}

// Blocks connected while another block notification is queued share one
// commit, written before anything else that needs them in the file: the
// best block, another record, a flush, a backup, or the last queued block
// (which joins them).
TEST_F(WalletInMemory, BlocksConnectedWhileMoreAreQueuedShareOneCommit) {
    const struct {
        const char* name;
        std::function<void()> then;
    } cases[] = {
        {"best block", [this] { wallet->OnChainStateFlushed(LATER_LOCATOR); }},
        {"record", [this] { Add(Pay(90, {CTxOut(5, MINE)})); }},
        {"flush", [this] { wallet->FlushDatabase(); }},
        {"backup",
         [this] {
             LOCK(wallet->cs_wallet);
             EXPECT_TRUE(wallet->BackupDatabaseTo("copy"));
         }},
        {"last block",
         [this] {
             chain.blocks_pending = false;
             wallet->OnBlockConnected(Block(200, {Pay(91, {CTxOut(5, FOREIGN)})}), 200);
         }},
    };
    unsigned char tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chain.blocks_pending = true;
        const int commits = database->commits;
        std::vector<CTransactionRef> paid;
        for (int i = 0; i < 3; ++i) {
            paid.push_back(Pay(tag++, {CTxOut(300, MINE)}));
            const int height = wallet->GetLastBlockHeight() + 1;
            wallet->OnBlockConnected(Block(height, {Pay(tag++, {CTxOut(1, FOREIGN)}), paid.back()}),
                                     height);
        }
        for (const CTransactionRef& tx : paid) {
            EXPECT_FALSE(StoredTx(tx));
            EXPECT_TRUE(Record(tx).IsConfirmed()) << "in memory at once";
        }
        EXPECT_EQ(database->commits, commits);
        EXPECT_TRUE(wallet->IsBestBlockHeld()) << "carried records are not in the file";
        c.then();
        for (const CTransactionRef& tx : paid) EXPECT_TRUE(StoredTx(tx));
        EXPECT_EQ(database->commits, commits + 1);
        EXPECT_FALSE(wallet->IsBestBlockHeld());
    }
    // Without a block queued behind it, each block commits at its end.
    chain.blocks_pending = false;
    const int commits = database->commits;
    const CTransactionRef alone = Pay(tag++, {CTxOut(300, MINE)});
    wallet->OnBlockConnected(Block(300, {alone}), 300);
    EXPECT_TRUE(StoredTx(alone));
    EXPECT_EQ(database->commits, commits + 1);
}

// A hold keeps a block's "mweb_coin" records with its "tx" records, for
// one commit at its end, all of them or none; while it holds them, no best
// block is stored ahead of them.
TEST_F(WalletInMemory, AHoldWritesCoinsWithTheRecordsAndTheBestBlockAfterThem) {
    const auto stored_coin = [this](const mw::Coin& coin) {
        CDataStream key = MakeRecordStream();
        key << DBKeys::MWEB_COIN;
        coin.output_id.WriteToStream(key);
        return database->store.count(Bytes(key.begin(), key.end())) != 0;
    };
    const struct {
        const char* name;
        std::string refused;
    } cases[] = {{"all written", ""}, {"a coin refused", "mweb_coin"}};
    unsigned char tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database->refuse_marker.clear();
        wallet->OnChainStateFlushed(FIRST_LOCATOR);
        const Bytes first = StoredValue("bestblock_nomerkle");
        mw::Coin coin;
        coin.address_index = 3;
        coin.output_id = mw::Hash(Bytes(32, tag));
        const CTransactionRef received = Pay(tag++, {CTxOut(300, MINE)});
        const int commits = database->commits;
        {
            LOCK(wallet->cs_wallet);
            const CWallet::RecordWriteHold hold(*wallet);
            WalletRecordBatch batch(*database);
            EXPECT_TRUE(wallet->WriteMwebCoinRecord(batch, coin));
            Add(received, InBlock(100));
            EXPECT_FALSE(stored_coin(coin));
            EXPECT_FALSE(StoredTx(received));
            EXPECT_TRUE(wallet->IsBestBlockHeld());
            wallet->OnChainStateFlushed(LATER_LOCATOR);
            EXPECT_EQ(StoredValue("bestblock_nomerkle"), first) << "stored ahead of its records";
            database->refuse_marker = c.refused;
        }
        // One commit, or none when a record was refused.
        const bool written = c.refused.empty();
        EXPECT_EQ(database->commits, commits + (written ? 1 : 0));
        EXPECT_EQ(stored_coin(coin), written);
        EXPECT_EQ(StoredTx(received), written);
        EXPECT_EQ(wallet->IsBestBlockHeld(), !written);
        database->refuse_marker.clear();
        wallet->OnChainStateFlushed(LATER_LOCATOR);
        EXPECT_EQ(StoredValue("bestblock_nomerkle") != first, written);
        if (!written) {
            // Written again, the coin and its record let the best block on.
            WalletRecordBatch batch(*database);
            EXPECT_TRUE(wallet->WriteMwebCoinRecord(batch, coin));
            Add(received, InBlock(101));
            EXPECT_FALSE(wallet->IsBestBlockHeld());
        }
    }
}

TEST_F(WalletInMemory, RefusedCoinWriteHoldsTheBestBlock) {
    mw::Coin coin;
    coin.address_index = 3;
    coin.output_id = mw::Hash(Bytes(32, 0x33));
    database->refuse_marker = "mweb_coin";
    WalletRecordBatch batch(*database);
    EXPECT_FALSE(wallet->WriteMwebCoinRecord(batch, coin));
    database->refuse_marker.clear();
    wallet->OnChainStateFlushed(FIRST_LOCATOR);
    EXPECT_TRUE(StoredValue("bestblock_nomerkle").empty());
    EXPECT_TRUE(wallet->WriteMwebCoinRecord(batch, coin));
    wallet->OnChainStateFlushed(FIRST_LOCATOR);
    EXPECT_FALSE(StoredValue("bestblock_nomerkle").empty());
}

// --- "-walletnotify" -------------------------------------------------------

// The commands run one after the other in the order of the records; "%s" is
// the record id and "%w" the wallet's name, both handed to the command as
// values, never as shell text.
TEST(WalletNotify, RunsInOrderWithIdAndNamePassedSafely) {
    ScratchDir dir;
    const std::string out = fs::PathToString(dir.Path() / "notified");
    const std::string name = "w'$(touch pwned);\"`touch pwned`\"";
    gArgs.ForceOption("-walletnotify", "cd '" + fs::PathToString(dir.Path()) +
                                           "' && echo %s %w \"%s\" '%w' >> " + out);
    testlib::StubChain chain;
    std::vector<uint256> ids;
    {
        CWallet wallet(&chain, name, std::make_unique<wallettest::MemoryDatabase>());
        std::vector<CTransactionRef> txs;
        for (unsigned char tag = 1; tag <= 3; ++tag) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint(Uint(tag), 0));
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
        // The first one again: unchanged, it still runs the command.
        txs.push_back(txs[0]);
        for (const CTransactionRef& tx : txs) {
            ids.push_back(tx->GetHash());
            ASSERT_NE(wallet.AddToWallet(tx, std::nullopt, {}), nullptr);
        }
    }  // the wallet's end runs what is queued
    gArgs.ClearForcedOption("-walletnotify");

    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string id = ids[i].ToHex();
        EXPECT_EQ(lines[i], id + " " + name + " " + id + " " + name);
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "pwned"));
}

}  // namespace
