/*
 * Computes transaction ids, sizes and sums, renders transactions as text, and lists inputs and
 * outputs of both layers as generic references. TransactionId holds the id rule for the mutable
 * and the immutable form alike; the mutable form applies it on every call, while CTransaction
 * stores the result through ComputeHash and signals it with bits in m_hashed. The reference
 * listings depend on that id, because each transparent output is named by an outpoint containing
 * it.
 */
#include <primitives/transaction.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>

namespace {

// The program's own protocol version, under which identities and sizes are
// computed; the flag bits below are what shape the bytes.
constexpr int OWN_PROTOCOL_VERSION = 70017;
// The id hashes the plain layout, the witness hash adds only the witnesses.
constexpr int TXID_VERSION = SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;
constexpr int WTXID_VERSION = SERIALIZE_NO_MWEB;

// A transaction with only an extension-block part takes the id of its first kernel. The plain
// layout leaves that part out, so hashing it would give the same id to all such transactions with
// equal nVersion and nLockTime. Without a kernel the plain hash is used after all.
template <typename TxType>
uint256 TransactionId(const TxType& tx) {
    if (tx.m_mwebTx && tx.vin.empty() && tx.vout.empty() && !tx.m_mwebTx->GetKernels().empty()) {
        const mw::Hash& kernel_id = tx.m_mwebTx->GetKernels().front().GetKernelID();
        uint256 id;
        std::memcpy(id.data(), kernel_id.data(), id.size());
        return id;
    }
    return HashOfSerialized(tx, SERIALIZE_TYPE_HASHING, TXID_VERSION);
}

}  // namespace

std::string COutPoint::ToString() const {
    return StringFormat("COutPoint(%s, %u)", hash.ToHex().substr(0, 10), n);
}

std::string CTxIn::ToString() const {
    std::string str = "CTxIn(" + prevout.ToString();
    const std::string script_hex = BytesToHex(std::span<const unsigned char>(scriptSig));
    // A null prevout marks a coinbase input, whose script is printed whole; other scripts are cut
    // to 24 hex digits, which is 12 bytes.
    if (prevout.IsNull()) {
        str += StringFormat(", coinbase %s", script_hex);
    } else {
        str += StringFormat(", scriptSig=%s", script_hex.substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += StringFormat(", nSequence=%u", nSequence);
    return str + ")";
}

std::string CTxOut::ToString() const {
    const std::string script_hex = BytesToHex(std::span<const unsigned char>(scriptPubKey));
    // Quotient and remainder form the decimal amount: with COIN at 100000000, a value of 150000000
    // prints as 1.50000000.
    return StringFormat("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                        script_hex.substr(0, 30));
}

// The vectors are copied and the extension-block part is shared. Stored hashes are not taken over,
// since the new object may be changed.
CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin(tx.vin),
      vout(tx.vout),
      nVersion(tx.nVersion),
      nLockTime(tx.nLockTime),
      m_mwebTx(tx.m_mwebTx),
      m_isHogEx(tx.m_isHogEx) {}

uint256 CMutableTransaction::GetHash() const { return TransactionId(*this); }

// Both bits start out set, so the getters return the zero hashes and ComputeHash is never entered
// for this object.
CTransaction::CTransaction()
    : vin(),
      vout(),
      nVersion(CURRENT_VERSION),
      nLockTime(0),
      m_isHogEx(false),
      m_hash(),
      m_witnessHash(),
      m_hashed(TXID_HASHED | WTXID_HASHED) {}

CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin),
      vout(tx.vout),
      nVersion(tx.nVersion),
      nLockTime(tx.nLockTime),
      m_mwebTx(tx.m_mwebTx),
      m_isHogEx(tx.m_isHogEx),
      m_hashed(0) {}

// Only the vectors are moved out; the source keeps its share of the extension-block part.
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)),
      vout(std::move(tx.vout)),
      nVersion(tx.nVersion),
      nLockTime(tx.nLockTime),
      m_mwebTx(tx.m_mwebTx),
      m_isHogEx(tx.m_isHogEx),
      m_hashed(0) {}

CTransaction::CTransaction(const CTransaction& other)
    : vin(other.vin),
      vout(other.vout),
      nVersion(other.nVersion),
      nLockTime(other.nLockTime),
      m_mwebTx(other.m_mwebTx),
      m_isHogEx(other.m_isHogEx),
      m_hashed(0) {
    // Another thread may be hashing the source right now. The acquire load pairs with the release
    // store in ComputeHash, so a hash is copied only if its bit shows it complete; otherwise the
    // copy computes its own later.
    const uint8_t hashed = other.m_hashed.load(std::memory_order_acquire);
    if (hashed & TXID_HASHED) m_hash = other.m_hash;
    if (hashed & WTXID_HASHED) m_witnessHash = other.m_witnessHash;
    // Relaxed is enough because no other thread can see this object yet.
    m_hashed.store(hashed, std::memory_order_relaxed);
}

void CTransaction::ComputeHash(uint8_t which) const {
    // Stripes by address: transactions hashed on many threads at once
    // rarely share a lock, and no transaction carries a mutex of its own.
    // The hashes are written under the stripe and read after the flag's
    // acquire, without it: no GUARDED_BY can name a stripe chosen at run time.
    static Mutex stripes[64];
    // One object always maps to the same stripe, so its hashes have one writer at a time. Address
    // 0x1040 shifted by 6 is 65, which selects stripe 1.
    LOCK(stripes[(reinterpret_cast<std::uintptr_t>(this) >> 6) % std::size(stripes)]);
    uint8_t hashed = m_hashed.load(std::memory_order_relaxed);
    // Checked again under the lock, as another thread may have finished this hash while the caller
    // waited.
    if (hashed & which) return;
    // Without a witness both ids hash the same serialization.
    if (!(hashed & TXID_HASHED) && (which == TXID_HASHED || !HasWitness())) {
        // Also reached when only the witness hash is wanted but no witness exists, because m_hash
        // is then copied below. In that case both bits end up set; with a witness, the id stays
        // uncomputed until asked for.
        m_hash = TransactionId(*this);
        hashed |= TXID_HASHED;
    }
    if (which == WTXID_HASHED) {
        m_witnessHash =
            HasWitness() ? HashOfSerialized(*this, SERIALIZE_TYPE_HASHING, WTXID_VERSION) : m_hash;
        hashed |= WTXID_HASHED;
    }
    // Stored last and with release, so a getter that sees a bit without taking the lock also sees
    // the finished hash.
    m_hashed.store(hashed, std::memory_order_release);
}

CAmount CTransaction::GetValueOut() const {
    CAmount total = 0;
    for (const CTxOut& out : vout) {
        // Each value is checked before it is added, so a negative one cannot offset an excessive
        // one. A null output, at -1, throws here; with no outputs the sum is 0.
        if (!MoneyRange(out.nValue)) throw std::runtime_error("GetValueOut: value out of range");
        // Both operands are at most MAX_MONEY, so the sum cannot overflow.
        total += out.nValue;
        if (!MoneyRange(total)) throw std::runtime_error("GetValueOut: value out of range");
    }
    return total;
}

unsigned int CTransaction::TotalSerializedSize() const {
    // This version carries no exclusion bit, so witnesses and extension-block data count towards
    // the size.
    return static_cast<unsigned int>(SerializedSize(*this, OWN_PROTOCOL_VERSION));
}

std::string CTransaction::ToString() const {
    std::string str =
        StringFormat("CTransaction(hash=%s, ver=%d, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                     GetHash().ToHex().substr(0, 10), nVersion, vin.size(), vout.size(), nLockTime);
    for (const CTxIn& in : vin) str += "    " + in.ToString() + "\n";
    for (const CTxIn& in : vin) str += "    " + in.witness.ToString() + "\n";
    for (const CTxOut& out : vout) str += "    " + out.ToString() + "\n";
    if (m_mwebTx) str += "    " + m_mwebTx->ToDebugText() + "\n";
    return str;
}

std::vector<TxInputRef> CTransaction::ListInputRefs() const {
    std::vector<TxInputRef> refs;
    refs.reserve(vin.size());
    for (const CTxIn& in : vin) refs.emplace_back(in);
    if (m_mwebTx) {
        // The set both drops duplicates and sorts: ids b, a, b are listed as a, b.
        std::set<mw::Hash> spent;
        for (const auto& input : m_mwebTx->GetInputs()) spent.insert(input.GetOutputID());
        for (const mw::Hash& id : spent) refs.emplace_back(id);
    }
    return refs;
}

std::vector<TxOutputRef> CTransaction::ListOutputRefs() const {
    std::vector<TxOutputRef> refs;
    refs.reserve(vout.size());
    // OutputAt calls GetHash, so the first pass may compute the id and later ones reuse it.
    for (size_t i = 0; i < vout.size(); ++i) refs.push_back(OutputAt(i));
    if (m_mwebTx) {
        std::set<mw::Hash> ids;
        for (const auto& output : m_mwebTx->GetOutputs()) ids.insert(output.GetOutputID());
        for (const mw::Hash& id : ids) refs.emplace_back(id);
    }
    return refs;
}

TxOutputRef CTransaction::OutputAt(size_t index) const {
    assert(vout.size() > index);
    // The output is copied into the reference, which therefore stays usable after the transaction
    // is gone.
    return TxOutputRef(OutputRef(std::in_place_index<0>, COutPoint(GetHash(), index)), vout[index]);
}

TxOutputRef CTransaction::OutputFor(const OutputRef& ref) const {
    // An extension-block id comes back without a CTxOut, so AsTxOut and GetScript assert on the
    // result; callers should test IsMWEB first.
    if (ref.index() == 1) return TxOutputRef(std::get<1>(ref));
    const COutPoint& outpoint = std::get<0>(ref);
    // The null outpoint's n, 0xFFFFFFFF, fails this check as well.
    assert(vout.size() > outpoint.n);
    return TxOutputRef(ref, vout[outpoint.n]);
}
