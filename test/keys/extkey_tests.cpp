/*
 * Derives extended keys from seeds and compares their 74-byte encodings with published texts, then
 * pins down how the payload decoders treat malformed input. ReadVectors parses the vector file
 * once per test that needs it, giving seeds with their chains and, through its out parameter, the
 * invalid texts. ParsePath and Payload turn a chain's strings into derivation steps and expected
 * bytes, and the Encode overloads produce the bytes to compare. The invalid texts are matched by
 * position with INVALID_OUTCOMES, so the table has to keep the order of the file.
 */
#include <base58.h>
#include <gtest/gtest.h>
#include <key.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <pubkey.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;

// Bit 31 of a child index marks hardened derivation: step 1H is 0x80000001, and the normal indexes
// end at 0x7FFFFFFF.
constexpr unsigned int HARDENED = 0x80000000;

// The strings stay as the file writes them, HTML marks in the path included. Both keys start empty
// and are filled by the lines that follow the chain's own line.
struct Chain {
    std::string path;
    std::string xpub;
    std::string xprv;
};

struct Vector {
    std::string seed_hex;
    std::vector<Chain> chains;
};

// The published BIP 32 vectors 1-4: seed, then per chain its path and both
// extended keys.
std::vector<Vector> ReadVectors(std::vector<std::string>& invalid) {
    std::istringstream f(testlib::ReadVectorFile("bip32-test-vectors.txt"));
    std::vector<Vector> vectors;
    std::string line;
    // Stays set once the heading of vector 5 is met. From there a bullet that is not a chain is
    // taken as an invalid text.
    bool in_invalid = false;
    while (std::getline(f, line)) {
        // rfind with position 0 can match only at the start of the line, so comparing with 0 is a
        // prefix test.
        if (line.rfind("===Test vector 5===", 0) == 0) in_invalid = true;
        if (line.rfind("==Acknowledgements==", 0) == 0) break;
        if (line.rfind("Seed (hex): ", 0) == 0) {
            // The prefix is 12 characters long, so substr(12) leaves just the hex digits.
            vectors.push_back({line.substr(12), {}});
        } else if (line.rfind("* Chain ", 0) == 0) {
            // back() needs an element: a seed line has to come before its chains, and a chain line
            // before its keys.
            vectors.back().chains.push_back({line.substr(8), "", ""});
        } else if (line.rfind("** ext pub: ", 0) == 0) {
            vectors.back().chains.back().xpub = line.substr(12);
        } else if (line.rfind("** ext prv: ", 0) == 0) {
            vectors.back().chains.back().xprv = line.substr(12);
        } else if (in_invalid && line.rfind("* ", 0) == 0) {
            // Takes the text from after the bullet up to the next space, which drops the remark
            // behind it. With no space, find gives npos and substr runs to the end of the line.
            invalid.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return vectors;
}

// Turns a path into child indexes: "m/0<sub>H</sub>/1" becomes {0x80000000, 1}, and "m" alone
// gives an empty list, meaning the master key. The path is taken by value because the marks are
// rewritten in place.
std::vector<unsigned int> ParsePath(std::string path) {
    const std::string mark = "<sub>H</sub>";
    // Ends because each replacement shortens the text and the inserted H cannot form a new mark.
    for (size_t at; (at = path.find(mark)) != std::string::npos;)
        path.replace(at, mark.size(), "H");
    std::vector<unsigned int> steps;
    std::istringstream in(path);
    std::string step;
    std::getline(in, step, '/');
    EXPECT_EQ(step, "m");
    while (std::getline(in, step, '/')) {
        const size_t h = step.find('H');
        // Without an H, h is npos and substr takes the whole step. For "2147483647H" the number is
        // 0x7FFFFFFF and the index becomes 0xFFFFFFFF.
        unsigned int index = static_cast<unsigned int>(std::stoul(step.substr(0, h)));
        if (h != std::string::npos) index |= HARDENED;
        steps.push_back(index);
    }
    return steps;
}

// The 74-byte payload of an extended-key text with the given version.
std::vector<unsigned char> Payload(const std::string& text, const std::string& version_hex) {
    std::vector<unsigned char> data;
    // The 78 bytes are 4 of version and 74 of payload. EXPECT is used since gtest's ASSERT macros
    // need a function that returns void.
    EXPECT_TRUE(DecodeBase58CheckText(text, data, 78)) << text;
    EXPECT_EQ(data.size(), 78u);
    EXPECT_EQ(ToHex(std::vector<unsigned char>(data.begin(), data.begin() + 4)), version_hex);
    return {data.begin() + 4, data.end()};
}

// The buffer has its full size before the call, since Encode74 gets only a pointer and cannot grow
// it.
std::vector<unsigned char> Encode(const ExtPrivateKey& key) {
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    key.Encode74(code.data());
    return code;
}

std::vector<unsigned char> Encode(const ExtPublicKey& key) {
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    key.Encode74(code.data());
    return code;
}

TEST(ExtendedKeys, PublishedVectors) {
    std::vector<std::string> invalid;
    const std::vector<Vector> vectors = ReadVectors(invalid);
    // Stops on a misread file; with no vectors the loops below would run zero times and the test
    // would pass.
    ASSERT_EQ(vectors.size(), 4u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.seed_hex);
        ExtPrivateKey master;
        master.SetFromSeed(FromHex(v.seed_hex));
        ASSERT_TRUE(master.key.IsValid());
        for (const auto& chain : v.chains) {
            SCOPED_TRACE(chain.path);
            const std::vector<unsigned int> steps = ParsePath(chain.path);
            // Paths are absolute, so each chain starts again from the master key.
            ExtPrivateKey priv = master;
            // After the loop this is the public key of the last step's parent, as it is taken
            // before each derivation. For the path "m" it stays unset and is not used.
            ExtPublicKey pub_parent;
            for (const unsigned int index : steps) {
                pub_parent = priv.ToPublic();
                // The key is both source and destination, so this also checks that DeriveChild
                // copes with overwriting its own input.
                ASSERT_TRUE(priv.DeriveChild(priv, index));
            }
            const std::vector<unsigned char> prv_payload = Payload(chain.xprv, "0488ade4");
            const std::vector<unsigned char> pub_payload = Payload(chain.xpub, "0488b21e");
            EXPECT_EQ(ToHex(Encode(priv)), ToHex(prv_payload));
            EXPECT_EQ(ToHex(Encode(priv.ToPublic())), ToHex(pub_payload));

            // Public derivation of the last, non-hardened step.
            if (!steps.empty() && !(steps.back() & HARDENED)) {
                ExtPublicKey pub_child;
                // A hardened child needs the parent's secret, which is why such steps are left out
                // here.
                ASSERT_TRUE(pub_parent.DeriveChild(pub_child, steps.back()));
                EXPECT_EQ(ToHex(Encode(pub_child)), ToHex(pub_payload));
            }

            // Decoding gives back the same keys.
            EXPECT_TRUE(ExtPrivateKey::IsValidPayload(prv_payload.data()));
            EXPECT_TRUE(ExtPublicKey::IsValidPayload(pub_payload.data()));
            ExtPrivateKey decoded_priv;
            decoded_priv.Decode74(prv_payload.data());
            EXPECT_TRUE(decoded_priv == priv);
            // The payload has no compression flag, so decoding has to set it itself.
            EXPECT_TRUE(decoded_priv.key.IsCompressed());
            ExtPublicKey decoded_pub;
            decoded_pub.Decode74(pub_payload.data());
            EXPECT_TRUE(decoded_pub == priv.ToPublic());
        }
    }
}

// What becomes of each published invalid extended-key text under our
// rules: the Base58Check text and version are checked, then the payload is
// decoded. The payload decoders never fail and check only what they need
// (the secret, the public key's header), so some texts that BIP 32 calls
// invalid still give a usable key; the strict payload check that the text
// layer applies first refuses every one of them.
enum class Outcome { REFUSED_TEXT, INVALID_KEY, DECODES };

// The reason serves as trace text, and its beginning also picks out the off-curve row in the test.
struct InvalidCase {
    const char* reason;
    Outcome outcome;
};

// Row i belongs to the i-th invalid text of the file, so equal reasons stand for separate texts.
// The private rows with a wrong prefix decode because byte 41 of the payload is not examined and
// the 32 bytes after it are taken as the secret.
const InvalidCase INVALID_OUTCOMES[] = {
    {"pubkey version / prvkey mismatch", Outcome::INVALID_KEY},
    {"prvkey version / pubkey mismatch", Outcome::DECODES},
    {"invalid pubkey prefix 04", Outcome::INVALID_KEY},
    {"invalid prvkey prefix 04", Outcome::DECODES},
    {"invalid pubkey prefix 01", Outcome::INVALID_KEY},
    {"invalid prvkey prefix 01", Outcome::DECODES},
    {"zero depth with non-zero parent fingerprint", Outcome::DECODES},
    {"zero depth with non-zero parent fingerprint", Outcome::DECODES},
    {"zero depth with non-zero index", Outcome::DECODES},
    {"zero depth with non-zero index", Outcome::DECODES},
    {"unknown extended key version", Outcome::REFUSED_TEXT},
    {"unknown extended key version", Outcome::REFUSED_TEXT},
    {"private key 0 not in 1..n-1", Outcome::INVALID_KEY},
    {"private key n not in 1..n-1", Outcome::INVALID_KEY},
    {"invalid pubkey 020000000000000000000000000000000000000000000000000000000000000007",
     Outcome::DECODES},
    {"invalid checksum", Outcome::REFUSED_TEXT},
};

TEST(ExtendedKeys, PublishedInvalidTexts) {
    std::vector<std::string> invalid;
    ReadVectors(invalid);
    // Has to hold before the loop, which indexes the table by the position of the text.
    ASSERT_EQ(invalid.size(), std::size(INVALID_OUTCOMES));
    for (size_t i = 0; i < invalid.size(); ++i) {
        const std::string& text = invalid[i];
        SCOPED_TRACE(std::string(INVALID_OUTCOMES[i].reason) + ": " + text);
        std::vector<unsigned char> data;
        // The size check guarantees the 4 version bytes and the 74 payload bytes that are read
        // below.
        const bool text_ok = DecodeBase58CheckText(text, data, 78) && data.size() == 78;
        // A failed decoding leaves the version empty, so it takes the same branch as an unknown
        // version.
        const std::string version =
            text_ok ? ToHex(std::vector<unsigned char>(data.begin(), data.begin() + 4)) : "";
        const bool is_prv = version == "0488ade4";
        const bool is_pub = version == "0488b21e";
        if (!is_prv && !is_pub) {
            EXPECT_EQ(INVALID_OUTCOMES[i].outcome, Outcome::REFUSED_TEXT);
            continue;
        }
        EXPECT_FALSE(is_prv ? ExtPrivateKey::IsValidPayload(data.data() + 4)
                            : ExtPublicKey::IsValidPayload(data.data() + 4));
        bool valid;
        if (is_prv) {
            ExtPrivateKey key;
            key.Decode74(data.data() + 4);
            valid = key.key.IsValid();
        } else {
            ExtPublicKey key;
            key.Decode74(data.data() + 4);
            valid = key.pubkey.IsValid();
            // Matches just the row whose reason goes on with the key itself; "invalid pubkey
            // prefix 04" does not start this way.
            const bool off_curve =
                std::string(INVALID_OUTCOMES[i].reason).rfind("invalid pubkey 02", 0) == 0;
            if (valid) {
                // A key that is not a point decodes, but nothing derives from it.
                EXPECT_EQ(key.pubkey.ParsesOnCurve(), !off_curve);
                ExtPublicKey child;
                EXPECT_EQ(key.DeriveChild(child, 0), !off_curve);
            }
        }
        EXPECT_EQ(INVALID_OUTCOMES[i].outcome, valid ? Outcome::DECODES : Outcome::INVALID_KEY);
    }
}

TEST(ExtendedKeys, PrivateThenPublicEqualsPublicThenDerive) {
    ExtPrivateKey master;
    master.SetFromSeed(FromHex("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(master.key.IsValid());
    // 0x7FFFFFFF is the last index that can be derived from a public key alone.
    for (const unsigned int index : {0u, 1u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(index);
        ExtPrivateKey child;
        ASSERT_TRUE(master.DeriveChild(child, index));
        ExtPublicKey pub_child;
        ASSERT_TRUE(master.ToPublic().DeriveChild(pub_child, index));
        EXPECT_TRUE(child.ToPublic() == pub_child);
        EXPECT_EQ(child.depth, 1);
        EXPECT_EQ(child.nChild, index);
        // The fingerprint is the first 4 bytes of the Hash160 of the parent's public key, here the
        // master's.
        const uint160 id = master.key.DerivePubKey().Hash160Id();
        EXPECT_EQ(ToHex(child.parent_fingerprint, 4), ToHex(id.data(), 4));
    }

    // 0x80000000 is the first hardened index: its child is not the public one.
    ExtPrivateKey hardened, normal;
    ASSERT_TRUE(master.DeriveChild(hardened, 0x80000000));
    ASSERT_TRUE(master.DeriveChild(normal, 0));
    EXPECT_FALSE(hardened.ToPublic().pubkey == normal.ToPublic().pubkey);
    EXPECT_EQ(hardened.nChild, 0x80000000u);
    const std::vector<unsigned char> code = Encode(hardened);
    // Bytes 5 to 8 hold the child index, big-endian, after 1 byte of depth and 4 of parent
    // fingerprint.
    EXPECT_EQ(ToHex(std::vector<unsigned char>(code.begin() + 5, code.begin() + 9)), "80000000");
}

TEST(ExtendedKeys, PayloadDecodingNeverFails) {
    ExtPrivateKey master;
    master.SetFromSeed(FromHex("000102030405060708090a0b0c0d0e0f"));
    std::vector<unsigned char> prv = Encode(master);
    // The 33-byte key field starts at 1 + 4 + 4 + 32 = 41; for a private key it is a zero byte and
    // then the secret.
    EXPECT_EQ(prv[41], 0x00);
    for (const int byte41 : {0x00, 0x01, 0x02, 0x04, 0xFF}) {
        prv[41] = static_cast<unsigned char>(byte41);
        ExtPrivateKey decoded;
        decoded.Decode74(prv.data());
        EXPECT_TRUE(decoded == master) << "byte 41 is not examined: " << byte41;
    }
    // A secret of zero leaves the key invalid; the other fields are read.
    std::fill(prv.begin() + 42, prv.end(), 0);
    // The master's depth is 0, so reading back 7 shows that this field comes from the payload even
    // though the key is refused.
    prv[0] = 7;
    ExtPrivateKey zero;
    zero.Decode74(prv.data());
    EXPECT_FALSE(zero.key.IsValid());
    EXPECT_EQ(zero.depth, 7);
    EXPECT_TRUE(zero.chaincode == master.chaincode);

    std::vector<unsigned char> pub = Encode(master.ToPublic());
    // The field has room for a 33-byte compressed key, so 0x04 and 0x06, which announce 65 bytes,
    // are refused like the meaningless headers.
    for (const int header : {0x00, 0x04, 0x06, 0xFF}) {
        pub[41] = static_cast<unsigned char>(header);
        ExtPublicKey decoded;
        decoded.Decode74(pub.data());
        EXPECT_FALSE(decoded.pubkey.IsValid()) << header;
        EXPECT_TRUE(decoded.chaincode == master.chaincode);
    }
}

TEST(ExtendedKeysDeathTest, MisuseStops) {
    ExtPrivateKey master;
    master.SetFromSeed(FromHex("000102030405060708090a0b0c0d0e0f"));
    const ExtPublicKey pub = master.ToPublic();
    ExtPublicKey child;
    // The patterns match the text of the assertions, so rewording an assertion means changing its
    // pattern here. For 0x80000000 the shift gives 1, for a normal index 0.
    EXPECT_DEATH((void)pub.DeriveChild(child, 0x80000000), "nChild >> 31");
    ExtPublicKey uncompressed = pub;
    ASSERT_TRUE(uncompressed.pubkey.ToUncompressed());
    unsigned char code[BIP32_EXTKEY_SIZE];
    EXPECT_DEATH(uncompressed.Encode74(code), "pubkey.size\\(\\) == CPubKey::COMPRESSED_SIZE");
    // A default-constructed key has no secret and its size is 0, which the assertion in Encode74
    // catches.
    const ExtPrivateKey empty;
    EXPECT_DEATH(empty.Encode74(code), "key.size\\(\\) == 32");
}

}  // namespace
