// Headers, blocks, undo records, stored outputs and wallet coins: layouts,
// hashes and the readers' refusals.
#include <gtest/gtest.h>
#include <mw/models/block/Block.h>
#include <mw/models/block/BlockUndo.h>
#include <mw/models/block/Header.h>
#include <mw/models/chain/UTXO.h>
#include <mw/models/wallet/Coin.h>

#include "lib/hex.h"
#include "mw/mw_test_util.h"

using mwtest::Concat;
using mwtest::Repeat;
using testlib::FromHex;

namespace {

// With the defaults the header takes 163 bytes: one for the height, five fields of 32 bytes, and
// one for each of the two counts.
mw::Header::CPtr ZeroHeader(int32_t height = 0, uint64_t num_txos = 0, uint64_t num_kernels = 0) {
    return std::make_shared<const mw::Header>(height, mw::Hash(), mw::Hash(), mw::Hash(),
                                              BlindingFactor(), BlindingFactor(), num_txos,
                                              num_kernels);
}

// Each 32-byte field has its own fill value, so two fields written in the wrong order would show
// in the bytes. The output count is the largest 64-bit value, which exercises the longest
// variable-length integer.
mw::Header::CPtr SampleHeader() {
    return std::make_shared<const mw::Header>(
        1234567, mwtest::Id(1), mwtest::Id(2), mwtest::Id(3), BlindingFactor(mwtest::Filled<32>(4)),
        BlindingFactor(mwtest::Filled<32>(5)), 0xFFFFFFFFFFFFFFFFULL, 3);
}

}  // namespace

TEST(MwHeader, ZeroHeaderKnownAnswer) {
    const mw::Header::CPtr header = ZeroHeader();
    const std::vector<uint8_t> bytes = header->Serialized();
    EXPECT_EQ(bytes, Repeat(0, 163));
    // BLAKE3 of 163 zero bytes, computed independently.
    EXPECT_EQ(header->GetHash().Format(),
              "3eb8a8ec74ccd3ca861315c58630dd30375f13d8b607df27af30edd6639de153");
    // The text form of a header is its hash and nothing more.
    EXPECT_EQ(header->Format(), header->GetHash().Format());
}

TEST(MwHeader, LayoutAndRoundTrip) {
    // Variable-length integers are written high group first, with 1 subtracted from the rest at
    // each step. 300 leaves 44 (0x2c) in the last byte and 300 / 128 = 2, written as 2 - 1 with
    // the continuation bit: 0x81. The header grows to 164 bytes.
    EXPECT_EQ(ZeroHeader(300)->Serialized(), Concat({{0x81, 0x2c}, Repeat(0, 162)}));

    const mw::Header::CPtr header = SampleHeader();
    const std::vector<uint8_t> bytes = header->Serialized();
    // 1234567 becomes ca ac 07 by the same rule: the remainder 7, then 9644 gives 44, then 74. The
    // two offsets follow the three hashes, and the counts come last.
    EXPECT_EQ(bytes, Concat({FromHex("caac07"),
                             Repeat(1, 32),
                             Repeat(2, 32),
                             Repeat(3, 32),
                             Repeat(4, 32),
                             Repeat(5, 32),
                             FromHex("80fefefefefefefefe7f"),
                             {0x03}}));
    CDataStream s = mwtest::StreamOf(bytes);
    const mw::Header::CPtr read = mw::Header::Read(s);
    // An empty stream shows that the reader consumed exactly the header and left nothing for
    // whatever follows it.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(read->Serialized(), bytes);
    // The hash covers the serialized bytes, so a change to the layout also changes the hash of a
    // header.
    EXPECT_EQ(read->GetHash(), Blake3OfBytes(bytes));
    EXPECT_EQ(read->GetNumTXOs(), 0xFFFFFFFFFFFFFFFFULL);

    // Height is a signed 32-bit field.
    EXPECT_EQ(mwtest::ReadError(Concat({FromHex("86fefeff00"), Repeat(0, 162)}),
                                [](CDataStream& in) { mw::Header::Read(in); }),
              "ReadVarInt(): size too large");
    // One byte short of the minimum of 163: the missing byte is the kernel count.
    EXPECT_EQ(mwtest::ReadError(Repeat(0, 162), [](CDataStream& in) { mw::Header::Read(in); }),
              "CDataStream::read(): end of data");
}

TEST(MwBlock, LayoutHashAndText) {
    const TxBody body({mwtest::MakeInput(1)}, {mwtest::MakeOutput(2)}, {mwtest::FeeKernel(5)});
    const mw::Block block(SampleHeader(), body);
    const std::vector<uint8_t> bytes = block.Serialized();
    // The block is the header followed directly by the body, with no length or marker in between.
    EXPECT_EQ(bytes, Concat({SampleHeader()->Serialized(), body.Serialized()}));
    // The hash of a block is that of its header; the body's bytes do not enter it directly.
    EXPECT_EQ(block.GetHash(), SampleHeader()->GetHash());
    EXPECT_EQ(block.Format(), "Block(" + SampleHeader()->GetHash().Format() + ")");

    CDataStream s = mwtest::StreamOf(bytes);
    const mw::Block::CPtr read = mw::Block::Read(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(read->Serialized(), bytes);
    EXPECT_EQ(read->GetHash(), block.GetHash());
    // Kernel IDs must survive the round trip, since a peg-in refers to its kernel by this ID.
    EXPECT_EQ(read->GetKernels().front().GetKernelID(), mwtest::FeeKernel(5).GetKernelID());

    // The framework's shared-pointer readers and writers reach the same code.
    CDataStream framework(SERIALIZE_TYPE_NETWORK, 70017);
    // Writing through a shared pointer must add no bytes of its own, such as a null marker; the
    // block read back has to serialize to the same bytes.
    framework << read;
    std::shared_ptr<const mw::Block> again;
    framework >> again;
    EXPECT_EQ(again->Serialized(), bytes);

    // A block body may hold no kernels.
    const mw::Block empty(ZeroHeader(), TxBody());
    // The three zeros are the counts of inputs, outputs and kernels. The transaction reader
    // refuses the same empty body, so that rule must not move into the body's own reader.
    EXPECT_EQ(empty.Serialized(), Concat({Repeat(0, 163), {0, 0, 0}}));
}

TEST(MwBlockUndo, Layouts) {
    // An empty undo record is a zero flag for the absent previous header, then two zero counts.
    EXPECT_EQ(mw::BlockUndo().Serialized(), (std::vector<uint8_t>{0, 0, 0}));

    // A stored output begins with its height in 4 bytes and its leaf number in 8, both fixed-width
    // and little-endian, unlike the variable-length height in a header.
    const UTXO utxo(5, mmr::LeafIndex::ForLeaf(6), mwtest::MakeOutput(0x40));
    const std::vector<uint8_t> utxo_bytes = utxo.Serialized();
    EXPECT_EQ(
        utxo_bytes,
        Concat({{5, 0, 0, 0}, {6, 0, 0, 0, 0, 0, 0, 0}, mwtest::MakeOutput(0x40).Serialized()}));
    const UTXO read_utxo = mwtest::ReadExactly<UTXO>(utxo_bytes);
    // The leaf number is what is stored; the position is worked out again from it after reading.
    EXPECT_EQ(read_utxo.GetLeafIndex().Get(), 6u);
    EXPECT_EQ(read_utxo.GetLeafIndex().GetPosition(), 10u);  // 2 * 6 - popcount(6)
    EXPECT_EQ(read_utxo.GetOutputID(), utxo.GetOutputID());

    const UTXO pool_utxo(UTXO::MEMPOOL_HEIGHT, mmr::LeafIndex::ForLeaf(0), mwtest::MakeOutput(1));
    const std::vector<uint8_t> pool_bytes = pool_utxo.Serialized();
    // The first four bytes are 0x7fffffff in little-endian order, the largest signed 32-bit
    // height, which marks an output that is not in a block.
    EXPECT_EQ(std::vector<uint8_t>(pool_bytes.begin(), pool_bytes.begin() + 4),
              (std::vector<uint8_t>{0xff, 0xff, 0xff, 0x7f}));

    // Two coins and two hashes, each with its own fill, so that the order within both lists is
    // checked along with the order of the lists.
    const mw::BlockUndo undo(SampleHeader(), {utxo, pool_utxo}, {mwtest::Id(7), mwtest::Id(8)});
    const std::vector<uint8_t> bytes = undo.Serialized();
    EXPECT_EQ(bytes, Concat({{0x01},
                             SampleHeader()->Serialized(),
                             {0x02},
                             utxo_bytes,
                             pool_utxo.Serialized(),
                             {0x02},
                             Repeat(7, 32),
                             Repeat(8, 32)}));
    const mw::BlockUndo read = mwtest::ReadExactly<mw::BlockUndo>(bytes);
    EXPECT_EQ(read.Serialized(), bytes);
    ASSERT_TRUE(read.GetPreviousHeader());
    EXPECT_EQ(read.GetPreviousHeader()->GetHash(), SampleHeader()->GetHash());

    // Any flag but 1 means no previous header.
    const mw::BlockUndo flag_two = mwtest::ReadExactly<mw::BlockUndo>({0x02, 0x00, 0x00});
    // The two zeros after the flag were read as the counts, so no header bytes are expected after
    // a flag of 2.
    EXPECT_FALSE(flag_two.GetPreviousHeader());
    // Flag 0 and no coins, then a count of 0x01000000, or 16777216 hashes, with no bytes behind
    // it. The count is within the size limit, so the failure has to come from the end of the
    // stream.
    EXPECT_EQ(mwtest::ReadError({0x00, 0x00, 0xfe, 0x00, 0x00, 0x00, 0x01},
                                [](CDataStream& in) { mw::BlockUndo().ReadFromStream(in); }),
              "CDataStream::read(): end of data");
}

TEST(MwCoin, WrittenAsVersionTwo) {
    // Version 2, address index 0, no spend key, no blind and amount 0 make 5 bytes; the output ID
    // takes 32, and three zero flags stand for the absent sender key, address and shared secret,
    // 40 in all.
    EXPECT_EQ(mw::Coin().Serialized(), Concat({{2, 0, 0, 0, 0}, Repeat(0, 32), {0, 0, 0}}));
    EXPECT_EQ(mw::Coin().Serialized().size(), 40u);

    mw::Coin coin;
    // This index is written as 8e fe fe fe 7f, which decodes to 4294967295, the top of the
    // unsigned 32-bit range.
    coin.address_index = mw::AddressIndex::Unknown;
    coin.spend_key = SecretKey(mwtest::Filled<32>(1));
    coin.blind = BlindingFactor(mwtest::Filled<32>(2));
    coin.amount = 300;
    coin.output_id = mwtest::Id(3);
    coin.sender_key = SecretKey(mwtest::Filled<32>(4));
    coin.address = StealthAddress(mwtest::Key(5), mwtest::Key(6));
    coin.shared_secret = SecretKey(mwtest::Filled<32>(7));
    const std::vector<uint8_t> bytes = coin.Serialized();
    // Optional fields have a flag byte of 1 before them. The address has one flag for both of its
    // 33-byte keys, and the output ID has none because it is always written.
    EXPECT_EQ(bytes, Concat({{0x02},
                             FromHex("8efefefe7f"),
                             {1},
                             Repeat(1, 32),
                             {1},
                             Repeat(2, 32),
                             FromHex("812c"),
                             Repeat(3, 32),
                             {1},
                             Repeat(4, 32),
                             {1},
                             Repeat(5, 33),
                             Repeat(6, 33),
                             {1},
                             Repeat(7, 32)}));
    const mw::Coin read = mwtest::ReadExactly<mw::Coin>(bytes);
    EXPECT_EQ(read.Serialized(), bytes);

    mw::Coin copy = read;
    // Copying and then moving must carry the optional fields along; comparing serialized bytes
    // covers them all at once.
    mw::Coin moved = std::move(copy);
    EXPECT_EQ(moved.Serialized(), bytes);
}

TEST(MwCoin, OlderVersionsAndOddFlags) {
    // The part shared by all three versions: address index 5, absent spend key and blind, amount
    // 7, output ID.
    const std::vector<uint8_t> common = Concat({{0x05}, {0}, {0}, {0x07}, Repeat(3, 32)});
    const mw::Coin v0 = mwtest::ReadExactly<mw::Coin>(Concat({{0x00}, common}));
    EXPECT_EQ(v0.address_index, 5u);
    EXPECT_EQ(v0.amount, 7u);
    // Version 0 ends after the output ID, so the later fields must come out absent, without the
    // reader looking for their flags.
    EXPECT_FALSE(v0.sender_key || v0.address || v0.shared_secret);

    // Version 1 adds the sender key and the address, whose two keys take 66 bytes, but no shared
    // secret.
    const mw::Coin v1 = mwtest::ReadExactly<mw::Coin>(
        Concat({{0x01}, common, {1}, Repeat(4, 32), {1}, Repeat(5, 66)}));
    EXPECT_TRUE(v1.sender_key && v1.address);
    EXPECT_FALSE(v1.shared_secret);
    // Writing upgrades the record: the version byte becomes 2 and a zero flag is added for the
    // shared secret. Reading an old coin and saving it therefore changes its bytes.
    EXPECT_EQ(v1.Serialized(),
              Concat({{0x02}, common, {1}, Repeat(4, 32), {1}, Repeat(5, 66), {0}}));

    // A flag of 2 reads as absent; the next byte is the next item.
    const mw::Coin odd = mwtest::ReadExactly<mw::Coin>(
        Concat({{0x02, 0x05, 0x02, 0x02, 0x07}, Repeat(3, 32), {0, 0, 0}}));
    // Had a flag of 2 counted as present, the reader would have taken 32 bytes for the key and the
    // amount below would not be 7.
    EXPECT_FALSE(odd.spend_key || odd.blind);
    EXPECT_EQ(odd.amount, 7u);

    auto read = [](CDataStream& in) { mw::Coin().Unserialize(in); };
    // An unknown version is refused outright, since its layout after the shared part cannot be
    // known.
    EXPECT_EQ(mwtest::ReadError(Concat({{0x03}, common}), read), "Unsupported Coin version");
    // These bytes decode to 4294967296, one more than an unsigned 32-bit index can hold.
    EXPECT_EQ(mwtest::ReadError(Concat({{0x02}, FromHex("8efefeff00")}), read),
              "ReadVarInt(): size too large");
    // The spend key's flag says present, but none of its 32 bytes follow.
    EXPECT_EQ(mwtest::ReadError({0x02, 0x00, 0x01}, read), "CDataStream::read(): end of data");
}
