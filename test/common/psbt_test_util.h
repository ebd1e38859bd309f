// Shared helpers of the PSBT tests: the published BIP 174 vectors by case,
// hand-assembled records, fixed keys and byte helpers.
#ifndef TARNVALE_TEST_COMMON_PSBT_TEST_UTIL_H
#define TARNVALE_TEST_COMMON_PSBT_TEST_UTIL_H

#include <gtest/gtest.h>
#include <key.h>
#include <lib/data_file.h>
#include <lib/hex.h>
#include <psbt.h>
#include <pubkey.h>
#include <streams.h>

#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace psbttest {

using Bytes = std::vector<unsigned char>;

// One hex or Base64 blob of the vector file with the heading it follows:
// "* Case: <name>" for the listed cases, the preceding prose line for the
// role steps.
struct Vector {
    // "invalid", "valid", "signer checks", "roles" or "previous tx" (the
    // updater's previous transactions).
    std::string section;
    std::string name;
    std::string hex;
    std::string base64;
};

inline std::string Between(const std::string& line, const std::string& open,
                           const std::string& close) {
    const size_t a = line.find(open);
    if (a == std::string::npos) return {};
    const size_t b = line.find(close, a + open.size());
    return line.substr(a + open.size(), b - a - open.size());
}

inline std::vector<Vector> LoadBip174Vectors() {
    std::istringstream in(testlib::ReadVectorFile("bip174-test-vectors.txt"));
    std::vector<Vector> out;
    std::string line, section = "none", heading;
    while (std::getline(in, line)) {
        if (line.rfind("The following are invalid", 0) == 0) {
            section = "invalid";
        } else if (line.rfind("The following are valid", 0) == 0) {
            section = "valid";
        } else if (line.rfind("Fails Signer checks", 0) == 0) {
            section = "signer checks";
        } else if (line.rfind("The private keys in the tests below", 0) == 0) {
            section = "roles";
        } else if (line.rfind("* Case: ", 0) == 0) {
            heading = line.substr(8);
        } else if (section == "roles" && line.rfind("** <pre>", 0) == 0) {
            out.push_back({"previous tx", heading, Between(line, "<pre>", "</pre>"), ""});
        } else if (line.find("Bytes in Hex:") != std::string::npos) {
            out.push_back({section, heading, Between(line, "<pre>", "</pre>"), ""});
        } else if (line.find("Base64 String:") != std::string::npos && !out.empty()) {
            out.back().base64 = Between(line, "<pre>", "</pre>");
        } else if (section == "roles" && !line.empty() && line[0] != '*') {
            heading = line;
        }
    }
    return out;
}

// The vectors of one section whose heading starts with `prefix`.
inline std::vector<Vector> VectorsOf(const std::string& section, const std::string& prefix) {
    std::vector<Vector> out;
    for (const Vector& v : LoadBip174Vectors()) {
        if (v.section == section && v.name.rfind(prefix, 0) == 0) out.push_back(v);
    }
    return out;
}

// The first vector of a section whose heading starts with `prefix`; a
// vector file without one fails the calling test (std::runtime_error).
inline Vector FirstVectorOf(const std::string& section, const std::string& prefix) {
    const std::vector<Vector> found = VectorsOf(section, prefix);
    if (found.empty()) {
        throw std::runtime_error("no " + section + " vector \"" + prefix +
                                 "\" in bip174-test-vectors.txt");
    }
    return found.front();
}

inline Bytes Compact(uint64_t n) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    PutCompactSize(s, n);
    return Bytes(s.begin(), s.end());
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A record: key and value, each behind its CompactSize length.
inline Bytes Rec(const Bytes& key, const Bytes& value) {
    return Cat({Compact(key.size()), key, Compact(value.size()), value});
}

inline Bytes Hex(const std::string& hex) { return testlib::FromHex(hex); }

inline Bytes Write(const PartiallySignedTx& psbt) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    WritePsbt(s, psbt);
    return Bytes(s.begin(), s.end());
}

inline PartiallySignedTx Decode(const Bytes& bytes) {
    PartiallySignedTx psbt;
    std::string error;
    EXPECT_TRUE(DecodePsbtBytes(psbt, bytes, error)) << error;
    return psbt;
}

inline CKey KeyFromByte(uint8_t byte, bool compressed = true) {
    CKey key;
    const Bytes secret(32, byte);
    key.Set(secret, compressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

inline Bytes PubBytes(const CPubKey& pubkey) { return Bytes(pubkey.begin(), pubkey.end()); }

inline KeyOrigin Origin(uint32_t fingerprint, std::vector<uint32_t> path) {
    KeyOrigin origin;
    for (int i = 0; i < 4; ++i)
        origin.fingerprint[i] = static_cast<unsigned char>(fingerprint >> (24 - 8 * i));
    origin.path = std::move(path);
    return origin;
}

}  // namespace psbttest

#endif  // TARNVALE_TEST_COMMON_PSBT_TEST_UTIL_H
