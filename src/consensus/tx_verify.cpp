/*
 * Judges a transaction against its surroundings: the height and clock of a block, the chain below
 * it, and a coins view. Sequence locks take two steps, first reducing the inputs to one pair and
 * then testing that pair against the block. CheckTxInputs confirms that the coins are present
 * before reading them, whereas the redeem-script and witness counts go straight to an asserting
 * lookup. Applying a transaction takes its coins out of the view, so checks and counts against
 * that view have to run first.
 */
#include <consensus/tx_verify.h>
#include <script/interpreter.h>
#include <tinyformat.h>
#include <util/moneystr.h>

#include <algorithm>
#include <cassert>
#include <limits>

bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time) {
    const int32_t lock_height = tx.m_mwebTx ? tx.m_mwebTx->GetBody().MaxLockHeight() : 0;
    // Equality is enough here, unlike for nLockTime below: a kernel lock height of 100 admits
    // block 100, while nLockTime 100 is first met at block 101.
    if (block_height < lock_height) return false;
    if (tx.nLockTime == 0) return true;
    const int64_t limit = tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{block_height} : block_time;
    if (static_cast<int64_t>(tx.nLockTime) < limit) return true;
    // An unmet lock time still binds only if some input has a non-final sequence; with no inputs
    // std::all_of is true and the transaction counts as final.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& in) { return in.nSequence == CTxIn::SEQUENCE_FINAL; });
}

LockPair ComputeSequenceLockTimes(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                  const CBlockIndex& block) {
    assert(prev_heights.size() == tx.vin.size());
    // Each half holds the last height or time still barred, which is why the terms below subtract
    // 1 and std::max keeps the strictest input.
    LockPair lock{-1, -1};
    // The cast makes a negative version count as a large one: -1 becomes 4294967295 and the locks
    // are enforced.
    const bool enforce =
        static_cast<uint32_t>(tx.nVersion) >= 2 && (flags & LOCKTIME_VERIFY_SEQUENCE);
    if (!enforce) return lock;

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const uint32_t sequence = tx.vin[i].nSequence;
        if (sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            prev_heights[i] = 0;
            continue;
        }
        const int coin_height = prev_heights[i];
        const int64_t value = sequence & SEQUENCE_LOCKTIME_MASK;
        if (sequence & SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // Time is counted from the block before the one holding the coin; the clamp keeps a
            // coin at height 0 from asking for height -1.
            const CBlockIndex* ancestor = block.GetAncestor(std::max(coin_height - 1, 0));
            if (ancestor == nullptr) {
                // A coin said to come from above the block (a damaged coin
                // record): no time lock on it is ever met.
                lock.second = std::numeric_limits<int64_t>::max();
                continue;
            }
            const int64_t coin_time = ancestor->MedianPastTime();
            // The shift by 9 makes each unit 512 seconds: value 2 on a coin_time of 1000 gives
            // 1000 + 1024 - 1 = 2023, so a parent median time of 2024 is the first to pass.
            lock.second =
                std::max(lock.second, coin_time + (value << SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // A coin at height 100 with value 10 gives 109, making block 110 the first that can
            // take the spend.
            lock.first =
                std::max<int32_t>(lock.first, static_cast<int32_t>(coin_height + value - 1));
        }
    }
    return lock;
}

bool SequenceLockTimesSatisfied(const CBlockIndex& block, const LockPair& lock_pair) {
    assert(block.pprev != nullptr);
    const int64_t parent_time = block.pprev->MedianPastTime();
    return lock_pair.first < block.nHeight && lock_pair.second < parent_time;
}

bool CheckTxSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                          const CBlockIndex& block) {
    return SequenceLockTimesSatisfied(block,
                                      ComputeSequenceLockTimes(tx, flags, prev_heights, block));
}

unsigned int LegacySigOpCount(const CTransaction& tx) {
    unsigned int count = 0;
    for (const CTxIn& in : tx.vin) count += in.scriptSig.CountSigOps(false);
    for (const CTxOut& out : tx.vout) count += out.scriptPubKey.CountSigOps(false);
    if (tx.m_mwebTx) {
        for (const PegOutCoin& pegout : tx.m_mwebTx->GetBody().CollectPegOuts()) {
            const std::vector<uint8_t>& script = pegout.GetScriptPubKey();
            count += CScript(script.begin(), script.end()).CountSigOps(false);
        }
    }
    return count;
}

namespace {

// The coin an input spends; the callers made sure it is there.
const Coin& SpentCoin(const CCoinsViewCache& view, const CTxIn& in) {
    const Coin& coin = view.CoinOrEmpty(in.prevout);
    assert(!coin.IsSpent());
    return coin;
}

}  // namespace

unsigned int P2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view) {
    // A coinbase input names no coin, so looking it up would trip the assertion in SpentCoin.
    if (tx.IsCoinBase()) return 0;
    unsigned int count = 0;
    for (const CTxIn& in : tx.vin) {
        const CScript& spent = SpentCoin(view, in).out.scriptPubKey;
        if (spent.IsScriptHashForm()) count += spent.CountP2shSigOps(in.scriptSig);
    }
    return count;
}

int64_t TxSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t script_flags) {
    // Widened before multiplying so that it cannot wrap in 32 bits. With 3 legacy, 2 redeem-script
    // and 1 witness operations the cost is 12 + 8 + 1 = 21.
    int64_t cost = int64_t{LegacySigOpCount(tx)} * 4;
    if (tx.IsCoinBase()) return cost;
    if (script_flags & SCRIPT_VERIFY_P2SH) cost += int64_t{P2SHSigOpCount(tx, view)} * 4;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = SpentCoin(view, in);
        cost += static_cast<int64_t>(
            InputWitnessSigOpCount(in.scriptSig, coin.out.scriptPubKey, &in.witness, script_flags));
    }
    return cost;
}

bool CheckTxInputs(const CTransaction& tx, TxCheckState& state, const CCoinsViewCache& view,
                   int spend_height, CAmount& fee_out) {
    if (!view.InputsAvailable(tx)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_MISSING,
                             "bad-txns-inputs-missingorspent",
                             StringFormat("%s: inputs missing/spent", "CheckTxInputs"));
    }

    CAmount value_in = 0;
    for (const CTxIn& in : tx.vin) {
        const Coin& coin = SpentCoin(view, in);
        // A coinbase coin from height 200 has depth 99 at height 299 and is refused; 300 is the
        // first height to pass. A peg-out coin from 200 passes from 206.
        const int depth = spend_height - static_cast<int>(coin.nHeight);
        if (coin.IsCoinBase() && depth < COINBASE_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE,
                                 "bad-txns-premature-spend-of-coinbase",
                                 StringFormat("tried to spend coinbase at depth %d", depth));
        }
        if (coin.IsPegOut() && depth < PEGOUT_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE,
                                 "bad-txns-premature-spend-of-pegout",
                                 StringFormat("tried to spend pegout output at depth %d", depth));
        }
        // Each term and the running total stay within the money range, so
        // the sum cannot overflow.
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(value_in + coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 "bad-txns-inputvalues-outofrange");
        }
        value_in += coin.out.nValue;
    }

    const CAmount value_out = tx.GetValueOut();
    if (value_in < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             StringFormat("value in (%s) < value out (%s)", FormatAmount(value_in),
                                          FormatAmount(value_out)));
    }
    CAmount fee = value_in - value_out;
    if (!MoneyRange(fee)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }
    if (!tx.m_mwebTx) {
        // fee_out is written only right before a true return, so a failed check leaves the
        // caller's value alone.
        fee_out = fee;
        return true;
    }

    for (const Input& input : tx.m_mwebTx->GetInputs()) {
        Output spent;
        if (!view.MwebUTXO(input.GetOutputID(), spent)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-missing",
                                 StringFormat("%s: MWEB inputs missing", "CheckTxInputs"));
        }
        // An input repeats the commitment and key of the output it names; both must equal the
        // stored ones, or it could name one coin and present the data of another.
        if (spent.GetCommitment() != input.GetCommitment() ||
            spent.GetReceiverPubKey() != input.GetOutputPubKey()) {
            return state.Invalid(
                TxValidationResult::TX_CONSENSUS, "bad-txns-input-mismatch",
                StringFormat("%s: MWEB input doesn't match UTXO", "CheckTxInputs"));
        }
    }

    const int64_t kernel_fees = tx.m_mwebTx->GetBody().SumFees();
    // Kernel fees are tested alone first, so the addition joins two in-range amounts and cannot
    // overflow.
    if (!MoneyRange(kernel_fees) || !MoneyRange(fee + kernel_fees)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-mwebfee-outofrange");
    }
    fee_out = fee + kernel_fees;
    return true;
}

void ApplyTxToCoinsWithUndo(const CTransaction& tx, CCoinsViewCache& view,
                            std::vector<Coin>& undo_coins, int height) {
    if (!tx.IsCoinBase()) {
        undo_coins.reserve(undo_coins.size() + tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            // The slot is added first so that TakeCoin can fill it in place; entries follow input
            // order, after whatever the vector already held.
            undo_coins.emplace_back();
            const bool is_spent = view.TakeCoin(in.prevout, &undo_coins.back());
            assert(is_spent);
        }
    }
    AddTxOutputsToCache(view, tx, height, false);
    if (tx.m_mwebTx) {
        assert(view.MwebCache() != nullptr);
        view.MwebCache()->AddTx(tx.m_mwebTx);
    }
}

void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& view, int height) {
    // The spent coins are dropped on return, so the caller keeps nothing to reverse the change
    // with.
    std::vector<Coin> scratch;
    ApplyTxToCoinsWithUndo(tx, view, scratch, height);
}
