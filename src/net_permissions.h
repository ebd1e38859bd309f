// Connection permissions the operator grants to peers by the address they
// connect to ("-whitebind=<[permissions@]addr>") or the subnet they come
// from ("-whitelist=<[permissions@]subnet>").
//
// A permission is a bit set; a composite permission includes the bits of
// those it implies (noban implies download, forcerelay implies relay), and a
// peer has a permission only when all of its bits are set. A value that
// names no permission carries PERM_IMPLICIT: the connection manager then
// applies its defaults.
//
// Option syntax: comma-separated permission names, '@', then the address
// part; without '@' the whole text is the address part. Names are
// case-sensitive; empty items are skipped. Address parts are numeric (no
// DNS): whitebind needs a port, whitelist a valid subnet.
//
// Errors: the parsers return false and a translatable message ("Invalid P2P
// permission: '%s'", "Cannot resolve -whitebind address: '%s'", "Need to
// specify a port with -whitebind: '%s'", "Invalid netmask specified in
// -whitelist: '%s'"), and produce no entry; on success the message is empty.
//
// Thread safety: pure functions; PermissionHelpList is built before main.
#ifndef TARNVALE_NET_PERMISSIONS_H
#define TARNVALE_NET_PERMISSIONS_H

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <vector>

enum PeerPermissions : uint32_t {
    PERM_NONE = 0,
    PERM_BLOOMFILTER = 1u << 1,
    PERM_RELAY = 1u << 3,
    PERM_FORCERELAY = (1u << 2) | PERM_RELAY,
    PERM_MEMPOOL = 1u << 5,
    PERM_DOWNLOAD = 1u << 6,
    PERM_NOBAN = (1u << 4) | PERM_DOWNLOAD,
    PERM_ADDR = 1u << 7,
    PERM_IMPLICIT = 1u << 31,
    PERM_ALL = PERM_BLOOMFILTER | PERM_FORCERELAY | PERM_RELAY | PERM_NOBAN | PERM_MEMPOOL |
               PERM_DOWNLOAD | PERM_ADDR,
};

// Whether flags hold every bit of permission.
inline bool HasPermission(uint32_t flags, PeerPermissions permission) {
    return (flags & permission) == permission;
}

struct WhitebindEntry {
    uint32_t m_flags{PERM_NONE};
    CService m_service;
};

struct WhitelistEntry {
    uint32_t m_flags{PERM_NONE};
    CNetSubnet m_subnet;
};

// The seven help lines, in the order bloomfilter, noban, forcerelay, relay,
// mempool, download, addr.
extern const std::vector<std::string> PermissionHelpList;

// Parses the permission list before the first '@'. offset receives where
// the address part starts.
bool ParsePermissionFlags(const std::string& text, uint32_t& flags, size_t& offset,
                          bilingual_str& error);
bool ParseWhitebind(const std::string& text, WhitebindEntry& entry, bilingual_str& error);
bool ParseWhitelist(const std::string& text, WhitelistEntry& entry, bilingual_str& error);
// The names of the permissions held, in the order bloomfilter, noban,
// forcerelay, relay, mempool, download, addr.
std::vector<std::string> PermissionFlagNames(uint32_t flags);

#endif  // TARNVALE_NET_PERMISSIONS_H
