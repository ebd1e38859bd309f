// mw::BlockValidator: whether an extension block is valid in itself and
// agrees with the canonical block that carries it. The node's extension-block
// checks build the two expected lists from the canonical block:
//   expected peg-ins   (amount, kernel id) of every peg-in output of the
//                      transactions between the coinbase and the HogEx, in
//                      block order
//   expected peg-outs  (amount, script) of every HogEx output after the
//                      first, in output order
// The block's own peg-ins (one per kernel with a peg-in amount) must match
// the expected ones by kernel id and amount; when two expected peg-ins name
// one kernel, the first one's amount counts. Its peg-outs must equal the
// expected ones as multisets: order is free, duplicates need duplicates.
//
// Errors: ValidatePegInCoins throws ValidationException PEGIN_MISMATCH
// ("ValidatePegInCoins"), ValidatePegOutCoins PEGOUT_MISMATCH
// ("ValidatePegOutCoins"). ValidateBlock throws nothing: every exception of
// the block's own validation (mw::Block::Validate) and of the peg checks
// becomes the error line "ValidateBlock(20) - Failed to validate <block>.
// Error: <what>" and false. A null block is a programming error (assert).
//
// Thread safety: stateless; any thread (the library guards its caches).
#ifndef TARNVALE_MW_NODE_BLOCKVALIDATOR_H
#define TARNVALE_MW_NODE_BLOCKVALIDATOR_H

#include <mw/models/block/Block.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/models/tx/PegOutCoin.h>

#include <vector>

namespace mw {

class BlockValidator {
public:
    // Returns: true when the block validates and both peg lists match.
    static bool ValidateBlock(const mw::Block::CPtr& pBlock,
                              const std::vector<PegInCoin>& expected_pegins,
                              const std::vector<PegOutCoin>& expected_pegouts);

    static void ValidatePegInCoins(const mw::Block& block,
                                   const std::vector<PegInCoin>& expected_pegins);
    static void ValidatePegOutCoins(const mw::Block& block,
                                    const std::vector<PegOutCoin>& expected_pegouts);
};

}  // namespace mw

#endif  // TARNVALE_MW_NODE_BLOCKVALIDATOR_H
