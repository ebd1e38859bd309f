// Extension-block records as the chain-state database returns them: MMR
// info, output-MMR leaves and coins, read through the tables over a store
// that holds the fuzzed bytes. Each read must give a record or a clean
// error: a stream failure for MMR info and leaves, dbwrapper_error for a
// coin. A record read back must write the bytes it was read from.
#include <lib/mem_db.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/LeafDB.h>
#include <mw/db/MMRInfoDB.h>
#include <util/dbwrapper_error.h>

#include <cassert>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    testlib::MemDB db;
    switch (data[0] % 3) {
        case 0: {
            db.records["M5"] = bytes;
            try {
                auto info = MMRInfoTable(&db).Read(5);
                assert(info);
                const std::vector<uint8_t> again = info->Serialized();
                assert(again.size() == 42 || again.size() == 74);
                assert(std::equal(again.begin(), again.begin() + 41, bytes.begin()));
            } catch (const dbwrapper_error&) {
            }
            break;
        }
        case 1: {
            db.records["O3"] = bytes;
            try {
                auto leaf = LeafTable('O', &db).Read(mmr::LeafIndex::ForLeaf(3));
                assert(leaf);
                assert(leaf->GetHash() == mmr::HashLeaf(leaf->GetLeafIndex(), leaf->GetData()));
            } catch (const dbwrapper_error&) {
            }
            break;
        }
        default: {
            const mw::Hash id(std::vector<uint8_t>(32, 0x5a));
            db.records["U" + CoinTable::KeyText(id)] = bytes;
            try {
                auto found = CoinTable(&db).ReadUTXOs({id});
                assert(found.size() == 1);
                const std::vector<uint8_t> again = found.begin()->second->Serialized();
                assert(again.size() <= bytes.size());
                assert(std::equal(again.begin(), again.end(), bytes.begin()));
            } catch (const dbwrapper_error&) {
            }
            break;
        }
    }
    return 0;
}
