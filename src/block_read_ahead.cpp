#include <block_read_ahead.h>
#include <logging.h>
#include <txdb.h>
#include <validation.h>

namespace {

// The write generation at which `coins` held none of the block's outputs;
// nothing when a write overlapped the lookups, a lookup threw or an output
// was found (the connection then asks the database itself, as always).
std::optional<uint64_t> UnstoredOutputsAt(const CBlock& block, const CCoinsViewDB& coins) {
    const uint64_t before = coins.WriteGeneration();
    if (before % 2 != 0) return std::nullopt;
    try {
        Coin coin;
        for (const CTransactionRef& tx : block.vtx) {
            const uint256& txid = tx->GetHash();
            for (size_t o = 0; o < tx->vout.size(); ++o) {
                if (coins.LookupCoin(COutPoint(txid, static_cast<uint32_t>(o)), coin)) {
                    return std::nullopt;
                }
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (coins.WriteGeneration() != before) return std::nullopt;
    return before;
}

}  // namespace

BlockReadAhead::~BlockReadAhead() { Stop(); }

void BlockReadAhead::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    m_phase = Phase::Idle;
    m_block.reset();
    m_unstored_at.reset();
}

void BlockReadAhead::Start(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params, const CCoinsViewDB* coins) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hash = hash;
        m_pos = pos;
        m_params = &params;
        m_coins = coins;
        m_block.reset();
        m_unstored_at.reset();
        m_phase = Phase::Queued;
        ++m_started;
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { RunNamedThread("readahead", [this] { Run(); }); });
        }
    }
    m_cv.notify_all();
}

std::shared_ptr<CBlock> BlockReadAhead::Take(const uint256& hash,
                                             std::optional<uint64_t>* unstored_at) {
    if (unstored_at) unstored_at->reset();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase == Phase::Idle || m_hash != hash) return nullptr;
    m_cv.wait(lock, [this] { return m_phase == Phase::Done; });
    m_phase = Phase::Idle;
    if (unstored_at) *unstored_at = m_unstored_at;
    m_unstored_at.reset();
    return std::move(m_block);
}

void BlockReadAhead::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cv.wait(lock, [this] { return m_stopping || m_phase == Phase::Queued; });
        if (m_stopping) return;
        m_phase = Phase::Reading;
        const uint64_t started = m_started;
        const uint256 hash = m_hash;
        const FlatFilePos pos = m_pos;
        const Consensus::Params& params = *m_params;
        const CCoinsViewDB* coins = m_coins;
        lock.unlock();
        std::optional<uint64_t> unstored_at;
        auto block = std::make_shared<CBlock>();
        if (!ReadBlockFromDiskAtPos(*block, pos, params) || block->GetHash() != hash) {
            block.reset();
        } else {
            // Context-free: a pass marks the block, which connecting it
            // then checks no more; a failure is found again, and handled,
            // by the connection.
            BlockCheckState ignored;
            if (CheckBlock(*block, ignored, params) && coins != nullptr) {
                unstored_at = UnstoredOutputsAt(*block, *coins);
            }
        }
        lock.lock();
        // A newer Start has queued its own read meanwhile.
        if (m_started != started) continue;
        m_block = std::move(block);
        m_unstored_at = unstored_at;
        m_phase = Phase::Done;
        m_cv.notify_all();
    }
}
