// A key manager's operations called without the wallet's lock, beside a
// thread that takes the wallet's lock and then the manager's, as the wallet
// does: each operation takes the wallet's lock before its own, so the two
// never wait for each other (ThreadSanitizer reports an inversion of the
// order, and without one the pair can deadlock). The operations reach the
// wallet's flag word (an added script or key clears the blank flag) and
// its key material (a new key of an encrypted wallet is encrypted with it).
#include <cwallet/chain_wallet.h>
#include <key.h>
#include <script/script.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cwallettest;

const std::string PASSPHRASE = "lock order 2291 in the orchard";
constexpr int ROUNDS = 100;

TEST(KeyManagerLockOrder, OperationsWithoutTheWalletsLockBesideItsHolders) {
    InEachFormatOffline([](ChainWallet& wallet) {
        ASSERT_TRUE(wallet->EncryptWithPassphrase(PassphraseOf(PASSPHRASE)));
        ASSERT_TRUE(wallet->UnlockWithPassphrase(PassphraseOf(PASSPHRASE)));
        LegacyScriptPubKeyMan* legacy = WITH_LOCK(wallet->cs_wallet, wallet->GetLegacyKeyManager());
        ASSERT_NE(legacy, nullptr);

        std::atomic<bool> done{false};
        std::atomic<int> rounds{0};
        std::thread holder([&] {
            while (!done || rounds < 3) {
                LOCK(wallet->cs_wallet);
                LOCK(legacy->cs_KeyStore);
                (void)wallet->MasterKeyMaterial().size();
                ++rounds;
            }
        });
        for (int i = 0; i < ROUNDS; ++i) {
            const std::vector<unsigned char> hash(20, static_cast<unsigned char>(i));
            CScript script;
            script << OP_HASH160;
            script.PushBytes(hash);
            script << OP_EQUAL;
            EXPECT_TRUE(legacy->AddCScript(script));
            CKey key;
            key.GenerateRandom(true);
            EXPECT_TRUE(legacy->AddKeyPubKey(key, key.DerivePubKey()));
        }
        done = true;
        holder.join();
        EXPECT_TRUE(legacy->KeysMatchEncryption());
    });
}

}  // namespace
