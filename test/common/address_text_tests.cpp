/*
 * Checks the text that ScriptOrStealthToText gives for a table of targets: an address for a key
 * hash, a witness script hash or a stealth address, the script's bytes in hex for other scripts,
 * and an empty text for an empty script. The fixture selects the main network before the test body
 * runs, because the expected addresses are encoded for that network.
 */
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <script/address.h>
#include <script/standard.h>

namespace {

std::vector<unsigned char> H(std::string_view hex) { return testlib::FromHex(hex); }

class ScriptOrStealthText : public testing::Test {
protected:
    void SetUp() override { SelectNetwork("main"); }
};

TEST_F(ScriptOrStealthText, AddressTextOrScriptHex) {
    const std::string h20 = "000102030405060708090a0b0c0d0e0f10111213";
    const std::string tap = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string h32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";
    const StealthAddress stealth(PublicKey(H("02" + tap)), PublicKey(H("03" + h32)));
    const std::vector<unsigned char> key1 =
        H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // Expected as hex, since this script has no address form: 51 (one signature needed), 21 (push
    // of 33 bytes), the key, 51 (one key), ae (OP_CHECKMULTISIG).
    const CScript bare_multisig = MultisigOutputScript(1, {CPubKey(key1)});

    struct Case {
        const char* name;
        ScriptOrStealth target;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"key hash", ScriptOrStealth::FromDestination(PKHash(uint160::FromBytes(H(h20)))),
         "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH"},
        {"witness script hash",
         ScriptOrStealth::FromDestination(WitnessV0ScriptHash(uint256::FromBytes(H(h32)))),
         "tarnv1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qrzkq9g"},
        {"stealth address", ScriptOrStealth(stealth),
         "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
         "ksndjv9v7xdf5n6rwxxx2tqfypjvgfpsjmp"},
        {"empty script", ScriptOrStealth(), ""},
        {"data carrier", ScriptOrStealth(CScript::FromBytes(H("6a"))), "6a"},
        {"bare multisig", ScriptOrStealth(bare_multisig),
         "5121" +
             std::string("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798") +
             "51ae"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScriptOrStealthToText(c.target), c.text);
    }
}

}  // namespace
