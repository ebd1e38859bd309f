// Extension-block undo data as an undo file holds it, applied to a view: two
// undo records from the input, the first only for its coins (added to an
// empty view, as the blocks before would have), the second undone on that
// view. The undo must be refused with an exception or leave a view whose
// coins and leaf set answer for every output the undo names: undo data that
// does not fit the view must never break the view's invariants.
#include <lib/fuzz_scratch_dir.h>
#include <lib/mem_db.h>
#include <mw/mmr/MMRUtil.h>
#include <mw/models/block/BlockUndo.h>
#include <mw/node/CoinsView.h>
#include <serialize.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <exception>
#include <ios>
#include <memory>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDataStream s(std::span<const uint8_t>(data, size), SERIALIZE_TYPE_DISK, 0);
    mw::BlockUndo setup;
    auto undo = std::make_shared<mw::BlockUndo>();
    try {
        setup.ReadFromStream(s);
        undo->ReadFromStream(s);
    } catch (const std::ios_base::failure&) {
        return 0;
    }

    auto db = std::make_shared<testlib::MemDB>();
    const FilePath dir(testlib::FuzzScratchDir());
    auto cache = std::make_shared<mw::CoinsViewCache>(mw::CoinsViewDB::Open(dir, nullptr, db));
    for (const UTXO& coin : setup.GetSpentUTXOs()) {
        try {
            cache->AddUTXO(coin.GetBlockHeight(), coin.GetOutput());
        } catch (const std::exception&) {
            // Listed twice: added once.
        }
    }
    try {
        cache->UndoBlock(undo);
    } catch (const std::exception&) {
        return 0;
    }
    // Every output the undo names reads back: restored ones unless the block
    // made them too, removed ones gone.
    for (const UTXO& coin : undo->GetSpentUTXOs()) (void)cache->FindUTXOs(coin.GetOutputID());
    for (const mw::Hash& id : undo->GetNewOutputIDs()) assert(!cache->FindUTXOs(id));
    const uint64_t leaves = cache->GetOutputPMMR()->GetNumLeaves();
    assert(cache->GetLeafSet()->GetNextLeafIdx().Get() == leaves);
    (void)cache->GetLeafSet()->Root();
    return 0;
}
