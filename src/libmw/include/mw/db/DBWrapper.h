// The key-value interfaces through which the extension-block library reaches
// its store (the node's chain-state database). The library stays free of
// any particular database: the node implements these over its LevelDB
// store, and tests over whatever they like.
//
// Keys are byte texts; values are byte vectors. A batch collects writes and
// erases that become visible together, on Commit, or never.
//
// Errors: an absent record is Read's false, never an error. Failures of the
// store itself (I/O, corruption, a record that is there but unreadable) are
// thrown by the implementation (the node's throws dbwrapper_error) and pass
// through the library unchanged.
// Ownership: batches and iterators must not outlive the DBWrapper that made
// them. Thread safety: one thread at a time per batch or iterator.

#ifndef TARNVALE_MW_DB_DBWRAPPER_H
#define TARNVALE_MW_DB_DBWRAPPER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mw {

class DBIterator {
public:
    virtual ~DBIterator() = default;

    // To the first key not below `key`, in byte order.
    virtual void Seek(const std::string& key) = 0;
    virtual void Next() = 0;
    // False when the current key is not a text of this interface's form.
    virtual bool GetKey(std::string& key) const = 0;
    virtual bool Valid() const = 0;
};

class DBBatch {
public:
    virtual ~DBBatch() = default;

    virtual void Write(const std::string& key, const std::vector<uint8_t>& value) = 0;
    virtual void Erase(const std::string& key) = 0;
    virtual void Commit() = 0;
};

class DBWrapper {
public:
    using Ptr = std::shared_ptr<DBWrapper>;

    virtual ~DBWrapper() = default;

    // True with the stored bytes; false when there is no such record. A
    // record that is there but cannot be read throws.
    virtual bool Read(const std::string& key, std::vector<uint8_t>& value) const = 0;
    virtual std::unique_ptr<DBIterator> NewIterator() = 0;
    virtual std::unique_ptr<DBBatch> CreateBatch() = 0;
};

}  // namespace mw

#endif  // TARNVALE_MW_DB_DBWRAPPER_H
