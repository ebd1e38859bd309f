// The address manager: every peer address the node has heard of, in two
// fixed tables of buckets, and the record in which addresses are gossiped
// and stored.
//
// Tables: the new table (1024 buckets of 64 slots) holds addresses only
// heard of, each in 1 to 8 slots; the tried table (256 x 64) holds addresses
// a connection once succeeded to, each in exactly one slot. Positions come
// from keyed double SHA-256 hashes of the address's group (through the AS
// map when one is loaded) and of the group of the peer that told us, so one
// source group reaches at most 64 new buckets and one group at most 8 tried
// buckets. Within new bucket b an address can only sit in one slot, so it
// holds at most one slot per bucket.
//
// Selection picks a uniformly random occupied slot of the chosen table and
// accepts its entry with the entry's selection chance, raising the
// acceptance factor by 1.2 after each refusal. Occupied slots are kept in a
// list, so a pick costs the same on a sparse table as on a full one.
//
// The "peers.dat" payload (WriteToStream / ReadFromStream) is format 3:
// format and compatibility bytes, the bucket key, the new and tried counts,
// the bucket count 1024 ^ 0x40000000, the new entries, the tried entries,
// the new buckets' lists of entry indexes, and the AS map version. Records
// and sources are in the BIP 155 form. An older format, a different bucket
// count or a different AS map re-places the new entries by their sources.
//
// Errors: the operations raise none; an operation on an unknown address or
// on a known one with another port changes nothing. ReadFromStream throws
// StreamFailure for any malformed payload (including a negative count and
// an address stored twice) and then leaves the manager empty. A broken
// invariant is a programming fault (assertion); CheckConsistency reports
// which.
//
// Thread safety: every public operation holds the manager's recursive lock
// for its whole run, log lines included; it is a leaf lock. The AS map is
// set once (SetAsmap) before other threads use the manager.
#ifndef TARNVALE_ADDRMAN_H
#define TARNVALE_ADDRMAN_H

#include <fs.h>
#include <logging.h>
#include <netaddress.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class ArgsManager;

// The time of a record that carries none.
static constexpr uint32_t DEFAULT_ADDRESS_TIME = 100000000;

// An address as gossiped and stored: a service, the time it was last heard
// of and its service bits. Stream forms, by the stream:
//   disk     record version (int32: the writer's stream version), time,
//            services (CompactSize when the record version has
//            SERIALIZE_ADDRV2, else 8 bytes), address, port
//   version 209 (the "version" message): services (8 bytes), address, port
//   hashing  services, address, port
//   other    time, services, address, port
// The address form follows the stream's own version; the port is big-endian.
class PeerAddressRecord : public CService {
public:
    PeerAddressRecord() = default;
    PeerAddressRecord(const CService& service, uint64_t services,
                      uint32_t last_seen = DEFAULT_ADDRESS_TIME)
        : CService(service), nLastSeen(last_seen), nServiceFlags(services) {}

    uint32_t nLastSeen{DEFAULT_ADDRESS_TIME};
    uint64_t nServiceFlags{SERVICE_NONE};

    friend bool operator==(const PeerAddressRecord& a, const PeerAddressRecord& b) {
        return static_cast<const CService&>(a) == static_cast<const CService&>(b) &&
               a.nLastSeen == b.nLastSeen && a.nServiceFlags == b.nServiceFlags;
    }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        int version = s.GetVersion();
        if (s.GetType() & SERIALIZE_TYPE_DISK) {
            PutLE(s, static_cast<int32_t>(version));
            PutLE(s, nLastSeen);
        } else if (version != INIT_PROTO_VERSION && !(s.GetType() & SERIALIZE_TYPE_HASHING)) {
            PutLE(s, nLastSeen);
        }
        if (version & SERIALIZE_ADDRV2) {
            PutCompactSize(s, nServiceFlags);
        } else {
            PutLE(s, nServiceFlags);
        }
        CService::WriteToStream(s);
    }

    // Stream failures pass through.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        nLastSeen = DEFAULT_ADDRESS_TIME;
        int version = s.GetVersion();
        if (s.GetType() & SERIALIZE_TYPE_DISK) {
            version = ReadLE<int32_t>(s);
            nLastSeen = ReadLE<uint32_t>(s);
        } else if (version != INIT_PROTO_VERSION && !(s.GetType() & SERIALIZE_TYPE_HASHING)) {
            nLastSeen = ReadLE<uint32_t>(s);
        }
        if (version & SERIALIZE_ADDRV2) {
            nServiceFlags = ReadCompactSize(s, false);
        } else {
            nServiceFlags = ReadLE<uint64_t>(s);
        }
        CService::ReadFromStream(s);
    }
};

// One known address with what the manager keeps about it.
class CAddrEntry : public PeerAddressRecord {
public:
    CAddrEntry() = default;
    CAddrEntry(const PeerAddressRecord& record, const CNetAddress& source)
        : PeerAddressRecord(record), sourceAddr(source) {}

    int64_t nLastAttemptTime{0};
    int64_t nLastCountedAttemptTime{0};
    CNetAddress sourceAddr;
    int64_t nLastSuccessTime{0};
    int32_t nFailedAttempts{0};
    int32_t nRefCount{0};
    bool fInTried{false};
    int32_t nRandomIndex{-1};

    // Never usable again soon: too far in the future, too old, or failed too
    // often; but never within a minute of an attempt.
    bool IsUnusable(int64_t now) const;
    // 0.66 per counted failure (at most 8), and 1/100 within 10 minutes of
    // an attempt.
    double SelectionChance(int64_t now) const;
    int SlotInBucket(const uint256& key, bool is_new, int bucket) const;
    int TriedBucketOf(const uint256& key, const std::vector<bool>& asmap) const;
    int NewBucketOf(const uint256& key, const CNetAddress& source,
                    const std::vector<bool>& asmap) const;

    // The record with the manager's stored fields: the "peers.dat" entry.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PeerAddressRecord::WriteToStream(s);
        WriteFields(s, sourceAddr, nLastSuccessTime, nFailedAttempts);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        PeerAddressRecord::ReadFromStream(s);
        ReadFields(s, sourceAddr, nLastSuccessTime, nFailedAttempts);
    }
};

// Where an address sits, for diagnosis and tests.
struct AddressPosition {
    bool tried{false};
    // (bucket, slot) of every slot holding the entry.
    std::vector<std::pair<int, int>> slots;
};

class CAddrMan {
public:
    static constexpr int NEW_BUCKET_COUNT = 1024;
    static constexpr int TRIED_BUCKET_COUNT = 256;
    static constexpr int BUCKET_SIZE = 64;
    static constexpr int NEW_BUCKETS_PER_SOURCE_GROUP = 64;
    static constexpr int TRIED_BUCKETS_PER_GROUP = 8;
    static constexpr int NEW_BUCKETS_PER_ADDRESS = 8;
    static constexpr int MAX_TRIED_COLLISIONS = 10;
    static constexpr int64_t TEST_WINDOW = 14400;
    static constexpr int64_t REPLACEMENT_SECONDS = 2400;

    // The time source for operations that take no time of their own (adding,
    // selecting, collecting, settling collisions): the node passes the
    // adjusted network time; by default the mockable clock.
    using Clock = std::function<int64_t()>;

    // Empty tables with a fresh random key. A deterministic manager draws
    // its key and choices from a fixed-seed generator.
    explicit CAddrMan(bool deterministic = false, Clock clock = {});
    CAddrMan(const CAddrMan&) = delete;
    CAddrMan& operator=(const CAddrMan&) = delete;

    // Sets the AS map (a checked program, or empty) before the file loads.
    void SetAsmap(std::vector<bool> asmap);
    const std::vector<bool>& Asmap() const { return m_asmap_bits; }

    size_t EntryCount() const;
    // Adds each record heard of from source, nLastSeen lowered by
    // time_penalty seconds unless it is the source's own address.
    // Returns: whether at least one record became a new entry.
    bool AddAddresses(const std::vector<PeerAddressRecord>& records, const CNetAddress& source,
                      int64_t time_penalty = 0);
    // A connection to the service succeeded: move it to the tried table,
    // or with test_before_evict and an occupied slot, queue it as a
    // collision (at most 10).
    void MarkGood(const CService& service, bool test_before_evict, int64_t time);
    // A connection was attempted; a failure is counted once between two
    // MarkGood calls.
    void RecordAttempt(const CService& service, bool count_failure, int64_t time);
    // A counted connection ended: refresh nLastSeen when 20 minutes old.
    void RecordConnected(const CService& service, int64_t time);
    // Replaces the entry's service bits.
    void SetEntryServices(const CService& service, uint64_t services);
    // An entry to connect to, or the default entry (invalid address).
    CAddrEntry SelectAddress(bool new_only = false) const;
    // Up to max_count (0: no cap) and max_percent (0: none) of all entries,
    // random, without unusable ones.
    std::vector<PeerAddressRecord> CollectAddresses(size_t max_count, size_t max_percent);
    // Decides pending tried collisions.
    void SettleTriedCollisions();
    // The tried entry a pending collision would displace, or the default.
    CAddrEntry PickCollisionToTest();
    // Empties the manager and draws a new key (the AS map stays).
    void ResetTables();

    // Diagnosis: the entry of the address and where it sits, if known.
    std::optional<CAddrEntry> Find(const CNetAddress& addr) const;
    std::optional<AddressPosition> PositionOf(const CNetAddress& addr) const;
    // A copy: ResetTables draws a new key.
    uint256 BucketKey() const;
    size_t NewCount() const;
    size_t TriedCount() const;
    size_t PendingCollisions() const;
    // 0 when every invariant holds, else a negative code naming the first
    // one broken.
    int CheckConsistency() const;

    // The "peers.dat" payload.
    template <typename Stream>
    void WriteToStream(Stream& s) const;
    template <typename Stream>
    void ReadFromStream(Stream& s);

private:
    const CAddrEntry* LookupEntry(const CNetAddress& addr, int32_t* id = nullptr) const
        REQUIRES(m_mutex);
    CAddrEntry* LookupEntry(const CNetAddress& addr, int32_t* id = nullptr) REQUIRES(m_mutex);
    CAddrEntry& CreateEntry(const PeerAddressRecord& record, const CNetAddress& source, int32_t* id)
        REQUIRES(m_mutex);
    void SwapRandomSlots(size_t i, size_t j) REQUIRES(m_mutex);
    void DeleteEntry(int32_t id) REQUIRES(m_mutex);
    void ClearNewSlot(int bucket, int slot) REQUIRES(m_mutex);
    void MoveToTried(CAddrEntry& entry, int32_t id) REQUIRES(m_mutex);
    bool AddAddress(const PeerAddressRecord& record, const CNetAddress& source, int64_t penalty)
        REQUIRES(m_mutex);
    void MarkGoodLocked(const CService& service, bool test_before_evict, int64_t time)
        REQUIRES(m_mutex);
    int64_t Now() const;

    // Slot writes keep the occupied-slot lists in step.
    void SetNewSlot(int bucket, int slot, int32_t id) REQUIRES(m_mutex);
    void SetTriedSlot(int bucket, int slot, int32_t id) REQUIRES(m_mutex);

    // The occupied slots (positions bucket * 64 + slot) with their entries,
    // pickable at random: a pick touches the list and the entry only.
    class SlotList {
    public:
        explicit SlotList(size_t capacity) : m_index(capacity, -1) {}
        // Adds the position, or points it at another entry.
        void Set(uint32_t pos, const CAddrEntry* entry);
        void Erase(uint32_t pos);
        void Clear();
        size_t Size() const { return m_positions.size(); }
        const CAddrEntry& EntryAt(size_t i) const { return *m_entries[i]; }
        bool Contains(uint32_t pos) const { return m_index[pos] >= 0; }
        const CAddrEntry* EntryOf(uint32_t pos) const {
            return m_index[pos] < 0 ? nullptr : m_entries[m_index[pos]];
        }

    private:
        std::vector<uint32_t> m_positions;
        std::vector<const CAddrEntry*> m_entries;
        std::vector<int32_t> m_index;
    };

    // Held while a re-bucketing on load is logged.
    mutable RecursiveMutex m_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    int32_t nNextId GUARDED_BY(m_mutex){0};
    // Hash maps: a lookup costs the same in a full table as in an empty one.
    // The file is written in ascending id order all the same.
    std::unordered_map<int32_t, CAddrEntry> mapInfo GUARDED_BY(m_mutex);
    std::unordered_map<CNetAddress, int32_t, CNetAddressHasher> mapIdByAddr GUARDED_BY(m_mutex);
    std::vector<int32_t> vRandom GUARDED_BY(m_mutex);
    int32_t nTried GUARDED_BY(m_mutex){0};
    std::array<std::array<int32_t, BUCKET_SIZE>, TRIED_BUCKET_COUNT> vvTried GUARDED_BY(m_mutex);
    int32_t nNew GUARDED_BY(m_mutex){0};
    std::array<std::array<int32_t, BUCKET_SIZE>, NEW_BUCKET_COUNT> vvNew GUARDED_BY(m_mutex);
    SlotList m_new_used GUARDED_BY(m_mutex){NEW_BUCKET_COUNT * BUCKET_SIZE};
    SlotList m_tried_used GUARDED_BY(m_mutex){TRIED_BUCKET_COUNT * BUCKET_SIZE};
    int64_t nLastGoodTime GUARDED_BY(m_mutex){1};
    std::set<int32_t> m_tried_collisions GUARDED_BY(m_mutex);
    uint256 nBucketKey GUARDED_BY(m_mutex);
    mutable FastRng m_rng GUARDED_BY(m_mutex);
    // Set at start-up before the manager is shared, then only read.
    std::vector<bool> m_asmap_bits;
    Clock m_clock;
};

// The version of an AS map: its bits' double SHA-256 (count and one byte per
// bit); zero for none.
uint256 AsmapVersion(const std::vector<bool>& asmap);

// Reads an AS map file (each byte's bits least significant first) and checks
// it for address lookups. Returns: the program, or empty on any failure
// (logged).
// Throws: StreamFailure when the file is shorter than it said.
std::vector<bool> LoadAsmapFile(const fs::path& path);

// The file "-asmap" names when it is given without a value.
inline constexpr const char* DEFAULT_ASMAP_FILENAME = "ip_asn.map";

// What start-up does with "-asmap": without it (or with "-noasmap")
// nothing ("Using /16 prefix for IP bucketing"); with it the file given (empty: "ip_asn.map"),
// relative to the network's data directory, loaded and checked. Returns: false with "Could not find
// asmap file %s" or "Could not parse asmap file %s" in error; true with the program (empty without
// "-asmap").
bool LoadAsmapOption(const ArgsManager& args, std::vector<bool>& asmap, bilingual_str& error);

// ---------------------------------------------------------------------------

static constexpr uint8_t ADDRMAN_FORMAT = 3;
// 32 plus the lowest format a reader must understand.
static constexpr uint8_t ADDRMAN_INCOMPATIBILITY_BASE = 32;
static constexpr uint8_t ADDRMAN_LOWEST_COMPATIBLE = 3;
static constexpr int32_t ADDRMAN_BUCKET_COUNT_FLAG = 1 << 30;

template <typename Stream>
void CAddrMan::WriteToStream(Stream& s_) const {
    LOCK(m_mutex);
    VersionOverrideStream<Stream> s(s_, s_.GetType(), s_.GetVersion() | SERIALIZE_ADDRV2);
    PutU8(s, ADDRMAN_FORMAT);
    PutU8(s, ADDRMAN_INCOMPATIBILITY_BASE + ADDRMAN_LOWEST_COMPATIBLE);
    Serialize(s, nBucketKey);
    PutLE(s, nNew);
    PutLE(s, nTried);
    PutLE(s, static_cast<int32_t>(NEW_BUCKET_COUNT ^ ADDRMAN_BUCKET_COUNT_FLAG));
    std::vector<int32_t> ids;
    ids.reserve(mapInfo.size());
    for (const auto& [id, entry] : mapInfo) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::unordered_map<int32_t, int32_t> index_of;
    index_of.reserve(ids.size());
    int32_t written = 0;
    for (const int32_t id : ids) {
        const CAddrEntry& entry = mapInfo.at(id);
        index_of[id] = written;
        if (entry.nRefCount > 0) {
            assert(written < nNew);
            Serialize(s, entry);
            ++written;
        }
    }
    int32_t tried = 0;
    for (const int32_t id : ids) {
        const CAddrEntry& entry = mapInfo.at(id);
        if (entry.fInTried) {
            assert(tried < nTried);
            Serialize(s, entry);
            ++tried;
        }
    }
    for (int b = 0; b < NEW_BUCKET_COUNT; ++b) {
        int32_t used = 0;
        for (int i = 0; i < BUCKET_SIZE; ++i) used += vvNew[b][i] != -1;
        PutLE(s, used);
        for (int i = 0; i < BUCKET_SIZE; ++i) {
            if (vvNew[b][i] != -1) PutLE(s, index_of.at(vvNew[b][i]));
        }
    }
    Serialize(s, AsmapVersion(m_asmap_bits));
}

template <typename Stream>
void CAddrMan::ReadFromStream(Stream& s_) {
    LOCK(m_mutex);
    ResetTables();
    try {
        const uint8_t format = ReadU8(s_);
        const int version = s_.GetVersion() | (format >= 3 ? SERIALIZE_ADDRV2 : 0);
        VersionOverrideStream<Stream> s(s_, s_.GetType(), version);
        const uint8_t lowest = static_cast<uint8_t>(ReadU8(s) - ADDRMAN_INCOMPATIBILITY_BASE);
        if (lowest > ADDRMAN_FORMAT) {
            throw StreamFailure(StringFormat(
                "Unsupported format of addrman database: %u. It is compatible with formats >=%u, "
                "but the maximum supported by this version of %s is %u.",
                format, lowest, "Tarnvale Core", ADDRMAN_FORMAT));
        }
        Deserialize(s, nBucketKey);
        nNew = ReadLE<int32_t>(s);
        nTried = ReadLE<int32_t>(s);
        int32_t bucket_count = ReadLE<int32_t>(s);
        if (format >= 1) bucket_count ^= ADDRMAN_BUCKET_COUNT_FLAG;
        if (nNew > NEW_BUCKET_COUNT * BUCKET_SIZE) {
            throw StreamFailure("Corrupt CAddrMan serialization, nNew exceeds limit.");
        }
        if (nTried > TRIED_BUCKET_COUNT * BUCKET_SIZE) {
            throw StreamFailure("Corrupt CAddrMan serialization, nTried exceeds limit.");
        }
        // The counts are read into signed fields: a negative one is as
        // corrupt as an oversized one.
        if (nNew < 0) throw StreamFailure("Corrupt CAddrMan serialization, nNew negative.");
        if (nTried < 0) throw StreamFailure("Corrupt CAddrMan serialization, nTried negative.");
        auto insert = [&](CAddrEntry& entry, int32_t id) REQUIRES(m_mutex) {
            // One entry per address is what the id-by-address map can hold.
            if (!mapIdByAddr.emplace(entry, id).second) {
                throw StreamFailure("Corrupt CAddrMan serialization, duplicate address " +
                                    entry.ToText() + ".");
            }
            entry.nRandomIndex = static_cast<int32_t>(vRandom.size());
            vRandom.push_back(id);
            mapInfo.emplace(id, entry);
        };
        for (int32_t n = 0; n < nNew; ++n) {
            CAddrEntry entry;
            Deserialize(s, entry);
            insert(entry, n);
        }
        nNextId = nNew;
        int32_t lost = 0;
        for (int32_t n = 0; n < nTried; ++n) {
            CAddrEntry entry;
            Deserialize(s, entry);
            const int bucket = entry.TriedBucketOf(nBucketKey, m_asmap_bits);
            const int slot = entry.SlotInBucket(nBucketKey, false, bucket);
            if (vvTried[bucket][slot] != -1) {
                ++lost;
                continue;
            }
            entry.fInTried = true;
            const int32_t id = nNextId++;
            insert(entry, id);
            SetTriedSlot(bucket, slot, id);
        }
        nTried -= lost;
        std::map<int32_t, int> noted_bucket;
        for (int32_t b = 0; b < bucket_count; ++b) {
            const int32_t count = ReadLE<int32_t>(s);
            for (int32_t i = 0; i < count; ++i) {
                const int32_t index = ReadLE<int32_t>(s);
                if (index >= 0 && index < nNew) noted_bucket[index] = b;
            }
        }
        uint256 stored_version;
        if (format >= 2) Deserialize(s, stored_version);
        const bool same_bucketing = format >= 2 && bucket_count == NEW_BUCKET_COUNT &&
                                    stored_version == AsmapVersion(m_asmap_bits);
        for (int32_t n = 0; n < nNew; ++n) {
            CAddrEntry& entry = mapInfo.at(n);
            const auto noted = noted_bucket.find(n);
            const int bucket = noted == noted_bucket.end() ? 0 : noted->second;
            const int slot = entry.SlotInBucket(nBucketKey, true, bucket);
            if (same_bucketing && vvNew[bucket][slot] == -1) {
                SetNewSlot(bucket, slot, n);
                entry.nRefCount = 1;
                continue;
            }
            LogPrint(LogCategory::ADDRMAN,
                     "Bucketing method was updated, re-bucketing addrman entries from disk\n");
            const int new_bucket = entry.NewBucketOf(nBucketKey, entry.sourceAddr, m_asmap_bits);
            const int new_slot = entry.SlotInBucket(nBucketKey, true, new_bucket);
            if (vvNew[new_bucket][new_slot] == -1) {
                SetNewSlot(new_bucket, new_slot, n);
                entry.nRefCount = 1;
            }
        }
        int32_t dropped = 0;
        for (int32_t id = 0; id < nNextId; ++id) {
            const auto it = mapInfo.find(id);
            if (it != mapInfo.end() && !it->second.fInTried && it->second.nRefCount == 0) {
                DeleteEntry(id);
                ++dropped;
            }
        }
        if (dropped + lost > 0) {
            LogPrint(LogCategory::ADDRMAN,
                     "addrman lost %i new and %i tried addresses due to collisions\n", dropped,
                     lost);
        }
    } catch (...) {
        // Nothing half-read may stay behind.
        ResetTables();
        throw;
    }
}

#endif  // TARNVALE_ADDRMAN_H
