// The script checks of a transaction's inputs with the script-execution
// cache: its sizing, what a hit saves and under which flags, the two kinds
// of failure, and the deferred checks for the queue.
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/p2wpkh_spends.h>
#include <script/sigcache.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <validation.h>

#include <string>
#include <vector>

namespace {

// Drives CheckInputScripts with coins views made for each transaction, where the right amounts let
// the signatures pass and amounts one unit higher make them fail. A wrong view that is accepted
// therefore shows that its coins were not used: a stored result, spent outputs already held or
// deferral stood in for it. ViewOf builds the views and Check makes the direct calls, while tests
// that need their own sighash data call CheckInputScripts themselves. The script-execution cache
// is shared by the whole process, so the order of calls within a test matters, and a test that
// resizes the cache has to restore it.
constexpr uint32_t FLAGS = testlib::P2wpkhSpends::FLAGS;

class ScriptChecks : public ::testing::Test {
protected:
    // Runs once for the suite, not before each test, so entries stored by one test can still be
    // there in the next.
    static void SetUpTestSuite() {
        GetSignatureCache().Resize(1 << 12);
        GetScriptExecutionCache().Resize(1 << 12);
    }

    // A cache over an empty base holding the given spent outputs, or the
    // same outputs with every amount one unit higher (the signatures then
    // fail).
    std::unique_ptr<CCoinsViewCache> ViewOf(const CTransaction& tx,
                                            const std::vector<CTxOut>& spent,
                                            bool corrupt = false) {
        // The view keeps a pointer to m_base, so it must not outlive the fixture. spent needs an
        // entry for each input, in input order.
        auto view = std::make_unique<CCoinsViewCache>(&m_base);
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            CTxOut out = spent[i];
            // A version 0 witness signature commits to the amount spent, so one unit is enough to
            // break it while the scripts stay the same.
            if (corrupt) out.nValue += 1;
            view->PutCoin(tx.vin[i].prevout, Coin(out, 1, false, false), false);
        }
        return view;
    }

    // Each call starts with empty sighash data, so the spent outputs have to come from the view
    // given. With checks left null the scripts run within the call.
    bool Check(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags, bool store_full,
               TxCheckState& state, std::vector<InputScriptCheck>* checks = nullptr) {
        TxSighashCache txdata;
        return CheckInputScripts(tx, state, view, flags, false, store_full, txdata, checks);
    }

    // The plain base view has no coins, so a lookup finds only what ViewOf put in the cache above
    // it.
    CCoinsView m_base;
};

TEST_F(ScriptChecks, CacheSizeFromTheOption) {
    const struct {
        int64_t mib;
        uint32_t slots;
        const char* line;
    } cases[] = {
        {0, 2,
         "Using 0 MiB out of 0/2 requested for script execution cache, able to store 2 "
         "elements\n"},
        {1, 2,
         "Using 0 MiB out of 0/2 requested for script execution cache, able to store 2 "
         "elements\n"},
        {32, 524288,
         "Using 16 MiB out of 32/2 requested for script execution cache, able to store 524288 "
         "elements\n"},
        {40000, 536870912,
         "Using 16384 MiB out of 32768/2 requested for script execution cache, able to store "
         "536870912 elements\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mib);
        // The option is halved in whole MiB, so 1 gives 0 bytes and the minimum of 2 slots. 32
        // gives 16 MiB, and 16777216 / 32 bytes an entry is 524288 slots; 40000 is first capped at
        // 32768.
        const size_t bytes = SignatureCacheBytes(c.mib);
        // Dimensions only: the largest table is never allocated here.
        const uint32_t slots = CuckooEntrySet::DimensionsFor(bytes / 32).slot_count;
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(ScriptExecutionCacheSetUpText(bytes, slots), c.line);
    }
}

TEST_F(ScriptChecks, SetUpSizesTheCacheAndLogs) {
    // Both the option and the log capture must be in place before the set-up call, which reads the
    // one and writes to the other.
    gArgs.ForceOption("-maxsigcachesize", "1");
    LogCapture log;
    SetUpScriptExecutionCache();
    EXPECT_EQ(GetScriptExecutionCache().SlotCount(), 2u);
    EXPECT_NE(log.NewText().find("Using 0 MiB out of 0/2 requested for script execution cache, "
                                 "able to store 2 elements\n"),
              std::string::npos);
    // The option and the cache are global: without these two lines later tests would run with a
    // 2-slot cache. The checks above are EXPECTs, so a failed one still reaches this clean-up.
    gArgs.ClearForcedOption("-maxsigcachesize");
    GetScriptExecutionCache().Resize(1 << 12);
}

TEST_F(ScriptChecks, KeyCoversWitnessHashAndFlags) {
    const ScriptExecutionCache& cache = GetScriptExecutionCache();
    uint256 wtxid;
    wtxid.data()[0] = 1;
    uint256 other = wtxid;
    // Only the last byte differs from wtxid, so a key made from just the front of the hash would
    // be caught.
    other.data()[31] = 1;
    EXPECT_EQ(cache.KeyFor(wtxid, FLAGS), cache.KeyFor(wtxid, FLAGS));
    // The shift binds tighter than the OR, so this sets bit 24 alone. The test needs that bit to
    // be clear in FLAGS.
    EXPECT_NE(cache.KeyFor(wtxid, FLAGS), cache.KeyFor(wtxid, FLAGS | 1u << 24));
    EXPECT_NE(cache.KeyFor(wtxid, FLAGS), cache.KeyFor(other, FLAGS));
    // Salted: another cache gives other keys.
    ScriptExecutionCache fresh;
    EXPECT_NE(fresh.KeyFor(wtxid, FLAGS), cache.KeyFor(wtxid, FLAGS));
}

TEST_F(ScriptChecks, StoredPassSkipsTheScriptsUnderTheSameFlagsOnly) {
    const testlib::P2wpkhSpends spends(4, 21);
    const CTransaction& tx = spends.Tx();
    const auto good = ViewOf(tx, spends.Spent());
    const auto bad = ViewOf(tx, spends.Spent(), true);

    TxCheckState state;
    // Has to come before the passing check: once the pass is stored, this same call succeeds. It
    // also proves that the wrong amounts do fail when the scripts run.
    ASSERT_FALSE(Check(tx, *bad, FLAGS, true, state));
    ASSERT_TRUE(Check(tx, *good, FLAGS, true, state));
    // Remembered: amounts that would break every signature are never seen.
    TxCheckState hit;
    // The key covers the witness hash and flags but not the coins. An outpoint names its
    // transaction by hash, which fixes the real output, so a caller must supply the true coins for
    // a hit to mean anything.
    EXPECT_TRUE(Check(tx, *bad, FLAGS, true, hit));
    // Another flag set is checked again.
    TxCheckState other;
    // The added flag must not already be in FLAGS, or the key would be the same and this would be
    // a hit.
    EXPECT_FALSE(Check(tx, *bad, FLAGS | SCRIPT_VERIFY_MINIMAL_PUSHES, true, other));
    // Without the standard flags the witness programs are not run at all,
    // so a bad witness signature counts as non-standard.
    EXPECT_EQ(other.GetResult(), TxValidationResult::TX_NONSTANDARD);
    // The failed signature is not empty, and the rule that it must be then stops the script with
    // this error before a plain false result is left.
    EXPECT_EQ(other.GetRejectReason(),
              "non-mandatory-script-verify-flag (Signature must be zero for failed CHECK(MULTI)SIG "
              "operation)");
}

TEST_F(ScriptChecks, PassWithoutStoreIsNotRemembered) {
    const testlib::P2wpkhSpends spends(2, 22);
    const CTransaction& tx = spends.Tx();
    TxCheckState state;
    // The temporary view lives until the end of the full expression, so it outlasts the call that
    // uses it.
    ASSERT_TRUE(Check(tx, *ViewOf(tx, spends.Spent()), FLAGS, false, state));
    // Same transaction and flags as the pass above, so a stored entry would make this succeed.
    EXPECT_FALSE(Check(tx, *ViewOf(tx, spends.Spent(), true), FLAGS, false, state));
}

TEST_F(ScriptChecks, FailureKinds) {
    // Spends of bare scripts: a non-minimal push passes only without the
    // standard flags; a false result fails whatever the flags.
    const CScript anyone = CScript() << OP_TRUE;
    const CScript nobody = CScript() << OP_0;
    // Three raw bytes that push the single byte 7, which OP_7 does in one. push_back adds the
    // length and data as they are, where the stream operator would encode each as a push of its
    // own.
    CScript non_minimal;
    non_minimal << OP_PUSHDATA1;
    non_minimal.push_back(1);
    non_minimal.push_back(7);
    const struct {
        const char* name;
        CScript script_sig;
        CScript spent_script;
        uint32_t flags;
        bool valid;
        std::string reason;
        TxValidationResult result;
    } cases[] = {
        {"passes", CScript(), anyone, FLAGS, true, "", TxValidationResult::TX_RESULT_NONE},
        {"only a standard flag refuses it", non_minimal, anyone,
         SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_MINIMAL_PUSHES, false,
         "non-mandatory-script-verify-flag (Data push larger than necessary)",
         TxValidationResult::TX_NONSTANDARD},
        {"no standard flag set", non_minimal, anyone, SCRIPT_VERIFY_P2SH, true, "",
         TxValidationResult::TX_RESULT_NONE},
        {"false under standard flags", CScript(), nobody, FLAGS, false,
         "mandatory-script-verify-flag-failed (Script evaluated without error but finished with "
         "a false/empty top stack element)",
         TxValidationResult::TX_CONSENSUS},
        {"false under mandatory flags", CScript(), nobody, SCRIPT_VERIFY_P2SH, false,
         "mandatory-script-verify-flag-failed (Script evaluated without error but finished with "
         "a false/empty top stack element)",
         TxValidationResult::TX_CONSENSUS},
    };
    uint8_t tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction m;
        uint256 prev;
        // Gives each case its own outpoint and so its own transaction hash; the last two cases
        // would otherwise be the same transaction.
        prev.data()[0] = ++tag;
        m.vin.emplace_back(COutPoint(prev, 0));
        m.vin[0].scriptSig = c.script_sig;
        m.vout.emplace_back(1, anyone);
        const CTransaction tx(m);
        TxCheckState state;
        EXPECT_EQ(Check(tx, *ViewOf(tx, {CTxOut(5, c.spent_script)}), c.flags, false, state),
                  c.valid);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        // Tells the two kinds apart: non-standard when the script passes once the standard-only
        // flags are dropped, consensus when it fails without them too.
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetDebugMessage(), "");
    }
}

TEST_F(ScriptChecks, DeferredChecksRunNothingAndStoreNothing) {
    const testlib::P2wpkhSpends spends(3, 23);
    const CTransaction& tx = spends.Tx();
    const auto bad = ViewOf(tx, spends.Spent(), true);

    std::vector<InputScriptCheck> checks;
    TxSighashCache txdata;
    TxCheckState state;
    // The wrong amounts would fail at once; deferred, nothing is verified.
    ASSERT_TRUE(CheckInputScripts(tx, state, *bad, FLAGS, false, true, txdata, &checks));
    ASSERT_EQ(checks.size(), tx.vin.size());
    EXPECT_TRUE(txdata.m_spent_outputs_ready);
    for (InputScriptCheck& check : checks) EXPECT_FALSE(check.Run());

    // And nothing was remembered.
    TxCheckState again;
    // The deferring call asked for storing, with the same flags, so an entry made by it would turn
    // this into a pass.
    EXPECT_FALSE(Check(tx, *bad, FLAGS, true, again));

    std::vector<InputScriptCheck> good_checks;
    // Fresh sighash data is needed here: txdata already holds the wrong amounts, and held outputs
    // take precedence over the view.
    TxSighashCache good_data;
    const auto good = ViewOf(tx, spends.Spent());
    ASSERT_TRUE(CheckInputScripts(tx, state, *good, FLAGS, false, true, good_data, &good_checks));
    for (InputScriptCheck& check : good_checks) EXPECT_TRUE(check.Run());
}

TEST_F(ScriptChecks, SpentOutputsAlreadyHeldAreUsed) {
    const testlib::P2wpkhSpends spends(2, 24);
    const CTransaction& tx = spends.Tx();
    // The view is never asked when txdata holds the spent outputs.
    TxSighashCache txdata;
    txdata.Init(tx, std::vector<CTxOut>(spends.Spent()));
    const auto bad = ViewOf(tx, spends.Spent(), true);
    TxCheckState state;
    // Storing is off and no earlier call checked this transaction here, so the pass comes from the
    // outputs in txdata; the view's amounts would have failed.
    EXPECT_TRUE(CheckInputScripts(tx, state, *bad, FLAGS, false, false, txdata, nullptr));
}

TEST_F(ScriptChecks, CoinbasePassesAtOnce) {
    CMutableTransaction m;
    // A single input with the null outpoint is what makes this a coinbase.
    m.vin.emplace_back(COutPoint());
    m.vin[0].scriptSig = CScript() << OP_0 << OP_0;
    m.vout.emplace_back(1, CScript() << OP_0);
    const CTransaction coinbase(m);
    CCoinsViewCache empty(&m_base);
    TxSighashCache txdata;
    TxCheckState state;
    std::vector<InputScriptCheck> checks;
    // The view has no coin for the input, so success shows that the call returns before any
    // lookup, and the empty vector that nothing was queued.
    EXPECT_TRUE(CheckInputScripts(coinbase, state, empty, FLAGS, false, true, txdata, &checks));
    EXPECT_TRUE(checks.empty());
}

}  // namespace
