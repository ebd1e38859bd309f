// How the program names itself: the product and client names, the full
// version text, the version number, the user agent the node announces to
// its peers, and the licence text of the help and about screens.
//
// Thread safety: the texts are constants built before main() and never
// changed; every function may be called from any thread and shares no
// mutable state.

#ifndef TARNVALE_CLIENT_VERSION_H
#define TARNVALE_CLIENT_VERSION_H

#include <string>
#include <vector>

// "Tarnvale Core", the product name in user-facing texts.
extern const char* const PACKAGE_NAME_TEXT;
// "TarnvaleCore", the name part of the user agent.
extern const std::string CLIENT_NAME;
// major * 1000000 + minor * 10000 + revision * 100 + build.
constexpr int CLIENT_VERSION = 210300;

// A copy of the full version text, "v0.21.3.0-f906299".
std::string ClientVersionString();

// "/<name>:<version>(<comment>; <comment>)/": the version as major.minor.
// revision, with ".build" only when the build number is not 0; the
// parentheses only when there is a comment. Comments are neither checked
// nor escaped here (start-up refuses unsafe ones before the call) and no
// length limit is imposed.
std::string BuildUserAgent(const std::string& name, int version,
                           const std::vector<std::string>& comments);

// The multi-line licence text, translated; ends with a line break.
// Throws: tinyformat::format_error when a translation brings a format with
// other conversions than the English one.
std::string LicenseText();

#endif  // TARNVALE_CLIENT_VERSION_H
