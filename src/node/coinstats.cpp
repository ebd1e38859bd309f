#include <coins.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <node/coinstats.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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
// Records handed from the reading thread to the summing thread at a time;
// two batches are in flight at most.
constexpr size_t BATCH_RECORDS = 4096;
constexpr size_t BATCHES = 2;

// Feeds the set hash in large pieces instead of a few bytes at a time: the
// bytes collect here and reach the hasher when the buffer fills and at the
// end.
class BufferedHash {
public:
    explicit BufferedHash(HashingWriter& hasher) : m_hasher(hasher) {}
    BufferedHash(const BufferedHash&) = delete;
    BufferedHash& operator=(const BufferedHash&) = delete;

    void write(const void* data, size_t size) {
        if (m_size + size > sizeof(m_buffer)) Flush();
        if (size > sizeof(m_buffer)) {
            m_hasher.write(data, size);
            return;
        }
        std::memcpy(m_buffer + m_size, data, size);
        m_size += size;
    }
    void Flush() {
        m_hasher.write(m_buffer, m_size);
        m_size = 0;
    }

private:
    HashingWriter& m_hasher;
    unsigned char m_buffer[16384];
    size_t m_size = 0;
};

// Records copied out of the store, decoded by the summing thread. The
// records keep their buffers from batch to batch.
struct RecordBatch {
    // BATCH_RECORDS of them, the first `count` filled.
    std::vector<CoinCursorRecord> records;
    size_t count = 0;
};

// The counts and the set hash over the records in cursor order. The store's
// key order keeps the outputs of a transaction id together, in ascending
// index order, so each transaction's data is written as its outputs come.
class SetSummer {
public:
    SetSummer(CoinSetStats& stats, CoinStatsHashKind kind) : m_stats(stats) {
        switch (kind) {
            case CoinStatsHashKind::HashSerialized:
                m_hasher = std::make_unique<HashingWriter>(SERIALIZE_TYPE_HASHING,
                                                           HASH_SERIALIZED_VERSION);
                m_hashed = std::make_unique<BufferedHash>(*m_hasher);
                m_hashed->write(stats.best_block.data(), stats.best_block.size());
                break;
            case CoinStatsHashKind::None:
                break;
            default:
                assert(!"unknown coin statistics hash kind");
        }
    }

    void Add(const COutPoint& outpoint, const Coin& coin) {
        if (m_in_group && outpoint.hash != m_group_txid) EndGroup();
        if (!m_in_group) {
            m_in_group = true;
            m_group_txid = outpoint.hash;
            ++m_stats.transactions;
            if (m_hashed) {
                m_hashed->write(m_group_txid.data(), m_group_txid.size());
                // Whether the lowest output's height and flag are zero,
                // never the height itself.
                const uint32_t code = static_cast<uint32_t>(coin.nHeight) * 2 + coin.fCoinBase;
                PutVarInt(*m_hashed, uint32_t{code != 0 ? 1u : 0u});
            }
        }
        const CScript& script = coin.out.scriptPubKey;
        if (m_hashed) {
            PutVarInt(*m_hashed, outpoint.n + uint64_t{1});
            PutSizedBytes(*m_hashed, std::span<const unsigned char>(script.data(), script.size()));
            PutVarInt(*m_hashed, static_cast<uint64_t>(coin.out.nValue));
        }
        ++m_stats.txouts;
        m_stats.total_amount += coin.out.nValue;
        m_stats.bogosize += BOGOSIZE_PER_OUTPUT + script.size();
        ++m_stats.coin_count;
    }

    void Finish() {
        if (m_in_group) EndGroup();
        if (m_hashed) {
            m_hashed->Flush();
            m_stats.hash_serialized = m_hasher->GetHash();
        }
    }

private:
    void EndGroup() {
        if (m_hashed) PutVarInt(*m_hashed, uint32_t{0});
        m_in_group = false;
    }

    CoinSetStats& m_stats;
    std::unique_ptr<HashingWriter> m_hasher;
    std::unique_ptr<BufferedHash> m_hashed;
    bool m_in_group = false;
    uint256 m_group_txid;
};

// Full batches one way, emptied ones back; closing ends the consumer's loop
// after the batches already handed over.
class BatchChannel {
public:
    BatchChannel() {
        for (size_t i = 0; i < BATCHES; ++i) {
            m_empty.emplace_back();
            m_empty.back().records.resize(BATCH_RECORDS);
        }
    }

    RecordBatch TakeEmpty() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_empty.empty(); });
        RecordBatch batch = std::move(m_empty.front());
        m_empty.pop_front();
        return batch;
    }
    void PutFull(RecordBatch&& batch) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_full.push_back(std::move(batch));
        m_cv.notify_all();
    }
    // Returns: false once closed and drained.
    bool TakeFull(RecordBatch& batch) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_closed || !m_full.empty(); });
        if (m_full.empty()) return false;
        batch = std::move(m_full.front());
        m_full.pop_front();
        return true;
    }
    void PutEmpty(RecordBatch&& batch) {
        batch.count = 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_empty.push_back(std::move(batch));
        m_cv.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cv.notify_all();
    }
    // Set by the consumer when a record did not decode: the producer stops.
    void SetFailed() { m_failed = true; }
    bool Failed() const { return m_failed; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<RecordBatch> m_empty;
    std::deque<RecordBatch> m_full;
    bool m_closed = false;
    std::atomic<bool> m_failed{false};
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
        assert(entry != nullptr);
        stats.height = entry->nHeight;
    }

    // This thread walks the store and copies the records out; another
    // decodes, counts and hashes them, so that the two halves overlap.
    SetSummer summer(stats, hash_kind);
    BatchChannel channel;
    std::thread summing([&] {
        RecordBatch batch;
        COutPoint outpoint;
        Coin coin;
        while (channel.TakeFull(batch)) {
            for (size_t i = 0; i < batch.count && !channel.Failed(); ++i) {
                if (!pcursor->DecodeRecord(batch.records[i], outpoint, coin)) {
                    channel.SetFailed();
                    break;
                }
                summer.Add(outpoint, coin);
            }
            channel.PutEmpty(std::move(batch));
        }
    });
    try {
        while (!channel.Failed()) {
            RecordBatch batch = channel.TakeEmpty();
            batch.count =
                pcursor->CopyRecords(batch.records.data(), BATCH_RECORDS, interruption_point);
            const bool last = batch.count < BATCH_RECORDS;
            channel.PutFull(std::move(batch));
            if (last) break;
        }
    } catch (...) {
        channel.Close();
        summing.join();
        throw;
    }
    channel.Close();
    summing.join();

    const bool read_ok = !channel.Failed();
    if (!read_ok) return LogErrorReturnFalse("%s: unable to read value", "GetUTXOStats");
    summer.Finish();
    stats.disk_size = view->ApproximateSize();
    return true;
}
