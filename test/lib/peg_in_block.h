// What a regtest block carries to peg coins into the extension block: the
// extension-block peg-in and the transaction paying its canonical output
// from a mature coinbase of the active chain.
#ifndef TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
#define TARNVALE_TEST_LIB_PEG_IN_BLOCK_H

#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>

namespace testlib {

// The block paying `pegin`, a peg-in of `amount` whose kernel keeps 1000 as
// its fee, from the coinbase at `coinbase_height`, whose change keeps
// another 1000 as the transaction's fee; the block's coinbase takes both
// fees.
inline BlockContents PegInContentsOf(RegtestFixture& node, int coinbase_height,
                                     const mwtest::BuiltMwebTx& pegin, CAmount amount) {
    const CAmount paid = amount + 1000;
    BlockContents contents;
    contents.txs = {MakeTransactionRef(SpendMutable(
        {node.CoinbaseOutput(coinbase_height)},
        {CTxOut(paid, PegInScript(pegin.tx->GetKernels().at(0).GetKernelID())),
         CTxOut(node.CoinbaseValue(coinbase_height) - paid - 1000, PaddedTrueScript())}))};
    contents.mweb_txs = {pegin.tx};
    contents.coinbase_bonus = 2000;
    return contents;
}

// As PegInContentsOf for one new coin of `amount`; `pegin` receives the
// extension-block transaction with the coin it creates.
inline BlockContents PegInContents(RegtestFixture& node, mwtest::MwebTxFactory& factory,
                                   int coinbase_height, CAmount amount,
                                   mwtest::BuiltMwebTx& pegin) {
    pegin = factory.PegIn({static_cast<uint64_t>(amount)}, 1000);
    return PegInContentsOf(node, coinbase_height, pegin, amount);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
