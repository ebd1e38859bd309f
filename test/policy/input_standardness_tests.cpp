// Standardness of what a transaction spends and of its witnesses, over a
// coins cache holding the spent outputs.
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/policy_tx.h>
#include <policy/policy.h>

#include <functional>
#include <memory>
#include <vector>

using namespace policytest;

namespace {

// A spent output in a coins cache, and an input spending it.
struct Spend {
    CScript spent_script;
    CScript script_sig;
    std::vector<Bytes> witness;
};

// Each spent script is stored as a coin in the cache and then spent, so the functions under test
// can look up what every input spends.
class Inputs {
public:
    Inputs() : cache(&base) {}

    // Inputs keep the order of `spends`. `vin.back()` is the input that `Spend` has just added, so
    // the input script and witness must be set after that call and before the next one.
    CTransactionRef Tx(const std::vector<Spend>& spends) {
        TxBuilder b;
        for (const Spend& s : spends) {
            // The seed is raised before use, so the first coin lies at Hash256Of(1) and the second
            // at Hash256Of(2); two inputs of one transaction never share an outpoint.
            const COutPoint outpoint(Hash256Of(++seed), 0);
            cache.PutCoin(outpoint, Coin(CTxOut(10000, s.spent_script), 1, false, false), false);
            b.Spend(outpoint);
            b.tx.vin.back().scriptSig = s.script_sig;
            b.tx.vin.back().witness.stack = s.witness;
        }
        b.Pay(1000, P2pkhScript());
        return b.Build();
    }

    // Must be declared before `cache`, which is constructed from its address and has to be
    // destroyed first.
    CCoinsView base;
    CCoinsViewCache cache;
    uint32_t seed = 0;
};

// One push per item, in order, so the last item ends on top of the stack, where P2SH looks for the
// redeem script. An empty list gives an empty script.
CScript Pushes(const std::vector<Bytes>& items) {
    CScript s;
    for (const Bytes& item : items) s.PushBytes(item);
    return s;
}

// The 20 hash bytes are filler and match no redeem script used here. The cases expected to pass
// therefore rest on standardness not comparing the hash.
CScript ScriptHashOutput() {
    CScript s;
    s << OP_HASH160;
    s.PushBytes(Bytes(20, 0x33));
    s << OP_EQUAL;
    return s;
}

// A redeem script of `n` signature checks.
Bytes CheckSigs(int n) { return Bytes(static_cast<size_t>(n), OP_CHECKSIG); }

// Gives the raw bytes so that the result can serve as an output script or be pushed as a P2SH
// redeem script. Version 0 needs its own branch because OP_0 does not lie next to OP_1; version 2
// gives OP_1 + 1, which is OP_2. Versions above 16 have no opcode.
Bytes WitnessProgram(int version, size_t size) {
    CScript s;
    s << (version == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + version - 1));
    s.PushBytes(Bytes(size, 0x44));
    return Bytes(s.begin(), s.end());
}

// Shared by both tables. `taproot_active` matters to InputsAreStandard alone; the witness test
// carries it without passing it on.
struct InputCase {
    const char* name;
    std::vector<Spend> spends;
    bool taproot_active;
    bool standard;
};

TEST(InputsAreStandard, SpentOutputForms) {
    const CScript nonstandard = CScript() << OP_DUP;
    // Its case runs with taproot active, so the refusal comes from the unknown version and not
    // from the activation state.
    const CScript unknown_witness = CScript::FromBytes(WitnessProgram(2, 20));
    const CScript taproot = TaprootScript();
    // The sigop pairs put the P2SH limit at 15, inclusive. An empty input script leaves no redeem
    // script to take, and OP_0 OP_VERIFY fails while it is evaluated; both are refused. In the
    // last case the bad input stands between two good ones, so neither the first nor the last
    // input alone can decide.
    const std::vector<InputCase> cases = {
        {"key hash", {{P2pkhScript(), {}, {}}}, false, true},
        {"nonstandard", {{nonstandard, {}, {}}}, true, false},
        {"unknown witness version", {{unknown_witness, {}, {}}}, true, false},
        {"taproot before activation", {{taproot, {}, {}}}, false, false},
        {"taproot after activation", {{taproot, {}, {}}}, true, true},
        {"P2SH redeem script of 15 sigops",
         {{ScriptHashOutput(), Pushes({CheckSigs(15)}), {}}},
         false,
         true},
        {"P2SH redeem script of 16 sigops",
         {{ScriptHashOutput(), Pushes({CheckSigs(16)}), {}}},
         false,
         false},
        // Multisig counts its key count accurately: 1-of-16 is 16.
        {"P2SH 1-of-16 multisig",
         {{ScriptHashOutput(), Pushes({Bytes{OP_1, OP_16, OP_CHECKMULTISIG}}), {}}},
         false,
         false},
        {"P2SH 1-of-15 multisig",
         {{ScriptHashOutput(), Pushes({Bytes{OP_1, OP_15, OP_CHECKMULTISIG}}), {}}},
         false,
         true},
        {"P2SH with an empty input script", {{ScriptHashOutput(), {}, {}}}, false, false},
        {"P2SH with a failing input script",
         {{ScriptHashOutput(), CScript() << OP_0 << OP_VERIFY, {}}},
         false,
         false},
        {"one bad input among good ones",
         {{P2pkhScript(), {}, {}}, {nonstandard, {}, {}}, {P2wpkhScript(), {}, {}}},
         true,
         false},
    };
    for (const InputCase& c : cases) {
        // A new fixture for each case keeps the coins of one case out of the next.
        Inputs inputs;
        const CTransactionRef tx = inputs.Tx(c.spends);
        EXPECT_EQ(InputsAreStandard(*tx, inputs.cache, c.taproot_active), c.standard) << c.name;
    }
}

TEST(InputsAreStandard, NothingToSpendAndMissingCoins) {
    CCoinsView base;
    CCoinsViewCache cache(&base);
    EXPECT_TRUE(InputsAreStandard(*TxBuilder().Pay(1, P2pkhScript()).Build(), cache, false));
    CMutableTransaction null_spend;
    // A single input with a null outpoint is the coinbase form. The cache is empty, so a lookup
    // would find a missing coin and fail as the last check does; passing shows that such a
    // transaction is let through without one.
    null_spend.vin.emplace_back(COutPoint());
    null_spend.vout.emplace_back(1, P2pkhScript());
    const CTransaction null_tx(null_spend);
    EXPECT_TRUE(InputsAreStandard(null_tx, cache, false));
    EXPECT_TRUE(WitnessIsStandard(null_tx, cache));
    // A missing coin reads as an empty output: not a standard form.
    EXPECT_FALSE(InputsAreStandard(*TxBuilder().Spend(Hash256Of(5), 0).Build(), cache, true));
}

// The pairs on either side of each P2WSH limit differ in one measure: script size 3600, 100 items,
// 80 bytes per item. The script itself counts as no item, so 100 items plus the script make a
// stack of 101 that still passes.
TEST(WitnessIsStandard, WitnessLimits) {
    const CScript p2wsh = CScript::FromBytes(WitnessProgram(0, 32));
    const CScript taproot = CScript::FromBytes(WitnessProgram(1, 32));
    const Bytes p2wsh_program = WitnessProgram(0, 32);
    const Bytes taproot_program = WitnessProgram(1, 32);
    auto items = [](size_t count, size_t size) {
        return std::vector<Bytes>(count, Bytes(size, 1));
    };
    // Takes the list by value and returns the longer copy. Nested calls build a script-path
    // witness in stack order: items, then the script, then the control block last.
    auto with = [](std::vector<Bytes> v, Bytes last) {
        v.push_back(std::move(last));
        return v;
    };
    // The leaf version byte and a 32-byte key, with no merkle path. The low bit of the first byte
    // is a parity flag and not part of the version, so 0xc1 still means leaf version 0xc0, while
    // 0xc4 is another version.
    const Bytes tapscript_control(33, 0xc0);
    // For taproot, one item is a key path spend and its size is free. With two or more, a last
    // item starting with 0x50 is an annex and is refused, and an empty last item is refused
    // because it has no leaf version byte to read.
    const std::vector<InputCase> cases = {
        {"no witness", {{P2pkhScript(), {}, {}}}, true, true},
        {"witness on a key hash output", {{P2pkhScript(), {}, {Bytes(1, 1)}}}, true, false},
        {"P2WSH script of 3600", {{p2wsh, {}, with(items(2, 10), Bytes(3600, 0x51))}}, true, true},
        {"P2WSH script of 3601", {{p2wsh, {}, with(items(2, 10), Bytes(3601, 0x51))}}, true, false},
        {"P2WSH 100 items", {{p2wsh, {}, with(items(100, 10), Bytes(5, 0x51))}}, true, true},
        {"P2WSH 101 items", {{p2wsh, {}, with(items(101, 10), Bytes(5, 0x51))}}, true, false},
        {"P2WSH item of 80", {{p2wsh, {}, with(items(1, 80), Bytes(5, 0x51))}}, true, true},
        {"P2WSH item of 81", {{p2wsh, {}, with(items(1, 81), Bytes(5, 0x51))}}, true, false},
        {"P2WSH wrapped in P2SH, item of 81",
         {{ScriptHashOutput(), Pushes({p2wsh_program}), with(items(1, 81), Bytes(5, 0x51))}},
         true,
         false},
        {"P2WSH wrapped in P2SH, items of 80",
         {{ScriptHashOutput(), Pushes({p2wsh_program}), with(items(3, 80), Bytes(5, 0x51))}},
         true,
         true},
        {"P2SH wrapping nothing", {{ScriptHashOutput(), {}, items(1, 5)}}, true, false},
        {"P2SH wrapping a non-program",
         {{ScriptHashOutput(), Pushes({Bytes{OP_1, OP_1}}), items(1, 5)}},
         true,
         false},
        {"taproot key path of any size", {{taproot, {}, items(1, 5000)}}, true, true},
        {"taproot annex", {{taproot, {}, {Bytes(64, 1), Bytes{0x50, 1}}}}, true, false},
        {"taproot two items, empty last", {{taproot, {}, {Bytes(64, 1), Bytes{}}}}, true, false},
        {"tapscript items of 80",
         {{taproot, {}, with(with(items(3, 80), Bytes(30, 0x51)), tapscript_control)}},
         true,
         true},
        {"tapscript item of 81",
         {{taproot, {}, with(with(items(1, 81), Bytes(30, 0x51)), tapscript_control)}},
         true,
         false},
        {"tapscript, odd leaf version",
         {{taproot, {}, with(with(items(1, 81), Bytes(30, 0x51)), Bytes(33, 0xc1))}},
         true,
         false},
        {"other leaf version, no item limit",
         {{taproot, {}, with(with(items(1, 500), Bytes(30, 0x51)), Bytes(33, 0xc4))}},
         true,
         true},
        // Wrapped in P2SH, a version-1 program has no taproot limits here.
        {"version 1 wrapped in P2SH",
         {{ScriptHashOutput(), Pushes({taproot_program}), {Bytes(64, 1), Bytes{0x50, 1}}}},
         true,
         true},
        {"other witness version, no limits",
         {{CScript::FromBytes(WitnessProgram(3, 32)), {}, items(200, 500)}},
         true,
         true},
    };
    for (const InputCase& c : cases) {
        Inputs inputs;
        const CTransactionRef tx = inputs.Tx(c.spends);
        EXPECT_EQ(WitnessIsStandard(*tx, inputs.cache), c.standard) << c.name;
    }
}

}  // namespace
