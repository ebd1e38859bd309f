// The table of a fixed seed's HD and MWEB keys that the independent model
// test/wallet/model/hd_keys_model.py writes (test/data/hd_keys_model.txt),
// for the unit tests that compare the C++ derivations with it. Values stay
// lower-case hex, as in the file.
//
// Errors: a missing file throws (testlib::ReadDataFile); a line of an
// unknown kind or with the wrong number of fields throws
// std::runtime_error naming the line.
#ifndef TARNVALE_TEST_LIB_HD_KEYS_TABLE_H
#define TARNVALE_TEST_LIB_HD_KEYS_TABLE_H

#include <lib/data_file.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testlib {

struct HdKeysTable {
    struct HdKey {
        std::string path;  // "m/0'/0'/5'"
        std::string secret, pubkey, chain_code;
    };
    struct MwebKey {
        uint32_t index;
        std::string spend_key, scan_pubkey, spend_pubkey;
    };

    std::string seed;
    std::string master_fingerprint;
    std::vector<HdKey> hd;
    std::vector<MwebKey> mweb;

    // The row of `path`; throws when the table has none.
    const HdKey& At(const std::string& path) const {
        for (const HdKey& key : hd) {
            if (key.path == path) return key;
        }
        throw std::runtime_error("no key " + path + " in the HD keys table");
    }
};

inline HdKeysTable ReadHdKeysTable() {
    std::istringstream in(ReadDataFile("hd_keys_model.txt"));
    HdKeysTable table;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f[0] == "seed" && f.size() == 2) {
            table.seed = f[1];
        } else if (f[0] == "master_fingerprint" && f.size() == 2) {
            table.master_fingerprint = f[1];
        } else if (f[0] == "hd" && f.size() == 5) {
            table.hd.push_back({f[1], f[2], f[3], f[4]});
        } else if (f[0] == "mweb" && f.size() == 5) {
            table.mweb.push_back({static_cast<uint32_t>(std::stoul(f[1])), f[2], f[3], f[4]});
        } else {
            throw std::runtime_error("bad HD keys table line: " + line);
        }
    }
    return table;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HD_KEYS_TABLE_H
