// Random operations on a memory pool over a real coins stack, for the
// bookkeeping model test and the pool fuzz target.
//
// The chain: an in-memory chain-state database with its extension-block
// view (files in a scratch directory) and a tip cache, filled with
// confirmed transparent and extension-block coins. The pool holds
// transactions spending confirmed coins and each other's outputs over both
// layers. Operations: add (within the package limits), remove with
// descendants, prioritise, connect a block (pool transactions, a
// transaction conflicting with another pool transaction, an extension-block
// spend of a coin a pool transaction spends, and the kernel of a pool
// transaction the block does not list), disconnect the last block and bring
// its transactions back (but for those the kernel cache would not hold:
// their coins vanish), expire and trim. Every choice comes from
// a Choices source, so a test draws them from a seeded generator and a fuzz
// target from its input.
#ifndef TARNVALE_TEST_LIB_POOL_DRIVER_H
#define TARNVALE_TEST_LIB_POOL_DRIVER_H

#include <coins.h>
#include <consensus/tx_verify.h>
#include <lib/policy_tx.h>
#include <mw/node/CoinsView.h>
#include <random.h>
#include <txdb.h>
#include <txmempool.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace pooldriver {

using namespace policytest;

// A value in [0, range) for each choice; range is at least 1.
using Choices = std::function<uint64_t(uint64_t range)>;

// An extension-block input that names `spent` with its commitment and
// output key, as a spend of that coin must.
inline Input InputSpending(const Output& spent, uint32_t seed) {
    return Input(0, spent.GetOutputID(), spent.GetCommitment(), std::nullopt,
                 spent.GetReceiverPubKey(), {}, Signature(FilledWith<64>(seed)));
}

// Every transaction is final and meets its locks; lock points hold.
class PermissiveTip : public PoolTipChecks {
public:
    bool LockPointsStillValid(const LockPoints&) const override { return true; }
    bool IsTxFinalAtTip(const CTransaction&, int) const override { return true; }
    bool CheckSequenceLocks(const CTxMemPool&, const CTransaction&, int, LockPoints&,
                            bool) const override {
        return true;
    }
};

class PoolDriver {
public:
    static constexpr size_t MAX_POOL = 80;
    static constexpr CAmount COIN_VALUE = 1000000;

    PoolDriver(const fs::path& dir, Choices choices) : m_choices(std::move(choices)) {
        m_db = std::make_unique<CCoinsViewDB>(dir / "chainstate", 1 << 20, true, false);
        m_db->SetMwebView(mw::CoinsViewDB::Open(FilePath(dir), nullptr, m_db->MwebDatabase()));
        m_tip = std::make_unique<CCoinsViewCache>(m_db.get());
        pool.SetCheckFrequency(1.0);
        for (uint32_t i = 0; i < 40; ++i) {
            const COutPoint outpoint(Hash256Of(0x40000000u + i), 0);
            m_tip->PutCoin(outpoint, Coin(CTxOut(COIN_VALUE, P2pkhScript()), 1, false, false),
                           false);
            const Output output = MwebOutput(0x50000000u + i);
            m_tip->MwebCache()->AddUTXO(1, output);
        }
    }

    CTxMemPool pool;

    // What the operations did, so that a run can show it reached every path.
    struct Counts {
        size_t added = 0;
        size_t listed_mined = 0;
        size_t kernel_mined = 0;
        size_t readded = 0;
        // Re-added transactions that found children waiting in the pool.
        size_t relinked = 0;
        // Blocks whose extension part spent a pool transaction's coin.
        size_t mweb_conflicts = 0;
        // Kernel-mined transactions that did not come back.
        size_t lost = 0;
    };
    const Counts& Stats() const { return m_counts; }

    CCoinsViewCache& Tip() { return *m_tip; }

    // Whether each ordered index of the pool is sorted by its order: the
    // consistency check looks at the aggregates, not at where the entries
    // sit.
    bool OrdersHold() const {
        LOCK(pool.m_pool_lock);
        return Sorted(pool.Entries().get<by_descendant_feerate>()) &&
               Sorted(pool.Entries().get<by_ancestor_feerate>()) &&
               Sorted(pool.Entries().get<by_entry_time>());
    }
    int Height() const { return m_height; }

    // One random operation, then the consistency check.
    void Step() {
        // The main lock too: the reorganisation step asks the tip checks,
        // whose contract it is.
        LOCK2(cs_main, pool.m_pool_lock);
        const uint64_t op = Pick(24);
        if (op < 12) {
            AddRandom();
        } else if (op < 14) {
            RemoveRandom();
        } else if (op < 16) {
            PrioritiseRandom();
        } else if (op < 19) {
            ConnectBlock();
        } else if (op < 21) {
            DisconnectBlock();
        } else if (op < 22) {
            pool.ExpireOlderThan(m_time - 10 - static_cast<int64_t>(Pick(80)));
        } else {
            pool.TrimToMemoryLimit(pool.EstimateMemoryUsage() * (70 + Pick(30)) / 100, nullptr);
        }
        pool.CheckConsistency(*m_tip, m_height + 1);
    }

private:
    struct Spendable {
        std::vector<COutPoint> transparent;
        std::vector<Output> mweb;
    };
    // What one transaction changed in the tip.
    struct TxUndo {
        std::vector<std::pair<COutPoint, Coin>> spent;
        std::vector<COutPoint> added;
        std::vector<std::pair<int32_t, Output>> mweb_spent;
        std::vector<mw::Hash> mweb_added;
    };
    struct BlockUndo {
        // The transactions the block lists; those it mines by their kernels
        // come back through the pool's kernel cache only, as a node's do.
        std::vector<CTransactionRef> txs;
        std::vector<Kernel> kernels;
        // One per transaction and one for the extension spend of another
        // pool transaction's coin, in the order applied.
        std::vector<TxUndo> tx_undo;
    };

    uint64_t Pick(uint64_t range) { return range <= 1 ? 0 : m_choices(range); }

    // The entries in the order they entered (each entry's time is unique):
    // the container's own order depends on its salted hashes, and a run
    // must follow from its choices alone to be repeatable.
    std::vector<CTxMemPool::txiter> InEntryOrder() const {
        LOCK(pool.m_pool_lock);
        std::vector<CTxMemPool::txiter> entries;
        entries.reserve(pool.size());
        for (auto it = pool.Entries().begin(); it != pool.Entries().end(); ++it)
            entries.push_back(it);
        std::sort(entries.begin(), entries.end(), [](CTxMemPool::txiter a, CTxMemPool::txiter b) {
            return a->GetTime() < b->GetTime();
        });
        return entries;
    }

    template <typename Index>
    static bool Sorted(const Index& index) {
        const auto comp = index.value_comp();
        return std::adjacent_find(index.begin(), index.end(),
                                  [&](const MemPoolEntry& a, const MemPoolEntry& b) {
                                      return comp(b, a);
                                  }) == index.end();
    }

    bool SpentInPool(const OutputRef& ref) const { return pool.OutpointSpentInPool(ref); }

    // Outputs no pool transaction spends: confirmed ones (from the tip),
    // and those of pool transactions.
    Spendable Unspent() {
        Spendable out;
        for (const COutPoint& o : m_confirmed) {
            if (m_tip->HaveCoin(OutputRef(o)) && !SpentInPool(OutputRef(o)))
                out.transparent.push_back(o);
        }
        for (const Output& o : m_confirmed_mweb) {
            const OutputRef ref(std::in_place_index<1>, o.GetOutputID());
            if (m_tip->HaveCoin(ref) && !SpentInPool(ref)) out.mweb.push_back(o);
        }
        for (const CTxMemPool::txiter it : InEntryOrder()) {
            const CTransaction& tx = it->GetTx();
            for (uint32_t n = 0; n < tx.vout.size(); ++n) {
                const COutPoint o(tx.GetHash(), n);
                if (!SpentInPool(OutputRef(o))) out.transparent.push_back(o);
            }
            if (!tx.m_mwebTx) continue;
            for (const Output& o : tx.m_mwebTx->GetOutputs()) {
                if (!SpentInPool(OutputRef(std::in_place_index<1>, o.GetOutputID()))) {
                    out.mweb.push_back(o);
                }
            }
        }
        return out;
    }

    CAmount ValueOf(const COutPoint& o) {
        if (const CTransactionRef tx = pool.GetTx(o.hash)) return tx->vout[o.n].nValue;
        return m_tip->CoinOrEmpty(o).out.nValue;
    }

    void AddRandom() REQUIRES(pool.m_pool_lock) {
        if (pool.size() >= MAX_POOL) return;
        const Spendable unspent = Unspent();
        TxBuilder b;
        CAmount in = 0;
        const uint64_t transparent_inputs = unspent.transparent.empty() ? 0 : Pick(3);
        std::set<COutPoint> used;
        for (uint64_t i = 0; i < transparent_inputs; ++i) {
            const COutPoint o = unspent.transparent[Pick(unspent.transparent.size())];
            if (!used.insert(o).second) continue;
            b.Spend(o);
            in += ValueOf(o);
        }
        std::vector<Input> mweb_inputs;
        std::set<mw::Hash> used_ids;
        const bool with_mweb = Pick(3) == 0 || b.tx.vin.empty();
        if (with_mweb && !unspent.mweb.empty()) {
            for (uint64_t i = 0, n = 1 + Pick(2); i < n; ++i) {
                const Output& o = unspent.mweb[Pick(unspent.mweb.size())];
                if (used_ids.insert(o.GetOutputID()).second) {
                    mweb_inputs.push_back(InputSpending(o, ++m_seed));
                }
            }
        }
        if (b.tx.vin.empty() && mweb_inputs.empty()) return;
        const CAmount fee = 100 + static_cast<CAmount>(Pick(5000));
        if (!b.tx.vin.empty()) {
            if (in <= fee + 1000) return;
            const uint64_t outputs = 1 + Pick(2);
            for (uint64_t i = 0; i < outputs; ++i) {
                b.Pay((in - fee) / static_cast<CAmount>(outputs),
                      P2pkhScript(static_cast<uint8_t>(i)));
            }
        }
        if (with_mweb || !mweb_inputs.empty()) {
            std::vector<Output> outputs;
            for (uint64_t i = 0, n = Pick(3); i < n; ++i) outputs.push_back(MwebOutput(++m_seed));
            std::vector<Kernel> kernels{FeeOnlyKernel(++m_seed, fee)};
            if (Pick(4) == 0) kernels.push_back(PegOutKernel(++m_seed, 100000, P2wpkhScript()));
            b.Mweb(MwebPart(mweb_inputs, outputs, kernels));
        }
        const CTransactionRef tx = b.Build();
        if (pool.HasTx(tx->GetHash())) return;
        const MemPoolEntry entry(tx, fee, ++m_time, static_cast<unsigned int>(m_height), false,
                                 static_cast<int64_t>(Pick(8)), LockPoints());
        CTxMemPool::setEntries ancestors;
        std::string error;
        if (!pool.CollectAncestors(entry, ancestors, 25, 101000, 25, 101000, error)) return;
        pool.AddEntryUnchecked(entry, ancestors, true);
        ++m_counts.added;
    }

    std::optional<CTxMemPool::txiter> RandomEntry() {
        if (pool.size() == 0) return std::nullopt;
        return InEntryOrder()[Pick(pool.size())];
    }

    void RemoveRandom() {
        LOCK(pool.m_pool_lock);
        if (auto it = RandomEntry()) {
            pool.RemoveWithDescendants((*it)->GetTx(), Pick(2) ? MemPoolRemovalReason::Replaced
                                                               : MemPoolRemovalReason::Evicted);
        }
    }

    void PrioritiseRandom() {
        const CAmount delta = static_cast<CAmount>(Pick(20001)) - 10000;
        if (auto it = RandomEntry(); it && Pick(4) != 0) {
            pool.PrioritiseTransaction((*it)->GetTx().GetHash(), delta);
        } else {
            pool.PrioritiseTransaction(Hash256Of(0x60000000u + static_cast<uint32_t>(Pick(8))),
                                       delta);
        }
    }

    // Spends the inputs and adds the outputs of `tx` in the tip, recording
    // how to undo it.
    void ApplyToTip(const CTransaction& tx, BlockUndo& block_undo) {
        TxUndo& undo = block_undo.tx_undo.emplace_back();
        for (const CTxIn& in : tx.vin) {
            undo.spent.emplace_back(in.prevout, m_tip->CoinOrEmpty(in.prevout));
        }
        if (tx.m_mwebTx) {
            for (const Input& input : tx.m_mwebTx->GetInputs()) {
                const UTXO::CPtr coin = m_tip->MwebCache()->FindUTXOs(input.GetOutputID());
                assert(coin);
                undo.mweb_spent.emplace_back(coin->GetBlockHeight(), coin->GetOutput());
            }
            for (const Output& o : tx.m_mwebTx->GetOutputs()) {
                undo.mweb_added.push_back(o.GetOutputID());
                m_confirmed_mweb.push_back(o);
            }
        }
        for (uint32_t n = 0; n < tx.vout.size(); ++n) {
            undo.added.emplace_back(tx.GetHash(), n);
            m_confirmed.emplace_back(tx.GetHash(), n);
        }
        ApplyTxToCoins(tx, *m_tip, m_height + 1);
    }

    // Undoes the transactions of a block from the last to the first.
    void UndoInTip(const BlockUndo& block_undo) {
        for (auto undo = block_undo.tx_undo.rbegin(); undo != block_undo.tx_undo.rend(); ++undo) {
            for (const COutPoint& o : undo->added) m_tip->TakeCoin(o);
            for (const auto& [outpoint, coin] : undo->spent) {
                m_tip->PutCoin(outpoint, Coin(coin), true);
            }
            for (const mw::Hash& id : undo->mweb_added) m_tip->MwebCache()->SpendUTXO(id);
            for (const auto& [height, output] : undo->mweb_spent) {
                m_tip->MwebCache()->AddUTXO(height, output);
            }
        }
    }

    // A pool entry without pool parents: its inputs are all confirmed.
    std::vector<CTxMemPool::txiter> Roots() {
        std::vector<CTxMemPool::txiter> roots;
        for (const CTxMemPool::txiter it : InEntryOrder()) {
            if (it->GetMemPoolParentsConst().empty()) roots.push_back(it);
        }
        return roots;
    }

    void ConnectBlock() REQUIRES(pool.m_pool_lock) {
        BlockUndo undo;
        CBlock block;
        std::vector<CTxMemPool::txiter> roots = Roots();
        std::set<uint256> chosen;
        // Listed pool transactions.
        for (uint64_t i = 0, n = Pick(3); i < n && !roots.empty(); ++i) {
            const CTxMemPool::txiter it = roots[Pick(roots.size())];
            if (chosen.insert(it->GetTx().GetHash()).second) {
                block.vtx.push_back(it->GetSharedTx());
                ++m_counts.listed_mined;
            }
        }
        // Children whose parents are all in the block, after them.
        for (const CTxMemPool::txiter child : InEntryOrder()) {
            const MemPoolEntry& e = *child;
            if (block.vtx.empty()) break;
            if (e.GetMemPoolParentsConst().empty() || chosen.count(e.GetTx().GetHash()) ||
                Pick(2) != 0) {
                continue;
            }
            bool parents_in = true;
            for (const MemPoolEntry& parent : e.GetMemPoolParentsConst()) {
                parents_in = parents_in && chosen.count(parent.GetTx().GetHash());
            }
            if (!parents_in) continue;
            chosen.insert(e.GetTx().GetHash());
            block.vtx.push_back(e.GetSharedTx());
            ++m_counts.listed_mined;
        }
        // A transaction spending what another pool transaction spends.
        if (!roots.empty() && Pick(2) == 0) {
            const CTxMemPool::txiter victim = roots[Pick(roots.size())];
            const CTransaction& v = victim->GetTx();
            if (!chosen.count(v.GetHash()) && !v.vin.empty()) {
                const COutPoint spent = v.vin[Pick(v.vin.size())].prevout;
                const CTransactionRef conflict =
                    TxBuilder().Spend(spent).Pay(ValueOf(spent) / 2, P2wpkhScript(9)).Build();
                block.vtx.push_back(conflict);
                chosen.insert(v.GetHash());
            }
        }
        // An extension-block spend of a coin that a pool transaction
        // spends, in the block's extension part only.
        std::vector<Input> mweb_spends;
        if (!roots.empty() && Pick(3) == 0) {
            const CTransaction& v = roots[Pick(roots.size())]->GetTx();
            if (!chosen.count(v.GetHash()) && v.m_mwebTx && !v.m_mwebTx->GetInputs().empty()) {
                const std::vector<Input>& inputs = v.m_mwebTx->GetInputs();
                const mw::Hash spent = inputs[Pick(inputs.size())].GetOutputID();
                // A pool root's coins are the tip's.
                const UTXO::CPtr coin = m_tip->MwebCache()->FindUTXOs(spent);
                assert(coin);
                undo.tx_undo.emplace_back().mweb_spent.emplace_back(coin->GetBlockHeight(),
                                                                    coin->GetOutput());
                m_tip->MwebCache()->SpendUTXO(spent);
                mweb_spends.push_back(InputSpending(coin->GetOutput(), ++m_seed));
                chosen.insert(v.GetHash());
                ++m_counts.mweb_conflicts;
            }
        }
        // A pool transaction mined by its kernel only.
        std::vector<CTransactionRef> applied = block.vtx;
        for (const CTxMemPool::txiter& it : roots) {
            const CTransaction& tx = it->GetTx();
            if (chosen.count(tx.GetHash()) || !tx.m_mwebTx || Pick(3) != 0) continue;
            undo.kernels.push_back(tx.m_mwebTx->GetKernels().front());
            applied.push_back(it->GetSharedTx());
            ++m_counts.kernel_mined;
            chosen.insert(tx.GetHash());
            break;
        }
        for (const CTransactionRef& tx : applied) ApplyToTip(*tx, undo);
        if (!undo.kernels.empty() || !mweb_spends.empty()) {
            auto header = std::make_shared<const mw::Header>(
                m_height + 1, MwHashOf(1), MwHashOf(2), MwHashOf(3),
                BlindingFactor(FilledWith<32>(4)), BlindingFactor(FilledWith<32>(5)), 0, 0);
            block.mweb_block =
                std::make_shared<const mw::Block>(header, TxBody(mweb_spends, {}, undo.kernels));
        }
        ++m_height;
        undo.txs = block.vtx;
        pool.RemoveBlockTransactions(block, static_cast<unsigned int>(m_height), nullptr);
        m_blocks.push_back(std::move(undo));
    }

    void DisconnectBlock() REQUIRES(cs_main, pool.m_pool_lock) {
        if (m_blocks.empty()) return;
        BlockUndo undo = std::move(m_blocks.back());
        m_blocks.pop_back();
        UndoInTip(undo);
        --m_height;

        DisconnectedTxPool queue;
        for (const Kernel& kernel : undo.kernels) {
            // A block the pool never held the transaction of: the kernel
            // brings nothing back, and what it made is gone.
            if (Pick(4) == 0) {
                ++m_counts.lost;
                continue;
            }
            if (pool.HasRecentKernel(kernel.GetKernelID())) {
                queue.Enqueue(pool.RecentKernelTx(kernel.GetKernelID()));
            }
        }
        for (auto it = undo.txs.rbegin(); it != undo.txs.rend(); ++it) queue.Enqueue(*it);
        // Back into the pool, limits bypassed, where the inputs are there.
        std::vector<uint256> readded;
        CCoinsViewMemPool over_pool(m_tip.get(), pool);
        for (const CTransactionRef& tx : queue.NewestFirst()) {
            CCoinsViewCache view(&over_pool);
            if (pool.HasTx(tx->GetHash()) || !view.InputsAvailable(*tx) || Pick(5) == 0) {
                pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::Reorganised);
                continue;
            }
            pool.AddEntryUnchecked(
                MemPoolEntry(tx, 1000, ++m_time, static_cast<unsigned int>(m_height), false, 0,
                             LockPoints()),
                false);
            readded.push_back(tx->GetHash());
        }
        queue.Clear();
        pool.UpdateDescendantsOfReadded(readded);
        m_counts.readded += readded.size();
        for (const uint256& txid : readded) {
            if (auto it = pool.FindEntry(txid); it && !(*it)->GetMemPoolChildrenConst().empty()) {
                ++m_counts.relinked;
            }
        }
        pool.DropNowInvalidAfterReorg(PermissiveTip(), *m_tip, m_height + 1,
                                      LOCKTIME_VERIFY_SEQUENCE | LOCKTIME_MEDIAN_TIME_PAST);
    }

    Choices m_choices;
    Counts m_counts;
    std::unique_ptr<CCoinsViewDB> m_db;
    std::unique_ptr<CCoinsViewCache> m_tip;
    std::vector<COutPoint> m_confirmed = [] {
        std::vector<COutPoint> v;
        for (uint32_t i = 0; i < 40; ++i) v.emplace_back(Hash256Of(0x40000000u + i), 0);
        return v;
    }();
    std::vector<Output> m_confirmed_mweb = [] {
        std::vector<Output> v;
        for (uint32_t i = 0; i < 40; ++i) v.push_back(MwebOutput(0x50000000u + i));
        return v;
    }();
    std::vector<BlockUndo> m_blocks;
    int m_height = 10;
    int64_t m_time = 1000;
    uint32_t m_seed = 0;
};

}  // namespace pooldriver

#endif  // TARNVALE_TEST_LIB_POOL_DRIVER_H
