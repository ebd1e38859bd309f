/*
 * Condenses an index's state into a plain value, testing best_block before the dereference so that
 * null gives height 0.
 */
#include <chain.h>
#include <index/summary.h>

#include <utility>

IndexSummary SummarizeIndex(std::string name, bool synced, const CBlockIndex* best_block) {
    IndexSummary summary;
    summary.name = std::move(name);
    summary.synced = synced && best_block != nullptr;
    summary.best_block_height = best_block != nullptr ? best_block->nHeight : 0;
    return summary;
}
