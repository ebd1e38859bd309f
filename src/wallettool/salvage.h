// What salvage keeps of the pairs the Berkeley DB library still reads of a
// damaged wallet file, and what it drops and why (the command itself is
// RunSalvage, wallettool/commands.h).
//
// Thread safety: plain functions over the caller's values, for the
// program's main thread (the parser uses the wallet layer). Errors: a
// pair's own fault is a verdict; a fault of the wallet layer throws
// std::runtime_error.
#ifndef TARNVALE_WALLETTOOL_SALVAGE_H
#define TARNVALE_WALLETTOOL_SALVAGE_H

#include <lockedpool.h>
#include <wallet/offline.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

struct SalvageVerdicts {
    WalletRecordList kept;
    // The record type -> how many kept.
    std::map<std::string, size_t> kept_by_type;
    // A label (the record type, or what stands in for it) -> how many
    // dropped and the first reason.
    std::map<std::string, std::pair<size_t, std::string>> dropped;
    size_t dropped_count{0};
    // The keys whose kept copy is not their first: an earlier copy did not
    // parse.
    std::set<WipedByteVector> later_copies;
    // The record type -> how many of those were kept.
    std::map<std::string, size_t> later_copies_by_type;

    void Drop(const std::string& label, const std::string& reason);
};

// Sorts the pairs, in the library's order, into kept and dropped (the pairs
// are moved out). A pair is kept when its key starts with a record type the
// wallet's loader reads, the loader applies it whole to a wallet that keeps
// nothing, no copy of its key was kept before it (the first whole copy of a
// record is kept; an aggressive salvage also reads older copies, left on
// freed pages), and the records it names were kept: a key pool entry's key,
// an HD chain's seed key, a descriptor's descriptor.
// Returns: false when a stop signal came.
[[nodiscard]] bool ClassifySalvagedPairs(WalletRecordList& pairs, SalvageVerdicts& verdicts);

#endif  // TARNVALE_WALLETTOOL_SALVAGE_H
