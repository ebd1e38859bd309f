// Block and undo records read from arbitrary file bytes: the raw reader,
// the block reader with its proof-of-work check and the undo reader with its
// checksum each succeed or report false, and never read past the record; the
// block read by the record's size succeeds only where the usual read does,
// with the same block; so does the checked read of the block's entry (its
// contents against its header), which names the damage of what it refuses.
#include <chainparams.h>
#include <fs.h>
#include <lib/fuzz_scratch_dir.h>
#include <util/datadir.h>
#include <util/system.h>
#include <validation.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const fs::path& BlocksDir() {
    static const fs::path dir = [] {
        SelectNetwork("regtest");
        gArgs.ForceOption("-datadir", fs::PathToString(testlib::FuzzScratchDir()));
        ClearDataDirectoryCache();
        return GetBlocksDirectory();
    }();
    return dir;
}

void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LOCK(cs_main);
    const fs::path& dir = BlocksDir();
    const FlatFilePos start(0, 0);
    WriteFile(BlockFileSequence(dir).FileName(start), data, size);
    WriteFile(UndoFileSequence(dir).FileName(start), data, size);
    const CChainParams& params = ActiveChainParams();

    std::vector<uint8_t> raw;
    if (ReadRawBlockFromDisk(raw, FlatFilePos(0, 8), params.MessageStart())) {
        if (raw.size() + 8 > size) std::abort();
    }
    CBlock block;
    const bool read = ReadBlockFromDiskAtPos(block, FlatFilePos(0, 8), params.GetConsensus());
    // The read by the record's size in one go gives nothing the usual read
    // does not give too.
    std::FILE* file = OpenBlockFile(start, true);
    if (file == nullptr) std::abort();
    CBlock whole;
    if (ReadBlockRecordFromFile(file, FlatFilePos(0, 8), whole, params.GetConsensus())) {
        if (!read || whole.GetHash() != block.GetHash() || whole.vtx.size() != block.vtx.size()) {
            std::abort();
        }
    }
    std::fclose(file);

    // An entry whose undo record starts the file, on some parent.
    uint256 parent_hash;
    uint256 hash;
    if (size > 0) parent_hash.data()[0] = data[0];
    CBlockIndex parent;
    parent.phashBlock = &parent_hash;
    CBlockIndex entry;
    entry.phashBlock = &hash;
    entry.pprev = &parent;
    entry.nHeight = 1;
    entry.nStatus = BLOCK_HAVE_DATA | BLOCK_UNDO_STORED;
    entry.nFile = 0;
    entry.nUndoPos = 8;
    BlockUndoRecord undo;
    if (UndoReadFromDisk(undo, &entry)) {
        // A verified record was written whole: its size and checksum fit.
        if (SerializedSize(undo, BLOCK_RECORD_VERSION) + 40 > size) std::abort();
        // Its coins can go back into the coin records.
        for (const TxUndoRecord& tx : undo.m_tx_undos) {
            for (const Coin& coin : tx.m_spent_coins) {
                if (coin.nHeight >= COIN_HEIGHT_LIMIT) std::abort();
            }
        }
    }
    if (!read) return 0;

    // The block's own entry: the checked read takes the record whole and
    // checks the contents against the header. It reads only what the
    // plain read reads, names the damage of what it refuses, and its
    // stored-bytes form agrees with it; the undo record's fit with the
    // block is told whatever either holds.
    uint256 block_hash = block.GetHash();
    CBlockIndex owner(block.GetBlockHeader());
    owner.phashBlock = &block_hash;
    owner.pprev = &parent;
    owner.nHeight = 1;
    owner.nStatus = BLOCK_HAVE_DATA;
    owner.nFile = 0;
    owner.nDataPos = 8;
    CBlock checked;
    std::string damage;
    const bool sound = ReadBlockFromDisk(checked, &owner, params.GetConsensus(), &damage);
    if (sound == !damage.empty()) std::abort();
    if (sound && (checked.GetHash() != block_hash ||
                  StoredBlockDamage(checked, owner.nHeight, params.GetConsensus()) != nullptr)) {
        std::abort();
    }
    std::vector<uint8_t> bytes;
    std::string bytes_damage;
    if (ReadCheckedBlockBytes(bytes, &owner, params, &bytes_damage) != sound ||
        bytes_damage != damage) {
        std::abort();
    }
    if (sound && bytes.size() + 8 > size) std::abort();
    (void)UndoDamage(undo, block);
    return 0;
}
