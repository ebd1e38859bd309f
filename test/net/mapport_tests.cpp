// The UPnP mapping thread with discovery stood in for: no packet leaves the
// machine. Without a gateway the thread gives up with one line and the
// node's calls still start, interrupt and stop it cleanly.
#include <client_version.h>
#include <gtest/gtest.h>
#include <mapport.h>
#include <net/connman_test_util.h>
#include <util/log_capture.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct DiscoveryCall {
    int delay_ms;
    bool multicast_if_null;
    bool minissdpd_null;
    int local_port;
    int ipv6;
    unsigned char ttl;
};
std::atomic<int> g_calls{0};
DiscoveryCall g_last{};
std::atomic<bool> g_hold{false};

UPNPDev* NoGateway(int delay_ms, const char* multicast_if, const char* minissdpd, int local_port,
                   int ipv6, unsigned char ttl, int* error) {
    g_last = {delay_ms, multicast_if == nullptr, minissdpd == nullptr, local_port, ipv6, ttl};
    while (g_hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *error = 0;
    ++g_calls;
    return nullptr;
}

struct DiscoveryStandIn {
    DiscoveryStandIn() {
        g_calls = 0;
        SetPortMappingDiscovery(&NoGateway);
    }
    ~DiscoveryStandIn() {
        InterruptPortMapping();
        StopPortMapping();
        SetPortMappingDiscovery(nullptr);
    }
};

TEST(PortMapping, WithoutAGatewayTheThreadGivesUpAndStopsCleanly) {
    DiscoveryStandIn standin;
    LogCapture log;
    StartPortMapping();
    ASSERT_TRUE(testlib::WaitUntil([] { return g_calls.load() == 1; }));
    EXPECT_EQ(g_last.delay_ms, 2000);
    EXPECT_TRUE(g_last.multicast_if_null);
    EXPECT_TRUE(g_last.minissdpd_null);
    EXPECT_EQ(g_last.local_port, 0);
    EXPECT_EQ(g_last.ipv6, 0);
    EXPECT_EQ(g_last.ttl, 2);
    // Starting again while the ended thread is not joined does nothing.
    StartPortMapping();
    InterruptPortMapping();
    StopPortMapping();
    EXPECT_EQ(g_calls.load(), 1);
    const std::string text = log.NewText();
    EXPECT_NE(text.find("No valid UPnP IGDs found\n"), std::string::npos);
    EXPECT_NE(text.find("upnp thread start"), std::string::npos);
    EXPECT_NE(text.find("upnp thread exit"), std::string::npos);

    // Switched on again: a fresh thread.
    StartPortMapping();
    ASSERT_TRUE(testlib::WaitUntil([] { return g_calls.load() == 2; }));
    StopPortMapping();
}

TEST(PortMapping, StoppingWhileDiscoveringWaitsForTheThread) {
    DiscoveryStandIn standin;
    g_hold = true;
    StartPortMapping();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    InterruptPortMapping();
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_hold = false;
    });
    StopPortMapping();
    release.join();
    EXPECT_EQ(g_calls.load(), 1);
    // The interrupt was cleared: a new start is allowed.
    StartPortMapping();
    ASSERT_TRUE(testlib::WaitUntil([] { return g_calls.load() == 2; }));
}

TEST(PortMapping, HarmlessWithoutAThread) {
    InterruptPortMapping();
    StopPortMapping();
    InterruptPortMapping();
    StopPortMapping();
    SUCCEED();
}

TEST(PortMapping, DescriptionNamesTheClientVersion) {
    EXPECT_EQ(PortMappingDescription(), "Tarnvale Core " + ClientVersionString());
    EXPECT_EQ(PortMappingDescription().rfind("Tarnvale Core v", 0), 0u);
}

}  // namespace
