// mw::BlockBuilder: assembles the extension block of one block candidate.
// The miner offers each chosen transaction that has an extension-block part,
// with the peg-ins its canonical outputs pay; the builder accepts or refuses
// it and stages the accepted ones. BuildMwebBlockOnCache then builds the
// block on a throw-away cache over the builder's view, which stays as it was.
//
// Checks of AddTransaction, in order; the first that fails logs its line
// (function "AddTransaction") and refuses:
//   weight above 200000 in total      "Exceeds max block weight" (5)
//   peg-in total differs               "Mismatched pegin amount" (5)
//   a listed kernel id twice           "Duplicate pegin kernels" (5)
//   peg-in counts differ               "Mismatched pegin count" (5)
//   a peg-in kernel not listed         "Pegin kernel {} not found" (5)
//   transaction invalid                "Failed to add transaction {}. Error: {}" (2)
//   an input neither on chain nor staged "Input {} not found on chain" (5)
//   an output on chain                 "Output {} already on chain" (5)
//   an output staged before            "Output {} already staged" (5)
// A refusal leaves the builder as it was. Two accepted transactions that
// spend one coin make BuildMwebBlockOnCache throw UTXO_MISSING.
//
// Ownership: the builder shares its view. Thread safety: none; the one
// thread that assembles the candidate uses it.

#ifndef TARNVALE_MW_NODE_BLOCKBUILDER_H
#define TARNVALE_MW_NODE_BLOCKBUILDER_H

#include <mw/models/block/Block.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/models/tx/Transaction.h>
#include <mw/node/CoinsView.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace mw {

class BlockBuilder {
public:
    using Ptr = std::shared_ptr<BlockBuilder>;

    static constexpr uint64_t MAX_BLOCK_WEIGHT = 200000;

    BlockBuilder(int32_t height, ICoinsView::Ptr view)
        : m_height(height), m_view(std::move(view)) {}

    // Returns: true when the transaction was accepted and staged.
    bool AddTransaction(const Transaction::CPtr& transaction, const std::vector<PegInCoin>& pegins);

    int32_t GetHeight() const { return m_height; }
    uint64_t GetWeight() const { return m_weight; }
    const ICoinsView::Ptr& GetView() const { return m_view; }
    const std::vector<Transaction::CPtr>& GetTransactions() const { return m_transactions; }

private:
    int32_t m_height;
    uint64_t m_weight = 0;
    ICoinsView::Ptr m_view;
    std::vector<Transaction::CPtr> m_transactions;
    std::set<mw::Hash> m_stagedOutputs;
};

}  // namespace mw

// The extension block of the builder's accepted transactions, built on a new
// cache over its view that is then dropped. Exceptions of the build (such
// as UTXO_MISSING for a coin spent twice) propagate.
mw::Block::CPtr BuildMwebBlockOnCache(const mw::BlockBuilder& builder);

#endif  // TARNVALE_MW_NODE_BLOCKBUILDER_H
