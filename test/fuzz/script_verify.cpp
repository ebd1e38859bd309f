// Input verification over arbitrary scripts, witnesses and flag sets, with
// the real transaction checker behind the signature cache. Whatever the
// input, verification must answer with a defined code and never crash.
#include <hash.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sigcache.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Hands out the input from front to back. Reading past the end does not fail: bytes come back as
// zero and chunks come back short or empty, so even a very short input yields a complete set of
// parameters.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t Word() {
        uint32_t v = 0;
        // Little-endian: the bytes 01 02 00 00 give 0x0201. Each byte is widened to 32 bits before
        // the shift, so the top byte is not shifted into the sign bit of an int.
        for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
        return v;
    }
    // A chunk with a one-byte length, or a two-byte length after 0xff.
    Bytes Chunk() {
        size_t len = Byte();
        if (len == 0xff) len = Byte() | size_t{Byte()} << 8;
        // Cuts the length down to what is left, which keeps both pointers below inside the input:
        // a length of 300 with 10 bytes left gives a 10-byte chunk.
        len = std::min(len, m_size - std::min(m_pos, m_size));
        Bytes out(m_data + m_pos, m_data + m_pos + len);
        m_pos += len;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

const secp256k1_context* Context() {
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

// The taproot output that commits to `leaf` under the internal key of the
// control block, along the control block's path; empty when the key is not
// on the curve.
Bytes TaprootOutputFor(const Bytes& leaf, const Bytes& control) {
    if (control.size() < 33) return {};
    // Works on a copy, so the shared tagged writer keeps its starting state for the next input.
    HashingWriter leaf_hash = TapLeafWriter;
    // The low bit of the first control byte is the output key's parity and not part of the leaf
    // version, so 0xc1 hashes as version 0xc0.
    const unsigned char version = control[0] & 0xfe;
    leaf_hash.write(&version, 1);
    PutCompactSize(leaf_hash, leaf.size());
    leaf_hash.write(leaf.data(), leaf.size());
    uint256 k = leaf_hash.GetSingleHash();
    // Takes whole 32-byte nodes only. A control block of 70 bytes gives one node at offset 33; the
    // remaining 5 bytes are ignored.
    for (size_t pos = 33; pos + 32 <= control.size(); pos += 32) {
        HashingWriter branch = TapBranchWriter;
        // The smaller hash goes first, so the path needs no left or right markers. The verifier
        // sorts the same way, and another order here would give a root it never reaches.
        if (std::memcmp(k.data(), control.data() + pos, 32) < 0) {
            branch.write(k.data(), 32);
            branch.write(control.data() + pos, 32);
        } else {
            branch.write(control.data() + pos, 32);
            branch.write(k.data(), 32);
        }
        k = branch.GetSingleHash();
    }
    HashingWriter tweak_hash = TapTweakWriter;
    tweak_hash.write(control.data() + 1, 32);
    tweak_hash.write(k.data(), 32);
    const uint256 tweak = tweak_hash.GetSingleHash();
    secp256k1_xonly_pubkey internal;
    if (!secp256k1_xonly_pubkey_parse(Context(), &internal, control.data() + 1)) return {};
    secp256k1_pubkey tweaked;
    // Fails when the tweak is not below the group order or the sum is the point at infinity; the
    // caller then sees an empty key, as for a key off the curve.
    if (!secp256k1_xonly_pubkey_tweak_add(Context(), &tweaked, &internal, tweak.data())) return {};
    secp256k1_xonly_pubkey output;
    // The parity is dropped here. The parity bit in the control block still comes from the input,
    // so it may or may not match this key.
    if (!secp256k1_xonly_pubkey_from_pubkey(Context(), &output, nullptr, &tweaked)) return {};
    Bytes key(32);
    secp256k1_xonly_pubkey_serialize(Context(), key.data(), &output);
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        VerifyContextRef::Acquire();
        GetSignatureCache().Resize(1 << 12);
        return true;
    }();
    (void)ready;
    Reader in(data, size);
    uint32_t flags = in.Word();
    // Respect the flag preconditions that callers guarantee.
    if (flags & SCRIPT_VERIFY_CLEAN_STACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    // The two low bits pick the output script's shape and bit 2 is passed to the checker, so mode
    // 6 means the taproot shape with that argument true. Shape 0 keeps the script from the input.
    const uint8_t mode = in.Byte();
    const Bytes sig_bytes = in.Chunk();
    const Bytes spk_bytes = in.Chunk();
    CScriptWitness witness;
    const size_t items = in.Byte() % 16;
    // Stops when the input runs out, so a count of 15 with data for three chunks gives three
    // items, not twelve empty ones on top.
    for (size_t i = 0; i < items && !in.Empty(); ++i) witness.stack.push_back(in.Chunk());

    const CScript script_sig(sig_bytes.begin(), sig_bytes.end());
    CScript script_pubkey(spk_bytes.begin(), spk_bytes.end());
    // Shapes that let the witness reach a script.
    if (mode % 4 == 1 && !witness.stack.empty()) {
        unsigned char h[32];
        const Bytes& ws = witness.stack.back();
        // The program is the hash of the last witness item. Random bytes would practically never
        // match that hash, and the witness script would never run.
        Sha256Hasher().Update(ws.data(), ws.size()).Finish(h);
        script_pubkey = CScript();
        script_pubkey << OP_0;
        script_pubkey.PushBytes(std::span<const unsigned char>(h, 32));
    } else if (mode % 4 == 2 && witness.stack.size() >= 2) {
        const Bytes key =
            TaprootOutputFor(witness.stack[witness.stack.size() - 2], witness.stack.back());
        // With no usable key, the script from the input stays in place and is verified as it is.
        if (!key.empty()) {
            script_pubkey = CScript();
            script_pubkey << OP_1;
            script_pubkey.PushBytes(key);
        }
    } else if (mode % 4 == 3) {
        Bytes id(20);
        // The chunk read as the output script now serves as the redeem script, and only its hash
        // goes into the output. It runs only if the input script's last push is these same bytes.
        Hash160Hasher().Write(spk_bytes).Finish(id);
        script_pubkey = CScript();
        script_pubkey << OP_HASH160;
        script_pubkey.PushBytes(id);
        script_pubkey << OP_EQUAL;
    }

    CMutableTransaction mtx;
    mtx.nVersion = static_cast<int32_t>(in.Word());
    mtx.nLockTime = in.Word();
    mtx.vin.resize(1);
    mtx.vin[0].scriptSig = script_sig;
    mtx.vin[0].witness = witness;
    mtx.vin[0].nSequence = in.Word();
    mtx.vout.emplace_back(1, CScript() << OP_1);
    const CTransaction tx(mtx);
    TxSighashCache cache;
    // The amount of 1000 has to agree with the one given to the checker and to the hash call
    // below, since witness signatures commit to it.
    cache.Init(tx, {CTxOut(1000, script_pubkey)});

    const CachingTransactionSignatureChecker checker(tx, 0, 1000, (mode & 4) != 0, cache);
    // Starts at a value other than SUCCESS, so a verification that returns true without setting
    // the code trips the first assertion.
    ScriptErrorCode error = ScriptErrorCode::UNKNOWN;
    const bool ok = VerifyInputScript(script_sig, script_pubkey, &witness, flags, checker, &error);
    assert(ok == (error == ScriptErrorCode::SUCCESS));
    assert(static_cast<int>(error) >= 0 && static_cast<int>(error) < SCRIPT_ERROR_CODE_COUNT);

    (void)script_pubkey.CountSigOps(true);
    (void)script_pubkey.CountP2shSigOps(script_sig);
    (void)InputWitnessSigOpCount(script_sig, script_pubkey, &witness, flags);
    (void)ComputeSignatureHash(script_pubkey, tx, 0, static_cast<int32_t>(flags), 1000,
                               SigVersion::BASE, &cache);
    return 0;
}
