// Pieces of a transaction build: the recipients' running sum, the fee share
// of recipients that pay the fee, the refusal type, the anti-fee-sniping
// lock time and the change output type.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "wallet/memory_db.h"
#include "wallet/tip_chain.h"

namespace {

// A total of exactly this much still fits, and one unit more has to be refused.
constexpr CAmount MAX_AMOUNT = std::numeric_limits<CAmount>::max();

// Adds the amounts from left to right into one running sum. The fold over && stops at the first
// amount AddRecipientAmount refuses, so later ones are not tried. The amounts are template
// arguments because SumIsConstant needs them as constants.
template <CAmount... amounts>
constexpr bool RecipientsSum() {
    CAmount sum = 0;
    return (AddRecipientAmount(sum, amounts) && ...);
}

// Whether the running sum of `amounts` can be evaluated at compile time: a
// signed addition that overflows has no value there, so an unchecked sum
// of too large amounts is not a constant, whatever a wrapping machine would
// give at run time.
template <CAmount... amounts>
constexpr bool SumIsConstant = requires {
    typename std::integral_constant<bool, RecipientsSum<amounts...>()>;
};

// Checks two things apart: that the sum can be worked out at compile time, so no signed overflow
// happened on the way, and that the answer is the expected one. A refusal is a normal answer and
// still counts as constant.
template <CAmount... amounts>
void ExpectSum(bool fits) {
    // A fold over + has no value for an empty pack, so at least one amount must be given.
    SCOPED_TRACE(((std::to_string(amounts) + " ") + ...));
    EXPECT_TRUE(SumIsConstant<amounts...>) << "the sum overflowed";
    EXPECT_EQ(RecipientsSum<amounts...>(), fits);
}

}  // namespace

TEST(TxAssembler, RecipientSumIsCheckedAddition) {
    ExpectSum<MAX_AMOUNT, 1>(false);
    ExpectSum<1, MAX_AMOUNT>(false);
    // A wrapping sum would end at 0 here and look harmless, so the refusal must come while adding,
    // at the second amount, and not from a look at the total.
    ExpectSum<MAX_AMOUNT, MAX_AMOUNT, 2>(false);
    // MAX_AMOUNT is odd, so half of it rounded down plus one, taken twice, is MAX_AMOUNT + 1: the
    // smallest total that does not fit, from two equal amounts.
    ExpectSum<MAX_AMOUNT / 2 + 1, MAX_AMOUNT / 2 + 1>(false);
    ExpectSum<MAX_AMOUNT - 1, 1>(true);
    ExpectSum<0, MAX_AMOUNT, 0>(true);
    // The total would be 4, well in range. It is the negative amount itself that is refused.
    ExpectSum<5, -1>(false);
    // A refused amount leaves the sum as it was.
    CAmount sum = 7;
    EXPECT_FALSE(AddRecipientAmount(sum, MAX_AMOUNT));
    EXPECT_FALSE(AddRecipientAmount(sum, -1));
    EXPECT_EQ(sum, 7);
}

TEST(TxAssembler, SubtractedFeeShares) {
    struct Case {
        CAmount fee;
        uint32_t payers;
        CAmount first, others;
    };
    // The fee is divided in whole units and the first payer takes the remainder. 1001 over 2 is
    // 500 each with 1 left, so the first pays 501. 5 over 7 is 0 each with 5 left, so the first
    // pays it all.
    const std::vector<Case> cases = {
        {1001, 2, 501, 500}, {1000, 3, 334, 333}, {1000, 1, 1000, 1000}, {5, 7, 5, 0}, {0, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fee) + " over " + std::to_string(c.payers));
        EXPECT_EQ(SubtractedFeeShare(c.fee, c.payers, true), c.first);
        EXPECT_EQ(SubtractedFeeShare(c.fee, c.payers, false), c.others);
        // No unit of the fee may be lost or charged twice: for 1000 over 3 this is 334 + 2 * 333 =
        // 1000. With one payer the others' share is multiplied by 0.
        EXPECT_EQ(c.first + (c.payers - 1) * c.others, c.fee);
    }
    // No payers would mean a division by zero, so the function reports a failed check instead. The
    // text is searched for the condition, which shows that this check and no other one fired.
    EXPECT_NE(testlib::WhatOf<NonFatalCheckError>([] {
                  SubtractedFeeShare(1, 0, true);
              }).find("payers != 0"),
              std::string::npos);
}

TEST(TxAssembler, CreateTxErrorCarriesBothTexts) {
    const CreateTxError error(bilingual_str{"Insufficient funds", "Fonds insuffisants"});
    // what() gives the untranslated text, while the translation stays reachable through Text().
    EXPECT_EQ(std::string(error.what()), "Insufficient funds");
    EXPECT_EQ(error.Text().m_translated, "Fonds insuffisants");
}

namespace {

constexpr int64_t NOW = 1700000000;

// A wallet on a one-block chain, with the clock stopped at that block's time. The chain is
// declared before the wallet, which holds a pointer to it, so it is built first and destroyed
// last.
class AssemblerSteps : public testing::Test {
protected:
    wallettest::TipChain chain;
    CWallet wallet{&chain, "assembler", std::make_unique<wallettest::MemoryDatabase>()};

    void SetUp() override {
        SetMockTimeSeconds(NOW);
        chain.block_time = NOW;
        LOCK(wallet.cs_wallet);
        // It must be the block the chain knows: findBlock() returns false for any other hash, and
        // the lock time code then fails its check.
        wallet.m_last_block_processed = chain.known;
        wallet.m_last_block_processed_height = 1000;
    }
    // The mocked time is not part of the fixture, so it has to be reset for tests that run later.
    void TearDown() override { SetMockTimeSeconds(0); }
};

TxRecipient PayScript(const CScript& script) {
    return TxRecipient{ScriptOrStealth(script), 1000, false};
}

}  // namespace

TEST_F(AssemblerSteps, LockTimeOnlyOnACurrentTip) {
    struct Case {
        std::string name;
        bool ibd;
        int64_t age;
        bool current;
    };
    // The limit is 8 * 3600 = 28800 seconds and is inclusive: a tip of that age is current, one
    // second more is not. During initial download even a tip of age 0 does not count.
    const std::vector<Case> cases = {
        {"fresh_tip", false, 0, true},
        {"exactly_eight_hours", false, 28800, true},
        {"a_second_older", false, 28801, false},
        {"initial_download", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.ibd = c.ibd;
        // The block is made older while the clock stands still, so the age is exact.
        chain.block_time = NOW - c.age;
        EXPECT_EQ(IsCurrentForAntiFeeSniping(chain, chain.known), c.current);
        // A current tip gives a random lock time, which LockTimeNearTheTipHeight covers. Otherwise
        // it is 0 in all draws.
        if (!c.current) {
            EXPECT_EQ(WITH_LOCK(wallet.cs_wallet, AntiFeeSnipingLockTime(wallet)), 0u);
        }
    }
    // The last case left initial download on. With it off, the unknown hash is all the call can
    // object to.
    chain.ibd = false;
    const std::string fault =
        testlib::WhatOf<NonFatalCheckError>([&] { IsCurrentForAntiFeeSniping(chain, uint256()); });
    EXPECT_NE(fault.find("IsCurrentForAntiFeeSniping"), std::string::npos) << fault;
    EXPECT_NE(fault.find("chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time))"),
              std::string::npos)
        << fault;
}

TEST_F(AssemblerSteps, LockTimeNearTheTipHeight) {
    // Nine in ten at the height itself, the rest up to 99 below it.
    constexpr int DRAWS = 3000;
    int at_height = 0;
    uint32_t lowest = 1000;
    for (int i = 0; i < DRAWS; ++i) {
        const uint32_t locktime = WITH_LOCK(wallet.cs_wallet, AntiFeeSnipingLockTime(wallet));
        ASSERT_LE(locktime, 1000u);
        ASSERT_GE(locktime, 901u);
        at_height += locktime == 1000;
        lowest = std::min(lowest, locktime);
    }
    // 3000 draws at nine in ten give about 2700. The bounds leave 150 on either side, some nine
    // standard deviations, so chance alone practically never fails this.
    EXPECT_GT(at_height, 2550);
    EXPECT_LT(at_height, 2850);
    EXPECT_LT(lowest, 1000u);

    // Near the genesis block it stops at 0.
    WITH_LOCK(wallet.cs_wallet, wallet.m_last_block_processed_height = 5);
    bool saw_zero = false;
    for (int i = 0; i < DRAWS; ++i) {
        const uint32_t locktime = WITH_LOCK(wallet.cs_wallet, AntiFeeSnipingLockTime(wallet));
        // Going back up to 99 from height 5 would pass below 0, and an unsigned value would wrap
        // to a huge number and break this bound.
        ASSERT_LE(locktime, 5u);
        saw_zero |= locktime == 0;
    }
    EXPECT_TRUE(saw_zero);
}

TEST_F(AssemblerSteps, ChangeOutputType) {
    const std::vector<unsigned char> hash(20, 1);
    // A version 0 witness program with a 20-byte hash, against the older pay-to-public-key-hash
    // form below. The two differ in whether they count as a witness recipient.
    CScript witness;
    witness.AppendOpcode(OP_0).PushBytes(hash);
    CScript legacy;
    legacy.AppendOpcode(OP_DUP).AppendOpcode(OP_HASH160).PushBytes(hash);
    legacy.AppendOpcode(OP_EQUALVERIFY).AppendOpcode(OP_CHECKSIG);
    struct Case {
        std::string name;
        std::optional<OutputType> cc_type;
        std::optional<OutputType> wallet_change_type;
        OutputType address_type;
        std::vector<TxRecipient> recipients;
        OutputType change_type;
    };
    // The cases follow the order of choice: coin control, then the wallet's change type, then a
    // legacy address type, then BECH32 if a recipient is a witness script, and last the address
    // type. Where the choice lands on MWEB, BECH32 takes its place.
    const std::vector<Case> cases = {
        {"coin_control_first",
         OutputType::LEGACY,
         OutputType::P2SH_SEGWIT,
         OutputType::BECH32,
         {PayScript(witness)},
         OutputType::LEGACY},
        {"wallet_change_type",
         {},
         OutputType::P2SH_SEGWIT,
         OutputType::BECH32,
         {PayScript(witness)},
         OutputType::P2SH_SEGWIT},
        {"legacy_default_stays_legacy",
         {},
         {},
         OutputType::LEGACY,
         {PayScript(witness)},
         OutputType::LEGACY},
        {"witness_recipient_gives_bech32",
         {},
         {},
         OutputType::P2SH_SEGWIT,
         {PayScript(legacy), PayScript(witness)},
         OutputType::BECH32},
        {"no_witness_recipient",
         {},
         {},
         OutputType::P2SH_SEGWIT,
         {PayScript(legacy)},
         OutputType::P2SH_SEGWIT},
        {"stealth_recipient_not_looked_at",
         {},
         {},
         OutputType::P2SH_SEGWIT,
         {TxRecipient{ScriptOrStealth(StealthAddress()), 1000, false}},
         OutputType::P2SH_SEGWIT},
        // Canonical change cannot go to a stealth address.
        {"mweb_changetype",
         {},
         OutputType::MWEB,
         OutputType::BECH32,
         {PayScript(legacy)},
         OutputType::BECH32},
        {"mweb_addresstype_without_witness_recipient",
         {},
         {},
         OutputType::MWEB,
         {PayScript(legacy)},
         OutputType::BECH32},
        {"mweb_coin_control_type",
         OutputType::MWEB,
         {},
         OutputType::LEGACY,
         {PayScript(legacy)},
         OutputType::BECH32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoinControlSettings cc;
        // All three settings are written in each round, so no case inherits one from the case
        // before.
        cc.change_type = c.cc_type;
        wallet.m_change_address_type = c.wallet_change_type;
        wallet.m_receive_address_type = c.address_type;
        EXPECT_EQ(ChangeOutputType(wallet, cc, c.recipients), c.change_type);
    }
}
