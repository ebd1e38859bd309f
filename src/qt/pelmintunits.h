// PelmintUnits: the four units in which the GUI shows and reads amounts, the
// one formatter and the one parser that every amount text goes through, and
// a list model of the units for the unit selectors.
//
// Amounts are signed 64-bit counts of drimlets; a unit only changes how that
// count is written and read. Formatting and parsing never use the locale and
// never floating point: the decimal mark is always ".", digit groups are
// separated by U+2009 THIN SPACE, and no amount is ever rounded.
//
// Units are identified by their index 0..3 (unitList order); every function
// that takes a unit treats any other value as invalid and says what it then
// gives.
//
// Thread safety: the static functions keep no state and may be called from
// any thread (amountColumnTitle translates, which Qt allows from any
// thread). The model lives on the GUI thread like every item model.
#ifndef TARNVALE_QT_PELMINTUNITS_H
#define TARNVALE_QT_PELMINTUNITS_H

#include <consensus/amount.h>

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QVariant>

// Where the formatters put digit-group separators into the integer part.
enum class DigitGrouping : int {
    // None.
    Never = 0,
    // Only when the integer part is longer than four characters.
    Standard = 1,
    // Whenever it is longer than three characters.
    Always = 2,
};

class PelmintUnits : public QAbstractListModel {
    Q_OBJECT

public:
    // The model's list is filled once, from unitList.
    explicit PelmintUnits(QObject* parent);

    enum { UnitRole = Qt::UserRole };

    // 0, 1, 2, 3.
    static QList<int> unitList();
    static bool isValidUnit(int unit);

    // The unit's texts; "???" for an invalid unit. Never translated.
    static QString unitLabel(int unit);
    static QString unitShortLabel(int unit);
    static QString unitDescription(int unit);
    // Drimlets per unit; 100000000 for an invalid unit.
    static qint64 unitFactor(int unit);
    // Fraction digits; 0 for an invalid unit.
    static int unitDecimals(int unit);

    // The amount without a unit: sign ("-" for a negative amount, "+" for a
    // positive one only with plus_sign, none for zero), the integer part
    // (right-justified with spaces to 16 minus the unit's fraction digits
    // when justify is set; the fill is grouped like digits), then "." and
    // every fraction digit of the unit. Empty for an invalid unit. Every
    // value of the type is written exactly, the most negative included.
    static QString amountText(int unit, CAmount amount, bool plus_sign = false,
                              DigitGrouping grouping = DigitGrouping::Standard,
                              bool justify = false);
    // amountText, one space, the short label.
    static QString amountTextWithUnit(int unit, CAmount amount, bool plus_sign = false,
                                      DigitGrouping grouping = DigitGrouping::Standard);
    // amountTextWithUnit as HTML that never breaks inside the amount.
    static QString amountHtmlWithUnit(int unit, CAmount amount, bool plus_sign = false,
                                      DigitGrouping grouping = DigitGrouping::Standard);
    // A balance for the overview, justified, with the unit. With privacy the
    // amount itself is never formatted: the text is the zero amount's with
    // every "0" replaced by "#". `amount` must not be negative (assertion).
    static QString amountTextMasked(int unit, CAmount amount, DigitGrouping grouping, bool privacy);

    // Reads an amount written in `unit`: ordinary spaces and U+2009 anywhere
    // are ignored, "." is the only decimal mark, at most the unit's number of
    // fraction digits (no rounding), and at most 18 characters once the
    // fraction is filled with zeros, so that the value always fits; a
    // leading sign is accepted. Neither sign nor money range is checked.
    // Returns: whether the text is an amount. `out` (may be null) receives
    // it; it is left untouched when the text is refused before the number is
    // converted (invalid unit, empty text, a second ".", too many fraction
    // digits, too long) and set to 0 when the number itself is malformed.
    static bool parseAmountText(int unit, const QString& text, CAmount* out);

    // The translated "Amount", with " (<short label>)" for a valid unit.
    static QString amountColumnTitle(int unit);

    // The money limit: 84 000 000 units of index 0.
    static CAmount maxAmount();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display and edit roles: the label; tool tip: the description;
    // UnitRole: the unit index. Anything else: an invalid value.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QList<int> m_units;
};

namespace pelmint_units_detail {
// The parse step by step on QString operations, as the contract above reads.
// parseAmountText takes this route for texts with characters other than
// digits, signs, spaces and "."; on every text both give the same answer and
// the same `out` (the fuzz target compares them).
bool ParseAmountTextStepwise(int unit, const QString& text, CAmount* out);
}  // namespace pelmint_units_detail

#endif  // TARNVALE_QT_PELMINTUNITS_H
