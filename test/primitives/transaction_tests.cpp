/*
 * Checks the byte layout, the two hashes, the failure texts and the query and text functions of
 * transactions. The wire tests compare what ToBytes writes with bytes laid out by hand and read
 * such bytes back through ReadMutable or ReadShared, while Sha256d supplies hashes worked out
 * apart from the transaction code. The layout is version, an optional 00 marker with a flags byte,
 * inputs, outputs, witness stacks, extension data and lock time; flag 0x01 announces the stacks
 * and 0x08 the extension data. Exclusion bits ORed into the stream version leave either part out.
 * The tests share only constants and builders, so they do not depend on their order.
 */
#include <gtest/gtest.h>
#include <primitives/transaction.h>
#include <primitives/tx_test_util.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace txtest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// ORed into the stream version, these bits make writer and reader leave out one optional part
// each; a version without them allows both parts.
constexpr int NO_WITNESS = SERIALIZE_NO_WITNESS;
constexpr int NO_MWEB = SERIALIZE_NO_MWEB;

// PlainTx() field by field.
const Bytes PLAIN_VERSION = FromHex("02000000");
// One input: count 01, the previous hash, index 3 with its low byte first, a one-byte script 51,
// and sequence 0xfffffffe, which appears as feffffff. These 43 bytes must keep matching PlainTx()
// with its default seed.
const Bytes PLAIN_INPUTS = FromHex(
    "01"
    "0101010101010101010101010101010101010101010101010101010101010101"
    "03000000"
    "0151"
    "feffffff");
// One output: 5000 is 0x1388, so the eight value bytes start with 88 13; the script follows behind
// its length 04.
const Bytes PLAIN_OUTPUTS = FromHex(
    "01"
    "8813000000000000"
    "0476a91400");
const Bytes PLAIN_LOCKTIME = FromHex("44332211");
// Constants in one file are initialised from top to bottom, so this one has to stay below the four
// pieces it joins. The result has 4 + 43 + 14 + 4 = 65 bytes.
const Bytes PLAIN_BYTES = Concat({PLAIN_VERSION, PLAIN_INPUTS, PLAIN_OUTPUTS, PLAIN_LOCKTIME});

// Reads one transaction and reports bytes left over, so a layout that is read short does not pass
// unnoticed. A failed read leaves as an exception, which the tests of bad input rely on.
CMutableTransaction ReadMutable(const Bytes& bytes, int version = VERSION) {
    CDataStream s = StreamOf(bytes, version);
    CMutableTransaction tx;
    s >> tx;
    EXPECT_TRUE(s.empty()) << "bytes left over";
    return tx;
}

// Same check as ReadMutable, but through the reader for shared immutable transactions, so tests
// can call the hash functions on an object that came straight from bytes.
CTransactionRef ReadShared(const Bytes& bytes, int version = VERSION) {
    CDataStream s = StreamOf(bytes, version);
    CTransactionRef tx;
    s >> tx;
    EXPECT_TRUE(s.empty()) << "bytes left over";
    return tx;
}

// Takes its argument by value, so the caller's transaction stays without a witness. The input must
// exist, as vin[0] is not checked. The stack holds a two-byte item and an empty one, written as
// 02, 02aabb, 00.
CMutableTransaction WithWitness(CMutableTransaction tx) {
    tx.vin[0].witness.stack = {{0xaa, 0xbb}, {}};
    return tx;
}

}  // namespace

// The hand-written bytes anchor the test: writer, size, id and reader are each compared with them
// and not merely with one another, so a matching mistake in writer and reader would still show.
TEST(TransactionWire, PlainLayoutRoundTripsAndHashesItsBytes) {
    const CTransaction tx(PlainTx());
    EXPECT_EQ(ToHex(ToBytes(tx)), ToHex(PLAIN_BYTES));
    EXPECT_EQ(tx.GetHash(), Sha256d(PLAIN_BYTES));
    // Without a witness there is nothing extra to cover, so both hashes are over the same bytes.
    EXPECT_EQ(tx.GetWitnessHash(), tx.GetHash());
    EXPECT_EQ(tx.TotalSerializedSize(), PLAIN_BYTES.size());
    EXPECT_EQ(PlainTx().GetHash(), tx.GetHash());

    const CTransactionRef back = ReadShared(PLAIN_BYTES);
    EXPECT_EQ(back->GetHash(), tx.GetHash());
    EXPECT_EQ(ToBytes(*back), PLAIN_BYTES);
    // The plain layout has no flags byte, so a reader has to leave both the mark and the part
    // unset.
    EXPECT_FALSE(back->m_isHogEx);
    EXPECT_FALSE(back->m_mwebTx);
}

TEST(TransactionWire, WitnessLayoutAddsMarkerFlagAndStacks) {
    const CTransaction tx(WithWitness(PlainTx()));
    // The marker 00 sits where a plain transaction has its input count, and the flag 01 follows
    // it. The stacks come after the outputs without a count of their own: there is one per input,
    // and the leading 02 is the item count of the only stack.
    const Bytes expected = Concat({PLAIN_VERSION, FromHex("0001"), PLAIN_INPUTS, PLAIN_OUTPUTS,
                                   FromHex("02"
                                           "02aabb"
                                           "00"),
                                   PLAIN_LOCKTIME});
    EXPECT_EQ(ToHex(ToBytes(tx)), ToHex(expected));
    // The id ignores the witness; the witness hash covers it.
    EXPECT_EQ(tx.GetHash(), Sha256d(PLAIN_BYTES));
    EXPECT_EQ(tx.GetWitnessHash(), Sha256d(expected));
    EXPECT_EQ(tx.TotalSerializedSize(), expected.size());
    // Leaving the witness out also removes marker and flag, as no optional part remains to
    // announce.
    EXPECT_EQ(ToBytes(tx, VERSION | NO_WITNESS), PLAIN_BYTES);

    // Read through the mutable type this time, so that the witness is checked on both kinds of
    // transaction.
    const CMutableTransaction back = ReadMutable(expected);
    ASSERT_EQ(back.vin.size(), 1u);
    EXPECT_EQ(back.vin[0].witness.stack, tx.vin[0].witness.stack);
    EXPECT_EQ(ToBytes(back), expected);
}

// Signed transactions from the BIP 143 examples: they must come back byte for
// byte, and their ids are the hashes of their witness-stripped forms.
TEST(TransactionWire, PublishedWitnessTransactionsRoundTrip) {
    // Bytes made outside this code base, so agreement here cannot come from the builders and the
    // writer sharing an assumption.
    const char* const cases[] = {
        "01000000000102fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f000000004948"
        "30450221008b9d1dc26ba6a9cb62127b02742fa9d754cd3bebf337f7a55d114c8e5cdd30be022040529b194ba3"
        "f9281a99f2b1c0a19c0489bc22ede944ccf4ecbab4cc618ef3ed01eeffffffef51e1b804cc89d182d279655c3a"
        "a89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280b37df3"
        "78db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f016"
        "7faa815988ac000247304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d5447a12fb1366d7f01cc44a"
        "0220573a954c4518331561406f90300e8f3358f51928d43c212a8caed02de67eebee0121025476c2e83188368d"
        "a1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee635711000000",
        "01000000000101db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a5477010000001716"
        "00"
        "1479091972186c449eb1ded22b78e40d009bdf0089feffffff02b8b4eb0b000000001976a914a457b684d7f0d5"
        "39a46a45bbc043f35b59d0d96388ac0008af2f000000001976a914fd270b1ee6abcaea97fea7ad0402e8bd8ad6"
        "d77c88ac02473044022047ac8e878352d3ebbde1c94ce3a10d057c24175747116f8288e5d794d12d482f022021"
        "7f36a485cae903c713331d877c1f64677e3622ad4010726870540656fe9dcb012103ad1d8e89212f0b92c74d23"
        "bb710c00662ad1470198ac48c43f7d6f93a2a2687392040000",
    };
    for (const char* hex : cases) {
        // Puts the hex of the current case into failure messages, which would otherwise not tell
        // which transaction failed.
        SCOPED_TRACE(hex);
        const Bytes bytes = FromHex(hex);
        const CTransactionRef tx = ReadShared(bytes);
        EXPECT_TRUE(tx->HasWitness());
        EXPECT_EQ(tx->nVersion, 1);
        EXPECT_EQ(ToBytes(*tx), bytes);
        EXPECT_EQ(tx->GetWitnessHash(), Sha256d(bytes));
        EXPECT_EQ(tx->TotalSerializedSize(), bytes.size());
        // The stripped bytes are what the id hashes, while the witness hash above covers the full
        // bytes.
        const Bytes stripped = ToBytes(*tx, VERSION | NO_WITNESS);
        EXPECT_EQ(tx->GetHash(), Sha256d(stripped));
        // The stripped form is itself a valid plain transaction.
        EXPECT_EQ(ReadShared(stripped)->GetHash(), tx->GetHash());
    }
    // The unsigned P2SH-P2WPKH example has no witness: the plain layout.
    const Bytes unsigned_tx = FromHex(
        "0100000001db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a54770100000000feff"
        "ffff02b8b4eb0b000000001976a914a457b684d7f0d539a46a45bbc043f35b59d0d96388ac0008af2f000000"
        "001976a914fd270b1ee6abcaea97fea7ad0402e8bd8ad6d77c88ac92040000");
    const CTransactionRef tx = ReadShared(unsigned_tx);
    EXPECT_FALSE(tx->HasWitness());
    EXPECT_EQ(ToBytes(*tx), unsigned_tx);
    // The last four bytes 92 04 00 00 are read low byte first: 0x0492 is 1170.
    EXPECT_EQ(tx->nLockTime, 1170u);
    EXPECT_EQ(tx->vin[0].nSequence, 0xfffffffeu);
}

// The flags byte is 0x01 | 0x08 = 0x09. The part comes after the witness stacks, behind a presence
// byte 01, and the lock time stays last.
TEST(TransactionWire, ExtensionPartFollowsTheWitnessAndNeverEntersTheHashes) {
    const mw::Transaction::CPtr part = SimpleMwTx();
    const Bytes part_bytes = ToBytes(*part);

    CMutableTransaction mtx = WithWitness(PlainTx());
    mtx.m_mwebTx = part;
    const CTransaction tx(mtx);
    const Bytes expected = Concat({PLAIN_VERSION, FromHex("0009"), PLAIN_INPUTS, PLAIN_OUTPUTS,
                                   FromHex("02"
                                           "02aabb"
                                           "00"),
                                   FromHex("01"), part_bytes, PLAIN_LOCKTIME});
    EXPECT_EQ(ToHex(ToBytes(tx)), ToHex(expected));
    EXPECT_EQ(tx.TotalSerializedSize(), expected.size());
    // The id is still that of the plain 65 bytes, and the witness hash is that of the same
    // transaction without the part. Adding or removing the part therefore changes neither.
    EXPECT_EQ(tx.GetHash(), Sha256d(PLAIN_BYTES));
    EXPECT_EQ(tx.GetWitnessHash(), CTransaction(WithWitness(PlainTx())).GetWitnessHash());

    const CTransactionRef back = ReadShared(expected);
    ASSERT_TRUE(back->m_mwebTx);
    // Compared by hash because the reader builds a new part; the pointers cannot be equal.
    EXPECT_EQ(back->m_mwebTx->GetHash(), part->GetHash());
    EXPECT_FALSE(back->m_isHogEx);
    EXPECT_EQ(ToBytes(*back), expected);

    // Without witness data the flags are 0x08 alone.
    CMutableTransaction no_witness = PlainTx();
    // Only the flag and the missing stacks differ from the case above: with 0x01 unset the reader
    // goes from the outputs straight to the presence byte.
    no_witness.m_mwebTx = part;
    EXPECT_EQ(ToHex(ToBytes(no_witness)),
              ToHex(Concat({PLAIN_VERSION, FromHex("0008"), PLAIN_INPUTS, PLAIN_OUTPUTS,
                            FromHex("01"), part_bytes, PLAIN_LOCKTIME})));
    EXPECT_EQ(CTransaction(no_witness).GetHash(), Sha256d(PLAIN_BYTES));
}

TEST(TransactionWire, HogExMarkTravelsAsFlagAndZeroPresenceByte) {
    const CMutableTransaction hogex = HogExTx();
    CMutableTransaction unmarked = hogex;
    // Two transactions that differ in the mark alone must have one id, so the mark cannot be part
    // of the hashed bytes.
    unmarked.m_isHogEx = false;
    const CTransaction tx(hogex);
    EXPECT_EQ(tx.GetHash(), CTransaction(unmarked).GetHash());

    const Bytes plain = ToBytes(unmarked);
    // Guards the iterator arithmetic below, which cuts four bytes off each end. ASSERT stops the
    // test here, where EXPECT would go on to use bad ranges.
    ASSERT_GT(plain.size(), 8u);
    // Builds the marked form from the plain one: version, then 00 08, then inputs and outputs
    // unchanged, then presence byte 00, then lock time. The marked form is thus three bytes
    // longer.
    Bytes expected(plain.begin(), plain.begin() + 4);
    for (unsigned char b : FromHex("0008")) expected.push_back(b);
    expected.insert(expected.end(), plain.begin() + 4, plain.end() - 4);
    expected.push_back(0x00);
    expected.insert(expected.end(), plain.end() - 4, plain.end());
    EXPECT_EQ(ToHex(ToBytes(tx)), ToHex(expected));

    const CTransactionRef back = ReadShared(expected);
    // Flag 0x08 with presence byte 0 is how the mark is recognised: the extension data is
    // announced, yet no part follows.
    EXPECT_TRUE(back->m_isHogEx);
    EXPECT_FALSE(back->m_mwebTx);
    EXPECT_EQ(back->GetHash(), tx.GetHash());

    // With a witness the flags are 0x09; the mark is lost where extension
    // data is excluded.
    CMutableTransaction with_witness = hogex;
    with_witness.vin[0].witness.stack = {{0x01}};
    // Offset 5 is the flags byte: four bytes of version and the marker at offset 4 come before it.
    EXPECT_EQ(ToBytes(with_witness)[5], 0x09);
    // Writer and reader both get the exclusion bit. A reader without it would need a flags byte to
    // find the mark, and the writer has left that byte out.
    EXPECT_FALSE(ReadShared(ToBytes(hogex, VERSION | NO_MWEB), VERSION | NO_MWEB)->m_isHogEx);

    // Mark and part together: presence byte 1, and the mark is not restored.
    CMutableTransaction both = hogex;
    // The presence byte can only tell a part from no part. With a part present it says 1, which
    // leaves no way to carry the mark as well.
    both.m_mwebTx = SimpleMwTx();
    const CTransactionRef both_back = ReadShared(ToBytes(both));
    EXPECT_TRUE(both_back->m_mwebTx);
    EXPECT_FALSE(both_back->m_isHogEx);
}

// With no inputs and no outputs the usual hash would cover little more than version and lock time,
// so two such transactions could share it. The id is taken from the first kernel of the part
// instead.
TEST(TransactionWire, ExtensionOnlyTransactionTakesItsFirstKernelId) {
    CMutableTransaction mtx;
    mtx.nLockTime = 7;
    // Two kernels with different seeds, so that using the last kernel in place of the first would
    // fail the test.
    mtx.m_mwebTx = MwTx({MwInput(0x05)}, {MwOutput(0x30)}, {FeeKernel(0x70), FeeKernel(0x90)});
    const CTransaction tx(mtx);
    // After the flags come an input count 00 and an output count 00, then presence byte 01, the
    // part and the lock time. The version is the default 2, which is why PLAIN_VERSION fits.
    const Bytes expected = Concat({PLAIN_VERSION,
                                   FromHex("0008"
                                           "00"
                                           "00"
                                           "01"),
                                   ToBytes(*mtx.m_mwebTx), LE32(7)});
    EXPECT_EQ(ToHex(ToBytes(tx)), ToHex(expected));

    const uint256 kernel_id = FromMwHash(mtx.m_mwebTx->GetKernels()[0].GetKernelID());
    EXPECT_TRUE(tx.IsMWEBOnly());
    EXPECT_EQ(tx.GetHash(), kernel_id);
    EXPECT_EQ(tx.GetWitnessHash(), kernel_id);
    // The mutable type has to follow the same rule, or the id would change on conversion to
    // CTransaction.
    EXPECT_EQ(mtx.GetHash(), kernel_id);
    // Shows that the kernel id really replaces the ordinary hash of the plain layout.
    EXPECT_NE(tx.GetHash(), Sha256d(ToBytes(tx, VERSION | NO_WITNESS | NO_MWEB)));

    const CTransactionRef back = ReadShared(expected);
    EXPECT_EQ(back->GetHash(), kernel_id);
    EXPECT_EQ(ToBytes(*back), expected);

    // A part without kernels (only buildable in memory) falls back to the
    // hash of version, two empty counts and lock time.
    CMutableTransaction kernelless;
    kernelless.nLockTime = 7;
    // The output keeps the part itself from being empty; it is the empty kernel list that triggers
    // the fallback.
    kernelless.m_mwebTx = MwTx({}, {MwOutput(0x30)}, {});
    EXPECT_EQ(CTransaction(kernelless).GetHash(),
              Sha256d(Concat({PLAIN_VERSION, FromHex("0000"), LE32(7)})));
}

// The writer emits input count 00 and output count 00. The reader takes the first as the marker
// and the second as flags of zero, reads nothing more before the lock time, and still ends up with
// two empty lists.
TEST(TransactionWire, EmptyTransactionReadsItsOutputCountAsZeroFlags) {
    CMutableTransaction empty;
    const Bytes bytes = Concat({PLAIN_VERSION, FromHex("0000"), LE32(0)});
    EXPECT_EQ(ToBytes(empty), bytes);
    const CMutableTransaction back = ReadMutable(bytes);
    EXPECT_TRUE(back.vin.empty());
    EXPECT_TRUE(back.vout.empty());

    // Outputs without inputs: the plain layout is misread by a reader that
    // allows witness data, and read correctly with the exclusion bits.
    CMutableTransaction outputs_only = PlainTx();
    // With the inputs gone, byte 4 is a count of 00 and looks like the marker. The output count 01
    // is then taken for the witness flag and the first value byte 0x88 for a count of 136 inputs,
    // so the read runs out of data.
    outputs_only.vin.clear();
    const Bytes plain = ToBytes(outputs_only);
    EXPECT_EQ(plain[4], 0x00);
    EXPECT_ANY_THROW(ReadMutable(plain));
    // Both bits are needed: with one of them left out, the reader still looks for a flags byte
    // after a 00.
    const CMutableTransaction good = ReadMutable(plain, VERSION | NO_WITNESS | NO_MWEB);
    EXPECT_EQ(good.vout.size(), 1u);
}

// The two bits act separately in the writer. Leaving out the witness does not give the plain
// layout while an extension part is still allowed, and a reader has to be told so by the same
// version.
TEST(TransactionWire, ExclusionBitsShapeTheWriter) {
    CMutableTransaction mtx = WithWitness(PlainTx());
    mtx.m_mwebTx = SimpleMwTx();
    // Witness excluded, extension data allowed: marker and flag 0x08 remain,
    // and a reader with the same version reads them and the part.
    const Bytes no_witness = ToBytes(mtx, VERSION | NO_WITNESS);
    // Cuts out offsets 4 and 5, the marker and the flags byte.
    EXPECT_EQ(ToHex(Bytes(no_witness.begin() + 4, no_witness.begin() + 6)), "0008");
    const CMutableTransaction back = ReadMutable(no_witness, VERSION | NO_WITNESS);
    // ASSERT, because the next line dereferences the part.
    ASSERT_TRUE(back.m_mwebTx);
    EXPECT_EQ(back.m_mwebTx->GetHash(), mtx.m_mwebTx->GetHash());
    EXPECT_FALSE(back.HasWitness());
    // Here the reader allows witness data too. Flag 0x01 is unset, so it looks for no stacks and
    // finds the same part.
    EXPECT_EQ(ReadMutable(no_witness).m_mwebTx->GetHash(), mtx.m_mwebTx->GetHash());
    // Both bits: always the plain layout, the one the id hashes.
    EXPECT_EQ(ToBytes(mtx, VERSION | NO_WITNESS | NO_MWEB), PLAIN_BYTES);
}

// Whatever the writer emits under a version, the reader under the same
// version reads back whole: the transaction minus exactly what the version
// leaves out, with every byte consumed.
TEST(TransactionWire, WriterAndReaderAgreeUnderEveryExclusion) {
    CMutableTransaction part_with_inputs = WithWitness(PlainTx());
    part_with_inputs.m_mwebTx = SimpleMwTx();
    // No inputs or outputs, so its id comes from the kernel as long as the part is kept.
    CMutableTransaction part_only;
    part_only.nLockTime = 9;
    part_only.m_mwebTx = SimpleMwTx();
    const struct {
        const char* name;
        CMutableTransaction tx;
    } kinds[] = {
        {"plain", PlainTx()},
        {"witness", WithWitness(PlainTx())},
        {"extension part, inputs and witness", part_with_inputs},
        {"extension part only", part_only},
        {"HogEx", HogExTx()},
        {"HogEx with witness", WithWitness(HogExTx())},
    };
    // Four combinations of bits over six kinds of transaction give 24 round trips.
    for (int flags : {0, NO_WITNESS, NO_MWEB, NO_WITNESS | NO_MWEB}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + ", flags " + std::to_string(flags));
            CMutableTransaction expected = kind.tx;
            // Derives what should survive from the original: the stacks go with one bit, the part
            // and the HogEx mark together with the other. The inputs themselves stay.
            if (flags & NO_WITNESS) {
                for (CTxIn& in : expected.vin) in.witness.stack.clear();
            }
            if (flags & NO_MWEB) {
                expected.m_mwebTx.reset();
                expected.m_isHogEx = false;
            }
            // A failed read has already been reported inside the helper, so the loop moves on to
            // the next kind and does not touch an empty optional.
            const std::optional<CMutableTransaction> read =
                WrittenAndReadBack(kind.tx, VERSION | flags);
            if (!read) continue;
            const CMutableTransaction& back = *read;
            // Both sides are written under the full version on purpose: under the excluding one, a
            // witness or part that wrongly survived would be left out again and go unseen.
            EXPECT_EQ(ToHex(ToBytes(back)), ToHex(ToBytes(expected)));
            EXPECT_EQ(back.m_isHogEx, expected.m_isHogEx);
            // Matters most for the kind that is only a part: with NO_MWEB the part is gone, so its
            // id can no longer be the kernel id and must be the hash of the empty transaction with
            // lock time 9.
            EXPECT_EQ(back.GetHash(), expected.GetHash());
        }
    }
}

TEST(TransactionWire, MalformedBytesFailWithFixedTexts) {
    const Bytes part = ToBytes(*SimpleMwTx());
    // The part is built and written here without complaint; the kernel requirement only shows when
    // it is read as part of a transaction.
    const Bytes kernelless = ToBytes(*MwTx({}, {MwOutput(0x30)}, {}));
    // A peg-out kernel whose only peg-out has an empty script.
    const Bytes empty_pegout = Concat({FromHex(std::string(128, '0')), FromHex("000001"),
                                       FromHex("04"
                                               "01"
                                               "05"
                                               "00"),
                                       Bytes(33 + 64, 0x07)});
    // A zero count that takes the place of PLAIN_OUTPUTS in the cases about missing outputs.
    const Bytes no_outputs = FromHex("00");
    const Bytes v = PLAIN_VERSION, in = PLAIN_INPUTS, out = PLAIN_OUTPUTS, lt = PLAIN_LOCKTIME;
    // The version is part of a case because the same flag can be known under one version and
    // unknown under another.
    struct Case {
        const char* name;
        Bytes bytes;
        int version;
        const char* error;
    };
    // Each row breaks one rule, and where two could apply, the text shows which is checked first.
    // The last rows turn on how counts are coded. fe01000002 is 0x02000001, refused as too large,
    // while fe00000002 is 0x02000000, one less: it passes that check and fails when the data ends
    // after the first input. fd0100 spells 1 in three bytes where one would do.
    const Case cases[] = {
        {"witness flag, all stacks empty", Concat({v, FromHex("0001"), in, out, FromHex("00"), lt}),
         VERSION, "Superfluous witness record"},
        {"witness flag, no inputs",
         Concat({v,
                 FromHex("0001"
                         "00"),
                 out, lt}),
         VERSION, "Superfluous witness record"},
        {"unknown flag 0x02", Concat({v, FromHex("0002"), in, out, lt}), VERSION,
         "Unknown transaction optional data"},
        // 0x02 is refused before the extension data is looked at ...
        {"flag 0x02 before truncated data", Concat({v, FromHex("0002"), in, out, FromHex("01")}),
         VERSION, "Unknown transaction optional data"},
        // ... while 0x0a reads the extension data first.
        {"flag 0x0a reads extension data first",
         Concat({v, FromHex("000a"), in, out, FromHex("01")}), VERSION,
         "CDataStream::read(): end of data"},
        {"flag 0x0a after extension data",
         Concat({v, FromHex("000a"), in, out, FromHex("01"), part, lt}), VERSION,
         "Unknown transaction optional data"},
        {"extension flag where excluded", Concat({v, FromHex("0008"), in, out, FromHex("00"), lt}),
         VERSION | NO_MWEB, "Unknown transaction optional data"},
        // Where only witness data is excluded the flags byte is still read,
        // and the witness flag is as unknown there as 0x08 is above.
        {"witness flag where excluded", Concat({v, FromHex("0001"), in, out, FromHex("0100"), lt}),
         VERSION | NO_WITNESS, "Unknown transaction optional data"},
        {"HogEx without outputs", Concat({v, FromHex("0008"), in, no_outputs, FromHex("00"), lt}),
         VERSION, "Missing HogEx output"},
        {"presence byte 2 without outputs",
         Concat({v, FromHex("0008"), in, no_outputs, FromHex("02"), lt}), VERSION,
         "Missing HogEx output"},
        {"extension transaction without kernels",
         Concat({v, FromHex("0008"), in, out, FromHex("01"), kernelless, lt}), VERSION,
         "Transaction requires at least one kernel"},
        {"peg-out with empty script",
         Concat({v, FromHex("0008"), in, out, FromHex("01"), empty_pegout, lt}), VERSION,
         "Pegout scriptPubKey must not be empty"},
        {"truncated lock time", Concat({v, in, out, FromHex("443322")}), VERSION,
         "CDataStream::read(): end of data"},
        {"input count too large", Concat({v, FromHex("fe01000002")}), VERSION,
         "ReadCompactSize(): size too large"},
        {"non-canonical input count", Concat({v, FromHex("fd0100")}), VERSION,
         "non-canonical ReadCompactSize()"},
        // A forged count fails on end of data rather than allocating for it.
        {"input count beyond the data", Concat({v, FromHex("fe00000002"), in}), VERSION,
         "CDataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stream and transaction are made anew for each case, so nothing left by a failed read
        // reaches the next one.
        CDataStream s = StreamOf(c.bytes, c.version);
        CMutableTransaction tx;
        try {
            s >> tx;
            // Reached only if the read succeeds. It records a failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "no failure";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Presence byte 2 is not an error: only 1 announces a part. Flag 0x08 without a part then means
// the HogEx mark, just as with byte 0. The outputs are needed, since the same bytes without them
// are refused as a missing HogEx output.
TEST(TransactionWire, PresenceByteOtherThanOneMeansNone) {
    const Bytes bytes = Concat({PLAIN_VERSION, FromHex("0008"), PLAIN_INPUTS, PLAIN_OUTPUTS,
                                FromHex("02"), PLAIN_LOCKTIME});
    const CMutableTransaction tx = ReadMutable(bytes);
    EXPECT_TRUE(tx.m_isHogEx);
    EXPECT_FALSE(tx.m_mwebTx);
}

TEST(Transaction, ValueOutStaysInTheMoneyRange) {
    struct Case {
        std::vector<CAmount> values;
        std::optional<CAmount> total;  // nullopt: throws
    };
    // Single values are checked as well as the sum: -1 and MAX_MONEY + 1 fail on their own, while
    // MAX_MONEY with 1 is made of valid values and fails in total. The last row does the same with
    // two halves; for an even MAX_MONEY they add up to one too many. No outputs at all give 0.
    const Case cases[] = {
        {{}, 0},
        {{MAX_MONEY}, MAX_MONEY},
        {{1, 2, 3}, 6},
        {{-1}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
        {{MAX_MONEY, 1}, std::nullopt},
        {{MAX_MONEY / 2, MAX_MONEY / 2 + 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        for (CAmount v : c.values) mtx.vout.emplace_back(v, CScript());
        const CTransaction tx(mtx);
        // Tests whether a total is present, not whether it is non-zero, so the row with total 0 is
        // compared like the others.
        if (c.total) {
            EXPECT_EQ(tx.GetValueOut(), *c.total);
        } else {
            try {
                tx.GetValueOut();
                ADD_FAILURE() << "no throw for " << testing::PrintToString(c.values);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
            }
        }
    }
}

TEST(Transaction, NullTransactionAndQueries) {
    // A default-constructed CTransaction reports null for both hashes and not the hash of its
    // empty bytes, so it can be told from a transaction that was read or converted.
    const CTransaction null;
    EXPECT_TRUE(null.GetHash().IsNull());
    EXPECT_TRUE(null.GetWitnessHash().IsNull());
    EXPECT_EQ(null.nVersion, 2);
    EXPECT_EQ(null.nLockTime, 0u);
    EXPECT_FALSE(null.IsCoinBase());

    EXPECT_TRUE(CTransaction(CoinbaseTx()).IsCoinBase());
    // The copy of the null input shows that the count matters: a coinbase has exactly one input,
    // even if a second one is null too.
    CMutableTransaction two_inputs = CoinbaseTx();
    two_inputs.vin.push_back(two_inputs.vin[0]);
    EXPECT_FALSE(CTransaction(two_inputs).IsCoinBase());
    EXPECT_FALSE(CTransaction(PlainTx()).IsCoinBase());

    // Converting shares the extension part rather than copying it.
    CMutableTransaction mtx = PlainTx();
    mtx.m_mwebTx = SimpleMwTx();
    const CTransaction tx(mtx);
    // Compares addresses, not contents: conversion in either direction must hand on the same part.
    EXPECT_EQ(tx.m_mwebTx.get(), mtx.m_mwebTx.get());
    EXPECT_EQ(CMutableTransaction(tx).m_mwebTx.get(), mtx.m_mwebTx.get());
    // The move comes last because mtx must not be relied on afterwards; the earlier lines still
    // read it.
    const CTransaction moved(std::move(mtx));
    EXPECT_EQ(moved.GetHash(), tx.GetHash());
}

// The hashes are computed at the first call: a copy taken before or after
// that call, and many threads making the first call at once, all see the
// hashes of the bytes.
TEST(Transaction, HashesComputedOnFirstUseAgreeAcrossCopiesAndThreads) {
    const Bytes witness_bytes = ToBytes(CTransaction(WithWitness(PlainTx())));
    const uint256 id = Sha256d(PLAIN_BYTES);
    const uint256 witness_hash = Sha256d(witness_bytes);

    // Read from bytes and not yet asked for a hash, so the first copy is taken while neither hash
    // has been requested.
    const CTransactionRef fresh = ReadShared(witness_bytes);
    const CTransaction copied_before(*fresh);
    EXPECT_EQ(fresh->GetWitnessHash(), witness_hash);
    EXPECT_EQ(fresh->GetHash(), id);
    // Taken after both hashes were requested, so this copy covers the other side of the first
    // call.
    const CTransaction copied_after(*fresh);
    for (const CTransaction* tx : {&copied_before, &copied_after}) {
        EXPECT_EQ(tx->GetHash(), id);
        EXPECT_EQ(tx->GetWitnessHash(), witness_hash);
    }
    EXPECT_EQ(CTransaction(PlainTx()), *ReadShared(PLAIN_BYTES));
    // OutputAt puts the transaction's own id into the outpoint, so it must give the right hash
    // even when nobody has called GetHash before.
    EXPECT_EQ(std::get<COutPoint>(CTransaction(PlainTx()).OutputAt(0).m_ref), COutPoint(id, 0));

    for (int round = 0; round < 20; ++round) {
        // A new object per round, because only the first call on an object does the computing;
        // reusing one would test a single race.
        const CTransactionRef shared = ReadShared(witness_bytes);
        // Sized before the threads start: each thread writes its own element, and the vector never
        // moves while they run.
        std::vector<const uint256*> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value, as the loop changes it while threads run. The rest
            // is captured by reference and stays alive until the join below.
            threads.emplace_back([&, i] {
                seen[i] = i % 2 ? &shared->GetHash() : &shared->GetWitnessHash();
            });
        }
        // The joins must come before seen is read; they make the writes of the threads visible
        // here.
        for (std::thread& t : threads) t.join();
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(*seen[i], i % 2 ? id : witness_hash);
            // The accessors return references, so equal addresses show that the threads were given
            // the stored hash itself, at a place that did not change after the first call.
            EXPECT_EQ(seen[i], i % 2 ? &shared->GetHash() : &shared->GetWitnessHash());
        }
    }
}

// Each hash is computed when first asked for, the other one later: asked
// in either order, with or without a witness, both are the bytes' hashes,
// and a copy taken between the two calls keeps the one computed and
// computes the other itself.
TEST(Transaction, EitherHashFirstThenTheOtherAgreeAcrossCopies) {
    const Bytes witness_bytes = ToBytes(CTransaction(WithWitness(PlainTx())));
    const uint256 id = Sha256d(PLAIN_BYTES);
    struct Case {
        const char* name;
        Bytes bytes;
        bool witness_first;
        // For the plain rows this equals the id, as there is no witness to cover.
        uint256 witness_hash;
    };
    const Case cases[] = {
        {"witness, id first", witness_bytes, false, Sha256d(witness_bytes)},
        {"witness, witness hash first", witness_bytes, true, Sha256d(witness_bytes)},
        {"plain, id first", PLAIN_BYTES, false, id},
        {"plain, witness hash first", PLAIN_BYTES, true, id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx = ReadShared(c.bytes);
        // Taken before any hash was requested; it has to work out both by itself in the loop
        // below.
        const CTransaction before(*tx);
        // Asks for exactly one of the two hashes. Calling the other here as well would defeat the
        // copy taken next.
        EXPECT_EQ(c.witness_first ? tx->GetWitnessHash() : tx->GetHash(),
                  c.witness_first ? c.witness_hash : id);
        const CTransaction between(*tx);
        for (const CTransaction* t : {tx.get(), &between, &before}) {
            EXPECT_EQ(t->GetHash(), id);
            EXPECT_EQ(t->GetWitnessHash(), c.witness_hash);
        }
        // By now tx has been asked for both. The two are read in the reverse order of the loop, so
        // neither order is left out.
        const CTransaction after(*tx);
        EXPECT_EQ(after.GetWitnessHash(), c.witness_hash);
        EXPECT_EQ(after.GetHash(), id);
    }
}

// The witness is set on one side only and equality still holds; then a changed sequence breaks it,
// which shows that the comparison does look at the other fields.
TEST(Transaction, InputsCompareWithoutTheirWitness) {
    CTxIn a(HashFromByte(1), 0, ScriptOf({0x51}), 5);
    CTxIn b = a;
    b.witness.stack = {{0x01}};
    EXPECT_EQ(a, b);
    b.nSequence = 6;
    EXPECT_NE(a, b);

    const CTxIn def;
    EXPECT_TRUE(def.prevout.IsNull());
    // The defaults matter beyond this test: the null outpoint marks a coinbase input, and -1 marks
    // a null output, as 0 is an ordinary value.
    EXPECT_EQ(def.nSequence, 0xffffffffu);
    EXPECT_TRUE(CTxOut().IsNull());
    EXPECT_EQ(CTxOut().nValue, -1);
}

TEST(Transaction, OutpointsOrderByStoredHashBytesThenIndex) {
    uint256 low_first, high_first;
    low_first.data()[0] = 0x01;
    low_first.data()[31] = 0xff;
    high_first.data()[0] = 0x02;
    // Byte 0 decides, although the display hex of low_first starts with ff.
    EXPECT_LT(COutPoint(low_first, 9), COutPoint(high_first, 0));
    EXPECT_FALSE(COutPoint(high_first, 0) < COutPoint(low_first, 9));
    // Equal hashes leave the decision to the index, compared as unsigned: taken as a signed 32-bit
    // number, 0x80000000 would be negative and sort first.
    EXPECT_LT(COutPoint(low_first, 1), COutPoint(low_first, 0x80000000));
    EXPECT_EQ(COutPoint(low_first, 1), COutPoint(low_first, 1));
    EXPECT_TRUE(COutPoint().IsNull());
    // A zero hash is not enough to be null. The index has to be 4294967295 as well, so index 0
    // makes this an ordinary outpoint.
    EXPECT_FALSE(COutPoint(uint256(), 0).IsNull());
}

TEST(Transaction, TextForms) {
    uint256 h;
    // Hashes are displayed from the last stored byte to the first, so bytes 31 and 30 become the
    // leading abcd; the text keeps ten digits.
    h.data()[31] = 0xab;
    h.data()[30] = 0xcd;
    EXPECT_EQ(COutPoint(h, 7).ToString(), "COutPoint(abcd000000, 7)");

    const Bytes long_script(20, 0x5a);
    // A null outpoint switches the text to the coinbase form, which prints the script in full,
    // here 40 digits.
    const CTxIn coinbase(COutPoint(), ScriptOf(long_script));
    EXPECT_EQ(coinbase.ToString(),
              "CTxIn(COutPoint(0000000000, 4294967295), coinbase " + ToHex(long_script) + ")");
    // An ordinary input shows only the first 24 digits of its script, which is 12 bytes. The
    // sequence is printed because 5 is not the default; the input below has the default and shows
    // none.
    const CTxIn spend(h, 1, ScriptOf(long_script), 5);
    EXPECT_EQ(spend.ToString(), "CTxIn(COutPoint(abcd000000, 1), scriptSig=" +
                                    ToHex(long_script).substr(0, 24) + ", nSequence=5)");
    EXPECT_EQ(CTxIn(h, 1).ToString(), "CTxIn(COutPoint(abcd000000, 1), scriptSig=)");

    EXPECT_EQ(CTxOut(123456789, ScriptOf(long_script)).ToString(),
              "CTxOut(nValue=1.23456789, scriptPubKey=" + ToHex(long_script).substr(0, 30) + ")");
    EXPECT_EQ(CTxOut(-150000000, CScript()).ToString(),
              "CTxOut(nValue=-1.-50000000, scriptPubKey=)");

    CMutableTransaction mtx = PlainTx();
    // Two inputs against one output, so the text shows that inputs, then witnesses, then outputs
    // are listed in separate groups and not input by input.
    mtx.vin.push_back(mtx.vin[0]);
    const CTransaction tx(mtx);
    // The hash is cut to ten digits, and the lock time appears in decimal: 0x11223344 is
    // 287454020.
    const std::string expected =
        "CTransaction(hash=" + tx.GetHash().ToHex().substr(0, 10) +
        ", ver=2, vin.size=2, vout.size=1, nLockTime=287454020)\n" + "    " + tx.vin[0].ToString() +
        "\n" + "    " + tx.vin[1].ToString() + "\n" +
        "    CScriptWitness()\n    CScriptWitness()\n" + "    " + tx.vout[0].ToString() + "\n";
    EXPECT_EQ(tx.ToString(), expected);

    mtx.m_mwebTx = SimpleMwTx();
    const CTransaction with_part(mtx);
    // The extension part adds one line at the end. The first line stays the same, since the part
    // does not change the id.
    EXPECT_EQ(with_part.ToString(), expected + "    " + mtx.m_mwebTx->ToDebugText() + "\n");
}

TEST(Transaction, GenericReferencesListBothLayers) {
    CMutableTransaction mtx = PlainTx();
    mtx.vout.emplace_back(7, ScriptOf({0x52}));
    // Inputs spend 0x09, 0x03, 0x09; outputs have distinct ids.
    mtx.m_mwebTx = MwTx({MwInput(0x09), MwInput(0x03), MwInput(0x09)},
                        {MwOutput(0x40), MwOutput(0x30)}, {FeeKernel(0x70)});
    const CTransaction tx(mtx);

    // One ordinary input comes first, then the spent ids of the part in ascending order with
    // duplicates merged: 0x09, 0x03, 0x09 become 0x03, 0x09, giving three entries.
    const std::vector<TxInputRef> ins = tx.ListInputRefs();
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_FALSE(ins[0].IsMWEB());
    EXPECT_EQ(ins[0].AsTxIn(), tx.vin[0]);
    // Alternative 0 of the reference holds an outpoint and alternative 1 an extension output id.
    EXPECT_EQ(std::get<0>(ins[0].SpentOutputRef()), tx.vin[0].prevout);
    EXPECT_TRUE(ins[1].IsMWEB());
    EXPECT_EQ(ins[1].AsMwebHash(), Id(0x03));
    EXPECT_EQ(ins[2].AsMwebHash(), Id(0x09));
    EXPECT_EQ(std::get<1>(ins[2].SpentOutputRef()), Id(0x09));

    const std::vector<TxOutputRef> outs = tx.ListOutputRefs();
    ASSERT_EQ(outs.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(outs[i].IsMWEB());
        EXPECT_EQ(std::get<0>(outs[i].m_ref), COutPoint(tx.GetHash(), i));
        EXPECT_EQ(outs[i].AsTxOut(), tx.vout[i]);
    }
    // Output ids are not chosen by the seeds directly, so their order is not known in advance. The
    // pair is sorted here to match the ascending order of the list.
    mw::Hash a = mtx.m_mwebTx->GetOutputs()[0].GetOutputID();
    mw::Hash b = mtx.m_mwebTx->GetOutputs()[1].GetOutputID();
    if (b < a) std::swap(a, b);
    EXPECT_EQ(outs[2].AsMwebHash(), a);
    EXPECT_EQ(outs[3].AsMwebHash(), b);
    // An extension output is known by id alone; there is no CTxOut to go with it.
    EXPECT_FALSE(outs[3].m_txout);

    // OutputFor keeps a foreign outpoint and pairs it with our output.
    const COutPoint foreign(HashFromByte(0xee), 1);
    // Only the index of the outpoint is used to pick the output: hash 0xee is not this
    // transaction's id, yet index 1 gives vout[1].
    const TxOutputRef by_ref = tx.OutputFor(OutputRef(std::in_place_index<0>, foreign));
    EXPECT_EQ(std::get<0>(by_ref.m_ref), foreign);
    EXPECT_EQ(by_ref.GetScript(), tx.vout[1].scriptPubKey);
    // No output with this id is in the part, so the id is passed through without a lookup.
    const TxOutputRef by_id = tx.OutputFor(OutputRef(std::in_place_index<1>, Id(0x77)));
    EXPECT_TRUE(by_id.IsMWEB());
    EXPECT_EQ(by_id.AsMwebHash(), Id(0x77));
    EXPECT_EQ(tx.OutputAt(1).AsTxOut(), tx.vout[1]);
}

// Each statement runs in a child process that must die, with the assertion text on its error
// output matching the pattern. That needs a build in which assertions are active. The backslashes
// make the parentheses literal.
TEST(TransactionDeathTest, ReferenceAccessorsAssertTheirAlternative) {
    const CTransaction tx(PlainTx());
    // The transaction has one output, so index 1 is the first invalid one.
    EXPECT_DEATH(tx.OutputAt(1), "vout.size\\(\\) > index");
    const TxOutputRef mweb(Id(1));
    EXPECT_DEATH(mweb.GetScript(), "!IsMWEB\\(\\)");
    const TxInputRef in(tx.vin[0]);
    EXPECT_DEATH(in.AsMwebHash(), "IsMWEB\\(\\)");
}
