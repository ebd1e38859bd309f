#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

bool SetError(ScriptErrorCode* error, ScriptErrorCode code) {
    if (error) *error = code;
    return false;
}

bool SetSuccess(ScriptErrorCode* error) {
    if (error) *error = ScriptErrorCode::SUCCESS;
    return true;
}

// Created once, read by every evaluation.
const StackItem& TrueItem() {
    static const StackItem item{1};
    return item;
}

const StackItem& FalseItem() {
    static const StackItem item;
    return item;
}

// What an inexact count charges for one multisig check.
constexpr unsigned int MAX_PUBKEYS_PER_MULTISIG_COUNT = 20;

const CScriptWitness& EmptyWitness() {
    static const CScriptWitness witness;
    return witness;
}

// Depth 1 is the top. Every opcode tests the depth it needs first.
StackItem& StackAt(ScriptStack& stack, size_t depth) {
    assert(depth >= 1 && depth <= stack.size());
    return stack[stack.size() - depth];
}

// Pushes copies of the `count` items from `depth` upwards, in their order.
// Each is copied before its push, which may move the stack's storage.
void PushCopies(ScriptStack& stack, size_t depth, size_t count) {
    assert(count >= 1 && count <= depth && depth <= stack.size());
    const size_t from = stack.size() - depth;
    for (size_t i = 0; i < count; ++i) {
        StackItem copy = stack[from + i];
        stack.push_back(std::move(copy));
    }
}

// Writes values in their wire form into a SHA-256 hashing writer.
class Sha256Sink {
public:
    Sha256Sink() : m_writer(SERIALIZE_TYPE_HASHING, 0) {}
    // Continues a prepared writer (a tagged-hash prefix).
    explicit Sha256Sink(const HashingWriter& prefixed) : m_writer(prefixed) {}

    Sha256Sink& Bytes(const unsigned char* data, size_t len) {
        m_writer.write(data, len);
        return *this;
    }
    Sha256Sink& U8(uint8_t v) { return Bytes(&v, 1); }
    Sha256Sink& LE32(uint32_t v) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        return Bytes(b, 4);
    }
    Sha256Sink& LE64(uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        return Bytes(b, 8);
    }
    Sha256Sink& CompactSize(uint64_t n) {
        if (n < 253) return U8(static_cast<uint8_t>(n));
        if (n <= 0xffff) {
            U8(253);
            const unsigned char b[2] = {static_cast<unsigned char>(n),
                                        static_cast<unsigned char>(n >> 8)};
            return Bytes(b, 2);
        }
        if (n <= 0xffffffff) return U8(254).LE32(static_cast<uint32_t>(n));
        return U8(255).LE64(n);
    }
    Sha256Sink& Hash(const uint256& h) { return Bytes(h.data(), h.size()); }
    Sha256Sink& SizedBytes(const unsigned char* data, size_t len) {
        return CompactSize(len).Bytes(data, len);
    }
    Sha256Sink& Script(const CScript& script) {
        m_writer.WriteScript(script);
        return *this;
    }
    Sha256Sink& OutPoint(const COutPoint& outpoint) {
        m_writer.WriteOutPoint(outpoint.hash, outpoint.n);
        return *this;
    }
    Sha256Sink& Output(const CTxOut& out) {
        return LE64(static_cast<uint64_t>(out.nValue)).Script(out.scriptPubKey);
    }

    // Each spends the sink.
    uint256 Single() { return m_writer.GetSingleHash(); }
    uint256 Double() { return m_writer.GetHash(); }

private:
    HashingWriter m_writer;
};

uint256 Sha256Of(const unsigned char* data, size_t len) {
    return Sha256Sink().Bytes(data, len).Single();
}

// Open OP_IF blocks as two counters, so nesting costs constant time.
class ConditionStack {
public:
    bool Empty() const { return m_size == 0; }
    bool AllTrue() const { return m_first_false == NO_FALSE; }
    void Open(bool value) {
        if (m_first_false == NO_FALSE && !value) m_first_false = m_size;
        ++m_size;
    }
    void Toggle() {
        assert(m_size > 0);
        if (m_first_false == NO_FALSE) {
            m_first_false = m_size - 1;
        } else if (m_first_false == m_size - 1) {
            m_first_false = NO_FALSE;
        }
    }
    void Close() {
        assert(m_size > 0);
        if (m_first_false == m_size - 1) m_first_false = NO_FALSE;
        --m_size;
    }

private:
    static constexpr uint32_t NO_FALSE = std::numeric_limits<uint32_t>::max();
    uint32_t m_size = 0;
    uint32_t m_first_false = NO_FALSE;
};

bool IsMinimalPush(const StackItem& data, opcodetype opcode) {
    assert(opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) return false;
    if (data.size() == 1 && data[0] == 0x81) return false;
    if (data.size() <= 75) return opcode == data.size();
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    return opcode == OP_PUSHDATA2;
}

bool IsDisabledOpcode(opcodetype opcode) {
    switch (opcode) {
        case OP_CAT:
        case OP_SUBSTR:
        case OP_LEFT:
        case OP_RIGHT:
        case OP_INVERT:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_2MUL:
        case OP_2DIV:
        case OP_MUL:
        case OP_DIV:
        case OP_MOD:
        case OP_LSHIFT:
        case OP_RSHIFT:
            return true;
        default:
            return false;
    }
}

bool IsCompressedOrUncompressedKey(const std::vector<unsigned char>& key) {
    if (key.size() == 33) return key[0] == 0x02 || key[0] == 0x03;
    if (key.size() == 65) return key[0] == 0x04;
    return false;
}

bool IsCompressedKey(const std::vector<unsigned char>& key) {
    return key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03);
}

CScript PushOf(const std::vector<unsigned char>& data) {
    CScript script;
    script.PushBytes(data);
    return script;
}

// The evaluation proper; the public functions wrap it to turn exceptions
// into UNKNOWN.
bool Evaluate(ScriptStack& stack, const CScript& script, uint32_t flags,
              const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecData& execdata,
              ScriptErrorCode* error) {
    const bool require_minimal = (flags & SCRIPT_VERIFY_MINIMAL_PUSHES) != 0;
    const bool counts_ops = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;

    CScript::const_iterator pc = script.begin();
    const CScript::const_iterator pend = script.end();
    CScript::const_iterator code_begin = script.begin();
    ConditionStack conditions;
    ScriptStack altstack;
    StackItem push_data;
    int32_t op_count = 0;
    uint32_t op_pos = 0;
    opcodetype opcode;

    auto number = [&](const StackItem& item, size_t max_size = 4) {
        return ScriptNumber(item, require_minimal, max_size);
    };

    while (pc < pend) {
        const bool executing = conditions.AllTrue();

        if (!ReadScriptOp(pc, pend, opcode, &push_data)) {
            return SetError(error, ScriptErrorCode::UNREADABLE_OPCODE);
        }
        if (push_data.size() > MAX_PUSH_BYTES) {
            return SetError(error, ScriptErrorCode::PUSH_TOO_LARGE);
        }
        if (counts_ops && opcode > OP_16 && ++op_count > MAX_NONPUSH_OPS) {
            return SetError(error, ScriptErrorCode::TOO_MANY_OPS);
        }
        if (IsDisabledOpcode(opcode)) {
            return SetError(error, ScriptErrorCode::OPCODE_DISABLED);
        }
        if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE &&
            (flags & SCRIPT_VERIFY_CONST_SCRIPT_CODE)) {
            return SetError(error, ScriptErrorCode::CODESEPARATOR_IN_LEGACY);
        }

        if (executing && opcode <= OP_PUSHDATA4) {
            if (require_minimal && !IsMinimalPush(push_data, opcode)) {
                return SetError(error, ScriptErrorCode::NON_MINIMAL_PUSH);
            }
            stack.push_back(push_data);
        } else if (executing || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
            switch (opcode) {
                case OP_1NEGATE:
                case OP_1:
                case OP_2:
                case OP_3:
                case OP_4:
                case OP_5:
                case OP_6:
                case OP_7:
                case OP_8:
                case OP_9:
                case OP_10:
                case OP_11:
                case OP_12:
                case OP_13:
                case OP_14:
                case OP_15:
                case OP_16:
                    stack.push_back(ScriptNumber::Serialize(static_cast<int64_t>(opcode) -
                                                            static_cast<int64_t>(OP_1 - 1)));
                    break;

                case OP_NOP:
                    break;

                case OP_CHECKLOCKTIMEVERIFY: {
                    if (!(flags & SCRIPT_VERIFY_LOCK_TIME_OPCODE)) break;
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const ScriptNumber lock_time = number(StackAt(stack, 1), 5);
                    if (lock_time < 0) return SetError(error, ScriptErrorCode::NEGATIVE_LOCK_TIME);
                    if (!checker.LockTimeSatisfied(lock_time)) {
                        return SetError(error, ScriptErrorCode::LOCK_TIME_UNMET);
                    }
                    break;
                }

                case OP_CHECKSEQUENCEVERIFY: {
                    if (!(flags & SCRIPT_VERIFY_SEQUENCE_OPCODE)) break;
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const ScriptNumber sequence = number(StackAt(stack, 1), 5);
                    if (sequence < 0) return SetError(error, ScriptErrorCode::NEGATIVE_LOCK_TIME);
                    // A set disable bit leaves the operand's meaning to future rules.
                    if ((sequence & ScriptNumber(0x80000000LL)) != 0) break;
                    if (!checker.SequenceSatisfied(sequence)) {
                        return SetError(error, ScriptErrorCode::LOCK_TIME_UNMET);
                    }
                    break;
                }

                case OP_NOP1:
                case OP_NOP4:
                case OP_NOP5:
                case OP_NOP6:
                case OP_NOP7:
                case OP_NOP8:
                case OP_NOP9:
                case OP_NOP10:
                    if (flags & SCRIPT_VERIFY_RESERVED_NOPS) {
                        return SetError(error, ScriptErrorCode::RESERVED_NOP);
                    }
                    break;

                case OP_IF:
                case OP_NOTIF: {
                    bool value = false;
                    if (executing) {
                        if (stack.empty()) return SetError(error, ScriptErrorCode::UNBALANCED_IF);
                        const StackItem& arg = StackAt(stack, 1);
                        const bool minimal = arg.empty() || (arg.size() == 1 && arg[0] == 1);
                        if (sigversion == SigVersion::TAPSCRIPT && !minimal) {
                            return SetError(error, ScriptErrorCode::TAPSCRIPT_NON_MINIMAL_IF);
                        }
                        if (sigversion == SigVersion::WITNESS_V0 &&
                            (flags & SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT) && !minimal) {
                            return SetError(error, ScriptErrorCode::NON_MINIMAL_IF);
                        }
                        value = StackItemToBool(arg);
                        if (opcode == OP_NOTIF) value = !value;
                        popstack(stack);
                    }
                    conditions.Open(value);
                    break;
                }

                case OP_ELSE:
                    if (conditions.Empty()) return SetError(error, ScriptErrorCode::UNBALANCED_IF);
                    conditions.Toggle();
                    break;

                case OP_ENDIF:
                    if (conditions.Empty()) return SetError(error, ScriptErrorCode::UNBALANCED_IF);
                    conditions.Close();
                    break;

                case OP_VERIFY:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    if (!StackItemToBool(StackAt(stack, 1))) {
                        return SetError(error, ScriptErrorCode::VERIFY_FAILED);
                    }
                    popstack(stack);
                    break;

                case OP_RETURN:
                    return SetError(error, ScriptErrorCode::RETURN_OPCODE);

                case OP_TOALTSTACK:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    altstack.push_back(std::move(StackAt(stack, 1)));
                    popstack(stack);
                    break;

                case OP_FROMALTSTACK:
                    if (altstack.empty())
                        return SetError(error, ScriptErrorCode::ALTSTACK_UNDERFLOW);
                    stack.push_back(std::move(altstack.back()));
                    altstack.pop_back();
                    break;

                case OP_2DROP:
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    popstack(stack);
                    popstack(stack);
                    break;

                case OP_2DUP:
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    PushCopies(stack, 2, 2);
                    break;

                case OP_3DUP:
                    if (stack.size() < 3) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    PushCopies(stack, 3, 3);
                    break;

                case OP_2OVER:
                    if (stack.size() < 4) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    PushCopies(stack, 4, 2);
                    break;

                case OP_2ROT: {
                    if (stack.size() < 6) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    StackItem a = std::move(StackAt(stack, 6));
                    StackItem b = std::move(StackAt(stack, 5));
                    stack.erase(stack.end() - 6, stack.end() - 4);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_2SWAP:
                    if (stack.size() < 4) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    std::swap(StackAt(stack, 4), StackAt(stack, 2));
                    std::swap(StackAt(stack, 3), StackAt(stack, 1));
                    break;

                case OP_IFDUP:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    if (StackItemToBool(StackAt(stack, 1))) PushCopies(stack, 1, 1);
                    break;

                case OP_DEPTH:
                    stack.push_back(ScriptNumber::Serialize(static_cast<int64_t>(stack.size())));
                    break;

                case OP_DROP:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    popstack(stack);
                    break;

                case OP_DUP:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    PushCopies(stack, 1, 1);
                    break;

                case OP_NIP:
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    stack.erase(stack.end() - 2);
                    break;

                case OP_OVER:
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    PushCopies(stack, 2, 1);
                    break;

                case OP_PICK:
                case OP_ROLL: {
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const int32_t n = number(StackAt(stack, 1)).GetInt32();
                    popstack(stack);
                    if (n < 0 || static_cast<size_t>(n) >= stack.size()) {
                        return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    }
                    StackItem item = StackAt(stack, static_cast<size_t>(n) + 1);
                    if (opcode == OP_ROLL) stack.erase(stack.end() - n - 1);
                    stack.push_back(std::move(item));
                    break;
                }

                case OP_ROT:
                    if (stack.size() < 3) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    std::swap(StackAt(stack, 3), StackAt(stack, 2));
                    std::swap(StackAt(stack, 2), StackAt(stack, 1));
                    break;

                case OP_SWAP:
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    std::swap(StackAt(stack, 2), StackAt(stack, 1));
                    break;

                case OP_TUCK: {
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    StackItem copy = StackAt(stack, 1);
                    stack.insert(stack.end() - 2, std::move(copy));
                    break;
                }

                case OP_SIZE:
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    stack.push_back(
                        ScriptNumber::Serialize(static_cast<int64_t>(StackAt(stack, 1).size())));
                    break;

                case OP_EQUAL:
                case OP_EQUALVERIFY: {
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const bool equal = StackAt(stack, 2) == StackAt(stack, 1);
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(equal ? TrueItem() : FalseItem());
                    if (opcode == OP_EQUALVERIFY) {
                        if (!equal) return SetError(error, ScriptErrorCode::EQUALVERIFY_FAILED);
                        popstack(stack);
                    }
                    break;
                }

                case OP_1ADD:
                case OP_1SUB:
                case OP_NEGATE:
                case OP_ABS:
                case OP_NOT:
                case OP_0NOTEQUAL: {
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    ScriptNumber a = number(StackAt(stack, 1));
                    switch (opcode) {
                        case OP_1ADD:
                            a += 1;
                            break;
                        case OP_1SUB:
                            a -= 1;
                            break;
                        case OP_NEGATE:
                            a = -a;
                            break;
                        case OP_ABS:
                            if (a < 0) a = -a;
                            break;
                        case OP_NOT:
                            a = ScriptNumber(a == 0 ? 1 : 0);
                            break;
                        case OP_0NOTEQUAL:
                            a = ScriptNumber(a != 0 ? 1 : 0);
                            break;
                        default:
                            assert(false);
                    }
                    popstack(stack);
                    stack.push_back(a.GetBytes());
                    break;
                }

                case OP_ADD:
                case OP_SUB:
                case OP_BOOLAND:
                case OP_BOOLOR:
                case OP_NUMEQUAL:
                case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL:
                case OP_LESSTHAN:
                case OP_GREATERTHAN:
                case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL:
                case OP_MIN:
                case OP_MAX: {
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const ScriptNumber a = number(StackAt(stack, 2));
                    const ScriptNumber b = number(StackAt(stack, 1));
                    ScriptNumber result(0);
                    switch (opcode) {
                        case OP_ADD:
                            result = a + b;
                            break;
                        case OP_SUB:
                            result = a - b;
                            break;
                        case OP_BOOLAND:
                            result = ScriptNumber(a != 0 && b != 0);
                            break;
                        case OP_BOOLOR:
                            result = ScriptNumber(a != 0 || b != 0);
                            break;
                        case OP_NUMEQUAL:
                        case OP_NUMEQUALVERIFY:
                            result = ScriptNumber(a == b);
                            break;
                        case OP_NUMNOTEQUAL:
                            result = ScriptNumber(a != b);
                            break;
                        case OP_LESSTHAN:
                            result = ScriptNumber(a < b);
                            break;
                        case OP_GREATERTHAN:
                            result = ScriptNumber(a > b);
                            break;
                        case OP_LESSTHANOREQUAL:
                            result = ScriptNumber(a <= b);
                            break;
                        case OP_GREATERTHANOREQUAL:
                            result = ScriptNumber(a >= b);
                            break;
                        case OP_MIN:
                            result = a < b ? a : b;
                            break;
                        case OP_MAX:
                            result = a > b ? a : b;
                            break;
                        default:
                            assert(false);
                    }
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(result.GetBytes());
                    if (opcode == OP_NUMEQUALVERIFY) {
                        if (!StackItemToBool(StackAt(stack, 1))) {
                            return SetError(error, ScriptErrorCode::NUMEQUALVERIFY_FAILED);
                        }
                        popstack(stack);
                    }
                    break;
                }

                case OP_WITHIN: {
                    if (stack.size() < 3) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const ScriptNumber x = number(StackAt(stack, 3));
                    const ScriptNumber lo = number(StackAt(stack, 2));
                    const ScriptNumber hi = number(StackAt(stack, 1));
                    const bool within = lo <= x && x < hi;
                    popstack(stack);
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(within ? TrueItem() : FalseItem());
                    break;
                }

                case OP_RIPEMD160:
                case OP_SHA1:
                case OP_SHA256:
                case OP_HASH160:
                case OP_HASH256: {
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    StackItem& item = StackAt(stack, 1);
                    StackItem digest((opcode == OP_SHA256 || opcode == OP_HASH256) ? 32 : 20);
                    if (opcode == OP_RIPEMD160) {
                        Ripemd160Hasher().Update(item.data(), item.size()).Finish(digest.data());
                    } else if (opcode == OP_SHA1) {
                        Sha1Hasher().Update(item.data(), item.size()).Finish(digest.data());
                    } else if (opcode == OP_SHA256) {
                        Sha256Hasher().Update(item.data(), item.size()).Finish(digest.data());
                    } else if (opcode == OP_HASH160) {
                        Hash160Hasher().Write(item).Finish(digest);
                    } else {
                        Hash256Hasher().Write(item).Finish(digest);
                    }
                    item = std::move(digest);
                    break;
                }

                case OP_CODESEPARATOR:
                    code_begin = pc;
                    execdata.m_codeseparator_pos = op_pos;
                    break;

                case OP_CHECKSIG:
                case OP_CHECKSIGVERIFY: {
                    if (stack.size() < 2) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const StackItem& sig = StackAt(stack, 2);
                    const StackItem& pubkey = StackAt(stack, 1);
                    bool valid = false;
                    if (!EvaluateSignatureOp(sig, pubkey, code_begin, pend, execdata, flags,
                                             checker, sigversion, error, valid)) {
                        return false;
                    }
                    popstack(stack);
                    popstack(stack);
                    stack.push_back(valid ? TrueItem() : FalseItem());
                    if (opcode == OP_CHECKSIGVERIFY) {
                        if (!valid) return SetError(error, ScriptErrorCode::CHECKSIGVERIFY_FAILED);
                        popstack(stack);
                    }
                    break;
                }

                case OP_CHECKSIGADD: {
                    if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
                        return SetError(error, ScriptErrorCode::UNREADABLE_OPCODE);
                    }
                    if (stack.size() < 3) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    const StackItem& sig = StackAt(stack, 3);
                    const ScriptNumber n = number(StackAt(stack, 2));
                    const StackItem& pubkey = StackAt(stack, 1);
                    bool valid = false;
                    if (!EvaluateSignatureOp(sig, pubkey, code_begin, pend, execdata, flags,
                                             checker, sigversion, error, valid)) {
                        return false;
                    }
                    popstack(stack);
                    popstack(stack);
                    popstack(stack);
                    stack.push_back((n + (valid ? 1 : 0)).GetBytes());
                    break;
                }

                case OP_CHECKMULTISIG:
                case OP_CHECKMULTISIGVERIFY: {
                    if (sigversion == SigVersion::TAPSCRIPT) {
                        return SetError(error, ScriptErrorCode::MULTISIG_IN_TAPSCRIPT);
                    }
                    size_t i = 1;
                    if (stack.size() < i) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    int32_t keys_left = number(StackAt(stack, i)).GetInt32();
                    if (keys_left < 0 || keys_left > static_cast<int32_t>(MAX_MULTISIG_KEYS)) {
                        return SetError(error, ScriptErrorCode::BAD_KEY_COUNT);
                    }
                    op_count += keys_left;
                    if (op_count > MAX_NONPUSH_OPS) {
                        return SetError(error, ScriptErrorCode::TOO_MANY_OPS);
                    }
                    size_t key_depth = ++i;
                    // Elements still to be popped before the signatures start.
                    int32_t key_mark = keys_left + 2;
                    i += static_cast<size_t>(keys_left);
                    if (stack.size() < i) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    int32_t sigs_left = number(StackAt(stack, i)).GetInt32();
                    if (sigs_left < 0 || sigs_left > keys_left) {
                        return SetError(error, ScriptErrorCode::BAD_SIG_COUNT);
                    }
                    size_t sig_depth = ++i;
                    i += static_cast<size_t>(sigs_left);
                    if (stack.size() < i) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);

                    CScript script_code(code_begin, pend);
                    if (sigversion == SigVersion::BASE) {
                        int removed = 0;
                        for (int32_t k = 0; k < sigs_left; ++k) {
                            removed += DeleteAlignedOccurrences(
                                script_code, PushOf(StackAt(stack, sig_depth + k)));
                        }
                        if (removed > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPT_CODE)) {
                            return SetError(error, ScriptErrorCode::SIG_IN_SCRIPT_CODE);
                        }
                    }

                    bool success = true;
                    while (success && sigs_left > 0) {
                        const StackItem& sig = StackAt(stack, sig_depth);
                        const StackItem& pubkey = StackAt(stack, key_depth);
                        if (!CheckSignatureFlagsEncoding(sig, flags, error) ||
                            !CheckPubKeyFlagsEncoding(pubkey, flags, sigversion, error)) {
                            return false;
                        }
                        if (checker.EcdsaSignatureValid(sig, pubkey, script_code, sigversion)) {
                            ++sig_depth;
                            --sigs_left;
                        }
                        ++key_depth;
                        --keys_left;
                        // Keys are only walked forward: too few left means failure.
                        if (sigs_left > keys_left) success = false;
                    }

                    while (i-- > 1) {
                        if (!success && (flags & SCRIPT_VERIFY_NULL_ON_FAILURE) && key_mark == 0 &&
                            !StackAt(stack, 1).empty()) {
                            return SetError(error, ScriptErrorCode::NON_NULL_FAILED_SIG);
                        }
                        if (key_mark > 0) --key_mark;
                        popstack(stack);
                    }
                    if (stack.empty()) return SetError(error, ScriptErrorCode::STACK_UNDERFLOW);
                    if ((flags & SCRIPT_VERIFY_ZERO_DUMMY) && !StackAt(stack, 1).empty()) {
                        return SetError(error, ScriptErrorCode::NON_NULL_DUMMY);
                    }
                    popstack(stack);
                    stack.push_back(success ? TrueItem() : FalseItem());
                    if (opcode == OP_CHECKMULTISIGVERIFY) {
                        if (!success) {
                            return SetError(error, ScriptErrorCode::CHECKMULTISIGVERIFY_FAILED);
                        }
                        popstack(stack);
                    }
                    break;
                }

                default:
                    // OP_VERIF and OP_VERNOTIF land here even in a branch not taken.
                    return SetError(error, ScriptErrorCode::UNREADABLE_OPCODE);
            }
        }

        if (stack.size() + altstack.size() > MAX_STACK_ITEMS) {
            return SetError(error, ScriptErrorCode::STACK_TOO_LARGE);
        }
        ++op_pos;
    }

    if (!conditions.Empty()) return SetError(error, ScriptErrorCode::UNBALANCED_IF);
    return SetSuccess(error);
}

size_t SerializedStackSize(const std::vector<StackItem>& stack) {
    auto compact_size_len = [](uint64_t n) -> size_t {
        return n < 253 ? 1 : n <= 0xffff ? 3 : n <= 0xffffffff ? 5 : 9;
    };
    size_t total = compact_size_len(stack.size());
    for (const StackItem& item : stack) total += compact_size_len(item.size()) + item.size();
    return total;
}

uint256 TapleafHash(unsigned char leaf_version, const StackItem& script) {
    return Sha256Sink(TapLeafWriter)
        .U8(leaf_version)
        .SizedBytes(script.data(), script.size())
        .Single();
}

// The Merkle root that the control block's path leads to from the leaf.
uint256 TaprootMerkleRoot(const StackItem& control, const uint256& tapleaf_hash) {
    uint256 k = tapleaf_hash;
    const size_t path_len =
        (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    for (size_t i = 0; i < path_len; ++i) {
        const unsigned char* node =
            control.data() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i;
        Sha256Sink branch(TapBranchWriter);
        if (std::memcmp(k.data(), node, 32) < 0) {
            branch.Hash(k).Bytes(node, 32);
        } else {
            branch.Bytes(node, 32).Hash(k);
        }
        k = branch.Single();
    }
    return k;
}

bool VerifyTaprootCommitment(const StackItem& control, const std::vector<unsigned char>& program,
                             const uint256& tapleaf_hash) {
    assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE && program.size() == 32);
    const std::span<const unsigned char> internal(control.data() + 1, 32);
    const uint256 root = TaprootMerkleRoot(control, tapleaf_hash);
    const uint256 tweak = Sha256Sink(TapTweakWriter).Bytes(internal.data(), 32).Hash(root).Single();
    const XOnlyKey output_key{std::span<const unsigned char>(program)};
    const XOnlyKey internal_key{internal};
    return output_key.CheckTapTweak(internal_key, tweak, control[0] & 1);
}

}  // namespace

void popstack(ScriptStack& stack) {
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

bool CheckSignatureFlagsEncoding(const std::vector<unsigned char>& sig, uint32_t flags,
                                 ScriptErrorCode* error) {
    if (sig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_DER_SIGNATURES |
                  SCRIPT_VERIFY_LOW_S_VALUES)) &&
        !IsValidDerSignatureEncoding(sig)) {
        return SetError(error, ScriptErrorCode::BAD_DER);
    }
    if (flags & SCRIPT_VERIFY_LOW_S_VALUES) {
        if (!IsLowSSignature(std::span<const unsigned char>(sig).first(sig.size() - 1))) {
            return SetError(error, ScriptErrorCode::HIGH_S);
        }
    }
    if (flags & SCRIPT_VERIFY_STRICT_ENCODING) {
        const unsigned char base_type = sig.back() & ~0x80;
        if (base_type < 1 || base_type > 3) return SetError(error, ScriptErrorCode::BAD_HASH_TYPE);
    }
    return true;
}

bool CheckPubKeyFlagsEncoding(const std::vector<unsigned char>& pubkey, uint32_t flags,
                              SigVersion sigversion, ScriptErrorCode* error) {
    if ((flags & SCRIPT_VERIFY_STRICT_ENCODING) && !IsCompressedOrUncompressedKey(pubkey)) {
        return SetError(error, ScriptErrorCode::BAD_KEY_FORMAT);
    }
    if ((flags & SCRIPT_VERIFY_COMPRESSED_WITNESS_KEYS) && sigversion == SigVersion::WITNESS_V0 &&
        !IsCompressedKey(pubkey)) {
        return SetError(error, ScriptErrorCode::WITNESS_UNCOMPRESSED_KEY);
    }
    return true;
}

int DeleteAlignedOccurrences(CScript& script, const CScript& pattern) {
    if (pattern.empty()) return 0;
    int count = 0;
    CScript result;
    CScript::const_iterator pc = script.begin();
    CScript::const_iterator copied = pc;
    const CScript::const_iterator end = script.end();
    const size_t len = pattern.size();
    opcodetype opcode;
    do {
        result.insert(result.end(), copied, pc);
        while (static_cast<size_t>(end - pc) >= len &&
               std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += len;
            ++count;
        }
        copied = pc;
    } while (ReadScriptOp(pc, end, opcode, nullptr));
    if (count > 0) {
        result.insert(result.end(), copied, end);
        script = std::move(result);
    }
    return count;
}

bool EvaluateSignatureOp(const std::vector<unsigned char>& sig,
                         const std::vector<unsigned char>& pubkey,
                         CScript::const_iterator code_begin, CScript::const_iterator code_end,
                         ScriptExecData& execdata, uint32_t flags,
                         const BaseSignatureChecker& checker, SigVersion sigversion,
                         ScriptErrorCode* error, bool& sig_valid) {
    switch (sigversion) {
        case SigVersion::BASE:
        case SigVersion::WITNESS_V0: {
            CScript script_code(code_begin, code_end);
            if (sigversion == SigVersion::BASE) {
                const int removed = DeleteAlignedOccurrences(script_code, PushOf(sig));
                if (removed > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPT_CODE)) {
                    return SetError(error, ScriptErrorCode::SIG_IN_SCRIPT_CODE);
                }
            }
            if (!CheckSignatureFlagsEncoding(sig, flags, error) ||
                !CheckPubKeyFlagsEncoding(pubkey, flags, sigversion, error)) {
                return false;
            }
            sig_valid = checker.EcdsaSignatureValid(sig, pubkey, script_code, sigversion);
            if (!sig_valid && (flags & SCRIPT_VERIFY_NULL_ON_FAILURE) && !sig.empty()) {
                return SetError(error, ScriptErrorCode::NON_NULL_FAILED_SIG);
            }
            return true;
        }
        case SigVersion::TAPSCRIPT: {
            sig_valid = !sig.empty();
            if (sig_valid) {
                assert(execdata.m_validation_weight_left_init);
                execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
                if (execdata.m_validation_weight_left < 0) {
                    return SetError(error, ScriptErrorCode::SIGOP_BUDGET_EXCEEDED);
                }
            }
            if (pubkey.empty()) return SetError(error, ScriptErrorCode::BAD_KEY_FORMAT);
            if (pubkey.size() == 32) {
                if (sig_valid &&
                    !checker.SchnorrSignatureValid(sig, pubkey, sigversion, execdata, error)) {
                    return false;
                }
            } else if (flags & SCRIPT_VERIFY_RESERVED_KEY_TYPES) {
                return SetError(error, ScriptErrorCode::RESERVED_KEY_TYPE);
            }
            return true;
        }
        case SigVersion::TAPROOT:
            break;
    }
    assert(false);
    return false;
}

bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags,
                    const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptExecData& execdata, ScriptErrorCode* error) {
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 ||
           sigversion == SigVersion::TAPSCRIPT);
    SetError(error, ScriptErrorCode::UNKNOWN);
    if ((sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) &&
        script.size() > MAX_SCRIPT_BYTES) {
        return SetError(error, ScriptErrorCode::SCRIPT_TOO_LARGE);
    }
    execdata.m_codeseparator_pos = 0xFFFFFFFFU;
    execdata.m_codeseparator_pos_init = true;
    try {
        return Evaluate(stack, script, flags, checker, sigversion, execdata, error);
    } catch (...) {
        return SetError(error, ScriptErrorCode::UNKNOWN);
    }
}

bool EvaluateScript(ScriptStack& stack, const CScript& script, uint32_t flags,
                    const BaseSignatureChecker& checker, SigVersion sigversion,
                    ScriptErrorCode* error) {
    ScriptExecData execdata;
    return EvaluateScript(stack, script, flags, checker, sigversion, execdata, error);
}

bool RunWitnessScript(std::span<const StackItem> stack_items, const CScript& script, uint32_t flags,
                      SigVersion sigversion, const BaseSignatureChecker& checker,
                      ScriptExecData& execdata, ScriptErrorCode* error) {
    ScriptStack stack(stack_items.begin(), stack_items.end());

    if (sigversion == SigVersion::TAPSCRIPT) {
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        while (pc < script.end()) {
            if (!ReadScriptOp(pc, script.end(), opcode, nullptr)) {
                return SetError(error, ScriptErrorCode::UNREADABLE_OPCODE);
            }
            if (IsSuccessOpcode(opcode)) {
                if (flags & SCRIPT_VERIFY_RESERVED_SUCCESS_OPCODES) {
                    return SetError(error, ScriptErrorCode::RESERVED_SUCCESS_OPCODE);
                }
                return SetSuccess(error);
            }
        }
        if (stack.size() > MAX_STACK_ITEMS)
            return SetError(error, ScriptErrorCode::STACK_TOO_LARGE);
    }

    for (const StackItem& item : stack) {
        if (item.size() > MAX_PUSH_BYTES) return SetError(error, ScriptErrorCode::PUSH_TOO_LARGE);
    }

    if (!EvaluateScript(stack, script, flags, checker, sigversion, execdata, error)) return false;

    // A witness script leaves exactly one element, whatever the flags.
    if (stack.size() != 1) return SetError(error, ScriptErrorCode::UNCLEAN_STACK);
    if (!StackItemToBool(stack.back())) return SetError(error, ScriptErrorCode::FALSE_RESULT);
    return SetSuccess(error);
}

bool RunWitnessProgram(const CScriptWitness& witness, int version,
                       const std::vector<unsigned char>& program, uint32_t flags,
                       const BaseSignatureChecker& checker, ScriptErrorCode* error, bool is_p2sh) {
    std::span<const StackItem> stack(witness.stack);
    ScriptExecData execdata;

    if (version == 0) {
        if (program.size() == 32) {
            if (stack.empty()) return SetError(error, ScriptErrorCode::WITNESS_EMPTY);
            const StackItem& script_bytes = stack.back();
            const CScript exec_script(script_bytes.begin(), script_bytes.end());
            const uint256 hash = Sha256Of(script_bytes.data(), script_bytes.size());
            if (std::memcmp(hash.data(), program.data(), 32) != 0) {
                return SetError(error, ScriptErrorCode::WITNESS_MISMATCH);
            }
            return RunWitnessScript(stack.first(stack.size() - 1), exec_script, flags,
                                    SigVersion::WITNESS_V0, checker, execdata, error);
        }
        if (program.size() == 20) {
            if (stack.size() != 2) return SetError(error, ScriptErrorCode::WITNESS_MISMATCH);
            CScript exec_script;
            exec_script << OP_DUP << OP_HASH160;
            exec_script.PushBytes(program);
            exec_script << OP_EQUALVERIFY << OP_CHECKSIG;
            return RunWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker,
                                    execdata, error);
        }
        return SetError(error, ScriptErrorCode::WITNESS_BAD_LENGTH);
    }

    if (version == 1 && program.size() == 32 && !is_p2sh) {
        if (!(flags & SCRIPT_VERIFY_TAPROOT_RULES)) return SetSuccess(error);
        if (stack.empty()) return SetError(error, ScriptErrorCode::WITNESS_EMPTY);
        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
            const StackItem& annex = stack.back();
            execdata.m_annex_sha256 = Sha256Sink().SizedBytes(annex.data(), annex.size()).Single();
            execdata.m_annex_seen = true;
            stack = stack.first(stack.size() - 1);
        } else {
            execdata.m_annex_seen = false;
        }
        execdata.m_annex_init = true;

        if (stack.size() == 1) {
            if (!checker.SchnorrSignatureValid(stack.front(), program, SigVersion::TAPROOT,
                                               execdata, error)) {
                return false;
            }
            return SetSuccess(error);
        }

        const StackItem& control = stack.back();
        const StackItem& leaf_script = stack[stack.size() - 2];
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE ||
            control.size() > TAPROOT_CONTROL_MAX_SIZE ||
            (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
            return SetError(error, ScriptErrorCode::CONTROL_BLOCK_SIZE);
        }
        const unsigned char leaf_version = control[0] & TAPROOT_LEAF_MASK;
        execdata.m_tapleaf_hash = TapleafHash(leaf_version, leaf_script);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return SetError(error, ScriptErrorCode::WITNESS_MISMATCH);
        }
        execdata.m_tapleaf_hash_init = true;
        if (leaf_version == TAPROOT_LEAF_TAPSCRIPT) {
            execdata.m_validation_weight_left =
                static_cast<int64_t>(SerializedStackSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
            execdata.m_validation_weight_left_init = true;
            const CScript exec_script(leaf_script.begin(), leaf_script.end());
            return RunWitnessScript(stack.first(stack.size() - 2), exec_script, flags,
                                    SigVersion::TAPSCRIPT, checker, execdata, error);
        }
        if (flags & SCRIPT_VERIFY_RESERVED_LEAF_VERSIONS) {
            return SetError(error, ScriptErrorCode::RESERVED_LEAF_VERSION);
        }
        return SetSuccess(error);
    }

    if (flags & SCRIPT_VERIFY_RESERVED_WITNESS_VERSIONS) {
        return SetError(error, ScriptErrorCode::RESERVED_WITNESS_VERSION);
    }
    // Left for future rules; the caller reports success.
    return true;
}

bool VerifyInputScript(const CScript& script_sig, const CScript& script_pubkey,
                       const CScriptWitness* witness, uint32_t flags,
                       const BaseSignatureChecker& checker, ScriptErrorCode* error) {
    if (!witness) witness = &EmptyWitness();
    bool had_witness = false;

    SetError(error, ScriptErrorCode::UNKNOWN);

    if ((flags & SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG) && !script_sig.IsPushOnlyForm()) {
        return SetError(error, ScriptErrorCode::NON_PUSH_SCRIPTSIG);
    }

    ScriptStack stack;
    ScriptStack stack_copy;
    if (!EvaluateScript(stack, script_sig, flags, checker, SigVersion::BASE, error)) return false;
    if (flags & SCRIPT_VERIFY_P2SH) stack_copy = stack;
    if (!EvaluateScript(stack, script_pubkey, flags, checker, SigVersion::BASE, error))
        return false;
    if (stack.empty() || !StackItemToBool(stack.back())) {
        return SetError(error, ScriptErrorCode::FALSE_RESULT);
    }

    int witness_version = 0;
    std::vector<unsigned char> witness_program;
    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (script_pubkey.GetWitnessProgram(witness_version, witness_program)) {
            had_witness = true;
            if (!script_sig.empty())
                return SetError(error, ScriptErrorCode::WITNESS_WITH_SCRIPTSIG);
            if (!RunWitnessProgram(*witness, witness_version, witness_program, flags, checker,
                                   error, /*is_p2sh=*/false)) {
                return false;
            }
            // The witness program ran in its own stack; keep the clean-stack rule simple.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && script_pubkey.IsScriptHashForm()) {
        if (!script_sig.IsPushOnlyForm())
            return SetError(error, ScriptErrorCode::NON_PUSH_SCRIPTSIG);
        std::swap(stack, stack_copy);
        // The output script succeeded on this stack, so it cannot be empty.
        assert(!stack.empty());
        const StackItem redeem_bytes = stack.back();
        const CScript redeem_script(redeem_bytes.begin(), redeem_bytes.end());
        popstack(stack);
        if (!EvaluateScript(stack, redeem_script, flags, checker, SigVersion::BASE, error)) {
            return false;
        }
        if (stack.empty() || !StackItemToBool(stack.back())) {
            return SetError(error, ScriptErrorCode::FALSE_RESULT);
        }
        if ((flags & SCRIPT_VERIFY_WITNESS) &&
            redeem_script.GetWitnessProgram(witness_version, witness_program)) {
            had_witness = true;
            if (script_sig != PushOf(redeem_bytes)) {
                return SetError(error, ScriptErrorCode::WITNESS_P2SH_SCRIPTSIG);
            }
            if (!RunWitnessProgram(*witness, witness_version, witness_program, flags, checker,
                                   error, /*is_p2sh=*/true)) {
                return false;
            }
            stack.resize(1);
        }
    }

    if (flags & SCRIPT_VERIFY_CLEAN_STACK) {
        // Without P2SH or the witness rules the clean-stack rule would refuse spends they allow.
        assert((flags & SCRIPT_VERIFY_P2SH) && (flags & SCRIPT_VERIFY_WITNESS));
        if (stack.size() != 1) return SetError(error, ScriptErrorCode::UNCLEAN_STACK);
    }
    if (flags & SCRIPT_VERIFY_WITNESS) {
        assert(flags & SCRIPT_VERIFY_P2SH);
        if (!had_witness && !witness->stack.empty()) {
            return SetError(error, ScriptErrorCode::UNEXPECTED_WITNESS);
        }
    }
    return SetSuccess(error);
}

unsigned int CScript::CountSigOps(bool accurate) const {
    unsigned int count = 0;
    const_iterator pc = begin();
    opcodetype last_opcode = OP_INVALIDOPCODE;
    opcodetype opcode;
    while (pc < end()) {
        if (!ReadScriptOp(pc, end(), opcode, nullptr)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            ++count;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            if (accurate && last_opcode >= OP_1 && last_opcode <= OP_16) {
                count += last_opcode - (OP_1 - 1);
            } else {
                count += MAX_PUBKEYS_PER_MULTISIG_COUNT;
            }
        }
        last_opcode = opcode;
    }
    return count;
}

unsigned int CScript::CountP2shSigOps(const CScript& script_sig) const {
    if (!IsScriptHashForm()) return CountSigOps(true);
    // The redeem script is the last push of a push-only script signature.
    const_iterator pc = script_sig.begin();
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < script_sig.end()) {
        if (!ReadScriptOp(pc, script_sig.end(), opcode, &data)) return 0;
        if (opcode > OP_16) return 0;
    }
    return CScript(data.begin(), data.end()).CountSigOps(true);
}

size_t WitnessProgramSigOpCount(int version, const std::vector<unsigned char>& program,
                                const CScriptWitness& witness) {
    if (version != 0) return 0;
    if (program.size() == 20) return 1;
    if (program.size() == 32 && !witness.stack.empty()) {
        const StackItem& script_bytes = witness.stack.back();
        return CScript(script_bytes.begin(), script_bytes.end()).CountSigOps(true);
    }
    return 0;
}

size_t InputWitnessSigOpCount(const CScript& script_sig, const CScript& script_pubkey,
                              const CScriptWitness* witness, uint32_t flags) {
    if (!(flags & SCRIPT_VERIFY_WITNESS)) return 0;
    assert(flags & SCRIPT_VERIFY_P2SH);
    if (!witness) witness = &EmptyWitness();

    int version;
    std::vector<unsigned char> program;
    if (script_pubkey.GetWitnessProgram(version, program)) {
        return WitnessProgramSigOpCount(version, program, *witness);
    }
    if (script_pubkey.IsScriptHashForm() && script_sig.IsPushOnlyForm()) {
        CScript::const_iterator pc = script_sig.begin();
        std::vector<unsigned char> data;
        opcodetype opcode;
        while (pc < script_sig.end()) ReadScriptOp(pc, script_sig.end(), opcode, &data);
        const CScript redeem(data.begin(), data.end());
        if (redeem.GetWitnessProgram(version, program)) {
            return WitnessProgramSigOpCount(version, program, *witness);
        }
    }
    return 0;
}

// Signature hashes.

namespace {

constexpr int SIGHASH_ALL = 1;
constexpr int SIGHASH_NONE = 2;
constexpr int SIGHASH_SINGLE = 3;
constexpr int SIGHASH_ANYONECANPAY = 0x80;
constexpr int SIGHASH_DEFAULT = 0;

// The script code of the signed input, less its OP_CODESEPARATORs.
void WriteScriptCodeWithoutSeparators(Sha256Sink& sink, const CScript& script_code) {
    CScript::const_iterator it = script_code.begin();
    const CScript::const_iterator end = script_code.end();
    opcodetype opcode;
    size_t separators = 0;
    while (ReadScriptOp(it, end, opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) ++separators;
    }
    sink.CompactSize(script_code.size() - separators);
    it = script_code.begin();
    CScript::const_iterator stretch = it;
    while (ReadScriptOp(it, end, opcode, nullptr)) {
        if (opcode == OP_CODESEPARATOR) {
            sink.Bytes(stretch, static_cast<size_t>(it - stretch - 1));
            stretch = it;
        }
    }
    if (stretch != end) sink.Bytes(stretch, static_cast<size_t>(it - stretch));
}

template <class T>
uint256 LegacySignatureHash(const CScript& script_code, const T& tx_to, uint32_t n_in,
                            int32_t hash_type) {
    const int base_type = hash_type & 0x1f;
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    const bool hash_single = base_type == SIGHASH_SINGLE;
    const bool hash_none = base_type == SIGHASH_NONE;

    if (hash_single && n_in >= tx_to.vout.size()) {
        // No matching output: the digest is the number 1, hashed from nothing.
        uint256 one;
        one.data()[0] = 1;
        return one;
    }

    Sha256Sink sink;
    sink.LE32(static_cast<uint32_t>(tx_to.nVersion));
    const size_t n_inputs = anyone_can_pay ? 1 : tx_to.vin.size();
    sink.CompactSize(n_inputs);
    for (size_t k = 0; k < n_inputs; ++k) {
        const size_t idx = anyone_can_pay ? n_in : k;
        const CTxIn& in = tx_to.vin[idx];
        sink.OutPoint(in.prevout);
        if (idx == n_in) {
            WriteScriptCodeWithoutSeparators(sink, script_code);
        } else {
            sink.CompactSize(0);
        }
        if (idx != n_in && (hash_single || hash_none)) {
            sink.LE32(0);
        } else {
            sink.LE32(in.nSequence);
        }
    }
    const size_t n_outputs = hash_none ? 0 : hash_single ? n_in + 1 : tx_to.vout.size();
    sink.CompactSize(n_outputs);
    for (size_t k = 0; k < n_outputs; ++k) {
        if (hash_single && k != n_in) {
            sink.LE64(static_cast<uint64_t>(int64_t{-1})).CompactSize(0);
        } else {
            sink.Output(tx_to.vout[k]);
        }
    }
    sink.LE32(tx_to.nLockTime);
    sink.LE32(static_cast<uint32_t>(hash_type));
    return sink.Double();
}

template <class T>
uint256 WitnessV0SignatureHash(const CScript& script_code, const T& tx_to, uint32_t n_in,
                               int32_t hash_type, CAmount amount, const TxSighashCache* cache) {
    const int base_type = hash_type & 0x1f;
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;
    const bool cached = cache && cache->m_bip143_ready;

    uint256 prevouts;
    uint256 sequences;
    uint256 outputs;
    if (!anyone_can_pay) {
        prevouts = cached ? cache->m_bip143_prevouts : Sha256Of32(HashTxPrevouts(tx_to));
    }
    if (!anyone_can_pay && base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
        sequences = cached ? cache->m_bip143_sequences : Sha256Of32(HashTxSequences(tx_to));
    }
    if (base_type != SIGHASH_SINGLE && base_type != SIGHASH_NONE) {
        outputs = cached ? cache->m_bip143_outputs : Sha256Of32(HashTxOutputs(tx_to));
    } else if (base_type == SIGHASH_SINGLE && n_in < tx_to.vout.size()) {
        outputs = Sha256Sink().Output(tx_to.vout[n_in]).Double();
    }

    const CTxIn& in = tx_to.vin[n_in];
    Sha256Sink sink;
    sink.LE32(static_cast<uint32_t>(tx_to.nVersion))
        .Hash(prevouts)
        .Hash(sequences)
        .OutPoint(in.prevout)
        .Script(script_code)
        .LE64(static_cast<uint64_t>(amount))
        .LE32(in.nSequence)
        .Hash(outputs)
        .LE32(tx_to.nLockTime)
        .LE32(static_cast<uint32_t>(hash_type));
    return sink.Double();
}

}  // namespace

template <class T>
uint256 HashTxPrevouts(const T& tx_to) {
    Sha256Sink sink;
    for (const CTxIn& in : tx_to.vin) sink.OutPoint(in.prevout);
    return sink.Single();
}

template <class T>
uint256 HashTxSequences(const T& tx_to) {
    Sha256Sink sink;
    for (const CTxIn& in : tx_to.vin) sink.LE32(in.nSequence);
    return sink.Single();
}

template <class T>
uint256 HashTxOutputs(const T& tx_to) {
    Sha256Sink sink;
    for (const CTxOut& out : tx_to.vout) sink.Output(out);
    return sink.Single();
}

uint256 HashSpentAmounts(const std::vector<CTxOut>& outputs) {
    Sha256Sink sink;
    for (const CTxOut& out : outputs) sink.LE64(static_cast<uint64_t>(out.nValue));
    return sink.Single();
}

uint256 HashSpentScripts(const std::vector<CTxOut>& outputs) {
    Sha256Sink sink;
    for (const CTxOut& out : outputs) sink.Script(out.scriptPubKey);
    return sink.Single();
}

template <class T>
void TxSighashCache::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs) {
    assert(!m_spent_outputs_ready);
    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    bool uses_bip143 = false;
    bool uses_taproot = false;
    for (size_t i = 0; i < txTo.vin.size() && !(uses_bip143 && uses_taproot); ++i) {
        if (txTo.vin[i].witness.stack.empty()) continue;
        const CScript& spent = m_spent_outputs_ready ? m_spent_outputs[i].scriptPubKey : CScript();
        if (m_spent_outputs_ready && spent.size() == 34 && spent[0] == OP_1) {
            uses_taproot = true;
        } else {
            uses_bip143 = true;
        }
    }

    if (uses_bip143 || uses_taproot) {
        m_prevouts_sha = HashTxPrevouts(txTo);
        m_sequences_sha = HashTxSequences(txTo);
        m_outputs_sha = HashTxOutputs(txTo);
    }
    if (uses_bip143) {
        m_bip143_prevouts = Sha256Of32(m_prevouts_sha);
        m_bip143_sequences = Sha256Of32(m_sequences_sha);
        m_bip143_outputs = Sha256Of32(m_outputs_sha);
        m_bip143_ready = true;
    }
    if (uses_taproot) {
        m_spent_amounts_sha = HashSpentAmounts(m_spent_outputs);
        m_spent_scripts_sha = HashSpentScripts(m_spent_outputs);
        m_bip341_taproot_ready = true;
    }
}

template <class T>
uint256 ComputeSignatureHash(const CScript& script_code, const T& txTo, uint32_t nIn,
                             int32_t hash_type, CAmount amount, SigVersion sigversion,
                             const TxSighashCache* cache) {
    assert(nIn < txTo.vin.size());
    if (sigversion == SigVersion::WITNESS_V0) {
        return WitnessV0SignatureHash(script_code, txTo, nIn, hash_type, amount, cache);
    }
    return LegacySignatureHash(script_code, txTo, nIn, hash_type);
}

template <class T>
bool ComputeSchnorrSignatureHash(uint256& digest_out, const ScriptExecData& execdata,
                                 const T& tx_to, uint32_t in_pos, uint8_t hash_type,
                                 SigVersion sigversion, const TxSighashCache& cache) {
    uint8_t ext_flag;
    if (sigversion == SigVersion::TAPROOT) {
        ext_flag = 0;
    } else if (sigversion == SigVersion::TAPSCRIPT) {
        ext_flag = 1;
    } else {
        assert(false);
        return false;
    }
    assert(in_pos < tx_to.vin.size());
    assert(cache.m_bip341_taproot_ready && cache.m_spent_outputs_ready);

    Sha256Sink sink(TapSighashWriter);
    sink.U8(0);  // epoch

    const bool defined = hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83);
    if (!defined) return false;
    const int output_type = hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : (hash_type & 3);
    const bool anyone_can_pay = (hash_type & SIGHASH_ANYONECANPAY) != 0;

    sink.U8(hash_type).LE32(static_cast<uint32_t>(tx_to.nVersion)).LE32(tx_to.nLockTime);
    if (!anyone_can_pay) {
        sink.Hash(cache.m_prevouts_sha)
            .Hash(cache.m_spent_amounts_sha)
            .Hash(cache.m_spent_scripts_sha)
            .Hash(cache.m_sequences_sha);
    }
    if (output_type == SIGHASH_ALL) sink.Hash(cache.m_outputs_sha);

    assert(execdata.m_annex_init);
    const bool have_annex = execdata.m_annex_seen;
    sink.U8(static_cast<uint8_t>(2 * ext_flag + (have_annex ? 1 : 0)));
    if (anyone_can_pay) {
        sink.OutPoint(tx_to.vin[in_pos].prevout)
            .Output(cache.m_spent_outputs[in_pos])
            .LE32(tx_to.vin[in_pos].nSequence);
    } else {
        sink.LE32(in_pos);
    }
    if (have_annex) sink.Hash(execdata.m_annex_sha256);

    if (output_type == SIGHASH_SINGLE) {
        if (in_pos >= tx_to.vout.size()) return false;
        sink.Hash(Sha256Sink().Output(tx_to.vout[in_pos]).Single());
    }

    if (sigversion == SigVersion::TAPSCRIPT) {
        assert(execdata.m_tapleaf_hash_init);
        assert(execdata.m_codeseparator_pos_init);
        sink.Hash(execdata.m_tapleaf_hash).U8(0).LE32(execdata.m_codeseparator_pos);
    }

    digest_out = sink.Single();
    return true;
}

// The two transaction kinds share one implementation.
template uint256 HashTxPrevouts(const CTransaction&);
template uint256 HashTxPrevouts(const CMutableTransaction&);
template uint256 HashTxSequences(const CTransaction&);
template uint256 HashTxSequences(const CMutableTransaction&);
template uint256 HashTxOutputs(const CTransaction&);
template uint256 HashTxOutputs(const CMutableTransaction&);
template void TxSighashCache::Init(const CTransaction&, std::vector<CTxOut>&&);
template void TxSighashCache::Init(const CMutableTransaction&, std::vector<CTxOut>&&);
template uint256 ComputeSignatureHash(const CScript&, const CTransaction&, uint32_t, int32_t,
                                      CAmount, SigVersion, const TxSighashCache*);
template uint256 ComputeSignatureHash(const CScript&, const CMutableTransaction&, uint32_t, int32_t,
                                      CAmount, SigVersion, const TxSighashCache*);
template bool ComputeSchnorrSignatureHash(uint256&, const ScriptExecData&, const CTransaction&,
                                          uint32_t, uint8_t, SigVersion, const TxSighashCache&);
template bool ComputeSchnorrSignatureHash(uint256&, const ScriptExecData&,
                                          const CMutableTransaction&, uint32_t, uint8_t, SigVersion,
                                          const TxSighashCache&);
