/*
 * Checks a sample of numeric error codes against the exact text that ScriptErrorText returns,
 * including values that get the fallback text.
 */
#include <gtest/gtest.h>
#include <script/script_error.h>

namespace {

TEST(ScriptErrorText, FixedTextsAndUnknownValues) {
    struct Row {
        int code;
        const char* text;
    };
    const Row rows[] = {
        {0, "No error"},
        {1, "unknown error"},
        {53, "unknown error"},
        {-1, "unknown error"},
        {2, "Script evaluated without error but finished with a false/empty top stack element"},
        {28, "Public key is neither compressed or uncompressed"},
        {31, "Signature must be zero for failed CHECK(MULTI)SIG operation"},
        {48, "Too much signature validation relative to witness weight"},
        {52, "Signature is found in scriptCode"},
    };
    for (const Row& row : rows) {
        // The cast lets the table feed in values such as -1 and 53, and the streamed code tells
        // which row failed.
        EXPECT_EQ(ScriptErrorText(static_cast<ScriptErrorCode>(row.code)), row.text) << row.code;
    }
}

}  // namespace
