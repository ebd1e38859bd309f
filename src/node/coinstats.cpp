#include <coins.h>
#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <node/coinstats.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The version of the hashing stream; the layout above is fixed by it.
constexpr int HASH_SERIALIZED_VERSION = 70017;
// Per output, besides its script: id, index, height and flag, amount and
// script length, as a size estimate that ignores the store's encoding.
constexpr uint64_t BOGOSIZE_PER_OUTPUT = 32 + 4 + 4 + 8 + 2;
// Records copied out of the store at a time. DECODERS threads decode
// batches side by side; BATCHES of them are in flight at most.
constexpr size_t BATCH_RECORDS = 4096;
constexpr size_t DECODERS = 2;
constexpr size_t BATCHES = 3 * DECODERS;

// Appends serialized bytes to a buffer.
class ByteSink {
public:
    explicit ByteSink(std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    void write(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }

private:
    std::vector<unsigned char>& m_bytes;
};

// Records copied out of the store in cursor order, and what decoding them
// gave. A batch need not start or end at a transaction boundary: its first
// transaction's opening bytes (id and the 0/1 value) are kept apart, so
// that the merge can drop them when the previous batch's last transaction
// goes on, and its last transaction is left open. The buffers are kept
// from batch to batch.
struct RecordBatch {
    // BATCH_RECORDS of them, the first `count` filled.
    std::vector<CoinCursorRecord> records;
    size_t count = 0;
    uint64_t sequence = 0;

    // Counts over the records decoded; `transactions` counts the first one.
    CoinSetStats sums;
    uint256 first_txid;
    uint256 last_txid;
    std::vector<unsigned char> first_opening;
    // Everything after the first opening, with the closing 0 of each
    // transaction but the last.
    std::vector<unsigned char> body;
    // A record did not decode; the sums cover the records before it.
    bool failed = false;

    void Reset() {
        count = 0;
        sums = CoinSetStats();
        first_opening.clear();
        body.clear();
        failed = false;
    }
};

void WriteOpening(ByteSink& sink, const uint256& txid, const Coin& lowest) {
    sink.write(txid.data(), txid.size());
    // Whether the lowest output's height and flag are zero, never the
    // height itself.
    const uint32_t code = static_cast<uint32_t>(lowest.nHeight) * 2 + lowest.fCoinBase;
    PutVarInt(sink, uint32_t{code != 0 ? 1u : 0u});
}

void DecodeBatch(const CCoinsViewCursor& cursor, bool hash, RecordBatch& batch) {
    ByteSink opening(batch.first_opening);
    ByteSink body(batch.body);
    COutPoint outpoint;
    Coin coin;
    for (size_t i = 0; i < batch.count; ++i) {
        // A value past the money range is no coin's (only damage makes one)
        // and would carry the sums past their range.
        if (!cursor.DecodeRecord(batch.records[i], outpoint, coin) ||
            !MoneyRange(coin.out.nValue)) {
            batch.failed = true;
            return;
        }
        if (i == 0 || outpoint.hash != batch.last_txid) {
            ++batch.sums.transactions;
            if (i == 0) {
                batch.first_txid = outpoint.hash;
                if (hash) WriteOpening(opening, outpoint.hash, coin);
            } else if (hash) {
                PutVarInt(body, uint32_t{0});
                WriteOpening(body, outpoint.hash, coin);
            }
            batch.last_txid = outpoint.hash;
        }
        const CScript& script = coin.out.scriptPubKey;
        if (hash) {
            PutVarInt(body, outpoint.n + uint64_t{1});
            PutSizedBytes(body, std::span<const unsigned char>(script.data(), script.size()));
            PutVarInt(body, static_cast<uint64_t>(coin.out.nValue));
        }
        ++batch.sums.txouts;
        batch.sums.total_amount += coin.out.nValue;
        batch.sums.bogosize += BOGOSIZE_PER_OUTPUT + script.size();
        ++batch.sums.coin_count;
    }
}

// The walk in three stages: the calling thread copies records out of the
// store, DECODERS threads decode batches side by side, and one thread adds
// the batches' counts and feeds their bytes to the set hash in the order
// they were read.
class StatsPipeline {
public:
    StatsPipeline(const CCoinsViewCursor& cursor, CoinSetStats& stats, CoinStatsHashKind kind)
        : m_cursor(cursor), m_stats(stats) {
        switch (kind) {
            case CoinStatsHashKind::HashSerialized:
                m_hasher = std::make_unique<HashingWriter>(SERIALIZE_TYPE_HASHING,
                                                           HASH_SERIALIZED_VERSION);
                m_hasher->write(stats.best_block.data(), stats.best_block.size());
                break;
            case CoinStatsHashKind::None:
                break;
            default:
                assert(!"unknown coin statistics hash kind");
        }
        for (size_t i = 0; i < BATCHES; ++i) {
            m_empty.emplace_back();
            m_empty.back().records.resize(BATCH_RECORDS);
        }
        for (size_t i = 0; i < DECODERS; ++i) m_decoders.emplace_back([this] { DecodeLoop(); });
        m_merger = std::thread([this] { MergeLoop(); });
    }
    StatsPipeline(const StatsPipeline&) = delete;
    StatsPipeline& operator=(const StatsPipeline&) = delete;
    ~StatsPipeline() { Close(); }

    RecordBatch TakeEmpty() REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        m_empty_cv.wait(lock, [this]() REQUIRES(m_mutex) { return !m_empty.empty(); });
        RecordBatch batch = std::move(m_empty.front());
        m_empty.pop_front();
        return batch;
    }
    void Submit(RecordBatch&& batch) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        batch.sequence = m_submitted++;
        m_work.push_back(std::move(batch));
        m_work_cv.notify_one();
    }
    // No more batches: returns once every submitted one is merged and the
    // threads are joined. Later calls do nothing.
    void Close() REQUIRES(!m_mutex) {
        {
            LOCK(m_mutex);
            m_closed = true;
            m_work_cv.notify_all();
        }
        for (std::thread& decoder : m_decoders) {
            if (decoder.joinable()) decoder.join();
        }
        {
            LOCK(m_mutex);
            m_decoders_done = true;
            m_done_cv.notify_all();
        }
        if (m_merger.joinable()) m_merger.join();
    }
    // Set once a record did not decode: the reader stops.
    bool Failed() const { return m_failed; }
    // After Close: closes the last transaction and takes the set hash.
    void Finish() {
        if (!m_hasher) return;
        if (m_in_transaction) PutVarInt(*m_hasher, uint32_t{0});
        m_stats.hash_serialized = m_hasher->GetHash();
    }

private:
    void DecodeLoop() REQUIRES(!m_mutex) {
        for (;;) {
            RecordBatch batch;
            {
                WAIT_LOCK(m_mutex, lock);
                m_work_cv.wait(lock,
                               [this]() REQUIRES(m_mutex) { return m_closed || !m_work.empty(); });
                if (m_work.empty()) return;
                batch = std::move(m_work.front());
                m_work.pop_front();
            }
            // Batches after a failure are not looked at.
            if (!m_failed) DecodeBatch(m_cursor, m_hasher != nullptr, batch);
            LOCK(m_mutex);
            const uint64_t sequence = batch.sequence;
            m_decoded.emplace(sequence, std::move(batch));
            m_done_cv.notify_all();
        }
    }

    void MergeLoop() REQUIRES(!m_mutex) {
        for (;;) {
            RecordBatch batch;
            {
                WAIT_LOCK(m_mutex, lock);
                m_done_cv.wait(lock, [this]() REQUIRES(m_mutex) {
                    return m_decoded.count(m_merged) != 0 || (m_decoders_done && m_decoded.empty());
                });
                const auto it = m_decoded.find(m_merged);
                if (it == m_decoded.end()) return;
                batch = std::move(it->second);
                m_decoded.erase(it);
                ++m_merged;
            }
            if (!m_stopped) Merge(batch);
            batch.Reset();
            LOCK(m_mutex);
            m_empty.push_back(std::move(batch));
            m_empty_cv.notify_one();
        }
    }

    // Only the merging thread (and Finish, after it) touch the stats, the
    // hasher and the open transaction.
    void Merge(const RecordBatch& batch) {
        if (batch.sums.coin_count > 0) {
            // The store's key order keeps a transaction's outputs together:
            // one that goes on from the previous batch is counted once.
            const bool goes_on = m_in_transaction && batch.first_txid == m_open_txid;
            m_stats.transactions += batch.sums.transactions - (goes_on ? 1 : 0);
            m_stats.txouts += batch.sums.txouts;
            m_stats.bogosize += batch.sums.bogosize;
            m_stats.total_amount += batch.sums.total_amount;
            m_stats.coin_count += batch.sums.coin_count;
            if (m_hasher) {
                if (!goes_on) {
                    if (m_in_transaction) PutVarInt(*m_hasher, uint32_t{0});
                    m_hasher->write(batch.first_opening.data(), batch.first_opening.size());
                }
                m_hasher->write(batch.body.data(), batch.body.size());
            }
            m_in_transaction = true;
            m_open_txid = batch.last_txid;
        }
        if (batch.failed) {
            m_stopped = true;
            m_failed = true;
        }
    }

    const CCoinsViewCursor& m_cursor;
    CoinSetStats& m_stats;
    std::unique_ptr<HashingWriter> m_hasher;
    bool m_in_transaction = false;
    uint256 m_open_txid;
    bool m_stopped = false;

    Mutex m_mutex;
    std::condition_variable m_empty_cv;
    std::condition_variable m_work_cv;
    std::condition_variable m_done_cv;
    std::deque<RecordBatch> m_empty GUARDED_BY(m_mutex);
    std::deque<RecordBatch> m_work GUARDED_BY(m_mutex);
    std::map<uint64_t, RecordBatch> m_decoded GUARDED_BY(m_mutex);
    uint64_t m_submitted GUARDED_BY(m_mutex) = 0;
    uint64_t m_merged GUARDED_BY(m_mutex) = 0;
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_decoders_done GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_failed{false};
    std::vector<std::thread> m_decoders;
    std::thread m_merger;
};

}  // namespace

bool GetUTXOStats(const CCoinsView* view, CoinSetStats& stats, CoinStatsHashKind hash_kind,
                  const std::function<void()>& interruption_point) {
    stats = CoinSetStats();
    std::unique_ptr<CCoinsViewCursor> pcursor = view->NewCursor();
    assert(pcursor);

    stats.best_block = pcursor->GetBestBlock();
    {
        LOCK(cs_main);
        const CBlockIndex* entry = FindBlockIndexByHash(stats.best_block);
        // A store no flush has reached yet (wiped by a rebuild, the flush
        // failing) describes no block the index knows.
        if (entry == nullptr) {
            return LogErrorReturnFalse(
                "%s: the coins database's best block %s is not in the "
                "block index",
                "GetUTXOStats", stats.best_block.ToHex());
        }
        stats.height = entry->nHeight;
    }

    // This thread copies the records out of the store while the pipeline
    // decodes, counts and hashes the batches already copied. An exception
    // of the interruption point leaves through the pipeline's destructor,
    // which joins its threads.
    StatsPipeline pipeline(*pcursor, stats, hash_kind);
    while (!pipeline.Failed()) {
        RecordBatch batch = pipeline.TakeEmpty();
        batch.count = pcursor->CopyRecords(batch.records.data(), BATCH_RECORDS, interruption_point);
        const bool last = batch.count < BATCH_RECORDS;
        pipeline.Submit(std::move(batch));
        if (last) break;
    }
    pipeline.Close();

    if (pipeline.Failed()) return LogErrorReturnFalse("%s: unable to read value", "GetUTXOStats");
    pipeline.Finish();
    stats.disk_size = view->ApproximateSize();
    return true;
}
