// The wallet's extension-block transaction builder: balanced requests give
// transactions that pass the consensus and relay checks, with the kernel
// carrying exactly the fee, peg-in and peg-outs asked for and a wallet coin
// per created output; one drimlet off on either side is refused.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <logging.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/wallet/TxBuilder.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mw/mw_tx_builder.h"

namespace {

// Built once on first use and then shared, so the returned reference stays valid and repeated
// calls yield the same keys.
const mwtest::Wallet& Alice() {
    static const mwtest::Wallet wallet = mwtest::Wallet::FromSeed(0x40);
    return wallet;
}
// Uses another seed than Alice, so the recipients' outputs open with keys that are not the
// sender's.
const mwtest::Wallet& Bob() {
    static const mwtest::Wallet wallet = mwtest::Wallet::FromSeed(0x50);
    return wallet;
}

// Alice's record of a coin paid to her: what her wallet learns on rewinding.
mw::Coin AliceCoin(uint64_t amount, uint8_t seed) {
    // The seed becomes the sender's secret key, so coins that must be distinct need different
    // seeds.
    const Output output =
        CreateStealthOutput(nullptr, mwtest::Secret(seed), Alice().address, amount);
    // Spend key and blinding factor are recovered from the output with Alice's own keys, as they
    // depend on the output and cannot be filled in by hand.
    const mwtest::Opened opened = mwtest::Open(Alice(), output);
    mw::Coin coin;
    coin.address_index = 3;
    coin.spend_key = opened.spend_key;
    coin.blind = opened.blind;
    coin.amount = amount;
    coin.output_id = output.GetOutputID();
    return coin;
}

std::vector<mw::Coin> AliceCoins(const std::vector<uint64_t>& amounts) {
    std::vector<mw::Coin> coins;
    for (size_t i = 0; i < amounts.size(); ++i) {
        // Counting up from 0x90 gives the coins of one request separate sender keys even when
        // their amounts are equal.
        coins.push_back(AliceCoin(amounts[i], static_cast<uint8_t>(0x90 + i)));
    }
    return coins;
}

std::vector<MwebRecipient> ToBob(const std::vector<int64_t>& amounts) {
    std::vector<MwebRecipient> recipients;
    // Amounts stay signed here, so a test can hand a negative one through to the builder.
    for (int64_t amount : amounts) recipients.push_back(MwebRecipient{amount, Bob().address});
    return recipients;
}

const std::vector<uint8_t> PEGOUT_SCRIPT(22, 0xab);

// A request balances when inputs plus peg-in equal recipients plus peg-outs plus fee. For the last
// entry below that is 20000 + 5000 = 15000 + 0 + 9000 + 1000.
struct Request {
    std::string name;
    std::vector<uint64_t> inputs;
    std::vector<int64_t> recipients;
    std::vector<int64_t> pegouts;
    std::optional<int64_t> pegin;
    int64_t fee;
};

// Shared by several tests. The first entry is also used by index and must keep at least one input
// and one recipient. The entry with a zero fee exercises the special branch in the one-off test,
// and the recipient of 0 checks that an empty amount still gets its output and coin.
const std::vector<Request>& BalancedRequests() {
    static const std::vector<Request> requests = {
        {"mweb_to_mweb", {100000}, {99000}, {}, std::nullopt, 1000},
        {"pegin_without_inputs", {}, {49000}, {}, 50000, 1000},
        {"pegout_without_recipients", {31000}, {}, {30000}, std::nullopt, 1000},
        {"two_inputs_change_last_zero_fee", {60000, 40000}, {70000, 30000}, {}, std::nullopt, 0},
        {"pegin_with_inputs_and_pegout", {20000}, {15000, 0}, {9000}, 5000, 1000},
    };
    return requests;
}

std::vector<PegOutCoin> PegOuts(const std::vector<int64_t>& amounts) {
    std::vector<PegOutCoin> pegouts;
    for (int64_t amount : amounts) pegouts.emplace_back(amount, PEGOUT_SCRIPT);
    return pegouts;
}

// On success coins_out is replaced with one record per recipient; when the amounts do not balance
// it is left as it was.
mw::Transaction::CPtr Build(const Request& r, std::vector<mw::Coin>& coins_out) {
    return TxBuilder::BuildTx(AliceCoins(r.inputs), ToBob(r.recipients), PegOuts(r.pegouts),
                              r.pegin, r.fee, coins_out);
}

// Lines the library logs while alive; the node's "selectcoins" category as
// asked. Both are put back afterwards.
class LogCapture {
public:
    explicit LogCapture(bool selectcoins) {
        // Read before the category is switched, since the destructor restores this state.
        was_enabled_ = GetDebugLogger().IsCategoryEnabled(LogCategory::SELECTCOINS);
        if (selectcoins) {
            GetDebugLogger().EnableCategory(LogCategory::SELECTCOINS);
        } else {
            GetDebugLogger().DisableCategory(LogCategory::SELECTCOINS);
        }
        // The sink holds a pointer to this object, so an instance must stay where it was
        // constructed; a copy would not receive the lines.
        MwebLog::SetSink([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() {
        // Removed first, while the vector it writes to still exists; members are destroyed only
        // after this body has run.
        MwebLog::SetSink({});
        if (was_enabled_) {
            GetDebugLogger().EnableCategory(LogCategory::SELECTCOINS);
        } else {
            GetDebugLogger().DisableCategory(LogCategory::SELECTCOINS);
        }
    }
    std::vector<std::string> lines;

private:
    bool was_enabled_;
};

}  // namespace

TEST(TxBuilder, BalancedRequestsGiveValidTransactions) {
    for (const Request& r : BalancedRequests()) {
        SCOPED_TRACE(r.name);
        std::vector<mw::Coin> coins{AliceCoin(1, 0x7f)};  // replaced, not appended to
        const mw::Transaction::CPtr tx = Build(r, coins);
        ASSERT_TRUE(tx);
        EXPECT_EQ(mwtest::FailureOf([&] { ValidateMwebTransaction(*tx); }), "");
        EXPECT_TRUE(MwebBodyIsStandard(*tx));

        EXPECT_EQ(tx->GetInputs().size(), r.inputs.size());
        ASSERT_EQ(tx->GetOutputs().size(), r.recipients.size());
        ASSERT_EQ(tx->GetKernels().size(), 1u);
        const Kernel& kernel = tx->GetKernels()[0];
        // The fee is present even when it is 0, so the request with a zero fee expects an optional
        // holding 0, not an empty one.
        EXPECT_EQ(kernel.GetFee(), std::optional<int64_t>(r.fee));
        EXPECT_EQ(kernel.GetPegIn(), r.pegin);
        EXPECT_EQ(kernel.GetPegOuts(), PegOuts(r.pegouts));
        EXPECT_FALSE(kernel.GetLockHeight());
        EXPECT_TRUE(kernel.GetStealthExcess());

        // One coin per recipient, in the recipients' order, each opening for
        // Bob to the amount and blinding factor the record holds.
        ASSERT_EQ(coins.size(), r.recipients.size());
        // The coins follow the recipients, but the transaction's outputs need not be in that
        // order. The output is therefore looked up by ID, not by index.
        for (size_t i = 0; i < coins.size(); ++i) {
            const mw::Coin& coin = coins[i];
            EXPECT_EQ(coin.address_index, mw::AddressIndex::Unknown);
            // The coin belongs to Bob, so the sender's record cannot hold a key to spend it or an
            // index into the sender's addresses. What the sender does know, the sender key and the
            // blinding factor, is kept.
            EXPECT_FALSE(coin.spend_key);
            EXPECT_TRUE(coin.sender_key);
            EXPECT_FALSE(coin.shared_secret);
            EXPECT_EQ(coin.address, std::optional<StealthAddress>(Bob().address));
            EXPECT_EQ(coin.amount, static_cast<uint64_t>(r.recipients[i]));
            const Output* output = nullptr;
            for (const Output& o : tx->GetOutputs()) {
                if (o.GetOutputID() == coin.output_id) output = &o;
            }
            // Stops the test when no output has the coin's ID, before the pointer is used below.
            ASSERT_NE(output, nullptr);
            EXPECT_EQ(output->GetSenderPubKey(), PublicKeyOps::Calculate(*coin.sender_key));
            const mwtest::Opened opened = mwtest::Open(Bob(), *output);
            // Opening with Bob's keys is independent of the builder's record, so agreement shows
            // that he can recover the same amount and blinding factor.
            EXPECT_EQ(opened.value, coin.amount);
            ASSERT_TRUE(coin.blind);
            EXPECT_EQ(opened.blind, *coin.blind);
        }
    }
}

TEST(TxBuilder, OneDrimletOffEitherWayIsRefused) {
    for (const Request& balanced : BalancedRequests()) {
        for (int64_t delta : {-1, 1}) {
            SCOPED_TRACE(balanced.name + (delta < 0 ? " fee-1" : " fee+1"));
            Request r = balanced;
            // Only the fee moves, so one side is off by one: 100000 in against 99000 + 1001 out,
            // or against 99000 + 999.
            r.fee += delta;
            if (r.fee < 0) {  // a drimlet too many on the other side instead
                // A fee of -1 would test a negative amount instead of a mismatch. The surplus
                // moves to a peg-in of 1, so 100001 comes in against 100000 going out, the same
                // direction as a fee one too low.
                r.fee = 0;
                r.pegin = r.pegin.value_or(0) + 1;
            }
            std::vector<mw::Coin> coins{AliceCoin(1, 0x7f)};
            EXPECT_EQ(testlib::WhatOf<InsufficientFundsException>([&] { Build(r, coins); }),
                      "BuildTx: Total amount mismatch");
            // The balance is checked before the caller's vector is written, so the old entry must
            // survive the exception.
            EXPECT_EQ(coins.size(), 1u);  // untouched
        }
    }
    // Overflowing sums do not wrap into a balance.
    std::vector<mw::Coin> coins;
    // The recipients add up to INT64_MAX + 2, beyond the signed range. The sum must still be seen
    // as larger than the peg-in of 1 and end in the ordinary mismatch error.
    EXPECT_EQ(testlib::WhatOf<InsufficientFundsException>([&] {
                  TxBuilder::BuildTx({}, ToBob({INT64_MAX, 2}), {}, 1, 0, coins);
              }),
              "BuildTx: Total amount mismatch");
}

// The request is the same both times, so the differences have to come from keys drawn inside each
// call. It covers both offsets, the input key and the sender key.
TEST(TxBuilder, TwoCallsDrawFreshKeys) {
    const Request& r = BalancedRequests()[0];
    std::vector<mw::Coin> first_coins, second_coins;
    const mw::Transaction::CPtr first = Build(r, first_coins);
    const mw::Transaction::CPtr second = Build(r, second_coins);
    EXPECT_NE(first->GetHash(), second->GetHash());
    EXPECT_NE(first->GetKernelOffset(), second->GetKernelOffset());
    EXPECT_NE(first->GetStealthOffset(), second->GetStealthOffset());
    EXPECT_NE(first->GetInputs()[0].GetInputPubKey(), second->GetInputs()[0].GetInputPubKey());
    EXPECT_NE(*first_coins[0].sender_key, *second_coins[0].sender_key);
}

// A locked wallet's coin has neither spend key nor (before an unlock
// rewind) always a blinding factor: refused with an exception the caller
// can turn into an unlock request, never an abort.
TEST(TxBuilder, CoinsLackingKeysAreRefused) {
    struct Case {
        std::string name;
        bool drop_blind;
        bool drop_spend_key;
        std::string error;
    };
    // With both keys gone the blinding factor is the one reported, so it is checked before the
    // spend key.
    const std::vector<Case> cases = {
        {"no_spend_key", false, true, "MakeInputs: input coin has no spend key"},
        {"no_blind", true, false, "MakeInputs: input coin has no blinding factor"},
        {"neither", true, true, "MakeInputs: input coin has no blinding factor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mw::Coin coin = AliceCoin(100000, 0xa0);
        if (c.drop_blind) coin.blind.reset();
        if (c.drop_spend_key) coin.spend_key.reset();
        EXPECT_FALSE(TxBuilder::CanSpend(coin));
        std::vector<mw::Coin> coins;
        // The amounts balance, 100000 = 99000 + 1000, which leaves the missing key as the only
        // reason to refuse.
        EXPECT_EQ(testlib::WhatOf<std::invalid_argument>([&] {
                      TxBuilder::BuildTx({coin}, ToBob({99000}), {}, std::nullopt, 1000, coins);
                  }),
                  c.error);
    }
    EXPECT_TRUE(TxBuilder::CanSpend(AliceCoin(1, 0xa1)));
}

TEST(TxBuilder, NegativeAmountsAreRefused) {
    std::vector<mw::Coin> coins;
    // Balanced in signed sums, but no commitment can carry -1.
    EXPECT_EQ(
        testlib::WhatOf<std::invalid_argument>([&] {
            // -1 + 1001 equals the input of 1000, so the balance check lets it pass and the
            // refusal has to come from MakeOutputs.
            TxBuilder::BuildTx(AliceCoins({1000}), ToBob({-1, 1001}), {}, std::nullopt, 0, coins);
        }),
        "MakeOutputs: negative amount");
    // Peg-in and fee are both negative and still balance: -1 = 1000 - 1001. Only the exception
    // type is pinned here, not its text.
    EXPECT_NE(testlib::WhatOf<std::invalid_argument>(
                  [&] { TxBuilder::BuildTx({}, ToBob({1000}), {}, -1, -1001, coins); }),
              "");
}

// Zero totals add nothing to the later sums, which is what a request funded by a peg-in alone
// depends on.
TEST(TxBuilder, MakeInputsWithoutCoinsHasZeroTotals) {
    const TxBuilderInputs inputs = TxBuilder::MakeInputs({});
    EXPECT_TRUE(inputs.inputs.empty());
    EXPECT_TRUE(inputs.total_blind.IsZero());
    EXPECT_TRUE(inputs.total_key.IsZero());
}

// The amounts are confidential: the "Creating Tx:" line appears only under
// the "selectcoins" category, and before the balance check refuses.
TEST(TxBuilder, CreatingTxLineOnlyUnderSelectcoins) {
    // The absent peg-in is printed as 0. The fee is one too high, 99000 + 1001 against 100000, so
    // the call is refused and the line can only have been written before that.
    const std::string expected =
        "Creating Tx: Inputs(100000), pegins(0), pegouts(0), recipient_total(99000), fee(1001)";
    for (bool selectcoins : {false, true}) {
        SCOPED_TRACE(selectcoins);
        // Created anew in each round, so the category and the sink are restored before the next
        // one begins.
        LogCapture capture(selectcoins);
        std::vector<mw::Coin> coins;
        EXPECT_EQ(testlib::WhatOf<InsufficientFundsException>([&] {
                      TxBuilder::BuildTx(AliceCoins({100000}), ToBob({99000}), {}, std::nullopt,
                                         1001, coins);
                  }),
                  "BuildTx: Total amount mismatch");
        bool found = false;
        for (const std::string& line : capture.lines) {
            if (line.find("Creating Tx:") == std::string::npos) continue;
            found = true;
            // Only the function name and what follows the closing bracket are compared; the number
            // between them is left open.
            EXPECT_EQ(line.substr(0, 8), "BuildTx(");
            EXPECT_NE(line.find(") - " + expected + "\n"), std::string::npos) << line;
        }
        // Covers both directions: the line must appear with the category on and must be absent
        // with it off.
        EXPECT_EQ(found, selectcoins);
    }
}
