/*
 * Checks a block against its own rules and against the peg-ins and peg-outs the caller expects.
 * ValidateBlock runs the block's own validation first and then the two coin checks, which report a
 * mismatch by throwing. It turns a std::exception from these steps into a log line and a false
 * result. Peg-ins are matched by kernel id and amount, peg-outs by amount and script.
 */
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/node/BlockValidator.h>

#include <cassert>
#include <exception>
#include <map>
#include <set>

namespace mw {

namespace {

// The error line names this fixed source line, which readers of old logs
// know it by.
constexpr uint64_t VALIDATE_BLOCK_LOG_LINE = 20;
constexpr uint8_t ERROR_LEVEL = 5;

// Amount first, then the script: shorter first, then byte by byte.
struct PegOutOrder {
    // Two coins count as equal when neither sorts first, which takes the same amount and the same
    // script bytes; the multiset look-up relies on that.
    bool operator()(const PegOutCoin& a, const PegOutCoin& b) const {
        if (a.GetAmount() != b.GetAmount()) return a.GetAmount() < b.GetAmount();
        const std::vector<uint8_t>& sa = a.GetScriptPubKey();
        const std::vector<uint8_t>& sb = b.GetScriptPubKey();
        if (sa.size() != sb.size()) return sa.size() < sb.size();
        return sa < sb;
    }
};

}  // namespace

bool BlockValidator::ValidateBlock(const mw::Block::CPtr& pBlock,
                                   const std::vector<PegInCoin>& expected_pegins,
                                   const std::vector<PegOutCoin>& expected_pegouts) {
    assert(pBlock != nullptr);
    try {
        pBlock->Validate();
        ValidatePegInCoins(*pBlock, expected_pegins);
        ValidatePegOutCoins(*pBlock, expected_pegouts);
        return true;
    } catch (const std::exception& e) {
        MwebLog::FormatLine(ERROR_LEVEL, "ValidateBlock", VALIDATE_BLOCK_LOG_LINE,
                            FormatPrintable("Failed to validate {}. Error: {}", pBlock, e));
    }
    return false;
}

void BlockValidator::ValidatePegInCoins(const mw::Block& block,
                                        const std::vector<PegInCoin>& expected_pegins) {
    // emplace keeps the first amount of a repeated kernel id.
    std::map<mw::Hash, int64_t> expected;
    for (const PegInCoin& pegin : expected_pegins) {
        expected.emplace(pegin.GetKernelID(), pegin.GetAmount());
    }
    const std::vector<PegInCoin> pegins = block.GetPegIns();
    // Equal sizes and a hit for each peg-in make a one-to-one match, given that the block's kernel
    // ids are distinct.
    if (pegins.size() != expected.size()) {
        throw ValidationException(EConsensusError::PEGIN_MISMATCH, "ValidatePegInCoins");
    }
    for (const PegInCoin& pegin : pegins) {
        const auto it = expected.find(pegin.GetKernelID());
        if (it == expected.end() || it->second != pegin.GetAmount()) {
            throw ValidationException(EConsensusError::PEGIN_MISMATCH, "ValidatePegInCoins");
        }
    }
}

void BlockValidator::ValidatePegOutCoins(const mw::Block& block,
                                         const std::vector<PegOutCoin>& expected_pegouts) {
    const std::vector<PegOutCoin> pegouts = block.GetPegOuts();
    if (pegouts.size() != expected_pegouts.size()) {
        throw ValidationException(EConsensusError::PEGOUT_MISMATCH, "ValidatePegOutCoins");
    }
    // A multiset, since two peg-outs may share amount and script and both must count.
    std::multiset<PegOutCoin, PegOutOrder> expected(expected_pegouts.begin(),
                                                    expected_pegouts.end());
    for (const PegOutCoin& pegout : pegouts) {
        const auto it = expected.find(pegout);
        if (it == expected.end()) {
            throw ValidationException(EConsensusError::PEGOUT_MISMATCH, "ValidatePegOutCoins");
        }
        // Erasing through the iterator takes out one entry; erasing by value would drop all equal
        // ones. With A and B expected, a block with A twice finds the first A and fails on the
        // second.
        expected.erase(it);
    }
}

}  // namespace mw
