/*
 * Finds what a partially signed transaction still lacks by trying to sign it with a provider that
 * holds no keys and reading what the attempt reports as absent. A first pass classifies the inputs
 * and sums the values they spend, leaving early with a reset result when the data is invalid. The
 * least advanced role among the inputs then becomes the role for the whole transaction. When every
 * spent value is known, a second pass collects the finalised scripts in a copy of the transaction,
 * which is measured for size and fee rate.
 */
#include <coins.h>
#include <consensus/tx_verify.h>
#include <node/psbt.h>
#include <policy/policy.h>
#include <script/signingprovider.h>
#include <tinyformat.h>

#include <algorithm>
#include <cassert>

namespace {

constexpr uint32_t ANALYSIS_SCRIPT_FLAGS = 0x1FFFDF;
constexpr int SIGHASH_ALL_TYPE = 1;

// Tries input `index` with the keyless provider and puts its record back as
// it was, so that every input is tried against the transaction as given.
// Signing touches that one record only: saving it, rather than copying the
// whole transaction per input, keeps the analysis linear in the inputs.
// `result` (may be null) receives the record as the attempt left it.
bool TrySignInput(PartiallySignedTx& psbt, size_t index, SignatureWorkData* missing,
                  PsbtInputRecord* result = nullptr) {
    PsbtInputRecord saved = psbt.inputs[index];
    const bool complete =
        SignOnePsbtInput(g_empty_signing_provider, psbt, index, SIGHASH_ALL_TYPE, missing);
    // Moving out is fine because the next statement refills the same element, so a caller's
    // reference to psbt.inputs[index] stays usable.
    if (result) *result = std::move(psbt.inputs[index]);
    psbt.inputs[index] = std::move(saved);
    return complete;
}

}  // namespace

PsbtAnalysisResult AnalyzePartiallySignedTx(PartiallySignedTx psbt) {
    assert(psbt.tx.has_value());
    PsbtAnalysisResult result;
    const CMutableTransaction& mtx = *psbt.tx;
    result.inputs.resize(mtx.vin.size());

    // One input with an unknown spent output clears this, and then neither the fee nor the size is
    // worked out.
    bool fee_known = true;
    CAmount in_total = 0;
    for (size_t i = 0; i < mtx.vin.size(); ++i) {
        PsbtInputAnalysis& input = result.inputs[i];
        // Start from the most advanced role; the branches below lower it, and an input with final
        // scripts keeps it.
        input.next = PsbtRole::EXTRACTOR;
        const PsbtInputRecord& record = psbt.inputs[i];
        CTxOut utxo;
        if (psbt.GetInputUtxo(i, utxo)) {
            // The single value is tested first, so the sum is formed only from two amounts within
            // the money range and cannot overflow.
            if (!MoneyRange(utxo.nValue) || !MoneyRange(in_total + utxo.nValue)) {
                result.reset(StringFormat("PSBT is not valid. Input %u has invalid value", i));
                return result;
            }
            in_total += utxo.nValue;
            input.has_utxo = true;
        } else {
            // An attached previous transaction with too few outputs is an error, while an absent
            // one only means an updater must act. With two outputs, index 1 is the last valid one
            // and index 2 is refused.
            if (record.non_witness_utxo &&
                mtx.vin[i].prevout.n >= record.non_witness_utxo->vout.size()) {
                result.reset(
                    StringFormat("PSBT is not valid. Input %u specifies invalid prevout", i));
                return result;
            }
            input.has_utxo = false;
            input.is_final = false;
            input.next = PsbtRole::UPDATER;
            fee_known = false;
            continue;
        }
        if (IsUnspendableScript(utxo.scriptPubKey)) {
            result.reset(StringFormat("PSBT is not valid. Input %u spends unspendable output", i));
            return result;
        }
        if (record.HasFinalScripts()) {
            input.is_final = true;
            continue;
        }
        input.is_final = false;
        SignatureWorkData missing;
        // Success without any keys means the record already carries enough signatures, so only
        // finalising remains.
        if (TrySignInput(psbt, i, &missing)) {
            input.next = PsbtRole::FINALIZER;
            continue;
        }
        input.missing_pubkeys = missing.absent_pubkeys;
        input.missing_signatures = missing.unsigned_keys;
        input.missing_redeemscript = missing.absent_redeem_script;
        input.missing_witnessscript = missing.absent_witness_script;
        // A signer can help only if signatures are the sole gap. A missing script or public key
        // beside them, or a failure that names no gap, sends the input to the updater.
        const bool only_signatures =
            input.missing_pubkeys.empty() && input.missing_redeemscript.IsNull() &&
            input.missing_witnessscript.IsNull() && !input.missing_signatures.empty();
        input.next = only_signatures ? PsbtRole::SIGNER : PsbtRole::UPDATER;
    }

    result.next = PsbtRole::EXTRACTOR;
    // This relies on PsbtRole being ordered by progress: one UPDATER input among EXTRACTOR inputs
    // makes the result UPDATER.
    for (const PsbtInputAnalysis& input : result.inputs)
        result.next = std::min(result.next, input.next);
    assert(result.next > PsbtRole::CREATOR);

    if (fee_known) {
        CAmount out_total = 0;
        for (const CTxOut& out : mtx.vout) {
            if (!MoneyRange(out.nValue) || !MoneyRange(out_total + out.nValue)) {
                result.reset("PSBT is not valid. Output amount invalid");
                return result;
            }
            out_total += out.nValue;
        }
        const CAmount fee = in_total - out_total;
        result.fee = fee;

        // The scripts go into a copy because mtx refers to the transaction inside psbt, which
        // later signing attempts still read.
        CMutableTransaction finished = mtx;
        CCoinsView empty;
        // The base view is empty, so the signature-operation count finds just the coins added
        // below and needs no chain state.
        CCoinsViewCache view(&empty);
        bool all_final = true;
        for (size_t i = 0; i < mtx.vin.size() && all_final; ++i) {
            CTxOut utxo;
            PsbtInputRecord finalised;
            if (!TrySignInput(psbt, i, nullptr, &finalised) || !psbt.GetInputUtxo(i, utxo)) {
                all_final = false;
                break;
            }
            finished.vin[i].scriptSig = finalised.final_script_sig;
            finished.vin[i].witness = finalised.final_script_witness;
            view.PutCoin(finished.vin[i].prevout, Coin(utxo, 1, false, false), true);
        }
        if (all_final) {
            const CTransaction tx(finished);
            const int64_t sigop_cost = TxSigOpCost(tx, view, ANALYSIS_SCRIPT_FLAGS);
            const auto vsize =
                static_cast<uint64_t>(TxVirtualSize(tx, sigop_cost, g_bytes_per_sigop));
            const uint64_t mweb_weight = tx.m_mwebTx ? tx.m_mwebTx->GetBody().CalcWeight() : 0;
            result.estimated_vsize = vsize;
            result.estimated_feerate = FeeRate(fee, vsize, mweb_weight);
        }
    }
    return result;
}
