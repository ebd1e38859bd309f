// The node interface's unspent-output lookup for an extension-block output,
// over a chain past the extension block's activation: the output a peg-in
// created is found by its id while it is unspent (with no canonical output
// beside it), and no longer once an extension-only spend is mined, which
// leaves the caller's record as it was.
#include <gtest/gtest.h>
#include <interfaces/in_process_node.h>
#include <interfaces/node.h>
#include <key.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <node/node_context.h>
#include <primitives/transaction.h>
#include <pubkey.h>

#include <memory>
#include <variant>

namespace {

constexpr int ACTIVATION_HEIGHT = 432;

TEST(NodeUnspentOutputs, AnExtensionOutputIsFoundByItsIdWhileUnspent) {
    ifacetest::RunInChild([] {
        StartEccSigning();
        VerifyContextRef::Acquire();
        {
            testlib::RegtestFixture chain;
            // The lookup reads the process-wide chain state, which the
            // fixture owns; the context lends nothing else.
            NodeContext context;
            const std::unique_ptr<interfaces::Node> node =
                interfaces::CreateNodeInterface(&context);
            chain.MineBlocks(ACTIVATION_HEIGHT - 1);
            mwtest::MwebTxFactory factory;
            mwtest::BuiltMwebTx pegin;
            chain.MineBlock(testlib::PegInContents(chain, factory, 1, 40 * COIN, pegin));
            ASSERT_EQ(chain.Height(), ACTIVATION_HEIGHT);
            ASSERT_EQ(pegin.coins.size(), 1u);
            const mw::Hash pegged = pegin.coins[0].output.GetOutputID();

            // A record that held a canonical output loses it.
            TxOutputRef found(COutPoint(), CTxOut(-7, CScript()));
            ASSERT_TRUE(node->LookUpUnspentOutput(pegged, found));
            ASSERT_TRUE(found.IsMWEB());
            EXPECT_EQ(found.AsMwebHash(), pegged);
            EXPECT_FALSE(found.m_txout.has_value());

            // An extension-only spend moves the coin to a new output.
            const mwtest::BuiltMwebTx spend = factory.Spend(pegin.coins, {40 * COIN - 1000}, 1000);
            testlib::BlockContents contents;
            contents.mweb_txs = {spend.tx};
            contents.coinbase_bonus = 1000;
            chain.MineBlock(contents);
            const mw::Hash moved = spend.coins.at(0).output.GetOutputID();

            TxOutputRef untouched(COutPoint(), CTxOut(-7, CScript()));
            EXPECT_FALSE(node->LookUpUnspentOutput(pegged, untouched));
            ASSERT_FALSE(untouched.IsMWEB());
            EXPECT_EQ(untouched.m_txout->nValue, -7);
            TxOutputRef now(COutPoint(), CTxOut(-7, CScript()));
            ASSERT_TRUE(node->LookUpUnspentOutput(moved, now));
            EXPECT_EQ(now.AsMwebHash(), moved);

            // The canonical side of the peg-in: its output went into the
            // integrating transaction, so it is spent.
            const COutPoint pegin_output(
                chain.ActiveBlocks()[ACTIVATION_HEIGHT - 1]->vtx[1]->GetHash(), 0);
            EXPECT_FALSE(node->LookUpUnspentOutput(pegin_output, untouched));
        }
        VerifyContextRef::Release();
        StopEccSigning();
    });
}

}  // namespace
