// Keys found in a LevelDB store, decoded by a cursor as the typed keys the
// node asks for (texts, prefixed hashes, prefixed numbers): each decode
// succeeds or reports false; a decoded key that is re-serialized is a prefix
// of the stored bytes.
#include <dbwrapper.h>
#include <mweb/mweb_db.h>
#include <uint256.h>

#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace {

template <typename K>
void Check(const CLevelDBCursor& cursor) {
    K key;
    if (!cursor.GetKey(key)) return;
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << key;
    const leveldb::Slice raw = cursor.RawKey();
    assert(s.size() <= raw.size());
    assert(std::equal(s.begin(), s.end(), reinterpret_cast<const unsigned char*>(raw.data())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CLevelDBStore store("fuzz", 1 << 20, true, false, true);
    // A span of bytes serializes raw, so any byte string can be a key.
    const std::span<const unsigned char> key(data, size);
    store.WriteKeyValue(key, uint8_t{0});
    auto cursor = store.NewCursor();
    for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
        Check<std::string>(*cursor);
        Check<std::pair<char, uint256>>(*cursor);
        Check<std::pair<char, uint32_t>>(*cursor);
        Check<char>(*cursor);
    }
    MWEB::DBWrapper wrapper(store);
    auto it = wrapper.NewIterator();
    for (it->Seek(""); it->Valid(); it->Next()) {
        std::string key;
        (void)it->GetKey(key);
    }
    store.Erase(key);
    return 0;
}
