// PSBT analysis: the role each input and the whole transaction needs next,
// what is missing, the invalid transactions, and the fee and size estimate
// with the extension-block weight term.
#include <gtest/gtest.h>
#include <lib/policy_tx.h>
#include <node/psbt.h>
#include <policy/policy.h>
#include <pubkey.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

namespace {

// Points on the curve given by their compressed bytes (G and 2G), so that
// no key context is needed.
CPubKey PubKeyOf(int which) {
    const char* hex = which == 1
                          ? "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                          : "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
    const std::vector<unsigned char> bytes = HexToBytes(hex);
    return CPubKey(bytes);
}

CScript P2wpkh(const CPubKey& pubkey) {
    return DestinationToOutputScript(WitnessV0KeyHash(KeyId(pubkey)));
}

// One input spending `utxo` (set as witness UTXO unless null) to one
// output of `out_value`; `mweb` adds an extension-block part.
PartiallySignedTx OneInput(const CTxOut* utxo, CAmount out_value, bool mweb = false) {
    policytest::TxBuilder builder;
    builder.Spend(policytest::Hash256Of(1), 0).Pay(out_value, policytest::P2wpkhScript(3));
    if (mweb) {
        builder.Mweb(policytest::MwebPart({}, {policytest::MwebOutput(5)},
                                          {policytest::FeeOnlyKernel(6, 0)}));
    }
    PartiallySignedTx psbt =
        PartiallySignedTx::FromTransaction(CMutableTransaction(*builder.Build()));
    if (utxo) psbt.inputs[0].witness_utxo = *utxo;
    return psbt;
}

TEST(PsbtAnalysis, InvalidTransactions) {
    struct Case {
        CTxOut utxo;
        const char* error;
    };
    const Case cases[] = {
        {CTxOut(MAX_MONEY + 1, policytest::P2wpkhScript(1)),
         "PSBT is not valid. Input 0 has invalid value"},
        {CTxOut(COIN, CScript() << OP_RETURN),
         "PSBT is not valid. Input 0 spends unspendable output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const PsbtAnalysisResult result = AnalyzePartiallySignedTx(OneInput(&c.utxo, 1000));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.next, PsbtRole::CREATOR);
        EXPECT_TRUE(result.inputs.empty());
        EXPECT_FALSE(result.fee.has_value());
    }
    const CTxOut fine(COIN, policytest::P2wpkhScript(1));
    const PsbtAnalysisResult outputs = AnalyzePartiallySignedTx(OneInput(&fine, -1));
    EXPECT_EQ(outputs.error, "PSBT is not valid. Output amount invalid");
}

TEST(PsbtAnalysis, RolesOfTheInputs) {
    // Unknown spent output: the updater acts, nothing is estimated.
    const PsbtAnalysisResult unknown = AnalyzePartiallySignedTx(OneInput(nullptr, 1000));
    ASSERT_EQ(unknown.inputs.size(), 1u);
    EXPECT_FALSE(unknown.inputs[0].has_utxo);
    EXPECT_EQ(unknown.next, PsbtRole::UPDATER);
    EXPECT_FALSE(unknown.fee.has_value());
    EXPECT_FALSE(unknown.estimated_vsize.has_value());

    // The key is known from its origin record: only its signature is
    // missing.
    const CPubKey pubkey = PubKeyOf(1);
    const CTxOut utxo(COIN, P2wpkh(pubkey));
    PartiallySignedTx needs_sig = OneInput(&utxo, COIN - 1000);
    needs_sig.inputs[0].hd_keypaths[pubkey] = KeyOrigin();
    const PsbtAnalysisResult signer = AnalyzePartiallySignedTx(needs_sig);
    ASSERT_EQ(signer.inputs.size(), 1u);
    EXPECT_TRUE(signer.inputs[0].has_utxo);
    EXPECT_FALSE(signer.inputs[0].is_final);
    EXPECT_EQ(signer.next, PsbtRole::SIGNER);
    EXPECT_EQ(signer.inputs[0].missing_signatures, std::vector<KeyId>{KeyId(pubkey)});
    EXPECT_TRUE(signer.inputs[0].missing_pubkeys.empty());
    EXPECT_EQ(signer.fee, 1000);
    EXPECT_FALSE(signer.estimated_vsize.has_value());

    // Without the key's record the updater must add it first.
    const PsbtAnalysisResult updater = AnalyzePartiallySignedTx(OneInput(&utxo, COIN - 1000));
    EXPECT_EQ(updater.next, PsbtRole::UPDATER);
    EXPECT_EQ(updater.inputs[0].missing_pubkeys, std::vector<KeyId>{KeyId(pubkey)});
}

TEST(PsbtAnalysis, FinalTransactionWithEstimates) {
    const CPubKey pubkey = PubKeyOf(2);
    const CTxOut utxo(COIN, P2wpkh(pubkey));
    for (const bool mweb : {false, true}) {
        SCOPED_TRACE(mweb);
        PartiallySignedTx psbt = OneInput(&utxo, COIN - 20000, mweb);
        // A signature-sized placeholder: the analysis never verifies it.
        psbt.inputs[0].final_script_witness.stack = {
            std::vector<unsigned char>(72, 0x30),
            std::vector<unsigned char>(pubkey.begin(), pubkey.end())};
        const PsbtAnalysisResult result = AnalyzePartiallySignedTx(psbt);
        ASSERT_TRUE(result.error.empty()) << result.error;
        ASSERT_EQ(result.inputs.size(), 1u);
        EXPECT_TRUE(result.inputs[0].is_final);
        EXPECT_EQ(result.next, PsbtRole::EXTRACTOR);
        EXPECT_EQ(result.fee, 20000);
        ASSERT_TRUE(result.estimated_vsize.has_value());
        ASSERT_TRUE(result.estimated_feerate.has_value());
        const uint64_t vsize = *result.estimated_vsize;
        EXPECT_GT(vsize, 100u);
        const uint64_t weight = mweb ? CTransaction(*psbt.tx).m_mwebTx->GetBody().CalcWeight() : 0;
        EXPECT_EQ(mweb, weight > 0);
        // 100 per weight unit come off the fee first.
        EXPECT_EQ(
            result.estimated_feerate->PerKvB(),
            (20000 * 1000 - 100000 * static_cast<int64_t>(weight)) / static_cast<int64_t>(vsize));
    }
}

}  // namespace
