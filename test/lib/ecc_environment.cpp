// Both key contexts for the whole test binary, as the node's start-up
// creates them; linked into every test binary that makes or checks
// signatures.
#include <gtest/gtest.h>
#include <key.h>
#include <pubkey.h>

namespace {

class EccEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        StartEccSigning();
        VerifyContextRef::Acquire();
    }
    void TearDown() override {
        VerifyContextRef::Release();
        StopEccSigning();
    }
};

const auto* const g_ecc_environment = ::testing::AddGlobalTestEnvironment(new EccEnvironment);

}  // namespace
