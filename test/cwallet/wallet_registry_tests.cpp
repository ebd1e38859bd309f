// Wallets by name on an in-process regtest node, through its wallet client:
// creation and the load-on-startup setting, unloading and its wait for
// holders, names confined to the wallet directory, failed creations, the
// rescan reservation and version upgrades.
#include <cwallet/cwallet_node.h>
#include <interfaces/wallet.h>
#include <util/system.h>
#include <wallet/client.h>
#include <wallet/load.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace cwallettest;

std::string SettingText(const fs::path& datadir) {
    std::ifstream in(fs::PathToString(datadir / "regtest" / "settings.json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    UniValue value;
    if (!value.read(text)) return "unreadable";
    return value["wallet"].write();
}

// Every path under `dir`, relative to it.
std::set<std::string> Tree(const fs::path& dir) {
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        paths.insert(fs::PathToString(fs::relative(it->path(), dir)));
    }
    return paths;
}

TEST(WalletRegistry, CreateSetsTheSettingUnloadTakesItBackAndWaitsForHolders) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=20"});
        ASSERT_TRUE(node.Start());
        interfaces::WalletClient& client = *node.Context().wallet_client;
        const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<interfaces::Wallet> wallet =
            client.createNewWallet("w1", {}, 0, error, warnings);
        ASSERT_TRUE(wallet) << error.m_original;
        EXPECT_TRUE(fs::is_regular_file(wallet_dir / "w1" / "wallet.dat"));
        EXPECT_EQ(SettingText(dir.Path()), "[\"w1\"]");
        EXPECT_EQ(client.loadedWallets().size(), 1u);

        std::shared_ptr<CWallet> shared = FindLoadedWallet("w1");
        ASSERT_TRUE(wallet->unloadFromNode());
        EXPECT_EQ(SettingText(dir.Path()), "[]");
        EXPECT_FALSE(wallet->unloadFromNode());
        std::atomic<bool> let_go{false};
        std::thread holder([&, held = shared]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            let_go = true;
            held.reset();
        });
        wallet.reset();
        UnloadWalletAndWait(std::move(shared));
        EXPECT_TRUE(let_go);
        holder.join();
        EXPECT_FALSE(FindLoadedWallet("w1"));

        // Loaded again by name; a blank wallet with a passphrase has no
        // keys, a full one is locked with keys ready.
        ASSERT_TRUE(client.loadNamedWallet("w1", error, warnings)) << error.m_original;
        const SecurePassphrase passphrase = PassphraseOf("pass");
        for (const bool blank : {true, false}) {
            const std::string name = blank ? "blank" : "full";
            ASSERT_TRUE(client.createNewWallet(
                name, passphrase, blank ? WALLET_FLAG_BLANK_WALLET : 0, error, warnings))
                << error.m_original;
            std::shared_ptr<CWallet> made = FindLoadedWallet(name);
            EXPECT_TRUE(made->HasMasterKeys()) << name;
            EXPECT_TRUE(made->IsKeyMaterialLocked()) << name;
            LOCK(made->cs_wallet);
            EXPECT_EQ(made->CanProvideAddresses(), !blank) << name;
        }
        EXPECT_EQ(SettingText(dir.Path()), "[\"w1\",\"blank\",\"full\"]");
    });
}

// Names of RPC callers and the GUI stay inside the wallet directory.
TEST(WalletRegistry, NamesLeavingTheWalletDirectoryAreRefused) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=20"});
        ASSERT_TRUE(node.Start());
        interfaces::WalletClient& client = *node.Context().wallet_client;
        const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
        const fs::path outside = dir.Path() / "outside";
        fs::create_directories(outside);
        fs::create_directories(wallet_dir);
        fs::create_symlink(outside, wallet_dir / "link");
        const std::set<std::string> before = Tree(dir.Path());
        // Names a caller might send: up one level, absolute, down and then up
        // past the wallet directory, and through a link that leads out.
        const fs::path up = "..";
        for (const std::string& name :
             {fs::PathToString(up / "x"), fs::PathToString(outside / "abs"),
              fs::PathToString(fs::path("a") / up / up / "x"), std::string("link/w")}) {
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            DatabaseOpenOptions options;
            options.must_create = true;
            DatabaseOpenStatus status;
            EXPECT_FALSE(
                CreateWalletWithOptions(node.Chain(), name, true, options, status, error, warnings))
                << name;
            EXPECT_EQ(error.m_original,
                      "Wallet file verification failed. " + InvalidWalletPathText(name).m_original)
                << name;
            EXPECT_FALSE(client.loadNamedWallet(name, error, warnings)) << name;
            EXPECT_EQ(error.m_original,
                      "Wallet file verification failed. " + InvalidWalletPathText(name).m_original)
                << name;
            EXPECT_EQ(Tree(dir.Path()), before) << name;
            EXPECT_EQ(SettingText(dir.Path()), "null") << name;
        }
        // Inside, through a sub-directory, is fine.
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_TRUE(client.createNewWallet("sub/w", {}, 0, error, warnings)) << error.m_original;
    });
}

// A creation that fails once its database was made leaves nothing behind.
TEST(WalletRegistry, AFailedCreationRemovesWhatItMade) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=20", "-addresstype=bogus"});
        ASSERT_TRUE(node.Start());
        interfaces::WalletClient& client = *node.Context().wallet_client;
        const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
        fs::create_directories(wallet_dir / "empty");
        const std::set<std::string> before = Tree(wallet_dir);
        for (const std::string name : {"new", "empty"}) {
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            EXPECT_FALSE(client.createNewWallet(name, {}, 0, error, warnings));
            EXPECT_EQ(error.m_original, "Wallet creation failed. Unknown address type 'bogus'");
            EXPECT_EQ(Tree(wallet_dir), before) << name;
        }
        EXPECT_TRUE(ListLoadedWallets().empty());
        // Nothing left over hinders the next creation.
        gArgs.ForceOption("-addresstype", "bech32");
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_TRUE(client.createNewWallet("new", {}, 0, error, warnings)) << error.m_original;
    });
}

TEST(WalletRegistry, OneRescanAtATimeAndUpgrades) {
    ScratchDir dir;
    RunInChild([&] {
        WalletNode wnode(dir.Path() / "node", dir.Path() / "w", FORMATS[0]);
        ASSERT_TRUE(wnode.Start());
        ChainWallet& wallet = wnode.wallet();
        MineTo(wnode.node, wallet.NewAddress(), 250);
        wallet.Sync();
        std::vector<int> percents;
        wallet->NotifyProgressUpdate.connect(
            [&](const std::string&, int percent) { percents.push_back(percent); });
        {
            RescanReservation first(*wallet);
            ASSERT_TRUE(first.Acquire());
            RescanReservation second(*wallet);
            EXPECT_FALSE(second.Acquire());
            const ChainScanResult result = wallet->ScanChainForWalletTxs(
                *wnode.chain().HashAtHeight(0), 0, std::nullopt, first, true);
            EXPECT_EQ(result.status, ChainScanResult::ScanSucceeded);
            EXPECT_EQ(result.last_scanned_height, 250);
        }
        ASSERT_GE(percents.size(), 2u);
        EXPECT_EQ(percents.front(), 0);
        EXPECT_EQ(percents.back(), 100);
        for (size_t i = 1; i + 1 < percents.size(); ++i) {
            EXPECT_GE(percents[i], 1);
            EXPECT_LE(percents[i], 99);
        }
        RescanReservation again(*wallet);
        EXPECT_TRUE(again.Acquire());

        struct Case {
            int version;
            bool ok;
            std::string error;
        };
        // The wallet is at the latest version already.
        for (const Case& c : {Case{150000, false, "Cannot downgrade wallet"}, Case{0, true, ""},
                              Case{FEATURE_LATEST, true, ""}}) {
            bilingual_str error;
            EXPECT_EQ(wallet->UpgradeToVersion(c.version, error), c.ok) << c.version;
            EXPECT_EQ(error.m_original, c.error) << c.version;
            EXPECT_EQ(wallet->GetVersion(), FEATURE_LATEST);
        }
    });
}

}  // namespace
