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
#include <memory>
#include <thread>
#include <unordered_map>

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

// The write generation at which `coins` held none of the block's outputs;
// nothing when a write overlapped the lookups, a lookup threw or an output
// was found (the connection then asks the database itself, as always).
std::optional<uint64_t> UnstoredOutputsAt(const CBlock& block, const CCoinsViewDB& coins) {
    return ReadAtOneGeneration(coins, [&] {
        Coin coin;
        for (const CTransactionRef& tx : block.vtx) {
            const uint256& txid = tx->GetHash();
            for (size_t o = 0; o < tx->vout.size(); ++o) {
                if (coins.LookupCoin(COutPoint(txid, static_cast<uint32_t>(o)), coin)) {
                    return false;
                }
            }
        }
        return true;
    });
}

// The coins `coins` holds for the inputs of `block` that do not spend the
// block's own transactions (which the database cannot hold yet: a
// duplicate would fail the block). A failed read leaves what was found
// without a generation: the connection reads those coins itself and meets
// the error there.
SpentCoinsRead ReadSpentCoins(const CBlock& block, const CCoinsViewDB& coins,
                              const SaltedOutPointHasher& hasher) {
    SpentCoinsRead read{CoinsReadAhead(0, hasher), std::nullopt};
    std::vector<uint256> txids;
    txids.reserve(block.vtx.size());
    size_t inputs = 0;
    for (const CTransactionRef& tx : block.vtx) {
        txids.push_back(tx->GetHash());
        inputs += tx->vin.size();
    }
    std::sort(txids.begin(), txids.end());
    read.found.reserve(inputs);
    read.read_at = ReadAtOneGeneration(coins, [&] {
        Coin coin;
        for (const CTransactionRef& tx : block.vtx) {
            if (tx->IsCoinBase()) continue;
            for (const CTxIn& input : tx->vin) {
                if (std::binary_search(txids.begin(), txids.end(), input.prevout.hash)) continue;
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

// The outpoints the inputs of `block` spend that neither its own
// transactions nor `found` give, each once.
std::vector<COutPoint> UngivenSpentOutpoints(const CBlock& block, const CoinsReadAhead& found) {
    std::vector<uint256> txids;
    txids.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) txids.push_back(tx->GetHash());
    std::sort(txids.begin(), txids.end());
    std::vector<COutPoint> wanted;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->IsCoinBase()) continue;
        for (const CTxIn& input : tx->vin) {
            if (std::binary_search(txids.begin(), txids.end(), input.prevout.hash)) continue;
            if (found.count(input.prevout) != 0) continue;
            wanted.push_back(input.prevout);
        }
    }
    return wanted;
}

}  // namespace

SignatureChecksAhead::SignatureChecksAhead(const CBlock& block, uint32_t flags,
                                           const CoinsReadAhead& read)
    : m_flags(flags) {
    // The block's transactions so far, by txid, for inputs spending them.
    std::unordered_map<uint256, const CTransaction*, SaltedUint256Hasher> earlier;
    earlier.reserve(block.vtx.size());
    m_txs.reserve(block.vtx.size());
    m_at_position.assign(block.vtx.size(), -1);
    for (size_t position = 0; position < block.vtx.size(); ++position) {
        const CTransactionRef& tx = block.vtx[position];
        if (tx->IsCoinBase() || tx->vin.empty()) {
            earlier.emplace(tx->GetHash(), tx.get());
            continue;
        }
        std::vector<CTxOut> spent;
        spent.reserve(tx->vin.size());
        for (const CTxIn& input : tx->vin) {
            const COutPoint& prevout = input.prevout;
            if (const auto parent = earlier.find(prevout.hash); parent != earlier.end()) {
                if (prevout.n >= parent->second->vout.size()) break;
                spent.push_back(parent->second->vout[prevout.n]);
            } else if (const auto coin = read.find(prevout); coin != read.end()) {
                spent.push_back(coin->second.out);
            } else {
                break;
            }
        }
        earlier.emplace(tx->GetHash(), tx.get());
        if (spent.size() != tx->vin.size()) continue;
        m_at_position[position] = static_cast<int32_t>(m_txs.size());
        m_first_piece.push_back(static_cast<uint32_t>(m_pieces.size()));
        TxChecks& checks = m_txs.emplace_back();
        checks.tx = tx;
        checks.txdata.Init(*tx, std::move(spent));
        for (uint32_t i = 0; i < tx->vin.size(); ++i) {
            m_pieces.emplace_back(static_cast<uint32_t>(m_txs.size() - 1), i);
        }
    }
    m_passed = std::make_unique<std::atomic<uint32_t>[]>(m_txs.size());
    m_ended = std::make_unique<std::atomic<uint32_t>[]>(m_txs.size());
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
        const auto deadline = std::chrono::steady_clock::now() + limit;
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
    const TxChecks& checks = m_txs[tx_at];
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
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    DropLocked();
    m_released.clear();
}

void BlockReadAhead::DropLocked() {
    if (m_checks_ahead) m_checks_ahead->Cancel();
    m_phase = Phase::Idle;
    m_entry = nullptr;
    m_block.reset();
    m_unstored_at.reset();
    m_spent_coins.reset();
    m_checks_ahead.reset();
    m_payload.clear();
    m_wanted.clear();
    m_given_coins.clear();
}

void BlockReadAhead::Start(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params, const CCoinsViewDB* coins,
                           std::optional<InputsAheadRequest> inputs_ahead,
                           const CBlockIndex* entry) {
    Queue(hash, pos, params, coins, inputs_ahead, entry, {}, 0);
}

void BlockReadAhead::Queue(const uint256& hash, const FlatFilePos& pos,
                           const Consensus::Params& params, const CCoinsViewDB* coins,
                           std::optional<InputsAheadRequest> inputs_ahead,
                           const CBlockIndex* entry, std::vector<unsigned char> payload,
                           int version) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        DropLocked();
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
    Queue(hash, FlatFilePos(), params, coins, inputs_ahead, entry, std::move(payload), version);
}

void BlockReadAhead::Release(std::shared_ptr<const SpentCoinsRead> spent_coins,
                             std::shared_ptr<SignatureChecksAhead> checks_ahead) {
    if (!spent_coins && !checks_ahead) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (spent_coins) m_released.push_back(std::move(spent_coins));
    if (checks_ahead) m_released.push_back(std::move(checks_ahead));
}

bool BlockReadAhead::Holds(const uint256& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase != Phase::Idle && m_hash == hash;
}

std::shared_ptr<CBlock> BlockReadAhead::TakeLocked(
    std::optional<uint64_t>* unstored_at, std::shared_ptr<const SpentCoinsRead>* spent_coins,
    std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    if (unstored_at) *unstored_at = m_unstored_at;
    if (spent_coins) *spent_coins = std::move(m_spent_coins);
    if (checks_ahead) *checks_ahead = std::move(m_checks_ahead);
    std::shared_ptr<CBlock> block = std::move(m_block);
    // What the caller did not ask for starts no more checks.
    DropLocked();
    m_cv.notify_all();
    return block;
}

std::shared_ptr<CBlock> BlockReadAhead::Take(const uint256& hash,
                                             std::optional<uint64_t>* unstored_at,
                                             std::shared_ptr<const SpentCoinsRead>* spent_coins,
                                             std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    return TakeMatching(&hash, {}, unstored_at, spent_coins, checks_ahead);
}

std::shared_ptr<CBlock> BlockReadAhead::TakeReceived(
    std::span<const unsigned char> payload, std::optional<uint64_t>* unstored_at,
    std::shared_ptr<const SpentCoinsRead>* spent_coins,
    std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    return TakeMatching(nullptr, payload, unstored_at, spent_coins, checks_ahead);
}

std::shared_ptr<CBlock> BlockReadAhead::TakeMatching(
    const uint256* hash, std::span<const unsigned char> payload,
    std::optional<uint64_t>* unstored_at, std::shared_ptr<const SpentCoinsRead>* spent_coins,
    std::shared_ptr<SignatureChecksAhead>* checks_ahead) {
    if (unstored_at) unstored_at->reset();
    if (spent_coins) spent_coins->reset();
    if (checks_ahead) checks_ahead->reset();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase == Phase::Idle || (hash != nullptr && m_hash != *hash)) return nullptr;
    if (hash == nullptr && payload.empty()) return nullptr;
    m_cv.wait(lock, [this] { return m_phase == Phase::Done || m_phase == Phase::Parsed; });
    // The reader holds a received message's bytes while it parses them.
    if (hash == nullptr &&
        !std::equal(payload.begin(), payload.end(), m_payload.begin(), m_payload.end())) {
        return nullptr;
    }
    return TakeLocked(unstored_at, spent_coins, checks_ahead);
}

const CBlock* BlockReadAhead::Parsed(std::vector<COutPoint>* wanted) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_phase != Phase::Parsed) return nullptr;
    if (wanted) *wanted = m_wanted;
    return m_block.get();
}

void BlockReadAhead::CheckAhead(CoinsReadAhead coins) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::Parsed) return;
        m_given_coins = std::move(coins);
        m_phase = Phase::CheckingAhead;
    }
    m_cv.notify_all();
}

void BlockReadAhead::Run() {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, &std::fclose);
    int file_number = -1;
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
        const std::optional<InputsAheadRequest> inputs_request = m_inputs_request;
        const CBlockIndex* const entry = m_entry;
        // Held here while parsed, handed back with the block.
        std::vector<unsigned char> payload;
        payload.swap(m_payload);
        const int payload_version = m_payload_version;
        const bool received = !payload.empty();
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
                CDataStream stream(payload, SERIALIZE_TYPE_NETWORK, payload_version);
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
                read = ReadBlockFromDiskAtPos(*block, pos, params, entry) &&
                       block->GetHash() == hash;
            }
        }
        if (received) {
            RunReceived(lock, started, std::move(block), read, std::move(payload), params,
                        coins, inputs_request, entry);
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
                spent_coins = std::make_shared<SpentCoinsRead>(
                    ReadSpentCoins(*block, *inputs_request->coins, inputs_request->hasher));
                if (inputs_request->queue != nullptr) {
                    checks_ahead = std::make_shared<SignatureChecksAhead>(
                        *block, inputs_request->flags, spent_coins->found);
                    if (checks_ahead->Size() == 0) {
                        checks_ahead.reset();
                    } else {
                        inputs_request->queue->LendSideWork(checks_ahead);
                    }
                }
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

void BlockReadAhead::RunReceived(std::unique_lock<std::mutex>& lock, uint64_t started,
                                 std::shared_ptr<CBlock> block, bool parsed,
                                 std::vector<unsigned char> payload,
                                 const Consensus::Params& params, const CCoinsViewDB* coins,
                                 const std::optional<InputsAheadRequest>& inputs_request,
                                 const CBlockIndex* entry) {
    // Only what needs no chain state comes before the block is handed on:
    // the parse and the context-free checks (a pass marks the block).
    std::vector<COutPoint> wanted;
    // A body that fails the context-free checks gets no coin reads and no
    // signature checks ahead: a peer could otherwise make the node work for
    // junk sent under a known header.
    bool checked = false;
    if (parsed) {
        BlockCheckState ignored;
        checked = CheckBlock(*block, ignored, params, true, true, entry);
        if (checked) wanted = UngivenSpentOutpoints(*block, CoinsReadAhead());
    } else {
        block.reset();
    }
    lock.lock();
    if (m_started != started) return;
    m_block = std::move(block);
    m_payload = std::move(payload);
    m_wanted = std::move(wanted);
    if (!m_block || !inputs_request || !checked) {
        m_phase = Phase::Done;
        m_cv.notify_all();
        return;
    }
    m_phase = Phase::Parsed;
    m_cv.notify_all();
    m_cv.wait(lock, [&] {
        return m_stopping || m_started != started || m_phase != Phase::Parsed;
    });
    if (m_stopping || m_started != started || m_phase != Phase::CheckingAhead) return;
    CoinsReadAhead given = std::move(m_given_coins);
    m_given_coins.clear();
    const std::shared_ptr<const CBlock> block_ahead = m_block;
    const std::vector<COutPoint> rest = [&] {
        std::vector<COutPoint> left;
        for (const COutPoint& outpoint : m_wanted) {
            if (given.count(outpoint) == 0) left.push_back(outpoint);
        }
        return left;
    }();
    lock.unlock();
    // What the chain state did not give may be in the database.
    auto spent_coins = std::make_shared<SpentCoinsRead>(
        ReadCoinsOf(rest, *inputs_request->coins, inputs_request->hasher));
    for (const auto& [outpoint, coin] : spent_coins->found) given.emplace(outpoint, coin);
    std::shared_ptr<SignatureChecksAhead> checks_ahead;
    if (inputs_request->queue != nullptr) {
        checks_ahead =
            std::make_shared<SignatureChecksAhead>(*block_ahead, inputs_request->flags, given);
        if (checks_ahead->Size() == 0) {
            checks_ahead.reset();
        } else {
            inputs_request->queue->LendSideWork(checks_ahead);
        }
    }
    given = CoinsReadAhead();
    std::optional<uint64_t> unstored_at;
    if (block_ahead->fChecksPassed && coins != nullptr) {
        unstored_at = UnstoredOutputsAt(*block_ahead, *coins);
    }
    lock.lock();
    if (m_started != started || m_phase != Phase::CheckingAhead) {
        if (checks_ahead) checks_ahead->Cancel();
        return;
    }
    m_unstored_at = unstored_at;
    m_spent_coins = std::move(spent_coins);
    m_checks_ahead = std::move(checks_ahead);
    m_phase = Phase::Done;
    m_cv.notify_all();
}
