// The script engine: evaluation of one script, verification of one input
// under every rule set (legacy, P2SH, witness version 0, taproot key and
// script paths), the signature opcodes, static signature-operation counting
// and the three signature-hash schemes with their per-transaction cache.
//
// Errors: script operations return a bool and report the reason through an
// optional ScriptErrorCode out-parameter (null: nothing written). They set it
// to UNKNOWN first, to SUCCESS on success, and never throw to the caller.
// Violated preconditions that callers guarantee (flag combinations, input
// indexes, SigVersion values, cache readiness) are assertions.
//
// Thread safety: everything here is re-entrant and takes no lock. A
// TxSighashCache is filled once by one thread (Init) and is read-only from
// then on, so the script-check threads share it without locking.
#ifndef TARNVALE_SCRIPT_INTERPRETER_H
#define TARNVALE_SCRIPT_INTERPRETER_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_error.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One element of the evaluation stack; the last element of a stack is its top.
using StackItem = std::vector<unsigned char>;
using ScriptStack = std::vector<StackItem>;

// Verification flags. Bits not listed have no effect on the engine.
enum : uint32_t {
    SCRIPT_VERIFY_NONE = 0,
    SCRIPT_VERIFY_P2SH = 1U << 0,
    SCRIPT_VERIFY_STRICT_ENCODING = 1U << 1,
    SCRIPT_VERIFY_DER_SIGNATURES = 1U << 2,
    SCRIPT_VERIFY_LOW_S_VALUES = 1U << 3,
    SCRIPT_VERIFY_ZERO_DUMMY = 1U << 4,
    SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG = 1U << 5,
    SCRIPT_VERIFY_MINIMAL_PUSHES = 1U << 6,
    SCRIPT_VERIFY_RESERVED_NOPS = 1U << 7,
    SCRIPT_VERIFY_CLEAN_STACK = 1U << 8,
    SCRIPT_VERIFY_LOCK_TIME_OPCODE = 1U << 9,
    SCRIPT_VERIFY_SEQUENCE_OPCODE = 1U << 10,
    SCRIPT_VERIFY_WITNESS = 1U << 11,
    SCRIPT_VERIFY_RESERVED_WITNESS_VERSIONS = 1U << 12,
    SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT = 1U << 13,
    SCRIPT_VERIFY_NULL_ON_FAILURE = 1U << 14,
    SCRIPT_VERIFY_COMPRESSED_WITNESS_KEYS = 1U << 15,
    SCRIPT_VERIFY_CONST_SCRIPT_CODE = 1U << 16,
    SCRIPT_VERIFY_TAPROOT_RULES = 1U << 17,
    SCRIPT_VERIFY_RESERVED_LEAF_VERSIONS = 1U << 18,
    SCRIPT_VERIFY_RESERVED_SUCCESS_OPCODES = 1U << 19,
    SCRIPT_VERIFY_RESERVED_KEY_TYPES = 1U << 20,
};

enum class SigVersion {
    BASE = 0,        // legacy scripts and P2SH redeem scripts
    WITNESS_V0 = 1,  // witness version 0 scripts
    TAPROOT = 2,     // taproot key path; never evaluated as a script
    TAPSCRIPT = 3,   // taproot leaf scripts of leaf version 0xc0
};

// Tapscript signature budget: each non-empty signature spends this much.
constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED = 50;
// Added to the serialized witness size to form the budget.
constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

constexpr unsigned char TAPROOT_LEAF_MASK = 0xfe;
constexpr unsigned char TAPROOT_LEAF_TAPSCRIPT = 0xc0;
constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;
// Annex marker: the first byte of a final witness element that is an annex.
constexpr unsigned char ANNEX_TAG = 0x50;

// Per-input facts the verifier hands to the taproot signature hash. Owned by
// the caller; a fresh record has every flag false and both hashes zero.
struct ScriptExecData {
    bool m_tapleaf_hash_init = false;
    uint256 m_tapleaf_hash;
    bool m_codeseparator_pos_init = false;
    // Operation position of the last executed OP_CODESEPARATOR; all bits set for none.
    uint32_t m_codeseparator_pos = 0;
    bool m_annex_init = false;
    bool m_annex_seen = false;
    uint256 m_annex_sha256;  // SHA-256 of the CompactSize-prefixed annex
    bool m_validation_weight_left_init = false;
    int64_t m_validation_weight_left = 0;
};

// How the engine consults the spending transaction. The base class accepts
// nothing: all four questions answer false. Implementations must be usable
// from one thread at a time; different checkers may run concurrently.
class BaseSignatureChecker {
public:
    // sig is the DER body followed by the hash-type byte.
    virtual bool EcdsaSignatureValid(const std::vector<unsigned char>& sig,
                                     const std::vector<unsigned char>& pubkey,
                                     const CScript& script_code, SigVersion sigversion) const {
        return false;
    }
    // pubkey is 32 bytes; sets the error (when not null) to SCHNORR_SIG_SIZE,
    // SCHNORR_HASH_TYPE or SCHNORR_SIG_INVALID on failure.
    virtual bool SchnorrSignatureValid(std::span<const unsigned char> sig,
                                       std::span<const unsigned char> pubkey, SigVersion sigversion,
                                       const ScriptExecData& execdata,
                                       ScriptErrorCode* error) const {
        return false;
    }
    virtual bool LockTimeSatisfied(const ScriptNumber& lock_time) const { return false; }
    virtual bool SequenceSatisfied(const ScriptNumber& sequence) const { return false; }
    virtual ~BaseSignatureChecker() = default;
};

// Removes the top element; throws std::runtime_error "popstack(): stack
// empty" on an empty stack.
void popstack(ScriptStack& stack);

// Runs script on stack (which keeps whatever the script left, also on
// failure). sigversion must be BASE, WITNESS_V0 or TAPSCRIPT. The second form
// uses a fresh ScriptExecData of its own.
bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags,
                    const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptExecData& execdata, ScriptErrorCode* error = nullptr);
bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags,
                    const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptErrorCode* error = nullptr);

// Whether the input with this script signature and witness (null: empty) may
// spend an output with script_pubkey. SCRIPT_VERIFY_WITNESS requires
// SCRIPT_VERIFY_P2SH, and SCRIPT_VERIFY_CLEAN_STACK requires both (asserted).
bool VerifyInputScript(const CScript& script_sig, const CScript& script_pubkey,
                       const CScriptWitness* witness, uint32_t flags,
                       const BaseSignatureChecker& checker, ScriptErrorCode* error = nullptr);

// Executes a witness program of the given version against the witness.
bool RunWitnessProgram(const CScriptWitness& witness, int version,
                       const std::vector<unsigned char>& program, uint32_t flags,
                       const BaseSignatureChecker& checker, ScriptErrorCode* error, bool is_p2sh);

// Runs a witness or leaf script on a copy of the given elements and demands
// exactly one true element afterwards, whatever the flags.
bool RunWitnessScript(std::span<const StackItem> stack_items, const CScript& script, uint32_t flags,
                      SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecData& execdata, ScriptErrorCode* error);

// Encoding rules that the flags switch on; see the flag table.
bool CheckSignatureFlagsEncoding(const std::vector<unsigned char>& sig, uint32_t flags,
                                 ScriptErrorCode* error);
bool CheckPubKeyFlagsEncoding(const std::vector<unsigned char>& pubkey, uint32_t flags,
                              SigVersion sigversion, ScriptErrorCode* error);

// Removes every occurrence of pattern that starts where an operation begins
// (or right after a removed occurrence). Returns how many were removed; the
// script is unchanged when none was.
int DeleteAlignedOccurrences(CScript& script, const CScript& pattern);

// One signature check of OP_CHECKSIG, OP_CHECKSIGVERIFY or OP_CHECKSIGADD.
// False ends the script with error set; true lets it continue, with
// sig_valid telling the outcome. The script code runs from code_begin to
// code_end.
bool EvaluateSignatureOp(const std::vector<unsigned char>& sig,
                         const std::vector<unsigned char>& pubkey,
                         CScript::const_iterator code_begin, CScript::const_iterator code_end,
                         ScriptExecData& execdata, uint32_t flags,
                         const BaseSignatureChecker& checker, SigVersion sigversion,
                         ScriptErrorCode* error, bool& sig_valid);

// Signature operations of the witness program that an input spends.
size_t WitnessProgramSigOpCount(int version, const std::vector<unsigned char>& program,
                                const CScriptWitness& witness);
// 0 without SCRIPT_VERIFY_WITNESS; a null witness counts as an empty one.
size_t InputWitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey,
                              const CScriptWitness* witness, uint32_t flags);

// Precomputed signature-hash data of one transaction. Filled once by Init
// before its inputs are checked, then only read (by any number of threads).
struct TxSighashCache {
    uint256 m_prevouts_sha;
    uint256 m_sequences_sha;
    uint256 m_outputs_sha;
    uint256 m_spent_amounts_sha;
    uint256 m_spent_scripts_sha;
    bool m_bip341_taproot_ready = false;
    uint256 m_bip143_prevouts;
    uint256 m_bip143_sequences;
    uint256 m_bip143_outputs;
    bool m_bip143_ready = false;
    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready = false;

    TxSighashCache() = default;

    // Back to a record that Init was never called on, keeping the spent
    // outputs' buffer for the next transaction (a record reused per block).
    void Reset() {
        m_bip341_taproot_ready = false;
        m_bip143_ready = false;
        m_spent_outputs.clear();
        m_spent_outputs_ready = false;
    }

    // Takes the outputs spent by each input (in input order, or none) and
    // computes only what the transaction's witness inputs can need. Called
    // at most once per record ("!m_spent_outputs_ready"), with one spent
    // output per input or none ("m_spent_outputs.size() == txTo.vin.size()").
    template <class T>
    void Init(const T& txTo, std::vector<CTxOut>&& spent_outputs);
};

// Single SHA-256 hashes over a transaction's parts.
template <class T>
uint256 HashTxPrevouts(const T& tx_to);
template <class T>
uint256 HashTxSequences(const T& tx_to);
template <class T>
uint256 HashTxOutputs(const T& tx_to);
uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs);
uint256 HashSpentScripts(const std::vector<CTxOut>& outputs);

// Legacy digest for any sigversion other than WITNESS_V0, BIP 143 digest for
// WITNESS_V0 (amount is read only then). cache may be null. Asserts
// "nIn < txTo.vin.size()". T is CTransaction or CMutableTransaction.
template <class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& txTo, uint32_t nIn,
                             int32_t hash_type, CAmount amount, SigVersion sigversion,
                             const TxSighashCache* cache);

// BIP 341/342 digest for TAPROOT or TAPSCRIPT. False for an undefined hash
// type or SINGLE without a matching output. The cache must be taproot-ready
// and hold the spent outputs (asserted), and execdata must carry the fields
// the sigversion needs (asserted).
template <class T>
bool ComputeSchnorrSignatureHash(uint256& digest_out, const ScriptExecData& execdata,
                                 const T& tx_to, uint32_t in_pos, uint8_t hash_type,
                                 SigVersion sigversion, const TxSighashCache& cache);

#endif  // TARNVALE_SCRIPT_INTERPRETER_H
