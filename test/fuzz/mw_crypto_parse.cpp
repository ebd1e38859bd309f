// Extension-block curve input from peers: commitments, public keys and
// signatures as raw bytes, and signature verification on whatever arrives.
// Every input must parse cleanly or fail with CryptoException, never crash,
// and what parses must serialise back to the same bytes.

#include <libmw/src/crypto/ec/group.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/exceptions/TARNVException.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

namespace {

// Cuts the next T::SIZE bytes off the input and moves the caller's cursor past them. Short input
// is padded with zeros: with 10 bytes left for a 33-byte type, 10 are copied and 23 stay zero. T's
// constructor runs outside the callers' try blocks, so an exception from it ends the run.
template <typename T>
T Take(const uint8_t*& data, size_t& size) {
    std::vector<uint8_t> bytes(T::SIZE, 0);
    size_t n = std::min(size, T::SIZE);
    std::copy(data, data + n, bytes.begin());
    data += n;
    size -= n;
    return T(bytes);
}

mw::Hash TakeHash(const uint8_t*& data, size_t& size) {
    std::vector<uint8_t> bytes(32, 0);
    size_t n = std::min<size_t>(size, 32);
    std::copy(data, data + n, bytes.begin());
    data += n;
    size -= n;
    return mw::Hash(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Commitment> commitments;
    std::vector<SignedMessage> signed_messages;
    while (size > 0) {
        // One selector byte is used up per pass, so the loop ends even when the chosen case finds
        // nothing left to take.
        const uint8_t kind = *data++;
        --size;
        switch (kind % 3) {
            case 0: {
                Commitment c = Take<Commitment>(data, size);
                try {
                    auto parsed = ConvertOps::ToSecp256k1(c);
                    assert(ConvertOps::ToCommitment(parsed) == c);
                    mw::ec::Ge p;
                    // A second parser must accept whatever the conversion above accepted. The
                    // reverse is not checked, because a refusal by ToSecp256k1 leaves the block
                    // first.
                    assert(mw::ec::GeParseCommitment(p, c.GetBigInt().span()));
                    (void)ConvertOps::ToPublicKey(c);
                    commitments.push_back(c);
                } catch (const CryptoException&) {
                }
                break;
            }
            case 1: {
                PublicKey key = Take<PublicKey>(data, size);
                Signature sig = Take<Signature>(data, size);
                mw::Hash msg = TakeHash(data, size);
                try {
                    bool ok = SchnorrOps::Verify(sig, key, msg);
                    (void)ok;
                    // Reached whether Verify gave true or false, so the batch can mix good and bad
                    // signatures; only a throw keeps an entry out.
                    signed_messages.emplace_back(msg, key, sig);
                } catch (const CryptoException&) {
                }
                // A block of its own, so that the signature is still round-tripped when Verify
                // threw.
                try {
                    auto parsed = ConvertOps::ToSecp256k1(sig);
                    assert(ConvertOps::ToSignature(parsed) == sig);
                } catch (const CryptoException&) {
                }
                break;
            }
            case 2: {
                PublicKey a = Take<PublicKey>(data, size);
                PublicKey b = Take<PublicKey>(data, size);
                try {
                    (void)PublicKeyOps::Add({a}, {b});
                } catch (const CryptoException&) {
                }
                break;
            }
        }
    }
    // Either list may be empty here, as with empty input; the calls must still return or throw
    // CryptoException.
    try {
        (void)PedersenOps::AddCommitments(commitments, {});
    } catch (const CryptoException&) {
    }
    try {
        (void)SchnorrOps::BatchVerify(signed_messages);
    } catch (const CryptoException&) {
    }
    return 0;
}
