/*
 * Checks the helpers that work on spans of text, two-language strings, joining and number
 * formatting, the double SHA-256 and the fee mode names. The parsing helpers take a CharSpan by
 * reference and move it past what they consumed, so those tests look at both the result and what
 * is left. The translation test relies on the hook linked into the test binary to supply the
 * German words.
 */
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <util/fees.h>
#include <util/spanparsing.h>
#include <util/string.h>
#include <util/translation.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The translation hook of test binaries is test/lib/translation_hook.cpp.

namespace {

// Copies the span's characters, so the result can be compared or kept after the span has moved on.
std::string Str(CharSpan sp) { return std::string(sp.begin(), sp.end()); }
// Refers to the string's own storage without copying, so the string must outlive the span and stay
// unchanged. The tests pass table entries, which last for the whole loop.
CharSpan Span(const std::string& s) { return CharSpan(s.data(), s.size()); }

TEST(SpanParsingTest, ConsumePrefixAndCall) {
    // On a match the span moves past the word; otherwise it must be left as it was, so that a
    // caller can try another word. "pk" matches the start of "pkh(...)" and leaves "h(...)", so a
    // caller that means the whole name has to look at what follows. An empty word matches and
    // consumes nothing.
    const struct {
        std::string word;
        std::string text;
        bool ok;
        std::string rest;
    } prefixes[] = {
        {"pk", "pkh(...)", true, "h(...)"}, {"pkh", "pk(", false, "pk("}, {"", "abc", true, "abc"},
        {"abc", "abc", true, ""},           {"abd", "abc", false, "abc"},
    };
    for (const auto& c : prefixes) {
        CharSpan sp = Span(c.text);
        EXPECT_EQ(TextSpan::ConsumePrefix(c.word, sp), c.ok) << c.word << " " << c.text;
        EXPECT_EQ(Str(sp), c.rest);
    }

    // The name, an opening bracket right after it and a closing bracket at the very end are all
    // required, and the span shrinks to what lies between. "sh(x)y" fails because it does not end
    // in a bracket, and again the span is untouched on failure.
    const struct {
        std::string name;
        std::string text;
        bool ok;
        std::string rest;
    } calls[] = {
        {"sh", "sh(wpkh(X))", true, "wpkh(X)"},
        {"sh", "sh(x)y", false, "sh(x)y"},
        {"sh", "sh()", true, ""},
        {"sh", "sh", false, "sh"},
        {"sh", "sh(", false, "sh("},
        {"sh", "wsh(x)", false, "wsh(x)"},
        {"sh", "sh)(", false, "sh)("},
        {"", "(a)", true, "a"},
    };
    for (const auto& c : calls) {
        CharSpan sp = Span(c.text);
        EXPECT_EQ(TextSpan::ConsumeCall(c.name, sp), c.ok) << c.name << " " << c.text;
        EXPECT_EQ(Str(sp), c.rest);
    }
}

TEST(SpanParsingTest, TakeExpressionAndSplit) {
    // An expression ends at a comma or closing bracket outside any bracket it opened itself, and
    // that character stays in the rest. In "a(b,c),d" the first comma is at depth one and is
    // passed over, the second at depth zero ends it. An unclosed bracket takes everything, without
    // an error.
    const struct {
        std::string text;
        std::string expression;
        std::string rest;
    } cases[] = {
        {"a(b,c),d", "a(b,c)", ",d"},
        {"x)", "x", ")"},
        {"(a,b", "(a,b", ""},
        {"", "", ""},
        {",x", "", ",x"},
        {"f(g(h)),i(j)", "f(g(h))", ",i(j)"},
        {"abc", "abc", ""},
    };
    for (const auto& c : cases) {
        CharSpan sp = Span(c.text);
        EXPECT_EQ(Str(TextSpan::TakeExpression(sp)), c.expression) << c.text;
        EXPECT_EQ(Str(sp), c.rest) << c.text;
    }

    // Splitting pays no heed to brackets, so "a(b,c)" falls apart into "a(b" and "c)";
    // TakeExpression is the one that respects nesting. There is one piece more than there are
    // separators, so empty text gives a single empty piece, not none.
    const std::pair<std::string, std::vector<std::string>> splits[] = {
        {"a,,b", {"a", "", "b"}},  {"", {""}},       {",", {"", ""}},
        {"a(b,c)", {"a(b", "c)"}}, {"abc", {"abc"}},
    };
    for (const auto& [text, pieces] : splits) {
        std::vector<std::string> got;
        for (const CharSpan piece : TextSpan::SplitOn(Span(text), ',')) got.push_back(Str(piece));
        EXPECT_EQ(got, pieces) << text;
    }
}

TEST(TranslationTest, TranslateAndJoin) {
    const bilingual_str error = Translate("Error");
    EXPECT_EQ(error.m_original, "Error");
    EXPECT_EQ(error.m_translated, "Fehler");
    // No translation is known for this text, so the original stands in both halves.
    const bilingual_str other = _("Untranslated text");
    EXPECT_EQ(other.m_original, "Untranslated text");
    EXPECT_EQ(other.m_translated, "Untranslated text");

    const bilingual_str joined = ConcatBilingual(error, Translate("Warning"));
    EXPECT_EQ(joined, (bilingual_str{"ErrorWarning", "FehlerWarnung"}));

    const std::vector<bilingual_str> list{Translate("Error"), Translate("Warning")};
    // The separator has two halves as well, and each language is joined with its own: " / " goes
    // into the original and " | " into the translation.
    EXPECT_EQ(JoinStrings(list, bilingual_str{" / ", " | "}),
              (bilingual_str{"Error / Warning", "Fehler | Warnung"}));
    EXPECT_EQ(JoinStrings(std::vector<bilingual_str>{}, bilingual_str{",", ","}), bilingual_str{});
    EXPECT_EQ(JoinStrings(std::vector<bilingual_str>{error}, bilingual_str{",", ","}), error);
}

TEST(StringTest, JoinAndConcat) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"one"}, "one"},
        {{"a", "b", "c"}, "a, b, c"},
        {{"", ""}, ", "},
    };
    for (const auto& [list, joined] : cases) {
        // Separators go between entries only, and empty entries count: two empty strings still
        // give one ", ".
        EXPECT_EQ(JoinStrings(list, ", "), joined);
    }
    // Shows that a list of structs can be joined without a conversion function: the name member is
    // used and the inactive entry is not left out.
    struct Named {
        std::string name;
        bool active;
    };
    const std::vector<Named> named{{"net", true}, {"tor", false}};
    EXPECT_EQ(JoinStrings(named, ", "), "net, tor");
    EXPECT_EQ(
        JoinStrings(std::vector<int>{1, 2, 3}, "-", [](int i) { return std::to_string(i * 10); }),
        "10-20-30");

    EXPECT_EQ(ConcatVectors(std::vector<int>{1, 2}, std::vector<int>{3}),
              (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ConcatVectors(std::vector<int>{}, std::vector<int>{}), std::vector<int>{});
}

TEST(StringTest, NumbersAndBytes) {
    // The largest value of the type, 2^64 - 1, would come out as -1 if it passed through a signed
    // type.
    EXPECT_EQ(UInt64ToText(18446744073709551615u), "18446744073709551615");
    EXPECT_EQ(UInt64ToText(0), "0");
    EXPECT_EQ(UInt32ToText(4294967295u), "4294967295");
    EXPECT_EQ(UInt32ToText(1234567), "1234567");
    // Evaluated by the compiler, so ByteSwap64 must stay usable in constant expressions or the
    // test will not build.
    static_assert(ByteSwap64(0x0102030405060708) == 0x0807060504030201);
    EXPECT_EQ(ByteSwap64(0xff00000000000000), 0xffu);
}

// Known answers from an independent SHA-256 (Python's hashlib), in the
// digest's byte order.
TEST(StringTest, Sha256dOfBytes) {
    std::vector<unsigned char> kib;
    // The cast wraps at 256, so the 1024 bytes are the sequence 0 to 255 four times over.
    for (int i = 0; i < 1024; ++i) kib.push_back(static_cast<unsigned char>(i));
    const struct {
        std::vector<unsigned char> bytes;
        const char* digest;
    } cases[] = {
        {{}, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        {{'a', 'b', 'c'}, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
        {kib, "05fe36f555179feb8712eadb2a1cadac8c3c7378859f8dbeaa8a6ea224ea3658"},
    };
    for (const auto& c : cases) {
        const uint256 digest = Sha256dOfBytes(c.bytes);
        // The digest's bytes are compared as they are stored, so no text form of uint256 and no
        // byte order it may use plays a part.
        EXPECT_EQ(std::vector<unsigned char>(digest.begin(), digest.end()),
                  testlib::FromHex(c.digest))
            << c.bytes.size();
    }
}

TEST(FeesTest, Modes) {
    EXPECT_EQ(JoinFeeModeNames(", "), "unset, economical, conservative");
    EXPECT_EQ(InvalidFeeModeText(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", "
              "\"conservative\"");
    // Names match in any mix of cases but only as a whole: a leading space or the shortened
    // "economic" is refused.
    const struct {
        std::string name;
        std::optional<FeeMode> mode;
    } cases[] = {
        {"CONSERVATIVE", FeeMode::Conservative},
        {"unset", FeeMode::Unset},
        {"ECONOMICAL", FeeMode::Economical},
        {"Economical", FeeMode::Economical},
        {"", {}},
        {" economical", {}},
        {"economic", {}},
    };
    for (const auto& c : cases) {
        // A value no row expects from a successful parse, so the check below also proves that a
        // refused name leaves the caller's mode alone.
        FeeMode mode = static_cast<FeeMode>(99);
        EXPECT_EQ(ParseFeeMode(c.name, mode), c.mode.has_value()) << c.name;
        EXPECT_EQ(mode, c.mode.value_or(static_cast<FeeMode>(99))) << c.name;
    }
    EXPECT_EQ(FeeReasonText(FeeReasonCode::None), "None");
    EXPECT_EQ(FeeReasonText(FeeReasonCode::Conservative),
              "Conservative Double Target longer horizon");
    EXPECT_EQ(FeeReasonText(FeeReasonCode::Required), "Minimum Required Fee");
    // A code without a text of its own falls back to "Unknown", so the caller still gets something
    // to print.
    EXPECT_EQ(FeeReasonText(static_cast<FeeReasonCode>(9)), "Unknown");
}

}  // namespace
