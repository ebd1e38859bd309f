// Transactions for policy and pool tests: standard output scripts, kernels
// with peg-ins and peg-outs, extension-block parts made of recognisable
// bytes (nothing here signs or proves anything), and a small builder.
//
// Ids: every builder takes a seed that goes into the bytes, so distinct
// seeds give distinct txids, kernel ids and output ids.
#ifndef TARNVALE_TEST_LIB_POLICY_TX_H
#define TARNVALE_TEST_LIB_POLICY_TX_H

#include <mw/models/tx/Features.h>
#include <mw/models/tx/Transaction.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/standard.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace policytest {

using Bytes = std::vector<unsigned char>;

inline uint256 Hash256Of(uint32_t seed) {
    uint256 h;
    for (int i = 0; i < 8; ++i) {
        const uint32_t word = seed * 2654435761u + static_cast<uint32_t>(i) * 40503u + 17u;
        std::memcpy(h.data() + 4 * i, &word, 4);
    }
    return h;
}

inline mw::Hash MwHashOf(uint32_t seed) {
    const uint256 h = Hash256Of(seed ^ 0x5a5a5a5au);
    return mw::Hash(std::vector<uint8_t>(h.begin(), h.end()));
}

// N bytes drawn from the seed's hash: distinct seeds, distinct values.
template <size_t N>
BigInt<N> FilledWith(uint32_t seed) {
    const uint256 h = Hash256Of(seed ^ 0xa5a5a5a5u);
    std::vector<uint8_t> bytes(N);
    for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(h.data()[i % 32] + i / 32);
    return BigInt<N>(bytes);
}

// 76 a9 14 <20> 88 ac: 25 bytes.
inline CScript P2pkhScript(uint8_t seed = 1) {
    CScript s;
    s << OP_DUP << OP_HASH160;
    s.PushBytes(Bytes(20, seed));
    s << OP_EQUALVERIFY << OP_CHECKSIG;
    return s;
}

// 00 14 <20>: 22 bytes.
inline CScript P2wpkhScript(uint8_t seed = 1) {
    CScript s;
    s << OP_0;
    s.PushBytes(Bytes(20, seed));
    return s;
}

// 00 20 <32>: 34 bytes.
inline CScript P2wshScriptOf(const uint256& script_hash) {
    CScript s;
    s << OP_0;
    s.PushBytes(Bytes(script_hash.begin(), script_hash.end()));
    return s;
}

// 51 20 <32>: 34 bytes.
inline CScript TaprootScript(uint8_t seed = 1) {
    CScript s;
    s << OP_1;
    s.PushBytes(Bytes(32, seed));
    return s;
}

// OP_RETURN and one push, `total` bytes in all (2 to 77, or 79 to 258).
inline CScript NullDataScript(size_t total) {
    CScript s;
    s << OP_RETURN;
    // Pushes above 75 bytes take OP_PUSHDATA1 and a length byte.
    s.PushBytes(Bytes(total - 2 <= 75 ? total - 2 : total - 3, 0x42));
    return s;
}

inline Bytes PubKeyBytes(uint8_t seed) {
    Bytes key(33, seed);
    key[0] = 0x02;
    return key;
}

// OP_m <keys> OP_n OP_CHECKMULTISIG over n distinct compressed keys.
inline CScript BareMultisig(int m, int n) {
    CScript s;
    s << static_cast<opcodetype>(OP_1 + m - 1);
    for (int i = 0; i < n; ++i) s.PushBytes(PubKeyBytes(static_cast<uint8_t>(0x10 + i)));
    s << static_cast<opcodetype>(OP_1 + n - 1) << OP_CHECKMULTISIG;
    return s;
}

inline Kernel MakeKernel(uint32_t seed, std::optional<int64_t> fee, std::optional<int64_t> pegin,
                         std::vector<PegOutCoin> pegouts = {}, Bytes extra = {}) {
    uint8_t features = 0;
    if (fee) features |= KernelFeature::Fee;
    if (pegin) features |= KernelFeature::PegIn;
    if (!pegouts.empty()) features |= KernelFeature::PegOut;
    if (!extra.empty()) features |= KernelFeature::ExtraData;
    return Kernel(features, fee, pegin, std::move(pegouts), std::nullopt, std::nullopt,
                  std::vector<uint8_t>(extra.begin(), extra.end()),
                  Commitment(FilledWith<33>(seed)), Signature(FilledWith<64>(seed + 1)));
}

inline Kernel FeeOnlyKernel(uint32_t seed, int64_t fee = 1000) {
    return MakeKernel(seed, fee, std::nullopt);
}

inline Kernel PegInKernel(uint32_t seed, int64_t amount) {
    return MakeKernel(seed, std::nullopt, amount);
}

inline Kernel PegOutKernel(uint32_t seed, int64_t amount, const CScript& script) {
    return MakeKernel(seed, std::nullopt, std::nullopt,
                      {PegOutCoin(amount, std::vector<uint8_t>(script.begin(), script.end()))});
}

// An extension-block input spending the output with id `spent`.
inline Input MwebInput(const mw::Hash& spent, uint32_t seed = 7) {
    return Input(0, spent, Commitment(FilledWith<33>(seed)), std::nullopt,
                 PublicKey(FilledWith<33>(seed + 1)), {}, Signature(FilledWith<64>(seed + 2)));
}

// An extension-block output whose id follows from `seed`.
inline Output MwebOutput(uint32_t seed) {
    OutputMessage message(MessageFeature::StandardFields, PublicKey(FilledWith<33>(seed + 5)), 0x7a,
                          0x0102030405060708ULL, FilledWith<16>(seed + 6), {});
    auto proof = std::make_shared<const RangeProof>(
        std::vector<uint8_t>(RangeProof::SIZE, static_cast<uint8_t>(seed)));
    return Output(Commitment(FilledWith<33>(seed)), PublicKey(FilledWith<33>(seed + 1)),
                  PublicKey(FilledWith<33>(seed + 2)), std::move(message), proof,
                  Signature(FilledWith<64>(seed + 3)));
}

inline mw::Transaction::CPtr MwebPart(std::vector<Input> inputs, std::vector<Output> outputs,
                                      std::vector<Kernel> kernels) {
    return MakeMwebTransaction(BlindingFactor(FilledWith<32>(0x11)),
                               BlindingFactor(FilledWith<32>(0x22)), std::move(inputs),
                               std::move(outputs), std::move(kernels));
}

// A version-2 transaction with the given inputs, outputs and extension part.
struct TxBuilder {
    CMutableTransaction tx;

    TxBuilder() { tx.nVersion = 2; }

    TxBuilder& Spend(const uint256& txid, uint32_t n, uint32_t sequence = CTxIn::SEQUENCE_FINAL) {
        tx.vin.emplace_back(COutPoint(txid, n), CScript(), sequence);
        return *this;
    }
    TxBuilder& Spend(const COutPoint& outpoint) { return Spend(outpoint.hash, outpoint.n); }
    TxBuilder& Pay(CAmount value, const CScript& script) {
        tx.vout.emplace_back(value, script);
        return *this;
    }
    TxBuilder& Mweb(mw::Transaction::CPtr part) {
        tx.m_mwebTx = std::move(part);
        return *this;
    }
    TxBuilder& Version(int32_t version) {
        tx.nVersion = version;
        return *this;
    }
    CTransactionRef Build() const { return MakeTransactionRef(CMutableTransaction(tx)); }
};

}  // namespace policytest

#endif  // TARNVALE_TEST_LIB_POLICY_TX_H
