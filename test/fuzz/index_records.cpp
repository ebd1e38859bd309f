// The records of the transaction index and the block filter index as they
// come off the disk: a transaction position, a filter entry, a height-keyed
// value, both filter keys and the stored locator. The first byte picks the
// record. Any bytes must be refused with a stream failure or decode to a
// record whose written form is exactly the bytes read (the locator's
// version aside) and reads back to itself.
#include <dbwrapper.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

template <typename T>
size_t Decode(const Bytes& bytes, T&& target) {
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    try {
        s >> target;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    return bytes.size() - s.size();
}

template <typename T>
Bytes Written(const T& value) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << value;
    return {s.begin(), s.end()};
}

// Decodes a T; when it decodes, its written form must be the bytes read and
// read back to a value that writes the same. `skip` leading bytes may
// differ (a version field the writer sets).
template <typename T>
void RoundTrip(const Bytes& bytes, size_t skip = 0) {
    T value{};
    const size_t consumed = Decode(bytes, value);
    if (consumed == 0) return;
    const Bytes written = Written(value);
    assert(written.size() == consumed);
    assert(std::equal(written.begin() + skip, written.end(), bytes.begin() + skip));
    T back{};
    assert(Decode(written, back) == written.size());
    assert(Written(back) == written);
}

struct Locator {
    CBlockLocator locator;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        CBlockLocator copy = locator;
        s << StoredLocator{copy};
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        s >> StoredLocator{locator};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Bytes bytes(data + 1, data + size);
    switch (data[0] % 6) {
        case 0:
            RoundTrip<TxFilePos>(bytes);
            break;
        case 1:
            RoundTrip<FilterIndexEntry>(bytes);
            break;
        case 2:
            RoundTrip<FilterHeightValue>(bytes);
            break;
        case 3:
            RoundTrip<FilterHeightKey>(bytes);
            break;
        case 4:
            RoundTrip<FilterHashKey>(bytes);
            break;
        case 5:
            RoundTrip<Locator>(bytes, 4);
            break;
    }
    return 0;
}
