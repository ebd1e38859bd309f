// A selected network (main) for the whole test binary, since address and
// JSON texts need one; tests that need another network select it
// themselves. No test asks the DNS seeds: a connection manager started by a
// test runs no "dnsseed" thread unless the test turns it on.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <util/system.h>

namespace {

class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        SelectNetwork("main");
        gArgs.ForceOption("-dnsseed", "0");
    }
};

const auto* const g_network_environment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

}  // namespace
