// Transactions and blocks for tests, fuzz targets and benchmarks of the
// block checks: coinbases that carry their height, one-input spends,
// blocks with their Merkle root set, proof of work ground on the easy
// networks, and the peg-in and HogEx scripts of the extension block.
#ifndef TARNVALE_TEST_LIB_BLOCK_FACTORY_H
#define TARNVALE_TEST_LIB_BLOCK_FACTORY_H

#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <crypto/sha256.h>
#include <mw/models/crypto/BigInteger.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testlib {

// Anyone can spend it.
inline CScript TrueScript() { return CScript() << OP_TRUE; }

// Anyone can spend it too, with an empty unlocking script that leaves a
// clean stack, and its 33 bytes make a one-input, one-output transaction
// reach the smallest standard size.
inline CScript PaddedTrueScript() {
    const std::vector<unsigned char> filler(30, 0x42);
    CScript script;
    script.PushBytes(filler);
    return script << OP_DROP << OP_TRUE;
}

// A witness program of `version` with a 32-byte program.
inline CScript Witness32Script(opcodetype version, const mw::Hash& program) {
    CScript script;
    script << version;
    script.PushBytes(std::span<const unsigned char>(program.data(), program.size()));
    return script;
}
// Pays into the extension block to the kernel `kernel_id`.
inline CScript PegInScript(const mw::Hash& kernel_id) { return Witness32Script(OP_9, kernel_id); }

// Anyone can spend it with the witness [OP_TRUE]: a version 0 witness
// script hash of OP_TRUE, a standard peg-out destination.
inline std::vector<uint8_t> TrueWitnessProgram() {
    const unsigned char op_true = 0x51;
    // Made at its full length: GCC 12 under -fsanitize=thread took the
    // growth of a two-byte vector for copies into its first buffer.
    std::vector<uint8_t> script(2 + 32);
    script[0] = 0x00;
    script[1] = 0x20;
    Sha256Hasher().Update(&op_true, 1).Finish(script.data() + 2);
    return script;
}
// The HogEx output 0, committing to the extension header's hash.
inline CScript HogExScript(const mw::Hash& header_hash) {
    return Witness32Script(OP_8, header_hash);
}

// The height push (and a zero byte, so even height 0 makes the 2 bytes a
// coinbase script needs), then `value` to TrueScript and `extra` outputs.
inline CTransactionRef CoinbaseTx(int height, CAmount value = 50 * COIN,
                                  std::vector<CTxOut> extra = {}) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint());
    tx.vin[0].scriptSig.PushInt64(height);
    tx.vin[0].scriptSig << OP_0;
    tx.vout.emplace_back(value, TrueScript());
    for (CTxOut& out : extra) tx.vout.push_back(std::move(out));
    return MakeTransactionRef(std::move(tx));
}

// Spends `prevouts` (an empty unlocking script each) into `outputs`.
inline CMutableTransaction SpendMutable(const std::vector<COutPoint>& prevouts,
                                        std::vector<CTxOut> outputs) {
    CMutableTransaction tx;
    for (const COutPoint& prevout : prevouts) tx.vin.emplace_back(prevout);
    tx.vout = std::move(outputs);
    return tx;
}
inline CTransactionRef SpendTx(const std::vector<COutPoint>& prevouts,
                               std::vector<CTxOut> outputs) {
    return MakeTransactionRef(SpendMutable(prevouts, std::move(outputs)));
}

// A recognisable outpoint that no block created.
inline COutPoint FakeOutPoint(uint32_t n, uint8_t tag = 0x5a) {
    uint256 hash;
    for (int i = 0; i < 32; ++i) hash.data()[i] = tag;
    for (int i = 0; i < 4; ++i) hash.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    return COutPoint(hash, n);
}

inline CBlock BlockOf(const uint256& prev_hash, uint32_t time, std::vector<CTransactionRef> txs,
                      uint32_t bits = 0x207fffff) {
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = prev_hash;
    block.nTime = time;
    block.nBits = bits;
    block.vtx = std::move(txs);
    block.hashMerkleRoot = MerkleRootOfBlockTxs(block);
    return block;
}

// Sets the Merkle root again after the transactions changed.
inline void UpdateMerkleRoot(CBlock& block) { block.hashMerkleRoot = MerkleRootOfBlockTxs(block); }

// Grinds the nonce until the proof-of-work hash meets the block's bits; for
// the easy targets of regtest a few tries.
inline void SolveBlock(CBlock& block, const Consensus::Params& params) {
    for (uint32_t nonce = 0; nonce < 100000; ++nonce) {
        block.nNonce = nonce;
        if (ProofOfWorkSatisfied(block.ComputePowHash(), block.nBits, params)) return;
    }
    throw std::runtime_error("no nonce meets the target");
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_BLOCK_FACTORY_H
