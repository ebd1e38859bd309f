// What a partially signed transaction still needs: per input whether the
// spent output is known, whether the input is final, which keys, scripts
// and signatures are missing and which role acts next; for the whole
// transaction the next role, the fee and, when every input can be
// finalised, the estimated virtual size and fee rate (the extension-block
// weight counted).
//
// Errors: an invalid transaction (input or output values outside the money
// range, an unknown prevout index, an unspendable spent output) is reported
// in `error` with `next` CREATOR and no estimates; nothing throws. A PSBT
// without its transaction is a programming error (assertion).
// Thread safety: none needed; the analysis works on its own copy.
#ifndef TARNVALE_NODE_PSBT_H
#define TARNVALE_NODE_PSBT_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <script/standard.h>
#include <uint256.h>

#include <optional>
#include <string>
#include <vector>

struct PsbtInputAnalysis {
    bool has_utxo{false};
    bool is_final{false};
    PsbtRole next{PsbtRole::CREATOR};
    std::vector<KeyId> missing_pubkeys;
    std::vector<KeyId> missing_signatures;
    // Zero when nothing is missing.
    uint160 missing_redeemscript;
    uint256 missing_witnessscript;
};

struct PsbtAnalysisResult {
    std::optional<uint64_t> estimated_vsize;
    std::optional<FeeRate> estimated_feerate;
    std::optional<CAmount> fee;
    std::vector<PsbtInputAnalysis> inputs;
    PsbtRole next{PsbtRole::CREATOR};
    // Empty unless the transaction is invalid.
    std::string error;

    // Marks the result invalid with `err`.
    void reset(const std::string& err) {
        estimated_vsize.reset();
        estimated_feerate.reset();
        fee.reset();
        inputs.clear();
        next = PsbtRole::CREATOR;
        error = err;
    }
};

// Signs and finalises a copy with the keyless provider to find what is
// missing.
PsbtAnalysisResult AnalyzePartiallySignedTx(PartiallySignedTx psbt);

#endif  // TARNVALE_NODE_PSBT_H
