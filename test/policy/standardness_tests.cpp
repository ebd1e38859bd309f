// Relay standardness: the reject reasons of TxIsStandard in their order, the
// dust thresholds, output-script forms, transaction weight and virtual
// sizes, and the extension-block comparison of peg-in outputs and kernels.
#include <gtest/gtest.h>
#include <lib/policy_tx.h>
#include <policy/mweb_policy.h>
#include <policy/policy.h>

#include <functional>
#include <string>
#include <vector>

using namespace policytest;

namespace {

// Far above the dust thresholds met here, such as 5460 for a key hash output, so an output of this
// value can fail for its script but not for its amount.
constexpr CAmount ENOUGH = 100000;

// One input with an empty script, one P2PKH output of ENOUGH: standard.
TxBuilder Plain() { return TxBuilder().Spend(Hash256Of(1), 0).Pay(ENOUGH, P2pkhScript()); }

// A push-only input script of exactly `total` bytes (one OP_PUSHDATA2 push).
CScript PushOnlyScriptSig(size_t total) {
    CScript s;
    // The opcode and its two length bytes take 3 bytes, so a total of 1650 carries 1647 bytes of
    // data. This holds for data of 256 to 65535 bytes, where a push uses this opcode; for other
    // sizes the check below fails.
    s.PushBytes(Bytes(total - 3, 0x01));
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(s.size(), total);
    return s;
}

// A transaction with one witness input whose weight is exactly `weight`.
CTransactionRef TxOfWeight(int64_t weight) {
    CMutableTransaction tx = Plain().tx;
    // Starts above 65536 bytes, so the item's length prefix already has its final size when the
    // base weight is measured.
    tx.vin[0].witness.stack.push_back(Bytes(70000, 0x01));
    // Worked through: the 85 bytes without witness weigh 340, the marker and flag 2, the item
    // count 1, the length prefix 5 and the item 70000, giving 70348. For a weight of 400000 the
    // item then grows by 329652 bytes to 399652.
    const int64_t base = TxWeight(CTransaction(tx));
    // Each further witness byte adds one weight unit; the item's length
    // prefix stays 5 bytes from 65536 on.
    tx.vin[0].witness.stack[0].resize(70000 + (weight - base));
    EXPECT_EQ(TxWeight(CTransaction(tx)), weight);
    return MakeTransactionRef(std::move(tx));
}

// `make` is a function, so each transaction is built inside the loop, where a failed check in a
// helper falls into the running test. An empty `reason` also stands for the expected verdict.
struct StandardCase {
    const char* name;
    std::function<CTransactionRef()> make;
    bool permit_bare_multisig;
    std::string reason;  // empty: standard
};

// Cases that break two rules at once fix the order of the tests, since the first rule broken gives
// the reason. The others break one rule, or sit exactly on a limit and pass.
TEST(TxIsStandard, ReasonsInOrder) {
    const CScript data40 = NullDataScript(40);
    // The limits are inclusive: weight 400000, input script 1650 and data output 83 pass, and one
    // more fails. For dust the accepted side is the threshold itself, so 5460 passes and 5459 does
    // not.
    const StandardCase cases[] = {
        {"plain", [] { return Plain().Build(); }, true, ""},
        {"version 0", [] { return Plain().Version(0).Build(); }, true, "version"},
        {"version 1", [] { return Plain().Version(1).Build(); }, true, ""},
        {"version 3", [] { return Plain().Version(3).Build(); }, true, "version"},
        // The version is judged before anything else.
        {"version before size", [] { return TxBuilder().Version(3).Pay(0, CScript()).Build(); },
         true, "version"},
        {"weight 400000", [] { return TxOfWeight(400000); }, true, ""},
        {"weight 400001", [] { return TxOfWeight(400001); }, true, "tx-size"},
        {"scriptsig 1650",
         [] {
             TxBuilder b = Plain();
             // A single push keeps the script push-only, so its size alone decides here and in the
             // case of 1651 bytes.
             b.tx.vin[0].scriptSig = PushOnlyScriptSig(1650);
             return b.Build();
         },
         true, ""},
        {"scriptsig 1651",
         [] {
             TxBuilder b = Plain();
             b.tx.vin[0].scriptSig = PushOnlyScriptSig(1651);
             return b.Build();
         },
         true, "scriptsig-size"},
        {"scriptsig with an operation",
         [] {
             TxBuilder b = Plain();
             // OP_1 counts as a push, since push-only covers the opcodes up to OP_16. OP_DUP lies
             // above that range and makes the script fail.
             b.tx.vin[0].scriptSig << OP_1 << OP_DUP;
             return b.Build();
         },
         true, "scriptsig-not-pushonly"},
        {"nonstandard output", [] { return Plain().Pay(ENOUGH, CScript() << OP_DUP).Build(); },
         true, "scriptpubkey"},
        {"1-of-4 bare multisig", [] { return Plain().Pay(ENOUGH, BareMultisig(1, 4)).Build(); },
         true, "scriptpubkey"},
        {"2-of-3 bare multisig permitted",
         [] { return Plain().Pay(ENOUGH, BareMultisig(2, 3)).Build(); }, true, ""},
        {"2-of-3 bare multisig refused",
         [] { return Plain().Pay(ENOUGH, BareMultisig(2, 3)).Build(); }, false, "bare-multisig"},
        // A permitted multisig output is still tested for dust.
        {"bare multisig dust", [] { return Plain().Pay(1, BareMultisig(1, 1)).Build(); }, true,
         "dust"},
        {"data output of 83", [] { return Plain().Pay(0, NullDataScript(83)).Build(); }, true, ""},
        {"data output of 84", [] { return Plain().Pay(0, NullDataScript(84)).Build(); }, true,
         "scriptpubkey"},
        {"two data outputs", [data40] { return Plain().Pay(0, data40).Pay(0, data40).Build(); },
         true, "multi-op-return"},
        // Every output passes its own test before the data outputs are counted.
        {"two data outputs and dust",
         [data40] { return Plain().Pay(0, data40).Pay(0, data40).Pay(1, P2pkhScript()).Build(); },
         true, "dust"},
        {"key hash 5459", [] { return Plain().Pay(5459, P2pkhScript()).Build(); }, true, "dust"},
        {"key hash 5460", [] { return Plain().Pay(5460, P2pkhScript()).Build(); }, true, ""},
        {"witness key hash 2939", [] { return Plain().Pay(2939, P2wpkhScript()).Build(); }, true,
         "dust"},
        {"witness key hash 2940", [] { return Plain().Pay(2940, P2wpkhScript()).Build(); }, true,
         ""},
        {"peg-out dust",
         [] {
             // There is no canonical input or output, so the reason can come from the peg-out
             // alone. Peg-outs are held to the dust rule of ordinary outputs: 1000 is below the
             // 5460 that a key hash script needs.
             return TxBuilder()
                 .Mweb(MwebPart({}, {}, {PegOutKernel(1, 1000, P2pkhScript())}))
                 .Build();
         },
         true, "dust"},
        {"peg-out above dust",
         [] {
             return TxBuilder()
                 .Mweb(MwebPart({}, {}, {PegOutKernel(1, 5460, P2pkhScript())}))
                 .Build();
         },
         true, ""},
        {"peg-out to a nonstandard script",
         [] {
             // The amount is well above dust, so the script must be what is refused, under the
             // same reason as for an output.
             return TxBuilder()
                 .Mweb(MwebPart({}, {}, {PegOutKernel(1, ENOUGH, CScript() << OP_DUP)}))
                 .Build();
         },
         true, "scriptpubkey"},
        {"data output and data peg-out",
         [data40] {
             // One data script sits in an output and the other in a peg-out. Each is allowed
             // alone; the refusal shows that both kinds go into one count, here 2 against a limit
             // of 1.
             return Plain()
                 .Pay(0, data40)
                 .Mweb(MwebPart({}, {}, {PegOutKernel(2, 0, data40)}))
                 .Build();
         },
         true, "multi-op-return"},
    };
    for (const StandardCase& c : cases) {
        const CTransactionRef tx = c.make();
        std::string reason;
        const bool standard =
            TxIsStandard(*tx, c.permit_bare_multisig, FeeRate(DEFAULT_DUST_RELAY_TX_FEE), reason);
        EXPECT_EQ(standard, c.reason.empty()) << c.name << ": " << reason;
        // The text is compared for refused transactions; for accepted ones nothing is asked of
        // `reason`.
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

// Changes global settings that the other tests of this binary also read, so they must be set back
// before the end. The checks are EXPECT because a failing ASSERT would return early and leave the
// changed values in place.
TEST(TxIsStandard, DataCarrierSettings) {
    const CTransactionRef tx = Plain().Pay(0, NullDataScript(40)).Build();
    std::string reason;
    // With data outputs switched off, the script counts as nonstandard, so the reason is the
    // general one for scripts.
    g_accept_data_carrier = false;
    EXPECT_FALSE(TxIsStandard(*tx, true, g_dust_relay_fee, reason));
    EXPECT_EQ(reason, "scriptpubkey");
    g_accept_data_carrier = true;
    // One below the size used here, then equal to it: the limit is inclusive.
    g_max_data_carrier_bytes = 39;
    EXPECT_FALSE(TxIsStandard(*tx, true, g_dust_relay_fee, reason));
    g_max_data_carrier_bytes = 40;
    EXPECT_TRUE(TxIsStandard(*tx, true, g_dust_relay_fee, reason));
    // The 83-byte case of ReasonsInOrder depends on this value.
    g_max_data_carrier_bytes = MAX_OP_RETURN_RELAY;
}

// The threshold is the smallest amount that is not dust. It is the fee, at the given rate per 1000
// bytes, for the output together with the input that would later spend it: 182 bytes at 30000 give
// 5460 for a key hash.
TEST(Dust, Thresholds) {
    struct DustCase {
        const char* name;
        CScript script;
        CAmount rate;
        CAmount threshold;
    };
    CScript long_script;
    // With its push prefix the script is longer than the 10000 bytes a script may have to be run.
    // Such an output can never be spent, so like a data output it has threshold 0.
    long_script.PushBytes(Bytes(10001, 0x01));
    // At rate 1 the product is 182 / 1000, which would truncate to 0, yet the expected threshold
    // is 1: a rate above zero never rounds down to no threshold. Rate 0 does give 0.
    const DustCase cases[] = {
        // 30000 x (8 + 1 + 25 + 148) / 1000.
        {"key hash", P2pkhScript(), 30000, 5460},
        // 30000 x (8 + 1 + 22 + 67) / 1000.
        {"witness key hash", P2wpkhScript(), 30000, 2940},
        {"taproot", TaprootScript(), 30000, 30000 * (8 + 1 + 34 + 67) / 1000},
        {"data output", NullDataScript(40), 30000, 0},
        {"over 10000 bytes", long_script, 30000, 0},
        {"zero rate", P2pkhScript(), 0, 0},
        {"rate 1", P2pkhScript(), 1, 1},
    };
    for (const DustCase& c : cases) {
        const CTxOut output(0, c.script);
        EXPECT_EQ(DustThresholdForOutput(output, FeeRate(c.rate)), c.threshold) << c.name;
        // With threshold 0 there is no valid amount below it, as the subtraction would give -1.
        // The check after this still runs and shows that an output of 0 is then not dust.
        if (c.threshold > 0) {
            EXPECT_TRUE(OutputIsDust(CTxOut(c.threshold - 1, c.script), FeeRate(c.rate))) << c.name;
        }
        EXPECT_FALSE(OutputIsDust(CTxOut(c.threshold, c.script), FeeRate(c.rate))) << c.name;
    }
}

// The type is reported apart from the verdict: 1-of-4 is recognized as multisig and still refused,
// because at most 3 keys are standard. An unknown witness version is accepted as an output,
// although InputsAreStandard refuses an input that spends one.
TEST(OutputScriptIsStandard, Forms) {
    struct FormCase {
        CScript script;
        bool standard;
        OutputScriptType type;
    };
    const FormCase cases[] = {
        {P2pkhScript(), true, OutputScriptType::PUBKEYHASH},
        {P2wpkhScript(), true, OutputScriptType::WITNESS_V0_KEYHASH},
        {TaprootScript(), true, OutputScriptType::WITNESS_V1_TAPROOT},
        {BareMultisig(1, 3), true, OutputScriptType::MULTISIG},
        {BareMultisig(3, 3), true, OutputScriptType::MULTISIG},
        {BareMultisig(1, 4), false, OutputScriptType::MULTISIG},
        {PegInOutputScript(MwHashOf(1)), true, OutputScriptType::WITNESS_MWEB_PEGIN},
        {(CScript() << OP_2).PushBytes(Bytes(20, 1)), true, OutputScriptType::WITNESS_UNKNOWN},
        {CScript() << OP_DUP, false, OutputScriptType::NONSTANDARD},
    };
    for (const FormCase& c : cases) {
        // Left unset on purpose of the comparison below: the call has to store a type even when it
        // refuses the script.
        OutputScriptType type;
        EXPECT_EQ(OutputScriptIsStandard(c.script, type), c.standard)
            << OutputScriptTypeName(c.type);
        EXPECT_EQ(type, c.type);
    }
}

TEST(TxWeight, CanonicalAndExtensionParts) {
    // An extension-only transaction with one peg-out to a 22-byte script:
    // 4 x (8 + 1 + 22).
    const CTransactionRef pegout_only =
        TxBuilder().Mweb(MwebPart({}, {}, {PegOutKernel(1, 5000, P2wpkhScript())})).Build();
    // Weighs the peg-out as if it were a canonical output of 31 bytes, 4 units each. No canonical
    // header bytes are added, since the transaction has no canonical part.
    EXPECT_EQ(TxWeight(*pegout_only), 124);

    // No peg-outs, no canonical part: weight 0, so virtual size 0.
    const CTransactionRef mweb_only =
        TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(2)})).Build();
    EXPECT_EQ(TxWeight(*mweb_only), 0);
    EXPECT_EQ(TxVirtualSize(*mweb_only, 0, 20), 0);

    // Without witness: 4 x the size.
    const CTransactionRef plain = Plain().Build();
    // For Plain() this is 85 bytes: 4 for the version, 1 + 41 for the input, 1 + 34 for the output
    // and 4 for the lock time. The weight is 340.
    const int64_t size = plain->TotalSerializedSize();
    EXPECT_EQ(TxWeight(*plain), 4 * size);

    // Witness bytes weigh 1: the marker, the flag and the stack.
    CMutableTransaction with_witness = Plain().tx;
    // The stack takes 1 byte for the item count, 1 + 10 for the first item and 1 + 3 for the
    // second, 16 in all. With the marker and flag the weight rises from 340 to 358.
    with_witness.vin[0].witness.stack = {Bytes(10, 1), Bytes(3, 2)};
    EXPECT_EQ(TxWeight(CTransaction(with_witness)), 4 * size + 2 + (1 + 11 + 4));

    // A peg-in kernel adds 164, its peg-out 4 x its output size; the
    // extension data itself is not weighed.
    const Kernel pegin = PegInKernel(3, 70000);
    TxBuilder pegging = Plain();
    pegging.Pay(70000, PegInOutputScript(pegin.GetKernelID()));
    // Must be taken before the extension part is added to the same builder, so that the later
    // difference is due to that part alone: 164 + 136 = 300. The MwebOutput adds nothing.
    const int64_t canonical = TxWeight(*pegging.Build());
    pegging.Mweb(MwebPart({}, {MwebOutput(9)}, {pegin, PegOutKernel(4, 9000, P2pkhScript())}));
    EXPECT_EQ(TxWeight(*pegging.Build()), canonical + 164 + 4 * (8 + 1 + 25));
}

// The larger of the weight and sigops x bytes_per_sigop is divided by 4, rounding up. Weight 401
// gives (401 + 3) / 4 = 101. 21 sigops at 20 make 420, which beats 400 and gives 105; 20 sigops
// only equal it and change nothing. A factor of 0 switches the sigop side off.
TEST(VirtualSize, WeightOrSigops) {
    struct SizeCase {
        int64_t weight;
        int64_t sigops;
        unsigned int bytes_per_sigop;
        int64_t vsize;
    };
    const SizeCase cases[] = {
        {400, 0, 20, 100},  {401, 0, 20, 101},  {403, 0, 20, 101}, {0, 0, 20, 0},
        {400, 21, 20, 105}, {400, 20, 20, 100}, {400, 21, 0, 100}, {1, 0, 20, 1},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(VirtualSizeFromWeight(c.weight, c.sigops, c.bytes_per_sigop), c.vsize)
            << c.weight << " " << c.sigops;
    }
    // The push takes 1 + 71 = 72 bytes, and its length prefix is the 1 in the sum below.
    CTxIn input(COutPoint(Hash256Of(1), 0), CScript().PushBytes(Bytes(71, 1)));
    input.witness.stack = {Bytes(72, 1), Bytes(33, 2)};
    // 36 + 1 + 72 + 4 = 113 bytes; witness 1 + 73 + 34 = 108.
    EXPECT_EQ(InputSerializedSize(input), 113u);
    // 452 + 108 is a weight of 560, so 563 / 4 = 140. In the next check 30 sigops at 20 make 600,
    // which is more than 560 and gives 150.
    EXPECT_EQ(InputVirtualSize(input, 0, 20), (4 * 113 + 108 + 3) / 4);
    EXPECT_EQ(InputVirtualSize(input, 30, 20), (600 + 3) / 4);
    EXPECT_EQ(OutputSerializedSize(CTxOut(1, P2pkhScript())), 34u);
}

struct MwebCase {
    const char* name;
    std::function<CTransactionRef()> make;
    std::string reason;  // empty: standard
};

// Peg-in outputs and kernels are compared as sets of kernel ids, in both directions. An output
// without its kernel fails, and so does a kernel no output names, even a fee-only one; two outputs
// naming the same kernel pass.
TEST(MwebPartIsStandard, PegInOutputsAgainstKernels) {
    const Kernel k = PegInKernel(5, 50000);
    const Kernel l = FeeOnlyKernel(6);
    const MwebCase cases[] = {
        {"no extension part", [] { return Plain().Build(); }, ""},
        {"peg-in output without extension part",
         [k] { return Plain().Pay(50000, PegInOutputScript(k.GetKernelID())).Build(); },
         "kernel-mismatch"},
        {"peg-in output naming the only kernel",
         [k] {
             return Plain()
                 .Pay(50000, PegInOutputScript(k.GetKernelID()))
                 .Mweb(MwebPart({}, {MwebOutput(1)}, {k}))
                 .Build();
         },
         ""},
        {"a kernel without its peg-in output",
         [k, l] {
             return Plain()
                 .Pay(50000, PegInOutputScript(k.GetKernelID()))
                 .Mweb(MwebPart({}, {MwebOutput(1)}, {k, l}))
                 .Build();
         },
         "kernel-mismatch"},
        {"two peg-in outputs naming one kernel",
         [k] {
             return Plain()
                 .Pay(25000, PegInOutputScript(k.GetKernelID()))
                 .Pay(25000, PegInOutputScript(k.GetKernelID()))
                 .Mweb(MwebPart({}, {MwebOutput(1)}, {k}))
                 .Build();
         },
         ""},
        {"extension part and canonical outputs only",
         [l] { return TxBuilder().Pay(ENOUGH, P2pkhScript()).Mweb(MwebPart({}, {}, {l})).Build(); },
         "kernel-mismatch"},
        // Extension-only: no comparison, the body test alone.
        {"extension only", [l] { return TxBuilder().Mweb(MwebPart({}, {}, {l})).Build(); }, ""},
        {"extension only, non-standard kernel",
         [] {
             return TxBuilder()
                 .Mweb(MwebPart({}, {}, {MakeKernel(7, 1000, std::nullopt, {}, Bytes{1, 2})}))
                 .Build();
         },
         "non-standard-mweb-tx"},
        {"matching peg-in, non-standard kernel",
         [] {
             // The peg-in output below names this kernel, so the comparison passes and the refusal
             // must come from the later test of the extension body.
             const Kernel odd = MakeKernel(8, std::nullopt, 50000, {}, Bytes{1});
             return Plain()
                 .Pay(50000, PegInOutputScript(odd.GetKernelID()))
                 .Mweb(MwebPart({}, {}, {odd}))
                 .Build();
         },
         "non-standard-mweb-tx"},
    };
    for (const MwebCase& c : cases) {
        const CTransactionRef tx = c.make();
        std::string reason;
        EXPECT_EQ(MwebPartIsStandard(*tx, reason), c.reason.empty()) << c.name << ": " << reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason) << c.name;
        }
        // As the last step of the whole test, with the same verdict.
        std::string whole;
        // Every canonical output in the table is standard and above dust, so the earlier steps of
        // TxIsStandard pass and the reason found here must be that of the extension step.
        EXPECT_EQ(TxIsStandard(*tx, true, g_dust_relay_fee, whole), c.reason.empty()) << c.name;
        if (!c.reason.empty()) {
            EXPECT_EQ(whole, c.reason) << c.name;
        }
    }
}

}  // namespace
