// What the wallet received: totals for one address or label and listings by
// address or label. All four walk the same payments (canonical outputs, the
// wallet's MWEB coins and peg-outs to the wallet), so a stealth address
// reports the same amount in each.
#include <core_io.h>
#include <key_io.h>
#include <mw/models/tx/PegOutCoin.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/standard.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One counted payment of a transaction to a destination.
using PaymentFn = std::function<void(const CTxDestination& dest, CAmount amount, Ownership mine)>;

// Calls `fn` for every payment of the counted transactions (no coinbase,
// final, at least `min_depth` deep) with the depth of its transaction. A
// peg-out the wallet also holds the pegging-out MWEB transaction of is
// counted there, not again in the integrating transaction.
void ForEachReceivedPayment(const CWallet& wallet, int min_depth,
                            const std::function<void(const CWalletTx&, int depth)>& begin_tx,
                            const PaymentFn& fn) REQUIRES(wallet.cs_wallet) {
    // The walk reads mapWallet in place, so cs_wallet must stay held until it returns. The
    // callbacks run under that lock too and must not add or remove wallet transactions, since that
    // could upset the iteration.
    for (const auto& [id, wtx] : wallet.mapWallet) {
        if (wtx.IsCoinBase() || !wallet.chain().IsFinalTransaction(*wtx.tx)) continue;
        const int depth = wtx.GetConfirmationDepth();
        // The bound is inclusive. A min_depth of 1 drops a transaction at depth 0, and a min_depth
        // of 0 lets it in. Any transaction reporting a negative depth still falls out at 0.
        if (depth < min_depth) continue;
        // This runs before the first payment of the transaction is reported, so a caller can note
        // the transaction here and use it in `fn`. It also runs for transactions that then yield
        // no payment, so it must not be taken as proof of one.
        begin_tx(wtx, depth);

        // The set is new for each transaction, so it removes repeats within one transaction only.
        std::set<mw::Hash> seen_mweb;
        const std::vector<TxOutputRef> outputs = wtx.ListOutputs();
        for (size_t i = 0; i < outputs.size(); ++i) {
            const TxOutputRef& output = outputs[i];
            // An MWEB output listed twice under the same hash is counted once. Canonical outputs
            // skip this test, so two equal payments to one address both count. The loop goes on
            // with `continue` and leaves the list unfiltered because the index `i` is needed
            // below.
            if (output.IsMWEB() && !seen_mweb.insert(output.AsMwebHash()).second) continue;
            CTxDestination dest;
            // Outputs that resolve to no destination cannot be credited to an address or label, so
            // they are left out of the totals without an error.
            if (!wallet.GetOutputDestination(output, dest)) continue;
            // Entry i of pegout_indices is taken to describe output i, and the size test keeps
            // later outputs from reading past its end. With two entries, outputs 0 and 1 are
            // looked up by kernel id, while output 2 goes straight to `fn`. The skip applies only
            // when the wallet finds a transaction for that kernel. Otherwise this output is the
            // sole record of the payment and has to be counted here.
            if (wtx.IsHogEx() && i < wtx.pegout_indices.size() &&
                wallet.FindTxByKernelId(wtx.pegout_indices[i].first) != nullptr) {
                continue;
            }
            // Ownership is passed on, not filtered, because the callers differ: the sums take
            // whatever is not Ownership::NO, while the listings apply the caller's watch-only
            // choice.
            fn(dest, wallet.GetOutputValue(output), wallet.IsMineForDestination(dest));
        }
        if (!wtx.tx->m_mwebTx) continue;
        // This is the other half of the skip above: the peg-out is reported from the transaction
        // that carries its kernel, with that transaction's depth. Changing one half without the
        // other would count such a payment twice or lose it.
        for (const Kernel& kernel : wtx.tx->m_mwebTx->GetKernels()) {
            for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
                const std::vector<uint8_t>& bytes = pegout.GetScriptPubKey();
                CTxDestination dest;
                // A peg-out carries a raw script, so its destination has to be decoded first.
                // Scripts that do not map to a destination are passed over, as with the outputs
                // above.
                if (!OutputScriptToDestination(CScript(bytes.begin(), bytes.end()), dest)) continue;
                fn(dest, pegout.GetAmount(), wallet.IsMineForDestination(dest));
            }
        }
    }
}

// An argument left out reads as null, because UniValue yields null for an index past the end, and
// then counts as 1. An explicit 0 is kept and brings in unconfirmed payments. A value that is not
// a number makes get_int throw.
int ReadMinConf(const UniValue& value) { return value.isNull() ? 1 : value.get_int(); }

// Address and label requests are both reduced to a set of destinations, and a single walk then
// adds up the payments that hit the set. A transaction paying two addresses of one label therefore
// adds both amounts: 0.5 and 0.25 give 0.75.
CAmount SumReceivedForAddressOrLabel(const CWallet& wallet, const UniValue& params, bool by_label)
    REQUIRES(wallet.cs_wallet) {
    std::set<CTxDestination> destinations;
    if (by_label) {
        // If the label yields an empty set, nothing matches in the walk and the result is 0.
        destinations = wallet.DestinationsWithLabel(ReadLabelArgument(params[0]));
    } else {
        const CTxDestination dest = AddressTextToDestination(params[0].get_str());
        // Validity is tested before ownership, so a mistyped address gets its own error code and
        // is not reported as one missing from the wallet.
        if (!IsValidDestination(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Tarnvale address");
        }
        // An address foreign to the wallet is an error here, not a total of 0, so a caller can
        // tell "nothing received" from "not ours". Watch-only addresses pass, as only
        // Ownership::NO is refused.
        if (wallet.IsMineForDestination(dest) == Ownership::NO) {
            throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Address not found in wallet");
        }
        destinations.insert(dest);
    }
    const int min_depth = ReadMinConf(params[1]);
    CAmount sum = 0;
    // The start-of-transaction callback is empty because a sum needs neither the transaction nor
    // its depth; the depth limit has already been applied by the walk.
    ForEachReceivedPayment(
        wallet, min_depth, [](const CWalletTx&, int) {},
        [&](const CTxDestination& dest, CAmount amount, Ownership mine) {
            // The ownership test matters for labels, where the set comes from the label and has
            // not been checked against the wallet's own addresses. Watch-only payments are
            // included, whereas the listings leave them out unless the filter is widened.
            if (mine != Ownership::NO && destinations.count(dest) != 0) sum += amount;
        });
    return sum;
}

// Running total for one destination, or for one label when several destinations are merged. A
// default-constructed tally stands for "no payments" and can be merged into another without
// changing it.
struct ReceivedTally {
    CAmount amount{0};
    // INT_MAX is the neutral start for std::min: depths 12 and then 3 leave 3, the depth of the
    // newest payment. If it is still INT_MAX at the end there was no payment, and the output shows
    // 0.
    int confirmations{INT_MAX};
    // One entry is added per payment, not per transaction, so a transaction with two outputs to
    // the same address appears twice. Label tallies leave this empty.
    std::vector<uint256> txids;
    bool watch_only{false};
};

// Works in two passes. The walk first tallies payments by destination, then the address book
// decides which destinations are reported. A payment to a destination without an address book
// entry is tallied but never listed. The arguments are read by position, so both list commands
// must declare minconf, include_empty and include_watchonly in that order.
UniValue BuildReceivedList(const CWallet& wallet, const UniValue& params, bool by_label)
    REQUIRES(wallet.cs_wallet) {
    const int min_depth = ReadMinConf(params[0]);
    const bool include_empty = params[1].isNull() ? false : params[1].get_bool();
    Ownership filter = Ownership::SPENDABLE;
    if (IncludeWatchOnlyFromValue(params[2], wallet)) filter = Ownership::ALL;
    std::optional<CTxDestination> address_filter;
    // Only the address listing has a fourth argument. The optional stays empty otherwise, and that
    // emptiness is what selects a full scan of the address book further down.
    if (!by_label && params.size() > 3) {
        const std::string& text = params[3].get_str();
        if (!IsAddressTextValid(text)) {
            throw MakeRpcErrorObject(RPC_WALLET_ERROR, "address_filter parameter was invalid");
        }
        address_filter = AddressTextToDestination(text);
    }

    std::map<CTxDestination, ReceivedTally> tally;
    // These two carry state from the first callback to the second, because `fn` is not told which
    // transaction it is looking at. The pointer refers to an entry of mapWallet and is used only
    // during the walk, after begin_tx has set it.
    const CWalletTx* current = nullptr;
    int current_depth = 0;
    ForEachReceivedPayment(
        wallet, min_depth,
        [&](const CWalletTx& wtx, int depth) {
            current = &wtx;
            current_depth = depth;
        },
        [&](const CTxDestination& dest, CAmount amount, Ownership mine) {
            // Filtering before the tally is touched keeps other destinations from getting an entry
            // at all.
            if (address_filter && !(dest == *address_filter)) return;
            if (!OwnershipMatches(mine, filter)) return;
            // The entry is created on first use, after both filters have passed. An entry in
            // `tally` therefore means at least one matching payment, and the report relies on this
            // to recognise empty addresses.
            ReceivedTally& item = tally[dest];
            item.amount += amount;
            item.confirmations = std::min(item.confirmations, current_depth);
            // This is where the walk's order of calls is needed: begin_tx must have set `current`
            // for this transaction, or the pointer would be null or name the previous one.
            item.txids.push_back(current->GetHash());
            // The mark is only ever set, never cleared, so one watch-only payment is enough to
            // flag the address.
            if (OwnershipMatches(mine, Ownership::WATCH_ONLY)) item.watch_only = true;
        });

    UniValue result(UniValue::VARR);
    std::map<std::string, ReceivedTally> label_tally;
    // Handles one address book entry for both kinds of listing. In address mode it appends a
    // finished object to `result`; in label mode it merges into `label_tally`, and the objects are
    // written after the whole book has been seen.
    auto report = [&](const CTxDestination& dest, const AddressBookEntry& entry) {
        // Entries marked as change are left out even when include_empty is set or when they match
        // the address filter.
        if (entry.is_change) return;
        const auto it = tally.find(dest);
        // With include_empty, an address without payments goes on with a default tally. It then
        // shows amount 0, confirmations 0 and an empty txids array.
        if (it == tally.end() && !include_empty) return;
        const ReceivedTally empty;
        const ReceivedTally& item = it == tally.end() ? empty : it->second;
        if (by_label) {
            // Indexing creates the label's entry even when the merged item is empty, and that is
            // how include_empty makes a label without payments appear.
            ReceivedTally& label_item = label_tally[entry.label];
            label_item.amount += item.amount;
            // Merging an empty address does no harm, since its INT_MAX loses against a real depth.
            // Addresses at INT_MAX, 8 and 3 give the label 3, its most recent payment.
            label_item.confirmations = std::min(label_item.confirmations, item.confirmations);
            // Any watch-only address of the label marks the label.
            label_item.watch_only = label_item.watch_only || item.watch_only;
            return;
        }
        UniValue object(UniValue::VOBJ);
        if (item.watch_only) object.pushKV("involvesWatchonly", true);
        object.pushKV("address", DestinationToAddressText(dest));
        object.pushKV("amount", AmountToJsonNumber(item.amount));
        // INT_MAX is an internal marker and must not reach the caller, so "no payment" is shown as
        // 0. An address whose newest payment is unconfirmed shows 0 as well; the txids array tells
        // the two apart.
        object.pushKV("confirmations", item.confirmations == INT_MAX ? 0 : item.confirmations);
        object.pushKV("label", entry.label);
        UniValue txids(UniValue::VARR);
        for (const uint256& txid : item.txids) txids.push_back(txid.ToHex());
        object.pushKV("txids", std::move(txids));
        result.push_back(std::move(object));
    };
    // With a filter, one lookup replaces the scan. If the address is not in the address book the
    // result is an empty array, not an error, and include_empty does not change that.
    if (address_filter) {
        const auto it = wallet.m_address_book.find(*address_filter);
        if (it != wallet.m_address_book.end()) report(it->first, it->second);
    } else {
        for (const auto& [dest, entry] : wallet.m_address_book) report(dest, entry);
    }
    if (by_label) {
        // The map is ordered by label text, so each label appears once and the default label,
        // being the empty string, comes first.
        for (const auto& [label, item] : label_tally) {
            UniValue object(UniValue::VOBJ);
            if (item.watch_only) object.pushKV("involvesWatchonly", true);
            object.pushKV("amount", AmountToJsonNumber(item.amount));
            object.pushKV("confirmations", item.confirmations == INT_MAX ? 0 : item.confirmations);
            object.pushKV("label", label);
            result.push_back(std::move(object));
        }
    }
    return result;
}

// The commands here call this before they take cs_wallet, so the sync runs without this thread
// holding the lock and the totals are read afterwards. The returned shared pointer keeps the
// wallet object alive for the length of the call.
std::shared_ptr<CWallet> CaughtUpWallet(const JSONRPCRequest& request) {
    std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    wallet->SyncToLastProcessedBlock();
    return wallet;
}

const char* const MINCONF_HELP = "Only include transactions confirmed at least this many times.";
const char* const WATCHONLY_HELP = "Whether to include watch-only addresses (see 'importaddress')";

// Describes the objects BuildReceivedList writes, in the same field order. The two must be changed
// together: address and txids are present only when by_label is false, just as they are pushed
// there.
std::vector<RPCResult> ReceivedEntryResults(bool by_label) {
    std::vector<RPCResult> fields{
        {RPCResult::Type::BOOLEAN, "involvesWatchonly",
         "Only returns true if imported addresses were involved in transaction"}};
    if (!by_label) {
        fields.push_back({RPCResult::Type::TEXT, "address", "The receiving address"});
    }
    fields.push_back({RPCResult::Type::AMOUNT_TEXT, "amount",
                      by_label
                          ? std::string("The total amount received by addresses with this label")
                          : "The total amount in " + UNIT_TICKER + " received by the address"});
    fields.push_back({RPCResult::Type::NUMBER, "confirmations",
                      "The number of confirmations of the most recent transaction included"});
    fields.push_back({RPCResult::Type::TEXT, "label",
                      "The label of the receiving address. The default label is \"\""});
    if (!by_label) {
        // The array is described by a nested list holding one element type, here a hex transaction
        // id.
        fields.push_back({RPCResult::Type::ARRAY,
                          "txids",
                          "",
                          {{RPCResult::Type::HEX_TEXT, "txid",
                            "The ids of transactions received with the address"}}});
    }
    return fields;
}

}  // namespace

RPCHelpMan getreceivedbyaddress() {
    // The quotes are part of the string because the JSON-RPC example needs a JSON string. The same
    // text is reused with " 0" and " 6" appended for the command line examples.
    const std::string a = "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"";
    return RPCHelpMan{
        "getreceivedbyaddress",
        "\nReturns the total amount received by the given address in transactions with at least "
        "minconf confirmations.\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address for transactions."},
            {"minconf", RPCArg::Type::NUMBER, std::string{"1"}, MINCONF_HELP},
        },
        RPCResult{RPCResult::Type::AMOUNT_TEXT, "amount",
                  "The total amount in " + UNIT_TICKER + " received at this address."},
        RPCExampleText{"\nThe amount from transactions with at least 1 confirmation\n" +
                       CliHelpExample("getreceivedbyaddress", a) +
                       "\nThe amount including unconfirmed transactions, zero confirmations\n" +
                       CliHelpExample("getreceivedbyaddress", a + " 0") +
                       "\nThe amount with at least 6 confirmations\n" +
                       CliHelpExample("getreceivedbyaddress", a + " 6") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("getreceivedbyaddress", a + ", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The wallet pointer is declared before the lock, so on return the lock is released
            // first and the wallet's mutex still exists at that moment.
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            // The final `false` selects the address branch, where params[0] is decoded as an
            // address and an unknown one raises an error.
            return AmountToJsonNumber(SumReceivedForAddressOrLabel(*wallet, request.params, false));
        },
    };
}

// Differs from the address form only in how the destinations are found. One call covers the
// addresses under the label, and payments to those the wallet does not own are left out of the
// sum.
RPCHelpMan getreceivedbylabel() {
    return RPCHelpMan{
        "getreceivedbylabel",
        "\nReturns the total amount received by addresses with <label> in transactions with at "
        "least [minconf] confirmations.\n",
        {
            {"label", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The selected label, may be the default label using \"\"."},
            {"minconf", RPCArg::Type::NUMBER, std::string{"1"}, MINCONF_HELP},
        },
        RPCResult{RPCResult::Type::AMOUNT_TEXT, "amount",
                  "The total amount in " + UNIT_TICKER + " received for this label."},
        RPCExampleText{
            "\nAmount received by the default label with at least 1 confirmation\n" +
            CliHelpExample("getreceivedbylabel", "\"\"") +
            "\nAmount received at the tabby label including unconfirmed amounts with zero "
            "confirmations\n" +
            CliHelpExample("getreceivedbylabel", "\"tabby\" 0") +
            "\nThe amount with at least 6 confirmations\n" +
            CliHelpExample("getreceivedbylabel", "\"tabby\" 6") + "\nAs a JSON-RPC call\n" +
            JsonRpcHelpExample("getreceivedbylabel", "\"tabby\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            // Passing `true` makes params[0] a label to look up. The empty string is a valid
            // choice and means the default label.
            return AmountToJsonNumber(SumReceivedForAddressOrLabel(*wallet, request.params, true));
        },
    };
}

// The only listing with address_filter. BuildReceivedList reads it as params[3], so a new argument
// may be added after it but not before it without changing the index there.
RPCHelpMan listreceivedbyaddress() {
    return RPCHelpMan{
        "listreceivedbyaddress",
        "\nList balances by receiving address.\n",
        {
            {"minconf", RPCArg::Type::NUMBER, std::string{"1"},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Whether to include addresses that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             std::string{"true for watch-only wallets, otherwise false"}, WATCHONLY_HELP},
            {"address_filter", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "If present, only return information on this address."},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {{RPCResult::Type::OBJECT, "", "", ReceivedEntryResults(false)}}},
        RPCExampleText{CliHelpExample("listreceivedbyaddress", "") +
                       CliHelpExample("listreceivedbyaddress", "6 true") +
                       JsonRpcHelpExample("listreceivedbyaddress", "6, true, true") +
                       JsonRpcHelpExample("listreceivedbyaddress",
                                          "6, true, true, \"" + HELP_EXAMPLE_ADDRESSES[0] + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            // `false` requests one object per address, each with its own txids.
            return BuildReceivedList(*wallet, request.params, false);
        },
    };
}

// Takes the first three arguments of the address listing in the same positions, as both share one
// reader. The amounts of a label are the sums over its address book entries that are not change.
RPCHelpMan listreceivedbylabel() {
    return RPCHelpMan{
        "listreceivedbylabel",
        "\nList received transactions by label.\n",
        {
            {"minconf", RPCArg::Type::NUMBER, std::string{"1"},
             "The minimum number of confirmations before payments are included."},
            {"include_empty", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Whether to include labels that haven't received any payments."},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             std::string{"true for watch-only wallets, otherwise false"}, WATCHONLY_HELP},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {{RPCResult::Type::OBJECT, "", "", ReceivedEntryResults(true)}}},
        RPCExampleText{CliHelpExample("listreceivedbylabel", "") +
                       CliHelpExample("listreceivedbylabel", "6 true") +
                       JsonRpcHelpExample("listreceivedbylabel", "6, true, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            // With `true`, a fourth argument would not be read, and the per-address results are
            // merged by label before anything is written.
            return BuildReceivedList(*wallet, request.params, true);
        },
    };
}

// The returned span only points at the table and does not own it. The table is static so that it
// outlives this call; as a plain local it would leave the span dangling.
std::span<const CRPCCommand::Factory> ReceivedRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {
        getreceivedbyaddress, getreceivedbylabel, listreceivedbyaddress, listreceivedbylabel};
    return DEFINITIONS;
}
