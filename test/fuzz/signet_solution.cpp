// The signet solution check over arbitrary blocks and challenges: data[0]
// is the challenge's length (mod 64), then the challenge, then a block in
// its wire form. Whatever the bytes, the check returns, and when the
// virtual transactions can be built they have their fixed shape.
#include <consensus/params.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool contexts = (VerifyContextRef::Acquire(), true);
    (void)contexts;
    if (size == 0) return 0;
    const size_t challenge_size = std::min<size_t>(data[0] % 64, size - 1);
    Consensus::Params params;
    params.vSignetChallenge.assign(data + 1, data + 1 + challenge_size);

    const std::vector<unsigned char> bytes(data + 1 + challenge_size, data + size);
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, 70017);
    CBlock block;
    try {
        s >> block;
    } catch (const std::ios_base::failure&) {
        return 0;
    }

    const bool valid = CheckSignetBlockSolution(block, params);
    const CScript challenge = CScript::FromBytes(params.vSignetChallenge);
    const auto txs = SignetSolutionTxs::Build(block, challenge);
    if (!txs) {
        assert(!valid);
        return 0;
    }
    // OP_0 and one 72-byte push of the block commitment.
    assert(txs->to_spend.vin.size() == 1 && txs->to_spend.vin[0].scriptSig.size() == 74);
    assert(txs->to_spend.vout.size() == 1 && txs->to_spend.vout[0].scriptPubKey == challenge);
    assert(txs->to_sign.vin.size() == 1);
    assert(txs->to_sign.vin[0].prevout == COutPoint(txs->to_spend.GetHash(), 0));
    // The nonce is not committed to.
    CBlock renonced = block;
    renonced.nNonce ^= 0x5a5a5a5a;
    const auto again = SignetSolutionTxs::Build(renonced, challenge);
    assert(again && again->to_spend.GetHash() == txs->to_spend.GetHash());
    return 0;
}
