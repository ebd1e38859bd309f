// Blocks whose extension block fails only on connection, for the tests of
// how a node refuses them: one that spends a coin no block made, a relay's
// copy of a valid block with a made-up input added, which keeps the block's
// hash (the extension header commits to no list of inputs), and one whose
// HogEx keeps a unit the kernels do not pay. And the bounded call such a
// test processes them through, so that a node that keeps retrying a block
// fails the test instead of hanging it.
#ifndef TARNVALE_TEST_LIB_REFUSED_EXTENSION_BLOCKS_H
#define TARNVALE_TEST_LIB_REFUSED_EXTENSION_BLOCKS_H

#include <consensus/merkle.h>
#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <mw/crypto/Hasher.h>
#include <mw/mw_chain_util.h>
#include <mw/node/CoinsView.h>
#include <mw/wallet/Creation.h>
#include <shutdown_request.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace testlib {

// A block on the tip of `node` whose extension block spends the coin of a
// peg-in that no block carried. It is built over coins that have the coin.
inline std::shared_ptr<const CBlock> SpendOfAMissingCoin(RegtestFixture& node,
                                                         mwtest::MwebTxFactory& factory) {
    const mwtest::BuiltMwebTx never_mined = factory.PegIn({5 * COIN}, 1000);
    BlockContents contents;
    // Without a fee: the supply stays, so even a chain that locks nothing
    // yet can carry the block's HogEx.
    contents.mweb_txs = {factory.Spend(never_mined.coins, {5 * COIN}, 0).tx};
    const Output coin = never_mined.coins.at(0).output;
    const int height = node.Height();
    contents.mweb_view_edit = [coin, height](mw::CoinsViewCache& view) {
        view.AddUTXO(height, coin);
    };
    return node.MakeBlock(contents);
}

// `block` with one more extension-block input, naming an output no block
// made. Its commitment is the zero one, which counts for nothing in the
// sums, and its input and output keys are one key, so the stealth sums stay
// balanced and its signature is valid: the body is valid in itself, and
// neither the extension header nor the block's hash changes.
inline std::shared_ptr<const CBlock> WithMadeUpInput(const CBlock& block) {
    const SecretKey key(Blake3OfBytes(std::vector<uint8_t>{'k', 'e', 'y'}));
    const mw::Hash missing = Blake3OfBytes(std::vector<uint8_t>{'n', 'o', 'n', 'e'});
    const TxBody& body = block.mweb_block->GetTxBody();
    std::vector<Input> inputs = body.GetInputs();
    inputs.push_back(CreateSignedInput(missing, Commitment(), key, key));
    std::sort(inputs.begin(), inputs.end());
    auto copy = std::make_shared<CBlock>(block);
    copy->mweb_block = std::make_shared<const mw::Block>(
        block.mweb_block->GetHeader(), TxBody(inputs, body.GetOutputs(), body.GetKernels()));
    return copy;
}

// `block` changed by `edit` (its HogEx, its parent), with its witness
// commitment, Merkle root and proof of work made again. The block's parent
// must have the height of the active tip.
inline std::shared_ptr<const CBlock> Remade(const std::shared_ptr<const CBlock>& block,
                                            const std::function<void(CBlock&)>& edit) {
    auto changed = std::make_shared<CBlock>(*block);
    edit(*changed);
    CMutableTransaction coinbase(*changed->vtx[0]);
    coinbase.vout.pop_back();  // the witness commitment
    changed->vtx[0] = MakeTransactionRef(std::move(coinbase));
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    LOCK(cs_main);
    // Only the parent's height counts here.
    AddWitnessCommitment(*changed, ChainActive().Tip(), params);
    changed->hashMerkleRoot = MerkleRootOfBlockTxs(*changed);
    SolveBlock(*changed, params);
    return changed;
}

inline void EditHogEx(CBlock& block, const std::function<void(CMutableTransaction&)>& edit) {
    CMutableTransaction hogex(*block.vtx.back());
    edit(hogex);
    block.vtx.back() = MakeTransactionRef(std::move(hogex));
}

// `block` on the tip with a HogEx that keeps one unit the kernels do not
// pay as a fee (the chain must lock at least one).
inline std::shared_ptr<const CBlock> KeepingAUnit(const std::shared_ptr<const CBlock>& block) {
    return Remade(block, [](CBlock& b) {
        EditHogEx(b, [](CMutableTransaction& hogex) { hogex.vout[0].nValue -= 1; });
    });
}

// Runs `call` on a thread of its own and waits up to `limit` for it. A call
// still running then is asked to stop by a shutdown request (block
// activation ends its passes on one) and given `limit` again; the request
// is withdrawn afterwards. A call that runs on even then cannot be joined:
// the process stops with a message, rather than hanging its test run.
// Returns: whether the call ended within the first `limit`.
inline bool EndsWithin(std::chrono::seconds limit, const std::function<void()>& call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    if (ended.wait_for(limit) == std::future_status::ready) return true;
    RequestShutdown();
    if (ended.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the call ran on after a shutdown request too: stopping\n");
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    CancelShutdownRequest();
    return false;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_REFUSED_EXTENSION_BLOCKS_H
