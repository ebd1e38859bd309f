// The Berkeley DB wallet file of the Berkeley DB fuzz targets: the records
// of a record-list input (FuzzRecords) written with the library into the
// B-tree "main" of a new file, outside any environment (as the wallet's
// rewrite writes its copy, so that no log refers to the file); a repeated
// key keeps its first value. Any failure of the library to make or close the
// file aborts: the target could test nothing.
#ifndef TARNVALE_TEST_LIB_FUZZ_BDB_RECORDS_H
#define TARNVALE_TEST_LIB_FUZZ_BDB_RECORDS_H

#include <db_cxx.h>
#include <fs.h>
#include <lib/fuzz_wallet_load.h>

#include <cstdint>
#include <cstdlib>

namespace testlib {

inline void WriteFuzzRecordsToBdbFile(const fs::path& file, const uint8_t* data, size_t size) {
    Db db(nullptr, DB_CXX_NO_EXCEPTIONS);
    if (db.open(nullptr, file.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL, 0600) != 0) {
        std::abort();
    }
    for (FuzzRecord& record : FuzzRecords(data, size)) {
        Dbt key(record.first.data(), static_cast<uint32_t>(record.first.size()));
        Dbt value(record.second.data(), static_cast<uint32_t>(record.second.size()));
        (void)db.put(nullptr, &key, &value, DB_NOOVERWRITE);
    }
    if (db.close(0) != 0) std::abort();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_BDB_RECORDS_H
