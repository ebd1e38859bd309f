// Evaluation and input verification, one table of cases that each name the
// error they must produce (or SUCCESS for the near misses that must pass).
#include "script_test_util.h"

#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script_error.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace scripttest;

namespace {

constexpr uint32_t NONE = SCRIPT_VERIFY_NONE;
constexpr uint32_t P2SH = SCRIPT_VERIFY_P2SH;
constexpr uint32_t WIT = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
// Clean stack is left out, so the row "leaf leaves two elements" gets UNCLEAN_STACK from the
// witness rules themselves and not from a flag.
constexpr uint32_t TAP = WIT | SCRIPT_VERIFY_TAPROOT_RULES;
constexpr uint32_t CLEAN = WIT | SCRIPT_VERIFY_CLEAN_STACK;
// Covers number operands as well as pushes: [0100] is the number 1 with a needless zero byte and
// fails arithmetic with UNKNOWN, while 0x0105 pushes 5 in two bytes where OP_5 would do and fails
// with NON_MINIMAL_PUSH.
constexpr uint32_t MINIMAL = SCRIPT_VERIFY_MINIMAL_PUSHES;

using E = ScriptErrorCode;

// Verify runs script signature, output script and witness together and needs a true result at the
// end. The Eval modes run one script on an empty stack under a fixed signature version, and what
// it leaves on the stack is not judged: the empty script gives SUCCESS in EvalBase ("empty script
// leaves stack") but FALSE_RESULT in Verify ("empty stack result"). Use Verify for a SUCCESS row
// whose result matters.
enum class Mode { Verify, EvalBase, EvalV0, EvalTapscript };

// One row of a table. Rows are brace-initialised by position, so the order of the fields is part
// of the tables below, and a new field belongs at the end, where older rows can leave it out. The
// Eval modes read neither script_sig nor witness.
struct Case {
    std::string name;
    Mode mode;
    CScript script_sig;
    CScript script;  // output script, or the script evaluated
    // Bottom of the stack first. For a witness script hash the script itself comes last; for a
    // taproot leaf the script and then the control block come last, followed by the annex if there
    // is one. An empty list means no witness.
    std::vector<Bytes> witness;
    uint32_t flags;
    ScriptErrorCode expected;
};

// Single SHA-256, the digest a version 0 script-hash program carries. The buffer is sized first
// because Finish writes 32 bytes through a bare pointer and cannot grow it.
Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    Sha256Hasher().Update(data.data(), data.size()).Finish(out.data());
    return out;
}

Bytes Hash160(const Bytes& data) {
    Bytes out(20);
    Hash160Hasher().Write(data).Finish(out);
    return out;
}

// Output script 00 20 followed by 32 hash bytes, 34 in total. The program length sets it apart
// from the key-hash form, which has version 0 as well but 20 bytes. To spend it, the witness must
// end with the very bytes hashed here.
CScript P2WSH(const CScript& witness_script) {
    CScript spk;
    spk << OP_0;
    spk.PushBytes(Sha256(ScriptBytes(witness_script)));
    return spk;
}

// Commits to the serialized redeem script. The spending side pushes the same bytes with
// PushScript, and the engine runs them as a script only under the P2SH flag; otherwise the hash
// comparison alone decides. The underscore keeps the name apart from the flag constant P2SH in the
// same namespace.
CScript P2SH_(const CScript& redeem) {
    CScript spk;
    spk << OP_HASH160;
    spk.PushBytes(Hash160(ScriptBytes(redeem)));
    spk << OP_EQUAL;
    return spk;
}

// Turns a whole script into one data element, unlike Concat, which lines up the operations
// themselves. For the script 1 (byte 51) the result is 01 51.
CScript PushScript(const CScript& inner) {
    CScript s;
    s.PushBytes(ScriptBytes(inner));
    return s;
}

std::string HexOf(const Bytes& b) { return testlib::ToHex(b.data(), b.size()); }

// The push in text form, for use among other words: Asm turns [hex] into a push of those bytes,
// while 0xhex goes into the script raw.
std::string ScriptPushHex(const CScript& inner) { return "[" + HexOf(ScriptBytes(inner)) + "]"; }

// A push of the marker signature with the given final hash-type byte.
std::string SigWithType(const std::string& type_hex) {
    // Sixteen hex digits are 8 bytes, the signature without its hash type, so the result has 9
    // bytes. The DER part stays intact and only the type byte can cause a refusal.
    return "[" + HexOf(GOOD_SIG).substr(0, 16) + type_hex + "]";
}

// Markers that the fake checker is expected to accept or refuse. No ECDSA is computed, so a row
// tests what the engine does with the answer.
const std::string GOOD_SIG_PUSH = "[" + HexOf(GOOD_SIG) + "]";
const std::string BAD_SIG_PUSH = "[" + HexOf(BAD_SIG) + "]";
const std::string GOOD_KEY_PUSH = "[" + HexOf(GOOD_KEY) + "]";
// S = n - 1: a valid DER encoding with a high S.
const std::string HIGH_S_SIG_PUSH =
    "[3026020101022100fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd036414001]";
// Prefix 04 and 128 hex digits of filler make 65 bytes, the uncompressed length. The hybrid key
// below has the same length and filler, so only its prefix 06 can account for a different verdict
// under strict encoding.
const std::string UNCOMPRESSED_KEY_PUSH = "[04" + std::string(128, '3') + "]";
const std::string HYBRID_KEY_PUSH = "[06" + std::string(128, '3') + "]";

// OP_0 OP_IF <n filler bytes> OP_ENDIF OP_1: n + 4 bytes, none of the filler runs.
CScript SizedScript(size_t total) {
    // The total must be at least 4, since the subtraction is unsigned and would wrap. For 10,000
    // the middle holds 9,996 one-byte OP_0 pushes, which are not counted as operations, so the
    // size limit is met without the limit of 201 operations getting in the way. The closing 1
    // leaves a true result for Verify.
    return Concat({Asm("0 OP_IF"), Repeat(Asm("0"), total - 4), Asm("OP_ENDIF 1")});
}

// Rows for everything but native taproot spends; tapscript appears here only through
// EvalTapscript. A failing row is often paired with a near miss, one step inside the limit or
// without the flag, so that both sides of the boundary are held. The tests find nothing by
// position, so a new row can go beside its group.
std::vector<Case> EngineCases() {
    const Bytes key_hash = Hash160(GOOD_KEY);
    CScript p2wpkh;
    p2wpkh << OP_0;
    p2wpkh.PushBytes(key_hash);
    CScript p2pkh;
    p2pkh << OP_DUP << OP_HASH160;
    p2pkh.PushBytes(key_hash);
    p2pkh << OP_EQUALVERIFY << OP_CHECKSIG;

    // Drops one witness element and leaves a single 1, so the element can have any content: 520
    // bytes pass and 521 fail on the size limit alone. The one element left also satisfies the
    // clean-stack rule in the nested P2SH row.
    const CScript wsh_script = Asm("OP_DROP 1");
    // Leaves two true values. Its witness row runs with WIT, which has no clean-stack flag, yet
    // expects UNCLEAN_STACK: a witness script must end with one element whatever the flags.
    const CScript wsh_two_true = Asm("1 1");
    const CScript p2sh_wsh_redeem = P2WSH(wsh_script);
    CScript p2sh_wsh_long_push;
    // Gives 4c 22 and the 34 redeem bytes, where the shortest form is 22 and the bytes. The pushed
    // data, and so the P2SH hash, stay the same; only the form of the push breaks the rule for
    // nested witnesses. PushScript would give the short form, so opcode and length are appended
    // here one by one.
    p2sh_wsh_long_push << OP_PUSHDATA1;
    p2sh_wsh_long_push.push_back(static_cast<unsigned char>(p2sh_wsh_redeem.size()));
    p2sh_wsh_long_push.insert(p2sh_wsh_long_push.end(), p2sh_wsh_redeem.begin(),
                              p2sh_wsh_redeem.end());

    // Neither 20 nor 32 bytes, the two lengths defined for version 0. Its row has an empty witness
    // as well, and still the length is what must be reported. Under P2SH alone it is just a script
    // that pushes two values, the top one true.
    CScript v0_25;
    v0_25 << OP_0;
    v0_25.PushBytes(Bytes(25, 7));
    // Version 9 with 32 bytes: 59 20 and the data. Without SCRIPT_VERIFY_RESERVED_WITNESS_VERSIONS
    // it passes with no witness at all; with that flag it is refused.
    CScript pegin;
    pegin << OP_9;
    pegin.PushBytes(Bytes(32, 9));
    // Version 1 with 32 bytes, but placed in a redeem script. Taproot rules cover only native
    // outputs, so under TAP it passes with no witness, while the native key_path_spk in
    // TaprootCases gives WITNESS_EMPTY.
    CScript v1_program;
    v1_program << OP_1;
    v1_program.PushBytes(Bytes(32, 1));

    // The limit is 201 non-push operations. The rows put 1 in front, which is not counted, so the
    // result is true and the count is exactly 201 or 202.
    const CScript nops201 = Repeat(Asm("OP_NOP"), 201);
    const CScript nops202 = Repeat(Asm("OP_NOP"), 202);

    // Numbers are little-endian with a sign bit: ffffff7f is 2147483647, and twice that needs 5
    // bytes, allowed as a result but not as an operand. 0000008000 is 2147483648, the bit that
    // disables a sequence check. Operations count in branches not taken: OP_IF, 200 NOPs and
    // OP_ENDIF make 202. OP_CHECKMULTISIG adds its keys: 199 NOPs, the opcode and 2 keys are 202;
    // with 198 it is 201. Both stacks share the limit of 1,000: 999 left, 1 moved and 1 new are
    // 1,001.
    std::vector<Case> cases = {
        {"empty script leaves stack", Mode::EvalBase, {}, {}, {}, NONE, E::SUCCESS},
        {"true", Mode::Verify, {}, Asm("1"), {}, NONE, E::SUCCESS},

        {"5-byte operand", Mode::EvalBase, {}, Asm("[0000008000] 1 OP_ADD"), {}, NONE, E::UNKNOWN},
        {"4-byte operands, 5-byte sum", Mode::EvalBase, {}, Asm("[ffffff7f] [ffffff7f] OP_ADD"), {}, NONE, E::SUCCESS},
        {"5-byte sum reused", Mode::EvalBase, {}, Asm("[ffffff7f] [ffffff7f] OP_ADD OP_1ADD"), {}, NONE, E::UNKNOWN},
        {"non-minimal number, minimal rules", Mode::EvalBase, {}, Asm("[0100] OP_1ADD"), {}, MINIMAL, E::UNKNOWN},
        {"non-minimal number, no rule", Mode::EvalBase, {}, Asm("[0100] OP_1ADD"), {}, NONE, E::SUCCESS},

        {"false result", Mode::Verify, {}, Asm("0"), {}, NONE, E::FALSE_RESULT},
        {"negative zero is false", Mode::Verify, {}, Asm("[0080]"), {}, NONE, E::FALSE_RESULT},
        {"128 is true", Mode::Verify, {}, Asm("[8000]"), {}, NONE, E::SUCCESS},
        {"empty stack result", Mode::Verify, {}, {}, {}, NONE, E::FALSE_RESULT},

        {"OP_RETURN", Mode::EvalBase, {}, Asm("1 OP_RETURN"), {}, NONE, E::RETURN_OPCODE},
        {"OP_RETURN not taken", Mode::Verify, {}, Asm("0 OP_IF OP_RETURN OP_ENDIF 1"), {}, NONE, E::SUCCESS},

        {"10,000-byte script", Mode::Verify, {}, SizedScript(10000), {}, NONE, E::SUCCESS},
        {"10,001-byte script", Mode::Verify, {}, SizedScript(10001), {}, NONE, E::SCRIPT_TOO_LARGE},
        {"10,001 bytes in tapscript", Mode::EvalTapscript, {}, SizedScript(10001), {}, NONE, E::SUCCESS},

        {"520-byte push", Mode::Verify, {}, Concat({Asm("[" + std::string(1040, 'a') + "]")}), {}, NONE, E::SUCCESS},
        {"521-byte push", Mode::Verify, {}, Asm("[" + std::string(1042, 'a') + "]"), {}, NONE, E::PUSH_TOO_LARGE},
        {"521-byte push not taken", Mode::Verify, {}, Asm("0 OP_IF [" + std::string(1042, 'a') + "] OP_ENDIF 1"), {}, NONE, E::PUSH_TOO_LARGE},

        {"201 non-push operations", Mode::Verify, {}, Concat({Asm("1"), nops201}), {}, NONE, E::SUCCESS},
        {"202nd non-push operation", Mode::Verify, {}, Concat({Asm("1"), nops202}), {}, NONE, E::TOO_MANY_OPS},
        {"202 counted in a branch not taken", Mode::Verify, {}, Concat({Asm("0 OP_IF"), Repeat(Asm("OP_NOP"), 200), Asm("OP_ENDIF 1")}), {}, NONE, E::TOO_MANY_OPS},
        {"pushes and numbers not counted", Mode::Verify, {}, Concat({Repeat(Asm("16 OP_DROP"), 201), Asm("1")}), {}, NONE, E::SUCCESS},
        {"multisig keys counted", Mode::Verify, {}, Concat({Repeat(Asm("OP_NOP"), 199), Asm("0 0 [02] [03] 2 OP_CHECKMULTISIG")}), {}, NONE, E::TOO_MANY_OPS},
        {"multisig keys within the limit", Mode::Verify, {}, Concat({Repeat(Asm("OP_NOP"), 198), Asm("0 0 [02] [03] 2 OP_CHECKMULTISIG")}), {}, NONE, E::SUCCESS},
        {"no operation limit in tapscript", Mode::EvalTapscript, {}, Concat({Asm("1"), nops202}), {}, NONE, E::SUCCESS},

        {"1,000 elements", Mode::Verify, {}, Repeat(Asm("1"), 1000), {}, NONE, E::SUCCESS},
        {"1,001 elements", Mode::Verify, {}, Repeat(Asm("1"), 1001), {}, NONE, E::STACK_TOO_LARGE},
        {"1,001 over both stacks", Mode::Verify, {}, Concat({Repeat(Asm("1"), 1000), Asm("OP_TOALTSTACK 1")}), {}, NONE, E::STACK_TOO_LARGE},
        {"1,000 over both stacks", Mode::Verify, {}, Concat({Repeat(Asm("1"), 999), Asm("OP_TOALTSTACK 1")}), {}, NONE, E::SUCCESS},

        {"3 keys, 4 signatures", Mode::EvalBase, {}, Asm("0 0 0 0 0 4 [02] [02] [02] 3 OP_CHECKMULTISIG"), {}, NONE, E::BAD_SIG_COUNT},
        {"negative signature count", Mode::EvalBase, {}, Asm("0 -1 [02] 1 OP_CHECKMULTISIG"), {}, NONE, E::BAD_SIG_COUNT},
        {"3 empty signatures of 3", Mode::Verify, {}, Asm("0 0 0 0 3 [02] [02] [02] 3 OP_CHECKMULTISIG OP_NOT"), {}, NONE, E::SUCCESS},
        {"21 keys", Mode::EvalBase, {}, Concat({Asm("0 0"), Repeat(Asm("[02]"), 21), Asm("21 OP_CHECKMULTISIG")}), {}, NONE, E::BAD_KEY_COUNT},
        {"negative key count", Mode::EvalBase, {}, Asm("0 0 -1 OP_CHECKMULTISIG"), {}, NONE, E::BAD_KEY_COUNT},
        {"20 keys", Mode::Verify, {}, Concat({Asm("0 0"), Repeat(Asm("[02]"), 20), Asm("20 OP_CHECKMULTISIG")}), {}, NONE, E::SUCCESS},
        {"0 of 0 with empty dummy", Mode::Verify, {}, Asm("0 0 0 OP_CHECKMULTISIG"), {}, SCRIPT_VERIFY_ZERO_DUMMY, E::SUCCESS},

        {"OP_VERIFY false", Mode::EvalBase, {}, Asm("0 OP_VERIFY 1"), {}, NONE, E::VERIFY_FAILED},
        {"OP_VERIFY true", Mode::Verify, {}, Asm("1 OP_VERIFY 1"), {}, NONE, E::SUCCESS},
        {"OP_EQUALVERIFY unequal", Mode::EvalBase, {}, Asm("1 2 OP_EQUALVERIFY 1"), {}, NONE, E::EQUALVERIFY_FAILED},
        {"OP_EQUALVERIFY equal", Mode::Verify, {}, Asm("2 2 OP_EQUALVERIFY 1"), {}, NONE, E::SUCCESS},
        {"OP_CHECKMULTISIGVERIFY bad", Mode::EvalBase, {}, Asm("0 " + BAD_SIG_PUSH + " 1 " + GOOD_KEY_PUSH + " 1 OP_CHECKMULTISIGVERIFY 1"), {}, NONE, E::CHECKMULTISIGVERIFY_FAILED},
        {"OP_CHECKMULTISIGVERIFY good", Mode::Verify, {}, Asm("0 " + GOOD_SIG_PUSH + " 1 " + GOOD_KEY_PUSH + " 1 OP_CHECKMULTISIGVERIFY 1"), {}, NONE, E::SUCCESS},
        {"OP_CHECKSIGVERIFY bad", Mode::EvalBase, {}, Asm(BAD_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIGVERIFY 1"), {}, NONE, E::CHECKSIGVERIFY_FAILED},
        {"OP_CHECKSIGVERIFY good", Mode::Verify, {}, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIGVERIFY 1"), {}, NONE, E::SUCCESS},
        {"OP_NUMEQUALVERIFY unequal", Mode::EvalBase, {}, Asm("1 2 OP_NUMEQUALVERIFY 1"), {}, NONE, E::NUMEQUALVERIFY_FAILED},
        {"OP_NUMEQUALVERIFY equal", Mode::Verify, {}, Asm("2 [02] OP_NUMEQUALVERIFY 1"), {}, NONE, E::SUCCESS},

        {"truncated OP_PUSHDATA1", Mode::EvalBase, {}, Asm("1 0x4c"), {}, NONE, E::UNREADABLE_OPCODE},
        {"truncated direct push", Mode::EvalBase, {}, Asm("1 0x0500000000"), {}, NONE, E::UNREADABLE_OPCODE},
        {"OP_RESERVED executed", Mode::EvalBase, {}, Asm("1 OP_RESERVED"), {}, NONE, E::UNREADABLE_OPCODE},
        {"OP_RESERVED not taken", Mode::Verify, {}, Asm("0 OP_IF OP_RESERVED OP_ENDIF 1"), {}, NONE, E::SUCCESS},
        {"OP_VERIF not taken", Mode::EvalBase, {}, Asm("0 OP_IF OP_VERIF OP_ENDIF 1"), {}, NONE, E::UNREADABLE_OPCODE},
        {"0xff not taken", Mode::Verify, {}, Asm("0 OP_IF 0xff OP_ENDIF 1"), {}, NONE, E::SUCCESS},
        {"0xff executed", Mode::EvalBase, {}, Asm("1 0xff"), {}, NONE, E::UNREADABLE_OPCODE},
        {"OP_CHECKSIGADD in legacy", Mode::EvalBase, {}, Asm("0 0 [02] OP_CHECKSIGADD"), {}, NONE, E::UNREADABLE_OPCODE},
        {"OP_CHECKSIGADD in witness v0", Mode::EvalV0, {}, Asm("0 0 [02] OP_CHECKSIGADD"), {}, NONE, E::UNREADABLE_OPCODE},

        {"OP_CAT not taken", Mode::EvalBase, {}, Asm("0 OP_IF OP_CAT OP_ENDIF 1"), {}, NONE, E::OPCODE_DISABLED},
        {"OP_MUL not taken", Mode::EvalV0, {}, Asm("0 OP_IF OP_MUL OP_ENDIF 1"), {}, NONE, E::OPCODE_DISABLED},
        {"OP_SIZE not taken", Mode::Verify, {}, Asm("0 OP_IF OP_SIZE OP_ENDIF 1"), {}, NONE, E::SUCCESS},

        {"OP_DUP on empty stack", Mode::EvalBase, {}, Asm("OP_DUP"), {}, NONE, E::STACK_UNDERFLOW},
        {"OP_PICK n = depth", Mode::EvalBase, {}, Asm("1 2 2 OP_PICK"), {}, NONE, E::STACK_UNDERFLOW},
        {"OP_PICK n = -1", Mode::EvalBase, {}, Asm("1 2 -1 OP_PICK"), {}, NONE, E::STACK_UNDERFLOW},
        {"OP_PICK n = depth - 1", Mode::Verify, {}, Asm("1 2 1 OP_PICK 1 OP_EQUALVERIFY 2 OP_EQUAL"), {}, NONE, E::SUCCESS},
        {"OP_ROLL 0 keeps the stack", Mode::Verify, {}, Asm("5 6 0 OP_ROLL 6 OP_EQUALVERIFY 5 OP_EQUAL"), {}, NONE, E::SUCCESS},
        {"OP_ROLL moves", Mode::Verify, {}, Asm("5 6 7 2 OP_ROLL 5 OP_EQUALVERIFY 7 OP_EQUALVERIFY 6 OP_EQUAL"), {}, NONE, E::SUCCESS},
        {"OP_CHECKSEQUENCEVERIFY on empty stack", Mode::EvalBase, {}, Asm("OP_CHECKSEQUENCEVERIFY"), {}, SCRIPT_VERIFY_SEQUENCE_OPCODE, E::STACK_UNDERFLOW},
        {"OP_CHECKSIG with one element", Mode::EvalBase, {}, Asm("1 OP_CHECKSIG"), {}, NONE, E::STACK_UNDERFLOW},
        {"OP_CHECKMULTISIG without dummy", Mode::EvalBase, {}, Asm("0 0 OP_CHECKMULTISIG"), {}, NONE, E::STACK_UNDERFLOW},
        {"OP_FROMALTSTACK empty", Mode::EvalBase, {}, Asm("OP_FROMALTSTACK"), {}, NONE, E::ALTSTACK_UNDERFLOW},
        {"OP_FROMALTSTACK after OP_TOALTSTACK", Mode::Verify, {}, Asm("1 OP_TOALTSTACK OP_FROMALTSTACK"), {}, NONE, E::SUCCESS},

        {"open OP_IF at the end", Mode::EvalBase, {}, Asm("1 OP_IF"), {}, NONE, E::UNBALANCED_IF},
        {"OP_IF on empty stack", Mode::EvalBase, {}, Asm("OP_IF 1 OP_ENDIF"), {}, NONE, E::UNBALANCED_IF},
        {"OP_ELSE without OP_IF", Mode::EvalBase, {}, Asm("1 OP_ELSE"), {}, NONE, E::UNBALANCED_IF},
        {"OP_ENDIF without OP_IF", Mode::EvalBase, {}, Asm("1 OP_ENDIF"), {}, NONE, E::UNBALANCED_IF},
        {"ELSE twice toggles back", Mode::Verify, {}, Asm("1 OP_IF 0 OP_ELSE 0 OP_ELSE 1 OP_ENDIF"), {}, NONE, E::SUCCESS},
        {"nested branch not taken", Mode::Verify, {}, Asm("0 OP_IF 1 OP_IF OP_RETURN OP_ENDIF OP_ELSE 1 OP_ENDIF"), {}, NONE, E::SUCCESS},
        {"OP_NOTIF inverts", Mode::Verify, {}, Asm("0 OP_NOTIF 1 OP_ELSE 0 OP_ENDIF"), {}, NONE, E::SUCCESS},

        {"negative lock time", Mode::EvalBase, {}, Asm("-1 OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_LOCK_TIME_OPCODE, E::NEGATIVE_LOCK_TIME},
        {"negative sequence", Mode::EvalBase, {}, Asm("-1 OP_CHECKSEQUENCEVERIFY"), {}, SCRIPT_VERIFY_SEQUENCE_OPCODE, E::NEGATIVE_LOCK_TIME},
        {"lock-time opcode without its rule", Mode::Verify, {}, Asm("-1 OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_RESERVED_NOPS, E::SUCCESS},
        {"lock time unmet", Mode::EvalBase, {}, Asm("101 OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_LOCK_TIME_OPCODE, E::LOCK_TIME_UNMET},
        {"lock time met", Mode::Verify, {}, Asm("100 OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_LOCK_TIME_OPCODE, E::SUCCESS},
        {"5-byte lock time accepted", Mode::EvalBase, {}, Asm("[0000008000] OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_LOCK_TIME_OPCODE, E::LOCK_TIME_UNMET},
        {"6-byte lock time", Mode::EvalBase, {}, Asm("[000000000001] OP_CHECKLOCKTIMEVERIFY"), {}, SCRIPT_VERIFY_LOCK_TIME_OPCODE, E::UNKNOWN},
        {"sequence unmet", Mode::EvalBase, {}, Asm("5 OP_CHECKSEQUENCEVERIFY"), {}, SCRIPT_VERIFY_SEQUENCE_OPCODE, E::LOCK_TIME_UNMET},
        {"sequence disable bit skips the checker", Mode::Verify, {}, Asm("[0000008000] OP_CHECKSEQUENCEVERIFY"), {}, SCRIPT_VERIFY_SEQUENCE_OPCODE, E::SUCCESS},

        {"hash type 00", Mode::EvalBase, {}, Asm(SigWithType("00") + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::BAD_HASH_TYPE},
        {"hash type 84", Mode::EvalBase, {}, Asm(SigWithType("84") + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::BAD_HASH_TYPE},
        {"hash type 81", Mode::Verify, {}, Asm(SigWithType("81") + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::SUCCESS},
        {"hash type 00 without strict encoding", Mode::Verify, {}, Asm(SigWithType("00") + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_DER_SIGNATURES, E::SUCCESS},

        {"not DER", Mode::EvalBase, {}, Asm("[300702010102010101] " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_DER_SIGNATURES, E::BAD_DER},
        {"not DER under low S", Mode::EvalBase, {}, Asm("[300602010102018101] " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_LOW_S_VALUES, E::BAD_DER},
        {"not DER without the rules", Mode::EvalBase, {}, Asm("[300702010102010101] " + GOOD_KEY_PUSH + " OP_CHECKSIG OP_NOT"), {}, NONE, E::SUCCESS},

        {"push 05 by 01", Mode::EvalBase, {}, Asm("0x0105"), {}, MINIMAL, E::NON_MINIMAL_PUSH},
        {"push 81 by 01", Mode::EvalBase, {}, Asm("0x0181"), {}, MINIMAL, E::NON_MINIMAL_PUSH},
        {"empty by OP_PUSHDATA1", Mode::EvalBase, {}, Asm("0x4c00"), {}, MINIMAL, E::NON_MINIMAL_PUSH},
        {"75 bytes by OP_PUSHDATA1", Mode::EvalBase, {}, Concat({Asm("0x4c4b"), Repeat(Asm("0x01"), 75)}), {}, MINIMAL, E::NON_MINIMAL_PUSH},
        {"76 bytes by OP_PUSHDATA1", Mode::Verify, {}, Concat({Asm("0x4c4c"), Repeat(Asm("0x01"), 76)}), {}, MINIMAL, E::SUCCESS},
        {"256 bytes by OP_PUSHDATA2", Mode::Verify, {}, Concat({Asm("0x4d0001"), Repeat(Asm("0x01"), 256)}), {}, MINIMAL, E::SUCCESS},
        {"push 05 by 01, no rule", Mode::Verify, {}, Asm("0x0105"), {}, NONE, E::SUCCESS},
        {"non-minimal push not taken", Mode::Verify, {}, Asm("0 OP_IF 0x0105 OP_ENDIF 1"), {}, MINIMAL, E::SUCCESS},

        {"non-push script signature", Mode::Verify, Asm("1 OP_NOP"), Asm("1"), {}, SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG, E::NON_PUSH_SCRIPTSIG},
        {"non-push script signature allowed", Mode::Verify, Asm("1 OP_NOP"), Asm("1"), {}, NONE, E::SUCCESS},
        {"OP_RESERVED counts as push", Mode::Verify, Asm("1 OP_RESERVED"), Asm("1"), {}, SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG, E::UNREADABLE_OPCODE},
        {"P2SH with non-push script signature", Mode::Verify, Asm("OP_NOP " + ScriptPushHex(Asm("1"))), P2SH_(Asm("1")), {}, P2SH, E::NON_PUSH_SCRIPTSIG},
        {"P2SH redeem script runs", Mode::Verify, PushScript(Asm("1")), P2SH_(Asm("1")), {}, P2SH, E::SUCCESS},
        {"P2SH redeem script false", Mode::Verify, PushScript(Asm("0")), P2SH_(Asm("0")), {}, P2SH, E::FALSE_RESULT},
        {"P2SH redeem script ignored without the rule", Mode::Verify, PushScript(Asm("0")), P2SH_(Asm("0")), {}, NONE, E::SUCCESS},

        {"high S", Mode::EvalBase, {}, Asm(HIGH_S_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_LOW_S_VALUES, E::HIGH_S},
        {"high S without the rule", Mode::EvalBase, {}, Asm(HIGH_S_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIG OP_NOT"), {}, SCRIPT_VERIFY_DER_SIGNATURES, E::SUCCESS},
        {"low S", Mode::Verify, {}, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_LOW_S_VALUES, E::SUCCESS},

        {"non-empty dummy", Mode::EvalBase, {}, Asm("1 0 0 OP_CHECKMULTISIG"), {}, SCRIPT_VERIFY_ZERO_DUMMY, E::NON_NULL_DUMMY},
        {"non-empty dummy ignored", Mode::Verify, {}, Asm("1 0 0 OP_CHECKMULTISIG"), {}, NONE, E::SUCCESS},

        {"hybrid key", Mode::EvalBase, {}, Asm(GOOD_SIG_PUSH + " " + HYBRID_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::BAD_KEY_FORMAT},
        {"short key", Mode::EvalBase, {}, Asm(GOOD_SIG_PUSH + " [02] OP_CHECKSIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::BAD_KEY_FORMAT},
        {"uncompressed key", Mode::EvalBase, {}, Asm(GOOD_SIG_PUSH + " " + UNCOMPRESSED_KEY_PUSH + " OP_CHECKSIG OP_NOT"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::SUCCESS},
        {"multisig key format", Mode::EvalBase, {}, Asm("0 " + GOOD_SIG_PUSH + " 1 " + HYBRID_KEY_PUSH + " 1 OP_CHECKMULTISIG"), {}, SCRIPT_VERIFY_STRICT_ENCODING, E::BAD_KEY_FORMAT},

        {"two elements left", Mode::Verify, {}, Asm("1 1"), {}, CLEAN, E::UNCLEAN_STACK},
        {"extra element in key-hash spend", Mode::Verify, Asm("1 " + GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH), p2pkh, {}, CLEAN, E::UNCLEAN_STACK},
        {"key-hash spend", Mode::Verify, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH), p2pkh, {}, CLEAN, E::SUCCESS},
        {"key-hash with another key", Mode::Verify, Asm(GOOD_SIG_PUSH + " [03" + std::string(64, '1') + "]"), p2pkh, {}, NONE, E::EQUALVERIFY_FAILED},
        {"two elements left without the rule", Mode::Verify, {}, Asm("1 1"), {}, WIT, E::SUCCESS},
        {"witness script leaves two", Mode::Verify, {}, P2WSH(wsh_two_true), {ScriptBytes(wsh_two_true)}, WIT, E::UNCLEAN_STACK},

        {"OP_IF on 02 in witness v0", Mode::EvalV0, {}, Asm("2 OP_IF 1 OP_ENDIF"), {}, SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT, E::NON_MINIMAL_IF},
        {"OP_IF on 00 in witness v0", Mode::EvalV0, {}, Asm("[00] OP_IF 1 OP_ENDIF"), {}, SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT, E::NON_MINIMAL_IF},
        {"OP_IF on empty in witness v0", Mode::EvalV0, {}, Asm("0 OP_IF 0 OP_ELSE 1 OP_ENDIF"), {}, SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT, E::SUCCESS},
        {"OP_IF on 02 in witness v0 without rule", Mode::EvalV0, {}, Asm("2 OP_IF 1 OP_ENDIF"), {}, NONE, E::SUCCESS},
        {"OP_IF on 02 in legacy", Mode::EvalBase, {}, Asm("2 OP_IF 1 OP_ENDIF"), {}, SCRIPT_VERIFY_MINIMAL_IF_ARGUMENT, E::SUCCESS},

        {"failed signature not empty", Mode::EvalBase, {}, Asm(BAD_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_NULL_ON_FAILURE, E::NON_NULL_FAILED_SIG},
        {"failed signature empty", Mode::Verify, {}, Asm("0 " + GOOD_KEY_PUSH + " OP_CHECKSIG OP_NOT"), {}, SCRIPT_VERIFY_NULL_ON_FAILURE, E::SUCCESS},
        {"failed signature without the rule", Mode::Verify, {}, Asm(BAD_SIG_PUSH + " " + GOOD_KEY_PUSH + " OP_CHECKSIG OP_NOT"), {}, NONE, E::SUCCESS},
        {"failed multisig signature not empty", Mode::EvalBase, {}, Asm("0 " + BAD_SIG_PUSH + " 1 " + GOOD_KEY_PUSH + " 1 OP_CHECKMULTISIG"), {}, SCRIPT_VERIFY_NULL_ON_FAILURE, E::NON_NULL_FAILED_SIG},
        {"failed multisig with non-empty keys", Mode::Verify, {}, Asm("0 0 1 " + GOOD_KEY_PUSH + " 1 OP_CHECKMULTISIG OP_NOT"), {}, SCRIPT_VERIFY_NULL_ON_FAILURE, E::SUCCESS},

        {"OP_NOP1 reserved", Mode::EvalBase, {}, Asm("OP_NOP1 1"), {}, SCRIPT_VERIFY_RESERVED_NOPS, E::RESERVED_NOP},
        {"OP_NOP10 reserved", Mode::EvalBase, {}, Asm("OP_NOP10 1"), {}, SCRIPT_VERIFY_RESERVED_NOPS, E::RESERVED_NOP},
        {"OP_NOP1 allowed", Mode::Verify, {}, Asm("OP_NOP1 1"), {}, NONE, E::SUCCESS},
        {"OP_NOP1 not taken", Mode::Verify, {}, Asm("0 OP_IF OP_NOP1 OP_ENDIF 1"), {}, SCRIPT_VERIFY_RESERVED_NOPS, E::SUCCESS},

        {"peg-in program reserved", Mode::Verify, {}, pegin, {}, WIT | SCRIPT_VERIFY_RESERVED_WITNESS_VERSIONS, E::RESERVED_WITNESS_VERSION},
        {"peg-in program passes", Mode::Verify, {}, pegin, {}, WIT, E::SUCCESS},
        {"version 1 in P2SH reserved", Mode::Verify, PushScript(v1_program), P2SH_(v1_program), {}, TAP | SCRIPT_VERIFY_RESERVED_WITNESS_VERSIONS, E::RESERVED_WITNESS_VERSION},
        {"version 1 in P2SH passes", Mode::Verify, PushScript(v1_program), P2SH_(v1_program), {}, TAP, E::SUCCESS},

        {"version 0, 25 bytes", Mode::Verify, {}, v0_25, {}, WIT, E::WITNESS_BAD_LENGTH},
        {"script hash, empty witness", Mode::Verify, {}, P2WSH(wsh_script), {}, WIT, E::WITNESS_EMPTY},
        {"script hash, wrong script", Mode::Verify, {}, P2WSH(wsh_script), {Bytes{1}, ScriptBytes(Asm("OP_DROP 2"))}, WIT, E::WITNESS_MISMATCH},
        {"script hash, right script", Mode::Verify, {}, P2WSH(wsh_script), {Bytes{1}, ScriptBytes(wsh_script)}, WIT, E::SUCCESS},
        {"script hash, 521-byte element", Mode::Verify, {}, P2WSH(wsh_script), {Bytes(521, 1), ScriptBytes(wsh_script)}, WIT, E::PUSH_TOO_LARGE},
        {"script hash, 520-byte element", Mode::Verify, {}, P2WSH(wsh_script), {Bytes(520, 1), ScriptBytes(wsh_script)}, WIT, E::SUCCESS},
        {"key hash, three elements", Mode::Verify, {}, p2wpkh, {GOOD_SIG, GOOD_KEY, Bytes{1}}, WIT, E::WITNESS_MISMATCH},
        {"key hash, two elements", Mode::Verify, {}, p2wpkh, {GOOD_SIG, GOOD_KEY}, WIT, E::SUCCESS},
        {"witness program ignored without the rule", Mode::Verify, {}, v0_25, {}, P2SH, E::SUCCESS},

        {"native witness with script signature", Mode::Verify, Asm("1"), p2wpkh, {GOOD_SIG, GOOD_KEY}, WIT, E::WITNESS_WITH_SCRIPTSIG},
        {"P2SH witness, extra push", Mode::Verify, Concat({Asm("1"), PushScript(p2sh_wsh_redeem)}), P2SH_(p2sh_wsh_redeem), {Bytes{1}, ScriptBytes(wsh_script)}, WIT, E::WITNESS_P2SH_SCRIPTSIG},
        {"P2SH witness, longer push form", Mode::Verify, p2sh_wsh_long_push, P2SH_(p2sh_wsh_redeem), {Bytes{1}, ScriptBytes(wsh_script)}, WIT, E::WITNESS_P2SH_SCRIPTSIG},
        {"P2SH witness, longer push form, minimal", Mode::Verify, p2sh_wsh_long_push, P2SH_(p2sh_wsh_redeem), {Bytes{1}, ScriptBytes(wsh_script)}, WIT | MINIMAL, E::NON_MINIMAL_PUSH},
        {"P2SH witness", Mode::Verify, PushScript(p2sh_wsh_redeem), P2SH_(p2sh_wsh_redeem), {Bytes{1}, ScriptBytes(wsh_script)}, CLEAN, E::SUCCESS},

        {"witness for key-hash output", Mode::Verify, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH), p2pkh, {Bytes{1}}, WIT, E::UNEXPECTED_WITNESS},
        {"witness ignored without the rule", Mode::Verify, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH), p2pkh, {Bytes{1}}, P2SH, E::SUCCESS},
        {"empty witness element list for key hash", Mode::Verify, Asm(GOOD_SIG_PUSH + " " + GOOD_KEY_PUSH), p2pkh, {}, WIT, E::SUCCESS},

        {"uncompressed key in witness v0", Mode::EvalV0, {}, Asm(GOOD_SIG_PUSH + " " + UNCOMPRESSED_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_COMPRESSED_WITNESS_KEYS, E::WITNESS_UNCOMPRESSED_KEY},
        {"uncompressed key in legacy", Mode::EvalBase, {}, Asm(GOOD_SIG_PUSH + " " + UNCOMPRESSED_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_COMPRESSED_WITNESS_KEYS, E::SUCCESS},

        {"OP_CHECKMULTISIG in tapscript", Mode::EvalTapscript, {}, Asm("0 0 0 OP_CHECKMULTISIG"), {}, NONE, E::MULTISIG_IN_TAPSCRIPT},
        {"OP_CHECKMULTISIGVERIFY in tapscript", Mode::EvalTapscript, {}, Asm("0 0 0 OP_CHECKMULTISIGVERIFY"), {}, NONE, E::MULTISIG_IN_TAPSCRIPT},
        {"OP_IF on 02 in tapscript", Mode::EvalTapscript, {}, Asm("2 OP_IF 1 OP_ENDIF"), {}, NONE, E::TAPSCRIPT_NON_MINIMAL_IF},
        {"OP_IF on 00 in tapscript", Mode::EvalTapscript, {}, Asm("[00] OP_IF 1 OP_ENDIF"), {}, NONE, E::TAPSCRIPT_NON_MINIMAL_IF},
        {"OP_IF on 01 in tapscript", Mode::EvalTapscript, {}, Asm("1 OP_IF 1 OP_ENDIF"), {}, NONE, E::SUCCESS},

        {"OP_CODESEPARATOR in legacy", Mode::EvalBase, {}, Asm("1 OP_CODESEPARATOR"), {}, SCRIPT_VERIFY_CONST_SCRIPT_CODE, E::CODESEPARATOR_IN_LEGACY},
        {"OP_CODESEPARATOR in legacy, not taken", Mode::EvalBase, {}, Asm("0 OP_IF OP_CODESEPARATOR OP_ENDIF 1"), {}, SCRIPT_VERIFY_CONST_SCRIPT_CODE, E::CODESEPARATOR_IN_LEGACY},
        {"OP_CODESEPARATOR in witness v0", Mode::EvalV0, {}, Asm("1 OP_CODESEPARATOR"), {}, SCRIPT_VERIFY_CONST_SCRIPT_CODE, E::SUCCESS},
        {"OP_CODESEPARATOR allowed", Mode::Verify, {}, Asm("1 OP_CODESEPARATOR"), {}, NONE, E::SUCCESS},

        {"signature in legacy script code", Mode::Verify, Asm(GOOD_SIG_PUSH), Asm(GOOD_SIG_PUSH + " OP_DROP " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, SCRIPT_VERIFY_CONST_SCRIPT_CODE, E::SIG_IN_SCRIPT_CODE},
        {"signature in legacy script code allowed", Mode::Verify, Asm(GOOD_SIG_PUSH), Asm(GOOD_SIG_PUSH + " OP_DROP " + GOOD_KEY_PUSH + " OP_CHECKSIG"), {}, NONE, E::SUCCESS},
        {"signature in multisig script code", Mode::Verify, Asm("0 " + GOOD_SIG_PUSH), Asm(GOOD_SIG_PUSH + " OP_DROP 1 " + GOOD_KEY_PUSH + " 1 OP_CHECKMULTISIG"), {}, SCRIPT_VERIFY_CONST_SCRIPT_CODE, E::SIG_IN_SCRIPT_CODE},
    };
    // The lock-time rows lean on the fake checker: it must accept 100 and refuse 101 for
    // OP_CHECKLOCKTIMEVERIFY, and refuse sequence 5. If those values change in the checker, the
    // rows must change with them.
    return cases;
}

// Spends of taproot outputs: the commitments are real, the signatures are
// the fake checker's markers.
std::vector<Case> TaprootCases() {
    const TestKey internal(1);
    // 51 20 and the marker key, used directly as the output key without a tweak. That is enough
    // here because the key path compares no commitment and only asks the checker about the
    // signature.
    const CScript key_path_spk = Concat({Asm("1"), Asm("[" + HexOf(GOOD_XONLY) + "]")});
    // A last element starting with 50 is an annex only if at least two elements are present.
    // Alone, these 2 bytes plus 62 zeros make 64, a valid signature size, so the row for it ends
    // in SCHNORR_SIG_INVALID and not in WITNESS_EMPTY.
    const Bytes annex = H("5001");
    const std::string xonly = "[" + HexOf(GOOD_XONLY) + "]";

    // Builds a script-path spend whose output commits to the leaf, then puts the leaf script and
    // control block above the given arguments, the order a spend needs. A row passes just the
    // script's inputs, bottom first. Version 0xc0 is tapscript; with 0xc2 the commitment still
    // holds but the script is not run, so even the leaf 0 succeeds unless the reserved-version
    // flag is set.
    auto leaf_case = [&](std::string name, const CScript& leaf, std::vector<Bytes> stack,
                         uint32_t flags, ScriptErrorCode expected, unsigned char version = 0xc0) {
        const TaprootLeafSpend spend(internal, version, leaf);
        stack.push_back(ScriptBytes(leaf));
        stack.push_back(spend.control);
        return Case{std::move(name), Mode::Verify, {}, spend.output_script, std::move(stack), flags, expected};
    };

    const CScript checksig_leaf = Asm(xonly + " OP_CHECKSIG");
    // The budget rows in numbers, with a 64-byte signature and a 33-byte control block: nine
    // 35-byte blocks and the 34-byte leaf give 349 script bytes. The witness takes 1 + 65 + 352 +
    // 34 = 452, so the budget is 502 and 10 signatures spend 500. One more block gives a witness
    // of 487 and a budget of 537, short of the 550 that 11 need. OP_DUP reuses one signature, so
    // the repeats add no witness elements.
    std::vector<Case> cases = {
        {"key path", Mode::Verify, {}, key_path_spk, {GOOD_SCHNORR}, TAP, E::SUCCESS},
        {"key path with annex", Mode::Verify, {}, key_path_spk, {GOOD_SCHNORR, annex}, TAP, E::SUCCESS},
        {"key path, 63-byte signature", Mode::Verify, {}, key_path_spk, {Bytes(63, 5)}, TAP, E::SCHNORR_SIG_SIZE},
        {"key path, hash type 00", Mode::Verify, {}, key_path_spk, {Cat({GOOD_SCHNORR, Bytes{0}})}, TAP, E::SCHNORR_HASH_TYPE},
        {"key path, wrong signature", Mode::Verify, {}, key_path_spk, {Bytes(64, 6)}, TAP, E::SCHNORR_SIG_INVALID},
        {"lone element starting 50 is a signature", Mode::Verify, {}, key_path_spk, {Cat({annex, Bytes(62, 0)})}, TAP, E::SCHNORR_SIG_INVALID},
        {"empty witness", Mode::Verify, {}, key_path_spk, {}, TAP, E::WITNESS_EMPTY},
        {"empty witness without taproot rules", Mode::Verify, {}, key_path_spk, {}, WIT, E::SUCCESS},
        {"taproot with script signature", Mode::Verify, Asm("1"), key_path_spk, {GOOD_SCHNORR}, TAP, E::WITNESS_WITH_SCRIPTSIG},

        leaf_case("leaf, 33-byte control block", checksig_leaf, {GOOD_SCHNORR}, TAP, E::SUCCESS),
        leaf_case("leaf with annex", checksig_leaf, {GOOD_SCHNORR}, TAP, E::SUCCESS),
        leaf_case("leaf, failed signature", checksig_leaf, {Bytes(64, 6)}, TAP, E::SCHNORR_SIG_INVALID),
        leaf_case("leaf, empty signature", Asm(xonly + " OP_CHECKSIG OP_NOT"), {Bytes{}}, TAP, E::SUCCESS),
        leaf_case("leaf, empty key", Asm("0 0 OP_CHECKSIG"), {}, TAP, E::BAD_KEY_FORMAT),
        leaf_case("leaf, 33-byte key", Asm("[02" + std::string(64, '7') + "] OP_CHECKSIG"), {Bytes{1}}, TAP, E::SUCCESS),
        leaf_case("leaf, 33-byte key reserved", Asm("[02" + std::string(64, '7') + "] OP_CHECKSIG"), {Bytes{1}}, TAP | SCRIPT_VERIFY_RESERVED_KEY_TYPES, E::RESERVED_KEY_TYPE),
        leaf_case("leaf, OP_CHECKSIGADD valid", Asm("5 " + xonly + " OP_CHECKSIGADD 6 OP_NUMEQUAL"), {GOOD_SCHNORR}, TAP, E::SUCCESS),
        leaf_case("leaf, OP_CHECKSIGADD empty", Asm("5 " + xonly + " OP_CHECKSIGADD 5 OP_NUMEQUAL"), {Bytes{}}, TAP, E::SUCCESS),
        leaf_case("leaf, reserved version", Asm("1"), {}, TAP | SCRIPT_VERIFY_RESERVED_LEAF_VERSIONS, E::RESERVED_LEAF_VERSION, 0xc2),
        leaf_case("leaf, unknown version passes", Asm("0"), {}, TAP, E::SUCCESS, 0xc2),
        leaf_case("leaf, success opcode reserved", Asm("OP_RESERVED"), {}, TAP | SCRIPT_VERIFY_RESERVED_SUCCESS_OPCODES, E::RESERVED_SUCCESS_OPCODE),
        leaf_case("leaf, success opcode before unreadable tail", Asm("0x50 0x4c"), {}, TAP, E::SUCCESS),
        leaf_case("leaf, disabled opcode is a success opcode", Asm("0 OP_CAT"), {}, TAP, E::SUCCESS),
        leaf_case("leaf, unreadable before success opcode", Asm("0x4c"), {}, TAP, E::UNREADABLE_OPCODE),
        leaf_case("leaf, 1,001 stack elements", Asm("1"), std::vector<Bytes>(1001), TAP, E::STACK_TOO_LARGE),
        leaf_case("leaf, 1,000 stack elements", Concat({Repeat(Asm("OP_DROP"), 999), Asm("OP_NOT")}), std::vector<Bytes>(1000), TAP, E::SUCCESS),
        leaf_case("leaf, 521-byte element", Asm("OP_DROP 1"), {Bytes(521, 1)}, TAP, E::PUSH_TOO_LARGE),
        leaf_case("leaf leaves two elements", Asm("1 1"), {}, TAP, E::UNCLEAN_STACK),
        // The budget is the serialized witness plus 50; each signature spends 50.
        leaf_case("leaf, 10 signatures within budget", Concat({Repeat(Asm("OP_DUP " + xonly + " OP_CHECKSIGVERIFY"), 9), checksig_leaf}), {GOOD_SCHNORR}, TAP, E::SUCCESS),
        leaf_case("leaf, 11 signatures over budget", Concat({Repeat(Asm("OP_DUP " + xonly + " OP_CHECKSIGVERIFY"), 10), checksig_leaf}), {GOOD_SCHNORR}, TAP, E::SIGOP_BUDGET_EXCEEDED),
        leaf_case("leaf, empty signatures spend nothing", Concat({Repeat(Asm("OP_DUP " + xonly + " OP_CHECKSIG OP_DROP"), 30), Asm("OP_DROP 1")}), {Bytes{}}, TAP, E::SUCCESS),
    };

    // The annex has to come after the control block, which leaf_case puts last, so it is added to
    // the finished row. The match is by name: if the row is renamed, the text here must follow,
    // because the row also succeeds without an annex and would not report the loss.
    for (Case& c : cases) {
        if (c.name == "leaf with annex") c.witness.push_back(annex);
    }

    {
        const TaprootLeafSpend spend(internal, 0xc0, checksig_leaf);
        // A control block has 33 bytes plus 32 for each tree node, so lengths of 34 and 32 fit no
        // whole number of nodes and are refused for size, not as a mismatch.
        Bytes long_control = spend.control;
        long_control.push_back(0);
        cases.push_back({"34-byte control block", Mode::Verify, {}, spend.output_script, {GOOD_SCHNORR, ScriptBytes(checksig_leaf), long_control}, TAP, E::CONTROL_BLOCK_SIZE});
        const Bytes short_control(spend.control.begin(), spend.control.end() - 1);
        cases.push_back({"32-byte control block", Mode::Verify, {}, spend.output_script, {GOOD_SCHNORR, ScriptBytes(checksig_leaf), short_control}, TAP, E::CONTROL_BLOCK_SIZE});
        Bytes flipped = spend.control;
        // The low bit of the first byte holds the parity of the output key, the other bits the
        // leaf version. Flipping it turns c0 into c1 or back; the version read stays 0xc0, so the
        // tapscript path is kept and what fails is the commitment.
        flipped[0] ^= 1;
        cases.push_back({"wrong parity", Mode::Verify, {}, spend.output_script, {GOOD_SCHNORR, ScriptBytes(checksig_leaf), flipped}, TAP, E::WITNESS_MISMATCH});
        // This script would succeed if it ran, but its hash is not the one in the output, so the
        // error has to come before execution.
        cases.push_back({"other leaf script", Mode::Verify, {}, spend.output_script, {GOOD_SCHNORR, ScriptBytes(Asm(xonly + " OP_CHECKSIGVERIFY 1")), spend.control}, TAP, E::WITNESS_MISMATCH});
    }
    // The longest path allowed has 128 nodes, which gives 33 + 32 * 128 = 4,129 bytes; 129 nodes
    // make 4,161. The size goes into the name of the row.
    for (size_t nodes : {size_t{128}, size_t{129}}) {
        std::vector<Bytes> path;
        // Nodes can be arbitrary 32-byte values, as the verifier only hashes along the path. The
        // fill byte reaches 128 at most, so the cast loses nothing and the nodes differ.
        for (size_t i = 0; i < nodes; ++i) path.push_back(Bytes(32, static_cast<unsigned char>(i)));
        // The output is computed from the same path, so the commitment is right in both rows and
        // the one with 129 nodes can fail on size alone.
        const TaprootLeafSpend spend(internal, 0xc0, checksig_leaf, path);
        cases.push_back({std::to_string(spend.control.size()) + "-byte control block", Mode::Verify, {}, spend.output_script,
                         {GOOD_SCHNORR, ScriptBytes(checksig_leaf), spend.control}, TAP,
                         nodes == 128 ? E::SUCCESS : E::CONTROL_BLOCK_SIZE});
    }
    return cases;
}

// Holds the verification context while the suite runs, taken once before the first test and given
// back after the last rather than around each test. The tables are built inside the test bodies,
// so the taproot outputs are worked out while it is held.
class EngineTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VerifyContextRef::Acquire(); }
    static void TearDownTestSuite() { VerifyContextRef::Release(); }
};

// Runs one row and hands back the code it gave, leaving the comparison to the caller. A fresh
// checker per call keeps rows independent of their order. What is checked here is that the
// returned bool and the error code agree, for passes as well as failures.
ScriptErrorCode RunCase(const Case& c) {
    FakeChecker checker;
    // Preset to something other than SUCCESS, so a run that returned true without writing the code
    // would fail the agreement check.
    ScriptErrorCode error = ScriptErrorCode::UNKNOWN;
    if (c.mode == Mode::Verify) {
        CScriptWitness witness;
        witness.stack = c.witness;
        const bool ok = VerifyInputScript(c.script_sig, c.script, &witness, c.flags, checker, &error);
        EXPECT_EQ(ok, error == ScriptErrorCode::SUCCESS) << c.name;
        return error;
    }
    // Verify has returned above, so what falls through is EvalTapscript. A further mode needs its
    // own arm here, or it would run as tapscript.
    const SigVersion sigversion = c.mode == Mode::EvalBase ? SigVersion::BASE
                                  : c.mode == Mode::EvalV0 ? SigVersion::WITNESS_V0
                                                           : SigVersion::TAPSCRIPT;
    ScriptStack stack;
    ScriptExecData execdata;
    // An Eval run has no witness whose size could give the tapscript signature budget, so it is
    // set by hand. At 50 a signature, 1,000 pays for 20; the rows that test the budget itself are
    // in TaprootCases.
    execdata.m_validation_weight_left_init = true;
    execdata.m_validation_weight_left = 1000;
    const bool ok = EvaluateScript(stack, c.script, c.flags, checker, sigversion, execdata, &error);
    EXPECT_EQ(ok, error == ScriptErrorCode::SUCCESS) << c.name;
    return error;
}

}  // namespace

// Expectations are non-fatal, so one wrong row does not hide the later ones, and the message gives
// the row's name with the error text it got.
TEST_F(EngineTable, EveryCaseGivesItsCode) {
    for (const auto& table : {EngineCases(), TaprootCases()}) {
        for (const Case& c : table) {
            const ScriptErrorCode got = RunCase(c);
            EXPECT_EQ(got, c.expected) << c.name << ": got \"" << ScriptErrorText(got) << "\"";
        }
    }
}

// A completeness check on the tables, not on the engine: it collects the expected codes without
// running a script, and EveryCaseGivesItsCode shows that they are really produced. An error code
// added without a row that expects it fails here.
TEST_F(EngineTable, TablesCoverEveryErrorCode) {
    std::set<int> covered;
    for (const auto& table : {EngineCases(), TaprootCases()}) {
        for (const Case& c : table) covered.insert(static_cast<int>(c.expected));
    }
    // Relies on the codes being numbered from 0 up to the count without gaps.
    for (int code = 0; code < SCRIPT_ERROR_CODE_COUNT; ++code) {
        EXPECT_TRUE(covered.count(code)) << ScriptErrorText(static_cast<ScriptErrorCode>(code));
    }
}

// A match counts only where an operation begins, never inside pushed data, since cutting into a
// push would change how the rest of the script is read. In 0201aa 01aa the bytes 01aa occur at
// offsets 1 and 3; offset 1 lies inside the two-byte push, so just the second goes and the count
// is 1.
TEST(DeleteAlignedOccurrences, OnlyAtOperationStarts) {
    struct Row {
        const char* script;
        const char* pattern;
        int removed;
        const char* result;
    };
    // Bytes are given raw, since what matters is where operations begin. In the first row 0201
    // occurs at offset 2, within the 3-byte push aa0201. In the fifth, 4c is a push opcode with
    // its length missing, a tail that cannot be parsed and must survive unchanged.
    const Row rows[] = {
        {"0x03aa0201 0x51", "0x0201", 0, "0x03aa020151"},     // the match sits inside a push
        {"0x01aa 0x01aa 0x51", "0x01aa", 2, "0x51"},          // back to back
        {"0x51 0x01aa 0x52", "0x01aa", 1, "0x5152"},
        {"0x0201aa 0x01aa", "0x01aa", 1, "0x0201aa"},         // inside a push, then at a start
        {"0x01aa 0x4c", "0x01aa", 1, "0x4c"},                 // unreadable tail kept
        {"0x51", "", 0, "0x51"},
    };
    for (const Row& row : rows) {
        CScript script = Asm(row.script);
        // This call edits the script in place, so the comparison with the expected bytes has to
        // come after it.
        EXPECT_EQ(DeleteAlignedOccurrences(script, Asm(row.pattern)), row.removed) << row.script;
        EXPECT_EQ(script, Asm(row.result)) << row.script;
    }
}
