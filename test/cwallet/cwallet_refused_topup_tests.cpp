// A legacy key-pool top-up whose transaction the wallet's file refuses part
// way, in each file format: the pool in memory stays what the file holds,
// every address handed out afterwards is the wallet's after a restart, and
// the restarted wallet hands out none of them again.
#include <chainparams.h>
#include <cwallet/chain_wallet.h>
#include <interfaces/in_process_node.h>
#include <key.h>
#include <key_io.h>
#include <lib/child_process.h>
#include <pubkey.h>
#include <util/scratch_dir.h>
#include <wallet/forwarding_database.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

bool IsPoolRecord(const CDataStream& key) {
    static const std::string type = "pool";
    return key.size() > type.size() && static_cast<size_t>(key[0]) == type.size() &&
           std::equal(type.begin(), type.end(), key.begin() + 1);
}

class RefusedTopUp : public testing::TestWithParam<DatabaseFormatKind> {};

TEST_P(RefusedTopUp, ThePoolMatchesTheFileAndNoAddressIsHandedOutTwiceAcrossARestart) {
    ScratchDir dir;
    const fs::path wallet_dir = dir.Path() / "wallet";
    const fs::path handed_file = dir.Path() / "handed.txt";
    RunOffline([&] {
        // Armed, the second pool record written is refused: the first one's
        // key has then been made in the same transaction.
        auto armed = std::make_shared<bool>(false);
        auto pool_writes = std::make_shared<int>(0);
        ChainWallet wallet(
            nullptr, wallet_dir, GetParam(), "w",
            [armed, pool_writes](std::unique_ptr<WalletDatabase> db) {
                auto forwarding = std::make_unique<walletdbtest::ForwardingDatabase>(std::move(db));
                forwarding->hooks.admit = [armed, pool_writes](walletdbtest::Change change,
                                                               const CDataStream& key) {
                    if (!*armed || change != walletdbtest::Change::Write || !IsPoolRecord(key)) {
                        return true;
                    }
                    return ++*pool_writes != 2;
                };
                return std::unique_ptr<WalletDatabase>(std::move(forwarding));
            });
        ASSERT_EQ(wallet.Open(), WalletLoadResult::Loaded);
        LegacyScriptPubKeyMan* legacy = WITH_LOCK(wallet->cs_wallet, wallet->GetLegacyKeyManager());
        ASSERT_NE(legacy, nullptr);
        std::vector<std::string> handed;
        for (int i = 0; i < 3; ++i) handed.push_back(DestinationToAddressText(wallet.NewAddress()));
        const auto pools = [legacy] {
            return std::vector<std::set<int64_t>>{legacy->ExternalPoolIndexes(),
                                                  legacy->InternalPoolIndexes(),
                                                  legacy->MwebPoolIndexes()};
        };
        const std::vector<std::set<int64_t>> pools_before = pools();
        const uint64_t external_before = legacy->ExternalPoolKeyCount();
        const std::set<KeyId> keys_before = legacy->ListKeyIds();

        *armed = true;
        bool refused = false;
        try {
            // A manager is called with its wallet's lock held: it asks the
            // wallet, which takes cs_wallet, under its own cs_KeyStore.
            LOCK(wallet->cs_wallet);
            refused = !legacy->TopUp(15);
        } catch (const std::runtime_error&) {
            refused = true;
        }
        *armed = false;
        EXPECT_TRUE(refused);
        EXPECT_EQ(*pool_writes, 2);
        // The whole transaction is gone from the file, and so from memory.
        EXPECT_EQ(pools(), pools_before);
        EXPECT_EQ(legacy->ExternalPoolKeyCount(), external_before);
        EXPECT_EQ(legacy->ListKeyIds(), keys_before);

        // Past the keys the pool held before and a top-up's worth more.
        for (int i = 0; i < 14; ++i) {
            handed.push_back(DestinationToAddressText(wallet.NewAddress()));
        }
        std::ofstream out(handed_file);
        for (const std::string& address : handed) out << address << "\n";
    });

    std::vector<std::string> handed;
    {
        std::ifstream in(handed_file);
        for (std::string line; std::getline(in, line);) handed.push_back(line);
    }
    ASSERT_EQ(handed.size(), 17u);
    ASSERT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());

    RunOffline([&] {
        ChainWallet wallet(nullptr, wallet_dir, GetParam());
        ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
        // The file holds the key of every address handed out.
        for (const std::string& address : handed) {
            EXPECT_EQ(wallet->IsMineForDestination(AddressTextToDestination(address)),
                      Ownership::SPENDABLE)
                << address;
        }
        const std::set<std::string> before(handed.begin(), handed.end());
        for (int i = 0; i < 25; ++i) {
            const std::string address = DestinationToAddressText(wallet.NewAddress());
            EXPECT_EQ(before.count(address), 0u) << address << " was handed out before";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, RefusedTopUp, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
