#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/tx_check.h>
#include <serialize.h>

#include <algorithm>
#include <vector>

namespace {

bool Fail(TxCheckState& state, const char* reason) {
    return state.Invalid(TxValidationResult::TX_CONSENSUS, reason);
}

// Up to this many inputs are compared pair by pair, without allocating:
// most transactions have one or two, and a set costs a node per input.
constexpr size_t PAIRWISE_PREVOUTS = 16;

// Whether two inputs spend the same outpoint.
bool HasDuplicatePrevout(const std::vector<CTxIn>& vin) {
    if (vin.size() <= PAIRWISE_PREVOUTS) {
        for (size_t i = 1; i < vin.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (vin[i].prevout == vin[j].prevout) return true;
            }
        }
        return false;
    }
    std::vector<COutPoint> prevouts;
    prevouts.reserve(vin.size());
    for (const CTxIn& in : vin) prevouts.push_back(in.prevout);
    std::sort(prevouts.begin(), prevouts.end());
    return std::adjacent_find(prevouts.begin(), prevouts.end()) != prevouts.end();
}

}  // namespace

size_t NonWitnessSize(const CTransaction& tx) {
    // Version and lock time, then the two counted lists.
    size_t size = 4 + 4 + CompactSizeLength(tx.vin.size()) + CompactSizeLength(tx.vout.size());
    for (const CTxIn& in : tx.vin) {
        const size_t script = in.scriptSig.size();
        size += 32 + 4 + CompactSizeLength(script) + script + 4;
    }
    for (const CTxOut& out : tx.vout) {
        const size_t script = out.scriptPubKey.size();
        size += 8 + CompactSizeLength(script) + script;
    }
    return size;
}

bool CheckTransactionStructure(const CTransaction& tx, TxCheckState& state) {
    if (!tx.IsMWEBOnly()) {
        // The first integrating transaction after activation has no earlier
        // one to spend and spends only the block's peg-ins, which may be none.
        if (tx.vin.empty() && !tx.m_isHogEx) return Fail(state, "bad-txns-vin-empty");
        if (tx.vout.empty()) return Fail(state, "bad-txns-vout-empty");
    }
    if (NonWitnessSize(tx) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return Fail(state, "bad-txns-oversize");
    }

    CAmount total = 0;
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return Fail(state, "bad-txns-vout-negative");
        if (out.nValue > MAX_MONEY) return Fail(state, "bad-txns-vout-toolarge");
        // Both terms are at most MAX_MONEY here, so the sum cannot overflow.
        total += out.nValue;
        if (!MoneyRange(total)) return Fail(state, "bad-txns-txouttotal-toolarge");
    }

    if (HasDuplicatePrevout(tx.vin)) return Fail(state, "bad-txns-inputs-duplicate");

    if (tx.IsCoinBase()) {
        const size_t length = tx.vin[0].scriptSig.size();
        if (length < 2 || length > 100) return Fail(state, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return Fail(state, "bad-txns-prevout-null");
        }
    }
    return true;
}
