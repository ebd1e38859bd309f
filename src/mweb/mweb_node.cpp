#include <chain.h>
#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/node/BlockValidator.h>
#include <mweb/mweb_node.h>
#include <tinyformat.h>
#include <util/dbwrapper_error.h>
#include <util/translation.h>
#include <validation.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

namespace MWEB {
namespace Node {

namespace {

bool Fail(BlockCheckState& state, BlockCheckResult result, const char* reason, const char* debug) {
    return state.Invalid(result, reason, debug);
}

bool DataMismatch(BlockCheckState& state, const char* reason, const char* debug) {
    return Fail(state, BlockCheckResult::BLOCK_DATA_MISMATCH, reason, debug);
}

bool Invalid(BlockCheckState& state, const char* reason, const char* debug) {
    return Fail(state, BlockCheckResult::BLOCK_INVALID, reason, debug);
}

// Within the money range, compared unsigned so that a negative value (or a
// sum that wrapped) is out of range too.
bool InAmountRange(uint64_t value) { return value <= static_cast<uint64_t>(MAX_MONEY); }

// Whether the block before `prev` already had the extension block, so that
// the HogEx spends output 0 of the previous block's HogEx.
bool PreviousBlockHadHogEx(const CBlockIndex* prev, const Consensus::Params& params) {
    return prev != nullptr && IsMwebDeploymentActive(prev->pprev, params);
}

// Extension-block coins we cannot read (their database records, or the
// leaf-set and output-MMR files) say nothing about the block: refusing it
// would judge a valid block, so the node stops instead.
bool StateUnreadable(BlockCheckState& state, const std::exception& e) {
    return ShutdownOnFatalError(state, std::string("Error reading from database: ") + e.what(),
                                _("Error reading from database, shutting down."));
}

}  // namespace

bool CheckNoMwebData(const CBlock& block, BlockCheckState& state) {
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->m_mwebTx) {
            return DataMismatch(state, "unexpected-mweb-data",
                                "Block contains transactions with MWEB data attached");
        }
    }
    return true;
}

bool ValidateExtensionBlock(const CBlock& block, const Consensus::Params& params,
                            const CBlockIndex* prev, BlockCheckState& state) {
    if (!IsMwebDeploymentActive(prev, params)) {
        if (block.mweb_block) {
            return DataMismatch(state, "unexpected-mweb-data",
                                "MWEB not activated, but extension block found");
        }
        return true;
    }
    if (!block.mweb_block) {
        return DataMismatch(state, "mweb-missing", "MWEB activated but extension block not found");
    }

    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase() && !tx->m_isHogEx) continue;
        for (const CTxOut& out : tx->vout) {
            if (out.scriptPubKey.IsPegInScript()) {
                return Invalid(state, "bad-tx-unexpected-pegin",
                               "Pegin found in coinbase or HogEx");
            }
        }
    }

    if (block.vtx.empty() || !block.vtx.back()->m_isHogEx) {
        return DataMismatch(state, "hogex-missing", "hogex missing");
    }
    for (size_t i = 0; i + 1 < block.vtx.size(); ++i) {
        if (block.vtx[i]->m_isHogEx) {
            return DataMismatch(state, "bad-hogex-position", "hogex in wrong position");
        }
    }

    const CTransaction& hogex = *block.vtx.back();
    mw::Hash committed;
    if (hogex.vout.empty() || !hogex.vout[0].scriptPubKey.IsHogExAddressScript(&committed)) {
        return Invalid(state, "bad-hogex", "HogEx missing or invalid");
    }
    if (committed != block.mweb_block->GetHash()) {
        return DataMismatch(state, "mweb-hash-mismatch",
                            "MWEB header hash doesn't match hogex hash");
    }
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;
    if (block.mweb_block->GetHeight() != height) {
        return Invalid(state, "mweb-height-mismatch", "Invalid MWEB block height");
    }

    // Input 0 spends the previous HogEx's output 0 once there was one; the
    // rest spend the block's peg-ins in block order.
    size_t next_input = PreviousBlockHadHogEx(prev, params) ? 1 : 0;
    for (size_t k = 1; k + 1 < block.vtx.size(); ++k) {
        const CTransaction& tx = *block.vtx[k];
        for (uint32_t l = 0; l < tx.vout.size(); ++l) {
            if (!tx.vout[l].scriptPubKey.IsPegInScript()) continue;
            if (next_input >= hogex.vin.size()) {
                return Invalid(state, "pegins-missing", "Pegins missing from HogEx");
            }
            if (hogex.vin[next_input].prevout != COutPoint(tx.GetHash(), l)) {
                return Invalid(state, "pegin-mismatch", "HogEx pegins do not match block's pegins");
            }
            ++next_input;
        }
    }
    if (next_input != hogex.vin.size()) {
        return Invalid(state, "extra-hogex-input", "HogEx contains unexpected input(s)");
    }

    return ValidateMwebBlockPegs(block, state);
}

bool ValidateMwebBlockPegs(const CBlock& block, BlockCheckState& state) {
    const CTransaction& hogex = *block.vtx.back();
    bool valid = false;
    try {
        std::vector<PegInCoin> pegins;
        for (size_t k = 1; k + 1 < block.vtx.size(); ++k) {
            for (const CTxOut& out : block.vtx[k]->vout) {
                mw::Hash kernel_id;
                if (out.scriptPubKey.IsPegInScript(&kernel_id)) {
                    pegins.emplace_back(out.nValue, kernel_id);
                }
            }
        }
        std::vector<PegOutCoin> pegouts;
        for (size_t i = 1; i < hogex.vout.size(); ++i) {
            const CScript& script = hogex.vout[i].scriptPubKey;
            pegouts.emplace_back(hogex.vout[i].nValue,
                                 std::vector<uint8_t>(script.begin(), script.end()));
        }
        valid = mw::BlockValidator::ValidateBlock(block.mweb_block, pegins, pegouts);
    } catch (const std::exception&) {
        // A negative amount cannot even form a peg coin; the transaction
        // checks refuse it too, but this check may run without them.
        valid = false;
    }
    if (!valid) return DataMismatch(state, "bad-blk-mweb", "BlockValidator::ValidateBlock failed");
    return true;
}

bool ConnectBlock(const CBlock& block, const Consensus::Params& params, const CBlockIndex* prev,
                  mw::BlockUndo::CPtr& mweb_undo, mw::CoinsViewCache& mweb_cache,
                  BlockCheckState& state) {
    if (!block.mweb_block) return true;
    const CTransaction& hogex = *block.vtx.back();

    if (PreviousBlockHadHogEx(prev, params)) {
        if (hogex.vin.empty() || hogex.vin[0].prevout != COutPoint(prev->hogex_hash, 0)) {
            return Invalid(state, "invalid-hogex-input",
                           "First input of HogEx does not point to previous HogEx");
        }
    }

    uint64_t total = prev == nullptr ? 0 : static_cast<uint64_t>(prev->mweb_amount);
    for (size_t k = 1; k + 1 < block.vtx.size(); ++k) {
        for (const CTxOut& out : block.vtx[k]->vout) {
            if (!out.scriptPubKey.IsPegInScript()) continue;
            total += static_cast<uint64_t>(out.nValue);
            if (!InAmountRange(total)) {
                return Invalid(state, "accumulated-pegin-outofrange",
                               "Accumulated pegin amount for the block is out of range");
            }
        }
    }

    uint64_t value_out = 0;
    bool value_out_valid = true;
    try {
        value_out = static_cast<uint64_t>(hogex.GetValueOut());
    } catch (const std::runtime_error&) {
        // Outputs out of range; CheckBlock refuses such a HogEx first.
        value_out_valid = false;
    }
    // The kernels' fees and supply change are committed by the kernel root,
    // which the contextual checks held against the header the HogEx names:
    // the two comparisons below judge the block itself, not a copy of it,
    // and a block failing them is invalid (not a data mismatch, which would
    // leave it a candidate to be connected again and again).
    const uint64_t fee = total - value_out;
    if (!value_out_valid || !InAmountRange(fee) ||
        fee != static_cast<uint64_t>(block.mweb_block->GetTotalFee())) {
        return Invalid(state, "bad-txns-mweb-fee-mismatch", "HogEx fee does not match MWEB fee.");
    }

    const uint64_t previous_amount = prev == nullptr ? 0 : static_cast<uint64_t>(prev->mweb_amount);
    const uint64_t expected_amount =
        previous_amount + static_cast<uint64_t>(block.mweb_block->GetTxBody().SupplyChange());
    if (hogex.vout.empty() || static_cast<uint64_t>(hogex.vout[0].nValue) != expected_amount) {
        return Invalid(state, "mweb-amount-mismatch",
                       "HogEx amount does not match expected MWEB amount");
    }

    try {
        mweb_undo = mweb_cache.ApplyBlock(block.mweb_block);
    } catch (const dbwrapper_error& e) {
        return StateUnreadable(state, e);
    } catch (const FileException& e) {
        return StateUnreadable(state, e);
    } catch (const std::exception& e) {
        // The inputs and outputs are bound to the block's hash only through
        // the roots this application checks: a relay can add a made-up
        // input to a valid block without changing its hash. A failure here
        // may be the copy's, so it is a data mismatch, whose stored copy
        // the caller drops.
        return state.Invalid(
            BlockCheckResult::BLOCK_DATA_MISMATCH, "mweb-connect-failed",
            StringFormat("MWEB::Node::ConnectBlock(): Failed to connect MWEB block: %s", e.what()));
    }
    return true;
}

bool CheckMwebTransaction(const CTransactionRef& tx, TxCheckState& state) {
    std::map<mw::Hash, CAmount> pegin_outputs;
    for (const CTxOut& out : tx->vout) {
        mw::Hash kernel_id;
        if (!out.scriptPubKey.IsPegInScript(&kernel_id)) continue;
        if (!pegin_outputs.emplace(kernel_id, out.nValue).second) {
            return state.Invalid(TxValidationResult::TX_INVALID_NO_PENALTY, "duplicate-tx-pegins");
        }
    }

    if (!tx->m_mwebTx) {
        if (!pegin_outputs.empty()) {
            return state.Invalid(TxValidationResult::TX_WITNESS_BAD, "pegin-count-mismatch");
        }
        return true;
    }

    const std::vector<PegInCoin> pegins = tx->m_mwebTx->GetBody().CollectPegIns();
    if (pegins.size() != pegin_outputs.size()) {
        return state.Invalid(TxValidationResult::TX_WITNESS_BAD, "pegin-count-mismatch");
    }
    for (const PegInCoin& pegin : pegins) {
        const auto it = pegin_outputs.find(pegin.GetKernelID());
        if (it == pegin_outputs.end() || it->second != pegin.GetAmount()) {
            return state.Invalid(TxValidationResult::TX_WITNESS_BAD, "pegin-mismatch");
        }
    }

    try {
        ValidateMwebTransaction(*tx->m_mwebTx);
    } catch (const std::exception&) {
        return state.Invalid(TxValidationResult::TX_WITNESS_BAD, "bad-mweb-txn");
    }
    return true;
}

}  // namespace Node
}  // namespace MWEB
