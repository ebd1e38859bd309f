// Import of raw block files: the node's own block files during a reindex
// (with a position record, so blocks are indexed where they lie) and
// "-loadblock" files (without one, so accepted blocks are copied into the
// node's block files).
//
// A raw file is a sequence of records, each the network's 4-byte message
// start, the block's size (u32 little-endian, 80 ... 25,800,195) and the
// block in its disk form. Anything else between records is skipped byte by
// byte, and so are records of another network's message start, sizes out
// of range and blocks that do not decode (the scan resumes one byte after
// their message start, so a block inside a damaged region is still found).
//
// A block whose parent is not known yet is skipped; with a position record
// it is remembered (for the life of the process, across the files of one
// reindex) and accepted as soon as its parent has been.
//
// Errors: nothing throws. An acceptance that reports an error (a failed
// write) or a failed activation after the genesis block ends the import of
// the file; a runtime error outside the per-block guard is a fatal node
// error ("System error: ...").
//
// Thread safety: the import runs on the import thread only ("loadblk"),
// which alone uses the remembered children; it takes the main lock per
// block.
#ifndef TARNVALE_BLOCK_IMPORT_H
#define TARNVALE_BLOCK_IMPORT_H

#include <chainparams.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// The stream version of raw block records.
static constexpr int RAW_BLOCK_STREAM_VERSION = 210300;

enum class RawScanEnd {
    // The file ended (or its last record was cut off).
    Finished = 0,
    // The callback asked to stop.
    Stopped = 1,
    // Shutdown was requested.
    Shutdown = 2,
};

// Calls `found` for every block record of `reader` with the block and the
// offset of its first byte; `found` returns false to end the scan. What
// `found` throws is logged as a failed record ("LoadExternalBlockFile:
// Deserialize or I/O error - ...") and the scan goes on after the block.
RawScanEnd ScanRawBlockFile(
    CBufferedFile& reader, const CChainParams::MessageStartBytes& message_start,
    const std::function<bool(const std::shared_ptr<const CBlock>&, uint64_t offset)>& found);

// A reader over `file` (owned from here on, closed with the reader) whose
// ring buffer holds two largest blocks and can always step back over one.
std::unique_ptr<CBufferedFile> RawBlockFileReader(FILE* file);

// Imports the blocks of `file`, which it takes over and always closes;
// `known_pos` (file number set) receives each block's offset before the
// block is accepted at that position. Logs "Loaded %i blocks from external
// file in %dms" unless shutdown was requested.
void LoadExternalBlockFile(const CChainParams& chainparams, FILE* file,
                           FlatFilePos* known_pos = nullptr);

// Whether the node's first block file holds a block other than the
// network's genesis block (read as an import reads it, up to that block).
bool BlockFilesHoldBlocks(const CChainParams& chainparams);

// The positions of remembered blocks waiting for `parent`, oldest first.
std::vector<FlatFilePos> BlocksAwaitingParent(const uint256& parent);
// Forgets every remembered block (a test, or a reindex started anew).
void ForgetBlocksAwaitingParent();

#endif  // TARNVALE_BLOCK_IMPORT_H
