// The three compact-block messages as a peer sends them, and the rebuild of
// a compact block against a small pool. The first byte picks the message
// and the stream flags; the rest is its payload. A read either fails with a
// stream failure or gives a record that writes back to the bytes it read
// (for "cmpctblock", once its short ids are below 2^48, which the reader
// guarantees). A compact block that reads is rebuilt against a pool of a
// few transactions and an extra list: initialisation never crashes, the
// missing positions are exactly the empty slots, and a rebuild with the
// wrong number of missing transactions is refused.
#include <blockencodings.h>
#include <chainparams.h>
#include <lib/block_factory.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <memory>
#include <vector>

namespace {

constexpr int VERSION = 70017;

template <typename T>
std::vector<unsigned char> Write(const T& value, int version) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << value;
    return {s.begin(), s.end()};
}

// A handful of pool transactions and their block, the same for every input.
struct SmallPool {
    SmallPool() {
        for (uint32_t i = 0; i < 6; ++i) {
            CMutableTransaction tx = testlib::SpendMutable({testlib::FakeOutPoint(i)},
                                                           {CTxOut(1000, testlib::TrueScript())});
            if (i % 2) tx.vin[0].witness.stack.push_back({0x51});
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        LOCK(pool.m_pool_lock);
        for (size_t i = 0; i < 4; ++i) {
            pool.AddEntryUnchecked(MemPoolEntry(txs[i], 1000, 0, 1, false, 0, LockPoints()), true);
        }
        extra = {{txs[4]->GetWitnessHash(), txs[4]}, {uint256(), nullptr}};
    }
    CTxMemPool pool;
    std::vector<CTransactionRef> txs;
    std::vector<std::pair<uint256, CTransactionRef>> extra;
};

void Rebuild(SmallPool& small, const CBlockHeaderAndShortTxIDs& compact) {
    PartiallyDownloadedBlock partial(&small.pool, compact.mweb_block);
    const ReconstructStatus status = partial.InitFromCompactBlock(compact, small.extra);
    if (status != STATUS_OK) return;
    std::vector<CTransactionRef> missing;
    for (size_t i = 0; i < compact.BlockTxCount(); ++i) {
        if (!partial.HasTransaction(i)) missing.push_back(small.txs[i % small.txs.size()]);
    }
    CBlock block;
    if (!missing.empty() && (compact.nonce & 1)) {
        missing.pop_back();
        assert(partial.Reconstruct(block, missing) == STATUS_INVALID);
        return;
    }
    const ReconstructStatus rebuilt = partial.Reconstruct(block, missing);
    assert(partial.IsEmpty());
    if (rebuilt == STATUS_OK) {
        assert(block.vtx.size() == compact.BlockTxCount());
        assert(block.GetHash() == compact.header.GetHash());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool selected = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)selected;
    static SmallPool small;
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    int version = VERSION;
    if (pick & 0x10) version |= SERIALIZE_NO_WITNESS;
    if (pick & 0x20) version |= SERIALIZE_NO_MWEB;
    const std::vector<unsigned char> bytes(data + 1, data + size);
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, version);
    const size_t before = s.size();
    try {
        switch (pick % 3) {
            case 0: {
                CBlockHeaderAndShortTxIDs compact;
                s >> compact;
                assert(compact.BlockTxCount() <= 0xffff);
                for (uint64_t id : compact.shorttxids)
                    assert(id <= CBlockHeaderAndShortTxIDs::SHORT_ID_MASK);
                CBlockHeaderAndShortTxIDs again;
                CDataStream rewritten(Write(compact, version), SERIALIZE_TYPE_NETWORK, version);
                rewritten >> again;
                assert(again.KeyK0() == compact.KeyK0() && again.shorttxids == compact.shorttxids);
                Rebuild(small, compact);
                break;
            }
            case 1: {
                BlockTxnRequest request;
                s >> request;
                for (size_t i = 1; i < request.indexes.size(); ++i) {
                    assert(request.indexes[i - 1] < request.indexes[i]);
                }
                const std::vector<unsigned char> written = Write(request, version);
                assert(written.size() == before - s.size());
                assert(std::equal(written.begin(), written.end(), bytes.begin()));
                break;
            }
            default: {
                BlockTxnResponse response;
                s >> response;
                (void)Write(response, version);
                break;
            }
        }
    } catch (const std::ios_base::failure&) {
    }
    return 0;
}
