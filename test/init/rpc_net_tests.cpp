// The network commands through the command table, over a node context with
// a real connection manager (listening on loopback), a real ban manager in
// a scratch directory, and peers made by the test or connected over
// loopback sockets.
#include <arpa/inet.h>
#include <banman.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/loopback_socket.h>
#include <lib/node_rpc_tables.h>
#include <lib/peer_harness.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netinet/in.h>
#include <node/node_context.h>
#include <protocol.h>
#include <rpc/client.h>
#include <rpc/net.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using testlib::MakeTestNode;
using testlib::StartableConnman;
using testlib::WaitUntil;

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

// Joins the object's keys with commas in the order the object holds them, so one string comparison
// checks both which keys exist and their order. For example, an object with the keys "name" and
// "limited" gives "name,limited", and an object without keys gives an empty string.
std::string JoinedKeys(const UniValue& object) {
    std::string joined;
    for (const std::string& key : object.getKeys()) joined += (joined.empty() ? "" : ",") + key;
    return joined;
}

// Each name must start a line of the help listing somewhere after the "== Network ==" heading. The
// order of this list does not matter, because each name is searched for separately.
const std::vector<std::string> NETWORK_COMMANDS{"getconnectioncount",
                                                "ping",
                                                "getpeerinfo",
                                                "addnode",
                                                "disconnectnode",
                                                "getaddednodeinfo",
                                                "getnettotals",
                                                "getnetworkinfo",
                                                "setban",
                                                "listbanned",
                                                "clearbanned",
                                                "setnetworkactive",
                                                "getnodeaddresses"};
// These are registered and answer to help by name, yet the general listing must leave them out. A
// command that is moved between the two lists has to change its visibility in the help listing as
// well.
const std::vector<std::string> HIDDEN_COMMANDS{"addconnection", "addpeeraddress"};

// A TCP connection from the test to the manager's listening port.
class LoopbackClient {
public:
    // The connect call blocks until the kernel has finished the TCP handshake, which it does from
    // the listen backlog without waiting for the manager to accept. Connected() can therefore be
    // true before the manager knows the peer, which is why the tests go on to poll
    // getconnectioncount.
    explicit LoopbackClient(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    // The object owns the descriptor, so its lifetime is the lifetime of the client's end. A test
    // that wants to see the manager close a connection has to keep the client alive while it
    // waits.
    ~LoopbackClient() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connected() const { return m_connected; }
    // Whether the other side closed the connection (a read sees the end).
    bool ClosedByPeer() const {
        // MSG_DONTWAIT keeps the read from blocking, so the method can be polled. An open but
        // quiet connection gives -1 and counts as not closed; only 0, the orderly end of the
        // stream, counts as closed. Data that is waiting gives 1 and loses one byte per call, so
        // repeated polling works through it to the end.
        char byte;
        return recv(m_fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int m_fd{-1};
    bool m_connected{false};
};

// A loopback port that takes connections into its backlog and never
// answers: a destination for outbound connections.
class SilentListener {
public:
    std::string Target() const { return "\"127.0.0.1:" + std::to_string(m_socket.Port()) + "\""; }

private:
    // Connections stay pending in the backlog of this socket, so the listener has to outlive every
    // step of a test that counts on the outbound peer being connected.
    testlib::LoopbackSocket m_socket{/*listening=*/true};
};

// Gives each test a node context that starts with neither a connection manager nor a ban manager.
// A test adds the parts it needs with AddBanman and then StartConnman or PlainConnman, and sends
// commands through the inherited Call, CallWith, FailureOf and ExpectFailures. TearDown undoes the
// process-wide settings that tests change.
class NetRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    // The base class is constructed before the member m_context, so what m_context refers to may
    // be used only once the fixture is complete.
    NetRpcTest() : RpcTableCalls(m_context) {}
    // Googletest runs this once before the first test of the suite. The tables are process-wide,
    // so the tests share one registration and differ only in the context they pass along.
    static void SetUpTestSuite() { testlib::RegisterNodeRpcTablesOnce(); }
    // Regtest is needed by addconnection, which on another network answers with code -1 before it
    // looks at its arguments. The tests for the other commands use the same selection.
    void SetUp() override { SelectNetwork("regtest"); }
    void TearDown() override {
        // The context holds the test's manager without owning it.
        (void)m_node.connman.release();
        // Each test starts without a ban manager, and the tests that expect "Ban database not
        // loaded" depend on that.
        m_node.banman.reset();
        m_started.reset();
        m_plain.reset();
        // The mock clock, the options and the selected network are process-wide and would leak
        // into the next test. Time 0 ends the mocking and brings back the real clock.
        SetMockTimeSeconds(0);
        gArgs.ForceOption("-deprecatedrpc", "");
        SelectNetwork("main");
    }

    // A started manager on a fresh loopback port, in the context.
    testlib::TestConnman& StartConnman(uint64_t upload_target = 0) {
        // The previous started manager is destroyed by this assignment, so m_node must have let go
        // of it beforehand. A test that calls this a second time has to run TearDown in between.
        m_started = std::make_unique<StartableConnman>();
        m_started->options.max_connections = DEFAULT_MAX_PEER_CONNECTIONS;
        m_started->options.upload_target = upload_target;
        m_started->options.upload_timeframe = UPLOAD_TARGET_TIMEFRAME;
        m_started->options.full_relay_slots = MAX_OUTBOUND_FULL_RELAY_CONNECTIONS;
        m_started->options.block_relay_slots = MAX_BLOCK_RELAY_ONLY_CONNECTIONS;
        m_started->options.max_feeler = MAX_FEELER_CONNECTIONS;
        // The pointer is read here, once. A test that needs bans to act on connections must
        // therefore call AddBanman before StartConnman; in the other order the manager is started
        // with a null ban manager.
        m_started->options.ban_manager = m_node.banman.get();
        m_started->connman->ShortenAddedNodeWaits();
        EXPECT_TRUE(m_started->Start());
        // From here on two smart pointers hold the same manager, and m_started is the real owner.
        // The one in the context has to be released, not reset, or the manager would be deleted
        // twice.
        m_node.connman.reset(m_started->connman.get());
        return *m_started->connman;
    }
    // A manager that is not started, for peers made by the test.
    testlib::TestConnman& PlainConnman() {
        // The ownership works as in StartConnman: m_plain owns the manager, and the context
        // borrows it until TearDown releases it. As the manager is not started, the peers it
        // reports are the ones a test hands to AddTestPeer.
        m_plain = std::make_unique<testlib::TestConnman>();
        m_node.connman.reset(m_plain.get());
        return *m_plain;
    }
    void AddBanman() {
        // The path is the same for each call within one test, so a second ban manager opens the
        // file the first one used. BansFollowTheirRules relies on this to show that bans survive a
        // restart.
        m_node.banman = std::make_unique<BanMan>(m_bandir.Path() / "banlist.dat", nullptr,
                                                 BanMan::DEFAULT_MISBEHAVING_BANTIME);
    }

    // A fresh directory for each test keeps the bans of one test out of the next. It is declared
    // first and is therefore removed last, after the members that could still use the file.
    ScratchDir m_bandir;
    NodeContext m_node;
    // Refers to m_node, so it must be declared after it. Since it is a reference, managers that
    // are put into the context later are seen by the next command.
    util::Ref m_context{m_node};
    std::unique_ptr<StartableConnman> m_started;
    std::unique_ptr<testlib::TestConnman> m_plain;
};

TEST_F(NetRpcTest, TheTableListsTheNetworkCommandsAndHidesTheTestOnes) {
    const std::string listing = Call("help").get_str();
    const size_t section = listing.find("== Network ==");
    ASSERT_NE(section, std::string::npos) << listing;
    // The leading newline ties a match to the start of a line, so a mention of a command inside
    // another entry does not count. Starting at the section offset also rejects a command that is
    // listed only under an earlier heading.
    for (const std::string& name : NETWORK_COMMANDS) {
        EXPECT_NE(listing.find("\n" + name, section), std::string::npos) << name;
        // rfind with position 0 can match only at the very start, which makes it a prefix test:
        // the help text has to open with the command's own name.
        EXPECT_EQ(HelpOf(name).rfind(name, 0), 0u) << name;
    }
    for (const std::string& name : HIDDEN_COMMANDS) {
        // Unlike the check above, this one searches the whole listing, so a hidden command may not
        // appear under another heading either.
        EXPECT_EQ(listing.find("\n" + name), std::string::npos) << name;
        EXPECT_EQ(HelpOf(name).rfind(name, 0), 0u) << name;
    }
    EXPECT_NE(HelpOf("setban").find("\"192.168.0.0/24\" \"add\""), std::string::npos);
    // Registering while the server runs is refused.
    StartRpcServer();
    RPCCommandTable other;
    // The table is a fresh and empty one, so a clash with names that are already registered cannot
    // be the cause of the exception.
    EXPECT_THROW(RegisterNetRpcTable(other), NonFatalCheckError);
    InterruptRPC();
}

// The context holds no managers here. The rows with valid arguments must report the missing
// manager, while the last three must report the bad argument first, which pins the order of the
// checks inside those commands.
TEST_F(NetRpcTest, WithoutNetworkingEveryCommandSaysSo) {
    const Failure p2p{-31, "Error: Peer-to-peer functionality missing or disabled"};
    const Failure no_bans{-20, "Error: Ban database not loaded"};
    // Each row holds a method, its parameters as JSON text and the expected failure. A row with an
    // empty failure, as used in later tests, expects the call to succeed.
    ExpectFailures({
        {"getconnectioncount", "[]", p2p},
        {"ping", "[]", p2p},
        {"getpeerinfo", "[]", p2p},
        {"addnode", "[\"1.2.3.4\",\"add\"]", p2p},
        {"disconnectnode", "[\"1.2.3.4:1\"]", p2p},
        {"getaddednodeinfo", "[]", p2p},
        {"getnettotals", "[]", p2p},
        {"setnetworkactive", "[true]", p2p},
        {"getnodeaddresses", "[]", p2p},
        {"addconnection", "[\"1.2.3.4:1\",\"feeler\"]", p2p},
        {"addpeeraddress", "[\"1.2.3.4\",25035]", p2p},
        {"setban", "[\"1.2.3.4\",\"add\"]", no_bans},
        {"listbanned", "[]", no_bans},
        {"clearbanned", "[]", no_bans},
        // Argument faults come first where the command reads them first.
        {"addnode", "[\"1.2.3.4\",\"Add\"]", {-1, HelpOf("addnode")}},
        {"setban", "[\"1.2.3.4\",\"Add\"]", {-1, HelpOf("setban")}},
        {"addconnection", "[\"1.2.3.4:1\",\"manual\"]", {-8, HelpOf("addconnection")}},
    });
    // The network state without a manager: ten keys, in their order.
    EXPECT_EQ(JoinedKeys(Call("getnetworkinfo")),
              "version,subversion,protocolversion,localrelay,timeoffset,networks,relayfee,"
              "incrementalfee,localaddresses,warnings");

    // A request without a node context.
    util::Ref empty;
    // The request is built by hand and sent to the global table, because Call would supply the
    // context of the fixture and this case needs a request that carries none.
    JSONRPCRequest request(empty);
    request.strMethodName = "getnettotals";
    request.params = Json("[]");
    try {
        g_rpcCommandTable.Execute(request);
        // Reached only when Execute returns normally. Without this line a command that succeeded
        // would pass the test unnoticed, since the checks sit in the catch block.
        ADD_FAILURE() << "no failure";
    } catch (const UniValue& error) {
        // Command errors are thrown as JSON objects with a code and a message. The code -32603 is
        // JSON-RPC's internal error, as opposed to the small negative codes for failures of the
        // commands themselves.
        EXPECT_EQ(find_value(error, "code").get_int(), -32603);
        EXPECT_EQ(find_value(error, "message").get_str(), "Node context not found");
    }
}

TEST_F(NetRpcTest, BansFollowTheirRules) {
    AddBanman();
    // With the clock fixed, the creation and end times of the bans can be compared exactly instead
    // of within a tolerance.
    SetMockTimeSeconds(1700000000);
    const int64_t now = 1700000000;
    const std::string help = HelpOf("setban");
    ExpectFailures({
        {"setban", "[\"192.168.0.6\",\"add\"]", {}},
        {"setban", "[\"192.168.0.6\",\"add\"]", {-23, "Error: IP/Subnet already banned"}},
        {"setban", "[\"10.0.0.0/24\",\"add\"]", {}},
        // An address inside a banned subnet is banned already ...
        {"setban", "[\"10.0.0.6\",\"add\"]", {-23, "Error: IP/Subnet already banned"}},
        // ... but its removal needs the subnet's own key.
        {"setban",
         "[\"10.0.0.6\",\"remove\"]",
         {-30,
          "Error: Unban failed. Requested address/subnet was not previously manually "
          "banned."}},
        // A subnet counts only when exactly that subnet is banned.
        {"setban", "[\"192.168.0.0/24\",\"add\"]", {}},
        {"setban", "[\"localhost\",\"add\"]", {-30, "Error: Invalid IP/Subnet"}},
        {"setban", "[\"1.2.3.4/33\",\"add\"]", {-30, "Error: Invalid IP/Subnet"}},
        {"setban", "[\"localhost\",\"remove\"]", {-30, "Error: Invalid IP/Subnet"}},
        {"setban", "[\"1.2.3.4\",\"Add\"]", {-1, help}},
        {"setban", "[\"1.2.3.4\"]", {-1, help}},
        {"setban", "[\"1.2.3.4\",\"add\",1,true,5]", {-1, help}},
        {"setban", "[\"1.2.3.4\",5]", {-1, "JSON value is not a string as expected"}},
        {"setban", "[\"1.2.3.4\",\"add\",\"x\"]", {-1, "JSON value is not an integer as expected"}},
        {"setban", "[\"7.7.7.7\",\"add\",2000000000,true]", {}},
        // 0 and negative times are the default from now, absolute or not.
        {"setban", "[\"7.7.7.8\",\"add\",0,true]", {}},
        {"setban", "[\"7.7.7.9\",\"add\",-5,true]", {}},
        // Only the boolean true is absolute.
        {"setban", "[\"7.7.7.10\",\"add\",100,1]", {}},
        {"setban", "[\"7.7.7.11\",\"add\",100,\"yes\"]", {}},
    });
    // Named arguments in any order.
    Call("setban",
         "{\"absolute\":true,\"bantime\":2100000000,\"command\":\"add\","
         "\"subnet\":\"8.8.8.8\"}");

    // Keyed by address, so the comparison does not depend on the order in which listbanned
    // reports. The values are the end of the ban and its creation time.
    std::map<std::string, std::pair<int64_t, int64_t>> listed;
    const UniValue bans = Call("listbanned");
    for (const UniValue& entry : bans.getValues()) {
        EXPECT_EQ(JoinedKeys(entry), "address,banned_until,ban_created");
        listed[entry["address"].get_str()] = {entry["banned_until"].get_int64(),
                                              entry["ban_created"].get_int64()};
    }
    const std::map<std::string, std::pair<int64_t, int64_t>> expected{
        {"192.168.0.6/32", {now + 86400, now}}, {"10.0.0.0/24", {now + 86400, now}},
        {"192.168.0.0/24", {now + 86400, now}}, {"7.7.7.7/32", {2000000000, now}},
        {"7.7.7.8/32", {now + 86400, now}},     {"7.7.7.9/32", {now + 86400, now}},
        {"7.7.7.10/32", {now + 100, now}},      {"7.7.7.11/32", {now + 100, now}},
        {"8.8.8.8/32", {2100000000, now}},
    };
    EXPECT_EQ(listed, expected);

    // Expiry under mock time; removal of an exact key.
    SetMockTimeSeconds(now + 101);
    EXPECT_EQ(Call("listbanned").size(), expected.size() - 2);
    Call("setban", "[\"10.0.0.0/24\",\"remove\"]");
    EXPECT_EQ(Call("listbanned").size(), expected.size() - 3);

    // The bans outlive the manager.
    m_node.banman.reset();
    // The old manager is reset before this call on purpose. AddBanman builds the new object before
    // the assignment would destroy the old one, so without the reset both would exist while the
    // new one reads the file.
    AddBanman();
    EXPECT_EQ(Call("listbanned").size(), expected.size() - 3);
    EXPECT_TRUE(Call("clearbanned").isNull());
    EXPECT_EQ(Call("listbanned").size(), 0u);
    m_node.banman.reset();
    // A second restart shows that the clearing reached the file too, and not just the list in
    // memory.
    AddBanman();
    EXPECT_EQ(Call("listbanned").size(), 0u);
}

// Covers relative bans whose end would not fit into a signed 64-bit time. They have to be clamped
// to the largest value, because an overflowing sum could give an end in the past and the ban would
// have no effect.
TEST_F(NetRpcTest, AHugeRelativeBanLastsUntilTheLargestTime) {
    AddBanman();
    SetMockTimeSeconds(1700000000);
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The second value is the smallest one that overflows: 1700000000 + (max - 1700000000 + 1) is
    // max + 1. The first value is the largest a caller can pass.
    for (const std::string& bantime : {std::to_string(max), std::to_string(max - 1700000000 + 1)}) {
        Call("setban", "[\"5.5.5.5\",\"add\"," + bantime + "]");
        const UniValue bans = Call("listbanned");
        ASSERT_EQ(bans.size(), 1u) << bantime;
        EXPECT_EQ(bans[0]["banned_until"].get_int64(), max) << bantime;
        // A repeated add must be refused with "already banned", which proves that the clamped ban
        // is in force and not merely listed.
        EXPECT_EQ(FailureOf("setban", "[\"5.5.5.5\",\"add\"]").code, -23);
        // Empties the list so that the next round can ban the same address and again find exactly
        // one entry.
        Call("clearbanned");
    }
    // The bound itself: still exact.
    EXPECT_EQ(SaturatedBanDuration(100, max - 100, false).ban_time, max - 100);
    // With the time at 100, a duration of max - 100 ends exactly at max, so it fits and stays
    // relative. One second more would end at max + 1, and the next line expects that duration to
    // be turned into an absolute one.
    EXPECT_FALSE(SaturatedBanDuration(100, max - 100, false).absolute);
    EXPECT_TRUE(SaturatedBanDuration(100, max - 99, false).absolute);
    // An absolute time has nothing added to it, so even the largest value passes through
    // unchanged.
    EXPECT_EQ(SaturatedBanDuration(100, max, true).ban_time, max);
}

// The peers are filled in by hand and the manager is not started, so the reported values are the
// ones set here. The first peer has nearly everything set, the second has a ping that is still
// unanswered, and together they show which keys are optional.
TEST_F(NetRpcTest, PeerInformationFromTheConnectionStatistics) {
    testlib::TestConnman& connman = PlainConnman();
    EXPECT_EQ(Call("getpeerinfo").write(), "[]");
    EXPECT_EQ(Call("getconnectioncount").get_int(), 0);

    CNode* full = MakeTestNode(101, ConnectionType::INBOUND, Service(IPv4("9.1.2.3"), 4567));
    // Bits 0, 3, 10 and 24 add up to 0x1 + 0x8 + 0x400 + 0x1000000 = 0x1000409. The report shows
    // this as sixteen hex digits, and the names follow in the order of the bits.
    full->m_peer_services = (1ULL << 0) | (1ULL << 3) | (1ULL << 10) | (1ULL << 24);
    full->m_permissions = PERM_NOBAN | PERM_DOWNLOAD;
    full->m_version = 70017;
    {
        // The map of received bytes is guarded by this mutex. The inner scope ends the lock before
        // getpeerinfo is called to read the same data.
        LOCK(full->m_recv_mutex);
        full->mapRecvBytesPerMsgCmd[MESSAGE_TYPE_OTHER] = 30;
        full->mapRecvBytesPerMsgCmd["ping"] = 32;
        full->mapRecvBytesPerMsgCmd["addr"] = 55;
    }
    // The fields hold microseconds and the report gives seconds, so 250000 becomes 0.25 and 125000
    // becomes 0.125.
    full->m_last_ping_us = 250000;
    full->m_min_ping_us = 125000;
    CNode* relay_only =
        MakeTestNode(102, ConnectionType::BLOCK_RELAY_ONLY, Service(IPv4("9.1.2.4"), 25035));
    // A nonzero nonce together with a send time one second ago describes a ping that is still
    // waiting for its answer. It is reported as "pingwait", while "pingtime" and "minping" are
    // left out because no answer has ever arrived.
    relay_only->m_ping_nonce_sent = 7;
    relay_only->m_ping_sent_time = MockableTimeMicros() - 1000000;
    connman.AddTestPeer(full);
    connman.AddTestPeer(relay_only);

    const UniValue peers = Call("getpeerinfo");
    // An assertion that ends the test, because the elements are indexed right after it.
    ASSERT_EQ(peers.size(), 2u);
    const UniValue& a = peers[0];
    EXPECT_EQ(JoinedKeys(a),
              "id,addr,network,services,servicesnames,relaytxes,lastsend,lastrecv,"
              "last_transaction,last_block,bytessent,bytesrecv,conntime,timeoffset,pingtime,"
              "minping,version,subver,inbound,startingheight,permissions,minfeefilter,"
              "bytessent_per_msg,bytesrecv_per_msg,connection_type");
    EXPECT_EQ(a["id"].get_int64(), 101);
    EXPECT_EQ(a["addr"].get_str(), "9.1.2.3:4567");
    EXPECT_EQ(a["network"].get_str(), "ipv4");
    EXPECT_EQ(a["services"].get_str(), "0000000001000409");
    EXPECT_EQ(a["servicesnames"].write(), "[\"NETWORK\",\"WITNESS\",\"NETWORK_LIMITED\",\"MWEB\"]");
    EXPECT_TRUE(a["relaytxes"].isBool());
    // write() compares the JSON text, so the way the number is printed is checked along with its
    // value.
    EXPECT_EQ(a["pingtime"].write(), "0.25");
    EXPECT_EQ(a["minping"].write(), "0.125");
    EXPECT_EQ(a["permissions"].write(), "[\"noban\",\"download\"]");
    // The keys come out sorted, not in the order in which they were set: '*' sorts before 'a', and
    // 'a' before 'p'.
    EXPECT_EQ(a["bytesrecv_per_msg"].write(), "{\"*other*\":30,\"addr\":55,\"ping\":32}");
    EXPECT_EQ(a["bytessent_per_msg"].write(), "{}");
    EXPECT_EQ(a["connection_type"].get_str(), "inbound");

    const UniValue& b = peers[1];
    EXPECT_FALSE(b["relaytxes"].get_bool());
    EXPECT_EQ(b["minfeefilter"].write(), "0.00000000");
    EXPECT_EQ(b["connection_type"].get_str(), "block-relay-only");
    EXPECT_FALSE(b.exists("pingtime"));
    EXPECT_FALSE(b.exists("minping"));
    ASSERT_TRUE(b.exists("pingwait"));
    // A lower bound only, since the clock is not mocked here and keeps running between setting the
    // send time and the call.
    EXPECT_GE(b["pingwait"].get_real(), 1.0);

    // The deprecated keys, each by its exact name.
    gArgs.ForceOption("-deprecatedrpc", "getpeerinfo_addnode");
    EXPECT_TRUE(Call("getpeerinfo")[0].exists("addnode"));
    EXPECT_FALSE(Call("getpeerinfo")[0].exists("whitelisted"));
    // ForceOption replaces the earlier value, so "addnode" has to disappear again at the moment
    // "whitelisted" appears.
    gArgs.ForceOption("-deprecatedrpc", "whitelisted");
    EXPECT_FALSE(Call("getpeerinfo")[0].exists("addnode"));
    EXPECT_TRUE(Call("getpeerinfo")[0].exists("whitelisted"));

    // ping asks fully connected peers only.
    full->m_handshake_done = true;
    EXPECT_TRUE(Call("ping").isNull());
    // The command only marks the peer and returns null at once. Nothing sends the ping here, so
    // the mark is still set when it is read.
    EXPECT_TRUE(full->m_ping_queued.load());
    EXPECT_FALSE(relay_only->m_ping_queued.load());

    // The network state counts both directions.
    const UniValue info = Call("getnetworkinfo");
    // Sixteen keys, against ten without a manager. The six extra ones are the two for local
    // services, "networkactive" and the three connection counts.
    EXPECT_EQ(JoinedKeys(info),
              "version,subversion,protocolversion,localservices,localservicesnames,localrelay,"
              "timeoffset,networkactive,connections,connections_in,connections_out,networks,"
              "relayfee,incrementalfee,localaddresses,warnings");
    EXPECT_EQ(info["version"].get_int(), 210300);
    EXPECT_EQ(info["protocolversion"].get_int(), 70017);
    EXPECT_EQ(info["connections"].get_int(), 2);
    EXPECT_EQ(info["connections_in"].get_int(), 1);
    EXPECT_EQ(info["connections_out"].get_int(), 1);
    EXPECT_EQ(info["relayfee"].write(), "0.00001000");
    ASSERT_EQ(info["networks"].size(), 3u);
    std::string names;
    for (const UniValue& net : info["networks"].getValues()) {
        EXPECT_EQ(JoinedKeys(net), "name,limited,reachable,proxy,proxy_randomize_credentials");
        names += net["name"].get_str() + " ";
    }
    EXPECT_EQ(names, "ipv4 ipv6 onion ");
}

// The harness brings a connection manager and a peer manager of its own, so the protocol state is
// added to the connection statistics. One peer is given such state and a second is left untouched,
// to show the values that stand for "unknown".
TEST_F(NetRpcTest, PeerInformationWithThePeerManagersState) {
    auto harness = std::make_unique<testlib::PeerHarness>();
    harness->LoadGenesis();
    // The harness stays the owner of both managers, and the context only borrows them, as it does
    // with the managers of the fixture.
    m_node.connman.reset(&harness->connman);
    m_node.peer_manager.reset(harness->peerman.get());
    struct Released {
        NodeContext& node;
        // Runs when the test leaves its scope, including an early return from a failed ASSERT. It
        // is declared after the harness and so is destroyed before it, which empties the context
        // while the managers still exist. Releasing a pointer that is already empty does nothing,
        // so the explicit release near the end of the test and the one in TearDown do no harm.
        ~Released() {
            (void)node.connman.release();
            (void)node.peer_manager.release();
        }
    } released{m_node};

    CNode* peer = harness->HandshakenPeer();
    // One token: one of three addresses processed, two rate-limited.
    harness->Deliver(peer, NetMsgType::ADDR,
                     testlib::AddrPayload(testlib::RoutableAddresses(3, testlib::START_TIME)));
    // The score of 7 is read back below as "banscore", once the deprecated key has been enabled.
    harness->peerman->Misbehaving(peer->m_id, 7, "test");
    const CBlockIndex* genesis = harness->m_genesis;
    ASSERT_TRUE(
        harness->peerman->WithNodeState(peer->m_id, [&](NodeState& state) REQUIRES(::cs_main) {
            // Genesis has height 0, so "synced_headers" becomes 0. The last common block is not
            // set, and "synced_blocks" therefore stays at -1.
            state.m_best_known_block = genesis;
            // An entry whose header is unknown has no height to report.
            state.m_blocks_in_flight.push_back({uint256S("01"), nullptr, false, nullptr});
            // Of the two blocks in flight only this one has an index entry, so "inflight" is
            // reported as [0], the height of genesis, and not as two elements.
            state.m_blocks_in_flight.push_back({genesis->GetBlockHash(), genesis, true, nullptr});
        }));
    CNode* gone = harness->HandshakenPeer();

    // The state's keys follow "startingheight"; "banscore" only on request.
    const std::string keys =
        "id,addr,network,services,servicesnames,relaytxes,lastsend,lastrecv,"
        "last_transaction,last_block,bytessent,bytesrecv,conntime,timeoffset,version,subver,"
        "inbound,startingheight,synced_headers,synced_blocks,inflight,addr_processed,"
        "addr_rate_limited,permissions,minfeefilter,bytessent_per_msg,bytesrecv_per_msg,"
        "connection_type";
    UniValue peers = Call("getpeerinfo");
    ASSERT_EQ(peers.size(), 2u);
    const UniValue& a = peers[0];
    EXPECT_EQ(JoinedKeys(a), keys);
    EXPECT_EQ(a["synced_headers"].get_int(), 0);
    EXPECT_EQ(a["synced_blocks"].get_int(), -1);
    EXPECT_EQ(a["inflight"].write(), "[0]");
    EXPECT_EQ(a["addr_processed"].get_int(), 1);
    EXPECT_EQ(a["addr_rate_limited"].get_int(), 2);
    EXPECT_EQ(peers[1]["synced_headers"].get_int(), -1);
    EXPECT_EQ(peers[1]["inflight"].write(), "[]");

    gArgs.ForceOption("-deprecatedrpc", "banscore");
    peers = Call("getpeerinfo");
    EXPECT_EQ(peers[0]["banscore"].get_int(), 7);
    EXPECT_EQ(peers[1]["banscore"].get_int(), 0);
    // The position splits the list just behind "startingheight". The second part starts with the
    // comma before "synced_headers", so ",banscore" can be put between the two without adding
    // another separator.
    const size_t at = keys.find(",synced_headers");
    EXPECT_EQ(JoinedKeys(peers[0]), keys.substr(0, at) + ",banscore" + keys.substr(at));

    // A peer whose protocol state is already gone is reported from its
    // connection alone; so is every peer of a node without a peer manager.
    bool update = false;
    // Drops the protocol state but leaves the connection in the manager's list, so the peer is
    // still reported. The command has to cope with this gap between the two sources. The value
    // written to update is not used.
    harness->peerman->FinalizePeer(*gone, update);
    peers = Call("getpeerinfo");
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_TRUE(peers[0].exists("banscore"));
    const std::string bare =
        "id,addr,network,services,servicesnames,relaytxes,lastsend,lastrecv,"
        "last_transaction,last_block,bytessent,bytesrecv,conntime,timeoffset,version,subver,"
        "inbound,startingheight,permissions,minfeefilter,bytessent_per_msg,bytesrecv_per_msg,"
        "connection_type";
    // The banscore option is still on, yet the key is missing here: it comes from the protocol
    // state, which this peer no longer has.
    EXPECT_EQ(JoinedKeys(peers[1]), bare);
    (void)m_node.peer_manager.release();
    peers = Call("getpeerinfo");
    EXPECT_EQ(JoinedKeys(peers[0]), bare);
}

// Runs against the started manager with real sockets. The manager works on threads of its own, so
// effects are polled with WaitUntil instead of being checked right after a call.
TEST_F(NetRpcTest, DisconnectingAndBanningLoopbackPeers) {
    AddBanman();
    testlib::TestConnman& connman = StartConnman();
    // Each call opens a new client and hands it to the caller, who keeps it open. When the
    // connection ends, it is thus the manager that ended it.
    auto connect = [&] {
        auto client = std::make_unique<LoopbackClient>(m_started->port);
        EXPECT_TRUE(client->Connected());
        return client;
    };
    auto first = connect();
    // The kernel may have completed the connection before the manager accepted it, so the peer
    // must be waited for before its entry is read.
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
    const UniValue peer = Call("getpeerinfo")[0];
    EXPECT_EQ(peer["network"].get_str(), "unroutable");
    EXPECT_EQ(peer["addrbind"].get_str(), "127.0.0.1:" + std::to_string(m_started->port));
    EXPECT_EQ(peer["connection_type"].get_str(), "inbound");
    const int64_t id = peer["id"].get_int64();
    const std::string addr = peer["addr"].get_str();

    // Giving neither an address nor an id is refused in the same way as giving both. An empty
    // address counts as not given, so "" with an id is a request by id, and 9999 gets as far as
    // the search for the peer.
    ExpectFailures({
        {"disconnectnode", "[]", {-32602, "Only one of address and nodeid should be provided."}},
        {"disconnectnode",
         "[\"1.2.3.4:25035\"," + std::to_string(id) + "]",
         {-32602, "Only one of address and nodeid should be provided."}},
        {"disconnectnode", "[\"\",9999]", {-29, "Node not found in connected nodes"}},
        {"disconnectnode", "[\"1.2.3.4:25035\"]", {-29, "Node not found in connected nodes"}},
        {"disconnectnode", "[\"\",\"x\"]", {-1, "JSON value is not an integer as expected"}},
    });
    // By the empty address and an id.
    Call("disconnectnode", "[\"\"," + std::to_string(id) + "]");
    EXPECT_TRUE(WaitUntil([&] { return first->ClosedByPeer(); }));
    EXPECT_TRUE(WaitUntil([&] { return connman.CountPeers(CConnman::DIRECTION_ALL) == 0; }));

    // By address name, and by the named id alone.
    auto second = connect();
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
    // The reported address includes the client's own port, so it names this one connection and not
    // just the host.
    Call("disconnectnode", "[\"" + Call("getpeerinfo")[0]["addr"].get_str() + "\"]");
    EXPECT_TRUE(WaitUntil([&] { return second->ClosedByPeer(); }));
    auto third = connect();
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
    Call("disconnectnode",
         "{\"nodeid\":" + std::to_string(Call("getpeerinfo")[0]["id"].get_int64()) + "}");
    EXPECT_TRUE(WaitUntil([&] { return third->ClosedByPeer(); }));
    (void)addr;

    // A ban drops the connected peer and refuses its return.
    auto fourth = connect();
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
    Call("setban", "[\"127.0.0.1\",\"add\"]");
    EXPECT_TRUE(WaitUntil([&] { return fourth->ClosedByPeer(); }));
    EXPECT_TRUE(WaitUntil([&] { return connman.CountPeers(CConnman::DIRECTION_ALL) == 0; }));
    // The connection succeeds at the TCP level even though the address is banned, because the
    // kernel completes it first. The refusal shows only afterwards, when the manager closes the
    // socket.
    auto fifth = connect();
    EXPECT_TRUE(WaitUntil([&] { return fifth->ClosedByPeer(); }));
    EXPECT_EQ(Call("getconnectioncount").get_int(), 0);
    // Lifts the ban again, as the clients that follow come from the same loopback address.
    Call("setban", "[\"127.0.0.1\",\"remove\"]");

    // Switching the network off drops every peer; the flag is answered.
    auto sixth = connect();
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
    EXPECT_FALSE(Call("setnetworkactive", "[false]").get_bool());
    EXPECT_FALSE(Call("getnetworkinfo")["networkactive"].get_bool());
    EXPECT_TRUE(WaitUntil([&] { return sixth->ClosedByPeer(); }));
    EXPECT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 0; }));
    ExpectFailures({
        {"setnetworkactive", "[\"false\"]", {-1, "JSON value is not a boolean as expected"}},
        {"setnetworkactive", "[0]", {-1, "JSON value is not a boolean as expected"}},
    });
    // On the command line each argument is text. The conversion turns "true" into a boolean, and
    // without it the call would fail like the string "false" in the rows above.
    EXPECT_TRUE(CallWith("setnetworkactive", ConvertRpcParameters("setnetworkactive", {"true"}))
                    .get_bool());
    // The command answers with the new flag; a client that is accepted again shows that the flag
    // also takes effect.
    auto seventh = connect();
    EXPECT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }));
}

TEST_F(NetRpcTest, AddedNodesAndRequestedConnections) {
    // Closed loopback ports: the added-node thread tries them in vain.
    testlib::TestConnman& connman = StartConnman();
    const std::string help = HelpOf("addnode");
    ExpectFailures({
        {"addnode", "[\"127.0.0.1:1\",\"add\"]", {}},
        {"addnode", "[\"127.0.0.1:2\",\"add\"]", {}},
        {"addnode", "[\"127.0.0.1:1\",\"add\"]", {-23, "Error: Node already added"}},
        {"addnode",
         "[\"10.9.9.9\",\"remove\"]",
         {-24, "Error: Node could not be removed. It has not been added previously."}},
        {"addnode", "[\"127.0.0.1:1\",\"Add\"]", {-1, help}},
        {"addnode", "[\"127.0.0.1:1\",\"add\",1]", {-1, help}},
        {"addnode", "[\"127.0.0.1:1\",1]", {-1, "JSON value is not a string as expected"}},
        {"getaddednodeinfo", "[\"10.9.9.9\"]", {-24, "Error: Node has not been added."}},
        {"getaddednodeinfo", "[5]", {-1, "JSON value is not a string as expected"}},
    });
    EXPECT_EQ(Call("getaddednodeinfo", "[\"127.0.0.1:1\"]").write(),
              "[{\"addednode\":\"127.0.0.1:1\",\"connected\":false,\"addresses\":[]}]");
    Call("addnode", "[\"127.0.0.1:1\",\"remove\"]");
    EXPECT_EQ(Call("getaddednodeinfo").size(), 1u);

    // onetry to a closed port: null at once, never listed.
    EXPECT_TRUE(Call("addnode", "[\"127.0.0.1:3\",\"onetry\"]").isNull());
    EXPECT_EQ(FailureOf("getaddednodeinfo", "[\"127.0.0.1:3\"]").code, -24);

    // An added text naming a connected inbound peer.
    LoopbackClient client(m_started->port);
    ASSERT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 1; }))
        << Call("getpeerinfo").write();
    const std::string addr = Call("getpeerinfo")[0]["addr"].get_str();
    Call("addnode", "[\"" + addr + "\",\"add\"]");
    // The added text equals the address of a peer that is already connected, so the entry is
    // reported as connected although the node opened no connection for it. The direction "inbound"
    // tells the two cases apart.
    EXPECT_EQ(Call("getaddednodeinfo", "[\"" + addr + "\"]").write(),
              "[{\"addednode\":\"" + addr + "\",\"connected\":true,\"addresses\":[{\"address\":\"" +
                  addr + "\",\"connected\":\"inbound\"}]}]");
    Call("addnode", "[\"" + addr + "\",\"remove\"]");

    // Requested connections: regtest only, four types, capacity.
    const std::string conn_help = HelpOf("addconnection");
    SilentListener feeler, one, two;
    const std::string target = feeler.Target();
    // The spaces around the type are trimmed, and the answer gives the trimmed name. The address
    // is returned unchanged, so target can be used on both sides with the quotes it already
    // carries.
    EXPECT_EQ(Call("addconnection", "[" + target + ",\" feeler \"]").write(),
              "{\"address\":" + target + ",\"connection_type\":\"feeler\"}");
    ExpectFailures({
        {"addconnection", "[" + target + ",\"manual\"]", {-8, conn_help}},
        {"addconnection", "[" + target + ",\"inbound\"]", {-8, conn_help}},
        {"addconnection", "[" + target + ",\"Feeler\"]", {-8, conn_help}},
        {"addconnection", "[" + target + ",1]", {-1, "JSON value is not a string as expected"}},
    });
    // Counts by the reported type, because the inbound client and the requested feeler may be in
    // the list as well.
    auto relay_only_peers = [&] {
        int count = 0;
        const UniValue peers = Call("getpeerinfo");
        for (const UniValue& peer : peers.getValues()) {
            count += peer["connection_type"].get_str() == "block-relay-only";
        }
        return count;
    };
    Call("addconnection", "[" + one.Target() + ",\"block-relay-only\"]");
    // The next request goes out only when this peer is visible. The capacity check below needs
    // both connections to be counted.
    ASSERT_TRUE(WaitUntil([&] { return relay_only_peers() == 1; }));
    Call("addconnection", "[" + two.Target() + ",\"block-relay-only\"]");
    ASSERT_TRUE(WaitUntil([&] { return relay_only_peers() == 2; }));
    // The manager was started with MAX_BLOCK_RELAY_ONLY_CONNECTIONS slots, and the two peers above
    // fill them, so a third request for this type is refused.
    EXPECT_EQ(FailureOf("addconnection", "[" + two.Target() + ",\"block-relay-only\"]"),
              (Failure{-34, "Error: Already at capacity for specified connection type."}));
    // Other types are refused only without a free outbound slot.
    EXPECT_EQ(FailureOf("addconnection", "[" + two.Target() + ",\"addr-fetch\"]"), Failure{});
    SelectNetwork("main");
    // The type is nonsense as well, which on regtest would give code -8 and the help text. Code -1
    // proves that the network is checked before the type.
    EXPECT_EQ(FailureOf("addconnection", "[" + target + ",\"nonsense\"]"),
              (Failure{-1, "addconnection is for regression testing (-regtest mode) only."}));
    (void)connman;
}

// The address remains in the added list while the network is off, so the connection has to come
// back without a second addnode call.
TEST_F(NetRpcTest, AnAddedNodeReturnsOnceTheNetworkIsBack) {
    StartConnman();
    SilentListener listener;
    Call("addnode", "[" + listener.Target() + ",\"add\"]");
    // Asks again on each call, so the same lambda serves for waiting on the connection, on its
    // loss and on its return. Index 0 is valid because exactly one node has been added.
    auto connected = [&] { return Call("getaddednodeinfo")[0]["connected"].get_bool(); };
    ASSERT_TRUE(WaitUntil(connected));
    const UniValue info = Call("getaddednodeinfo");
    EXPECT_EQ(info[0]["addresses"][0]["connected"].get_str(), "outbound");
    EXPECT_EQ(Call("getpeerinfo")[0]["connection_type"].get_str(), "manual");

    EXPECT_FALSE(Call("setnetworkactive", "[false]").get_bool());
    // The entry is still there and only its "connected" value changes, which is why the lambda can
    // go on reading element 0.
    EXPECT_TRUE(WaitUntil([&] { return !connected(); }));
    EXPECT_TRUE(WaitUntil([&] { return Call("getconnectioncount").get_int() == 0; }));
    EXPECT_TRUE(Call("setnetworkactive", "[true]").get_bool());
    EXPECT_TRUE(WaitUntil(connected));
}

// Follows addresses from the moment they are added, through the limits on the count, to the filter
// for banned subnets. The ban manager comes first because StartConnman takes its pointer.
TEST_F(NetRpcTest, TheAddressBook) {
    AddBanman();
    StartConnman();
    SetMockTimeSeconds(1700000000);
    // A count of 0 asks for all known addresses, and an empty book gives an empty array, not an
    // error.
    EXPECT_EQ(Call("getnodeaddresses", "[0]").write(), "[]");
    struct AddCase {
        std::string params;
        bool success;
    };
    // The rows run in order: the second is refused only because the first has already stored the
    // same address. Loopback, a host name and an empty string are answered with success false and
    // not with an error.
    for (const AddCase& c : std::vector<AddCase>{
             {"[\"1.2.3.4\",25035]", true},
             {"[\"1.2.3.4\",25035]", false},
             {"[\"127.0.0.1\",25035]", false},
             {"[\"localhost\",25035]", false},
             {"[\"\",25035]", false},
             {"[\"5.6.7.8\",70000]", true},
         }) {
        EXPECT_EQ(Call("addpeeraddress", c.params)["success"].get_bool(), c.success) << c.params;
    }
    ExpectFailures({
        {"getnodeaddresses", "[-1]", {-8, "Address count out of range"}},
        {"getnodeaddresses", "[1.5]", {-1, "JSON integer out of range"}},
        {"getnodeaddresses", "[\"2\"]", {-1, "JSON value is not an integer as expected"}},
        {"addpeeraddress", "[1,2]", {-1, "JSON value is not a string as expected"}},
    });
    // Without an argument the command returns one address, although the book holds two.
    EXPECT_EQ(Call("getnodeaddresses").size(), 1u);
    // Collected by address, so the checks do not depend on the order in which the book returns its
    // entries.
    std::map<std::string, UniValue> book;
    const UniValue known = Call("getnodeaddresses", "[0]");
    for (const UniValue& entry : known.getValues()) {
        EXPECT_EQ(JoinedKeys(entry), "time,services,address,port");
        book[entry["address"].get_str()] = entry;
    }
    ASSERT_EQ(book.size(), 2u);
    EXPECT_EQ(book["1.2.3.4"]["port"].get_int(), 25035);
    // 9 is 1 + 8, the bits 0 and 3 that are reported as NETWORK and WITNESS in the peer
    // information.
    EXPECT_EQ(book["1.2.3.4"]["services"].get_int(), 9);
    EXPECT_EQ(book["1.2.3.4"]["time"].get_int64(), 1700000000);
    // The port was passed as 70000 and is kept in sixteen bits: 70000 - 65536 = 4464.
    EXPECT_EQ(book["5.6.7.8"]["port"].get_int(), 4464);

    // A banned subnet hides its addresses; they stay in the book.
    Call("setban", "[\"1.2.3.0/24\",\"add\"]");
    const UniValue rest = Call("getnodeaddresses", "[0]");
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["address"].get_str(), "5.6.7.8");
    Call("clearbanned");
    // The full count is back as soon as the ban is gone, which shows that the filter works on the
    // answer and leaves the book alone.
    EXPECT_EQ(Call("getnodeaddresses", "[0]").size(), 2u);
}

// First reads the totals without an upload target, where the figures of the cycle are all zero,
// and then with a target that is reached byte by byte.
TEST_F(NetRpcTest, TrafficTotalsAndTheUploadTarget) {
    {
        StartConnman();
        const UniValue totals = Call("getnettotals");
        EXPECT_EQ(JoinedKeys(totals), "totalbytesrecv,totalbytessent,timemillis,uploadtarget");
        EXPECT_EQ(totals["uploadtarget"].write(),
                  "{\"timeframe\":86400,\"target\":0,\"target_reached\":false,"
                  "\"serve_historical_blocks\":true,\"bytes_left_in_cycle\":0,"
                  "\"time_left_in_cycle\":0}");
        EXPECT_EQ(FailureOf("getnettotals", "[1]"), (Failure{-1, HelpOf("getnettotals")}));
        // Calls the fixture's own cleanup in the middle of the test, because a second StartConnman
        // needs a context that no longer holds the first manager. SetUp then selects regtest
        // again, as TearDown has switched to main.
        TearDown();
        SetUp();
    }
    testlib::TestConnman& connman = StartConnman(1048576);
    SetMockTimeSeconds(1000000000);
    // Read after the mock time has been set, so that comparing it with "timemillis" shows that the
    // command uses the same unmocked clock.
    const int64_t before = SystemTimeMillis();
    UniValue target = Call("getnettotals");
    EXPECT_GE(target["timemillis"].get_int64(), before);
    EXPECT_EQ(target["uploadtarget"].write(),
              "{\"timeframe\":86400,\"target\":1048576,\"target_reached\":false,"
              "\"serve_historical_blocks\":false,\"bytes_left_in_cycle\":1048576,"
              "\"time_left_in_cycle\":86400}");
    // Stops one byte short of the target of 1048576. The single byte recorded next makes the sum
    // equal to it, so the target counts as reached at equality and not only beyond it.
    connman.RecordBytesSent(1048575);
    EXPECT_FALSE(Call("getnettotals")["uploadtarget"]["target_reached"].get_bool());
    connman.RecordBytesSent(1);
    SetMockTimeSeconds(1000000000 + 600);
    target = Call("getnettotals");
    EXPECT_EQ(target["totalbytessent"].get_int64(), 1048576);
    EXPECT_TRUE(target["uploadtarget"]["target_reached"].get_bool());
    EXPECT_EQ(target["uploadtarget"]["bytes_left_in_cycle"].get_int64(), 0);
    // The cycle follows the mock time, the millisecond clock does not.
    EXPECT_EQ(target["uploadtarget"]["time_left_in_cycle"].get_int64(), 86400 - 600);
    EXPECT_GE(target["timemillis"].get_int64(), before);
}

// Sets one proxy for three networks, makes one of them unreachable and turns transaction relay
// off, then expects each setting in its own field of a single answer.
TEST_F(NetRpcTest, NetworkStateShowsProxiesReachabilityAndRelay) {
    PlainConnman();
    const ProxySetting proxy{testlib::Loopback(9050), true};
    for (const NetworkId net : {NETWORK_IPV4, NETWORK_IPV6, NETWORK_ONION}) {
        ASSERT_TRUE(SetProxyForNetwork(net, proxy));
    }
    SetNetworkReachable(NETWORK_IPV6, false);
    gArgs.ForceOption("-blocksonly", "1");
    // The answer is taken while the settings are in force, and they are put back before the
    // checks, because the proxy table, the reachability and the option are process-wide and
    // TearDown does not restore them.
    const UniValue info = Call("getnetworkinfo");
    gArgs.ForceOption("-blocksonly", "");
    SetNetworkReachable(NETWORK_IPV6, true);
    ResetProxyTable();
    EXPECT_FALSE(info["localrelay"].get_bool());
    EXPECT_EQ(info["networks"].write(),
              "[{\"name\":\"ipv4\",\"limited\":false,\"reachable\":true,"
              "\"proxy\":\"127.0.0.1:9050\",\"proxy_randomize_credentials\":true},"
              "{\"name\":\"ipv6\",\"limited\":true,\"reachable\":false,"
              "\"proxy\":\"127.0.0.1:9050\",\"proxy_randomize_credentials\":true},"
              "{\"name\":\"onion\",\"limited\":false,\"reachable\":true,"
              "\"proxy\":\"127.0.0.1:9050\",\"proxy_randomize_credentials\":true}]");
    // Without proxies every entry is empty again.
    const UniValue plain = Call("getnetworkinfo");
    // This second answer comes after the proxy table has been reset, so an empty proxy shows that
    // the command reads the current table each time.
    for (const UniValue& net : plain["networks"].getValues()) {
        EXPECT_EQ(net["proxy"].get_str(), "");
        EXPECT_FALSE(net["proxy_randomize_credentials"].get_bool());
    }
}

// Sends arguments as text through the same conversion the command line uses. Commands reject a
// string where they expect a number, so an argument missing from the conversion table would show
// up here as a type error.
TEST_F(NetRpcTest, TheConsoleConvertsTheNumericAndBooleanArguments) {
    AddBanman();
    PlainConnman();
    SetMockTimeSeconds(1700000000);
    // bantime and absolute arrive typed, so the ban ends exactly then.
    CallWith("setban", ConvertRpcParameters("setban", {"9.9.9.9", "add", "2000000000", "true"}));
    const UniValue bans = Call("listbanned");
    ASSERT_EQ(bans.size(), 1u);
    // If "true" had been lost, the time would have been added to the clock and the ban would end
    // at 1700000000 + 2000000000 = 3700000000.
    EXPECT_EQ(bans[0]["banned_until"].get_int64(), 2000000000);
    // The node id is a number; the address stays a string.
    EXPECT_EQ(
        FailureOf("disconnectnode", ConvertRpcParameters("disconnectnode", {"", "7"}).write()),
        (Failure{-29, "Node not found in connected nodes"}));
    // The text "0" has to arrive as a number; the string "2" is refused in the address book test.
    // The book is empty here, so the answer is an empty array.
    EXPECT_EQ(CallWith("getnodeaddresses", ConvertRpcParameters("getnodeaddresses", {"0"})).write(),
              "[]");
    EXPECT_EQ(CallWith("addpeeraddress", ConvertRpcParameters("addpeeraddress", {"1.2.3.4", "8"}))
                  .write(),
              "{\"success\":true}");
}

}  // namespace
