// Output descriptors: the published BIP 380 checksum and key-expression
// vectors (extended keys and WIF re-encoded under this network's prefixes),
// the parser's error texts, round trips of the text form, expansion of every
// kind, derivation against the published BIP 32 chains with and without the
// extended-key cache, and inference. Hashes and checksums were computed with
// an independent implementation.
#include <base58.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <lib/hex.h>
#include <mw/exceptions/TARNVException.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/standard.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const std::string K1 = "0260b2003c386519fc9eadf2b5cf124dd8eea4c4e68d5e154050a9346ea98ce600";
// HASH160 of the 33 bytes of K1. The tests splice it into the pkh form (76a914 + hash + 88ac) and
// the wpkh form (0014 + hash). Its first 8 hex digits, 663e7d61, are also the fingerprint that
// expansion records for K1 when the text gives no origin.
const std::string K1_ID = "663e7d6119b52b94bfc214a12ea2da0bca77b3df";
// This point is twice G, which the stealth test relies on: a scan secret of 2 applied to the spend
// key G must give K2. It also sorts after K1 (02c6 against 0260), so sortedmulti with K2 written
// first has something to reorder.
const std::string K2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
// The secp256k1 generator in compressed form, that is, the public key of the secret 1. Multiples
// of it are known in advance, so results can be compared with constants.
const std::string G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The key of the published compressed WIF example.
const std::string K3 = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
// The key of the published uncompressed WIF example, same secret as K3.
const std::string KU =
    "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c77"
    "09c02559e3aa73aa03918ba2d492eea75abea235";
// HASH160 of the 65-byte form KU. It differs from the hash of K3 although both encode the same
// point, so an uncompressed key has its own key id and its own pkh script.
const std::string KU_ID = "b5bd079c4d57cc7fc28ecf8213a6b791625b8183";
// Both WIF texts hold the same secret. This one also carries the compression mark and so yields
// K3, while WIF_U yields the 65-byte KU. The tests use the pair to check that the mark decides
// which scripts a key may appear in.
const std::string WIF_C = "L4rK1yDtCWekvXuE6oXD9jCYfFNV2cWRpVuPLBcCU2z8TrisoyY1";
const std::string WIF_U = "5KYZdUEo39z3FPrtuX2QbbwGnNP5zTd7yyr2SC1j299sBCnWjss";

// BIP 32 test vector 1.
const std::string V1_M_XPRV =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TG"
    "tRBeJgk33yuGBxrMPHi";
const std::string V1_M_XPUB =
    "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TM"
    "g7usUDFdp6W1EGMcet8";
// The middle part of these names spells the path below the master key, one step per underscore,
// with H after a hardened step: this one is m/0H/1. The derivation tests pair each constant with a
// descriptor whose path and position lead to the same key.
const std::string V1_0H_1_XPUB =
    "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2"
    "AxYysAA7xmALppuCkwQ";
const std::string V1_0H_1_2H_XPUB =
    "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4tr"
    "krX7x7DogT5Uv6fcLW5";
const std::string V1_0H_1_2H_2_XPUB =
    "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7"
    "fe5JnJ7dh8zL4fiyLHV";
const std::string V1_0H_1_2H_2_XPRV =
    "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3w"
    "DvUAKRHSC34sJ7in334";
const std::string V1_LEAF_XPUB =  // m/0H/1/2H/2/1000000000
    "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXE"
    "YBVPamhGW6cFJodrTHy";
// BIP 32 test vector 2, m/0/2147483647H/1/2147483646H: the extended keys of
// the BIP 380 key-expression examples.
const std::string V2_XPUB =
    "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRja"
    "DMzQLcgJvLJuZZvRcEL";
const std::string V2_XPRV =
    "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsT"
    "jSyQbLYnMpCqE2VbFWc";
const std::string V2_M_XPRV =
    "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3"
    "LqFtT2emdEXVYsCzC2U";

// The top bit of a BIP 32 child number marks a hardened step, so 44' is written 44 | H in the
// expected paths. Plain steps therefore end at 2147483647, and 2147483648 must be refused by the
// parser because it would be the bit itself.
constexpr uint32_t H = 0x80000000U;

Bytes FromHex(const std::string& hex) { return testlib::FromHex(hex); }

CPubKey Key(const std::string& hex) { return CPubKey(FromHex(hex)); }

// Turns hex into a script byte for byte, with no check that the bytes form sensible opcodes. The
// tests use that for short markers such as 6a.
CScript ScriptOf(const std::string& hex) {
    const Bytes bytes = FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string HexOf(const CScript& script) {
    return testlib::ToHex(Bytes(script.begin(), script.end()));
}

bool IsBase58Char(char c) {
    // The cast matters because std::isalnum is undefined for a negative value, which a plain char
    // can hold for bytes above 0x7f.
    return std::isalnum(static_cast<unsigned char>(c)) && c != '0' && c != 'O' && c != 'I' &&
           c != 'l';
}

// A published extended key or WIF text re-encoded under the main network's
// prefixes; any other text unchanged.
std::string LocalKeyText(const std::string& text) {
    Bytes data;
    // Text that fails Base58Check is no key as far as this helper is concerned and goes back as it
    // came, so a long run of ordinary characters does no harm.
    if (!DecodeBase58CheckText(text, data, 100)) return text;
    // A serialized extended key is 78 bytes: 4 of version and 74 of body. The size is tested
    // first, so the indexed reads stay inside the buffer. Three version bytes are enough here to
    // tell a private key (0488ad) from a public one (0488b2).
    if (data.size() == 78 && data[0] == 0x04 && data[1] == 0x88 && data[2] == 0xad) {
        ExtPrivateKey key;
        // Decode74 takes the body without the version, hence the offset of 4. Encoding the result
        // again puts the selected network's version in front, while depth, parent fingerprint,
        // child number, chain code and key are carried over.
        key.Decode74(data.data() + 4);
        return EncodeExtPrivateKeyText(key);
    }
    if (data.size() == 78 && data[0] == 0x04 && data[1] == 0x88 && data[2] == 0xb2) {
        ExtPublicKey key;
        key.Decode74(data.data() + 4);
        return EncodeExtPublicKeyText(key);
    }
    // A WIF payload is the byte 0x80, the 32 secret bytes and, for a compressed key, one more
    // byte. So 33 bytes mean uncompressed and 34 compressed, and the size is handed on as that
    // flag. Losing it would turn K3 into KU and change every script built from the key.
    if ((data.size() == 33 || data.size() == 34) && data[0] == 0x80) {
        CKey key;
        key.Set(data.data() + 1, data.data() + 33, data.size() == 34);
        return EncodePrivateKeyText(key);
    }
    return text;
}

// Every published key text inside `text` re-encoded.
std::string Localize(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Takes the longest run of Base58 characters from here. A key text is found only if the
        // characters on both sides are outside the alphabet, as brackets, slashes, commas, quotes
        // and spaces are; a letter directly against the key would become part of the run and make
        // decoding fail.
        size_t j = i;
        while (j < text.size() && IsBase58Char(text[j])) ++j;
        // The shortest key text to convert is the uncompressed WIF with 51 characters; the
        // compressed one has 52 and an extended key 111. The bound of 50 lets these through and
        // keeps function names, path steps and the 34-character address out of the decoder.
        if (j - i >= 50) {
            out += LocalKeyText(text.substr(i, j - i));
        } else {
            out += text.substr(i, j - i);
        }
        // The character that ended the run is copied as it is, then skipped by i = j + 1. With two
        // such characters in a row, as in "))", the run between them is empty and adds nothing.
        // When the run reaches the end of the text there is no such character, and i moves past
        // the size, which ends the loop.
        if (j < text.size()) out += text[j];
        i = j + 1;
    }
    return out;
}

// Decodes a published extended public key directly, without going through the network's prefixes,
// so expected keys do not depend on the parser being tested. The text must be a complete 78-byte
// extended key, because the body is read from offset 4.
ExtPublicKey PublishedXpub(const std::string& text) {
    Bytes data;
    EXPECT_TRUE(DecodeBase58CheckText(text, data, 100));
    ExtPublicKey key;
    key.Decode74(data.data() + 4);
    return key;
}

ExtPrivateKey PublishedXprv(const std::string& text) {
    Bytes data;
    EXPECT_TRUE(DecodeBase58CheckText(text, data, 100));
    ExtPrivateKey key;
    key.Decode74(data.data() + 4);
    return key;
}

// Expected texts get their checksum from the same code that the descriptors use, so comparisons
// with it test the text in front of the '#'. The checksum itself is pinned by the constants in the
// DescriptorChecksum tests.
std::string WithChecksum(const std::string& text) { return AppendDescriptorChecksum(text); }

// The extended public keys at positions 0 to count - 1 of m/0h/1/*h of the
// first published vector's master key, as derived.
std::vector<ExtPublicKey> HardenedChildrenOf0h1(uint32_t count) {
    std::vector<ExtPublicKey> children;
    ExtPrivateKey path = PublishedXprv(V1_M_XPRV);
    // The result is written over the object it is derived from, so path walks down from m to m/0h
    // and then to m/0h/1. The two calls must stay in this order, and DeriveChild must keep working
    // when its output is its own object.
    EXPECT_TRUE(path.DeriveChild(path, 0 | H));
    EXPECT_TRUE(path.DeriveChild(path, 1));
    for (uint32_t position = 0; position < count; ++position) {
        // Each child goes into an object of its own, because path has to remain m/0h/1 as the
        // parent of the next position. Position 2 gives m/0h/1/2h, the key published as
        // V1_0H_1_2H_XPUB.
        ExtPrivateKey child;
        EXPECT_TRUE(path.DeriveChild(child, position | H));
        children.push_back(child.ToPublic());
    }
    return children;
}

class DescriptorTest : public ::testing::Test {
protected:
    // The network is global state that decides the prefixes of key and address texts. It has to be
    // selected before any call of Localize or Parse, otherwise the texts would be encoded for
    // whichever network was chosen last.
    void SetUp() override { SelectNetwork("main"); }

    // Localizes the text first, so callers pass published keys as they are. Secrets found in the
    // text land in keys. A failure is recorded but does not stop the test, since a function that
    // returns a value cannot use ASSERT; callers check the pointer before they use it.
    std::unique_ptr<Descriptor> Parse(const std::string& text, FlatSigningProvider& keys) {
        std::string error;
        auto desc = ParseDescriptorText(Localize(text), keys, error);
        EXPECT_TRUE(desc) << text << ": " << error;
        return desc;
    }
    // Drops the private keys along with the local provider. A descriptor parsed this way from an
    // xprv text cannot take hardened steps afterwards, which the cache tests use to show that a
    // result came from the cache and not from derivation.
    std::unique_ptr<Descriptor> Parse(const std::string& text) {
        FlatSigningProvider keys;
        return Parse(text, keys);
    }
    // The single script target at `position`, from a fresh expansion.
    CScript ScriptAt(Descriptor& desc, int position, const SigningProvider& provider,
                     FlatSigningProvider* out = nullptr, DescriptorXpubCache* cache = nullptr) {
        // The target list is new on each call, so what a wrapper such as sh() appends is the sole
        // entry. Kinds with several scripts, such as combo(), do not fit this helper and would
        // fail the size check.
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider local;
        EXPECT_TRUE(desc.ExpandAt(position, provider, targets, out ? *out : local, cache));
        EXPECT_EQ(targets.size(), 1U);
        // After a recorded failure an empty script is returned instead of reading a missing
        // element or the script of a stealth address. The caller's comparison then fails as well,
        // but the test does not crash.
        if (targets.size() != 1 || targets[0].IsStealthAddress()) return {};
        return targets[0].AsScript();
    }
};

// ---------------------------------------------------------------------------
// Checksum

TEST(DescriptorChecksum, PublishedVectors) {
    struct Case {
        std::string text;
        bool require;
        std::string error;  // empty: accepted
    };
    // The table also fixes which complaint wins. "a#b#c" ends in a part of one character, yet the
    // error is the repeated '#' and not the length, so the separators are counted before the
    // checksum is measured. A missing checksum is an error only where the second column asks for
    // one.
    const std::vector<Case> cases = {
        {"raw(deadbeef)#89f8spxm", true, ""},
        {"raw(deadbeef)", false, ""},
        {"raw(deadbeef)", true, "Missing checksum"},
        {"raw(deadbeef)#", false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxmx", false, "Expected 8 character checksum, not 9 characters"},
        {"raw(deadbeef)#89f8spx", false, "Expected 8 character checksum, not 7 characters"},
        {"raw(deedbeef)#89f8spxm", false,
         "Provided checksum '89f8spxm' does not match computed checksum 'xj8ljs75'"},
        {"raw(deedbeef)##9f8spxm", false, "Multiple '#' symbols"},
        {"raw(\xc3\x9c)#00000000", false, "Invalid characters in payload"},
        {"a#b#c", false, "Multiple '#' symbols"},
        {"raw(dead\tbeef)", false, "Invalid characters in payload"},
        {"raw(dead\nbeef)", false, "Invalid characters in payload"},
    };
    for (const Case& c : cases) {
        CharSpan span(c.text.data(), c.text.size());
        // The filler text makes it visible whether the function wrote to the error. Success must
        // leave it alone, so a caller cannot expect an old message to be cleared.
        std::string error = "untouched";
        std::string checksum;
        const bool ok = VerifyDescriptorChecksum(span, c.require, error, &checksum);
        EXPECT_EQ(ok, c.error.empty()) << c.text;
        if (ok) {
            // On success the span is cut down to the payload, which is what the parser goes on to
            // read. The checksum is handed out even when the text had none: "raw(deadbeef)"
            // without the requirement still reports 89f8spxm, the computed value.
            EXPECT_EQ(std::string(span.begin(), span.end()), "raw(deadbeef)");
            EXPECT_EQ(checksum, "89f8spxm");
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.error) << c.text;
            // On failure the span keeps its full length, so the caller still has the text exactly
            // as it was given.
            EXPECT_EQ(span.size(), c.text.size()) << c.text;
            EXPECT_TRUE(checksum.empty());
        }
    }
}

TEST(DescriptorChecksum, KnownChecksums) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"raw(deadbeef)", "89f8spxm"},
        {"raw(deedbeef)", "xj8ljs75"},
        // No character and no class step: the eight zero steps alone.
        {"", "7h0w2xvg"},
        {"foo()", "6fymfmuu"},
        {"pk(" + K1 + ")", "23ddl53d"},
        // A change of case is a change of value.
        {"Pk(" + K1 + ")", "k3slkr6u"},
        {"raw(\xc3\x9c)", ""},
    };
    for (const auto& [text, checksum] : cases) {
        EXPECT_EQ(ComputeDescriptorChecksum(CharSpan(text.data(), text.size())), checksum) << text;
    }
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    // A tab is outside the character set of the checksum, so none can be computed, and the '#' is
    // written with nothing behind it. Such a text does not verify later.
    EXPECT_EQ(AppendDescriptorChecksum("raw(\t)"), "raw(\t)#");
    // The checksum is computed when the text has none and confirmed when it has one, so both
    // spellings of the same descriptor give the same answer.
    EXPECT_EQ(DescriptorChecksumText("raw(deadbeef)"), "89f8spxm");
    EXPECT_EQ(DescriptorChecksumText("raw(deadbeef)#89f8spxm"), "89f8spxm");
    EXPECT_EQ(DescriptorChecksumText("raw(deadbeef)#89f8spxq"), "");
    EXPECT_EQ(DescriptorChecksumText("raw(deadbeef)#"), "");

    // The generator constants enter one per bit shifted out of the state.
    EXPECT_EQ(ChecksumPolymodStep(1, 0), 32U);
    EXPECT_EQ(ChecksumPolymodStep(1, 31), 63U);
    // The state has 40 bits, of which the top 5 leave in each step. Bit 35 is the lowest of these
    // and brings in the first constant; bit 39 is the highest and brings in the fifth. With all
    // five set, the constants are combined by XOR, as the last check shows.
    EXPECT_EQ(ChecksumPolymodStep(1ULL << 35, 0), 0xf5dee51989ULL);
    EXPECT_EQ(ChecksumPolymodStep(1ULL << 39, 0), 0x644d626ffdULL);
    EXPECT_EQ(ChecksumPolymodStep(0x1fULL << 35, 0), 0xf5dee51989ULL ^ 0xa9fdca3312ULL ^
                                                         0x1bab10e32dULL ^ 0x3706b1677aULL ^
                                                         0x644d626ffdULL);
}

// ---------------------------------------------------------------------------
// Key expressions

TEST_F(DescriptorTest, PublishedKeyExpressions) {
    struct Case {
        std::string text;
        std::string public_text;  // with the published prefixes
    };
    const std::string origin = "[deadbeef/0'/1'/2']";
    const std::vector<Case> cases = {
        {K1, K1},
        {KU, KU},
        {"[deadbeef/0h/0h/0h]" + K1, "[deadbeef/0'/0'/0']" + K1},
        {"[deadbeef/0'/0'/0']" + K1, "[deadbeef/0'/0'/0']" + K1},
        {"[deadbeef/0'/0h/0']" + K1, "[deadbeef/0'/0'/0']" + K1},
        {WIF_U, KU},
        {WIF_C, K3},
        {V2_XPUB, V2_XPUB},
        {"[deadbeef/0h/1h/2h]" + V2_XPUB, origin + V2_XPUB},
        {"[deadbeef/0h/1h/2h]" + V2_XPUB + "/3/4/5", origin + V2_XPUB + "/3/4/5"},
        {"[deadbeef/0h/1h/2h]" + V2_XPUB + "/3/4/5/*", origin + V2_XPUB + "/3/4/5/*"},
        {V2_XPUB + "/3h/4h/5h/*", V2_XPUB + "/3'/4'/5'/*"},
        {V2_XPUB + "/3h/4h/5h/*h", V2_XPUB + "/3'/4'/5'/*'"},
        {"[deadbeef/0h/1h/2]" + V2_XPUB + "/3h/4h/5h/*h",
         "[deadbeef/0'/1'/2]" + V2_XPUB + "/3'/4'/5'/*'"},
        {V2_XPRV, V2_XPUB},
        {"[deadbeef/0h/1h/2h]" + V2_XPRV, origin + V2_XPUB},
        {"[deadbeef/0h/1h/2h]" + V2_XPRV + "/3/4/5", origin + V2_XPUB + "/3/4/5"},
        {"[deadbeef/0h/1h/2h]" + V2_XPRV + "/3/4/5/*", origin + V2_XPUB + "/3/4/5/*"},
        {V2_XPRV + "/3h/4h/5h/*", V2_XPUB + "/3'/4'/5'/*"},
        {V2_XPRV + "/3h/4h/5h/*h", V2_XPUB + "/3'/4'/5'/*'"},
        {"[deadbeef/0h/1h/2]" + V2_XPRV + "/3h/4h/5h/*h",
         "[deadbeef/0'/1'/2]" + V2_XPUB + "/3'/4'/5'/*'"},
        // An origin without a path.
        {"[deadbeef]" + K1, "[deadbeef]" + K1},
    };
    // The input is localized for the parser and the expected text for the comparison, while the
    // tests on c.text below still see the published spelling. That is why looking for "xprv" works
    // although the parsed text may start differently.
    for (const Case& c : cases) {
        const std::string text = Localize(c.text);
        FlatSigningProvider keys;
        std::string error;
        auto key = ParseKeyExpression(7, CharSpan(text.data(), text.size()), true, keys, error);
        ASSERT_TRUE(key) << c.text << ": " << error;
        // Hardened steps are written back with an apostrophe whichever mark was read, and private
        // keys are written as their public counterparts. One key expression therefore has one
        // public text, however it was typed.
        EXPECT_EQ(key->ToText(), Localize(c.public_text)) << c.text;
        // The expected flag is read off the end of the input: a wildcard can only be the last
        // step, either as * or as *h. A fixed path such as /3/4/5 is not ranged.
        const bool ranged = c.text.back() == '*' || c.text.substr(c.text.size() - 2) == "*h";
        EXPECT_EQ(key->IsRanged(), ranged) << c.text;
        const bool secret = c.text.find("xprv") != std::string::npos ||
                            c.text.find(WIF_C) != std::string::npos ||
                            c.text.find(WIF_U) != std::string::npos;
        // One secret is stored for a private key text even when a path follows it, because the
        // parser keeps the root key and leaves derivation to expansion.
        EXPECT_EQ(keys.key_map.size(), secret ? 1U : 0U) << c.text;
        std::string private_text;
        EXPECT_EQ(key->ToPrivateText(keys, private_text), secret) << c.text;
        if (c.text.find("xprv") != std::string::npos) {
            // The private text is expected to be the public text with the xpub exchanged for the
            // xprv. The path is thus in its normal form here too: an input with /3h gives /3' in
            // the private text.
            std::string expected = c.public_text;
            expected.replace(expected.find(V2_XPUB), V2_XPUB.size(), V2_XPRV);
            EXPECT_EQ(private_text, Localize(expected));
        } else if (secret) {
            EXPECT_EQ(private_text, text);
        }
    }
}

TEST_F(DescriptorTest, PublishedInvalidKeyExpressions) {
    const std::string K1O = K1;
    // The two messages for unusable keys differ by cause. Hex that decodes but has a wrong prefix
    // or length, such as 33 bytes starting with 04 or 05, gives "Pubkey '...' is invalid". Text
    // that is no key at all, and a plain hex key or WIF followed by a path, gives "key '...' is
    // not valid".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[deadbeef/0h/0h/0h/*]" + K1O, "Key path value '*' is not a valid uint32"},
        {"[deadbeef/0h/0h/0h/]" + K1O, "Key path value '' is not a valid uint32"},
        {"[deadbef/0h/0h/0h]" + K1O,
         "Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"[deadbeeef/0h/0h/0h]" + K1O,
         "Fingerprint is not 4 bytes (9 characters instead of 8 characters)"},
        {"[deadbeef/0f/0f/0f]" + K1O, "Key path value '0f' is not a valid uint32"},
        {"[deadbeef/-0/-0/-0]" + K1O, "Key path value '-0' is not a valid uint32"},
        {"[deadbeef/0H/0H/0H]" + K1O, "Key path value '0H' is not a valid uint32"},
        {"[deadbeef/0h/1h/2]" + V2_XPRV + "/3H/4h/5h/*H",
         "Key path value '3H' is not a valid uint32"},
        {WIF_C + "/0", "key '" + WIF_C + "' is not valid"},
        {WIF_C + "/*", "key '" + WIF_C + "' is not valid"},
        {V2_M_XPRV + "/2147483648", "Key path value 2147483648 is out of range"},
        {V2_M_XPRV + "/1aa", "Key path value '1aa' is not a valid uint32"},
        {"[aaaaaaaa][aaaaaaaa]" + V2_M_XPRV + "/2147483647'/0",
         "Multiple ']' characters found for a single pubkey"},
        {"aaaaaaaa]" + V2_M_XPRV + "/2147483647'/0",
         "Key origin start '[ character expected but not found, got 'a' instead"},
        {"[gaaaaaaa]" + V2_M_XPRV + "/2147483647'/0", "Fingerprint 'gaaaaaaa' is not hex"},
        {"[deadbeef]", "No key provided"},
        // Beyond the published list.
        {"]" + K1O, "Key origin start '[ character expected but not found, got ']' instead"},
        {K1O + "/0", "key '" + K1O + "' is not valid"},
        {V2_XPUB + "//1", "Key path value '' is not a valid uint32"},
        {V2_XPUB + "/*/1", "Key path value '*' is not a valid uint32"},
        {"05" + K1O.substr(2), "Pubkey '05" + K1O.substr(2) + "' is invalid"},
        {"04" + K1O.substr(2), "Pubkey '04" + K1O.substr(2) + "' is invalid"},
        {"notakey", "key 'notakey' is not valid"},
    };
    for (const auto& [foreign, expected] : cases) {
        const std::string text = Localize(foreign);
        FlatSigningProvider keys;
        std::string error;
        EXPECT_FALSE(ParseKeyExpression(0, CharSpan(text.data(), text.size()), true, keys, error))
            << foreign;
        // The expected message is localized as well, since some messages quote the key text.
        // Without it the WIF cases would compare a published key with its local form.
        EXPECT_EQ(error, Localize(expected)) << foreign;
    }
}

TEST_F(DescriptorTest, KeyPathSteps) {
    // The first part, x, stands in the place of the key and is skipped, so any text will do there.
    // The other parts become steps: 1h gives 1 | H, and 2147483647h gives 0x7FFFFFFF | H, which is
    // 0xFFFFFFFF and the highest child number possible.
    const std::string text = "x/1h/2'/3/2147483647h";
    std::vector<uint32_t> path;
    std::string error;
    ASSERT_TRUE(
        ParseKeyPathSteps(TextSpan::SplitOn(CharSpan(text.data(), text.size()), '/'), path, error));
    EXPECT_EQ(path, (std::vector<uint32_t>{1 | H, 2 | H, 3, 0x7FFFFFFF | H}));

    // The steps before the first bad one stay appended.
    const std::string bad = "x/5/2147483648/6";
    // Steps are appended to the vector and old content is kept, so it has to be emptied between
    // two uses. After the failure it holds the 5 from before the bad step, and the 6 behind it was
    // not read.
    path.clear();
    EXPECT_FALSE(
        ParseKeyPathSteps(TextSpan::SplitOn(CharSpan(bad.data(), bad.size()), '/'), path, error));
    EXPECT_EQ(error, "Key path value 2147483648 is out of range");
    EXPECT_EQ(path, std::vector<uint32_t>{5});
}

// The size is known without deriving anything: 65 bytes for an uncompressed key, 33 for a
// compressed one, and 33 for any key below an extended key, whose derived keys are compressed. An
// origin in front adds nothing to it.
TEST_F(DescriptorTest, KeySizeOfEachKind) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {K1, 33},
        {KU, 65},
        {"[deadbeef/1]" + KU, 65},
        {V2_XPUB + "/*", 33},
        {"[deadbeef]" + V2_XPUB + "/0h/*h", 33},
    };
    for (const auto& [foreign, size] : cases) {
        const std::string text = Localize(foreign);
        FlatSigningProvider keys;
        std::string error;
        auto key = ParseKeyExpression(0, CharSpan(text.data(), text.size()), true, keys, error);
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(key->KeySize(), size) << foreign;
    }
}

// ---------------------------------------------------------------------------
// Parsing

TEST_F(DescriptorTest, ParseErrors) {
    const std::string A = "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH";
    std::string keys15, keys16, uncompressed8;
    for (int i = 0; i < 16; ++i) {
        if (i < 15) keys15 += "," + K1;
        // A multisig script takes 3 bytes for threshold, key count and opcode, plus 34 per
        // compressed key or 66 per uncompressed one. Sixteen compressed keys give 3 + 16 * 34 =
        // 547 bytes and eight uncompressed ones 3 + 8 * 66 = 531, both above the 520 bytes allowed
        // under P2SH.
        keys16 += "," + K1;
        if (i < 8) uncompressed8 += "," + KU;
    }
    // Some rows pin which check answers first. Seventeen keys inside sh() are refused for their
    // number and not for the script size. addr and raw, which are known at top level, get the same
    // "A function is needed" message inside a wrapper as the unknown foo.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"foo()#aaaaaaaa",
         "Provided checksum 'aaaaaaaa' does not match computed checksum '6fymfmuu'"},
        {"wsh(sh(pk(" + K1 + ")))", "Cannot have sh in non-top level"},
        {"sh(sh(pk(" + K1 + ")))", "Cannot have sh in non-top level"},
        {"wsh(wsh(pk(" + K1 + ")))", "Cannot have wsh within wsh"},
        {"sh(wsh(wsh(pk(" + K1 + "))))", "Cannot have wsh within wsh"},
        {"sh(combo(" + K1 + "))", "Cannot have combo in non-top level"},
        {"wsh(combo(" + K1 + "))", "Cannot have combo in non-top level"},
        {"wsh(wpkh(" + K1 + "))", "Cannot have wpkh within wsh"},
        {"sh(addr(" + A + "))", "A function is needed within P2SH"},
        {"wsh(raw(deadbeef))", "A function is needed within P2WSH"},
        {"sh(wsh(addr(" + A + ")))", "A function is needed within P2WSH"},
        {"sh(foo(" + K1 + "))", "A function is needed within P2SH"},
        {"foo(" + K1 + ")", "foo(" + K1 + ") is not a valid descriptor function"},
        {"pk" + K1, "pk" + K1 + " is not a valid descriptor function"},
        {"", " is not a valid descriptor function"},
        {"wsh(pk(" + KU + "))", "Uncompressed keys are not allowed"},
        {"wsh(pkh(" + WIF_U + "))", "Uncompressed keys are not allowed"},
        {"wpkh(" + KU + ")", "Uncompressed keys are not allowed"},
        {"sh(wpkh(" + WIF_U + "))", "Uncompressed keys are not allowed"},
        {"mweb(" + KU + ")", "Uncompressed keys are not allowed"},
        {"wsh(multi(1," + KU + "))", "Uncompressed keys are not allowed"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 16 keys, inclusive"},
        {"sh(multi(1" + keys16 + "," + K1 + "))",
         "Cannot have 17 keys in multisig; must have between 1 and 16 keys, inclusive"},
        {"multi(0," + K1 + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(2," + K1 + ")",
         "Multisig threshold cannot be larger than the number of keys; threshold is 2 but only 1 "
         "keys specified"},
        {"multi(1," + K1 + "," + K1 + "," + K1 + "," + K1 + ")",
         "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"sh(multi(1" + keys16 + "))",
         "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"sh(multi(1" + uncompressed8 + "))",
         "P2SH script is too large, 531 bytes is larger than 520 bytes"},
        {"multi(x," + K1 + ")", "Multi threshold 'x' is not valid"},
        {"multi(-1," + K1 + ")", "Multi threshold '-1' is not valid"},
        {"multi(," + K1 + ")", "Multi threshold '' is not valid"},
        {"multi(1," + K1 + ")(x)", "Multi: expected ',', got ')'"},
        {"multi(1," + K1 + ",)", "No key provided"},
        {"pk()", "No key provided"},
        {"pk(" + K1 + "/0)", "key '" + K1 + "' is not valid"},
        {"pkh(" + WIF_C + "/0)", "key '" + WIF_C + "' is not valid"},
        {"pk(" + V2_XPUB + "/2147483648)", "Key path value 2147483648 is out of range"},
        {"pk([deadbee]" + K1 + ")",
         "Fingerprint is not 4 bytes (7 characters instead of 8 characters)"},
        {"raw(xyz)", "Raw script is not hex"},
        {"raw()", "Raw script is not hex"},
        {"raw(abc)", "Raw script is not hex"},
        {"addr(notanaddress)", "Address is not valid"},
        {"addr()", "Address is not valid"},
    };
    for (const auto& [foreign, expected] : cases) {
        FlatSigningProvider keys;
        std::string error = "untouched";
        EXPECT_FALSE(ParseDescriptorText(Localize(foreign), keys, error)) << foreign;
        EXPECT_EQ(error, Localize(expected)) << foreign;
    }
}

// Text left over after a complete expression makes parsing fail without a message. A caller has to
// judge by the returned pointer, because the error string may still hold whatever was in it before
// the call.
TEST_F(DescriptorTest, LeftoverTextLeavesTheErrorUntouched) {
    const std::vector<std::string> cases = {
        "pk(" + K1 + "),pk(" + K1 + ")",     "pk(" + K1 + "))",
        "sh(pk(" + K1 + "),pk(" + K1 + "))", "wsh(pk(" + K1 + "),1)",
        "sh(wsh(pk(" + K1 + "),1))",
    };
    for (const std::string& text : cases) {
        FlatSigningProvider keys;
        std::string error = "untouched";
        EXPECT_FALSE(ParseDescriptorText(text, keys, error)) << text;
        EXPECT_EQ(error, "untouched") << text;
    }
}

TEST_F(DescriptorTest, ChecksumComesFirstAndCanBeRequired) {
    FlatSigningProvider keys;
    std::string error;
    EXPECT_FALSE(ParseDescriptorText("raw(deadbeef)", keys, error, true));
    EXPECT_EQ(error, "Missing checksum");
    // A grammar error behind a bad checksum reports the checksum.
    EXPECT_FALSE(ParseDescriptorText("raw(xx)#89f8spxm", keys, error, false));
    // Comparing just the start of the message leaves open which checksum was computed for the
    // altered payload.
    EXPECT_EQ(error.find("Provided checksum '89f8spxm'"), 0U);
    auto desc = ParseDescriptorText("raw(deadbeef)#89f8spxm", keys, error, true);
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->ToText(), "raw(deadbeef)#89f8spxm");
}

// The accepted side of the limits in ParseErrors. Uncompressed keys pass in pk, pkh, combo and
// under plain sh(), and the limit of three keys holds for bare multisig alone, so four keys pass
// inside sh() and wsh().
TEST_F(DescriptorTest, AcceptedPlacements) {
    std::string keys15;
    // Each key brings its comma in front, so the list can follow the threshold directly, as in
    // "multi(1" + keys15 + ")".
    for (int i = 0; i < 15; ++i) keys15 += "," + K1;
    const std::vector<std::string> cases = {
        "sh(wsh(pkh(" + K1 + ")))",
        "pk(" + KU + ")",
        "pkh(" + KU + ")",
        "sh(pk(" + KU + "))",
        "sh(pkh(" + WIF_U + "))",
        "combo(" + WIF_U + ")",
        "sh(mweb(" + K1 + "))",
        "wsh(mweb(" + K1 + "))",
        "sh(multi(1," + K1 + "," + K1 + "," + K1 + "," + K1 + "))",
        "wsh(multi(1," + K1 + "," + K1 + "," + K1 + "," + K1 + "))",
        // 15 * 34 + 3 = 513 bytes.
        "sh(multi(1" + keys15 + "))",
        "multi(+1," + K1 + ")",
    };
    for (const std::string& text : cases) {
        FlatSigningProvider keys;
        std::string error;
        EXPECT_TRUE(ParseDescriptorText(Localize(text), keys, error)) << text << ": " << error;
    }
}

TEST_F(DescriptorTest, TextRoundTrips) {
    const std::string A = "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH";
    const std::string W = "tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kwuqmft";
    // The right column is the normal form. Numbers lose a plus sign and leading zeros (/+1/0002
    // becomes /1/2), h becomes an apostrophe, raw hex turns to lower case and private keys turn
    // public. The keys of sortedmulti keep the order in which they were typed; sorting happens
    // when the script is built.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pk(" + K1 + ")", "pk(" + K1 + ")"},
        {"pkh([deadbeef/0h/1'/2]" + K1 + ")", "pkh([deadbeef/0'/1'/2]" + K1 + ")"},
        {"wpkh(" + V2_XPUB + "/1h/2'/3/*h)", "wpkh(" + V2_XPUB + "/1'/2'/3/*')"},
        {"sh(wpkh(" + K1 + "))", "sh(wpkh(" + K1 + "))"},
        {"wsh(multi(2," + K1 + "," + K2 + "," + K3 + "))",
         "wsh(multi(2," + K1 + "," + K2 + "," + K3 + "))"},
        {"sh(sortedmulti(1," + K2 + "," + K1 + "))", "sh(sortedmulti(1," + K2 + "," + K1 + "))"},
        {"multi(+1," + K1 + ")", "multi(1," + K1 + ")"},
        {"pk(" + V2_XPUB + "/+1/0002)", "pk(" + V2_XPUB + "/1/2)"},
        {"combo(" + KU + ")", "combo(" + KU + ")"},
        {"addr(" + A + ")", "addr(" + A + ")"},
        {"addr(" + W + ")", "addr(" + W + ")"},
        {"raw(DEADbeef)", "raw(deadbeef)"},
        {"mweb(" + K1 + ")", "mweb(" + K1 + ")"},
        {"sh(wsh(pkh(" + K1 + ")))", "sh(wsh(pkh(" + K1 + ")))"},
        {"pk(" + WIF_C + ")", "pk(" + K3 + ")"},
        {"pkh(" + V2_XPRV + "/1h/2)", "pkh(" + V2_XPUB + "/1'/2)"},
        {"multi(1," + V2_XPUB + "/*,[01020304/5h]" + V2_XPUB + "/0h/*h)",
         "multi(1," + V2_XPUB + "/*,[01020304/5']" + V2_XPUB + "/0'/*')"},
    };
    for (const auto& [foreign, foreign_expected] : cases) {
        const std::string expected = Localize(foreign_expected);
        auto desc = Parse(foreign);
        ASSERT_TRUE(desc);
        const std::string text = desc->ToText();
        EXPECT_EQ(text, WithChecksum(expected)) << foreign;
        // The written text parses, with its checksum required, to itself.
        FlatSigningProvider keys;
        std::string error;
        // Parsing the output again with the checksum required shows that the normal form is
        // stable: a second round changes nothing, so the text can serve to compare descriptors.
        auto again = ParseDescriptorText(text, keys, error, true);
        ASSERT_TRUE(again) << text << ": " << error;
        EXPECT_EQ(again->ToText(), text);
    }
}

TEST_F(DescriptorTest, PrivateKeysGoToTheCallersProvider) {
    FlatSigningProvider keys;
    auto desc = Parse("sh(multi(1," + V2_XPRV + "/1h/*," + WIF_C + "))", keys);
    ASSERT_TRUE(desc);
    const ExtPrivateKey xprv = PublishedXprv(V2_XPRV);
    const ExtPublicKey xpub = PublishedXpub(V2_XPUB);
    ASSERT_EQ(keys.key_map.size(), 2U);
    // The stored secret is the extended key itself, filed under the id of its own public key, and
    // not the child at /1h. Expansion later looks the root up by that id and derives from it.
    EXPECT_EQ(keys.key_map.at(KeyId(xpub.pubkey)), xprv.key);
    EXPECT_EQ(keys.key_map.at(KeyId(Key(K3))).DerivePubKey(), Key(K3));
    EXPECT_EQ(desc->ToText().find(Localize(V2_XPRV)), std::string::npos);

    std::string private_text;
    ASSERT_TRUE(desc->ToPrivateText(keys, private_text));
    EXPECT_EQ(private_text,
              WithChecksum(Localize("sh(multi(1," + V2_XPRV + "/1'/*," + WIF_C + "))")));

    // A private text request without the secrets fails.
    FlatSigningProvider none;
    // One missing secret is enough to refuse the private text. The same holds below for a pkh
    // whose key was public from the start.
    EXPECT_FALSE(desc->ToPrivateText(none, private_text));
    auto pkh = Parse("pkh(" + K1 + ")");
    EXPECT_FALSE(pkh->ToPrivateText(none, private_text));

    // Keys decoded before a failure stay with the caller.
    FlatSigningProvider partial;
    std::string error;
    // The first key is decoded and stored before "bad" is reached, and nothing is taken back when
    // parsing fails. A caller that must not keep such keys should parse into a temporary provider.
    EXPECT_FALSE(ParseDescriptorText(Localize("multi(1," + WIF_C + ",bad)"), partial, error));
    EXPECT_EQ(partial.key_map.size(), 1U);
}

// ---------------------------------------------------------------------------
// Expansion

TEST_F(DescriptorTest, EachKindExpandsToItsScripts) {
    // The scripts are spelled out by hand: 21 pushes the 33 bytes of the key and ac is
    // OP_CHECKSIG. An uncompressed key is pushed with 41, for 65 bytes, as the combo(KU) row
    // shows.
    const std::string k1_pk = "21" + K1 + "ac";
    const std::string k1_pkh = "76a914" + K1_ID + "88ac";
    const std::string k1_wpkh = "0014" + K1_ID;
    const std::string k1_sh_wpkh = "a914f72a9ba7fec74726c3d8f5d36c669012051e5a0187";
    // Reads as OP_1, two pushed keys, OP_2 and OP_CHECKMULTISIG (ae). Both multi with K1 first and
    // sortedmulti with K2 first must produce it, while multi with K2 first keeps K2 in front.
    const std::string multi12 = "5121" + K1 + "21" + K2 + "52ae";
    const std::string multi1 = "5121" + K1 + "51ae";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"pk(" + K1 + ")", {k1_pk}},
        {"pkh(" + K1 + ")", {k1_pkh}},
        {"wpkh(" + K1 + ")", {k1_wpkh}},
        {"sh(wpkh(" + K1 + "))", {k1_sh_wpkh}},
        {"combo(" + K1 + ")", {k1_pk, k1_pkh, k1_wpkh, k1_sh_wpkh}},
        {"combo(" + KU + ")", {"41" + KU + "ac", "76a914" + KU_ID + "88ac"}},
        {"multi(1," + K1 + "," + K2 + ")", {multi12}},
        {"sortedmulti(1," + K2 + "," + K1 + ")", {multi12}},
        {"multi(1," + K2 + "," + K1 + ")", {"5121" + K2 + "21" + K1 + "52ae"}},
        {"sh(multi(1," + K1 + "," + K2 + "))", {"a914e4139faf485727f94e75f8bc04730f885517bb9187"}},
        {"wsh(multi(1," + K1 + "))",
         {"0020de9c2764a98e66f345cd76ce43cf32ccfd2628215139b3f9c592cd53b44bc736"}},
        {"sh(wsh(multi(1," + K1 + ")))", {"a914d3b04562fe2cc1a1098bc7b8fc60f47b87b6468687"}},
        {"raw(6a02abcd)", {"6a02abcd"}},
        {"addr(GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH)",
         {"76a914000102030405060708090a0b0c0d0e0f1011121388ac"}},
    };
    for (const auto& [text, scripts] : cases) {
        auto desc = Parse(text);
        ASSERT_TRUE(desc);
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        // An empty provider is enough here, since fixed public keys and scripts need no secret and
        // no derivation. The position 0 has no influence on these descriptors, none of which is
        // ranged.
        ASSERT_TRUE(desc->ExpandAt(0, FlatSigningProvider(), targets, out)) << text;
        // The number of scripts depends on the key for combo: four with a compressed key, but just
        // pk and pkh with KU, because the witness forms require compressed keys. The size must
        // match before the loop reads targets by index.
        ASSERT_EQ(targets.size(), scripts.size()) << text;
        for (size_t i = 0; i < scripts.size(); ++i) {
            EXPECT_EQ(HexOf(targets[i].AsScript()), scripts[i]) << text << " #" << i;
        }
    }
}

TEST_F(DescriptorTest, ExpansionFillsTheProvider) {
    const CPubKey k1 = Key(K1);
    const KeyId id1(k1);

    // sh(wpkh(K)): the key, its origin and the witness script under HASH160.
    FlatSigningProvider out;
    auto shwpkh = Parse("sh(wpkh(" + K1 + "))");
    const CScript target = ScriptAt(*shwpkh, 0, FlatSigningProvider(), &out);
    EXPECT_EQ(HexOf(target), "a914f72a9ba7fec74726c3d8f5d36c669012051e5a0187");
    EXPECT_EQ(out.pubkey_map.at(id1), k1);
    ASSERT_EQ(out.origin_map.count(id1), 1U);
    EXPECT_EQ(out.origin_map.at(id1).first, k1);
    // Without an origin in the text the key counts as its own root. The fingerprint is then the
    // first four bytes of its HASH160, 663e7d61 for K1, and the path is empty.
    EXPECT_EQ(testlib::ToHex(Bytes(out.origin_map.at(id1).second.fingerprint,
                                   out.origin_map.at(id1).second.fingerprint + 4)),
              K1_ID.substr(0, 8));
    EXPECT_TRUE(out.origin_map.at(id1).second.path.empty());
    ASSERT_EQ(out.script_map.size(), 1U);
    EXPECT_EQ(HexOf(out.script_map.at(ScriptId(
                  uint160::FromBytes(FromHex("f72a9ba7fec74726c3d8f5d36c669012051e5a01"))))),
              "0014" + K1_ID);

    // wsh(): the inner script under its HASH160, not its SHA-256.
    FlatSigningProvider wout;
    auto wsh = Parse("wsh(multi(1," + K1 + "))");
    ScriptAt(*wsh, 0, FlatSigningProvider(), &wout);
    ASSERT_EQ(wout.script_map.size(), 1U);
    EXPECT_EQ(wout.script_map.begin()->first,
              ScriptId(uint160::FromBytes(FromHex("5fc70db5092c1a14328cb5aeac077fc20f625fa1"))));
    // A multisig records its keys through their origins and leaves pubkey_map empty, unlike the
    // sh(wpkh) case above. Code that wants the public key of such an output has to look in
    // origin_map too.
    EXPECT_TRUE(wout.pubkey_map.empty());
    EXPECT_EQ(wout.origin_map.count(id1), 1U);

    // combo(): the witness script only for a compressed key.
    FlatSigningProvider compressed_out, uncompressed_out;
    std::vector<ScriptOrStealth> targets;
    ASSERT_TRUE(
        Parse("combo(" + K1 + ")")->ExpandAt(0, FlatSigningProvider(), targets, compressed_out));
    EXPECT_EQ(compressed_out.script_map.size(), 1U);
    ASSERT_TRUE(
        Parse("combo(" + KU + ")")->ExpandAt(0, FlatSigningProvider(), targets, uncompressed_out));
    EXPECT_TRUE(uncompressed_out.script_map.empty());
    EXPECT_EQ(uncompressed_out.pubkey_map.size(), 1U);
}

TEST_F(DescriptorTest, WrappersAppendAndOthersReplace) {
    const ScriptOrStealth earlier(ScriptOf("6a"));
    // The list starts with one foreign entry so that the two behaviours can be told apart: pkh
    // leaves 1 target and discards the entry, whereas sh leaves 2 with the entry still first. A
    // caller that reuses a list with wrappers has to clear it itself.
    std::vector<ScriptOrStealth> targets{earlier};
    FlatSigningProvider out;
    // The same provider is passed as source and as output, so expansion must cope with reading
    // from and writing to one object.
    ASSERT_TRUE(Parse("pkh(" + K1 + ")")->ExpandAt(0, out, targets, out));
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(HexOf(targets[0].AsScript()), "76a914" + K1_ID + "88ac");

    targets = {earlier};
    ASSERT_TRUE(Parse("sh(wpkh(" + K1 + "))")->ExpandAt(0, out, targets, out));
    ASSERT_EQ(targets.size(), 2U);
    EXPECT_EQ(HexOf(targets[0].AsScript()), "6a");
}

TEST_F(DescriptorTest, TypesAndFlags) {
    struct Case {
        std::string text;
        std::optional<OutputType> type;
        bool solvable;
        bool single;
        bool ranged;
    };
    const std::string A = "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH";
    const std::string W = "tarnv1qw508d6qejxtdg4y5r3zarvary0c5xw7kwuqmft";
    const std::string M =
        "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
        "ksndjv9v7xdf5n6rwxxx2tqfypjvgfpsjmp";
    // sh() counts as P2SH_SEGWIT when it wraps wpkh or wsh and as LEGACY otherwise, even around
    // mweb. raw() is judged by the bytes it holds: 0014 + hash is BECH32, while 6a fits no type.
    // combo is the single entry with more than one type, and a multisig is ranged as soon as one
    // of its keys is.
    const std::vector<Case> cases = {
        {"pk(" + K1 + ")", std::nullopt, true, true, false},
        {"pkh(" + K1 + ")", OutputType::LEGACY, true, true, false},
        {"wpkh(" + K1 + ")", OutputType::BECH32, true, true, false},
        {"sh(wpkh(" + K1 + "))", OutputType::P2SH_SEGWIT, true, true, false},
        {"sh(multi(1," + K1 + "))", OutputType::LEGACY, true, true, false},
        {"sh(pk(" + K1 + "))", OutputType::LEGACY, true, true, false},
        {"sh(mweb(" + K1 + "))", OutputType::LEGACY, true, true, false},
        {"wsh(multi(1," + K1 + "))", OutputType::BECH32, true, true, false},
        {"sh(wsh(pkh(" + K1 + ")))", OutputType::P2SH_SEGWIT, true, true, false},
        {"combo(" + K1 + ")", std::nullopt, true, false, false},
        {"multi(1," + K1 + ")", std::nullopt, true, true, false},
        {"mweb(" + K1 + ")", OutputType::MWEB, true, true, false},
        {"addr(" + A + ")", OutputType::LEGACY, false, true, false},
        {"addr(" + W + ")", OutputType::BECH32, false, true, false},
        {"addr(" + M + ")", OutputType::MWEB, false, true, false},
        {"raw(76a914" + K1_ID + "88ac)", OutputType::LEGACY, false, true, false},
        {"raw(0014" + K1_ID + ")", OutputType::BECH32, false, true, false},
        {"raw(6a)", std::nullopt, false, true, false},
        {"pk(" + V2_XPUB + "/*)", std::nullopt, true, true, true},
        {"pk(" + V2_XPUB + "/0)", std::nullopt, true, true, false},
        {"sh(wpkh([deadbeef]" + V2_XPUB + "/*h))", OutputType::P2SH_SEGWIT, true, true, true},
        {"multi(1," + K1 + "," + V2_XPUB + "/*)", std::nullopt, true, true, true},
    };
    for (const Case& c : cases) {
        auto desc = Parse(c.text);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->OutputTypeOf(), c.type) << c.text;
        EXPECT_EQ(desc->HasSolvableForm(), c.solvable) << c.text;
        EXPECT_EQ(desc->IsSingleType(), c.single) << c.text;
        EXPECT_EQ(desc->IsRanged(), c.ranged) << c.text;
    }
}

TEST_F(DescriptorTest, AddressOfAStealthAddressIsItsOnlyTarget) {
    const std::string M =
        "tarnvmweb1qqfumuen7l8wthtz45p3ftn58pvrs9xlumvkuu2xet8egzkcklqtesqccvv2rc9x9ze5qf0geyqe4d"
        "ksndjv9v7xdf5n6rwxxx2tqfypjvgfpsjmp";
    auto desc = Parse("addr(" + M + ")");
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    ASSERT_TRUE(desc->ExpandAt(0, out, targets, out));
    ASSERT_EQ(targets.size(), 1U);
    ASSERT_TRUE(targets[0].IsStealthAddress());
    // Both sides are compared as destinations, with the expected one read from the address text.
    // This shows that the stealth address passes through the descriptor unchanged and is not
    // turned into a script.
    EXPECT_TRUE(CTxDestination(targets[0].AsStealthAddress()) == AddressTextToDestination(M));
}

TEST_F(DescriptorTest, StealthExpansionNeedsAScanSecret) {
    // Parsed: the scan secret is zero and the multiplication refuses it,
    // after the key origins are recorded.
    auto parsed = Parse("mweb(" + G + ")");
    // The list begins with one entry so that the check after the exception can show that it was
    // left alone. The provider is less tidy: by then it has already received the key's origin.
    std::vector<ScriptOrStealth> targets{ScriptOrStealth(ScriptOf("6a"))};
    FlatSigningProvider out;
    try {
        parsed->ExpandAt(0, out, targets, out);
        ADD_FAILURE() << "no exception";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetMessage(), "secp256k1_ec_pubkey_tweak_mul failed");
    }
    EXPECT_EQ(targets.size(), 1U);
    EXPECT_EQ(out.origin_map.count(KeyId(Key(G))), 1U);

    // With a secret of 2 the scan key is twice the spend key.
    Bytes two(32, 0);
    // The secret is read as a big-endian number, so a 2 in the last of the 32 bytes is the value
    // 2.
    two[31] = 2;
    auto desc =
        MakeMwebDescriptor(InferKeyExpression(Key(G), FlatSigningProvider()), SecretKey(two));
    FlatSigningProvider mout;
    ASSERT_TRUE(desc->ExpandAt(0, mout, targets, mout));
    // The list still held the earlier 6a entry, so a size of 1 shows that mweb replaces the
    // targets, as pkh does and sh does not.
    ASSERT_EQ(targets.size(), 1U);
    ASSERT_TRUE(targets[0].IsStealthAddress());
    const StealthAddress& addr = targets[0].AsStealthAddress();
    EXPECT_EQ(addr.GetSpendPubKey(), PublicKey(FromHex(G)));
    // The scan key is the spend key multiplied by the scan secret: 2 * G = K2.
    EXPECT_EQ(addr.GetScanPubKey(), PublicKey(FromHex(K2)));
    // The scan secret is not part of the text. Parsing this text gives a descriptor that throws on
    // expansion, as in the first half of the test, so the secret has to be kept somewhere else.
    EXPECT_EQ(desc->ToText(), WithChecksum("mweb(" + G + ")"));
    EXPECT_EQ(desc->OutputTypeOf(), OutputType::MWEB);
}

// ---------------------------------------------------------------------------
// Derivation and the extended-key cache

TEST_F(DescriptorTest, DerivesThePublishedChains) {
    struct Case {
        std::string text;
        int position;
        std::string chain;                  // published extended key of the result
        std::string fingerprint;            // of the root key
        std::vector<uint32_t> origin_path;  // below the root
    };
    // The rows reach the same published keys by different routes: m/0h/1/2h/2 once from the master
    // secret and once as child 2 of an xpub. The last row has no wildcard, so its position 5 is
    // ignored and the root key itself is used.
    const std::vector<Case> cases = {
        // Private derivation through hardened steps.
        {"pkh(" + V1_M_XPRV + "/0h/1/2h/*)",
         2,
         V1_0H_1_2H_2_XPUB,
         "3442193e",
         {0 | H, 1, 2 | H, 2}},
        {"pkh(" + V1_M_XPRV + "/0h/1/*h)", 2, V1_0H_1_2H_XPUB, "3442193e", {0 | H, 1, 2 | H}},
        {"pkh(" + V1_M_XPRV + "/0h/1/2h/2/1000000000)",
         17,
         V1_LEAF_XPUB,
         "3442193e",
         {0 | H, 1, 2 | H, 2, 1000000000}},
        // Public derivation only.
        {"pkh(" + V1_0H_1_2H_XPUB + "/*)", 2, V1_0H_1_2H_2_XPUB, "ee7ab90c", {2}},
        {"pkh(" + V1_0H_1_2H_XPUB + "/2/*)", 1000000000, V1_LEAF_XPUB, "ee7ab90c", {2, 1000000000}},
        {"pkh(" + V1_M_XPUB + ")", 5, V1_M_XPUB, "3442193e", {}},
    };
    for (const Case& c : cases) {
        FlatSigningProvider keys;
        auto desc = Parse(c.text, keys);
        ASSERT_TRUE(desc);
        const CPubKey expected = PublishedXpub(c.chain).pubkey;
        FlatSigningProvider out;
        EXPECT_EQ(ScriptAt(*desc, c.position, keys, &out),
                  DestinationToOutputScript(PKHash(expected)))
            << c.text;
        // Twice, the second time from the memoised parent.
        EXPECT_EQ(ScriptAt(*desc, c.position, keys), DestinationToOutputScript(PKHash(expected)))
            << c.text;
        ASSERT_EQ(out.origin_map.count(KeyId(expected)), 1U) << c.text;
        // The fingerprint belongs to the extended key written in the text, not to the master key
        // above it: the rows that start from V1_0H_1_2H_XPUB report ee7ab90c. The path lists the
        // steps from there, the wildcard replaced by the position, with H added for a hardened
        // range.
        const KeyOrigin& origin = out.origin_map.at(KeyId(expected)).second;
        EXPECT_EQ(testlib::ToHex(Bytes(origin.fingerprint, origin.fingerprint + 4)), c.fingerprint)
            << c.text;
        EXPECT_EQ(origin.path, c.origin_path) << c.text;
    }
}

TEST_F(DescriptorTest, OriginPathGoesInFront) {
    auto desc = Parse("pk([deadbeef/44'/0'/0']" + V1_M_XPUB + "/0/*)");
    FlatSigningProvider out;
    const CScript script = ScriptAt(*desc, 5, FlatSigningProvider(), &out);
    ASSERT_EQ(out.origin_map.size(), 1U);
    const KeyOrigin& origin = out.origin_map.begin()->second.second;
    EXPECT_EQ(testlib::ToHex(Bytes(origin.fingerprint, origin.fingerprint + 4)), "deadbeef");
    // The order is the written origin, then the path behind the key, then the position: 44', 0',
    // 0' followed by 0 and 5. The fingerprint also comes from the brackets, so the one of
    // V1_M_XPUB does not appear.
    EXPECT_EQ(origin.path, (std::vector<uint32_t>{44 | H, 0 | H, 0 | H, 0, 5}));
    EXPECT_EQ(script, PubKeyOutputScript(out.origin_map.begin()->second.first));
}

TEST_F(DescriptorTest, HardenedStepWithoutTheSecretFails) {
    auto desc = Parse("pkh(" + V1_M_XPUB + "/0h/*)");
    const ScriptOrStealth earlier(ScriptOf("6a"));
    std::vector<ScriptOrStealth> targets{earlier};
    FlatSigningProvider out;
    DescriptorXpubCache cache;
    // A hardened child cannot be computed from a public key, and the empty provider has no secret.
    // The failure must leave targets, provider and cache as they were; a partial cache entry would
    // be taken for a derived key later.
    EXPECT_FALSE(desc->ExpandAt(0, FlatSigningProvider(), targets, out, &cache));
    EXPECT_EQ(targets.size(), 1U);
    EXPECT_TRUE(out.origin_map.empty());
    EXPECT_TRUE(out.pubkey_map.empty());
    EXPECT_TRUE(cache.AllParentXpubs().empty());

    // The secret added later makes it derivable.
    FlatSigningProvider keys;
    // This second descriptor is parsed for its side effect: it puts the master secret into keys.
    // The first descriptor holds just the xpub, yet finds the secret because both belong to the
    // same public key.
    ASSERT_TRUE(Parse("pkh(" + V1_M_XPRV + ")", keys));
    EXPECT_TRUE(desc->ExpandAt(0, keys, targets, out, &cache));
}

TEST_F(DescriptorTest, MemoisedParentServesLaterPositions) {
    // After one derivation with the secret, an unhardened range needs only
    // public steps; a hardened range needs the secret for every position.
    FlatSigningProvider keys;
    auto unhardened = Parse("pkh(" + V1_M_XPRV + "/0h/1/2h/*)", keys);
    auto hardened = Parse("pkh(" + V1_M_XPRV + "/0h/1/*h)", keys);
    // These two calls prime the descriptors, and their results do not matter. Expansion leaves the
    // derived parent inside the descriptor object, so later calls depend on what the same object
    // did before.
    ScriptAt(*unhardened, 0, keys);
    ScriptAt(*hardened, 0, keys);
    // Position 2 follows from the remembered public parent m/0h/1/2h by a plain step, so the empty
    // provider suffices. For the hardened range below, the parent's private key would be needed
    // again, and expansion fails.
    EXPECT_EQ(ScriptAt(*unhardened, 2, FlatSigningProvider()),
              DestinationToOutputScript(PKHash(PublishedXpub(V1_0H_1_2H_2_XPUB).pubkey)));
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    EXPECT_FALSE(hardened->ExpandAt(2, FlatSigningProvider(), targets, out));
}

TEST_F(DescriptorTest, UnhardenedRangeCachesItsParent) {
    auto desc = Parse("pkh(" + V1_0H_1_2H_XPUB + "/2/*)");
    DescriptorXpubCache cache;
    FlatSigningProvider out;
    const CScript expected = DestinationToOutputScript(PKHash(PublishedXpub(V1_LEAF_XPUB).pubkey));
    // Passing a cache makes expansion record what it derived. For an unhardened range that is the
    // key in front of the wildcard, from which every position can be computed, so no entry per
    // position is stored.
    EXPECT_EQ(ScriptAt(*desc, 1000000000, FlatSigningProvider(), &out, &cache), expected);
    EXPECT_TRUE(cache.AllDerivedXpubs().empty());
    ASSERT_EQ(cache.AllParentXpubs().size(), 1U);
    ExtPublicKey parent;
    ASSERT_TRUE(cache.FindParentXpub(0, parent));
    EXPECT_EQ(parent, PublishedXpub(V1_0H_1_2H_2_XPUB));

    // A fresh descriptor expands from the cache alone, at any position.
    auto fresh = Parse("pkh(" + V1_0H_1_2H_XPUB + "/2/*)");
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider cached_out;
    ASSERT_TRUE(fresh->ExpandFromXpubCache(1000000000, cache, targets, cached_out));
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0].AsScript(), expected);
    EXPECT_EQ(cached_out.origin_map.size(), 1U);

    // An empty cache is no fallback to derivation.
    DescriptorXpubCache empty;
    EXPECT_FALSE(Parse("pkh(" + V1_0H_1_2H_XPUB + "/2/*)")
                     ->ExpandFromXpubCache(0, empty, targets, cached_out));
}

TEST_F(DescriptorTest, HardenedRangeCachesEveryDerivedKey) {
    FlatSigningProvider keys;
    const std::string text = "pkh(" + V1_M_XPRV + "/0h/1/*h)";
    auto desc = Parse(text, keys);
    DescriptorXpubCache cache;
    const CScript expected =
        DestinationToOutputScript(PKHash(PublishedXpub(V1_0H_1_2H_XPUB).pubkey));
    // With a hardened range a public parent is of no use, so the derived key itself is stored,
    // under key index 0 and position 2. Positions that were not expanded, such as 3, have no
    // entry.
    EXPECT_EQ(ScriptAt(*desc, 2, keys, nullptr, &cache), expected);
    EXPECT_TRUE(cache.AllParentXpubs().empty());
    ExtPublicKey derived;
    ASSERT_TRUE(cache.FindDerivedXpub(0, 2, derived));
    EXPECT_EQ(derived, PublishedXpub(V1_0H_1_2H_XPUB));
    EXPECT_FALSE(cache.FindDerivedXpub(0, 3, derived));
    EXPECT_FALSE(cache.FindDerivedXpub(1, 2, derived));

    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    // This overload discards the secret, so the fresh descriptor could not take the hardened steps
    // itself. Success at position 2 must therefore come from the stored entry.
    auto fresh = Parse(text);
    ASSERT_TRUE(fresh->ExpandFromXpubCache(2, cache, targets, out));
    EXPECT_EQ(targets.at(0).AsScript(), expected);
    // A parent entry does not stand in for a missing derived key.
    cache.StoreParentXpub(0, PublishedXpub(V1_0H_1_XPUB));
    EXPECT_FALSE(fresh->ExpandFromXpubCache(3, cache, targets, out));
}

TEST_F(DescriptorTest, MultisigKeysAreCachedByTheirIndex) {
    auto desc = Parse("sh(sortedmulti(1," + V1_M_XPUB + "/*," + V1_M_XPUB + "/1/*," + K1 + "," +
                      V1_0H_1_XPUB + "))");
    DescriptorXpubCache cache;
    FlatSigningProvider out;
    const CScript script = ScriptAt(*desc, 3, FlatSigningProvider(), &out, &cache);
    const auto parents = cache.AllParentXpubs();
    // The index counts the keys as typed: 0 and 1 are the two ranges, 2 is the plain key K1, which
    // has nothing to cache, and 3 is the extended key without a path. The sorting done for the
    // script must not affect these numbers, or a cache would be read for the wrong key.
    ASSERT_EQ(parents.size(), 3U);
    EXPECT_EQ(parents.at(0), PublishedXpub(V1_M_XPUB));
    // An extended key without a wildcard is stored as a parent entry as well, here the key itself,
    // so that a cached expansion finds it under its own index.
    EXPECT_EQ(parents.at(3), PublishedXpub(V1_0H_1_XPUB));
    ExtPublicKey one;
    ASSERT_TRUE(PublishedXpub(V1_M_XPUB).DeriveChild(one, 1));
    EXPECT_EQ(parents.at(1), one);

    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider cached_out;
    ASSERT_TRUE(Parse("sh(sortedmulti(1," + V1_M_XPUB + "/*," + V1_M_XPUB + "/1/*," + K1 + "," +
                      V1_0H_1_XPUB + "))")
                    ->ExpandFromXpubCache(3, cache, targets, cached_out));
    EXPECT_EQ(targets.at(0).AsScript(), script);
    EXPECT_EQ(cached_out.script_map, out.script_map);
}

TEST_F(DescriptorTest, DerivedKeyFromTheCacheIsNoParent) {
    // A cache may hold a derived key for an unhardened range (written by an
    // older wallet); using it must not make the root stand in for the
    // parent of later derivations.
    auto desc = Parse("pkh(" + V1_M_XPUB + "/1/*)");
    // A key unrelated to this descriptor's position 7 makes the source of the result plain:
    // derivation would give something else.
    const ExtPublicKey other = PublishedXpub(V1_LEAF_XPUB);
    DescriptorXpubCache cache;
    cache.StoreDerivedXpub(0, 7, other);
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider out;
    ASSERT_TRUE(desc->ExpandFromXpubCache(7, cache, targets, out));
    EXPECT_EQ(targets.at(0).AsScript(), DestinationToOutputScript(PKHash(other.pubkey)));

    ExtPublicKey parent, child;
    ASSERT_TRUE(PublishedXpub(V1_M_XPUB).DeriveChild(parent, 1));
    ASSERT_TRUE(parent.DeriveChild(child, 3));
    // Position 3 must be m/1/3. Had the cached expansion left the root behind as the remembered
    // parent, the result would be m/3 instead.
    EXPECT_EQ(ScriptAt(*desc, 3, FlatSigningProvider()),
              DestinationToOutputScript(PKHash(child.pubkey)));
}

// A cache is judged against what the descriptor's own keys derive: every key
// expression under its own index (inside sh() and origins too), parent and
// derived entries, with the secret or along unhardened steps. What the keys
// cannot reach, and what expansion never reads, is not judged.
TEST_F(DescriptorTest, CacheIsJudgedByWhatTheKeysDerive) {
    const ExtPublicKey other = PublishedXpub(V1_LEAF_XPUB);
    ExtPublicKey one, one_three;
    ASSERT_TRUE(PublishedXpub(V1_M_XPUB).DeriveChild(one, 1));
    ASSERT_TRUE(one.DeriveChild(one_three, 3));
    const std::string multisig = "sh(sortedmulti(1," + V1_M_XPUB + "/*," + V1_M_XPUB + "/1/*," +
                                 K1 + "," + V1_0H_1_XPUB + "))";
    // Positions 0 to 3 of m/0h/1/*h; with `other_key_at`, that entry holds
    // the other point of the same x, all else as derived.
    const auto hardened_children = [](std::optional<uint32_t> other_key_at) {
        return [=](DescriptorXpubCache& cache) {
            const std::vector<ExtPublicKey> children = HardenedChildrenOf0h1(4);
            for (uint32_t position = 0; position < children.size(); ++position) {
                ExtPublicKey xpub = children[position];
                // An empty optional equals no position, so with std::nullopt all four entries stay
                // as derived.
                if (other_key_at == position) {
                    unsigned char code[BIP32_EXTKEY_SIZE];
                    xpub.Encode74(code);
                    // The 74 bytes hold depth (1), parent fingerprint (4), child number (4) and
                    // chain code (32), so the key starts at offset 41. Its first byte is 02 or 03
                    // for the parity of y; flipping the low bit gives the negated point. A check
                    // that compares x alone would miss the change.
                    code[41] ^= 1;
                    xpub.Decode74(code);
                }
                cache.StoreDerivedXpub(0, position, xpub);
            }
        };
    };
    const auto parent = [](uint32_t index, ExtPublicKey key) {
        return [=](DescriptorXpubCache& cache) { cache.StoreParentXpub(index, key); };
    };
    const auto derived = [](uint32_t position, ExtPublicKey key) {
        return [=](DescriptorXpubCache& cache) { cache.StoreDerivedXpub(0, position, key); };
    };
    struct Case {
        const char* name;
        std::string text;
        std::function<void(DescriptorXpubCache&)> fill;
        std::string mismatch;  // empty: the cache matches
    };
    // A match means that no entry contradicts the keys, not that every entry was confirmed. The
    // rows without the secret hold a foreign key and still match, because a hardened step cannot
    // be checked from an xpub. The same goes for an index the descriptor does not have and for a
    // fixed key like K1.
    const Case cases[] = {
        {"unhardened parent", "pkh(" + V1_0H_1_2H_XPUB + "/2/*)",
         parent(0, PublishedXpub(V1_0H_1_2H_2_XPUB)), ""},
        {"unhardened parent, another key", "pkh(" + V1_0H_1_2H_XPUB + "/2/*)", parent(0, other),
         "the cached parent key of key 0"},
        {"hardened path with the secret", "pkh(" + V1_M_XPRV + "/0h/1/*)",
         parent(0, PublishedXpub(V1_0H_1_XPUB)), ""},
        {"hardened path with the secret, another key", "pkh(" + V1_M_XPRV + "/0h/1/*)",
         parent(0, other), "the cached parent key of key 0"},
        {"hardened path without the secret", "pkh(" + V1_M_XPUB + "/0h/1/*)", parent(0, other), ""},
        {"hardened range with the secret", "pkh(" + V1_M_XPRV + "/0h/1/*h)",
         derived(2, PublishedXpub(V1_0H_1_2H_XPUB)), ""},
        {"hardened range with the secret, another key", "pkh(" + V1_M_XPRV + "/0h/1/*h)",
         derived(2, other), "the cached key at position 2 of key 0"},
        {"hardened range without the secret", "pkh(" + V1_M_XPUB + "/0h/1/*h)", derived(2, other),
         ""},
        {"hardened range, four keys", "pkh(" + V1_M_XPRV + "/0h/1/*h)",
         hardened_children(std::nullopt), ""},
        {"hardened range, four keys, one key another", "pkh(" + V1_M_XPRV + "/0h/1/*h)",
         hardened_children(1), "the cached key at position 1 of key 0"},
        {"derived entry of an unhardened range", "pkh(" + V1_M_XPUB + "/1/*)",
         derived(3, one_three), ""},
        {"derived entry of an unhardened range, another key", "pkh(" + V1_M_XPUB + "/1/*)",
         derived(3, other), "the cached key at position 3 of key 0"},
        {"derived entry at a position never expanded", "pkh(" + V1_M_XPUB + "/1/*)",
         derived(0x80000003U, other), ""},
        {"entry of no key expression", "pkh(" + V1_0H_1_2H_XPUB + "/2/*)", parent(5, other), ""},
        {"fixed key", "pkh(" + K1 + ")", parent(0, other), ""},
        {"inside an origin", "wpkh([deadbeef/84h]" + V1_0H_1_2H_XPUB + "/2/*)", parent(0, other),
         "the cached parent key of key 0"},
        {"multisig, each key by its index", multisig,
         [&](DescriptorXpubCache& cache) {
             cache.StoreParentXpub(0, PublishedXpub(V1_M_XPUB));
             cache.StoreParentXpub(1, one);
             cache.StoreParentXpub(3, PublishedXpub(V1_0H_1_XPUB));
         },
         ""},
        {"multisig, the fourth key another", multisig,
         [&](DescriptorXpubCache& cache) {
             cache.StoreParentXpub(0, PublishedXpub(V1_M_XPUB));
             cache.StoreParentXpub(1, one);
             // The key stored here is the right one for index 1 but not for index 3. The row fails
             // unless each entry is checked against the key expression of its own index.
             cache.StoreParentXpub(3, one);
         },
         "the cached parent key of key 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatSigningProvider keys;
        const auto desc = Parse(c.text, keys);
        ASSERT_TRUE(desc);
        DescriptorXpubCache cache;
        // The cache is filled directly, not by expansion, so it can contain entries that the
        // descriptor would not have produced.
        c.fill(cache);
        std::string mismatch;
        // The provider filled by Parse decides how far the check can see: it has the master secret
        // for the rows written with an xprv and is empty for those with an xpub.
        EXPECT_EQ(desc->CacheMatchesKeys(keys, cache, mismatch), c.mismatch.empty());
        EXPECT_EQ(mismatch, c.mismatch);
    }
}

// Cached keys of a hardened range changed so that their plain sum is kept
// (one of them someone else's key, two swapped, three moved by amounts that
// cancel) are found all the same: the keys are weighed with factors drawn
// for each check. Each check draws anew, and every draw finds them.
TEST_F(DescriptorTest, HardenedRangeChangesThatCancelAreFound) {
    const std::string text = "pkh(" + V1_M_XPRV + "/0h/1/*h)";
    const std::vector<ExtPublicKey> children = HardenedChildrenOf0h1(6);
    const auto sum_of = [](std::vector<CPubKey> keys) {
        CPubKey sum;
        EXPECT_TRUE(SumOfPubKeys(keys, sum));
        return sum;
    };
    // Gives the point to subtract: the public key of the negated secret is the negated point, so
    // adding it cancels what key_of yields for the same fill byte.
    const auto negated = [](unsigned char fill) {
        CKey key;
        key.Set(std::vector<unsigned char>(32, fill), true);
        EXPECT_TRUE(key.Negate());
        return key.DerivePubKey();
    };
    // The secret consists of 32 equal bytes, so key_of(7) is the point for a secret whose bytes
    // are all 7. The fill just has to be the same in key_of and negated for the amounts to cancel.
    const auto key_of = [](unsigned char fill) {
        CKey key;
        key.Set(std::vector<unsigned char>(32, fill), true);
        return key.DerivePubKey();
    };
    const CPubKey someone = key_of(0x42);
    const CPubKey& p1 = children[1].pubkey;
    const CPubKey& p2 = children[2].pubkey;
    const CPubKey& p3 = children[3].pubkey;
    // D = 7G; positions 1 and 2 gain D, position 3 loses 2D.
    struct Case {
        const char* name;
        std::map<uint32_t, CPubKey> changed;
    };
    const Case cases[] = {
        {"someone's key at 1, the difference at 2",
         {{1, someone}, {2, sum_of({p1, p2, negated(0x42)})}}},
        {"1 and 2 swapped", {{1, p2}, {2, p1}}},
        {"1 and 2 up by D, 3 down by 2D",
         {{1, sum_of({p1, key_of(7)})},
          {2, sum_of({p2, key_of(7)})},
          {3, sum_of({p3, negated(7), negated(7)})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorXpubCache cache;
        std::vector<CPubKey> before, after;
        for (uint32_t position = 0; position < children.size(); ++position) {
            ExtPublicKey entry = children[position];
            if (const auto it = c.changed.find(position); it != c.changed.end()) {
                // The public key alone is exchanged; depth, child number and chain code remain
                // those of the true child, so nothing but the key can give the change away.
                entry.pubkey = it->second;
            }
            before.push_back(children[position].pubkey);
            after.push_back(entry.pubkey);
            cache.StoreDerivedXpub(0, position, entry);
        }
        // Checks the premise of the test. If the sums differed, a check by plain sum would find
        // the change too, and the result below would say nothing about the weighting.
        ASSERT_EQ(sum_of(before), sum_of(after));
        FlatSigningProvider keys;
        const auto desc = Parse(text, keys);
        ASSERT_TRUE(desc);
        // The entry named is one of those changed.
        std::set<std::string> names;
        for (const auto& [position, key] : c.changed) {
            names.insert("the cached key at position " + std::to_string(position) + " of key 0");
        }
        // Because the factors are drawn again in each call, one success could be luck. Repeating
        // the check 20 times on the same cache makes a dependence on the draw show up.
        for (int check = 0; check < 20; ++check) {
            std::string mismatch;
            EXPECT_FALSE(desc->CacheMatchesKeys(keys, cache, mismatch));
            // Several entries are wrong and the order in which they are looked at is left open, so
            // any changed position is accepted in the message. Naming an untouched one is an
            // error.
            EXPECT_EQ(names.count(mismatch), 1u) << mismatch;
        }
    }
}

TEST(DescriptorXpubCacheTest, StoreOverwritesAndFindCopies) {
    ExtPublicKey a, b;
    // The depth serves as a label here, to tell which of the two keys a lookup returned.
    a.depth = 1;
    b.depth = 2;
    DescriptorXpubCache cache;
    ExtPublicKey found;
    EXPECT_FALSE(cache.FindParentXpub(0, found));
    EXPECT_FALSE(cache.FindDerivedXpub(0, 0, found));
    cache.StoreParentXpub(4, a);
    cache.StoreParentXpub(4, b);
    cache.StoreDerivedXpub(4, 7, a);
    cache.StoreDerivedXpub(4, 8, b);
    cache.StoreDerivedXpub(4, 7, b);
    ASSERT_TRUE(cache.FindParentXpub(4, found));
    EXPECT_EQ(found.depth, 2);
    ASSERT_TRUE(cache.FindDerivedXpub(4, 7, found));
    EXPECT_EQ(found.depth, 2);
    EXPECT_EQ(cache.AllParentXpubs().size(), 1U);
    // Positions 7 and 8 remain for key 4. The second store at position 7 replaced the first, so
    // three calls leave two entries.
    EXPECT_EQ(cache.AllDerivedXpubs().at(4).size(), 2U);
    EXPECT_FALSE(cache.FindDerivedXpub(5, 7, found));
}

TEST_F(DescriptorTest, PrivateExpansion) {
    FlatSigningProvider keys;
    auto desc = Parse("sh(multi(1," + V1_M_XPRV + "/0h/1/2h/*," + K1 + "))", keys);
    FlatSigningProvider out;
    desc->ExpandPrivateAt(2, keys, out);
    // K1's secret is unknown and is skipped.
    ASSERT_EQ(out.key_map.size(), 1U);
    // The key handed out is the derived one, m/0h/1/2h/2, ready to sign for position 2, and not
    // the master secret held in keys.
    EXPECT_EQ(out.key_map.begin()->second, PublishedXprv(V1_0H_1_2H_2_XPRV).key);

    FlatSigningProvider none;
    // Unknown secrets are passed over without an error. To learn whether signing is possible, a
    // caller has to look at what arrived in the provider.
    desc->ExpandPrivateAt(2, FlatSigningProvider(), none);
    EXPECT_TRUE(none.key_map.empty());
}

// ---------------------------------------------------------------------------
// Inference

TEST_F(DescriptorTest, InfersTheMostSpecificDescriptor) {
    const CPubKey k1 = Key(K1), k2 = Key(K2), k3 = Key(K3);
    const CScript wpkh1 = DestinationToOutputScript(WitnessV0KeyHash(k1));
    const CScript sh_wpkh1 = DestinationToOutputScript(ScriptHash(wpkh1));
    const CScript multi = MultisigOutputScript(1, {k1, k2});

    FlatSigningProvider provider;
    // The three keys differ in what the provider knows: k1 as a public key, k2 through its origin,
    // k3 not at all. So pkh of k1 is recognised and pkh of k3 ends as an address, whereas k3 is
    // still named in the multisig, where the script itself contains the key.
    provider.pubkey_map.emplace(KeyId(k1), k1);
    KeyOrigin origin;
    const Bytes fpr = FromHex("deadbeef");
    std::memcpy(origin.fingerprint, fpr.data(), 4);
    origin.path = {1 | H};
    provider.origin_map.emplace(KeyId(k2), std::make_pair(k2, origin));
    // Scripts are filed under their HASH160 even when a witness program refers to them by SHA-256.
    // Inference of wsh() has to go from the one hash to the other to find the entry.
    for (const CScript& s : {wpkh1, sh_wpkh1, multi}) provider.script_map.emplace(ScriptId(s), s);

    const std::string k2_text = "[deadbeef/1']" + K2;
    auto address = [](const CTxDestination& dest) { return DestinationToAddressText(dest); };
    const std::vector<std::pair<CScript, std::string>> cases = {
        {PubKeyOutputScript(k1), "pk(" + K1 + ")"},
        {PubKeyOutputScript(k2), "pk(" + k2_text + ")"},
        {DestinationToOutputScript(PKHash(k1)), "pkh(" + K1 + ")"},
        {DestinationToOutputScript(PKHash(k3)), "addr(" + address(PKHash(k3)) + ")"},
        {wpkh1, "wpkh(" + K1 + ")"},
        {sh_wpkh1, "sh(wpkh(" + K1 + "))"},
        {DestinationToOutputScript(ScriptHash(multi)), "sh(multi(1," + K1 + "," + k2_text + "))"},
        {DestinationToOutputScript(WitnessV0ScriptHash(multi)),
         "wsh(multi(1," + K1 + "," + k2_text + "))"},
        // Inside wsh() a key hash is not followed.
        {DestinationToOutputScript(WitnessV0ScriptHash(wpkh1)),
         "wsh(addr(" + address(WitnessV0KeyHash(k1)) + "))"},
        // A script hash is followed only at top level.
        {DestinationToOutputScript(ScriptHash(sh_wpkh1)),
         "sh(addr(" + address(ScriptHash(wpkh1)) + "))"},
        {DestinationToOutputScript(ScriptHash(ScriptOf("51"))),
         "addr(" + address(ScriptHash(ScriptOf("51"))) + ")"},
        {multi, "multi(1," + K1 + "," + k2_text + ")"},
        {MultisigOutputScript(1, {k3}), "multi(1," + K3 + ")"},
        {ScriptOf("6a"), "raw(6a)"},
        {ScriptOf("5120" + G.substr(2)),
         "addr(tarnv1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqevtfmk)"},
        {CScript(), "raw()"},
    };
    for (const auto& [script, expected] : cases) {
        // Inference gives a descriptor for each of these scripts: when a hash leads to nothing
        // known, the result is the address form, or the raw bytes if there is no address, as for
        // 6a.
        auto desc = DescriptorFromOutputTarget(ScriptOrStealth(script), provider);
        ASSERT_TRUE(desc);
        EXPECT_EQ(desc->ToText(), WithChecksum(expected)) << HexOf(script);
    }
}

TEST_F(DescriptorTest, InfersStealthAddressesFromTheirSpendKey) {
    FlatSigningProvider provider;
    KeyOrigin origin;
    // Setting the first byte alone relies on the other three starting at zero; the expected text
    // shows 01000000.
    origin.fingerprint[0] = 1;
    origin.path = {7};
    provider.origin_map.emplace(KeyId(Key(G)), std::make_pair(Key(G), origin));

    // The first argument is the scan key and the second the spend key. The inferred text names K1,
    // the spend key, and K2 does not appear, so two addresses that differ in their scan key alone
    // would read the same.
    const StealthAddress plain(PublicKey(FromHex(K2)), PublicKey(FromHex(K1)));
    auto desc = DescriptorFromOutputTarget(ScriptOrStealth(plain), provider);
    EXPECT_EQ(desc->ToText(), WithChecksum("mweb(" + K1 + ")"));
    EXPECT_EQ(desc->OutputTypeOf(), OutputType::MWEB);

    const StealthAddress known(PublicKey(FromHex(K2)), PublicKey(FromHex(G)));
    EXPECT_EQ(DescriptorFromOutputTarget(ScriptOrStealth(known), provider)->ToText(),
              WithChecksum("mweb([01000000/7]" + G + ")"));

    // A spend key that is no key still gives a descriptor.
    const StealthAddress broken(PublicKey(FromHex(K2)), PublicKey(FromHex("05" + K1.substr(2))));
    auto odd = DescriptorFromOutputTarget(ScriptOrStealth(broken), provider);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->OutputTypeOf(), OutputType::MWEB);
}

TEST_F(DescriptorTest, ExpansionFeedsInference) {
    // What expansion stores lets inference find the scripts again; the keys
    // come back inside the origins expansion recorded for them.
    auto desc = Parse("sh(wsh(multi(2," + K1 + ",[deadbeef/0h]" + K2 + ")))");
    FlatSigningProvider out;
    const CScript target = ScriptAt(*desc, 0, FlatSigningProvider(), &out);
    // The provider filled by expansion is the one source for inference: script_map leads from the
    // outer hash to the witness script and on to the multisig. K1 was typed without an origin and
    // comes back with its own fingerprint in brackets, so the text differs from the one parsed
    // while the script is the same.
    EXPECT_EQ(DescriptorFromOutputTarget(ScriptOrStealth(target), out)->ToText(),
              WithChecksum("sh(wsh(multi(2,[" + K1_ID.substr(0, 8) + "]" + K1 + ",[deadbeef/0']" +
                           K2 + ")))"));

    // Inferred key expressions carry the index 0.
    auto inferred = DescriptorFromOutputTarget(ScriptOrStealth(target), out);
    std::vector<ScriptOrStealth> targets;
    FlatSigningProvider again;
    // The keys are in the inferred descriptor itself, so expanding it again needs nothing from a
    // provider and must lead back to the original script.
    ASSERT_TRUE(inferred->ExpandAt(0, FlatSigningProvider(), targets, again));
    EXPECT_EQ(targets.at(0).AsScript(), target);
}

}  // namespace
