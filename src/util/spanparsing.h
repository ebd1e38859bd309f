// Parsing of nested call-like text, such as "sh(wpkh(KEY))", by narrowing
// a view of it.
//
// The operations change the caller's span only on success and never copy
// characters: results view the caller's text, which must outlive them.
// Thread safety: re-entrant. None throws except on allocation failure.
#ifndef TARNVALE_UTIL_SPANPARSING_H
#define TARNVALE_UTIL_SPANPARSING_H

#include <span>
#include <string>
#include <vector>

using CharSpan = std::span<const char>;

namespace TextSpan {

// When sp begins with word, advances sp past it and returns true.
bool ConsumePrefix(const std::string& word, CharSpan& sp);

// When sp is exactly name "(" ... ")", narrows sp to what lies between the
// parentheses and returns true.
bool ConsumeCall(const std::string& name, CharSpan& sp);

// Returns the leading expression of sp: everything before the first ','
// or ')' outside parentheses (the whole span when there is none) and
// advances sp to that character or to the end.
CharSpan TakeExpression(CharSpan& sp);

// The pieces between separators: n separators give n + 1 pieces, empty
// ones included. Parentheses are not considered.
std::vector<CharSpan> SplitOn(CharSpan sp, char separator);

}  // namespace TextSpan

#endif  // TARNVALE_UTIL_SPANPARSING_H
