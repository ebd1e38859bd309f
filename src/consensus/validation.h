// The outcome records of block and transaction checks, their result codes,
// and the coinbase's witness-commitment lookup that several checks share.
//
// A check state starts valid. Recording a failure (Invalid) sets the result
// code, the short reject reason and the debug message and makes the state
// invalid, except that a state already in error stays in error. Recording an
// error (Error: a local fault, not the block's or transaction's) sets the
// reject reason only while the state is still valid, then makes it error.
//
// Thread safety: plain values; a state belongs to the check that fills it.
#ifndef TARNVALE_CONSENSUS_VALIDATION_H
#define TARNVALE_CONSENSUS_VALIDATION_H

#include <primitives/block.h>

#include <string>

// Why a block failed; decides whether the block is marked failed and how
// its sender is treated.
enum class BlockCheckResult : int {
    BLOCK_RESULT_NONE = 0,
    // A consensus rule is broken; the block is marked failed.
    BLOCK_INVALID = 1,
    // 2 is produced by no block check.
    // The header is already marked failed in the block index.
    BLOCK_KNOWN_INVALID = 3,
    // Proof of work, difficulty bits, a timestamp too old or a version too low.
    BLOCK_BAD_HEADER = 4,
    // The data does not match what its header commits to (it may have been
    // altered in transit); the block is not marked failed.
    BLOCK_DATA_MISMATCH = 5,
    BLOCK_PREV_UNKNOWN = 6,
    BLOCK_PREV_INVALID = 7,
    // More than 7200 seconds ahead of the adjusted time.
    BLOCK_TIME_AHEAD = 8,
    BLOCK_BEFORE_CHECKPOINT = 9,
};

// Why a transaction failed; the peer layer decides from it how to treat the
// sender and the transaction.
enum class TxValidationResult : int {
    TX_RESULT_NONE = 0,
    // Breaks a consensus rule: the only code for which the relaying peer is
    // penalised.
    TX_CONSENSUS = 1,
    TX_INVALID_NO_PENALTY = 2,
    TX_INPUTS_NONSTANDARD = 3,
    // Also extension-block data before its activation.
    TX_NONSTANDARD = 4,
    // May become an orphan.
    TX_INPUTS_MISSING = 5,
    // Not final, sequence locks unmet, immature coinbase or peg-out spend.
    TX_PREMATURE = 6,
    TX_WITNESS_BAD = 7,
    TX_WITNESS_MISSING = 8,
    TX_ALREADY_KNOWN = 9,
    // Fees, conflicts, chain limits, pool full.
    TX_POOL_POLICY = 10,
};

template <typename Result>
class CheckState {
public:
    enum class Mode : int { VALID = 0, INVALID = 1, ERROR = 2 };

    // Returns: false, so a check can fail in one statement.
    bool Invalid(Result result, const std::string& reject_reason = "",
                 const std::string& debug_message = "") {
        m_result = result;
        m_reject_reason = reject_reason;
        m_debug_message = debug_message;
        if (m_mode != Mode::ERROR) m_mode = Mode::INVALID;
        return false;
    }
    // Returns: false.
    bool Error(const std::string& reject_reason) {
        if (m_mode == Mode::VALID) m_reject_reason = reject_reason;
        m_mode = Mode::ERROR;
        return false;
    }

    bool IsValid() const { return m_mode == Mode::VALID; }
    bool IsInvalid() const { return m_mode == Mode::INVALID; }
    bool IsError() const { return m_mode == Mode::ERROR; }
    Mode GetMode() const { return m_mode; }
    Result GetResult() const { return m_result; }
    const std::string& GetRejectReason() const { return m_reject_reason; }
    const std::string& GetDebugMessage() const { return m_debug_message; }

    // "Valid"; otherwise the reject reason, then ", " and the debug message
    // when there is one.
    std::string ToString() const {
        if (IsValid()) return "Valid";
        if (m_debug_message.empty()) return m_reject_reason;
        return m_reject_reason + ", " + m_debug_message;
    }

private:
    Mode m_mode{Mode::VALID};
    Result m_result{};
    std::string m_reject_reason;
    std::string m_debug_message;
};

using BlockCheckState = CheckState<BlockCheckResult>;
using TxCheckState = CheckState<TxValidationResult>;

// The witness commitment: an OP_RETURN push of 36 bytes starting with these
// four, so the script is at least 38 bytes long.
constexpr unsigned char WITNESS_COMMITMENT_HEADER[6] = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
constexpr size_t MINIMUM_WITNESS_COMMITMENT = 38;

// The index of the last output of the block's coinbase that is a witness
// commitment; -1 when there is none or the block has no transactions.
int WitnessCommitmentIndex(const CBlock& block);

#endif  // TARNVALE_CONSENSUS_VALIDATION_H
