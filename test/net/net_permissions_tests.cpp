// -whitebind and -whitelist values, permission names and help lines.
#include <gtest/gtest.h>
#include <net_permissions.h>

namespace {

// Each row goes through ParseWhitebind, which must yield the flags and service or the error text.
// With no '@' the value gets PERM_IMPLICIT, while a leading '@' is an explicit empty list and
// gives PERM_NONE. Empty names between or after commas are skipped, and names are case-sensitive.
TEST(Whitebind, Table) {
    struct Case {
        const char* text;
        bool ok;
        // Implied bits are included: noban brings download, so noban,mempool is 0x50 | 0x20 =
        // 0x70, and forcerelay brings relay, 0x04 | 0x08 = 0x0C.
        uint32_t flags;
        const char* service_or_error;
    } cases[] = {
        {"1.2.3.4:25035", true, PERM_IMPLICIT, "1.2.3.4:25035"},
        {"@1.2.3.4:25035", true, PERM_NONE, "1.2.3.4:25035"},
        {"noban,mempool@[::1]:25035", true, 0x70, "[::1]:25035"},
        {"noban,,mempool@[::1]:25035", true, 0x70, "[::1]:25035"},
        {"noban,mempool,@[::1]:25035", true, 0x70, "[::1]:25035"},
        {"bloom,relay@1.2.3.4:1", true, 0x0A, "1.2.3.4:1"},
        {"forcerelay@1.2.3.4:1", true, 0x0C, "1.2.3.4:1"},
        {"all@1.2.3.4:1", true, 0xFE, "1.2.3.4:1"},
        {"addr,download@1.2.3.4:1", true, 0xC0, "1.2.3.4:1"},
        {"NoBan@1.2.3.4:1", false, 0, "Invalid P2P permission: 'NoBan'"},
        {"noban,bogus@1.2.3.4:1", false, 0, "Invalid P2P permission: 'bogus'"},
        {"noban@1.2.3.4", false, 0, "Need to specify a port with -whitebind: '1.2.3.4'"},
        {"noban@localhost:1", false, 0, "Cannot resolve -whitebind address: 'localhost:1'"},
        // Several colons and no brackets: all of it is the address, with no port.
        {"noban@::1:2503", false, 0, "Need to specify a port with -whitebind: '::1:2503'"},
        // Split at the first '@'; the rest still holds one.
        {"noban@mempool@1.2.3.4:1", false, 0,
         "Cannot resolve -whitebind address: 'mempool@1.2.3.4:1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WhitebindEntry entry;
        // Filled in beforehand, so that error.empty() below proves that a successful parse clears
        // old text.
        bilingual_str error{"stale", "stale"};
        EXPECT_EQ(ParseWhitebind(c.text, entry, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(entry.m_flags, c.flags);
            EXPECT_EQ(entry.m_service.ToText(), c.service_or_error);
            EXPECT_TRUE(error.empty());
        } else {
            EXPECT_EQ(error.m_original, c.service_or_error);
        }
    }
}

TEST(Whitelist, Table) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t flags;
        const char* subnet_or_error;
    } cases[] = {
        {"1.2.3.0/24", true, PERM_IMPLICIT, "1.2.3.0/24"},
        {"mempool@1.2.3.4", true, PERM_MEMPOOL, "1.2.3.4/32"},
        {"noban@2001:db8::/32", true, PERM_NOBAN, "2001:db8::/32"},
        {"mempool@1.2.3.0/33", false, 0, "Invalid netmask specified in -whitelist: '1.2.3.0/33'"},
        {"mempool@example.org/24", false, 0,
         "Invalid netmask specified in -whitelist: 'example.org/24'"},
        {"relay@", false, 0, "Invalid netmask specified in -whitelist: ''"},
        {"Relay@1.2.3.4", false, 0, "Invalid P2P permission: 'Relay'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WhitelistEntry entry;
        bilingual_str error;
        EXPECT_EQ(ParseWhitelist(c.text, entry, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(entry.m_flags, c.flags);
            EXPECT_EQ(entry.m_subnet.ToText(), c.subnet_or_error);
        } else {
            EXPECT_EQ(error.m_original, c.subnet_or_error);
        }
    }
}

// A name is listed only when all its bits are set. 0x10 is noban without the download bit 0x40,
// and 0x04 is forcerelay without the relay bit 0x08, so neither gives a name.
TEST(PermissionNames, CompositesListWhatTheyImply) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> names;
    } cases[] = {
        {PERM_NOBAN, {"noban", "download"}},
        {PERM_FORCERELAY, {"forcerelay", "relay"}},
        {PERM_ALL, {"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
        {0x10, {}},
        {0x04, {}},
        {PERM_IMPLICIT, {}},
        {PERM_IMPLICIT | PERM_MEMPOOL, {"mempool"}},
    };
    for (const Case& c : cases) EXPECT_EQ(PermissionFlagNames(c.flags), c.names) << c.flags;
    EXPECT_EQ(PERM_ALL, 0xFEu);
    // Every bit asked for must be present: noban, 0x50, contains download, 0x40, but download
    // lacks the bit 0x10.
    EXPECT_TRUE(HasPermission(PERM_NOBAN, PERM_DOWNLOAD));
    EXPECT_FALSE(HasPermission(PERM_DOWNLOAD, PERM_NOBAN));
}

TEST(PermissionNames, HelpLinesInOrder) {
    // Fatal on a mismatch, because the loop below indexes seven entries.
    ASSERT_EQ(PermissionHelpList.size(), 7u);
    const char* starts[] = {"bloomfilter (", "noban (",    "forcerelay (", "relay (",
                            "mempool (",     "download (", "addr ("};
    // Position 0 means that the line begins with the name. The order is the one in which
    // PermissionFlagNames lists PERM_ALL above.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(PermissionHelpList[i].find(starts[i]), 0u) << i;
}

}  // namespace
