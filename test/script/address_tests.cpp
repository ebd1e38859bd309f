/*
 * Checks the value type that carries either an output script or a stealth address as a payment
 * target. Destinations go in through FromDestination, which picks the alternative, and
 * ToDestination must give the same destination back, or report false and leave its argument alone
 * when the script has none. The death tests at the end pin that reading the alternative not held
 * ends the process, so the tests that read one ask IsStealthAddress first.
 */
#include <gtest/gtest.h>
#include <script/address.h>
#include <script/standard.h>

#include "sign_test_util.h"

using namespace signtest;

namespace {

const std::string HASH20 = "000102030405060708090a0b0c0d0e0f10111213";
const std::string HASH32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";

TEST(ScriptOrStealth, DefaultHoldsTheEmptyScript) {
    const ScriptOrStealth target;
    ASSERT_FALSE(target.IsStealthAddress());
    EXPECT_TRUE(target.AsScript().empty());
    EXPECT_EQ(target, ScriptOrStealth::FromDestination(CNoDestination()));
}

TEST(ScriptOrStealth, DestinationsRoundTrip) {
    struct Case {
        const char* name;
        CTxDestination dest;
        std::string script_hex;  // empty for the stealth address
    };
    const StealthAddress stealth = StealthFor(SmallKey(4));
    // The script bytes are spelled out rather than computed, so an encoding error cannot cancel
    // out in the round trip. Taproot has 51 (OP_1, version 1) and 20 (32 bytes follow).
    const std::vector<Case> cases = {
        {"key hash", PKHash(uint160::FromBytes(H(HASH20))), "76a914" + HASH20 + "88ac"},
        {"script hash", ScriptHash(uint160::FromBytes(H(HASH20))), "a914" + HASH20 + "87"},
        {"witness key hash", WitnessV0KeyHash(uint160::FromBytes(H(HASH20))), "0014" + HASH20},
        {"witness script hash", WitnessV0ScriptHash(uint256::FromBytes(H(HASH32))),
         "0020" + HASH32},
        {"taproot", WitnessUnknown(1, H(HASH32)), "5120" + HASH32},
        {"stealth address", stealth, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptOrStealth target = ScriptOrStealth::FromDestination(c.dest);
        const bool is_stealth = std::holds_alternative<StealthAddress>(c.dest);
        // An ASSERT, because with the wrong alternative held the accessors below would end the
        // whole test process.
        ASSERT_EQ(target.IsStealthAddress(), is_stealth);
        if (is_stealth) {
            EXPECT_EQ(target.AsStealthAddress(), stealth);
        } else {
            EXPECT_EQ(ScriptBytes(target.AsScript()), H(c.script_hex));
        }
        CTxDestination back;
        EXPECT_TRUE(target.ToDestination(back));
        EXPECT_EQ(back, c.dest);
    }
}

TEST(ScriptOrStealth, ScriptsWithoutDestinationLeaveItUnchanged) {
    const std::vector<CScript> scripts = {
        CScript(),
        ScriptOf(H("6a")),
        MultisigOutputScript(1, {SmallKey(1).DerivePubKey(), SmallKey(2).DerivePubKey()}),
        PegInOutputScript(mw::Hash(H(HASH32))),
    };
    for (const CScript& script : scripts) {
        const ScriptOrStealth target(script);
        // Starts as a key hash, so a write to the output on the failing path would show in the
        // comparison.
        CTxDestination dest = PKHash(uint160::FromBytes(H(HASH20)));
        EXPECT_FALSE(target.ToDestination(dest));
        EXPECT_EQ(dest, CTxDestination(PKHash(uint160::FromBytes(H(HASH20)))));
    }
}

using ScriptOrStealthDeathTest = testing::Test;

TEST(ScriptOrStealthDeathTest, AccessorsRequireTheirAlternative) {
    // Threadsafe style runs the test binary afresh for the dying statement instead of only
    // forking.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const ScriptOrStealth script_target(ScriptOf(H("51")));
    const ScriptOrStealth stealth_target(StealthFor(SmallKey(4)));
    EXPECT_DEATH(script_target.AsStealthAddress(),
                 "m_script.type\\(\\) == typeid\\(StealthAddress\\)");
    EXPECT_DEATH(stealth_target.AsScript(), "m_script.type\\(\\) == typeid\\(CScript\\)");
}

}  // namespace
