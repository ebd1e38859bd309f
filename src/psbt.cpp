/*
 * Reads, writes, merges, signs and finalises partially signed transactions. The byte format is a
 * global map followed by one map per transaction input and output; the counts are not stored, so
 * the unsigned transaction must be read first and the record vectors must stay parallel to its vin
 * and vout. For signing, a record's contents are copied into a SignatureWorkData, worked on by
 * BuildInputSignature and taken back into the record. Final scripts mark an input as done, and
 * extraction copies them into a separate transaction, leaving the unsigned one as it was. Format
 * errors travel as StreamFailure until the decoding functions turn them into an error text.
 */
#include <psbt.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>

namespace {

constexpr int PSBT_STREAM_VERSION = 70017;

// ---------------------------------------------------------------------------
// Writing

void PutKey(CDataStream& s, uint8_t type, std::span<const unsigned char> data = {}) {
    // The length counts the type byte too, so a 33-byte public key gives 34 and a bare type gives
    // 1. It is never 0, which the readers take as the end of a map.
    PutCompactSize(s, 1 + data.size());
    PutU8(s, type);
    if (!data.empty()) s.write(data.data(), data.size());
}

// A structured value: its serialized size, then the object.
template <typename T>
void PutSizedValue(CDataStream& s, const T& value, int version) {
    VersionOverrideStream<CDataStream> inner(s, s.GetType(), version);
    // Size and bytes must be produced under the same version. Different serialization flags would
    // make the stated length disagree with the object, and ReadSizedValue would refuse it.
    PutCompactSize(s, SerializedSize(value, version));
    Serialize(inner, value);
}

int LegacyTxVersion(const CDataStream& s) {
    // The flags are added to the stream's own version, so the transaction is written without
    // witness or extension-block data while other settings carry over.
    return s.GetVersion() | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;
}

void PutPubKeyKey(CDataStream& s, uint8_t type, const CPubKey& pubkey) {
    // The length follows from the key's first byte and is 0 for an unknown header. The check comes
    // before PutKey, so a bad key leaves no partial record in the stream.
    const unsigned int len = CPubKey::LengthForHeader(pubkey[0]);
    if (len == 0) throw StreamFailure("Invalid CPubKey being serialized");
    PutKey(s, type, std::span<const unsigned char>(pubkey.data(), len));
}

void PutUnknown(CDataStream& s, const PsbtUnknownMap& unknown) {
    for (const auto& [key, value] : unknown) {
        // The stored key still holds its type byte, as ReadKey returned it, so an unknown record
        // goes out under the same key it came in with.
        Serialize(s, key);
        Serialize(s, value);
    }
}

// ---------------------------------------------------------------------------
// Reading

PsbtBytes ReadKey(CDataStream& s) {
    PsbtBytes key;
    // A zero length yields an empty key, which is how the map readers recognise the separator.
    // They must test for it before looking at key[0].
    ReadSizedBytesInto(s, key);
    return key;
}

// Reads a structured value and insists that it ends exactly where its stated
// length says.
template <typename ReadObject>
void ReadSizedValue(CDataStream& s, ReadObject&& read_object) {
    const uint64_t stated = ReadCompactSize(s);
    // Taken after the length prefix has been consumed, so only value bytes count. With 100 bytes
    // left before the object and 96 after it, the stated size must be 4.
    const size_t before = s.size();
    read_object();
    // The check follows the read, so the target object has already been changed when this throws;
    // callers have to discard it.
    if (before - s.size() != stated) throw StreamFailure("Size of value was not the stated size");
}

void ReadSizedTransaction(CDataStream& s, CMutableTransaction& tx) {
    ReadSizedValue(s, [&] {
        // Uses the same flags as WritePsbt does for the unsigned transaction, so both sides agree
        // on the layout.
        VersionOverrideStream<CDataStream> inner(s, s.GetType(), LegacyTxVersion(s));
        ReadTransactionWire(inner, tx);
    });
}

// Adds a one-byte-key type to the map's seen set, with the type's messages.
void CheckSingleByteKey(std::set<PsbtBytes>& seen, const PsbtBytes& key, const char* duplicate,
                        const char* too_long) {
    // The duplicate test runs on the whole key before the length test. Since a longer key throws
    // right after, the set in effect records which one-byte types have occurred.
    if (!seen.insert(key).second) throw StreamFailure(duplicate);
    if (key.size() != 1) throw StreamFailure(too_long);
}

// The public key in a partial-signature or key-path key: the first byte
// must fit the length and the point must be on the curve.
CPubKey KeyDataPubKey(const PsbtBytes& key) {
    // Skips the type byte. The callers have already checked the key's size, so the subtraction
    // cannot wrap and the span has the length of a compressed or uncompressed key.
    const CPubKey pubkey(std::span<const unsigned char>(key.data() + 1, key.size() - 1));
    if (!pubkey.IsValid() || !pubkey.ParsesOnCurve()) throw StreamFailure("Invalid pubkey");
    return pubkey;
}

void ReadUnknownRecord(CDataStream& s, const PsbtBytes& key, PsbtUnknownMap& unknown) {
    // Compared as a whole key, type byte included, so two unknown records of the same type may
    // coexist if their key data differ.
    if (unknown.count(key)) {
        throw StreamFailure("Duplicate Key, key for unknown value already provided");
    }
    PsbtBytes value;
    ReadSizedBytesInto(s, value);
    unknown.emplace(key, std::move(value));
}

template <typename Map>
void AddMissing(Map& into, const Map& from) {
    // Inserting does not replace an existing entry, so on a conflict the value already held by the
    // target wins.
    for (const auto& entry : from) into.insert(entry);
}

void TakeIfEmpty(CScript& into, const CScript& from) {
    if (into.empty() && !from.empty()) into = from;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte format

void WriteKeyPathRecords(CDataStream& s, const PsbtKeyPaths& paths, uint8_t type) {
    for (const auto& [pubkey, origin] : paths) {
        PutPubKeyKey(s, type, pubkey);
        // Four fingerprint bytes plus four per step: a path of three steps states 16, an empty
        // path 4.
        PutCompactSize(s, 4 + 4 * static_cast<uint64_t>(origin.path.size()));
        s.write(origin.fingerprint, 4);
        for (uint32_t step : origin.path) PutLE(s, step);
    }
}

void ReadKeyPathRecord(CDataStream& s, const PsbtBytes& key, PsbtKeyPaths& paths) {
    // The type byte plus one of the two public key forms; checking here is what lets KeyDataPubKey
    // subtract 1 from the size.
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
        throw StreamFailure("Size of key was not the expected size for the type BIP32 keypath");
    }
    const CPubKey pubkey = KeyDataPubKey(key);
    if (paths.count(pubkey)) {
        throw StreamFailure("Duplicate Key, pubkey derivation path already provided");
    }
    const uint64_t len = ReadCompactSize(s);
    // Length 4 is a fingerprint with an empty path, and 16 gives three steps (i = 4, 8, 12).
    // Lengths 0 and 6 are refused, since the loop would otherwise not consume exactly the stated
    // bytes.
    if (len == 0 || len % 4 != 0) throw StreamFailure("Invalid length for HD key path");
    KeyOrigin origin;
    s.read(origin.fingerprint, 4);
    // The stated length bounds the loop and every element is read before it
    // is stored, so a forged length costs no memory beyond the bytes present.
    for (uint64_t i = 4; i < len; i += 4) origin.path.push_back(ReadLE<uint32_t>(s));
    paths.emplace(pubkey, std::move(origin));
}

void WritePsbtInputRecord(CDataStream& s, const PsbtInputRecord& record) {
    // Unset fields get no record at all, so absence in the bytes and an empty field in memory mean
    // the same to the reader.
    if (record.non_witness_utxo) {
        PutKey(s, PSBT_IN_NON_WITNESS_UTXO);
        PutSizedValue(s, *record.non_witness_utxo, LegacyTxVersion(s));
    }
    if (!record.witness_utxo.IsNull()) {
        PutKey(s, PSBT_IN_WITNESS_UTXO);
        PutSizedValue(s, record.witness_utxo, s.GetVersion());
    }
    // Once either final script exists, the material for signing is left out of the bytes, even if
    // the record in memory still has it. The previous outputs and unknown records are written in
    // both cases.
    if (record.final_script_sig.empty() && record.final_script_witness.IsNull()) {
        for (const auto& [id, entry] : record.partial_sigs) {
            PutPubKeyKey(s, PSBT_IN_PARTIAL_SIG, entry.first);
            Serialize(s, entry.second);
        }
        // Zero stands for "not set" and must not be written as though it were a choice.
        if (record.sighash_type > 0) {
            PutKey(s, PSBT_IN_SIGHASH);
            PutSizedValue(s, record.sighash_type, s.GetVersion());
        }
        if (!record.redeem_script.empty()) {
            PutKey(s, PSBT_IN_REDEEMSCRIPT);
            Serialize(s, record.redeem_script);
        }
        if (!record.witness_script.empty()) {
            PutKey(s, PSBT_IN_WITNESSSCRIPT);
            Serialize(s, record.witness_script);
        }
        WriteKeyPathRecords(s, record.hd_keypaths, PSBT_IN_BIP32_DERIVATION);
    }
    if (!record.final_script_sig.empty()) {
        PutKey(s, PSBT_IN_SCRIPTSIG);
        Serialize(s, record.final_script_sig);
    }
    if (!record.final_script_witness.IsNull()) {
        PutKey(s, PSBT_IN_SCRIPTWITNESS);
        PutSizedValue(s, record.final_script_witness.stack, s.GetVersion());
    }
    PutUnknown(s, record.unknown);
    // Needed even for an empty record: without it the reader would take the next map's keys as
    // part of this one.
    PutU8(s, PSBT_SEPARATOR);
}

void ReadPsbtInputRecord(CDataStream& s, PsbtInputRecord& record) {
    // Tracks the one-byte keys. Signatures, key paths and unknown records are checked for
    // duplicates against the record itself, so the caller must pass a fresh record; entries
    // already in it would be reported as duplicates.
    std::set<PsbtBytes> seen;
    while (!s.empty()) {
        const PsbtBytes key = ReadKey(s);
        // The separator is the one successful way out; running out of bytes ends the loop and
        // throws below.
        if (key.empty()) return;
        switch (key[0]) {
            case PSBT_IN_NON_WITNESS_UTXO: {
                CheckSingleByteKey(seen, key,
                                   "Duplicate Key, input non-witness utxo already provided",
                                   "Non-witness utxo key is more than one byte type");
                // A witness-form transaction is accepted here.
                CMutableTransaction tx;
                // Clearing the no-witness flag lets the witness be parsed here, but
                // WritePsbtInputRecord writes this transaction in the legacy form, so reading and
                // writing again drops the witness.
                ReadSizedValue(s, [&] {
                    VersionOverrideStream<CDataStream> inner(
                        s, s.GetType(), s.GetVersion() & ~SERIALIZE_NO_WITNESS);
                    ReadTransactionWire(inner, tx);
                });
                record.non_witness_utxo = MakeTransactionRef(std::move(tx));
                break;
            }
            case PSBT_IN_WITNESS_UTXO:
                CheckSingleByteKey(seen, key, "Duplicate Key, input witness utxo already provided",
                                   "Witness utxo key is more than one byte type");
                ReadSizedValue(s, [&] { s >> record.witness_utxo; });
                break;
            case PSBT_IN_PARTIAL_SIG: {
                // Signatures can occur many times, one for each public key, so the key carries
                // data and CheckSingleByteKey does not apply.
                if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
                    throw StreamFailure(
                        "Size of key was not the expected size for the type partial signature "
                        "pubkey");
                }
                const CPubKey pubkey = KeyDataPubKey(key);
                const uint160 id = pubkey.Hash160Id();
                // The map is indexed by the key's hash. Compressed and uncompressed forms of one
                // point hash differently and therefore count as two entries.
                if (record.partial_sigs.count(id)) {
                    throw StreamFailure(
                        "Duplicate Key, input partial signature for pubkey already provided");
                }
                PsbtBytes signature;
                ReadSizedBytesInto(s, signature);
                record.partial_sigs.emplace(id, std::make_pair(pubkey, std::move(signature)));
                break;
            }
            case PSBT_IN_SIGHASH:
                CheckSingleByteKey(seen, key, "Duplicate Key, input sighash type already provided",
                                   "Sighash type key is more than one byte type");
                ReadSizedValue(s, [&] { s >> record.sighash_type; });
                break;
            case PSBT_IN_REDEEMSCRIPT:
                CheckSingleByteKey(seen, key, "Duplicate Key, input redeemScript already provided",
                                   "Input redeemScript key is more than one byte type");
                // A script's own serialization is already a length and its bytes, which is the
                // record's value format, so no ReadSizedValue is wrapped around it.
                s >> record.redeem_script;
                break;
            case PSBT_IN_WITNESSSCRIPT:
                CheckSingleByteKey(seen, key, "Duplicate Key, input witnessScript already provided",
                                   "Input witnessScript key is more than one byte type");
                s >> record.witness_script;
                break;
            case PSBT_IN_BIP32_DERIVATION:
                ReadKeyPathRecord(s, key, record.hd_keypaths);
                break;
            case PSBT_IN_SCRIPTSIG:
                CheckSingleByteKey(seen, key,
                                   "Duplicate Key, input final scriptSig already provided",
                                   "Final scriptSig key is more than one byte type");
                s >> record.final_script_sig;
                break;
            case PSBT_IN_SCRIPTWITNESS:
                CheckSingleByteKey(seen, key,
                                   "Duplicate Key, input final scriptWitness already provided",
                                   "Final scriptWitness key is more than one byte type");
                // The stack serializes as a list rather than one byte string, so it needs the
                // outer size and the check against it.
                ReadSizedValue(s, [&] { s >> record.final_script_witness.stack; });
                break;
            default:
                // Types without a case are kept, not rejected, so they survive a later write and
                // take part in merging.
                ReadUnknownRecord(s, key, record.unknown);
                break;
        }
    }
    throw StreamFailure("Separator is missing at the end of an input map");
}

void WritePsbtOutputRecord(CDataStream& s, const PsbtOutputRecord& record) {
    if (!record.redeem_script.empty()) {
        PutKey(s, PSBT_OUT_REDEEMSCRIPT);
        Serialize(s, record.redeem_script);
    }
    if (!record.witness_script.empty()) {
        PutKey(s, PSBT_OUT_WITNESSSCRIPT);
        Serialize(s, record.witness_script);
    }
    // Unlike an input, an output has no finished state, so its scripts and key paths are written
    // whenever present.
    WriteKeyPathRecords(s, record.hd_keypaths, PSBT_OUT_BIP32_DERIVATION);
    PutUnknown(s, record.unknown);
    PutU8(s, PSBT_SEPARATOR);
}

void ReadPsbtOutputRecord(CDataStream& s, PsbtOutputRecord& record) {
    // Follows the same scheme as the input reader: fresh record, empty key as the end, exception
    // if the bytes stop first.
    std::set<PsbtBytes> seen;
    while (!s.empty()) {
        const PsbtBytes key = ReadKey(s);
        if (key.empty()) return;
        switch (key[0]) {
            case PSBT_OUT_REDEEMSCRIPT:
                CheckSingleByteKey(seen, key, "Duplicate Key, output redeemScript already provided",
                                   "Output redeemScript key is more than one byte type");
                s >> record.redeem_script;
                break;
            case PSBT_OUT_WITNESSSCRIPT:
                CheckSingleByteKey(seen, key,
                                   "Duplicate Key, output witnessScript already provided",
                                   "Output witnessScript key is more than one byte type");
                s >> record.witness_script;
                break;
            case PSBT_OUT_BIP32_DERIVATION:
                ReadKeyPathRecord(s, key, record.hd_keypaths);
                break;
            default:
                ReadUnknownRecord(s, key, record.unknown);
                break;
        }
    }
    throw StreamFailure("Separator is missing at the end of an output map");
}

void WritePsbt(CDataStream& s, const PartiallySignedTx& psbt) {
    // The caller must also keep inputs and outputs as long as vin and vout. No counts are written,
    // and ReadPsbt would misread or refuse bytes with a different number of maps.
    assert(psbt.tx.has_value());
    s.write(PSBT_MAGIC_BYTES, sizeof(PSBT_MAGIC_BYTES));
    PutKey(s, PSBT_GLOBAL_UNSIGNED_TX);
    PutSizedValue(s, *psbt.tx, LegacyTxVersion(s));
    PutUnknown(s, psbt.unknown);
    PutU8(s, PSBT_SEPARATOR);
    for (const PsbtInputRecord& input : psbt.inputs) WritePsbtInputRecord(s, input);
    for (const PsbtOutputRecord& output : psbt.outputs) WritePsbtOutputRecord(s, output);
}

void ReadPsbt(CDataStream& s, PartiallySignedTx& psbt) {
    // The target must be empty on entry, because the sizes of its vectors serve as progress
    // counters below. After an exception it may be partly filled, which is why DecodePsbtBytes
    // reads into a local object.
    unsigned char magic[sizeof(PSBT_MAGIC_BYTES)];
    s.read(magic, sizeof(magic));
    if (std::memcmp(magic, PSBT_MAGIC_BYTES, sizeof(magic)) != 0) {
        throw StreamFailure("Invalid PSBT magic bytes");
    }

    std::set<PsbtBytes> seen;
    // The loop can also end because the bytes ran out; this flag tells the two endings apart.
    bool separator = false;
    while (!s.empty()) {
        const PsbtBytes key = ReadKey(s);
        if (key.empty()) {
            separator = true;
            break;
        }
        if (key[0] == PSBT_GLOBAL_UNSIGNED_TX) {
            CheckSingleByteKey(seen, key, "Duplicate Key, unsigned tx already provided",
                               "Global unsigned tx key is more than one byte type");
            CMutableTransaction tx;
            ReadSizedTransaction(s, tx);
            // Signatures belong in the input records, so a transaction that already carries some
            // is refused.
            for (const CTxIn& in : tx.vin) {
                if (!in.scriptSig.empty() || !in.witness.IsNull()) {
                    throw StreamFailure(
                        "Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            psbt.tx = std::move(tx);
        } else {
            ReadUnknownRecord(s, key, psbt.unknown);
        }
    }
    if (!separator) throw StreamFailure("Separator is missing at the end of the global map");
    if (!psbt.tx) throw StreamFailure("No unsigned transcation was provided");

    const CMutableTransaction& tx = *psbt.tx;
    // The loop also stops at the end of the data: with two transaction inputs but one map, the
    // size is 1 and the comparison below throws.
    while (!s.empty() && psbt.inputs.size() < tx.vin.size()) {
        PsbtInputRecord record;
        ReadPsbtInputRecord(s, record);
        const size_t i = psbt.inputs.size();
        // Ties the supplied previous transaction to the outpoint being spent, so its amounts and
        // scripts can be used. The output index is not checked here; GetInputUtxo and
        // SignOnePsbtInput do that.
        if (record.non_witness_utxo &&
            record.non_witness_utxo->GetHash() != tx.vin[i].prevout.hash) {
            throw StreamFailure("Non-witness UTXO does not match outpoint hash");
        }
        psbt.inputs.push_back(std::move(record));
    }
    if (psbt.inputs.size() != tx.vin.size()) {
        throw StreamFailure("Inputs provided does not match the number of inputs in transaction.");
    }

    // Stops after the last expected output even if bytes remain. Whether leftovers are an error is
    // up to the caller; DecodePsbtBytes refuses them.
    while (!s.empty() && psbt.outputs.size() < tx.vout.size()) {
        PsbtOutputRecord record;
        ReadPsbtOutputRecord(s, record);
        psbt.outputs.push_back(std::move(record));
    }
    if (psbt.outputs.size() != tx.vout.size()) {
        throw StreamFailure(
            "Outputs provided does not match the number of outputs in transaction.");
    }
}

void PartiallySignedTx::WriteToStream(CDataStream& s) const { WritePsbt(s, *this); }
void PartiallySignedTx::ReadFromStream(CDataStream& s) { ReadPsbt(s, *this); }

// ---------------------------------------------------------------------------
// Records

bool PsbtInputRecord::IsNull() const {
    return !non_witness_utxo && witness_utxo.IsNull() && partial_sigs.empty() && unknown.empty() &&
           hd_keypaths.empty() && redeem_script.empty() && witness_script.empty();
}

bool PsbtInputRecord::HasFinalScripts() const {
    // Either script is enough: a native witness input has an empty scriptSig, and a legacy input
    // has no witness.
    return !final_script_sig.empty() || !final_script_witness.IsNull();
}

void PsbtInputRecord::Merge(const PsbtInputRecord& other) {
    // Whatever this record already holds takes precedence and the other record just fills gaps. If
    // both have a signature under the same key id, this one's stays.
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;
    AddMissing(partial_sigs, other.partial_sigs);
    AddMissing(hd_keypaths, other.hd_keypaths);
    AddMissing(unknown, other.unknown);
    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
    TakeIfEmpty(final_script_sig, other.final_script_sig);
    if (final_script_witness.IsNull() && !other.final_script_witness.IsNull()) {
        final_script_witness = other.final_script_witness;
    }
}

bool PsbtOutputRecord::IsNull() const {
    return redeem_script.empty() && witness_script.empty() && hd_keypaths.empty() &&
           unknown.empty();
}

void PsbtOutputRecord::Merge(const PsbtOutputRecord& other) {
    AddMissing(hd_keypaths, other.hd_keypaths);
    AddMissing(unknown, other.unknown);
    TakeIfEmpty(redeem_script, other.redeem_script);
    TakeIfEmpty(witness_script, other.witness_script);
}

PartiallySignedTx PartiallySignedTx::FromTransaction(const CMutableTransaction& tx) {
    PartiallySignedTx psbt;
    psbt.tx = tx;
    // Creates one empty record per input and output, which sets up the matching indexes that
    // signing, merging and writing depend on.
    psbt.inputs.resize(tx.vin.size());
    psbt.outputs.resize(tx.vout.size());
    return psbt;
}

bool PartiallySignedTx::IsNull() const {
    return !tx && inputs.empty() && outputs.empty() && unknown.empty();
}

bool PartiallySignedTx::AddInput(const CTxIn& txin, PsbtInputRecord& record) {
    assert(tx.has_value());
    for (const CTxIn& existing : tx->vin) {
        // Refused before anything is changed, so on false neither the transaction nor the record
        // differs.
        if (existing == txin) return false;
    }
    tx->vin.push_back(txin);
    // Signatures and final scripts made elsewhere do not carry over to this transaction. The
    // parameter is a reference, so the caller's own record loses them too.
    record.partial_sigs.clear();
    record.final_script_sig.clear();
    record.final_script_witness.SetNull();
    inputs.push_back(record);
    return true;
}

bool PartiallySignedTx::AddOutput(const CTxOut& txout, const PsbtOutputRecord& record) {
    assert(tx.has_value());
    tx->vout.push_back(txout);
    // Both vectors grow together to keep the indexes aligned. Equal outputs are allowed, unlike
    // equal inputs, since paying the same script twice is legitimate.
    outputs.push_back(record);
    return true;
}

bool PartiallySignedTx::GetInputUtxo(size_t index, CTxOut& utxo) const {
    assert(tx.has_value());
    assert(index < inputs.size());
    const PsbtInputRecord& input = inputs[index];
    const uint32_t prevout_index = tx->vin[index].prevout.n;
    if (input.non_witness_utxo) {
        // An index beyond the previous transaction's outputs fails outright, with no fallback to
        // witness_utxo; utxo is left unchanged.
        if (prevout_index >= input.non_witness_utxo->vout.size()) return false;
        utxo = input.non_witness_utxo->vout[prevout_index];
        return true;
    }
    if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        return true;
    }
    return false;
}

bool PartiallySignedTx::Merge(const PartiallySignedTx& other) {
    assert(tx.has_value() && other.tx.has_value());
    // Equal hashes mean the same inputs and outputs, so with records parallel to them the other
    // object's vectors are safe to index below. A mismatch returns before anything is merged.
    if (tx->GetHash() != other.tx->GetHash()) return false;
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].Merge(other.inputs[i]);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].Merge(other.outputs[i]);
    AddMissing(unknown, other.unknown);
    return true;
}

// ---------------------------------------------------------------------------
// Signing data

void PsbtInputRecord::FillSigningData(SignatureWorkData& data) const {
    // Final scripts settle the input, so they are handed over alone and marked complete; the
    // partial material below is not needed any more.
    if (!final_script_sig.empty()) {
        data.script_sig = final_script_sig;
        data.complete = true;
        if (!final_script_witness.IsNull()) data.witness_stack = final_script_witness;
        return;
    }
    if (!final_script_witness.IsNull()) {
        data.witness_stack = final_script_witness;
        data.complete = true;
        return;
    }
    // Work data that arrived complete is not mixed with partial signatures.
    if (data.complete) return;
    for (const auto& [id, entry] : partial_sigs) data.signatures.emplace(KeyId(id), entry);
    if (!redeem_script.empty()) data.redeem_script = redeem_script;
    if (!witness_script.empty()) data.witness_script = witness_script;
    for (const auto& [pubkey, origin] : hd_keypaths) {
        data.origin_pubkeys.emplace(KeyId(pubkey), std::make_pair(pubkey, origin));
    }
}

void PsbtInputRecord::TakeSigningData(const SignatureWorkData& data) {
    // A finished input drops what was needed to build it and keeps the final scripts. The previous
    // outputs and unknown records remain, so GetInputUtxo still works afterwards.
    if (data.complete) {
        partial_sigs.clear();
        hd_keypaths.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!data.script_sig.empty()) final_script_sig = data.script_sig;
        if (!data.witness_stack.IsNull()) final_script_witness = data.witness_stack;
        return;
    }
    // Emplacing keeps a signature already in the record, so repeated signing adds entries without
    // replacing earlier ones.
    for (const auto& [id, entry] : data.signatures) partial_sigs.emplace(id, entry);
    TakeIfEmpty(redeem_script, data.redeem_script);
    TakeIfEmpty(witness_script, data.witness_script);
    for (const auto& [id, entry] : data.origin_pubkeys)
        hd_keypaths.emplace(entry.first, entry.second);
}

void PsbtOutputRecord::FillSigningData(SignatureWorkData& data) const {
    if (!redeem_script.empty()) data.redeem_script = redeem_script;
    if (!witness_script.empty()) data.witness_script = witness_script;
    for (const auto& [pubkey, origin] : hd_keypaths) {
        data.origin_pubkeys.emplace(KeyId(pubkey), std::make_pair(pubkey, origin));
    }
}

void PsbtOutputRecord::TakeSigningData(const SignatureWorkData& data) {
    // The work data's complete flag is deliberately not consulted: an output has no final scripts,
    // so just scripts and key origins are taken.
    TakeIfEmpty(redeem_script, data.redeem_script);
    TakeIfEmpty(witness_script, data.witness_script);
    for (const auto& [id, entry] : data.origin_pubkeys)
        hd_keypaths.emplace(entry.first, entry.second);
}

bool SignOnePsbtInput(const SigningProvider& provider, PartiallySignedTx& psbt, size_t index,
                      int sighash_type, SignatureWorkData* missing, bool use_dummy) {
    assert(psbt.tx.has_value());
    PsbtInputRecord& input = psbt.inputs.at(index);
    // Returns early for a finished input, leaving the record and the missing report untouched.
    if (input.HasFinalScripts()) return true;
    const COutPoint& prevout = psbt.tx->vin.at(index).prevout;

    SignatureWorkData data;
    // Signatures collected earlier go in first, so this call can add to them and may complete the
    // input even when the provider has no keys.
    input.FillSigningData(data);

    CTxOut utxo;
    bool require_witness;
    if (input.non_witness_utxo) {
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        // ReadPsbt makes the same comparison, but a record filled in memory has not passed through
        // it.
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
        // The previous transaction's hash was matched with the outpoint, so the amount is proven
        // and a non-witness signature is acceptable.
        require_witness = false;
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        // An amount alone is only committed to by witness signatures.
        require_witness = true;
    } else {
        return false;
    }

    // Reset so that the test after signing reflects this run alone.
    data.uses_witness = false;
    bool complete;
    if (use_dummy) {
        complete = BuildInputSignature(provider, DummyCreator71, utxo.scriptPubKey, data);
    } else {
        // The creator gets a pointer to the transaction inside psbt, so that object has to stay in
        // place while signing runs.
        MutableTransactionSignatureCreator creator(&*psbt.tx, static_cast<unsigned int>(index),
                                                   utxo.nValue, sighash_type);
        complete = BuildInputSignature(provider, creator, utxo.scriptPubKey, data);
    }
    // Returns before the results are taken back, so the non-witness signatures are discarded and
    // the input stays as it was.
    if (require_witness && !data.uses_witness) return false;

    input.TakeSigningData(data);
    // Also stores the spent output when it came from the full previous transaction, so a witness
    // input then has both forms.
    if (data.uses_witness) input.witness_utxo = utxo;
    // Filled for complete and incomplete results alike, but not on the early returns above;
    // callers should not read it as fresh after those.
    if (missing) {
        missing->absent_pubkeys = data.absent_pubkeys;
        missing->unsigned_keys = data.unsigned_keys;
        missing->absent_redeem_script = data.absent_redeem_script;
        missing->absent_witness_script = data.absent_witness_script;
    }
    return complete;
}

void UpdatePsbtOutputRecord(const SigningProvider& provider, PartiallySignedTx& psbt,
                            size_t index) {
    assert(psbt.tx.has_value());
    const CTxOut& out = psbt.tx->vout.at(index);
    PsbtOutputRecord& record = psbt.outputs.at(index);

    SignatureWorkData data;
    // Starting from the record's own scripts and origins lets the builder go further into nested
    // scripts than the provider alone might allow.
    record.FillSigningData(data);
    // Only scripts and key origins are wanted. Hiding the secrets here as
    // well means no signature is ever made over "input 0", which may not
    // even exist.
    const HidingSigningProvider public_only(&provider, true, false);
    MutableTransactionSignatureCreator creator(&*psbt.tx, 0, out.nValue, 1);
    (void)BuildInputSignature(public_only, creator, out.scriptPubKey, data);
    // The builder's result is ignored because it cannot be expected to succeed without secrets;
    // what it gathered on the way is the purpose of the call.
    record.TakeSigningData(data);
}

bool CompletePsbtInputs(PartiallySignedTx& psbt) {
    assert(psbt.tx.has_value());
    bool complete = true;
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        // The provider is empty, so an input can be finished just from signatures already in its
        // record. The compound assignment does not short-circuit: later inputs are still tried
        // after one fails, and without inputs the result is true.
        complete &= SignOnePsbtInput(g_empty_signing_provider, psbt, i, 1);
    }
    return complete;
}

bool CompletePsbtAndExtractTx(PartiallySignedTx& psbt, CMutableTransaction& result) {
    // On failure result is untouched, though inputs that could be finished have been finalised in
    // psbt.
    if (!CompletePsbtInputs(psbt)) return false;
    // Works on a copy, so the transaction inside psbt stays unsigned and can still be serialized
    // or merged.
    result = *psbt.tx;
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psbt.inputs[i].final_script_sig;
        result.vin[i].witness = psbt.inputs[i].final_script_witness;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Operations

std::string PsbtRoleText(PsbtRole role) {
    switch (role) {
        case PsbtRole::CREATOR:
            return "creator";
        case PsbtRole::UPDATER:
            return "updater";
        case PsbtRole::SIGNER:
            return "signer";
        case PsbtRole::FINALIZER:
            return "finalizer";
        case PsbtRole::EXTRACTOR:
            return "extractor";
    }
    // Reached just by a value outside the enumerators. With assertions compiled out the text is
    // empty.
    assert(false && "unknown PSBT role");
    return {};
}

size_t CountUnfinishedPsbtInputs(const PartiallySignedTx& psbt) {
    size_t count = 0;
    for (const PsbtInputRecord& input : psbt.inputs) {
        // Counts by the presence of final scripts; an input with all its signatures but not yet
        // finalised still counts.
        if (!input.HasFinalScripts()) ++count;
    }
    return count;
}

TransactionErrorCode MergePsbtList(PartiallySignedTx& out,
                                   const std::vector<PartiallySignedTx>& psbts) {
    assert(!psbts.empty());
    // The first entry is the base, and for conflicting fields the earlier entry in the list wins.
    // On an incompatible one, out keeps what was merged up to then, so callers should use it after
    // Ok alone.
    out = psbts[0];
    for (size_t i = 1; i < psbts.size(); ++i) {
        if (!out.Merge(psbts[i])) return TransactionErrorCode::PsbtsIncompatible;
    }
    return TransactionErrorCode::Ok;
}

bool DecodePsbtBytes(PartiallySignedTx& psbt, std::span<const unsigned char> bytes,
                     std::string& error) {
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, PSBT_STREAM_VERSION);
    // Parsing into a local object leaves the caller's psbt unchanged on every failure path.
    PartiallySignedTx read;
    try {
        ReadPsbt(s, read);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // ReadPsbt stops after the last output map, so appended bytes can be noticed only here.
    if (!s.empty()) {
        error = "extra data after PSBT";
        return false;
    }
    psbt = std::move(read);
    return true;
}

bool DecodePsbtBase64(PartiallySignedTx& psbt, const std::string& base64, std::string& error) {
    bool invalid = false;
    // The decoded bytes may contain NULs, so they are passed on below with their explicit size and
    // not as a C string.
    const std::string bytes = FromBase64(base64, &invalid);
    if (invalid) {
        error = "invalid base64";
        return false;
    }
    return DecodePsbtBytes(psbt,
                           std::span<const unsigned char>(
                               reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                           error);
}
