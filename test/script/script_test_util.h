// Helpers for the script-engine tests: a tiny script assembler, a checker
// that accepts fixed marker signatures, and test keys signed with
// libsecp256k1 directly (independent of the node's own signing code).
#ifndef TARNVALE_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
#define TARNVALE_TEST_SCRIPT_SCRIPT_TEST_UTIL_H

#include <gtest/gtest.h>
#include <hash.h>
#include <lib/hex.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <streams.h>
#include <uint256.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripttest {

using Bytes = std::vector<unsigned char>;

inline Bytes H(std::string_view hex) { return testlib::FromHex(hex); }

// Assembles space-separated tokens: opcode names ("OP_DUP"), decimal numbers
// (pushed as PushInt64 does), "0x<hex>" raw bytes, "[<hex>]" a push of the bytes.
inline CScript Asm(std::string_view text) {
    CScript script;
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) {
        if (token.rfind("OP_", 0) == 0) {
            bool found = false;
            // Only opcodes from 0x61 up are found by name; the constants below them are written as
            // numbers, for example 1 instead of OP_1, and an unmatched name throws after the loop.
            for (unsigned int op = 0x61; op <= 0xff && !found; ++op) {
                if (OpcodeName(static_cast<opcodetype>(op)) == token) {
                    script << static_cast<opcodetype>(op);
                    found = true;
                }
            }
            // OP_RESERVED is 0x50, below the range searched above, so it needs its own test before
            // the unknown-name check.
            if (token == "OP_RESERVED") {
                script << OP_RESERVED;
                found = true;
            }
            if (!found) throw std::invalid_argument("unknown opcode " + token);
        } else if (token.rfind("0x", 0) == 0) {
            // These bytes go in with no push opcode in front, so a test can build malformed
            // scripts: 0x4c alone leaves a PUSHDATA1 without its length.
            const Bytes raw = H(token.substr(2));
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (token.front() == '[' && token.back() == ']') {
            script.PushBytes(H(token.substr(1, token.size() - 2)));
        } else {
            script.PushInt64(std::stoll(token));
        }
    }
    return script;
}

inline Bytes ScriptBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }

inline CScript Repeat(const CScript& part, size_t times) {
    CScript out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline CScript Concat(std::initializer_list<CScript> parts) {
    CScript out;
    for (const CScript& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Marker values that FakeChecker accepts.
inline const Bytes GOOD_KEY = H("02" + std::string(64, '1'));
// Strict DER, low S, hash type ALL.
inline const Bytes GOOD_SIG = H("300602010102010101");
// Same encoding as GOOD_SIG but with r = 2 instead of 1, so it is still strict DER with low S and
// fails only in FakeChecker's comparison.
inline const Bytes BAD_SIG = H("300602010202010101");
inline const Bytes GOOD_XONLY = H(std::string(64, '2'));
inline const Bytes GOOD_SCHNORR = H(std::string(128, '5'));

// Accepts GOOD_SIG with GOOD_KEY (any hash-type byte), the Schnorr marker
// with the sizes and hash-type rules of the transaction checker, lock times
// up to 100, and no relative lock time.
class FakeChecker : public BaseSignatureChecker {
public:
    bool EcdsaSignatureValid(const Bytes& sig, const Bytes& pubkey, const CScript&,
                             SigVersion) const override {
        // An empty signature has no hash-type byte to drop, so it must be refused before end() - 1
        // is formed below.
        if (sig.empty() || pubkey != GOOD_KEY) return false;
        return Bytes(sig.begin(), sig.end() - 1) == Bytes(GOOD_SIG.begin(), GOOD_SIG.end() - 1);
    }
    bool SchnorrSignatureValid(std::span<const unsigned char> sig,
                               std::span<const unsigned char> pubkey, SigVersion,
                               const ScriptExecData&, ScriptErrorCode* error) const override {
        // The caller may pass no error pointer; on success *error is left as it was.
        auto fail = [&](ScriptErrorCode code) {
            if (error) *error = code;
            return false;
        };
        if (sig.size() != 64 && sig.size() != 65) return fail(ScriptErrorCode::SCHNORR_SIG_SIZE);
        // BIP 341 writes the default type by leaving the byte out, so an explicit zero is refused;
        // other values of the 65th byte pass here unchecked.
        if (sig.size() == 65 && sig[64] == 0) return fail(ScriptErrorCode::SCHNORR_HASH_TYPE);
        if (!std::equal(sig.begin(), sig.begin() + 64, GOOD_SCHNORR.begin()) ||
            !std::equal(pubkey.begin(), pubkey.end(), GOOD_XONLY.begin())) {
            return fail(ScriptErrorCode::SCHNORR_SIG_INVALID);
        }
        return true;
    }
    bool LockTimeSatisfied(const ScriptNumber& n) const override { return n <= 100; }
    bool SequenceSatisfied(const ScriptNumber&) const override { return false; }
};

inline const secp256k1_context* TestContext() {
    // Built once on first use, then shared and kept until the process ends.
    static secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        // A fixed seed is enough because randomization only blinds the computation and changes no
        // key or signature.
        unsigned char seed[32] = {7};
        if (!secp256k1_context_randomize(c, seed)) throw std::runtime_error("randomize");
        return c;
    }();
    return ctx;
}

// A secret key with its compressed and x-only public keys.
struct TestKey {
    unsigned char secret[32];
    Bytes pubkey;  // 33 bytes, compressed
    Bytes xonly;   // 32 bytes

    explicit TestKey(unsigned char seed_byte) {
        std::memset(secret, 0, 32);
        secret[31] = seed_byte;
        // With 0x42 on top the secret is nonzero and below the curve order for every seed byte,
        // even 0; seed 21 gives 42, thirty zero bytes, then 15 in hex.
        secret[0] = 0x42;
        secp256k1_pubkey pk;
        if (!secp256k1_ec_pubkey_create(TestContext(), &pk, secret))
            throw std::runtime_error("key");
        pubkey.resize(33);
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(TestContext(), pubkey.data(), &len, &pk,
                                      SECP256K1_EC_COMPRESSED);
        secp256k1_keypair kp = Keypair();
        secp256k1_xonly_pubkey xpk;
        const int made = secp256k1_keypair_xonly_pub(TestContext(), &xpk, nullptr, &kp);
        EXPECT_EQ(made, 1);
        xonly.resize(32);
        secp256k1_xonly_pubkey_serialize(TestContext(), xonly.data(), &xpk);
    }

    secp256k1_keypair Keypair() const {
        secp256k1_keypair kp;
        if (!secp256k1_keypair_create(TestContext(), &kp, secret)) throw std::runtime_error("kp");
        return kp;
    }

    // DER signature followed by the hash-type byte.
    Bytes SignEcdsa(const uint256& digest, unsigned char hash_type) const {
        secp256k1_ecdsa_signature sig;
        // The null nonce function selects the library's deterministic RFC 6979 nonce, so signing
        // the same digest again gives the same signature, and the library's output has low S.
        if (!secp256k1_ecdsa_sign(TestContext(), &sig, digest.data(), secret, nullptr, nullptr)) {
            throw std::runtime_error("sign");
        }
        // The longest DER form takes 72 bytes: 2 for the header and twice 2 + 33 for the integers.
        // The real length comes back in len.
        Bytes der(72);
        size_t len = der.size();
        secp256k1_ecdsa_signature_serialize_der(TestContext(), der.data(), &len, &sig);
        der.resize(len);
        der.push_back(hash_type);
        return der;
    }

    // BIP 340 signature; tweak, when given, is added to the key first
    // (taproot key path).
    Bytes SignSchnorr(const uint256& digest, const uint256* tweak = nullptr) const {
        secp256k1_keypair kp = Keypair();
        // A TaprootLeafSpend's tweak signs for its output_key. The library first negates the
        // secret if its public point has odd Y, matching the x-only key that was tweaked there.
        if (tweak && !secp256k1_keypair_xonly_tweak_add(TestContext(), &kp, tweak->data())) {
            throw std::runtime_error("tweak");
        }
        Bytes sig(64);
        // Constant auxiliary bytes make the signature repeatable.
        const unsigned char aux[32] = {};
        if (!secp256k1_schnorrsig_sign32(TestContext(), sig.data(), digest.data(), &kp, aux)) {
            throw std::runtime_error("schnorr");
        }
        return sig;
    }
};

inline uint256 TaggedHash(const HashingWriter& prefixed, const Bytes& data) {
    // Working on a copy leaves the shared writer at its tag prefix for the next hash.
    HashingWriter w = prefixed;
    w.write(data.data(), data.size());
    return w.GetSingleHash();
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes ToBytes(const uint256& h) { return Bytes(h.begin(), h.end()); }

inline uint256 LeafHash(unsigned char leaf_version, const CScript& script) {
    Bytes data{leaf_version};
    // The script is preceded by its compact size. Below 253 that is one byte; from there it is a
    // 253 marker and two bytes, low first: 300 bytes (0x012c) become fd 2c 01. Two bytes reach
    // 65535.
    if (script.size() >= 253) {
        data.push_back(253);
        data.push_back(static_cast<unsigned char>(script.size()));
        data.push_back(static_cast<unsigned char>(script.size() >> 8));
    } else {
        data.push_back(static_cast<unsigned char>(script.size()));
    }
    data.insert(data.end(), script.begin(), script.end());
    return TaggedHash(TapLeafWriter, data);
}

// A taproot output committing to one leaf (and an optional path of sibling
// hashes), with everything needed to spend it along that leaf.
struct TaprootLeafSpend {
    Bytes output_key;  // 32-byte program
    Bytes control;     // control block
    uint256 tweak;
    CScript output_script;

    TaprootLeafSpend(const TestKey& internal, unsigned char leaf_version, const CScript& leaf,
                     const std::vector<Bytes>& path = {}) {
        // With an empty path the leaf hash is itself the root. Otherwise each sibling is folded
        // in, from the leaf upwards.
        uint256 k = LeafHash(leaf_version, leaf);
        for (const Bytes& node : path) {
            const Bytes kb = ToBytes(k);
            // The smaller hash goes first, so the verifier needs no left or right flags in the
            // control block.
            k = TaggedHash(TapBranchWriter, kb < node ? Cat({kb, node}) : Cat({node, kb}));
        }
        // The tweak binds the output to both the internal key and the root, so changing the leaf,
        // its version or the path gives another output key.
        tweak = TaggedHash(TapTweakWriter, Cat({internal.xonly, ToBytes(k)}));
        secp256k1_xonly_pubkey ixpk;
        if (!secp256k1_xonly_pubkey_parse(TestContext(), &ixpk, internal.xonly.data())) {
            throw std::runtime_error("parse");
        }
        secp256k1_pubkey out;
        if (!secp256k1_xonly_pubkey_tweak_add(TestContext(), &out, &ixpk, tweak.data())) {
            throw std::runtime_error("tweak");
        }
        secp256k1_xonly_pubkey oxpk;
        int parity = 0;
        const int converted = secp256k1_xonly_pubkey_from_pubkey(TestContext(), &oxpk, &parity, &out);
        EXPECT_EQ(converted, 1);
        output_key.resize(32);
        secp256k1_xonly_pubkey_serialize(TestContext(), output_key.data(), &oxpk);
        // The low bit of the first byte carries the parity that the x-only key drops, so
        // leaf_version must be even: 0xc0 with parity 1 gives 0xc1. The block is 33 bytes plus 32
        // for each path node.
        control = Cat({Bytes{static_cast<unsigned char>(leaf_version | parity)}, internal.xonly});
        for (const Bytes& node : path) control.insert(control.end(), node.begin(), node.end());
        output_script << OP_1;
        output_script.PushBytes(output_key);
    }
};

}  // namespace scripttest

#endif  // TARNVALE_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
