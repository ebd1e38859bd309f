/*
 * Collects transactions for the next MWEB block and builds that block on demand. AddTransaction
 * checks weight, peg-ins, the transaction itself and its coins, in that order, and changes the
 * builder after the last check has passed, so a refused transaction leaves it as it was.
 * m_stagedOutputs holds the ids of outputs accepted so far, which lets later transactions spend
 * them. BuildMwebBlockOnCache runs the accepted list through a temporary CoinsViewCache.
 */
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/node/BlockBuilder.h>

#include <cassert>
#include <exception>

namespace mw {

namespace {

// Returns false so that a check can log and fail in one statement. The line comes from the caller,
// so the log points at the check.
bool Refuse(uint64_t line, const std::string& message) {
    MwebLog::FormatLine(5, "AddTransaction", line, message);
    return false;
}

bool RefuseWithHash(uint64_t line, const std::string& format, const mw::Hash& hash) {
    MwebLog::ErrorWithHash("AddTransaction", line, format, hash);
    return false;
}

}  // namespace

bool BlockBuilder::AddTransaction(const Transaction::CPtr& transaction,
                                  const std::vector<PegInCoin>& pegins) {
    const TxBody& body = transaction->GetBody();

    const uint64_t weight = body.CalcWeight();
    if (m_weight + weight > MAX_BLOCK_WEIGHT) {
        return Refuse(__LINE__, "Exceeds max block weight");
    }

    const int64_t pegin_amount = body.SumPegIns();
    int64_t listed_amount = 0;
    bool listed_fits = true;
    for (const PegInCoin& pegin : pegins) {
        // Once the sum overflows, the && stops further adding and the list is refused. SumPegIns
        // wraps, so without this an overflowing list could match a wrapped total.
        listed_fits = listed_fits &&
                      !__builtin_add_overflow(listed_amount, pegin.GetAmount(), &listed_amount);
    }
    if ((pegins.empty() && pegin_amount != 0) ||
        (!pegins.empty() && (!listed_fits || listed_amount != pegin_amount))) {
        return Refuse(__LINE__, "Mismatched pegin amount");
    }

    std::set<mw::Hash> listed_kernels;
    for (const PegInCoin& pegin : pegins) {
        if (!listed_kernels.insert(pegin.GetKernelID()).second) {
            return Refuse(__LINE__, "Duplicate pegin kernels");
        }
    }

    const std::vector<PegInCoin> own_pegins = body.CollectPegIns();
    // Catches what the totals miss: a kernel with a peg-in of 0 and an empty list both sum to 0,
    // but the counts are 1 and 0.
    if (own_pegins.size() != pegins.size()) return Refuse(__LINE__, "Mismatched pegin count");
    for (const PegInCoin& pegin : own_pegins) {
        if (!listed_kernels.count(pegin.GetKernelID())) {
            return RefuseWithHash(__LINE__, "Pegin kernel {} not found", pegin.GetKernelID());
        }
    }

    try {
        ValidateMwebTransaction(*transaction);
    } catch (const std::exception& e) {
        MwebLog::FormatLine(
            2, "AddTransaction", __LINE__,
            FormatPrintable("Failed to add transaction {}. Error: {}", transaction, e));
        return false;
    }

    for (const Input& input : transaction->GetInputs()) {
        const UTXO::CPtr coin = m_view->FindUTXOs(input.GetOutputID());
        // Staged outputs are known here by id alone, so an input that spends one is matched to its
        // coin in SpendInput, when the block is built.
        if (!coin && !m_stagedOutputs.count(input.GetOutputID())) {
            return RefuseWithHash(__LINE__, "Input {} not found on chain", input.GetOutputID());
        }
        // The same match the block's application makes (SpendInput).
        if (coin && !InputMatchesCoin(input, *coin)) {
            return RefuseWithHash(__LINE__, "Input {} does not match its coin",
                                  input.GetOutputID());
        }
    }
    for (const Output& output : transaction->GetOutputs()) {
        if (m_view->FindUTXOs(output.GetOutputID())) {
            return RefuseWithHash(__LINE__, "Output {} already on chain", output.GetOutputID());
        }
        if (m_stagedOutputs.count(output.GetOutputID())) {
            return RefuseWithHash(__LINE__, "Output {} already staged", output.GetOutputID());
        }
    }

    m_transactions.push_back(transaction);
    m_weight += weight;
    for (const Output& output : transaction->GetOutputs()) {
        // Kept outside the assert so that the insert still runs when asserts are compiled out.
        const bool inserted = m_stagedOutputs.insert(output.GetOutputID()).second;
        assert(inserted);
        (void)inserted;
    }
    return true;
}

}  // namespace mw

mw::Block::CPtr BuildMwebBlockOnCache(const mw::BlockBuilder& builder) {
    // The changes made while building stay in this cache, which is dropped on return without a
    // flush, so they don't reach the builder's view.
    mw::CoinsViewCache cache(builder.GetView());
    return cache.BuildNextBlock(builder.GetHeight(), builder.GetTransactions());
}
