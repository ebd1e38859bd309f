// IndexSummary: what an optional index reports of its progress to the
// operator (its name, whether its background sync has reached the tip, and
// the height of the last block it processed).
//
// Thread safety: a plain value. SummarizeIndex reads only its arguments; the
// caller reads the index's flag and best block as it may (one after the
// other, so a summary taken during sync can straddle the flag's change).

#ifndef TARNVALE_INDEX_SUMMARY_H
#define TARNVALE_INDEX_SUMMARY_H

#include <string>

class CBlockIndex;

struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
};

// The summary of an index whose best block is `best_block`. An index that
// has recorded no best block yet (null) is not synced and stands at height
// 0, whatever its flag says: there is nothing it could be synced to.
IndexSummary SummarizeIndex(std::string name, bool synced, const CBlockIndex* best_block);

#endif  // TARNVALE_INDEX_SUMMARY_H
