#include <core_io.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/standard.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <span>

namespace {

// The wire version every text form is written and sized at.
constexpr int TEXT_WIRE_VERSION = 70017;

// A peg-in weighs what a canonical input with an empty unlocking script
// does: 41 bytes at four units each.
constexpr int64_t PEGIN_WEIGHT = 164;

std::string HexOf(CScript::const_iterator first, CScript::const_iterator last) {
    if (first == last) return {};
    return BytesToHex(std::span<const unsigned char>(&*first, static_cast<size_t>(last - first)));
}

std::string HexOf(const CScript& script) { return HexOf(script.begin(), script.end()); }

std::string HexOf(const mw::Hash& hash) { return BytesToHex(hash.span()); }

bool IsSpendable(const CScript& script) {
    return (script.empty() || script[0] != OP_RETURN) && script.size() <= MAX_SCRIPT_BYTES;
}

}  // namespace

const std::map<unsigned char, std::string> SigHashNameTable = {
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
};

UniValue AmountToJsonNumber(CAmount amount) {
    // The magnitude is taken in unsigned arithmetic: negating INT64_MIN as a
    // signed value is undefined.
    const bool negative = amount < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    const uint64_t quotient = magnitude / static_cast<uint64_t>(COIN);
    const uint64_t remainder = magnitude % static_cast<uint64_t>(COIN);
    UniValue number;
    number.setNumStr(StringFormat("%s%d.%08d", negative ? "-" : "", quotient, remainder));
    return number;
}

std::string SigHashTypeToText(unsigned char hash_type) {
    const auto it = SigHashNameTable.find(hash_type);
    return it == SigHashNameTable.end() ? std::string() : it->second;
}

std::string ScriptToAsmText(const CScript& script, bool attempt_sighash_decode) {
    std::string text;
    const bool spendable = IsSpendable(script);
    std::vector<unsigned char> data;
    opcodetype opcode;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        if (!text.empty()) text += ' ';
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) {
            text += "[error]";
            return text;
        }
        if (opcode > OP_PUSHDATA4) {
            text += OpcodeName(opcode);
            continue;
        }
        if (data.size() <= ScriptNumber::DEFAULT_MAX_SIZE) {
            text += StringFormat("%d", ScriptNumber(data, false).GetInt64());
            continue;
        }
        if (attempt_sighash_decode && spendable &&
            CheckSignatureFlagsEncoding(data, SCRIPT_VERIFY_STRICT_ENCODING, nullptr)) {
            const auto name = SigHashNameTable.find(data.back());
            if (name != SigHashNameTable.end()) {
                text += BytesToHex(std::span<const unsigned char>(data).first(data.size() - 1));
                text += '[' + name->second + ']';
                continue;
            }
        }
        text += BytesToHex(data);
    }
    return text;
}

std::string ScriptToText(const CScript& script) {
    std::string text;
    std::vector<unsigned char> data;
    opcodetype opcode;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        const CScript::const_iterator start = pc;
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) {
            text += "0x" + HexOf(start, script.end()) + ' ';
            break;
        }
        if (opcode == OP_0) {
            text += "0 ";
            continue;
        }
        if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            text += StringFormat("%i ", static_cast<int>(opcode) - static_cast<int>(OP_RESERVED));
            continue;
        }
        if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            const std::string name = OpcodeName(opcode);
            if (name.starts_with("OP_")) {
                text += name.substr(3) + ' ';
                continue;
            }
        }
        if (!data.empty()) {
            const CScript::const_iterator body = pc - static_cast<std::ptrdiff_t>(data.size());
            text += "0x" + HexOf(start, body) + " 0x" + HexOf(body, pc) + ' ';
        } else {
            text += "0x" + HexOf(start, pc) + ' ';
        }
    }
    if (!text.empty()) text.pop_back();
    return text;
}

void DescribeOutputScriptJson(const CScript& script, UniValue& out, bool include_hex) {
    out.pushKV("asm", ScriptToAsmText(script, false));
    if (include_hex) out.pushKV("hex", HexOf(script));

    OutputScriptType type;
    std::vector<CTxDestination> destinations;
    int required = 0;
    if (!OutputScriptToDestinations(script, type, destinations, required) ||
        type == OutputScriptType::PUBKEY) {
        out.pushKV("type", OutputScriptTypeName(type));
        return;
    }

    out.pushKV("reqSigs", required);
    out.pushKV("type", OutputScriptTypeName(type));
    UniValue addresses(UniValue::VARR);
    for (const CTxDestination& dest : destinations) {
        addresses.push_back(DestinationToAddressText(dest));
    }
    out.pushKV("addresses", addresses);
}

void DescribeScriptJson(const CScript& script, UniValue& out, bool include_address) {
    out.pushKV("asm", ScriptToAsmText(script, false));
    out.pushKV("hex", HexOf(script));

    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyOutputScript(script, solutions);
    out.pushKV("type", OutputScriptTypeName(type));

    CTxDestination dest;
    if (include_address && type != OutputScriptType::PUBKEY &&
        OutputScriptToDestination(script, dest)) {
        out.pushKV("address", DestinationToAddressText(dest));
    }
}

std::string TransactionToHex(const CTransaction& tx, int serialize_flags) {
    CDataStream stream(SERIALIZE_TYPE_NETWORK, TEXT_WIRE_VERSION | serialize_flags);
    stream << tx;
    return BytesToHex(std::span<const unsigned char>(stream.data(), stream.size()));
}

int64_t TxWeight(const CTransaction& tx) {
    int64_t pegout_weight = 0;
    int64_t pegin_weight = 0;
    if (tx.m_mwebTx) {
        const TxBody& body = tx.m_mwebTx->GetBody();
        for (const PegOutCoin& pegout : body.CollectPegOuts()) {
            const CTxOut as_output(pegout.GetAmount(),
                                   CScript::FromBytes(pegout.GetScriptPubKey()));
            pegout_weight += 4 * static_cast<int64_t>(SerializedSize(as_output, TEXT_WIRE_VERSION));
        }
        pegin_weight = PEGIN_WEIGHT * static_cast<int64_t>(body.CollectPegIns().size());
    }
    if (tx.IsMWEBOnly()) return pegout_weight;

    const auto stripped = static_cast<int64_t>(
        SerializedSize(tx, TEXT_WIRE_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB));
    const auto with_witness =
        static_cast<int64_t>(SerializedSize(tx, TEXT_WIRE_VERSION | SERIALIZE_NO_MWEB));
    return 3 * stripped + with_witness + pegin_weight + pegout_weight;
}

void TransactionToJson(const CTransaction& tx, const uint256& block_hash, UniValue& out,
                       bool include_hex, int serialize_flags) {
    const int64_t weight = TxWeight(tx);
    out.pushKV("txid", tx.GetHash().ToHex());
    out.pushKV("hash", tx.GetWitnessHash().ToHex());
    out.pushKV("version", static_cast<int64_t>(static_cast<uint32_t>(tx.nVersion)));
    out.pushKV("size", static_cast<int64_t>(SerializedSize(tx, TEXT_WIRE_VERSION)));
    out.pushKV("vsize", (weight + 3) / 4);
    out.pushKV("weight", weight);
    out.pushKV("locktime", static_cast<int64_t>(tx.nLockTime));

    const bool coinbase = tx.IsCoinBase();
    UniValue vin(UniValue::VARR);
    for (const TxInputRef& input : tx.ListInputRefs()) {
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("ismweb", input.IsMWEB());
        if (input.IsMWEB()) {
            entry.pushKV("output_id", HexOf(input.AsMwebHash()));
            vin.push_back(entry);
            continue;
        }
        const CTxIn& txin = input.AsTxIn();
        if (coinbase) {
            entry.pushKV("coinbase", HexOf(txin.scriptSig));
        } else {
            entry.pushKV("txid", txin.prevout.hash.ToHex());
            entry.pushKV("vout", static_cast<int64_t>(txin.prevout.n));
            UniValue script_sig(UniValue::VOBJ);
            script_sig.pushKV("asm", ScriptToAsmText(txin.scriptSig, true));
            script_sig.pushKV("hex", HexOf(txin.scriptSig));
            entry.pushKV("scriptSig", script_sig);
        }
        if (!txin.witness.IsNull()) {
            UniValue witness(UniValue::VARR);
            for (const auto& item : txin.witness.stack) witness.push_back(BytesToHex(item));
            entry.pushKV("txinwitness", witness);
        }
        entry.pushKV("sequence", static_cast<int64_t>(txin.nSequence));
        vin.push_back(entry);
    }
    out.pushKV("vin", vin);

    UniValue vout(UniValue::VARR);
    int64_t position = 0;
    for (const TxOutputRef& output : tx.ListOutputRefs()) {
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("ismweb", output.IsMWEB());
        if (output.IsMWEB()) {
            entry.pushKV("output_id", HexOf(output.AsMwebHash()));
        } else {
            const CTxOut& txout = output.AsTxOut();
            entry.pushKV("value", AmountToJsonNumber(txout.nValue));
            entry.pushKV("n", position++);
            UniValue script_pub_key(UniValue::VOBJ);
            DescribeOutputScriptJson(txout.scriptPubKey, script_pub_key, true);
            entry.pushKV("scriptPubKey", script_pub_key);
        }
        vout.push_back(entry);
    }
    out.pushKV("vout", vout);

    if (tx.m_mwebTx) {
        UniValue vkern(UniValue::VARR);
        for (const Kernel& kernel : tx.m_mwebTx->GetKernels()) {
            UniValue entry(UniValue::VOBJ);
            entry.pushKV("kernel_id", HexOf(kernel.GetKernelID()));
            entry.pushKV("fee", AmountToJsonNumber(kernel.GetFee().value_or(0)));
            entry.pushKV("pegin", AmountToJsonNumber(kernel.GetPegIn().value_or(0)));
            UniValue pegouts(UniValue::VARR);
            for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
                UniValue pegout_entry(UniValue::VOBJ);
                pegout_entry.pushKV("value", AmountToJsonNumber(pegout.GetAmount()));
                UniValue script_pub_key(UniValue::VOBJ);
                DescribeOutputScriptJson(CScript::FromBytes(pegout.GetScriptPubKey()),
                                         script_pub_key, true);
                pegout_entry.pushKV("scriptPubKey", script_pub_key);
                pegouts.push_back(pegout_entry);
            }
            entry.pushKV("pegout", pegouts);
            vkern.push_back(entry);
        }
        out.pushKV("vkern", vkern);
    }

    if (!block_hash.IsNull()) out.pushKV("blockhash", block_hash.ToHex());
    if (include_hex) out.pushKV("hex", TransactionToHex(tx, serialize_flags));
}
