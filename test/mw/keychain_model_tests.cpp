// The keychain's spend keys and stealth addresses against the independent
// model's table (test/wallet/model/hd_keys_model.py), for the secrets the
// model derives at m/0'/100'/0' and m/0'/100'/1' of its fixed seed.
#include <gtest/gtest.h>
#include <lib/hd_keys_table.h>
#include <lib/hex.h>
#include <mw/wallet/Keychain.h>

#include "mw/keychain_test_util.h"

TEST(MwKeychainModel, KeysOfIndexesMatchTheModel) {
    const testlib::HdKeysTable table = testlib::ReadHdKeysTable();
    ASSERT_EQ(table.mweb.size(), 10u);
    const SecretKey scan(testlib::FromHex(table.At("m/0'/100'/0'").secret));
    const SecretKey spend(testlib::FromHex(table.At("m/0'/100'/1'").secret));
    mwtest::KeySource source;
    const mw::Keychain keychain(source, scan, spend);

    for (const testlib::HdKeysTable::MwebKey& row : table.mweb) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(testlib::ToHex(keychain.DeriveSpendKey(row.index)), row.spend_key);
        const StealthAddress address = keychain.DeriveStealthAddress(row.index);
        EXPECT_EQ(testlib::ToHex(address.GetScanPubKey()), row.scan_pubkey);
        EXPECT_EQ(testlib::ToHex(address.GetSpendPubKey()), row.spend_pubkey);
    }
}
