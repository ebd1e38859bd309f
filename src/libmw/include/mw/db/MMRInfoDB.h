// MMRInfo: the record of one file generation of the extension-block state,
// naming the leaf-set, output-MMR hash and prune-list files, and
// MMRInfoTable, its table ('M') in the chain-state database.
//
// Record layout (little-endian): version (1), index (4), pruned_hash (32),
// compact_index (4), then 1 and compacted_hash (32) when present or 0 when
// absent: 42 or 74 bytes. On reading only a flag byte of exactly 1 means
// present. Keys: 'M' and the decimal text of the index; the newest record is
// also stored under LATEST_INDEX (4294967295), so file indexes stay below it.
//
// Errors: a stored record that is too short throws dbwrapper_error
// "Corrupt extension-block record M<index>: CDataStream::read(): end of
// data"; store failures pass through. Thread safety: none needed,
// the table object lives for one task.

#ifndef TARNVALE_MW_DB_MMRINFODB_H
#define TARNVALE_MW_DB_MMRINFODB_H

#include <mw/common/Serialize.h>
#include <mw/db/Database.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <memory>
#include <optional>

struct MMRInfo : public Traits::ISerializable {
    uint8_t version = 0;
    uint32_t index = 0;
    mw::Hash pruned_hash;
    uint32_t compact_index = 0;
    std::optional<mw::Hash> compacted_hash;

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteU8(s, version);
        mw::ser::WriteLE32(s, index);
        pruned_hash.WriteToStream(s);
        mw::ser::WriteLE32(s, compact_index);
        if (compacted_hash) {
            mw::ser::WriteU8(s, 1);
            compacted_hash->WriteToStream(s);
        } else {
            mw::ser::WriteU8(s, 0);
        }
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        version = mw::ser::ReadU8(s);
        index = mw::ser::ReadLE32(s);
        pruned_hash.ReadFromStream(s);
        compact_index = mw::ser::ReadLE32(s);
        compacted_hash.reset();
        if (mw::ser::ReadU8(s) == 1) {
            mw::Hash hash;
            hash.ReadFromStream(s);
            compacted_hash = std::move(hash);
        }
    }
};

class MMRInfoTable {
public:
    static constexpr char PREFIX = 'M';
    static constexpr uint32_t LATEST_INDEX = 4294967295U;

    explicit MMRInfoTable(mw::DBWrapper* db, mw::DBBatch* batch = nullptr) : m_db(db, batch) {}

    std::shared_ptr<const MMRInfo> Read(uint32_t index) const;
    std::shared_ptr<const MMRInfo> ReadLatest() const { return Read(LATEST_INDEX); }
    // Stores `info` under its index, then as the latest record.
    void Write(const MMRInfo& info);

private:
    Database m_db;
};

#endif  // TARNVALE_MW_DB_MMRINFODB_H
