/*
 * Runs the context-free transaction checks over small hand-built transactions and compares the
 * exact reject reason. The builders give a valid transaction, and each table case spoils it in one
 * or two places; where two rules are broken, the expected reason shows which is tested first.
 * Further tests cover what counts towards the size limit, a state that already holds an error, and
 * the search for duplicate inputs, which is compared with a simple set-based search over many
 * input counts.
 */
#include <consensus/amount.h>
#include <consensus/tx_check.h>
#include <gtest/gtest.h>
#include <mw/mw_test_util.h>
#include <storage/coins_test_util.h>
#include <streams.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using coinstest::Point;

namespace {

// An extension-block part with one fee kernel (its bytes do not matter here).
mw::Transaction::CPtr MwebPart() {
    return MakeMwebTransaction(BlindingFactor(), BlindingFactor(), {}, {}, {mwtest::FeeKernel(10)});
}

// The valid starting point for most cases: one input with a non-null outpoint and one output of
// 1000, so whatever reason is reported comes from the change a case makes.
CMutableTransaction Plain() {
    CMutableTransaction tx;
    tx.vin.emplace_back(Point(1));
    tx.vout.emplace_back(1000, coinstest::KeyHashScript(2));
    return tx;
}

// One input with an empty script and one output of `script_size` bytes.
CMutableTransaction OfNonWitnessSize(size_t size) {
    // The parts outside the output script add up to 10 + 41 + 8 + 5 = 64 bytes, so a size of
    // 1000000 gives a script of 999936 bytes. The size must be at least 65600, or the script
    // length would take fewer than five bytes and the total would miss its target.
    CMutableTransaction tx = Plain();
    // 10 bytes of version, lock time and counts, 41 of the input, 8 of the
    // value and 5 of the script length (for scripts of 65536 bytes and more).
    tx.vout[0].scriptPubKey = coinstest::ScriptOfSize(size - 64, 0x00);
    return tx;
}

// A single input with a null outpoint is what makes a transaction a coinbase. Adding a second
// input ends that, which the case of duplicate null inputs uses.
CMutableTransaction Coinbase(size_t script_size) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(), coinstest::ScriptOfSize(script_size));
    tx.vout.emplace_back(5000, coinstest::KeyHashScript(3));
    return tx;
}

}  // namespace

TEST(CheckTransactionStructure, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<CMutableTransaction()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"plain", Plain, ""},
        {"no inputs",
         [] {
             CMutableTransaction tx = Plain();
             tx.vin.clear();
             return tx;
         },
         "bad-txns-vin-empty"},
        {"no outputs",
         [] {
             CMutableTransaction tx = Plain();
             tx.vout.clear();
             return tx;
         },
         "bad-txns-vout-empty"},
        {"extension only",
         [] {
             // Both lists are empty here, and the extension part alone makes that acceptable.
             CMutableTransaction tx;
             tx.m_mwebTx = MwebPart();
             return tx;
         },
         ""},
        {"extension part with inputs only",
         [] {
             // The extension part excuses empty lists only when both are empty; with an input
             // present, the missing outputs are still refused.
             CMutableTransaction tx = Plain();
             tx.vout.clear();
             tx.m_mwebTx = MwebPart();
             return tx;
         },
         "bad-txns-vout-empty"},
        {"extension part with outputs only",
         [] {
             CMutableTransaction tx = Plain();
             tx.vin.clear();
             tx.m_mwebTx = MwebPart();
             return tx;
         },
         "bad-txns-vin-empty"},
        {"integrating transaction without inputs",
         [] {
             // The integrating flag lifts the need for inputs only. The next case shows that
             // outputs are still required.
             CMutableTransaction tx = Plain();
             tx.vin.clear();
             tx.m_isHogEx = true;
             return tx;
         },
         ""},
        {"integrating transaction without outputs",
         [] {
             CMutableTransaction tx = Plain();
             tx.vout.clear();
             tx.m_isHogEx = true;
             return tx;
         },
         "bad-txns-vout-empty"},
        {"1,000,000 bytes", [] { return OfNonWitnessSize(1000000); }, ""},
        {"1,000,001 bytes", [] { return OfNonWitnessSize(1000001); }, "bad-txns-oversize"},
        {"negative output",
         [] {
             CMutableTransaction tx = Plain();
             tx.vout[0].nValue = -1;
             return tx;
         },
         "bad-txns-vout-negative"},
        {"output above the money limit",
         [] {
             CMutableTransaction tx = Plain();
             tx.vout[0].nValue = MAX_MONEY + 1;
             return tx;
         },
         "bad-txns-vout-toolarge"},
        {"output of the money limit",
         [] {
             // The limit is inclusive: exactly MAX_MONEY passes, one unit more does not.
             CMutableTransaction tx = Plain();
             tx.vout[0].nValue = MAX_MONEY;
             return tx;
         },
         ""},
        {"total above the money limit",
         [] {
             // Each output is within the limit by itself; only the running sum, MAX_MONEY + 1,
             // breaks the rule.
             CMutableTransaction tx = Plain();
             tx.vout[0].nValue = MAX_MONEY;
             tx.vout.emplace_back(1, CScript());
             return tx;
         },
         "bad-txns-txouttotal-toolarge"},
        {"negative output behind a total too large",
         [] {
             // The sum is tested after each output, so the second one ends the check before the
             // negative third is reached. Testing the sum after the loop would report the negative
             // output instead.
             CMutableTransaction tx = Plain();
             tx.vout[0].nValue = MAX_MONEY;
             tx.vout.emplace_back(1, CScript());
             tx.vout.emplace_back(-1, CScript());
             return tx;
         },
         "bad-txns-txouttotal-toolarge"},
        {"duplicate inputs",
         [] {
             CMutableTransaction tx = Plain();
             tx.vin.emplace_back(Point(1));
             return tx;
         },
         "bad-txns-inputs-duplicate"},
        {"duplicate null inputs",
         [] {
             // Two rules are broken: the null outpoint appears twice, and with two inputs this is
             // no coinbase, so null outpoints are not allowed either. The duplicate is reported,
             // which fixes that check as the earlier one.
             CMutableTransaction tx = Coinbase(2);
             tx.vin.emplace_back(COutPoint());
             return tx;
         },
         "bad-txns-inputs-duplicate"},
        {"coinbase script of 1 byte", [] { return Coinbase(1); }, "bad-cb-length"},
        {"coinbase script of 2 bytes", [] { return Coinbase(2); }, ""},
        {"coinbase script of 100 bytes", [] { return Coinbase(100); }, ""},
        {"coinbase script of 101 bytes", [] { return Coinbase(101); }, "bad-cb-length"},
        {"null prevout outside a coinbase",
         [] {
             CMutableTransaction tx = Plain();
             tx.vin.emplace_back(COutPoint());
             return tx;
         },
         "bad-txns-prevout-null"},
    };
    for (const Case& c : cases) {
        const CTransaction tx(c.make());
        // A fresh state for each case, since a state keeps the failure recorded in it.
        TxCheckState state;
        const bool ok = CheckTransactionStructure(tx, state);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        if (!ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS) << c.name;
            EXPECT_TRUE(state.IsInvalid()) << c.name;
            EXPECT_EQ(state.GetDebugMessage(), "") << c.name;
        }
    }
}

TEST(CheckTransactionStructure, SizeLeavesOutWitnessAndExtensionBlock) {
    CMutableTransaction tx = OfNonWitnessSize(1000000);
    // Counted in, these 500000 witness bytes would push the transaction well past the limit that
    // its other parts meet exactly.
    tx.vin[0].witness.stack.push_back(std::vector<unsigned char>(500000, 1));
    tx.m_mwebTx = MwebPart();
    const CTransaction ctx(tx);
    EXPECT_EQ(NonWitnessSize(ctx), 1000000u);
    // Serializing with both parts switched off gives an independent measure to hold NonWitnessSize
    // against.
    CDataStream serialized(SERIALIZE_TYPE_NETWORK,
                           70017 | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
    serialized << ctx;
    EXPECT_EQ(serialized.size(), 1000000u);
    TxCheckState state;
    EXPECT_TRUE(CheckTransactionStructure(ctx, state)) << state.ToString();
}

TEST(CheckTransactionStructure, AnErrorStateStaysAnError) {
    TxCheckState state;
    // The error is set before the check runs. The missing inputs still make the check return
    // false, but the rejection must not turn a local error into a verdict on the transaction.
    state.Error("local fault");
    CMutableTransaction tx = Plain();
    tx.vin.clear();
    EXPECT_FALSE(CheckTransactionStructure(CTransaction(tx), state));
    EXPECT_TRUE(state.IsError());
}

// Duplicate inputs are found at every input count, on both sides of the
// count where the check stops comparing pair by pair, wherever the two
// inputs sit; outpoints alike in hash or index alone are no duplicates.
TEST(CheckTransactionStructure, DuplicateInputsAtEveryCount) {
    for (size_t count = 1; count <= 40; ++count) {
        // Outpoints that share hashes and indexes pairwise but never both.
        std::vector<COutPoint> prevouts;
        for (size_t i = 0; i < count; ++i) {
            // Neighbours share a hash and every third input shares an index: the pairs run (1,0),
            // (1,1), (2,2), (2,0), (3,1). The two inputs with the same hash are consecutive, so
            // their indexes differ and no outpoint repeats.
            prevouts.emplace_back(Point(static_cast<uint8_t>(1 + i / 2)).hash,
                                  static_cast<uint32_t>(i % 3));
        }
        const auto check = [](const std::vector<COutPoint>& points) {
            CMutableTransaction tx = Plain();
            tx.vin.clear();
            for (const COutPoint& point : points) tx.vin.emplace_back(point);
            TxCheckState state;
            const bool ok = CheckTransactionStructure(CTransaction(tx), state);
            return ok ? std::string() : state.GetRejectReason();
        };
        // A plain set search serves as the yardstick, independent of the input count at which the
        // check changes its method.
        const auto reference = [](const std::vector<COutPoint>& points) {
            std::set<COutPoint> seen;
            for (const COutPoint& point : points) {
                if (!seen.insert(point).second) return std::string("bad-txns-inputs-duplicate");
            }
            return std::string();
        };
        SCOPED_TRACE(count);
        ASSERT_EQ(reference(prevouts), "");
        EXPECT_EQ(check(prevouts), "");
        for (size_t a = 0; a < count; ++a) {
            // Pairs each position with the first input, the one halfway before it and the last.
            // With five inputs and a = 3, b is 0, 1 and 4. A position paired with itself is
            // skipped, so a single input yields no pair.
            for (size_t b : {size_t{0}, a / 2, count - 1}) {
                if (a == b) continue;
                std::vector<COutPoint> doubled = prevouts;
                // Copying one outpoint over another leaves exactly one equal pair, so the check
                // has to find that very pair.
                doubled[a] = doubled[b];
                EXPECT_EQ(check(doubled), reference(doubled)) << a << " " << b;
                EXPECT_EQ(check(doubled), "bad-txns-inputs-duplicate") << a << " " << b;
            }
        }
    }
}
