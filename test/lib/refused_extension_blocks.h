// Blocks whose extension block does not fit the chain's coins, for the
// tests of how a node refuses them: one that spends a coin no block made,
// and a relay's copy of a valid block with a made-up input added, which
// keeps the block's hash (the extension header commits to no list of
// inputs). And the bounded call such a test processes them through, so
// that a node that keeps retrying a block fails the test instead of
// hanging it.
#ifndef TARNVALE_TEST_LIB_REFUSED_EXTENSION_BLOCKS_H
#define TARNVALE_TEST_LIB_REFUSED_EXTENSION_BLOCKS_H

#include <lib/regtest_fixture.h>
#include <mw/crypto/Hasher.h>
#include <mw/mw_chain_util.h>
#include <mw/node/CoinsView.h>
#include <mw/wallet/Creation.h>
#include <shutdown_request.h>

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
    contents.mweb_txs = {factory.Spend(never_mined.coins, {5 * COIN - 1000}, 1000).tx};
    contents.coinbase_bonus = 1000;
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
