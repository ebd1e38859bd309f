/*
 * Writes the memory pool to disk and feeds it back at start-up. Saving copies the pool's state
 * under its lock and serialises the copies after releasing it; loading reads the fields in the
 * same sequence and submits each unexpired transaction to pool acceptance, so being in the file
 * does not by itself admit a transaction. Writer and reader must therefore change together, along
 * with the version number they share.
 */
#include <chainparams.h>
#include <consensus/validation.h>
#include <logging.h>
#include <mempool_persist.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <streams.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

fs::path MempoolFilePath() { return GetDataDirectory() / "mempool.dat"; }

bool SaveMempoolToFile(CTxMemPool& pool) {
    const int64_t start = SystemTimeMicros();

    // Two writers at once would race on the temporary file.
    static Mutex dump_mutex;
    LOCK(dump_mutex);

    std::map<uint256, CAmount> deltas;
    std::vector<PoolTxInfo> records;
    std::set<uint256> unbroadcast;
    {
        // One lock scope covers the three copies so that they describe the same moment; with
        // separate scopes a transaction could leave the pool between them.
        LOCK(pool.m_pool_lock);
        deltas = pool.FeeDeltas();
        records = pool.SnapshotAllInfo();
        unbroadcast = pool.GetUnbroadcast();
    }
    const int64_t copied = SystemTimeMicros();

    const fs::path target = MempoolFilePath();
    const fs::path temporary = GetDataDirectory() / "mempool.dat.new";
    try {
        FILE* raw = fsbridge::OpenFile(temporary, "wb");
        if (raw == nullptr) return false;
        CAutoFile file(raw, SERIALIZE_TYPE_DISK, MEMPOOL_FILE_STREAM_VERSION);

        file << MEMPOOL_FILE_VERSION << static_cast<uint64_t>(records.size());
        for (const PoolTxInfo& info : records) {
            file << info.tx << info.time << static_cast<int64_t>(info.fee_delta);
            // A recorded transaction has just carried its delta in its own record. Erasing it
            // leaves the ids without a record: with deltas for A, B and C and only A and B in the
            // pool, the map written below holds C. An id left in both places would be prioritised
            // twice on loading.
            deltas.erase(info.tx->GetHash());
        }
        file << deltas;
        LogPrintf("Writing %d unbroadcast transactions to disk.\n", unbroadcast.size());
        file << unbroadcast;

        // The data is committed and the file closed before the rename, so the final name does not
        // come to stand for contents that are still in flight.
        if (!FileCommit(file.Get())) throw std::runtime_error("FileCommit failed");
        file.Close();
        // The old file stays whole until this succeeds; a failed move must
        // not read as a dump that worked.
        if (!RenameReplacing(temporary, target)) {
            throw std::runtime_error("Rename of " + fs::PathToString(temporary) + " to " +
                                     fs::PathToString(target) + " failed");
        }
        const int64_t written = SystemTimeMicros();
        LogPrintf("Dumped mempool: %gs to copy, %gs to dump\n", (copied - start) * 0.000001,
                  (written - copied) * 0.000001);
    } catch (const std::exception& e) {
        LogPrintf("Failed to dump mempool: %s. Continuing anyway.\n", e.what());
        return false;
    }
    return true;
}

bool LoadMempoolFromFile(CTxMemPool& pool) {
    const int64_t expiry_hours = gArgs.GetIntegerArg("-mempoolexpiry", DEFAULT_MEMPOOL_EXPIRY);
    FILE* raw = fsbridge::OpenFile(MempoolFilePath(), "rb");
    CAutoFile file(raw, SERIALIZE_TYPE_DISK, MEMPOOL_FILE_STREAM_VERSION);
    if (file.IsNull()) {
        LogPrintf("Failed to open mempool file from disk. Continuing anyway.\n");
        return false;
    }

    int64_t succeeded = 0;
    int64_t failed = 0;
    int64_t expired = 0;
    int64_t already_there = 0;
    int64_t unbroadcast_count = 0;
    // With 2 hours and a clock at 1000000 the limit is 1000000 - 7200 = 992800. The comparison
    // below is strict, so an entry stamped exactly 992800 has expired.
    const int64_t expiry_limit = CurrentTimeSeconds() - expiry_hours * 60 * 60;

    try {
        uint64_t version = 0;
        file >> version;
        if (version != MEMPOOL_FILE_VERSION) return false;
        uint64_t count = 0;
        file >> count;
        for (uint64_t i = 0; i < count; ++i) {
            CTransactionRef tx;
            int64_t entry_time = 0;
            int64_t fee_delta = 0;
            file >> tx >> entry_time >> fee_delta;
            // Runs for expired records too, so a delta is passed on even when its transaction is
            // not submitted.
            if (fee_delta != 0) pool.PrioritiseTransaction(tx->GetHash(), fee_delta);
            if (entry_time > expiry_limit) {
                LOCK(cs_main);
                TxCheckState state;
                RunMempoolAcceptance(ActiveChainParams(), pool, state, tx, entry_time, nullptr,
                                     false, false, nullptr);
                // Acceptance also refuses what the pool already holds, for instance a transaction
                // that arrived while the import was running; asking the pool tells that case from
                // a real failure.
                if (state.IsValid()) {
                    ++succeeded;
                } else if (pool.HasTx(tx->GetHash())) {
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            // Leaving here also skips the deltas and the unbroadcast set that follow the records.
            if (IsShutdownPending()) return false;
        }

        std::map<uint256, CAmount> deltas;
        file >> deltas;
        for (const auto& [txid, delta] : deltas) pool.PrioritiseTransaction(txid, delta);

        std::set<uint256> unbroadcast;
        // This inner handler lets a file that ends here count as loaded; the outer one would turn
        // it into a failure.
        try {
            file >> unbroadcast;
        } catch (const std::exception&) {
            // Files of older writers end after the deltas.
            unbroadcast.clear();
        }
        unbroadcast_count = static_cast<int64_t>(unbroadcast.size());
        for (const uint256& txid : unbroadcast) {
            // Ids whose transactions expired or were refused are passed over. The count above was
            // taken before this test, so it tells how many ids were read.
            if (pool.GetTx(txid) != nullptr) pool.MarkUnbroadcast(txid);
        }
    } catch (const std::exception& e) {
        LogPrintf("Failed to deserialize mempool data on disk: %s. Continuing anyway.\n", e.what());
        return false;
    }

    LogPrintf(
        "Imported mempool transactions from disk: %i succeeded, %i failed, %i expired, %i already "
        "there, %i waiting for initial broadcast\n",
        succeeded, failed, expired, already_there, unbroadcast_count);
    return true;
}

void Chainstate::LoadMempoolIfEnabled(const ArgsManager& args) {
    if (args.GetIntegerArg("-persistmempool", DEFAULT_PERSIST_MEMPOOL) != 0) {
        // The result is not examined: after a missing or damaged file the pool still counts as
        // loaded, but not after a shutdown request, which may have cut the import short.
        LoadMempoolFromFile(m_pool);
    }
    if (!IsShutdownPending()) m_pool.SetLoaded(true);
}
