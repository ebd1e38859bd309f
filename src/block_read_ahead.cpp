#include <block_read_ahead.h>
#include <coins.h>
#include <logging.h>
#include <random.h>
#include <streams.h>
#include <txdb.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

namespace {

// Runs `reads` of `coins` (returning whether they gave a usable answer)
// and returns the write generation that held throughout: nothing when a
// write was under way or overlapped them, they threw or gave no answer.
template <typename Reads>
std::optional<uint64_t> ReadAtOneGeneration(const CCoinsViewDB& coins, Reads reads) {
    const uint64_t before = coins.WriteGeneration();
    if (before % 2 != 0) return std::nullopt;
    try {
        if (!reads()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (coins.WriteGeneration() != before) return std::nullopt;
    return before;
}

// The block's outputs looked up in `coins` a few at a time, so that a
// reader can turn to other work between steps: the answer is the write
// generation at which the database held none of them, or nothing when a
// write overlapped the lookups, a lookup threw or an output was found (the
// connection then asks the database itself, as always).
class UnstoredLookups {
public:
    UnstoredLookups(const CBlock& block, const CCoinsViewDB& coins)
        : m_block(block), m_coins(coins), m_before(coins.WriteGeneration()) {
        m_failed = m_before % 2 != 0;
    }
    bool Finished() const { return m_failed || m_tx == m_block.vtx.size(); }
    // Looks up at most `count` outputs more.
    void Step(size_t count) {
        Coin coin;
        try {
            while (!Finished() && count-- > 0) {
                const CTransaction& tx = *m_block.vtx[m_tx];
                if (m_out < tx.vout.size()) {
                    const COutPoint outpoint(tx.GetHash(), static_cast<uint32_t>(m_out++));
                    if (m_coins.LookupCoin(outpoint, coin)) m_failed = true;
                } else {
                    ++m_tx;
                    m_out = 0;
                }
            }
        } catch (const std::exception&) {
            m_failed = true;
        }
    }
    std::optional<uint64_t> Answer() const {
        if (m_failed || !Finished() || m_coins.WriteGeneration() != m_before) return std::nullopt;
        return m_before;
    }

private:
    const CBlock& m_block;
    const CCoinsViewDB& m_coins;
    const uint64_t m_before;
    bool m_failed{false};
    size_t m_tx{0};
    size_t m_out{0};
};

std::optional<uint64_t> UnstoredOutputsAt(const CBlock& block, const CCoinsViewDB& coins) {
    UnstoredLookups lookups(block, coins);
    lookups.Step(std::numeric_limits<size_t>::max());
    return lookups.Answer();
}

// The coins `coins` holds for the inputs of `block` that do not spend the
// block's own transactions (which the database cannot hold yet: a
// duplicate would fail the block). A failed read leaves what was found
// without a generation: the connection reads those coins itself and meets
// the error there.
SpentCoinsRead ReadSpentCoins(const CBlock& block, const BlockTxIndex& txids,
                              const CCoinsViewDB& coins, const SaltedOutPointHasher& hasher) {
    SpentCoinsRead read{CoinsReadAhead(0, hasher), std::nullopt};
    size_t inputs = 0;
    for (const CTransactionRef& tx : block.vtx) inputs += tx->vin.size();
    read.found.reserve(inputs);
    read.read_at = ReadAtOneGeneration(coins, [&] {
        Coin coin;
        for (const CTransactionRef& tx : block.vtx) {
            if (tx->IsCoinBase()) continue;
            for (const CTxIn& input : tx->vin) {
                if (txids.PositionOf(input.prevout.hash) >= 0) continue;
                if (coins.LookupCoin(input.prevout, coin)) read.found.emplace(input.prevout, coin);
            }
        }
        return true;
    });
    return read;
}

// The coins `coins` holds for `outpoints`; as ReadSpentCoins.
SpentCoinsRead ReadCoinsOf(const std::vector<COutPoint>& outpoints, const CCoinsViewDB& coins,
                           const SaltedOutPointHasher& hasher) {
    SpentCoinsRead read{CoinsReadAhead(outpoints.size(), hasher), std::nullopt};
    read.read_at = ReadAtOneGeneration(coins, [&] {
        Coin coin;
        for (const COutPoint& outpoint : outpoints) {
            if (coins.LookupCoin(outpoint, coin)) read.found.emplace(outpoint, coin);
        }
        return true;
    });
    return read;
}

// The outpoints the inputs of `block` spend that its own transactions do
// not give.
std::vector<COutPoint> UngivenSpentOutpoints(const CBlock& block, const BlockTxIndex& txids) {
    std::vector<COutPoint> wanted;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->IsCoinBase()) continue;
        for (const CTxIn& input : tx->vin) {
            if (txids.PositionOf(input.prevout.hash) >= 0) continue;
            wanted.push_back(input.prevout);
        }
    }
    return wanted;
}

// Makes `given`, the chain state's coins for some of `wanted` before
// `before` (at `height`) connects, what the chain state will hold for them
// after: the coins `before` spends are dropped, those its outputs make are
// added. Returns the rest of `wanted` (neither spent nor made by `before`,
// not given): the database may hold them.
std::vector<COutPoint> ApplyBlockBefore(const CBlock& before, int height,
                                        const std::vector<COutPoint>& wanted,
                                        CoinsReadAhead& given) {
    std::vector<COutPoint> spent;
    for (const CTransactionRef& tx : before.vtx) {
        if (tx->IsCoinBase()) continue;
        for (const CTxIn& input : tx->vin) spent.push_back(input.prevout);
    }
    std::sort(spent.begin(), spent.end());
    std::optional<BlockTxIndex> made;
    std::vector<COutPoint> rest;
    for (const COutPoint& outpoint : wanted) {
        if (std::binary_search(spent.begin(), spent.end(), outpoint)) {
            given.erase(outpoint);
            continue;
        }
        if (given.count(outpoint) != 0) continue;
        if (!made) made.emplace(before);
        const int32_t position = made->PositionOf(outpoint.hash);
        if (position < 0) {
            rest.push_back(outpoint);
            continue;
        }
        const CTransaction& tx = *before.vtx[static_cast<size_t>(position)];
        if (outpoint.n < tx.vout.size()) {
            given.emplace(outpoint, Coin(tx.vout[outpoint.n], height, tx.IsCoinBase(),
                                         outpoint.n > 0 && tx.m_isHogEx));
        }
    }
    return rest;
}

// The signature checks of `block` on the spent outputs `read` and `also`
// give, lent to the request's queue; null when there is none to make or
// no queue.
std::shared_ptr<SignatureChecksAhead> LendChecksAhead(const CBlock& block,
                                                      const InputsAheadRequest& request,
                                                      const CoinsReadAhead& read,
                                                      const CoinsReadAhead* also,
                                                      const BlockTxIndex& txids) {
    if (request.queue == nullptr) return nullptr;
    auto checks = std::make_shared<SignatureChecksAhead>(block, request.flags, read, also, &txids);
    if (checks->Size() == 0) return nullptr;
    request.queue->LendSideWork(checks, request.max_workers);
    return checks;
}

}  // namespace

BlockTxIndex::BlockTxIndex(const CBlock& block) {
    m_sorted.reserve(block.vtx.size());
    for (size_t position = 0; position < block.vtx.size(); ++position) {
        m_sorted.emplace_back(block.vtx[position]->GetHash(), static_cast<int32_t>(position));
    }
    std::sort(m_sorted.begin(), m_sorted.end());
}

int32_t BlockTxIndex::PositionOf(const uint256& txid) const {
    const auto it = std::lower_bound(m_sorted.begin(), m_sorted.end(), txid,
                                     [](const std::pair<uint256, int32_t>& entry,
                                        const uint256& key) { return entry.first < key; });
    return it != m_sorted.end() && it->first == txid ? it->second : -1;
}

SignatureChecksAhead::SignatureChecksAhead(const CBlock& block, uint32_t flags,
                                           const CoinsReadAhead& read, const CoinsReadAhead* also,
                                           const BlockTxIndex* txids)
    : m_flags(flags) {
    std::optional<BlockTxIndex> own_index;
    const BlockTxIndex& index = txids != nullptr ? *txids : own_index.emplace(block);
    m_txs.reserve(block.vtx.size());
    m_first_piece.reserve(block.vtx.size());
    m_at_position.assign(block.vtx.size(), -1);
    size_t inputs = 0;
    for (const CTransactionRef& tx : block.vtx) inputs += tx->vin.size();
    m_pieces.reserve(inputs);
    const auto known = [&](const COutPoint& prevout) -> const Coin* {
        if (const auto it = read.find(prevout); it != read.end()) return &it->second;
        if (also == nullptr) return nullptr;
        const auto it = also->find(prevout);
        return it != also->end() ? &it->second : nullptr;
    };
    for (size_t position = 0; position < block.vtx.size(); ++position) {
        const CTransactionRef& tx = block.vtx[position];
        if (tx->IsCoinBase() || tx->vin.empty()) continue;
        std::vector<CTxOut> spent;
        spent.reserve(tx->vin.size());
        for (const CTxIn& input : tx->vin) {
            const COutPoint& prevout = input.prevout;
            // An earlier transaction of the block (its first with that txid).
            const int32_t parent = index.PositionOf(prevout.hash);
            if (parent >= 0 && static_cast<size_t>(parent) < position) {
                const CTransaction& made = *block.vtx[static_cast<size_t>(parent)];
                if (prevout.n >= made.vout.size()) break;
                spent.push_back(made.vout[prevout.n]);
            } else if (const Coin* coin = known(prevout); coin != nullptr) {
                spent.push_back(coin->out);
            } else {
                break;
            }
        }
        if (spent.size() != tx->vin.size()) continue;
        m_at_position[position] = static_cast<int32_t>(m_txs.size());
        m_first_piece.push_back(static_cast<uint32_t>(m_pieces.size()));
        TxChecks& checks = m_txs.emplace_back();
        checks.tx = tx;
        checks.spent = std::move(spent);
        for (uint32_t i = 0; i < tx->vin.size(); ++i) {
            m_pieces.emplace_back(static_cast<uint32_t>(m_txs.size() - 1), i);
        }
    }
    m_passed = std::make_unique<std::atomic<uint32_t>[]>(m_txs.size());
    m_ended = std::make_unique<std::atomic<uint32_t>[]>(m_txs.size());
    m_last_start = std::make_unique<std::atomic<int64_t>[]>(m_txs.size());
    m_txdata_made = std::make_unique<std::once_flag[]>(m_txs.size());
}

std::optional<size_t> SignatureChecksAhead::Listed(size_t position, const CTransactionRef& tx,
                                                   uint32_t flags) const {
    if (flags != m_flags || position >= m_at_position.size() || m_at_position[position] < 0) {
        return std::nullopt;
    }
    const auto at = static_cast<size_t>(m_at_position[position]);
    if (m_txs[at].tx != tx) return std::nullopt;
    return at;
}

bool SignatureChecksAhead::PassedAt(size_t at) const {
    // Acquire: pairs with the release of the last passing check.
    return m_passed[at].load(std::memory_order_acquire) == m_txs[at].tx->vin.size();
}

bool SignatureChecksAhead::AllStartedAt(size_t at) const {
    return m_next.load(std::memory_order_relaxed) >= m_first_piece[at] + m_txs[at].tx->vin.size();
}

bool SignatureChecksAhead::Verified(size_t position, const CTransactionRef& tx,
                                    uint32_t flags) const {
    const std::optional<size_t> at = Listed(position, tx, flags);
    return at && PassedAt(*at);
}

bool SignatureChecksAhead::AllStarted(size_t position, const CTransactionRef& tx,
                                      uint32_t flags) const {
    const std::optional<size_t> at = Listed(position, tx, flags);
    return at && AllStartedAt(*at);
}

bool SignatureChecksAhead::Await(size_t position, const CTransactionRef& tx, uint32_t flags,
                                 std::chrono::microseconds limit) const {
    const std::optional<size_t> at = Listed(position, tx, flags);
    if (!at) return false;
    // Checks not yet started may never start: only started ones are waited
    // for. A check takes tens of microseconds, so the wait spins, keeping
    // the core: a yield on a busy core would give it away for a whole time
    // slice, far longer than the check.
    if (AllStartedAt(*at)) {
        const size_t inputs = tx->vin.size();
        // A check still running long after it started has lost its core:
        // the wait counts from its start, not from the call.
        auto deadline = std::chrono::steady_clock::now() + limit;
        const int64_t started = m_last_start[*at].load(std::memory_order_relaxed);
        if (started != 0) {
            deadline = std::min(deadline, std::chrono::steady_clock::time_point(
                                              std::chrono::steady_clock::duration(started)) +
                                              limit);
        }
        while (m_ended[*at].load(std::memory_order_acquire) < inputs) {
            if (std::chrono::steady_clock::now() >= deadline) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    return PassedAt(*at);
}

bool SignatureChecksAhead::RunOne() {
    if (m_cancelled.load(std::memory_order_relaxed)) return false;
    const size_t next = m_next.fetch_add(1, std::memory_order_relaxed);
    if (next >= m_pieces.size()) return false;
    const auto [tx_at, input] = m_pieces[next];
    TxChecks& checks = m_txs[tx_at];
    m_last_start[tx_at].store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
    std::call_once(m_txdata_made[tx_at],
                   [&checks] { checks.txdata.Init(*checks.tx, std::move(checks.spent)); });
    // Only the block's own checks of a transaction whose checks ahead
    // started in part look signatures up; a single input's outcome is used
    // whole (Verified, Await). Each store takes the cache's writer lock
    // from every thread looking up, which cost the workers a sixth of
    // their time when they all stored.
    const bool store = checks.tx->vin.size() > 1;
    ScriptCheck check(checks.txdata.m_spent_outputs[input], *checks.tx, input, m_flags, store,
                      &checks.txdata);
    if (check.Run()) m_passed[tx_at].fetch_add(1, std::memory_order_release);
    // After the pass is counted: an ended count that is complete shows the
    // final passed count.
    m_ended[tx_at].fetch_add(1, std::memory_order_release);
    return true;
}

BlockReadAhead::~BlockReadAhead() { Stop(); }

void BlockReadAhead::Stop() {
    {
        LOCK(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    LOCK(m_mutex);
    m_stopping = false;
    DropLocked();
    if (m_taken) CloseLocked(*m_taken);
    m_taken.reset();
    m_released.clear();
    // A take waiting for a parse gets nothing.
    m_cv.notify_all();
}

void BlockReadAhead::CloseLocked(ReceivedWork& work) {
    work.closed = true;
    if (work.checks_ahead) work.checks_ahead->Cancel();
    work.given.reset();
}

void BlockReadAhead::DropLocked() {
    if (m_checks_ahead) m_checks_ahead->Cancel();
    if (m_work) CloseLocked(*m_work);
    m_phase = Phase::Idle;
    m_entry = nullptr;
    m_block.reset();
    m_unstored_at.reset();
    m_spent_coins.reset();
    m_checks_ahead.reset();
    m_payload.reset();
    m_wanted.clear();
    m_work.reset();
}

void BlockReadAhead::Start(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params, const CCoinsViewDB* coins,
                           std::optional<InputsAheadRequest> inputs_ahead,
                           const CBlockIndex* entry) {
    Queue(hash, pos, params, coins, inputs_ahead, entry, nullptr, 0);
}

void BlockReadAhead::Queue(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params, const CCoinsViewDB* coins,
                           std::optional<InputsAheadRequest> inputs_ahead, const CBlockIndex* entry,
                           std::shared_ptr<const std::vector<unsigned char>> payload, int version) {
    {
        LOCK(m_mutex);
        DropLocked();
        if (payload) m_work = std::make_shared<ReceivedWork>();
        m_payload = std::move(payload);
        m_payload_version = version;
        m_hash = hash;
        m_pos = pos;
        m_entry = entry;
        m_params = &params;
        m_coins = coins;
        m_inputs_request = inputs_ahead;
        m_phase = Phase::Queued;
        ++m_started;
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { RunNamedThread("readahead", [this] { Run(); }); });
        }
    }
    m_cv.notify_all();
}

void BlockReadAhead::StartReceived(std::vector<unsigned char> payload, int version,
                                   const uint256& hash, const Consensus::Params& params,
                                   const CCoinsViewDB* coins,
                                   std::optional<InputsAheadRequest> inputs_ahead,
                                   const CBlockIndex* entry) {
    if (payload.empty()) return;
    Queue(hash, FlatFilePos(), params, coins, inputs_ahead, entry,
          std::make_shared<const std::vector<unsigned char>>(std::move(payload)), version);
}

void BlockReadAhead::SetOnParsed(std::function<void()> on_parsed) {
    LOCK(m_mutex);
    m_on_parsed = std::move(on_parsed);
}

void BlockReadAhead::Release(std::shared_ptr<const SpentCoinsRead> spent_coins,
                             std::shared_ptr<SignatureChecksAhead> checks_ahead) {
    if (!spent_coins && !checks_ahead) return;
    LOCK(m_mutex);
    if (spent_coins) m_released.push_back(std::move(spent_coins));
    if (checks_ahead) m_released.push_back(std::move(checks_ahead));
}

bool BlockReadAhead::Holds(const uint256& hash) {
    LOCK(m_mutex);
    return m_phase != Phase::Idle && m_hash == hash;
}

std::shared_ptr<CBlock> BlockReadAhead::Take(const uint256& hash,
                                             std::optional<uint64_t>* unstored_at,
                                             std::shared_ptr<const SpentCoinsRead>* spent_coins,
                                             std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    if (unstored_at) unstored_at->reset();
    if (spent_coins) spent_coins->reset();
    if (checks_ahead) checks_ahead->reset();
    WAIT_LOCK(m_mutex, lock);
    if (m_phase == Phase::Idle || m_hash != hash || m_payload) return nullptr;
    m_cv.wait(lock, [this]() REQUIRES(m_mutex) {
        return m_phase == Phase::Done || m_phase == Phase::Idle;
    });
    if (m_phase == Phase::Idle) return nullptr;
    if (unstored_at) *unstored_at = m_unstored_at;
    if (spent_coins) *spent_coins = std::move(m_spent_coins);
    if (checks_ahead) *checks_ahead = std::move(m_checks_ahead);
    std::shared_ptr<CBlock> block = std::move(m_block);
    // What the caller did not ask for starts no more checks.
    DropLocked();
    m_cv.notify_all();
    return block;
}

std::shared_ptr<CBlock> BlockReadAhead::TakeReceived(std::span<const unsigned char> payload) {
    WAIT_LOCK(m_mutex, lock);
    // Compared before any wait: a message from another peer, or another
    // block, does not wait for this one's parse.
    if (m_phase == Phase::Idle || !m_payload || payload.empty() ||
        !std::equal(payload.begin(), payload.end(), m_payload->begin(), m_payload->end())) {
        return nullptr;
    }
    const uint64_t started = m_started;
    m_cv.wait(lock, [&]() REQUIRES(m_mutex) {
        return m_started != started || (m_phase != Phase::Queued && m_phase != Phase::Reading);
    });
    if (m_started != started || m_phase == Phase::Idle) return nullptr;
    std::shared_ptr<CBlock> block = std::move(m_block);
    if (block) {
        // The reader goes on finding what it can for the block, until the
        // connection collects it; an older take's work is given up.
        if (m_taken) CloseLocked(*m_taken);
        m_taken_hash = block->GetHash();
        m_taken = std::move(m_work);
    }
    DropLocked();
    m_cv.notify_all();
    return block;
}

bool BlockReadAhead::CollectReceived(const uint256& hash, std::optional<uint64_t>* unstored_at,
                                     std::shared_ptr<const SpentCoinsRead>* spent_coins,
                                     std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    if (unstored_at) unstored_at->reset();
    if (spent_coins) spent_coins->reset();
    if (checks_ahead) checks_ahead->reset();
    {
        LOCK(m_mutex);
        if (!m_taken || m_taken_hash != hash) return false;
        ReceivedWork& work = *m_taken;
        if (unstored_at) *unstored_at = work.unstored_at;
        if (spent_coins) *spent_coins = std::move(work.spent_coins);
        if (checks_ahead) *checks_ahead = std::move(work.checks_ahead);
        CloseLocked(work);
        m_taken.reset();
    }
    m_cv.notify_all();
    return true;
}

std::optional<size_t> BlockReadAhead::FinishedReceivedChecks(const uint256& hash) {
    LOCK(m_mutex);
    if (!m_taken || m_taken_hash != hash || !m_taken->finished) return std::nullopt;
    return m_taken->checks_ahead ? m_taken->checks_ahead->Size() : 0;
}

const CBlock* BlockReadAhead::Parsed(std::vector<COutPoint>* wanted) {
    LOCK(m_mutex);
    if (m_phase != Phase::Parsed || !m_work || m_work->given) return nullptr;
    if (wanted) *wanted = m_wanted;
    return m_block.get();
}

void BlockReadAhead::CheckAhead(CoinsReadAhead coins, std::shared_ptr<const CBlock> before,
                                int before_height) {
    {
        LOCK(m_mutex);
        if (m_phase != Phase::Parsed || !m_work || m_work->given) return;
        m_work->given = std::move(coins);
        m_work->given_before = std::move(before);
        m_work->given_before_height = before_height;
    }
    m_cv.notify_all();
}

void BlockReadAhead::Run() {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
    int file_number = -1;
    WAIT_LOCK(m_mutex, lock);
    while (true) {
        m_cv.wait(lock,
                  [this]() REQUIRES(m_mutex) { return m_stopping || m_phase == Phase::Queued; });
        if (m_stopping) return;
        m_phase = Phase::Reading;
        const uint64_t started = m_started;
        const uint256 hash = m_hash;
        const FlatFilePos pos = m_pos;
        const Consensus::Params& params = *m_params;
        const CCoinsViewDB* coins = m_coins;
        const std::optional<InputsAheadRequest> inputs_request = m_inputs_request;
        const CBlockIndex* const entry = m_entry;
        // Kept by the slot too, for a take to compare.
        const std::shared_ptr<const std::vector<unsigned char>> payload = m_payload;
        const int payload_version = m_payload_version;
        const bool received = payload != nullptr;
        std::vector<std::shared_ptr<const void>> released;
        released.swap(m_released);
        lock.unlock();
        released.clear();
        std::optional<uint64_t> unstored_at;
        std::shared_ptr<SpentCoinsRead> spent_coins;
        std::shared_ptr<SignatureChecksAhead> checks_ahead;
        auto block = std::make_shared<CBlock>();
        bool read = false;
        if (received) {
            // As the message handler would parse it; whatever fails here
            // fails there again, and is handled there.
            try {
                CDataStream stream(std::span<const unsigned char>(*payload), SERIALIZE_TYPE_NETWORK,
                                   payload_version);
                stream >> *block;
                read = block->GetHash() == hash;
            } catch (const std::exception&) {
                read = false;
            }
        } else {
            // The file stays open from one read to the next (blocks connect
            // from a file in turn); whatever the open file gives is checked
            // against the hash, and a failure reads the usual way.
            if (!file || file_number != pos.nFile) {
                file.reset(OpenBlockFile(FlatFilePos(pos.nFile, 0), true));
                file_number = pos.nFile;
            }
            read = ReadBlockRecordFromFile(file.get(), pos, *block, params, entry) &&
                   block->GetHash() == hash;
            if (!read) {
                file.reset();
                read =
                    ReadBlockFromDiskAtPos(*block, pos, params, entry) && block->GetHash() == hash;
            }
        }
        if (received) {
            lock.lock();
            RunReceived(lock, started, std::move(block), read, params, coins, inputs_request,
                        entry);
            if (m_stopping) return;
            continue;
        }
        if (!read) {
            block.reset();
        } else {
            // First, even before the block's checks (a check ahead decides
            // nothing): the workers may find time for them while the block
            // before still connects.
            if (inputs_request) {
                const BlockTxIndex txids(*block);
                spent_coins = std::make_shared<SpentCoinsRead>(
                    ReadSpentCoins(*block, txids, *inputs_request->coins, inputs_request->hasher));
                checks_ahead =
                    LendChecksAhead(*block, *inputs_request, spent_coins->found, nullptr, txids);
            }
            // Context-free: a pass marks the block, which connecting it
            // then checks no more; a failure is found again, and handled,
            // by the connection.
            BlockCheckState ignored;
            if (CheckBlock(*block, ignored, params, true, true, entry) && coins != nullptr) {
                unstored_at = UnstoredOutputsAt(*block, *coins);
            }
        }
        lock.lock();
        // A newer Start has queued its own read meanwhile.
        if (m_started != started) {
            if (checks_ahead) checks_ahead->Cancel();
            continue;
        }
        m_block = std::move(block);
        m_unstored_at = unstored_at;
        m_spent_coins = std::move(spent_coins);
        m_checks_ahead = std::move(checks_ahead);
        m_phase = Phase::Done;
        m_cv.notify_all();
    }
}

void BlockReadAhead::RunReceived(NamedLock<Mutex>& lock, uint64_t started,
                                 std::shared_ptr<CBlock> block, bool parsed,
                                 const Consensus::Params& params, const CCoinsViewDB* coins,
                                 const std::optional<InputsAheadRequest>& inputs_request,
                                 const CBlockIndex* entry) {
    // Only what needs no chain state comes before the block is handed on:
    // the parse and the context-free checks (a pass marks the block).
    std::vector<COutPoint> wanted;
    std::optional<BlockTxIndex> txids;
    // A body that fails the context-free checks gets no coin reads and no
    // signature checks ahead: a peer could otherwise make the node work for
    // junk sent under a known header.
    bool checked = false;
    {
        REVERSE_LOCK(lock, m_mutex);
        if (parsed) {
            BlockCheckState ignored;
            checked = CheckBlock(*block, ignored, params, true, true, entry);
            // The witness commitment, which the block's acceptance checks on
            // the validating thread next, hashes every transaction's witness:
            // that is done here too, as the ids are.
            if (checked) {
                for (const CTransactionRef& tx : block->vtx) tx->GetWitnessHash();
            }
            if (checked && inputs_request) {
                txids.emplace(*block);
                wanted = UngivenSpentOutpoints(*block, *txids);
            }
        } else {
            block.reset();
        }
    }
    if (m_started != started) return;
    // The block is only read from here on: once taken, its connection
    // uses it beside this thread (whose checks ahead share its
    // transactions).
    const std::shared_ptr<const CBlock> block_ahead = block;
    const std::shared_ptr<ReceivedWork> work = m_work;
    m_block = std::move(block);
    // Kept here too: a take clears the slot's.
    m_wanted = wanted;
    const bool checks_wanted = checked && inputs_request.has_value();
    m_phase = checks_wanted ? Phase::Parsed : Phase::Done;
    m_cv.notify_all();
    std::optional<UnstoredLookups> unstored;
    if (block_ahead && checked && coins != nullptr) unstored.emplace(*block_ahead, *coins);
    bool coins_used = !checks_wanted;
    if (checks_wanted && m_on_parsed) {
        const std::function<void()> on_parsed = m_on_parsed;
        REVERSE_LOCK(lock, m_mutex);
        on_parsed();
    }
    // The lookups of the outputs fill the wait for the coins, a few at a
    // time, so that the checks ahead start as soon as the coins come: the
    // workers need those before the block connects, the lookups' answer
    // only at its duplicate-output check, and it is dropped when late.
    constexpr size_t LOOKUPS_PER_STEP = 8;
    while (!m_stopping && !work->closed) {
        if (!coins_used && work->given) {
            coins_used = true;
            CoinsReadAhead given = std::move(*work->given);
            const std::shared_ptr<const CBlock> before = std::move(work->given_before);
            const int before_height = work->given_before_height;
            // Given once: no more are asked for.
            if (m_started == started && m_phase == Phase::Parsed) m_phase = Phase::Done;
            std::shared_ptr<const SpentCoinsRead> read;
            std::shared_ptr<SignatureChecksAhead> checks_ahead;
            {
                REVERSE_LOCK(lock, m_mutex);
                std::vector<COutPoint> rest;
                if (before) {
                    rest = ApplyBlockBefore(*before, before_height, wanted, given);
                } else {
                    for (const COutPoint& outpoint : wanted) {
                        if (given.count(outpoint) == 0) rest.push_back(outpoint);
                    }
                }
                // What the chain state did not give may be in the database.
                auto spent_coins = std::make_shared<SpentCoinsRead>(
                    ReadCoinsOf(rest, *inputs_request->coins, inputs_request->hasher));
                checks_ahead = LendChecksAhead(*block_ahead, *inputs_request, given,
                                               &spent_coins->found, *txids);
                given = CoinsReadAhead();
                read = std::move(spent_coins);
            }
            if (work->closed) {
                if (checks_ahead) checks_ahead->Cancel();
                break;
            }
            // Published as soon as lent: a take or a collection from now on
            // gets them.
            work->spent_coins = std::move(read);
            work->checks_ahead = std::move(checks_ahead);
            continue;
        }
        if (unstored && !unstored->Finished()) {
            {
                REVERSE_LOCK(lock, m_mutex);
                unstored->Step(LOOKUPS_PER_STEP);
            }
            if (unstored->Finished()) work->unstored_at = unstored->Answer();
            continue;
        }
        // Coins come only to the block held as Parsed.
        if (coins_used || m_started != started || m_phase != Phase::Parsed) break;
        m_cv.wait(lock, [&]() REQUIRES(m_mutex) {
            return m_stopping || work->closed || work->given || m_started != started ||
                   m_phase != Phase::Parsed;
        });
    }
    work->finished = true;
    m_cv.notify_all();
}
