/*
 * Turns typed text into scripts, transactions, blocks, headers, hashes and signature-hash codes.
 * Hex is checked before it is converted, and wire objects are then read from a stream whose
 * exceptions become a false return. Transactions and blocks are decoded into a local object and
 * moved to the caller's only on success, while a header is filled in place. Script text is split
 * into words first, and each word is then classified and appended to one growing script.
 */
#include <core_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The wire version every hex text is read at.
constexpr int TEXT_WIRE_VERSION = 70017;

// Signed 64-bit so that the lower bound can be had by negation: -4294967295. Negating the bare
// 32-bit unsigned literal would wrap to 1.
constexpr int64_t MAX_SCRIPT_TEXT_NUMBER = 0xFFFFFFFF;

// Built on first use; function-local statics are initialised exactly once
// even when the first calls race.
const std::map<std::string, opcodetype>& OpcodeNameTable() {
    static const std::map<std::string, opcodetype> table = [] {
        std::map<std::string, opcodetype> names;
        auto add = [&names](unsigned int value) {
            const auto opcode = static_cast<opcodetype>(value);
            const std::string name = OpcodeName(opcode);
            if (name == "OP_UNKNOWN") return;
            // Each operation is entered under two names, such as OP_NOP and NOP; emplace keeps the
            // earlier entry if a name repeats.
            names.emplace(name, opcode);
            std::string short_name = name;
            const size_t prefix = short_name.find("OP_");
            if (prefix != std::string::npos) short_name.erase(prefix, 3);
            names.emplace(short_name, opcode);
        };
        // OP_RESERVED lies below the OP_NOP range, so the loop would not reach it. The
        // small-number opcodes between them get no name here; they are typed as numbers.
        add(OP_RESERVED);
        for (unsigned int value = OP_NOP; value <= OP_NOP10; ++value) add(value);
        return names;
    }();
    return table;
}

// Spelled out rather than derived from SigHashNameTable, so that it never
// depends on the order in which translation units are initialised.
const std::map<std::string, int>& SigHashValueTable() {
    // Has to agree with SigHashNameTable, or a name that the writers print would no longer be read
    // back.
    static const std::map<std::string, int> table = {
        {"ALL", 0x01},    {"ALL|ANYONECANPAY", 0x81},
        {"NONE", 0x02},   {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 0x03}, {"SINGLE|ANYONECANPAY", 0x83},
    };
    return table;
}

bool IsScriptTextNumber(const std::string& word) {
    const size_t digits_from = word.front() == '-' ? 1 : 0;
    // A lone "-" must be refused here, because std::all_of is true for an empty range. The word
    // itself must not be empty, which SplitScriptWords ensures.
    if (digits_from == word.size()) return false;
    return std::all_of(word.begin() + digits_from, word.end(), IsDecimalDigit);
}

std::vector<std::string> SplitScriptWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // Quotes do not protect separators: 'a b' becomes the words 'a and b', neither of which is a
    // quoted text, and the parse fails.
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has unspecified content, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// A reading counts only if it consumed every byte.
std::optional<CMutableTransaction> ReadWholeTransaction(const std::vector<unsigned char>& bytes,
                                                        int version) {
    CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK, version);
    CMutableTransaction tx;
    try {
        stream >> tx;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Leftover bytes suggest the wrong layout was tried, so the reading is dropped even though it
    // parsed.
    if (!stream.empty()) return std::nullopt;
    return tx;
}

bool IsSaneScript(const CScript& script) {
    return script.HasOnlyValidOps() && script.size() <= MAX_SCRIPT_BYTES;
}

}  // namespace

CScript ScriptFromText(const std::string& text) {
    const auto& opcodes = OpcodeNameTable();
    CScript script;
    for (const std::string& word : SplitScriptWords(text)) {
        // The number test runs first, so "51" pushes the number 51, while "0x51" falls through to
        // the next branch and appends the single byte 0x51.
        if (IsScriptTextNumber(word)) {
            const int64_t value = ParseSignedDecimal(word);
            if (value > MAX_SCRIPT_TEXT_NUMBER || value < -MAX_SCRIPT_TEXT_NUMBER) {
                throw std::runtime_error(
                    "script parse error: decimal numeric value only allowed "
                    "in the range -0xFFFFFFFF...0xFFFFFFFF");
            }
            script.PushInt64(value);
        } else if (word.size() > 2 && word.starts_with("0x") && IsHexDigits(word.substr(2))) {
            // The bytes go in without a push prefix, which the text must supply itself: "0x02
            // 0xabcd" yields three bytes that form a push of two.
            const std::vector<unsigned char> raw = HexToBytesFromString(word.substr(2));
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
            // The length test above keeps a single quote mark from serving as both the opening and
            // the closing one.
            const std::string quoted = word.substr(1, word.size() - 2);
            script.PushBytes(std::span<const unsigned char>(
                reinterpret_cast<const unsigned char*>(quoted.data()), quoted.size()));
        } else if (const auto it = opcodes.find(word); it != opcodes.end()) {
            script << it->second;
        } else {
            throw std::runtime_error("script parse error");
        }
    }
    return script;
}

bool TxScriptsLookSane(const CMutableTransaction& tx) {
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    // A coinbase input script is free-form data that need not decode as operations, so only its
    // outputs are examined.
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!IsSaneScript(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!IsSaneScript(out.scriptPubKey)) return false;
    }
    return true;
}

bool DecodeTransactionHex(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness,
                          bool try_witness) {
    if (!IsHexDigits(hex_tx)) return false;
    const std::vector<unsigned char> bytes = HexToBytesFromString(hex_tx);

    std::optional<CMutableTransaction> extended;
    if (try_witness) {
        extended = ReadWholeTransaction(bytes, TEXT_WIRE_VERSION);
        // A complete reading with odd scripts is not returned yet but kept in `extended`, since
        // the same bytes may also parse in the legacy layout with sane scripts, and that reading
        // then wins.
        if (extended && TxScriptsLookSane(*extended)) {
            tx = std::move(*extended);
            return true;
        }
    }
    std::optional<CMutableTransaction> legacy;
    if (try_no_witness) {
        legacy = ReadWholeTransaction(bytes,
                                      TEXT_WIRE_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
        if (legacy && TxScriptsLookSane(*legacy)) {
            tx = std::move(*legacy);
            return true;
        }
    }
    // Reached when no reading looked sane; one that consumed every byte is still better than a
    // refusal.
    if (extended) {
        tx = std::move(*extended);
        return true;
    }
    if (legacy) {
        tx = std::move(*legacy);
        return true;
    }
    return false;
}

bool DecodeBlockHex(CBlock& block, const std::string& hex_block) {
    if (!IsHexDigits(hex_block)) return false;
    CDataStream stream(HexToBytesFromString(hex_block), SERIALIZE_TYPE_NETWORK, TEXT_WIRE_VERSION);
    CBlock decoded;
    try {
        stream >> decoded;
    } catch (const std::exception&) {
        return false;
    }
    block = std::move(decoded);
    return true;
}

bool DecodeBlockHeaderHex(BlockHeader& header, const std::string& hex_header) {
    if (!IsHexDigits(hex_header)) return false;
    CDataStream stream(HexToBytesFromString(hex_header), SERIALIZE_TYPE_NETWORK, TEXT_WIRE_VERSION);
    // Field by field, so that a short text leaves the fields it did carry.
    try {
        // The reads follow the wire order, 4 + 32 + 32 + 4 + 4 + 4 = 80 bytes. A 36-byte text
        // fills the first two fields and fails on the third.
        stream >> header.nVersion;
        stream >> header.hashPrevBlock;
        stream >> header.hashMerkleRoot;
        stream >> header.nTime;
        stream >> header.nBits;
        stream >> header.nNonce;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool ParseHexHash(const std::string& text, uint256& hash) {
    if (text.size() != 2 * uint256::size() || !IsHexDigits(text)) return false;
    hash.AssignHexString(text);
    return true;
}

std::vector<unsigned char> HexBytesFromJson(const UniValue& value, const std::string& name) {
    // A value of another type joins the path of bad hex, so get_str is not called on it and cannot
    // throw its own message instead.
    const std::string text = value.isStr() ? value.get_str() : std::string();
    if (!IsHexDigits(text)) {
        throw std::runtime_error(name + " must be hexadecimal string (not '" + text + "')");
    }
    return HexToBytesFromString(text);
}

int SigHashTypeFromText(const UniValue& value) {
    // Null is tested first because get_str would throw for it.
    if (value.isNull()) return 1;
    const std::string& text = value.get_str();
    const auto& table = SigHashValueTable();
    // The whole text must match an entry, so the reversed order "ANYONECANPAY|ALL" is refused.
    const auto it = table.find(text);
    if (it == table.end()) throw std::runtime_error(text + " is not a valid sighash parameter.");
    return it->second;
}
