// The chain-state stack of a node, for tests and benchmarks of the coins
// flush: the chain-state database in <dir>/chainstate with the
// extension-block database view over it (files in <dir>), and a tip cache
// on top. Also a deterministic workload of rounds of coin and
// extension-block changes, and snapshots of what a flush left behind
// (records unmasked, and the files the latest MMR info names) to compare
// runs with each other.
//
// Round r (from 1) adds ADDS_PER_ROUND coins and MWEB_ADDS_PER_ROUND
// extension-block coins, spends a choice of earlier ones drawn from
// (seed, r), and moves the best block to RoundHash(r). The same seed gives
// the same rounds in every process.
#ifndef TARNVALE_TEST_LIB_CHAINSTATE_STACK_H
#define TARNVALE_TEST_LIB_CHAINSTATE_STACK_H

#include <coins.h>
#include <dbwrapper.h>
#include <fs.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/PMMR.h>
#include <mw/models/tx/Output.h>
#include <mw/node/CoinsView.h>
#include <random.h>
#include <txdb.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

class ChainStateStack {
public:
    explicit ChainStateStack(const fs::path& dir, leveldb::Env* env = nullptr,
                             size_t cache_bytes = 1 << 20)
        : m_dir(dir) {
        db = std::make_unique<CCoinsViewDB>(dir / "chainstate", cache_bytes, false, false, env);
        db->SetMwebView(mw::CoinsViewDB::Open(FilePath(dir), nullptr, db->MwebDatabase()));
        tip = std::make_unique<CCoinsViewCache>(db.get());
    }

    const fs::path& Dir() const { return m_dir; }

    std::unique_ptr<CCoinsViewDB> db;
    std::unique_ptr<CCoinsViewCache> tip;

private:
    fs::path m_dir;
};

// A recognisable output with a unique id for each number.
inline Output NumberedOutput(uint32_t number) {
    std::vector<uint8_t> commit(33, 0x08);
    std::vector<uint8_t> key(33, 0x02);
    for (int i = 0; i < 4; ++i) {
        commit[1 + i] = static_cast<uint8_t>(number >> (8 * i));
        key[1 + i] = static_cast<uint8_t>(number >> (8 * i));
    }
    const OutputMessage message(0x01, PublicKey(BigInt<33>(key)), 0x7a, number,
                                BigInt<16>(std::vector<uint8_t>(16, 0x52)), {});
    return Output(Commitment(BigInt<33>(commit)), PublicKey(BigInt<33>(key)),
                  PublicKey(BigInt<33>(key)), message,
                  std::make_shared<const RangeProof>(std::vector<uint8_t>(RangeProof::SIZE, 0x33)),
                  Signature(BigInt<64>(std::vector<uint8_t>(64, 0x44))));
}

inline uint256 RoundHash(uint32_t round) {
    uint256 h;
    for (int i = 0; i < 32; ++i) h.data()[i] = 0xb1;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(round >> (8 * i));
    return h;
}

// The round a best-block or head hash names; none for other hashes.
inline std::optional<uint32_t> RoundOf(const uint256& hash) {
    uint32_t round = 0;
    for (int i = 0; i < 4; ++i) round |= uint32_t{hash.data()[i]} << (8 * i);
    return RoundHash(round) == hash ? std::optional<uint32_t>(round) : std::nullopt;
}

constexpr uint32_t ADDS_PER_ROUND = 40;
constexpr uint32_t MWEB_ADDS_PER_ROUND = 5;

inline uint256 RoundTxid(uint32_t round, uint32_t i) {
    uint256 h;
    for (int k = 0; k < 32; ++k) h.data()[k] = static_cast<unsigned char>(0x51 + k);
    for (int k = 0; k < 4; ++k) {
        h.data()[k] = static_cast<unsigned char>(round >> (8 * k));
        h.data()[4 + k] = static_cast<unsigned char>(i >> (8 * k));
    }
    return h;
}

inline void ApplyRound(CCoinsViewCache& tip, uint64_t seed, uint32_t round) {
    unsigned char key[32] = {};
    for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(seed >> (8 * i));
    for (int i = 0; i < 4; ++i) key[8 + i] = static_cast<unsigned char>(round >> (8 * i));
    FastRng rng{std::span<const unsigned char, 32>(key)};

    for (uint32_t i = 0; i < ADDS_PER_ROUND; ++i) {
        // Scripts of several sizes: packed forms, inline and heap raw scripts.
        CScript script;
        const uint64_t kind = rng.NextBelow(3);
        if (kind == 0) {
            std::vector<unsigned char> bytes = {0x76, 0xa9, 0x14};
            bytes.insert(bytes.end(), 20, static_cast<unsigned char>(i));
            bytes.push_back(0x88);
            bytes.push_back(0xac);
            script = CScript::FromBytes(bytes);
        } else {
            script = CScript::FromBytes(std::vector<unsigned char>(
                kind == 1 ? 10 : 60 + rng.NextBelow(40), static_cast<unsigned char>(0x51)));
        }
        const CAmount value = static_cast<CAmount>(round) * 100000 + i;
        tip.PutCoin(COutPoint(RoundTxid(round, i), 0),
                    Coin(CTxOut(value, script), static_cast<int>(round), i == 0, i == 1), false);
    }
    for (uint32_t earlier = 1; earlier < round; ++earlier) {
        for (uint32_t i = 0; i < ADDS_PER_ROUND; ++i) {
            if (rng.NextBelow(8) == 0) tip.TakeCoin(COutPoint(RoundTxid(earlier, i), 0));
        }
    }

    const std::shared_ptr<mw::CoinsViewCache>& mweb = tip.MwebCache();
    for (uint32_t j = 0; j < MWEB_ADDS_PER_ROUND; ++j) {
        mweb->AddUTXO(static_cast<int32_t>(round), NumberedOutput(round * 1000 + j));
    }
    for (uint32_t earlier = 1; earlier < round; ++earlier) {
        for (uint32_t j = 0; j < MWEB_ADDS_PER_ROUND; ++j) {
            const mw::Hash id = NumberedOutput(earlier * 1000 + j).GetOutputID();
            if (rng.NextBelow(6) == 0 && mweb->FindUTXOs(id)) mweb->SpendUTXO(id);
        }
    }
    tip.SetBestBlock(RoundHash(round));
}

inline std::string ReadWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every record of the chain-state store but the obfuscation key, with its
// value unmasked; and the contents of the leaf-set and hash files that the
// latest MMR info names ("" when missing).
struct Snapshot {
    std::map<std::string, std::string> records;
    std::optional<uint32_t> mmr_index;
    std::string leaf_file;
    std::string hash_file;

    bool operator==(const Snapshot&) const = default;

    // Records whose key starts with `prefix`.
    std::map<std::string, std::string> With(char prefix) const {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : records) {
            if (!k.empty() && k[0] == prefix) out.emplace(k, v);
        }
        return out;
    }
    std::map<std::string, std::string> Without(const std::string& prefixes) const {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : records) {
            if (k.empty() || prefixes.find(k[0]) == std::string::npos) out.emplace(k, v);
        }
        return out;
    }
};

inline Snapshot TakeSnapshot(const CLevelDBStore& store, const fs::path& dir) {
    Snapshot snap;
    const std::vector<unsigned char>& key = store.ObfuscationKey();
    const std::string key_record = "\x0e" + CLevelDBStore::OBFUSCATION_KEY_RECORD_KEY;
    auto cursor = store.NewCursor();
    for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
        std::string k = cursor->RawKey().ToString();
        if (k == key_record) continue;
        std::string v = cursor->RawValue().ToString();
        for (size_t i = 0; i < v.size() && !key.empty(); ++i) v[i] ^= key[i % key.size()];
        snap.records.emplace(std::move(k), std::move(v));
    }
    MWEB::DBWrapper wrapper(const_cast<CLevelDBStore&>(store));
    if (auto info = MMRInfoTable(&wrapper).ReadLatest()) {
        snap.mmr_index = info->index;
        snap.leaf_file = ReadWholeFile(LeafSet::GetPath(FilePath(dir), info->index).GetFSPath());
        snap.hash_file = ReadWholeFile(PMMR::GetPath(FilePath(dir), 'O', info->index).GetFSPath());
    }
    return snap;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CHAINSTATE_STACK_H
