// A JSON reader for request bodies, whose strings may be passphrases and
// private keys. It accepts and refuses the texts UniValue::read accepts and
// refuses, and gives the tree it gives but for surrogate pairs (below); no
// byte of a string passes through a heap block that is freed unwiped:
// UniValue::read builds every string through growing temporaries that it
// frees as they are, so a secret it read stays in freed memory.
//
// Surrogate pairs: an escaped pair ("\ud840\udc00"), or a pair of raw
// halves, is the code point JSON makes of it, 0x10000 + ((high - 0xD800)
// << 10) + (low - 0xDC00). UniValue::read, and this reader until it was
// mended, joins them by OR instead, 0x10000 | ((high - 0xD800) << 10) |
// (low - 0xDC00). The two differ where bit 6 of high - 0xD800 is set (high
// D840..D87F, D8C0..D8FF, ..., DBC0..DBFF): the OR gives the character
// 0x10000 below, U+10000 for U+20000, U+FFFFF for U+10FFFF. Passphrases
// were set through that reading, so it stays available
// (SurrogatePairJoin::OR_AS_BEFORE, OldJoiningReadings).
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

#include <lockedpool.h>
#include <univalue.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// Containers nested deeper than this are refused, as by UniValue::read.
constexpr size_t MAX_JSON_READ_DEPTH = 512;

// How the two halves of a surrogate pair become one code point: ADD as JSON
// defines it; OR_AS_BEFORE as UniValue::read does, for comparing with it and
// for finding the texts that reading gave.
enum class SurrogatePairJoin { ADD, OR_AS_BEFORE };

// Reads `text`, one JSON value with white space around it, into `out`.
// Returns true with the value in `out`; or false, with `out` null, where
// UniValue::read refuses the text: not JSON, more than one value, invalid
// UTF-8 or lone surrogates in a string, or nesting deeper than
// MAX_JSON_READ_DEPTH. Allocation failure throws std::bad_alloc, with the
// decoded texts already wiped.
[[nodiscard]] bool ReadJsonWithoutCopies(std::string_view text, UniValue& out,
                                         SurrogatePairJoin join = SurrogatePairJoin::ADD);

// The texts the OR joining gave for the string values of `text` (member
// names left out) that read as `decoded` today and that it read otherwise:
// what a wallet encrypted through that reading holds for the passphrase sent
// as such a string. Give it the passphrase's own text (JsonElementText,
// JsonMemberText): any other string of a body that reads as the passphrase
// does gives its old text too, and that text was never the passphrase. In
// text order, one per such string; none when `text` is not JSON or
// `decoded` holds no character the two joinings can disagree on (then
// `text` is not even read). Each text is in secure memory
// (SecureText); the decoded copies made on the way are wiped before they
// are freed. Allocation failure throws std::bad_alloc.
[[nodiscard]] std::vector<SecureText> OldJoiningReadings(std::string_view text,
                                                         std::string_view decoded);

// Where a value is written inside `text`, one JSON value (white space around
// it allowed): the exact source text of the member, escapes and quotes
// included, a view into `text`. JsonElementText takes the array's member at
// `index`; JsonMemberText the object's member whose name reads as `name`,
// the first or the last of several so named. Nothing where `text` is
// refused (as by ReadJsonWithoutCopies), is not of that kind or has no such
// member. The names and strings decoded on the way are wiped before they
// are freed. Allocation failure throws std::bad_alloc.
enum class DuplicateName { FIRST, LAST };
[[nodiscard]] std::optional<std::string_view> JsonElementText(std::string_view text, size_t index);
[[nodiscard]] std::optional<std::string_view> JsonMemberText(std::string_view text,
                                                             std::string_view name,
                                                             DuplicateName which);

#endif  // TARNVALE_RPC_JSON_READER_H
