/*
 * Builds Pedersen commitments and adds up commitments and blinding factors. A commitment is
 * blind*G + value*H, so sums of commitments mirror sums of their values and blinds. Operations
 * that multiply points by a secret take the context through a Writer and re-randomise it; plain
 * sums and transparent commitments share it through a Reader. AddCommitments and BlindingFactorSum
 * drop zero entries and answer empty sums themselves before passing the rest to the library.
 */
#include <lockedpool.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Pedersen.h>
#include <mw/exceptions/TARNVException.h>

#include <cassert>

namespace {

// The switch key J; nobody knows its logarithm to G or H.
const secp256k1_pubkey& SwitchKey() {
    // The initializer runs once, on the first call, and takes a Reader on PedersenContext while it
    // does. Callers must therefore not hold that lock yet.
    static const secp256k1_pubkey key = [] {
        static const uint8_t j[33] = {0x02, 0xb8, 0x60, 0xf5, 0x67, 0x95, 0xfc, 0x03, 0xf3,
                                      0xc2, 0x16, 0x85, 0x38, 0x3d, 0x1b, 0x5a, 0x2f, 0x29,
                                      0x54, 0xf4, 0x9b, 0x7e, 0x39, 0x8b, 0x8d, 0x2a, 0x01,
                                      0x93, 0x93, 0x36, 0x21, 0x15, 0x5f};
        secp256k1_pubkey parsed;
        Reader ctx(PedersenContext());
        int ok = secp256k1_ec_pubkey_parse(ctx->Get(), &parsed, j, sizeof(j));
        assert(ok == 1);
        return parsed;
    }();
    return key;
}

// Zero entries contribute nothing to a sum, so leaving them out keeps the total, and a zero
// commitment never reaches the parser. The order of the rest is kept.
template <typename T>
std::vector<T> NonZero(const std::vector<T>& values) {
    std::vector<T> kept;
    kept.reserve(values.size());
    for (const T& v : values) {
        if (!v.IsZero()) kept.push_back(v);
    }
    return kept;
}

}  // namespace

Locked<Context>& PedersenContext() {
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}

namespace {

// The caller holds the PedersenContext lock throughout. ToCommitment then locks ConversionContext,
// a different one, so the two are taken in that order.
Commitment CommitOn(const secp256k1_context* ctx, uint64_t value, const BlindingFactor& blind) {
    mw::curve::PedersenCommitment commitment;
    const int ok =
        mw::curve::PedersenCommit(ctx, &commitment, blind.data(), value,
                                  &mw::curve::GeneratorConstH(), &mw::curve::GeneratorConstG());
    if (ok != 1) throw CryptoException("Failed to create commitment.", "Commit");
    return ConvertOps::ToCommitment(commitment);
}

}  // namespace

// For value 5 and blind r the result is r*G + 5*H. Re-randomising alters how the library computes
// this, not the outcome.
Commitment PedersenOps::Commit(uint64_t value, const BlindingFactor& blind) {
    Writer writer(PedersenContext());
    return CommitOn(Randomized(writer), value, blind);
}

Commitment PedersenOps::CommitTransparent(uint64_t value) {
    // Nothing secret: no re-randomisation, and only the shared lock.
    Reader ctx(PedersenContext());
    return CommitOn(ctx->Get(), value, BlindingFactor());
}

Commitment PedersenOps::AddCommitments(const std::vector<Commitment>& positive,
                                       const std::vector<Commitment>& negative) {
    std::vector<Commitment> pos = NonZero(positive), neg = NonZero(negative);
    // With nothing left to add, a default Commitment is returned without calling the library.
    // Entries that merely cancel, such as {A} minus {A}, are not caught here and go on to
    // PedersenCommitSum.
    if (pos.empty() && neg.empty()) return Commitment();
    return PedersenCommitSum(pos, neg);
}

// Expects entries that parse as commitments; one that does not makes the conversion throw.
Commitment PedersenOps::PedersenCommitSum(const std::vector<Commitment>& positive,
                                          const std::vector<Commitment>& negative) {
    std::vector<mw::curve::PedersenCommitment> pos = ConvertOps::ToSecp256k1(positive);
    std::vector<mw::curve::PedersenCommitment> neg = ConvertOps::ToSecp256k1(negative);
    std::vector<const mw::curve::PedersenCommitment*> pos_ptrs, neg_ptrs;
    // The library wants arrays of pointers; these point into pos and neg, which must outlive the
    // call and not grow.
    for (const auto& c : pos) pos_ptrs.push_back(&c);
    for (const auto& c : neg) neg_ptrs.push_back(&c);
    mw::curve::PedersenCommitment sum;
    int ok;
    {
        Reader ctx(PedersenContext());
        ok = mw::curve::PedersenCommitSum(
            ctx->Get(), &sum, pos_ptrs.empty() ? nullptr : pos_ptrs.data(), pos_ptrs.size(),
            neg_ptrs.empty() ? nullptr : neg_ptrs.data(), neg_ptrs.size());
    }
    if (ok != 1) throw CryptoException("secp256k1_pedersen_commit_sum error", "PedersenCommitSum");
    return ConvertOps::ToCommitment(sum);
}

BlindingFactor PedersenOps::BlindSwitch(const BlindingFactor& blind, uint64_t value) {
    std::vector<uint8_t> out(32);
    int ok;
    {
        // Fetched before the Writer is taken: the first call to SwitchKey locks the same context,
        // and doing that under our own Writer would block.
        const secp256k1_pubkey& j = SwitchKey();
        Writer writer(PedersenContext());
        ok = mw::curve::BlindSwitch(Randomized(writer), out.data(), blind.data(), value,
                                    &mw::curve::GeneratorConstH(), &mw::curve::GeneratorConstG(),
                                    &j);
    }
    if (ok != 1) {
        // The buffer may hold secret material even after a failure, so it is wiped on this path as
        // on the successful one.
        CleanseMemory(out.data(), out.size());
        throw CryptoException("secp256k1_blind_switch failed", "BlindSwitch");
    }
    BlindingFactor result(out);
    CleanseMemory(out.data(), out.size());
    return result;
}

BlindingFactor PedersenOps::PedersenBlindSum(const std::vector<BlindingFactor>& positive,
                                             const std::vector<BlindingFactor>& negative) {
    std::vector<const uint8_t*> ptrs;
    ptrs.reserve(positive.size() + negative.size());
    // Positives go first, and positive.size() tells the library where the negatives begin: two
    // positives and one negative give p0 + p1 - n0.
    for (const auto& b : positive) ptrs.push_back(b.data());
    for (const auto& b : negative) ptrs.push_back(b.data());
    std::vector<uint8_t> out(32);
    int ok;
    {
        // Adding scalars involves no point multiplication, which is what the context's blinding
        // protects, so a shared lock is enough.
        Reader ctx(PedersenContext());
        ok = mw::curve::PedersenBlindSum(ctx->Get(), out.data(), ptrs.data(), ptrs.size(),
                                         positive.size());
    }
    if (ok != 1) {
        CleanseMemory(out.data(), out.size());
        throw CryptoException("secp256k1_pedersen_blind_sum error", "PedersenBlindSum");
    }
    BlindingFactor result(out);
    CleanseMemory(out.data(), out.size());
    return result;
}

// Works modulo the group order: {5, 0} minus {2} is passed on as {5} minus {2} and gives 3. If no
// entry is left after filtering, the result is a default BlindingFactor.
BlindingFactor BlindingFactorSum(const std::vector<BlindingFactor>& positive,
                                 const std::vector<BlindingFactor>& negative) {
    std::vector<BlindingFactor> pos = NonZero(positive), neg = NonZero(negative);
    if (pos.empty() && neg.empty()) return BlindingFactor();
    return PedersenOps::PedersenBlindSum(pos, neg);
}
