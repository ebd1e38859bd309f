#include <addrman.h>
#include <crypto/common.h>
#include <hash.h>
#include <util/asmap.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>

#include <cassert>
#include <cmath>
#include <cstdio>

namespace {

constexpr int64_t ADDRMAN_HORIZON = 2592000;  // 30 days
constexpr int32_t ADDRMAN_RETRIES = 3;
constexpr int32_t ADDRMAN_MAX_FAILURES = 10;
constexpr int64_t ADDRMAN_MIN_FAIL = 604800;  // 7 days
constexpr int64_t ADDRMAN_REPLACEMENT_GRACE = 60;
constexpr int64_t ADDRMAN_FUTURE_SLACK = 600;
constexpr int64_t ADDRMAN_RECONNECT_REFRESH = 1200;

// The first 8 bytes of the double SHA-256, little-endian.
uint64_t CheapHash(HashingWriter& writer) {
    const uint256 hash = writer.GetHash();
    return ReadLE64(hash.data());
}

HashingWriter BucketHasher(const uint256& key) {
    HashingWriter writer(SERIALIZE_TYPE_HASHING, 0);
    Serialize(writer, key);
    return writer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

bool CAddrEntry::IsUnusable(int64_t now) const {
    if (nLastAttemptTime != 0 && nLastAttemptTime >= now - ADDRMAN_REPLACEMENT_GRACE) return false;
    const int64_t seen = nLastSeen;
    if (seen > now + ADDRMAN_FUTURE_SLACK || seen == 0) return true;
    if (now - seen > ADDRMAN_HORIZON) return true;
    if (nLastSuccessTime == 0 && nFailedAttempts >= ADDRMAN_RETRIES) return true;
    if (now - nLastSuccessTime > ADDRMAN_MIN_FAIL && nFailedAttempts >= ADDRMAN_MAX_FAILURES) {
        return true;
    }
    return false;
}

double CAddrEntry::SelectionChance(int64_t now) const {
    double chance = std::pow(0.66, std::min(nFailedAttempts, 8));
    if (now - nLastAttemptTime < ADDRMAN_FUTURE_SLACK) chance *= 0.01;
    return chance;
}

int CAddrEntry::SlotInBucket(const uint256& key, bool is_new, int bucket) const {
    HashingWriter writer = BucketHasher(key);
    PutU8(writer, is_new ? 'N' : 'K');
    PutLE(writer, static_cast<int32_t>(bucket));
    Serialize(writer, KeyBytes());
    return static_cast<int>(CheapHash(writer) % CAddrMan::BUCKET_SIZE);
}

int CAddrEntry::TriedBucketOf(const uint256& key, const std::vector<bool>& asmap) const {
    HashingWriter first = BucketHasher(key);
    Serialize(first, KeyBytes());
    const uint64_t h1 = CheapHash(first);
    HashingWriter second = BucketHasher(key);
    Serialize(second, GroupKey(asmap));
    PutLE(second, uint64_t{h1 % CAddrMan::TRIED_BUCKETS_PER_GROUP});
    const int bucket = static_cast<int>(CheapHash(second) % CAddrMan::TRIED_BUCKET_COUNT);
    LogPrint(LogCategory::NET, "IP %s mapped to AS%i belongs to tried bucket %i\n",
             CNetAddress::ToText(), MappedAS(asmap), bucket);
    return bucket;
}

int CAddrEntry::NewBucketOf(const uint256& key, const CNetAddress& source,
                            const std::vector<bool>& asmap) const {
    const std::vector<unsigned char> group = GroupKey(asmap);
    const std::vector<unsigned char> source_group = source.GroupKey(asmap);
    HashingWriter first = BucketHasher(key);
    Serialize(first, group);
    Serialize(first, source_group);
    const uint64_t h1 = CheapHash(first);
    HashingWriter second = BucketHasher(key);
    Serialize(second, source_group);
    PutLE(second, uint64_t{h1 % CAddrMan::NEW_BUCKETS_PER_SOURCE_GROUP});
    const int bucket = static_cast<int>(CheapHash(second) % CAddrMan::NEW_BUCKET_COUNT);
    LogPrint(LogCategory::NET, "IP %s mapped to AS%i belongs to new bucket %i\n",
             CNetAddress::ToText(), MappedAS(asmap), bucket);
    return bucket;
}

// ---------------------------------------------------------------------------
// Occupied-slot lists

void CAddrMan::SlotList::Set(uint32_t pos, const CAddrEntry* entry) {
    if (m_index[pos] >= 0) {
        m_entries[m_index[pos]] = entry;
        return;
    }
    m_index[pos] = static_cast<int32_t>(m_positions.size());
    m_positions.push_back(pos);
    m_entries.push_back(entry);
}

void CAddrMan::SlotList::Erase(uint32_t pos) {
    const int32_t i = m_index[pos];
    if (i < 0) return;
    const uint32_t last = m_positions.back();
    m_positions[i] = last;
    m_entries[i] = m_entries.back();
    m_index[last] = i;
    m_positions.pop_back();
    m_entries.pop_back();
    m_index[pos] = -1;
}

void CAddrMan::SlotList::Clear() {
    for (uint32_t pos : m_positions) m_index[pos] = -1;
    m_positions.clear();
    m_entries.clear();
}

void CAddrMan::SetNewSlot(int bucket, int slot, int32_t id) {
    vvNew[bucket][slot] = id;
    const uint32_t pos = static_cast<uint32_t>(bucket * BUCKET_SIZE + slot);
    if (id == -1) {
        m_new_used.Erase(pos);
    } else {
        m_new_used.Set(pos, &mapInfo.at(id));
    }
}

void CAddrMan::SetTriedSlot(int bucket, int slot, int32_t id) {
    vvTried[bucket][slot] = id;
    const uint32_t pos = static_cast<uint32_t>(bucket * BUCKET_SIZE + slot);
    if (id == -1) {
        m_tried_used.Erase(pos);
    } else {
        m_tried_used.Set(pos, &mapInfo.at(id));
    }
}

// ---------------------------------------------------------------------------
// The manager

CAddrMan::CAddrMan(bool deterministic, Clock clock)
    : m_rng(deterministic), m_clock(clock ? std::move(clock) : Clock(CurrentTimeSeconds)) {
    // Room for full tables and one entry more (an addition that finds no
    // slot): the maps never rehash while the manager's lock is held.
    const size_t most = NEW_BUCKET_COUNT * BUCKET_SIZE + TRIED_BUCKET_COUNT * BUCKET_SIZE + 1;
    mapInfo.reserve(most);
    mapIdByAddr.reserve(most);
    ResetTables();
}

int64_t CAddrMan::Now() const { return m_clock(); }

void CAddrMan::SetAsmap(std::vector<bool> asmap) { m_asmap_bits = std::move(asmap); }

void CAddrMan::ResetTables() {
    LOCK(m_mutex);
    std::vector<int32_t>().swap(vRandom);
    nBucketKey = m_rng.Rand256();
    for (auto& bucket : vvNew) std::fill(std::begin(bucket), std::end(bucket), -1);
    for (auto& bucket : vvTried) std::fill(std::begin(bucket), std::end(bucket), -1);
    m_new_used.Clear();
    m_tried_used.Clear();
    nNextId = 0;
    nTried = 0;
    nNew = 0;
    nLastGoodTime = 1;
    mapInfo.clear();
    mapIdByAddr.clear();
}

uint256 CAddrMan::BucketKey() const {
    LOCK(m_mutex);
    return nBucketKey;
}

size_t CAddrMan::EntryCount() const {
    LOCK(m_mutex);
    return vRandom.size();
}

size_t CAddrMan::NewCount() const {
    LOCK(m_mutex);
    return static_cast<size_t>(nNew);
}

size_t CAddrMan::TriedCount() const {
    LOCK(m_mutex);
    return static_cast<size_t>(nTried);
}

size_t CAddrMan::PendingCollisions() const {
    LOCK(m_mutex);
    return m_tried_collisions.size();
}

const CAddrEntry* CAddrMan::LookupEntry(const CNetAddress& addr, int32_t* id) const {
    const auto it = mapIdByAddr.find(addr);
    if (it == mapIdByAddr.end()) return nullptr;
    if (id) *id = it->second;
    const auto info = mapInfo.find(it->second);
    assert(info != mapInfo.end());
    return &info->second;
}

CAddrEntry* CAddrMan::LookupEntry(const CNetAddress& addr, int32_t* id) {
    return const_cast<CAddrEntry*>(static_cast<const CAddrMan*>(this)->LookupEntry(addr, id));
}

CAddrEntry& CAddrMan::CreateEntry(const PeerAddressRecord& record, const CNetAddress& source,
                                  int32_t* id) {
    const int32_t new_id = nNextId++;
    CAddrEntry& entry = mapInfo.emplace(new_id, CAddrEntry(record, source)).first->second;
    mapIdByAddr[record] = new_id;
    entry.nRandomIndex = static_cast<int32_t>(vRandom.size());
    vRandom.push_back(new_id);
    if (id) *id = new_id;
    return entry;
}

void CAddrMan::SwapRandomSlots(size_t i, size_t j) {
    if (i == j) return;
    assert(i < vRandom.size() && j < vRandom.size());
    const int32_t id_i = vRandom[i];
    const int32_t id_j = vRandom[j];
    mapInfo.at(id_i).nRandomIndex = static_cast<int32_t>(j);
    mapInfo.at(id_j).nRandomIndex = static_cast<int32_t>(i);
    vRandom[i] = id_j;
    vRandom[j] = id_i;
}

void CAddrMan::DeleteEntry(int32_t id) {
    const auto it = mapInfo.find(id);
    assert(it != mapInfo.end());
    CAddrEntry& entry = it->second;
    assert(!entry.fInTried && entry.nRefCount == 0);
    SwapRandomSlots(static_cast<size_t>(entry.nRandomIndex), vRandom.size() - 1);
    vRandom.pop_back();
    mapIdByAddr.erase(entry);
    mapInfo.erase(it);
    --nNew;
}

void CAddrMan::ClearNewSlot(int bucket, int slot) {
    const int32_t id = vvNew[bucket][slot];
    if (id == -1) return;
    CAddrEntry& entry = mapInfo.at(id);
    assert(entry.nRefCount > 0);
    --entry.nRefCount;
    SetNewSlot(bucket, slot, -1);
    if (entry.nRefCount == 0) DeleteEntry(id);
}

void CAddrMan::MoveToTried(CAddrEntry& entry, int32_t id) {
    for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
        const int slot = entry.SlotInBucket(nBucketKey, true, b);
        if (vvNew[b][slot] == id) {
            SetNewSlot(b, slot, -1);
            --entry.nRefCount;
        }
    }
    --nNew;
    assert(entry.nRefCount == 0);

    const int bucket = entry.TriedBucketOf(nBucketKey, m_asmap_bits);
    const int slot = entry.SlotInBucket(nBucketKey, false, bucket);
    if (vvTried[bucket][slot] != -1) {
        // The occupant goes back to the new table, by its own source.
        const int32_t evicted_id = vvTried[bucket][slot];
        CAddrEntry& evicted = mapInfo.at(evicted_id);
        evicted.fInTried = false;
        SetTriedSlot(bucket, slot, -1);
        --nTried;
        const int new_bucket = evicted.NewBucketOf(nBucketKey, evicted.sourceAddr, m_asmap_bits);
        const int new_slot = evicted.SlotInBucket(nBucketKey, true, new_bucket);
        ClearNewSlot(new_bucket, new_slot);
        evicted.nRefCount = 1;
        SetNewSlot(new_bucket, new_slot, evicted_id);
        ++nNew;
    }
    SetTriedSlot(bucket, slot, id);
    ++nTried;
    entry.fInTried = true;
}

bool CAddrMan::AddAddress(const PeerAddressRecord& record, const CNetAddress& source,
                          int64_t penalty) {
    if (!record.IsRoutableAddress()) return false;
    int32_t id = -1;
    CAddrEntry* entry = LookupEntry(record, &id);
    if (static_cast<const CNetAddress&>(record) == source) penalty = 0;
    if (entry) {
        const int64_t now = Now();
        const int64_t seen = record.nLastSeen;
        const int64_t window = now - seen < 86400 ? 3600 : 86400;
        if (record.nLastSeen != 0 &&
            (entry->nLastSeen == 0 ||
             static_cast<int64_t>(entry->nLastSeen) < seen - window - penalty)) {
            entry->nLastSeen = static_cast<uint32_t>(std::max<int64_t>(0, seen - penalty));
        }
        entry->nServiceFlags |= record.nServiceFlags;
        if (record.nLastSeen == 0 ||
            (entry->nLastSeen != 0 && record.nLastSeen <= entry->nLastSeen)) {
            return false;
        }
        if (entry->fInTried || entry->nRefCount == NEW_BUCKETS_PER_ADDRESS) return false;
        if (entry->nRefCount > 0) {
            // Each further reference is twice as hard to get.
            if (m_rng.NextBelow(uint64_t{1} << entry->nRefCount) != 0) return false;
        }
    }
    // The slot, by the source that tells of the address now.
    const CAddrEntry probe = entry ? CAddrEntry() : CAddrEntry(record, source);
    const CAddrEntry& subject = entry ? *entry : probe;
    const int bucket = subject.NewBucketOf(nBucketKey, source, m_asmap_bits);
    const int slot = subject.SlotInBucket(nBucketKey, true, bucket);
    const int32_t occupant_id = vvNew[bucket][slot];
    if (entry && occupant_id == id) return false;
    bool take = occupant_id == -1;
    if (!take) {
        const CAddrEntry& occupant = mapInfo.at(occupant_id);
        const int32_t refs = entry ? entry->nRefCount : 0;
        take = occupant.IsUnusable(Now()) || (occupant.nRefCount > 1 && refs == 0);
    }
    const bool created = entry == nullptr;
    if (!entry) {
        // A new address without a place is not kept, though it counts as new.
        if (!take) return true;
        entry = &CreateEntry(record, source, &id);
        entry->nLastSeen = static_cast<uint32_t>(
            std::max<int64_t>(0, static_cast<int64_t>(entry->nLastSeen) - penalty));
        ++nNew;
    }
    if (take) {
        ClearNewSlot(bucket, slot);
        ++entry->nRefCount;
        SetNewSlot(bucket, slot, id);
    }
    return created;
}

bool CAddrMan::AddAddresses(const std::vector<PeerAddressRecord>& records,
                            const CNetAddress& source, int64_t time_penalty) {
    LOCK(m_mutex);
    int added = 0;
    for (const PeerAddressRecord& record : records) {
        if (AddAddress(record, source, time_penalty)) ++added;
    }
    if (added > 0) {
        LogPrint(LogCategory::ADDRMAN, "Added %i addresses from %s: %i tried, %i new\n", added,
                 source.Text(), nTried, nNew);
    }
    return added > 0;
}

void CAddrMan::MarkGood(const CService& service, bool test_before_evict, int64_t time) {
    LOCK(m_mutex);
    MarkGoodLocked(service, test_before_evict, time);
}

void CAddrMan::MarkGoodLocked(const CService& service, bool test_before_evict, int64_t time) {
    nLastGoodTime = time;
    int32_t id;
    CAddrEntry* entry = LookupEntry(service, &id);
    if (!entry || static_cast<const CService&>(*entry) != service) return;
    entry->nLastSuccessTime = time;
    entry->nLastAttemptTime = time;
    entry->nFailedAttempts = 0;
    if (entry->fInTried) return;

    const int start = static_cast<int>(m_rng.NextBelow(NEW_BUCKET_COUNT));
    bool found = false;
    for (int i = 0; i < NEW_BUCKET_COUNT && !found; ++i) {
        const int b = (start + i) % NEW_BUCKET_COUNT;
        found = vvNew[b][entry->SlotInBucket(nBucketKey, true, b)] == id;
    }
    if (!found) return;

    const int bucket = entry->TriedBucketOf(nBucketKey, m_asmap_bits);
    const int slot = entry->SlotInBucket(nBucketKey, false, bucket);
    if (test_before_evict && vvTried[bucket][slot] != -1) {
        const auto occupant = mapInfo.find(vvTried[bucket][slot]);
        LogPrint(LogCategory::ADDRMAN,
                 "Collision inserting element into tried table (%s), moving %s to "
                 "m_tried_collisions=%d\n",
                 occupant != mapInfo.end() ? occupant->second.ToText() : "", service.ToText(),
                 m_tried_collisions.size());
        if (m_tried_collisions.size() < MAX_TRIED_COLLISIONS) m_tried_collisions.insert(id);
        return;
    }
    LogPrint(LogCategory::ADDRMAN, "Moving %s to tried\n", service.ToText());
    MoveToTried(*entry, id);
}

void CAddrMan::RecordAttempt(const CService& service, bool count_failure, int64_t time) {
    LOCK(m_mutex);
    CAddrEntry* entry = LookupEntry(service);
    if (!entry || static_cast<const CService&>(*entry) != service) return;
    entry->nLastAttemptTime = time;
    if (count_failure && entry->nLastCountedAttemptTime < nLastGoodTime) {
        entry->nLastCountedAttemptTime = time;
        ++entry->nFailedAttempts;
    }
}

void CAddrMan::RecordConnected(const CService& service, int64_t time) {
    LOCK(m_mutex);
    CAddrEntry* entry = LookupEntry(service);
    if (!entry || static_cast<const CService&>(*entry) != service) return;
    if (time - static_cast<int64_t>(entry->nLastSeen) > ADDRMAN_RECONNECT_REFRESH) {
        entry->nLastSeen = static_cast<uint32_t>(time);
    }
}

void CAddrMan::SetEntryServices(const CService& service, uint64_t services) {
    LOCK(m_mutex);
    CAddrEntry* entry = LookupEntry(service);
    if (!entry || static_cast<const CService&>(*entry) != service) return;
    entry->nServiceFlags = services;
}

CAddrEntry CAddrMan::SelectAddress(bool new_only) const {
    LOCK(m_mutex);
    if (vRandom.empty() || (new_only && nNew == 0)) return CAddrEntry();
    const bool use_tried = !new_only && nTried > 0 && (nNew == 0 || m_rng.NextBits(1) == 0);
    const SlotList& used = use_tried ? m_tried_used : m_new_used;
    assert(used.Size() > 0);
    const int64_t now = Now();
    double factor = 1.0;
    while (true) {
        const CAddrEntry& entry = used.EntryAt(static_cast<size_t>(m_rng.NextBelow(used.Size())));
        const uint64_t r = m_rng.NextBits(30);
        if (entry.SelectionChance(now) * factor * (1 << 30) > static_cast<double>(r)) return entry;
        factor *= 1.2;
    }
}

std::vector<PeerAddressRecord> CAddrMan::CollectAddresses(size_t max_count, size_t max_percent) {
    LOCK(m_mutex);
    size_t n = vRandom.size();
    if (max_percent != 0) n = max_percent * n / 100;
    if (max_count != 0) n = std::min(n, max_count);
    const int64_t now = Now();
    std::vector<PeerAddressRecord> out;
    out.reserve(n);
    for (size_t i = 0; i < vRandom.size() && out.size() < n; ++i) {
        const size_t r = static_cast<size_t>(m_rng.NextBelow(vRandom.size() - i));
        if (r != 0) SwapRandomSlots(i, i + r);
        const CAddrEntry& entry = mapInfo.at(vRandom[i]);
        if (!entry.IsUnusable(now)) out.push_back(entry);
    }
    return out;
}

void CAddrMan::SettleTriedCollisions() {
    LOCK(m_mutex);
    for (auto it = m_tried_collisions.begin(); it != m_tried_collisions.end();) {
        const int32_t id = *it;
        bool drop = true;
        const auto found = mapInfo.find(id);
        if (found != mapInfo.end()) {
            CAddrEntry& entry = found->second;
            const int bucket = entry.TriedBucketOf(nBucketKey, m_asmap_bits);
            const int slot = entry.SlotInBucket(nBucketKey, false, bucket);
            const CService service = entry;
            if (!entry.IsValidAddress()) {
                // drop
            } else if (vvTried[bucket][slot] == -1) {
                MarkGoodLocked(service, false, Now());
            } else {
                const CAddrEntry& occupant = mapInfo.at(vvTried[bucket][slot]);
                const int64_t now = Now();
                if (now - occupant.nLastSuccessTime < TEST_WINDOW) {
                    // The occupant is fresh: it stays.
                } else if (now - occupant.nLastAttemptTime < TEST_WINDOW) {
                    if (now - occupant.nLastAttemptTime > 60) {
                        LogPrint(LogCategory::ADDRMAN, "Replacing %s with %s in tried table\n",
                                 occupant.ToText(), entry.ToText());
                        MarkGoodLocked(service, false, now);
                    } else {
                        drop = false;
                    }
                } else if (now - entry.nLastSuccessTime > REPLACEMENT_SECONDS) {
                    LogPrint(LogCategory::ADDRMAN,
                             "Unable to test; replacing %s with %s in tried table anyway\n",
                             occupant.ToText(), entry.ToText());
                    MarkGoodLocked(service, false, now);
                } else {
                    drop = false;
                }
            }
        }
        it = drop ? m_tried_collisions.erase(it) : std::next(it);
    }
}

CAddrEntry CAddrMan::PickCollisionToTest() {
    LOCK(m_mutex);
    if (m_tried_collisions.empty()) return CAddrEntry();
    auto it = m_tried_collisions.begin();
    if (m_tried_collisions.size() > 1) {
        std::advance(it, static_cast<long>(m_rng.NextBelow(m_tried_collisions.size())));
    }
    const int32_t id = *it;
    const auto found = mapInfo.find(id);
    if (found == mapInfo.end()) {
        m_tried_collisions.erase(it);
        return CAddrEntry();
    }
    const CAddrEntry& entry = found->second;
    const int bucket = entry.TriedBucketOf(nBucketKey, m_asmap_bits);
    const int slot = entry.SlotInBucket(nBucketKey, false, bucket);
    const int32_t occupant = vvTried[bucket][slot];
    if (occupant == -1) return CAddrEntry();
    return mapInfo.at(occupant);
}

std::optional<CAddrEntry> CAddrMan::Find(const CNetAddress& addr) const {
    LOCK(m_mutex);
    const CAddrEntry* entry = LookupEntry(addr);
    if (!entry) return std::nullopt;
    return *entry;
}

std::optional<AddressPosition> CAddrMan::PositionOf(const CNetAddress& addr) const {
    LOCK(m_mutex);
    int32_t id;
    const CAddrEntry* entry = LookupEntry(addr, &id);
    if (!entry) return std::nullopt;
    AddressPosition pos;
    pos.tried = entry->fInTried;
    if (entry->fInTried) {
        const int bucket = entry->TriedBucketOf(nBucketKey, m_asmap_bits);
        pos.slots.emplace_back(bucket, entry->SlotInBucket(nBucketKey, false, bucket));
        return pos;
    }
    for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
        const int slot = entry->SlotInBucket(nBucketKey, true, b);
        if (vvNew[b][slot] == id) pos.slots.emplace_back(b, slot);
    }
    return pos;
}

int CAddrMan::CheckConsistency() const {
    LOCK(m_mutex);
    if (vRandom.size() != mapInfo.size() || mapIdByAddr.size() != mapInfo.size()) return -1;
    std::set<int32_t> tried_ids, new_ids;
    int32_t tried = 0, fresh = 0;
    for (const auto& [id, entry] : mapInfo) {
        if (entry.nRandomIndex < 0 || static_cast<size_t>(entry.nRandomIndex) >= vRandom.size() ||
            vRandom[entry.nRandomIndex] != id) {
            return -2;
        }
        const auto by_addr = mapIdByAddr.find(entry);
        if (by_addr == mapIdByAddr.end() || by_addr->second != id) return -3;
        if (id >= nNextId) return -4;
        if (entry.fInTried) {
            if (entry.nRefCount != 0) return -5;
            ++tried;
        } else {
            if (entry.nRefCount < 1 || entry.nRefCount > NEW_BUCKETS_PER_ADDRESS) return -6;
            ++fresh;
        }
    }
    if (tried != nTried || fresh != nNew) return -7;
    std::map<int32_t, int> refs;
    size_t new_used = 0, tried_used = 0;
    for (int b = 0; b < TRIED_BUCKET_COUNT; ++b) {
        for (int s = 0; s < BUCKET_SIZE; ++s) {
            const int32_t id = vvTried[b][s];
            const bool listed = m_tried_used.Contains(static_cast<uint32_t>(b * BUCKET_SIZE + s));
            if (listed != (id != -1)) return -8;
            if (id == -1) continue;
            ++tried_used;
            const auto it = mapInfo.find(id);
            if (it == mapInfo.end() || !it->second.fInTried) return -9;
            if (m_tried_used.EntryOf(static_cast<uint32_t>(b * BUCKET_SIZE + s)) != &it->second) {
                return -19;
            }
            const int bucket = it->second.TriedBucketOf(nBucketKey, m_asmap_bits);
            if (bucket != b || it->second.SlotInBucket(nBucketKey, false, b) != s) return -10;
            if (!tried_ids.insert(id).second) return -11;
        }
    }
    for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
        for (int s = 0; s < BUCKET_SIZE; ++s) {
            const int32_t id = vvNew[b][s];
            const bool listed = m_new_used.Contains(static_cast<uint32_t>(b * BUCKET_SIZE + s));
            if (listed != (id != -1)) return -12;
            if (id == -1) continue;
            ++new_used;
            const auto it = mapInfo.find(id);
            if (it == mapInfo.end() || it->second.fInTried) return -13;
            if (m_new_used.EntryOf(static_cast<uint32_t>(b * BUCKET_SIZE + s)) != &it->second) {
                return -20;
            }
            if (it->second.SlotInBucket(nBucketKey, true, b) != s) return -14;
            ++refs[id];
        }
    }
    if (tried_used != m_tried_used.Size() || new_used != m_new_used.Size()) return -15;
    if (tried_ids.size() != static_cast<size_t>(nTried)) return -16;
    for (const auto& [id, entry] : mapInfo) {
        if (!entry.fInTried && refs[id] != entry.nRefCount) return -17;
    }
    if (m_tried_collisions.size() > static_cast<size_t>(MAX_TRIED_COLLISIONS)) return -18;
    return 0;
}

// ---------------------------------------------------------------------------
// AS map files

uint256 AsmapVersion(const std::vector<bool>& asmap) {
    if (asmap.empty()) return uint256();
    return HashOfSerialized(asmap, SERIALIZE_TYPE_HASHING, 0);
}

std::vector<bool> LoadAsmapFile(const fs::path& path) {
    CAutoFile file(fsbridge::OpenFile(path, "rb"), SERIALIZE_TYPE_DISK, 0);
    if (file.IsNull()) {
        LogPrintf("Failed to open asmap file from disk\n");
        return {};
    }
    std::fseek(file.Get(), 0, SEEK_END);
    const long end = std::ftell(file.Get());
    // Beyond a signed 32-bit length the file reads as no bytes.
    const int32_t length = end < 0 || end > 0x7FFFFFFF ? 0 : static_cast<int32_t>(end);
    LogPrintf("Opened asmap file %s (%d bytes) from disk\n", path, length);
    std::fseek(file.Get(), 0, SEEK_SET);
    std::vector<bool> bits;
    bits.reserve(static_cast<size_t>(length) * 8);
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t byte = ReadU8(file);
        for (int bit = 0; bit < 8; ++bit) bits.push_back(((byte >> bit) & 1) != 0);
    }
    if (!ValidateAsmapForAddresses(bits)) {
        LogPrintf("Sanity check of asmap file %s failed\n", path);
        return {};
    }
    return bits;
}

bool LoadAsmapOption(const ArgsManager& args, std::vector<bool>& asmap, bilingual_str& error) {
    asmap.clear();
    // "-noasmap" asks for no map, not for a file named "0".
    if (!args.IsOptionSet("-asmap") || args.IsOptionNegated("-asmap")) {
        LogPrintf("Using /16 prefix for IP bucketing\n");
        return true;
    }
    std::string name = args.GetStringArg("-asmap", "");
    if (name.empty()) name = DEFAULT_ASMAP_FILENAME;
    fs::path path = fs::PathFromString(name);
    if (!path.is_absolute()) path = GetDataDirectory() / path;
    if (!fs::exists(path)) {
        error = TranslateAndFormat("Could not find asmap file %s", path);
        return false;
    }
    asmap = LoadAsmapFile(path);
    if (asmap.empty()) {
        error = TranslateAndFormat("Could not parse asmap file %s", path);
        return false;
    }
    LogPrintf("Using asmap version %s for IP bucketing\n", AsmapVersion(asmap).ToHex());
    return true;
}
