// The readers of user and RPC texts on arbitrary input: script text, hex
// transactions, blocks and headers, hashes, hex in JSON and sighash names.
// Whatever they accept must print without fault, and the short script text
// must read back to the same bytes.
#include <chainparams.h>
#include <core_io.h>
#include <lib/fuzz_network.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Calls abort directly, so these checks still stop the run in a build where NDEBUG turns assert
// into nothing.
void Check(bool ok) {
    if (!ok) std::abort();
}

void PrintTransaction(const CTransaction& tx) {
    UniValue json(UniValue::VOBJ);
    TransactionToJson(tx, tx.GetHash(), json, true, 0);
    const std::string hex = TransactionToHex(tx, 0);
    Check(json["hex"].get_str() == hex);
    // Two hex digits stand for one byte, so a text of 120 digits must be reported with size 60.
    // The number is compared as its JSON text.
    Check(json["size"].getValStr() == std::to_string(hex.size() / 2));
    Check(TxWeight(tx) >= 0);
    (void)TransactionToHex(tx, SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
}

void CheckScript(const CScript& script) {
    // Text is the middle step: script to text and back must give the same bytes, even for a script
    // that was never written as text.
    Check(ScriptFromText(ScriptToText(script)) == script);
    (void)ScriptToAsmText(script, true);
    (void)ScriptToAsmText(script, false);
    UniValue json(UniValue::VOBJ);
    DescribeOutputScriptJson(script, json, true);
    UniValue plain(UniValue::VOBJ);
    DescribeScriptJson(script, plain, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Address texts in the JSON forms need a network.
    testlib::SelectMainNetworkOnce();

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string hex = BytesToHex(std::span<const unsigned char>(data, size));

    try {
        CheckScript(ScriptFromText(text));
    } catch (const std::runtime_error&) {
    }
    // Unlike the parsed text above, raw bytes have no handler around them: an exception from
    // printing or rereading any byte string ends the run.
    CheckScript(CScript(data, data + size));

    for (const bool try_no_witness : {false, true}) {
        for (const bool try_witness : {false, true}) {
            CMutableTransaction tx;
            if (DecodeTransactionHex(tx, hex, try_no_witness, try_witness)) {
                // With both flags false there is no format left to try, so success is allowed only
                // when at least one is set.
                Check(try_no_witness || try_witness);
                PrintTransaction(CTransaction(tx));
            }
        }
    }
    CMutableTransaction from_text;
    // Here the input itself is taken as the hex text, which reaches odd lengths and non-hex
    // characters that the encoded form never has.
    if (DecodeTransactionHex(from_text, text, true, true))
        PrintTransaction(CTransaction(from_text));

    CBlock block;
    if (DecodeBlockHex(block, hex)) {
        for (const CTransactionRef& tx : block.vtx) PrintTransaction(*tx);
    }
    BlockHeader header;
    const bool header_read = DecodeBlockHeaderHex(header, hex);
    // Longer input must be accepted too: bytes after the header do not make the read fail, while
    // one byte too few must.
    Check(header_read == (size >= BlockHeader::SERIALIZED_SIZE));

    uint256 hash;
    // Upper-case digits may be accepted but print in lower case, so the input is lowered before
    // comparing: "AB" comes back as "ab".
    if (ParseHexHash(text, hash)) Check(hash.ToHex() == ToLowerText(text));

    try {
        const std::vector<unsigned char> bytes = HexBytesFromJson(UniValue(text), "data");
        Check(BytesToHex(bytes) == ToLowerText(text));
    } catch (const std::runtime_error&) {
    }
    try {
        const int hash_type = SigHashTypeFromText(UniValue(text));
        // No lowering here: an accepted name must print back letter for letter, so a second
        // spelling of the same type would abort.
        Check(SigHashTypeToText(static_cast<unsigned char>(hash_type)) == text);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
