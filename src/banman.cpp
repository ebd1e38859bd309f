/*
 * Bans live in a map that is changed under the ban lock and mirrored to disk. Banning and lifting
 * edit the map and set the changed flag in one locked step, then notify and save after releasing
 * the lock. A save takes the save mutex first, sweeps, copies the map under the ban lock and
 * writes that copy unlocked, so look-ups need not wait for the disk. Discouraged addresses share
 * the ban lock but take no part in saving.
 */
#include <banman.h>
#include <logging.h>
#include <peerfiles.h>
#include <util/time.h>
#include <util/translation.h>

bool BanListFile::Write(const banmap_t& bans, size_t* stored) const {
    banmap_t storable;
    for (const auto& [subnet, entry] : bans) {
        if (subnet.Network().FitsAddrV1()) storable.emplace(subnet, entry);
    }
    // Set before the write, so the caller gets the count even when this returns false.
    if (stored) *stored = storable.size();
    return SerializeFileDB("banlist", m_path, storable);
}

bool BanListFile::Read(banmap_t& bans, size_t* dropped) const {
    bans.clear();
    if (!DeserializeFileDB(m_path, bans)) return false;
    size_t removed = 0;
    for (auto it = bans.begin(); it != bans.end();) {
        // The test "setban" makes: a ban it took (a documentation or
        // all-zero network among them) comes back after a restart.
        if (it->first.IsValidSubnet()) {
            ++it;
            continue;
        }
        LogPrintf("Dropped the ban of %s from %s: %s\n", it->first.ToText(),
                  fs::PathToString(m_path),
                  it->first.IsConsistent() ? "the entry is marked as not a valid subnet"
                                           : "its network has bits outside its mask");
        it = bans.erase(it);
        ++removed;
    }
    if (dropped) *dropped = removed;
    return true;
}

BanMan::BanMan(fs::path ban_file, BanManNotifications* notifications, int64_t default_ban_time)
    : m_client_interface(notifications),
      m_ban_db(std::move(ban_file)),
      m_default_ban_time(default_ban_time) {
    LoadBanList();
}

void BanMan::LoadBanList() {
    if (m_client_interface) m_client_interface->InitMessage(_("Loading banlist...").m_translated);
    const int64_t start = SystemTimeMillis();
    SetDirty(false);
    banmap_t bans;
    size_t dropped = 0;
    bool read;
    {
        // Held for the read alone: SaveBanList in the failure branch takes this mutex itself.
        LOCK(m_save_mutex);
        read = m_ban_db.Read(bans, &dropped);
    }
    if (read) {
        // This marks the list as changed although it has just come from the file, so the flag is
        // set anew right after.
        ReplaceBanList(bans);
        // What the reader dropped must also leave the file.
        SetDirty(dropped > 0);
        // Must follow the flag's assignment: an expired ban removed here marks the list again, and
        // a later assignment could lose that mark.
        SweepBanned();
        LOCK(m_cs_banned);
        LogPrint(LogCategory::NET, "Loaded %d banned node ips/subnets from banlist.dat  %dms\n",
                 m_banned.size(), SystemTimeMillis() - start);
    } else {
        LogPrintf("Invalid or missing banlist.dat; recreating\n");
        // SaveBanList returns early for an unchanged list, so without this mark no new file would
        // be written.
        SetDirty(true);
        SaveBanList();
    }
}

// The sweep inside this save can still call the listener, so the listener must outlive this
// object.
BanMan::~BanMan() { SaveBanList(); }

void BanMan::SetDirty(bool dirty) {
    LOCK(m_cs_banned);
    m_is_dirty = dirty;
}

bool BanMan::IsDirty() {
    LOCK(m_cs_banned);
    return m_is_dirty;
}

void BanMan::ReplaceBanList(const banmap_t& bans) {
    LOCK(m_cs_banned);
    m_banned = bans;
    m_is_dirty = true;
}

void BanMan::NotifyChanged() {
    if (m_client_interface) m_client_interface->BannedListChanged();
}

void BanMan::SaveBanList() {
    // The file's lock: an older list is never written after a newer one.
    LOCK(m_save_mutex);
    // Sweeping before the flag is tested lets a ban that merely ran out count as a change, so its
    // removal reaches the file.
    SweepBanned();
    if (!IsDirty()) return;
    const int64_t start = SystemTimeMillis();
    banmap_t bans;
    {
        // Copy and clear together: a change made while the file is written
        // marks the list again, so the next save writes it. Swept above: a
        // sweep that removes a ban notifies, which it never does under the
        // lock.
        LOCK(m_cs_banned);
        bans = m_banned;
        m_is_dirty = false;
    }
    size_t stored = 0;
    if (!m_ban_db.Write(bans, &stored)) SetDirty(true);
    LogPrint(LogCategory::NET, "Flushed %d banned node ips/subnets to banlist.dat  %dms\n", stored,
             SystemTimeMillis() - start);
}

void BanMan::SweepBanned() {
    const int64_t now = CurrentTimeSeconds();
    bool changed = false;
    {
        LOCK(m_cs_banned);
        for (auto it = m_banned.begin(); it != m_banned.end();) {
            if (!it->first.IsValidSubnet() || now > it->second.m_banned_until) {
                LogPrint(LogCategory::NET,
                         "%s: Removed banned node ip/subnet from banlist.dat: %s\n", "SweepBanned",
                         it->first.ToText());
                it = m_banned.erase(it);
                m_is_dirty = true;
                changed = true;
            } else {
                ++it;
            }
        }
    }
    // One call per sweep, however many bans went, and made once the lock is released.
    if (changed) NotifyChanged();
}

void BanMan::CopyBanList(banmap_t& out) {
    // Before the lock: a sweep that removes a ban notifies.
    SweepBanned();
    LOCK(m_cs_banned);
    out = m_banned;
}

void BanMan::BanSubnet(const CNetSubnet& subnet, int64_t duration, bool absolute) {
    BanEntry entry(CurrentTimeSeconds(), 0);
    if (duration <= 0) {
        duration = m_default_ban_time;
        absolute = false;
    }
    // At time 1,000,000 a relative duration of 3,600 ends the ban at 1,003,600; an absolute
    // 1,003,600 gives the same end.
    entry.m_banned_until = (absolute ? 0 : entry.m_created) + duration;
    {
        LOCK(m_cs_banned);
        // A new subnet gets a default entry with end time 0 here, which a positive end time then
        // beats. If a ban until 5,000 exists, a request until 4,000 or 5,000 returns without a
        // notification or a save.
        BanEntry& current = m_banned[subnet];
        if (current.m_banned_until >= entry.m_banned_until) return;
        current = entry;
        m_is_dirty = true;
    }
    NotifyChanged();
    SaveBanList();
}

void BanMan::BanAddress(const CNetAddress& addr, int64_t duration, bool absolute) {
    BanSubnet(CNetSubnet::SingleAddress(addr), duration, absolute);
}

bool BanMan::LiftSubnetBan(const CNetSubnet& subnet) {
    {
        LOCK(m_cs_banned);
        // Matches the exact key: lifting a single address does not open a gap in a wider banned
        // subnet.
        if (m_banned.erase(subnet) == 0) return false;
        m_is_dirty = true;
    }
    NotifyChanged();
    SaveBanList();
    return true;
}

bool BanMan::LiftAddressBan(const CNetAddress& addr) {
    return LiftSubnetBan(CNetSubnet::SingleAddress(addr));
}

void BanMan::RemoveAllBans() {
    {
        LOCK(m_cs_banned);
        m_banned.clear();
        m_is_dirty = true;
    }
    SaveBanList();
    NotifyChanged();
}

bool BanMan::IsAddressBanned(const CNetAddress& addr) {
    const int64_t now = CurrentTimeSeconds();
    LOCK(m_cs_banned);
    // Subnets of different widths can cover one address, so a look-up by key would not do and the
    // list is scanned.
    for (const auto& [subnet, entry] : m_banned) {
        if (now < entry.m_banned_until && subnet.Contains(addr)) return true;
    }
    return false;
}

bool BanMan::IsSubnetBanned(const CNetSubnet& subnet) {
    const int64_t now = CurrentTimeSeconds();
    LOCK(m_cs_banned);
    const auto it = m_banned.find(subnet);
    return it != m_banned.end() && now < it->second.m_banned_until;
}

void BanMan::DiscourageAddress(const CNetAddress& addr) {
    LOCK(m_cs_banned);
    m_discouraged.Insert(addr.AddressBytes());
}

// A Bloom filter can, rarely, answer yes for an address that was not inserted.
bool BanMan::IsAddressDiscouraged(const CNetAddress& addr) {
    LOCK(m_cs_banned);
    return m_discouraged.Contains(addr.AddressBytes());
}
