// Two encryptions of one wallet at the same moment, one through the wallet
// interface the GUI uses and one through encryptwallet, on a legacy and on
// a descriptor wallet: exactly one succeeds, and the other is refused
// without touching the wallet. Loaded again, the wallet holds one master
// key, unlocks with the winner's passphrase and not the loser's, keeps no
// plain key, and each address made before signs, so every key was
// encrypted once, with that master key. And while an encryption runs,
// another thread sees the wallet plain until the encryption has committed.
#include <cwallet/cwallet_node.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <util/strencodings.h>
#include <wallet/database_interface.h>
#include <wallet/descriptor_spkm.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cwallettest;

const std::string GUI_PASSPHRASE = "gui side 5521 of the orchard";
const std::string RPC_PASSPHRASE = "rpc side 7730 under the frost";

// A blank descriptor wallet file at `path`, as the wallet tool makes one
// (createwallet makes none).
void MakeBlankDescriptorWallet(const fs::path& path) {
    DatabaseOpenOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormatKind::FORMAT_SQLITE;
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database = OpenDatabaseAtPath(path, options, status, error);
    ASSERT_TRUE(database) << error.m_original;
    CWallet wallet(nullptr, "", std::move(database));
    bool first_run = false;
    ASSERT_EQ(wallet.LoadFromDatabase(first_run), WalletLoadResult::Loaded);
    wallet.RaiseMinVersion(FEATURE_LATEST, nullptr);
    ASSERT_TRUE(wallet.AddWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET));
    wallet.FlushDatabase();
}

// The importdescriptors list of an active receiving descriptor of each
// address type, from a fixed seed.
std::string ActiveDescriptors() {
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += "ace5";
    ExtPrivateKey master;
    master.SetFromSeed(HexToBytesFromString(hex));
    const std::string xprv = EncodeExtPrivateKeyText(master);
    std::string list;
    for (const std::string& text :
         {"pkh(" + xprv + "/44h/1h/0h/0/*)", "sh(wpkh(" + xprv + "/49h/1h/0h/0/*))",
          "wpkh(" + xprv + "/84h/1h/0h/0/*)"}) {
        if (!list.empty()) list += ", ";
        list += "{\"desc\": \"" + AppendDescriptorChecksum(text) +
                "\", \"timestamp\": \"now\", \"active\": true, \"range\": [0, 10]}";
    }
    return "[[" + list + "]]";
}

struct Kind {
    const char* name;
    bool descriptors;
};
const Kind KINDS[] = {{"legacy", false}, {"descriptor", true}};

// Every key manager's keys are all plain or all encrypted, as the wallet is.
bool KeysMatchEncryption(CWallet& wallet) {
    LOCK(wallet.cs_wallet);
    for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
        if (auto* legacy = dynamic_cast<LegacyScriptPubKeyMan*>(manager)) {
            if (!legacy->KeysMatchEncryption()) return false;
        } else if (auto* descriptor = dynamic_cast<DescriptorScriptPubKeyMan*>(manager)) {
            if (!descriptor->KeysMatchEncryption()) return false;
        }
    }
    return true;
}

TEST(EncryptionRace, GuiAndRpcAtOnceEncryptTheWalletOnce) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        ScratchDir dir;
        OnWalletClient(dir, [&](ClientOnNode& on) {
            interfaces::WalletClient& client = on.client;
            std::unique_ptr<interfaces::Wallet> gui;
            if (kind.descriptors) {
                MakeBlankDescriptorWallet(fs::PathFromString(client.walletDirectory()) / "w");
                gui = client.loadNamedWallet("w", on.error, on.warnings);
                ASSERT_TRUE(gui) << on.error.m_original;
                const UniValue imported = on.WalletRpc("importdescriptors", ActiveDescriptors());
                for (size_t i = 0; i < imported.size(); ++i) {
                    ASSERT_TRUE(imported[i]["success"].get_bool()) << imported.write();
                }
            } else {
                gui = client.createNewWallet("w", {}, 0, on.error, on.warnings);
                ASSERT_TRUE(gui) << on.error.m_original;
            }
            std::vector<CScript> scripts;
            for (OutputType type :
                 {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                CTxDestination dest;
                std::string error;
                ASSERT_TRUE(gui->newReceiveDestination(type, "", dest, error)) << error;
                scripts.push_back(DestinationToOutputScript(dest));
            }

            // Both wait for the other, then encrypt: the RPC under the
            // wallet's lock from its first check, the GUI's call with its
            // calibration outside it.
            std::atomic<int> ready{0};
            const auto start_together = [&] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
            };
            bool gui_won = false;
            std::thread gui_thread([&] {
                start_together();
                gui_won = gui->encryptWithPassphrase(PassphraseOf(GUI_PASSPHRASE));
            });
            bool rpc_won = false;
            std::string rpc_error;
            start_together();
            try {
                on.WalletRpc("encryptwallet", "[\"" + RPC_PASSPHRASE + "\"]");
                rpc_won = true;
            } catch (const UniValue& e) {
                rpc_error = e.write();
            }
            gui_thread.join();
            ASSERT_NE(gui_won, rpc_won) << rpc_error;
            EXPECT_TRUE(gui->hasEncryption());
            const std::string& winner = gui_won ? GUI_PASSPHRASE : RPC_PASSPHRASE;
            const std::string& loser = gui_won ? RPC_PASSPHRASE : GUI_PASSPHRASE;

            // Loaded again from its file.
            gui.reset();
            on.WalletRpc("unloadwallet", "[]");
            std::unique_ptr<interfaces::Wallet> again =
                client.loadNamedWallet("w", on.error, on.warnings);
            ASSERT_TRUE(again) << on.error.m_original;
            CWallet& wallet = *again->walletObject();
            EXPECT_EQ(WITH_LOCK(wallet.cs_wallet, wallet.m_master_keys.size()), 1u);
            EXPECT_TRUE(wallet.IsKeyMaterialLocked());
            EXPECT_TRUE(KeysMatchEncryption(wallet));
            EXPECT_FALSE(again->unlockWithPassphrase(PassphraseOf(loser)));
            EXPECT_TRUE(wallet.IsKeyMaterialLocked());
            ASSERT_TRUE(again->unlockWithPassphrase(PassphraseOf(winner)));
            uint32_t n = 0;
            for (const CScript& script : scripts) {
                const COutPoint prevout(uint256::FromBytes(std::vector<unsigned char>(32, 0x5c)),
                                        n++);
                EXPECT_TRUE(SignsSpendOf(wallet, script, prevout)) << BytesToHex(script);
            }
        });
    }
}

// At each step of an encryption, what a thread that takes no lock sees:
// the wallet is encrypted only once the encryption has committed (from
// step 4 on), while the encrypting thread itself writes as for an
// encrypted wallet from its master key on (step 2).
TEST(EncryptionRace, OtherThreadsSeeTheWalletEncryptedOnlyOnceCommitted) {
    InEachFormatOffline([](ChainWallet& wallet) {
        (void)wallet.NewAddress(OutputType::BECH32);
        std::map<int, std::pair<bool, bool>> seen;  // step -> (own thread, another)
        g_encryption_step_hook = [&](CWallet& w, int step) {
            const bool other =
                std::async(std::launch::async, [&] { return w.HasMasterKeys(); }).get();
            seen[step] = {w.HasMasterKeys(), other};
        };
        const bool encrypted = wallet->EncryptWithPassphrase(PassphraseOf(GUI_PASSPHRASE));
        g_encryption_step_hook = nullptr;
        ASSERT_TRUE(encrypted);
        const std::map<int, std::pair<bool, bool>> expected = {
            {1, {false, false}}, {2, {true, false}}, {3, {true, false}},
            {4, {true, true}},   {5, {true, true}},
        };
        EXPECT_EQ(seen, expected);
        // A second encryption is refused and changes nothing.
        EXPECT_FALSE(wallet->EncryptWithPassphrase(PassphraseOf(RPC_PASSPHRASE)));
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->m_master_keys.size()), 1u);
    });
}

}  // namespace
