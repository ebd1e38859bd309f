/*
 * Checks compact block filters from the bottom up: single bits, Golomb-Rice codes, Golomb-coded
 * sets, the basic filter of a block, and the names of filter types. Element scripts go into an
 * unordered set, are mapped to numbers below F = N * M, sorted, and written after the count N as
 * Golomb-Rice coded deltas. The tests compare those bytes with literal hex or published vectors,
 * then decode them and ask for membership. A filter can report false positives, so an expected
 * miss on a filled filter holds for the fixed keys and elements of that test. Small helpers turn
 * hex, byte lists and block shapes into the types the filter code takes.
 */
#include <blockfilter.h>
#include <crypto/common.h>
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <primitives/block.h>
#include <primitives/tx_test_util.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <univalue.h>
#include <validation.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;
using Bytes = std::vector<unsigned char>;

// P is the number of remainder bits in each code and M scales the range to F = N * M, so an
// element outside the set matches by chance about once in M queries. The literal hex below depends
// on both values.
constexpr uint8_t BASIC_P = 19;
constexpr uint32_t BASIC_M = 784931;

uint256 DisplayHash(const std::string& hex) {
    uint256 h;
    h.AssignHexString(hex);
    return h;
}

// Takes the bytes as the raw script, adding no push opcode, so a test can state an exact script,
// even an empty one.
CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

// The bytes that a BitWriter leaves after the writes and a flush.
Bytes WrittenBits(const std::vector<std::pair<uint64_t, int>>& writes) {
    Bytes out;
    PositionedVectorWriter stream(SERIALIZE_TYPE_NETWORK, 0, out, 0);
    BitWriter<PositionedVectorWriter> writer(stream);
    for (const auto& [value, nbits] : writes) writer.Write(value, nbits);
    // Bits short of a whole byte stay in the writer until this flush pads them with zeros, so it
    // has to run before the bytes are returned.
    writer.Flush();
    return out;
}

// Duplicates collapse on insertion, so the set can be smaller than the list.
GolombFilter::ElementSet SetOf(const std::vector<Bytes>& elements) {
    GolombFilter::ElementSet set;
    for (const Bytes& e : elements) set.insert(e);
    return set;
}

// Two element sets hash under different random keys, so they compare as
// ordered sets.
std::set<Bytes> Ordered(const GolombFilter::ElementSet& elements) {
    return std::set<Bytes>(elements.begin(), elements.end());
}

// ---------------------------------------------------------------------------
// Bit order and Golomb-Rice codes

TEST(BitCoder, BitsFillBytesFromTheTopMostSignificantFirst) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, int>> writes;
        const char* hex;
    };
    // Traced for "runs across a byte": 1, then 01, then ten ones make 1011 1111 1111 1, and three
    // padding zeros give bf f8. For "only the low bits count", 0xf5 ends in 101, and five zeros
    // complete 1010 0000, which is a0.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"zero bits write nothing", {{0xff, 0}}, ""},
        {"one bit pads the byte with zeros", {{1, 1}}, "80"},
        {"only the low bits count", {{0xf5, 3}, {0, 5}}, "a0"},
        {"runs across a byte", {{1, 1}, {1, 2}, {0x3ff, 10}}, "bff8"},
        {"whole 64 bits after 4", {{0xa, 4}, {0x0123456789abcdefULL, 64}}, "a0123456789abcdef0"},
        {"bytes land whole", {{0x12, 8}, {0x3456, 16}}, "123456"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToHex(WrittenBits(c.writes)), c.hex) << c.name;

        // Reading the same widths back gives the same values.
        const Bytes bytes = WrittenBits(c.writes);
        VectorReader stream(SERIALIZE_TYPE_NETWORK, 0, bytes);
        BitReader<VectorReader> reader(stream);
        for (const auto& [value, nbits] : c.writes) {
            // Shifting a 64-bit value by 64 is undefined, so the full width gets its own mask. A
            // width of 0 gives mask 0, and the read must return 0 even where no byte was written.
            const uint64_t mask = nbits == 64 ? ~0ULL : (1ULL << nbits) - 1;
            EXPECT_EQ(reader.Read(nbits), value & mask) << c.name;
        }
    }
}

// The widths 1, 0, 3, 64 and 4 use up exactly the 72 bits of the nine bytes. The leading a is
// 1010, which splits into 1 and 010, so the 64-bit read starts in the middle of a byte and touches
// nine of them. One more bit must then fail in the stream.
TEST(BitCoder, ReadsAcrossBytesInAnyWidths) {
    const Bytes bytes = FromHex("a0123456789abcdef0");
    VectorReader stream(SERIALIZE_TYPE_NETWORK, 0, bytes);
    BitReader<VectorReader> reader(stream);
    EXPECT_EQ(reader.Read(1), 1u);
    EXPECT_EQ(reader.Read(0), 0u);
    EXPECT_EQ(reader.Read(3), 0x2u);
    EXPECT_EQ(reader.Read(64), 0x0123456789abcdefULL);
    EXPECT_EQ(reader.Read(4), 0u);
    EXPECT_EQ(testlib::FailureOf([&] { (void)reader.Read(1); }),
              "VectorReader::read(): end of data");
}

TEST(BitCoder, BitCountsOutsideZeroToSixtyFourAreRefused) {
    Bytes out;
    PositionedVectorWriter ostream(SERIALIZE_TYPE_NETWORK, 0, out, 0);
    BitWriter<PositionedVectorWriter> writer(ostream);
    // These 128 bits are more than a 65-bit read would need, so that refusal can't come from
    // running out of data. At 200 bits the data would be too short, and the expected message shows
    // that the width is checked first.
    const Bytes bytes(16, 0xff);
    VectorReader istream(SERIALIZE_TYPE_NETWORK, 0, bytes);
    BitReader<VectorReader> reader(istream);
    for (const int nbits : {-1, 65, 200}) {
        EXPECT_EQ(testlib::WhatOf<std::out_of_range>([&] { writer.Write(0, nbits); }),
                  "nbits must be between 0 and 64")
            << nbits;
        EXPECT_EQ(testlib::WhatOf<std::out_of_range>([&] { (void)reader.Read(nbits); }),
                  "nbits must be between 0 and 64")
            << nbits;
    }
    // A P above 64 fails in the coder too.
    EXPECT_THROW(GolombRiceWrite(writer, 65, 1), std::out_of_range);
}

TEST(GolombRice, KnownCodesAndRoundTrip) {
    struct Case {
        uint8_t P;
        uint64_t value;
        const char* hex;
    };
    // A code is the quotient value >> P as that many one-bits, a zero bit, then the low P bits of
    // the value. For P = 19 and 2^19 + 3 the quotient is 1: 10, then 19 bits holding 3, then three
    // padding zeros, which is 800018. For P = 1 and 3, quotient 1 and remainder 1 give 101, padded
    // to a0.
    const Case cases[] = {
        {BASIC_P, 0, "000000"},
        {BASIC_P, 1, "000010"},
        {BASIC_P, (1ULL << 19) + 3, "800018"},
        // A quotient of 70: a run of 64 one-bits, a run of 6, the zero bit
        // and the 19 remainder bits.
        {BASIC_P, (70ULL << 19) + 5, "fffffffffffffffffc000140"},
        // No remainder bits: the value in unary.
        {0, 5, "f8"},
        {1, 3, "a0"},
        // All 64 bits are remainder: no quotient at all.
        {64, ~0ULL, "7fffffffffffffff80"},
    };
    for (const Case& c : cases) {
        Bytes out;
        PositionedVectorWriter ostream(SERIALIZE_TYPE_NETWORK, 0, out, 0);
        BitWriter<PositionedVectorWriter> writer(ostream);
        GolombRiceWrite(writer, c.P, c.value);
        writer.Flush();
        EXPECT_EQ(ToHex(out), c.hex) << c.value;

        VectorReader istream(SERIALIZE_TYPE_NETWORK, 0, out);
        BitReader<VectorReader> reader(istream);
        EXPECT_EQ(GolombRiceRead(reader, c.P), c.value) << c.hex;
        // The reader must have taken every byte of the code, the padded last one included, and no
        // more than that.
        EXPECT_TRUE(istream.empty()) << c.hex;
    }
}

// ---------------------------------------------------------------------------
// Golomb-coded sets

TEST(GolombFilter, EmptySet) {
    const GolombFilterParams params(0x0102030405060708ULL, 0x1112131415161718ULL, BASIC_P, BASIC_M);
    const GolombFilter from_params(params);
    const GolombFilter from_set(params, GolombFilter::ElementSet());
    const GolombFilter decoded(params, Bytes{0x00});
    // No elements, an empty set and the single count byte 00 must all lead to the same filter.
    for (const GolombFilter* filter : {&from_params, &from_set, &decoded}) {
        EXPECT_EQ(filter->Encoded(), Bytes{0x00});
        EXPECT_EQ(filter->ElementCount(), 0u);
        EXPECT_FALSE(filter->Contains(Bytes{}));
        EXPECT_FALSE(filter->Contains(Bytes{0x51}));
        EXPECT_FALSE(filter->ContainsAny(SetOf({{0x51}, {0x52}})));
        // F is 0, so every element maps to 0.
        EXPECT_EQ(filter->ElementToRange(Bytes{0x51}), 0u);
    }

    const CompactBlockFilter block_filter(BlockFilterType::Basic, uint256(), Bytes{0x00});
    EXPECT_EQ(ToHex(block_filter.FilterHash()),
              "1406e05881e299367766d313e26c05564ec91bf721d31726bd6e46e60689539a");
    // The filter hash is the double SHA-256 of the encoded bytes alone, count included; the block
    // hash isn't part of it.
    EXPECT_EQ(block_filter.FilterHash(), txtest::Sha256d(Bytes{0x00}));
    EXPECT_EQ(ToHex(block_filter.ChainHeader(uint256())),
              "a80ba8d54948ed417954508791bcf9321bcda26c160b77ab695258281c0d3e75");
}

TEST(GolombFilter, OneElementUnderTheZeroKey) {
    const GolombFilterParams params(0, 0, BASIC_P, BASIC_M);
    const GolombFilter filter(params, SetOf({{0x51}}));
    // The count 01 comes first. Of 08e2c0 the first bit is the zero that ends an empty quotient,
    // the next 19 bits hold 0x08e2c = 36396, and the last four bits are padding.
    EXPECT_EQ(ToHex(filter.Encoded()), "0108e2c0");
    EXPECT_EQ(filter.ElementCount(), 1u);
    EXPECT_TRUE(filter.Contains(Bytes{0x51}));
    EXPECT_FALSE(filter.Contains(Bytes{0x52}));

    // The same bytes as the basic filter of a block whose hash is zero; the
    // padding bits of the last byte are not examined.
    for (const char* hex : {"0108e2c0", "0108e2cf"}) {
        const CompactBlockFilter decoded(BlockFilterType::Basic, uint256(), FromHex(hex));
        EXPECT_EQ(decoded.Filter().ElementCount(), 1u) << hex;
        EXPECT_TRUE(decoded.Filter().Contains(Bytes{0x51})) << hex;
        EXPECT_EQ(decoded.Filter().Params().P, BASIC_P);
        EXPECT_EQ(decoded.Filter().Params().M, BASIC_M);
    }
}

TEST(GolombFilter, ElementsWithOneRangeValueAreBothKept) {
    // With M = 1 a set of two has F = 2: find two elements that map alike.
    const GolombFilterParams params(7, 9, BASIC_P, 1);
    const Bytes first{0x00};
    Bytes second;
    uint64_t shared = 0;
    // The search stops at the first one-byte element that shares a range value with the first
    // element. With only the values 0 and 1 to land on, a match is likely early, and the assertion
    // after the loop guards against none.
    for (int b = 1; b < 256 && second.empty(); ++b) {
        const Bytes candidate{static_cast<unsigned char>(b)};
        // The range depends on the number of elements in the filter, so each candidate needs a
        // filter of exactly two elements to be mapped as it will be in the final one.
        const GolombFilter pair(params, SetOf({first, candidate}));
        if (pair.ElementToRange(first) == pair.ElementToRange(candidate)) {
            second = candidate;
            shared = pair.ElementToRange(first);
        }
    }
    ASSERT_FALSE(second.empty());

    const GolombFilter filter(params, SetOf({first, second}));
    EXPECT_EQ(filter.ElementCount(), 2u);
    // N, then the shared value and a zero delta, 20 bits each.
    EXPECT_EQ(ToHex(filter.Encoded()), shared == 0 ? "020000000000" : "020000100000");
    EXPECT_TRUE(filter.Contains(first));
    EXPECT_TRUE(filter.Contains(second));
    EXPECT_EQ(GolombFilter(params, filter.Encoded()).ElementCount(), 2u);
}

TEST(GolombFilter, DecodingRefusesMalformedBytes) {
    const GolombFilterParams params(0, 0, BASIC_P, BASIC_M);
    struct Case {
        const char* hex;
        const char* error;
    };
    // The count is read and checked first, then N codes, then the end of the bytes. In 0108e2 only
    // 16 of the 20 bits are there; in 0208e2c0 the first code takes 20 bits and leaves four for
    // the second. The counts fd0100 and feffff0000 hold 1 and 65535, which fit shorter forms.
    // fe01000002 is 0x02000001, one above the size limit, and the ff form holds 2^32.
    const Case cases[] = {
        {"", "VectorReader::read(): end of data"},
        {"01", "VectorReader::read(): end of data"},
        {"0108e2", "VectorReader::read(): end of data"},
        {"02"
         "08e2c0",
         "VectorReader::read(): end of data"},
        {"0000", "encoded_filter contains excess data"},
        {"0108e2c000", "encoded_filter contains excess data"},
        {"fd0100", "non-canonical ReadCompactSize()"},
        {"feffff0000", "non-canonical ReadCompactSize()"},
        {"fe01000002", "ReadCompactSize(): size too large"},
        {"ff0000000001000000", "ReadCompactSize(): size too large"},
        // Endless one-bits run into the end of the bytes.
        {"01ffffffffffffffffffff", "VectorReader::read(): end of data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testlib::FailureOf([&] { (void)GolombFilter(params, FromHex(c.hex)); }), c.error)
            << c.hex;
        // The block filter decodes in its constructor, so the same errors must come through it
        // unchanged.
        EXPECT_EQ(testlib::FailureOf([&] {
                      (void)CompactBlockFilter(BlockFilterType::Basic, uint256(), FromHex(c.hex));
                  }),
                  c.error)
            << c.hex;
    }
}

TEST(GolombFilter, RoundTripsAndContainsWhatWasInserted) {
    const GolombFilterParams params(0x5a5a5a5a5a5a5a5aULL, 0x0123456789abcdefULL, BASIC_P, BASIC_M);
    GolombFilter::ElementSet elements;
    // The two low bytes of i keep all 300 elements distinct: 0 gives 00 00 and 256 gives 00 01.
    // With one byte, values from 256 on would repeat earlier ones and the count would fall short.
    for (int i = 0; i < 300; ++i) {
        elements.insert(
            Bytes{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0x76, 0xa9});
    }
    const GolombFilter filter(params, elements);
    // 300 is above 252, so this count also takes the three-byte form, fd 2c 01, through encoding
    // and decoding.
    EXPECT_EQ(filter.ElementCount(), 300u);
    const GolombFilter decoded(params, filter.Encoded());
    EXPECT_EQ(decoded.ElementCount(), 300u);
    EXPECT_EQ(decoded.Encoded(), filter.Encoded());
    for (const Bytes& e : elements) EXPECT_TRUE(decoded.Contains(e));
    // Above the inserted values' range and below it.
    EXPECT_FALSE(decoded.Contains(Bytes{0xff, 0xff, 0xff}));
    EXPECT_FALSE(decoded.Contains(Bytes{}));
}

TEST(GolombFilter, ContainsAnyMatchesContainsOfEachElement) {
    const GolombFilterParams basic(11, 13, BASIC_P, BASIC_M);
    const GolombFilter filter(basic, SetOf({{0x01}, {0x02}, {0x03}, {0x04, 0x05}}));
    const GolombFilter::ElementSet outside = SetOf({{0x10}, {0x11}, {0x12}, {0x13, 0x14}, {}});
    GolombFilter::ElementSet mixed = outside;
    mixed.insert(Bytes{0x04, 0x05});

    // An empty query matches nothing, even on a filled filter.
    EXPECT_FALSE(filter.ContainsAny(GolombFilter::ElementSet()));
    EXPECT_FALSE(filter.ContainsAny(outside));
    EXPECT_TRUE(filter.ContainsAny(mixed));
    EXPECT_TRUE(filter.ContainsAny(SetOf({{0x01}})));

    // Under a tiny M half the range is taken, so hits and misses mix: the
    // merge must agree with one Contains per element on every query set.
    const GolombFilterParams dense(3, 5, 2, 2);
    // 64 elements with M = 2 give F = 128, of which at most 64 values are taken.
    GolombFilter::ElementSet inserted;
    for (int i = 0; i < 64; ++i) inserted.insert(Bytes{static_cast<unsigned char>(i), 0xee});
    const GolombFilter crowded(dense, inserted);
    int hits = 0;
    // Each query has one to four elements: start 0 has one, start 7 has four. They are three bytes
    // long and the inserted ones two, so a hit is always a collision of range values, never a true
    // member.
    for (int start = 0; start < 200; ++start) {
        GolombFilter::ElementSet query;
        bool any = false;
        for (int j = 0; j < start % 4 + 1; ++j) {
            const Bytes e{static_cast<unsigned char>(start), static_cast<unsigned char>(j), 0x01};
            // Contains is skipped once a hit is known, but the insertion below still runs, so the
            // query is complete for ContainsAny.
            any = any || crowded.Contains(e);
            query.insert(e);
        }
        EXPECT_EQ(crowded.ContainsAny(query), any) << start;
        hits += any;
    }
    // Both outcomes occurred, so the comparison meant something.
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 200);
}

TEST(GolombFilter, SortedRangeValuesAscendWithinTheRange) {
    const GolombFilterParams params(1, 2, BASIC_P, BASIC_M);
    const GolombFilter::ElementSet elements = SetOf({{0xaa}, {0xbb}, {0xcc}, {0xdd}, {0xee}});
    const GolombFilter filter(params, elements);
    const std::vector<uint64_t> values = filter.SortedRangeValues(elements);
    ASSERT_EQ(values.size(), 5u);
    for (size_t i = 0; i < values.size(); ++i) {
        // N * M is 5 * 784931 = 3924655, and the range excludes it.
        EXPECT_LT(values[i], 5ULL * BASIC_M);
        if (i > 0) {
            // Equal neighbours are allowed, because two elements may map to one value.
            EXPECT_LE(values[i - 1], values[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Block filters

struct BlockShape {
    std::vector<std::vector<Bytes>> outputs;  // per transaction, the first a coinbase
    bool integrating = false;                 // the last transaction is the HogEx one
    bool extension_block = false;
};

// Turns a shape into a block, one transaction for each list of outputs. The header gets the same
// few constants whatever the shape, and no Merkle root is set, so all these blocks have one hash
// and therefore one filter key.
CBlock BlockOf(const BlockShape& shape) {
    CBlock block;
    block.nVersion = 0x20000000;
    block.nBits = 0x207fffff;
    block.nTime = 1600000000;
    for (size_t i = 0; i < shape.outputs.size(); ++i) {
        CMutableTransaction tx;
        // The first transaction gets a null outpoint, which marks it as the coinbase. The others
        // each spend output 0 of a hash made from their index, so no two share an input.
        if (i == 0) {
            tx.vin.emplace_back(COutPoint(), ScriptOf({0x01, 0x01}));
        } else {
            tx.vin.emplace_back(COutPoint(txtest::HashFromByte(static_cast<uint8_t>(i)), 0));
        }
        for (const Bytes& script : shape.outputs[i]) tx.vout.emplace_back(1000, ScriptOf(script));
        tx.m_isHogEx = shape.integrating && i + 1 == shape.outputs.size();
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    if (shape.extension_block) block.mweb_block = txtest::MwBlock();
    return block;
}

// Keeps the grouping by transaction; an empty inner list stands for a transaction whose spent
// scripts are none.
BlockSpentScripts SpentOf(const std::vector<std::vector<Bytes>>& spent) {
    BlockSpentScripts out;
    for (const auto& tx : spent) {
        out.emplace_back();
        for (const Bytes& script : tx) out.back().push_back(ScriptOf(script));
    }
    return out;
}

TEST(BasicBlockFilter, ElementRules) {
    const Bytes p2pkh = FromHex("76a914000102030405060708090a0b0c0d0e0f1011121388ac");
    const Bytes p2wpkh = FromHex("0014ffeeddccbbaa99887766554433221100ffeeddcc");
    const Bytes op_return = FromHex("6a0401020304");
    // 58 is OP_8 and 20 pushes the 32 bytes that the 64 hex digits make, so this is a 34-byte
    // witness program of version 8.
    const Bytes hogex_out = FromHex("5820" + std::string(64, 'a'));
    struct Case {
        const char* name;
        BlockShape shape;
        std::vector<std::vector<Bytes>> spent;
        std::vector<Bytes> expected;
    };
    // Empty scripts are left out on both sides, but OP_RETURN scripts only as outputs: spent ones
    // count. Repeats merge, so in the case of scripts created and spent in one block, three
    // outputs and two spent scripts give two elements.
    const Case cases[] = {
        {"only empty and OP_RETURN outputs, nothing spent: the empty filter",
         {{{{}, op_return}, {Bytes{0x6a}}}},
         {},
         {}},
        {"OP_RETURN and empty outputs out, others in",
         {{{p2pkh, {}}, {op_return, p2wpkh}}},
         {{}},
         {p2pkh, p2wpkh}},
        {"a spent OP_RETURN script in, a spent empty one out",
         {{{p2pkh}, {p2wpkh}}},
         {{op_return, {}}},
         {p2pkh, p2wpkh, op_return}},
        {"a script created and spent in one block is one element",
         {{{p2pkh}, {p2wpkh}, {p2wpkh}}},
         {{p2pkh}, {p2wpkh}},
         {p2pkh, p2wpkh}},
        {"spent lists of several transactions all count",
         {{{p2pkh}, {}, {}}},
         {{Bytes{0x51}}, {Bytes{0x52}, Bytes{0x53}}},
         {p2pkh, {0x51}, {0x52}, {0x53}}},
        {"the integrating transaction counts like any other",
         {{{p2pkh}, {p2wpkh}, {hogex_out}}, true, true},
         {{{0x51}}, {{0x52}}},
         {p2pkh, p2wpkh, hogex_out, {0x51}, {0x52}}},
        {"the integrating transaction's OP_RETURN output is out too",
         {{{p2pkh}, {hogex_out, op_return}}, true, true},
         {{}},
         {p2pkh, hogex_out}},
    };
    for (const Case& c : cases) {
        const CBlock block = BlockOf(c.shape);
        const BlockSpentScripts spent = SpentOf(c.spent);
        EXPECT_EQ(Ordered(CollectBasicElements(block, spent)),
                  std::set<Bytes>(c.expected.begin(), c.expected.end()))
            << c.name;

        const CompactBlockFilter filter(BlockFilterType::Basic, block, spent);
        EXPECT_EQ(filter.GetFilterType(), BlockFilterType::Basic);
        EXPECT_EQ(filter.BlockHash(), block.GetHash()) << c.name;
        // The expected list must name each element once, since its length is compared with N.
        EXPECT_EQ(filter.Filter().ElementCount(), c.expected.size()) << c.name;
        for (const Bytes& e : c.expected) EXPECT_TRUE(filter.Filter().Contains(e)) << c.name;
        if (c.expected.empty()) {
            EXPECT_EQ(filter.EncodedFilter(), Bytes{0x00}) << c.name;
        }

        // The key is the block hash's first 16 bytes, little-endian.
        const uint256 hash = block.GetHash();
        EXPECT_EQ(filter.Filter().Params().k0, ReadLE64(hash.begin()));
        EXPECT_EQ(filter.Filter().Params().k1, ReadLE64(hash.begin() + 8));

        // The stored form reads back to the same filter.
        const CompactBlockFilter back(BlockFilterType::Basic, hash, filter.EncodedFilter());
        // The filter hash covers the encoded bytes, so equal hashes mean that decoding kept them
        // as they were.
        EXPECT_EQ(back.FilterHash(), filter.FilterHash()) << c.name;
    }
}

TEST(BasicBlockFilter, ExtensionBlockAddsNothing) {
    const Bytes p2pkh = FromHex("76a914000102030405060708090a0b0c0d0e0f1011121388ac");
    BlockShape shape{
        {{p2pkh}, {Bytes{0x51}}, {FromHex("5820" + std::string(64, 'b'))}}, true, true};
    const CBlock with = BlockOf(shape);
    shape.extension_block = false;
    const CBlock without = BlockOf(shape);
    ASSERT_TRUE(with.mweb_block);
    // The key comes from the block hash. If the hashes differed, the encoded filters below would
    // differ too, even with equal elements, and the comparison would say nothing about the
    // extension block.
    ASSERT_EQ(with.GetHash(), without.GetHash());
    const BlockSpentScripts spent = SpentOf({{{0x52}}, {{0x53}}});
    EXPECT_EQ(CompactBlockFilter(BlockFilterType::Basic, with, spent).EncodedFilter(),
              CompactBlockFilter(BlockFilterType::Basic, without, spent).EncodedFilter());
    // Three output scripts and two spent ones, with nothing from the extension block.
    EXPECT_EQ(CompactBlockFilter(BlockFilterType::Basic, with, spent).Filter().ElementCount(), 5u);
}

TEST(BasicBlockFilter, TypesWithoutParametersAreRefused) {
    const CBlock block = BlockOf({{{Bytes{0x51}}}});
    // Both the constructor that builds from a block and the one that decodes bytes must refuse
    // these types, the second even though 00 is a well-formed empty filter.
    for (const auto type : {BlockFilterType::Unset, static_cast<BlockFilterType>(1)}) {
        EXPECT_EQ(testlib::WhatOf<std::invalid_argument>(
                      [&] { (void)CompactBlockFilter(type, block, BlockSpentScripts()); }),
                  "unknown filter_type");
        EXPECT_EQ(testlib::WhatOf<std::invalid_argument>(
                      [&] { (void)CompactBlockFilter(type, uint256(), Bytes{0x00}); }),
                  "unknown filter_type");
    }

    // A default object may carry the type Unset, which the other constructors refuse. It holds an
    // empty filter with M = 1 and P = 0 and is usable without further setup.
    const CompactBlockFilter unset;
    EXPECT_EQ(unset.GetFilterType(), BlockFilterType::Unset);
    EXPECT_TRUE(unset.BlockHash().IsNull());
    EXPECT_EQ(unset.EncodedFilter(), Bytes{0x00});
    EXPECT_EQ(unset.Filter().Params().M, 1u);
    EXPECT_EQ(unset.Filter().Params().P, 0u);
}

// The published test-network vectors: block, the scripts its inputs spent,
// the previous filter header, the filter and its header.
TEST(BasicBlockFilter, PublishedVectors) {
    UniValue rows;
    ASSERT_TRUE(rows.read(testlib::ReadVectorFile("bip158-testnet-19.json")));
    ASSERT_EQ(rows.size(), 11u);  // the column names, then ten blocks
    for (size_t i = 1; i < rows.size(); ++i) {
        // Columns by index: 0 height, 1 block hash, 2 block bytes, 3 spent scripts, 4 previous
        // filter header, 5 filter, 6 filter header, 7 notes.
        const UniValue& row = rows[i];
        const std::string notes = row[7].get_str();
        const Bytes block_bytes = FromHex(row[2].get_str());
        CDataStream s(block_bytes, SERIALIZE_TYPE_NETWORK, txtest::VERSION);
        CBlock block;
        s >> block;
        // Leftover bytes would mean that the block was parsed in a different layout from the one
        // it was written in.
        ASSERT_TRUE(s.empty()) << notes;
        ASSERT_FALSE(block.mweb_block) << notes;
        EXPECT_EQ(block.GetHash(), DisplayHash(row[1].get_str())) << notes;

        // The row lists the spent scripts of the whole block without grouping. One list is enough,
        // because the elements form a set and the grouping doesn't affect them.
        BlockSpentScripts spent(1);
        for (size_t j = 0; j < row[3].size(); ++j) {
            spent[0].push_back(ScriptOf(FromHex(row[3][j].get_str())));
        }
        const CompactBlockFilter filter(BlockFilterType::Basic, block, spent);
        EXPECT_EQ(ToHex(filter.EncodedFilter()), row[5].get_str())
            << "height " << row[0].get_int() << ": " << notes;
        // The same from an undo record of the listed scripts, as the index
        // builds it.
        BlockUndoRecord undo;
        TxUndoRecord& tx_undo = undo.m_tx_undos.emplace_back();
        for (const CScript& script : spent[0]) {
            // Only the script comes from the row. The amount and the other arguments are fixed
            // fillers, and the filter must match the published bytes regardless of them.
            tx_undo.m_spent_coins.emplace_back(CTxOut(1, script), 1, false, false);
        }
        EXPECT_EQ(ToHex(CompactBlockFilter(BlockFilterType::Basic, block, undo).EncodedFilter()),
                  row[5].get_str())
            << notes;
        // Hash columns go through DisplayHash rather than FromHex, while the filter column is
        // plain bytes in hex.
        EXPECT_EQ(filter.ChainHeader(DisplayHash(row[4].get_str())), DisplayHash(row[6].get_str()))
            << notes;

        // Decoded from the published bytes, it holds every element.
        const CompactBlockFilter decoded(BlockFilterType::Basic, block.GetHash(),
                                         FromHex(row[5].get_str()));
        for (const auto& e : CollectBasicElements(block, spent)) {
            EXPECT_TRUE(decoded.Filter().Contains(e)) << notes;
        }
        // A block with no elements gives an empty query, for which ContainsAny is false, so such a
        // row passes through the count of 0 instead.
        EXPECT_TRUE(decoded.Filter().ContainsAny(CollectBasicElements(block, spent)) ||
                    decoded.Filter().ElementCount() == 0)
            << notes;
    }
}

// ---------------------------------------------------------------------------
// Filter types

TEST(BlockFilterTypes, NamesAndLookups) {
    struct Case {
        const char* name;
        bool found;
    };
    // Names match exactly: case, a trailing space or a missing letter each make the lookup fail.
    const Case cases[] = {{"basic", true},   {"Basic", false}, {"", false},
                          {"basic ", false}, {"basi", false},  {"extended", false}};
    for (const Case& c : cases) {
        // Starting from Unset shows that a failed lookup doesn't leave Basic behind in the output
        // argument.
        BlockFilterType type = BlockFilterType::Unset;
        EXPECT_EQ(BlockFilterTypeFromName(c.name, type), c.found) << c.name;
        EXPECT_EQ(type, c.found ? BlockFilterType::Basic : BlockFilterType::Unset) << c.name;
    }
    EXPECT_EQ(NameOfBlockFilterType(BlockFilterType::Basic), "basic");
    // A type without a name gives an empty string here, not an exception as in the filter
    // constructors.
    EXPECT_EQ(NameOfBlockFilterType(BlockFilterType::Unset), "");
    EXPECT_EQ(NameOfBlockFilterType(static_cast<BlockFilterType>(1)), "");
    EXPECT_EQ(ListBlockFilterTypes(), "basic");
    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::Basic});
    // Built once: the same object on every call.
    EXPECT_EQ(&AllBlockFilterTypes(), &AllBlockFilterTypes());
    // The list is returned by reference to one lasting object, so its address must not change
    // between calls.
    EXPECT_EQ(&ListBlockFilterTypes(), &ListBlockFilterTypes());
}

}  // namespace
