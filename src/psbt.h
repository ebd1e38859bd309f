// Partially signed transactions in the BIP 174 byte format: the in-memory
// records, their reader and writer, and the operations of the format's
// roles (create, update, merge, sign, finalise, extract, decode).
//
// The format carries no extension-block data: an unsigned transaction built
// in memory may hold an extension-block part and the integrating mark, and
// extraction carries both over, but neither is ever written.
//
// Ownership: the records are plain values. Copying shares the non-witness
// UTXO transactions (immutable) and copies everything else.
//
// Errors: ReadPsbt and the map readers throw StreamFailure (a
// std::ios_base::failure) with a fixed text, or the stream's own failure;
// the partly filled target is then unusable. The writer's only failure is
// "Invalid CPubKey being serialized". The decoders never throw: they return
// false with an error text and leave their target unchanged. Operations on
// a PSBT without an unsigned transaction, and an unknown role, are
// programming errors (assertions). SignOnePsbtInput and
// UpdatePsbtOutputRecord throw std::out_of_range for a bad index.
//
// Thread safety: no locks; a PSBT belongs to one thread at a time. Reading
// a partial signature or key path checks the key on the curve, so the
// process-wide verification context must exist (pubkey.h).
#ifndef TARNVALE_PSBT_H
#define TARNVALE_PSBT_H

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <uint256.h>
#include <util/error.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// "psbt" followed by 0xFF.
inline constexpr unsigned char PSBT_MAGIC_BYTES[5] = {'p', 's', 'b', 't', 0xff};

// Record types of the global map.
static constexpr uint8_t PSBT_GLOBAL_UNSIGNED_TX = 0x00;
// Record types of an input map.
static constexpr uint8_t PSBT_IN_NON_WITNESS_UTXO = 0x00;
static constexpr uint8_t PSBT_IN_WITNESS_UTXO = 0x01;
static constexpr uint8_t PSBT_IN_PARTIAL_SIG = 0x02;
static constexpr uint8_t PSBT_IN_SIGHASH = 0x03;
static constexpr uint8_t PSBT_IN_REDEEMSCRIPT = 0x04;
static constexpr uint8_t PSBT_IN_WITNESSSCRIPT = 0x05;
static constexpr uint8_t PSBT_IN_BIP32_DERIVATION = 0x06;
static constexpr uint8_t PSBT_IN_SCRIPTSIG = 0x07;
static constexpr uint8_t PSBT_IN_SCRIPTWITNESS = 0x08;
// Record types of an output map.
static constexpr uint8_t PSBT_OUT_REDEEMSCRIPT = 0x00;
static constexpr uint8_t PSBT_OUT_WITNESSSCRIPT = 0x01;
static constexpr uint8_t PSBT_OUT_BIP32_DERIVATION = 0x02;

// The end of a map: a key of length 0.
static constexpr uint8_t PSBT_SEPARATOR = 0x00;

using PsbtBytes = std::vector<unsigned char>;
// Records of types the reader does not know, by their complete key (type
// byte first), in unsigned lexicographic key order; written back verbatim.
using PsbtUnknownMap = std::map<PsbtBytes, PsbtBytes>;
using PsbtKeyPaths = std::map<CPubKey, KeyOrigin>;

struct PsbtInputRecord {
    // Null when absent.
    CTransactionRef non_witness_utxo;
    // The null output (amount -1) when absent.
    CTxOut witness_utxo;
    CScript redeem_script;
    CScript witness_script;
    CScript final_script_sig;
    CScriptWitness final_script_witness;
    PsbtKeyPaths hd_keypaths;
    // Key id (HASH160 of the public key) to (public key, signature bytes).
    std::map<uint160, std::pair<CPubKey, PsbtBytes>> partial_sigs;
    PsbtUnknownMap unknown;
    // Not written unless above 0.
    int32_t sighash_type{0};

    // No UTXO, signature, unknown record, key path or script (the final
    // scripts and the sighash type are not looked at).
    bool IsNull() const;
    bool HasFinalScripts() const;

    // Absorbs what `other` has and this record lacks; this record's entries
    // win where both have one. The sighash type is never taken over.
    void Merge(const PsbtInputRecord& other);

    // Copies what the record knows into signing work data.
    void FillSigningData(SignatureWorkData& data) const;
    // Takes the result of a signing attempt back into the record: a
    // complete one replaces the partial data by the final scripts.
    void TakeSigningData(const SignatureWorkData& data);
};

struct PsbtOutputRecord {
    CScript redeem_script;
    CScript witness_script;
    PsbtKeyPaths hd_keypaths;
    PsbtUnknownMap unknown;

    bool IsNull() const;
    void Merge(const PsbtOutputRecord& other);
    // Scripts and key origins only.
    void FillSigningData(SignatureWorkData& data) const;
    void TakeSigningData(const SignatureWorkData& data);
};

struct PartiallySignedTx {
    std::optional<CMutableTransaction> tx;
    std::vector<PsbtInputRecord> inputs;
    std::vector<PsbtOutputRecord> outputs;
    PsbtUnknownMap unknown;

    PartiallySignedTx() = default;

    // The whole transaction (extension-block part and integrating mark
    // included) with one empty record per input and per output. Script
    // signatures and witnesses are copied as they are; a PSBT holding any
    // cannot be read back.
    static PartiallySignedTx FromTransaction(const CMutableTransaction& tx);

    bool IsNull() const;

    // Appends the input and a copy of `record`, after clearing the caller's
    // record's signatures and final scripts; false, nothing changed, when
    // an equal input is already there.
    bool AddInput(const CTxIn& txin, PsbtInputRecord& record);
    // Always true.
    bool AddOutput(const CTxOut& txout, const PsbtOutputRecord& record);

    // The output that input `index` spends, from its non-witness UTXO (by
    // the outpoint's index alone, the id is not compared) or else its
    // witness UTXO; false when neither gives one. index must be below
    // inputs.size() (assertion).
    bool GetInputUtxo(size_t index, CTxOut& utxo) const;

    // Merges the records of `other` into these; false, nothing changed,
    // when the unsigned transactions have different ids.
    bool Merge(const PartiallySignedTx& other);

    void WriteToStream(CDataStream& s) const;
    void ReadFromStream(CDataStream& s);
};

// ---------------------------------------------------------------------------
// Byte format

// Appends the serialized form; the unsigned transaction must be present.
void WritePsbt(CDataStream& s, const PartiallySignedTx& psbt);
// Reads one PSBT into an empty `psbt`, stopping after the last output map.
void ReadPsbt(CDataStream& s, PartiallySignedTx& psbt);

// The map-level readers and writers behind WritePsbt and ReadPsbt.
void WritePsbtInputRecord(CDataStream& s, const PsbtInputRecord& record);
void ReadPsbtInputRecord(CDataStream& s, PsbtInputRecord& record);
void WritePsbtOutputRecord(CDataStream& s, const PsbtOutputRecord& record);
void ReadPsbtOutputRecord(CDataStream& s, PsbtOutputRecord& record);
void WriteKeyPathRecords(CDataStream& s, const PsbtKeyPaths& paths, uint8_t type);
// `key` is the complete key just read (type byte first).
void ReadKeyPathRecord(CDataStream& s, const PsbtBytes& key, PsbtKeyPaths& paths);

// ---------------------------------------------------------------------------
// Operations

enum class PsbtRole { CREATOR = 0, UPDATER = 1, SIGNER = 2, FINALIZER = 3, EXTRACTOR = 4 };

// "creator", "updater", "signer", "finalizer", "extractor".
std::string PsbtRoleText(PsbtRole role);

// Inputs with neither a final script signature nor a final witness.
size_t CountUnfinishedPsbtInputs(const PartiallySignedTx& psbt);

// `out` becomes a copy of the first of `psbts` (which must not be empty)
// with each further one merged in. Stops at the first PSBT of another
// transaction and answers PsbtsIncompatible; `out` keeps what was merged.
TransactionErrorCode MergePsbtList(PartiallySignedTx& out,
                                   const std::vector<PartiallySignedTx>& psbts);

// Signs (or with use_dummy, fills with dummy signatures) input `index`
// under `sighash_type`, with what `provider` and the record know. True when
// the input is complete. A failed attempt (no UTXO, a non-witness UTXO
// that does not match the outpoint, a witness UTXO for a script that needs
// no witness) answers false and leaves the record as it was. `missing`,
// when given, receives the keys, signatures and scripts still lacking.
bool SignOnePsbtInput(const SigningProvider& provider, PartiallySignedTx& psbt, size_t index,
                      int sighash_type, SignatureWorkData* missing = nullptr,
                      bool use_dummy = false);

// Adds to output record `index` the scripts and key origins `provider`
// knows for that output. Pass a provider that hides private keys.
void UpdatePsbtOutputRecord(const SigningProvider& provider, PartiallySignedTx& psbt, size_t index);

// Finalises every input from the signatures and scripts already present;
// true when all are final. Every input is attempted.
bool CompletePsbtInputs(PartiallySignedTx& psbt);

// Finalises and, when every input is final, sets `result` to the network
// transaction (with any extension-block part). On false `result` is
// untouched; the PSBT keeps what was finalised.
bool CompletePsbtAndExtractTx(PartiallySignedTx& psbt, CMutableTransaction& result);

// Decodes exactly one PSBT from `bytes`; trailing bytes are an error
// ("extra data after PSBT").
bool DecodePsbtBytes(PartiallySignedTx& psbt, std::span<const unsigned char> bytes,
                     std::string& error);
// Decodes the Base64 text of a PSBT ("invalid base64" for a malformed text).
bool DecodePsbtBase64(PartiallySignedTx& psbt, const std::string& base64, std::string& error);

#endif  // TARNVALE_PSBT_H
