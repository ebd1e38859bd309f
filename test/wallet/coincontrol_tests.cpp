// Coin-control settings: every field back to its default on Reset, the
// partial-spend default read from the options each time.
#include <gtest/gtest.h>
#include <util/system.h>
#include <wallet/coincontrol.h>

// Moves settings away from their defaults, calls Reset on the same object and compares each
// changed field with a literal default. The second test forces a process-wide option around
// construction and Reset, so the two tests share state through gArgs.
TEST(CoinControlSettings, ResetRestoresDefaults) {
    CoinControlSettings settings;
    settings.change_dest = WitnessV0KeyHash();
    settings.change_type = OutputType::LEGACY;
    // This default is true, so false is the value that shows whether Reset touched the field.
    settings.add_inputs = false;
    settings.allow_other_inputs = true;
    settings.allow_watch_only = true;
    settings.override_fee_rate = true;
    settings.fee_rate = FeeRate(5000);
    settings.confirm_target = 3;
    settings.signal_rbf = true;
    settings.avoid_partial_spends = true;
    settings.avoid_address_reuse = true;
    settings.fee_mode = FeeMode::Conservative;
    settings.min_depth = 2;
    settings.max_depth = 10;
    settings.exclude_mweb = true;
    settings.exclude_canonical = true;
    settings.Select(COutPoint(uint256::FromBytes(std::vector<unsigned char>(32, 1)), 1));
    // The outpoint is built afresh, so the lookup must match by value; it also proves that the
    // later HasSelected check starts from a non-empty selection.
    EXPECT_TRUE(
        settings.IsSelected(COutPoint(uint256::FromBytes(std::vector<unsigned char>(32, 1)), 1)));

    settings.Reset();
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(settings.change_dest));
    EXPECT_FALSE(settings.change_type);
    EXPECT_TRUE(settings.add_inputs);
    EXPECT_FALSE(settings.allow_other_inputs);
    EXPECT_FALSE(settings.allow_watch_only);
    EXPECT_FALSE(settings.override_fee_rate);
    EXPECT_FALSE(settings.fee_rate);
    EXPECT_FALSE(settings.confirm_target);
    EXPECT_FALSE(settings.signal_rbf);
    // Holds only while -avoidpartialspends is off in gArgs.
    EXPECT_FALSE(settings.avoid_partial_spends);
    EXPECT_FALSE(settings.avoid_address_reuse);
    EXPECT_EQ(settings.fee_mode, FeeMode::Unset);
    EXPECT_EQ(settings.min_depth, 0);
    EXPECT_EQ(settings.max_depth, 9999999);
    EXPECT_FALSE(settings.exclude_mweb);
    EXPECT_FALSE(settings.exclude_canonical);
    EXPECT_FALSE(settings.HasSelected());
}

TEST(CoinControlSettings, AvoidPartialSpendsFollowsTheOption) {
    // Must come before the construction below, which reads the option.
    gArgs.ForceOption("-avoidpartialspends", "1");
    CoinControlSettings settings;
    EXPECT_TRUE(settings.avoid_partial_spends);
    // The object still holds true here, so the false after Reset can only come from reading the
    // option again. Clearing it also keeps the forced value from reaching later tests in the same
    // process.
    gArgs.ClearForcedOption("-avoidpartialspends");
    settings.Reset();
    EXPECT_FALSE(settings.avoid_partial_spends);
}
