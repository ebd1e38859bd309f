// Creation of the signed records of an extension-block transaction: an
// input spending a wallet coin, a kernel, and an output paying a stealth
// address. Each is signed over the message its validation checks
// (mw/consensus/SignedMessages.h).
//
// Errors: nothing is caught. A refusal of the curve arithmetic (a digest
// that is no valid scalar, a key that does not parse), of signing or of
// proving propagates as CryptoException; the creator then returns nothing
// and leaves the blinding-factor out-parameter unwritten. A negative fee,
// peg-in amount or lock height given to CreateSignedKernel throws
// std::invalid_argument (Kernel::CheckAmounts) before any key work.
// Thread safety: stateless; any thread. Secret intermediates are wiped when
// freed.

#ifndef TARNVALE_MW_WALLET_CREATION_H
#define TARNVALE_MW_WALLET_CREATION_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/Output.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/models/wallet/StealthAddress.h>

#include <cstdint>
#include <optional>
#include <vector>

// An input (features 0x01) spending the coin `output_id` with commitment
// `commit`; signed with spend_key*h + input_key, h = BLAKE3(input pubkey ||
// output pubkey), so it verifies with output_pubkey*h + input_pubkey.
Input CreateSignedInput(const mw::Hash& output_id, const Commitment& commit,
                        const SecretKey& input_key, const SecretKey& spend_key);

// A kernel whose excess commits to 0 with `blind`. With a stealth blinding
// factor s it carries stealth_excess = s*G and is signed with blind*h + s,
// h = BLAKE3(excess pubkey || stealth_excess); otherwise with `blind`.
// Feature bits follow exactly the fields given; never extra data.
Kernel CreateSignedKernel(const BlindingFactor& blind,
                          const std::optional<SecretKey>& stealth_blind,
                          const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                          const std::vector<PegOutCoin>& pegouts,
                          const std::optional<int32_t>& lock_height);

// An output paying `value` to `address`, signed with `sender_key`. Every
// key, mask and blinding factor follows from the sender key, the address
// and the value; only the range proof's nonces are fresh. When `blind_out`
// is given it receives the raw blinding factor; the commitment uses that
// factor switched with the value (PedersenOps::BlindSwitch).
Output CreateStealthOutput(BlindingFactor* blind_out, const SecretKey& sender_key,
                           const StealthAddress& address, uint64_t value);

#endif  // TARNVALE_MW_WALLET_CREATION_H
