/*
 * Turns signed amounts into text and text back into amounts, using integer arithmetic driven by
 * one constant table of units. Formatting starts in `amountText`, which splits the magnitude by
 * the unit's factor; the variants with a unit, with HTML and with masking build on its result.
 * Parsing starts in `parseAmountText`, a single pass that hands the whole text to
 * `ParseAmountTextStepwise` once it meets a character it doesn't handle. Both parsers must agree
 * on the result and on when `out` is written. The list model serves the same table through item
 * roles.
 */
#include <qt/pelmintunits.h>

#include <QObject>
#include <QStringList>
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>

namespace {

constexpr char16_t THIN_SPACE = 0x2009;

// The formatter divides by `factor` but writes `decimals` digits, while the parsers use `decimals`
// alone. So `factor` must equal 10 to the power of `decimals` (100000 goes with 5), or a formatted
// amount would not read back as the same value.
struct UnitRow {
    const char* label;
    const char* short_label;
    // UTF-8; the gaps between digit groups are U+2009.
    const char* description;
    qint64 factor;
    int decimals;
};

// A row's position is the unit's index, the number that callers pass in and that `UnitRole`
// returns, so reordering rows changes what an index means.
constexpr UnitRow UNITS[] = {
    {"TARNV", "TARNV", "Tarnvales", 100000000, 8},
    {"tarnites", "tarnites", "Tarns (1 / 1\u2009000)", 100000, 5},
    {"tarnons", "bits", "Glimmets (1 / 1\u2009000\u2009000)", 100, 2},
    {"tarnmote", "dlm", "Tarnmotes (dlm) (1 / 100\u2009000\u2009000)", 1, 0},
};
constexpr int UNIT_COUNT = static_cast<int>(std::size(UNITS));

// Long enough that every joined text fits 63 bits.
constexpr int MAX_JOINED_LENGTH = 18;

}  // namespace

PelmintUnits::PelmintUnits(QObject* parent) : QAbstractListModel(parent), m_units(unitList()) {}

QList<int> PelmintUnits::unitList() {
    QList<int> units;
    for (int unit = 0; unit < UNIT_COUNT; ++unit) units.append(unit);
    return units;
}

bool PelmintUnits::isValidUnit(int unit) { return unit >= 0 && unit < UNIT_COUNT; }

QString PelmintUnits::unitLabel(int unit) {
    return isValidUnit(unit) ? QString::fromUtf8(UNITS[unit].label) : QStringLiteral("???");
}

QString PelmintUnits::unitShortLabel(int unit) {
    return isValidUnit(unit) ? QString::fromUtf8(UNITS[unit].short_label) : QStringLiteral("???");
}

QString PelmintUnits::unitDescription(int unit) {
    return isValidUnit(unit) ? QString::fromUtf8(UNITS[unit].description) : QStringLiteral("???");
}

qint64 PelmintUnits::unitFactor(int unit) {
    // The fallback is nonzero, so dividing by the result is possible even for an invalid unit.
    return isValidUnit(unit) ? UNITS[unit].factor : 100000000;
}

int PelmintUnits::unitDecimals(int unit) { return isValidUnit(unit) ? UNITS[unit].decimals : 0; }

QString PelmintUnits::amountText(int unit, CAmount amount, bool plus_sign, DigitGrouping grouping,
                                 bool justify) {
    if (!isValidUnit(unit)) return QString();
    // Unsigned like the magnitude, so that the division and remainder below stay unsigned.
    const auto factor = static_cast<uint64_t>(unitFactor(unit));
    const int digits = unitDecimals(unit);
    // Unsigned, so that the most negative amount has a magnitude too.
    const uint64_t magnitude =
        amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    uint64_t whole = magnitude / factor;
    uint64_t remainder = magnitude % factor;

    // Written from the right into one buffer, so that the text costs a
    // single allocation: at most 20 integer characters with 6 separators,
    // the sign, the mark and 8 fraction digits.
    char16_t buffer[48];
    char16_t* const end = buffer + std::size(buffer);
    char16_t* p = end;
    if (digits > 0) {
        // The digit count is fixed, which keeps leading zeros: a remainder of 5 with 8 digits
        // gives 00000005.
        for (int i = 0; i < digits; ++i) {
            *--p = static_cast<char16_t>(u'0' + remainder % 10);
            remainder /= 10;
        }
        *--p = u'.';
    }
    int whole_length = 1;
    for (uint64_t rest = whole; rest >= 10; rest /= 10) ++whole_length;
    // With 8 decimals the justified width is 8, so a whole part of 12 gets six fill spaces; a
    // longer whole part is never cut.
    const int width = justify ? std::max(whole_length, 16 - digits) : whole_length;
    const bool grouped = (grouping == DigitGrouping::Always && width > 3) ||
                         (grouping == DigitGrouping::Standard && width > 4);
    for (int i = 0; i < width; ++i) {
        // The separator goes in before every third character counted from the right, never at the
        // outer edge: 12345 becomes 12, separator, 345. Under Standard, 1234 stays ungrouped.
        if (grouped && i > 0 && i % 3 == 0) *--p = THIN_SPACE;
        if (i < whole_length) {
            *--p = static_cast<char16_t>(u'0' + whole % 10);
            whole /= 10;
        } else {
            *--p = u' ';
        }
    }
    if (amount < 0) {
        *--p = u'-';
    } else if (plus_sign && amount > 0) {
        *--p = u'+';
    }
    // This constructor copies the characters, so the result doesn't depend on the local buffer.
    return QString(reinterpret_cast<const QChar*>(p), static_cast<int>(end - p));
}

QString PelmintUnits::amountTextWithUnit(int unit, CAmount amount, bool plus_sign,
                                         DigitGrouping grouping) {
    return amountText(unit, amount, plus_sign, grouping) + QLatin1Char(' ') + unitShortLabel(unit);
}

QString PelmintUnits::amountHtmlWithUnit(int unit, CAmount amount, bool plus_sign,
                                         DigitGrouping grouping) {
    QString text = amountTextWithUnit(unit, amount, plus_sign, grouping);
    // The unit labels and the number contain no HTML special characters, so the text goes into the
    // markup unescaped.
    text.replace(QChar(THIN_SPACE),
                 QStringLiteral("<span style='white-space: nowrap; font-size: 6pt'> </span>"));
    return QStringLiteral("<span style='white-space: nowrap;'>%1</span>").arg(text);
}

QString PelmintUnits::amountTextMasked(int unit, CAmount amount, DigitGrouping grouping,
                                       bool privacy) {
    assert(amount >= 0);
    QString value;
    if (privacy) {
        // Formatting zero instead of the amount makes the masked text the same length for every
        // balance, so not even the number of digits shows.
        value = amountText(unit, 0, false, grouping, true);
        value.replace(QLatin1Char('0'), QLatin1Char('#'));
    } else {
        value = amountText(unit, amount, false, grouping, true);
    }
    return value + QLatin1Char(' ') + unitShortLabel(unit);
}

bool pelmint_units_detail::ParseAmountTextStepwise(int unit, const QString& text, CAmount* out) {
    if (!PelmintUnits::isValidUnit(unit) || text.isEmpty()) return false;
    const int digits = PelmintUnits::unitDecimals(unit);
    QString cleaned = text;
    cleaned.remove(QLatin1Char(' ')).remove(QChar(THIN_SPACE));
    // Empty parts are kept so that ".5" and "5." both split into two parts, one of them empty.
    const QStringList parts = cleaned.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() > 2) return false;
    const QString fraction = parts.size() == 2 ? parts[1] : QString();
    if (fraction.size() > digits) return false;
    // Filling the fraction on the right scales the number without arithmetic: with 8 decimals
    // "1.5" joins to "150000000".
    const QString joined = parts[0] + fraction.leftJustified(digits, QLatin1Char('0'));
    if (joined.size() > MAX_JOINED_LENGTH) return false;
    bool ok = false;
    const qlonglong value = joined.toLongLong(&ok, 10);
    // `out` is first written here, after every refusal that has to leave it untouched.
    if (out) *out = ok ? value : 0;
    return ok;
}

bool PelmintUnits::parseAmountText(int unit, const QString& text, CAmount* out) {
    if (!isValidUnit(unit) || text.isEmpty()) return false;
    const int digits = unitDecimals(unit);
    // One pass without allocating, over the characters amounts are written
    // with. The joined text of the stepwise route is the whole part, the
    // fraction and the fill; a sign converts only as its first character.
    // Any other character takes the stepwise route, since the number
    // conversion admits more than a sign and digits (white space around the
    // number, U+2212 as minus).
    int marks = 0;
    int whole_length = 0;
    int fraction_length = 0;
    bool has_digit = false;
    bool sign_misplaced = false;
    bool negative = false;
    uint64_t value = 0;
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (c == u' ' || c == THIN_SPACE) continue;
        if (c == u'.') {
            ++marks;
            continue;
        }
        // Position in the joined text, where the mark doesn't count. A sign directly after a
        // leading mark is therefore still at position 0 and accepted, as in the stepwise route.
        const int joined_position = whole_length + fraction_length;
        if (c >= u'0' && c <= u'9') {
            // Wraps only for texts refused below for their length.
            value = value * 10 + (c - u'0');
            has_digit = true;
        } else if (c == u'-' || c == u'+') {
            if (joined_position != 0) sign_misplaced = true;
            negative = c == u'-';
        } else {
            // Starting over from the full text is possible because nothing has been written to
            // `out` yet.
            return pelmint_units_detail::ParseAmountTextStepwise(unit, text, out);
        }
        if (marks == 0) {
            ++whole_length;
        } else {
            ++fraction_length;
        }
    }
    // These refusals must come before the malformed-number check, which sets `out` to 0. A sign
    // counts towards the length: with 8 decimals "1234567890" just fits at 18 characters, but
    // "-1234567890" makes 19 and is refused.
    if (marks > 1 || fraction_length > digits || whole_length + digits > MAX_JOINED_LENGTH) {
        return false;
    }
    // The fill zeros are digits of the joined text too.
    if (sign_misplaced || !(has_digit || fraction_length < digits)) {
        if (out) *out = 0;
        return false;
    }
    // For "1.5" with 8 decimals, `value` is 15 and seven fill zeros make it 150000000. At most 18
    // digits stay below 10^18, so the casts below can't overflow.
    for (int i = fraction_length; i < digits; ++i) value *= 10;
    if (out) *out = negative ? -static_cast<CAmount>(value) : static_cast<CAmount>(value);
    return true;
}

QString PelmintUnits::amountColumnTitle(int unit) {
    QString title = QObject::tr("Amount");
    if (isValidUnit(unit)) title += QStringLiteral(" (") + unitShortLabel(unit) + QLatin1Char(')');
    return title;
}

CAmount PelmintUnits::maxAmount() { return MAX_MONEY; }

int PelmintUnits::rowCount(const QModelIndex& parent) const {
    // A valid parent is an item of this flat list, and items have no children.
    return parent.isValid() ? 0 : m_units.size();
}

QVariant PelmintUnits::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    // An invalid index has row -1, so this check covers it too.
    if (row < 0 || row >= m_units.size()) return QVariant();
    const int unit = m_units.at(row);
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return unitLabel(unit);
        case Qt::ToolTipRole:
            return unitDescription(unit);
        case UnitRole:
            return unit;
        default:
            return QVariant();
    }
}
