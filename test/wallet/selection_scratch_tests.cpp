// What the selections of one build share over its available-output list
// (SelectionScratch): every selection through it chooses as the same
// selection made alone, and a list made again is never answered from what
// was kept for the one before. Also the branch-and-bound passes handed to
// an attempt over other groups.
#include <wallet/assembly_fixture.h>
#include <wallet/coinselection_test_util.h>

#include <vector>

namespace {

using assemblytest::AssemblyWallet;
using assemblytest::RATE;

struct Selection {
    bool found{false};
    std::vector<OutputRef> refs;
    std::vector<CAmount> fees;
    CAmount value{0};
    bool bnb_used{false};
};

SelectionParams ParamsFor(bool branch_and_bound) {
    SelectionParams params;
    params.try_branch_and_bound = branch_and_bound;
    params.effective_rate = FeeRate(RATE);
    params.long_term_rate = FeeRate(RATE);
    params.discard_rate = FeeRate(RATE);
    params.change_output_bytes = 31;
    params.change_input_bytes = 68;
    params.base_bytes = 11 + 31;
    return params;
}

Selection SelectOver(const CWallet& wallet, const std::vector<SpendableOutput>& outputs,
                     CAmount target, const CoinControlSettings& coin_control, bool branch_and_bound,
                     SelectionScratch* scratch) REQUIRES(wallet.cs_wallet) {
    Selection s;
    SelectionCoinSet selected;
    s.found = wallet.SelectCoinsForTx(outputs, target, selected, s.value, coin_control,
                                      ParamsFor(branch_and_bound), s.bnb_used, scratch);
    for (const SelectionCoin& coin : selected) {
        s.refs.push_back(coin.ref);
        s.fees.push_back(coin.fee);
    }
    return s;
}

void ExpectSame(const Selection& shared, const Selection& alone) {
    EXPECT_EQ(shared.found, alone.found);
    EXPECT_EQ(shared.refs, alone.refs);
    EXPECT_EQ(shared.fees, alone.fees);
    EXPECT_EQ(shared.value, alone.value);
    EXPECT_EQ(shared.bnb_used, alone.bnb_used);
}

// One build's selections in turn through one scratch, each against the same
// selection with none: branch-and-bound, knapsack (as the retry after it),
// grouped by address and not, with a preset coin. The answers are unique
// (branch-and-bound is deterministic; each knapsack answer is an exact
// group, or the only group that reaches the target), so they can be
// compared although knapsack shuffles. Run forwards and backwards, so that
// each kind of call meets a scratch the others filled.
TEST(SelectionScratch, OneBuildsSelectionsChooseAsEachAlone) {
    AssemblyWallet w;
    // Two coins to one address: grouped by address they go together.
    const CScript shared_address = w.NewScript(OutputType::BECH32);
    const CWalletTx& pair =
        w.Fund({CTxOut(COIN, shared_address), CTxOut(2 * COIN, shared_address)},
               ChainPosition::Confirmed(100, cwspend::BlockHashAt(100), 0), 501);
    const CWalletTx& singles = w.FundCanonical({4 * COIN, 6 * COIN, 9 * COIN});
    w.FundMweb({13 * COIN});
    const OutputRef preset_ref = COutPoint(singles.tx->GetHash(), 1);  // the 6
    // At RATE a canonical input pays 680 and the rest of the transaction 420.
    struct Call {
        const char* name;
        CAmount target;
        bool branch_and_bound;
        bool avoid_partial_spends;
        bool preset;
        bool found;
    };
    const std::vector<Call> calls = {
        {"branch-and-bound, one coin of the pair", COIN - 2000, true, false, false, true},
        {"knapsack grouped, the pair as the one larger group", COIN - 2000, false, true, false,
         true},
        {"branch-and-bound grouped, the pair exactly", 3 * COIN - 1780, true, true, false, true},
        {"the same, not grouped", 3 * COIN - 1780, true, false, false, true},
        {"knapsack, an exact coin", 4 * COIN, false, false, false, true},
        {"knapsack grouped, the pair exactly", 3 * COIN, false, true, false, true},
        {"knapsack, the MWEB coin exactly", 13 * COIN, false, false, false, true},
        {"branch-and-bound finds nothing", 10 * COIN + 12345, true, false, false, false},
        {"branch-and-bound with a preset coin", 7 * COIN - 1780, true, false, true, true},
        {"knapsack with a preset coin", 10 * COIN, false, false, true, true},
        {"branch-and-bound grouped with a preset coin", 9 * COIN - 2460, true, true, true, true},
    };
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "forwards");
        LOCK(w.wallet->cs_wallet);
        const CoinControlSettings plain;
        std::vector<SpendableOutput> outputs;
        w.wallet->CollectAvailableOutputs(outputs, true, &plain, 1, WALLET_MONEY_LIMIT,
                                          WALLET_MONEY_LIMIT, 0);
        ASSERT_EQ(outputs.size(), 6u);
        SelectionScratch scratch;
        for (size_t k = 0; k < calls.size(); ++k) {
            const Call& call = calls[backwards ? calls.size() - 1 - k : k];
            SCOPED_TRACE(call.name);
            CoinControlSettings coin_control;
            coin_control.avoid_partial_spends = call.avoid_partial_spends;
            if (call.preset) coin_control.Select(preset_ref);
            const Selection shared = SelectOver(*w.wallet, outputs, call.target, coin_control,
                                                call.branch_and_bound, &scratch);
            const Selection alone = SelectOver(*w.wallet, outputs, call.target, coin_control,
                                               call.branch_and_bound, nullptr);
            ExpectSame(shared, alone);
            EXPECT_EQ(shared.found, call.found);
        }
    }
    // Grouped, the pair goes together; not grouped, one coin of it alone.
    LOCK(w.wallet->cs_wallet);
    std::vector<SpendableOutput> outputs;
    w.wallet->CollectAvailableOutputs(outputs, true, nullptr, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    CoinControlSettings grouped;
    grouped.avoid_partial_spends = true;
    const std::vector<OutputRef> both = {COutPoint(pair.tx->GetHash(), 0),
                                         COutPoint(pair.tx->GetHash(), 1)};
    EXPECT_EQ(SelectOver(*w.wallet, outputs, COIN - 2000, grouped, false, nullptr).refs, both);
    EXPECT_EQ(
        SelectOver(*w.wallet, outputs, COIN - 2000, CoinControlSettings(), true, nullptr).refs,
        std::vector<OutputRef>{both[0]});
}

// A list made again in the same vector, with as many entries but other
// coins, is prepared afresh: kept entries and groups would offer coins that
// are no longer listed (here a coin locked meanwhile).
TEST(SelectionScratch, AListMadeAgainInThePlaceOfTheLastIsPreparedAfresh) {
    AssemblyWallet w;
    const OutputRef first = COutPoint(w.FundCanonical({COIN}).tx->GetHash(), 0);
    const OutputRef second = COutPoint(w.FundCanonical({COIN + 500}).tx->GetHash(), 0);
    for (const bool branch_and_bound : {true, false}) {
        SCOPED_TRACE(branch_and_bound);
        LOCK(w.wallet->cs_wallet);
        w.wallet->UnlockAllOutputs();
        w.wallet->LockOutput(second);
        const CoinControlSettings coin_control;
        std::vector<SpendableOutput> outputs;
        w.wallet->CollectAvailableOutputs(outputs, true, &coin_control, 1, WALLET_MONEY_LIMIT,
                                          WALLET_MONEY_LIMIT, 0);
        ASSERT_EQ(outputs.size(), 1u);
        const std::vector<SpendableOutput>* place = &outputs;
        SelectionScratch scratch;
        // Met by either coin, at its fee, within the cost of change.
        const CAmount target = COIN - 1100;
        EXPECT_EQ(
            SelectOver(*w.wallet, outputs, target, coin_control, branch_and_bound, &scratch).refs,
            std::vector<OutputRef>{first});

        w.wallet->UnlockOutput(second);
        w.wallet->LockOutput(first);
        w.wallet->CollectAvailableOutputs(outputs, true, &coin_control, 1, WALLET_MONEY_LIMIT,
                                          WALLET_MONEY_LIMIT, 0);
        ASSERT_EQ(&outputs, place);
        ASSERT_EQ(outputs.size(), 1u);
        const Selection again =
            SelectOver(*w.wallet, outputs, target, coin_control, branch_and_bound, &scratch);
        EXPECT_EQ(again.refs, std::vector<OutputRef>{second});
        ExpectSame(again,
                   SelectOver(*w.wallet, outputs, target, coin_control, branch_and_bound, nullptr));
    }
}

// Passes made over one vector of groups (or at other params) and handed to
// an attempt over another choose nothing of theirs: the attempt chooses as
// without them.
TEST(BranchAndBoundPasses, AttemptOverOtherGroupsOrParamsIgnoresThem) {
    using selectiontest::Canonical;
    using selectiontest::GroupOf;
    const SelectionParams params = selectiontest::BenchmarkParams(true);
    SelectionParams dearer = params;
    dearer.effective_rate = FeeRate(50000);
    const std::vector<SelectionGroup> made_over = {GroupOf(Canonical(5 * COIN, 1, 68)),
                                                   GroupOf(Canonical(3 * COIN, 2, 68))};
    const std::vector<SelectionGroup> asked = {GroupOf(Canonical(2 * COIN, 3, 68)),
                                               GroupOf(Canonical(COIN, 4, 68))};
    const EligibilityFilter filter{1, 6, 0, 0};
    struct Case {
        const char* name;
        const std::vector<SelectionGroup>* groups;
        const SelectionParams* passes_params;
        const SelectionParams* asked_params;
    };
    const std::vector<Case> cases = {
        {"other groups", &asked, &params, &params},
        {"a copy of the same groups", nullptr, &params, &params},
        {"other params", &made_over, &params, &dearer},
    };
    const std::vector<SelectionGroup> copy = made_over;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SelectionGroup>& groups = c.groups ? *c.groups : copy;
        BranchAndBoundPasses passes(made_over, *c.passes_params);
        // Each a coin's value less its fee and the non-input fee, at either
        // rate: an exact answer for branch-and-bound where one exists.
        for (const CAmount target :
             {COIN - 1100, 2 * COIN - 1100, 3 * COIN - 1100, 5 * COIN - 1100, COIN - 5500,
              2 * COIN - 5500, 3 * COIN - 5500, 5 * COIN - 5500}) {
            SCOPED_TRACE(target);
            SelectionCoinSet with, without;
            CAmount with_value = 0, without_value = 0;
            bool bnb_with = false, bnb_without = false;
            const bool found_with = SelectCoinsWithFilter(target, filter, groups, with, with_value,
                                                          *c.asked_params, bnb_with, &passes);
            const bool found_without = SelectCoinsWithFilter(
                target, filter, groups, without, without_value, *c.asked_params, bnb_without);
            EXPECT_EQ(found_with, found_without);
            EXPECT_EQ(selectiontest::ValuesOf(with), selectiontest::ValuesOf(without));
            EXPECT_EQ(with_value, without_value);
            std::vector<CAmount> fees_with, fees_without;
            for (const SelectionCoin& coin : with) fees_with.push_back(coin.fee);
            for (const SelectionCoin& coin : without) fees_without.push_back(coin.fee);
            EXPECT_EQ(fees_with, fees_without);
        }
    }
}

}  // namespace
