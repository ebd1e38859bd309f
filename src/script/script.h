// The script value and its vocabulary: opcodes and their names, reading a
// script one operation at a time, appending pushes, numbers and opcodes, the
// stack-number encoding (ScriptNumber), the truth value of a stack element,
// the output-script forms recognised by shape, and the witness stack type.
//
// Ownership: CScript owns its bytes; up to 28 bytes live inside the object,
// longer scripts in one heap block (see prevector.h). Copies are deep.
//
// Errors: reading an operation reports false; ScriptNumber throws
// scriptnum_error; appending an opcode above 255 throws std::runtime_error.
// Nothing else here fails except by running out of memory, which stops the
// program.
//
// Thread safety: pure value operations; distinct objects may be used from
// any number of threads at once.
#ifndef TARNVALE_SCRIPT_SCRIPT_H
#define TARNVALE_SCRIPT_SCRIPT_H

#include <mw/models/crypto/BigInteger.h>
#include <prevector.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Largest element a push may create or a witness stack may carry into a script.
static constexpr unsigned int MAX_PUSH_BYTES = 520;
// Largest legacy or witness version 0 script that may be executed.
static constexpr unsigned int MAX_SCRIPT_BYTES = 10000;
// Most opcodes above OP_16 in one legacy or witness version 0 script.
static constexpr int MAX_NONPUSH_OPS = 201;
// Most elements on the main and alternate stacks together.
static constexpr unsigned int MAX_STACK_ITEMS = 1000;
// Most public keys of one OP_CHECKMULTISIG.
static constexpr int MAX_MULTISIG_KEYS = 20;

// Fixed underlying type so that any int can be tested against 255 without
// undefined behaviour (operator<< refuses larger values).
enum opcodetype : unsigned int {
    // pushes
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    OP_INVALIDOPCODE = 0xff,
};

// "0", "-1", "1".."16", the "OP_" name of a defined opcode, "OP_UNKNOWN" for
// the direct pushes 0x01-0x4b and the undefined values.
std::string OpcodeName(opcodetype opcode);

// The BIP 342 success opcodes (0x50, 0x62, 0x7e-0x81, 0x83-0x86, 0x89-0x8a,
// 0x8d-0x8e, 0x95-0x99, 0xbb-0xfe).
bool IsSuccessOpcode(opcodetype opcode);

class scriptnum_error : public std::runtime_error {
public:
    explicit scriptnum_error(const std::string& what) : std::runtime_error(what) {}
};

// A stack number: little-endian sign-magnitude, the sign in bit 7 of the last
// byte, zero as the empty element. Arithmetic must stay within int64 and
// negation must not meet INT64_MIN; operands decoded from at most 5 bytes
// cannot get there, and a violation stops the program.
class ScriptNumber {
public:
    explicit ScriptNumber(int64_t value) : m_value(value) {}

    // Decodes a stack element. Throws scriptnum_error "script number
    // overflow" when it is longer than max_size, and "non-minimally encoded
    // script number" when require_minimal is set and it has a superfluous
    // last byte.
    ScriptNumber(const std::vector<unsigned char>& element, bool require_minimal,
                 size_t max_size = DEFAULT_MAX_SIZE);

    static constexpr size_t DEFAULT_MAX_SIZE = 4;

    static std::vector<unsigned char> Serialize(int64_t value);

    std::vector<unsigned char> GetBytes() const { return Serialize(m_value); }
    int64_t GetInt64() const { return m_value; }
    // Clamped to the int32 range.
    int32_t GetInt32() const;

    ScriptNumber operator+(int64_t rhs) const;
    ScriptNumber operator-(int64_t rhs) const;
    ScriptNumber operator+(const ScriptNumber& rhs) const { return *this + rhs.m_value; }
    ScriptNumber operator-(const ScriptNumber& rhs) const { return *this - rhs.m_value; }
    ScriptNumber& operator+=(int64_t rhs) { return *this = *this + rhs; }
    ScriptNumber& operator-=(int64_t rhs) { return *this = *this - rhs; }
    ScriptNumber& operator+=(const ScriptNumber& rhs) { return *this = *this + rhs; }
    ScriptNumber& operator-=(const ScriptNumber& rhs) { return *this = *this - rhs; }
    ScriptNumber operator&(int64_t rhs) const { return ScriptNumber(m_value & rhs); }
    ScriptNumber operator&(const ScriptNumber& rhs) const { return *this & rhs.m_value; }
    ScriptNumber operator-() const;

    friend bool operator==(const ScriptNumber& a, const ScriptNumber& b) = default;
    friend auto operator<=>(const ScriptNumber& a, const ScriptNumber& b) = default;
    friend bool operator==(const ScriptNumber& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const ScriptNumber& a, int64_t b) { return a.m_value <=> b; }

private:
    int64_t m_value;
};

// True when some byte is non-zero, except a negative zero (the only non-zero
// byte is a last byte of exactly 0x80).
bool StackItemToBool(const std::vector<unsigned char>& element);

using ScriptBase = prevector<28, unsigned char, uint32_t, int32_t>;

class CScript : public ScriptBase {
public:
    CScript() = default;
    template <typename InputIt>
    requires(!std::is_integral_v<InputIt>) CScript(InputIt first, InputIt last)
        : ScriptBase(first, last) {}

    static CScript FromBytes(std::span<const unsigned char> bytes) {
        return CScript(bytes.begin(), bytes.end());
    }

    // Appends the shortest push that carries the bytes: a length byte for
    // 0-75 bytes, else OP_PUSHDATA1/2/4 with a 1/2/4-byte little-endian length.
    CScript& PushBytes(std::span<const unsigned char> bytes);
    // 0 as OP_0, -1 and 1..16 as their single opcodes, anything else as a
    // push of its ScriptNumber encoding.
    CScript& PushInt64(int64_t value);
    // Throws std::runtime_error "CScript::operator<<(): invalid opcode" above 255.
    CScript& operator<<(opcodetype opcode);
    CScript& AppendOpcode(opcodetype opcode) { return *this << opcode; }
    CScript& operator<<(const ScriptNumber& number) { return PushBytes(number.GetBytes()); }

    // Inserts bytes before pos (pos must lie in this script).
    void InsertRange(const_iterator pos, std::span<const unsigned char> bytes) {
        insert(pos, bytes.begin(), bytes.end());
    }

    bool Equals(const CScript& other) const { return *this == other; }
    bool LessThan(const CScript& other) const { return *this < other; }

    // a9 14 <20 bytes> 87
    bool IsScriptHashForm() const;
    // 00 20 <32 bytes>
    bool IsWitnessScriptHashForm() const;
    // 4 to 42 bytes: a version byte (00 or 51..60), then one push of the
    // remaining 2 to 40 bytes. Out-parameters are written only on true.
    bool GetWitnessProgram(int& version, std::vector<unsigned char>& program) const;
    // Witness version 9 with a 32-byte program: the kernel id of the peg-in.
    bool IsPegInScript(BigInt<32>* kernel_id = nullptr) const;
    // Witness version 8 with a 32-byte program: the committed extension header hash.
    bool IsHogExAddressScript(BigInt<32>* hash = nullptr) const;
    // Every remaining operation reads and is at most OP_16.
    bool IsPushOnlyFrom(const_iterator pc) const;
    bool IsPushOnlyForm() const { return IsPushOnlyFrom(begin()); }
    // Every operation reads, no opcode above OP_NOP10, no push above 520 bytes.
    bool HasOnlyValidOps() const;

    // Signature operations, counted without running the script (defined
    // with the interpreter). Accurate counting charges a multisig check the
    // key count of a preceding OP_1..OP_16 instead of 20.
    unsigned int CountSigOps(bool accurate) const;
    // Called on the output script being spent: counts the redeem script
    // that script_sig pushes last when this is a script-hash output.
    unsigned int CountP2shSigOps(const CScript& script_sig) const;
};

// Reads the operation at pc and moves pc past it. The pushed bytes replace
// *data when data is given. On false (end of script, or a push whose length
// field or body runs past end) opcode is OP_INVALIDOPCODE and pc may have
// moved past the opcode byte or the length field.
bool ReadScriptOp(CScript::const_iterator& pc, CScript::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data);

// The witness of one input: stack items in order, the last is the top.
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull() {
        stack.clear();
        stack.shrink_to_fit();
    }
    // "CScriptWitness(" items as lower-case hex separated by ", " ")".
    std::string ToString() const;
};

#endif  // TARNVALE_SCRIPT_SCRIPT_H
