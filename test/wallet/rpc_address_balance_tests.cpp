// The balance commands in process, on loaded wallets over memory databases
// whose records the test adds directly: coins at addresses the wallet spent
// from ("used" under avoid_reuse), watch-only outputs, a wallet without
// private keys, and pending credit; and setlabel over a file that refuses
// the label.
#include <consensus/amount.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <rpc/request.h>
#include <univalue.h>
#include <util/ref.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpc_addresses.h>
#include <wallet/rpc_test_wallet.h>
#include <wallet/wallet.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the balance commands and setlabel in process against loaded wallets and compares the
// amounts, key lists and error codes they give. Each test builds a wallet of its own on one shared
// stub chain, feeds it outputs through Receive (script, amount, height, and optionally the output
// spent) and reads the answer through Call. A height of 0 leaves an output pending; with the
// wallet at height 200, one at height h has 200 - h + 1 confirmations. The label test makes
// database writes fail through refuse_marker instead.
class FinalChain : public testlib::StubChain {
public:
    // True for any transaction, so finality never keeps a coin out of the totals compared here.
    bool IsFinalTransaction(const CTransaction&) override { return true; }
};

// As a function static the chain is built on the first call and lives until the program ends, so
// it outlasts the wallets, which are locals of the tests.
FinalChain& Chain() {
    static FinalChain chain;
    return chain;
}

using rpcwallettest::ErrorCode;
using rpcwallettest::Uint;

// A loaded legacy wallet (HD keys) named `name` with `flags`, at height 200.
class LoadedWallet : public rpcwallettest::RpcTestWallet {
public:
    LoadedWallet(const std::string& name, uint64_t flags) : RpcTestWallet(Chain(), name, flags) {}
};

// No key of the wallet stands behind a bare OP_TRUE, so an amount paid here leaves its balances.
CScript ForeignScript() { return CScript() << OP_TRUE; }

TEST(WalletBalanceCommands, UsedCoinsCountApartUnderAvoidReuse) {
    LoadedWallet w("reuse", WALLET_FLAG_AVOID_REUSE);
    const CTxDestination dest = w.NewDestination();
    const CScript script = DestinationToOutputScript(dest);
    // The hash is kept because the next transaction spends output 0 of this one.
    const uint256 first = w.Receive(script, COIN, 10);
    // The wallet spends from the address: it is used from now on.
    w.Receive(ForeignScript(), COIN - 1000, 11, COutPoint(first, 0));
    // Paid to the same script after the spend: this is the coin that has to count as used.
    w.Receive(script, 2 * COIN, 12);
    w.Receive(DestinationToOutputScript(w.NewDestination()), 5 * COIN, 13);

    // Of the three coins received, the first is spent. That leaves 2 at the used address and 5 at
    // the fresh one, so trusted must not show 7.
    const UniValue balances = w.Call(getbalances);
    const UniValue& mine = balances["mine"];
    ASSERT_EQ(mine.getKeys(),
              (std::vector<std::string>{"trusted", "untrusted_pending", "immature", "used"}));
    EXPECT_EQ(mine["trusted"].getValStr(), "5.00000000");
    EXPECT_EQ(mine["used"].getValStr(), "2.00000000");
    EXPECT_EQ(balances.getKeys(), std::vector<std::string>{"mine"});

    // With no arguments getbalance leaves used coins out, the same as passing true as the fourth
    // argument; false adds them back, 5 + 2 = 7.
    EXPECT_EQ(w.Call(getbalance).getValStr(), "5.00000000");
    EXPECT_EQ(w.Call(getbalance, {"*", 0, false, false}).getValStr(), "7.00000000");
    EXPECT_EQ(w.Call(getbalance, {"*", 0, false, true}).getValStr(), "5.00000000");
    // The threshold: the block at 13 has 188 confirmations, the one at 12
    // one more.
    EXPECT_EQ(w.Call(getbalance, {"*", 189, false, false}).getValStr(), "2.00000000");
}

TEST(WalletBalanceCommands, WithoutAvoidReuseUsedCoinsAreOrdinary) {
    LoadedWallet w("plain", 0);
    const CScript script = DestinationToOutputScript(w.NewDestination());
    const uint256 first = w.Receive(script, COIN, 10);
    w.Receive(ForeignScript(), COIN - 1000, 11, COutPoint(first, 0));
    w.Receive(script, 2 * COIN, 12);

    const UniValue balances = w.Call(getbalances);
    // The "used" key itself is missing without the wallet flag, not merely zero.
    EXPECT_EQ(balances["mine"].getKeys(),
              (std::vector<std::string>{"trusted", "untrusted_pending", "immature"}));
    EXPECT_EQ(balances["mine"]["trusted"].getValStr(), "2.00000000");
    EXPECT_EQ(w.Call(getbalance, {UniValue(), 0, false, false}).getValStr(), "2.00000000");
    // Asking to leave out used coins on a wallet without the flag is an error, not silently
    // ignored.
    EXPECT_EQ(ErrorCode([&] { w.Call(getbalance, {"*", 0, false, true}); }), -4);
    EXPECT_EQ(ErrorCode([&] { w.Call(getbalance, {""}); }), -32);
}

TEST(WalletBalanceCommands, WatchOnlyOutputs) {
    LoadedWallet w("watch", 0);
    // The key hash is twenty bytes of 7, not derived from a key of the wallet, so the script can
    // be watched but not spent.
    const CScript watched = DestinationToOutputScript(
        WitnessV0KeyHash(uint160::FromBytes(std::vector<unsigned char>(20, 7))));
    // A watched script shows the object even before it holds anything.
    ASSERT_TRUE(WITH_LOCK(w.wallet->cs_wallet, w.wallet->GetLegacyKeyManager())
                    ->AddWatchOnlyScript(watched));
    UniValue balances = w.Call(getbalances);
    ASSERT_EQ(balances.getKeys(), (std::vector<std::string>{"mine", "watchonly"}));
    EXPECT_EQ(balances["watchonly"].getKeys(),
              (std::vector<std::string>{"trusted", "untrusted_pending", "immature"}));
    EXPECT_EQ(balances["watchonly"]["trusted"].getValStr(), "0.00000000");

    // The three amounts differ (3 confirmed and 4 pending at the watched script, 1 pending at an
    // own address), so a coin counted in the wrong place changes a total.
    w.Receive(watched, 3 * COIN, 20);
    w.Receive(watched, 4 * COIN, 0);
    w.Receive(DestinationToOutputScript(w.NewDestination()), COIN, 0);
    balances = w.Call(getbalances);
    EXPECT_EQ(balances["watchonly"]["trusted"].getValStr(), "3.00000000");
    EXPECT_EQ(balances["watchonly"]["untrusted_pending"].getValStr(), "4.00000000");
    EXPECT_EQ(balances["mine"]["untrusted_pending"].getValStr(), "1.00000000");
    // Only the wallet's own pending coin counts; the 4 pending at the watched script stay out.
    EXPECT_EQ(w.Call(getunconfirmedbalance).getValStr(), "1.00000000");
    EXPECT_EQ(w.Call(getbalance).getValStr(), "0.00000000");
    // The third argument adds watch-only coins. The 4 pending ones are still left out, although
    // the minimum depth is 0.
    EXPECT_EQ(w.Call(getbalance, {"*", 0, true}).getValStr(), "3.00000000");
}

TEST(WalletBalanceCommands, WalletWithoutPrivateKeysCountsWatchOnlyByDefault) {
    LoadedWallet w("keyless", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CScript watched = DestinationToOutputScript(
        WitnessV0KeyHash(uint160::FromBytes(std::vector<unsigned char>(20, 8))));
    ASSERT_TRUE(WITH_LOCK(w.wallet->cs_wallet, w.wallet->GetLegacyKeyManager())
                    ->AddWatchOnlyScript(watched));
    w.Receive(watched, 3 * COIN, 20);
    // Without private keys the default for the third argument flips to true; an explicit false
    // still wins, as the next call shows.
    EXPECT_EQ(w.Call(getbalance).getValStr(), "3.00000000");
    EXPECT_EQ(w.Call(getbalance, {"*", 0, false}).getValStr(), "0.00000000");
}

TEST(WalletAddressCommands, RefusedLabelWriteIsReportedAndUndone) {
    LoadedWallet w("labels", 0);
    const CTxDestination dest = w.NewDestination();
    const std::string address = DestinationToAddressText(dest);
    // Has to be stored before the marker is set, so that the refused call has an earlier label to
    // fall back to.
    w.Call(setlabel, {address, "kept"});

    // Connected after the first setlabel, so the list starts empty and can only be filled by the
    // refused call.
    std::vector<std::pair<std::string, ChangeType>> notified;
    const boost::signals2::scoped_connection connection =
        w.wallet->NotifyAddressBookChanged.connect(
            [&](CWallet*, const CTxDestination&, const std::string& label, bool, const std::string&,
                ChangeType status) { notified.emplace_back(label, status); });
    w.db->refuse_marker = "name";
    EXPECT_EQ(ErrorCode([&] { w.Call(setlabel, {address, "lost"}); }), -4);
    {
        LOCK(w.wallet->cs_wallet);
        const AddressBookEntry* entry = w.wallet->LookupAddressBookEntry(dest);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->label, "kept");
    }
    // The entry never changed: listeners hear nothing.
    EXPECT_TRUE(notified.empty());

    // A foreign address without an entry has none afterwards.
    const std::string foreign =
        DestinationToAddressText(PKHash(uint160::FromBytes(std::vector<unsigned char>(20, 9))));
    EXPECT_EQ(ErrorCode([&] { w.Call(setlabel, {foreign, "x"}); }), -4);
    // The error says that no address carries the label: the refused call left no entry in memory.
    EXPECT_EQ(ErrorCode([&] { w.Call(getaddressesbylabel, {"x"}); }), -11);
    // The same call succeeds once writes are accepted, so it was the refused write, not the
    // address, that made it fail.
    w.db->refuse_marker.clear();
    w.Call(setlabel, {foreign, "x"});
    EXPECT_EQ(w.Call(getaddressesbylabel, {"x"}).getKeys(), std::vector<std::string>{foreign});
}

}  // namespace
