// Fee bumping over real regtest transactions of a wallet following an
// in-process node: which transactions may be replaced (spent in the wallet
// or the pool, mined, conflicted, not signalling, bumped before, holding
// another's input, carrying an extension-block part).
#include <coins.h>
#include <cwallet/cwallet_node.h>
#include <util/rbf.h>
#include <wallet/feebumper.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

// The node takes replacements into its pool.
class FeeBumpOnChain : public WalletOnNodeTest {
protected:
    void OnReplacingNode(const std::function<void(InProcessNode&, ChainWallet&)>& body) {
        OnNode(body, {"-mempoolreplacement=1"});
    }
};

// A replaceable spend of the wallet's `coin` paying one coin away and the
// rest less `fee` back as change, committed.
CTransactionRef CommitReplaceable(ChainWallet& wallet, const COutPoint& coin, CAmount value,
                                  CAmount fee) {
    const CTransactionRef tx = wallet.SignedSpend(
        {coin}, {ForeignOutput(COIN), OutputTo(wallet.NewChange(), value - COIN - fee)},
        MAX_BIP125_RBF_SEQUENCE);
    EXPECT_TRUE(wallet->CommitTransaction(tx, {}, {}));
    return tx;
}

// Spends the anyone-can-spend witness output `out` of `value` into another
// one, leaving `fee`.
CTransactionRef SpendTrueOutput(const COutPoint& out, CAmount value, CAmount fee) {
    CMutableTransaction tx;
    tx.vin.emplace_back(out);
    const CScript witness_script = ifacetest::TrueWitnessScript();
    tx.vin[0].witness.stack.emplace_back(witness_script.begin(), witness_script.end());
    tx.vout.push_back(ForeignOutput(value - fee));
    return MakeTransactionRef(std::move(tx));
}

TEST_P(FeeBumpOnChain, PreconditionsOfEachKindOfTransaction) {
    OnReplacingNode([&](InProcessNode& node, ChainWallet& wallet) {
        // A foreign coinbase at 1 and the wallet's at 2..111; a spend mined
        // and one conflicted by a mined spend (blocks made to order only
        // before the extension block activates); then foreign blocks up to
        // the one before that.
        MineElsewhere(node, 1);
        MineTo(node, wallet.NewAddress(), 110);
        wallet.Sync();
        interfaces::Chain& chain = node.Chain();
        const CAmount subsidy = 50 * COIN, fee = 10000;

        struct Case {
            std::string name;
            uint256 id;
            FeeBumpResult code;
            std::string error;
        };
        std::vector<Case> cases;

        const CTransactionRef mined = CommitReplaceable(wallet, CoinbaseAt(chain, 2), subsidy, fee);
        MineBlockWith(node, {mined});
        cases.push_back({"mined", mined->GetHash(), FeeBumpResult::WALLET_ERROR,
                         "Transaction has been mined, or is conflicted with a mined transaction"});

        const CTransactionRef conflicted =
            CommitReplaceable(wallet, CoinbaseAt(chain, 3), subsidy, fee);
        MineBlockWith(
            node, {wallet.SignedSpend({CoinbaseAt(chain, 3)}, {ForeignOutput(subsidy - 3 * fee)})});
        cases.push_back({"conflicted_by_a_mined_spend", conflicted->GetHash(),
                         FeeBumpResult::WALLET_ERROR,
                         "Transaction has been mined, or is conflicted with a mined transaction"});
        MineElsewhere(node, MWEB_HEIGHT - 1 - *chain.TipHeight());
        wallet.Sync();

        const CTransactionRef bumpable =
            CommitReplaceable(wallet, CoinbaseAt(chain, 4), subsidy, fee);
        cases.push_back({"bumpable", bumpable->GetHash(), FeeBumpResult::OK, ""});

        const CTransactionRef spent_in_wallet =
            CommitReplaceable(wallet, CoinbaseAt(chain, 5), subsidy, fee);
        ASSERT_TRUE(
            wallet->CommitTransaction(wallet.SignedSpend({COutPoint(spent_in_wallet->GetHash(), 1)},
                                                         {ForeignOutput(subsidy - COIN - 2 * fee)}),
                                      {}, {}));
        cases.push_back({"descendant_in_the_wallet", spent_in_wallet->GetHash(),
                         FeeBumpResult::INVALID_PARAMETER,
                         "Transaction has descendants in the wallet"});

        // The recipient spends its output: the wallet never sees the child.
        const CTransactionRef spent_in_pool =
            CommitReplaceable(wallet, CoinbaseAt(chain, 6), subsidy, fee);
        const CTransactionRef foreign_child =
            SpendTrueOutput(COutPoint(spent_in_pool->GetHash(), 0), COIN, fee);
        std::string error;
        ASSERT_TRUE(chain.SubmitTransaction(foreign_child, 0, false, error)) << error;
        cases.push_back({"descendant_in_the_mempool", spent_in_pool->GetHash(),
                         FeeBumpResult::INVALID_PARAMETER,
                         "Transaction has descendants in the mempool"});

        const CTransactionRef final_spend =
            wallet.SignedSpend({CoinbaseAt(chain, 7)}, {ForeignOutput(subsidy - fee)});
        ASSERT_TRUE(wallet->CommitTransaction(final_spend, {}, {}));
        cases.push_back({"no_replaceability_signal", final_spend->GetHash(),
                         FeeBumpResult::WALLET_ERROR, "Transaction is not BIP 125 replaceable"});

        // Replaced in the pool by a spend of the same coin paying more.
        const CTransactionRef bumped =
            CommitReplaceable(wallet, CoinbaseAt(chain, 8), subsidy, fee);
        const CTransactionRef replacement =
            CommitReplaceable(wallet, CoinbaseAt(chain, 8), subsidy, 3 * fee);
        ASSERT_TRUE(InNodeMempool(node, replacement->GetHash()));
        ASSERT_TRUE(wallet->MarkReplaced(bumped->GetHash(), replacement->GetHash()));
        cases.push_back({"already_bumped", bumped->GetHash(), FeeBumpResult::WALLET_ERROR,
                         "Cannot bump transaction " + bumped->GetHash().ToHex() +
                             " which was already bumped by transaction " +
                             replacement->GetHash().ToHex()});

        // The wallet's coinbase beside the foreign one at height 1.
        CMutableTransaction shared;
        shared.vin.emplace_back(CoinbaseAt(chain, 9), CScript(), MAX_BIP125_RBF_SEQUENCE);
        shared.vin.emplace_back(CoinbaseAt(chain, 1), CScript(), MAX_BIP125_RBF_SEQUENCE);
        shared.vout = {ForeignOutput(COIN), OutputTo(wallet.NewChange(), 2 * subsidy - COIN - fee)};
        {
            LOCK(wallet->cs_wallet);
            const std::map<COutPoint, Coin> coins = {
                {shared.vin[0].prevout,
                 Coin(wallet->FindWalletTx(shared.vin[0].prevout.hash)->tx->vout[0], 9, true,
                      false)},
                {shared.vin[1].prevout, Coin(ForeignOutput(subsidy), 1, true, false)}};
            std::map<int, std::string> input_errors;
            (void)wallet->SignWithCoins(shared, coins, /*sighash_type=*/1, input_errors);
            ASSERT_EQ(input_errors.count(0), 0u) << input_errors[0];
        }
        const CScript witness_script = ifacetest::TrueWitnessScript();
        shared.vin[1].witness.stack = {{witness_script.begin(), witness_script.end()}};
        const CTransactionRef with_foreign_input = MakeTransactionRef(std::move(shared));
        ASSERT_TRUE(wallet->CommitTransaction(with_foreign_input, {}, {}));
        ASSERT_TRUE(InNodeMempool(node, with_foreign_input->GetHash()));
        cases.push_back({"foreign_input", with_foreign_input->GetHash(),
                         FeeBumpResult::WALLET_ERROR,
                         "Transaction contains inputs that don't belong to this wallet"});

        // A replaceable peg-in to the wallet's own stealth address.
        const CTxDestination stealth = wallet.NewAddress(OutputType::MWEB);
        const PegIn own = MakePegInTo(std::get<StealthAddress>(stealth), 10 * COIN, 1000000);
        CMutableTransaction pegin;
        pegin.vin.emplace_back(CoinbaseAt(chain, 10), CScript(), MAX_BIP125_RBF_SEQUENCE);
        pegin.vout.emplace_back(own.pegged, PegInOutputScript(own.kernel_id));
        pegin.vout.push_back(OutputTo(wallet.NewChange(), subsidy - own.pegged - 10 * fee));
        pegin.m_mwebTx = own.mweb_tx;
        {
            LOCK(wallet->cs_wallet);
            ASSERT_TRUE(wallet->SignWithWalletKeys(pegin));
        }
        const CTransactionRef pegin_ref = MakeTransactionRef(std::move(pegin));
        ASSERT_TRUE(wallet->CommitTransaction(pegin_ref, {}, {}));
        ASSERT_TRUE(InNodeMempool(node, pegin_ref->GetHash()));
        const std::string mweb_refusal = "Cannot bump a transaction with MWEB inputs or outputs";
        cases.push_back(
            {"mweb_peg_in", pegin_ref->GetHash(), FeeBumpResult::WALLET_ERROR, mweb_refusal});

        // Somebody else's peg-in to that address, final: the wallet records
        // it for the coin it pays.
        const PegIn received = MakePegInTo(std::get<StealthAddress>(stealth), 7 * COIN, 1000000);
        const CTransactionRef received_tx =
            PegInFromTrueOutput(received.mweb_tx, CoinbaseAt(chain, 112), received.pegged);
        ASSERT_TRUE(chain.SubmitTransaction(received_tx, 0, false, error)) << error;
        wallet.Sync();
        cases.push_back({"mweb_peg_in_received", received_tx->GetHash(),
                         FeeBumpResult::WALLET_ERROR, mweb_refusal});

        wallet.Sync();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<bilingual_str> errors;
            {
                LOCK(wallet->cs_wallet);
                const CWalletTx* wtx = wallet->FindWalletTx(c.id);
                ASSERT_NE(wtx, nullptr);
                EXPECT_EQ(CheckFeeBumpPreconditions(*wallet, *wtx, errors), c.code);
            }
            if (c.error.empty()) {
                EXPECT_TRUE(errors.empty());
            } else {
                EXPECT_EQ(errors.size(), 1u);
                if (!errors.empty()) {
                    EXPECT_EQ(errors[0].m_original, c.error);
                }
            }
            EXPECT_EQ(CanBumpFeeOfTransaction(*wallet, c.id), c.code == FeeBumpResult::OK);
        }
        // Not the wallet's at all.
        EXPECT_FALSE(CanBumpFeeOfTransaction(*wallet, foreign_child->GetHash()));
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, FeeBumpOnChain, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
