// The compact block filter types and their names.
//
// The system knows one type, "basic". Names match exactly, byte for byte.
//
// Thread safety: the name table is complete before main(); the set and the
// list of types are built once, on first use, safely against concurrent
// first calls, and only read afterwards.

#ifndef TARNVALE_BLOCKFILTER_H
#define TARNVALE_BLOCKFILTER_H

#include <cstdint>
#include <set>
#include <string>

enum class BlockFilterType : uint8_t {
    Basic = 0,
    // The type of a default-constructed filter: no name, no parameters.
    Unset = 255,
};

// The type's name; the empty text for a type without one.
const std::string& NameOfBlockFilterType(BlockFilterType type);
// Returns: true with `type` set for an exact name; false, `type` untouched,
// otherwise.
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& type);
// Every named type.
const std::set<BlockFilterType>& AllBlockFilterTypes();
// Every name in type order, joined by ", ".
const std::string& ListBlockFilterTypes();

#endif  // TARNVALE_BLOCKFILTER_H
