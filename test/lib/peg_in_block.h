// What a regtest block carries to peg coins into the extension block: the
// extension-block peg-in and the transaction paying its canonical output
// from a mature coinbase of the active chain.
#ifndef TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
#define TARNVALE_TEST_LIB_PEG_IN_BLOCK_H

#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>

namespace testlib {

// The canonical side of the peg-in `pegin` (its single kernel's amount),
// paid by the coinbase at `coinbase_height`, whose change keeps another
// 1000 as the transaction's fee; the block's coinbase takes that fee and
// the kernel's 1000.
inline BlockContents PegInContents(RegtestFixture& node, int coinbase_height,
                                   const mwtest::BuiltMwebTx& pegin) {
    const Kernel& kernel = pegin.tx->GetKernels().at(0);
    const CAmount paid = kernel.GetPegIn().value_or(0);
    BlockContents contents;
    contents.txs = {MakeTransactionRef(SpendMutable(
        {node.CoinbaseOutput(coinbase_height)},
        {CTxOut(paid, PegInScript(kernel.GetKernelID())),
         CTxOut(node.CoinbaseValue(coinbase_height) - paid - 1000, PaddedTrueScript())}))};
    contents.mweb_txs = {pegin.tx};
    contents.coinbase_bonus = 2000;
    return contents;
}

// A peg-in of `amount` (the kernel keeps 1000 as its fee) paid by the
// coinbase at `coinbase_height` as above. `pegin` receives the
// extension-block transaction with the coin it creates.
inline BlockContents PegInContents(RegtestFixture& node, mwtest::MwebTxFactory& factory,
                                   int coinbase_height, CAmount amount,
                                   mwtest::BuiltMwebTx& pegin) {
    pegin = factory.PegIn({static_cast<uint64_t>(amount)}, 1000);
    return PegInContents(node, coinbase_height, pegin);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
