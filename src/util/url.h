// Percent-encoding and -decoding of one URL component, such as the wallet
// name in a request path.
//
// Thread safety: re-entrant. Never throws.
#ifndef TARNVALE_UTIL_URL_H
#define TARNVALE_UTIL_URL_H

#include <optional>
#include <string>

// The percent-decoded text ('+' stays '+'; malformed escapes are kept as
// they are). Returns std::nullopt when the decoded text would contain a
// NUL byte ("a%00b" must not name "a") or decoding fails. An empty text
// decodes to an empty text.
std::optional<std::string> DecodeUrlComponent(const std::string& text);

// The text with every byte but the unreserved ones (ASCII letters and
// digits, '-', '.', '_', '~') written as '%' and two upper-case hex digits;
// DecodeUrlComponent gives the text back.
std::string EncodeUrlComponent(const std::string& text);

#endif  // TARNVALE_UTIL_URL_H
