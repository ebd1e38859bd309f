// Both key contexts for the whole test binary, as the node's start-up
// creates them, and a selected network (main), since address and JSON texts
// need one; tests that need another network select it themselves.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key.h>
#include <pubkey.h>

namespace {

class EccEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        StartEccSigning();
        VerifyContextRef::Acquire();
        SelectNetwork("main");
    }
    void TearDown() override {
        VerifyContextRef::Release();
        StopEccSigning();
    }
};

const auto* const g_ecc_environment = ::testing::AddGlobalTestEnvironment(new EccEnvironment);

}  // namespace
