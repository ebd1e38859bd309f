/*
 * Renders amounts, scripts and whole transactions as text and as JSON objects. The transaction
 * writer at the end drives the rest: it computes the weight first, then walks inputs, outputs and
 * extension-block kernels, handing each script to the describing functions and each amount to the
 * fixed-point formatter. The describing functions append to an object the caller supplies, so the
 * order of the push calls sets the order of the keys. Nothing here keeps state between calls; the
 * one shared item is a constant table of signature hash names.
 */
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
#include <util/univalue_build.h>

#include <charconv>
#include <span>

namespace {

// The wire version every text form is written and sized at.
constexpr int TEXT_WIRE_VERSION = 70017;

// A peg-in weighs what a canonical input with an empty unlocking script
// does: 41 bytes at four units each.
constexpr int64_t PEGIN_WEIGHT = 164;

// An empty range returns early because &*first would otherwise dereference an end iterator.
std::string HexOf(CScript::const_iterator first, CScript::const_iterator last) {
    if (first == last) return {};
    return BytesToHex(std::span<const unsigned char>(&*first, static_cast<size_t>(last - first)));
}

std::string HexOf(const CScript& script) { return HexOf(script.begin(), script.end()); }

std::string HexOf(const mw::Hash& hash) { return BytesToHex(hash.span()); }

// False for a script that starts with OP_RETURN or exceeds MAX_SCRIPT_BYTES. The empty test comes
// first so that script[0] is not read from an empty script, which counts as spendable.
bool IsSpendable(const CScript& script) {
    return (script.empty() || script[0] != OP_RETURN) && script.size() <= MAX_SCRIPT_BYTES;
}

}  // namespace

// Keyed by the last byte of a signature. The 0x80 bit adds ANYONECANPAY to one of the three base
// types, so 0x81 is 0x01 with that bit set.
const std::map<unsigned char, std::string> SigHashNameTable = {
    {0x01, "ALL"},
    {0x02, "NONE"},
    {0x03, "SINGLE"},
    {0x81, "ALL|ANYONECANPAY"},
    {0x82, "NONE|ANYONECANPAY"},
    {0x83, "SINGLE|ANYONECANPAY"},
};

// Formats an amount as a decimal with exactly eight fraction digits, using integers throughout so
// that no floating-point rounding can enter: -150000000 gives -1.50000000 and 1 gives 0.00000001.
// The eight digits rely on COIN being 100000000. The longest result, from INT64_MIN, has a sign,
// eleven digits, a point and eight digits, 21 characters in the 32-byte buffer.
UniValue AmountToJsonNumber(CAmount amount) {
    // The magnitude is taken in unsigned arithmetic: negating INT64_MIN as a
    // signed value is undefined.
    const bool negative = amount < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    const uint64_t quotient = magnitude / static_cast<uint64_t>(COIN);
    uint64_t remainder = magnitude % static_cast<uint64_t>(COIN);
    // Written by hand: a formatted stream per amount costs more than the
    // rest of a transaction's output.
    char text[32];
    char* end = text;
    if (negative) *end++ = '-';
    end = std::to_chars(end, text + sizeof(text), quotient).ptr;
    *end++ = '.';
    // Filled from the right so that leading zeros stay: a remainder of 5 becomes 00000005.
    for (int digit = 7; digit >= 0; --digit) {
        end[digit] = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
    }
    end += 8;
    // Built as VNUM from the finished text, so the value appears as a JSON number, not a quoted
    // string, with its trailing zeros.
    return UniValue(UniValue::VNUM, std::string(text, end));
}

// An unlisted byte yields an empty string, not an error.
std::string SigHashTypeToText(unsigned char hash_type) {
    const auto it = SigHashNameTable.find(hash_type);
    return it == SigHashNameTable.end() ? std::string() : it->second;
}

// Prints one space-separated item per operation: a name for opcodes above the push range, a
// decimal number for short pushes, hex for longer ones. A script that breaks off inside a push
// keeps the items already decoded and ends in [error].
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
        // Short data is read as a little-endian signed script number without requiring the minimal
        // form, so a push of e8 03 prints as 1000 and an empty push as 0. Data that passes this
        // test is longer than the limit, hence not empty, which data.back() below depends on.
        if (data.size() <= ScriptNumber::DEFAULT_MAX_SIZE) {
            text += std::to_string(ScriptNumber(data, false).GetInt64());
            continue;
        }
        // Arbitrary data can end in a byte that looks like a hash type, so the suffix is split off
        // only when the whole push has a strict signature encoding and the script is spendable. A
        // signature ending in 01 then prints as its other bytes followed by [ALL].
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

// Writes a form that keeps the exact push encoding, unlike ScriptToAsmText, which drops it. Each
// branch appends a trailing space, and the last one is removed at the end.
std::string ScriptToText(const CScript& script) {
    std::string text;
    std::vector<unsigned char> data;
    opcodetype opcode;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        const CScript::const_iterator start = pc;
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) {
            // The read may have moved pc before failing, so the dump begins at the saved start and
            // covers the undecodable rest in one hex item.
            text += "0x" + HexOf(start, script.end()) + ' ';
            break;
        }
        if (opcode == OP_0) {
            text += "0 ";
            continue;
        }
        if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            // OP_RESERVED sits just below OP_1 and just above OP_1NEGATE, so subtracting it gives
            // the pushed number: 0x51 - 0x50 is 1, 0x60 - 0x50 is 16 and 0x4f - 0x50 is -1.
            text += StringFormat("%i ", static_cast<int>(opcode) - static_cast<int>(OP_RESERVED));
            continue;
        }
        if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            const std::string name = OpcodeName(opcode);
            // A name without the prefix falls through and is written as hex.
            if (name.starts_with("OP_")) {
                text += name.substr(3) + ' ';
                continue;
            }
        }
        if (!data.empty()) {
            // The payload ends at pc, so stepping back by its size separates it from the opcode
            // and length bytes. The bytes 4c 02 ab cd become 0x4c02 0xabcd, while 02 ab cd becomes
            // 0x02 0xabcd, so the two push forms stay distinct.
            const CScript::const_iterator body = pc - static_cast<std::ptrdiff_t>(data.size());
            text += "0x" + HexOf(start, body) + " 0x" + HexOf(body, pc) + ' ';
        } else {
            text += "0x" + HexOf(start, pc) + ' ';
        }
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Appends the description of an output script to out. Scripts with no destinations, and bare
// public keys, get a type but neither reqSigs nor addresses.
void DescribeOutputScriptJson(const CScript& script, UniValue& out, bool include_hex) {
    out.reserve(5);
    PushKVMoved(out, "asm", ScriptToAsmText(script, false));
    if (include_hex) PushKVMoved(out, "hex", HexOf(script));

    OutputScriptType type;
    std::vector<CTxDestination> destinations;
    int required = 0;
    if (!OutputScriptToDestinations(script, type, destinations, required) ||
        type == OutputScriptType::PUBKEY) {
        // The type is used on failure too, so OutputScriptToDestinations has to set it even when
        // it returns false.
        PushKVMoved(out, "type", OutputScriptTypeName(type));
        return;
    }

    PushKVMoved(out, "reqSigs", IntegerToJson(required));
    PushKVMoved(out, "type", OutputScriptTypeName(type));
    UniValue addresses(UniValue::VARR);
    addresses.reserve(destinations.size());
    for (const CTxDestination& dest : destinations) {
        PushBackMoved(addresses, DestinationToAddressText(dest));
    }
    PushKVMoved(out, "addresses", std::move(addresses));
}

// Describes a script with at most one address, where DescribeOutputScriptJson gives a list. The
// address is left out for bare public keys and for scripts that map to no single destination.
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

// The flags share one integer with the version, so they must not overlap its bits. They select
// which parts of the transaction are written.
std::string TransactionToHex(const CTransaction& tx, int serialize_flags) {
    CDataStream stream(SERIALIZE_TYPE_NETWORK, TEXT_WIRE_VERSION | serialize_flags);
    stream << tx;
    return BytesToHex(std::span<const unsigned char>(stream.data(), stream.size()));
}

// Witness bytes count once and the other ordinary bytes four times, since the stripped size is
// added three times to a size that already contains it. With 200 stripped bytes, 250 with witness
// and one peg-in, the weight is 600 + 250 + 164 = 1014. Both sizes exclude the extension block,
// whose peg-ins and peg-outs are charged separately.
int64_t TxWeight(const CTransaction& tx) {
    int64_t pegout_weight = 0;
    int64_t pegin_weight = 0;
    if (tx.m_mwebTx) {
        const TxBody& body = tx.m_mwebTx->GetBody();
        for (const PegOutCoin& pegout : body.CollectPegOuts()) {
            // A peg-out is charged as the ordinary output it would form, four units per serialized
            // byte.
            const CTxOut as_output(pegout.GetAmount(),
                                   CScript::FromBytes(pegout.GetScriptPubKey()));
            pegout_weight += 4 * static_cast<int64_t>(SerializedSize(as_output, TEXT_WIRE_VERSION));
        }
        pegin_weight = PEGIN_WEIGHT * static_cast<int64_t>(body.CollectPegIns().size());
    }
    // Such a transaction is charged for its peg-outs alone; the peg-in charge is not added.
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
    // Every value is moved into its place: the tree of a large transaction
    // is built once, not copied at each level.
    out.reserve(13);
    PushKVMoved(out, "txid", tx.GetHash().ToHex());
    PushKVMoved(out, "hash", tx.GetWitnessHash().ToHex());
    // The cast through uint32_t makes a negative version print as unsigned: -1 becomes 4294967295.
    PushKVMoved(out, "version",
                IntegerToJson(static_cast<int64_t>(static_cast<uint32_t>(tx.nVersion))));
    // Carries none of the exclusion flags used in TxWeight, so this size can be larger than what
    // the weight is based on.
    PushKVMoved(out, "size",
                IntegerToJson(static_cast<int64_t>(SerializedSize(tx, TEXT_WIRE_VERSION))));
    // Rounds up to whole virtual bytes: a weight of 561 gives 564 / 4 = 141.
    PushKVMoved(out, "vsize", IntegerToJson((weight + 3) / 4));
    PushKVMoved(out, "weight", IntegerToJson(weight));
    PushKVMoved(out, "locktime", IntegerToJson(static_cast<int64_t>(tx.nLockTime)));

    const bool coinbase = tx.IsCoinBase();
    const std::vector<TxInputRef> inputs = tx.ListInputRefs();
    UniValue vin(UniValue::VARR);
    vin.reserve(inputs.size());
    for (const TxInputRef& input : inputs) {
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("ismweb", input.IsMWEB());
        // AsTxIn is called only once this case is ruled out; an extension-block input is described
        // by its output id alone.
        if (input.IsMWEB()) {
            PushKVMoved(entry, "output_id", HexOf(input.AsMwebHash()));
            PushBackMoved(vin, std::move(entry));
            continue;
        }
        const CTxIn& txin = input.AsTxIn();
        entry.reserve(6);
        // A coinbase input spends no earlier output, so its script is shown as raw hex with no
        // txid or vout.
        if (coinbase) {
            PushKVMoved(entry, "coinbase", HexOf(txin.scriptSig));
        } else {
            PushKVMoved(entry, "txid", txin.prevout.hash.ToHex());
            PushKVMoved(entry, "vout", IntegerToJson(static_cast<int64_t>(txin.prevout.n)));
            UniValue script_sig(UniValue::VOBJ);
            script_sig.reserve(2);
            // Signatures are found in unlocking scripts, so hash type decoding is on here and off
            // for output scripts.
            PushKVMoved(script_sig, "asm", ScriptToAsmText(txin.scriptSig, true));
            PushKVMoved(script_sig, "hex", HexOf(txin.scriptSig));
            PushKVMoved(entry, "scriptSig", std::move(script_sig));
        }
        if (!txin.witness.IsNull()) {
            UniValue witness(UniValue::VARR);
            witness.reserve(txin.witness.stack.size());
            for (const auto& item : txin.witness.stack) PushBackMoved(witness, BytesToHex(item));
            PushKVMoved(entry, "txinwitness", std::move(witness));
        }
        PushKVMoved(entry, "sequence", IntegerToJson(static_cast<int64_t>(txin.nSequence)));
        PushBackMoved(vin, std::move(entry));
    }
    PushKVMoved(out, "vin", std::move(vin));

    const std::vector<TxOutputRef> outputs = tx.ListOutputRefs();
    UniValue vout(UniValue::VARR);
    vout.reserve(outputs.size());
    // Counts ordinary outputs only. With an extension-block output between two ordinary ones, n is
    // 0 and 1, so n can differ from the place in the vout array.
    int64_t position = 0;
    for (const TxOutputRef& output : outputs) {
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("ismweb", output.IsMWEB());
        if (output.IsMWEB()) {
            PushKVMoved(entry, "output_id", HexOf(output.AsMwebHash()));
        } else {
            const CTxOut& txout = output.AsTxOut();
            entry.reserve(4);
            PushKVMoved(entry, "value", AmountToJsonNumber(txout.nValue));
            PushKVMoved(entry, "n", IntegerToJson(position++));
            UniValue script_pub_key(UniValue::VOBJ);
            DescribeOutputScriptJson(txout.scriptPubKey, script_pub_key, true);
            PushKVMoved(entry, "scriptPubKey", std::move(script_pub_key));
        }
        PushBackMoved(vout, std::move(entry));
    }
    PushKVMoved(out, "vout", std::move(vout));

    if (tx.m_mwebTx) {
        const auto& kernels = tx.m_mwebTx->GetKernels();
        UniValue vkern(UniValue::VARR);
        vkern.reserve(kernels.size());
        for (const Kernel& kernel : kernels) {
            UniValue entry(UniValue::VOBJ);
            entry.reserve(4);
            PushKVMoved(entry, "kernel_id", HexOf(kernel.GetKernelID()));
            // An absent fee or peg-in amount prints as 0.00000000, the same as an explicit zero.
            PushKVMoved(entry, "fee", AmountToJsonNumber(kernel.GetFee().value_or(0)));
            PushKVMoved(entry, "pegin", AmountToJsonNumber(kernel.GetPegIn().value_or(0)));
            UniValue pegouts(UniValue::VARR);
            for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
                UniValue pegout_entry(UniValue::VOBJ);
                PushKVMoved(pegout_entry, "value", AmountToJsonNumber(pegout.GetAmount()));
                UniValue script_pub_key(UniValue::VOBJ);
                DescribeOutputScriptJson(CScript::FromBytes(pegout.GetScriptPubKey()),
                                         script_pub_key, true);
                PushKVMoved(pegout_entry, "scriptPubKey", std::move(script_pub_key));
                PushBackMoved(pegouts, std::move(pegout_entry));
            }
            PushKVMoved(entry, "pegout", std::move(pegouts));
            PushBackMoved(vkern, std::move(entry));
        }
        PushKVMoved(out, "vkern", std::move(vkern));
    }

    // A null hash stands for no known block, and the key is then omitted.
    if (!block_hash.IsNull()) PushKVMoved(out, "blockhash", block_hash.ToHex());
    // Only this hex depends on serialize_flags; the sizes and fields above ignore them.
    if (include_hex) PushKVMoved(out, "hex", TransactionToHex(tx, serialize_flags));
}
