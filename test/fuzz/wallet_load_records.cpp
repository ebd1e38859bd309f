// A whole wallet's records, in the order a file gives them to the loader,
// through the load and the first use after it (test/lib/fuzz_wallet_load.h):
// the records, the pass after them (descriptor caches expanded, keys entered,
// the key pool topped up) and new addresses, unlocking and locking. The input
// is a list of records: a key length byte and the key, a value length in two
// bytes (little-endian) and the value; they are stored in an SQLite database
// in memory in that order (a repeated key keeps its first value), which its
// cursor walks.
#include <lib/fuzz_wallet_load.h>
#include <wallet/sqlite.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

class RecordInput {
public:
    RecordInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_pos >= m_size; }
    size_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::vector<unsigned char> Bytes(size_t n) {
        const size_t take = std::min(n, m_size - m_pos);
        std::vector<unsigned char> out(m_data + m_pos, m_data + m_pos + take);
        m_pos += take;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace

extern "C" void TarnvaleFuzzSetUp() { testlib::FuzzWalletLoadSetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    {
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(false);
        RecordInput input(data, size);
        while (!input.Empty()) {
            const std::vector<unsigned char> key_bytes = input.Bytes(input.Byte());
            const size_t value_size = input.Byte() | (input.Byte() << 8);
            const std::vector<unsigned char> value_bytes = input.Bytes(value_size);
            CDataStream key(key_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            CDataStream value(value_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            (void)batch->WriteKey(key, value, false);
        }
    }
    (void)testlib::FuzzLoadWallet(std::move(db));
    return 0;
}
