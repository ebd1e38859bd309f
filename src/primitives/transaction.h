// Transactions: outpoints, inputs, outputs, the mutable and the immutable
// transaction with its optional extension-block part and integrating
// ("HogEx") mark, the transaction wire format, and the generic input and
// output references that list both layers at once.
//
// Ownership: a CTransaction is built once and shared as CTransactionRef
// (shared pointer to const); its id and witness hash are computed together
// at the first call of either (from any thread: the first caller computes,
// the others wait for it), since a block read to be served or checked
// against its file never needs them. The extension-block part (mw::Transaction) is immutable and
// shared: copying or converting a transaction copies the pointer only.
//
// Wire format: WriteTransactionWire / ReadTransactionWire over any stream of
// streams.h. The stream version's SERIALIZE_NO_WITNESS bit leaves out
// witness data, SERIALIZE_NO_MWEB leaves out extension-block data; the
// stream type never changes the layout.
//
// Errors: every decoding failure is a StreamFailure (std::ios_base::failure)
// with a fixed text: "Superfluous witness record", "Unknown transaction
// optional data", "Missing HogEx output", the extension-block readers' texts,
// or the stream's own end-of-data text. A failed read leaves the target
// partly filled. GetValueOut throws std::runtime_error. Violated
// preconditions of the reference accessors are assertions.
//
// Thread safety: a CTransaction is immutable, so any number of threads may
// read one through shared pointers without locks. A CMutableTransaction
// belongs to the code that builds it.
#ifndef TARNVALE_PRIMITIVES_TRANSACTION_H
#define TARNVALE_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <mw/models/tx/Transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One output of one transaction. Ordered by the 32 hash bytes in stored
// order (memcmp), then by the index.
class COutPoint {
public:
    static constexpr uint32_t NULL_INDEX = 0xFFFFFFFF;

    uint256 hash;
    uint32_t n{NULL_INDEX};

    COutPoint() = default;
    COutPoint(const uint256& hash_in, uint32_t n_in) : hash(hash_in), n(n_in) {}

    void SetNull() {
        hash.Clear();
        n = NULL_INDEX;
    }
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    friend bool operator==(const COutPoint& a, const COutPoint& b) {
        return a.hash == b.hash && a.n == b.n;
    }
    friend bool operator!=(const COutPoint& a, const COutPoint& b) { return !(a == b); }
    friend bool operator<(const COutPoint& a, const COutPoint& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        return a.n < b.n;
    }

    // "COutPoint(<first 10 display hex digits>, <n>)".
    std::string ToString() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, hash, n);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, hash, n);
    }
};

// A transparent input. The witness travels separately in the wire format,
// so it is neither serialized with the input nor compared.
class CTxIn {
public:
    static constexpr uint32_t SEQUENCE_FINAL = 0xFFFFFFFF;

    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence{SEQUENCE_FINAL};
    CScriptWitness witness;

    CTxIn() = default;
    explicit CTxIn(COutPoint prevout_in, CScript script_sig = CScript(),
                   uint32_t sequence = SEQUENCE_FINAL)
        : prevout(prevout_in), scriptSig(std::move(script_sig)), nSequence(sequence) {}
    CTxIn(const uint256& prev_hash, uint32_t prev_n, CScript script_sig = CScript(),
          uint32_t sequence = SEQUENCE_FINAL)
        : CTxIn(COutPoint(prev_hash, prev_n), std::move(script_sig), sequence) {}

    friend bool operator==(const CTxIn& a, const CTxIn& b) {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }
    friend bool operator!=(const CTxIn& a, const CTxIn& b) { return !(a == b); }

    std::string ToString() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, prevout, scriptSig, nSequence);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, prevout, scriptSig, nSequence);
    }
};

// A transparent output. The null output (value -1, empty script) marks a
// spent coin.
class CTxOut {
public:
    CAmount nValue{-1};
    CScript scriptPubKey;

    CTxOut() = default;
    CTxOut(CAmount value, CScript script) : nValue(value), scriptPubKey(std::move(script)) {}

    void SetNull() {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b) {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }
    friend bool operator!=(const CTxOut& a, const CTxOut& b) { return !(a == b); }

    std::string ToString() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, nValue, scriptPubKey);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, nValue, scriptPubKey);
    }
};

// Generic references over both layers.
using OutputRef = std::variant<COutPoint, mw::Hash>;

// An output seen generically: a transparent output with its outpoint, or an
// extension-block output id alone.
struct TxOutputRef {
    OutputRef m_ref;
    std::optional<CTxOut> m_txout;

    TxOutputRef(OutputRef ref, CTxOut txout) : m_ref(std::move(ref)), m_txout(std::move(txout)) {}
    explicit TxOutputRef(const mw::Hash& output_id) : m_ref(output_id) {}

    bool IsMWEB() const { return m_ref.index() == 1; }
    const mw::Hash& AsMwebHash() const {
        assert(IsMWEB());
        return std::get<1>(m_ref);
    }
    const CTxOut& AsTxOut() const {
        assert(!IsMWEB() && !!m_txout);
        return *m_txout;
    }
    const CScript& GetScript() const {
        assert(!IsMWEB());
        assert(!IsMWEB() && !!m_txout);
        return m_txout->scriptPubKey;
    }
};

// An input seen generically: a whole transparent input, or the id of the
// extension-block output it spends.
class TxInputRef {
public:
    explicit TxInputRef(CTxIn txin) : m_input(std::move(txin)) {}
    explicit TxInputRef(const mw::Hash& spent_output_id) : m_input(spent_output_id) {}

    bool IsMWEB() const { return m_input.index() == 1; }
    const mw::Hash& AsMwebHash() const {
        assert(IsMWEB());
        return std::get<1>(m_input);
    }
    const CTxIn& AsTxIn() const {
        assert(!IsMWEB());
        return std::get<0>(m_input);
    }
    OutputRef SpentOutputRef() const {
        if (IsMWEB()) return OutputRef(std::in_place_index<1>, AsMwebHash());
        return OutputRef(std::in_place_index<0>, AsTxIn().prevout);
    }
    // The same: the output the input spends.
    OutputRef GetIndex() const { return SpentOutputRef(); }

private:
    std::variant<CTxIn, mw::Hash> m_input;
};

class CTransaction;

template <typename Stream, typename TxType>
void WriteTransactionWire(Stream& s, const TxType& tx);
struct CMutableTransaction;
template <typename Stream>
void ReadTransactionWire(Stream& s, CMutableTransaction& tx);

// The form that is built and changed. Caches nothing.
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    int32_t nVersion{CURRENT_VERSION};
    uint32_t nLockTime{0};
    mw::Transaction::CPtr m_mwebTx;
    bool m_isHogEx{false};

    static constexpr int32_t CURRENT_VERSION = 2;

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    // Computed afresh on every call, by the rule of CTransaction::GetHash.
    uint256 GetHash() const;
    bool HasWitness() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteTransactionWire(s, *this);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadTransactionWire(s, *this);
    }
};

class CTransaction {
public:
    static constexpr int32_t CURRENT_VERSION = CMutableTransaction::CURRENT_VERSION;

    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const int32_t nVersion;
    const uint32_t nLockTime;
    const mw::Transaction::CPtr m_mwebTx;
    const bool m_isHogEx;

    // The null transaction: no inputs or outputs, both hashes zero.
    CTransaction();
    explicit CTransaction(const CMutableTransaction& tx);
    explicit CTransaction(CMutableTransaction&& tx);
    // Reads the wire format (the shared-pointer reader of serialize.h uses it).
    template <typename Stream>
    CTransaction(FromStreamTag, Stream& s) : CTransaction(ReadMutable(s)) {}

    // Copies keep the hashes if they are computed; assignment is impossible
    // (const fields).
    CTransaction(const CTransaction& other);

    // Each hash is computed once, when first asked for: a connection that
    // checks no script of its own never needs the witness hash of a
    // transaction it reads from disk.
    const uint256& GetHash() const {
        if (!(m_hashed.load(std::memory_order_acquire) & TXID_HASHED)) ComputeHash(TXID_HASHED);
        return m_hash;
    }
    const uint256& GetWitnessHash() const {
        if (!(m_hashed.load(std::memory_order_acquire) & WTXID_HASHED)) {
            ComputeHash(WTXID_HASHED);
        }
        return m_witnessHash;
    }

    // Sum of the transparent output values. Throws std::runtime_error
    // "GetValueOut: value out of range" at the first output whose value or
    // running total leaves the money range.
    CAmount GetValueOut() const;
    // Bytes of the full serialization (no exclusion bits).
    unsigned int TotalSerializedSize() const;

    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }
    bool HasWitness() const;
    // An extension-block part and neither inputs nor outputs.
    bool IsMWEBOnly() const { return m_mwebTx && vin.empty() && vout.empty(); }

    std::string ToString() const;

    // Transparent inputs in order, then the distinct extension-block output
    // ids spent, ascending.
    std::vector<TxInputRef> ListInputRefs() const;
    // Transparent outputs in order, then the distinct extension-block output
    // ids, ascending.
    std::vector<TxOutputRef> ListOutputRefs() const;
    // index must be below vout.size().
    TxOutputRef OutputAt(size_t index) const;
    // An outpoint's n must be below vout.size(); its hash is not compared
    // with this transaction's id. An extension-block id is not looked up.
    TxOutputRef OutputFor(const OutputRef& ref) const;

    friend bool operator==(const CTransaction& a, const CTransaction& b) {
        return a.GetHash() == b.GetHash();
    }
    friend bool operator!=(const CTransaction& a, const CTransaction& b) { return !(a == b); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteTransactionWire(s, *this);
    }

private:
    template <typename Stream>
    static CMutableTransaction ReadMutable(Stream& s) {
        CMutableTransaction tx;
        ReadTransactionWire(s, tx);
        return tx;
    }

    // Bits of m_hashed: each set once its hash is.
    static constexpr uint8_t TXID_HASHED = 1;
    static constexpr uint8_t WTXID_HASHED = 2;
    // Sets the hash of bit `which` once; m_hashed publishes it.
    void ComputeHash(uint8_t which) const;

    mutable uint256 m_hash;
    mutable uint256 m_witnessHash;
    mutable std::atomic<uint8_t> m_hashed;
};

using CTransactionRef = std::shared_ptr<const CTransaction>;

// A transaction id or a witness id, and which of the two it is.
class GenericTxid {
public:
    static GenericTxid Txid(const uint256& hash) { return GenericTxid(false, hash); }
    static GenericTxid Wtxid(const uint256& hash) { return GenericTxid(true, hash); }

    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& GetHash() const { return m_hash; }

private:
    GenericTxid(bool is_wtxid, const uint256& hash) : m_is_wtxid(is_wtxid), m_hash(hash) {}

    bool m_is_wtxid;
    uint256 m_hash;
};

template <typename Tx>
CTransactionRef MakeTransactionRef(Tx&& tx) {
    return std::make_shared<const CTransaction>(std::forward<Tx>(tx));
}

// ---------------------------------------------------------------------------
// Wire format

namespace txwire {

constexpr uint8_t FLAG_WITNESS = 0x01;
constexpr uint8_t FLAG_MWEB = 0x08;

template <typename TxType>
bool AnyWitness(const TxType& tx) {
    for (const CTxIn& in : tx.vin) {
        if (!in.witness.IsNull()) return true;
    }
    return false;
}

}  // namespace txwire

inline bool CMutableTransaction::HasWitness() const { return txwire::AnyWitness(*this); }
inline bool CTransaction::HasWitness() const { return txwire::AnyWitness(*this); }

// Writes tx (CTransaction or CMutableTransaction) under the stream version's
// exclusion bits: the plain layout when no flag applies, else the extended
// layout with marker 0x00 and the flags byte.
template <typename Stream, typename TxType>
void WriteTransactionWire(Stream& s, const TxType& tx) {
    const bool allow_witness = !(s.GetVersion() & SERIALIZE_NO_WITNESS);
    const bool allow_mweb = !(s.GetVersion() & SERIALIZE_NO_MWEB);

    Serialize(s, tx.nVersion);
    uint8_t flags = 0;
    if (allow_witness && tx.HasWitness()) flags |= txwire::FLAG_WITNESS;
    if (allow_mweb && (tx.m_mwebTx || tx.m_isHogEx)) flags |= txwire::FLAG_MWEB;
    if (flags) {
        const unsigned char marker_and_flags[2] = {0x00, flags};
        s.write(marker_and_flags, 2);
    }
    Serialize(s, tx.vin);
    Serialize(s, tx.vout);
    if (flags & txwire::FLAG_WITNESS) {
        for (const CTxIn& in : tx.vin) Serialize(s, in.witness.stack);
    }
    if (flags & txwire::FLAG_MWEB) {
        if (tx.m_mwebTx) {
            PutU8(s, 1);
            tx.m_mwebTx->WriteToStream(s);
        } else {
            PutU8(s, 0);
        }
    }
    Serialize(s, tx.nLockTime);
}

// Reads into a freshly constructed CMutableTransaction: the input and output
// vectors are cleared, the extension-block part and the HogEx mark are left
// as found.
//
// The reader expects the extended layout wherever the writer can emit it
// under the same version: when witness data or extension-block data is
// allowed. So a stream with only SERIALIZE_NO_WITNESS still reads the marker
// and flag 0x08 of an extension-block or HogEx transaction; flag 0x01 is
// refused there as unknown optional data, as 0x08 is under
// SERIALIZE_NO_MWEB. A transaction with no inputs but with outputs is written
// in the plain layout and cannot be told from the extended one under such a
// version; only 0x60000000 reads it back.
template <typename Stream>
void ReadTransactionWire(Stream& s, CMutableTransaction& tx) {
    const bool allow_witness = !(s.GetVersion() & SERIALIZE_NO_WITNESS);
    const bool allow_mweb = !(s.GetVersion() & SERIALIZE_NO_MWEB);

    Deserialize(s, tx.nVersion);
    uint8_t flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    Deserialize(s, tx.vin);
    if (tx.vin.empty() && (allow_witness || allow_mweb)) {
        // Either the marker of the extended layout, or the empty output
        // count of a transaction with neither inputs nor outputs.
        flags = ReadU8(s);
        if (flags != 0) {
            Deserialize(s, tx.vin);
            Deserialize(s, tx.vout);
        }
    } else {
        Deserialize(s, tx.vout);
    }
    if ((flags & txwire::FLAG_WITNESS) && allow_witness) {
        flags ^= txwire::FLAG_WITNESS;
        for (CTxIn& in : tx.vin) Deserialize(s, in.witness.stack);
        if (!tx.HasWitness()) throw StreamFailure("Superfluous witness record");
    }
    if (flags & txwire::FLAG_MWEB) {
        if (!allow_mweb) throw StreamFailure("Unknown transaction optional data");
        flags ^= txwire::FLAG_MWEB;
        if (ReadU8(s) == 1) tx.m_mwebTx = mw::Transaction::Read(s);
        if (!tx.m_mwebTx) {
            if (tx.vout.empty()) throw StreamFailure("Missing HogEx output");
            tx.m_isHogEx = true;
        }
    }
    if (flags) throw StreamFailure("Unknown transaction optional data");
    Deserialize(s, tx.nLockTime);
}

// Reads one transaction and replaces ptr with a new shared immutable one
// only after the whole read succeeded.
template <typename Stream>
void ReadTransactionFromStream(Stream& s, CTransactionRef& ptr) {
    CMutableTransaction tx;
    ReadTransactionWire(s, tx);
    ptr = std::make_shared<const CTransaction>(std::move(tx));
}

#endif  // TARNVALE_PRIMITIVES_TRANSACTION_H
