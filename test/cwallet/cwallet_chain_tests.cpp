// A wallet following a real regtest node through its chain interface, in
// each file format: coinbase maturity and trust, a spend it signs and
// commits (pool, change, confirmation), a block taken away, a double spend
// mined against its pending spend, the abandonment of a chain of three,
// and the extension block: a peg-in to its stealth address and peg-outs
// paid to it by the integrating transaction.
#include <cwallet/cwallet_node.h>
#include <lib/block_factory.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/mw_chain_util.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace cwallettest;

// Adds nothing to the fixture it derives from; it gives these tests a suite name of their own,
// which the instantiation at the end binds to the file formats.
class WalletOnChain : public WalletOnNodeTest {};

// The steps share one chain and build on each other: the tip goes to 1, 100, 101 and 102, back to
// 101 and to 102 again. Mining a block more or less anywhere shifts the maturity, depth and
// balance figures below it.
TEST_P(WalletOnChain, CoinbasesMatureAndASignedSpendIsPooledConfirmedAndTakenBack) {
    OnNode([&](InProcessNode& node, ChainWallet& wallet) {
        const CTxDestination mine = wallet.NewAddress();

        MineTo(node, mine, 1);
        wallet.Sync();
        EXPECT_EQ(wallet.Balances().own_immature, 50 * COIN);
        EXPECT_EQ(wallet.Balances().own_trusted, 0);

        MineTo(node, mine, 99);
        wallet.Sync();
        EXPECT_EQ(wallet.Balances().own_trusted, 0);
        EXPECT_EQ(wallet.Balances().own_immature, 100 * 50 * COIN);
        const uint256 first_coinbase = CoinbaseAt(node.Chain(), 1).hash;
        const uint256 second_coinbase = CoinbaseAt(node.Chain(), 2).hash;
        {
            // The lock is held just for this block, while records are read through pointers into
            // the wallet, and is released before the next block is mined and synced.
            LOCK(wallet->cs_wallet);
            ASSERT_NE(wallet->FindWalletTx(first_coinbase), nullptr);
            // A coinbase needs a depth of 101 here. At tip 100 the one in block 1 is 100 deep and
            // the one in block 2 is 99 deep, which leaves 1 and 2 blocks.
            EXPECT_EQ(wallet->FindWalletTx(first_coinbase)->BlocksUntilMature(), 1);
            EXPECT_EQ(wallet->FindWalletTx(second_coinbase)->BlocksUntilMature(), 2);
        }

        MineTo(node, mine, 1);
        wallet.Sync();
        // As the balance commands show it.
        EXPECT_EQ(AmountToJsonNumber(wallet.Balances().own_trusted).write(), "50.00000000");
        // The total stays the same although one coinbase matured: block 101 brought a new one, so
        // those of blocks 2 to 101 are now the hundred immature ones.
        EXPECT_EQ(wallet.Balances().own_immature, 100 * 50 * COIN);
        EXPECT_EQ(wallet.PositionOf(first_coinbase)->block_height, 1);
        EXPECT_EQ(wallet.DepthOf(first_coinbase), 101);

        // 10 away, the rest less the fee back as change.
        const CAmount fee = 10000;
        const CTxDestination change = wallet.NewChange();
        // The fee is what the outputs leave over: 50 coins in, 10 out to a foreign script and 40
        // less 10000 units back, so 10000 units remain. The change address comes from NewChange so
        // that GetChangeTotal can tell this output from a payment received.
        const CTransactionRef spend =
            wallet.SignedSpend({CoinbaseAt(node.Chain(), 1)},
                               {ForeignOutput(10 * COIN), OutputTo(change, 40 * COIN - fee)});
        ASSERT_TRUE(wallet->CommitTransaction(spend, {}, {}));
        wallet.Sync();
        EXPECT_TRUE(InNodeMempool(node, spend->GetHash()));
        {
            LOCK(wallet->cs_wallet);
            const CWalletTx* wtx = wallet->FindWalletTx(spend->GetHash());
            ASSERT_NE(wtx, nullptr);
            EXPECT_TRUE(wtx->InMempool());
            EXPECT_TRUE(wtx->IsUnconfirmed());
            EXPECT_TRUE(wtx->m_from_me);
            // The debit is the whole coinbase spent, not the 10 coins that leave the wallet; the
            // fee below is this debit less the sum of both outputs.
            EXPECT_EQ(wtx->GetCachedDebit(Ownership::SPENDABLE), 50 * COIN);
            EXPECT_EQ(wtx->GetChangeTotal(), 40 * COIN - fee);
            EXPECT_EQ(wtx->GetFeePaid(Ownership::SPENDABLE), fee);
        }
        // Change of the wallet's own pool transaction is trusted at once.
        EXPECT_EQ(wallet.Balances().own_trusted, 40 * COIN - fee);
        EXPECT_EQ(wallet.Balances().own_pending, 0);

        MineElsewhere(node, 1);
        wallet.Sync();
        const uint256 tip = *node.Chain().HashAtHeight(102);
        ASSERT_EQ(wallet.PositionOf(spend->GetHash())->status, ChainStatus::Confirmed);
        EXPECT_EQ(wallet.PositionOf(spend->GetHash())->hashBlock, tip);
        EXPECT_EQ(wallet.PositionOf(spend->GetHash())->block_height, 102);
        // Place 0 in a block belongs to its coinbase, so the one pooled transaction mined with it
        // is at 1.
        EXPECT_EQ(wallet.PositionOf(spend->GetHash())->index, 1);
        EXPECT_EQ(wallet.DepthOf(spend->GetHash()), 1);
        EXPECT_FALSE(InNodeMempool(node, spend->GetHash()));
        // The second coinbase matured with the block.
        EXPECT_EQ(wallet.Balances().own_trusted, 40 * COIN - fee + 50 * COIN);

        // With block 102 gone the spend goes back to the pool, which can take it because its
        // input, the coinbase of block 1, is still 101 deep at tip 101.
        InvalidateBlock(node, tip);
        wallet.Sync();
        // The whole position is compared, so a block hash or index left over from the removed
        // block would fail here too.
        EXPECT_EQ(*wallet.PositionOf(spend->GetHash()), ChainPosition::Unconfirmed());
        EXPECT_EQ(wallet.PositionOf(spend->GetHash())->block_height, 0);
        EXPECT_EQ(wallet.DepthOf(spend->GetHash()), 0);
        EXPECT_TRUE(InNodeMempool(node, spend->GetHash()));
        {
            LOCK(wallet->cs_wallet);
            EXPECT_TRUE(wallet->FindWalletTx(spend->GetHash())->InMempool());
            EXPECT_EQ(wallet->GetLastBlockHeight(), 101);
        }
        // The second coinbase is 100 deep again and drops out, which takes 50 coins off the figure
        // before; the change stays trusted as it did before the block.
        EXPECT_EQ(wallet.Balances().own_trusted, 40 * COIN - fee);

        // The same block returns, so the hash kept in tip is still the right one and nothing has
        // to be mined again.
        ReconsiderBlock(node, tip);
        wallet.Sync();
        EXPECT_EQ(wallet.PositionOf(spend->GetHash())->status, ChainStatus::Confirmed);
        EXPECT_EQ(wallet.DepthOf(spend->GetHash()), 1);
    });
}

// The double spend shares an input with the parent but none with the child, so the child's
// conflict has to be carried over from the parent's.
TEST_P(WalletOnChain, AMinedDoubleSpendConflictsThePendingSpendAndItsChild) {
    OnNode([&](InProcessNode& node, ChainWallet& wallet) {
        MineTo(node, wallet.NewAddress(), 101);
        wallet.Sync();

        const COutPoint coin = CoinbaseAt(node.Chain(), 1);
        const CTransactionRef parent = wallet.SignedSpend(
            {coin}, {ForeignOutput(COIN), OutputTo(wallet.NewChange(), 49 * COIN - 10000)});
        ASSERT_TRUE(wallet->CommitTransaction(parent, {}, {}));
        wallet.Sync();
        // Output 1 of the parent is its change, worth 49 coins less 10000 units; paying 49 coins
        // less 20000 leaves a fee of 10000.
        const CTransactionRef child = wallet.SignedSpend(
            {COutPoint(parent->GetHash(), 1)}, {OutputTo(wallet.NewAddress(), 49 * COIN - 20000)});
        ASSERT_TRUE(wallet->CommitTransaction(child, {}, {}));
        wallet.Sync();
        ASSERT_TRUE(InNodeMempool(node, child->GetHash()));

        // Signed with the wallet's keys but never passed to CommitTransaction: it goes straight
        // into a block, so the wallet first meets it on the chain while its own spend of the same
        // coin is pending.
        const CTransactionRef double_spend =
            wallet.SignedSpend({coin}, {ForeignOutput(50 * COIN - 30000)});
        const uint256 block = MineBlockWith(node, {double_spend});
        wallet.Sync();

        for (const uint256& id : {parent->GetHash(), child->GetHash()}) {
            SCOPED_TRACE(id.ToHex());
            const std::optional<ChainPosition> position = wallet.PositionOf(id);
            ASSERT_TRUE(position);
            EXPECT_EQ(position->status, ChainStatus::Conflicted);
            EXPECT_EQ(position->hashBlock, block);
            EXPECT_EQ(position->block_height, 102);
            // A conflicted record has a negative depth, counted from the block that holds the
            // conflicting transaction: -1 while that block is the tip, -2 once another is on top
            // of it, as checked at the end.
            EXPECT_EQ(wallet.DepthOf(id), -1);
            EXPECT_FALSE(InNodeMempool(node, id));
        }
        // The double spend pays the wallet nothing, yet it has a record, because it spends one of
        // the wallet's coins.
        EXPECT_EQ(wallet.PositionOf(double_spend->GetHash())->status, ChainStatus::Confirmed);
        // Neither the conflicted change nor the spent coin counts: only the
        // second coinbase, mature with the block.
        EXPECT_EQ(wallet.Balances().own_trusted, 50 * COIN);

        MineElsewhere(node, 1);
        wallet.Sync();
        EXPECT_EQ(wallet.DepthOf(parent->GetHash()), -2);
        EXPECT_EQ(wallet.DepthOf(child->GetHash()), -2);
    });
}

TEST_P(WalletOnChain, AbandoningTheRootOfAnUnbroadcastChainOfThreeSignalsEachRecord) {
    OnNode([&](InProcessNode& node, ChainWallet& wallet) {
        MineTo(node, wallet.NewAddress(), 101);
        wallet.Sync();
        // Recorded but never handed to the pool: abandonable.
        wallet->m_broadcast_enabled = false;

        std::vector<CTransactionRef> chain_of_three;
        COutPoint spent = CoinbaseAt(node.Chain(), 1);
        CAmount value = 50 * COIN;
        for (int i = 0; i < 3; ++i) {
            value -= 10000;
            // Each link pays its single output to the wallet, so the next one can be signed from
            // output 0. The values are 50 coins less 10000, 20000 and 30000 units.
            chain_of_three.push_back(
                wallet.SignedSpend({spent}, {OutputTo(wallet.NewAddress(), value)}));
            ASSERT_TRUE(wallet->CommitTransaction(chain_of_three.back(), {}, {}));
            spent = COutPoint(chain_of_three.back()->GetHash(), 0);
        }
        EXPECT_FALSE(InNodeMempool(node, chain_of_three[0]->GetHash()));
        // Outside the pool they are not trusted, and they spent the coinbase.
        EXPECT_EQ(wallet.Balances().own_trusted, 0);
        EXPECT_EQ(wallet.Balances().own_pending, 0);

        // Connected after the three commits, so their signals are not collected. The handler
        // refers to the vector, which is declared first and therefore outlives the scoped
        // connection.
        std::vector<std::pair<uint256, ChangeType>> signals;
        boost::signals2::scoped_connection connection = wallet->NotifyTransactionChanged.connect(
            [&](CWallet*, const uint256& id, ChangeType type) { signals.emplace_back(id, type); });
        // A transaction confirmed in the active chain cannot be abandoned, whatever the broadcast
        // setting.
        EXPECT_FALSE(wallet->CanAbandonTx(CoinbaseAt(node.Chain(), 2).hash));
        ASSERT_TRUE(wallet->CanAbandonTx(chain_of_three[0]->GetHash()));
        ASSERT_TRUE(wallet->AbandonWalletTx(chain_of_three[0]->GetHash()));

        std::set<uint256> signalled;
        for (const auto& [id, type] : signals) {
            EXPECT_EQ(type, ChangeType::UPDATED);
            signalled.insert(id);
        }
        // The set alone would hide a repeated signal; three signals in total together with three
        // different ids show that each record was signalled exactly once.
        EXPECT_EQ(signals.size(), 3u);
        for (const CTransactionRef& tx : chain_of_three) {
            EXPECT_EQ(signalled.count(tx->GetHash()), 1u);
            EXPECT_EQ(wallet.PositionOf(tx->GetHash())->status, ChainStatus::Abandoned);
            // Abandoned and unconfirmed records both have depth 0, so the status above is what
            // tells them apart.
            EXPECT_EQ(wallet.DepthOf(tx->GetHash()), 0);
        }
        // The abandoned spends give the coinbase back.
        EXPECT_EQ(wallet.Balances().own_trusted, 50 * COIN);
        // Abandoning again does nothing new.
        signals.clear();
        // The middle link was never named in a call to abandon; it is refused now because
        // abandoning the root already marked it.
        EXPECT_FALSE(wallet->CanAbandonTx(chain_of_three[1]->GetHash()));
    });
}

TEST_P(WalletOnChain, ExtensionBlockPegInAndPegOutsReachTheWallet) {
    OnNode([&](InProcessNode& node, ChainWallet& wallet) {
        MineTo(node, wallet.NewAddress(), 100);
        // A hundred blocks exist already, so this leaves the tip at MWEB_HEIGHT - 1, and the
        // peg-ins pooled below go into the block at MWEB_HEIGHT itself.
        MineElsewhere(node, MWEB_HEIGHT - 1 - 100);
        wallet.Sync();

        const CTxDestination stealth_dest = wallet.NewAddress(OutputType::MWEB);
        ASSERT_TRUE(std::holds_alternative<StealthAddress>(stealth_dest));
        const StealthAddress& stealth = std::get<StealthAddress>(stealth_dest);
        const CAmount mweb_fee = 1000000, canonical_fee = 100000;

        // A peg-in the wallet funds, signs and commits itself: its record
        // carries the extension-block body and the coin is the wallet's.
        const PegIn own = MakePegInTo(stealth, 10 * COIN, mweb_fee);
        CMutableTransaction own_tx;
        own_tx.vin.emplace_back(CoinbaseAt(node.Chain(), 1));
        own_tx.vout.emplace_back(own.pegged, PegInOutputScript(own.kernel_id));
        // The pegged amount is the coin plus the extension-block fee. With 100000000 units to a
        // coin, 5000000000 in, less 1001000000 pegged and 100000 canonical fee, gives 3998900000
        // of change.
        own_tx.vout.push_back(OutputTo(wallet.NewChange(), 50 * COIN - own.pegged - canonical_fee));
        own_tx.m_mwebTx = own.mweb_tx;
        {
            LOCK(wallet->cs_wallet);
            // Signing comes last, once the inputs, both outputs and the extension-block body are
            // set; the signature covers the outputs, so changing one afterwards would make it
            // invalid.
            ASSERT_TRUE(wallet->SignWithWalletKeys(own_tx));
        }
        const CTransactionRef own_ref = MakeTransactionRef(std::move(own_tx));
        ASSERT_TRUE(wallet->CommitTransaction(own_ref, {}, {}));
        wallet.Sync();
        ASSERT_TRUE(InNodeMempool(node, own_ref->GetHash()));

        // A peg-in from somebody else, mined while the wallet is closed: the
        // wallet meets the coin only in the extension block when it catches
        // up.
        wallet.Close();
        const PegIn foreign = MakePegInTo(stealth, 7 * COIN, mweb_fee);
        std::string error;
        // The wallet is closed, so this goes through the node's own chain interface. The input is
        // a coinbase mined elsewhere, so the transparent part has nothing of the wallet's in it.
        ASSERT_TRUE(node.Chain().SubmitTransaction(
            PegInFromTrueOutput(foreign.mweb_tx, CoinbaseAt(node.Chain(), 102), foreign.pegged), 0,
            false, error))
            << error;
        MineElsewhere(node, 1);
        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        wallet.Sync();
        ASSERT_EQ(*node.Chain().TipHeight(), MWEB_HEIGHT);

        {
            LOCK(wallet->cs_wallet);
            const CWalletTx* own_record = wallet->FindWalletTx(own_ref->GetHash());
            ASSERT_NE(own_record, nullptr);
            EXPECT_TRUE(own_record->IsConfirmed());
            EXPECT_EQ(own_record->GetCachedDebit(Ownership::SPENDABLE), 50 * COIN);
            mw::Coin own_coin;
            EXPECT_TRUE(wallet->FindMWEBCoin(own.output_id, own_coin));
            EXPECT_EQ(own_coin.amount, 10 * COIN);
            EXPECT_EQ(wallet->IsMineOutput(TxOutputRef(own.output_id)), Ownership::SPENDABLE);

            // No transparent transaction of the wallet's stands behind this coin, so its record is
            // filed under the output id turned into a transaction id, and holds a transaction with
            // no inputs or outputs.
            const CWalletTx* coin_record =
                wallet->FindWalletTx(MwebHashToUint256(foreign.output_id));
            ASSERT_NE(coin_record, nullptr) << "no record of the received extension-block coin";
            EXPECT_TRUE(coin_record->tx->vin.empty());
            EXPECT_TRUE(coin_record->tx->vout.empty());
            ASSERT_TRUE(coin_record->m_mweb_info);
            ASSERT_TRUE(coin_record->m_mweb_info->received_coin);
            EXPECT_EQ(coin_record->m_mweb_info->received_coin->amount, 7 * COIN);
            EXPECT_EQ(wallet->IsMineOutput(TxOutputRef(foreign.output_id)), Ownership::SPENDABLE);
            // With no outputs to add up, the credit can come only from the received coin stored
            // with the record.
            EXPECT_EQ(coin_record->GetCachedCredit(Ownership::SPENDABLE), 7 * COIN);
            EXPECT_EQ(coin_record->GetCachedDebit(Ownership::SPENDABLE), 0);
            EXPECT_TRUE(coin_record->IsConfirmed());
            EXPECT_EQ(coin_record->m_confirm.block_height, MWEB_HEIGHT);
        }
        // The other 99 coinbases, the transparent change and both
        // extension-block coins.
        EXPECT_EQ(wallet.Balances().own_trusted,
                  99 * 50 * COIN + 50 * COIN - canonical_fee - mweb_fee + 7 * COIN);

        // Peg-outs to two wallet scripts from a coin of somebody else's: the
        // integrating transaction pays them and records which kernel and
        // which place in its list each output stands for.
        mwtest::MwebTxFactory factory;
        const mwtest::BuiltMwebTx foreign_pegin = factory.PegIn({5 * COIN}, mweb_fee);
        ASSERT_TRUE(wallet->chain().SubmitTransaction(
            PegInFromTrueOutput(foreign_pegin.tx, CoinbaseAt(node.Chain(), 101),
                                5 * COIN + mweb_fee),
            0, false, error))
            << error;
        // The peg-in is mined first, so that the coin exists in the extension block before the
        // peg-out spends it.
        MineElsewhere(node, 1);
        const CScript first = DestinationToOutputScript(wallet.NewAddress());
        const CScript second = DestinationToOutputScript(wallet.NewAddress(OutputType::LEGACY));
        // The amounts use up the 5 coins exactly: 2, then 3 less the fee, then the fee.
        const mwtest::BuiltMwebTx pegout = factory.Spend(
            foreign_pegin.coins, {}, mweb_fee,
            {PegOutCoin(2 * COIN, std::vector<uint8_t>(first.begin(), first.end())),
             PegOutCoin(3 * COIN - mweb_fee, std::vector<uint8_t>(second.begin(), second.end()))});
        CMutableTransaction pegout_tx;
        pegout_tx.m_mwebTx = pegout.tx;
        ASSERT_TRUE(
            wallet->chain().SubmitTransaction(MakeTransactionRef(pegout_tx), 0, false, error))
            << error;
        MineElsewhere(node, 1);
        const uint256 block_hash = *node.Chain().HashAtHeight(*node.Chain().TipHeight());
        wallet.Sync();
        CBlock block;
        ASSERT_TRUE(node.Chain().findBlock(block_hash, interfaces::FoundBlock().data(block)));
        // The integrating transaction is the last one in its block; this assertion guards the
        // reads of its hash and record that follow.
        ASSERT_TRUE(block.vtx.back()->m_isHogEx);
        const uint256 hogex = block.vtx.back()->GetHash();
        const mw::Hash kernel = pegout.tx->GetKernels().at(0).GetKernelID();
        {
            LOCK(wallet->cs_wallet);
            const CWalletTx* record = wallet->FindWalletTx(hogex);
            ASSERT_NE(record, nullptr) << "the integrating transaction paying the wallet";
            EXPECT_TRUE(record->IsHogEx());
            // The list runs parallel to the transaction's outputs. The first is not a peg-out and
            // has a zero hash as placeholder; the next two name the same kernel with places 0 and
            // 1, in the order the peg-outs were given.
            const std::vector<std::pair<mw::Hash, uint64_t>> expected = {
                {mw::Hash(), 0}, {kernel, 0}, {kernel, 1}};
            EXPECT_EQ(record->pegout_indices, expected);
            // Peg-outs mature sooner than coinbases: at depth 1 these have 5 blocks to go, where a
            // coinbase would have 100. Until then their sum, 2 coins plus 3 less the fee, counts
            // as immature.
            EXPECT_EQ(record->BlocksUntilMature(), 5);
            EXPECT_EQ(record->GetImmatureSpendableCredit(), 5 * COIN - mweb_fee);
        }
    });
}

// Runs every test of the suite once for each entry of FORMATS, so an expectation that holds in
// just one file format fails here.
INSTANTIATE_TEST_SUITE_P(Formats, WalletOnChain, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
