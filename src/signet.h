// The signet block solution: on a network whose blocks must be signed, the
// coinbase's witness commitment carries a solution (an input script and a
// witness) that must satisfy the network's challenge script.
//
// The check builds two virtual transactions: `to_spend` pays the challenge
// and commits to the block (version, previous hash, a Merkle root computed
// with the solution cut out of the coinbase, and time; not the nonce nor the
// bits), and `to_sign` spends it with the solution. The block is valid when
// that spend verifies. The solution sits in the first push of the
// commitment script longer than 4 bytes that starts with
// SIGNET_SOLUTION_MARKER.
//
// Thread safety: pure functions; nothing shared.
//
// Errors: a malformed solution or a failed spend makes the check false and
// logs why under the "validation" category; nothing throws.
#ifndef TARNVALE_SIGNET_H
#define TARNVALE_SIGNET_H

#include <consensus/params.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <optional>

// The bytes that open the solution push.
constexpr unsigned char SIGNET_SOLUTION_MARKER[4] = {0xec, 0xc7, 0xda, 0xa2};

// P2SH, DERSIG, NULLDUMMY and WITNESS.
extern const uint32_t SIGNET_VERIFY_FLAGS;

class SignetSolutionTxs {
public:
    CMutableTransaction to_spend;
    CMutableTransaction to_sign;

    // Both transactions for `block` under `challenge`, or nothing when the
    // block has no transactions, its coinbase no witness commitment, or the
    // solution does not parse (a read error or bytes left over).
    static std::optional<SignetSolutionTxs> Build(const CBlock& block, const CScript& challenge);

private:
    SignetSolutionTxs() = default;
};

// True for the genesis block and for a block whose solution satisfies
// params.vSignetChallenge.
bool CheckSignetBlockSolution(const CBlock& block, const Consensus::Params& params);

#endif  // TARNVALE_SIGNET_H
