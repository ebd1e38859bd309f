// Range proofs from peers: arbitrary 675 bytes against an arbitrary
// commitment and extra data. Verification must answer true or false, or
// throw CryptoException for a commitment that does not parse, never crash;
// rewinding must answer null or a record, never crash.

#include <libmw/src/crypto/curve/bulletproof.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/exceptions/TARNVException.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // commitment (33), rewind nonce (32), proof (675), extra data (the rest).
    std::vector<uint8_t> input(data, data + size);
    const size_t fixed = Commitment::SIZE + 32 + RangeProof::SIZE;
    if (input.size() < fixed) input.resize(fixed, 0);
    auto at = input.begin();
    const Commitment commitment(std::vector<uint8_t>(at, at + Commitment::SIZE));
    at += Commitment::SIZE;
    const secret_key_t<32> nonce(std::vector<uint8_t>(at, at + 32));
    at += 32;
    auto proof =
        std::make_shared<const RangeProof>(std::vector<uint8_t>(at, at + RangeProof::SIZE));
    at += RangeProof::SIZE;
    const std::vector<uint8_t> extra(at, input.end());

    try {
        const bool valid = BulletproofOps::BatchVerify({ProofData{commitment, proof, extra}});
        // The batch of two fails whenever one of them does.
        if (!valid) {
            const bool pair = BulletproofOps::BatchVerify(
                {ProofData{commitment, proof, extra}, ProofData{commitment, proof, {}}});
            if (pair) __builtin_trap();
        }
        (void)BulletproofOps::Rewind(commitment, *proof, extra, nonce);
    } catch (const CryptoException&) {
    }
    return 0;
}
