// A selected network (main) for the whole test binary, since address and
// JSON texts need one; tests that need another network select it
// themselves.
#include <chainparams.h>
#include <gtest/gtest.h>

namespace {

class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SelectNetwork("main"); }
};

const auto* const g_network_environment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

}  // namespace
