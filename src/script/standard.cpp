/*
 * Turns output scripts into typed forms and destinations, and builds output scripts from
 * destinations. ClassifyOutputScript is the hub: it tries the forms one after another and hands
 * back the bytes it extracted in `solutions`, whose layout depends on the form. The two
 * conversions to destinations classify first and then index into `solutions` by that layout, so a
 * change to what a form pushes must be made on both sides. The way back goes through a visitor
 * with one overload per destination kind. There is no shared state; results depend on the
 * arguments alone.
 */
#include <crypto/sha256.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/standard.h>

#include <algorithm>
#include <cassert>
#include <cstring>

ScriptId::ScriptId(const CScript& script) : uint160(Hash160OfBytes(script)) {}

ScriptId ScriptHash160Of(const CScript& script) { return ScriptId(script); }

// The same HASH160 that ScriptId takes, which is what lets a ScriptId be made straight from a
// ScriptHash to look up the redeem script.
ScriptHash::ScriptHash(const CScript& script) : BaseHash(Hash160OfBytes(script)) {}

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script) {
    // A single SHA-256 filling all 32 bytes, unlike the 20-byte HASH160 used for ScriptHash and
    // ScriptId, so the two hashes of one script can't be converted into each other.
    Sha256Hasher().Update(script.data(), script.size()).Finish(m_hash.data());
}

WitnessUnknown::WitnessUnknown(uint32_t witness_version,
                               std::span<const unsigned char> witness_program)
    : version(witness_version), length(static_cast<uint32_t>(witness_program.size())) {
    // Checked before the copy, since `program` is a fixed 40-byte array. Bytes past `length` keep
    // the zeros of the member initialiser.
    assert(witness_program.size() <= MAX_PROGRAM_SIZE);
    std::copy(witness_program.begin(), witness_program.end(), program);
}

bool operator==(const WitnessUnknown& a, const WitnessUnknown& b) {
    // The lengths are compared first, so memcmp covers the bytes that belong to both programs. The
    // fields are public and could hold a larger `length`; the min keeps the read inside the array.
    return a.version == b.version && a.length == b.length &&
           std::memcmp(a.program, b.program,
                       std::min(a.length, WitnessUnknown::MAX_PROGRAM_SIZE)) == 0;
}

bool operator<(const WitnessUnknown& a, const WitnessUnknown& b) {
    if (a.version != b.version) return a.version < b.version;
    // Length ranks before content: a 2-byte program ff ff sorts ahead of a 3-byte program 00 00 00
    // of the same version. The order looks at the same bytes as operator==, so neither value is
    // less than the other exactly when they are equal.
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(a.program, b.program, std::min(a.length, WitnessUnknown::MAX_PROGRAM_SIZE)) <
           0;
}

bool IsValidDestination(const CTxDestination& dest) {
    return !std::holds_alternative<CNoDestination>(dest);
}

std::string OutputScriptTypeName(OutputScriptType type) {
    switch (type) {
        case OutputScriptType::NONSTANDARD:
            return "nonstandard";
        case OutputScriptType::PUBKEY:
            return "pubkey";
        case OutputScriptType::PUBKEYHASH:
            return "pubkeyhash";
        case OutputScriptType::SCRIPTHASH:
            return "scripthash";
        case OutputScriptType::MULTISIG:
            return "multisig";
        case OutputScriptType::NULL_DATA:
            return "nulldata";
        case OutputScriptType::WITNESS_V0_SCRIPTHASH:
            return "witness_v0_scripthash";
        case OutputScriptType::WITNESS_V0_KEYHASH:
            return "witness_v0_keyhash";
        case OutputScriptType::WITNESS_V1_TAPROOT:
            return "witness_v1_taproot";
        case OutputScriptType::WITNESS_MWEB_PEGIN:
            return "witness_mweb_pegin";
        case OutputScriptType::WITNESS_MWEB_HOGADDR:
            return "witness_mweb_hogaddr";
        case OutputScriptType::WITNESS_UNKNOWN:
            return "witness_unknown";
    }
    assert(false);
    return {};
}

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

bool IsValidPubKeyBytes(const std::vector<unsigned char>& bytes) {
    // The empty test must come first because the header byte is read next. This compares the size
    // with the one the header byte announces; it doesn't test that the bytes are a point on the
    // curve.
    return !bytes.empty() && CPubKey::LengthForHeader(bytes[0]) == bytes.size();
}

// OP_0 is outside the range, so a multisig script with a count of zero isn't recognised.
bool IsSmallIntOpcode(opcodetype opcode) { return opcode >= OP_1 && opcode <= OP_16; }

opcodetype SmallIntOpcode(int n) {
    assert(n >= 0 && n <= 16);
    // OP_0 isn't adjacent to OP_1 in the opcode numbering and needs its own case. For n = 3 the
    // sum is OP_1 + 2, which is OP_3.
    return n == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + n - 1);
}

// 21 <33-byte compressed key> ac, or 41 <65-byte uncompressed or hybrid key> ac.
bool MatchPubKey(const CScript& script, std::vector<unsigned char>& pubkey) {
    const unsigned int size = script.size();
    // 35 or 67 bytes: the key plus its push opcode and OP_CHECKSIG. Fixing the size first makes
    // the indexing below valid for an empty or short script.
    if (size != CPubKey::COMPRESSED_SIZE + 2 && size != CPubKey::SIZE + 2) return false;
    if (script[0] != size - 2 || script[size - 1] != OP_CHECKSIG) return false;
    // The key's own header byte must agree with the push length, so a 33-byte push that starts
    // with an uncompressed header is refused.
    if (CPubKey::LengthForHeader(script[1]) != size - 2) return false;
    pubkey.assign(script.begin() + 1, script.end() - 1);
    return true;
}

// 76 a9 14 <20 bytes> 88 ac
bool MatchPubKeyHash(const CScript& script, std::vector<unsigned char>& hash) {
    // The size test leads so that the fixed indexes up to 24 exist.
    if (script.size() != 25 || script[0] != OP_DUP || script[1] != OP_HASH160 || script[2] != 20 ||
        script[23] != OP_EQUALVERIFY || script[24] != OP_CHECKSIG) {
        return false;
    }
    hash.assign(script.begin() + 3, script.begin() + 23);
    return true;
}

// OP_m <key>... OP_n OP_CHECKMULTISIG with n keys and 1 <= m <= n <= 16.
bool MatchMultisig(const CScript& script, Solutions& solutions) {
    // A cheap rejection before any parsing. The last byte might still be data inside a push, which
    // the check on the remaining length settles later.
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;

    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOp(pc, script.end(), opcode, &data) || !IsSmallIntOpcode(opcode)) return false;
    const unsigned int required = opcode - OP_1 + 1;

    std::vector<std::vector<unsigned char>> keys;
    bool read_ok;
    // Collects keys until an operation carries no key-shaped data. That operation stays in
    // `opcode` and must then be the key count; a push of anything else fails the small-integer
    // test below.
    while ((read_ok = ReadScriptOp(pc, script.end(), opcode, &data)) && IsValidPubKeyBytes(data)) {
        keys.push_back(data);
    }
    if (!read_ok || !IsSmallIntOpcode(opcode)) return false;
    const unsigned int count = opcode - OP_1 + 1;
    // OP_2 with three keys and OP_3 gives required 2, count 3 and three keys, and passes. OP_3
    // with two keys and OP_2 fails because count is below required.
    if (count != keys.size() || count < required) return false;
    // Exactly one byte may remain, and the test at the top showed that the last byte is
    // OP_CHECKMULTISIG.
    if (script.end() - pc != 1) return false;

    // Nothing is appended until every check has passed, so a failed match leaves `solutions` as it
    // was.
    solutions.push_back({static_cast<unsigned char>(required)});
    for (auto& key : keys) solutions.push_back(std::move(key));
    solutions.push_back({static_cast<unsigned char>(count)});
    return true;
}

}  // namespace

OutputScriptType ClassifyOutputScript(const CScript& script, Solutions& solutions) {
    solutions.clear();

    if (script.IsScriptHashForm()) {
        // Skips OP_HASH160 and the push length, and leaves out the closing OP_EQUAL.
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return OutputScriptType::SCRIPTHASH;
    }

    int version;
    std::vector<unsigned char> program;
    if (script.GetWitnessProgram(version, program)) {
        if (version == 0) {
            if (program.size() == 20) {
                solutions.push_back(std::move(program));
                return OutputScriptType::WITNESS_V0_KEYHASH;
            }
            if (program.size() == 32) {
                solutions.push_back(std::move(program));
                return OutputScriptType::WITNESS_V0_SCRIPTHASH;
            }
            // Unspendable under the version 0 rules: not a form to pay.
            return OutputScriptType::NONSTANDARD;
        }
        // Versions 1, 8 and 9 have a meaning of their own at 32 bytes. With another length, such
        // as version 1 with 20 bytes, they fall through to WITNESS_UNKNOWN.
        if (program.size() == 32) {
            if (version == 1) {
                // The version goes first, as for WITNESS_UNKNOWN, because
                // OutputScriptToDestination reads both forms through one case.
                solutions.push_back({1});
                solutions.push_back(std::move(program));
                return OutputScriptType::WITNESS_V1_TAPROOT;
            }
            if (version == 9) {
                solutions.push_back(std::move(program));
                return OutputScriptType::WITNESS_MWEB_PEGIN;
            }
            if (version == 8) {
                solutions.push_back(std::move(program));
                return OutputScriptType::WITNESS_MWEB_HOGADDR;
            }
        }
        solutions.push_back({static_cast<unsigned char>(version)});
        solutions.push_back(std::move(program));
        return OutputScriptType::WITNESS_UNKNOWN;
    }

    if (!script.empty() && script[0] == OP_RETURN && script.IsPushOnlyFrom(script.begin() + 1)) {
        return OutputScriptType::NULL_DATA;
    }

    std::vector<unsigned char> data;
    if (MatchPubKey(script, data)) {
        solutions.push_back(std::move(data));
        return OutputScriptType::PUBKEY;
    }
    if (MatchPubKeyHash(script, data)) {
        solutions.push_back(std::move(data));
        return OutputScriptType::PUBKEYHASH;
    }
    if (MatchMultisig(script, solutions)) return OutputScriptType::MULTISIG;

    solutions.clear();
    return OutputScriptType::NONSTANDARD;
}

bool OutputScriptToDestination(const CScript& script, CTxDestination& dest) {
    Solutions solutions;
    switch (ClassifyOutputScript(script, solutions)) {
        case OutputScriptType::PUBKEY: {
            const CPubKey pubkey(solutions[0]);
            if (!pubkey.IsValid()) return false;
            // A raw key and its key-hash script share this destination, so converting it back
            // yields the key-hash script and not the raw-key one.
            dest = PKHash(pubkey);
            return true;
        }
        case OutputScriptType::PUBKEYHASH:
            dest = PKHash(uint160::FromBytes(solutions[0]));
            return true;
        case OutputScriptType::SCRIPTHASH:
            dest = ScriptHash(uint160::FromBytes(solutions[0]));
            return true;
        case OutputScriptType::WITNESS_V0_SCRIPTHASH:
            dest = WitnessV0ScriptHash(uint256::FromBytes(solutions[0]));
            return true;
        case OutputScriptType::WITNESS_V0_KEYHASH:
            dest = WitnessV0KeyHash(uint160::FromBytes(solutions[0]));
            return true;
        case OutputScriptType::WITNESS_V1_TAPROOT:
        case OutputScriptType::WITNESS_UNKNOWN:
            // solutions[0] is the one-byte version and solutions[1] the program. Taproot has no
            // destination type of its own and is told apart by version 1 and length 32.
            dest = WitnessUnknown(solutions[0][0], solutions[1]);
            return true;
        case OutputScriptType::NONSTANDARD:
        case OutputScriptType::MULTISIG:
        case OutputScriptType::NULL_DATA:
        case OutputScriptType::WITNESS_MWEB_PEGIN:
        case OutputScriptType::WITNESS_MWEB_HOGADDR:
            return false;
    }
    assert(false);
    return false;
}

bool OutputScriptToDestinations(const CScript& script, OutputScriptType& type,
                                std::vector<CTxDestination>& dests, int& required) {
    dests.clear();
    Solutions solutions;
    type = ClassifyOutputScript(script, solutions);

    if (type == OutputScriptType::NONSTANDARD || type == OutputScriptType::NULL_DATA) return false;

    if (type == OutputScriptType::MULTISIG) {
        required = solutions.front()[0];
        // Skips m at the front and n at the back: a 2-of-3 script has five solutions and i runs
        // from 1 to 3. Invalid keys are left out, so `dests` can be shorter than n, and a repeated
        // key appears repeatedly.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            const CPubKey pubkey(solutions[i]);
            if (pubkey.IsValid()) dests.emplace_back(PKHash(pubkey));
        }
        return !dests.empty();
    }

    required = 1;
    CTxDestination dest;
    // Peg-in and HogEx address scripts end here: false with `dests` empty, yet `type` and
    // `required` are already set.
    if (!OutputScriptToDestination(script, dest)) return false;
    dests.push_back(std::move(dest));
    return true;
}

namespace {

// std::visit needs a call operator for each alternative of CTxDestination, so a new alternative
// needs an overload here too.
struct OutputScriptOf {
    CScript operator()(const CNoDestination&) const { return CScript(); }
    CScript operator()(const PKHash& hash) const {
        CScript script;
        script << OP_DUP << OP_HASH160;
        script.PushBytes(hash);
        script << OP_EQUALVERIFY << OP_CHECKSIG;
        return script;
    }
    CScript operator()(const ScriptHash& hash) const {
        CScript script;
        script << OP_HASH160;
        script.PushBytes(hash);
        script << OP_EQUAL;
        return script;
    }
    CScript operator()(const WitnessV0ScriptHash& hash) const {
        CScript script;
        script << OP_0;
        // After OP_0 the push length alone separates this form from the key hash: 32 bytes here,
        // 20 there.
        script.PushBytes(hash);
        return script;
    }
    CScript operator()(const WitnessV0KeyHash& hash) const {
        CScript script;
        script << OP_0;
        script.PushBytes(hash);
        return script;
    }
    CScript operator()(const WitnessUnknown& id) const {
        assert(id.length <= WitnessUnknown::MAX_PROGRAM_SIZE);
        CScript script;
        // SmallIntOpcode asserts the range 0 to 16. A version too large for int turns negative in
        // the cast and is stopped by the lower bound.
        script << SmallIntOpcode(static_cast<int>(id.version));
        script.PushBytes(id.Program());
        return script;
    }
    CScript operator()(const StealthAddress&) const { return CScript(); }
};

}  // namespace

CScript DestinationToOutputScript(const CTxDestination& dest) {
    return std::visit(OutputScriptOf(), dest);
}

CScript PubKeyOutputScript(const CPubKey& pubkey) {
    CScript script;
    script.PushBytes(std::span<const unsigned char>(pubkey.begin(), pubkey.end()));
    script << OP_CHECKSIG;
    return script;
}

CScript MultisigOutputScript(int required, const std::vector<CPubKey>& keys) {
    CScript script;
    script << SmallIntOpcode(required);
    // The keys aren't sorted: the same keys in another order give a different script, and so a
    // different script hash.
    for (const CPubKey& key : keys) {
        script.PushBytes(std::span<const unsigned char>(key.begin(), key.end()));
    }
    script << SmallIntOpcode(static_cast<int>(keys.size())) << OP_CHECKMULTISIG;
    return script;
}

CScript PegInOutputScript(const mw::Hash& kernel_id) {
    CScript script;
    // Version 9 with a 32-byte program is the pair ClassifyOutputScript reports as
    // WITNESS_MWEB_PEGIN; the two places must stay in step.
    script << OP_9;
    script.PushBytes(kernel_id.span());
    return script;
}

bool PaysToPegInScript(const TxOutputRef& output) {
    // Extension-block outputs are turned away before GetScript is called on them.
    if (output.IsMWEB()) return false;
    Solutions solutions;
    return ClassifyOutputScript(output.GetScript(), solutions) ==
           OutputScriptType::WITNESS_MWEB_PEGIN;
}
