/*
 * Checks CPubKey, XOnlyKey and the two DER signature checkers against fixed secp256k1 values and
 * published vector files. Most tests walk a table: each row's hex is turned into bytes, handed to
 * the code under test, and the result compared with the row's expectation, with SCOPED_TRACE
 * naming the failing row. One key (the curve's generator, public key of the secret 1) and one
 * signature are shared by the CPubKey and DER tests, which vary their encoding rather than their
 * values. A key's form, meaning its header and size, is tested apart from whether its point lies
 * on the curve.
 */
#include <gtest/gtest.h>
#include <key.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <pubkey.h>
#include <streams.h>
#include <univalue.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;

const std::string G_COMPRESSED =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G_UNCOMPRESSED =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// A signature by the secret 1 (R and S 32 bytes each, S low).
const std::string SIG_HASH = "dca55bdbfaa2f34cc5ffefba36951bd39b2582ce1bf28a9ca4b0b3df0b2b3b71";
// Both numbers start with a byte below 80 (38 and 5b), so DER stores them in 32 bytes with no zero
// in front. The length bytes written by hand in the tables rely on this: replacing the signature
// means recomputing them.
const std::string SIG_R = "3892c908ff35a5e43c6cc44551338899cb4e8a8bbd1fa3d8d58bdb88e10355f7";
const std::string SIG_S = "5bca3a38ce1ea37adbd7b02d2bb127e971fb6e6416ca0d31262fec07e1a4753b";
// The group order n of secp256k1. Valid R and S are below it, so the value itself serves as the
// smallest overflowing R or S.
const std::string ORDER = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

uint256 HashFromHex(const std::string& hex) { return uint256::FromBytes(FromHex(hex)); }

// n - s for a 32-byte big-endian s below n.
std::string Negate(const std::string& s_hex) {
    const std::vector<unsigned char> n = FromHex(ORDER);
    const std::vector<unsigned char> s = FromHex(s_hex);
    std::vector<unsigned char> r(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // Schoolbook subtraction from the last byte up. For SIG_S the last bytes give 0x41 - 0x3b
        // = 6 with no borrow; the next give 0x41 - 0x75 = -52, stored as 256 - 52 = 204, and the
        // byte before loses 1 more.
        int d = n[i] - s[i] - borrow;
        borrow = d < 0;
        r[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    return ToHex(r);
}

TEST(CPubKey, AssignBytesFollowsTheHeader) {
    struct Case {
        std::string hex;
        unsigned int size;
    };
    const std::string x(64, 'a');
    // Headers 02 and 03 go with 33 bytes, and 04, 06 and 07 with 65. A pairing outside these must
    // leave the key invalid.
    const Case cases[] = {
        {G_COMPRESSED, 33},
        {"03" + x, 33},
        {G_UNCOMPRESSED, 65},
        {"06" + x + x, 65},
        {"07" + x + x, 65},
        {"04" + x, 0},      // 33 bytes under a 65-byte header
        {"02" + x + x, 0},  // 65 bytes under a 33-byte header
        {"02" + x + "00", 0},
        {"05" + x, 0},
        {"00" + x, 0},
        {"ff" + x, 0},
        {"", 0},
        {"02", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // Starting from a valid key shows that a rejected assignment clears the old key instead of
        // leaving it in place.
        CPubKey key(FromHex(G_COMPRESSED));
        key.AssignBytes(FromHex(c.hex));
        EXPECT_EQ(key.size(), c.size);
        EXPECT_EQ(key.IsValid(), c.size > 0);
        EXPECT_EQ(key.IsCompressed(), c.size == 33);
        if (c.size) {
            EXPECT_EQ(ToHex(key), c.hex);
        } else {
            // An invalid key is marked by 0xFF in its first byte. The ordering test depends on
            // this too, since 0xFF sorts behind the valid headers.
            EXPECT_EQ(key[0], 0xFF);
        }
    }
}

TEST(CPubKey, IdsAndCurveChecks) {
    const CPubKey g(FromHex(G_COMPRESSED));
    // Independent answers (hashlib).
    EXPECT_EQ(g.Hash160Id().ToHex().size(), 40u);
    // The hash covers the 33 serialized bytes, so the 65-byte form of the same point has a
    // different id.
    EXPECT_EQ(ToHex(g.Hash160Id()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(ToHex(g.Hash256Of()),
              "b1cd0a4eb6d1cea5eb288fb4474ac403eab044004cc48f12bcb4ca8346d487e1");

    EXPECT_TRUE(g.ParsesOnCurve());
    CPubKey full = g;
    ASSERT_TRUE(full.ToUncompressed());
    EXPECT_EQ(ToHex(full), G_UNCOMPRESSED);
    // Converting a key that is already uncompressed must succeed and change nothing.
    ASSERT_TRUE(full.ToUncompressed());
    EXPECT_EQ(ToHex(full), G_UNCOMPRESSED);

    // The hybrid form carries the parity of y in its header: even for G.
    CPubKey hybrid(FromHex("06" + G_UNCOMPRESSED.substr(2)));
    // G's y ends in b8 and is even, so header 06 agrees with it. Under 07 the same 64 coordinate
    // bytes contradict the header and must not parse. Conversion replaces the hybrid header with
    // 04.
    EXPECT_TRUE(hybrid.ParsesOnCurve());
    ASSERT_TRUE(hybrid.ToUncompressed());
    EXPECT_EQ(ToHex(hybrid), G_UNCOMPRESSED);
    EXPECT_FALSE(CPubKey(FromHex("07" + G_UNCOMPRESSED.substr(2))).ParsesOnCurve());

    // x = 5 is not on the curve; the zero x neither.
    CPubKey off(FromHex("02" + std::string(63, '0') + "5"));
    // IsValid looks at header and size alone, so a valid key may still have no point. Code that
    // needs the point has to ask ParsesOnCurve or check the result of ToUncompressed.
    EXPECT_TRUE(off.IsValid());
    EXPECT_FALSE(off.ParsesOnCurve());
    EXPECT_FALSE(off.ToUncompressed());
    // A failed conversion must leave the 33-byte key as it was, not half rewritten.
    EXPECT_EQ(off.size(), 33u);
    CPubKey invalid;
    EXPECT_FALSE(invalid.ParsesOnCurve());
    EXPECT_FALSE(invalid.ToUncompressed());
}

TEST(CPubKey, Ordering) {
    const std::string x(64, '0');
    const std::string y(64, 'f');
    const CPubKey c02_big(FromHex("02" + y));
    const CPubKey c03_small(FromHex("03" + x));
    const CPubKey u04(FromHex("04" + x + x));
    EXPECT_TRUE(c02_big < c03_small) << "the header decides first";
    EXPECT_FALSE(c03_small < c02_big);
    EXPECT_TRUE(c03_small < u04);
    EXPECT_TRUE(CPubKey(FromHex("02" + x)) < c02_big);
    EXPECT_FALSE(c02_big < c02_big);

    CPubKey invalid_a;
    CPubKey invalid_b(FromHex("05" + x));
    // The two invalid keys get there by different routes, one by default construction and one by
    // two rejected inputs. They must still compare equal, so leftover bytes may not take part in
    // the comparison.
    invalid_b.AssignBytes(FromHex("ff"));
    EXPECT_FALSE(invalid_a < invalid_b);
    EXPECT_FALSE(invalid_b < invalid_a);
    EXPECT_TRUE(invalid_a == invalid_b);
    EXPECT_TRUE(c02_big < invalid_a);

    // Six entries collapse to four: c02_big is listed twice, and the two invalid keys count as
    // one, which sorts last.
    const std::set<CPubKey> keys = {u04, c03_small, invalid_a, c02_big, invalid_b, c02_big};
    ASSERT_EQ(keys.size(), 4u);
    auto it = keys.begin();
    EXPECT_TRUE(*it++ == c02_big);
    EXPECT_TRUE(*it++ == c03_small);
    EXPECT_TRUE(*it++ == u04);
    EXPECT_FALSE(it->IsValid());
}

TEST(CPubKey, StreamForm) {
    struct Case {
        std::string hex;  // bytes in the stream
        size_t consumed;  // bytes read
        std::string key;  // the key read; empty: invalid
    };
    const std::string x(64, 'a');
    const Case cases[] = {
        {"21" + G_COMPRESSED + "99", 34, G_COMPRESSED},
        {"41" + G_UNCOMPRESSED, 66, G_UNCOMPRESSED},
        {"00"
         "99",
         1, ""},
        {"21" + std::string("04") + x + "99", 34, ""},  // length and header disagree
        {"01"
         "02"
         "99",
         2, ""},
        {"42" + G_UNCOMPRESSED +
             "00"
             "99",
         67, ""},  // too long: read and dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<unsigned char> bytes = FromHex(c.hex);
        CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, 70017);
        CPubKey key;
        s >> key;
        // The 99 at the end of a row stands for the next field. In the first row 35 bytes minus 34
        // consumed leaves just that byte. Invalid keys must also consume their full announced
        // length, or whatever follows in the stream would be read from the wrong place.
        EXPECT_EQ(s.size(), bytes.size() - c.consumed);
        if (c.key.empty()) {
            EXPECT_FALSE(key.IsValid());
        } else {
            EXPECT_EQ(ToHex(key), c.key);
        }
    }

    // Truncated keys throw the stream's end-of-data failure.
    CDataStream short_stream(FromHex("21" + G_COMPRESSED.substr(0, 40)), SERIALIZE_TYPE_NETWORK,
                             70017);
    CPubKey key;
    // The prefix 21 announces 33 bytes, but 40 hex digits supply only 20.
    EXPECT_THROW(short_stream >> key, std::ios_base::failure);

    CDataStream out(SERIALIZE_TYPE_NETWORK, 70017);
    // An invalid key is written as a lone zero length, which the "00" row above reads back as
    // invalid.
    out << CPubKey(FromHex(G_UNCOMPRESSED)) << CPubKey();
    EXPECT_EQ(ToHex(std::vector<unsigned char>(out.begin(), out.end())),
              "41" + G_UNCOMPRESSED + "00");
}

TEST(CPubKey, VerifyAcceptsEitherSButLowSTestSeesIt) {
    const CPubKey g(FromHex(G_COMPRESSED));
    const CPubKey g_full(FromHex(G_UNCOMPRESSED));
    const uint256 hash = HashFromHex(SIG_HASH);
    const std::vector<unsigned char> low = FromHex("30440220" + SIG_R + "0220" + SIG_S);
    // SIG_S starts with 5b, so n - S starts with a4. Its top bit is set and DER needs a zero in
    // front, making S 33 bytes and the sequence 2 + 32 + 2 + 33 = 69, or 0x45.
    const std::vector<unsigned char> high = FromHex("30450220" + SIG_R + "022100" + Negate(SIG_S));

    EXPECT_TRUE(g.VerifyEcdsa(hash, low));
    EXPECT_TRUE(g_full.VerifyEcdsa(hash, low));
    // In ECDSA, (R, S) and (R, n - S) both satisfy the equation for the same key and hash.
    // VerifyEcdsa accepts both, so a caller that wants a unique form must also call
    // IsLowSSignature.
    EXPECT_TRUE(g.VerifyEcdsa(hash, high));
    EXPECT_TRUE(IsLowSSignature(low));
    EXPECT_FALSE(IsLowSSignature(high));
    EXPECT_FALSE(IsLowSSignature({}));

    uint256 other = hash;
    other.data()[0] ^= 1;
    EXPECT_FALSE(g.VerifyEcdsa(other, low));
    EXPECT_FALSE(CPubKey().VerifyEcdsa(hash, low));
    // This key passes IsValid but has no point, so verification must return false rather than fail
    // harder.
    EXPECT_FALSE(CPubKey(FromHex("02" + std::string(63, '0') + "5")).VerifyEcdsa(hash, low));
    EXPECT_FALSE(g.VerifyEcdsa(hash, {}));
}

TEST(DecodeDerSignatureLax, OddEncodings) {
    const std::string r = SIG_R;
    const std::string s = SIG_S;
    const std::string rs = r + s;
    // R and S both zero, the value expected after a failed parse and after an overflow. Such a
    // signature never verifies.
    const std::string zero(128, '0');
    struct Case {
        std::string hex;
        bool parsed;
        std::string compact;  // R || S after parsing
    };
    // The return value reports structure only. Broken structure gives false, while a well-formed R
    // or S that is too large gives true with both numbers zeroed. In long-form lengths the low
    // seven bits of the first byte count the length bytes: 81 20 means one byte, value 32, and 84
    // 00 00 00 20 means the same after its leading zeros are skipped.
    const Case cases[] = {
        {"30440220" + r + "0220" + s, true, rs},
        {"30440220" + r + "0220" + s + "0102", true, rs},  // bytes after S ignored
        {"30000220" + r + "0220" + s, true, rs},           // sequence length not checked
        {"307f0220" + r + "0220" + s, true, rs},
        {"30ff0220" + r + "0220" + s, false, zero},  // 127 length bytes announced
        {"3081440220" + r + "0220" + s, true, rs},   // long-form lengths skipped
        {"308400000044"
         "0220" +
             r + "0220" + s,
         true, rs},
        {"308500"
         "0220" +
             r,
         false, zero},                              // length bytes missing
        {"3045022100" + r + "0220" + s, true, rs},  // R with one leading zero
        {"304602220000" + r + "0220" + s, true, rs},
        {"3044028120" + r + "0220" + s, true, rs},  // long-form R length
        {"304402840000"
         "0020" +
             r + "0220" + s,
         true, rs},
        {"30440284"
         "01000000" +
             r + "0220" + s,
         false, zero},                                  // four length bytes left
        {"3045022101" + r + "0220" + s, true, zero},    // 33 significant bytes: overflow
        {"30440220" + ORDER + "0220" + s, true, zero},  // R not below the order
        {"30440220" + r + "0220" + ORDER, true, zero},
        {"30060200"
         "0220" +
             s,
         true, std::string(64, '0') + s},            // empty R reads as 0
        {"30440221" + r + "0220" + s, false, zero},  // R longer than the rest
        {"30440220" + r + "0320" + s, false, zero},  // S not an INTEGER
        {"30440220" + r + "0220" + s.substr(0, 62), false, zero},
        {"30440220" + r, false, zero},
        {"31440220" + r + "0220" + s, false, zero},
        {"3044", false, zero},
        {"30", false, zero},
        {"", false, zero},
    };
    // The static context is enough here because parsing and serializing need no signing tables.
    const secp256k1_context* ctx = secp256k1_context_static;
    const CPubKey g(FromHex(G_COMPRESSED));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<unsigned char> der = FromHex(c.hex);
        secp256k1_ecdsa_signature sig;
        EXPECT_EQ(DecodeDerSignatureLax(ctx, &sig, der.data(), der.size()), c.parsed);
        unsigned char compact[64];
        // sig is declared without a value, so this call after a failed parse relies on the decoder
        // having written zeros on its failure paths as well.
        secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
        EXPECT_EQ(ToHex(compact, 64), c.compact);
        // Only rows that decode to the original R and S may verify, however odd their encoding.
        EXPECT_EQ(g.VerifyEcdsa(HashFromHex(SIG_HASH), der), c.parsed && c.compact == rs);
    }
}

TEST(IsValidDerSignatureEncoding, StrictForm) {
    const std::string r = SIG_R;
    const std::string s = SIG_S;
    struct Case {
        std::string hex;
        bool valid;
    };
    // Input here ends with one extra byte after the DER part, so the sequence length must be the
    // total minus 3: 2 + 32 + 2 + 32 = 68 = 0x44 in a 71-byte input. Totals from 9 to 73 bytes
    // pass, the last row being the longest. Only the encoding is judged: an R of 32 ff bytes is
    // accepted although it exceeds the order.
    const Case cases[] = {
        {"30440220" + r + "0220" + s + "01", true},
        {"3006020101020101"
         "01",
         true},                     // the 9-byte minimum
        {"30060201010201", false},  // 7 bytes
        {"300602010102010101"
         "",
         true},
        {"3005020101020101", false},  // 8 bytes
        {"3045022100" + std::string(64, 'f') + "0220" + s + "01", true},
        {"30460221" + std::string("00") + r + "0220" + s + "01", false},  // superfluous zero
        {"30450220" + r + "022100" + s + "01", false},
        {"3044022080" + r.substr(2) + "0220" + s + "01", false},  // negative R
        {"30440220" + r + "022080" + s.substr(2) + "01", false},  // negative S
        {"30450220" + r + "0220" + s + "01", false},              // total length is not L - 3
        {"30430220" + r + "0220" + s + "01", false},
        {"31440220" + r + "0220" + s + "01", false},
        {"30440320" + r + "0220" + s + "01", false},
        {"30440220" + r + "0320" + s + "01", false},
        {"30440221" + r + "0220" + s + "01", false},  // lenR runs past S
        {"30440220" + r + "0221" + s + "01", false},
        {"3024020002"
         "20" +
             s + "01",
         false},                                                               // empty R
        {"30240220" + r + "020001", false},                                    // empty S
        {"3047022100" + r + "022100" + std::string(64, 'f') + "0001", false},  // 74 bytes
        {"3046022100" + r + "022100" + std::string(62, 'f') + "00" + "01", false},
        {"3046022100" + std::string(64, 'f') + "022100" + std::string(64, 'e') + "01", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(IsValidDerSignatureEncoding(FromHex(c.hex)), c.valid);
    }
}

std::vector<std::string> SplitCsv(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields no field after a final comma, so "a,b," would give two fields instead of
    // three. An empty line gives no fields at all.
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
}

TEST(XOnlyKey, PublishedSchnorrVectors) {
    std::istringstream csv(testlib::ReadVectorFile("bip340-test-vectors.csv"));
    std::string line;
    std::getline(csv, line);  // header
    int checked = 0;
    while (std::getline(csv, line)) {
        // With CRLF line ends the '\r' would stick to the last field and could spoil the
        // comparison with "TRUE".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> f = SplitCsv(line);
        // Fields up to index 6 are read below. A comma inside a later column is split too, but
        // only adds fields past that point. A blank line has no fields and fails here.
        ASSERT_GE(f.size(), 7u) << line;
        // Our interface signs and verifies 32-byte messages only.
        if (f[4].size() != 64) continue;
        SCOPED_TRACE("vector " + f[0]);
        const XOnlyKey key(FromHex(f[2]));
        // Columns used are the key (2), message (4), signature (5) and expected verdict (6).
        EXPECT_EQ(key.VerifySchnorr(FromHex(f[5]), HashFromHex(f[4])), f[6] == "TRUE");
        ++checked;
    }
    // Without this the test would pass when the file is empty or every row is skipped.
    EXPECT_GT(checked, 0);
}

TEST(XOnlyKey, TapTweakAgainstPublishedOutputs) {
    UniValue root;
    ASSERT_TRUE(root.read(testlib::ReadVectorFile("bip341-wallet-test-vectors.json")));
    const UniValue& cases = root["scriptPubKey"];
    ASSERT_TRUE(cases.isArray());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The output key is the internal point plus tweak times G. An x-only key drops y, so the
        // parity flag has to say which of the two points with that x was meant.
        const XOnlyKey internal(FromHex(cases[i]["given"]["internalPubkey"].get_str()));
        const uint256 tweak = HashFromHex(cases[i]["intermediary"]["tweak"].get_str());
        const XOnlyKey output(FromHex(cases[i]["intermediary"]["tweakedPubkey"].get_str()));
        // Exactly one parity matches.
        EXPECT_NE(output.CheckTapTweak(internal, tweak, false),
                  output.CheckTapTweak(internal, tweak, true));
        uint256 other = tweak;
        // Another tweak leads to another x, so neither parity may match.
        other.data()[31] ^= 1;
        EXPECT_FALSE(output.CheckTapTweak(internal, other, false));
        EXPECT_FALSE(output.CheckTapTweak(internal, other, true));
        EXPECT_FALSE(internal.CheckTapTweak(output, tweak, false) &&
                     internal.CheckTapTweak(output, tweak, true));
    }
    // An internal key that is not on the curve.
    const XOnlyKey off(FromHex(std::string(63, '0') + "5"));
    const XOnlyKey any(FromHex(G_COMPRESSED.substr(2)));
    // The internal key has no point to add the tweak to, so the check must fail for both parities.
    EXPECT_FALSE(any.CheckTapTweak(off, uint256(), false));
    EXPECT_FALSE(any.CheckTapTweak(off, uint256(), true));
}

TEST(XOnlyKeyDeathTest, SizesAreFixed) {
    // A wrong size aborts the process instead of returning false, so callers must check lengths
    // first. The second argument is a regular expression matched against the assertion's text,
    // hence the escaped parentheses: rewording the assertion breaks this test.
    EXPECT_DEATH(XOnlyKey(FromHex("02")), "bytes.size\\(\\) == 32");
    const XOnlyKey key(FromHex(G_COMPRESSED.substr(2)));
    EXPECT_DEATH((void)key.VerifySchnorr(FromHex("00"), uint256()), "sigbytes.size\\(\\) == 64");
}

}  // namespace
