// The two balance rules of extension-block transactions and blocks.
//
// Commitment sum:  sum(outputs) - sum(inputs) - supply_change*H
//                      == sum(kernel excesses) + kernel_offset*G
// Stealth sum:     sum(output sender keys) + sum(input keys)
//                      == sum(stealth excesses) + sum(spent output keys)
//                         + stealth_offset*G
// where the supply change is peg-ins minus fees minus peg-outs. All-zero
// commitments and offsets stand for nothing; an empty side sums to zero.
//
// Errors: every failure is a ValidationException. A mismatch of the
// commitment sums is BLOCK_SUMS ("ValidateSums", also written to the
// library log at level 5); a mismatch of the stealth sums is STEALTH_SUMS
// ("Validate"). Input the curve arithmetic refuses (a commitment or key
// that is no point, an offset that is no scalar, a sum at infinity) fails
// the same rule with the same code: it cannot balance. A supply change
// that does not fit a signed 64-bit amount is BLOCK_SUMS.
// Thread safety: stateless; any thread.

#ifndef TARNVALE_MW_CONSENSUS_SUMS_H
#define TARNVALE_MW_CONSENSUS_SUMS_H

#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/tx/TxBody.h>

#include <cstdint>
#include <optional>
#include <vector>

void ValidateSums(const std::vector<Commitment>& input_commits,
                  const std::vector<Commitment>& output_commits,
                  const std::vector<Commitment>& kernel_excesses,
                  const BlindingFactor& kernel_offset, int64_t supply_change);

// `header_kernel_offset` and `previous_kernel_offset` are running totals
// (the previous one all zero when there is no previous header); the block's
// own offset is their difference.
void ValidateBlockSums(const TxBody& body, const BlindingFactor& header_kernel_offset,
                       const BlindingFactor& previous_kernel_offset);

void ValidateStealthSums(const BlindingFactor& stealth_offset, const TxBody& body);

// The body's supply change, or nothing when it or any partial sum of it
// (a kernel's peg-out total, a kernel's change) overflows.
std::optional<int64_t> CheckedSupplyChange(const TxBody& body);

// True when every amount total of the body fits a signed 64-bit amount:
// each kernel's peg-out total and supply change, and the body's fees,
// peg-ins, peg-outs and supply change.
bool AmountTotalsFit(const TxBody& body);

#endif  // TARNVALE_MW_CONSENSUS_SUMS_H
