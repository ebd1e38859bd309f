/*
 * Maps fee modes and fee reasons to text. The mode table is the single source for parsing, for the
 * joined list and for the error message, so a mode added there appears in all three.
 */
#include <util/fees.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <map>

const std::vector<FeeModeEntry>& FeeModeTable() {
    static const std::vector<FeeModeEntry> table{
        {"unset", FeeMode::Unset},
        {"economical", FeeMode::Economical},
        {"conservative", FeeMode::Conservative},
    };
    return table;
}

std::string JoinFeeModeNames(const std::string& separator) {
    return JoinStrings(FeeModeTable(), separator);
}

std::string InvalidFeeModeText() {
    // The separator closes one quote and opens the next, and the outer quotes come from here:
    // "unset", "economical", "conservative".
    return "Invalid estimate_mode parameter, must be one of: \"" + JoinFeeModeNames("\", \"") +
           "\"";
}

bool ParseFeeMode(const std::string& name, FeeMode& mode) {
    const std::string wanted = ToUpperText(name);
    for (const FeeModeEntry& entry : FeeModeTable()) {
        // Both sides are converted to upper case, so "Economical" matches; a prefix such as "econ"
        // does not.
        if (ToUpperText(entry.name) == wanted) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

std::string FeeReasonText(FeeReasonCode reason) {
    static const std::map<FeeReasonCode, std::string> texts{
        {FeeReasonCode::None, "None"},
        {FeeReasonCode::HalfEstimate, "Half Target 60% Threshold"},
        {FeeReasonCode::FullEstimate, "Target 85% Threshold"},
        {FeeReasonCode::DoubleEstimate, "Double Target 95% Threshold"},
        {FeeReasonCode::Conservative, "Conservative Double Target longer horizon"},
        {FeeReasonCode::MempoolMin, "Mempool Min Fee"},
        {FeeReasonCode::PayTxFee, "PayTxFee set"},
        {FeeReasonCode::Fallback, "Fallback fee"},
        {FeeReasonCode::Required, "Minimum Required Fee"},
    };
    const auto it = texts.find(reason);
    // A lookup with find does not add an entry for an unknown reason and lets it fall back to
    // "Unknown".
    return it == texts.end() ? "Unknown" : it->second;
}
