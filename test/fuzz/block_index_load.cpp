// The block index loaded from arbitrary records: block-index, file and
// last-file records (keys and values from the input) in a memory-only
// block-tree database, then loaded and discarded again. The load succeeds
// or reports false; it never crashes on damaged records. An index that
// loads is walked as the node walks it: every entry down to a root at
// height 0, a locator from the best header, and a peer's header on it.
#include <chainparams.h>
#include <streams.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/system.h>
#include <validation.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool selected = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)selected;
    g_block_tree_db = std::make_unique<CBlockTreeDB>("fuzz_index", 1 << 20, true, true);
    // Records: one kind byte, a length byte, then that many value bytes;
    // block-index keys take the next 32 bytes as the hash, or a hash of the
    // value's header part.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(data[at + 1] * 2, size - at - 2);
        const std::span<const unsigned char> value(data + at + 2, length);
        at += 2 + length;
        CDataStream key(SERIALIZE_TYPE_DISK, 0);
        switch (kind % 3) {
            case 0: {
                key << DB_BLOCK_INDEX;
                uint256 hash;
                for (size_t i = 0; i < 32 && i < length; ++i) hash.data()[i] = value[i];
                key << hash;
                break;
            }
            case 1:
                key << DB_BLOCK_FILES << static_cast<int32_t>(kind / 3 % 4);
                break;
            default:
                key << DB_LAST_BLOCK;
                break;
        }
        // Spans of bytes are written raw: the value is the input's bytes.
        g_block_tree_db->WriteKeyValue(std::span<const unsigned char>(key.data(), key.size()),
                                       value);
    }
    {
        LOCK(cs_main);
        static CTxMemPool pool;
        if (g_chainman.m_active_chainstate == nullptr) g_chainman.CreateChainstate(pool);
        if (g_chainman.LoadBlockIndexes(ActiveChainParams())) {
            for (const auto& [hash, entry] : g_chainman.m_blockman.m_block_index) {
                const CBlockIndex* root = entry.GetAncestor(0);
                assert(root != nullptr && root->pprev == nullptr);
                assert(entry.GetAncestor(entry.nHeight / 2)->nHeight == entry.nHeight / 2);
            }
            // The child becomes the best header itself when it adds work.
            if (const CBlockIndex* best = g_best_header) {
                (void)g_chainman.GetActiveChainstate().m_chain.MakeLocator(best);
                BlockHeader child = best->ToBlockHeader();
                child.hashPrevBlock = best->GetBlockHash();
                const CBlockIndex* added = g_chainman.m_blockman.AddHeaderToIndex(child);
                assert(added->nHeight == best->nHeight + 1);
            }
        }
    }
    DiscardLoadedBlockIndex(nullptr, g_chainman);
    g_reindexing = false;
    g_block_tree_db.reset();
    return 0;
}
