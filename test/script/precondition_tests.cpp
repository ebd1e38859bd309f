// Preconditions that callers guarantee stop the program, and the report
// names the broken condition in the words the rules use.
#include <gtest/gtest.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sign.h>

#include <functional>
#include <vector>

TEST(ScriptPreconditionDeathTest, ReportsNameTheCondition) {
    CMutableTransaction mtx;
    // One input makes 0 the only valid index, so index 1 in the cases below is the first beyond
    // the list.
    mtx.vin.resize(1);
    mtx.vout.emplace_back(1, CScript());
    const CTransaction tx(mtx);
    const std::vector<unsigned char> sig(64, 0x01);
    const std::vector<unsigned char> short_key(31, 0x02);
    const struct {
        const char* name;
        std::function<void()> call;
        // The opening backquote and closing quote are matched too, so a longer condition that
        // merely contains this one does not pass.
        const char* report;  // a regular expression: the whole asserted expression
    } cases[] = {
        {"signature hash of an input beyond the list",
         [&] { ComputeSignatureHash(CScript(), tx, 1, 1, 0, SigVersion::BASE, nullptr); },
         "`nIn < txTo\\.vin\\.size\\(\\)'"},
        {"spent outputs that do not match the inputs",
         [&] {
             TxSighashCache cache;
             // Two spent outputs against one input break the equality as 2 == 1.
             cache.Init(tx, std::vector<CTxOut>(2));
         },
         "`m_spent_outputs\\.size\\(\\) == txTo\\.vin\\.size\\(\\)'"},
        {"Schnorr key of the wrong size",
         [&] {
             const TransactionSignatureChecker checker(tx, 0, 0);
             ScriptExecData execdata;
             checker.SchnorrSignatureValid(sig, short_key, SigVersion::TAPROOT, execdata, nullptr);
         },
         "`pubkey_in\\.size\\(\\) == 32'"},
        {"signing data of an input beyond the list",
         [&] { SigningDataFromInput(mtx, 1, CTxOut()); }, "`tx\\.vin\\.size\\(\\) > nIn'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call runs in a child process whose standard error is searched for the pattern, so an
        // abort in one case still lets the next one run.
        EXPECT_DEATH(c.call(), c.report);
    }
}
