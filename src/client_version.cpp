/*
 * Holds the program's names and version text and formats two strings from such data: the user
 * agent and the licence. The version text and the version number are kept separately, and neither
 * is derived from the other.
 */
#include <client_version.h>
#include <tinyformat.h>
#include <util/datadir.h>
#include <util/translation.h>

#include <sstream>

const char* const PACKAGE_NAME_TEXT = "Tarnvale Core";
const std::string CLIENT_NAME = "TarnvaleCore";

namespace {

// Written out by hand: raising CLIENT_VERSION in the header does not change this text, so both
// have to be edited together.
const std::string FULL_VERSION = "v0.21.3.0-f906299";

constexpr int COPYRIGHT_FIRST_YEAR = 2011;
constexpr int COPYRIGHT_LAST_YEAR = 2024;
const char* const PROJECT_ADDRESS = "<https://tarnvale.org>";
const char* const SOURCE_ADDRESS = "<https://tarnvale.org/source>";

}  // namespace

std::string ClientVersionString() { return FULL_VERSION; }

std::string BuildUserAgent(const std::string& name, int version,
                           const std::vector<std::string>& comments) {
    std::ostringstream ua;
    ua << "/" << name << ":";
    const int major = version / 1000000;
    const int minor = (version / 10000) % 100;
    const int revision = (version / 100) % 100;
    if (version % 100 == 0) {
        ua << StringFormat("%d.%d.%d", major, minor, revision);
    } else {
        ua << StringFormat("%d.%d.%d.%d", major, minor, revision, version % 100);
    }
    if (!comments.empty()) {
        // The first comment goes in without a separator; the loop starts at 1 and puts "; " before
        // each further one.
        ua << "(" << comments.front();
        for (size_t i = 1; i < comments.size(); ++i) ua << "; " << comments[i];
        ua << ")";
    }
    ua << "/";
    return ua.str();
}

std::string LicenseText() {
    // The years are arguments and not part of the translated text, so a new year needs no new
    // translation.
    const std::string copyright =
        TranslateAndFormat("Copyright (C) %i-%i", COPYRIGHT_FIRST_YEAR, COPYRIGHT_LAST_YEAR)
            .m_translated;
    return CopyrightText(copyright + " ") + "\n" + "\n" +
           TranslateAndFormat(
               "Please contribute if you find %s useful. Visit %s for further "
               "information about the software.",
               PACKAGE_NAME_TEXT, PROJECT_ADDRESS)
               .m_translated +
           "\n" +
           TranslateAndFormat("The source code is available from %s.", SOURCE_ADDRESS)
               .m_translated +
           "\n" + "\n" + Translate("This is experimental software.").m_translated + "\n" + "\n";
}
