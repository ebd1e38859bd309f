// Wallet encryption end to end, in each file format: a wallet encrypted in
// one process is reloaded in another, refuses a wrong passphrase, unlocks
// with the right one and signs with every key it had; its directory holds
// none of the secrets afterwards; locking drops the extension-block spend
// secret. And a child killed while it encrypts (before each step it sends
// the database, then at random moments) leaves a wallet that is wholly
// plain or wholly encrypted, with every key.
#include <chainparams.h>
#include <coins.h>
#include <cwallet/chain_wallet.h>
#include <interfaces/in_process_node.h>
#include <key.h>
#include <lib/child_process.h>
#include <random.h>
#include <script/interpreter.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <wallet/kill_child.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cwallettest;
using Bytes = std::vector<unsigned char>;

// The child gets this text as a single argument despite its spaces, and the end-to-end test looks
// for its raw bytes in the wallet directory, so it must be long enough not to turn up there by
// chance.
const std::string PASSPHRASE = "plum orchard 4417 under frost";
// Every private key of the wallet's legacy manager, the extension-block
// scan secret and the first spend keys; the wallet is unlocked or plain.
std::vector<Bytes> WalletSecrets(CWallet& wallet) {
    std::vector<Bytes> secrets;
    LOCK(wallet.cs_wallet);
    LegacyScriptPubKeyMan* legacy = wallet.GetLegacyKeyManager();
    EXPECT_NE(legacy, nullptr);
    // The checks here are EXPECT, not ASSERT, because ASSERT needs a function returning void.
    // After a failed one the code still has to avoid the null pointer, so an empty list goes back
    // to the caller.
    if (legacy == nullptr) return secrets;
    for (const KeyId& id : legacy->ListKeyIds()) {
        CKey key;
        EXPECT_TRUE(legacy->LookupKey(id, key));
        secrets.emplace_back(key.begin(), key.end());
    }
    const mw::Keychain::Ptr keychain = wallet.m_mweb_wallet->GetKeychain();
    EXPECT_TRUE(keychain);
    if (keychain) {
        const SecretKey scan = keychain->GetScanSecret();
        secrets.emplace_back(scan.GetBigInt().begin(), scan.GetBigInt().end());
        // The scan secret and spend keys 0, 1 and 2 add four entries after the legacy keys.
        // Callers that count secrets rely on that four.
        for (uint32_t i = 0; i < 3; ++i) {
            const SecretKey spend = keychain->DeriveSpendKey(i);
            secrets.emplace_back(spend.GetBigInt().begin(), spend.GetBigInt().end());
        }
    }
    return secrets;
}

// The lists travel through files because the wallet is encrypted in one process and reloaded in
// another: nothing stored in memory by the first body is used later.
void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
    std::ofstream out(file);
    for (const std::string& line : lines) out << line << "\n";
}
// A missing file yields an empty list rather than an error, so a caller that loops over the result
// needs its own check that something was read.
std::vector<std::string> ReadLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Files under `dir` (recursively) that contain `needle`.
std::vector<std::string> FilesHolding(const fs::path& dir, const Bytes& needle) {
    // Matching is on contiguous raw bytes, so callers pass decoded secrets, not hex. An empty
    // needle would match each file that has content.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes as they are on disk, without newline translation that could
        // hide a match.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end()) {
            found.push_back(fs::PathToString(entry.path()));
        }
    }
    return found;
}

class EncryptionEndToEnd : public testing::TestWithParam<DatabaseFormatKind> {};

TEST_P(EncryptionEndToEnd, TheReloadedWalletUnlocksWithItsPassphraseAndEveryOldKeySigns) {
    ScratchDir dir;
    const fs::path wallet_dir = dir.Path() / "wallet";
    // Both lists lie beside the wallet directory, not in it, so that the later scan covers just
    // what the wallet itself wrote.
    const fs::path secrets_file = dir.Path() / "secrets.txt";
    const fs::path scripts_file = dir.Path() / "scripts.txt";
    RunOffline([&] {
        {
            // The inner block destroys the wallet before the body returns, so the scan and the
            // second process meet a wallet no longer in use.
            ChainWallet wallet(nullptr, wallet_dir, GetParam());
            ASSERT_EQ(wallet.Open(), WalletLoadResult::Loaded);
            std::vector<std::string> scripts;
            for (OutputType type :
                 {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
                // The output script is what gets saved, since the second process signs for a
                // script and has to find the key for it by itself.
                const CScript script = DestinationToOutputScript(wallet.NewAddress(type));
                scripts.push_back(BytesToHex(script));
            }
            (void)wallet.NewAddress(OutputType::MWEB);
            std::vector<std::string> secrets;
            // The secrets have to be read while the wallet is still plain: encrypting leaves it
            // locked, as the checks below expect.
            for (const Bytes& secret : WalletSecrets(*wallet))
                secrets.push_back(BytesToHex(secret));
            // Four entries come from the extension-block keychain alone, so a fifth proves that at
            // least one legacy key was listed.
            EXPECT_GT(secrets.size(), 4u);
            WriteLines(secrets_file, secrets);
            WriteLines(scripts_file, scripts);

            ASSERT_TRUE(wallet->EncryptWithPassphrase(PassphraseOf(PASSPHRASE)));
            EXPECT_TRUE(wallet->HasMasterKeys());
            EXPECT_TRUE(wallet->IsKeyMaterialLocked());
        }
    });

    // No secret's bytes anywhere under the wallet directory.
    std::vector<Bytes> secrets;
    for (const std::string& hex : ReadLines(secrets_file))
        secrets.push_back(HexToBytesFromString(hex));
    // Without this an empty list would let the scan below pass with nothing searched.
    ASSERT_FALSE(secrets.empty());
    for (const Bytes& secret : secrets) {
        // Comparing with an empty list, rather than testing for emptiness, makes a failure print
        // the names of the files that hold the secret.
        EXPECT_EQ(FilesHolding(wallet_dir, secret), std::vector<std::string>{})
            << "secret " << BytesToHex(secret);
    }
    EXPECT_EQ(FilesHolding(wallet_dir, Bytes(PASSPHRASE.begin(), PASSPHRASE.end())),
              std::vector<std::string>{});

    RunOffline([&] {
        {
            ChainWallet wallet(nullptr, wallet_dir, GetParam());
            ASSERT_EQ(wallet.Open(/*must_exist=*/true), WalletLoadResult::Loaded);
            {
                LOCK(wallet->cs_wallet);
                // One encryption creates one master key, and its id is 1. The iteration count may
                // come out higher than 25000, so it is checked against a floor and not an exact
                // value.
                ASSERT_EQ(wallet->m_master_keys.size(), 1u);
                EXPECT_EQ(wallet->m_master_keys.begin()->first, 1u);
                EXPECT_GE(wallet->m_master_keys.begin()->second.nDeriveIterations, 25000u);
            }
            EXPECT_TRUE(wallet->IsKeyMaterialLocked());
            // The wrong passphrase is the right one with one character added. It is tried first,
            // while the wallet is still locked, so that the state check after it can tell a
            // refusal from an unlock.
            EXPECT_FALSE(wallet->UnlockWithPassphrase(PassphraseOf(PASSPHRASE + "x")));
            EXPECT_TRUE(wallet->IsKeyMaterialLocked());
            ASSERT_TRUE(wallet->UnlockWithPassphrase(PassphraseOf(PASSPHRASE)));
            EXPECT_FALSE(wallet->IsKeyMaterialLocked());

            // The same secrets, and each old address's key signs.
            std::vector<Bytes> now = WalletSecrets(*wallet);
            // Both lists are sorted because the order in which keys are listed may differ after a
            // reload; what must match is the set of secrets, duplicates included.
            std::sort(now.begin(), now.end());
            std::vector<Bytes> before = secrets;
            std::sort(before.begin(), before.end());
            EXPECT_EQ(now, before);
            uint32_t n = 0;
            for (const std::string& hex : ReadLines(scripts_file)) {
                const Bytes bytes = HexToBytesFromString(hex);
                const CScript script(bytes.begin(), bytes.end());
                // The counter gives successive scripts different output indexes, 0, 1 and 2, next
                // to a random transaction id. Signing needs the unlocked keys, so this loop has to
                // run before LockWallet below.
                EXPECT_TRUE(SignsSpendOf(*wallet, script, COutPoint(RandomHash256(), n++))) << hex;
            }

            const mw::Keychain::Ptr keychain = wallet->m_mweb_wallet->GetKeychain();
            ASSERT_TRUE(keychain);
            EXPECT_TRUE(keychain->HasSpendSecret());
            ASSERT_TRUE(wallet->LockWallet());
            EXPECT_TRUE(wallet->IsKeyMaterialLocked());
            // The keychain is fetched again after locking, because the pointer taken before might
            // still refer to the unlocked one. Either no keychain or one without its spend secret
            // is accepted.
            const mw::Keychain::Ptr locked = wallet->m_mweb_wallet->GetKeychain();
            EXPECT_TRUE(!locked || !locked->HasSpendSecret());
            // Locking must also drop the decrypted master key from memory, not just the keys it
            // protects.
            EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, wallet->MasterKeyMaterial().empty()));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptionEndToEnd, testing::ValuesIn(FORMATS), FormatParamName);

// ---------------------------------------------------------------------------
// Kills of the encrypting child.

using killchild::ChildRun;
using killchild::ExitedWith;

// The child program is passed its mode ("create", "check" or "encrypt") as the first argument. The
// call returns once the child has ended, with its exit status and the lines it printed.
ChildRun RunChild(const std::vector<std::string>& args) {
    return killchild::RunChildToEnd(TARNVALE_CWALLET_ENCRYPT_CHILD, args);
}

// What the check mode reports of a wallet.
struct WalletState {
    // A value of -1 means the child did not report it. ExpectWhole relies on this for `unlock`,
    // which must stay at -1 for a plain wallet.
    int mkey{-1}, key{-1}, ckey{-1};
    int loaded{-1};
    int unlock{-1};
    // A set drops repeated ids, so comparing its size with the number of key records, as MakePlain
    // does, also shows up duplicates.
    std::set<std::string> ids;
};

// The wallet is examined by a fresh process, so the result rests on what is on disk and not on the
// memory of the process that wrote it.
WalletState Check(DatabaseFormatKind format, const fs::path& dir, const std::string& keypool) {
    const ChildRun run =
        RunChild({"check", FormatText(format), fs::PathToString(dir), keypool, PASSPHRASE});
    EXPECT_TRUE(ExitedWith(run.status, 0));
    WalletState state;
    bool done = false;
    for (const std::string& line : run.lines) {
        // All three numbers must parse for the line to count. For example "mkey 1 key 0 ckey 12"
        // describes an encrypted wallet with twelve keys.
        if (std::sscanf(line.c_str(), "mkey %d key %d ckey %d", &state.mkey, &state.key,
                        &state.ckey) == 3) {
            continue;
        }
        if (std::sscanf(line.c_str(), "loaded %d", &state.loaded) == 1) continue;
        if (std::sscanf(line.c_str(), "unlock %d", &state.unlock) == 1) continue;
        // Dropping the three characters of "id " leaves the bare id, so "id ab12" is stored as
        // "ab12".
        if (line.rfind("id ", 0) == 0) state.ids.insert(line.substr(3));
        if (line == "done") done = true;
    }
    // The closing "done" line tells a complete report from one cut short, whose unset fields could
    // otherwise be misread.
    EXPECT_TRUE(done);
    return state;
}

// The target is removed first so that no file left by an earlier killed run, such as a journal,
// mixes with the new copy. fs::copy would also fail on files already there.
void CopyWallet(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// Wholly plain: no master key, every key a plain record, the same keys.
// Wholly encrypted: one master key, no plain key record, as many encrypted
// ones, the passphrase unlocks them and gives the same keys.
void ExpectWhole(const WalletState& state, const WalletState& plain, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(state.loaded, static_cast<int>(WalletLoadResult::Loaded));
    // The master key count picks the form to check. With 12 plain keys, mkey/key/ckey must read
    // 0/12/0 or 1/0/12; a half-converted 1/5/7 takes the second branch and fails there.
    if (state.mkey == 0) {
        EXPECT_EQ(state.key, plain.key);
        EXPECT_EQ(state.ckey, 0);
        EXPECT_EQ(state.unlock, -1);
    } else {
        EXPECT_EQ(state.mkey, 1);
        EXPECT_EQ(state.key, 0);
        EXPECT_EQ(state.ckey, plain.key);
        EXPECT_EQ(state.unlock, 1);
    }
    // The ids are compared in both forms, since matching counts alone would not show that a key
    // had been swapped for another.
    EXPECT_EQ(state.ids, plain.ids);
}

// The plain wallet is made once per test and stays untouched; encryption runs on a fresh copy in
// m_work, so each kill starts from the same state.
class EncryptionKills : public testing::TestWithParam<DatabaseFormatKind> {
protected:
    // A plain wallet with the given key pool, and what the check reports
    // of it.
    WalletState MakePlain(const std::string& keypool) {
        const ChildRun made =
            RunChild({"create", FormatText(GetParam()), fs::PathToString(m_plain), keypool});
        EXPECT_TRUE(ExitedWith(made.status, 0));
        WalletState plain = Check(GetParam(), m_plain, keypool);
        EXPECT_EQ(plain.mkey, 0);
        // At least one key must exist, or the later comparisons of counts and ids would hold for
        // an empty wallet too.
        EXPECT_GT(plain.key, 0);
        EXPECT_EQ(static_cast<int>(plain.ids.size()), plain.key);
        return plain;
    }
    // The child works on m_work, so CopyWallet must come before each call. `kill_at` counts the
    // steps sent to the database from 0, and -1 means no kill there. `hook_step` names one of the
    // encryption's own steps and is passed just when positive, which gives six or seven arguments.
    ChildRun Encrypt(const std::string& keypool, long kill_at, int hook_step = 0) {
        std::vector<std::string> args{
            "encrypt",  FormatText(GetParam()), fs::PathToString(m_work), keypool,
            PASSPHRASE, std::to_string(kill_at)};
        if (hook_step > 0) args.push_back(std::to_string(hook_step));
        return RunChild(args);
    }

    // This must stay the first member: the two paths below are initialized from it, and members
    // are initialized in order of declaration.
    ScratchDir m_dir;
    const fs::path m_plain = m_dir.Path() / "plain";
    const fs::path m_work = m_dir.Path() / "work";
};

TEST_P(EncryptionKills, KilledAtEachStepTheWalletIsWhollyPlainOrWhollyEncrypted) {
    const std::string keypool = "2";
    const WalletState plain = MakePlain(keypool);

    CopyWallet(m_plain, m_work);
    // An uninterrupted run comes first to learn how many steps there are. The loop further down
    // takes its bound from that count.
    const ChildRun whole = Encrypt(keypool, -1);
    ASSERT_TRUE(ExitedWith(whole.status, 0));
    long steps = -1;
    int encrypted = -1;
    ASSERT_FALSE(whole.lines.empty());
    // The child's last line carries the result, for example "encrypted 1 steps 40"; both numbers
    // must parse.
    ASSERT_EQ(std::sscanf(whole.lines.back().c_str(), "encrypted %d steps %ld", &encrypted, &steps),
              2);
    ASSERT_EQ(encrypted, 1);
    ASSERT_GT(steps, 0);
    ExpectWhole(Check(GetParam(), m_work, keypool), plain, "uninterrupted");

    // The encryption's own steps: begun, "mkey" written, keys rewritten,
    // committed, file rewritten.
    for (int hook_step = 1; hook_step <= 5; ++hook_step) {
        CopyWallet(m_plain, m_work);
        const ChildRun killed = Encrypt(keypool, -1, hook_step);
        // The signal is checked because a child that missed its kill point would finish
        // encrypting, and its wallet would then pass ExpectWhole without testing any interruption.
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << "encryption step " << hook_step;
        const WalletState state = Check(GetParam(), m_work, keypool);
        ExpectWhole(state, plain, "killed at encryption step " + std::to_string(hook_step));
        // Before the commit nothing is encrypted; after it, everything.
        EXPECT_EQ(state.mkey, hook_step <= 3 ? 0 : 1) << "encryption step " << hook_step;
    }

    int plain_outcomes = 0, encrypted_outcomes = 0;
    // With 40 steps this runs 0 to 39, so step 0 dies before anything is sent and step 39 before
    // the last one.
    for (long step = 0; step < steps; ++step) {
        CopyWallet(m_plain, m_work);
        const ChildRun killed = Encrypt(keypool, step);
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << "step " << step << " of " << steps;
        const WalletState state = Check(GetParam(), m_work, keypool);
        ExpectWhole(state, plain, "killed before step " + std::to_string(step));
        (state.mkey == 0 ? plain_outcomes : encrypted_outcomes)++;
    }
    // The first step leaves it plain.
    EXPECT_GT(plain_outcomes, 0);
}

TEST_P(EncryptionKills, KilledAtRandomTheWalletIsWhollyPlainOrWhollyEncrypted) {
    // The presence of the variable is what counts, whatever its value. Runs alternate between two
    // time spans, so 20 runs give ten of each.
    const int runs = std::getenv("TARNVALE_TEST_SOAK") ? 500 : 20;
    const std::string keypool = "100";
    const WalletState plain = MakePlain(keypool);
    const std::vector<std::string> argv{TARNVALE_CWALLET_ENCRYPT_CHILD,
                                        "encrypt",
                                        FormatText(GetParam()),
                                        fs::PathToString(m_work),
                                        keypool,
                                        PASSPHRASE,
                                        "-1"};

    // The kills land after the transaction's start (the encryption's step
    // 1, after the passphrase's slow derivations): every other run within
    // the time an uninterrupted run takes to its commit (step 4), the others
    // within the time to the end of the file's rewrite (step 5).
    CopyWallet(m_plain, m_work);
    int64_t to_commit = 0, to_rewritten = 0;
    {
        // The child is driven directly here, not through RunChild, because its lines must be read
        // while it is still running.
        testlib::ChildProcess child(argv);
        std::chrono::steady_clock::time_point begun;
        const auto since_begun = [&] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - begun)
                .count();
        };
        for (std::string line; child.ReadLine(line);) {
            if (line == "step 1") begun = std::chrono::steady_clock::now();
            if (line == "step 4") to_commit = since_begun();
            if (line == "step 5") to_rewritten = since_begun();
        }
        ASSERT_TRUE(ExitedWith(child.Wait(), 0));
    }
    // A time of zero would mean that the step's line never came, and the delays below would then
    // have no span to be drawn from.
    ASSERT_GT(to_commit, 0);
    ASSERT_GE(to_rewritten, to_commit);

    FastRng rng;
    int plain_outcomes = 0, encrypted_outcomes = 0;
    for (int run = 0; run < runs; ++run) {
        CopyWallet(m_plain, m_work);
        const int64_t span = run % 2 == 0 ? to_commit : to_rewritten;
        // Adding 1 before taking the remainder includes the end of the span: for 5000 microseconds
        // the delay lies in 0 to 5000. The span was asserted positive above, so the cast keeps its
        // value.
        const uint64_t delay = rng.NextU64() % (static_cast<uint64_t>(span) + 1);
        {
            testlib::ChildProcess child(argv);
            std::string line;
            // Waiting for the child's own "step 1" line keeps its start-up and the slow key
            // derivation out of the delay.
            while (child.ReadLine(line) && line != "step 1") {
            }
            ASSERT_EQ(line, "step 1");
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            child.Kill();
            // The exit status is ignored, unlike in the stepwise test, because a child may finish
            // before a late kill reaches it. Waiting still matters: the files must not be checked
            // while it lives.
            child.Wait();
        }
        const WalletState state = Check(GetParam(), m_work, keypool);
        ExpectWhole(state, plain,
                    "killed " + std::to_string(delay) + " us into run " + std::to_string(run));
        (state.mkey == 0 ? plain_outcomes : encrypted_outcomes)++;
    }
    // The split between outcomes depends on timing, so it is recorded for the reader and not
    // asserted.
    RecordProperty("plain_outcomes", plain_outcomes);
    RecordProperty("encrypted_outcomes", encrypted_outcomes);
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptionKills, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
