/*
 * Pins down the stored form of transaction outputs: amounts packed into small integers, common
 * output scripts cut to a type byte plus payload, and other scripts kept raw behind a shifted
 * length. The tests go from the amount codec to scripts and then to the complete output field.
 * Expected bytes are mostly literal hex, so a format change fails here even when writer and reader
 * still agree with each other.
 */
#include <compressor.h>
#include <gtest/gtest.h>
#include <primitives/tx_test_util.h>

#include <optional>
#include <string>

using namespace txtest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// The secp256k1 generator: a valid point with even Y.
const std::string G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G_Y = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// -G: the same X with odd Y.
const std::string NEG_G_Y = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
// 2G: a valid point whose Y does not belong to G's X.
const std::string G2_Y = "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a";
// No point has X = 0.
const std::string NO_POINT_X(64, '0');

CScript ScriptHex(const std::string& hex) { return ScriptOf(FromHex(hex)); }

}  // namespace

TEST(Compressor, AmountsPackAndUnpack) {
    struct Case {
        uint64_t amount;
        uint64_t packed;
    };
    // The packed values fit this rule: strip up to nine trailing zeros (e); below nine, split off
    // the last digit d and take 1 + (n * 9 + d - 1) * 10 + e; at nine, take 1 + (n - 1) * 10 + 9.
    // So 123456789 gives 1 + (12345678 * 9 + 8) * 10 = 1111111101, and 5000000000 gives 1 + 4 * 10
    // + 9 = 50.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {9, 81},
        {10, 2},
        {100000000, 9},
        {1000000000, 10},
        {5000000000, 50},
        {10000000000, 100},
        {50 * 100000000ULL, 50},
        {21000000ULL * 100000000ULL, 0x1406f40},
        {123456789, 1111111101},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackAmount(c.amount), c.packed) << c.amount;
        EXPECT_EQ(UnpackAmount(c.packed), c.amount) << c.packed;
    }
    // Every amount comes back, and every non-zero amount packs to at least 1.
    for (uint64_t n : {uint64_t{7}, uint64_t{12345}, uint64_t{1000001}, uint64_t{8400000000000000},
                       uint64_t{8399999999999999}, uint64_t{999999999999}}) {
        EXPECT_GE(PackAmount(n), 1u);
        EXPECT_EQ(UnpackAmount(PackAmount(n)), n) << n;
    }
    // The other direction: no two packed values in this range may unpack to the same amount, or
    // repacking would miss one.
    for (uint64_t x = 0; x < 100000; ++x) {
        ASSERT_EQ(PackAmount(UnpackAmount(x)), x) << x;
    }
}

TEST(Compressor, ScriptsPackIntoSpecialFormsOrStayRaw) {
    const std::string h20 = "00112233445566778899aabbccddeeff00112233";
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> packed;  // nullopt: stored raw
    };
    // For uncompressed keys the type carries the parity of Y: G_Y ends in b8, even, so 04; NEG_G_Y
    // ends in 77, odd, so 05. Y is not stored and has to follow from X, so a key off the curve
    // stays raw. Hybrid keys stay raw too, as their 06 or 07 prefix would be lost.
    const Case cases[] = {
        {"key hash", "76a914" + h20 + "88ac", "00" + h20},
        {"key hash, wrong last byte", "76a914" + h20 + "88ad", std::nullopt},
        {"key hash, wrong push", "76a915" + h20 + "88ac", std::nullopt},
        {"script hash", "a914" + h20 + "87", "01" + h20},
        {"script hash, one byte longer", "a914" + h20 + "8700", std::nullopt},
        {"compressed key 02", "2102" + G_X + "ac", "02" + G_X},
        {"compressed key 03", "2103" + G_X + "ac", "03" + G_X},
        // Compressed keys are not checked against the curve.
        {"compressed key off the curve", "2102" + NO_POINT_X + "ac", "02" + NO_POINT_X},
        {"uncompressed key, even Y", "4104" + G_X + G_Y + "ac", "04" + G_X},
        {"uncompressed key, odd Y", "4104" + G_X + NEG_G_Y + "ac", "05" + G_X},
        {"uncompressed key off the curve", "4104" + G_X + G2_Y + "ac", std::nullopt},
        {"hybrid key 06", "4106" + G_X + G_Y + "ac", std::nullopt},
        {"hybrid key 07", "4107" + G_X + G_Y + "ac", std::nullopt},
        {"empty", "", std::nullopt},
        {"op_return", "6a04deadbeef", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CScript script = ScriptHex(c.script);
        // A marker: PackScript must leave it alone on failure and replace it, not append to it, on
        // success.
        Bytes out = {0xee};
        const bool packed = PackScript(script, out);
        EXPECT_EQ(packed, c.packed.has_value());
        const Bytes field = ToBytes(AsCompressedScript(script));
        if (c.packed) {
            EXPECT_EQ(ToHex(out), *c.packed);
            EXPECT_EQ(field, out);
            CScript rebuilt;
            EXPECT_TRUE(ExpandCompressedScript(rebuilt, out[0],
                                               std::span<const unsigned char>(out).subspan(1)));
            EXPECT_EQ(ToHex(rebuilt), c.script);
        } else {
            EXPECT_EQ(out, Bytes{0xee});
            // VarInt(length + 6), then the bytes.
            Bytes expected;
            CDataStream s(SERIALIZE_TYPE_DISK, VERSION);
            // Values 0 to 5 name the special forms, so raw lengths are shifted by 6: the empty
            // script is stored as 06.
            PutVarInt(s, static_cast<uint32_t>(script.size() + 6));
            expected.assign(s.begin(), s.end());
            expected.insert(expected.end(), script.begin(), script.end());
            EXPECT_EQ(ToHex(field), ToHex(expected));
        }
        CDataStream s = StreamOf(field);
        // Starts non-empty, so the read has to replace old content, even with an empty script.
        CScript back = ScriptHex("51");
        s >> AsCompressedScript(back);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(ToHex(back), c.script);
    }
    // 25 bytes + 6 = 31 = 0x1f, which fits one VarInt byte.
    const CScript near_key_hash = ScriptHex("76a914" + h20 + "88ad");
    EXPECT_EQ(ToHex(ToBytes(AsCompressedScript(near_key_hash))).substr(0, 2), "1f");
}

TEST(Compressor, ExpandRefusesUnknownTypesAndMissingPoints) {
    const Bytes x0 = FromHex(NO_POINT_X);
    CScript script = ScriptHex("51");
    EXPECT_FALSE(ExpandCompressedScript(script, 4, x0));
    EXPECT_FALSE(ExpandCompressedScript(script, 5, x0));
    EXPECT_FALSE(ExpandCompressedScript(script, 6, x0));
    EXPECT_EQ(ToHex(script), "51");
    EXPECT_EQ(CompressedScriptSpecialSize(0), 20u);
    EXPECT_EQ(CompressedScriptSpecialSize(1), 20u);
    EXPECT_EQ(CompressedScriptSpecialSize(2), 32u);
    EXPECT_EQ(CompressedScriptSpecialSize(5), 32u);
    EXPECT_EQ(CompressedScriptSpecialSize(6), 0u);

    // A stored type 4 without a point reads as the empty script.
    CDataStream s = StreamOf(Concat({FromHex("04"), x0}));
    // The 32 payload bytes are consumed all the same, which keeps the stream aligned for what
    // follows.
    s >> AsCompressedScript(script);
    EXPECT_TRUE(script.empty());
    EXPECT_TRUE(s.empty());
}

TEST(Compressor, OversizedRawScriptReadsAsOpReturn) {
    // The limit of 10000 is inclusive. Above it the body is skipped and the script becomes the
    // single byte 6a; the skip must cover exactly the stored length, or later fields would be
    // misread.
    for (uint32_t length : {10000u, 10001u, 20000u}) {
        SCOPED_TRACE(length);
        CDataStream s(SERIALIZE_TYPE_DISK, VERSION);
        PutVarInt(s, length + 6);
        const Bytes body(length, 0x61);
        s.write(body.data(), body.size());
        s.write("\x7f", 1);  // a trailing byte that must stay unread
        CScript script;
        s >> AsCompressedScript(script);
        ASSERT_EQ(s.size(), 1u);
        if (length <= 10000) {
            EXPECT_EQ(script.size(), length);
        } else {
            EXPECT_EQ(ToHex(script), "6a");
        }
    }
}

TEST(Compressor, CompressedOutputField) {
    // 5000000000 packs to 50, which is 0x32; the script hash form is 01 plus the 20 hash bytes.
    const CTxOut out(5000000000, ScriptHex("a914" + std::string(40, '9') + "87"));
    const Bytes bytes = ToBytes(AsCompressedTxOut(out));
    EXPECT_EQ(ToHex(bytes),
              "32"
              "01" +
                  std::string(40, '9'));
    CDataStream s = StreamOf(bytes);
    CTxOut back;
    s >> AsCompressedTxOut(back);
    EXPECT_EQ(back, out);

    // One byte short leaves 19 of the 20 hash bytes, so the read has to throw.
    const CDataStream truncated_src = StreamOf(Bytes(bytes.begin(), bytes.end() - 1));
    CDataStream truncated = truncated_src;
    try {
        truncated >> AsCompressedTxOut(back);
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "CDataStream::read(): end of data");
    }
}
