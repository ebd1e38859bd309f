// Raw block files as the import reads them (message start, little-endian
// size, the block in disk encoding), for tests that hand a chain prepared
// in one process to another.
//
// Errors: WriteRawBlockFile and ReadRawBlockFile throw std::runtime_error
// when the file cannot be written or opened.
#ifndef TARNVALE_TEST_LIB_RAW_BLOCK_FILE_H
#define TARNVALE_TEST_LIB_RAW_BLOCK_FILE_H

#include <block_import.h>
#include <chainparams.h>
#include <fs.h>
#include <lib/file_bytes.h>
#include <primitives/block.h>
#include <streams.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace testlib {

// One record of `block` under the active network's message start.
inline std::vector<unsigned char> RawBlockRecord(const CBlock& block) {
    CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
    s << block;
    const auto& start = ActiveChainParams().MessageStart();
    std::vector<unsigned char> out(start.begin(), start.end());
    const uint32_t size = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline void WriteRawBlockFile(const fs::path& path,
                              const std::vector<std::shared_ptr<const CBlock>>& blocks) {
    std::vector<unsigned char> bytes;
    for (const auto& block : blocks) {
        const std::vector<unsigned char> record = RawBlockRecord(*block);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    WriteFileBytes(path, bytes);
    if (!fs::exists(path) || fs::file_size(path) != bytes.size()) {
        throw std::runtime_error("cannot write " + fs::PathToString(path));
    }
}

// The blocks of a file WriteRawBlockFile wrote, in order.
inline std::vector<std::shared_ptr<const CBlock>> ReadRawBlockFile(const fs::path& path) {
    std::FILE* file = std::fopen(fs::PathToString(path).c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + fs::PathToString(path));
    std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(file);
    std::vector<std::shared_ptr<const CBlock>> blocks;
    ScanRawBlockFile(*reader, ActiveChainParams().MessageStart(),
                     [&](const std::shared_ptr<const CBlock>& block, uint64_t) {
                         blocks.push_back(block);
                         return true;
                     });
    return blocks;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_RAW_BLOCK_FILE_H
