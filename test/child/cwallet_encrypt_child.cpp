// A child process of the wallet encryption tests, so that the parent can
// end it with SIGKILL in the middle of an encryption and look at the wallet
// it leaves. The wallet is an offline legacy HD wallet (no chain) in
// <format> ("bdb" or "sqlite") in <dir>, with a key pool of <keypool>.
//
// Usage:
//   cwallet_encrypt_child create <format> <dir> <keypool>
//       Makes the wallet and hands out one address of each type.
//   cwallet_encrypt_child encrypt <format> <dir> <keypool> <passphrase> <kill_at> [<hook>]
//       Encrypts it. Every write, erasure, transaction start and commit and
//       compacting rewrite the wallet sends to its database is a step,
//       counted from 0; the child kills itself with SIGKILL just before
//       step <kill_at> (-1: never), or when the encryption reports its own
//       step <hook> (g_encryption_step_hook). Prints "encrypting" before,
//       "step <n>" as the encryption reaches each of its own steps, and
//       "encrypted <0|1> steps <n>" after.
//   cwallet_encrypt_child check <format> <dir> <keypool> <passphrase>
//       Prints the record counts of the file ("mkey <n> key <n> ckey <n>"),
//       the load result ("loaded <n>"), for an encrypted wallet whether the
//       passphrase unlocks it ("unlock <0|1>"), then one line "id <hex>"
//       per key of the legacy manager whose private key is available, and
//       "done".
// Exit status 0 when the work ran, 2 for bad arguments, 3 on a failure.
#include <child/cwallet_child.h>
#include <cwallet/chain_wallet.h>
#include <logging.h>
#include <util/system.h>
#include <wallet/kill_child.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

using killchild::FormatOf;
using killchild::StepCounter;

int Create(cwallettest::ChainWallet& wallet) {
    if (wallet.Open() != WalletLoadResult::Loaded) return 3;
    for (OutputType type :
         {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::MWEB}) {
        (void)wallet.NewAddress(type);
    }
    // Topped up now, so that no later load changes the file.
    if (!wallet->RefillKeyPools(0)) return 3;
    wallet.Close();
    return 0;
}

int Encrypt(cwallettest::ChainWallet& wallet, const StepCounter& counter,
            const std::string& passphrase) {
    if (wallet.Open(/*must_exist=*/true) != WalletLoadResult::Loaded) return 3;
    std::printf("encrypting\n");
    std::fflush(stdout);
    const bool encrypted = wallet->EncryptWithPassphrase(cwallettest::PassphraseOf(passphrase));
    wallet.Close();
    std::printf("encrypted %d steps %ld\n", encrypted ? 1 : 0, counter.Steps());
    std::fflush(stdout);
    return 0;
}

int Check(cwallettest::ChainWallet& wallet, DatabaseFormatKind format, const std::string& dir,
          const std::string& passphrase) {
    std::map<std::string, int> counts;
    {
        std::unique_ptr<WalletDatabase> db =
            cwallettest::OpenWalletDatabase(fs::PathFromString(dir), format, true);
        if (!db) return 3;
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch();
        if (!cwalletchild::ForEachRecordKey(
                *batch, [&counts](const std::string& type, CDataStream&) { ++counts[type]; })) {
            return 3;
        }
    }
    std::printf("mkey %d key %d ckey %d\n", counts["mkey"], counts["key"], counts["ckey"]);
    const WalletLoadResult loaded = wallet.Open(/*must_exist=*/true);
    std::printf("loaded %d\n", static_cast<int>(loaded));
    if (loaded != WalletLoadResult::Loaded) return 0;
    if (wallet->HasMasterKeys()) {
        std::printf("unlock %d\n",
                    wallet->UnlockWithPassphrase(cwallettest::PassphraseOf(passphrase)) ? 1 : 0);
    }
    LegacyScriptPubKeyMan* legacy = WITH_LOCK(wallet->cs_wallet, wallet->GetLegacyKeyManager());
    if (legacy != nullptr) {
        for (const KeyId& id : legacy->ListKeyIds()) {
            CKey key;
            if (legacy->LookupKey(id, key)) std::printf("id %s\n", id.ToHex().c_str());
        }
    }
    std::printf("done\n");
    std::fflush(stdout);
    wallet.Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!killchild::OpenQuietLog()) return 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::optional<DatabaseFormatKind> format = FormatOf(argc > 2 ? argv[2] : "");
    if (!format || argc < 5) {
        std::fprintf(stderr, "usage: %s create|encrypt|check bdb|sqlite <dir> <keypool> ...\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[3];
    (void)gArgs.SetDefaultIfUnset("-keypool", argv[4]);
    const bool encrypt_mode = mode == "encrypt" && (argc == 7 || argc == 8);
    const long kill_at = encrypt_mode ? std::atol(argv[6]) : -1;
    if (encrypt_mode) {
        const int hook_step = argc == 8 ? std::atoi(argv[7]) : 0;
        g_encryption_step_hook = [hook_step](CWallet&, int step) {
            std::printf("step %d\n", step);
            std::fflush(stdout);
            if (step == hook_step) std::raise(SIGKILL);
        };
    }
    return cwalletchild::RunChild([&] {
        StepCounter counter(kill_at);
        cwallettest::ChainWallet wallet(nullptr, fs::PathFromString(dir), *format, "w",
                                        cwalletchild::CountedBy(counter));
        if (mode == "create" && argc == 5) return Create(wallet);
        if (encrypt_mode) return Encrypt(wallet, counter, argv[5]);
        if (mode == "check" && argc == 6) return Check(wallet, *format, dir, argv[5]);
        return 2;
    });
}
