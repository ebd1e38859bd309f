/*
 * Finds blocks in raw files and feeds them to the chain state, whatever order they lie in. One
 * scanner does the searching and decoding and hands each block to a callback: the import's
 * callback accepts blocks, while the first-file probe's only compares hashes. A block that arrives
 * before its parent leaves just its file position in a process-wide multimap, and it is read from
 * disk again once the parent has been through the import. The main lock is taken block by block,
 * never across a whole file.
 */
#include <block_import.h>
#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <fs.h>
#include <logging.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <util/time.h>
#include <validation.h>

#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>

namespace {

// Children read before their parent, by the parent's hash. Only the
// import thread touches it.
std::multimap<uint256, FlatFilePos>& AwaitingParent() {
    static std::multimap<uint256, FlatFilePos> awaiting;
    return awaiting;
}

}  // namespace

std::unique_ptr<CBufferedFile> RawBlockFileReader(FILE* file) {
    // After a failed decode the scan returns to one byte past the message start, at most size + 7
    // bytes back, so the largest block plus its 8-byte record header covers the step.
    return std::make_unique<CBufferedFile>(file, 2 * uint64_t{MAX_BLOCK_SERIALIZED_SIZE},
                                           uint64_t{MAX_BLOCK_SERIALIZED_SIZE} + 8,
                                           SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
}

// The two guards differ on purpose: an exception while looking for a header means the data has run
// out and ends the scan, while one during a block costs only that record.
RawScanEnd ScanRawBlockFile(
    CBufferedFile& reader, const CChainParams::MessageStartBytes& message_start,
    const std::function<bool(const std::shared_ptr<const CBlock>&, uint64_t offset)>& found) {
    // Where the next attempt starts: one byte after the last message start
    // found, or just after the last block read.
    uint64_t rewind = reader.ReadPosition();
    while (!reader.AtEnd()) {
        if (IsShutdownPending()) return RawScanEnd::Shutdown;

        reader.MoveTo(rewind);
        // Moves on even if this attempt finds nothing, so no offset is tried twice.
        ++rewind;
        // Lifts the limit set for the previous block, which would otherwise cut off the search for
        // the next header.
        reader.LimitReadsTo();
        uint32_t size = 0;
        try {
            reader.SeekByte(message_start[0]);
            // With a candidate at offset 1000, the header is bytes 1000 to 1007 and the next
            // attempt starts at 1001, unless a block is decoded first.
            rewind = reader.ReadPosition() + 1;
            unsigned char header[8];
            reader.read(header, sizeof(header));
            if (std::memcmp(header, message_start.data(), message_start.size()) != 0) continue;
            size = ReadLE32(header + 4);
            if (size < 80 || size > MAX_BLOCK_SERIALIZED_SIZE) continue;
        } catch (const std::exception&) {
            // The file ended while looking for a record.
            break;
        }
        try {
            const uint64_t block_pos = reader.ReadPosition();
            // Keeps a damaged block from reading into the next record: a block at 1008 with size
            // 300 may not read past 1308.
            reader.LimitReadsTo(block_pos + size);
            auto block = std::make_shared<CBlock>();
            reader >> *block;
            // Reached only when the whole block decoded, and set before the callback runs, so an
            // exception from the callback does not make the scan decode the same block again.
            rewind = reader.ReadPosition();
            if (!found(block, block_pos)) return RawScanEnd::Stopped;
        } catch (const std::exception& e) {
            LogPrintf("%s: Deserialize or I/O error - %s\n", "LoadExternalBlockFile", e.what());
        }
    }
    return RawScanEnd::Finished;
}

namespace {

// Accepts the remembered descendants of `parent_hash`, breadth first.
int AcceptWaitingChildren(const CChainParams& chainparams, const uint256& parent_hash) {
    // Counts accepted blocks only. If B waits for the given parent and C waits for B, accepting B
    // queues its hash, the next round finds C, and the result is 2.
    int accepted = 0;
    std::multimap<uint256, FlatFilePos>& awaiting = AwaitingParent();
    std::deque<uint256> queue{parent_hash};
    while (!queue.empty()) {
        // A copy, because pop_front destroys the element while the hash is still needed.
        const uint256 head = queue.front();
        queue.pop_front();
        auto range = awaiting.equal_range(head);
        while (range.first != range.second) {
            auto it = range.first;
            auto child = std::make_shared<CBlock>();
            if (ReadBlockFromDiskAtPos(*child, it->second, chainparams.GetConsensus())) {
                LogPrint(LogCategory::REINDEX, "%s: Processing out of order child %s of %s\n",
                         "LoadExternalBlockFile", child->GetHash().ToHex(), head.ToHex());
                LOCK(cs_main);
                BlockCheckState dummy;
                if (GetActiveChainstate().AcceptBlock(child, dummy, chainparams, nullptr, true,
                                                      &it->second, nullptr)) {
                    ++accepted;
                    queue.push_back(child->GetHash());
                }
            }
            // Step past the entry before erasing it: erasing from a multimap invalidates only
            // iterators to the erased element. The entry goes even if the read or the acceptance
            // failed, so it is not tried again.
            range.first++;
            awaiting.erase(it);
            AnnounceHeaderTip();
        }
    }
    return accepted;
}

}  // namespace

void LoadExternalBlockFile(const CChainParams& chainparams, FILE* file, FlatFilePos* known_pos) {
    const int64_t start = SystemTimeMillis();
    int loaded = 0;
    try {
        std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(file);
        const uint256& genesis_hash = chainparams.GetConsensus().hashGenesisBlock;
        auto import = [&](const std::shared_ptr<const CBlock>& block, uint64_t offset) {
            // Set before the parent check, because a block that has to wait is remembered by this
            // position.
            if (known_pos != nullptr) known_pos->nPos = static_cast<unsigned int>(offset);
            const uint256 hash = block->GetHash();
            {
                LOCK(cs_main);
                BlockManager& blockman = g_chainman.m_blockman;
                // The genesis block is exempt, since its previous hash names no block.
                if (hash != genesis_hash &&
                    blockman.LookupBlockIndex(block->hashPrevBlock) == nullptr) {
                    LogPrint(LogCategory::REINDEX,
                             "%s: Out of order block %s, parent %s not known\n",
                             "LoadExternalBlockFile", hash.ToHex(), block->hashPrevBlock.ToHex());
                    if (known_pos != nullptr) {
                        AwaitingParent().emplace(block->hashPrevBlock, *known_pos);
                    }
                    return true;
                }
                const CBlockIndex* entry = blockman.LookupBlockIndex(hash);
                // A known header without stored block data still needs the block, so an index
                // entry alone is not enough to skip it.
                if (entry == nullptr || !(entry->nStatus & BLOCK_HAVE_DATA)) {
                    BlockCheckState state;
                    if (GetActiveChainstate().AcceptBlock(block, state, chainparams, nullptr, true,
                                                          known_pos, nullptr)) {
                        ++loaded;
                    }
                    // Only an error state stops the file; a block that is merely rejected lets the
                    // scan continue.
                    if (state.IsError()) return false;
                } else if (hash != genesis_hash && entry->nHeight % 1000 == 0) {
                    LogPrint(LogCategory::REINDEX,
                             "Block Import: already had block %s at height %d\n", hash.ToHex(),
                             entry->nHeight);
                }
            }
            // The genesis block has no parent to wait for: activate it so
            // the chain has a tip.
            if (hash == genesis_hash) {
                BlockCheckState state;
                if (!ActivateBestChain(state, chainparams, nullptr)) return false;
            }
            AnnounceHeaderTip();
            // Runs for blocks that were already stored too, since children remembered earlier may
            // be waiting for them.
            loaded += AcceptWaitingChildren(chainparams, hash);
            return true;
        };
        // A stop requested by the callback, unlike a shutdown, still reaches the summary line
        // below.
        if (ScanRawBlockFile(*reader, chainparams.MessageStart(), import) == RawScanEnd::Shutdown) {
            return;
        }
    } catch (const std::runtime_error& e) {
        ShutdownOnFatalError(std::string("System error: ") + e.what());
    }
    LogPrintf("Loaded %i blocks from external file in %dms\n", loaded, SystemTimeMillis() - start);
}

bool BlockFilesHoldBlocks(const CChainParams& chainparams) {
    const FlatFilePos first(0, 0);
    // The error_code overload reports a file system failure as a false result instead of throwing.
    std::error_code ec;
    if (!fs::exists(BlockFilePathForPos(first), ec)) return false;
    FILE* file = OpenBlockFile(first, true);
    if (file == nullptr) return false;
    std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(file);
    const uint256& genesis_hash = chainparams.GetConsensus().hashGenesisBlock;
    bool found = false;
    ScanRawBlockFile(*reader, chainparams.MessageStart(),
                     [&](const std::shared_ptr<const CBlock>& block, uint64_t) {
                         // With genesis first and another block second, the first call leaves this
                         // false and continues, and the second sets it and ends the scan.
                         found = block->GetHash() != genesis_hash;
                         return !found;
                     });
    return found;
}

std::vector<FlatFilePos> BlocksAwaitingParent(const uint256& parent) {
    std::vector<FlatFilePos> positions;
    auto range = AwaitingParent().equal_range(parent);
    // Equal keys in a multimap keep their insertion order, which makes the list oldest first.
    for (auto it = range.first; it != range.second; ++it) positions.push_back(it->second);
    return positions;
}

void ForgetBlocksAwaitingParent() { AwaitingParent().clear(); }
