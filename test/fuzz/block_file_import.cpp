// The raw block-file scan over arbitrary bytes: it ends, every block it
// reports starts after a message start at the offset given, the offsets
// rise, and the block writes to bytes that read back to the same bytes (the
// file's own bytes may be a looser encoding, such as any marker byte other
// than 1 for "no extension block").
#include <block_import.h>
#include <chainparams.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const CChainParams::MessageStartBytes message_start = [] {
        SelectNetwork("regtest");
        return ActiveChainParams().MessageStart();
    }();
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) return 0;
    // A small ring buffer: inputs are small, and stepping back past it
    // must be as safe as within it.
    CBufferedFile reader(file, 1 << 16, (1 << 15) + 8, SERIALIZE_TYPE_DISK,
                         RAW_BLOCK_STREAM_VERSION);
    uint64_t last_end = 0;
    ScanRawBlockFile(reader, message_start,
                     [&](const std::shared_ptr<const CBlock>& block, uint64_t offset) {
                         CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
                         s << *block;
                         const std::vector<unsigned char> bytes(s.begin(), s.end());
                         assert(offset >= 8 && offset >= last_end && offset < size);
                         assert(std::memcmp(data + offset - 8, message_start.data(), 4) == 0);
                         CBlock again;
                         s >> again;
                         assert(again.GetHash() == block->GetHash());
                         CDataStream t(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
                         t << again;
                         assert(std::vector<unsigned char>(t.begin(), t.end()) == bytes);
                         last_end = offset + 80;
                         return true;
                     });
    return 0;
}
