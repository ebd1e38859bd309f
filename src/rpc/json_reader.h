// A JSON reader for request bodies, whose strings may be passphrases and
// private keys. It gives the tree UniValue::read gives, and accepts and
// refuses the same texts, but no byte of a string passes through a heap
// block that is freed unwiped: UniValue::read builds every string through
// growing temporaries that it frees as they are, so a secret it read stays
// in freed memory.
//
// How: a first pass checks the whole text and decodes every string and
// number, once, into one buffer sized to the text, which is wiped before it
// is freed; it also counts each container's members. The second pass builds
// the tree with every container's room reserved up front, so no member is
// ever moved to a larger block, and every string is allocated once, in its
// final place. That place is the caller's: WipeJsonTexts before the tree
// goes.
//
// Thread safety: no shared state.

#ifndef TARNVALE_RPC_JSON_READER_H
#define TARNVALE_RPC_JSON_READER_H

#include <univalue.h>

#include <cstddef>
#include <string_view>

// Containers nested deeper than this are refused, as by UniValue::read.
constexpr size_t MAX_JSON_READ_DEPTH = 512;

// Reads `text`, one JSON value with white space around it, into `out`.
// Returns true with the value in `out`; or false, with `out` null, where
// UniValue::read refuses the text: not JSON, more than one value, invalid
// UTF-8 or lone surrogates in a string, or nesting deeper than
// MAX_JSON_READ_DEPTH. Allocation failure throws std::bad_alloc, with the
// decoded texts already wiped.
[[nodiscard]] bool ReadJsonWithoutCopies(std::string_view text, UniValue& out);

#endif  // TARNVALE_RPC_JSON_READER_H
