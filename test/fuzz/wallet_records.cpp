// The wallet record values as they come off a wallet file, and the chunked
// readers. The first byte picks the reader. Any bytes must be refused with a
// stream failure or decode to a value that writes and reads back to itself.
#include <chainparams.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Only a stream failure counts as a refusal; another exception type escapes and ends the run.
// Bytes left over after the value are not checked, and after false the target may be partly
// filled.
template <typename T>
bool Decodes(const Bytes& bytes, T& target) {
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    try {
        s >> target;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

template <typename T>
Bytes Written(const T& value) {
    CDataStream s = MakeRecordStream();
    s << value;
    return {s.begin(), s.end()};
}

// Decodes, writes back, and the written form decodes to the same bytes.
template <typename T>
void RoundTrip(const Bytes& bytes) {
    T value;
    if (!Decodes(bytes, value)) return;
    const Bytes written = Written(value);
    T again;
    assert(Decodes(written, again));
    // The two written forms are compared, not the input with its rewrite, because the input may
    // carry trailing bytes that decoding leaves unread. This also spares T an equality operator.
    assert(Written(again) == written);
}

// The callback returns how many bytes it produced, which must not exceed the bytes supplied,
// whatever length the input claims. A stream failure is an accepted outcome.
template <typename Read>
void Chunked(const Bytes& bytes, Read read) {
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    const size_t available = bytes.size();
    try {
        const size_t size = read(s);
        assert(size <= available);
    } catch (const std::ios_base::failure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool selected = [] {
        SelectNetwork("main");
        return true;
    }();
    (void)selected;
    // The selector byte must exist before it is read, and it is not part of the record: first byte
    // 23 picks case 3 and decoding starts at the second byte.
    if (size == 0) return 0;
    const Bytes bytes(data + 1, data + size);
    switch (data[0] % 10) {
        case 0:
            RoundTrip<KeyMetadataRecord>(bytes);
            break;
        case 1:
            RoundTrip<HDChain>(bytes);
            break;
        case 2: {
            // Older entries end early: only those written in full round-trip.
            KeyPoolEntry entry;
            // An entry whose public key is not valid may decode, but is not written back. The
            // others are compared field by field.
            if (Decodes(bytes, entry) && entry.vchPubKey.IsValid()) {
                KeyPoolEntry again;
                assert(Decodes(Written(entry), again));
                assert(again.vchPubKey == entry.vchPubKey && again.time == entry.time &&
                       again.internal == entry.internal && again.pre_split == entry.pre_split &&
                       again.mweb == entry.mweb);
            }
            break;
        }
        case 3:
            RoundTrip<CMasterKey>(bytes);
            break;
        case 4: {
            WalletDescriptor desc;
            if (Decodes(bytes, desc)) {
                WalletDescriptor again;
                assert(Decodes(Written(desc), again));
                // Descriptors are compared by their text; the record's other fields are not
                // compared here. A successful decode must leave the descriptor set, as both are
                // dereferenced.
                assert(again.descriptor->ToText() == desc.descriptor->ToText());
            }
            break;
        }
        case 5: {
            CBlockLocator locator;
            // The record is built around a separate locator, and the check reads the result from
            // there. The decode stands first in the condition so that the second locator is filled
            // before its hashes are compared.
            LocatorRecord record{locator};
            if (Decodes(bytes, record)) {
                CBlockLocator back;
                LocatorRecord again{back};
                assert(Decodes(Written(record), again) && back.vHave == locator.vHave);
            }
            break;
        }
        case 6:
            Chunked(bytes, [](CDataStream& s) {
                std::vector<unsigned char> out;
                UnserializeByteVectorChunked(s, out);
                return out.size();
            });
            break;
        case 7:
            Chunked(bytes, [](CDataStream& s) {
                CScript out;
                UnserializeScriptChunked(s, out);
                return out.size();
            });
            break;
        case 8:
            Chunked(bytes, [](CDataStream& s) {
                SecureBytes out;
                UnserializeSecureBytesChunked(s, out);
                return out.size();
            });
            break;
        case 9:
            Chunked(bytes, [](CDataStream& s) {
                std::vector<uint256> out;
                UnserializeHashVector(s, out);
                // The vector counts hashes while the limit is in bytes, so three hashes count as
                // 96.
                return out.size() * 32;
            });
            break;
    }
    return 0;
}
