// The received-by, history and sending commands in process, on loaded
// wallets over memory databases whose records the test adds directly: labels
// mixing watch-only and spendable addresses, paging at the ends of the count
// range, and a send whose record the file refuses.
#include <consensus/amount.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpc_send.h>
#include <wallet/rpc_test_wallet.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Chain answers for a wallet that has no node behind it: a transaction is final whatever its lock
// time, and a block lookup succeeds without filling in the block's data.
class FinalChain : public testlib::StubChain {
public:
    bool IsFinalTransaction(const CTransaction&) override { return true; }
    // Every block is known (its time stays unset).
    bool findBlock(const uint256&, const interfaces::FoundBlock&) override { return true; }
};

// One chain shared by the wallets of these tests. It is built at first use and lives until the
// process ends, so it outlives every HistoryWallet, which keeps a pointer to it through CWallet.
FinalChain& Chain() {
    static FinalChain chain;
    return chain;
}

using rpcwallettest::Uint;

// A loaded legacy wallet with HD keys at height 200.
class HistoryWallet : public rpcwallettest::RpcTestWallet {
public:
    explicit HistoryWallet(const std::string& name) : RpcTestWallet(Chain(), name) {}
};

// Makes a witness key hash of twenty equal bytes, for which the wallet has no key, and registers
// its script as watch-only. WITH_LOCK covers just the fetch of the key manager; the script is
// added after cs_wallet is released. No address book entry is made here, so a caller that wants a
// label must add it.
CTxDestination WatchOnlyDestination(HistoryWallet& w, unsigned char byte) {
    const CTxDestination dest =
        WitnessV0KeyHash(uint160::FromBytes(std::vector<unsigned char>(20, byte)));
    EXPECT_TRUE(WITH_LOCK(w.wallet->cs_wallet, w.wallet->GetLegacyKeyManager())
                    ->AddWatchOnlyScript(DestinationToOutputScript(dest)));
    return dest;
}

TEST(WalletReceivedCommands, LabelInvolvesWatchOnlyWhenAnyAddressIsWatchOnly) {
    // The address book is ordered by destination: the all-zero key hash
    // comes before the wallet's own, the all-0xff one after it.
    for (const unsigned char byte : {0x00, 0xff}) {
        // The wallet is built anew in both passes and detached at the end of the pass, so neither
        // order sees the other's addresses.
        HistoryWallet w(byte == 0 ? "watch-first" : "watch-last");
        CTxDestination own;
        std::string error;
        ASSERT_TRUE(w.wallet->NewReceivingDestination(OutputType::BECH32, "mixed", own, error));
        const CTxDestination watched = WatchOnlyDestination(w, byte);
        // The same label as the wallet's own address, so that both destinations fall into one row
        // of the answer.
        ASSERT_TRUE(w.wallet->SetAddressBookEntry(watched, "mixed", "receive"));
        // The wallet stands at height 200, so these two payments have 200 - 150 + 1 = 51 and 200 -
        // 160 + 1 = 41 confirmations.
        w.Receive(DestinationToOutputScript(own), COIN, 150);
        w.Receive(DestinationToOutputScript(watched), 2 * COIN, 160);

        // The arguments are the least number of confirmations, whether to include empty labels,
        // and whether to include watch-only addresses.
        const UniValue labels = w.Call("listreceivedbylabel", {1, false, true});
        ASSERT_EQ(labels.size(), 1u) << labels.write();
        // getKeys keeps the order of the fields, so this also checks that the mark comes first. It
        // must be there whether the watch-only address is visited before or after the spendable
        // one.
        EXPECT_EQ(labels[0].getKeys(), (std::vector<std::string>{"involvesWatchonly", "amount",
                                                                 "confirmations", "label"}))
            << "watch-only byte " << int(byte) << ": " << labels.write();
        EXPECT_EQ(labels[0]["amount"].getValStr(), "3.00000000");
        // A label reports the confirmations of its newest payment: the smaller of 51 and 41.
        EXPECT_EQ(labels[0]["confirmations"].get_int(), 41);

        // Without watch-only outputs the label has no mark.
        const UniValue spendable = w.Call("listreceivedbylabel", {1, false, false});
        ASSERT_EQ(spendable.size(), 1u);
        EXPECT_FALSE(spendable[0].exists("involvesWatchonly")) << spendable.write();
        // The 2-coin watch-only payment drops out of the sum, which leaves the wallet's own 1
        // coin.
        EXPECT_EQ(spendable[0]["amount"].getValStr(), "1.00000000");
    }
}

TEST(WalletHistoryCommands, CountAndSkipAtTheEndsOfTheRange) {
    HistoryWallet w("paging");
    std::vector<uint256> ids;
    for (int i = 0; i < 3; ++i) {
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(w.wallet->NewReceivingDestination(OutputType::BECH32, "", dest, error));
        // Payments of 1, 2 and 3 coins at heights 100, 101 and 102, so ids runs from the oldest to
        // the newest. Receive gives every payment another input, which keeps the ids distinct.
        ids.push_back(w.Receive(DestinationToOutputScript(dest), (i + 1) * COIN, 100 + i));
    }
    struct Case {
        // Label filter, count and skip, in the order listtransactions takes them.
        std::vector<UniValue> params;
        std::vector<int> expected;  // indexes into ids, in answer order
    };
    // Skip drops entries from the newest end, count then takes the newest that are left, and the
    // answer lists them oldest first. With count 2 and skip 1, payment 2 is dropped and payments 1
    // and 0 are taken, answered as {0, 1}. A count of 0 or a skip past the last entry gives an
    // empty list, not an error.
    const std::vector<Case> cases = {
        {{"*"}, {0, 1, 2}},
        {{"*", 2}, {1, 2}},
        {{"*", 2, 1}, {0, 1}},
        {{"*", 0}, {}},
        {{"*", 5, 7}, {}},
        // The largest count with a skip still pages: the sum must not wrap.
        {{"*", 2147483647, 1}, {0, 1}},
        {{"*", 2147483647, 2147483647}, {}},
    };
    for (const Case& c : cases) {
        // This array is built for the failure messages; the call itself gets c.params.
        UniValue params(UniValue::VARR);
        for (const UniValue& p : c.params) params.push_back(p);
        const UniValue list = w.Call("listtransactions", c.params);
        ASSERT_EQ(list.size(), c.expected.size()) << params.write() << " -> " << list.write();
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(list[i]["txid"].get_str(), ids[c.expected[i]].ToHex()) << params.write();
            EXPECT_EQ(list[i]["category"].get_str(), "receive");
        }
    }
}

TEST(WalletSendCommands, UnstoredTransactionIsAnErrorNotAnId) {
    HistoryWallet w("unstored");
    CTxDestination dest;
    std::string error;
    ASSERT_TRUE(w.wallet->NewReceivingDestination(OutputType::BECH32, "", dest, error));
    w.Receive(DestinationToOutputScript(dest), 10 * COIN, 100);
    // An address outside the wallet, so the send is a real payment to someone else.
    const std::string to = DestinationToAddressText(
        WitnessV0KeyHash(uint160::FromBytes(std::vector<unsigned char>(20, 3))));
    // Set after the funding payment, so that the refusal meets the record of the send and not that
    // of the coin it spends.
    w.db->refuse_marker = "tx";
    UniValue outputs(UniValue::VOBJ);
    outputs.pushKV(to, 1);
    UniValue send_outputs(UniValue::VARR);
    send_outputs.push_back(outputs);
    // Both commands must report the failed write alike; sendtoaddress takes an address and an
    // amount, send an array of output objects.
    const std::vector<std::pair<const char*, std::vector<UniValue>>> calls = {
        {"sendtoaddress", {to, 1}}, {"send", {send_outputs}}};
    for (const auto& [method, params] : calls) {
        SCOPED_TRACE(method);
        try {
            const UniValue txid = w.Call(method, params);
            // Reaching this line means the caller was given an id for a transaction the wallet did
            // not keep.
            ADD_FAILURE() << "answered " << txid.write();
        } catch (const UniValue& e) {
            EXPECT_EQ(e["code"].get_int(), -4) << e.write();
            EXPECT_EQ(e["message"].get_str(),
                      "Error: The transaction could not be written to the wallet file and was not "
                      "broadcast.");
        }
    }
}

TEST(WalletSendCommands, HelpShowsTheSharedFeeArguments) {
    std::map<std::string, std::string> help;
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        // unique_id holds the address of the function that builds the definition, stored as an
        // integer. Casting it back and calling it gives the help without running the command.
        help[command.name] = reinterpret_cast<CRPCCommand::Factory>(command.unique_id)().HelpText();
    }
    const std::string modes =
        "The fee estimate mode, must be one of (case insensitive):\n       \"unset\"\n"
        "\"economical\"\n\"conservative\"";
    // The argument is the indentation put before the first mode; the following modes start at the
    // beginning of their lines.
    EXPECT_EQ(EstimateModeArgument("       ").m_description, modes);
    for (const char* name : {"sendtoaddress", "sendmany"}) {
        // A command missing from the table gives an empty string here, so the searches fail
        // instead of crashing.
        EXPECT_NE(help[name].find("(case insensitive):\n"), std::string::npos) << help[name];
        EXPECT_NE(help[name].find("\"economical\"\n"), std::string::npos) << name;
        EXPECT_NE(help[name].find("Specify a fee rate in dlm/vB."), std::string::npos) << name;
    }
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    EXPECT_EQ(help["sendtoaddress"].rfind("sendtoaddress \"address\" amount ", 0), 0u)
        << help["sendtoaddress"];
    EXPECT_EQ(help["sendmany"].rfind("sendmany \"\" {", 0), 0u) << help["sendmany"];
    EXPECT_NE(help["sendmany"].find("If true, return extra infomration about the transaction."),
              std::string::npos);
    // Both result shapes of a send, the second an object of txid and fee_reason.
    EXPECT_NE(help["sendtoaddress"].find("Result (if verbose is set to true):"), std::string::npos)
        << help["sendtoaddress"];
    EXPECT_NE(help["sendtoaddress"].find("\"fee_reason\""), std::string::npos);
    EXPECT_NE(help["abandontransaction"].find("null"), std::string::npos);
}

}  // namespace

// A locked extension-block output (the GUI's coin control can lock one) is
// listed by its output id alone, beside a locked canonical output.
TEST(WalletCoinCommands, LockedMwebOutputsAreListedByTheirId) {
    HistoryWallet w("locks");
    // With 32 equal bytes the hex text is the same in either byte order, so the check doesn't
    // depend on how a hash is printed.
    const mw::Hash id(std::vector<unsigned char>(32, 0x5a));
    const COutPoint outpoint(Uint(0x11), 3);
    {
        // The coin locks are set under cs_wallet, and the block ends before the command is called.
        LOCK(w.wallet->cs_wallet);
        w.wallet->LockOutput(OutputRef(id));
        w.wallet->LockOutput(OutputRef(outpoint));
    }
    const UniValue listed = w.Call("listlockunspent");
    ASSERT_EQ(listed.size(), 2u) << listed.write();
    std::string id_hex;
    for (int i = 0; i < 32; ++i) id_hex += "5a";
    // A set, because the order of the two rows is not part of what is checked.
    std::set<std::string> rows;
    for (size_t i = 0; i < listed.size(); ++i) rows.insert(listed[i].write());
    EXPECT_EQ(rows,
              (std::set<std::string>{"{\"mweb_out\":\"" + id_hex + "\"}",
                                     "{\"txid\":\"" + outpoint.hash.ToHex() + "\",\"vout\":3}"}));
}
