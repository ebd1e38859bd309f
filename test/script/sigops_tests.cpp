// Static signature-operation counts of scripts, P2SH spends and witness programs.
#include <gtest/gtest.h>
#include <script/interpreter.h>

#include "script_test_util.h"

using namespace scripttest;

namespace {

// The accurate count takes the number just before a multisig opcode, 1 to 16, as its key count;
// the inexact one charges 20 regardless. So "2 OP_CHECKMULTISIG" gives 2 and 20, while a leading 0
// does not qualify and gives 20 both ways. An unreadable tail ends the count but keeps what was
// found before it.
TEST(SigOps, ScriptCounts) {
    struct Row {
        const char* script;
        unsigned int accurate;
        unsigned int inexact;
    };
    const Row rows[] = {
        {"OP_CHECKMULTISIG", 20, 20},
        {"2 OP_CHECKMULTISIG", 2, 20},
        {"16 OP_CHECKMULTISIGVERIFY", 16, 20},
        {"0 OP_CHECKMULTISIG", 20, 20},
        {"OP_CHECKSIG OP_CHECKSIGVERIFY", 2, 2},
        {"OP_CHECKSIG OP_CHECKSIG 0x4c", 2, 2},  // unreadable tail
        {"OP_CHECKSIGADD", 0, 0},
        {"[ac] OP_DROP", 0, 0},  // 0xac inside data
        {"", 0, 0},
    };
    for (const Row& row : rows) {
        const CScript s = Asm(row.script);
        EXPECT_EQ(s.CountSigOps(true), row.accurate) << row.script;
        EXPECT_EQ(s.CountSigOps(false), row.inexact) << row.script;
    }
}

// Wraps a script in its pay-to-script-hash output: OP_HASH160, the 20-byte hash, OP_EQUAL.
CScript P2SHOf(const CScript& redeem) {
    Bytes h(20);
    Hash160Hasher().Write(ScriptBytes(redeem)).Finish(h);
    CScript spk;
    spk << OP_HASH160;
    spk.PushBytes(h);
    spk << OP_EQUAL;
    return spk;
}

// The last push of the input script is taken as the redeem script and counted accurately, here 3
// from the "3" before the multisig opcode. An input script with a non-push opcode, or an empty
// one, counts as 0.
TEST(SigOps, P2shCounts) {
    const CScript multisig = Asm("2 [02] [03] [02] 3 OP_CHECKMULTISIG");
    const CScript spk = P2SHOf(multisig);
    CScript push_redeem;
    push_redeem.PushBytes(ScriptBytes(multisig));
    EXPECT_EQ(spk.CountP2shSigOps(Concat({Asm("0 [aa]"), push_redeem})), 3U);
    EXPECT_EQ(spk.CountP2shSigOps(Concat({Asm("OP_NOP"), push_redeem})), 0U);
    EXPECT_EQ(spk.CountP2shSigOps(Concat({push_redeem, Asm("5")})), 0U);  // last push is empty data
    EXPECT_EQ(spk.CountP2shSigOps(CScript()), 0U);
    // Not script-hash: the output script's own accurate count.
    EXPECT_EQ(multisig.CountP2shSigOps(CScript()), 3U);
}

// A key hash program costs 1 with or without a witness. A script hash program is counted from the
// last stack item, here 1 + 2 = 3, so a null witness gives 0. Taproot adds nothing.
TEST(SigOps, WitnessCounts) {
    const uint32_t wit = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    CScript p2wpkh;
    p2wpkh << OP_0;
    p2wpkh.PushBytes(Bytes(20, 1));
    const CScript witness_script = Asm("OP_CHECKSIG 2 OP_CHECKMULTISIG");
    Bytes wsh_hash(32);
    Sha256Hasher().Update(witness_script.data(), witness_script.size()).Finish(wsh_hash.data());
    CScript p2wsh;
    p2wsh << OP_0;
    p2wsh.PushBytes(wsh_hash);
    CScript p2tr;
    p2tr << OP_1;
    p2tr.PushBytes(Bytes(32, 2));
    CScript wrapped;
    // As an input script, this single push reveals the key hash program as a redeem script.
    wrapped.PushBytes(ScriptBytes(p2wpkh));

    CScriptWitness wsh_witness;
    wsh_witness.stack = {Bytes{1}, ScriptBytes(witness_script)};
    CScriptWitness any;
    any.stack = {Bytes(3, 3)};

    EXPECT_EQ(InputWitnessSigOpCount(CScript(), p2wpkh, nullptr, wit), 1U);
    EXPECT_EQ(InputWitnessSigOpCount(CScript(), p2wpkh, &any, wit), 1U);
    EXPECT_EQ(InputWitnessSigOpCount(CScript(), p2wsh, &wsh_witness, wit), 3U);
    EXPECT_EQ(InputWitnessSigOpCount(CScript(), p2wsh, nullptr, wit), 0U);
    EXPECT_EQ(InputWitnessSigOpCount(CScript(), p2tr, &any, wit), 0U);
    EXPECT_EQ(InputWitnessSigOpCount(wrapped, P2SHOf(p2wpkh), &any, wit), 1U);
    // Without the witness flag, the nested program is not counted.
    EXPECT_EQ(InputWitnessSigOpCount(wrapped, P2SHOf(p2wpkh), &any, SCRIPT_VERIFY_P2SH), 0U);
    EXPECT_EQ(InputWitnessSigOpCount(Concat({Asm("OP_NOP"), wrapped}), P2SHOf(p2wpkh), &any, wit),
              0U);
}

}  // namespace
