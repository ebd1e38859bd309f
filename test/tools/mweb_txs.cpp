// A test-only maker of extension-block transactions for the functional
// tests: from one output paid to the witness script hash of OP_TRUE it
// builds, with a wallet of fixed test keys,
//   1. a peg-in: the canonical input, a canonical peg-in output, and an
//      extension-block output of the pegged-in value less the kernel fee;
//   2. an extension-only spend of that output into a new one;
//   3. a peg-out of that one to the witness script hash of OP_TRUE;
//   4. an extension-only spend of the peg-in's output like 2 but paying one
//      drimlet more fee than 100 per extension-block weight unit (a double
//      spend of 2, only ever tested).
// The fee of 2 is exactly 100 per weight unit; those of 1 and 3 add 10
// drimlets per canonical virtual byte.
//
//   mweb_txs <network> <txid> <vout> <value in drimlets>
//
// Prints one JSON object per line, in that order: "hex", "txid",
// "input_ids", "output_ids", "kernel_ids" (extension-block ids, hex),
// "mweb_weight" and "vsize". Exits 1 with the reason on standard error for
// bad arguments.
#include <chainparams.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <mw/mw_chain_util.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr CAmount PER_WEIGHT = 100;
constexpr CAmount PER_VBYTE = 10;

CScript OpTrueWitnessScript() {
    const std::vector<unsigned char> op_true{0x51};
    unsigned char digest[32];
    Sha256Hasher().Update(op_true.data(), op_true.size()).Finish(digest);
    CScript script;
    script << OP_0;
    script.PushBytes(std::vector<unsigned char>(digest, digest + 32));
    return script;
}

UniValue Describe(const CTransaction& tx) {
    UniValue out(UniValue::VOBJ);
    out.pushKV("hex", TransactionToHex(tx, 0));
    out.pushKV("txid", tx.GetHash().ToHex());
    UniValue inputs(UniValue::VARR), outputs(UniValue::VARR), kernels(UniValue::VARR);
    const TxBody& body = tx.m_mwebTx->GetBody();
    for (const Input& input : body.GetInputs()) inputs.push_back(input.GetOutputID().Format());
    for (const Output& output : body.GetOutputs()) outputs.push_back(output.GetOutputID().Format());
    for (const Kernel& kernel : body.GetKernels()) kernels.push_back(kernel.GetKernelID().Format());
    out.pushKV("input_ids", inputs);
    out.pushKV("output_ids", outputs);
    out.pushKV("kernel_ids", kernels);
    out.pushKV("mweb_weight", static_cast<uint64_t>(body.CalcWeight()));
    out.pushKV("vsize", TxVirtualSize(tx, 0, 0));
    return out;
}

// Builds with a trial fee, then again with the fee the result's sizes call
// for (the sizes do not depend on the fee's value).
template <typename Build>
CTransaction WithFee(const Build& build, bool per_vbyte) {
    const CTransaction trial = build(1);
    CAmount fee = PER_WEIGHT * static_cast<CAmount>(trial.m_mwebTx->GetBody().CalcWeight());
    if (per_vbyte) fee += PER_VBYTE * TxVirtualSize(trial, 0, 0);
    return build(fee);
}

// A factory whose keys continue after `builds` one-output peg-ins, so
// that no two transactions of the set share a key.
mwtest::MwebTxFactory FactoryAfter(int builds) {
    mwtest::MwebTxFactory factory;
    for (int i = 0; i < builds; ++i) (void)factory.PegIn({1}, 0);
    return factory;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <network> <txid> <vout> <value>\n", argv[0]);
        return 1;
    }
    try {
        SelectNetwork(argv[1]);
        uint256 txid;
        if (!ParseHexHash(argv[2], txid)) throw std::runtime_error("bad txid");
        const COutPoint funding(txid, static_cast<uint32_t>(std::stoul(argv[3])));
        const CAmount value = std::stoll(argv[4]);
        const CScript op_true_p2wsh = OpTrueWitnessScript();

        // Each build starts from the same wallet state, so a rebuild with
        // the final fee makes the same coins.
        mwtest::BuiltMwebTx pegin_built;
        const CTransaction pegin = WithFee(
            [&](CAmount fee) {
                mwtest::MwebTxFactory factory = FactoryAfter(0);
                const CAmount canonical_fee = PER_VBYTE * 200;
                const CAmount pegged = value - canonical_fee;
                pegin_built = factory.PegIn({static_cast<uint64_t>(pegged - fee)}, fee);
                CMutableTransaction tx;
                tx.vin.emplace_back(funding);
                tx.vin[0].witness.stack = {{0x51}};
                const mw::Hash& kernel_id =
                    pegin_built.tx->GetBody().GetKernels().at(0).GetKernelID();
                tx.vout.emplace_back(pegged, testlib::PegInScript(kernel_id));
                tx.m_mwebTx = pegin_built.tx;
                return CTransaction(tx);
            },
            true);

        auto spend_of_pegin = [&](CAmount fee, mwtest::BuiltMwebTx* out) {
            mwtest::MwebTxFactory factory = FactoryAfter(1);
            const mwtest::OwnedCoin& coin = pegin_built.coins.at(0);
            mwtest::BuiltMwebTx built =
                factory.Spend({coin}, {coin.value - static_cast<uint64_t>(fee)}, fee);
            CMutableTransaction tx;
            tx.m_mwebTx = built.tx;
            if (out) *out = built;
            return CTransaction(tx);
        };
        mwtest::BuiltMwebTx ext_built;
        const CTransaction ext_only =
            WithFee([&](CAmount fee) { return spend_of_pegin(fee, &ext_built); }, false);
        const CAmount exact_fee =
            PER_WEIGHT * static_cast<CAmount>(ext_only.m_mwebTx->GetBody().CalcWeight());
        const CTransaction overpaying = spend_of_pegin(exact_fee + 1, nullptr);

        const CTransaction pegout = WithFee(
            [&](CAmount fee) {
                mwtest::MwebTxFactory factory = FactoryAfter(2);
                const mwtest::OwnedCoin& coin = ext_built.coins.at(0);
                const std::vector<uint8_t> script(op_true_p2wsh.begin(), op_true_p2wsh.end());
                const mwtest::BuiltMwebTx built = factory.Spend(
                    {coin}, {}, fee, {PegOutCoin(static_cast<int64_t>(coin.value) - fee, script)});
                CMutableTransaction tx;
                tx.m_mwebTx = built.tx;
                return CTransaction(tx);
            },
            true);

        for (const CTransaction* tx : {&pegin, &ext_only, &pegout, &overpaying}) {
            std::printf("%s\n", Describe(*tx).write().c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
