#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <key_io.h>
#include <lockedpool.h>
#include <streams.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

namespace {

// The only stealth-address version there is; texts of any other are refused
// so that a future format is never read as this one.
constexpr uint8_t STEALTH_ADDRESS_VERSION = 0;
constexpr size_t STEALTH_ADDRESS_BYTES = 2 * PublicKey::SIZE;

constexpr int ADDRESS_PAYLOAD_MAX = 21;
constexpr int SECRET_PAYLOAD_MAX = 34;
constexpr int EXTKEY_PAYLOAD_MAX = 78;

// The data part of a witness program or stealth address: its version, then
// the bytes as 5-bit values, the last group zero-padded. Kept on the stack
// (there is room for the longest, a stealth address's 66 bytes): listing an
// address book makes one per entry.
class FiveBitData {
public:
    FiveBitData(uint8_t version, std::span<const unsigned char> bytes) {
        assert(1 + (bytes.size() * 8 + 4) / 5 <= m_values.size());
        // A local count: stores through the byte array could change a member
        // one, which would then be stored and read again for every value.
        size_t size = 0;
        m_values[size++] = version;
        // Five bytes make eight values exactly: whole groups without a
        // branch per byte, then the rest.
        while (bytes.size() >= 5) {
            uint64_t group = 0;
            for (size_t i = 0; i < 5; ++i) group = (group << 8) | bytes[i];
            for (size_t i = 0; i < 8; ++i) m_values[size + i] = (group >> (35 - 5 * i)) & 31;
            size += 8;
            bytes = bytes.subspan(5);
        }
        uint32_t acc = 0;
        int bits = 0;
        // GCC 12, with a 20-byte program inlined, cannot bound this loop by
        // what is left of the span (fewer than five bytes) and warns that a
        // later iteration would read past the program ("iteration 2 invokes
        // undefined behavior"). The loop reads the span only; the address
        // tests check the encoding of every program length.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waggressive-loop-optimizations"
#endif
        for (unsigned char byte : bytes) {
            acc = ((acc << 8) | byte) & 0xfff;
            bits += 8;
            while (bits >= 5) {
                bits -= 5;
                m_values[size++] = (acc >> bits) & 31;
            }
        }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        if (bits > 0) m_values[size++] = (acc << (5 - bits)) & 31;
        m_size = size;
    }
    const uint8_t* data() const { return m_values.data(); }
    size_t size() const { return m_size; }

private:
    std::array<uint8_t, 120> m_values;
    size_t m_size{0};
};

// 5-bit values to bytes without padding: fails when a whole value or
// non-zero bits are left over.
bool FiveBitToBytes(std::span<const uint8_t> values, std::vector<unsigned char>& out) {
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t value : values) {
        acc = ((acc << 5) | value) & 0xfff;
        bits += 5;
        while (bits >= 8) {
            bits -= 8;
            out.push_back((acc >> bits) & 255);
        }
    }
    return bits < 5 && (acc & ((1u << bits) - 1)) == 0;
}

template <typename Bytes>
bool StartsWith(const Bytes& data, const std::vector<unsigned char>& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::string Base58WithPrefix(const std::vector<unsigned char>& prefix,
                             std::span<const unsigned char> payload) {
    std::vector<unsigned char> data(prefix);
    data.insert(data.end(), payload.begin(), payload.end());
    return EncodeBase58CheckText(data);
}

// Appends a destination's text to `out`.
class AddressTextOf {
public:
    AddressTextOf(const CChainParams& params, std::string& out) : m_params(params), m_out(out) {}

    void operator()(const CNoDestination&) const {}
    void operator()(const PKHash& hash) const {
        m_out += Base58WithPrefix(m_params.Base58Prefix(CChainParams::KEY_HASH_ADDRESS), hash);
    }
    void operator()(const ScriptHash& hash) const {
        m_out += Base58WithPrefix(m_params.Base58Prefix(CChainParams::SCRIPT_HASH_ADDRESS), hash);
    }
    void operator()(const WitnessV0KeyHash& hash) const {
        Encode(bech32::Encoding::BECH32, m_params.Bech32Prefix(), FiveBitData(0, hash));
    }
    void operator()(const WitnessV0ScriptHash& hash) const {
        Encode(bech32::Encoding::BECH32, m_params.Bech32Prefix(), FiveBitData(0, hash));
    }
    void operator()(const WitnessUnknown& id) const {
        if (id.version < 1 || id.version > 16 || id.length < 2 ||
            id.length > WitnessUnknown::MAX_PROGRAM_SIZE) {
            return;
        }
        Encode(bech32::Encoding::BECH32M, m_params.Bech32Prefix(),
               FiveBitData(static_cast<uint8_t>(id.version), id.Program()));
    }
    void operator()(const StealthAddress& address) const {
        const std::vector<uint8_t> bytes = address.Serialized();
        Encode(bech32::Encoding::BECH32, m_params.StealthPrefix(),
               FiveBitData(STEALTH_ADDRESS_VERSION, bytes));
    }

private:
    void Encode(bech32::Encoding encoding, const std::string& hrp, const FiveBitData& data) const {
        bech32::Bech32EncodeAppend(encoding, hrp, data.data(), data.size(), m_out);
    }

    const CChainParams& m_params;
    std::string& m_out;
};

// A Base58Check key-hash or script-hash address.
bool DecodeBase58Address(const std::string& text, const CChainParams& params,
                         CTxDestination& dest) {
    std::vector<unsigned char> data;
    if (!DecodeBase58CheckText(text, data, ADDRESS_PAYLOAD_MAX)) return false;
    const auto hash_after = [&](CChainParams::Base58Kind kind, uint160& hash) {
        const std::vector<unsigned char>& prefix = params.Base58Prefix(kind);
        if (data.size() != prefix.size() + hash.size() || !StartsWith(data, prefix)) return false;
        std::copy(data.begin() + prefix.size(), data.end(), hash.begin());
        return true;
    };
    uint160 hash;
    if (hash_after(CChainParams::KEY_HASH_ADDRESS, hash)) {
        dest = PKHash(hash);
        return true;
    }
    if (hash_after(CChainParams::SCRIPT_HASH_ADDRESS_ALT, hash) ||
        hash_after(CChainParams::SCRIPT_HASH_ADDRESS, hash)) {
        dest = ScriptHash(hash);
        return true;
    }
    return false;
}

// A witness address. False when the text is none, so that the stealth form
// is tried next; true with CNoDestination when it is one but unusable.
bool DecodeWitnessAddress(const std::string& text, const CChainParams& params,
                          CTxDestination& dest) {
    const bech32::DecodeResult decoded = bech32::Bech32Decode(text);
    if (decoded.encoding == bech32::Encoding::INVALID || decoded.data.empty() ||
        decoded.hrp != params.Bech32Prefix()) {
        return false;
    }
    const unsigned int version = decoded.data[0];
    // BIP 350: version 0 keeps the original checksum, every later version
    // takes the modified one.
    if ((version == 0) != (decoded.encoding == bech32::Encoding::BECH32)) {
        dest = CNoDestination();
        return true;
    }
    std::vector<unsigned char> program;
    if (!FiveBitToBytes(std::span(decoded.data).subspan(1), program)) return false;

    if (version == 0) {
        if (program.size() == WitnessV0KeyHash::size()) {
            dest = WitnessV0KeyHash(uint160::FromBytes(program));
        } else if (program.size() == WitnessV0ScriptHash::size()) {
            dest = WitnessV0ScriptHash(uint256::FromBytes(program));
        } else {
            dest = CNoDestination();
        }
        return true;
    }
    if (version <= 16 && program.size() >= 2 &&
        program.size() <= WitnessUnknown::MAX_PROGRAM_SIZE) {
        dest = WitnessUnknown(version, program);
    } else {
        dest = CNoDestination();
    }
    return true;
}

CTxDestination DecodeStealthAddress(const std::string& text, const CChainParams& params) {
    const bech32::DecodeResult decoded = bech32::Bech32Decode(text, /*allow_long=*/true);
    if (decoded.encoding != bech32::Encoding::BECH32 || decoded.data.empty() ||
        decoded.hrp != params.StealthPrefix() || decoded.data[0] != STEALTH_ADDRESS_VERSION) {
        return CNoDestination();
    }
    std::vector<unsigned char> bytes;
    if (!FiveBitToBytes(std::span(decoded.data).subspan(1), bytes) ||
        bytes.size() != STEALTH_ADDRESS_BYTES) {
        return CNoDestination();
    }
    // The keys are taken as given; whether they lie on the curve is the
    // payer's check when it builds an output.
    const auto middle = bytes.begin() + PublicKey::SIZE;
    return StealthAddress(PublicKey(std::vector<uint8_t>(bytes.begin(), middle)),
                          PublicKey(std::vector<uint8_t>(middle, bytes.end())));
}

}  // namespace

std::string DestinationToAddressTextFor(const CTxDestination& dest, const CChainParams& params) {
    std::string text;
    AppendAddressTextFor(dest, params, text);
    return text;
}

std::string DestinationToAddressText(const CTxDestination& dest) {
    return DestinationToAddressTextFor(dest, ActiveChainParams());
}

void AppendAddressTextFor(const CTxDestination& dest, const CChainParams& params,
                          std::string& out) {
    std::visit(AddressTextOf(params, out), dest);
}

CTxDestination AddressTextToDestinationFor(const std::string& text, const CChainParams& params) {
    CTxDestination dest;
    if (DecodeBase58Address(text, params, dest)) return dest;
    if (DecodeWitnessAddress(text, params, dest)) return dest;
    return DecodeStealthAddress(text, params);
}

CTxDestination AddressTextToDestination(const std::string& text) {
    return AddressTextToDestinationFor(text, ActiveChainParams());
}

bool IsAddressTextValidFor(const std::string& text, const CChainParams& params) {
    return IsValidDestination(AddressTextToDestinationFor(text, params));
}

bool IsAddressTextValid(const std::string& text) {
    return IsAddressTextValidFor(text, ActiveChainParams());
}

namespace {

SecureBytes PrivateKeyPayload(const CKey& key, const CChainParams& params) {
    assert(key.IsValid());
    const std::vector<unsigned char>& prefix = params.Base58Prefix(CChainParams::PRIVATE_KEY);
    SecureBytes data;
    data.reserve(prefix.size() + 33);
    data.assign(prefix.begin(), prefix.end());
    data.insert(data.end(), key.begin(), key.end());
    if (key.IsCompressed()) data.push_back(1);
    return data;
}

SecureBytes ExtPrivateKeyPayload(const ExtPrivateKey& key, const CChainParams& params) {
    const std::vector<unsigned char>& prefix =
        params.Base58Prefix(CChainParams::EXTENDED_PRIVATE_KEY);
    SecureBytes data(prefix.begin(), prefix.end());
    data.resize(prefix.size() + BIP32_EXTKEY_SIZE);
    key.Encode74(data.data() + prefix.size());
    return data;
}

}  // namespace

std::string EncodePrivateKeyTextFor(const CKey& key, const CChainParams& params) {
    return EncodeBase58CheckText(PrivateKeyPayload(key, params));
}

std::string EncodePrivateKeyText(const CKey& key) {
    return EncodePrivateKeyTextFor(key, ActiveChainParams());
}

SecureText EncodePrivateKeySecureText(const CKey& key) {
    return EncodeBase58CheckSecureText(PrivateKeyPayload(key, ActiveChainParams()));
}

CKey DecodePrivateKeyTextFor(const std::string& text, const CChainParams& params) {
    CKey key;
    SecureBytes data;
    if (!DecodeBase58CheckText(text, data, SECRET_PAYLOAD_MAX)) return key;
    const std::vector<unsigned char>& prefix = params.Base58Prefix(CChainParams::PRIVATE_KEY);
    if (!StartsWith(data, prefix)) return key;
    const size_t rest = data.size() - prefix.size();
    const bool compressed = rest == 33 && data.back() == 1;
    if (rest == 32 || compressed) {
        key.Set(std::span<const unsigned char>(data).subspan(prefix.size(), 32), compressed);
    }
    return key;
}

CKey DecodePrivateKeyText(const std::string& text) {
    return DecodePrivateKeyTextFor(text, ActiveChainParams());
}

std::string EncodeExtPrivateKeyTextFor(const ExtPrivateKey& key, const CChainParams& params) {
    return EncodeBase58CheckText(ExtPrivateKeyPayload(key, params));
}

std::string EncodeExtPrivateKeyText(const ExtPrivateKey& key) {
    return EncodeExtPrivateKeyTextFor(key, ActiveChainParams());
}

SecureText EncodeExtPrivateKeySecureText(const ExtPrivateKey& key) {
    return EncodeBase58CheckSecureText(ExtPrivateKeyPayload(key, ActiveChainParams()));
}

std::string EncodeExtPublicKeyTextFor(const ExtPublicKey& key, const CChainParams& params) {
    std::vector<unsigned char> data = params.Base58Prefix(CChainParams::EXTENDED_PUBLIC_KEY);
    const size_t prefix_size = data.size();
    data.resize(prefix_size + BIP32_EXTKEY_SIZE);
    key.Encode74(data.data() + prefix_size);
    return EncodeBase58CheckText(data);
}

std::string EncodeExtPublicKeyText(const ExtPublicKey& key) {
    return EncodeExtPublicKeyTextFor(key, ActiveChainParams());
}

ExtPrivateKey DecodeExtPrivateKeyTextFor(const std::string& text, const CChainParams& params) {
    ExtPrivateKey key;
    SecureBytes data;
    if (!DecodeBase58CheckText(text, data, EXTKEY_PAYLOAD_MAX)) return key;
    const std::vector<unsigned char>& prefix =
        params.Base58Prefix(CChainParams::EXTENDED_PRIVATE_KEY);
    if (data.size() == prefix.size() + BIP32_EXTKEY_SIZE && StartsWith(data, prefix) &&
        ExtPrivateKey::IsValidPayload(data.data() + prefix.size())) {
        key.Decode74(data.data() + prefix.size());
    }
    return key;
}

ExtPrivateKey DecodeExtPrivateKeyText(const std::string& text) {
    return DecodeExtPrivateKeyTextFor(text, ActiveChainParams());
}

ExtPublicKey DecodeExtPublicKeyTextFor(const std::string& text, const CChainParams& params) {
    ExtPublicKey key;
    // Every key text of a descriptor is tried as both kinds: this one may
    // be an extended private key.
    SecureBytes data;
    if (!DecodeBase58CheckText(text, data, EXTKEY_PAYLOAD_MAX)) return key;
    const std::vector<unsigned char>& prefix =
        params.Base58Prefix(CChainParams::EXTENDED_PUBLIC_KEY);
    if (data.size() == prefix.size() + BIP32_EXTKEY_SIZE && StartsWith(data, prefix) &&
        ExtPublicKey::IsValidPayload(data.data() + prefix.size())) {
        key.Decode74(data.data() + prefix.size());
    }
    return key;
}

ExtPublicKey DecodeExtPublicKeyText(const std::string& text) {
    return DecodeExtPublicKeyTextFor(text, ActiveChainParams());
}
