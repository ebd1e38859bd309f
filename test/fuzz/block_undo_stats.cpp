// Block and undo records of a regtest chain's blocks replaced by the
// input's bytes, through what reads them for statistics: getblockstats with
// every statistic (both records read) answers or fails with an error
// object; the tip's records also disconnect the tip from a throw-away cache
// over the chain state, and the coin set that leaves is walked, counted and
// hashed as gettxoutsetinfo does (GetUTXOStats over a copy). A disconnection
// that reports itself clean leaves the tip's coin count less the outputs
// the block made plus the coins its inputs spent; the tip's own records
// give the parent's coin set.
//
// The chain: 110 blocks; blocks of spends (one input; two of one input
// each; one of one and one of two inputs; one of three inputs); mined on
// to the extension block's activation and past it (blocks with an
// integrating transaction and an extension block); two blocks of spends at
// the tip.
//
// Input: byte 0 picks the block by its low three bits (0 the tip, 1 the
// block below it, 2 and 3 the first two blocks with an extension block, 4
// to 7 the four blocks of spends), bit 0x10 keeps the input's block header
// (else the block's own header replaces the first 80 bytes, which a read
// refuses otherwise), bit 0x20 keeps the input's undo checksum (else it is
// made over the block's parent and the undo bytes, as the writer makes
// it). Bytes 1 to 4 give the length of the block's bytes (u32
// little-endian, cut to what follows); then come the block's bytes, then
// the undo record's (with its checksum last under 0x20). The records go
// into block and undo file 9, which the chain does not use, and the
// block's entry points there while the calls run. The seeds are the
// chain's own records (test/fuzz/corpus/block_undo_stats/).
#include <chainparams.h>
#include <coins.h>
#include <crypto/common.h>
#include <hash.h>
#include <lib/fuzz_rpc_call.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/lsan_scope.h>
#include <lib/regtest_fixture.h>
#include <node/coinstats.h>
#include <node/node_context.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <txdb.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t TARGETS = 8;
constexpr uint8_t PICK = 0x07;
constexpr int SCRATCH_FILE = 9;
constexpr uint8_t KEEP_HEADER = 0x10;
constexpr uint8_t KEEP_CHECKSUM = 0x20;
constexpr size_t HEADER_SIZE = 80;

struct Records {
    Bytes block;  // as the block file holds it after the record's header
    Bytes undo;   // the undo data, without the checksum
};

struct Fixture {
    std::unique_ptr<testlib::RegtestFixture> chain;
    NodeContext node;
    util::Ref context{node};
    std::vector<CBlockIndex*> targets;
    std::vector<Records> originals;
    std::vector<std::pair<COutPoint, Coin>> tip_coins;
    // The parent's coin-set hash, as the tip's own records leave it.
    std::optional<uint256> parent_hash;

    Fixture() {
        // The chain state lives as long as the process; the leak checker
        // cannot see pointers inside the byte-packed script buffers it
        // holds and would report them.
        LSAN_SCOPE_BEGIN();
        chain = std::make_unique<testlib::RegtestFixture>();
        chain->MineBlocks(110);
        chain->MineBlock({chain->SpendCoinbase(1, 5000)});
        chain->MineBlock({chain->SpendCoinbase(2, 700), chain->SpendCoinbase(3, 900)});
        const CTransactionRef split = testlib::RegtestFixture::Spend(
            {chain->CoinbaseOutput(4)}, {chain->CoinbaseValue(4) / 2, chain->CoinbaseValue(4) / 4});
        chain->MineBlock({split, testlib::RegtestFixture::Spend(
                                     {chain->CoinbaseOutput(5), chain->CoinbaseOutput(6)},
                                     {chain->CoinbaseValue(5), chain->CoinbaseValue(6) / 2})});
        chain->MineBlock({testlib::RegtestFixture::Spend(
            {COutPoint(split->GetHash(), 0), COutPoint(split->GetHash(), 1),
             chain->CoinbaseOutput(7)},
            {chain->CoinbaseValue(7) / 2})});
        const int spends = 111;
        while (!chain->State().IsMwebActiveAtTip()) chain->MineBlock();
        const int first_extension = chain->Height() + 1;
        chain->MineBlocks(8);
        chain->MineBlock({chain->SpendCoinbase(8, 1000), chain->SpendCoinbase(9, 1000)});
        chain->MineBlock({chain->SpendCoinbase(10, 2000)});
        {
            LOCK(cs_main);
            Chainstate& state = chain->State();
            state.ForceFlushStateToDisk();
            const int tip = state.m_chain.Height();
            for (const int height : {tip, tip - 1, first_extension, first_extension + 1, spends,
                                     spends + 1, spends + 2, spends + 3}) {
                targets.push_back(state.m_chain.AtHeight(height));
            }
            assert(targets.size() == TARGETS);
            std::unique_ptr<CCoinsViewCursor> cursor = state.CoinsDB().NewCursor();
            for (; cursor->IsValid(); cursor->Advance()) {
                COutPoint outpoint;
                Coin coin;
                assert(cursor->CurrentOutPoint(outpoint) && cursor->ReadCoin(coin));
                tip_coins.emplace_back(outpoint, std::move(coin));
            }
        }
        for (const CBlockIndex* entry : targets) originals.push_back(Read(entry));
        RegisterBlockchainRpcTable(g_rpcCommandTable);
        EndRpcWarmup();
        node.chainman = &g_chainman;
        LSAN_SCOPE_END();
    }

    static Records Read(const CBlockIndex* entry) {
        Records records;
        const fs::path dir = GetBlocksDirectory();
        FlatFilePos data, undo;
        {
            LOCK(cs_main);
            data = FlatFilePos(entry->nFile, entry->nDataPos);
            undo = FlatFilePos(entry->nFile, entry->nUndoPos);
        }
        const auto read = [](const fs::path& path, unsigned int pos, uint32_t trailer) {
            std::ifstream in(path, std::ios::binary);
            in.seekg(pos - 4);
            unsigned char size[4];
            in.read(reinterpret_cast<char*>(size), 4);
            Bytes bytes(ReadLE32(size) + trailer);
            in.read(reinterpret_cast<char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
            assert(in.good());
            return bytes;
        };
        records.block = read(BlockFileSequence(dir).FileName(data), data.nPos, 0);
        records.undo = read(UndoFileSequence(dir).FileName(undo), undo.nPos, 0);
        return records;
    }
};

void WriteRecord(const fs::path& path, const Bytes& payload, const Bytes& trailer) {
    Bytes record(ActiveChainParams().MessageStart().begin(),
                 ActiveChainParams().MessageStart().end());
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
    record.insert(record.end(), payload.begin(), payload.end());
    record.insert(record.end(), trailer.begin(), trailer.end());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(record.data()),
              static_cast<std::streamsize>(record.size()));
}

// The entry points at file 9 for the scope's life.
class PointedAtScratch {
public:
    explicit PointedAtScratch(CBlockIndex* entry) : m_entry(entry) {
        LOCK(cs_main);
        m_file = entry->nFile;
        m_data = entry->nDataPos;
        m_undo = entry->nUndoPos;
        entry->nFile = SCRATCH_FILE;
        entry->nDataPos = 8;
        entry->nUndoPos = 8;
    }
    ~PointedAtScratch() { Restore(); }
    PointedAtScratch(const PointedAtScratch&) = delete;
    PointedAtScratch& operator=(const PointedAtScratch&) = delete;

private:
    void Restore() {
        LOCK(cs_main);
        m_entry->nFile = m_file;
        m_entry->nDataPos = m_data;
        m_entry->nUndoPos = m_undo;
    }

    CBlockIndex* m_entry;
    int m_file{0};
    unsigned int m_data{0};
    unsigned int m_undo{0};
};

void CallGetBlockStats(const util::Ref& context, int height) {
    const std::string call = "getblockstats\n[" + std::to_string(height) + "]";
    testlib::FuzzRpcCall(context, {}, reinterpret_cast<const uint8_t*>(call.data()), call.size());
}

// Disconnects the tip (its records already at file 9) from a cache over
// the chain state and walks the coin set that leaves.
void DisconnectAndCount(Fixture& fixture, bool originals) {
    CBlockIndex* tip = fixture.targets[0];
    CBlock block;
    if (!ReadBlockFromDisk(block, tip, ActiveChainParams().GetConsensus())) return;
    LOCK(cs_main);
    CCoinsViewCache scratch(&fixture.chain->State().CoinsTip());
    const DisconnectOutcome outcome = DisconnectBlock(block, tip, scratch);
    if (originals) assert(outcome == DisconnectOutcome::Clean);
    if (outcome == DisconnectOutcome::Failed) return;

    // The canonical coins alone: the walk counts nothing else.
    CCoinsViewDB copy(testlib::FuzzScratchDir() / "copy", 1 << 20, true, true);
    {
        CCoinsViewCache fill(&copy);
        for (const auto& [outpoint, coin] : fixture.tip_coins) {
            fill.PutCoin(outpoint, Coin(coin), false);
        }
        for (const auto& [outpoint, entry] : scratch.Entries()) {
            if (entry.coin.IsSpent()) {
                fill.TakeCoin(outpoint);
            } else {
                fill.PutCoin(outpoint, Coin(entry.coin), true);
            }
        }
        fill.SetBestBlock(tip->pprev->GetBlockHash());
        assert(fill.WriteToParent());
    }
    CoinSetStats stats;
    if (!GetUTXOStats(&copy, stats, CoinStatsHashKind::HashSerialized)) return;
    assert(stats.best_block == tip->pprev->GetBlockHash());
    if (outcome == DisconnectOutcome::Clean) {
        uint64_t made = 0;
        uint64_t restored = 0;
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxOut& out : tx->vout)
                made += IsUnspendableScript(out.scriptPubKey) ? 0 : 1;
            if (!tx->IsCoinBase()) restored += tx->vin.size();
        }
        assert(stats.txouts == fixture.tip_coins.size() - made + restored);
    }
    if (originals) {
        if (!fixture.parent_hash) fixture.parent_hash = stats.hash_serialized;
        assert(stats.hash_serialized == *fixture.parent_hash);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size < 5) return 0;
    const uint8_t flags = data[0];
    const size_t pick = flags & PICK;
    CBlockIndex* entry = fixture.targets[pick];
    const size_t block_size = std::min<size_t>(ReadLE32(data + 1), size - 5);
    Bytes block(data + 5, data + 5 + block_size);
    Bytes undo(data + 5 + block_size, data + size);
    if (!(flags & KEEP_HEADER)) {
        const Bytes& own = fixture.originals[pick].block;
        if (block.size() < HEADER_SIZE) block.resize(HEADER_SIZE);
        std::copy(own.begin(), own.begin() + HEADER_SIZE, block.begin());
    }
    Bytes checksum;
    if (flags & KEEP_CHECKSUM) {
        const size_t kept = std::min<size_t>(undo.size(), 32);
        checksum.assign(undo.end() - static_cast<std::ptrdiff_t>(kept), undo.end());
        undo.resize(undo.size() - kept);
    } else {
        HashingWriter hasher(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION);
        hasher << WITH_LOCK(cs_main, entry->pprev->GetBlockHash());
        hasher.write(undo.data(), undo.size());
        const uint256 hash = hasher.GetHash();
        checksum.assign(hash.begin(), hash.end());
    }
    const bool originals = !(flags & KEEP_CHECKSUM) && block == fixture.originals[pick].block &&
                           undo == fixture.originals[pick].undo;

    const fs::path dir = GetBlocksDirectory();
    const FlatFilePos scratch(SCRATCH_FILE, 0);
    WriteRecord(BlockFileSequence(dir).FileName(scratch), block, {});
    WriteRecord(UndoFileSequence(dir).FileName(scratch), undo, checksum);
    PointedAtScratch pointed(entry);
    CallGetBlockStats(fixture.context, WITH_LOCK(cs_main, entry->nHeight));
    if (pick == 0) DisconnectAndCount(fixture, originals);
    return 0;
}
