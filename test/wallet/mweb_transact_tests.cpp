// The MWEB part of a wallet transaction, its pure pieces: the kind of MWEB
// part, where the change goes, the MWEB weight and peg-out size with their
// fees, the peg-in output, the peg-in amount and the MWEB change.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mweb/mweb_transact.h>
#include <util/check.h>

#include <string>
#include <vector>

#include "wallet/coinselection_test_util.h"

using selectiontest::Canonical;
using selectiontest::Mweb;

namespace {

// One default-constructed address serves as recipient and as change destination throughout, so the
// expected results turn on a stealth address being held, not on which one it is.
const StealthAddress STEALTH;

TxRecipient ToStealth(CAmount amount, bool subtract_fee = false) {
    return TxRecipient{ScriptOrStealth(STEALTH), amount, subtract_fee};
}
// Builds a script of exactly `script_bytes` equal bytes. The length is what the weight and size
// table varies, so it must reach the script unchanged.
TxRecipient ToScript(size_t script_bytes, CAmount amount = 50000, bool subtract_fee = false) {
    return TxRecipient{
        ScriptOrStealth(CScript::FromBytes(std::vector<unsigned char>(script_bytes, 0x51))), amount,
        subtract_fee};
}

const SelectionCoinSet NONE;
const SelectionCoinSet CANONICAL{Canonical(70000, 1)};
// These amounts feed the sums in the MwebChange test: 60000 + 40000 gives the 100000 its rows
// start from, and in MIXED only the 60000 counts as MWEB. Changing one shifts the expected change
// there.
const SelectionCoinSet MWEB_COINS{Mweb(60000, 2), Mweb(40000, 3)};
const SelectionCoinSet MIXED{Mweb(60000, 2), Canonical(70000, 1)};

}  // namespace

// The first recipient picks the side and the coins decide whether it is crossed. To a stealth
// address, one canonical coin is enough for PegIn; to a script, one MWEB coin is enough for
// PegOut. With no coins selected the type stays on the recipient's own side.
TEST(MwebTransact, TypeFromFirstRecipientAndCoins) {
    struct Case {
        std::string name;
        std::vector<TxRecipient> recipients;
        const SelectionCoinSet* selected;
        MwebTxType type;
        // Not a function of the type alone: PegOut needs the output when a canonical coin is among
        // the selected (script_mixed) and does without it when all are MWEB (script_mweb).
        bool needs_pegin_output;
    };
    const std::vector<Case> cases = {
        {"stealth_no_coins", {ToStealth(1000)}, &NONE, MwebTxType::MwebToMweb, false},
        {"stealth_mweb_coins", {ToStealth(1000)}, &MWEB_COINS, MwebTxType::MwebToMweb, false},
        {"stealth_one_canonical_among_mweb", {ToStealth(1000)}, &MIXED, MwebTxType::PegIn, true},
        {"stealth_canonical", {ToStealth(1000)}, &CANONICAL, MwebTxType::PegIn, true},
        {"script_canonical", {ToScript(22)}, &CANONICAL, MwebTxType::Canonical, false},
        {"script_no_coins", {ToScript(22)}, &NONE, MwebTxType::Canonical, false},
        {"script_mweb", {ToScript(22)}, &MWEB_COINS, MwebTxType::PegOut, false},
        {"script_mixed", {ToScript(22)}, &MIXED, MwebTxType::PegOut, true},
        {"second_recipient_ignored",
         {ToScript(22), ToStealth(1000)},
         &NONE,
         MwebTxType::Canonical,
         false},
        {"second_script_ignored",
         {ToStealth(1000), ToScript(22)},
         &MWEB_COINS,
         MwebTxType::MwebToMweb,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MwebTxTypeFor(c.recipients, *c.selected), c.type);
        EXPECT_EQ(NeedsPegInOutput(c.type, *c.selected), c.needs_pegin_output);
    }
    // With no recipients there is no first one to go by, so the call must throw; the failed
    // condition is looked for inside the error's text, which may hold more than that.
    EXPECT_NE(testlib::WhatOf<NonFatalCheckError>([] {
                  MwebTxTypeFor({}, NONE);
              }).find("!recipients.empty()"),
              std::string::npos);
}

TEST(MwebTransact, ChangeGoesToMweb) {
    CoinControlSettings none, stealth, script;
    stealth.change_dest = STEALTH;
    script.change_dest = WitnessV0KeyHash();
    struct Case {
        MwebTxType type;
        // Points at one of the three settings above, so they have to be declared before the table
        // and outlive it.
        const CoinControlSettings* coin_control;
        bool on_mweb;
    };
    // The destination set by the user matters only for PegIn in these rows, where a script keeps
    // the change canonical. MwebToMweb and PegOut send it to MWEB even against a script
    // destination, and Canonical never does, even with a stealth one.
    const std::vector<Case> cases = {
        {MwebTxType::Canonical, &none, false}, {MwebTxType::Canonical, &stealth, false},
        {MwebTxType::MwebToMweb, &none, true}, {MwebTxType::MwebToMweb, &script, true},
        {MwebTxType::PegOut, &none, true},     {MwebTxType::PegOut, &script, true},
        {MwebTxType::PegIn, &none, true},      {MwebTxType::PegIn, &stealth, true},
        {MwebTxType::PegIn, &script, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(ChangeGoesToMweb(c.type, *c.coin_control), c.on_mweb);
    }
}

TEST(MwebTransact, WeightSizeAndFeeKnownAnswers) {
    struct Case {
        std::string name;
        MwebTxType type;
        // Given by hand rather than taken from ChangeGoesToMweb, so both outcomes of a peg-in can
        // be weighed: change on MWEB adds 18, from 21 to 39.
        bool change_on_mweb;
        std::vector<TxRecipient> recipients;
        // For a peg-out with MWEB change this is 21 plus one for each started 42 bytes of script:
        // 42 bytes give 22, 43 give 23, an empty script stays at 21, and 65535 bytes start 1561
        // such pieces.
        uint64_t weight;
        // Bytes of the peg-out as a serialized output: 8 for the amount, the script's length
        // prefix, then the script. The prefix grows from 1 to 3 bytes at 253 and to 5 at 65536,
        // hence 8 + 1 + 252 = 261 but 8 + 3 + 253 = 264. It is 0 for the other types.
        int64_t pegout_size;
    };
    const std::vector<Case> cases = {
        {"canonical", MwebTxType::Canonical, false, {ToScript(22)}, 0, 0},
        {"pegin_with_mweb_change", MwebTxType::PegIn, true, {ToStealth(1000)}, 39, 0},
        {"pegin_canonical_change", MwebTxType::PegIn, false, {ToStealth(1000)}, 21, 0},
        {"mweb_to_mweb", MwebTxType::MwebToMweb, true, {ToStealth(1000)}, 39, 0},
        {"pegout_22", MwebTxType::PegOut, true, {ToScript(22)}, 22, 31},
        {"pegout_42", MwebTxType::PegOut, true, {ToScript(42)}, 22, 51},
        {"pegout_43", MwebTxType::PegOut, true, {ToScript(43)}, 23, 52},
        {"pegout_empty_script", MwebTxType::PegOut, true, {ToScript(0)}, 21, 9},
        {"pegout_252", MwebTxType::PegOut, true, {ToScript(252)}, 27, 261},
        {"pegout_253", MwebTxType::PegOut, true, {ToScript(253)}, 28, 264},
        {"pegout_65535", MwebTxType::PegOut, true, {ToScript(65535)}, 21 + 1561, 65546},
        {"pegout_65536", MwebTxType::PegOut, true, {ToScript(65536)}, 21 + 1561, 65549},
        // Only the first recipient counts.
        {"pegout_second_ignored", MwebTxType::PegOut, true, {ToScript(22), ToScript(400)}, 22, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MwebWeightFor(c.type, c.change_on_mweb, c.recipients), c.weight);
        EXPECT_EQ(PegOutSizeFor(c.type, c.recipients), c.pegout_size);
        // The kernel pays 100 per weight unit and the rate over the
        // peg-out's bytes.
        EXPECT_EQ(MwebFeeFor(FeeRate(10000), c.type, c.change_on_mweb, c.recipients),
                  static_cast<CAmount>(100 * c.weight) +
                      (c.pegout_size == 0 ? 0 : FeeRate(10000).FeeForSize(c.pegout_size)));
    }
    // No canonical bytes: the same fee at every rate.
    for (CAmount rate : {0, 1000, 10000, 123456}) {
        SCOPED_TRACE(rate);
        // 3900 is weight 39 at 100 each; rate 0 shows that this part is owed even when the fee
        // rate asks nothing.
        EXPECT_EQ(MwebFeeFor(FeeRate(rate), MwebTxType::MwebToMweb, true, {ToStealth(1000)}), 3900);
    }
    // From MWEB coins to a 22-byte script: 2200 for weight 22, 310 for 31 bytes.
    const std::vector<TxRecipient> pegout = {ToScript(22)};
    // Here the type and the side of the change come from the functions themselves, as opposed to
    // the table's fixed values, so the three have to agree: PegOut, with change on MWEB.
    const MwebTxType type = MwebTxTypeFor(pegout, MWEB_COINS);
    EXPECT_EQ(
        MwebFeeFor(FeeRate(10000), type, ChangeGoesToMweb(type, CoinControlSettings()), pegout),
        2510);
}

// The amount is the canonical input less the canonical share of the fee and the canonical change.
// The first call leaves 1001 - 500 = 501 of fee to the canonical side, so 100000 - 501 - 20000 =
// 79499.
TEST(MwebTransact, PegInAmount) {
    // 100000 in, fee 1001 of which the kernel carries 500, 20000 change.
    EXPECT_EQ(PegInAmountFor(100000, 1001, 500, 20000), std::optional<CAmount>(79499));
    // Change of 99499 uses up all that is left after the 501. The result is an amount of zero,
    // which callers must tell apart from no amount at all.
    EXPECT_EQ(PegInAmountFor(100000, 1001, 500, 99499), std::optional<CAmount>(0));
    // No canonical input means no peg-in. This answer has to come before the fee check, since the
    // 501 of canonical fee would exceed an input of 0.
    EXPECT_EQ(PegInAmountFor(0, 1001, 500, 0), std::nullopt);
    // With nothing carried by the kernel the whole 1001 falls on an input of 500, which is an
    // internal check failure and not an error worded for the user.
    EXPECT_NE(testlib::WhatOf<NonFatalCheckError>([&] {
                  PegInAmountFor(500, 1001, 0, 0);
              }).find("tarnv_fee <= tarnv_input_amount"),
              std::string::npos);
    // One drimlet of change too many: a refusal with a user text.
    EXPECT_EQ(testlib::WhatOf<CreateTxError>([&] { PegInAmountFor(100000, 1001, 500, 99500); }),
              "Peg-in amount calculation failed");
}

// Change is the MWEB coins plus the peg-in, less what the recipients get, the MWEB fee and the
// canonical change. For the pegin row that is 60000 + 20000 - 50000 - 2100 = 27900; for the
// peg-out row, 100000 - 80000 - 2510 - 7000 = 10490.
TEST(MwebTransact, MwebChange) {
    struct Case {
        std::string name;
        std::vector<TxRecipient> recipients;
        // The whole transaction's fee, which counts only when a recipient pays it: the pegin row
        // gives 5000 here, yet just its `mweb_fee` of 2100 lowers the change.
        CAmount fee;
        const SelectionCoinSet* selected;
        std::optional<CAmount> pegin;
        CAmount mweb_fee;
        CAmount canonical_change;
        CAmount change;     // when no error
        std::string error;  // CreateTxError text
    };
    const std::vector<Case> cases = {
        // 100000 of MWEB coins, 90000 paid, 3900 to the kernel.
        {"mweb_to_mweb", {ToStealth(90000)}, 3900, &MWEB_COINS, std::nullopt, 3900, 0, 6100, ""},
        {"exactly_zero_change",
         {ToStealth(96100)},
         3900,
         &MWEB_COINS,
         std::nullopt,
         3900,
         0,
         0,
         ""},
        // The fee-paying recipient loses the whole fee.
        {"recipient_pays_fee",
         {ToStealth(100000, true)},
         3900,
         &MWEB_COINS,
         std::nullopt,
         3900,
         0,
         0,
         ""},
        // Canonical coins only count through the peg-in.
        {"pegin", {ToStealth(50000)}, 5000, &MIXED, 20000, 2100, 0, 27900, ""},
        {"pegout_with_canonical_change",
         {ToScript(22, 80000)},
         2510,
         &MWEB_COINS,
         std::nullopt,
         2510,
         7000,
         10490,
         ""},
        {"short_by_one",
         {ToStealth(96101)},
         3900,
         &MWEB_COINS,
         std::nullopt,
         3900,
         0,
         0,
         "MWEB change calculation failed"},
        {"fee_above_amount",
         {ToStealth(3899, true)},
         3900,
         &MWEB_COINS,
         std::nullopt,
         3900,
         0,
         0,
         "The transaction amount is too small to pay the fee"},
        {"sum_beyond_money_range",
         {ToStealth(MAX_MONEY), ToStealth(1)},
         0,
         &MWEB_COINS,
         std::nullopt,
         0,
         0,
         0,
         "Transaction amounts must not be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects a negative change, so a call that returned without an error but left this
        // untouched would fail the comparison below.
        CAmount change = -1;
        EXPECT_EQ(testlib::WhatOf<CreateTxError>([&] {
                      change = MwebChangeAmount(c.recipients, c.fee, *c.selected, c.pegin,
                                                c.mweb_fee, c.canonical_change);
                  }),
                  c.error);
        // A throw skips the assignment, so the `change` of an error row is a mere filler and is
        // not compared.
        if (c.error.empty()) {
            EXPECT_EQ(change, c.change);
        }
    }
}
