// The wallet's HD paths of a fixed seed against the independent model's
// table (test/wallet/model/hd_keys_model.py): receiving keys m/0'/0'/i',
// change keys m/0'/1'/i' and the MWEB secrets at m/0'/100'/0' and /1'.
#include <gtest/gtest.h>
#include <key.h>
#include <lib/hd_keys_table.h>
#include <lib/hex.h>
#include <pubkey.h>
#include <util/bip32.h>

#include <cstdint>
#include <vector>

TEST(HdKeysModel, WalletPathsMatchTheModel) {
    const testlib::HdKeysTable table = testlib::ReadHdKeysTable();
    // m, m/0', the three chains, the two MWEB secrets, 9 receiving and 4
    // change keys.
    ASSERT_EQ(table.hd.size(), 20u);

    ExtPrivateKey master;
    master.SetFromSeed(testlib::FromHex(table.seed));
    ASSERT_TRUE(master.key.IsValid());
    const uint160 master_id = master.key.DerivePubKey().Hash160Id();
    EXPECT_EQ(testlib::ToHex(master_id.data(), 4), table.master_fingerprint);

    for (const testlib::HdKeysTable::HdKey& row : table.hd) {
        SCOPED_TRACE(row.path);
        std::vector<uint32_t> path;
        ASSERT_TRUE(ParseKeyPath(row.path, path));
        ExtPrivateKey key = master;
        for (uint32_t index : path) ASSERT_TRUE(key.DeriveChild(key, index));
        EXPECT_EQ(testlib::ToHex(key.key), row.secret);
        EXPECT_EQ(testlib::ToHex(key.key.DerivePubKey()), row.pubkey);
        EXPECT_EQ(testlib::ToHex(key.chaincode), row.chain_code);
    }
}
