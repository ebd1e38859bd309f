// The node's side of the extension-block library's key-value interfaces:
// MWEB::DBWrapper, DBBatch and DBIterator over the chain-state
// CLevelDBStore. Keys are stored as texts (CompactSize length, then the
// bytes), values as byte vectors masked with the store's obfuscation key, so
// the extension-block records share the chain-state database and can ride
// in the same write batch as the canonical coins.
//
// Errors: LevelDB failures throw dbwrapper_error (from the store), and so
// does a record that is there but does not decode as a byte vector (a
// damaged record is not an absent one); an absent record is Read's false; a
// key that is not a text is GetKey's false.
// Ownership: the wrapper refers to a store it does not own and must not
// outlive it (or must be retargeted to its successor); a DBBatch made over
// an existing CDBBatch shares it, and is committed by whoever made that
// batch.
// Thread safety: one thread at a time per batch and iterator.

#ifndef TARNVALE_MWEB_MWEB_DB_H
#define TARNVALE_MWEB_MWEB_DB_H

#include <dbwrapper.h>
#include <mw/db/DBWrapper.h>

#include <memory>
#include <string>
#include <vector>

namespace MWEB {

class DBBatch : public mw::DBBatch {
public:
    DBBatch(CLevelDBStore& store, std::shared_ptr<CDBBatch> batch)
        : m_store(store), m_batch(std::move(batch)) {}

    void Write(const std::string& key, const std::vector<uint8_t>& value) override {
        m_batch->Write(key, value);
    }
    void Erase(const std::string& key) override { m_batch->Erase(key); }
    // Not synchronous.
    void Commit() override { m_store.WriteBatch(*m_batch); }

    CDBBatch& Get() { return *m_batch; }

private:
    CLevelDBStore& m_store;
    std::shared_ptr<CDBBatch> m_batch;
};

class DBIterator : public mw::DBIterator {
public:
    explicit DBIterator(std::unique_ptr<CLevelDBCursor> cursor) : m_cursor(std::move(cursor)) {}

    void Seek(const std::string& key) override { m_cursor->Seek(key); }
    void Next() override { m_cursor->Advance(); }
    bool GetKey(std::string& key) const override { return m_cursor->GetKey(key); }
    bool Valid() const override { return m_cursor->IsValid(); }

private:
    std::unique_ptr<CLevelDBCursor> m_cursor;
};

class DBWrapper : public mw::DBWrapper {
public:
    explicit DBWrapper(CLevelDBStore& store) : m_store(&store) {}

    bool Read(const std::string& key, std::vector<uint8_t>& value) const override {
        return m_store->ReadBytes(key, value);
    }
    std::unique_ptr<mw::DBIterator> NewIterator() override {
        return std::make_unique<DBIterator>(m_store->NewCursor());
    }
    std::unique_ptr<mw::DBBatch> CreateBatch() override {
        return std::make_unique<DBBatch>(*m_store, std::make_shared<CDBBatch>(*m_store));
    }

    // Reads and writes go to `store` from now on (the chain-state database
    // reopened with another cache size); batches and iterators made before
    // must be gone.
    void Retarget(CLevelDBStore& store) { m_store = &store; }

private:
    CLevelDBStore* m_store;
};

}  // namespace MWEB

#endif  // TARNVALE_MWEB_MWEB_DB_H
