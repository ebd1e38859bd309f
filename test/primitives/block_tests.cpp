/*
 * Checks how blocks and their headers are written, read, hashed, copied and printed. Fixed samples
 * supply the input, and expected bytes are put together by hand, then compared with what the
 * writer gives or fed to the reader. A block is an 80-byte header, a transaction count and the
 * transactions; a presence byte and the extension block follow if there are at least two
 * transactions, the last one bears the HogEx mark and the stream does not exclude extension data.
 * Exclusion bits travel in the stream version, so writing and reading must use the same one.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <primitives/block.h>
#include <primitives/tx_test_util.h>

#include <cstdio>
#include <string>
#include <utility>

using namespace txtest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// The integer fields have differing bytes, so a wrong byte order would show in the layout test.
// The text test also depends on these values.
BlockHeader SampleHeader() {
    BlockHeader h;
    h.nVersion = 0x20000000;
    h.hashPrevBlock = HashFromByte(0x11);
    h.hashMerkleRoot = HashFromByte(0x22);
    h.nTime = 0x5f5e1000;
    h.nBits = 0x1e0ffff0;
    h.nNonce = 0x01020304;
    return h;
}

// The 80 bytes in field order: 4 + 32 + 32 + 4 + 4 + 4. Integers are little-endian, so version
// 0x20000000 becomes 00000020 and nonce 0x01020304 becomes 04030201. Any change to SampleHeader
// has to be repeated here.
const std::string SAMPLE_HEADER_HEX = "00000020" + std::string(64, '1') + std::string(64, '2') +
                                      "00105e5f"
                                      "f0ff0f1e"
                                      "04030201";

// A coinbase, a plain transaction and the integrating transaction, with an
// extension block.
CBlock SampleBlock() {
    CBlock block(SampleHeader());
    block.vtx.push_back(MakeTransactionRef(CoinbaseTx()));
    block.vtx.push_back(MakeTransactionRef(PlainTx()));
    // Has to stay last: the extension block is written only when the final transaction carries the
    // mark.
    block.vtx.push_back(MakeTransactionRef(HogExTx()));
    block.mweb_block = MwBlock();
    return block;
}

Bytes TxBytes(const CBlock& block, int version = VERSION) {
    // The count is fixed at three, so this helper fits SampleBlock and its variants with three
    // transactions, not a block of another length.
    Bytes out = FromHex("03");
    for (const CTransactionRef& tx : block.vtx) {
        // Each transaction is written under the caller's version, because the exclusion bits
        // change its bytes as well as the end of the block.
        const Bytes b = ToBytes(*tx, version);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

CBlock ReadBlock(const Bytes& bytes, int version = VERSION, size_t left_over = 0) {
    CDataStream s = StreamOf(bytes, version);
    CBlock block;
    s >> block;
    // Bytes left in the stream show whether the reader stopped at the right place, which the block
    // alone would not reveal. `left_over` is for input with a tail that must stay unread.
    EXPECT_EQ(s.size(), left_over);
    return block;
}

}  // namespace

TEST(BlockHeaderTest, LayoutAndNullness) {
    const BlockHeader null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(ToBytes(null), Bytes(80, 0));

    BlockHeader no_bits = SampleHeader();
    // A zero nBits alone makes a header null, whatever the other fields hold.
    no_bits.nBits = 0;
    EXPECT_TRUE(no_bits.IsNull());
    EXPECT_FALSE(SampleHeader().IsNull());

    EXPECT_EQ(ToHex(ToBytes(SampleHeader())), SAMPLE_HEADER_HEX);
    // The layout ignores the stream's flags.
    EXPECT_EQ(ToHex(ToBytes(SampleHeader(), SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB)),
              SAMPLE_HEADER_HEX);
    CDataStream s = StreamOf(FromHex(SAMPLE_HEADER_HEX));
    BlockHeader back;
    s >> back;
    EXPECT_EQ(back.GetHash(), SampleHeader().GetHash());
    EXPECT_EQ(back.nNonce, 0x01020304u);
}

TEST(BlockHeaderTest, IdentityAndProofOfWorkHashes) {
    const BlockHeader header = SampleHeader();
    const Bytes bytes = FromHex(SAMPLE_HEADER_HEX);
    EXPECT_EQ(header.GetHash(), Sha256d(bytes));
    // Neither type nor version of the hashing stream matters.
    EXPECT_EQ(HashOfSerialized(header, SERIALIZE_TYPE_NETWORK, 0), header.GetHash());
    EXPECT_EQ(HashOfSerialized(header, SERIALIZE_TYPE_HASHING, 70017), header.GetHash());

    // scrypt(N=1024, r=1, p=1) with the 80 bytes as password and salt.
    uint256 expected;
    // ASSERT, since `expected` is not filled if the call fails. OpenSSL returns 1 on success, and
    // the 0 before the output selects its default memory limit.
    ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                             bytes.data(), bytes.size(), 1024, 1, 1, 0, expected.data(), 32),
              1);
    EXPECT_EQ(header.ComputePowHash(), expected);
    EXPECT_NE(header.ComputePowHash(), header.GetHash());

    CBlock block(header);
    EXPECT_EQ(block.GetHash(), header.GetHash());
}

// A remembered proof-of-work hash serves only the header it was computed
// for: every field changed after, a cleared block and a block never told
// hash afresh; copies and moves carry it with the header.
TEST(BlockHeaderTest, RememberedProofOfWorkHashFollowsTheHeader) {
    // Before RememberPowHash is called, PowHash has nothing to serve and must compute the same
    // value as ComputePowHash.
    CBlock block(SampleHeader());
    EXPECT_EQ(block.PowHash(), block.ComputePowHash());
    const uint256 remembered = block.RememberPowHash();
    EXPECT_EQ(remembered, SampleHeader().ComputePowHash());
    EXPECT_EQ(block.PowHash(), remembered);

    CBlock copied(block);
    EXPECT_EQ(copied.PowHash(), remembered);
    CBlock moved;
    moved = std::move(copied);
    EXPECT_EQ(moved.PowHash(), remembered);

    // One entry for each of the six header fields. The changes write the fields directly, with no
    // call that would drop the remembered hash, so PowHash itself must notice that the header is
    // no longer the same.
    const struct {
        const char* name;
        void (*change)(CBlock&);
    } changes[] = {
        {"version", [](CBlock& b) { b.nVersion ^= 1; }},
        {"parent", [](CBlock& b) { b.hashPrevBlock = HashFromByte(0x33); }},
        {"merkle root", [](CBlock& b) { b.hashMerkleRoot = HashFromByte(0x44); }},
        {"time", [](CBlock& b) { ++b.nTime; }},
        {"bits", [](CBlock& b) { b.nBits = 0x207fffff; }},
        {"nonce", [](CBlock& b) { ++b.nNonce; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // A fresh copy takes the remembered hash along, so every change starts from a block that
        // has one, and the changes do not add up.
        CBlock changed(block);
        c.change(changed);
        // The plain header holds no remembered value to fall back on, so it gives an independent
        // result. The second check then rules out that the old hash was served.
        EXPECT_EQ(changed.PowHash(), changed.GetBlockHeader().ComputePowHash());
        EXPECT_NE(changed.PowHash(), remembered);
    }

    block.SetNull();
    // Makes the header non-null again while the other fields stay cleared. The hash remembered for
    // the full header must not come back.
    block.nBits = SampleHeader().nBits;
    EXPECT_EQ(block.PowHash(), block.GetBlockHeader().ComputePowHash());
}

TEST(BlockWire, ExtensionBlockFollowsTheIntegratingTransaction) {
    const CBlock block = SampleBlock();
    const Bytes expected = Concat(
        {FromHex(SAMPLE_HEADER_HEX), TxBytes(block), FromHex("01"), ToBytes(*block.mweb_block)});
    EXPECT_EQ(ToHex(ToBytes(block)), ToHex(expected));

    const CBlock back = ReadBlock(expected);
    ASSERT_EQ(back.vtx.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back.vtx[i]->GetHash(), block.vtx[i]->GetHash());
    EXPECT_TRUE(back.vtx[2]->m_isHogEx);
    ASSERT_TRUE(back.mweb_block);
    EXPECT_EQ(back.mweb_block->GetHash(), block.mweb_block->GetHash());
    // Compares the shared pointers: the integrating transaction is the very object at the end of
    // `vtx`, not a copy.
    EXPECT_EQ(back.FindIntegratingTx(), back.vtx[2]);
    // The flag is not part of the wire form, so a block that was read always starts out unchecked.
    EXPECT_FALSE(back.fChecksPassed);
    EXPECT_EQ(ToBytes(back), expected);

    // Excluded by the stream: no presence byte, and the HogEx mark is gone.
    const int no_mweb = VERSION | SERIALIZE_NO_MWEB;
    // The transactions have to be written with the same exclusion, since the HogEx mark sits in
    // the transaction's own bytes.
    const Bytes plain = Concat({FromHex(SAMPLE_HEADER_HEX), TxBytes(block, no_mweb)});
    EXPECT_EQ(ToHex(ToBytes(block, no_mweb)), ToHex(plain));
    const CBlock plain_back = ReadBlock(plain, no_mweb);
    EXPECT_FALSE(plain_back.mweb_block);
    EXPECT_FALSE(plain_back.FindIntegratingTx());
}

// A block ending in a HogEx transaction, with witness and extension-block
// transactions before it, reads back whole under every combination of the
// exclusion bits, minus exactly what they leave out.
TEST(BlockWire, WriterAndReaderAgreeUnderEveryExclusion) {
    CMutableTransaction witness = PlainTx(0x02);
    witness.vin[0].witness.stack = {{0x01, 0x02, 0x03}};
    CMutableTransaction with_part = PlainTx(0x03);
    with_part.m_mwebTx = SimpleMwTx();
    // Has no canonical inputs or outputs. Once extension data is excluded, both lists are written
    // empty, and the zero input count is the same byte as the marker of the extended form; the
    // reader must still cope with it.
    CMutableTransaction part_only;
    part_only.m_mwebTx = MwTx({MwInput(0x07)}, {MwOutput(0x31)}, {FeeKernel(0x72)});
    CBlock block(SampleHeader());
    // The order matters: the checks below expect the witness at index 1, the extension parts at 2
    // and 3, and the HogEx transaction last.
    for (const CMutableTransaction& tx : {CoinbaseTx(), witness, with_part, part_only, HogExTx()}) {
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    block.mweb_block = MwBlock();

    for (int flags :
         {0, SERIALIZE_NO_WITNESS, SERIALIZE_NO_MWEB, SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB}) {
        SCOPED_TRACE(flags);
        const int version = VERSION | flags;
        const std::optional<CBlock> read = WrittenAndReadBack(block, version);
        if (!read) continue;
        const CBlock& back = *read;
        ASSERT_EQ(back.vtx.size(), block.vtx.size());
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            // The transaction read back is written without exclusions, the original with them.
            // Equal bytes mean that the reader kept all that the stream carried and added nothing.
            EXPECT_EQ(ToBytes(*back.vtx[i]), ToBytes(*block.vtx[i], version)) << i;
        }
        const bool extension = !(flags & SERIALIZE_NO_MWEB);
        EXPECT_EQ(back.vtx[1]->HasWitness(), !(flags & SERIALIZE_NO_WITNESS));
        EXPECT_EQ(!!back.vtx[2]->m_mwebTx, extension);
        EXPECT_EQ(!!back.vtx[3]->m_mwebTx, extension);
        EXPECT_EQ(!!back.FindIntegratingTx(), extension);
        ASSERT_EQ(!!back.mweb_block, extension);
        if (extension) {
            EXPECT_EQ(back.mweb_block->GetHash(), block.mweb_block->GetHash());
        }
        // The block hash covers the 80 header bytes alone, so no exclusion can change it.
        EXPECT_EQ(back.GetHash(), block.GetHash());
    }
}

TEST(BlockWire, PresenceRules) {
    const Bytes header = FromHex(SAMPLE_HEADER_HEX);

    // No transactions: the count alone, whatever the flags and mweb_block.
    CBlock empty(SampleHeader());
    // Held on purpose although there is no transaction: the writer must go by the transactions and
    // not by this pointer.
    empty.mweb_block = MwBlock();
    for (int version : {VERSION, VERSION | SERIALIZE_NO_MWEB, VERSION | SERIALIZE_NO_WITNESS}) {
        EXPECT_EQ(ToBytes(empty, version), Concat({header, FromHex("00")}));
    }

    // Qualifies but holds none: presence byte 0; reads back without one.
    CBlock no_ext = SampleBlock();
    // The last transaction still bears the mark, so the presence byte must be written, as 0.
    // Without it a reader would take the next byte of the stream for it.
    no_ext.mweb_block.reset();
    const Bytes no_ext_bytes = Concat({header, TxBytes(no_ext), FromHex("00")});
    EXPECT_EQ(ToBytes(no_ext), no_ext_bytes);
    EXPECT_FALSE(ReadBlock(no_ext_bytes).mweb_block);

    // The last transaction lacks the mark: nothing after the transactions,
    // even though an extension block is held.
    CBlock unmarked = SampleBlock();
    // Removes the HogEx transaction, which leaves two plain ones and a count of 02.
    unmarked.vtx.pop_back();
    EXPECT_EQ(ToBytes(unmarked), Concat({header, FromHex("02"), ToBytes(*unmarked.vtx[0]),
                                         ToBytes(*unmarked.vtx[1])}));
    EXPECT_FALSE(unmarked.FindIntegratingTx());

    // A single marked transaction never qualifies.
    CBlock single(SampleHeader());
    // The only transaction is both first and last. Bearing the mark is not enough, since at least
    // two transactions are needed.
    single.vtx.push_back(MakeTransactionRef(HogExTx()));
    single.mweb_block = MwBlock();
    EXPECT_EQ(ToBytes(single), Concat({header, FromHex("01"), ToBytes(*single.vtx[0])}));
    EXPECT_FALSE(single.FindIntegratingTx());

    // Presence byte 2 reads like 0 and leaves what follows unread.
    const Bytes two = Concat({header, TxBytes(no_ext), FromHex("02ffff")});
    // Only the value 1 announces an extension block. The two ff bytes after the 02 stay in the
    // stream, hence the 2 left over.
    EXPECT_FALSE(ReadBlock(two, VERSION, 2).mweb_block);

    // An extension block without kernels is accepted.
    CBlock kernelless = SampleBlock();
    // The body has one output and no kernel, so the reader must not ask for a kernel.
    kernelless.mweb_block = std::make_shared<const mw::Block>(std::make_shared<const mw::Header>(),
                                                              TxBody({}, {MwOutput(0x40)}, {}));
    const CBlock kernelless_back = ReadBlock(ToBytes(kernelless));
    ASSERT_TRUE(kernelless_back.mweb_block);
    EXPECT_TRUE(kernelless_back.mweb_block->GetKernels().empty());
}

// A failed read is not undone: the header and transactions read before the failure replace the old
// ones, while the extension block held before stays. After an exception the target may thus mix
// two blocks.
TEST(BlockWire, FailedReadKeepsWhatWasRead) {
    const CBlock block = SampleBlock();
    const Bytes full = ToBytes(block);
    const mw::Block::CPtr previous = MwBlock();
    // Cut inside the extension block, and right before the presence byte.
    const size_t presence_at = 80 + TxBytes(block).size();
    for (size_t cut : {full.size() - 1, presence_at + 10, presence_at}) {
        SCOPED_TRACE(cut);
        CDataStream s = StreamOf(Bytes(full.begin(), full.begin() + cut));
        CBlock target;
        // Filled beforehand so that the last check can tell an untouched pointer from one that was
        // reset.
        target.mweb_block = previous;
        try {
            s >> target;
            // Without this, a read that wrongly succeeds would skip the catch and pass most of the
            // test unseen.
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "CDataStream::read(): end of data");
        }
        EXPECT_EQ(target.GetHash(), block.GetHash());
        EXPECT_EQ(target.vtx.size(), 3u);
        EXPECT_EQ(target.mweb_block, previous);
    }

    // A peg-out with an empty script inside the extension block.
    const Bytes empty_pegout_kernel = Concat({FromHex("04"
                                                      "01"
                                                      "05"
                                                      "00"),
                                              Bytes(97, 0x07)});
    // The extension header is genuine and the counts that follow say no inputs, no outputs and one
    // kernel, so the reader gets as far as the peg-out before it fails.
    Bytes bad =
        Concat({FromHex(SAMPLE_HEADER_HEX), TxBytes(block), FromHex("01"),
                ToBytes(*block.mweb_block->GetHeader()), FromHex("000001"), empty_pegout_kernel});
    CDataStream s = StreamOf(bad);
    CBlock target;
    try {
        s >> target;
        ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
        // The exception type is the same as for a stream that ends too soon, so the text is what
        // tells the two failures apart.
        EXPECT_STREQ(e.what(), "Pegout scriptPubKey must not be empty");
    }
}

TEST(BlockTest, CopiesShareAndClearResets) {
    CBlock block = SampleBlock();
    block.fChecksPassed = true;
    // Copying a block copies pointers: the transactions and the extension block are shared, which
    // is why the checks below compare addresses. The result flag is copied too.
    const CBlock copy = block;
    EXPECT_TRUE(copy.fChecksPassed);
    EXPECT_EQ(copy.vtx[1].get(), block.vtx[1].get());
    EXPECT_EQ(copy.mweb_block.get(), block.mweb_block.get());

    CBlock target = SampleBlock();
    target = std::move(block);
    EXPECT_TRUE(target.fChecksPassed);
    // `block` has been moved from, so the earlier copy serves as the reference.
    EXPECT_EQ(target.vtx[1].get(), copy.vtx[1].get());

    target.Clear();
    EXPECT_TRUE(target.IsNull());
    EXPECT_TRUE(target.vtx.empty());
    EXPECT_FALSE(target.fChecksPassed);
    EXPECT_FALSE(target.mweb_block);
    // A cleared block is 81 bytes: the null header and a count of 0, with no presence byte.
    EXPECT_EQ(ToBytes(target), Concat({Bytes(80, 0), FromHex("00")}));
}

TEST(BlockTest, TextForm) {
    const CBlock empty(SampleHeader());
    const std::string line = empty.ToString();
    // The version is printed in hex with a prefix and the bits in hex without one; time and nonce
    // are decimal, so 0x5f5e1000 shows as 1600000000 and 0x01020304 as 16909060.
    EXPECT_EQ(line, "CBlock(hash=" + empty.GetHash().ToHex() + ", ver=0x20000000, hashPrevBlock=" +
                        std::string(64, '1') + ", hashMerkleRoot=" + std::string(64, '2') +
                        ", nTime=1600000000, nBits=1e0ffff0, nNonce=16909060, vtx=0)\n");

    const CBlock block = SampleBlock();
    // The first line is taken from the output itself, its form being checked above on the empty
    // block. What is tested here is the count and one indented line per transaction, in block
    // order.
    std::string expected = block.ToString().substr(0, block.ToString().find('\n') + 1);
    EXPECT_NE(expected.find("vtx=3)"), std::string::npos);
    for (const CTransactionRef& tx : block.vtx) expected += "  " + tx->ToString() + "\n";
    EXPECT_EQ(block.ToString(), expected);
}

// Blocks are stored in and imported from files: the same readers over the
// file and buffered-file streams.
TEST(BlockWire, FileStreams) {
    const CBlock block = SampleBlock();
    const Bytes bytes = ToBytes(block);
    {
        CAutoFile file(std::tmpfile(), SERIALIZE_TYPE_DISK, VERSION);
        ASSERT_FALSE(file.IsNull());
        file << block;
        // Writing and reading share one file position, so it must go back to the start. C also
        // requires such a move between a write and a read on the same file.
        std::rewind(file.Get());
        CBlock back;
        file >> back;
        EXPECT_EQ(ToBytes(back), bytes);
        ASSERT_TRUE(back.mweb_block);
        CBlock past_end;
        try {
            // The file holds exactly one block, so a second read starts at its end and must throw.
            file >> past_end;
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "CAutoFile::read: end of file");
        }
    }
    // The full length must read back whole, and one byte less must fail at the end of the
    // extension block.
    for (size_t cut : {bytes.size(), bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        std::FILE* f = std::tmpfile();
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, cut, f), cut);
        std::rewind(f);
        CBufferedFile file(f, 2 * bytes.size(), bytes.size() + 8, SERIALIZE_TYPE_DISK, VERSION);
        CBlock back;
        try {
            file >> back;
            // Ties the outcome to the input: this line may be reached with the full file alone,
            // and the check in the catch allows a failure for the shortened one alone.
            EXPECT_EQ(cut, bytes.size());
            EXPECT_EQ(back.mweb_block->GetHash(), block.mweb_block->GetHash());
            EXPECT_EQ(ToBytes(back), bytes);
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(cut, bytes.size());
            EXPECT_STREQ(e.what(), "CBufferedFile::Fill: end of file");
        }
    }
}
