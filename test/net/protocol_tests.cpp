// Message types, the message header, service bits and inventory items.
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <protocol.h>
#include <streams.h>
#include <tinyformat.h>

#include <cstring>

using testlib::ToHex;

namespace {

TEST(MessageTypes, AllInOrder) {
    const std::vector<std::string> expected = {
        "version",      "verack",       "addr",        "addrv2",      "sendaddrv2", "inv",
        "getdata",      "merkleblock",  "getblocks",   "getheaders",  "tx",         "headers",
        "block",        "getaddr",      "mempool",     "ping",        "pong",       "notfound",
        "filterload",   "filteradd",    "filterclear", "sendheaders", "feefilter",  "sendcmpct",
        "cmpctblock",   "getblocktxn",  "blocktxn",    "getcfilters", "cfilter",    "getcfheaders",
        "cfheaders",    "getcfcheckpt", "cfcheckpt",   "wtxidrelay",  "mwebheader", "mwebleafset",
        "getmwebutxos", "mwebutxos"};
    // Compares the whole vector, so position and count matter as well as the names: a new type has
    // to be added here at the same place as in AllMessageTypes().
    EXPECT_EQ(AllMessageTypes(), expected);
    for (const std::string& name : AllMessageTypes()) {
        // The longest names here, such as "getmwebutxos", are 12 characters and fill the command
        // field exactly. One more character would trip the constructor's assertion, as
        // "thirteenchars" does below.
        EXPECT_LE(name.size(), MessageHeader::COMMAND_SIZE) << name;
    }
}

TEST(MessageHeaders, WireFormAndDefaults) {
    const MessageHeader empty;
    EXPECT_EQ(empty.m_message_size, 0xFFFFFFFFu);
    EXPECT_EQ(empty.CommandText(), "");
    // An empty command passes the check, so HasValidCommand() cannot tell a default header from a
    // filled one.
    EXPECT_TRUE(empty.HasValidCommand());

    const MessageHeader header({0xfe, 0xc9, 0xb2, 0xda}, "getmwebutxos", 0x01020304);
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << header;
    // Four start bytes go out as given, then 12 command bytes, then the size in little-endian
    // order (0x01020304 becomes 04030201). The last four bytes stay zero because the constructor
    // takes no value for them. This command fills its field, so no NUL separates it from the size.
    EXPECT_EQ(ToHex(s),
              "fec9b2da"
              "6765746d7765627574786f73"
              "04030201"
              "00000000");
    MessageHeader back;
    s >> back;
    EXPECT_EQ(back.CommandText(), "getmwebutxos");
    EXPECT_EQ(back.m_message_size, 0x01020304u);

    const MessageHeader ping({1, 2, 3, 4}, "ping", 0);
    EXPECT_EQ(ToHex(ping.m_command), "70696e670000000000000000");
    // At 13 characters the name is one too long and the constructor aborts. EXPECT_DEATH runs the
    // statement in a child process, so the abort does not end the test run.
    EXPECT_DEATH(MessageHeader({}, "thirteenchars", 0), "pszCommand");
}

TEST(MessageHeaders, CommandFieldRules) {
    // A valid field has printable bytes from 0x20 to 0x7e, then NULs up to the end. The space and
    // "~" rows sit on the two limits; 0x1f, 0x7f and 0x80 lie just outside. "ab\0c" fails for the
    // byte after its first NUL, and needs the explicit length 4 to keep that NUL in the string.
    // The text stops at the first NUL or at 12 bytes, whether or not the field is valid.
    struct Case {
        std::string field;  // padded to 12 bytes with NULs
        bool valid;
        const char* text;
    } cases[] = {
        {"abcdefghijkl", true, "abcdefghijkl"},
        {"", true, ""},
        {"a b", true, "a b"},
        {std::string("ab\0c", 4), false, "ab"},
        {"ab\x7f", false, "ab\x7f"},
        {"ab\x80", false, "ab\x80"},
        {"ab\x1f", false, "ab\x1f"},
        {"~", true, "~"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.field));
        MessageHeader h;
        // Copies just the bytes given and relies on the zeroed command of a default header for the
        // padding. A field of more than 12 bytes would write past the array.
        std::memcpy(h.m_command.data(), c.field.data(), c.field.size());
        EXPECT_EQ(h.HasValidCommand(), c.valid);
        EXPECT_EQ(h.CommandText(), c.text);
    }
}

TEST(ServiceBits, DesirableFlagsFollowTheTip) {
    // The answer changes when the tip is near and the peer has NETWORK_LIMITED (0x400): 0x1000408
    // then replaces 0x1000009, so NETWORK (0x1) is no longer asked for. A peer without 0x400 gets
    // the same answer in both states.
    struct Case {
        uint64_t services;
        uint64_t before_tip;
        uint64_t near_tip;
    } cases[] = {
        {0x0, 0x1000009, 0x1000009},
        {0x400, 0x1000009, 0x1000408},
        {0x409, 0x1000009, 0x1000408},
        {0x1000009, 0x1000009, 0x1000009},
    };
    for (const Case& c : cases) {
        // The near-tip state is global and outlives the call, so it is set before each query and
        // not assumed from the previous row.
        SetNearTipForServiceFlags(false);
        EXPECT_EQ(DesirableServiceFlags(c.services), c.before_tip) << c.services;
        SetNearTipForServiceFlags(true);
        EXPECT_EQ(DesirableServiceFlags(c.services), c.near_tip) << c.services;
    }
    SetNearTipForServiceFlags(true);
    EXPECT_TRUE(HasDesirableServiceFlags(0x1000409));
    // 0x409 lacks MWEB (0x1000000), which is wanted in both states.
    EXPECT_FALSE(HasDesirableServiceFlags(0x409));
    SetNearTipForServiceFlags(false);
    EXPECT_TRUE(HasDesirableServiceFlags(0x1000409));
    // The same flags without NETWORK would do near the tip, but not before it.
    EXPECT_FALSE(HasDesirableServiceFlags(0x1000408));
    EXPECT_FALSE(MayServeAddresses(0x8));
    EXPECT_TRUE(MayServeAddresses(0x400));
    EXPECT_TRUE(MayServeAddresses(0x1));
}

TEST(ServiceBits, Names) {
    EXPECT_TRUE(ServiceFlagNames(0).empty());
    EXPECT_EQ(ServiceFlagNames(0x1000409),
              (std::vector<std::string>{"NETWORK", "WITNESS", "NETWORK_LIMITED", "MWEB"}));
    EXPECT_EQ(
        ServiceFlagNames(0x800046),
        (std::vector<std::string>{"GETUTXO", "BLOOM", "COMPACT_FILTERS", "MWEB_LIGHT_CLIENT"}));
    // Takes a bit index, not a mask. Index 67 gives the name of bit 3, the same as 67 modulo 64.
    EXPECT_EQ(ServiceFlagName(63), "UNKNOWN[2^63]");
    EXPECT_EQ(ServiceFlagName(5), "UNKNOWN[2^5]");
    EXPECT_EQ(ServiceFlagName(64 + 3), "WITNESS");
}

TEST(Inventory, CommandsAndTexts) {
    uint256 hash;
    hash.data()[0] = 0xab;
    const std::string hex = hash.ToHex();
    // The high bits act as flags on a base type: 0x40000000 adds "witness-", 0x20000000 adds
    // "mweb-" in front of it, and 0x80000000 leaves "tx" unchanged.
    struct Case {
        uint32_t type;
        const char* command;  // nullptr when it has none
    } cases[] = {
        {1, "tx"},
        {2, "block"},
        {3, "merkleblock"},
        {4, "cmpctblock"},
        {5, "wtx"},
        {0x40000001, "witness-tx"},
        {0x60000001, "mweb-witness-tx"},
        {0x60000002, "mweb-witness-block"},
        {0x20000004, "mweb-cmpctblock"},
        {0x80000001, "tx"},
        {0, nullptr},
        {0x20000008, nullptr},
        {0x20000009, nullptr},
        {6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const CInv inv(c.type, hash);
        if (c.command) {
            EXPECT_EQ(inv.GetCommand(), c.command);
            EXPECT_EQ(inv.ToText(), std::string(c.command) + " " + hex);
        } else {
            // An unknown type makes GetCommand() throw, while ToText() falls back to the type as
            // eight hex digits, so such an item can still be printed.
            EXPECT_THROW(inv.GetCommand(), std::out_of_range);
            EXPECT_EQ(inv.ToText(), StringFormat("0x%08x %s", c.type, hex));
        }
    }
    try {
        CInv(0x80000006, hash).GetCommand();
        FAIL();
    } catch (const std::out_of_range& e) {
        // The message prints the type as a signed 32-bit number: 0x80000006 is 2147483654, and
        // subtracting 2^32 gives -2147483642.
        EXPECT_STREQ(e.what(), "CInv::GetCommand(): type=-2147483642 unknown type");
    }
    EXPECT_EQ(CInv().ToText(), "0x00000000 " + std::string(64, '0'));
}

TEST(Inventory, TransactionItemsOrderAndWireForm) {
    for (uint32_t t : {1u, 5u, 0x40000001u, 0x60000001u})
        EXPECT_TRUE(CInv(t, {}).IsGenTxMsg()) << t;
    // The whole value has to match: 0x80000001 is refused here although its command is "tx".
    for (uint32_t t : {0x20000001u, 2u, 0x40000005u, 0x80000001u}) {
        EXPECT_FALSE(CInv(t, {}).IsGenTxMsg()) << t;
    }
    uint256 h;
    h.data()[31] = 7;
    // The witness flags do not make the hash a wtxid; type 5 does.
    EXPECT_FALSE(InvToGenTxid(CInv(0x60000001, h)).is_wtxid);
    EXPECT_TRUE(InvToGenTxid(CInv(5, h)).is_wtxid);
    EXPECT_EQ(InvToGenTxid(CInv(5, h)).hash, h);

    // The type is compared first, as unsigned, so the larger hash on the left has no effect. Equal
    // types fall back to the hash.
    EXPECT_TRUE(CInv(2, h) < CInv(0x40000001, {}));
    EXPECT_FALSE(CInv(0x40000001, {}) < CInv(2, h));
    EXPECT_TRUE(CInv(2, {}) < CInv(2, h));

    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << CInv(0x40000002, h);
    // The type is little-endian (0x40000002 becomes 02000040), and the hash follows in memory
    // order, so byte 31 comes last.
    EXPECT_EQ(ToHex(s), "02000040" + std::string(62, '0') + "07");
}

}  // namespace
