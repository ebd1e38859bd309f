#include <block_read_ahead.h>
#include <logging.h>
#include <validation.h>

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
}

void BlockReadAhead::Start(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hash = hash;
        m_pos = pos;
        m_params = &params;
        m_block.reset();
        m_phase = Phase::Queued;
        ++m_started;
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { RunNamedThread("readahead", [this] { Run(); }); });
        }
    }
    m_cv.notify_all();
}

std::shared_ptr<CBlock> BlockReadAhead::Take(const uint256& hash) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase == Phase::Idle || m_hash != hash) return nullptr;
    m_cv.wait(lock, [this] { return m_phase == Phase::Done; });
    m_phase = Phase::Idle;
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
        lock.unlock();
        auto block = std::make_shared<CBlock>();
        if (!ReadBlockFromDiskAtPos(*block, pos, params) || block->GetHash() != hash) {
            block.reset();
        } else {
            // Context-free: a pass marks the block, which connecting it
            // then checks no more; a failure is found again, and handled,
            // by the connection.
            BlockCheckState ignored;
            (void)CheckBlock(*block, ignored, params);
        }
        lock.lock();
        // A newer Start has queued its own read meanwhile.
        if (m_started != started) continue;
        m_block = std::move(block);
        m_phase = Phase::Done;
        m_cv.notify_all();
    }
}
