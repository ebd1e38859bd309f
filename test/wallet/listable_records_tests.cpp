// The listing of available outputs walks only the records that still have
// an output to offer (kept as transactions arrive, confirm, are spent,
// abandoned, conflicted, disconnected, forgotten, and as keys make outputs
// the wallet's): over randomised histories it lists exactly what a walk of
// every record lists, in the same order, under several settings; and a
// wallet whose history is spent walks only its coins' records.
#include <primitives/block.h>
#include <wallet/assembly_fixture.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using assemblytest::AssemblyWallet;
using cwspend::BlockHashAt;

constexpr int REMOVAL_REASON_CONFLICT = 4;

// One listing, each output as a line of what coin selection reads of it.
std::string Listing(CWallet& wallet, bool every_record, bool only_safe,
                    const CoinControlSettings* coin_control) {
    LOCK(wallet.cs_wallet);
    wallet.m_list_every_record = every_record;
    std::vector<SpendableOutput> outputs;
    wallet.CollectAvailableOutputs(outputs, only_safe, coin_control, 1, WALLET_MONEY_LIMIT,
                                   WALLET_MONEY_LIMIT, 0);
    wallet.m_list_every_record = false;
    std::string text;
    for (const SpendableOutput& output : outputs) {
        const OutputRef ref = OutputRefOf(output);
        if (const auto* out = std::get_if<COutput>(&output)) {
            text += std::get<COutPoint>(ref).ToString() + " depth " + std::to_string(out->depth) +
                    " spendable " + std::to_string(out->spendable) + " solvable " +
                    std::to_string(out->solvable) + " safe " + std::to_string(out->safe) +
                    " bytes " + std::to_string(out->input_bytes) + "\n";
        } else {
            text += std::get<mw::Hash>(ref).Format() + " mweb depth " +
                    std::to_string(std::get<MWOutput>(output).depth) + "\n";
        }
    }
    return text;
}

// A randomised history over one wallet: payments to its keys, to keys it
// is given later and to others; spends of any output (also of spent ones,
// so conflicts), confirmed in blocks or left in or out of the mempool;
// blocks connected and disconnected; abandons, conflicts, mempool
// removals, forgotten records, imported keys and locked outputs.
class History {
public:
    History(AssemblyWallet& w, uint32_t seed) : w(w), rng(seed) {
        for (int i = 0; i < 4; ++i) later_keys.push_back(NewKey());
    }

    void Step() {
        switch (Below(11)) {
            case 0:
            case 1:
                Fund();
                break;
            case 2:
            case 3:
            case 4:
                Spend();
                break;
            case 5:
                ConnectBlock();
                break;
            case 6:
                DisconnectBlock();
                break;
            case 7:
                AbandonOrConflict();
                break;
            case 8:
                LeaveMempool();
                break;
            case 9:
                ForgetOrLock();
                break;
            default:
                ImportKey();
        }
    }

    size_t Records() {
        LOCK(w.wallet->cs_wallet);
        return w.wallet->mapWallet.size();
    }

private:
    AssemblyWallet& w;
    std::mt19937 rng;
    // Paid before and after the wallet is given them, in this order.
    std::vector<CKey> later_keys;
    size_t imported{0};
    std::vector<CTransactionRef> txs;
    // Blocks this history connected, the last on top.
    std::vector<std::pair<CBlock, int>> blocks;
    uint32_t tag{1000};

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

    // From the seed, so that a history is the same at every run.
    CKey NewKey() {
        std::vector<unsigned char> bytes(32);
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(Below(256));
        CKey key;
        key.Set(bytes, true);
        EXPECT_TRUE(key.IsValid());
        return key;
    }

    CScript Payee() {
        switch (Below(4)) {
            case 0:
            case 1:
                return w.NewScript(Below(3) == 0 ? OutputType::LEGACY : OutputType::BECH32);
            case 2:
                return DestinationToOutputScript(
                    WitnessV0KeyHash(later_keys[Below(later_keys.size())].DerivePubKey()));
            default:
                return DestinationToOutputScript(WitnessV0KeyHash(NewKey().DerivePubKey()));
        }
    }

    std::vector<CTxOut> Outputs() {
        std::vector<CTxOut> outputs;
        for (uint32_t i = 0, count = 1 + Below(3); i < count; ++i) {
            outputs.emplace_back(static_cast<CAmount>(10000 + Below(5) * 50000), Payee());
        }
        return outputs;
    }

    // Unconfirmed (in the mempool or not) or, when `in_block`, maybe in a
    // block at or below the tip.
    void Record(const CTransactionRef& tx, bool in_block) {
        txs.push_back(tx);
        const int tip = w.wallet->GetLastBlockHeight();
        if (in_block && Below(3) == 0) {
            const int height = tip - static_cast<int>(Below(5));
            w.wallet->ProcessChainTx(tx, std::nullopt,
                                     ChainPosition::Confirmed(height, BlockHashAt(height), 1));
        } else if (Below(3) == 0) {
            w.wallet->OnMempoolTxAdded(tx);
        } else if (Below(2) == 0) {
            // As a send's commit records it.
            EXPECT_TRUE(w.wallet->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()));
        } else {
            w.wallet->ProcessChainTx(tx, std::nullopt, ChainPosition::Unconfirmed());
        }
    }

    void Fund() {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(cwspend::FundingSource(), ++tag));
        mtx.vout = Outputs();
        Record(MakeTransactionRef(CTransaction(mtx)), true);
    }

    // The spends go into blocks only through ConnectBlock: a block holds no
    // spend of a record that is not in an earlier one.
    void Spend() {
        if (txs.empty()) return;
        CMutableTransaction mtx;
        for (uint32_t i = 0, count = 1 + Below(2); i < count; ++i) {
            const CTransactionRef& parent = txs[Below(txs.size())];
            const COutPoint spent(parent->GetHash(), Below(parent->vout.size()));
            if (std::none_of(mtx.vin.begin(), mtx.vin.end(),
                             [&](const CTxIn& in) { return in.prevout == spent; })) {
                mtx.vin.emplace_back(spent);
            }
        }
        mtx.vout = Outputs();
        // Two spends of the same outputs to the same payees differ.
        mtx.nLockTime = ++tag;
        Record(MakeTransactionRef(CTransaction(mtx)), false);
    }

    // Of the unconfirmed spends whose parents are in earlier blocks, some
    // that spend nothing a block spends already.
    void ConnectBlock() {
        CBlock block;
        block.nTime = ++tag;
        std::set<COutPoint> spent_in_block;
        for (const CTransactionRef& tx : txs) {
            LOCK(w.wallet->cs_wallet);
            const CWalletTx* wtx = w.wallet->FindWalletTx(tx->GetHash());
            if (wtx == nullptr || !wtx->IsUnconfirmed() || Below(2) == 0) continue;
            const bool fits = std::all_of(tx->vin.begin(), tx->vin.end(), [&](const CTxIn& in) {
                // Run by all_of right here, under the lock.
                AssertLockHeld(w.wallet->cs_wallet);
                const CWalletTx* parent = w.wallet->FindWalletTx(in.prevout.hash);
                if (parent != nullptr &&
                    (!parent->IsConfirmed() || parent->GetConfirmationDepth() <= 0)) {
                    return false;
                }
                if (spent_in_block.count(in.prevout) != 0) return false;
                for (auto [it, end] = w.wallet->m_spends.equal_range(OutputRef(in.prevout));
                     it != end; ++it) {
                    const CWalletTx* other = w.wallet->FindWalletTx(it->second);
                    if (other != nullptr && other->IsConfirmed()) return false;
                }
                return true;
            });
            if (!fits) continue;
            for (const CTxIn& in : tx->vin) spent_in_block.insert(in.prevout);
            block.vtx.push_back(tx);
        }
        const int height = w.wallet->GetLastBlockHeight() + 1;
        w.wallet->blockConnected(block, height);
        blocks.emplace_back(block, height);
    }

    void DisconnectBlock() {
        if (blocks.empty()) return;
        const auto [block, height] = blocks.back();
        blocks.pop_back();
        w.wallet->blockDisconnected(block, height);
    }

    const CWalletTx* AnyRecord() {
        LOCK(w.wallet->cs_wallet);
        if (w.wallet->mapWallet.empty()) return nullptr;
        auto it = w.wallet->mapWallet.begin();
        std::advance(it, Below(w.wallet->mapWallet.size()));
        return &it->second;
    }

    // Of records out of blocks, as the chain and the mempool would have it.
    void AbandonOrConflict() {
        const CWalletTx* wtx = AnyRecord();
        if (wtx == nullptr || wtx->IsConfirmed()) return;
        const uint256 id = wtx->GetHash();
        if (Below(2) == 0) {
            (void)w.wallet->AbandonWalletTx(id);
        } else {
            const int height = w.wallet->GetLastBlockHeight() - static_cast<int>(Below(3));
            w.wallet->MarkConflictedByBlock(BlockHashAt(height), height, id);
        }
    }

    void LeaveMempool() {
        const CWalletTx* wtx = AnyRecord();
        if (wtx == nullptr || !wtx->IsUnconfirmed()) return;
        const CTransactionRef tx = wtx->tx;
        w.wallet->OnMempoolTxRemoved(tx, Below(2) == 0 ? REMOVAL_REASON_CONFLICT : 0, 0);
    }

    void ForgetOrLock() {
        const CWalletTx* wtx = AnyRecord();
        if (wtx == nullptr) return;
        const uint256 id = wtx->GetHash();
        if (Below(2) == 0) {
            w.wallet->ForgetTxInMemory(id, false);
            return;
        }
        LOCK(w.wallet->cs_wallet);
        const COutPoint outpoint(id, 0);
        if (w.wallet->IsOutputLocked(outpoint)) {
            w.wallet->UnlockOutput(outpoint);
        } else {
            w.wallet->LockOutput(outpoint);
        }
    }

    void ImportKey() {
        if (imported == later_keys.size()) return;
        const CKey& key = later_keys[imported++];
        LOCK(w.wallet->cs_wallet);
        EXPECT_TRUE(w.Legacy().AddKeyPubKey(key, key.DerivePubKey()));
    }
};

TEST(ListableRecords, ListingsOverRandomHistoriesAreThoseOfEveryRecord) {
    CoinControlSettings deep;
    deep.min_depth = 1;
    CoinControlSettings watch;
    watch.allow_watch_only = true;
    struct Setting {
        bool only_safe;
        const CoinControlSettings* coin_control;
    };
    const Setting settings[] = {{true, nullptr}, {false, nullptr}, {false, &deep}, {true, &watch}};
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        AssemblyWallet w;
        History history(w, seed);
        for (int step = 0; step < 120; ++step) {
            history.Step();
            // The walk of every record first and last: neither leaves the
            // other anything that changes what it lists.
            for (const Setting& setting : settings) {
                const std::string every =
                    Listing(*w.wallet, true, setting.only_safe, setting.coin_control);
                ASSERT_EQ(Listing(*w.wallet, false, setting.only_safe, setting.coin_control), every)
                    << "seed " << seed << " step " << step << " only_safe " << setting.only_safe;
                ASSERT_EQ(Listing(*w.wallet, true, setting.only_safe, setting.coin_control), every);
            }
        }
        EXPECT_GT(history.Records(), 25u);
    }
}

// Spent history costs a listing nothing: after every coin of many records
// is spent by one confirmed transaction paying someone else, the listing
// walks only the records of the coins paid since.
TEST(ListableRecords, SpentHistoryLeavesTheWalk) {
    AssemblyWallet w;
    std::vector<const CWalletTx*> history;
    for (int i = 0; i < 40; ++i) history.push_back(&w.FundCanonical({COIN, 2 * COIN}));
    const auto walked = [&] {
        EXPECT_FALSE(Listing(*w.wallet, false, true, nullptr).empty());
        LOCK(w.wallet->cs_wallet);
        return w.wallet->ListableRecordCount();
    };
    EXPECT_EQ(walked(), 40u);
    CMutableTransaction sweep;
    CAmount total = 0;
    for (const CWalletTx* wtx : history) {
        for (uint32_t n = 0; n < wtx->tx->vout.size(); ++n) {
            sweep.vin.emplace_back(COutPoint(wtx->GetHash(), n));
            total += wtx->tx->vout[n].nValue;
        }
    }
    sweep.vout.emplace_back(total - 10000, AssemblyWallet::ForeignScript());
    const CTransactionRef sweep_tx = MakeTransactionRef(CTransaction(sweep));
    w.wallet->ProcessChainTx(sweep_tx, std::nullopt,
                             ChainPosition::Confirmed(150, BlockHashAt(150), 1));
    w.FundCanonical({3 * COIN});
    w.FundCanonical({4 * COIN});
    EXPECT_EQ(walked(), 2u);
    // The sweep leaves its block: the history's coins are offered again.
    w.wallet->ProcessChainTx(sweep_tx, std::nullopt, ChainPosition::Unconfirmed());
    (void)w.wallet->AbandonWalletTx(sweep_tx->GetHash());
    EXPECT_EQ(walked(), 42u);
    EXPECT_EQ(Listing(*w.wallet, false, true, nullptr), Listing(*w.wallet, true, true, nullptr));
}

// A spender in a block counts by its depth at the processed height: one
// confirmed above the processed tip does not count, one conflicted by a
// block above it does. The coin it spends is offered exactly while its
// spender does not count, as the processed height moves down and up again,
// also when the coin's record was looked at again at each height.
TEST(ListableRecords, SpendersInBlocksCountByTheProcessedHeight) {
    struct Tip {
        int height;
        // The coin's record is looked at again at this height (a second
        // spend of the coin comes and is abandoned).
        bool look_again;
        bool offered;
    };
    struct Case {
        const char* name;
        bool conflicted;
        int block_height;
        std::vector<Tip> tips;
    };
    const Case cases[] = {
        {"confirmed",
         false,
         200,
         {{200, true, false},
          {198, false, true},
          {199, true, false},
          {197, false, true},
          {200, false, false}}},
        {"conflicted",
         true,
         195,
         {{200, true, true},
          {194, true, false},
          {195, false, true},
          {193, true, false},
          {200, false, true}}},
    };
    for (const Case& c : cases) {
        AssemblyWallet w;
        const CWalletTx& funding = w.FundCanonical({COIN}, 150);
        const CTransactionRef spender =
            MakeTransactionRef(CTransaction(AssemblyWallet::SpendAll(funding)));
        w.wallet->ProcessChainTx(spender, std::nullopt, ChainPosition::Unconfirmed());
        EXPECT_EQ(Listing(*w.wallet, false, true, nullptr), "") << c.name;
        if (c.conflicted) {
            w.wallet->MarkConflictedByBlock(BlockHashAt(c.block_height), c.block_height,
                                            spender->GetHash());
        } else {
            w.wallet->ProcessChainTx(
                spender, std::nullopt,
                ChainPosition::Confirmed(c.block_height, BlockHashAt(c.block_height), 1));
        }
        uint32_t lock_time = 0;
        for (const Tip& tip : c.tips) {
            w.wallet->SetLastBlockProcessed(tip.height, BlockHashAt(tip.height));
            if (tip.look_again) {
                CMutableTransaction again = AssemblyWallet::SpendAll(funding);
                again.nLockTime = ++lock_time;
                const CTransactionRef again_tx = MakeTransactionRef(CTransaction(again));
                w.wallet->ProcessChainTx(again_tx, std::nullopt, ChainPosition::Unconfirmed());
                EXPECT_TRUE(w.wallet->AbandonWalletTx(again_tx->GetHash()));
                (void)Listing(*w.wallet, false, false, nullptr);
            }
            const std::string listed = Listing(*w.wallet, false, false, nullptr);
            EXPECT_EQ(!listed.empty(), tip.offered) << c.name << " at " << tip.height;
            EXPECT_EQ(listed, Listing(*w.wallet, true, false, nullptr))
                << c.name << " at " << tip.height;
        }
    }
}

}  // namespace
