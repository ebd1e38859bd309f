// What a regtest block carries to peg coins into the extension block: the
// extension-block peg-in and the transaction paying its canonical output
// from a mature coinbase of the active chain; and blocks of a peg-in, a
// transfer and a peg-out.
#ifndef TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
#define TARNVALE_TEST_LIB_PEG_IN_BLOCK_H

#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>

#include <memory>
#include <vector>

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

// The three kinds of extension-block transaction, one a block, mined on
// the tip (where the extension block must be active by the first): a
// peg-in of 40 coins from the coinbase at `coinbase_height`, an
// extension-only transfer of its coin into 15 coins and 25 less 1000, and a
// peg-out of 20 coins less 2000 from the second, keeping 5 coins in the
// extension block. Each block's coinbase takes the fees.
struct MwebTransfers {
    mwtest::BuiltMwebTx pegin, transfer, pegout;
    std::vector<std::shared_ptr<const CBlock>> blocks;
};

inline MwebTransfers MineMwebTransfers(RegtestFixture& node, mwtest::MwebTxFactory& factory,
                                       int coinbase_height = 1) {
    MwebTransfers made;
    made.blocks.push_back(
        node.MineBlock(PegInContents(node, factory, coinbase_height, 40 * COIN, made.pegin)));
    made.transfer = factory.Spend(made.pegin.coins, {15 * COIN, 25 * COIN - 1000}, 1000);
    BlockContents second;
    second.mweb_txs = {made.transfer.tx};
    second.coinbase_bonus = 1000;
    made.blocks.push_back(node.MineBlock(second));
    made.pegout = factory.Spend({made.transfer.coins[1]}, {5 * COIN}, 1000,
                                {PegOutCoin(20 * COIN - 2000, TrueWitnessProgram())});
    BlockContents third;
    third.mweb_txs = {made.pegout.tx};
    third.coinbase_bonus = 1000;
    made.blocks.push_back(node.MineBlock(third));
    return made;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_PEG_IN_BLOCK_H
