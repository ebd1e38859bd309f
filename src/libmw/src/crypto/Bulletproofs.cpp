/*
 * Creates, checks and rewinds range proofs over Pedersen commitments. Proving takes the context
 * exclusively because it re-randomises it, while verifying and rewinding share it through a
 * Reader. Batch verification first consults a cache of proofs that already passed, sends the rest
 * to the library in one call, and fills the cache after a success. The cache and the context have
 * separate locks, and neither is held while the other is being taken.
 */
#include <libmw/src/crypto/curve/bulletproof.h>
#include <lockedpool.h>
#include <mw/common/Format.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/tx/Output.h>

#include <string>

namespace {

constexpr size_t PROOF_CACHE_SIZE = 3000;
// 256 * 1024 * 1024, the size given to ScratchSpaceCreate for one prove or verify call.
constexpr size_t SCRATCH_SPACE_SIZE = 268435456;

// Scratch space for one call, released whatever happens.
class Scratch {
public:
    explicit Scratch(const secp256k1_context* ctx)
        : m_scratch(mw::curve::ScratchSpaceCreate(ctx, SCRATCH_SPACE_SIZE)) {}
    ~Scratch() { mw::curve::ScratchSpaceDestroy(m_scratch); }
    // A copy would hold the same pointer and destroy the space a second time.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    mw::curve::ScratchSpace* Get() const { return m_scratch; }

private:
    mw::curve::ScratchSpace* m_scratch;
};

}  // namespace

// The cache is built before the context, as its users expect.
Locked<RangeProofCache>& BulletproofCache() {
    static Locked<RangeProofCache> cache(std::make_shared<RangeProofCache>(PROOF_CACHE_SIZE));
    return cache;
}

Locked<Context>& RangeProofContext() {
    // Function statics are destroyed in reverse order of construction, so this call makes the
    // cache outlive the context at exit.
    BulletproofCache();
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}

RangeProof::CPtr BulletproofOps::Generate(uint64_t value, const secret_key_t<32>& blind,
                                          const secret_key_t<32>& private_nonce,
                                          const secret_key_t<32>& rewind_nonce,
                                          const BigInt<20>& message,
                                          const std::vector<uint8_t>& extra_data) {
    std::vector<uint8_t> proof(RangeProof::SIZE, 0);
    // Goes in as the buffer's capacity and comes back as the length written, which the resize
    // below applies.
    size_t proof_len = proof.size();
    Writer writer(RangeProofContext());
    secp256k1_context* ctx = Randomized(writer);
    int result;
    {
        Scratch scratch(ctx);
        // The library call takes the rewind nonce before the private nonce, the reverse of this
        // method's parameters. Both have the same type, so a swap would compile, but Rewind could
        // then no longer open the proof with the rewind nonce.
        result = mw::curve::BulletproofRangeproofProve(
            ctx, scratch.Get(), writer->GetGenerators(), proof.data(), &proof_len, value,
            blind.data(), &mw::curve::GeneratorConstH(), 64, rewind_nonce.data(),
            private_nonce.data(), extra_data.empty() ? nullptr : extra_data.data(),
            extra_data.size(), message.data());
    }
    if (result != 1) {
        throw CryptoException(
            "secp256k1_bulletproof_rangeproof_prove failed with error: " + std::to_string(result),
            "Generate");
    }
    proof.resize(proof_len);
    return std::make_shared<const RangeProof>(std::move(proof));
}

// All or nothing: false does not tell which proof failed, and nothing is cached then. A commitment
// that cannot be parsed throws instead of returning false.
bool BulletproofOps::BatchVerify(const std::vector<ProofData>& proofs) {
    std::vector<mw::curve::PedersenCommitment> commitments;
    std::vector<const uint8_t*> proof_ptrs, extra_ptrs;
    std::vector<size_t> extra_lens;
    commitments.reserve(proofs.size());
    proof_ptrs.reserve(proofs.size());
    extra_ptrs.reserve(proofs.size());
    extra_lens.reserve(proofs.size());
    for (const ProofData& data : proofs) {
        assert(data.pRangeProof != nullptr);
        Writer cache(BulletproofCache());
        // A known commitment is not enough: the stored entry must equal the whole ProofData, so
        // the same commitment with another proof is verified again. With five proofs of which
        // three are cached, the parallel vectors below end up with two entries each.
        if (cache->Contains(data.commitment) && cache->Get(data.commitment) == data) continue;
        commitments.push_back(ConvertOps::ToSecp256k1(data.commitment));
        // Proof and extra data are borrowed from the caller's vector, so it must stay unchanged
        // until the library call returns.
        proof_ptrs.push_back(data.pRangeProof->data());
        extra_ptrs.push_back(data.extraData.empty() ? nullptr : data.extraData.data());
        extra_lens.push_back(data.extraData.size());
    }
    if (proof_ptrs.empty()) return true;

    std::vector<mw::curve::Generator> value_gens(proof_ptrs.size(), mw::curve::GeneratorConstH());
    std::vector<const mw::curve::PedersenCommitment*> commit_ptrs;
    commit_ptrs.reserve(commitments.size());
    // Addresses are taken once commitments has its final size, as growth could move the elements.
    for (const auto& c : commitments) commit_ptrs.push_back(&c);
    int result;
    {
        Reader ctx(RangeProofContext());
        // Declared after the Reader, so the scratch space is destroyed before the lock is let go.
        Scratch scratch(ctx->Get());
        result = mw::curve::BulletproofRangeproofVerifyMulti(
            ctx->Get(), scratch.Get(), ctx->GetGenerators(), proof_ptrs.data(), proof_ptrs.size(),
            RangeProof::SIZE, commit_ptrs.data(), 64, value_gens.data(), extra_ptrs.data(),
            extra_lens.data());
    }
    if (result != 1) return false;
    Writer cache(BulletproofCache());
    for (const ProofData& data : proofs) cache->Put(data.commitment, data);
    return true;
}

std::unique_ptr<BulletproofOps::RewoundProof> BulletproofOps::Rewind(
    const Commitment& commitment, const RangeProof& range_proof,
    const std::vector<uint8_t>& extra_data, const secret_key_t<32>& rewind_nonce) {
    mw::curve::PedersenCommitment commit = ConvertOps::ToSecp256k1(commitment);
    BigInt<32>::Bytes blind(32, 0);
    std::vector<uint8_t> message(20, 0);
    uint64_t value = 0;
    int result;
    {
        Reader ctx(RangeProofContext());
        result = mw::curve::BulletproofRangeproofRewind(
            ctx->Get(), &value, blind.data(), range_proof.data(), range_proof.size(), 0, &commit,
            &mw::curve::GeneratorConstH(), rewind_nonce.data(),
            extra_data.empty() ? nullptr : extra_data.data(), extra_data.size(), message.data());
    }
    // A failed rewind, for instance with the wrong nonce, is an ordinary outcome and gives null;
    // an unparsable commitment has already thrown above.
    if (result != 1) return nullptr;
    return std::make_unique<RewoundProof>(
        RewoundProof{value, secret_key_t<32>(BigInt<32>(std::move(blind))), BigInt<20>(message)});
}

// The serialized output message is the proof's extra data, so the proof verifies only together
// with the message it was made for.
ProofData ProofDataOf(const Output& output) {
    return ProofData{output.GetCommitment(), output.GetRangeProof(),
                     output.GetOutputMessage().Serialized()};
}
