// Address, WIF and extended-key texts on every network. The expected texts
// were computed with an independent Base58Check and Bech32 implementation;
// the witness-address vectors are the published BIP 350 ones.
#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <lib/hex.h>
#include <pubkey.h>
#include <script/standard.h>
#include <util/system.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Turns the hex fixtures into bytes, two digits each: the 40 digits of H20 give the 20 bytes a
// uint160 takes, the 64 of H32 the 32 bytes of a uint256.
Bytes H(const std::string& hex) { return testlib::FromHex(hex); }

std::string Upper(std::string s) {
    // The inner cast matters: toupper is defined only for values an unsigned char can hold (and
    // EOF), and a plain char may be negative.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The encoders write Bech32 in lower case, so an upper-case vector has to pass through here before
// it is compared with a re-encoded text.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The three parameter sets are built on the first call and live until the program ends, so the
// returned reference stays valid across tests. Any name other than "main" and "test" gives
// regtest. Passing parameters explicitly keeps these tests independent of the selected network.
const CChainParams& Params(const std::string& network) {
    // Constructed before the parameter sets and therefore destroyed after them, since local
    // statics go in reverse order.
    static ArgsManager args;
    static const auto main = CreateChainParams(args, "main");
    static const auto test = CreateChainParams(args, "test");
    static const auto regtest = CreateChainParams(args, "regtest");
    if (network == "main") return *main;
    if (network == "test") return *test;
    return *regtest;
}

const std::vector<std::string> NETWORKS = {"main", "test", "regtest"};

// Ascending bytes, so a hash written reversed or shifted by a byte gives a different text.
const std::string H20 = "000102030405060708090a0b0c0d0e0f10111213";
// This hash, H32 and TAP are also programs in the published vectors further down. The data
// characters therefore agree with those vectors, and only the human-readable part and the six
// checksum characters differ.
const std::string KEY_HASH = "751e76e8199196d454941c45d1b3a323f1433bd6";
const std::string H32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";
const std::string TAP = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Each key is a parity byte (02 or 03) and a 32-byte x coordinate, 33 bytes in all, so the address
// carries 66 bytes. The two keys differ, so swapping them would change the text.
StealthAddress TestStealthAddress() {
    return StealthAddress(PublicKey(H("02" + TAP)), PublicKey(H("03" + H32)));
}

// One row ties a destination to its exact text on one network; the tests read the row in both
// directions.
struct AddressCase {
    std::string network;
    CTxDestination dest;
    std::string text;
};

// Builds the rows afresh on each call. The order matters: the first test takes the main network's
// stealth address by its index, 5, so new rows belong after it or that index has to move too.
std::vector<AddressCase> AddressCases() {
    const PKHash pkh(uint160::FromBytes(H(H20)));
    // The same 20 bytes as the key hash, so only the network's version prefix tells the two kinds
    // of Base58 text apart.
    const ScriptHash sh(uint160::FromBytes(H(H20)));
    const WitnessV0KeyHash wpkh(uint160::FromBytes(H(KEY_HASH)));
    const WitnessV0ScriptHash wsh(uint256::FromBytes(H(H32)));
    // Witness version 1 has no type of its own among these destinations; it travels as the general
    // version-and-program pair.
    const WitnessUnknown tr(1, H(TAP));
    const StealthAddress stealth = TestStealthAddress();
    // Starts with the separator "1" and the version character "q" (0) and stops before the
    // checksum. It can be shared by the networks because the prefix stands before it, while the
    // checksum, which covers the prefix too, is added in each row.
    const std::string stealth_data =
        "1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4dksndjv9v7x"
        "df5n6rwxxx2tqfypjvg";
    // Test and regtest share their script-hash and stealth texts, but differ in key-hash and
    // witness texts. A text alone therefore does not always name one network.
    return {
        {"main", pkh, "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH"},
        {"main", sh, "M7uBSTV2qNDHDe2tHfNMqhFkZucgRMpJQk"},
        {"main", wpkh, "tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kwuqmft"},
        {"main", wsh, "tarnv1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qrzkq9g"},
        {"main", tr, "tarnv1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqevtfmk"},
        {"main", stealth, "tarnvmweb" + stealth_data + "fpsjmp"},
        {"test", pkh, "g2nXiZVaCqzTf1axSP2Ldb3j9cj1r5eXM8"},
        {"test", sh, "QLc1KKsLWovHm79aV22uihS3bwgECPid8z"},
        {"test", wpkh, "ttarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k5gfk4n"},
        {"test", wsh, "ttarnv1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qqedfhw"},
        {"test", tr, "ttarnv1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq6hsqfs"},
        {"test", stealth, "tmweb" + stealth_data + "h7486h"},
        {"regtest", pkh, "gS88hfnrv2TLUSj3ToMf7iKWn7yxcnRc8G"},
        {"regtest", sh, "QLc1KKsLWovHm79aV22uihS3bwgECPid8z"},
        {"regtest", wpkh, "rtarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k779t22"},
        {"regtest", wsh, "rtarnv1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q36tvfu"},
        {"regtest", tr, "rtarnv1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqt5k9hz"},
        {"regtest", stealth, "tmweb" + stealth_data + "h7486h"},
    };
}

// Checks each row in three ways: encoding gives the text, decoding gives the destination back, and
// the validity check agrees with the decoder.
TEST(AddressText, EveryKindOnEveryNetwork) {
    for (const auto& c : AddressCases()) {
        SCOPED_TRACE(c.network + " " + c.text);
        const CChainParams& params = Params(c.network);
        EXPECT_EQ(DestinationToAddressTextFor(c.dest, params), c.text);
        EXPECT_EQ(AddressTextToDestinationFor(c.text, params), c.dest);
        EXPECT_TRUE(IsAddressTextValidFor(c.text, params));
        // Only the key-hash and script-hash kinds are written in Base58. The answer decides what
        // the upper-case form must do: the same address in Bech32, but other digits and so a
        // failing checksum in Base58.
        const bool bech32 =
            !std::holds_alternative<PKHash>(c.dest) && !std::holds_alternative<ScriptHash>(c.dest);
        if (bech32) {
            // Bech32 texts may come in upper case.
            EXPECT_EQ(AddressTextToDestinationFor(Upper(c.text), params), c.dest);
        } else {
            // Base58 is case-sensitive.
            EXPECT_FALSE(IsAddressTextValidFor(Upper(c.text), params));
        }
    }
    // The main network's texts mean nothing elsewhere.
    for (const auto& c : AddressCases()) {
        // Only the main rows can be tried on foreign networks, because test and regtest accept
        // some of each other's texts.
        if (c.network != "main") continue;
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(IsAddressTextValidFor(c.text, Params("test")));
        EXPECT_FALSE(IsAddressTextValidFor(c.text, Params("regtest")));
    }
    // A missing destination is written as the empty text, the same value that signals a
    // destination that cannot be encoded.
    EXPECT_EQ(DestinationToAddressTextFor(CNoDestination(), Params("main")), "");
    // The stealth address is wrapped so that both sides are the same variant type and the held
    // alternative is compared as well as its contents.
    EXPECT_EQ(CTxDestination(TestStealthAddress()),
              AddressTextToDestinationFor(AddressCases()[5].text, Params("main")));
    // 9 prefix characters, the separator, 1 version character, 106 characters for 66 bytes (528
    // bits fill 105 groups of five and part of another) and 6 checksum characters make 123. That
    // is beyond the 90 characters BIP 173 allows, so the witness length limit cannot apply to
    // stealth texts.
    EXPECT_EQ(AddressCases()[5].text.size(), 123u);
}

// Reading accepts two prefixes and writing uses one, so for script hashes a decoded text need not
// re-encode to itself.
TEST(AddressText, ScriptHashPrefixesOfTheMainNetwork) {
    const CChainParams& main = Params("main");
    const ScriptHash sh(uint160::FromBytes(H(H20)));
    // Prefix 5 is still read, but texts are always written with prefix 50.
    const std::string old_text = "31h38a54tFMrR8kzBnP2241MFD2EUHtGha";
    const CTxDestination decoded = AddressTextToDestinationFor(old_text, main);
    EXPECT_EQ(decoded, CTxDestination(sh));
    // The destination holds only the hash and not the prefix it was read with, so the old text
    // comes back in the new form.
    EXPECT_EQ(DestinationToAddressTextFor(decoded, main), "M7uBSTV2qNDHDe2tHfNMqhFkZucgRMpJQk");

    // The key-hash address re-encodes to itself.
    const std::string key_text = "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH";
    // Key hashes have a single prefix here, so this round trip has to be exact.
    EXPECT_EQ(DestinationToAddressTextFor(AddressTextToDestinationFor(key_text, main), main),
              key_text);
}

TEST(AddressText, MalformedTextsHaveNoDestination) {
    const CChainParams& main = Params("main");
    // Several rows are near misses of good texts. The broken Base58 row changes only the final H
    // of the key-hash address to J, and the mixed-case row only the final t to T, so a decoder
    // that simply lowered the case would accept it. The 65- and 67-byte stealth rows sit on either
    // side of the required 66 bytes.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"key-hash prefix with 19 bytes", "4TvgZfGY7PaUjU3TWNP6fnY7M8bZiPZE8"},
        {"key-hash prefix with 21 bytes", "2AVM26aK43LRgzSw1FMY3vFVxWmb16y5fNRP"},
        {"broken Base58 checksum", "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoJ"},
        {"version 0 with Bech32m", "tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kmqshvf"},
        {"version 1 with Bech32",
         "tarnv1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqvsm975"},
        {"version 1 with 41 bytes",
         "tarnv1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqgfzyvjz2f389q03vmrn"},
        {"version 17", "tarnv13qqqsyqcyq5rqwzqfpg9scrgwpugpzysnaesgsh"},
        {"version 0 with 21 bytes", "tarnv1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzsm9uvmp"},
        {"mixed case", "tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kwuqmfT"},
        {"stealth data under the witness part",
         "tarnv1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4dksndj"
         "v9v7xdf5n6rwxxx2tqfypjvgpxqnwv"},
        {"stealth with Bech32m",
         "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
         "ksndjv9v7xdf5n6rwxxx2tqfypjvguaq77r"},
        {"stealth with 65 bytes",
         "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
         "ksndjv9v7xdf5n6rwxxx2tqfypje05lm5"},
        {"stealth with 67 bytes",
         "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
         "ksndjv9v7xdf5n6rwxxx2tqfypjvgqs5xtcfl"},
        {"stealth without data", "tarnvmweb156qu8f"},
        // Only version 0 exists; a later format must not be read as this one.
        {"stealth version 1",
         "tarnvmweb1pqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
         "ksndjv9v7xdf5n6rwxxx2tqfypjvg0x2t4w"},
        {"test-network stealth address",
         "tmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4dksndj"
         "v9v7xdf5n6rwxxx2tqfypjvgh7486h"},
    };
    // The name serves only the trace, which says which rule was not enforced when a row fails.
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A bad text is reported by the empty alternative, not by an exception. The validity check
        // is asked separately so that the two entry points cannot drift apart.
        EXPECT_EQ(AddressTextToDestinationFor(text, main), CTxDestination(CNoDestination()));
        EXPECT_FALSE(IsAddressTextValidFor(text, main));
    }
}

// Pins the edges of what can be written as a general witness address: versions 1 to 16 and
// programs of 2 to 40 bytes.
TEST(AddressText, WitnessProgramLimits) {
    const CChainParams& main = Params("main");
    struct Case {
        WitnessUnknown program;
        std::string text;  // empty: not encodable
    };
    // The 41-byte buffer is filled with 0 to 40 and only its first 40 bytes are copied, which
    // gives a program of exactly the greatest length.
    Bytes forty(40), forty_one(41);
    for (size_t i = 0; i < forty_one.size(); ++i) forty_one[i] = static_cast<unsigned char>(i);
    std::copy(forty_one.begin(), forty_one.begin() + 40, forty.begin());
    // The accepted rows sit on the limits: two bytes with version 1, and forty bytes with version
    // 16. One byte and version 17 fall just outside. Version 0 is refused in this type even with
    // 20 bytes, since such a text reads back as WitnessV0KeyHash and would not return the same
    // destination.
    const std::vector<Case> cases = {
        {WitnessUnknown(1, H("751e")), "tarnv1pw50qf3u3hs"},
        {WitnessUnknown(16, forty),
         "tarnv1sqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0jqgfzyvjz2f38xfgh7c"},
        {WitnessUnknown(1, H("75")), ""},
        {WitnessUnknown(0, H(H20)), ""},
        {WitnessUnknown(17, H(H20)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DestinationToAddressTextFor(c.program, main), c.text);
        // Rows without a text stop here, as there is nothing to decode.
        if (!c.text.empty()) {
            EXPECT_EQ(AddressTextToDestinationFor(c.text, main), CTxDestination(c.program));
        }
    }
    // The length is a field of its own, so it can be pushed past the limit without touching the
    // bytes. The encoder has to judge the field and give no text.
    WitnessUnknown too_long(1, forty);
    too_long.length = 41;
    EXPECT_EQ(DestinationToAddressTextFor(too_long, main), "");
}

// A version and a program as 5-bit values, taken one bit at a time: the
// reference the encoder's grouped conversion must agree with.
std::vector<uint8_t> FiveBitValuesBitByBit(uint8_t version, const Bytes& program) {
    // The version is a whole five-bit value and does not join the bit stream, so the program's
    // first bit starts a fresh group.
    std::vector<uint8_t> values{version};
    unsigned value = 0;
    int bits = 0;
    for (unsigned char byte : program) {
        for (int bit = 7; bit >= 0; --bit) {
            // Bits enter from the top of each byte. The program 75 1e is 01110101 00011110, which
            // splits into 01110, 10100, 01111 and a lone 0: the values 14, 20, 15 and 0, or
            // "w50q", as in the two-byte text of the limits test.
            value = (value << 1) | ((byte >> bit) & 1u);
            if (++bits == 5) {
                values.push_back(static_cast<uint8_t>(value));
                value = 0;
                bits = 0;
            }
        }
    }
    // Leftover bits move to the top of a last value and zeros fill the rest; a single bit is
    // shifted by 4. When the program is a multiple of five bytes nothing is left and no extra
    // value is added.
    if (bits > 0) values.push_back(static_cast<uint8_t>(value << (5 - bits)));
    return values;
}

// Mixes index and length, keeping the low eight bits, so two neighbouring lengths differ at each
// shared index. For length 2 the bytes are a5 ^ 02 = a7 and a5 ^ 1f = ba. A stale or shifted byte
// therefore shows in the text.
Bytes ProgramOfLength(size_t length) {
    Bytes program(length);
    for (size_t i = 0; i < length; ++i)
        program[i] = static_cast<unsigned char>(0xa5 ^ (i * 29 + length));
    return program;
}

// Every program length leaves another tail after the whole five-byte groups;
// each encodes as the bit-by-bit conversion does and reads back.
TEST(AddressText, EveryWitnessProgramLengthEncodesBitForBit) {
    const CChainParams& main = Params("main");
    // Starts at 2, the shortest program that has a text.
    for (size_t length = 2; length <= WitnessUnknown::MAX_PROGRAM_SIZE; ++length) {
        SCOPED_TRACE(length);
        const Bytes program = ProgramOfLength(length);
        // Runs through versions 1 to 16 as the length grows: length 15 gives 16 and length 16
        // gives 1 again. Version 0 never comes up, since it has its own types and the other
        // checksum.
        const WitnessUnknown id(1 + length % 16, program);
        const std::string text = DestinationToAddressTextFor(id, main);
        // The expected text takes its checksum from the library's own Bech32Encode, so this
        // compares the bit conversion and the prefix. The fixed texts in the other tests are what
        // pin the checksum.
        EXPECT_EQ(text, bech32::Bech32Encode(bech32::Encoding::BECH32M, main.Bech32Prefix(),
                                             FiveBitValuesBitByBit(id.version, program)));
        EXPECT_EQ(AddressTextToDestinationFor(text, main), CTxDestination(id));
    }
    // Version 0 allows just these two lengths, so they are tested apart from the loop, with Bech32
    // in place of Bech32m.
    const Bytes key_hash = ProgramOfLength(20);
    const Bytes script_hash = ProgramOfLength(32);
    const CTxDestination v0[] = {WitnessV0KeyHash(uint160::FromBytes(key_hash)),
                                 WitnessV0ScriptHash(uint256::FromBytes(script_hash))};
    for (const CTxDestination& dest : v0) {
        // The destination's type tells which program it was made from, and the reference
        // conversion needs those raw bytes.
        const Bytes& program =
            std::holds_alternative<WitnessV0KeyHash>(dest) ? key_hash : script_hash;
        SCOPED_TRACE(program.size());
        const std::string text = DestinationToAddressTextFor(dest, main);
        EXPECT_EQ(text, bech32::Bech32Encode(bech32::Encoding::BECH32, main.Bech32Prefix(),
                                             FiveBitValuesBitByBit(0, program)));
        EXPECT_EQ(AddressTextToDestinationFor(text, main), dest);
    }
}

// Parameters carrying the published vectors' witness parts.
class VectorParams : public CChainParams {
public:
    // Sets the prefixes and nothing else, so these parameters are fit for address texts only. The
    // witness and stealth parts must differ, hence the suffix.
    explicit VectorParams(const std::string& hrp) {
        strBech32Prefix = hrp;
        strStealthPrefix = hrp + "mweb";
        // Every Base58 kind gets the same one-byte prefix, because the vectors contain witness
        // addresses only.
        for (auto& prefix : base58Prefixes) prefix = {0xff};
    }
};

TEST(AddressText, PublishedWitnessAddresses) {
    const VectorParams bc("bc"), tb("tb");
    // Picks the network by the text's own first characters in either case. With a start position
    // of 0, rfind can match only at the beginning, so it works as a prefix test.
    const auto params_for = [&](const std::string& text) -> const CChainParams& {
        return Lower(text).rfind("tb1", 0) == 0 ? static_cast<const CChainParams&>(tb) : bc;
    };
    // The second column is the output script: a version opcode, a push length and the program.
    // 0014 is version 0 with 20 bytes, 5128 is version 1 (opcode 0x51) with 40 bytes, and 6002 is
    // version 16 (opcode 0x60) with 2.
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4",
         "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
        {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
         "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
        {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
         "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
        {"BC1SW50QGDZ25J", "6002751e"},
        {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
        {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
         "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
        {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
         "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
        {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
         "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
    };
    for (const auto& [text, script_hex] : valid) {
        SCOPED_TRACE(text);
        const CChainParams& params = params_for(text);
        const CTxDestination dest = AddressTextToDestinationFor(text, params);
        // Ends the test here, since the script and the re-encoded text mean nothing without a
        // destination.
        ASSERT_TRUE(IsValidDestination(dest));
        // The vectors publish scripts, so the decoded destination is checked through the script it
        // pays to. This also covers the version opcode.
        const CScript script = DestinationToOutputScript(dest);
        EXPECT_EQ(testlib::ToHex(Bytes(script.begin(), script.end())), script_hex);
        EXPECT_EQ(DestinationToAddressTextFor(dest, params), Lower(text));
    }
    const std::vector<std::string> invalid = {
        "tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut",
        "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd",
        "tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf",
        "BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL",
        "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh",
        "tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47",
        "bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4",
        "BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R",
        "bc1pw5dgrnzv",
        "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav",
        "BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P",
        "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq",
        "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf",
        "tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j",
        "bc1gmk9yu",
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        // Both networks are asked, so no row needs to say which one it was meant for. The text is
        // judged for its own defect under the matching prefix and refused as foreign under the
        // other.
        EXPECT_FALSE(IsAddressTextValidFor(text, bc));
        EXPECT_FALSE(IsAddressTextValidFor(text, tb));
    }
}

// The compressed flag belongs to the key and changes its text, so callers state it. An unusable
// secret shows only through IsValid.
CKey KeyFromHex(const std::string& hex, bool compressed) {
    CKey key;
    key.Set(H(hex), compressed);
    return key;
}

TEST(PrivateKeyText, WifOnEveryNetwork) {
    const std::string secret = "0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611";
    struct Case {
        std::string network;
        bool compressed;
        std::string text;
    };
    // An uncompressed key is written as its 32 bytes, a compressed one with a further 0x01, which
    // is why one secret has two texts per network. Test and regtest share a prefix, so their
    // compressed rows are equal.
    const std::vector<Case> cases = {
        {"main", false, "6uDNfQ1fknCphurZuj12xcY51qJj3T21Pk2iivwjAxAYHHxwEEr"},
        {"main", true, "T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTK"},
        {"test", false, "91gGn1HgSap6CbU12F6z3pJri26xzp7Ay1VW6NHCoEayNXwRpu2"},
        {"test", true, "cMzLdeGd5vEqxB8B6VFQoRopQ3sLAAvEzDAoQgvX54xwofSWj1fx"},
        {"regtest", true, "cMzLdeGd5vEqxB8B6VFQoRopQ3sLAAvEzDAoQgvX54xwofSWj1fx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CKey key = KeyFromHex(secret, c.compressed);
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(EncodePrivateKeyTextFor(key, Params(c.network)), c.text);
        const CKey decoded = DecodePrivateKeyTextFor(c.text, Params(c.network));
        EXPECT_TRUE(decoded.IsValid());
        EXPECT_EQ(decoded, key);
        // The flag can come only from the text: 33 bytes ending in 0x01 mean compressed, 32 bytes
        // uncompressed.
        EXPECT_EQ(decoded.IsCompressed(), c.compressed);
    }
    // A key made for one network is refused by the other's prefix.
    EXPECT_FALSE(DecodePrivateKeyTextFor(cases[1].text, Params("test")).IsValid());
    // Rows 1 and 3 are the compressed keys of main and test. Regtest would not do for this check,
    // as it reads the test network's texts.
    EXPECT_FALSE(DecodePrivateKeyTextFor(cases[3].text, Params("main")).IsValid());
}

TEST(PrivateKeyText, MalformedTextsGiveInvalidKeys) {
    // The 0x02 row has the right length but the wrong marker, so length alone must not decide.
    // Zero is outside the range of secp256k1 secrets. The last character of the good main text is
    // changed from K to L for the broken checksum.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"33 bytes ending in 0x02", "T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74p32Rgfy"},
        {"31 bytes", "2LXu2uLdshbrKnWMbbtfWNC7oQdeAcoSvBezwMqCNHaRpnjn6F"},
        {"zero secret", "T32cyBOKp1AKO8SBQTVM0usfaOZlxkjvnzxlObzdXNfPCTGH1tFk"},
        {"an address", "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH"},
        {"broken checksum", "T3TccUZx4EXBZaHnFiP9eTr8igDEZoqSjNvbA56Z8vV74oyAcjTL"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(DecodePrivateKeyTextFor(text, Params("main")).IsValid());
    }
    // Encoding an invalid key is a caller's error and stops the process instead of giving a text.
    // The statement runs in a child process whose error output is matched against the pattern, a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(EncodePrivateKeyTextFor(CKey(), Params("main")), "key.IsValid\\(\\)");
}

// BIP 32 test vector 1, chain m, decoded from the published texts.
ExtPrivateKey PublishedMasterPrivate() {
    Bytes data;
    EXPECT_TRUE(
        DecodeBase58CheckText("xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiCh"
                              "kVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi",
                              data, 78));
    // 78 bytes are 4 of version and 74 of key data. The check is not a fatal one because gtest's
    // fatal assertions need a function returning void.
    EXPECT_EQ(data.size(), 78u);
    ExtPrivateKey key;
    // Skips the version bytes; what remains is depth (1), parent fingerprint (4), child number
    // (4), chain code (32) and key (33), 74 in all. The size is tested again since a failed EXPECT
    // carries on and a short buffer would be read past its end. The key then stays at its default
    // and the caller's validity check reports it.
    if (data.size() == 78) key.Decode74(data.data() + 4);
    return key;
}

// Same layout as the private text, except that the last 33 bytes are a compressed public key
// instead of a zero byte and the secret.
ExtPublicKey PublishedMasterPublic() {
    Bytes data;
    EXPECT_TRUE(
        DecodeBase58CheckText("xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ"
                              "29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
                              data, 78));
    EXPECT_EQ(data.size(), 78u);
    ExtPublicKey key;
    if (data.size() == 78) key.Decode74(data.data() + 4);
    return key;
}

TEST(ExtendedKeyText, OnEveryNetwork) {
    const ExtPrivateKey xprv = PublishedMasterPrivate();
    const ExtPublicKey xpub = PublishedMasterPublic();
    // Checks the shared inputs first, so a failed decoding of the published texts is not mistaken
    // for an encoding error on each network.
    ASSERT_TRUE(xprv.key.IsValid());
    ASSERT_TRUE(xpub.pubkey.IsValid());

    struct Case {
        std::string network;
        std::string prv;
        std::string pub;
    };
    const std::vector<Case> cases = {
        {"main",
         "jhGiuC5ocHgo9NUQjWbQ3w7x8s7Ct9a1gDH4sBHvgx49qMwaZ18GNGAtSeq6cB6VDqVg1jM4s6z7UXH4qom4MESro"
         "Fzp"
         "YHK43u3s5AS1khsXToP",
         "jhPos7JEgS1owfLofkB1bnYJWQgg6KNWVS3peY4kidSanadCAaVnXwvNCo5otEbbb1nc9gHfA6RnUyn3UPMtzfMuX"
         "BpT"
         "fyhuKfvPmsDfYu1LnAq"},
        {"test",
         "UJ9AZhseRTqsr4ZGMCfYTzsT4Us481HKXVtbY6Bqupn3F126FBYoM3PgP15TjhPcyNmCUf3cxGTvvTL4zFq4Mtz5t"
         "Ydh"
         "4DsVj2ftjskxwKzfPto",
         "UJD6PGukMkx1fYpkfWFsx6zBMWx1QEGqvr3bvLxTbC9U2ZpLqMTcV3BDxTxs72Huug667A6Mq3o2QGhFk3XMyGuay"
         "GXV"
         "XHeuAjh8XRGhkQsGiQk"},
        {"regtest",
         "UJ8XC3npMBmUqVNjvui1AQjGqmeyeSnR7Q9AB3sfKUgfXofGeXFRWGNLFeqzs5JnPKcoP9TNHiyF4rE31zvqx8AFA"
         "iVH"
         "kKNQTKqssaK3Vqoj4Tu",
         "UJ9JJBkeNMAncBRSeEB2wdw9B7PZ3i1JNV5anSfc6vw9jXNQ6MUPs8hxYXGFJFMeT8gQmbceajt69GCAayZDLPc5q"
         "P1M"
         "9d9N8UpNkY5qGqRKAh7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        const CChainParams& params = Params(c.network);
        // The 74 bytes of key data are the same on each network. Only the version prefix changes,
        // and with it the whole Base58 text.
        EXPECT_EQ(EncodeExtPrivateKeyTextFor(xprv, params), c.prv);
        EXPECT_EQ(EncodeExtPublicKeyTextFor(xpub, params), c.pub);
        EXPECT_EQ(DecodeExtPrivateKeyTextFor(c.prv, params), xprv);
        EXPECT_EQ(DecodeExtPublicKeyTextFor(c.pub, params), xpub);
        // A private text is no public key and the other way round.
        EXPECT_FALSE(DecodeExtPublicKeyTextFor(c.prv, params).pubkey.IsValid());
        EXPECT_FALSE(DecodeExtPrivateKeyTextFor(c.pub, params).key.IsValid());
    }
    // Another network's prefix gives the default keys.
    const ExtPublicKey other_pub = DecodeExtPublicKeyTextFor(cases[0].pub, Params("test"));
    EXPECT_FALSE(other_pub.pubkey.IsValid());
    // The chain code is null as well, so a refused text leaves no half-filled key behind.
    EXPECT_TRUE(other_pub.chaincode.IsNull());
    EXPECT_FALSE(DecodeExtPrivateKeyTextFor(cases[0].prv, Params("test")).key.IsValid());
    // Unlike WIF texts, extended keys have different prefixes on test and regtest, so this pair
    // can be told apart.
    EXPECT_FALSE(DecodeExtPrivateKeyTextFor(cases[1].prv, Params("regtest")).key.IsValid());
    // This is the text PublishedMasterPublic decodes, so its checksum and length are good and the
    // prefix alone makes the main network refuse it.
    EXPECT_FALSE(
        DecodeExtPublicKeyTextFor("xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGh"
                                  "ePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
                                  Params("main"))
            .pubkey.IsValid());
}

TEST(KeyText, SelectedNetworkIsTheDefault) {
    // The functions called below take no parameters and follow this selection, unlike the "For"
    // variants used in the tests above.
    SelectNetwork("regtest");
    const CTxDestination wpkh = WitnessV0KeyHash(uint160::FromBytes(H(KEY_HASH)));
    EXPECT_EQ(DestinationToAddressText(wpkh), "rtarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k779t22");
    EXPECT_EQ(AddressTextToDestination("rtarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k779t22"), wpkh);
    EXPECT_TRUE(IsAddressTextValid("rtarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7k779t22"));
    // A good text of the main network, refused only because regtest is selected.
    EXPECT_FALSE(IsAddressTextValid("tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kwuqmft"));

    const CKey key =
        KeyFromHex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611", true);
    EXPECT_EQ(DecodePrivateKeyText(EncodePrivateKeyText(key)), key);
    const ExtPrivateKey xprv = PublishedMasterPrivate();
    EXPECT_EQ(DecodeExtPrivateKeyText(EncodeExtPrivateKeyText(xprv)), xprv);
    // The public key is derived from the private one here, so the round trip is not tied to the
    // published public text.
    EXPECT_EQ(DecodeExtPublicKeyText(EncodeExtPublicKeyText(xprv.ToPublic())), xprv.ToPublic());
    // The texts in wiped storage are the same texts.
    EXPECT_EQ(std::string_view(EncodePrivateKeySecureText(key)),
              "cMzLdeGd5vEqxB8B6VFQoRopQ3sLAAvEzDAoQgvX54xwofSWj1fx");
    // The wiped text is a different string type, so it is compared through a view. The temporary
    // behind the view lives until the comparison is done.
    EXPECT_EQ(std::string_view(EncodeExtPrivateKeySecureText(xprv)), EncodeExtPrivateKeyText(xprv));
    // The leading zero byte is worth having in the input: Base58 writes it as a separate "1",
    // since it adds nothing to the number.
    EXPECT_EQ(std::string_view(EncodeBase58CheckSecureText(std::vector<unsigned char>{0, 1, 2})),
              EncodeBase58CheckText(std::vector<unsigned char>{0, 1, 2}));
}

}  // namespace
