// A coin of the wallet spent in a block by a transaction the wallet does not
// hold (a copy of the wallet elsewhere spent it), beside the wallet's own
// unconfirmed send S of the same coin and another: the block decides. The
// chain's spend is recorded in the block, S and its child are conflicted
// there, S's other coin is free again and abandoning S frees nothing; a
// record is confirmed only by a block that holds it, whichever of two own
// spenders the wallet met or loaded first; the disconnect takes it all back,
// and the record of the spend a disconnected block made stays a spend that
// can be abandoned, the same after a reload and a rescan. Both kinds of
// coin, as a block connects and as a rescan meets it.
#include <util/scratch_dir.h>
#include <wallet/cwallet_spend_fixture.h>
#include <wallet/mweb_parts.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using cwspend::BlockHashAt;
using cwspend::SpendWallet;
using namespace mwebparts;

constexpr int HEIGHT = 201;  // the block's; the wallet starts at 200
constexpr uint64_t COIN_VALUE = 5000;
constexpr uint64_t OTHER_VALUE = 3000;
constexpr uint64_t S_CHANGE = 2000;
constexpr uint64_t T_CHANGE = 1000;
constexpr uint64_t VALUE_OF_FILE_COIN = 4800;

Output PayStranger(uint64_t value, uint8_t sender) {
    return Pay(mwtest::Wallet::FromSeed(0x60).address, value, sender);
}

// A block above `parent` at `height` holding `txs`: their canonical parts
// in its list, their extension-block parts in one body.
CBlock BlockOf(const std::vector<CTransactionRef>& txs, const uint256& parent, uint32_t nonce) {
    CBlock block;
    block.hashPrevBlock = parent;
    block.nBits = 0x207fffff;
    block.nNonce = nonce;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<Kernel> kernels;
    bool extension = false;
    for (const CTransactionRef& tx : txs) {
        if (!tx->vin.empty() || !tx->vout.empty()) block.vtx.push_back(tx);
        if (!tx->m_mwebTx) continue;
        extension = true;
        const TxBody& body = tx->m_mwebTx->GetBody();
        inputs.insert(inputs.end(), body.GetInputs().begin(), body.GetInputs().end());
        outputs.insert(outputs.end(), body.GetOutputs().begin(), body.GetOutputs().end());
        kernels.insert(kernels.end(), body.GetKernels().begin(), body.GetKernels().end());
    }
    if (extension) {
        block.mweb_block = std::make_shared<const mw::Block>(
            std::make_shared<mw::Header>(),
            TxBody(std::move(inputs), std::move(outputs), std::move(kernels)));
    }
    return block;
}

enum class Kind { MWEB, CANONICAL };

const char* KindName(Kind kind) { return kind == Kind::MWEB ? "extension block" : "canonical"; }

// The wallet's coin C and coin D; its send S of both (change to itself,
// the rest to a stranger) and S's child spending that change; T, made by
// a copy of the wallet, spending C alone (its change the wallet's too).
struct Spends {
    OutputRef coin;
    OutputRef other;
    OutputRef s_change;
    OutputRef t_change;
    CTransactionRef s;
    CTransactionRef child;
    CTransactionRef t;
    // A later send of the wallet's spending the coin alone.
    CTransactionRef again;
    // The record of T's spend: its own for a canonical T, the record of
    // the spend alone for an extension-block T the wallet cannot hold.
    uint256 chain_record;
};

const CWalletTx* ReceiveMweb(SpendWallet& w, const Output& output, int height) {
    mw::Coin coin;
    EXPECT_TRUE(w.wallet->m_mweb_wallet->RewindAndStoreOutput(output, coin));
    return w.wallet->AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(coin),
                                 ChainPosition::Confirmed(height, BlockHashAt(height), 0));
}

Spends MakeSpends(SpendWallet& w, Kind kind) {
    Spends sp;
    if (kind == Kind::MWEB) {
        const Output coin = Pay(Address(*w.wallet, 1), COIN_VALUE, 0x41);
        const Output other = Pay(Address(*w.wallet, 1), OTHER_VALUE, 0x42);
        EXPECT_TRUE(ReceiveMweb(w, coin, 150));
        EXPECT_TRUE(ReceiveMweb(w, other, 151));
        const Output s_change = Pay(Address(*w.wallet, 0), S_CHANGE, 0x43);
        const Output t_change = Pay(Address(*w.wallet, 0), T_CHANGE, 0x44);
        sp.coin = OutputRef(coin.GetOutputID());
        sp.other = OutputRef(other.GetOutputID());
        sp.s_change = OutputRef(s_change.GetOutputID());
        sp.t_change = OutputRef(t_change.GetOutputID());
        sp.s = MwebOnlyTx({Spend(coin.GetOutputID()), Spend(other.GetOutputID())},
                          {s_change, PayStranger(5500, 0x45)}, 500);
        sp.child = MwebOnlyTx({Spend(s_change.GetOutputID())}, {PayStranger(1800, 0x46)}, 200);
        sp.t = MwebOnlyTx({Spend(coin.GetOutputID())}, {t_change, PayStranger(3400, 0x47)}, 600);
        sp.again = MwebOnlyTx({Spend(coin.GetOutputID())}, {PayStranger(4100, 0x48)}, 800);
        sp.chain_record = MwebHashToUint256(SpentInputRecordId(coin.GetOutputID()));
    } else {
        const CWalletTx& coin =
            w.FundConfirmed({CTxOut(COIN_VALUE, w.NewScript(OutputType::BECH32))}, 150);
        const uint256 coin_id = coin.GetHash();
        const CWalletTx& other = w.Fund({CTxOut(OTHER_VALUE, w.NewScript(OutputType::BECH32))},
                                        ChainPosition::Confirmed(151, BlockHashAt(151), 0), 1);
        sp.coin = OutputRef(COutPoint(coin_id, 0));
        sp.other = OutputRef(COutPoint(other.GetHash(), 0));
        CMutableTransaction s;
        s.vin.emplace_back(COutPoint(coin_id, 0));
        s.vin.emplace_back(COutPoint(other.GetHash(), 0));
        s.vout.emplace_back(S_CHANGE, w.NewScript(OutputType::BECH32));
        s.vout.emplace_back(5500, SpendWallet::ForeignScript());
        sp.s = MakeTransactionRef(CTransaction(s));
        CMutableTransaction child;
        child.vin.emplace_back(COutPoint(sp.s->GetHash(), 0));
        child.vout.emplace_back(1800, SpendWallet::ForeignScript());
        sp.child = MakeTransactionRef(CTransaction(child));
        CMutableTransaction t;
        t.vin.emplace_back(COutPoint(coin_id, 0));
        t.vout.emplace_back(T_CHANGE, w.NewScript(OutputType::BECH32));
        t.vout.emplace_back(3400, SpendWallet::ForeignScript());
        sp.t = MakeTransactionRef(CTransaction(t));
        sp.s_change = OutputRef(COutPoint(sp.s->GetHash(), 0));
        sp.t_change = OutputRef(COutPoint(sp.t->GetHash(), 0));
        CMutableTransaction again;
        again.vin.emplace_back(COutPoint(coin_id, 0));
        again.vout.emplace_back(4100, SpendWallet::ForeignScript());
        sp.again = MakeTransactionRef(CTransaction(again));
        sp.chain_record = sp.t->GetHash();
    }
    return sp;
}

// The wallet's own sends, as committing them records them.
void Send(SpendWallet& w, const CTransactionRef& tx) {
    ASSERT_TRUE(w.wallet->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()));
}

// What the books say: each record's place, the outputs that can be spent,
// the balances.
struct Books {
    std::map<uint256, std::pair<ChainPosition, int>> records;  // position, depth
    std::set<OutputRef> available;
    CAmount trusted{0};
    CAmount pending{0};
    friend bool operator==(const Books&, const Books&) = default;
};

Books ReadBooks(CWallet& wallet) {
    Books books;
    LOCK(wallet.cs_wallet);
    for (const auto& [id, wtx] : wallet.mapWallet) {
        books.records[id] = {wtx.m_confirm, wtx.GetConfirmationDepth()};
    }
    std::vector<SpendableOutput> outputs;
    wallet.CollectAvailableOutputs(outputs, false, nullptr, 0, WALLET_MONEY_LIMIT,
                                   WALLET_MONEY_LIMIT, 0);
    for (const SpendableOutput& output : outputs) books.available.insert(OutputRefOf(output));
    const WalletBalanceTotals totals = wallet.ComputeBalances(0, false);
    books.trusted = totals.own_trusted;
    books.pending = totals.own_pending;
    return books;
}

std::string Describe(const Books& books) {
    std::string text;
    for (const auto& [id, place] : books.records) {
        text += id.ToHex().substr(0, 12) + " status " +
                std::to_string(static_cast<int>(place.first.status)) + " depth " +
                std::to_string(place.second) + " block " +
                place.first.hashBlock.ToHex().substr(0, 12) + "\n";
    }
    text += "available " + std::to_string(books.available.size()) + ", trusted " +
            std::to_string(books.trusted) + ", pending " + std::to_string(books.pending) + "\n";
    return text;
}

// The ids of the transactions the wallet submitted to the node.
std::set<uint256> Submitted(const SpendWallet& w) {
    std::set<uint256> ids;
    for (const auto& submission : w.chain.submitted) ids.insert(submission.tx->GetHash());
    return ids;
}

// The wallet's records on file, loaded by a new wallet on the same chain,
// as a reload, a restart or a restored copy reads them; the file lives as
// long as the wallet.
struct Reloaded {
    ScratchDir dir;
    std::unique_ptr<CWallet> wallet;
};

std::unique_ptr<Reloaded> Reload(SpendWallet& w) {
    auto reloaded = std::make_unique<Reloaded>();
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(
        reloaded->dir.Path() / "w", DatabaseFormatKind::FORMAT_SQLITE, false, false, status, error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return reloaded;
    {
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(true);
        EXPECT_TRUE(batch->BeginTransaction());
        for (const auto& [key, value] : w.db->store) {
            CDataStream key_stream = MakeRecordStream();
            key_stream.write(reinterpret_cast<const char*>(key.data()), key.size());
            CDataStream value_stream = MakeRecordStream();
            value_stream.write(reinterpret_cast<const char*>(value.data()), value.size());
            EXPECT_TRUE(batch->WriteKey(key_stream, value_stream, true));
        }
        EXPECT_TRUE(batch->CommitTransaction());
    }
    reloaded->wallet = std::make_unique<CWallet>(&w.chain, "reloaded", std::move(db));
    CWallet& wallet = *reloaded->wallet;
    // The fixture's wallet keeps its version in memory alone.
    wallet.m_wallet_version = FEATURE_LATEST;
    {
        WalletRecordBatch batch(wallet.Database());
        EXPECT_EQ(batch.LoadAllRecords(wallet), WalletLoadResult::Loaded);
    }
    {
        LOCK(wallet.cs_wallet);
        wallet.SetLastBlockProcessed(w.wallet->GetLastBlockHeight(), w.wallet->GetLastBlockHash());
    }
    // What the node's pool holds, as a loaded wallet replays it.
    for (const CTransactionRef& tx : w.chain.mempool) wallet.OnMempoolTxAdded(tx);
    return reloaded;
}

// A rescan of `wallet` over the chain's active blocks from `height` to the
// tip, updating what it knows as "rescanblockchain" does.
void Rescan(CWallet& wallet, const cwspend::FakeChain& chain, int height) {
    RescanReservation reserver(wallet);
    ASSERT_TRUE(reserver.Acquire());
    const ChainScanResult result =
        wallet.ScanChainForWalletTxs(chain.active.at(height), height, std::nullopt, reserver, true);
    EXPECT_EQ(result.status, ChainScanResult::ScanSucceeded);
}

enum class Path { CONNECTED, RESCANNED, RELOADED_AND_RESCANNED };

const char* PathName(Path path) {
    switch (path) {
        case Path::CONNECTED:
            return "connected";
        case Path::RESCANNED:
            return "rescanned";
        case Path::RELOADED_AND_RESCANNED:
            return "reloaded and rescanned";
    }
    return "";
}

// `block` at HEIGHT reaching the wallet along `path`; the wallet the books
// are then read from (`w`'s own, or the one that loaded its file).
CWallet& Meet(SpendWallet& w, const CBlock& block, Path path, std::unique_ptr<Reloaded>& loaded) {
    const uint256 hash = w.chain.Lay(block, HEIGHT);
    if (path == Path::CONNECTED) {
        w.wallet->OnBlockConnected(block, HEIGHT);
        return *w.wallet;
    }
    CWallet* wallet = w.wallet.get();
    if (path == Path::RELOADED_AND_RESCANNED) {
        loaded = Reload(w);
        wallet = loaded->wallet.get();
    }
    // At the tip already, as a restored copy is when it rescans.
    {
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessed(HEIGHT, hash);
    }
    Rescan(*wallet, w.chain, HEIGHT);
    return *wallet;
}

// The block's verdict on the spends of the wallet's coin, read at the
// block's own height: T's spend confirmed there, S and its child
// conflicted there (depth -1), S's other coin free again.
void ExpectDecided(CWallet& wallet, const Spends& sp, const uint256& block) {
    {
        LOCK(wallet.cs_wallet);
        const CWalletTx* chain_spend = wallet.FindWalletTx(sp.chain_record);
        ASSERT_TRUE(chain_spend);
        EXPECT_TRUE(chain_spend->IsConfirmed());
        EXPECT_EQ(chain_spend->m_confirm.hashBlock, block);
        for (const CTransactionRef& tx : {sp.s, sp.child}) {
            const CWalletTx* wtx = wallet.FindWalletTx(tx->GetHash());
            ASSERT_TRUE(wtx);
            EXPECT_TRUE(wtx->IsConflicted()) << static_cast<int>(wtx->m_confirm.status);
            EXPECT_EQ(wtx->m_confirm.hashBlock, block);
            EXPECT_EQ(wtx->GetConfirmationDepth(), -1);
        }
        EXPECT_TRUE(wallet.IsOutputSpent(sp.coin));
        EXPECT_FALSE(wallet.IsOutputSpent(sp.other));
        EXPECT_FALSE(wallet.IsOutputSpent(sp.t_change));
    }
    // Neither S's change nor the coin T spent is in a balance or a list.
    const Books books = ReadBooks(wallet);
    EXPECT_EQ(books.available, (std::set<OutputRef>{sp.other, sp.t_change})) << Describe(books);
    EXPECT_EQ(books.trusted, static_cast<CAmount>(OTHER_VALUE + T_CHANGE));
    EXPECT_EQ(books.pending, 0);
    // Abandoning S frees nothing the chain spent.
    EXPECT_FALSE(wallet.AbandonWalletTx(sp.s->GetHash()));
    EXPECT_EQ(ReadBooks(wallet), books);
}

// The chain's spend of the wallet's coin through a transaction it does not
// hold: recorded in the block, every other spender conflicted there; S
// abandoned before the block is conflicted all the same.
TEST(CwalletChainSpends, TheChainsSpendOfAnOwnCoinConflictsEveryOtherSpender) {
    for (const Kind kind : {Kind::MWEB, Kind::CANONICAL}) {
        for (const Path path : {Path::CONNECTED, Path::RESCANNED, Path::RELOADED_AND_RESCANNED}) {
            for (const bool abandoned_first : {false, true}) {
                SCOPED_TRACE(std::string(KindName(kind)) + ", " + PathName(path) +
                             (abandoned_first ? ", S abandoned first" : ""));
                SpendWallet w;
                w.chain.final_txs = true;
                const Spends sp = MakeSpends(w, kind);
                Send(w, sp.s);
                Send(w, sp.child);
                if (abandoned_first) {
                    ASSERT_TRUE(w.wallet->AbandonWalletTx(sp.s->GetHash()));
                    LOCK(w.wallet->cs_wallet);
                    EXPECT_FALSE(w.wallet->IsOutputSpent(sp.coin));
                }
                const CBlock block = BlockOf({sp.t}, BlockHashAt(HEIGHT - 1), 1);
                std::unique_ptr<Reloaded> loaded;
                CWallet& wallet = Meet(w, block, path, loaded);
                ExpectDecided(wallet, sp, block.GetHash());
            }
        }
    }
}

// Two own spenders S1 and S2 of one extension-block coin, met in either
// order and loaded in the order of their ids: a block holding one of them
// confirms that one alone; a block holding neither confirms the record of
// its own spend. Every other spender is conflicted there.
TEST(CwalletChainSpends, OnlyABlockHoldingARecordConfirmsIt) {
    enum class Mined { S1, S2, NEITHER };
    for (const bool s1_first : {true, false}) {
        for (const Mined mined : {Mined::S1, Mined::S2, Mined::NEITHER}) {
            for (const Path path :
                 {Path::CONNECTED, Path::RESCANNED, Path::RELOADED_AND_RESCANNED}) {
                SCOPED_TRACE(std::string(s1_first ? "S1 met first" : "S2 met first") + ", mined " +
                             std::to_string(static_cast<int>(mined)) + ", " + PathName(path));
                SpendWallet w;
                w.chain.final_txs = true;
                const Output coin = Pay(Address(*w.wallet, 1), COIN_VALUE, 0x51);
                ASSERT_TRUE(ReceiveMweb(w, coin, 150));
                const mw::Hash id = coin.GetOutputID();
                const CTransactionRef s1 = MwebOnlyTx({Spend(id)}, {PayStranger(4000, 0x52)}, 510);
                const CTransactionRef s2 = MwebOnlyTx(
                    {Spend(id)}, {Pay(Address(*w.wallet, 0), 900, 0x53), PayStranger(3500, 0x54)},
                    520);
                const CTransactionRef t = MwebOnlyTx({Spend(id)}, {PayStranger(4200, 0x55)}, 530);
                Send(w, s1_first ? s1 : s2);
                Send(w, s1_first ? s2 : s1);
                const CTransactionRef& in_block = mined == Mined::S1   ? s1
                                                  : mined == Mined::S2 ? s2
                                                                       : t;
                const CBlock block = BlockOf({in_block}, BlockHashAt(HEIGHT - 1), 1);
                std::unique_ptr<Reloaded> loaded;
                CWallet& wallet = Meet(w, block, path, loaded);

                LOCK(wallet.cs_wallet);
                const uint256 spend_record = MwebHashToUint256(SpentInputRecordId(id));
                const uint256 confirmed =
                    mined == Mined::NEITHER ? spend_record : in_block->GetHash();
                std::vector<uint256> spenders{s1->GetHash(), s2->GetHash()};
                if (mined == Mined::NEITHER) {
                    spenders.push_back(spend_record);
                } else {
                    // The wallet holds the spend the block made.
                    EXPECT_FALSE(wallet.FindWalletTx(spend_record));
                }
                for (const uint256& spender : spenders) {
                    const CWalletTx* wtx = wallet.FindWalletTx(spender);
                    ASSERT_TRUE(wtx) << spender.ToHex();
                    EXPECT_EQ(wtx->m_confirm.hashBlock, block.GetHash());
                    EXPECT_EQ(wtx->GetConfirmationDepth(), spender == confirmed ? 1 : -1);
                }
                EXPECT_TRUE(wallet.IsOutputSpent(OutputRef(id)));
                EXPECT_EQ(ReadBooks(wallet).trusted, mined == Mined::S2 ? 900 : 0);
            }
        }
    }
}

// The block taken away: S and its child are unconfirmed again and spend
// their coins; T's spend is unconfirmed and still spends the coin. The
// block back gives its verdict again.
TEST(CwalletChainSpends, ADisconnectTakesTheVerdictBack) {
    for (const Kind kind : {Kind::MWEB, Kind::CANONICAL}) {
        SCOPED_TRACE(KindName(kind));
        SpendWallet w;
        w.chain.final_txs = true;
        const Spends sp = MakeSpends(w, kind);
        Send(w, sp.s);
        Send(w, sp.child);
        const Books before = ReadBooks(*w.wallet);
        const CBlock block = BlockOf({sp.t}, BlockHashAt(HEIGHT - 1), 1);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            w.wallet->OnBlockConnected(block, HEIGHT);
            ExpectDecided(*w.wallet, sp, block.GetHash());
            w.chain.submitted.clear();
            w.wallet->OnBlockDisconnected(block, HEIGHT);
            // The node puts a canonical T back in its pool itself, and
            // cannot an extension-block one; S and its child, out of the
            // pool since the block, the wallet sends again.
            EXPECT_EQ(Submitted(w), (std::set<uint256>{sp.s->GetHash(), sp.child->GetHash()}));
            {
                LOCK(w.wallet->cs_wallet);
                for (const CTransactionRef& tx : {sp.s, sp.child}) {
                    const CWalletTx* wtx = w.wallet->FindWalletTx(tx->GetHash());
                    ASSERT_TRUE(wtx);
                    EXPECT_EQ(wtx->m_confirm, ChainPosition::Unconfirmed());
                }
                const CWalletTx* chain_spend = w.wallet->FindWalletTx(sp.chain_record);
                ASSERT_TRUE(chain_spend);
                EXPECT_EQ(chain_spend->m_confirm, ChainPosition::Unconfirmed());
                for (const OutputRef& ref : {sp.coin, sp.other, sp.s_change}) {
                    EXPECT_TRUE(w.wallet->IsOutputSpent(ref));
                }
            }
            // The balances are those before the block: T's change, out of
            // every block and every pool, is not trusted.
            const Books after = ReadBooks(*w.wallet);
            EXPECT_EQ(after.trusted, before.trusted);
            EXPECT_EQ(after.pending, before.pending);
            EXPECT_EQ(after.available.count(sp.other), 0u);
            EXPECT_EQ(after.available.count(sp.coin), 0u);
            // Sent again: the wallet's transactions, never a record of
            // extension-block parts alone.
            w.chain.submitted.clear();
            {
                LOCK(w.wallet->cs_wallet);
                w.wallet->ResubmitUnconfirmedToMempool();
            }
            std::set<uint256> expected{sp.s->GetHash(), sp.child->GetHash()};
            if (kind == Kind::CANONICAL) expected.insert(sp.t->GetHash());
            EXPECT_EQ(Submitted(w), expected);
        }
    }
}

// The wallet's own send mined and its block taken away: an extension-block
// send, which the node cannot put back in its pool, the wallet sends
// again, as a reload would; a canonical one the node puts back itself.
TEST(CwalletChainSpends, ADisconnectSendsTheWalletsExtensionBlockSendsAgain) {
    for (const Kind kind : {Kind::MWEB, Kind::CANONICAL}) {
        SCOPED_TRACE(KindName(kind));
        SpendWallet w;
        w.chain.final_txs = true;
        const Spends sp = MakeSpends(w, kind);
        Send(w, sp.s);
        const CBlock block = BlockOf({sp.s}, BlockHashAt(HEIGHT - 1), 3);
        w.wallet->OnBlockConnected(block, HEIGHT);
        {
            LOCK(w.wallet->cs_wallet);
            ASSERT_TRUE(w.wallet->FindWalletTx(sp.s->GetHash())->IsConfirmed());
        }
        w.chain.submitted.clear();
        w.wallet->OnBlockDisconnected(block, HEIGHT);
        EXPECT_EQ(Submitted(w),
                  kind == Kind::MWEB ? std::set<uint256>{sp.s->GetHash()} : std::set<uint256>{});
        LOCK(w.wallet->cs_wallet);
        const CWalletTx* s = w.wallet->FindWalletTx(sp.s->GetHash());
        EXPECT_TRUE(s->IsUnconfirmed());
        EXPECT_EQ(s->InMempool(), kind == Kind::MWEB);
    }
}

// After T's block is taken away, the record of T's spend stays an
// unconfirmed spend of the coin, for an extension-block T the wallet could
// not hold as for a canonical one: it can be abandoned, which frees the
// coin once S is abandoned too; S back in the pool is its rival, not its
// transaction, and a block holding S conflicts it; T itself, back in the
// pool, holds the spend; T's block back confirms it again. After each step
// the books are the same reloaded (the pool replayed), and rescanned over
// the active chain.
TEST(CwalletChainSpends, TheSpendOfADisconnectedBlockStaysASpend) {
    struct Step {
        const char* name;
        std::function<void(SpendWallet&, const Spends&)> act;
        ChainStatus s;
        // The record of T's spend; none: T's own record holds it.
        std::optional<ChainStatus> chain_spend;
        bool coin_spent;
        bool other_spent;
    };
    const auto abandon_chain_spend = [](SpendWallet& w, const Spends& sp) {
        EXPECT_TRUE(w.wallet->AbandonWalletTx(sp.chain_record));
    };
    const auto mine_s = [](SpendWallet& w, const Spends& sp) {
        const CBlock block = BlockOf({sp.s}, BlockHashAt(HEIGHT - 1), 2);
        w.chain.Lay(block, HEIGHT);
        w.wallet->OnBlockConnected(block, HEIGHT);
    };
    const auto pool = [](SpendWallet& w, const CTransactionRef& tx) {
        w.chain.mempool.push_back(tx);
        w.wallet->OnMempoolTxAdded(tx);
    };
    const std::vector<Step> steps = {
        {"left as it is", [](SpendWallet&, const Spends&) {}, ChainStatus::Unconfirmed,
         ChainStatus::Unconfirmed, true, true},
        {"the chain's spend abandoned", abandon_chain_spend, ChainStatus::Unconfirmed,
         ChainStatus::Abandoned, true, true},
        {"both abandoned",
         [&](SpendWallet& w, const Spends& sp) {
             abandon_chain_spend(w, sp);
             EXPECT_TRUE(w.wallet->AbandonWalletTx(sp.s->GetHash()));
         },
         ChainStatus::Abandoned, ChainStatus::Abandoned, false, false},
        // A send the wallet makes is not the one the block held.
        {"both abandoned, then a new send of the coin",
         [&](SpendWallet& w, const Spends& sp) {
             abandon_chain_spend(w, sp);
             EXPECT_TRUE(w.wallet->AbandonWalletTx(sp.s->GetHash()));
             EXPECT_TRUE(w.wallet->CommitTransaction(sp.again, {}, {}, {}));
             w.chain.mempool.push_back(sp.again);
         },
         ChainStatus::Abandoned, ChainStatus::Abandoned, true, false},
        {"S back in the pool", [&](SpendWallet& w, const Spends& sp) { pool(w, sp.s); },
         ChainStatus::Unconfirmed, ChainStatus::Unconfirmed, true, true},
        {"a block holding S", mine_s, ChainStatus::Confirmed, ChainStatus::Conflicted, true, true},
        {"the chain's spend abandoned, then a block holding S",
         [&](SpendWallet& w, const Spends& sp) {
             abandon_chain_spend(w, sp);
             mine_s(w, sp);
         },
         ChainStatus::Confirmed, ChainStatus::Conflicted, true, true},
        {"T back in the pool", [&](SpendWallet& w, const Spends& sp) { pool(w, sp.t); },
         ChainStatus::Unconfirmed, std::nullopt, true, true},
        {"T's block again",
         [](SpendWallet& w, const Spends& sp) {
             const CBlock block = BlockOf({sp.t}, BlockHashAt(HEIGHT - 1), 1);
             w.chain.Lay(block, HEIGHT);
             w.wallet->OnBlockConnected(block, HEIGHT);
         },
         ChainStatus::Conflicted, ChainStatus::Confirmed, true, false},
    };
    for (const Kind kind : {Kind::MWEB, Kind::CANONICAL}) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(KindName(kind)) + ", " + step.name);
            SpendWallet w;
            w.chain.final_txs = true;
            const Spends sp = MakeSpends(w, kind);
            Send(w, sp.s);
            Send(w, sp.child);
            const CBlock block = BlockOf({sp.t}, BlockHashAt(HEIGHT - 1), 1);
            w.chain.Lay(block, HEIGHT);
            w.wallet->OnBlockConnected(block, HEIGHT);
            // The node refuses S sent again (it holds a rival).
            w.chain.refusal = "txn-mempool-conflict";
            w.wallet->OnBlockDisconnected(block, HEIGHT);
            w.chain.refusal.clear();
            w.chain.active.clear();
            step.act(w, sp);

            {
                LOCK(w.wallet->cs_wallet);
                const CWalletTx* s = w.wallet->FindWalletTx(sp.s->GetHash());
                ASSERT_TRUE(s);
                EXPECT_EQ(s->m_confirm.status, step.s);
                const CWalletTx* chain_spend = w.wallet->FindWalletTx(sp.chain_record);
                if (step.chain_spend) {
                    ASSERT_TRUE(chain_spend);
                    EXPECT_EQ(chain_spend->m_confirm.status, *step.chain_spend);
                    if (chain_spend->IsConflicted()) {
                        EXPECT_EQ(chain_spend->GetConfirmationDepth(), -1);
                    }
                } else {
                    const CWalletTx* t = w.wallet->FindWalletTx(sp.t->GetHash());
                    ASSERT_TRUE(t);
                    EXPECT_TRUE(t->IsUnconfirmed());
                    EXPECT_TRUE(t->InMempool());
                    // One record of T's spend: T's own took the place of
                    // the record of the spend alone.
                    EXPECT_EQ(chain_spend, kind == Kind::MWEB ? nullptr : t);
                }
                EXPECT_EQ(w.wallet->IsOutputSpent(sp.coin), step.coin_spent);
                EXPECT_EQ(w.wallet->IsOutputSpent(sp.other), step.other_spent);
            }
            const Books memory = ReadBooks(*w.wallet);
            const std::unique_ptr<Reloaded> reloaded = Reload(w);
            EXPECT_EQ(ReadBooks(*reloaded->wallet), memory)
                << "in memory:\n"
                << Describe(memory) << "reloaded:\n"
                << Describe(ReadBooks(*reloaded->wallet));
            if (w.chain.active.count(HEIGHT)) {
                Rescan(*w.wallet, w.chain, HEIGHT);
                EXPECT_EQ(ReadBooks(*w.wallet), memory);
                Rescan(*reloaded->wallet, w.chain, HEIGHT);
                EXPECT_EQ(ReadBooks(*reloaded->wallet), memory);
            }
        }
    }
}

// A file holding a transaction and the unconfirmed record of a spend of
// its coin loads the two as one only when the transaction holds the
// record's place in the history, as taking its place leaves it (the
// record's erase failed after); at another place the transaction is the
// record's rival and both stay.
TEST(CwalletChainSpends, AFileMergesASpendRecordOnlyIntoTheTransactionInItsPlace) {
    for (const bool in_its_place : {true, false}) {
        SCOPED_TRACE(in_its_place ? "in its place" : "elsewhere");
        ScratchDir dir;
        const fs::path path = dir.Path() / "w";
        const mw::Hash coin = PayStranger(VALUE_OF_FILE_COIN, 0x61).GetOutputID();
        const CTransactionRef tx = MwebOnlyTx({Spend(coin)}, {PayStranger(4000, 0x62)}, 700);
        const uint256 record_id = MwebHashToUint256(SpentInputRecordId(coin));
        DatabaseOpenStatus status;
        bilingual_str error;
        {
            auto db = wallettest::OpenWalletAt(path, DatabaseFormatKind::FORMAT_SQLITE, false,
                                               false, status, error);
            ASSERT_TRUE(db) << error.m_original;
            CWallet writer(nullptr, "w", std::move(db));
            CWalletTx full(&writer, tx);
            full.m_order_pos = in_its_place ? 3 : 7;
            CWalletTx spend(&writer, MakeEmptyTransactionRef(), MwebTxInfo::FromSpentInput(coin));
            spend.m_order_pos = 3;
            WalletRecordBatch batch(writer.Database());
            ASSERT_TRUE(batch.WriteTxRecord(full));
            ASSERT_TRUE(batch.WriteTxRecord(spend));
        }
        for (int load = 0; load < 2; ++load) {
            SCOPED_TRACE(load);
            auto db = wallettest::OpenWalletAt(path, DatabaseFormatKind::FORMAT_SQLITE, false, true,
                                               status, error);
            ASSERT_TRUE(db) << error.m_original;
            CWallet wallet(nullptr, "w", std::move(db));
            WalletRecordBatch batch(wallet.Database());
            ASSERT_EQ(batch.LoadAllRecords(wallet), WalletLoadResult::Loaded);
            LOCK(wallet.cs_wallet);
            EXPECT_TRUE(wallet.FindWalletTx(tx->GetHash()));
            EXPECT_EQ(wallet.FindWalletTx(record_id) != nullptr, !in_its_place);
            EXPECT_EQ(wallet.mapWallet.size(), in_its_place ? 1u : 2u);
        }
    }
}

}  // namespace
