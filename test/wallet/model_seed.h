// The seed of the independent model's table (test/wallet/model,
// test/data/hd_keys_model.txt) as a key, and a manager with it active.
#ifndef TARNVALE_TEST_WALLET_MODEL_SEED_H
#define TARNVALE_TEST_WALLET_MODEL_SEED_H

#include <lib/hd_keys_table.h>
#include <wallet/spkm_test_util.h>

namespace spkmtest {

inline CKey ModelSeed() { return KeyFromHex(testlib::ReadHdKeysTable().seed); }

inline std::unique_ptr<LegacyScriptPubKeyMan> ManagerWithModelSeed(TestStorage& storage) {
    return ManagerWithSeed(storage, ModelSeed());
}

}  // namespace spkmtest

#endif  // TARNVALE_TEST_WALLET_MODEL_SEED_H
