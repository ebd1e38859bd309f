/*
 * Turns permission-prefixed option text into flag bits plus a network target, and turns flag bits
 * back into names. Both entry parsers first run the shared prefix parser, then use the offset it
 * returns to cut out the address or subnet that follows. Entries are written only after every
 * check has passed, so a failed parse leaves the caller's entry untouched and puts the reason in
 * the error argument.
 */
#include <net_permissions.h>
#include <netbase.h>
#include <util/error.h>

const std::vector<std::string> PermissionHelpList{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most "
    "up-to-date info)",
};

// Splits at the first '@'. For "noban,relay@host", at is 11 and offset becomes 12, where "host"
// starts. On failure flags and offset are not written, so callers must not read them.
bool ParsePermissionFlags(const std::string& text, uint32_t& flags, size_t& offset,
                          bilingual_str& error) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        // No '@' means no explicit list, and the whole text is the target. This differs from
        // "@host", whose empty list yields PERM_NONE.
        flags = PERM_IMPLICIT;
        offset = 0;
        error = {};
        return true;
    }
    uint32_t parsed = PERM_NONE;
    const std::string list = text.substr(0, at);
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t comma = list.find(',', pos);
        const size_t end = comma == std::string::npos ? list.size() : comma;
        const std::string item = list.substr(pos, end - pos);
        // Advance before the empty check, or the continue below would loop forever. With
        // "relay,,addr", pos goes 0, 6, 7, then 11, and the empty item is skipped.
        pos = comma == std::string::npos ? end : end + 1;
        if (item.empty()) continue;
        if (item == "bloomfilter" || item == "bloom") {
            parsed |= PERM_BLOOMFILTER;
        } else if (item == "noban") {
            parsed |= PERM_NOBAN;
        } else if (item == "forcerelay") {
            parsed |= PERM_FORCERELAY;
        } else if (item == "mempool") {
            parsed |= PERM_MEMPOOL;
        } else if (item == "download") {
            parsed |= PERM_DOWNLOAD;
        } else if (item == "all") {
            parsed |= PERM_ALL;
        } else if (item == "relay") {
            parsed |= PERM_RELAY;
        } else if (item == "addr") {
            parsed |= PERM_ADDR;
        } else {
            error = TranslateAndFormat("Invalid P2P permission: '%s'", item);
            return false;
        }
    }
    flags = parsed;
    offset = at + 1;
    error = {};
    return true;
}

bool ParseWhitebind(const std::string& text, WhitebindEntry& entry, bilingual_str& error) {
    uint32_t flags;
    size_t offset;
    if (!ParsePermissionFlags(text, flags, offset, error)) return false;
    const std::string bind = text.substr(offset);
    CService service;
    if (!ResolveService(bind, service, 0, false)) {
        error = CannotResolveAddressText("whitebind", bind);
        return false;
    }
    // Rejects an explicit port of 0 as well as one left at the 0 passed to the resolver.
    if (service.Port() == 0) {
        error = TranslateAndFormat("Need to specify a port with -whitebind: '%s'", bind);
        return false;
    }
    entry.m_flags = flags;
    entry.m_service = service;
    error = {};
    return true;
}

bool ParseWhitelist(const std::string& text, WhitelistEntry& entry, bilingual_str& error) {
    uint32_t flags;
    size_t offset;
    if (!ParsePermissionFlags(text, flags, offset, error)) return false;
    const std::string net = text.substr(offset);
    CNetSubnet subnet;
    ParseSubnet(net, subnet);
    // The parse outcome is read from the subnet itself, not from a return value.
    if (!subnet.IsValidSubnet()) {
        error = TranslateAndFormat("Invalid netmask specified in -whitelist: '%s'", net);
        return false;
    }
    entry.m_flags = flags;
    entry.m_subnet = subnet;
    error = {};
    return true;
}

std::vector<std::string> PermissionFlagNames(uint32_t flags) {
    // Row order fixes the output order, whatever order the user typed. The alias "bloom" is
    // reported as "bloomfilter", and PERM_ALL and PERM_IMPLICIT have no names of their own here.
    static const std::pair<PeerPermissions, const char*> NAMES[] = {
        {PERM_BLOOMFILTER, "bloomfilter"},
        {PERM_NOBAN, "noban"},
        {PERM_FORCERELAY, "forcerelay"},
        {PERM_RELAY, "relay"},
        {PERM_MEMPOOL, "mempool"},
        {PERM_DOWNLOAD, "download"},
        {PERM_ADDR, "addr"},
    };
    std::vector<std::string> names;
    for (const auto& [permission, name] : NAMES) {
        if (HasPermission(flags, permission)) names.push_back(name);
    }
    return names;
}
