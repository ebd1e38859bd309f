// PSBT records and byte format: the published vectors (refused ones with
// their texts, accepted ones written back byte for byte), every record
// type written and read back, canonical order, each reading error as a
// table of malformed inputs, the decoders, and the record operations that
// need no signing.
#include <psbt.h>
#include <util/strencodings.h>

#include <map>
#include <string>
#include <vector>

#include "psbt_test_util.h"

namespace {

using namespace psbttest;

// Expected when the first five bytes are there but differ from the magic. An input of fewer than
// five bytes ends with the stream's end-of-data text instead, as the table of malformed inputs
// shows.
const std::string INVALID_MAGIC = "Invalid PSBT magic bytes";

// Runs the published refused vectors through both decoders and compares the complete error text.
// Because the comparison is exact, rewording a message in the decoder also means changing this
// table and, for many texts, the table of malformed inputs.
TEST(PsbtVectorsTest, RefusedWithTheirTexts) {
    // Keyed by the heading as LoadBip174Vectors stores it, that is, with the leading "* Case: "
    // cut off. The key has to match the vector file character for character, or the lookup in the
    // loop below fails.
    const std::map<std::string, std::string> expected = {
        {"Network transaction, not PSBT format", INVALID_MAGIC},
        {"PSBT missing outputs",
         "Outputs provided does not match the number of outputs in transaction."},
        {"PSBT where one input has a filled scriptSig in the unsigned tx",
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"PSBT where inputs and outputs are provided but without an unsigned tx",
         "No unsigned transcation was provided"},
        {"PSBT with duplicate keys in an input",
         "Duplicate Key, input non-witness utxo already provided"},
        {"PSBT with invalid global transaction typed key",
         "Global unsigned tx key is more than one byte type"},
        {"PSBT with invalid input witness utxo typed key",
         "Witness utxo key is more than one byte type"},
        {"PSBT with invalid pubkey length for input partial signature typed key",
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"PSBT with invalid redeemscript typed key",
         "Input redeemScript key is more than one byte type"},
        {"PSBT with invalid witnessscript typed key",
         "Input witnessScript key is more than one byte type"},
        {"PSBT with invalid pubkey in input BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid non-witness utxo typed key",
         "Non-witness utxo key is more than one byte type"},
        {"PSBT with invalid final scriptsig typed key",
         "Final scriptSig key is more than one byte type"},
        {"PSBT with invalid final script witness typed key",
         "Final scriptWitness key is more than one byte type"},
        {"PSBT with invalid pubkey in output BIP 32 derivation paths typed key",
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"PSBT with invalid input sighash type typed key",
         "Sighash type key is more than one byte type"},
        {"PSBT with invalid output redeemScript typed key",
         "Output redeemScript key is more than one byte type"},
        {"PSBT with invalid output witnessScript typed key",
         "Output witnessScript key is more than one byte type"},
        // Read in the legacy form, the marker is an empty input list and the
        // flag byte an output count; the value then ends too early.
        {"PSBT with unsigned tx serialized with witness serialization format",
         "Size of value was not the stated size"},
        {"PSBT with an invalid value data due to its size being not the stated size",
         "Size of value was not the stated size"},
    };
    // An empty prefix matches at position 0 of any name, so this takes the whole section.
    const std::vector<Vector> vectors = VectorsOf("invalid", "");
    // The lookup in the loop finds a vector without an entry here; the count finds an entry
    // without a vector. A vector added to the file or dropped from it therefore cannot go
    // unnoticed.
    ASSERT_EQ(vectors.size(), expected.size());
    for (const Vector& v : vectors) {
        // Has to be an ASSERT: expected.at() further down would throw for an unknown name, and the
        // message naming the vector would be lost.
        ASSERT_TRUE(expected.count(v.name)) << v.name;
        const Bytes bytes = Hex(v.hex);
        // Ties the two spellings of a vector together. The loader attaches a Base64 line to the
        // last hex blob it stored, so a mix-up in pairing shows here and not as a puzzling decoder
        // difference.
        EXPECT_EQ(ToBase64(bytes), v.base64) << v.name;
        for (bool base64 : {false, true}) {
            PartiallySignedTx psbt;
            std::string error;
            const bool ok = base64 ? DecodePsbtBase64(psbt, v.base64, error)
                                   : DecodePsbtBytes(psbt, bytes, error);
            EXPECT_FALSE(ok) << v.name;
            EXPECT_EQ(error, expected.at(v.name)) << v.name;
            // Some of these vectors fail late, for example the one with missing outputs, whose
            // transaction and inputs have been read by then. The object started out null and must
            // still be null, so nothing of a half-read PSBT reaches the caller.
            EXPECT_TRUE(psbt.IsNull()) << v.name;
        }
    }
}

// Checks that reading and then writing is lossless. A vector takes one of two routes: normally the
// written bytes must equal the published ones; if an input carries a previous transaction with
// witness data, the output is shorter and only has to be stable under a second round.
TEST(PsbtVectorsTest, AcceptedOnesWriteBackByteForByte) {
    std::vector<Vector> vectors = VectorsOf("valid", "");
    // Vectors that break signer checks are still well-formed PSBTs: the decoder has to accept
    // them, and refusing them is left to the signing step. They are therefore tested here along
    // with the valid ones.
    for (const Vector& v : VectorsOf("signer checks", "")) vectors.push_back(v);
    ASSERT_EQ(vectors.size(), 14u);
    int byte_exact = 0;
    for (const Vector& v : vectors) {
        const Bytes bytes = Hex(v.hex);
        PartiallySignedTx psbt;
        std::string error;
        // Has to stop the test on failure, since the next lines dereference psbt.tx.
        ASSERT_TRUE(DecodePsbtBase64(psbt, v.base64, error)) << v.name << ": " << error;
        // The records run parallel to the transaction: inputs[i] belongs to vin[i] and outputs[i]
        // to vout[i]. Code that adds to one side has to add to the other.
        EXPECT_EQ(psbt.inputs.size(), psbt.tx->vin.size());
        EXPECT_EQ(psbt.outputs.size(), psbt.tx->vout.size());
        bool witness_utxo_tx = false;
        for (const PsbtInputRecord& in : psbt.inputs) {
            // One such input is enough to send the whole vector down the weaker route, since its
            // bytes can no longer match. The pointer is tested first because an input may carry no
            // previous transaction.
            witness_utxo_tx |= in.non_witness_utxo && in.non_witness_utxo->HasWitness();
        }
        const Bytes written = Write(psbt);
        if (!witness_utxo_tx) {
            EXPECT_EQ(ToBase64(written), v.base64) << v.name;
            ++byte_exact;
            continue;
        }
        // Full previous transactions are written without their witnesses;
        // what is written is a fixed point with the same transactions.
        EXPECT_LT(written.size(), bytes.size()) << v.name;
        // Decoding the shortened form and writing it once more must give the same bytes, so the
        // loss happens once, on the first write, and does not go on with each pass.
        const PartiallySignedTx again = Decode(written);
        EXPECT_EQ(Write(again), written) << v.name;
        for (size_t i = 0; i < psbt.inputs.size(); ++i) {
            if (!psbt.inputs[i].non_witness_utxo) continue;
            // The transaction id does not cover witness data, so it survives the stripping. This
            // is what keeps the shortened previous transaction acceptable to the decoder, which
            // compares its id with the input's outpoint.
            EXPECT_EQ(again.inputs[i].non_witness_utxo->GetHash(),
                      psbt.inputs[i].non_witness_utxo->GetHash());
            EXPECT_FALSE(again.inputs[i].non_witness_utxo->HasWitness());
        }
    }
    // Keeps the test from passing by way of the weaker route alone: of the 14 vectors at most 5
    // may take it.
    EXPECT_GE(byte_exact, 9);
}

TEST(PsbtVectorsTest, ContentsOfSelectedVectors) {
    // 0 inputs and 0 outputs: magic, the record 01 00, its sized
    // transaction, the separator.
    const PartiallySignedTx empty = Decode(Hex("70736274ff01000a0000000000000000000000"));
    // The length byte 0a covers ten zero bytes: four of version, one input count, one output count
    // and four of lock time. The eleventh zero ends the global map, and with both counts at zero
    // no further map follows.
    EXPECT_TRUE(empty.inputs.empty());
    EXPECT_TRUE(empty.outputs.empty());
    EXPECT_EQ(empty.tx->nVersion, 0);

    // Unknown input records are kept by their complete keys.
    const PartiallySignedTx unknown = Decode(Hex(FirstVectorOf("valid", "PSBT with unknown").hex));
    ASSERT_EQ(unknown.inputs.size(), 1u);
    ASSERT_EQ(unknown.inputs[0].unknown.size(), 1u);
    // The type byte f0 is part of the stored key, which makes it ten bytes long. Keeping the
    // complete key lets the writer put the record back unchanged without knowing its type.
    EXPECT_EQ(unknown.inputs[0].unknown.begin()->first, Hex("f0010203040506070809"));
    EXPECT_EQ(unknown.inputs[0].unknown.begin()->second, Hex("0102030405060708090a0b0c0d0e0f"));

    // The 2-of-2 P2SH-P2WSH input: witness UTXO, one signature, both scripts
    // and two key paths.
    const PartiallySignedTx multisig =
        Decode(Hex(FirstVectorOf("valid", "PSBT with one P2SH-P2WSH").hex));
    const PsbtInputRecord& in = multisig.inputs[0];
    EXPECT_FALSE(in.witness_utxo.IsNull());
    EXPECT_FALSE(in.non_witness_utxo);
    EXPECT_EQ(in.partial_sigs.size(), 1u);
    EXPECT_FALSE(in.redeem_script.empty());
    EXPECT_FALSE(in.witness_script.empty());
    EXPECT_EQ(in.hd_keypaths.size(), 2u);
    // Signatures are stored under the hash of their public key, with the key itself kept beside
    // the signature. The wire record holds only the full key, so the decoder has to compute the
    // map key, and this checks that the two agree.
    for (const auto& [id, entry] : in.partial_sigs) EXPECT_EQ(id, entry.first.Hash160Id());
}

// ---------------------------------------------------------------------------
// A PSBT holding every record type, against hand-assembled bytes.

struct Fixture {
    // Members are initialised in the order of declaration, so the private keys must stay ahead of
    // the public keys derived from them.
    CKey key_a = KeyFromByte(0x11);
    // Uncompressed on purpose for the key-length checks: a serializes to 33 bytes and b to 65,
    // which covers both lengths a record key may carry after its type byte.
    CKey key_b = KeyFromByte(0x22, false);
    CPubKey a = key_a.DerivePubKey();
    CPubKey b = key_b.DerivePubKey();
    // A complete previous transaction with two outputs, 1000 (e803) and 2000 (d007), each with a
    // one-byte script. It needs two because the unsigned transaction spends output 1.
    Bytes prev_tx_hex =
        Hex("0200000001" + std::string(64, '7') + "01000000" + "00" + "ffffffff" + "02" +
            "e803000000000000" + "0151" + "d007000000000000" + "0152" + "00000000");
};

// Version 2, one input spending (prev_id, 1), two outputs, lock time 0.
Bytes UnsignedTxBytes(const uint256& prev_id) {
    // The id goes in with the byte order uint256 holds, which is also the order on the wire.
    // Before the script signature's length byte lie 4 + 1 + 32 + 4 = 41 bytes; the malformed-input
    // test patches the transaction at that offset, so a change of layout here must be followed
    // there.
    return Cat({Hex("0200000001"), Bytes(prev_id.begin(), prev_id.end()), Hex("01000000"),
                Hex("00ffffffff"), Hex("02"), Hex("10270000000000000151"),
                Hex("20270000000000000152"), Hex("00000000")});
}

// Computes the id by reading the transaction, so the outpoint built from it follows any edit of
// the fixture's bytes. Bytes left over after the transaction would go unnoticed.
uint256 TxidOf(const Bytes& tx_bytes) {
    CDataStream s(tx_bytes, SERIALIZE_TYPE_NETWORK, 70017);
    CTransactionRef tx;
    s >> tx;
    return tx->GetHash();
}

// Three steps share one object: hand-made bytes are decoded and checked field by field, written
// back for an exact match, then final scripts are set on the input and the shorter written form is
// compared and read again. The expected bytes do not come from the writer, so an error made alike
// in reading and writing still shows.
TEST(PsbtFormatTest, EveryRecordTypeWrittenAndReadBack) {
    const Fixture f;
    const uint256 prev_id = TxidOf(f.prev_tx_hex);
    const Bytes tx = UnsignedTxBytes(prev_id);
    // Has the DER shape of a signature, with both integers equal to 1 and a hash type byte of 01
    // at the end. It signs nothing; reading and writing only carry the bytes.
    const Bytes sig_a =
        Hex("3006020101020101"
            "01");
    // Four fingerprint bytes, then one little-endian 32-bit number per step: 00000080 reads as
    // 0x80000000 (a hardened 0) and 01000000 as 1. The fingerprint is kept in its byte order,
    // which is why Origin() splits its number from the top byte down.
    const Bytes path_a =
        Hex("d90c6a4f"
            "00000080"
            "01000000");
    // A fingerprint with no steps after it is the shortest path accepted; it reads back as an
    // empty path.
    const Bytes path_b = Hex("d90c6a4f");
    // An amount of 100000 (0x0186a0, low byte first), then the script behind its length byte 02.
    const Bytes witness_utxo =
        Hex("a086010000000000"
            "0251ae");

    // Known records in their fixed order, unknown ones after them in key
    // order; the first output carries scripts, a path and an unknown record.
    const Bytes global = Cat(
        {Rec(Hex("00"), tx), Rec(Hex("0a01"), Hex("aa")), Rec(Hex("0b"), Hex("bb")), Hex("00")});
    // Records stand here in the order the writer gives them, or the byte comparison below would
    // fail. That includes the two 06 records, compressed key first. Type 09 with an extra key byte
    // and type f0 with an empty value are unknown types; the empty value is still written, as a
    // length of 0.
    const Bytes input = Cat({
        Rec(Hex("00"), f.prev_tx_hex),
        Rec(Hex("01"), witness_utxo),
        Rec(Cat({Hex("02"), PubBytes(f.a)}), sig_a),
        Rec(Hex("03"), Hex("81000000")),
        Rec(Hex("04"), Hex("51")),
        Rec(Hex("05"), Hex("5252")),
        Rec(Cat({Hex("06"), PubBytes(f.a)}), path_a),
        Rec(Cat({Hex("06"), PubBytes(f.b)}), path_b),
        Rec(Hex("0900"), Hex("01")),
        Rec(Hex("f0"), Hex("")),
        Hex("00"),
    });
    // Type numbers mean something else in an output map: 00 and 01 are the scripts and 02 is a key
    // path, while in an input 02 is a partial signature. The reader has to know which kind of map
    // it is in.
    const Bytes output0 = Cat({
        Rec(Hex("00"), Hex("53")),
        Rec(Hex("01"), Hex("5454")),
        Rec(Cat({Hex("02"), PubBytes(f.b)}), path_a),
        Rec(Hex("03ff"), Hex("cc")),
        Hex("00"),
    });
    // An output without records still takes up its separator; without this byte the count of
    // output maps would fall short of the transaction's two outputs.
    const Bytes output1 = Hex("00");
    const Bytes bytes = Cat({Hex("70736274ff"), global, input, output0, output1});

    PartiallySignedTx psbt = Decode(bytes);
    ASSERT_TRUE(psbt.tx);
    // Refers into psbt, which is changed further down, so these checks have to run before the
    // final scripts are set.
    const PsbtInputRecord& in = psbt.inputs[0];
    ASSERT_TRUE(in.non_witness_utxo);
    EXPECT_EQ(in.non_witness_utxo->GetHash(), prev_id);
    EXPECT_EQ(in.witness_utxo.nValue, 100000);
    EXPECT_EQ(in.witness_utxo.scriptPubKey, CScript::FromBytes(Hex("51ae")));
    ASSERT_EQ(in.partial_sigs.count(f.a.Hash160Id()), 1u);
    EXPECT_EQ(in.partial_sigs.at(f.a.Hash160Id()).second, sig_a);
    EXPECT_EQ(in.sighash_type, 0x81);
    EXPECT_EQ(in.redeem_script, CScript::FromBytes(Hex("51")));
    EXPECT_EQ(in.witness_script, CScript::FromBytes(Hex("5252")));
    EXPECT_EQ(in.hd_keypaths.at(f.a), Origin(0xd90c6a4f, {0x80000000, 1}));
    EXPECT_EQ(in.hd_keypaths.at(f.b), Origin(0xd90c6a4f, {}));
    EXPECT_EQ(in.unknown.size(), 2u);
    EXPECT_EQ(psbt.unknown.at(Hex("0a01")), Hex("aa"));
    EXPECT_EQ(psbt.outputs[0].redeem_script, CScript::FromBytes(Hex("53")));
    EXPECT_EQ(psbt.outputs[0].witness_script, CScript::FromBytes(Hex("5454")));
    EXPECT_EQ(psbt.outputs[0].hd_keypaths.at(f.b), Origin(0xd90c6a4f, {0x80000000, 1}));
    EXPECT_EQ(psbt.outputs[0].unknown.at(Hex("03ff")), Hex("cc"));
    EXPECT_TRUE(psbt.outputs[1].IsNull());

    // Already canonical: written back byte for byte.
    EXPECT_EQ(Write(psbt), bytes);

    // Finalising the input drops its partial data from the written form.
    psbt.inputs[0].final_script_sig = CScript::FromBytes(Hex("0101"));
    // Serialized as an item count and then each item behind its length: 02, then 00 for the empty
    // item, then 02 abcd, giving the value 020002abcd. An empty item counts and must not be
    // dropped.
    psbt.inputs[0].final_script_witness.stack = {Hex(""), Hex("abcd")};
    // What stays next to the final scripts are both UTXO records and the unknown ones. The types
    // 02 to 06 are gone: signature, sighash type, both scripts and key paths. The writer merely
    // skips them, as it takes a const object; in memory psbt still holds them.
    const Bytes final_input = Cat({
        Rec(Hex("00"), f.prev_tx_hex),
        Rec(Hex("01"), witness_utxo),
        Rec(Hex("07"), Hex("0101")),
        Rec(Hex("08"), Hex("020002abcd")),
        Rec(Hex("0900"), Hex("01")),
        Rec(Hex("f0"), Hex("")),
        Hex("00"),
    });
    const Bytes final_bytes = Cat({Hex("70736274ff"), global, final_input, output0, output1});
    EXPECT_EQ(Write(psbt), final_bytes);
    // Read back, the skipped fields have their defaults, so psbt and back differ in memory
    // although both write the same bytes.
    const PartiallySignedTx back = Decode(final_bytes);
    const PsbtInputRecord& fin = back.inputs[0];
    EXPECT_TRUE(fin.partial_sigs.empty());
    EXPECT_TRUE(fin.hd_keypaths.empty());
    EXPECT_TRUE(fin.redeem_script.empty());
    EXPECT_TRUE(fin.witness_script.empty());
    EXPECT_EQ(fin.sighash_type, 0);
    EXPECT_TRUE(fin.non_witness_utxo);
    EXPECT_FALSE(fin.witness_utxo.IsNull());
    EXPECT_EQ(fin.final_script_sig, CScript::FromBytes(Hex("0101")));
    EXPECT_EQ(fin.final_script_witness.stack, psbt.inputs[0].final_script_witness.stack);
    EXPECT_EQ(fin.unknown.size(), 2u);
    EXPECT_EQ(Write(back), final_bytes);
}

// Builds the PSBT in memory instead of decoding it, so the order of records comes from the writer
// alone and not from the order they were read in.
TEST(PsbtFormatTest, CanonicalOrderAndOmittedFields) {
    const Fixture f;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(TxidOf(f.prev_tx_hex), 1));
    tx.vout.emplace_back(5, CScript::FromBytes(Hex("51")));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    // Unknown records inserted in another order, and fields that are not
    // written: a sighash type of 0 or below, a null witness UTXO.
    psbt.inputs[0].unknown[Hex("ff")] = Hex("01");
    // The byte strings sort lexicographically, a prefix before its extensions: 0a, then 0a00, then
    // ff, whatever the order of insertion.
    psbt.inputs[0].unknown[Hex("0a")] = Hex("02");
    psbt.inputs[0].unknown[Hex("0a00")] = Hex("03");
    psbt.inputs[0].sighash_type = -1;
    psbt.inputs[0].witness_utxo.SetNull();
    psbt.inputs[0].redeem_script = CScript::FromBytes(Hex("51"));
    psbt.unknown[Hex("fe")] = Hex("");

    // The flag joined to the version number selects the layout without witness data, the one in
    // which a PSBT carries its unsigned transaction.
    CDataStream tx_stream(SERIALIZE_TYPE_NETWORK, 70017 | SERIALIZE_NO_WITNESS);
    tx_stream << tx;
    const Bytes tx_bytes(tx_stream.begin(), tx_stream.end());
    // Of the last two lone zeros, the first ends the input map and the second is the whole map of
    // the only output.
    const Bytes expected = Cat({
        Hex("70736274ff"),
        Rec(Hex("00"), tx_bytes),
        Rec(Hex("fe"), Hex("")),
        Hex("00"),
        Rec(Hex("04"), Hex("51")),
        Rec(Hex("0a"), Hex("02")),
        Rec(Hex("0a00"), Hex("03")),
        Rec(Hex("ff"), Hex("01")),
        Hex("00"),
        Hex("00"),
    });
    EXPECT_EQ(Write(psbt), expected);
    psbt.inputs[0].sighash_type = 0;
    EXPECT_EQ(Write(psbt), expected);
}

// The transaction object can carry extension block data in memory, but the written form has no
// place for it. Checks that the pointer survives FromTransaction, that writing leaves it out, and
// that the id is the same afterwards.
TEST(PsbtFormatTest, ExtensionBlockPartsAreNeverWritten) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vout.emplace_back(5, CScript::FromBytes(Hex("51")));
    tx.m_isHogEx = true;
    tx.m_mwebTx =
        std::make_shared<const mw::Transaction>(BlindingFactor(), BlindingFactor(), TxBody());
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    // Dropping happens on writing, not on creation: the PSBT in memory still shares the extension
    // data with tx.
    EXPECT_EQ(psbt.tx->m_mwebTx, tx.m_mwebTx);
    const Bytes bytes = Write(psbt);
    // The legacy layout: no marker or flag byte after the version.
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), Hex("02000000"));
    // The version starts at offset 8: five magic bytes, key length 01, key type 00 and one length
    // byte, which is enough for a transaction of 61 bytes. Offset 12 is thus the input count; in
    // the extended layout the zero marker would stand there.
    EXPECT_EQ(bytes[12], 0x01);
    const PartiallySignedTx back = Decode(bytes);
    EXPECT_FALSE(back.tx->m_isHogEx);
    EXPECT_FALSE(back.tx->m_mwebTx);
    EXPECT_EQ(back.tx->GetHash(), tx.GetHash());
}

// A bad public key can be put into the map unnoticed, since the map does not check its keys. It
// comes to light on writing, and WritePsbt reports it by throwing, whereas the decoders return
// false with a text.
TEST(PsbtFormatTest, KeyPathWithInvalidPubKeyCannotBeWritten) {
    CMutableTransaction tx;
    tx.vout.emplace_back(5, CScript());
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    psbt.outputs[0].hd_keypaths[CPubKey()] = Origin(1, {2});
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    try {
        WritePsbt(s, psbt);
        // FAIL() records the failure and returns from the test, so a write that goes through
        // cannot pass silently.
        FAIL() << "no failure";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "Invalid CPubKey being serialized");
    }
}

// ---------------------------------------------------------------------------
// Malformed inputs, each with the text it must fail with.

TEST(PsbtFormatTest, MalformedInputsAndTheirTexts) {
    // Two tables feed one loop: cases written out by hand, and pairs generated for the record
    // types whose key is a single byte. Most cases are wrong at one point with sound bytes before
    // it, so that the decoder gets as far as the check meant and not an earlier one.
    const Fixture f;
    const uint256 prev_id = TxidOf(f.prev_tx_hex);
    const Bytes tx = UnsignedTxBytes(prev_id);
    const Bytes magic = Hex("70736274ff");
    const Bytes global = Cat({Rec(Hex("00"), tx), Hex("00")});
    // The transaction has two outputs, so two empty maps are needed, each just a separator.
    const Bytes end_outputs = Hex("0000");
    const Bytes pub_a = PubBytes(f.a);
    const Bytes pub_b = PubBytes(f.b);
    // One input map (given without its separator) and both empty outputs.
    auto with_input = [&](const Bytes& input_records) {
        return Cat({magic, global, input_records, Hex("00"), end_outputs});
    };
    // The records go into the first output; the zero before them is the empty input map and the
    // last one the empty second output.
    auto with_output = [&](const Bytes& output_records) {
        return Cat({magic, global, Hex("00"), output_records, Hex("00"), Hex("00")});
    };
    Bytes not_on_curve = Hex("02");
    // Gives the right length of 33 bytes but an x coordinate of 32 bytes of ff, which is larger
    // than the curve's field allows. The key therefore passes the size check and fails as an
    // invalid key.
    not_on_curve.resize(33, 0xff);
    Bytes scripted_tx = tx;
    // Offset 41 holds the script signature's length, which is zero in the unsigned transaction.
    // Setting it to 1 and inserting one script byte right behind keeps the transaction readable,
    // so it is refused for its content and not for its size.
    scripted_tx[41] = 0x01;
    scripted_tx.insert(scripted_tx.begin() + 42, 0x51);
    // Readable as a transaction, but it spends another outpoint and so has another id. The
    // mismatch with the outpoint is the only thing wrong with it.
    const Bytes other_prev = Hex("0200000001" + std::string(64, '8') + "01000000" + "00" +
                                 "ffffffff" + "01" + "e803000000000000" + "0151" + "00000000");

    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Cases that fail inside a record may stop right there without separators, since the decoder
    // does not get further. Key paths need at least 4 bytes and a multiple of 4: lengths of 0, 5
    // and 6 are refused here, while 4 is accepted at the end of the test. The 34-byte signature
    // key has an allowed size, but its key begins with 04, which announces 65 bytes, so it fails
    // as invalid.
    const std::vector<Case> cases = {
        {"empty input", {}, "CDataStream::read(): end of data"},
        {"shorter than the magic", Hex("70736274"), "CDataStream::read(): end of data"},
        {"wrong magic", Cat({Hex("70736274fe"), global}), INVALID_MAGIC},
        {"trailing byte", Cat({magic, global, Hex("00"), end_outputs, Hex("00")}),
         "extra data after PSBT"},
        {"global: no separator", Cat({magic, Rec(Hex("00"), tx)}),
         "Separator is missing at the end of the global map"},
        {"global: no unsigned tx", Cat({magic, Rec(Hex("01"), Hex("")), Hex("00")}),
         "No unsigned transcation was provided"},
        {"global: two unsigned txs", Cat({magic, Rec(Hex("00"), tx), Rec(Hex("00"), tx)}),
         "Duplicate Key, unsigned tx already provided"},
        {"global: long unsigned-tx key", Cat({magic, Rec(Hex("0000"), tx), Hex("00")}),
         "Global unsigned tx key is more than one byte type"},
        {"global: script signature in the tx", Cat({magic, Rec(Hex("00"), scripted_tx), Hex("00")}),
         "Unsigned tx does not have empty scriptSigs and scriptWitnesses."},
        {"global: tx shorter than stated", Cat({magic, Rec(Hex("00"), Cat({tx, Hex("00")}))}),
         "Size of value was not the stated size"},
        {"global: duplicate unknown",
         Cat({magic, Rec(Hex("00"), tx), Rec(Hex("0f"), Hex("")), Rec(Hex("0f"), Hex("01"))}),
         "Duplicate Key, key for unknown value already provided"},
        {"ends after the global map", Cat({magic, global}),
         "Inputs provided does not match the number of inputs in transaction."},
        {"ends after the inputs", Cat({magic, global, Hex("00")}),
         "Outputs provided does not match the number of outputs in transaction."},
        {"ends after one output", Cat({magic, global, Hex("00"), Hex("00")}),
         "Outputs provided does not match the number of outputs in transaction."},
        {"input: no separator", Cat({magic, global, Rec(Hex("04"), Hex("51"))}),
         "Separator is missing at the end of an input map"},
        {"input: UTXO of another transaction", with_input(Rec(Hex("00"), other_prev)),
         "Non-witness UTXO does not match outpoint hash"},
        {"input: UTXO longer than stated",
         with_input(Rec(Hex("00"), Bytes(f.prev_tx_hex.begin(), f.prev_tx_hex.end() - 1))),
         "Size of value was not the stated size"},
        {"input: witness UTXO shorter than stated",
         with_input(Rec(Hex("01"), Hex("a0860100000000000151ff"))),
         "Size of value was not the stated size"},
        {"input: sighash stated as 5 bytes", with_input(Rec(Hex("03"), Hex("0100000000"))),
         "Size of value was not the stated size"},
        {"input: witness stack shorter than stated",
         with_input(Rec(Hex("08"), Hex("0101ab"
                                       "00"))),
         "Size of value was not the stated size"},
        {"input: partial signature key of 33 bytes",
         with_input(Rec(Cat({Hex("02"), Bytes(pub_a.begin(), pub_a.end() - 1)}), Hex("30"))),
         "Size of key was not the expected size for the type partial signature pubkey"},
        {"input: 34-byte partial signature key starting with 04",
         with_input(Rec(Cat({Hex("0204"), Bytes(pub_a.begin() + 1, pub_a.end())}), Hex("30"))),
         "Invalid pubkey"},
        {"input: partial signature key not on the curve",
         with_input(Rec(Cat({Hex("02"), not_on_curve}), Hex("30"))), "Invalid pubkey"},
        {"input: two signatures for one key",
         with_input(Cat(
             {Rec(Cat({Hex("02"), pub_a}), Hex("30")), Rec(Cat({Hex("02"), pub_a}), Hex("31"))})),
         "Duplicate Key, input partial signature for pubkey already provided"},
        {"input: key path key of 65 bytes",
         with_input(Rec(Cat({Hex("06"), Bytes(pub_b.begin(), pub_b.end() - 1)}), Hex("00000000"))),
         "Size of key was not the expected size for the type BIP32 keypath"},
        {"input: key path key not on the curve",
         with_input(Rec(Cat({Hex("06"), not_on_curve}), Hex("00000000"))), "Invalid pubkey"},
        {"input: two paths for one key",
         with_input(Cat({Rec(Cat({Hex("06"), pub_b}), Hex("00000000")),
                         Rec(Cat({Hex("06"), pub_b}), Hex("01000000"))})),
         "Duplicate Key, pubkey derivation path already provided"},
        {"input: empty key path", with_input(Rec(Cat({Hex("06"), pub_a}), Hex(""))),
         "Invalid length for HD key path"},
        {"input: key path of 6 bytes",
         with_input(Rec(Cat({Hex("06"), pub_a}), Hex("000000000000"))),
         "Invalid length for HD key path"},
        {"input: duplicate unknown",
         with_input(Cat({Rec(Hex("0c01"), Hex("")), Rec(Hex("0c01"), Hex(""))})),
         "Duplicate Key, key for unknown value already provided"},
        {"output: no separator", Cat({magic, global, Hex("00"), Rec(Hex("00"), Hex("51"))}),
         "Separator is missing at the end of an output map"},
        {"output: two paths for one key",
         with_output(Cat({Rec(Cat({Hex("02"), pub_a}), Hex("00000000")),
                          Rec(Cat({Hex("02"), pub_a}), Hex("00000000"))})),
         "Duplicate Key, pubkey derivation path already provided"},
        {"output: key path of 5 bytes",
         with_output(Rec(Cat({Hex("02"), pub_a}), Hex("0000000000"))),
         "Invalid length for HD key path"},
        {"output: duplicate unknown",
         with_output(Cat({Rec(Hex("0c"), Hex("")), Rec(Hex("0c"), Hex(""))})),
         "Duplicate Key, key for unknown value already provided"},
    };

    // The one-byte-key types: a second record and a longer key.
    struct SingleByte {
        uint8_t type;
        // Needed beside the type because 00 and 01 exist in both kinds of map with different
        // meanings; it decides which map the record is placed in.
        bool output;
        // Must be acceptable to the decoder, or the first record would fail before the second is
        // seen as a duplicate. That is why type 00 uses the fixture's previous transaction, whose
        // id matches the outpoint.
        Bytes value;
        const char* duplicate;
        const char* too_long;
    };
    const SingleByte single[] = {
        {0x00, false, f.prev_tx_hex, "Duplicate Key, input non-witness utxo already provided",
         "Non-witness utxo key is more than one byte type"},
        {0x01, false, Hex("a0860100000000000151"),
         "Duplicate Key, input witness utxo already provided",
         "Witness utxo key is more than one byte type"},
        {0x03, false, Hex("01000000"), "Duplicate Key, input sighash type already provided",
         "Sighash type key is more than one byte type"},
        {0x04, false, Hex("0151"), "Duplicate Key, input redeemScript already provided",
         "Input redeemScript key is more than one byte type"},
        {0x05, false, Hex("0151"), "Duplicate Key, input witnessScript already provided",
         "Input witnessScript key is more than one byte type"},
        {0x07, false, Hex("0151"), "Duplicate Key, input final scriptSig already provided",
         "Final scriptSig key is more than one byte type"},
        {0x08, false, Hex("0101ab"), "Duplicate Key, input final scriptWitness already provided",
         "Final scriptWitness key is more than one byte type"},
        {0x00, true, Hex("0151"), "Duplicate Key, output redeemScript already provided",
         "Output redeemScript key is more than one byte type"},
        {0x01, true, Hex("0151"), "Duplicate Key, output witnessScript already provided",
         "Output witnessScript key is more than one byte type"},
    };
    // The loop below appends two cases for each of the nine types, 18 in total, to this copy of
    // the constant table.
    std::vector<Case> all = cases;
    for (const SingleByte& s : single) {
        // Script values are the script's own serialization: strip our length.
        const Bytes value = (s.type == 0x04 || s.type == 0x05 || s.type == 0x07 || s.output)
                                ? Bytes(s.value.begin() + 1, s.value.end())
                                : s.value;
        const Bytes once = Rec(Bytes{s.type}, value);
        const Bytes twice = Cat({once, once});
        // Same type with one more key byte. For a known type this must be an error; it may not
        // fall through to the unknown records, where keys of any length are kept.
        const Bytes long_key = Rec(Bytes{s.type, 0x00}, value);
        auto wrap = [&](const Bytes& records) {
            return s.output ? with_output(records) : with_input(records);
        };
        // A valid single record must be accepted, or the cases prove nothing.
        PartiallySignedTx ok;
        std::string error;
        EXPECT_TRUE(DecodePsbtBytes(ok, wrap(once), error)) << int(s.type) << ": " << error;
        // The expected text serves as the case's name too, so a failure message shows which rule
        // was meant.
        all.push_back({s.duplicate, wrap(twice), s.duplicate});
        all.push_back({s.too_long, wrap(long_key), s.too_long});
    }

    for (const Case& c : all) {
        PartiallySignedTx psbt;
        // Starts out non-empty to show that a failure replaces the text and does not append to it
        // or leave it alone.
        std::string error = "previous text";
        EXPECT_FALSE(DecodePsbtBytes(psbt, c.bytes, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(psbt.IsNull()) << c.name;
    }

    // The well-formed base of the cases reads, with a fingerprint-only path.
    const PartiallySignedTx good =
        Decode(with_input(Rec(Cat({Hex("06"), pub_a}), Hex("01020304"))));
    // Shows that the wrapper and the key path record are accepted when intact, so the refusals
    // above come from the damage and not from the frame around it.
    EXPECT_EQ(good.inputs[0].hd_keypaths.at(f.a), Origin(0x01020304, {}));
}

// Separates two stages of failure: text that is not Base64 is refused with a text of its own,
// while text that decodes goes on to the byte decoder and fails with its messages. The target
// object is already filled here, unlike in the tests above.
TEST(PsbtDecodeTest, Base64Errors) {
    const Bytes valid = Hex("70736274ff01000a0000000000000000000000");
    struct Case {
        std::string text;
        bool ok;
        std::string error;
    };
    // Empty text is valid Base64 for zero bytes, so it fails in the byte decoder. The last entry
    // gives its length of 9 explicitly; otherwise the string would stop at the embedded zero after
    // "cHNi", which is valid Base64 by itself, and the character would not be tested.
    const Case cases[] = {
        {ToBase64(valid), true, ""},
        {"cHNidP8BAAoAAAAAAAAAAAAAAA=", false, "invalid base64"},     // length
        {"cHNidP8BAAoAAAAAAAAAAAAAAA==\n", false, "invalid base64"},  // whitespace
        {"cHNidP8BAAoAAAAAAAAAAAAA*A==", false, "invalid base64"},    // alphabet
        {"", false, "CDataStream::read(): end of data"},
        {ToBase64(Hex("70736274")), false, "CDataStream::read(): end of data"},
        {ToBase64(Cat({valid, Hex("00")})), false, "extra data after PSBT"},
        {std::string("cHNi\0dP8B", 9), false, "invalid base64"},
    };
    for (const Case& c : cases) {
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(CMutableTransaction());
        // A record the valid input does not have: after a failure it must still be there, and
        // after a success it must be gone, because decoding replaces the object and does not add
        // to it.
        psbt.unknown[Hex("aa")] = Hex("bb");
        const Bytes before = Write(psbt);
        std::string error = "stale";
        EXPECT_EQ(DecodePsbtBase64(psbt, c.text, error), c.ok) << c.text;
        // The error text is compared only for refused inputs; what it holds after a success is
        // left open.
        if (c.ok) {
            EXPECT_EQ(Write(psbt), valid);
        } else {
            EXPECT_EQ(error, c.error) << c.text;
            EXPECT_EQ(Write(psbt), before) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// Record operations

TEST(PsbtOperationsTest, PredicatesAndRoleNames) {
    EXPECT_TRUE(PartiallySignedTx().IsNull());
    // Holding a transaction is enough to be non-null, even one without inputs or outputs.
    EXPECT_FALSE(PartiallySignedTx::FromTransaction(CMutableTransaction()).IsNull());

    PsbtInputRecord in;
    EXPECT_TRUE(in.IsNull());
    EXPECT_FALSE(in.HasFinalScripts());
    in.sighash_type = 1;
    in.final_script_sig = CScript::FromBytes(Hex("51"));
    EXPECT_TRUE(in.IsNull());  // final scripts and sighash type are not looked at
    EXPECT_TRUE(in.HasFinalScripts());
    // A script does count, so IsNull() turns false here. Since the predicate passes over some
    // fields, it cannot stand in for a test that a record is entirely empty.
    in.witness_script = CScript::FromBytes(Hex("51"));
    EXPECT_FALSE(in.IsNull());

    PsbtOutputRecord out;
    EXPECT_TRUE(out.IsNull());
    // The entry itself counts, not its content: an unknown record with an empty value makes the
    // output non-null.
    out.unknown[Hex("01")] = Hex("");
    EXPECT_FALSE(out.IsNull());

    const std::pair<PsbtRole, std::string> roles[] = {
        {PsbtRole::CREATOR, "creator"},     {PsbtRole::UPDATER, "updater"},
        {PsbtRole::SIGNER, "signer"},       {PsbtRole::FINALIZER, "finalizer"},
        {PsbtRole::EXTRACTOR, "extractor"},
    };
    for (const auto& [role, text] : roles) EXPECT_EQ(PsbtRoleText(role), text);
}

TEST(PsbtOperationsTest, CountUnfinishedInputs) {
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 4; ++i) tx.vin.emplace_back(COutPoint(uint256(), i));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    EXPECT_EQ(CountUnfinishedPsbtInputs(psbt), 4u);
    psbt.inputs[0].final_script_sig = CScript::FromBytes(Hex("51"));
    psbt.inputs[1].final_script_witness.stack = {Hex("01")};  // witness alone finishes it
    // A partial signature does not finish an input. Inputs 0 and 1 have a final script each, 2 has
    // only this signature and 3 has nothing, which leaves two unfinished.
    psbt.inputs[2].partial_sigs[uint160()] = {CPubKey(), Hex("30")};
    EXPECT_EQ(CountUnfinishedPsbtInputs(psbt), 2u);
}

TEST(PsbtOperationsTest, CreateAndEdit) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 1));
    tx.vout.emplace_back(7, CScript::FromBytes(Hex("51")));
    tx.nLockTime = 12;
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    EXPECT_EQ(psbt.tx->GetHash(), tx.GetHash());
    EXPECT_EQ(psbt.inputs.size(), 1u);
    EXPECT_TRUE(psbt.inputs[0].IsNull());
    EXPECT_EQ(psbt.outputs.size(), 1u);

    // Filled with data AddInput removes (signature and final scripts) and data it keeps (the
    // redeem script), so one call shows both.
    PsbtInputRecord record;
    record.partial_sigs[uint160()] = {CPubKey(), Hex("30")};
    record.final_script_sig = CScript::FromBytes(Hex("51"));
    record.final_script_witness.stack = {Hex("01")};
    record.redeem_script = CScript::FromBytes(Hex("52"));

    // An input equal to one present is refused, and the record stays.
    EXPECT_FALSE(psbt.AddInput(tx.vin[0], record));
    EXPECT_EQ(record.partial_sigs.size(), 1u);
    EXPECT_EQ(psbt.tx->vin.size(), 1u);

    // Another sequence number makes another input.
    CTxIn second = tx.vin[0];
    // The comparison covers the complete input and not just the outpoint, so the same coin with
    // sequence 5 is taken as a new input.
    second.nSequence = 5;
    EXPECT_TRUE(psbt.AddInput(second, record));
    // On success the caller's own record is stripped, not only the stored copy. A caller that
    // still needs the signatures or final scripts has to copy them before the call.
    EXPECT_TRUE(record.partial_sigs.empty());
    EXPECT_FALSE(record.HasFinalScripts());
    ASSERT_EQ(psbt.inputs.size(), 2u);
    EXPECT_EQ(psbt.inputs[1].redeem_script, CScript::FromBytes(Hex("52")));
    EXPECT_FALSE(psbt.inputs[1].HasFinalScripts());

    PsbtOutputRecord out;
    out.witness_script = CScript::FromBytes(Hex("53"));
    EXPECT_TRUE(psbt.AddOutput(CTxOut(9, CScript()), out));
    EXPECT_EQ(psbt.tx->vout.size(), 2u);
    EXPECT_EQ(psbt.outputs[1].witness_script, out.witness_script);
}

// One input for each situation: both kinds of UTXO, an output index past the end, a previous
// transaction with another id, a witness UTXO alone, and none.
TEST(PsbtOperationsTest, InputUtxo) {
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint(uint256(), 0));
    prev.vout.emplace_back(10, CScript::FromBytes(Hex("51")));
    prev.vout.emplace_back(20, CScript::FromBytes(Hex("52")));
    const CTransactionRef prev_ref = MakeTransactionRef(prev);

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 1));
    // The previous transaction has outputs 0 and 1, so index 2 lies just past the end and must
    // give false instead of reading beyond the list.
    tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 2));
    tx.vin.emplace_back(COutPoint(uint256(), 0));  // another transaction's id
    // Inputs 2, 3 and 4 are equal. FromTransaction takes them as they are, whereas AddInput would
    // refuse the repetition.
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    psbt.inputs[0].non_witness_utxo = prev_ref;
    psbt.inputs[0].witness_utxo = CTxOut(99, CScript());  // the full transaction wins
    psbt.inputs[1].non_witness_utxo = prev_ref;
    psbt.inputs[2].non_witness_utxo = prev_ref;
    psbt.inputs[3].witness_utxo = CTxOut(30, CScript::FromBytes(Hex("53")));

    struct Case {
        size_t index;
        bool ok;
        CAmount amount;
    };
    // Input 0 gives 20, the amount of output 1, and not the 99 of its witness UTXO. Input 2 gives
    // 10 although the ids differ: the lookup goes by output index alone, and the id is compared
    // when a PSBT is read.
    const Case cases[] = {
        {0, true, 20}, {1, false, 0}, {2, true, 10}, {3, true, 30}, {4, false, 0}};
    for (const Case& c : cases) {
        CTxOut utxo;
        EXPECT_EQ(psbt.GetInputUtxo(c.index, utxo), c.ok) << c.index;
        if (c.ok) {
            EXPECT_EQ(utxo.nValue, c.amount) << c.index;
        }
    }
}

// Merging fills gaps: where both sides have a value, the object merged into keeps its own; what it
// lacks is taken from the other. The test values tell the sides apart, with 01 or 51 from first
// and the higher numbers from second.
TEST(PsbtOperationsTest, MergeRules) {
    const Fixture f;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vout.emplace_back(1, CScript());
    const PartiallySignedTx base = PartiallySignedTx::FromTransaction(tx);

    PartiallySignedTx first = base;
    first.inputs[0].partial_sigs[f.a.Hash160Id()] = {f.a, Hex("01")};
    first.inputs[0].unknown[Hex("f0")] = Hex("01");
    first.inputs[0].redeem_script = CScript::FromBytes(Hex("51"));
    first.outputs[0].unknown[Hex("f0")] = Hex("01");
    first.unknown[Hex("f0")] = Hex("01");

    PartiallySignedTx second = base;
    second.inputs[0].partial_sigs[f.a.Hash160Id()] = {f.a, Hex("02")};
    second.inputs[0].partial_sigs[f.b.Hash160Id()] = {f.b, Hex("03")};
    second.inputs[0].unknown[Hex("f0")] = Hex("02");
    second.inputs[0].unknown[Hex("f1")] = Hex("02");
    second.inputs[0].redeem_script = CScript::FromBytes(Hex("52"));
    second.inputs[0].witness_script = CScript::FromBytes(Hex("53"));
    second.inputs[0].witness_utxo = CTxOut(5, CScript());
    second.inputs[0].sighash_type = 3;
    second.inputs[0].hd_keypaths[f.a] = Origin(7, {1});
    second.inputs[0].final_script_witness.stack = {Hex("aa")};
    second.outputs[0].unknown[Hex("f0")] = Hex("02");
    second.outputs[0].redeem_script = CScript::FromBytes(Hex("54"));
    second.unknown[Hex("f0")] = Hex("02");
    second.unknown[Hex("f1")] = Hex("02");

    // With a copy of itself nothing changes.
    PartiallySignedTx self = first;
    EXPECT_TRUE(self.Merge(first));
    EXPECT_EQ(Write(self), Write(first));

    PartiallySignedTx merged = first;
    // Must succeed before the checks below mean anything; both sides were copied from base and so
    // hold the same transaction.
    ASSERT_TRUE(merged.Merge(second));
    const PsbtInputRecord& in = merged.inputs[0];
    EXPECT_EQ(in.partial_sigs.at(f.a.Hash160Id()).second, Hex("01"));
    EXPECT_EQ(in.partial_sigs.at(f.b.Hash160Id()).second, Hex("03"));
    EXPECT_EQ(in.unknown.at(Hex("f0")), Hex("01"));
    EXPECT_EQ(in.unknown.at(Hex("f1")), Hex("02"));
    EXPECT_EQ(in.redeem_script, CScript::FromBytes(Hex("51")));
    EXPECT_EQ(in.witness_script, CScript::FromBytes(Hex("53")));
    EXPECT_EQ(in.witness_utxo.nValue, 5);
    EXPECT_EQ(in.sighash_type, 0);  // never taken over
    EXPECT_EQ(in.hd_keypaths.at(f.a), Origin(7, {1}));
    // Final scripts are taken over as well, and the partial signatures already present stay beside
    // them in memory.
    EXPECT_EQ(in.final_script_witness.stack, second.inputs[0].final_script_witness.stack);
    EXPECT_EQ(merged.outputs[0].unknown.at(Hex("f0")), Hex("01"));
    EXPECT_EQ(merged.outputs[0].redeem_script, CScript::FromBytes(Hex("54")));
    EXPECT_EQ(merged.unknown.at(Hex("f0")), Hex("01"));
    EXPECT_EQ(merged.unknown.at(Hex("f1")), Hex("02"));

    // Another transaction: refused, nothing changed.
    CMutableTransaction other_tx = tx;
    // A different lock time is enough to make it another transaction, though inputs and outputs
    // are the same.
    other_tx.nLockTime = 1;
    PartiallySignedTx other = PartiallySignedTx::FromTransaction(other_tx);
    // Marks the other side, so that a refused merge which had already copied something would show
    // in the written bytes.
    other.unknown[Hex("f2")] = Hex("");
    PartiallySignedTx untouched = first;
    EXPECT_FALSE(untouched.Merge(other));
    EXPECT_EQ(Write(untouched), Write(first));
}

// The list is merged from the front into out. The four PSBTs differ in their global unknown
// records, so the number of records in the result tells which of them went in.
TEST(PsbtOperationsTest, MergeList) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    PartiallySignedTx a = PartiallySignedTx::FromTransaction(tx);
    a.unknown[Hex("f0")] = Hex("");
    PartiallySignedTx b = a;
    b.unknown[Hex("f1")] = Hex("");
    CMutableTransaction other_tx = tx;
    // The default version is 2, so this gives c another id while its input stays the same.
    other_tx.nVersion = 1;
    PartiallySignedTx c = PartiallySignedTx::FromTransaction(other_tx);
    PartiallySignedTx d = a;
    d.unknown[Hex("f3")] = Hex("");

    PartiallySignedTx out;
    EXPECT_EQ(MergePsbtList(out, {a}), TransactionErrorCode::Ok);
    EXPECT_EQ(Write(out), Write(a));

    EXPECT_EQ(MergePsbtList(out, {a, b}), TransactionErrorCode::Ok);
    EXPECT_EQ(out.unknown.size(), 2u);

    // Stops at the first stranger: d comes after it and is not merged.
    EXPECT_EQ(MergePsbtList(out, {a, b, c, d}), TransactionErrorCode::PsbtsIncompatible);
    EXPECT_EQ(static_cast<int>(TransactionErrorCode::PsbtsIncompatible), 7);
    // Records f0 and f1 are there; with d merged, f3 would make three. After a failure out is not
    // empty, so callers have to go by the returned code and not by the contents of out.
    EXPECT_EQ(out.unknown.size(), 2u);
    EXPECT_EQ(out.tx->GetHash(), tx.GetHash());
}

// Copying or merging a record copies the pointer, not the transaction behind it. That is cheap for
// large previous transactions and works because the shared transaction is const: no holder can
// change it for the others.
TEST(PsbtOperationsTest, CopiesShareTheUtxoTransaction) {
    PsbtInputRecord a;
    a.non_witness_utxo = MakeTransactionRef(CMutableTransaction());
    PsbtInputRecord b = a;
    EXPECT_EQ(a.non_witness_utxo.get(), b.non_witness_utxo.get());
    PsbtInputRecord merged;
    merged.Merge(a);
    EXPECT_EQ(merged.non_witness_utxo.get(), a.non_witness_utxo.get());
}

}  // namespace
