// Fee bumping over real regtest transactions of a wallet following an
// in-process node: which transactions may be replaced (spent in the wallet
// or the pool, mined, conflicted, not signalling, bumped before, holding
// another's input, carrying an extension-block part).
#include <coins.h>
#include <cwallet/cwallet_node.h>
#include <wallet/forwarding_database.h>
#include <policy/policy.h>
#include <script/script.h>
#include <util/rbf.h>
#include <wallet/feebumper.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

// The node takes replacements into its pool.
class FeeBumpOnChain : public WalletOnNodeTest {
protected:
    // The tests here put two spends of the same coin into the pool one after the other, so they go
    // through this helper rather than OnNode.
    void OnReplacingNode(const std::function<void(InProcessNode&, ChainWallet&)>& body) {
        OnNode(body, {"-mempoolreplacement=1"});
    }
};

// A replaceable spend of the wallet's `coin` paying one coin away and the
// rest less `fee` back as change, committed.
CTransactionRef CommitReplaceable(ChainWallet& wallet, const COutPoint& coin, CAmount value,
                                  CAmount fee) {
    // The output order matters to callers: output 0 is the foreign coin and output 1 the change.
    // With a value of 50 coins and a fee of 10000, the change is 49 coins less 10000. The sequence
    // number is the highest one that still signals replaceability.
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
    // For a witness script hash the last stack item is the script itself. This script needs no
    // further items, so no signature or wallet takes part.
    tx.vin[0].witness.stack.emplace_back(witness_script.begin(), witness_script.end());
    tx.vout.push_back(ForeignOutput(value - fee));
    return MakeTransactionRef(std::move(tx));
}

// The cases are built first, with a separate wallet coinbase for each one that spends the wallet's
// coins, and are checked together at the end. Any case must therefore keep its state while later
// ones are added.
TEST_P(FeeBumpOnChain, PreconditionsOfEachKindOfTransaction) {
    OnReplacingNode([&](InProcessNode& node, ChainWallet& wallet) {
        // A foreign coinbase at 1 and the wallet's at 2..111; a spend mined
        // and one conflicted by a mined spend (blocks made to order only
        // before the extension block activates); then foreign blocks up to
        // the one before that.
        MineElsewhere(node, 1);
        // With the tip at 111, the next block is 112, so a coinbase needing 100 confirmations is
        // spendable up to height 12. The cases use the wallet's coinbases at 2 to 10, which leaves
        // two spare.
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
        // The rival spend is signed but never committed to the wallet or sent to the pool; it goes
        // straight into the block. The committed transaction then loses its input to a mined one.
        MineBlockWith(
            node, {wallet.SignedSpend({CoinbaseAt(chain, 3)}, {ForeignOutput(subsidy - 3 * fee)})});
        cases.push_back({"conflicted_by_a_mined_spend", conflicted->GetHash(),
                         FeeBumpResult::WALLET_ERROR,
                         "Transaction has been mined, or is conflicted with a mined transaction"});
        // The two blocks made to order are 112 and 113, so this mines MWEB_HEIGHT - 114 blocks.
        // The next block would then be the one at MWEB_HEIGHT, and the peg-ins further down need
        // that.
        MineElsewhere(node, MWEB_HEIGHT - 1 - *chain.TipHeight());
        wallet.Sync();

        const CTransactionRef bumpable =
            CommitReplaceable(wallet, CoinbaseAt(chain, 4), subsidy, fee);
        cases.push_back({"bumpable", bumpable->GetHash(), FeeBumpResult::OK, ""});

        const CTransactionRef spent_in_wallet =
            CommitReplaceable(wallet, CoinbaseAt(chain, 5), subsidy, fee);
        // The child spends output 1, the change. It takes in 49 coins less 10000 and pays out 49
        // coins less 20000, which leaves a fee of 10000.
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
        // Output 0 belongs to the recipient, so its child touches nothing of the wallet's. It is
        // sent to the node directly, and just the pool can reveal it as a descendant.
        const CTransactionRef foreign_child =
            SpendTrueOutput(COutPoint(spent_in_pool->GetHash(), 0), COIN, fee);
        std::string error;
        ASSERT_TRUE(chain.SubmitTransaction(foreign_child, 0, false, error)) << error;
        cases.push_back({"descendant_in_the_mempool", spent_in_pool->GetHash(),
                         FeeBumpResult::INVALID_PARAMETER,
                         "Transaction has descendants in the mempool"});

        // No sequence number is passed here, unlike in CommitReplaceable, and the expected error
        // shows that the default does not signal. It has no descendants either, so the missing
        // signal is the reason for refusal.
        const CTransactionRef final_spend =
            wallet.SignedSpend({CoinbaseAt(chain, 7)}, {ForeignOutput(subsidy - fee)});
        ASSERT_TRUE(wallet->CommitTransaction(final_spend, {}, {}));
        cases.push_back({"no_replaceability_signal", final_spend->GetHash(),
                         FeeBumpResult::WALLET_ERROR, "Transaction is not BIP 125 replaceable"});

        // Replaced in the pool by a spend of the same coin paying more.
        const CTransactionRef bumped =
            CommitReplaceable(wallet, CoinbaseAt(chain, 8), subsidy, fee);
        // A replacement must pay more than what it displaces: 30000 here against 10000. The pool
        // check confirms that it was taken before the wallet links the two.
        const CTransactionRef replacement =
            CommitReplaceable(wallet, CoinbaseAt(chain, 8), subsidy, 3 * fee);
        ASSERT_TRUE(InNodeMempool(node, replacement->GetHash()));
        // This link is what the precondition check reads back, so the expected message has to name
        // the id of the replacement.
        ASSERT_TRUE(wallet->MarkReplaced(bumped->GetHash(), replacement->GetHash()));
        cases.push_back({"already_bumped", bumped->GetHash(), FeeBumpResult::WALLET_ERROR,
                         "Cannot bump transaction " + bumped->GetHash().ToHex() +
                             " which was already bumped by transaction " +
                             replacement->GetHash().ToHex()});

        // The wallet's coinbase beside the foreign one at height 1.
        CMutableTransaction shared;
        shared.vin.emplace_back(CoinbaseAt(chain, 9), CScript(), MAX_BIP125_RBF_SEQUENCE);
        shared.vin.emplace_back(CoinbaseAt(chain, 1), CScript(), MAX_BIP125_RBF_SEQUENCE);
        // Two inputs of 50 coins pay out 1 coin and 99 coins less 10000, so the fee is again
        // 10000.
        shared.vout = {ForeignOutput(COIN), OutputTo(wallet.NewChange(), 2 * subsidy - COIN - fee)};
        {
            LOCK(wallet->cs_wallet);
            // Signing needs the output behind each input. The wallet has a record for the first,
            // but the coinbase at height 1 is not its own, so both are supplied by hand with their
            // heights.
            const std::map<COutPoint, Coin> coins = {
                {shared.vin[0].prevout,
                 Coin(wallet->FindWalletTx(shared.vin[0].prevout.hash)->tx->vout[0], 9, true,
                      false)},
                {shared.vin[1].prevout, Coin(ForeignOutput(subsidy), 1, true, false)}};
            // The wallet has no key for input 1, so signing as a whole cannot complete and its
            // result is dropped. What counts is that no error is recorded for input 0.
            std::map<int, std::string> input_errors;
            (void)wallet->SignWithCoins(shared, coins, /*sighash_type=*/1, input_errors);
            ASSERT_EQ(input_errors.count(0), 0u) << input_errors[0];
        }
        const CScript witness_script = ifacetest::TrueWitnessScript();
        // The witness can be added after signing because the signature of input 0 does not cover
        // the witness data of other inputs.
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
        // Output 0 carries the pegged amount to a script that names the kernel, which ties it to
        // the extension-block part. The change leaves 10 times the usual fee, 100000, on this
        // side.
        pegin.vout.emplace_back(own.pegged, PegInOutputScript(own.kernel_id));
        pegin.vout.push_back(OutputTo(wallet.NewChange(), subsidy - own.pegged - 10 * fee));
        // The extension-block part is attached before signing, so that the wallet signs the
        // transaction in the form in which it will be committed.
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
        // This one has no input of the wallet's and does not signal, which would be reasons for
        // other errors. The extension-block message is still the one expected, so that refusal
        // must come before them.
        const CTransactionRef received_tx =
            PegInFromTrueOutput(received.mweb_tx, CoinbaseAt(chain, 112), received.pegged);
        ASSERT_TRUE(chain.SubmitTransaction(received_tx, 0, false, error)) << error;
        wallet.Sync();
        cases.push_back({"mweb_peg_in_received", received_tx->GetHash(),
                         FeeBumpResult::WALLET_ERROR, mweb_refusal});

        // The wallet has to catch up with the node before the check, since several results depend
        // on what it knows about the chain and the pool.
        wallet.Sync();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<bilingual_str> errors;
            {
                // The lock is held as long as the record pointer is in use, because the record
                // belongs to the wallet and could change under it.
                LOCK(wallet->cs_wallet);
                const CWalletTx* wtx = wallet->FindWalletTx(c.id);
                ASSERT_NE(wtx, nullptr);
                EXPECT_EQ(CheckFeeBumpPreconditions(*wallet, *wtx, errors), c.code);
            }
            if (c.error.empty()) {
                EXPECT_TRUE(errors.empty());
            } else {
                // The check must stop at its first reason: a refused transaction gives exactly one
                // error, even where several would apply.
                EXPECT_EQ(errors.size(), 1u);
                if (!errors.empty()) {
                    EXPECT_EQ(errors[0].m_original, c.error);
                }
            }
            // The yes-or-no query has to agree with the detailed check, being true just where the
            // code is OK.
            EXPECT_EQ(CanBumpFeeOfTransaction(*wallet, c.id), c.code == FeeBumpResult::OK);
        }
        // Not the wallet's at all.
        EXPECT_FALSE(CanBumpFeeOfTransaction(*wallet, foreign_child->GetHash()));
    });
}

// The value of `key` in the record's value map, empty without one.
std::string StoredValue(ChainWallet& wallet, const uint256& id, const std::string& key) {
    LOCK(wallet->cs_wallet);
    const CWalletTx* wtx = wallet->FindWalletTx(id);
    // A missing record gives a text of its own, so a test that expects an empty value cannot pass
    // because the transaction is gone.
    if (wtx == nullptr) return "no record";
    // Looking up with find keeps the query free of side effects; operator[] would insert an empty
    // entry into the record.
    const auto it = wtx->mapValue.find(key);
    return it == wtx->mapValue.end() ? "" : it->second;
}

// A replaceable spend of the wallet's `coin` paying `paid` away, its fee
// exactly 10 drimlets per virtual byte (the rate 10000 per 1000), with
// metadata of its own.
CTransactionRef CommitAtTenPerByte(ChainWallet& wallet, const COutPoint& coin, CAmount value,
                                   const CTxOut& paid, const CTxDestination& change) {
    // The fee depends on the size and the size is known after signing, so the loop signs, measures
    // and signs again until the two agree.
    CAmount fee = 0;
    CTransactionRef tx;
    // A signature's length depends on what is signed, so a fee fitted to one
    // signing's size may change the size again. Signatures are deterministic:
    // two fees can give each other's sizes for ever, so each attempt also
    // signs another (still replaceable) sequence number.
    uint32_t sequence = MAX_BIP125_RBF_SEQUENCE;
    do {
        // The first round has nothing to measure and starts from 2000. If that gives 225 virtual
        // bytes, the next fee is 2250; if the new signing is again 225 bytes, the fitted fee
        // equals the fee paid and the loop ends.
        const CAmount fitted = tx ? 10 * TxVirtualSize(*tx, 0, 0) : 2000;
        // Leaving before another signing ensures that the transaction returned is the one that was
        // just measured.
        if (tx && fitted == fee) break;
        fee = fitted;
        // The first signing uses the highest signalling sequence number and later ones count down
        // from it, so they all still signal.
        tx = wallet.SignedSpend({coin}, {paid, OutputTo(change, value - paid.nValue - fee)},
                                tx ? --sequence : sequence);
    } while (true);
    // The two notes are there to be found again: the bump test expects both on the replacement.
    EXPECT_TRUE(wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "for May"}}));
    return tx;
}

// `blocks` coinbases to a legacy address of the wallet. No estimates on
// regtest: the fallback rate is set to the wallet's floor, below a bumped
// rate.
void FundWithLegacyCoinbases(InProcessNode& node, ChainWallet& wallet, int blocks) {
    MineTo(node, wallet.NewAddress(OutputType::LEGACY), blocks);
    wallet.Sync();
    // The rate is per 1000 virtual bytes, so 10000 is the same 10 per byte that CommitAtTenPerByte
    // pays.
    wallet->m_fallback_fee_rate = FeeRate(10000);
}

// One coin to a key hash of nobody's.
CTxOut PaidAway() {
    // A fixed hash gives the same script on each call, so the payment can be compared exactly and
    // has the size of an ordinary legacy output.
    return OutputTo(PKHash(uint160::FromBytes(std::vector<uint8_t>(20, 0x42))), COIN);
}

// A bump takes three calls in order: create the replacement, sign it, commit it. The test checks
// the fee and outputs after the first, and the pool and both stored records after the last.
TEST_P(FeeBumpOnChain, ABumpPaysTheBumpedRateAndBothRecordsNameEachOther) {
    OnReplacingNode([&](InProcessNode& node, ChainWallet& wallet) {
        FundWithLegacyCoinbases(node, wallet, 101);
        interfaces::Chain& chain = node.Chain();

        // Legacy change, input and payment leave no witness data, so virtual size equals byte size
        // and the expected fees can be exact numbers.
        const CTxDestination change = wallet.NewChange(OutputType::LEGACY);
        const CTxOut paid = PaidAway();
        const CTransactionRef old =
            CommitAtTenPerByte(wallet, CoinbaseAt(chain, 1), 50 * COIN, paid, change);
        ASSERT_TRUE(InNodeMempool(node, old->GetHash()));
        // The old fee is worked out from the coin and the outputs, independently of the value that
        // the bump reports.
        const CAmount old_fee = 50 * COIN - old->GetValueOut();

        std::vector<bilingual_str> errors;
        CAmount reported_old_fee = 0, new_fee = 0;
        CMutableTransaction replacement;
        // Default settings request no rate, so the wallet has to work out the bumped rate itself.
        ASSERT_EQ(CreateFeeBumpTransaction(*wallet, old->GetHash(), CoinControlSettings(), errors,
                                           reported_old_fee, new_fee, replacement),
                  FeeBumpResult::OK)
            << (errors.empty() ? "" : errors[0].m_original);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(reported_old_fee, old_fee);
        int64_t estimated = 0;
        {
            LOCK(wallet->cs_wallet);
            // The size is estimated before signing, as the fee was: the wallet must recognize the
            // input to allow for its signature.
            estimated = EstimateSignedTxSize(CTransaction(replacement), *wallet);
        }
        // 10000 + 1 + the wallet's 5000 (above the node's 1000), over the
        // replacement's 225 virtual bytes.
        EXPECT_EQ(estimated, 225);
        // 15001 * 225 / 1000 is 3375.225, which is cut down to 3375. The literal on the next line
        // guards against a mistake shared by this formula and the wallet.
        EXPECT_EQ(new_fee, FeeRate(15001).FeeForSize(static_cast<uint64_t>(estimated)));
        EXPECT_EQ(new_fee, 3375);
        // The same payment, the same input, the change smaller by the
        // difference and still paid to the old change address; without
        // "-walletrbf" the replacement does not signal.
        ASSERT_EQ(replacement.vin.size(), 1u);
        EXPECT_EQ(replacement.vin[0].prevout, CoinbaseAt(chain, 1));
        // Signalling takes a sequence number of at most 0xfffffffd, so the two highest values mean
        // that the replacement is not replaceable.
        EXPECT_GE(replacement.vin[0].nSequence, 0xfffffffeu);
        ASSERT_EQ(replacement.vout.size(), 2u);
        // The position of the change is not fixed. If the payment is at 0 the change is at 1, and
        // otherwise the reverse; `1 - change_at` is then the payment.
        const int change_at = replacement.vout[0] == paid ? 1 : 0;
        EXPECT_EQ(replacement.vout[1 - change_at], paid);
        // The input is 50 coins and the payment 1, so the change is 49 coins less 3375. It was 49
        // coins less 2250 before if the old transaction had 225 bytes too.
        EXPECT_EQ(replacement.vout[change_at], OutputTo(change, 49 * COIN - new_fee));

        // Signing must come after the fee and outputs are settled, since a later change to either
        // would invalidate the signature.
        ASSERT_TRUE(SignFeeBumpTransaction(*wallet, replacement));
        uint256 bumped_id;
        ASSERT_EQ(CommitFeeBumpTransaction(*wallet, old->GetHash(), std::move(replacement), errors,
                                           bumped_id),
                  FeeBumpResult::OK);
        EXPECT_TRUE(errors.empty());
        wallet.Sync();
        EXPECT_TRUE(InNodeMempool(node, bumped_id));
        EXPECT_FALSE(InNodeMempool(node, old->GetHash()));

        // Stored in the file: both survive a reload.
        wallet.Close();
        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        EXPECT_EQ(StoredValue(wallet, bumped_id, "replaces_txid"), old->GetHash().ToHex());
        EXPECT_EQ(StoredValue(wallet, old->GetHash(), "replaced_by_txid"), bumped_id.ToHex());
        EXPECT_EQ(StoredValue(wallet, bumped_id, "comment"), "rent");
        // The replacement has not been replaced itself, so the link must run in one direction for
        // each record.
        EXPECT_EQ(StoredValue(wallet, bumped_id, "replaced_by_txid"), "");
        {
            LOCK(wallet->cs_wallet);
            const std::vector<std::pair<std::string, std::string>> order_form = {
                {"Message", "for May"}};
            EXPECT_EQ(wallet->FindWalletTx(bumped_id)->vOrderForm, order_form);
        }

        // A second bump of the original names both.
        errors.clear();
        // `replacement` was moved from at the commit and serves here as a mere output argument;
        // the call is refused before a new one is needed.
        EXPECT_EQ(CreateFeeBumpTransaction(*wallet, old->GetHash(), CoinControlSettings(), errors,
                                           reported_old_fee, new_fee, replacement),
                  FeeBumpResult::WALLET_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].m_original, "Cannot bump transaction " + old->GetHash().ToHex() +
                                            " which was already bumped by transaction " +
                                            bumped_id.ToHex());
    });
}

TEST_P(FeeBumpOnChain, RefusedBuildsAndCommits) {
    OnReplacingNode([&](InProcessNode& node, ChainWallet& wallet) {
        // With 103 blocks the coinbases at 1, 2 and 3 are all mature, one for each transaction
        // below.
        FundWithLegacyCoinbases(node, wallet, 103);
        interfaces::Chain& chain = node.Chain();
        const CTxOut paid = PaidAway();
        // 2250 for 225 virtual bytes.
        const CTransactionRef at_ten = CommitAtTenPerByte(
            wallet, CoinbaseAt(chain, 1), 50 * COIN, paid, wallet.NewChange(OutputType::LEGACY));
        // This one signals replaceability, so the refusal can come from its output 0 alone: a bare
        // OP_RETURN has no address to pay again.
        const CTransactionRef data_carrier = wallet.SignedSpend(
            {CoinbaseAt(chain, 2)},
            {CTxOut(0, CScript() << OP_RETURN), OutputTo(wallet.NewChange(), 50 * COIN - 10000)},
            MAX_BIP125_RBF_SEQUENCE);
        ASSERT_TRUE(wallet->CommitTransaction(data_carrier, {}, {}));
        const CTransactionRef final_spend =
            wallet.SignedSpend({CoinbaseAt(chain, 3)}, {ForeignOutput(50 * COIN - 10000)});
        ASSERT_TRUE(wallet->CommitTransaction(final_spend, {}, {}));

        struct Build {
            std::string name;
            uint256 id;
            // No rate means that the wallet chooses it. `new_fee` is compared just for builds that
            // succeed.
            std::optional<FeeRate> rate;
            FeeBumpResult code;
            std::string error;
            CAmount new_fee;
        };
        // For 225 bytes the old fee is 2250 and the increment 5000 * 225 / 1000 = 1125, so the
        // least allowed is 3375. A rate of 10000 gives 2250 and is refused; 15000 gives exactly
        // 3375 and passes.
        const std::vector<Build> builds = {
            {"not_the_wallets", uint256::FromBytes(std::vector<uint8_t>(32, 0x07)), std::nullopt,
             FeeBumpResult::INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id", 0},
            {"output_paying_no_address", data_carrier->GetHash(), std::nullopt,
             FeeBumpResult::INVALID_ADDRESS_OR_KEY,
             "Cannot bump transaction " + data_carrier->GetHash().ToHex() +
                 ": its output 0 pays no address",
             0},
            {"not_replaceable", final_spend->GetHash(), std::nullopt, FeeBumpResult::WALLET_ERROR,
             "Transaction is not BIP 125 replaceable", 0},
            {"requested_old_rate", at_ten->GetHash(), FeeRate(10000),
             FeeBumpResult::INVALID_PARAMETER,
             "Insufficient total fee 0.0000225, must be at least 0.00003375 (oldFee 0.0000225 + "
             "incrementalFee 0.00001125)",
             0},
            // Exactly the old fee's share and the increment.
            {"requested_old_rate_plus_increment", at_ten->GetHash(), FeeRate(15000),
             FeeBumpResult::OK, "", 3375},
        };
        // Building stores and sends nothing, so the same transaction can serve several builds here
        // and once more below.
        for (const Build& b : builds) {
            SCOPED_TRACE(b.name);
            CoinControlSettings coin_control;
            coin_control.fee_rate = b.rate;
            std::vector<bilingual_str> errors;
            CAmount old_fee = 0, new_fee = 0;
            CMutableTransaction mtx;
            EXPECT_EQ(CreateFeeBumpTransaction(*wallet, b.id, coin_control, errors, old_fee,
                                               new_fee, mtx),
                      b.code);
            if (b.error.empty()) {
                EXPECT_TRUE(errors.empty());
                EXPECT_EQ(new_fee, b.new_fee);
            } else {
                EXPECT_EQ(errors.size(), 1u);
                if (!errors.empty()) {
                    EXPECT_EQ(errors[0].m_original, b.error);
                }
            }
        }

        std::vector<bilingual_str> errors;
        CAmount old_fee = 0, new_fee = 0;
        CMutableTransaction mtx;
        // One valid, signed replacement is made for the three commits below, so that each refusal
        // comes from the circumstances and not from the transaction.
        ASSERT_EQ(CreateFeeBumpTransaction(*wallet, at_ten->GetHash(), CoinControlSettings(),
                                           errors, old_fee, new_fee, mtx),
                  FeeBumpResult::OK);
        ASSERT_TRUE(SignFeeBumpTransaction(*wallet, mtx));
        uint256 bumped_id;
        // An earlier failure the caller did not clear: nothing is done.
        errors = {_("earlier")};
        // The first two commits get a copy, because the call consumes its argument and the last
        // commit still needs the original.
        EXPECT_EQ(CommitFeeBumpTransaction(*wallet, at_ten->GetHash(), CMutableTransaction(mtx),
                                           errors, bumped_id),
                  FeeBumpResult::MISC_ERROR);
        // The count stays at 1: the earlier error is kept and no second one is added.
        EXPECT_EQ(errors.size(), 1u);
        errors.clear();
        EXPECT_EQ(CommitFeeBumpTransaction(*wallet, uint256(), CMutableTransaction(mtx), errors,
                                           bumped_id),
                  FeeBumpResult::MISC_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].m_original, "Invalid or non-wallet transaction id");
        // Mined after the replacement was built.
        MineElsewhere(node, 1);
        wallet.Sync();
        errors.clear();
        // The preconditions are checked again at commit, since the original may have been mined
        // after the build, as it was here.
        EXPECT_EQ(
            CommitFeeBumpTransaction(*wallet, at_ten->GetHash(), std::move(mtx), errors, bumped_id),
            FeeBumpResult::WALLET_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].m_original,
                  "Transaction has been mined, or is conflicted with a mined transaction");
        // A refused commit must leave the original without a link, or it would count as already
        // bumped.
        EXPECT_EQ(StoredValue(wallet, at_ten->GetHash(), "replaced_by_txid"), "");
    });
}

TEST_P(FeeBumpOnChain, AReplacementTheFileRefusesIsNeitherBroadcastNorMarked) {
    OnReplacingNode([&](InProcessNode& node, ChainWallet&) {
        // The flag is shared between the test and the wallet's database, so flipping it here
        // starts and stops the refusal of writes. It is off while the wallet is funded and the
        // replacement is built.
        auto refusing = std::make_shared<bool>(false);
        // The test opens a wallet of its own with the refusing database and leaves the one passed
        // in unused.
        ChainWallet wallet(&node.Chain(), m_dir.Path() / "refusing", GetParam(), "refusing",
                           walletdbtest::RefusingWritesWhile(refusing));
        ASSERT_EQ(wallet.Open(), WalletLoadResult::Loaded);
        FundWithLegacyCoinbases(node, wallet, 101);
        const CTransactionRef old =
            CommitAtTenPerByte(wallet, CoinbaseAt(node.Chain(), 1), 50 * COIN, PaidAway(),
                               wallet.NewChange(OutputType::LEGACY));
        std::vector<bilingual_str> errors;
        CAmount old_fee = 0, new_fee = 0;
        CMutableTransaction mtx;
        ASSERT_EQ(CreateFeeBumpTransaction(*wallet, old->GetHash(), CoinControlSettings(), errors,
                                           old_fee, new_fee, mtx),
                  FeeBumpResult::OK);
        ASSERT_TRUE(SignFeeBumpTransaction(*wallet, mtx));
        // The id is taken after signing, since legacy signatures are part of it, and before the
        // commit, which moves the transaction away.
        const uint256 replacement_id = mtx.GetHash();

        *refusing = true;
        uint256 bumped_id;
        EXPECT_EQ(
            CommitFeeBumpTransaction(*wallet, old->GetHash(), std::move(mtx), errors, bumped_id),
            FeeBumpResult::WALLET_ERROR);
        *refusing = false;
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].m_original,
                  "Could not store the new bumpfee transaction; it was not broadcast");
        // The id stays null on failure, so a caller cannot take it for a transaction that was
        // sent.
        EXPECT_TRUE(bumped_id.IsNull());
        wallet.Sync();
        // The replacement must be stored before it is broadcast. With the write refused, the pool
        // still holds the original and has never seen the other.
        EXPECT_FALSE(InNodeMempool(node, replacement_id));
        EXPECT_TRUE(InNodeMempool(node, old->GetHash()));
        EXPECT_EQ(StoredValue(wallet, old->GetHash(), "replaced_by_txid"), "");
        // The original carries no trace of the failed attempt, so the wallet can bump it again.
        EXPECT_TRUE(CanBumpFeeOfTransaction(*wallet, old->GetHash()));
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, FeeBumpOnChain, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
