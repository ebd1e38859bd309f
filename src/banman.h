// The node's two lists of unwanted peers.
//
// Bans are set by the user on a subnet or a single address for a time; they
// live in an ordered map with an end time per subnet and are saved to
// "banlist.dat" after every change, every 15 minutes and at shutdown. A ban
// is only ever extended by banning again, never shortened. A ban is over
// from the second equal to its end time; the sweep keeps it listed one
// second longer.
//
// Discouragement is set by the peer manager for misbehaving peers; it is a
// rolling filter of 50,000 address keys (no port, no end time, no file) that
// fades as newer addresses push older ones out.
//
// "banlist.dat" holds a CompactSize count and 54-byte entries: the subnet's
// network in the 16-byte legacy form, its mask (12 zero bytes and 4 mask
// bytes for IPv4), a valid byte, then version (int32), creation and end
// times (int64) and a reason byte (2). Tor version 3, I2P and CJDNS subnets
// have no legacy form: written as zero bytes they would read back as an IPv6
// subnet holding every IPv6 address, so such bans are kept in memory only;
// an entry whose network address reads back invalid is dropped on load.
//
// Errors: a missing, foreign or damaged file is logged ("Invalid or missing
// banlist.dat; recreating") and replaced by the current list; a failed write
// keeps the list marked as changed for the next save. No ban operation
// reports an error to its caller.
//
// Thread safety: every operation may be called from any thread. The ban lock
// is recursive and a leaf; notifications and file writes happen outside it.
// Saves run one at a time.
#ifndef TARNVALE_BANMAN_H
#define TARNVALE_BANMAN_H

#include <bloom.h>
#include <fs.h>
#include <logging.h>
#include <netaddress.h>
#include <serialize.h>
#include <sync.h>

#include <cstdint>
#include <map>
#include <string>

// What the ban manager tells the user interface; node start-up connects it
// to the signal hub.
class BanManNotifications {
public:
    virtual ~BanManNotifications() = default;
    // The ban list changed (the GUI refreshes its table).
    virtual void BannedListChanged() = 0;
    // A start-up message for the splash screen.
    virtual void InitMessage(const std::string& message) = 0;
};

class BanEntry {
public:
    static constexpr int32_t CURRENT_VERSION = 1;
    // Written as the reason byte; ignored when read.
    static constexpr uint8_t BAN_REASON_MANUAL = 2;

    BanEntry() = default;
    BanEntry(int64_t created, int64_t banned_until)
        : m_created(created), m_banned_until(banned_until) {}

    int32_t m_version{CURRENT_VERSION};
    int64_t m_created{0};
    int64_t m_banned_until{0};

    friend bool operator==(const BanEntry& a, const BanEntry& b) {
        return a.m_version == b.m_version && a.m_created == b.m_created &&
               a.m_banned_until == b.m_banned_until;
    }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, m_version, m_created, m_banned_until);
        PutU8(s, BAN_REASON_MANUAL);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, m_version, m_created, m_banned_until);
        (void)ReadU8(s);
    }
};

using banmap_t = std::map<CNetSubnet, BanEntry>;

// "banlist.dat" at a fixed path.
class BanListFile {
public:
    explicit BanListFile(fs::path path) : m_path(std::move(path)) {}
    const fs::path& Path() const { return m_path; }
    // Writes the bans that have a legacy form. stored, when given, receives
    // how many were written.
    bool Write(const banmap_t& bans, size_t* stored = nullptr) const;
    // Reads the bans, without entries that are no valid subnet (each logged
    // with its reason); dropped, when given, receives how many those were.
    bool Read(banmap_t& bans, size_t* dropped = nullptr) const;

private:
    fs::path m_path;
};

class BanMan {
public:
    static constexpr int64_t DEFAULT_MISBEHAVING_BANTIME = 86400;
    static constexpr unsigned int DISCOURAGED_FILTER_SIZE = 50000;

    // Loads the ban file (or recreates it). notifications may be null.
    BanMan(fs::path ban_file, BanManNotifications* notifications, int64_t default_ban_time);
    // Saves the list once more.
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    // duration in seconds from now, or with absolute an end time in seconds
    // since 1970; 0 or less means the default ban time from now.
    void BanSubnet(const CNetSubnet& subnet, int64_t duration, bool absolute = false)
        REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    void BanAddress(const CNetAddress& addr, int64_t duration, bool absolute = false)
        REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    // Returns: whether exactly this subnet was banned.
    bool LiftSubnetBan(const CNetSubnet& subnet) REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    bool LiftAddressBan(const CNetAddress& addr) REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    void RemoveAllBans() REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    // An unexpired ban's subnet contains the address.
    bool IsAddressBanned(const CNetAddress& addr);
    // Exactly this subnet has an unexpired ban.
    bool IsSubnetBanned(const CNetSubnet& subnet);
    void DiscourageAddress(const CNetAddress& addr);
    bool IsAddressDiscouraged(const CNetAddress& addr);
    // Sweeps, then replaces out with the bans.
    void CopyBanList(banmap_t& out) EXCLUDES(m_cs_banned);
    // Writes the file when the list changed since the last write.
    void SaveBanList() REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    // Removes expired and invalid bans.
    void SweepBanned() EXCLUDES(m_cs_banned);

private:
    // The constructor's: loads the file, or recreates it.
    void LoadBanList() REQUIRES(!m_save_mutex) EXCLUDES(m_cs_banned);
    void SetDirty(bool dirty);
    bool IsDirty();
    void ReplaceBanList(const banmap_t& bans);
    // Never under the ban lock: the listener may call back in.
    void NotifyChanged() EXCLUDES(m_cs_banned);

    // Held while a ban's removal or the list's size is logged.
    RecursiveMutex m_cs_banned ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    banmap_t m_banned GUARDED_BY(m_cs_banned);
    bool m_is_dirty GUARDED_BY(m_cs_banned){false};
    BanManNotifications* const m_client_interface;
    // The file on disk, read or written by one thread at a time.
    const BanListFile m_ban_db GUARDED_BY(m_save_mutex);
    const int64_t m_default_ban_time;
    RollingBloomSet m_discouraged GUARDED_BY(m_cs_banned){DISCOURAGED_FILTER_SIZE, 0.000001};
    // One save at a time, so an older list is never written after a newer;
    // taken before the ban lock.
    Mutex m_save_mutex ACQUIRED_BEFORE(m_cs_banned);
};

#endif  // TARNVALE_BANMAN_H
