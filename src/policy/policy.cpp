/*
 * Decides whether a transaction is of a form fit for relay, and computes the sizes that fees are
 * charged on. TxIsStandard needs only the transaction: after the version, weight and input-script
 * checks it sends canonical outputs and peg-outs through one loop of form and dust tests.
 * InputsAreStandard and WitnessIsStandard also read the spent coins, and both run a P2SH input
 * script to recover the redeem script it pushes last. The serialized sizes feed the dust threshold
 * and the weight of an input, and VirtualSizeFromWeight turns weights into virtual bytes.
 */
#include <policy/mweb_policy.h>
#include <policy/policy.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <vector>

FeeRate g_dust_relay_fee{DEFAULT_DUST_RELAY_TX_FEE};
FeeRate g_incremental_relay_fee{DEFAULT_INCREMENTAL_RELAY_FEE};
unsigned int g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
bool g_permit_bare_multisig{DEFAULT_PERMIT_BAREMULTISIG};
// OutputScriptIsStandard reads the two data-carrier settings directly, while the dust rate and the
// bare-multisig permission reach TxIsStandard as arguments.
bool g_accept_data_carrier{DEFAULT_ACCEPT_DATACARRIER};
unsigned int g_max_data_carrier_bytes{MAX_OP_RETURN_RELAY};

namespace {

// What a spending input adds to an output when judging dust: outpoint,
// script length, sequence, and a 107-byte signature (a quarter of it for a
// witness program).
constexpr uint64_t DUST_SPEND_WITNESS = 32 + 4 + 1 + 107 / 4 + 4;
// The division in the witness constant is an integer one, 107 / 4 = 26, so that constant is 67
// bytes and this one 148.
constexpr uint64_t DUST_SPEND_OTHER = 32 + 4 + 1 + 107 + 4;

// A leading OP_RETURN fails as soon as it runs, and the interpreter refuses an oversized script,
// so neither can ever be spent. The emptiness test must come before script[0] is read.
bool IsUnspendable(const CScript& script) {
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_BYTES;
}

// The canonical outputs, then one output per peg-out of the extension part.
std::vector<CTxOut> FullOutputList(const CTransaction& tx) {
    std::vector<CTxOut> outputs(tx.vout.begin(), tx.vout.end());
    if (tx.m_mwebTx) {
        // Peg-outs become ordinary outputs here, so the loop in TxIsStandard holds them to the
        // same form, dust and data-output limits as canonical ones.
        for (const PegOutCoin& pegout : tx.m_mwebTx->GetBody().CollectPegOuts()) {
            const std::vector<uint8_t>& script = pegout.GetScriptPubKey();
            outputs.emplace_back(pegout.GetAmount(), CScript(script.begin(), script.end()));
        }
    }
    return outputs;
}

// A transaction whose only input spends the null outpoint needs no input
// test (a coinbase, or nothing to spend).
bool SpendsOnlyTheNullOutpoint(const CTransaction& tx) {
    return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
}

// Runs an input script under no rules and with no signature accepted; the
// stack it leaves, or nothing when it fails or leaves nothing.
bool PushesOfInputScript(const CScript& script_sig, ScriptStack& stack) {
    stack.clear();
    if (!EvaluateScript(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(),
                        SigVersion::BASE)) {
        return false;
    }
    // Success promises at least one element, which is what lets the callers use stack.back()
    // without a test of their own.
    return !stack.empty();
}

}  // namespace

bool InputsAreStandard(const CTransaction& tx, const CCoinsViewCache& view, bool taproot_active) {
    if (tx.vin.empty() || SpendsOnlyTheNullOutpoint(tx)) return true;
    for (const CTxIn& input : tx.vin) {
        const CTxOut& spent = view.CoinOrEmpty(input.prevout).out;
        std::vector<std::vector<unsigned char>> solutions;
        switch (ClassifyOutputScript(spent.scriptPubKey, solutions)) {
            case OutputScriptType::NONSTANDARD:
            case OutputScriptType::WITNESS_UNKNOWN:
                return false;
            case OutputScriptType::SCRIPTHASH: {
                ScriptStack stack;
                if (!PushesOfInputScript(input.scriptSig, stack)) return false;
                // A P2SH spend pushes the serialized redeem script last, so it is on top of the
                // stack.
                const CScript redeem(stack.back().begin(), stack.back().end());
                // The accurate count takes a multisig's key count from the number before the
                // opcode: a 2-of-3 counts as 3, not as 20.
                if (redeem.CountSigOps(true) > MAX_P2SH_SIGOPS) return false;
                break;
            }
            case OutputScriptType::WITNESS_V1_TAPROOT:
                if (!taproot_active) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

bool WitnessIsStandard(const CTransaction& tx, const CCoinsViewCache& view) {
    if (SpendsOnlyTheNullOutpoint(tx)) return true;
    for (const CTxIn& input : tx.vin) {
        const std::vector<std::vector<unsigned char>>& items = input.witness.stack;
        if (items.empty()) continue;
        // Held by value, because for a P2SH output it is replaced below by the redeem script,
        // which may itself be the witness program.
        CScript program_script = view.CoinOrEmpty(input.prevout).out.scriptPubKey;
        bool wrapped = false;
        if (program_script.IsScriptHashForm()) {
            ScriptStack stack;
            if (!PushesOfInputScript(input.scriptSig, stack)) return false;
            program_script = CScript(stack.back().begin(), stack.back().end());
            wrapped = true;
        }
        int version;
        std::vector<unsigned char> program;
        if (!program_script.GetWitnessProgram(version, program)) return false;

        // A version 0 program of 20 bytes (P2WPKH) matches neither this branch nor the next, so
        // its witness passes without size limits here.
        if (version == 0 && program.size() == 32) {
            if (items.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
            // The last item is the witness script, judged by its own limit above. The subtraction
            // cannot wrap, since empty stacks were skipped at the top of the loop.
            const size_t others = items.size() - 1;
            if (others > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
            for (size_t i = 0; i < others; ++i) {
                if (items[i].size() > MAX_STANDARD_P2WSH_STACK_ITEM_SIZE) return false;
            }
        }
        // BIP 341 gives taproot meaning to native outputs only, so a version 1 program wrapped in
        // P2SH is not held to these limits.
        if (version == 1 && program.size() == 32 && !wrapped) {
            size_t count = items.size();
            // An annex can only be the last of two or more items. Refusing it first means that the
            // last item read below is the control block.
            if (count >= 2 && !items.back().empty() && items.back()[0] == ANNEX_TAG) return false;
            if (count >= 2) {
                const std::vector<unsigned char>& control = items[count - 1];
                if (control.empty()) return false;
                // The low bit of the first control byte carries the parity of the output key, so
                // the mask removes it before the leaf versions are compared.
                if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
                    // Every item but the script and the control block.
                    for (size_t i = 0; i + 2 < count; ++i) {
                        // With five items, indices 0 to 2 are tested; 3 is the script and 4 the
                        // control block.
                        if (items[i].size() > MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE) return false;
                    }
                }
            } else if (count == 0) {
                return false;
            }
        }
    }
    return true;
}

bool OutputScriptIsStandard(const CScript& script, OutputScriptType& type) {
    std::vector<std::vector<unsigned char>> solutions;
    type = ClassifyOutputScript(script, solutions);
    switch (type) {
        case OutputScriptType::NONSTANDARD:
            return false;
        case OutputScriptType::MULTISIG: {
            // The solutions of a multisig start with the required count and end with the key
            // count, one byte each. A 2-of-3 passes; a 1-of-4 does not.
            const unsigned char required = solutions.front()[0];
            const unsigned char keys = solutions.back()[0];
            return keys >= 1 && keys <= 3 && required >= 1 && required <= keys;
        }
        case OutputScriptType::NULL_DATA:
            // The limit covers the whole script, opcode and push prefix included: at the default
            // of 83, 80 bytes of data fit after OP_RETURN and a two-byte push prefix.
            return g_accept_data_carrier && script.size() <= g_max_data_carrier_bytes;
        default:
            return true;
    }
}

uint64_t OutputSerializedSize(const CTxOut& output) {
    const uint64_t len = output.scriptPubKey.size();
    return 8 + CompactSizeLength(len) + len;
}

uint64_t InputSerializedSize(const CTxIn& input) {
    const uint64_t len = input.scriptSig.size();
    // 36 is the outpoint (32-byte hash, 4-byte index) and the last 4 the sequence, so an input
    // with an empty script takes 41 bytes.
    return 36 + CompactSizeLength(len) + len + 4;
}

CAmount DustThresholdForOutput(const CTxOut& output, const FeeRate& fee_rate) {
    // No value is below a threshold of 0 unless it is negative, so OutputIsDust lets zero-value
    // data outputs through.
    if (IsUnspendable(output.scriptPubKey)) return 0;
    uint64_t size = OutputSerializedSize(output);
    int version;
    std::vector<unsigned char> program;
    // A P2PKH output is charged for 34 + 148 = 182 bytes, a P2WPKH output for 31 + 67 = 98, so the
    // witness form may hold a smaller value.
    if (output.scriptPubKey.GetWitnessProgram(version, program)) {
        size += DUST_SPEND_WITNESS;
    } else {
        size += DUST_SPEND_OTHER;
    }
    return fee_rate.FeeForSize(size);
}

bool OutputIsDust(const CTxOut& output, const FeeRate& fee_rate) {
    return output.nValue < DustThresholdForOutput(output, fee_rate);
}

int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop) {
    // Adding 3 rounds up: weight 561 without sigops gives 141. With a sigop cost of 80 at 20 bytes
    // each, 1600 replaces the 561 and the result is 400.
    return (std::max(weight, sigop_cost * static_cast<int64_t>(bytes_per_sigop)) + 3) / 4;
}

int64_t TxVirtualSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop) {
    return VirtualSizeFromWeight(TxWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t InputVirtualSize(const CTxIn& input, int64_t sigop_cost, unsigned int bytes_per_sigop) {
    int64_t witness_size = CompactSizeLength(input.witness.stack.size());
    for (const std::vector<unsigned char>& item : input.witness.stack) {
        witness_size += CompactSizeLength(item.size()) + static_cast<int64_t>(item.size());
    }
    // Witness bytes count once and the others four times. An empty input script with witness items
    // of 72 and 33 bytes weighs 4 * 41 + 108 = 272, or 68 virtual bytes.
    const int64_t weight = 4 * static_cast<int64_t>(InputSerializedSize(input)) + witness_size;
    return VirtualSizeFromWeight(weight, sigop_cost, bytes_per_sigop);
}

bool TxIsStandard(const CTransaction& tx, bool permit_bare_multisig, const FeeRate& dust_relay_fee,
                  std::string& reason) {
    if (tx.nVersion < 1 || tx.nVersion > 2) {
        reason = "version";
        return false;
    }
    if (static_cast<uint32_t>(TxWeight(tx)) > MAX_STANDARD_TX_WEIGHT) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& input : tx.vin) {
        if (input.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!input.scriptSig.IsPushOnlyForm()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }
    unsigned int data_outputs = 0;
    for (const CTxOut& output : FullOutputList(tx)) {
        OutputScriptType type;
        if (!OutputScriptIsStandard(output.scriptPubKey, type)) {
            reason = "scriptpubkey";
            return false;
        }
        if (type == OutputScriptType::NULL_DATA) {
            // Data outputs skip the dust test and are only counted. Their limit is applied after
            // the loop, so a failure of any other output is reported first.
            ++data_outputs;
            continue;
        }
        // This concerns multisig written directly in the output; one behind P2SH shows only a
        // script hash here and has another type.
        if (type == OutputScriptType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
        if (OutputIsDust(output, dust_relay_fee)) {
            reason = "dust";
            return false;
        }
    }
    if (data_outputs > 1) {
        reason = "multi-op-return";
        return false;
    }
    return MwebPartIsStandard(tx, reason);
}
