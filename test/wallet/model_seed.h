// The seed of the independent model's table (test/wallet/model,
// test/data/hd_keys_model.txt) as a key, a manager with it active, and a
// test fixture with the table and an empty wallet.
#ifndef TARNVALE_TEST_WALLET_MODEL_SEED_H
#define TARNVALE_TEST_WALLET_MODEL_SEED_H

#include <gtest/gtest.h>
#include <lib/hd_keys_table.h>
#include <wallet/spkm_test_util.h>

namespace spkmtest {

inline CKey ModelSeed() { return KeyFromHex(testlib::ReadHdKeysTable().seed); }

inline std::unique_ptr<LegacyScriptPubKeyMan> ManagerWithModelSeed(TestStorage& storage) {
    return ManagerWithSeed(storage, ModelSeed());
}

// The model's table beside an empty wallet of the latest version.
class ModelWalletTest : public ::testing::Test {
protected:
    const testlib::HdKeysTable table = testlib::ReadHdKeysTable();
    CountingDatabase db;
    TestStorage storage{db};
};

}  // namespace spkmtest

#endif  // TARNVALE_TEST_WALLET_MODEL_SEED_H
