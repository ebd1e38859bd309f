/*
 * Checks how amounts turn into text and back for each unit number, together with the unit table,
 * the masked balance text and the list model. Tables of cases drive the static functions of
 * PelmintUnits, and the parse tests start the output at a sentinel so that a refusal which writes
 * nothing can be told from one that writes 0. T and Show swap the thin space and the underscore in
 * opposite directions, which keeps tables and failure messages readable. The later tests compare
 * the parser with its stepwise counterpart and feed it what the formatter wrote, so the two sides
 * of the conversion have to change together.
 */
#include <gtest/gtest.h>
#include <qt/pelmintunits.h>

#include <QString>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Texts are written with "_" for U+2009, so that the tables show the gaps.
QString T(const char* text) {
    // The text is read as UTF-8 because some parse cases hold characters outside ASCII.
    // Underscores are all replaced, so a table text cannot stand for a real one.
    return QString::fromUtf8(text).replace(QLatin1Char('_'), QChar(0x2009));
}

// Works on a copy, since QString::replace changes the string in place and the argument is const.
std::string Show(const QString& text) {
    return QString(text).replace(QChar(0x2009), QLatin1Char('_')).toStdString();
}

struct FormatCase {
    // Units 0, 1, 2 and 3 have 8, 5, 2 and 0 fraction digits. The table also tries -1 and 4, the
    // nearest numbers outside that range.
    int unit;
    // Counted in the smallest unit: 150000000 reads 1.50000000 in unit 0 and 150000000 in unit 3.
    CAmount amount;
    // Puts a + before amounts above zero. Zero stays without a sign, and a negative amount has its
    // minus with or without this flag.
    bool plus_sign;
    // Standard leaves four integer digits together (1234) and starts to group at five (12_345);
    // Always groups four as well (1_234); Never adds no gaps.
    DigitGrouping grouping;
    // Pads the integer part with spaces. In unit 0 the width is 16 - 8 = 8, so a single digit gets
    // seven spaces in front, and a sign comes on top of that width.
    bool justify;
    const char* expected;
};

TEST(PelmintUnitsTest, AmountText) {
    // This value is one further from zero than the largest amount, so a formatter that simply
    // negates it as a signed number overflows.
    const CAmount most_negative = std::numeric_limits<CAmount>::min();
    const CAmount most_positive = std::numeric_limits<CAmount>::max();
    const FormatCase cases[] = {
        {0, 0, false, DigitGrouping::Standard, false, "0.00000000"},
        {0, 123456789012345, false, DigitGrouping::Standard, false, "1_234_567.89012345"},
        {0, 123400000000, false, DigitGrouping::Standard, false, "1234.00000000"},
        {0, 123400000000, false, DigitGrouping::Always, false, "1_234.00000000"},
        {0, 123400000000, false, DigitGrouping::Never, false, "1234.00000000"},
        {0, 1234500000000, false, DigitGrouping::Standard, false, "12_345.00000000"},
        {0, 1234500000000, false, DigitGrouping::Always, false, "12_345.00000000"},
        {0, 12300000000, false, DigitGrouping::Always, false, "123.00000000"},
        {0, -150000000, false, DigitGrouping::Standard, false, "-1.50000000"},
        {0, 150000000, true, DigitGrouping::Standard, false, "+1.50000000"},
        {0, 0, true, DigitGrouping::Standard, false, "0.00000000"},
        {0, -150000000, true, DigitGrouping::Standard, false, "-1.50000000"},
        {3, 150000000, false, DigitGrouping::Never, false, "150000000"},
        {3, 150000000, false, DigitGrouping::Standard, false, "150_000_000"},
        {2, 1, false, DigitGrouping::Standard, false, "0.01"},
        {1, 1, false, DigitGrouping::Standard, false, "0.00001"},
        {1, 123456789, false, DigitGrouping::Standard, false, "1234.56789"},
        // Justified to 16 minus the fraction digits; the fill is grouped
        // like digits and the sign goes in front of it.
        {0, 150000000, false, DigitGrouping::Never, true, "       1.50000000"},
        {0, -1, false, DigitGrouping::Never, true, "-       0.00000001"},
        {0, 150000000, false, DigitGrouping::Always, true, "  _   _  1.50000000"},
        {3, 7, false, DigitGrouping::Never, true, "               7"},
        // A longer integer part is not cut.
        {0, most_positive, false, DigitGrouping::Never, true, "92233720368.54775807"},
        {0, most_positive, false, DigitGrouping::Standard, false, "92_233_720_368.54775807"},
        // The most negative amount has no positive counterpart.
        {3, most_negative, false, DigitGrouping::Never, false, "-9223372036854775808"},
        {0, most_negative, false, DigitGrouping::Always, false, "-92_233_720_368.54775808"},
        {4, 150000000, false, DigitGrouping::Standard, false, ""},
        {-1, 150000000, false, DigitGrouping::Standard, false, ""},
    };
    for (const FormatCase& c : cases) {
        // Both sides pass through Show, so a mismatch prints underscores and not thin spaces that
        // look like ordinary blanks.
        EXPECT_EQ(
            Show(PelmintUnits::amountText(c.unit, c.amount, c.plus_sign, c.grouping, c.justify)),
            Show(T(c.expected)))
            << "unit " << c.unit << " amount " << c.amount;
    }
}

// Numbers outside 0 to 3 still get an answer: question marks as texts, the factor of unit 0 and no
// decimals. Callers that need to know must ask isValidUnit.
TEST(PelmintUnitsTest, UnitTable) {
    struct Row {
        int unit;
        const char* label;
        const char* short_label;
        const char* description;
        // For units 0 to 3 this is 10 to the power of `decimals`, such as 100000 and 5. The rows
        // for 4 and -1 do not follow that relation, so neither value can be derived from the other
        // there.
        qint64 factor;
        int decimals;
    };
    const Row rows[] = {
        {0, "TARNV", "TARNV", "Tarnvales", 100000000, 8},
        {1, "tarnites", "tarnites", "Tarns (1 / 1_000)", 100000, 5},
        {2, "tarnons", "bits", "Glimmets (1 / 1_000_000)", 100, 2},
        {3, "tarnmote", "dlm", "Tarnmotes (dlm) (1 / 100_000_000)", 1, 0},
        {4, "???", "???", "???", 100000000, 0},
        {-1, "???", "???", "???", 100000000, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PelmintUnits::isValidUnit(row.unit), row.unit >= 0 && row.unit <= 3);
        EXPECT_EQ(PelmintUnits::unitLabel(row.unit), QString::fromUtf8(row.label));
        EXPECT_EQ(PelmintUnits::unitShortLabel(row.unit), QString::fromUtf8(row.short_label));
        EXPECT_EQ(Show(PelmintUnits::unitDescription(row.unit)), Show(T(row.description)));
        EXPECT_EQ(PelmintUnits::unitFactor(row.unit), row.factor);
        EXPECT_EQ(PelmintUnits::unitDecimals(row.unit), row.decimals);
    }
    // The order counts as well as the content. The parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(PelmintUnits::unitList(), (QList<int>{0, 1, 2, 3}));
    // 8400000000000000 / 100000000 = 84000000 whole units of unit 0.
    EXPECT_EQ(PelmintUnits::maxAmount(), CAmount{8400000000000000});
    // The description's only gaps between digit groups are thin spaces.
    EXPECT_EQ(PelmintUnits::unitDescription(3).count(QChar(0x2009)), 2);
}

TEST(PelmintUnitsTest, TextsWithUnit) {
    EXPECT_EQ(PelmintUnits::amountTextWithUnit(0, 150000000), QStringLiteral("1.50000000 TARNV"));
    // The text ends in the short label, "dlm", and not in "tarnmote".
    EXPECT_EQ(PelmintUnits::amountTextWithUnit(3, -5, true, DigitGrouping::Never),
              QStringLiteral("-5 dlm"));
    // In the HTML form each gap between digit groups becomes this small-type span. The integer
    // part 1234567 has two gaps, so the span occurs twice within the outer one.
    const QString gap =
        QStringLiteral("<span style='white-space: nowrap; font-size: 6pt'> </span>");
    EXPECT_EQ(PelmintUnits::amountHtmlWithUnit(0, 123456789012345),
              QStringLiteral("<span style='white-space: nowrap;'>1") + gap + QStringLiteral("234") +
                  gap + QStringLiteral("567.89012345 TARNV</span>"));
    EXPECT_EQ(PelmintUnits::amountColumnTitle(0), QStringLiteral("Amount (TARNV)"));
    EXPECT_EQ(PelmintUnits::amountColumnTitle(2), QStringLiteral("Amount (bits)"));
    EXPECT_EQ(PelmintUnits::amountColumnTitle(7), QStringLiteral("Amount"));
}

// The last argument selects masking. In unit 0 both calls below give texts of the same length, 2 +
// 3 + 3 characters before the point, so hiding this balance does not shift the layout.
TEST(PelmintUnitsTest, MaskedBalances) {
    // The zero amount justified to eight characters, grouped at positions 5
    // and 2, every "0" then "#": the real amount never shows.
    EXPECT_EQ(Show(PelmintUnits::amountTextMasked(0, 123456789, DigitGrouping::Always, true)),
              Show(T("  _   _  #.######## TARNV")));
    EXPECT_EQ(Show(PelmintUnits::amountTextMasked(0, 123456789, DigitGrouping::Always, false)),
              Show(T("  _   _  1.23456789 TARNV")));
    // Unit 3 has no fraction: sixteen characters, grouped.
    EXPECT_EQ(Show(PelmintUnits::amountTextMasked(3, 1000, DigitGrouping::Standard, true)),
              Show(T(" _   _   _   _   _  # dlm")));
}

TEST(PelmintUnitsDeathTest, MaskedNegativeBalanceIsAProgrammingError) {
    // This style starts the test program afresh for the dying child instead of carrying on from a
    // bare fork, which matters once other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(PelmintUnits::amountTextMasked(0, -1, DigitGrouping::Always, true), "amount >= 0");
}

struct ParseCase {
    int unit;
    const char* text;
    bool ok;
    // The value on success; on failure what `out` holds afterwards, where
    // SENTINEL means untouched.
    CAmount out;
};

// No case parses to this value, and it differs from the 0 that a malformed number leaves behind.
constexpr CAmount SENTINEL = -424242;

// The limit is 18 characters, counting the sign and the fraction filled up to the unit's decimals,
// but not gaps or the point. In unit 0 "1234567890" makes 10 + 8 = 18 and passes, while
// "12345678901" makes 19. A minus takes a place too: "-9999999999.99999999" is 1 + 10 + 8 = 19 and
// is refused, though the same number without the sign is read.
TEST(PelmintUnitsTest, ParseAmountText) {
    const ParseCase cases[] = {
        {0, "1.5", true, 150000000},
        {0, "1 234.5", true, 123450000000},
        {0, "1_234.5", true, 123450000000},
        {0, " 1 2_3 4 . 5 ", true, 123450000000},
        {0, ".5", true, 50000000},
        {0, "5.", true, 500000000},
        {0, "-1", true, -100000000},
        {0, "+2", true, 200000000},
        {0, "0.00000001", true, 1},
        {0, "1234567890", true, 123456789000000000},
        {0, "9999999999.99999999", true, 999999999999999999},
        {0, "-999999999.99999999", true, -99999999999999999},
        {3, "150 000 000", true, 150000000},
        {2, "0.01", true, 1},
        {1, "1.00001", true, 100001},
        // Refused before the number is read: `out` keeps its value.
        {0, "1.123456789", false, SENTINEL},
        {0, "1.2.3", false, SENTINEL},
        {0, "", false, SENTINEL},
        {0, "12345678901", false, SENTINEL},
        {0, "-9999999999.99999999", false, SENTINEL},
        {2, "0.001", false, SENTINEL},
        {3, "1.5", false, SENTINEL},
        {4, "1", false, SENTINEL},
        {-1, "1", false, SENTINEL},
        // A malformed number: `out` is set to 0.
        {0, "1,5", false, 0},
        {0, "1e5", false, 0},
        {0, "1-2", false, 0},
        {0, "--1", false, 0},
        {0, "0x10", false, 0},
        {3, " ", false, 0},
        {3, "-", false, 0},
        // The number is read as QString::toLongLong reads it: white space
        // around it and U+2212 as the minus sign are admitted.
        {0, "\t1.5", true, 150000000},
        {0,
         "\xE2\x88\x92"
         "1",
         true, -100000000},
        {0, "1.5\t", false, 0},
    };
    for (const ParseCase& c : cases) {
        const QString text = T(c.text);
        // Set afresh for each case, so a value from the case before cannot pass as untouched.
        CAmount out = SENTINEL;
        EXPECT_EQ(PelmintUnits::parseAmountText(c.unit, text, &out), c.ok)
            << "unit " << c.unit << " text '" << c.text << "'";
        EXPECT_EQ(out, c.out) << "unit " << c.unit << " text '" << c.text << "'";
        // The output is optional: a caller may pass nullptr just to test a text, and the verdict
        // must be the same.
        EXPECT_EQ(PelmintUnits::parseAmountText(c.unit, text, nullptr), c.ok);
    }
}

// The one-pass parse and the stepwise one answer alike, also where the
// one-pass parse hands over.
TEST(PelmintUnitsTest, OnePassParseAgreesWithStepwise) {
    // Where a digit follows a hex escape the literal is split in two, because the escape would
    // otherwise take in the digit as well.
    const char* const texts[] = {
        "0",
        "-0",
        "+0",
        ".",
        "-.",
        "+.",
        "..",
        "-",
        "+",
        "+-1",
        "-+1",
        ".-5",
        ".+5",
        "5.-",
        "1.-5",
        "1 . 5",
        "_",
        "__1__",
        "1_000_000.00000001",
        "00000000000000001",
        "000000000000000001",
        "1.0000000",
        "1.000000000",
        "999999999999999999",
        "99999999999",
        "-99999999999",
        "\xC2\xA0"
        "1",
        "1\xC2\xA0",
        "\xE2\x80\x8B"
        "1",
        "\xEF\xBC\x91",
        "1 .5 ",
        "\n-2.25",
        "\xE2\x88\x92.5",
        "+\xE2\x88\x92"
        "1",
        "1.5e",
        "1..",
        "..1",
    };
    // Runs one past each end of the valid units, so the refusal of an unknown unit is compared
    // too. The unit also moves the length limit: eleven nines fit in unit 3 but not in unit 0,
    // which adds eight fraction digits.
    for (int unit = -1; unit <= 4; ++unit) {
        for (const char* raw : texts) {
            const QString text = T(raw);
            CAmount fast = SENTINEL;
            CAmount stepwise = SENTINEL;
            EXPECT_EQ(PelmintUnits::parseAmountText(unit, text, &fast),
                      pelmint_units_detail::ParseAmountTextStepwise(unit, text, &stepwise))
                << "unit " << unit << " text '" << raw << "'";
            // Compared after refusals as well: leaving the output alone and setting it to 0 count
            // as different answers.
            EXPECT_EQ(fast, stepwise) << "unit " << unit << " text '" << raw << "'";
        }
    }
}

TEST(PelmintUnitsTest, EveryFormReadsBack) {
    const CAmount amounts[] = {0,
                               1,
                               -1,
                               99,
                               100000,
                               123456789012345,
                               -123456789012345,
                               PelmintUnits::maxAmount(),
                               -PelmintUnits::maxAmount(),
                               999999999999999999};
    // Four units, ten amounts, three groupings and two justify settings make 240 texts.
    for (const int unit : PelmintUnits::unitList()) {
        for (const CAmount amount : amounts) {
            for (const DigitGrouping grouping :
                 {DigitGrouping::Never, DigitGrouping::Standard, DigitGrouping::Always}) {
                for (const bool justify : {false, true}) {
                    const QString text =
                        PelmintUnits::amountText(unit, amount, true, grouping, justify);
                    // Texts past 18 characters without the gaps are refused.
                    const int digits = QString(text)
                                           .remove(QLatin1Char(' '))
                                           .remove(QChar(0x2009))
                                           .remove(QLatin1Char('.'))
                                           .size();
                    CAmount read = SENTINEL;
                    // The plus sign counts towards the limit. 999999999999999999 has 18 digits and
                    // becomes 19 characters with it, so it is refused in each unit; maxAmount()
                    // has 16 digits, 17 with the sign, and reads back.
                    EXPECT_EQ(PelmintUnits::parseAmountText(unit, text, &read), digits <= 18)
                        << Show(text);
                    if (digits <= 18) {
                        EXPECT_EQ(read, amount) << Show(text);
                    }
                }
            }
        }
    }
}

TEST(PelmintUnitsTest, ListModel) {
    PelmintUnits model(nullptr);
    EXPECT_EQ(model.rowCount(), 4);
    // A row has no rows below it: the model is a flat list.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
    EXPECT_EQ(model.data(model.index(2, 0), PelmintUnits::UnitRole), QVariant(2));
    EXPECT_EQ(model.data(model.index(3, 0), Qt::ToolTipRole).toString(),
              PelmintUnits::unitDescription(3));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("TARNV"));
    EXPECT_EQ(model.data(model.index(1, 0), Qt::EditRole).toString(), QStringLiteral("tarnites"));
    // A role without an answer gives an invalid QVariant, as do the row after the last one and the
    // empty index below.
    EXPECT_FALSE(model.data(model.index(1, 0), Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.data(model.index(4, 0), PelmintUnits::UnitRole).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
}

}  // namespace
