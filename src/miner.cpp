/*
 * Assembles a block template from the memory pool and later adjusts a block's time, extra nonce
 * and witness commitment. CreateNewBlock resets the totals, settles the rules for the next height,
 * lets SelectPackages fill the block and then finishes the extension block, coinbase and header.
 * Selection merges two rankings: the pool's ancestor-rate index, and records of entries whose
 * totals shrank because ancestors are already in the block. The selection methods share inBlock,
 * the running totals and the template, and CreateNewBlock holds the main and pool locks around
 * them.
 */
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <miner.h>
#include <pow.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cassert>
#include <functional>
#include <stdexcept>
#include <utility>

// Empty until a template has gone through selection. They are set before the validity test, so
// they also describe a template that then failed it.
std::optional<uint64_t> g_lastTemplateTxCount;
std::optional<uint64_t> g_lastTemplateWeight;
std::optional<uint64_t> g_lastTemplateMwebWeight;

namespace {

// The largest weight limit: the consensus limit less the coinbase's share.
constexpr uint64_t MAX_TEMPLATE_WEIGHT = DEFAULT_BLOCK_MAX_WEIGHT;

// A pool entry with its ancestor totals less what ancestors already in the
// block contribute.
struct ModifiedEntry {
    // Key of the by-entry index. It refers into the pool, so a record must not outlive the pool
    // lock.
    CTxMemPool::txiter iter;
    // This and the next three totals begin as the pool's figures and include the entry itself;
    // UpdateModifiedDescendants subtracts each ancestor that enters the block.
    uint64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
    int64_t nSigOpCostWithAncestors;
    uint64_t nMWEBWeightWithAncestors;
    // The entry's own modified fee and virtual size, which the order reads
    // on every comparison; they cannot change while the pool lock is held.
    double ownFee;
    double ownSize;

    explicit ModifiedEntry(CTxMemPool::txiter entry)
        : iter(entry),
          nSizeWithAncestors(entry->GetSizeWithAncestors()),
          nModFeesWithAncestors(entry->GetModFeesWithAncestors()),
          nSigOpCostWithAncestors(entry->GetSigOpCostWithAncestors()),
          nMWEBWeightWithAncestors(entry->GetMWEBWeightWithAncestors()),
          ownFee(static_cast<double>(entry->GetModifiedFee())),
          ownSize(static_cast<double>(entry->GetTxSize())) {}
};

// The lower of the entry's own rate and its package rate, as (fee, size).
std::pair<double, double> AncestorScoreOf(const ModifiedEntry& e) {
    const double own_fee = e.ownFee;
    const double own_size = e.ownSize;
    const double package_fee = static_cast<double>(e.nModFeesWithAncestors);
    const double package_size = static_cast<double>(e.nSizeWithAncestors);
    // Cross-multiplying compares the two rates without dividing. An entry paying 300 for 100 bytes
    // in a package paying 400 for 400 gives 120000 > 40000, so the package pair is returned and
    // the rich child cannot hide its cheap parents. A poor child of rich parents keeps its own
    // pair.
    if (own_fee * package_size > package_fee * own_size) return {package_fee, package_size};
    return {own_fee, own_size};
}

// Best first; equal rates by the smaller txid.
struct CompareModifiedByAncestorFeeRate {
    bool operator()(const ModifiedEntry& a, const ModifiedEntry& b) const {
        const auto [a_fee, a_size] = AncestorScoreOf(a);
        const auto [b_fee, b_size] = AncestorScoreOf(b);
        const double lhs = a_fee * b_size;
        const double rhs = a_size * b_fee;
        if (lhs == rhs) return a.iter->GetTx().GetHash() < b.iter->GetTx().GetHash();
        return lhs > rhs;
    }
};

struct EntryAddressHash {
    size_t operator()(const CTxMemPool::txiter& it) const {
        // Two iterators give the same address just when they refer to the same pool entry.
        return std::hash<const MemPoolEntry*>()(&*it);
    }
};

struct modified_by_entry {};
struct modified_by_score {};

using ModifiedContainer = boost::multi_index_container<
    ModifiedEntry,
    boost::multi_index::indexed_by<
        // By the entry's address: lookups need no order, and hashing an
        // address is cheaper than comparing txids.
        boost::multi_index::hashed_unique<
            boost::multi_index::tag<modified_by_entry>,
            boost::multi_index::member<ModifiedEntry, CTxMemPool::txiter, &ModifiedEntry::iter>,
            EntryAddressHash>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<modified_by_score>,
                                               boost::multi_index::identity<ModifiedEntry>,
                                               CompareModifiedByAncestorFeeRate>>>;

// Fewer ancestors first, then by txid: parents come before their children.
struct CompareByAncestorCount {
    // A child's ancestors include its parent and all the parent's ancestors, so its count is
    // strictly larger. That is what makes a plain sort by count respect dependencies.
    bool operator()(const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) const {
        if (a->GetCountWithAncestors() != b->GetCountWithAncestors()) {
            return a->GetCountWithAncestors() < b->GetCountWithAncestors();
        }
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

// The parent the extra nonce counts for. Main lock.
uint256 g_extra_nonce_parent;

}  // namespace

// Gives the container type a name, so that the builder can declare it as an incomplete type
// without the multi-index details.
class BlockTemplateBuilder::ModifiedSet : public ModifiedContainer {};

BlockTemplateBuilder::Options BlockTemplateBuilder::OptionsFromArgs(const ArgsManager& args) {
    Options options;
    options.maxBlockWeight = static_cast<uint64_t>(
        args.GetIntegerArg("-blockmaxweight", static_cast<int64_t>(DEFAULT_BLOCK_MAX_WEIGHT)));
    options.minPackageFeeRate = FeeRate(DEFAULT_BLOCK_MIN_TX_FEE);
    if (args.IsOptionSet("-blockmintxfee")) {
        CAmount rate = 0;
        // Text that does not parse raises no error and leaves the default rate in force.
        if (ParseAmountText(args.GetStringArg("-blockmintxfee", ""), rate)) {
            options.minPackageFeeRate = FeeRate(rate);
        }
    }
    return options;
}

BlockTemplateBuilder::BlockTemplateBuilder(const CTxMemPool& mempool, const CChainParams& params)
    : BlockTemplateBuilder(mempool, params, OptionsFromArgs(gArgs)) {}

// The weight is clamped between the two bounds first and narrowed to 32 bits afterwards, so a huge
// option value becomes the upper bound instead of losing its high bits.
BlockTemplateBuilder::BlockTemplateBuilder(const CTxMemPool& mempool, const CChainParams& params,
                                           const Options& options)
    : maxBlockWeight(static_cast<uint32_t>(
          options.maxBlockWeight >= MAX_TEMPLATE_WEIGHT    ? MAX_TEMPLATE_WEIGHT
          : options.maxBlockWeight <= MIN_BLOCK_MAX_WEIGHT ? MIN_BLOCK_MAX_WEIGHT
                                                           : options.maxBlockWeight)),
      minPackageFeeRate(options.minPackageFeeRate),
      chainParams(params),
      m_mempool(mempool) {}

// Weight and signature operations start at the coinbase's reserve, because the coinbase is built
// after selection but must still fit. The transaction count starts at 0 and leaves the coinbase
// out.
void BlockTemplateBuilder::ResetBlock() {
    inBlock.clear();
    blockWeight = COINBASE_RESERVED_WEIGHT;
    blockSigOpCost = COINBASE_RESERVED_SIGOPS;
    blockMwebWeight = 0;
    includeWitness = false;
    includeMweb = false;
    blockTxCount = 0;
    blockFees = 0;
}

std::unique_ptr<BlockTemplate> BlockTemplateBuilder::CreateNewBlock(
    const CScript& coinbase_script) {
    const int64_t start_micros = SystemTimeMicros();
    ResetBlock();
    m_printPriority = gArgs.GetFlagArg("-printpriority", DEFAULT_PRINTPRIORITY);
    m_template = std::make_unique<BlockTemplate>();
    CBlock& block = m_template->block;
    // Holds the coinbase's place so that position i means the same transaction in vtx, txFees and
    // txSigOpCosts. The -1 entries are replaced once the coinbase exists.
    block.vtx.emplace_back();
    m_template->txFees.push_back(-1);
    m_template->txSigOpCosts.push_back(-1);

    // Main lock first, then pool lock, both held until the return: the tip must not move, and the
    // pool iterators kept in inBlock and the modified set must stay valid.
    LOCK(cs_main);
    LOCK(m_mempool.m_pool_lock);
    CBlockIndex* prev = ChainActive().Tip();
    assert(prev != nullptr && "pindexPrev != nullptr");
    height = prev->nHeight + 1;
    const Consensus::Params& consensus = chainParams.GetConsensus();

    block.nVersion = ComputeNextBlockVersion(prev, consensus);
    if (consensus.fNoRetargeting) {
        block.nVersion = static_cast<int32_t>(gArgs.GetIntegerArg("-blockversion", block.nVersion));
    }
    block.nTime = static_cast<uint32_t>(NodeAdjustedTime());
    // Time-based lock times are judged against the median time of the preceding blocks, not
    // against the new block's own time.
    lockTimeCutoff = prev->MedianPastTime();

    // Both switches must be settled before selection, because PackageTransactionsAcceptable uses
    // them to turn away transactions the next block may not carry.
    includeWitness = WitnessRulesApply(prev, consensus);
    includeMweb = IsMwebDeploymentActive(prev, consensus);
    if (includeMweb) m_mwebMiner.NewBlock(static_cast<uint64_t>(height));

    int packages_selected = 0;
    int descendants_updated = 0;
    SelectPackages(packages_selected, descendants_updated);

    // Comes after selection, which hands over the extension-block transactions through AddEntry,
    // and before the witness commitment, which has to cover the block's final transaction list.
    if (includeMweb) m_mwebMiner.AddHogEx(prev, block, *m_template);

    const int64_t selected_micros = SystemTimeMicros();
    g_lastTemplateTxCount = blockTxCount;
    g_lastTemplateWeight = blockWeight;
    g_lastTemplateMwebWeight = blockMwebWeight;

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig.PushInt64(height);
    // The height alone may take a single byte for low blocks, while consensus asks for a coinbase
    // script of at least 2 bytes; this opcode makes up the difference.
    coinbase.vin[0].scriptSig << OP_0;
    // blockFees sums the fees really paid. Modified fees steer the ranking but must not be claimed
    // here, or the coinbase would pay out more than the block collects.
    coinbase.vout.emplace_back(blockFees + BlockSubsidyAtHeight(height, consensus),
                               coinbase_script);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));

    // Needs the coinbase in place, since the commitment is added as one of its outputs.
    m_template->coinbaseCommitment = AddWitnessCommitment(block, prev, consensus);
    // The negated total: fees of 10 and 20 give -30. Fees of transactions that exist just in the
    // extension block are part of it, although they have no entry of their own in txFees.
    m_template->txFees[0] = -blockFees;

    LogPrintf("CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops: %d MWEB weight: %u\n",
              BlockWeight(block), blockTxCount, blockFees, blockSigOpCost, blockMwebWeight);

    block.hashPrevBlock = prev->GetBlockHash();
    RefreshBlockTime(block, consensus, prev);
    // Follows the time refresh, because on networks that allow minimum difficulty the required
    // work depends on the block's time.
    block.nBits = NextWorkRequired(prev, block, consensus);
    block.nNonce = 0;
    // Signature operation cost counts each legacy operation four times, so the plain count is
    // scaled to match the other entries.
    m_template->txSigOpCosts[0] = 4 * static_cast<int64_t>(LegacySigOpCount(*block.vtx[0]));

    BlockCheckState state;
    // The nonce is still 0, so proof of work cannot be expected yet. A refusal throws, and the
    // caller gets no template at all.
    if (!TestBlockValidity(state, chainParams, block, prev, false, false)) {
        throw std::runtime_error(
            StringFormat("%s: TestBlockValidity failed: %s", "CreateNewBlock", state.ToString()));
    }
    const int64_t checked_micros = SystemTimeMicros();
    LogPrint(LogCategory::BENCH,
             "CreateNewBlock() packages: %.2fms (%d packages, %d updated descendants), validity: "
             "%.2fms (total %.2fms)\n",
             0.001 * static_cast<double>(selected_micros - start_micros), packages_selected,
             descendants_updated, 0.001 * static_cast<double>(checked_micros - selected_micros),
             0.001 * static_cast<double>(checked_micros - start_micros));
    return std::move(m_template);
}

// An entry with a modified record is ranked by that record; taking it from the pool index as well
// would use totals that still include ancestors already in the block. Included and given-up
// entries are passed over too.
bool BlockTemplateBuilder::SkipPoolEntry(txiter it, const ModifiedSet& modified,
                                         const setEntries& failed) const {
    assert(it != m_mempool.Entries().end() && "it != m_mempool.mapTx.end()");
    return modified.get<modified_by_entry>().count(it) != 0 || inBlock.count(it) != 0 ||
           failed.count(it) != 0;
}

bool BlockTemplateBuilder::PackageFitsLimits(uint64_t package_size, int64_t package_sigops,
                                             uint64_t package_mweb_weight) const {
    // Virtual size is rounded up, so four times it is never below the weight: a weight of 561
    // gives size 141 and counts as 564. Because of >=, a package that would land exactly on a
    // limit is refused, here and in the two tests below.
    if (blockWeight + 4 * package_size >= maxBlockWeight) return false;
    if (blockSigOpCost + package_sigops >= TEMPLATE_MAX_SIGOP_COST) return false;
    if (blockMwebWeight + package_mweb_weight >= TEMPLATE_MAX_MWEB_WEIGHT) return false;
    return true;
}

// What remains are the ancestors that must enter together with the candidate. erase returns the
// next iterator, so the loop goes on from a valid position.
void BlockTemplateBuilder::DropIncluded(setEntries& package) const {
    for (auto it = package.begin(); it != package.end();) {
        if (inBlock.count(*it)) {
            it = package.erase(it);
        } else {
            ++it;
        }
    }
}

// One unacceptable member rejects the whole package, since a transaction cannot be included
// without its unconfirmed parents. The failed set counts for the same reason: a child of a
// given-up entry has to be refused as well.
bool BlockTemplateBuilder::PackageTransactionsAcceptable(const setEntries& package,
                                                         const setEntries& failed) const {
    for (const txiter& it : package) {
        const CTransaction& tx = it->GetTx();
        if (!IsTxFinal(tx, height, lockTimeCutoff)) return false;
        if (!includeWitness && tx.HasWitness()) return false;
        if (!includeMweb && tx.m_mwebTx) return false;
        if (failed.count(it)) return false;
    }
    return true;
}

std::vector<CTxMemPool::txiter> BlockTemplateBuilder::OrderPackage(const setEntries& package) {
    std::vector<txiter> ordered(package.begin(), package.end());
    std::sort(ordered.begin(), ordered.end(), CompareByAncestorCount());
    return ordered;
}

// Subtracts each added entry from its pool descendants outside the added set. If a descendant's
// total size is 500 and parents of 200 and 100 enter, the first creates a record of 300 and the
// second lowers it to 200. The return value counts these subtractions, so that descendant counts
// twice.
int BlockTemplateBuilder::UpdateModifiedDescendants(const setEntries& added,
                                                    ModifiedSet& modified) const {
    int updated = 0;
    auto& by_entry = modified.get<modified_by_entry>();
    for (const txiter& e : added) {
        setEntries descendants;
        m_mempool.CollectDescendants(e, descendants);
        const uint64_t size = static_cast<uint64_t>(e->GetTxSize());
        const CAmount fee = e->GetModifiedFee();
        const int64_t sigops = e->GetSigOpCost();
        const uint64_t mweb_weight = e->GetMwebWeight();
        for (const txiter& d : descendants) {
            // Members of the same package are in the block already and need no ranking any more.
            if (added.count(d)) continue;
            ++updated;
            auto found = by_entry.find(d);
            if (found == by_entry.end()) {
                // Starts from the pool's full totals, which is right just because this is the
                // first included ancestor to reach the entry; later ones must change the existing
                // record.
                ModifiedEntry record(d);
                record.nSizeWithAncestors -= size;
                record.nModFeesWithAncestors -= fee;
                record.nSigOpCostWithAncestors -= sigops;
                record.nMWEBWeightWithAncestors -= mweb_weight;
                modified.insert(record);
            } else {
                // The totals decide the position in the score index, so they are changed through
                // modify, which puts the record back in order.
                by_entry.modify(found, [&](ModifiedEntry& record) {
                    record.nSizeWithAncestors -= size;
                    record.nModFeesWithAncestors -= fee;
                    record.nSigOpCostWithAncestors -= sigops;
                    record.nMWEBWeightWithAncestors -= mweb_weight;
                });
            }
        }
    }
    return updated;
}

bool BlockTemplateBuilder::AddEntry(txiter it) {
    const CTransactionRef& shared = it->GetSharedTx();
    if (shared->m_mwebTx) {
        // Tried before anything else because it can refuse: on false the block, its totals and
        // inBlock are unchanged.
        if (!m_mwebMiner.AddMwebTransaction(*it)) return false;
    }
    // A transaction that lives wholly in the extension block gets no place in vtx, but its weight,
    // fee and signature operations are still added to the totals below.
    if (!shared->IsMWEBOnly()) {
        CTransactionRef listed = shared;
        if (shared->m_mwebTx) {
            // Extension-block parts travel inside the extension block.
            CMutableTransaction canonical(*shared);
            canonical.m_mwebTx.reset();
            listed = MakeTransactionRef(std::move(canonical));
        }
        m_template->block.vtx.push_back(std::move(listed));
        m_template->txFees.push_back(it->GetFee());
        m_template->txSigOpCosts.push_back(it->GetSigOpCost());
        ++blockTxCount;
    }
    blockWeight += it->GetWeight();
    blockSigOpCost += it->GetSigOpCost();
    blockMwebWeight += it->GetMwebWeight();
    blockFees += it->GetFee();
    inBlock.insert(it);
    if (m_printPriority) {
        LogPrintf("fee %s txid %s\n",
                  FeeRate(it->GetModifiedFee(), static_cast<uint64_t>(it->GetTxSize()),
                          it->GetMwebWeight())
                      .ToString(),
                  shared->GetHash().ToHex());
    }
    return true;
}

void BlockTemplateBuilder::SelectPackages(int& packages_selected, int& descendants_updated) {
    ModifiedSet modified;
    // Entries given up after they lost their modified record. Without this set SkipPoolEntry would
    // let them back in through the pool index, ranked by their unreduced totals.
    setEntries failed;
    descendants_updated += UpdateModifiedDescendants(inBlock, modified);

    const auto& by_score = m_mempool.Entries().get<by_ancestor_feerate>();
    auto& modified_by_rank = modified.get<modified_by_score>();
    auto& modified_by_iter = modified.get<modified_by_entry>();
    auto mi = by_score.begin();
    int consecutive_failures = 0;

    while (mi != by_score.end() || !modified.empty()) {
        if (mi != by_score.end() &&
            SkipPoolEntry(m_mempool.Entries().project<0>(mi), modified, failed)) {
            ++mi;
            continue;
        }

        bool using_modified = false;
        txiter candidate;
        if (mi == by_score.end()) {
            candidate = modified_by_rank.begin()->iter;
            using_modified = true;
        } else {
            candidate = m_mempool.Entries().project<0>(mi);
            // The pool's candidate is wrapped in a fresh record so that both sides are compared by
            // the same rule. If the modified record wins, mi stays where it is and the pool entry
            // gets its turn in a later round.
            if (!modified.empty() && CompareModifiedByAncestorFeeRate()(*modified_by_rank.begin(),
                                                                        ModifiedEntry(candidate))) {
                candidate = modified_by_rank.begin()->iter;
                using_modified = true;
            } else {
                ++mi;
            }
        }
        assert(!inBlock.count(candidate) && "!inBlock.count(iter)");

        // For a pool candidate the full totals are right: had an ancestor been included, it would
        // have a modified record and SkipPoolEntry would have passed it over.
        ModifiedEntry package(candidate);
        if (using_modified) package = *modified_by_rank.begin();

        // Candidates come best first, so the first one below the minimum rate ends the selection
        // instead of being skipped.
        if (package.nModFeesWithAncestors <
            minPackageFeeRate.FeeForSizeAndMwebWeight(package.nSizeWithAncestors,
                                                      package.nMWEBWeightWithAncestors)) {
            return;
        }

        if (!PackageFitsLimits(package.nSizeWithAncestors, package.nSigOpCostWithAncestors,
                               package.nMWEBWeightWithAncestors)) {
            // A modified record must be removed here, or it would stay at the front and be chosen
            // again without end. A candidate from the pool index was already left behind when mi
            // advanced.
            if (using_modified) {
                modified_by_rank.erase(modified_by_rank.begin());
                failed.insert(candidate);
            }
            ++consecutive_failures;
            // A run of misfits ends the search just when the block is nearly full. With a maximum
            // of 100000 and a reserve of 4000 that means a weight above 96000; below that, smaller
            // packages may still fit and the search goes on.
            if (consecutive_failures > MAX_CONSECUTIVE_FAILURES &&
                blockWeight > maxBlockWeight - COINBASE_RESERVED_WEIGHT) {
                return;
            }
            continue;
        }

        setEntries ancestors;
        std::string unused;
        // No limits apply, because the entry is in the pool already and a shortened set could
        // leave out a parent that the package needs.
        m_mempool.CollectAncestors(*candidate, ancestors, CTxMemPool::NO_LIMIT,
                                   CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT,
                                   unused, false);
        DropIncluded(ancestors);
        // The collected set holds ancestors alone, so the candidate is added by hand before the
        // package is tested and sorted.
        ancestors.insert(candidate);

        if (!PackageTransactionsAcceptable(ancestors, failed)) {
            if (using_modified) {
                modified_by_rank.erase(modified_by_rank.begin());
                failed.insert(candidate);
            }
            // Does not touch consecutive_failures, which counts packages that were too large, not
            // unacceptable ones.
            continue;
        }

        const std::vector<txiter> ordered = OrderPackage(ancestors);
        bool all_added = true;
        for (size_t i = 0; i < ordered.size(); ++i) {
            if (AddEntry(ordered[i])) {
                // An included entry must leave the modified set at once, or it would come up as a
                // candidate again and trip the assertion above. Entries without a record are
                // unaffected.
                modified_by_iter.erase(ordered[i]);
                continue;
            }
            // What was added stays; the rest of the package is never retried.
            for (size_t j = i; j < ordered.size(); ++j) {
                failed.insert(ordered[j]);
                modified_by_iter.erase(ordered[j]);
            }
            all_added = false;
            break;
        }
        ++packages_selected;
        consecutive_failures = 0;
        if (!all_added) continue;
        // By now ancestors names exactly the entries just added, so each outside descendant is
        // reduced once for each of them before the next candidate is chosen.
        descendants_updated += UpdateModifiedDescendants(ancestors, modified);
    }
}

int64_t RefreshBlockTime(BlockHeader& header, const Consensus::Params& params,
                         const CBlockIndex* prev) {
    const int64_t old_time = static_cast<int64_t>(header.nTime);
    // A block's time must be later than the median of its predecessors. With a median of 150 and a
    // clock at 140 the new time is 151: a header at 100 moves there and 51 is returned, while one
    // at 200 keeps its time and the result is -49.
    const int64_t new_time = std::max(prev->MedianPastTime() + 1, NodeAdjustedTime());
    if (old_time < new_time) header.nTime = static_cast<uint32_t>(new_time);
    // A later time can make a minimum-difficulty block allowed.
    if (params.fAllowMinDifficulty) header.nBits = NextWorkRequired(prev, header, params);
    return new_time - old_time;
}

void BumpExtraNonce(CBlock& block, const CBlockIndex* prev, unsigned int& extra_nonce) {
    // The counter starts again at 1 for each new parent and otherwise grows, so repeated calls on
    // the same parent give different coinbases and with them fresh nonce ranges to search.
    if (g_extra_nonce_parent != block.hashPrevBlock) {
        g_extra_nonce_parent = block.hashPrevBlock;
        extra_nonce = 1;
    } else {
        ++extra_nonce;
    }
    // Finished transactions are immutable and may be shared, so the coinbase is copied, changed
    // and put back as a new object.
    CMutableTransaction coinbase(*block.vtx[0]);
    CScript script;
    script.PushInt64(static_cast<int64_t>(prev->nHeight) + 1);
    script.PushBytes(ScriptNumber::Serialize(static_cast<int64_t>(extra_nonce)));
    coinbase.vin[0].scriptSig = std::move(script);
    // Consensus allows a coinbase script of at most 100 bytes.
    assert(coinbase.vin[0].scriptSig.size() <= 100 && "txCoinbase.vin[0].scriptSig.size() <= 100");
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The new script changes the coinbase's id and therefore the root; without this step the
    // header would commit to the old coinbase.
    block.hashMerkleRoot = MerkleRootOfBlockTxs(block);
}

void RebuildCoinbaseCommitments(CBlock& block) {
    CMutableTransaction coinbase(*block.vtx.at(0));
    const int index = WitnessCommitmentIndex(block);
    // A negative index means that there is no commitment to remove. An existing one goes first,
    // because it was computed for the block's earlier contents.
    if (index >= 0) coinbase.vout.erase(coinbase.vout.begin() + index);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlockIndex* prev;
    {
        // The lock covers the index lookup alone and is released before the commitment is
        // computed.
        LOCK(cs_main);
        prev = FindBlockIndexByHash(block.hashPrevBlock);
    }
    AddWitnessCommitment(block, prev, ActiveChainParams().GetConsensus());
    // Comes last, since the new commitment has changed the coinbase once more.
    block.hashMerkleRoot = MerkleRootOfBlockTxs(block);
}
