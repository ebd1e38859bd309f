// Wallets by name on an in-process regtest node, through its wallet client:
// creation and the load-on-startup setting, unloading and its wait for
// holders, names confined to the wallet directory, failed creations, the
// rescan reservation and version upgrades.
#include <cwallet/cwallet_node.h>
#include <index/blockfilterindex.h>
#include <interfaces/wallet.h>
#include <node/ui_interface.h>
#include <util/system.h>
#include <validation.h>
#include <wallet/client.h>
#include <wallet/load.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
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

// Waits until every block filter index has caught up with the chain. Each
// one syncs on a thread of its own after start and only then makes its first
// filter file, so a tree of the data directory taken sooner misses a file
// that appears while the test runs.
void WaitForFilterIndexes() {
    VisitBlockFilterIndexes([](BlockFilterIndex& index) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!index.IsSynced() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain()) << index.Summary().name;
    });
}

// Runs `body` in a child of its own on a node started over `dir` with
// `args` (key pools of 20 unless they say otherwise), through its wallet
// client, once the node's own start-up writes are done.
void OnNode(const ScratchDir& dir,
            const std::function<void(InProcessNode&, interfaces::WalletClient&)>& body,
            std::vector<std::string> args = {}) {
    args.insert(args.begin(), "-keypool=20");
    RunInChild([&] {
        InProcessNode node(dir.Path(), args);
        ASSERT_TRUE(node.Start());
        WaitForFilterIndexes();
        body(node, *node.Context().wallet_client);
    });
}

// A new wallet "name", unloaded again (it stays on disk).
void CreateAndUnload(interfaces::WalletClient& client, const std::string& name) {
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::unique_ptr<interfaces::Wallet> made = client.createNewWallet(name, {}, 0, error, warnings);
    ASSERT_TRUE(made) << error.m_original;
    std::shared_ptr<CWallet> shared = FindLoadedWallet(name);
    ASSERT_TRUE(made->unloadFromNode());
    made.reset();
    UnloadWalletAndWait(std::move(shared));
}

TEST(WalletRegistry, CreateSetsTheSettingUnloadTakesItBackAndWaitsForHolders) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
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
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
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
            WalletOpenOptions options;
            options.must_create = true;
            WalletOpenStatus status;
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

// A NUL would cut the name short for the file system: such names are
// refused before anything is made, with a text that shows the NUL.
TEST(WalletRegistry, NamesHoldingNulAreRefusedBeforeAnythingIsMade) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
        const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
        CreateAndUnload(client, "w");
        const std::set<std::string> before = Tree(dir.Path());
        struct Case {
            std::string name;
            std::string shown;
        };
        using namespace std::string_literals;
        for (const Case& c : {Case{"a\0b"s, "a\\0b"}, Case{"\0"s, "\\0"}, Case{"w\0"s, "w\\0"},
                              Case{"sub/\0x"s, "sub/\\0x"}}) {
            SCOPED_TRACE(c.shown);
            const std::string text = "Wallet file verification failed. Invalid wallet name '" +
                                     c.shown + "': a wallet name cannot hold a NUL character";
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            EXPECT_FALSE(client.createNewWallet(c.name, PassphraseOf("p"), 0, error, warnings));
            EXPECT_EQ(error.m_original, text);
            EXPECT_EQ(error.m_translated, text);
            // "w\0" would be the wallet "w" to the file system.
            EXPECT_FALSE(client.loadNamedWallet(c.name, error, warnings));
            EXPECT_EQ(error.m_original, text);
            WalletOpenOptions options;
            options.must_create = true;
            WalletOpenStatus status = WalletOpenStatus::DB_OPEN_OK;
            EXPECT_FALSE(CreateWalletWithOptions(node.Chain(), c.name, std::nullopt, options,
                                                 status, error, warnings,
                                                 WalletNameOrigin::Operator));
            EXPECT_EQ(status, WalletOpenStatus::DB_OPEN_VERIFY_FAILED);
            EXPECT_EQ(Tree(dir.Path()), before);
            EXPECT_TRUE(ListLoadedWallets().empty());
            EXPECT_EQ(SettingText(dir.Path()), "[]");
        }
    });
}

// A creation that fails once its database was made leaves nothing behind,
// also of the directories it made on the way to a new nested path. One
// that was let open an existing wallet (no demand that the database be
// new) leaves that wallet as it was.
TEST(WalletRegistry, AFailedCreationRemovesWhatItMade) {
    ScratchDir dir;
    OnNode(
        dir,
        [&](InProcessNode& node, interfaces::WalletClient& client) {
            const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
            fs::create_directories(wallet_dir / "empty");
            const std::set<std::string> before = Tree(wallet_dir);
            for (const std::string name : {"new", "empty", "fresh/nested/w"}) {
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

            CreateAndUnload(client, "existing");
            const std::set<std::string> with_existing = Tree(wallet_dir);
            gArgs.ForceOption("-addresstype", "bogus");
            WalletOpenStatus status = WalletOpenStatus::DB_OPEN_OK;
            EXPECT_FALSE(CreateWalletWithOptions(node.Chain(), "existing", std::nullopt, {}, status,
                                                 error, warnings));
            EXPECT_EQ(error.m_original, "Wallet creation failed. Unknown address type 'bogus'");
            EXPECT_EQ(Tree(wallet_dir), with_existing);
            gArgs.ForceOption("-addresstype", "bech32");
            EXPECT_TRUE(client.loadNamedWallet("existing", error, warnings)) << error.m_original;
        },
        {"-addresstype=bogus"});
}

// The entries that `after` holds and `before` does not, and the
// directories of `after` on the way to them.
std::set<std::string> AddedWithTheirDirectories(const std::set<std::string>& before,
                                                const std::set<std::string>& after) {
    std::set<std::string> added;
    for (const std::string& entry : after) {
        if (before.count(entry) != 0) continue;
        for (fs::path at = fs::PathFromString(entry); !at.empty(); at = at.parent_path()) {
            added.insert(fs::PathToString(at));
        }
    }
    return added;
}

// Runs `meanwhile` once, on the node's thread, inside the next creation or
// load, once its database stands (at its "Loading wallet..." message), with
// a valid address type; the node's own stays in force around it.
class WhileLoading {
public:
    explicit WhileLoading(std::function<void()> meanwhile)
        : m_connection(g_node_ui_signals.ConnectInitMessage([this, meanwhile](const std::string&) {
              if (m_done) return;
              m_done = true;
              gArgs.ForceOption("-addresstype", "bech32");
              meanwhile();
              gArgs.ForceOption("-addresstype", "bogus");
          })) {}
    ~WhileLoading() { m_connection.disconnect(); }
    bool Ran() const { return m_done; }

private:
    bool m_done{false};
    boost::signals2::scoped_connection m_connection;
};

// A creation that fails (its load refuses the address type) while others
// make their entries beside it, once its own files stand, removes what it
// made and nothing of theirs: another wallet created meanwhile in its new
// nested path or inside its new directory, files and a directory another
// program put beside its files, a file beside the default wallet's. What
// they made stays, with the directories on the way to it, and their
// wallets load again.
TEST(WalletRegistry, AFailedCreationRemovesOnlyWhatItMade) {
    ScratchDir dir;
    OnNode(
        dir,
        [&](InProcessNode&, interfaces::WalletClient& client) {
            const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
            fs::create_directories(wallet_dir / "there");
            const struct {
                std::string name;                  // of the creation that fails
                std::vector<std::string> wallets;  // created meanwhile on the node
                std::vector<std::string> files;    // written meanwhile by another program
            } cases[] = {
                {"new/deep/a", {"new/deep/b"}, {}},
                {"n/w", {"n/w/inner"}, {}},
                {"there", {}, {"there/notes.txt", "there/kept/x"}},
                {"", {}, {"old.dat"}},
            };
            for (const auto& c : cases) {
                const std::set<std::string> before = Tree(wallet_dir);
                std::set<std::string> theirs;
                WhileLoading meanwhile([&] {
                    const std::set<std::string> ours = Tree(wallet_dir);
                    for (const std::string& name : c.wallets) CreateAndUnload(client, name);
                    for (const std::string& name : c.files) {
                        const fs::path file = wallet_dir / fs::PathFromString(name);
                        fs::create_directories(file.parent_path());
                        std::ofstream(file) << "another program's";
                    }
                    theirs = AddedWithTheirDirectories(ours, Tree(wallet_dir));
                });
                bilingual_str error;
                std::vector<bilingual_str> warnings;
                EXPECT_FALSE(client.createNewWallet(c.name, {}, 0, error, warnings)) << c.name;
                EXPECT_TRUE(meanwhile.Ran()) << c.name;
                EXPECT_EQ(error.m_original, "Wallet creation failed. Unknown address type 'bogus'")
                    << c.name;
                EXPECT_FALSE(FindLoadedWallet(c.name)) << c.name;
                EXPECT_FALSE(theirs.empty()) << c.name;
                std::set<std::string> left = before;
                left.insert(theirs.begin(), theirs.end());
                EXPECT_EQ(Tree(wallet_dir), left) << c.name;
                gArgs.ForceOption("-addresstype", "bech32");
                for (const std::string& name : c.wallets) {
                    EXPECT_TRUE(client.loadNamedWallet(name, error, warnings))
                        << name << ": " << error.m_original;
                }
                gArgs.ForceOption("-addresstype", "bogus");
            }
        },
        {"-addresstype=bogus"});
}

// A wallet file of the wallet directory itself, loaded while the default
// wallet's creation there fails, shares the environment the creation made:
// the environment's files stay for it, the failed wallet's data file goes,
// and the loaded wallet goes on writing and loads again.
TEST(WalletRegistry, AFailedCreationLeavesTheEnvironmentAWalletLoadedMeanwhileUses) {
    ScratchDir dir;
    OnNode(dir,
           [&](InProcessNode&, interfaces::WalletClient& client) {
               const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
               gArgs.ForceOption("-addresstype", "bech32");
               CreateAndUnload(client, "source");
               fs::copy_file(wallet_dir / "source" / "wallet.dat", wallet_dir / "old.dat");
               gArgs.ForceOption("-addresstype", "bogus");
               std::unique_ptr<interfaces::Wallet> old;
               bilingual_str error;
               std::vector<bilingual_str> warnings;
               WhileLoading meanwhile([&] {
                   std::vector<bilingual_str> old_warnings;
                   bilingual_str old_error;
                   old = client.loadNamedWallet("old.dat", old_error, old_warnings);
                   ASSERT_TRUE(old) << old_error.m_original;
               });
               EXPECT_FALSE(client.createNewWallet("", {}, 0, error, warnings));
               ASSERT_TRUE(meanwhile.Ran());
               EXPECT_EQ(error.m_original, "Wallet creation failed. Unknown address type 'bogus'");
               EXPECT_FALSE(fs::exists(wallet_dir / "wallet.dat"));
               for (const char* name : {".walletlock", "db.log", "database"}) {
                   EXPECT_TRUE(fs::exists(wallet_dir / name)) << name;
               }
               EXPECT_FALSE(fs::is_empty(wallet_dir / "database"));
               ASSERT_TRUE(old);
               gArgs.ForceOption("-addresstype", "bech32");
               std::shared_ptr<CWallet> shared = FindLoadedWallet("old.dat");
               ASSERT_TRUE(shared);
               EXPECT_TRUE(shared->RefillKeyPools(40));
               CTxDestination destination;
               std::string address_error;
               EXPECT_TRUE(old->newReceiveDestination(OutputType::BECH32, "after", destination,
                                                      address_error))
                   << address_error;
               ASSERT_TRUE(old->unloadFromNode());
               old.reset();
               UnloadWalletAndWait(std::move(shared));
               EXPECT_TRUE(client.loadNamedWallet("old.dat", error, warnings)) << error.m_original;
           },
           {"-addresstype=bogus"});
}

// One load of a name at a time: a second load while the first is still
// building the wallet is refused, and the name is free once the first ends,
// whatever its outcome.
TEST(WalletRegistry, TwoLoadsOfOneNameAtOnce) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
        CreateAndUnload(client, "w1");
        bilingual_str error;
        std::vector<bilingual_str> warnings;

        // The first load waits in the loaded-wallet listener until the
        // second has been answered.
        std::mutex mutex;
        std::condition_variable cv;
        bool in_listener = false;
        bool second_done = false;
        std::unique_ptr<interfaces::Handler> listener =
            client.handleWalletLoaded([&](std::unique_ptr<interfaces::Wallet>) {
                std::unique_lock<std::mutex> lock(mutex);
                in_listener = true;
                cv.notify_all();
                cv.wait(lock, [&] { return second_done; });
            });
        std::unique_ptr<interfaces::Wallet> first;
        bilingual_str first_error;
        std::thread loader([&] {
            std::vector<bilingual_str> first_warnings;
            first = client.loadNamedWallet("w1", first_error, first_warnings);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return in_listener; });
        }
        WalletOpenOptions options;
        options.must_exist = true;
        WalletOpenStatus status = WalletOpenStatus::DB_OPEN_OK;
        EXPECT_FALSE(LoadWalletByName(node.Chain(), "w1", true, options, status, error, warnings));
        EXPECT_EQ(error.m_original, "Wallet already being loading.");
        EXPECT_EQ(error.m_translated, "Wallet already being loading.");
        EXPECT_EQ(status, WalletOpenStatus::DB_OPEN_LOAD_FAILED);
        {
            std::lock_guard<std::mutex> lock(mutex);
            second_done = true;
        }
        cv.notify_all();
        loader.join();
        listener.reset();
        ASSERT_TRUE(first) << first_error.m_original;

        // Free again after a success: the next load reaches the database,
        // which refuses a wallet already loaded.
        EXPECT_FALSE(client.loadNamedWallet("w1", error, warnings));
        EXPECT_EQ(error.m_original.rfind("Wallet file verification failed. ", 0), 0u)
            << error.m_original;
        // And after a failure.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(client.loadNamedWallet("nowhere", error, warnings));
            EXPECT_EQ(error.m_original.rfind("Wallet file verification failed. ", 0), 0u)
                << attempt << ": " << error.m_original;
        }
    });
}

// Descriptor wallets are refused before anything is opened or written.
TEST(WalletRegistry, DescriptorCreationIsRefusedUntouched) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
        const std::set<std::string> before = Tree(dir.Path());
        for (const uint64_t flags :
             {WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET}) {
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            EXPECT_FALSE(client.createNewWallet("d", {}, flags, error, warnings)) << flags;
            EXPECT_EQ(error.m_original, "Descriptor wallets not supported. ") << flags;
            WalletOpenOptions options;
            options.must_create = true;
            options.create_flags = flags;
            WalletOpenStatus status = WalletOpenStatus::DB_OPEN_OK;
            error = bilingual_str{};
            EXPECT_FALSE(
                CreateWalletWithOptions(node.Chain(), "d", true, options, status, error, warnings));
            EXPECT_EQ(status, WalletOpenStatus::DB_OPEN_CREATE_FAILED);
            EXPECT_EQ(error.m_translated, "Descriptor wallets not supported. ");
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(Tree(dir.Path()), before) << flags;
        }
        EXPECT_TRUE(ListLoadedWallets().empty());
    });
}

// A wallet is announced to the wallet-loaded listeners (the window) only
// once its creation is complete. A creation that fails after the wallet was
// built and follows the chain (here the rewrite of the freshly encrypted
// file fails) is announced to no one, so no listener keeps a wallet whose
// files the failure removes; nothing keeps it alive, so it is destroyed
// with its signals. A creation that succeeds is announced once, encrypted
// and locked, and its files stay.
TEST(WalletRegistry, ACreationIsAnnouncedOnlyOnceComplete) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
        const fs::path wallet_dir = fs::PathFromString(client.walletDirectory());
        fs::create_directories(wallet_dir);
        const std::set<std::string> before = Tree(wallet_dir);
        struct Announced {
            std::unique_ptr<interfaces::Wallet> wallet;
            bool encrypted;
            bool locked;
        };
        std::vector<Announced> announced;
        std::unique_ptr<interfaces::Handler> listener =
            client.handleWalletLoaded([&](std::unique_ptr<interfaces::Wallet> wallet) {
                const bool encrypted = wallet->hasEncryption();
                const bool locked = wallet->lockedNow();
                announced.push_back({std::move(wallet), encrypted, locked});
            });
        boost::signals2::connection alive;
        g_encryption_step_hook = [&](CWallet& wallet, int step) {
            if (step != 4) return;
            alive = wallet.NotifyStatusChanged.connect([](CWallet*) {});
            // In the way of the rewrite's copy, which then cannot be made.
            fs::create_directories(wallet_dir / "w" / "wallet.dat.rewrite" / "x");
        };
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_FALSE(client.createNewWallet("w", PassphraseOf("pass"), 0, error, warnings));
        g_encryption_step_hook = nullptr;
        EXPECT_EQ(error.m_original, "Error: Wallet created but failed to encrypt.");
        EXPECT_TRUE(announced.empty()) << "a wallet whose creation failed was announced";
        EXPECT_TRUE(ListLoadedWallets().empty());
        EXPECT_FALSE(alive.connected()) << "the failed wallet is still alive";
        // What the creation made is gone; what stood in the rewrite's way
        // was not its own, and stays with the directory that holds it.
        std::set<std::string> left = before;
        left.insert({"w", "w/wallet.dat.rewrite", "w/wallet.dat.rewrite/x"});
        EXPECT_EQ(Tree(wallet_dir), left);

        // Its name can be created again, and this creation is announced.
        fs::remove_all(wallet_dir / "w" / "wallet.dat.rewrite");
        ASSERT_TRUE(client.createNewWallet("w", PassphraseOf("pass"), 0, error, warnings))
            << error.m_original;
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_TRUE(announced[0].encrypted);
        EXPECT_TRUE(announced[0].locked);
        EXPECT_EQ(announced[0].wallet->walletDisplayName(), "w");
        EXPECT_TRUE(fs::is_regular_file(wallet_dir / "w" / "wallet.dat"));
        announced.clear();
        listener.reset();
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

// Marks the data of the active block at `height` as gone, as pruning does.
void ForgetBlockData(int height) {
    LOCK(cs_main);
    ChainActive().AtHeight(height)->nStatus &= ~BLOCK_HAVE_DATA;
    fHavePruned = true;
}

// An abort stops a scan at the next block; the last signal still says 100.
// A block without its data fails the scan, which still goes on to the tip.
TEST(WalletRegistry, AbortedAndGappedScans) {
    ScratchDir dir;
    RunInChild([&] {
        WalletNode wnode(dir.Path() / "node", dir.Path() / "w", FORMATS[0]);
        ASSERT_TRUE(wnode.Start());
        // A second wallet that does not follow the chain: only the scans
        // find its coins, one new record per block.
        ChainWallet offline(&wnode.chain(), dir.Path() / "offline", FORMATS[0], "offline");
        ASSERT_EQ(offline.Open(false, /*subscribe=*/false), WalletLoadResult::Loaded);
        MineTo(wnode.node, offline.NewAddress(), 350);
        const uint256 tip = *wnode.chain().HashAtHeight(350);
        {
            LOCK(offline->cs_wallet);
            offline->SetLastBlockProcessed(350, tip);
        }
        size_t found = 0;
        std::vector<int> percents;
        boost::signals2::scoped_connection on_record =
            offline->NotifyTransactionChanged.connect([&](CWallet*, const uint256&, ChangeType) {
                if (++found == 200) offline->m_abort_rescan = true;
            });
        boost::signals2::scoped_connection on_progress = offline->NotifyProgressUpdate.connect(
            [&](const std::string&, int percent) { percents.push_back(percent); });
        const uint256 genesis = *wnode.chain().HashAtHeight(0);
        {
            RescanReservation reservation(*offline);
            ASSERT_TRUE(reservation.Acquire());
            const ChainScanResult aborted =
                offline->ScanChainForWalletTxs(genesis, 0, std::nullopt, reservation, true);
            EXPECT_EQ(aborted.status, ChainScanResult::ScanAborted);
            // The block that raised the abort is finished, no later one.
            EXPECT_EQ(aborted.last_scanned_height, 200);
            EXPECT_EQ(aborted.last_scanned_block, *wnode.chain().HashAtHeight(200));
        }
        EXPECT_EQ(found, 200u);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.front(), 0);
        EXPECT_EQ(percents.back(), 100);

        // The next scan clears the abort; a block without data fails it,
        // the blocks after it are still scanned.
        ForgetBlockData(250);
        percents.clear();
        RescanReservation reservation(*offline);
        ASSERT_TRUE(reservation.Acquire());
        const ChainScanResult gapped =
            offline->ScanChainForWalletTxs(genesis, 0, std::nullopt, reservation, true);
        EXPECT_EQ(gapped.status, ChainScanResult::ScanFailed);
        EXPECT_EQ(gapped.last_failed_block, *wnode.chain().HashAtHeight(250));
        EXPECT_EQ(gapped.last_scanned_height, 350);
        EXPECT_EQ(gapped.last_scanned_block, tip);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
        LOCK(offline->cs_wallet);
        EXPECT_EQ(offline->mapWallet.size(), 349u);
    });
}

// A wallet whose catch-up would need blocks that were pruned is not
// loaded; pruned blocks below its best block do not matter.
TEST(WalletRegistry, ACatchUpOverPrunedBlocksIsRefused) {
    ScratchDir dir;
    OnNode(dir, [&](InProcessNode& node, interfaces::WalletClient& client) {
        MineElsewhere(node, 10);
        for (const std::string name : {"below", "above"}) CreateAndUnload(client, name);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // Both stopped at 10; the chain goes on to 30.
        MineElsewhere(node, 20);
        ForgetBlockData(5);
        EXPECT_TRUE(client.loadNamedWallet("below", error, warnings)) << error.m_original;
        ForgetBlockData(20);
        EXPECT_FALSE(client.loadNamedWallet("above", error, warnings));
        EXPECT_EQ(error.m_original,
                  "Wallet loading failed. Prune: last wallet synchronisation goes beyond pruned "
                  "data. You need to -reindex (download the whole blockchain again in case of "
                  "pruned node)");
        EXPECT_FALSE(FindLoadedWallet("above"));
    });
}

}  // namespace
