// What each input, kernel and output signature covers, and the key that
// verifies it. Body validation turns every record into a SignedMessage with
// these builders; the creators sign exactly these message hashes.
//
//   input:  BLAKE3(features || output id [|| CompactSize + extra data when
//           bit 0x02]); key output_pubkey, or output_pubkey*h + input_pubkey
//           with h = BLAKE3(input_pubkey || output_pubkey) when bit 0x01.
//   kernel: BLAKE3 of the kernel's fields in serialization order with the
//           excess moved up behind the features and no signature; key E
//           (the excess as a point), or E*h + stealth_excess with
//           h = BLAKE3(E || stealth_excess).
//   output: BLAKE3(commit || sender_pubkey || receiver_pubkey || message
//           hash || range-proof hash); key sender_pubkey.
//
// Errors: CryptoException for a key or commitment that does not parse or a
// refused key operation; nothing is caught here. An input with bit 0x01
// must hold its input key (readers and the creator guarantee it; assert).
// Thread safety: stateless; any thread.

#ifndef TARNVALE_MW_CONSENSUS_SIGNEDMESSAGES_H
#define TARNVALE_MW_CONSENSUS_SIGNEDMESSAGES_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SignedMessage.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/Output.h>
#include <mw/models/tx/PegOutCoin.h>

#include <cstdint>
#include <optional>
#include <vector>

mw::Hash InputMessageHash(uint8_t features, const mw::Hash& output_id,
                          const std::vector<uint8_t>& extra_data);

// Presence of each field decides what is hashed, not the feature bits.
mw::Hash KernelMessageHash(uint8_t features, const Commitment& excess,
                           const std::optional<PublicKey>& stealth_excess,
                           const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                           const std::vector<PegOutCoin>& pegouts,
                           const std::optional<int32_t>& lock_height,
                           const std::vector<uint8_t>& extra_data);

mw::Hash OutputMessageHash(const Commitment& commit, const PublicKey& sender_pubkey,
                           const PublicKey& receiver_pubkey, const mw::Hash& message_hash,
                           const mw::Hash& range_proof_hash);

// The scalar that binds two keys into one: BLAKE3(first || second).
mw::Hash KeyBindingHash(const PublicKey& first, const PublicKey& second);

SignedMessage InputSignedMessage(const Input& input);
SignedMessage KernelSignedMessage(const Kernel& kernel);
SignedMessage OutputSignedMessage(const Output& output);

#endif  // TARNVALE_MW_CONSENSUS_SIGNEDMESSAGES_H
