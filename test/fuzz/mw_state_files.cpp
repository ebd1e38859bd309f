// Leaf-set and prune-list files as found on disk: opening must give a set
// or a FileException, never a crash, and a set opened must answer for every
// leaf and flush to a file that reopens to the same set.
#include <mw/exceptions/TARNVException.h>
#include <mw/file/File.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/PruneList.h>
#include <util/scratch_dir.h>

#include <cassert>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    static ScratchDir dir;
    const FilePath root(dir.Path());
    const std::vector<uint8_t> bytes(data + 1, data + size);
    // The file the input stands for; made first, so that an empty one can
    // be cut to nothing even when it is the process's first input.
    const auto place = [](const FilePath& path, const std::vector<uint8_t>& contents) {
        const File file(path);
        file.Create();
        file.Write(0, contents, true);
    };
    if (data[0] & 1) {
        place(PruneList::GetPath(root, 0), bytes);
        auto list = PruneList::Open(root, 0);
        assert(list->GetTotalShift() <= bytes.size() * 8);
        return 0;
    }
    place(LeafSet::GetPath(root, 0), bytes);
    try {
        auto set = LeafSet::Open(root, 0, true);
        // Bound the walk: the header may claim any count.
        const uint64_t end = std::min<uint64_t>(set->GetNextLeafIdx().Get(), 8 * 8192);
        for (uint64_t i = 0; i < end; ++i) (void)set->Contains(mmr::LeafIndex::ForLeaf(i));
        if (set->GetNextLeafIdx().Get() <= 8 * 8192) {
            const mw::Hash root_hash = set->Root();
            set->Flush(1);
            assert(LeafSet::Open(root, 1, true)->Root() == root_hash);
        }
    } catch (const FileException&) {
        assert(bytes.size() < 8);
    }
    return 0;
}
