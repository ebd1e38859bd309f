/*
 * Builds, reads and classifies script byte strings, and converts stack elements to and from
 * numbers and truth values. ReadScriptOp is the decoder: IsPushOnlyFrom and HasOnlyValidOps loop
 * over it until the iterator reaches the end, while the output-form tests look at fixed byte
 * positions instead. Writing goes the other way: PushInt64 picks a one-byte opcode or hands the
 * bytes from ScriptNumber::Serialize to PushBytes. The peg-in and HogEx tests both rest on
 * GetWitnessProgram and differ in the version they ask for.
 */
#include <script/script.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstring>
#include <limits>

namespace {

// Names of 0x61 (OP_NOP) to 0xba (OP_CHECKSIGADD), in value order.
constexpr const char* OPERATION_NAMES[] = {
    "OP_NOP",
    "OP_VER",
    "OP_IF",
    "OP_NOTIF",
    "OP_VERIF",
    "OP_VERNOTIF",
    "OP_ELSE",
    "OP_ENDIF",
    "OP_VERIFY",
    "OP_RETURN",
    "OP_TOALTSTACK",
    "OP_FROMALTSTACK",
    "OP_2DROP",
    "OP_2DUP",
    "OP_3DUP",
    "OP_2OVER",
    "OP_2ROT",
    "OP_2SWAP",
    "OP_IFDUP",
    "OP_DEPTH",
    "OP_DROP",
    "OP_DUP",
    "OP_NIP",
    "OP_OVER",
    "OP_PICK",
    "OP_ROLL",
    "OP_ROT",
    "OP_SWAP",
    "OP_TUCK",
    "OP_CAT",
    "OP_SUBSTR",
    "OP_LEFT",
    "OP_RIGHT",
    "OP_SIZE",
    "OP_INVERT",
    "OP_AND",
    "OP_OR",
    "OP_XOR",
    "OP_EQUAL",
    "OP_EQUALVERIFY",
    "OP_RESERVED1",
    "OP_RESERVED2",
    "OP_1ADD",
    "OP_1SUB",
    "OP_2MUL",
    "OP_2DIV",
    "OP_NEGATE",
    "OP_ABS",
    "OP_NOT",
    "OP_0NOTEQUAL",
    "OP_ADD",
    "OP_SUB",
    "OP_MUL",
    "OP_DIV",
    "OP_MOD",
    "OP_LSHIFT",
    "OP_RSHIFT",
    "OP_BOOLAND",
    "OP_BOOLOR",
    "OP_NUMEQUAL",
    "OP_NUMEQUALVERIFY",
    "OP_NUMNOTEQUAL",
    "OP_LESSTHAN",
    "OP_GREATERTHAN",
    "OP_LESSTHANOREQUAL",
    "OP_GREATERTHANOREQUAL",
    "OP_MIN",
    "OP_MAX",
    "OP_WITHIN",
    "OP_RIPEMD160",
    "OP_SHA1",
    "OP_SHA256",
    "OP_HASH160",
    "OP_HASH256",
    "OP_CODESEPARATOR",
    "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY",
    "OP_CHECKMULTISIG",
    "OP_CHECKMULTISIGVERIFY",
    "OP_NOP1",
    "OP_CHECKLOCKTIMEVERIFY",
    "OP_CHECKSEQUENCEVERIFY",
    "OP_NOP4",
    "OP_NOP5",
    "OP_NOP6",
    "OP_NOP7",
    "OP_NOP8",
    "OP_NOP9",
    "OP_NOP10",
    "OP_CHECKSIGADD",
};
// 0xba - 0x61 + 1 = 90 names. A missing or extra name fails to compile, but two swapped names do
// not, so the order has to be kept by hand.
static_assert(std::size(OPERATION_NAMES) == OP_CHECKSIGADD - OP_NOP + 1);

// Reads without a bounds check, so the caller first makes sure that width bytes remain. Width is
// at most 4. Bytes 2c 01 with width 2 give 0x2c + 0x01 * 256 = 300.
uint32_t ReadLE(CScript::const_iterator p, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::string OpcodeName(opcodetype opcode) {
    switch (opcode) {
        case OP_0:
            return "0";
        case OP_PUSHDATA1:
            return "OP_PUSHDATA1";
        case OP_PUSHDATA2:
            return "OP_PUSHDATA2";
        case OP_PUSHDATA4:
            return "OP_PUSHDATA4";
        case OP_1NEGATE:
            return "-1";
        case OP_RESERVED:
            return "OP_RESERVED";
        case OP_INVALIDOPCODE:
            return "OP_INVALIDOPCODE";
        default:
            break;
    }
    // OP_1 is 0x51, so 0x60 gives 0x60 - 0x51 + 1 = 16.
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - OP_1 + 1);
    // The range test keeps the index inside the table: OP_DUP is 0x76 - 0x61 = entry 21.
    if (opcode >= OP_NOP && opcode <= OP_CHECKSIGADD) return OPERATION_NAMES[opcode - OP_NOP];
    return "OP_UNKNOWN";
}

// The gaps between the ranges are opcodes with a meaning of their own, such as 0x82 (OP_SIZE),
// 0x87 (OP_EQUAL) and 0xba (OP_CHECKSIGADD). 0xff is left out as well.
bool IsSuccessOpcode(opcodetype opcode) {
    return opcode == 0x50 || opcode == 0x62 || (opcode >= 0x7e && opcode <= 0x81) ||
           (opcode >= 0x83 && opcode <= 0x86) || (opcode >= 0x89 && opcode <= 0x8a) ||
           (opcode >= 0x8d && opcode <= 0x8e) || (opcode >= 0x95 && opcode <= 0x99) ||
           (opcode >= 0xbb && opcode <= 0xfe);
}

ScriptNumber::ScriptNumber(const std::vector<unsigned char>& element, bool require_minimal,
                           size_t max_size) {
    // Tested before the encoding, so an element that is both too long and non-minimal reports the
    // overflow.
    if (element.size() > max_size) throw scriptnum_error("script number overflow");
    // A last byte with its low seven bits clear carries at most a sign, and is needed only when
    // the byte before it already uses bit 7. So 05 00 is refused, but ff 00 (255) passes, because
    // ff alone would read as -127. A lone 00 or 80 is refused too, since zero is the empty
    // element.
    if (require_minimal && !element.empty() && (element.back() & 0x7f) == 0 &&
        (element.size() < 2 || (element[element.size() - 2] & 0x80) == 0)) {
        throw scriptnum_error("non-minimally encoded script number");
    }
    m_value = 0;
    if (element.empty()) return;
    // Callers bound the size far below 8 bytes; larger elements would not
    // fit the magnitude.
    assert(element.size() <= 8);
    uint64_t magnitude = 0;
    for (size_t i = 0; i < element.size(); ++i) magnitude |= uint64_t{element[i]} << (8 * i);
    // For two bytes this is 0x8000: element 01 80 has magnitude 0x8001, and clearing the sign bit
    // leaves 1, hence -1. At most 63 bits remain, so the negation below cannot overflow.
    const uint64_t sign_bit = uint64_t{0x80} << (8 * (element.size() - 1));
    if (magnitude & sign_bit) {
        m_value = -static_cast<int64_t>(magnitude & ~sign_bit);
    } else {
        m_value = static_cast<int64_t>(magnitude);
    }
}

// Gives the minimal encoding that the decoding constructor accepts: 5 is 05, -5 is 85, 255 is ff
// 00 and -255 is ff 80.
std::vector<unsigned char> ScriptNumber::Serialize(int64_t value) {
    std::vector<unsigned char> out;
    if (value == 0) return out;
    const bool negative = value < 0;
    // Unsigned negation also handles INT64_MIN.
    uint64_t magnitude =
        negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (magnitude) {
        out.push_back(static_cast<unsigned char>(magnitude & 0xff));
        magnitude >>= 8;
    }
    // Bit 7 of the last byte belongs to the sign. When the magnitude already uses it, the sign
    // needs a byte of its own; otherwise it is merged into the last byte. Zero returned earlier,
    // so out has a last byte here.
    if (out.back() & 0x80) {
        out.push_back(negative ? 0x80 : 0x00);
    } else if (negative) {
        out.back() |= 0x80;
    }
    return out;
}

int32_t ScriptNumber::GetInt32() const {
    // A plain cast would wrap: 4294967297 would become 1. A five-byte element can hold such
    // values.
    if (m_value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (m_value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(m_value);
}

ScriptNumber ScriptNumber::operator+(int64_t rhs) const {
    int64_t result;
    // The builtin reports overflow without performing a signed addition that would be undefined.
    const bool overflow = __builtin_add_overflow(m_value, rhs, &result);
    assert(!overflow);
    return ScriptNumber(result);
}

ScriptNumber ScriptNumber::operator-(int64_t rhs) const {
    int64_t result;
    const bool overflow = __builtin_sub_overflow(m_value, rhs, &result);
    assert(!overflow);
    return ScriptNumber(result);
}

ScriptNumber ScriptNumber::operator-() const {
    assert(m_value != std::numeric_limits<int64_t>::min());
    return ScriptNumber(-m_value);
}

// The first non-zero byte decides. 00 80 is false, 80 00 is true and an empty element is false.
// Elements of any length are accepted, which is why this does not go through ScriptNumber.
bool StackItemToBool(const std::vector<unsigned char>& element) {
    for (size_t i = 0; i < element.size(); ++i) {
        if (element[i] != 0) {
            // A sign bit alone in the last byte is negative zero.
            return !(i == element.size() - 1 && element[i] == 0x80);
        }
    }
    return false;
}

// The bytes must not view this script's own storage, because the prefix is appended first and may
// move it. A single small value is not turned into an opcode: byte 05 becomes 01 05, not OP_5.
CScript& CScript::PushBytes(std::span<const unsigned char> bytes) {
    const size_t n = bytes.size();
    // Sizes up to 75 serve as their own opcode. 75 bytes start with 4b, 76 with 4c 4c and 300 with
    // 4d 2c 01.
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        const unsigned char prefix[] = {OP_PUSHDATA1, static_cast<unsigned char>(n)};
        insert(end(), prefix, prefix + sizeof(prefix));
    } else if (n <= 0xffff) {
        const unsigned char prefix[] = {OP_PUSHDATA2, static_cast<unsigned char>(n),
                                        static_cast<unsigned char>(n >> 8)};
        insert(end(), prefix, prefix + sizeof(prefix));
    } else {
        // The length field has four bytes; a larger size would be cut off and no longer match the
        // data.
        assert(n <= 0xffffffff);
        const unsigned char prefix[] = {
            OP_PUSHDATA4, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        insert(end(), prefix, prefix + sizeof(prefix));
    }
    insert(end(), bytes.begin(), bytes.end());
    return *this;
}

CScript& CScript::PushInt64(int64_t value) {
    if (value == 0) {
        push_back(OP_0);
    } else if (value == -1 || (value >= 1 && value <= 16)) {
        // OP_1 - 1 is 0x50, so 16 gives 0x60 and -1 gives 0x4f (OP_1NEGATE). Zero is handled apart
        // because the sum would be OP_RESERVED.
        push_back(static_cast<unsigned char>(OP_1 - 1 + value));
    } else {
        PushBytes(ScriptNumber::Serialize(value));
    }
    return *this;
}

CScript& CScript::operator<<(opcodetype opcode) {
    // The cast below would drop the high bits and turn 0x151 into OP_1.
    if (opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<unsigned char>(opcode));
    return *this;
}

bool CScript::IsScriptHashForm() const {
    // The size test comes first and makes the fixed indexes valid. The match is on exact bytes:
    // the same hash pushed with OP_PUSHDATA1 makes 24 bytes and is not this form.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 &&
           (*this)[22] == OP_EQUAL;
}

bool CScript::IsWitnessScriptHashForm() const {
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::GetWitnessProgram(int& version, std::vector<unsigned char>& program) const {
    if (size() < 4 || size() > 42) return false;
    const unsigned char first = (*this)[0];
    if (first != OP_0 && (first < OP_1 || first > OP_16)) return false;
    // The second byte must be a direct push of everything left, as in 00 14 and 20 bytes: 20 + 2 =
    // 22. The limit of 42 bytes also rules out the OP_PUSHDATA opcodes here, since 0x4c + 2 is
    // already 78.
    if (size_t{(*this)[1]} + 2 != size()) return false;
    // OP_0 is 0x00 and does not follow the 0x50 + version pattern that maps 0x51 to 1 and 0x60 to
    // 16.
    version = first == OP_0 ? 0 : first - (OP_1 - 1);
    program.assign(begin() + 2, end());
    return true;
}

namespace {

// The 32-byte program of a witness program of the given version, if any.
bool Witness32Program(const CScript& script, int want_version, BigInt<32>* out) {
    int version;
    std::vector<unsigned char> program;
    if (!script.GetWitnessProgram(version, program)) return false;
    // GetWitnessProgram accepts 2 to 40 bytes, so the length is tested again: version 9 with a
    // 20-byte program does not match, and out stays untouched.
    if (version != want_version || program.size() != 32) return false;
    if (out) *out = BigInt<32>(program);
    return true;
}

}  // namespace

// In bytes: 59 20 and the 32-byte program.
bool CScript::IsPegInScript(BigInt<32>* kernel_id) const {
    return Witness32Program(*this, 9, kernel_id);
}

// In bytes: 58 20 and the 32-byte program.
bool CScript::IsHogExAddressScript(BigInt<32>* hash) const {
    return Witness32Program(*this, 8, hash);
}

// True when pc is already at the end. The iterator is a copy, so the caller's position does not
// move.
bool CScript::IsPushOnlyFrom(const_iterator pc) const {
    while (pc < end()) {
        opcodetype opcode;
        if (!ReadScriptOp(pc, end(), opcode, nullptr)) return false;
        // The bound also admits OP_1NEGATE and OP_RESERVED, which lie below OP_16.
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasOnlyValidOps() const {
    const_iterator pc = begin();
    std::vector<unsigned char> data;
    while (pc < end()) {
        opcodetype opcode;
        if (!ReadScriptOp(pc, end(), opcode, &data)) return false;
        // ReadScriptOp clears data for each operation, so a size left by an earlier push is not
        // tested again.
        if (opcode > OP_NOP10 || data.size() > MAX_PUSH_BYTES) return false;
    }
    return true;
}

bool ReadScriptOp(CScript::const_iterator& pc, CScript::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data) {
    // Set up front so that each early return below leaves the failure value and no pushed bytes.
    opcode = OP_INVALIDOPCODE;
    if (data) data->clear();
    if (pc >= end) return false;

    const unsigned char op = *pc++;
    // OP_0 takes this path with length 0 and yields empty data. For 4d 2c 01 the width is 2 and
    // the length 300, so pc advances 1 + 2 + 300 bytes. Whether a shorter push would have done is
    // not checked here.
    if (op <= OP_PUSHDATA4) {
        // Lengths are compared as unsigned counts of the remaining bytes, so
        // a forged 4-byte length cannot wrap the pointer arithmetic.
        uint32_t length;
        if (op < OP_PUSHDATA1) {
            length = op;
        } else {
            const int width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
            if (end - pc < width) return false;
            length = ReadLE(pc, width);
            pc += width;
        }
        if (static_cast<uint64_t>(end - pc) < length) return false;
        if (data) data->assign(pc, pc + length);
        pc += length;
    }
    // A 0xff byte in the script also reads as OP_INVALIDOPCODE, but with true. Callers must tell
    // failure by the return value, not by the opcode.
    opcode = static_cast<opcodetype>(op);
    return true;
}

std::string CScriptWitness::ToString() const {
    std::string out = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) out += ", ";
        // An empty item adds nothing between the separators: an empty item followed by 01 prints
        // as "CScriptWitness(, 01)".
        out += BytesToHex(stack[i]);
    }
    return out + ")";
}
