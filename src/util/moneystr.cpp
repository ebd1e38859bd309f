/*
 * Converts amounts to decimal text and back in integer arithmetic, so nothing is rounded. The two
 * functions are not full inverses: the parser refuses the minus sign that the formatter writes.
 */
#include <util/moneystr.h>

#include <tinyformat.h>
#include <util/strencodings.h>

#include <cstring>

namespace {

constexpr int64_t COIN_UNITS = 100000000;

}  // namespace

std::string FormatAmount(CAmount amount) {
    // Unsigned, so the most negative amount has a magnitude too.
    const uint64_t magnitude =
        amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    std::string text = StringFormat("%d.%08d", magnitude / COIN_UNITS, magnitude % COIN_UNITS);

    // Keep at least two decimals.
    size_t keep = text.size();
    // A zero goes only while the character two places before it is a digit, so trimming stops near
    // the point: "1.50000000" ends as "1.50", where text[1] is '.'.
    while (keep > 0 && text[keep - 1] == '0' && keep >= 3 && IsDecimalDigit(text[keep - 3])) {
        --keep;
    }
    text.resize(keep);
    if (amount < 0) text.insert(text.begin(), '-');
    return text;
}

bool ParseAmountText(const std::string& text, CAmount& amount) {
    if (std::strlen(text.c_str()) != text.size()) return false;

    static constexpr char WHITESPACE[] = " \f\n\r\t\v";
    const size_t first = text.find_first_not_of(WHITESPACE);
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(WHITESPACE);
    const std::string str = text.substr(first, last - first + 1);

    std::string whole;
    int64_t units = 0;
    size_t i = 0;
    for (; i < str.size(); ++i) {
        if (str[i] == '.') {
            ++i;
            int64_t mult = COIN_UNITS / 10;
            // Each decimal weighs a tenth of the one before: ".345" adds 30000000, 4000000 and
            // 500000. After eight digits mult is 0, so a ninth stays unread and the end-of-text
            // check below refuses it.
            for (; i < str.size() && IsDecimalDigit(str[i]) && mult > 0; ++i, mult /= 10) {
                units += mult * (str[i] - '0');
            }
            break;
        }
        if (!IsDecimalDigit(str[i])) return false;
        whole += str[i];
    }
    if (i != str.size()) return false;
    // Ten digits keep whole * COIN_UNITS + units below 2^63.
    if (whole.size() > 10) return false;
    amount = ParseSignedDecimal(whole) * COIN_UNITS + units;
    return true;
}
