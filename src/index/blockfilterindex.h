// The block filter index's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_INDEX_BLOCKFILTERINDEX_H
#define TARNVALE_INDEX_BLOCKFILTERINDEX_H

// "-blockfilterindex": "1" (or no value) indexes every filter type, "0"
// none, anything else names the types.
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX = "1";

#endif  // TARNVALE_INDEX_BLOCKFILTERINDEX_H
