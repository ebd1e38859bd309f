// LeafTable: the data bytes of the leaves of a persistent MMR, under the
// MMR's one-character prefix ('O' for the output MMR) and the decimal text
// of the leaf number; the value is the data as a byte vector (CompactSize
// length, then the bytes). Hashes are not stored: a leaf read back gets
// mmr::HashLeaf of its index and bytes.
//
// Errors: a value whose length prefix is malformed throws dbwrapper_error
// with the stream's error ("non-canonical ReadCompactSize()",
// "ReadCompactSize(): size too large", "CDataStream::read(): end of data");
// store failures pass through.

#ifndef TARNVALE_MW_DB_LEAFDB_H
#define TARNVALE_MW_DB_LEAFDB_H

#include <mw/db/Database.h>
#include <mw/mmr/Leaf.h>
#include <mw/mmr/LeafIndex.h>

#include <memory>
#include <optional>
#include <vector>

class LeafTable {
public:
    LeafTable(char prefix, mw::DBWrapper* db, mw::DBBatch* batch = nullptr)
        : m_prefix(prefix), m_db(db, batch) {}

    // Writes nothing, and makes no batch, for an empty list.
    void Write(const std::vector<mmr::Leaf>& leaves);
    std::optional<mmr::Leaf> Read(const mmr::LeafIndex& index) const;
    void Remove(const std::vector<mmr::LeafIndex>& indexes);

private:
    char m_prefix;
    Database m_db;
};

#endif  // TARNVALE_MW_DB_LEAFDB_H
