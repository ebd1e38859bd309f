// Building the ZeroMQ interface from the options, and getzmqnotifications:
// the configuration table, sockets released after a failed start, the
// command through the RPC table, and the listing while the signal thread
// drops failing notifiers.
#include <gtest/gtest.h>
#include <lib/rpc_warmup_scope.h>
#include <primitives/tx_test_util.h>
#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validationinterface.h>
#include <zmq.h>
#include <zmq/zmq_test_util.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqrpc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls the command's handler directly, without the RPC table, with an empty array of parameters.
// The answer depends on g_zmq_interface, so a caller sets that pointer first; while it is null the
// result is an empty array.
UniValue CallGetZmqNotifications() {
    const util::Ref context;
    JSONRPCRequest request(context);
    request.strMethodName = "getzmqnotifications";
    request.params = UniValue(UniValue::VARR);
    return getzmqnotifications().HandleRequest(request);
}

std::vector<ZmqNotifierInfo> FromJson(const UniValue& array) {
    std::vector<ZmqNotifierInfo> out;
    for (size_t i = 0; i < array.size(); ++i) {
        const UniValue& entry = array[i];
        // The vectors compare by position, so the order of the keys is checked along with their
        // names.
        EXPECT_EQ(entry.getKeys(), (std::vector<std::string>{"type", "address", "hwm"}));
        out.push_back(
            {entry["type"].get_str(), entry["address"].get_str(), entry["hwm"].get_int()});
    }
    return out;
}

// Whether `endpoint` can be bound now: nothing holds it.
bool CanBind(const std::string& endpoint) {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PUB);
    const bool bound = zmq_bind(socket, endpoint.c_str()) == 0;
    zmq_close(socket);
    // zmq_ctx_term blocks until the context's sockets are closed, so the probe itself has let go
    // of the endpoint when the answer is returned.
    zmq_ctx_term(context);
    return bound;
}

TEST(ZmqInterface, ConfigurationTable) {
    ScratchDir dir;
    const std::string a = "ipc://" + fs::PathToString(dir.Path() / "a");
    const std::string b = "ipc://" + fs::PathToString(dir.Path() / "b");
    // TCP where a second bind of one address must fail: sharing is proven
    // by the second notifier starting at all.
    const std::string t = zmqtest::FreeTcpEndpoint();
    // Also TCP, since CanBind has to be able to fail on it: on Unix an ipc bind replaces the
    // socket file already there and would say nothing about who holds the address.
    const std::string first = zmqtest::FreeTcpEndpoint();

    // An endpoint the test itself holds.
    void* held_context = zmq_ctx_new();
    void* held_socket = zmq_socket(held_context, ZMQ_PUB);
    ASSERT_EQ(zmq_bind(held_socket, "tcp://127.0.0.1:*"), 0);
    char held[256];
    size_t held_size = sizeof(held);
    zmq_getsockopt(held_socket, ZMQ_LAST_ENDPOINT, held, &held_size);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        // Null: no interface.
        std::optional<std::vector<ZmqNotifierInfo>> want;
    };
    // An entry without a usable mark expects 1000. The mark 4294967297 is 2^32 + 1, so its low 32
    // bits leave 1. In the case of three notifiers the second has an unknown transport, and the
    // whole interface is refused, not just that notifier.
    const std::vector<Case> cases = {
        {"mark alone", {"-zmqpubhashblockhwm=5"}, std::nullopt},
        {"two topics share one address, listed by key",
         {"-zmqpubrawtx=" + t, "-zmqpubhashblock=" + t},
         {{{"pubhashblock", t, 1000}, {"pubrawtx", t, 1000}}}},
        {"two addresses of one topic, in the order given",
         {"-zmqpubhashtx=" + b, "-zmqpubhashtx=" + a},
         {{{"pubhashtx", b, 1000}, {"pubhashtx", a, 1000}}}},
        {"negative mark keeps the default",
         {"-zmqpubhashblock=" + a, "-zmqpubhashblockhwm=-1"},
         {{{"pubhashblock", a, 1000}}}},
        {"own mark per key",
         {"-zmqpubhashtx=" + a, "-zmqpubhashtxhwm=5", "-zmqpubrawtx=" + b},
         {{{"pubhashtx", a, 5}, {"pubrawtx", b, 1000}}}},
        {"mark keeps its low 32 bits",
         {"-zmqpubsequence=" + a, "-zmqpubsequencehwm=4294967297"},
         {{{"pubsequence", a, 1}}}},
        {"address already held", {"-zmqpubhashblock=" + std::string(held)}, std::nullopt},
        {"second of three fails",
         {"-zmqpubhashblock=" + first, "-zmqpubhashtx=nonsense://x", "-zmqpubrawblock=" + b},
         std::nullopt},
        {"unparsable port", {"-zmqpubrawtx=tcp://127.0.0.1:port"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArgsManager args;
        zmqtest::ParseOptions(args, c.options);
        std::unique_ptr<CZMQNotificationInterface> iface =
            CZMQNotificationInterface::CreateFromArgs(args);
        ASSERT_EQ(!!iface, c.want.has_value());
        // Null for the refused cases, where the command must then give an empty list. The global
        // is a plain pointer that owns nothing, so it is cleared again before iface is destroyed.
        g_zmq_interface = iface.get();
        const std::vector<ZmqNotifierInfo> listed = FromJson(CallGetZmqNotifications());
        g_zmq_interface = nullptr;
        EXPECT_EQ(listed, c.want.value_or(std::vector<ZmqNotifierInfo>{}));
    }
    // The failed start closed the socket its first notifier had bound.
    EXPECT_TRUE(CanBind(first));
    // The held endpoint was never taken from the test.
    EXPECT_FALSE(CanBind(held));
    zmq_close(held_socket);
    zmq_ctx_term(held_context);
}

// Two notifiers on one address share a single socket. TCP makes this visible from outside: a bind
// from another context fails while the interface lives and works once it is gone, so the
// destructor must have released the socket by the time it returns.
TEST(ZmqInterface, SharedSocketClosesWithItsLastNotifier) {
    ScratchDir dir;
    const std::string t = zmqtest::FreeTcpEndpoint();
    ArgsManager args;
    zmqtest::ParseOptions(args, {"-zmqpubhashblock=" + t, "-zmqpubrawtx=" + t});
    std::unique_ptr<CZMQNotificationInterface> iface =
        CZMQNotificationInterface::CreateFromArgs(args);
    ASSERT_TRUE(iface);
    EXPECT_FALSE(CanBind(t));
    iface.reset();
    EXPECT_TRUE(CanBind(t));
}

// Fills a table of its own and reaches the command by name, through listing, execution and help.
// The empty result relies on g_zmq_interface being null, which the tests that set it restore.
TEST(ZmqInterface, CommandJoinsTheRpcTable) {
    RPCCommandTable table;
    AddZmqRpcCommands(table);
    const std::vector<std::string> names = table.ListCommandNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "getzmqnotifications"), names.end());
    testlib::RpcWarmupScope warmup;
    warmup.End();
    const util::Ref context;
    JSONRPCRequest request(context);
    request.strMethodName = "getzmqnotifications";
    request.params = UniValue(UniValue::VARR);
    // ZeroMQ off: an empty list, never an error.
    EXPECT_EQ(table.Execute(request).write(), "[]");
    EXPECT_NE(table.HelpText("getzmqnotifications", request)
                  .find("Returns information about the active ZeroMQ notifications."),
              std::string::npos);
}

// Every `period`-th message fails at its first frame: its notifier alone is
// dropped. Runs on the signal thread only.
int g_message_number = 0;
int g_position = 0;
int g_period = 0;
int FailEveryPeriodth(void* msg, void* socket, int flags) {
    // The count goes up at a first frame only, because && stops before it at later ones. With a
    // period of 13, messages 13, 26 and 39 fail. Nothing has been sent then and g_position stays
    // 0, so the next call counts as a new message.
    if (g_position == 0 && ++g_message_number % g_period == 0) {
        errno = EINTR;
        return -1;
    }
    // Each frame but the last carries ZMQ_SNDMORE, so three frames take the position from 0
    // through 1 and 2 back to 0.
    g_position = (flags & ZMQ_SNDMORE) ? g_position + 1 : 0;
    return zmq_msg_send(static_cast<zmq_msg_t*>(msg), socket, flags);
}

TEST(ZmqInterface, ListingWhileFailingNotifiersAreDropped) {
    ScratchDir dir;
    zmqtest::SignalQueue queue;
    constexpr int NOTIFIERS = 48;
    std::vector<std::string> options;
    std::set<std::string> addresses;
    for (int i = 0; i < NOTIFIERS; ++i) {
        const std::string address = "ipc://" + fs::PathToString(dir.Path() / std::to_string(i));
        addresses.insert(address);
        options.push_back("-zmqpubhashtx=" + address);
    }
    ArgsManager args;
    zmqtest::ParseOptions(args, options);
    std::unique_ptr<CZMQNotificationInterface> iface =
        CZMQNotificationInterface::CreateFromArgs(args);
    ASSERT_TRUE(iface);
    g_message_number = 0;
    g_position = 0;
    g_period = 13;
    SetZmqFrameSender(FailEveryPeriodth);
    RegisterValidationInterface(iface.get());
    g_zmq_interface = iface.get();

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&] {
            // Notifiers are dropped and none is added, so successive listings seen by one thread
            // may shrink or stay equal; a longer one counts as bad.
            size_t last = NOTIFIERS;
            while (!done) {
                const UniValue listed = CallGetZmqNotifications();
                if (listed.size() > last) ++bad;
                last = listed.size();
                for (const ZmqNotifierInfo& info : FromJson(listed)) {
                    if (info.type != "pubhashtx" || !addresses.count(info.address) ||
                        info.hwm != 1000) {
                        ++bad;
                    }
                }
            }
        });
    }
    const CTransactionRef tx = MakeTransactionRef(txtest::PlainTx(0xa1));
    // Each failure removes one notifier, so dropping all 48 takes 48 * 13 = 624 messages. A
    // transaction sends one message per remaining notifier, which keeps the need well below 300;
    // the limit ends the loop if the list does not empty.
    for (uint64_t i = 0; i < 300 && !iface->DescribeNotifiers().empty(); ++i) {
        GlobalMainSignals().TransactionAddedToMempool(tx, i);
        // Signals are queued, so waiting at every tenth lets DescribeNotifiers catch up with the
        // drops.
        if (i % 10 == 0) SyncWithValidationInterfaceQueue();
    }
    SyncWithValidationInterfaceQueue();
    done = true;
    // The readers use locals by reference and follow g_zmq_interface, so they end before either
    // goes away.
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(iface->DescribeNotifiers().empty());
    EXPECT_EQ(CallGetZmqNotifications().write(), "[]");
    g_zmq_interface = nullptr;
    RemoveValidationInterface(iface.get());
    iface.reset();
    SetZmqFrameSender(nullptr);
}

}  // namespace
