// A database that refuses one change (record write or erasure) in an
// encryption, a top-up and a seed activation, for every position the
// operation makes a change at: the manager answers false or throws the
// operation's runtime error, and never reports success over a change that
// did not happen.
#include <gtest/gtest.h>
#include <wallet/spkm_test_util.h>

#include <functional>
#include <set>
#include <string>

namespace {

using spkmtest::NewKey;

using spkmtest::CountingDatabase;
using spkmtest::KeypoolOption;
using spkmtest::TestStorage;

enum class Outcome { SUCCESS, REFUSED, THREW };

struct RunResult {
    Outcome outcome;
    std::string error;
};

// Builds a fresh wallet with `prepare` (no refusals), then runs `operation`
// with the change numbered k (from 1, counted from the operation's start)
// refused; k = 0 refuses nothing.
struct FaultCase {
    const char* name;
    std::function<void(TestStorage&, LegacyScriptPubKeyMan&)> prepare;
    std::function<bool(TestStorage&, LegacyScriptPubKeyMan&)> operation;
    std::set<std::string> errors;  // the runtime errors the operation may throw
};

RunResult RunWithRefusal(const FaultCase& c, int k, int& changes, int& refused) {
    CountingDatabase db;
    TestStorage storage(db);
    LegacyScriptPubKeyMan manager(storage);
    c.prepare(storage, manager);
    const int before = db.changes;
    db.refuse_at = k > 0 ? before + k : 0;
    RunResult run{Outcome::SUCCESS, ""};
    try {
        run.outcome = c.operation(storage, manager) ? Outcome::SUCCESS : Outcome::REFUSED;
    } catch (const std::runtime_error& e) {
        run = {Outcome::THREW, e.what()};
    }
    changes = db.changes - before;
    refused = db.refused;
    return run;
}

const std::set<std::string> KEY_GENERATION_ERRORS = {
    "GenerateNewKey: AddKey failed",
    "DeriveNewChildKey: writing HD chain model failed",
    "AddKeypoolPubkeyWithDB: writing imported pubkey failed",
};

std::vector<FaultCase> Cases() {
    std::set<std::string> activation = KEY_GENERATION_ERRORS;
    activation.insert("AddHDChain: writing chain failed");
    activation.insert("LoadMWEBKeychain: writing chain failed");
    activation.insert("DeriveNewSeed: AddKeyPubKey failed");
    return {
        {"encryption of three keys",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             for (int i = 0; i < 3; ++i) {
                 const CKey key = NewKey();
                 ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
             }
         },
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             WalletRecordBatch batch(storage.Database());
             return m.EncryptKeys(SecureBytes(32, 4), &batch);
         },
         {}},
        {"top-up of a split HD wallet with a keychain",
         [](TestStorage&, LegacyScriptPubKeyMan& m) { spkmtest::ActivateSeed(m, NewKey()); },
         [](TestStorage&, LegacyScriptPubKeyMan& m) { return m.TopUp(2); }, KEY_GENERATION_ERRORS},
        {"top-up of an encrypted HD wallet",
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             storage.encrypted = true;
             storage.master_key = SecureBytes(32, 6);
             spkmtest::ActivateSeed(m, NewKey());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) { return m.TopUp(1); }, KEY_GENERATION_ERRORS},
        {"a new key pool over a filled one",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             ASSERT_TRUE(m.SetupKeyGeneration());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return spkmtest::RewriteKeyPool(m);
         },
         KEY_GENERATION_ERRORS},
        {"seed activation with its first pool", [](TestStorage&, LegacyScriptPubKeyMan&) {},
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return m.SetupKeyGeneration();
         },
         activation},
        {"a new seed over an old one",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             ASSERT_TRUE(m.SetupKeyGeneration());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return m.SetupKeyGeneration(true);
         },
         activation},
    };
}

TEST(LegacyWriteFaults, EveryRefusedChangeIsReported) {
    for (const FaultCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        int total = 0, refused = 0;
        const RunResult clean = RunWithRefusal(c, 0, total, refused);
        ASSERT_EQ(clean.outcome, Outcome::SUCCESS) << clean.error;
        ASSERT_GT(total, 0);
        for (int k = 1; k <= total; ++k) {
            SCOPED_TRACE(k);
            int changes = 0;
            const RunResult run = RunWithRefusal(c, k, changes, refused);
            ASSERT_EQ(refused, 1);
            EXPECT_NE(run.outcome, Outcome::SUCCESS);
            if (run.outcome == Outcome::THREW) {
                EXPECT_TRUE(c.errors.count(run.error)) << run.error;
            }
        }
    }
}

}  // namespace
