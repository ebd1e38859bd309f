// The wallet's transaction history: the JSON form of a wallet transaction
// and its list entries, the listings (by order position, since a block, as
// the GUI's records), one transaction, abandoning and rescanning.
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <policy/rbf.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/rpc_history.h>
#include <wallet/rpcwallet.h>
#include <wallet/txrecord.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using interfaces::FoundBlock;

namespace {

// One non-zero byte is enough to make the id count as a real output, so the scan stops at the
// first one it meets.
bool IsAllZero(const mw::Hash& hash) {
    return std::all_of(hash.data(), hash.data() + hash.size(), [](uint8_t b) { return b == 0; });
}

// "vout" for an outpoint, "mweb_out" for a non-zero MWEB output id; a
// peg-out's all-zero id shows nothing.
void PushOutputRef(UniValue& entry, const OutputRef& ref) {
    // get_if returns null when the variant holds the other alternative, and the else branch then
    // takes it to hold an mw::Hash. With a third alternative added to OutputRef, std::get would
    // throw std::bad_variant_access there.
    if (const COutPoint* outpoint = std::get_if<COutPoint>(&ref)) {
        // The index is an unsigned 32-bit number; widening it to a signed 64-bit one keeps large
        // values positive in the JSON.
        entry.pushKV("vout", static_cast<int64_t>(outpoint->n));
    } else if (!IsAllZero(std::get<mw::Hash>(ref))) {
        entry.pushKV("mweb_out", BytesToHex(std::get<mw::Hash>(ref).span()));
    }
}

// The wallet goes along with the value because the default depends on it: as the help texts say,
// an omitted include_watchonly means true for a watch-only wallet and false otherwise.
Ownership FilterFromValue(const UniValue& value, const CWallet& wallet) {
    return IncludeWatchOnlyFromValue(value, wallet) ? Ownership::ALL : Ownership::SPENDABLE;
}

// The handlers that use this call it before they take cs_wallet, so the sync runs without their
// hold of the lock. The returned shared_ptr has to stay in a local for the whole handler, since it
// keeps the wallet alive while references and pointers into it are in use.
std::shared_ptr<CWallet> CaughtUpWallet(const JSONRPCRequest& request) {
    std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    wallet->SyncToLastProcessedBlock();
    return wallet;
}

// The quotes are part of the string, so it can stand as an argument in both the command-line and
// the JSON-RPC examples. As a std::string it also lets gettransaction append further arguments
// with +.
const std::string EXAMPLE_TXID =
    "\"1075db55d416d3ca199f55b6084e2115b9345e16c5cf302fc80e9d5fbf5d48d\"";

// Shared by the listing help and the details of gettransaction, so a change of wording shows in
// both. The entries carry this key only when it is true; AppendWalletTxEntries never writes it as
// false.
RPCResult InvolvesWatchonlyResult() {
    return {RPCResult::Type::BOOLEAN, "involvesWatchonly",
            "Only returns true if imported addresses were involved in transaction."};
}
RPCResult CategoryResult() {
    return {RPCResult::Type::TEXT, "category",
            "The transaction category.\n"
            "\"send\"                  Transactions sent.\n"
            "\"receive\"               Non-coinbase transactions received.\n"
            "\"generate\"              Coinbase transactions received with more than 100 "
            "confirmations.\n"
            "\"immature\"              Coinbase transactions received with 100 or fewer "
            "confirmations.\n"
            "\"orphan\"                Orphaned coinbase transactions received."};
}
RPCResult LabelResult() {
    return {RPCResult::Type::TEXT, "label", "A comment for the address/transaction, if any"};
}
RPCResult VoutResult() { return {RPCResult::Type::NUMBER, "vout", "the vout value"}; }
RPCResult AbandonedResult() {
    return {RPCResult::Type::BOOLEAN, "abandoned",
            "'true' if the transaction has been abandoned (inputs are respendable). Only "
            "available for the \n'send' category of transactions."};
}
// `before_break` is put between "for the" and the line break. The listings pass an empty string
// and the details of gettransaction pass one space, which is the only difference between the two
// help texts.
RPCResult FeeResult(const std::string& before_break) {
    return {RPCResult::Type::AMOUNT_TEXT, "fee",
            "The amount of the fee in " + UNIT_TICKER +
                ". This is negative and only available for the" + before_break +
                "\n'send' category of transactions."};
}

// The fields of a listing entry: "label" after "amount" (21 fields), or
// after "abandoned" and followed by "to" as listsinceblock has it.
std::vector<RPCResult> ListingEntryResults(bool label_last = false) {
    std::vector<RPCResult> fields{
        InvolvesWatchonlyResult(),
        {RPCResult::Type::TEXT, "address", "The tarnvale address of the transaction."},
        CategoryResult(),
        {RPCResult::Type::AMOUNT_TEXT, "amount",
         "The amount in " + UNIT_TICKER +
             ". This is negative for the 'send' category, and is positive\nfor all other "
             "categories"},
    };
    // The count for the default form: four fields above, then label, vout and fee, thirteen from
    // WalletTxDescriptionResults and "abandoned", which makes 21. With `label_last` the label only
    // moves and "to" is added, which makes 22.
    if (!label_last) fields.push_back(LabelResult());
    fields.push_back(VoutResult());
    fields.push_back(FeeResult(""));
    // The range-for keeps the returned vector alive until the loop ends, so taking non-const
    // references to its elements is valid.
    for (RPCResult& result : WalletTxDescriptionResults()) fields.push_back(std::move(result));
    fields.push_back(AbandonedResult());
    if (label_last) {
        fields.push_back(LabelResult());
        fields.push_back(
            {RPCResult::Type::TEXT, "to", "If a comment to is associated with the transaction."});
    }
    return fields;
}

}  // namespace

// Help for fields that WalletTxToJSON writes, used by the listings and by gettransaction. A key
// renamed or dropped there needs the same change here, as nothing in this code ties the two
// together.
std::vector<RPCResult> WalletTxDescriptionResults() {
    return {
        {RPCResult::Type::NUMBER, "confirmations",
         "The number of confirmations for the transaction. Negative confirmations means "
         "the\ntransaction conflicted that many blocks ago."},
        {RPCResult::Type::BOOLEAN, "generated",
         "Only present if transaction only input is a coinbase one."},
        {RPCResult::Type::BOOLEAN, "trusted",
         "Only present if we consider transaction to be trusted and so safe to spend from."},
        {RPCResult::Type::HEX_TEXT, "blockhash", "The block hash containing the transaction."},
        {RPCResult::Type::NUMBER, "blockheight", "The block height containing the transaction."},
        {RPCResult::Type::NUMBER, "blockindex",
         "The index of the transaction in the block that includes it."},
        {RPCResult::Type::EPOCH_TIME, "blocktime",
         "The block time expressed in " + EPOCH_TIME_PHRASE + "."},
        {RPCResult::Type::HEX_TEXT, "txid", "The transaction id."},
        {RPCResult::Type::ARRAY,
         "walletconflicts",
         "Conflicting transaction ids.",
         {{RPCResult::Type::HEX_TEXT, "txid", "The transaction id."}}},
        {RPCResult::Type::EPOCH_TIME, "time",
         "The transaction time expressed in " + EPOCH_TIME_PHRASE + "."},
        {RPCResult::Type::EPOCH_TIME, "timereceived",
         "The time received expressed in " + EPOCH_TIME_PHRASE + "."},
        {RPCResult::Type::TEXT, "comment",
         "If a comment is associated with the transaction, only present if not empty."},
        {RPCResult::Type::TEXT, "bip125-replaceable",
         "(\"yes|no|unknown\") Whether this transaction could be replaced due to BIP125 "
         "(replace-by-fee);\nmay be unknown for unconfirmed transactions not in the mempool"},
    };
}

// Adds its fields to whatever `entry` already holds and clears nothing, so callers push their own
// fields first to have them come first in the output. AppendWalletTxEntries, ListWalletTxRecords
// and gettransaction all build on it this way.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry) {
    interfaces::Chain& chain = wallet.chain();
    // The sign carries the state: above zero the transaction is in a block, zero means
    // unconfirmed, and below zero it conflicts with a block that many blocks deep. The tests below
    // rely on these three cases.
    const int depth = wtx.GetConfirmationDepth();
    entry.pushKV("confirmations", depth);
    if (wtx.IsCoinBase()) entry.pushKV("generated", true);
    // The block fields are shown only for a transaction in a block. A conflicted one, say with
    // depth -3, takes the else branch like an unconfirmed one and shows "trusted" instead.
    if (depth > 0) {
        entry.pushKV("blockhash", wtx.m_confirm.hashBlock.ToHex());
        entry.pushKV("blockheight", wtx.m_confirm.block_height);
        entry.pushKV("blockindex", wtx.m_confirm.index);
        int64_t block_time = 0;
        // findBlock writes `block_time` through the reference given to FoundBlock, so the call is
        // needed for its effect as well as its result. A transaction with positive depth names a
        // block the chain should know, and InternalCheck holds the code to that.
        InternalCheck(chain.findBlock(wtx.m_confirm.hashBlock, FoundBlock().time(block_time)));
        entry.pushKV("blocktime", block_time);
    } else {
        entry.pushKV("trusted", wtx.IsTrustedToSpend());
    }
    entry.pushKV("txid", wtx.GetHash().ToHex());
    // The array is pushed even when there are no conflicts, so readers find an empty list rather
    // than a missing key.
    UniValue conflicts(UniValue::VARR);
    for (const uint256& id : wallet.ConflictingTxIds(wtx)) conflicts.push_back(id.ToHex());
    entry.pushKV("walletconflicts", std::move(conflicts));
    entry.pushKV("time", static_cast<int64_t>(wtx.GetEffectiveTime()));
    entry.pushKV("timereceived", static_cast<int64_t>(wtx.m_time_received));
    // "received" and "spent" are independent of each other: either may be left out, and
    // "partial_mweb" is an empty object when the info holds neither.
    if (wtx.m_mweb_info) {
        UniValue partial(UniValue::VOBJ);
        if (wtx.m_mweb_info->received_coin) {
            UniValue received(UniValue::VOBJ);
            received.pushKV("output_id",
                            BytesToHex(wtx.m_mweb_info->received_coin->output_id.span()));
            // Written as the plain integer amount, while the amounts of the listing entries go
            // through AmountToJsonNumber. Readers of the JSON have to treat the two forms
            // differently.
            received.pushKV("amount", static_cast<int64_t>(wtx.m_mweb_info->received_coin->amount));
            partial.pushKV("received", std::move(received));
        }
        if (wtx.m_mweb_info->spent_input) {
            UniValue spent(UniValue::VOBJ);
            spent.pushKV("output_id", BytesToHex(wtx.m_mweb_info->spent_input->span()));
            partial.pushKV("spent", std::move(spent));
        }
        entry.pushKV("partial_mweb", std::move(partial));
    }
    // "no" stands for a transaction in a block, which can no longer be replaced, and for each
    // state other than the two tested below. The chain is asked only at depth zero or less.
    std::string replaceable = "no";
    if (depth <= 0) {
        const RbfState state = chain.RbfStateOf(*wtx.tx);
        if (state == RbfState::Undetermined) {
            replaceable = "unknown";
        } else if (state == RbfState::Replaceable) {
            replaceable = "yes";
        }
    }
    entry.pushKV("bip125-replaceable", replaceable);
    // The stored strings go in under their own keys. The documented "comment" and "to" fields have
    // no other source in this code, so they appear only if the wallet stored them with the
    // transaction.
    for (const auto& [key, value] : wtx.mapValue) entry.pushKV(key, value);
}

// Turns one transaction into zero or more entries: one for each sent output, then one for each
// received output that passes the filters. A transaction with two sent outputs and one received
// output gives three entries. `min_depth` and the category rules touch only the received part, and
// `entries` is appended to, so callers can gather many transactions in one array.
void AppendWalletTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth,
                           bool long_form, UniValue& entries, Ownership filter,
                           const std::optional<std::string>& label_filter) {
    std::vector<TxAmountEntry> received;
    std::vector<TxAmountEntry> sent;
    // Filled in by GetAmounts for the whole transaction, not for one output. With two sent outputs
    // and a fee of 1000, both send entries show a fee of -1000, so the fee must not be added up
    // over the entries of one transaction.
    CAmount fee = 0;
    wtx.GetAmounts(received, sent, fee, filter);
    // A debit from watch-only coins marks every entry of the transaction. Without one, the lambda
    // below decides for each destination by itself, so a single transaction can have marked and
    // unmarked entries.
    const bool involves_watchonly = wtx.GetCachedDebit(Ownership::WATCH_ONLY) > 0;
    auto watch_only = [&](const CTxDestination& dest) {
        return involves_watchonly ||
               OwnershipMatches(wallet.IsMineForDestination(dest), Ownership::WATCH_ONLY);
    };

    // A label filter asks for incoming payments only, so the send entries are left out altogether
    // rather than compared with the label.
    if (!label_filter) {
        for (const TxAmountEntry& item : sent) {
            UniValue entry(UniValue::VOBJ);
            if (watch_only(item.destination)) entry.pushKV("involvesWatchonly", true);
            PushAddressIfValid(entry, item.destination);
            entry.pushKV("category", "send");
            // The sent amounts are held as positive numbers and negated here; the fee below is
            // treated the same way. This gives the negative values that the help text promises for
            // "send".
            entry.pushKV("amount", AmountToJsonNumber(-item.amount));
            // The key is left out when the address book has no entry for the destination. An entry
            // with an empty label still gives the key, so the two cases can be told apart.
            if (const AddressBookEntry* book = wallet.LookupAddressBookEntry(item.destination)) {
                entry.pushKV("label", book->label);
            }
            PushOutputRef(entry, item.output);
            entry.pushKV("fee", AmountToJsonNumber(-fee));
            // gettransaction passes false for `long_form`, because it has already written these
            // fields once at the top level of its result.
            if (long_form) WalletTxToJSON(wallet, wtx, entry);
            entry.pushKV("abandoned", wtx.IsAbandoned());
            entries.push_back(std::move(entry));
        }
    }

    // The sends above are already listed, whatever their depth. With a `min_depth` of 0 a
    // conflicted transaction, say at depth -3, shows its sends but not its receipts;
    // listsinceblock passes a large negative value for removed transactions so that these still
    // show.
    if (received.empty() || wtx.GetConfirmationDepth() < min_depth) return;
    for (const TxAmountEntry& item : received) {
        const AddressBookEntry* book = wallet.LookupAddressBookEntry(item.destination);
        // A destination without an address book entry is compared as if its label were empty. It
        // therefore never matches a non-empty filter.
        const std::string label = book != nullptr ? book->label : std::string();
        if (label_filter && label != *label_filter) continue;
        UniValue entry(UniValue::VOBJ);
        if (watch_only(item.destination)) entry.pushKV("involvesWatchonly", true);
        PushAddressIfValid(entry, item.destination);
        // Coinbase and HogEx outputs share the same maturity steps. At depth 0 or below the entry
        // is an "orphan", in a block with blocks still to wait it is "immature", and only after
        // that do the two kinds get different names.
        if (wtx.IsCoinBase() || wtx.IsHogEx()) {
            if (wtx.GetConfirmationDepth() < 1) {
                entry.pushKV("category", "orphan");
            } else if (wtx.BlocksUntilMature() > 0) {
                entry.pushKV("category", "immature");
            } else {
                entry.pushKV("category", wtx.IsCoinBase() ? "generate" : "hogex");
            }
        } else {
            entry.pushKV("category", "receive");
        }
        entry.pushKV("amount", AmountToJsonNumber(item.amount));
        // `label` is empty both for an unlabelled entry and for no entry at all, so the test is on
        // `book`: only a destination that is in the address book gets the key.
        if (book != nullptr) entry.pushKV("label", label);
        PushOutputRef(entry, item.output);
        if (long_form) WalletTxToJSON(wallet, wtx, entry);
        entries.push_back(std::move(entry));
    }
}

// Walks the transactions from the newest back, cuts the wanted slice out of the entries and
// returns it oldest first. Both `count` and `skip` must be zero or more, and the caller must hold
// cs_wallet while the wallet's ordered list is read. Skipping and counting work on entries, not on
// transactions, so a slice can begin or end in the middle of one transaction.
UniValue ListRecentTransactions(const CWallet& wallet, int64_t count, int64_t skip,
                                Ownership filter, const std::optional<std::string>& label_filter) {
    // Summed in 64 bits: the largest count with a skip must not wrap.
    const int64_t wanted = count + skip;
    std::vector<UniValue> newest_first;
    {
        UniValue entries(UniValue::VARR);
        for (auto it = wallet.m_ordered_txs.rbegin(); it != wallet.m_ordered_txs.rend(); ++it) {
            AppendWalletTxEntries(wallet, *it->second, 0, true, entries, filter, label_filter);
            // Tested after a whole transaction, since one may add no entry or several; the array
            // can thus end up longer than `wanted`. With a count and skip of 0 the first
            // transaction is still expanded, and the slice below then comes out empty.
            if (static_cast<int64_t>(entries.size()) >= wanted) break;
        }
        // getValues gives read-only access to the array, so the entries are copied into a vector
        // of their own, from which single elements can be moved later.
        newest_first = entries.getValues();
    }
    const int64_t size = static_cast<int64_t>(newest_first.size());
    // Both ends are clamped to the entries found. With 5 entries, skip 1 and count 2 give from = 1
    // and to = 3. A skip of 50 gives from = 5 and to = 5, which is an empty result and not an
    // error.
    const int64_t from = std::min(skip, size);
    const int64_t to = from + std::min(count, size - from);
    UniValue result(UniValue::VARR);
    // The slice is read backwards to turn newest first into oldest first: with from = 1 and to = 3
    // it pushes element 2 and then element 1. Each element is visited once, so moving it out is
    // fine.
    for (int64_t i = to - 1; i >= from; --i) result.push_back(std::move(newest_first[i]));
    return result;
}

namespace {

RPCHelpMan listtransactions() {
    return RPCHelpMan{
        "listtransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to "
        "addresses with the specified label.\n\nReturns up to 'count' most recent transactions "
        "skipping the first 'from' transactions.\n",
        {
            {"label|dummy", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "If set, should be a valid label name to return only incoming transactions\nwith the "
             "specified label, or \"*\" to disable filtering and return all transactions."},
            {"count", RPCArg::Type::NUMBER, std::string{"10"},
             "The number of transactions to return"},
            {"skip", RPCArg::Type::NUMBER, std::string{"0"}, "The number of transactions to skip"},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             std::string{"true for watch-only wallets, otherwise false"},
             "Include transactions to watch-only addresses (see 'importaddress')"},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {{RPCResult::Type::OBJECT, "", "", ListingEntryResults()}}},
        RPCExampleText{"\nList the most recent 10 transactions in the systems\n" +
                       CliHelpExample("listtransactions", "") + "\nList transactions 100 to 120\n" +
                       CliHelpExample("listtransactions", "\"*\" 20 100") +
                       "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("listtransactions", "\"*\", 20, 100")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            const UniValue& params = request.params;
            std::optional<std::string> label_filter;
            // Both a null argument and "*" leave the filter unset, which also brings back the send
            // entries. A label that is itself "*" therefore cannot be asked for.
            if (!params[0].isNull() && params[0].get_str() != "*") {
                label_filter = params[0].get_str();
                // An empty filter would match every receipt to an address without an address book
                // entry, as AppendWalletTxEntries treats those as having an empty label.
                if (label_filter->empty()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Label argument must be a valid label name or \"*\".");
                }
            }
            const int64_t count = params[1].isNull() ? 10 : params[1].get_int();
            const int64_t skip = params[2].isNull() ? 0 : params[2].get_int();
            const Ownership filter = FilterFromValue(params[3], *wallet);
            // ListRecentTransactions depends on these two checks. A skip of -1, for example, would
            // make its slice start at index -1, in front of the vector.
            if (count < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Negative count");
            if (skip < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Negative from");
            // Held until the result is complete, because the listing iterates over the wallet's
            // ordered transactions and follows pointers to them.
            LOCK(wallet->cs_wallet);
            return ListRecentTransactions(*wallet, count, skip, filter, label_filter);
        },
    };
}

}  // namespace

// Builds the records for one transaction, or for the whole wallet when `only` is null, and joins
// each with the fields of its transaction. Several records may belong to one transaction, and each
// of them then repeats those fields. Watch-only records are always included, since the filter is
// fixed to ALL.
UniValue ListWalletTxRecords(const CWallet& wallet, const CWalletTx* only) {
    const TxRecordLister lister(&wallet);
    std::vector<TxRecord> records =
        only != nullptr ? lister.List(*only, Ownership::ALL) : lister.ListAll(Ownership::ALL);
    const uint256 tip = wallet.GetLastBlockHash();
    // Has to come before the sort: the sort key is part of the status that this call brings up to
    // date for the current tip.
    for (TxRecord& record : records) record.UpdateStatusIfNeeded(tip);
    // Largest key first. std::sort is not stable, so records with equal keys may come out in any
    // order.
    std::sort(records.begin(), records.end(), [](const TxRecord& a, const TxRecord& b) {
        return a.m_status.sort_key > b.m_status.sort_key;
    });
    UniValue result(UniValue::VARR);
    for (const TxRecord& record : records) {
        // Listed under the caller's hold of the lock: each is found.
        const CWalletTx* wtx = FindRecordTx(wallet, record);
        if (wtx == nullptr) continue;
        // The record's own description goes in first, and WalletTxToJSON then adds to the same
        // object.
        UniValue entry = DescribeWalletTxRecordsForRpc(record);
        WalletTxToJSON(wallet, *wtx, entry);
        result.push_back(std::move(entry));
    }
    return result;
}

namespace {

RPCHelpMan listwallettransactions() {
    return RPCHelpMan{
        "listwallettransactions",
        "\nIf a label name is provided, this will return only incoming transactions paying to "
        "addresses with the specified label.\n\nReturns the list of transactions as they would "
        "be displayed in the GUI.\n",
        {
            {"txid", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {{RPCResult::Type::OBJECT, "", "", ListingEntryResults()}}},
        RPCExampleText{"\nList the wallet's transaction records\n" +
                       CliHelpExample("listwallettransactions", "") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("listwallettransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            // Taken before the lookup and kept through the listing, because `only` points into the
            // wallet's own data and must stay valid until the records are built.
            LOCK(wallet->cs_wallet);
            const CWalletTx* only = nullptr;
            if (!request.params[0].isNull()) {
                only = wallet->FindWalletTx(ParseHashParam(request.params[0], "txid"));
                // An unknown id is refused here rather than passed on, since a null `only` would
                // mean the whole wallet to ListWalletTxRecords.
                if (only == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Invalid or non-wallet transaction id");
                }
            }
            return ListWalletTxRecords(*wallet, only);
        },
    };
}

RPCHelpMan listsinceblock() {
    const std::vector<RPCResult> since_fields = ListingEntryResults(true);
    const std::string example_block =
        "\"000000000000000bacf66f7497b7dc45ef753ee9a7d38571037cdb1a57f663ad\"";
    return RPCHelpMan{
        "listsinceblock",
        "\nGet all transactions in blocks since block [blockhash], or all transactions if "
        "omitted.\nIf \"blockhash\" is no longer a part of the main chain, transactions from the "
        "fork point onward are included.\nAdditionally, if include_removed is set, transactions "
        "affecting the wallet which were removed are returned in the \"removed\" array.\n",
        {
            {"blockhash", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "If set, the block hash to list transactions since, otherwise list all "
             "transactions."},
            {"target_confirmations", RPCArg::Type::NUMBER, std::string{"1"},
             "Return the nth block hash from the main chain. e.g. 1 would mean the best block "
             "hash. Note: this is not used as a filter, but only affects [lastblock] in the "
             "return value"},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             std::string{"true for watch-only wallets, otherwise false"},
             "Include transactions to watch-only addresses (see 'importaddress')"},
            {"include_removed", RPCArg::Type::BOOLEAN, std::string{"true"},
             "Show transactions that were removed due to a reorg in the \"removed\" array\n(not "
             "guaranteed to work on pruned nodes)"},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::ARRAY,
                 "transactions",
                 "",
                 {{RPCResult::Type::OBJECT, "", "", since_fields}}},
                {RPCResult::Type::ARRAY,
                 "removed",
                 "<structure is the same as \"transactions\" above, only present if "
                 "include_removed=true>\nNote: transactions that were re-added in the active "
                 "chain will appear as-is in this array, and may thus have a positive "
                 "confirmation count.",
                 {{RPCResult::Type::ELIDED, "", ""}}},
                {RPCResult::Type::HEX_TEXT, "lastblock",
                 "The hash of the block (target_confirmations-1) from the best block on the main "
                 "chain, or the genesis hash if the referenced block does not exist yet. This is "
                 "typically used to feed back into listsinceblock the next time you call it. So "
                 "you would generally use a target_confirmations of say 6, so you will be "
                 "continually re-notified of transactions until they've reached 6 confirmations "
                 "plus any new ones"},
            }},
        RPCExampleText{CliHelpExample("listsinceblock", "") +
                       CliHelpExample("listsinceblock", example_block + " 6") +
                       JsonRpcHelpExample("listsinceblock", example_block + ", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = CaughtUpWallet(request);
            CWallet& w = *pwallet;
            LOCK(w.cs_wallet);
            const UniValue& params = request.params;
            std::optional<int> fork_height;
            std::optional<int> block_height;
            uint256 block_id;
            // An empty string counts as no block hash. Both heights then stay unset, every wallet
            // transaction is listed and no removed ones are looked for.
            if (!params[0].isNull() && !params[0].get_str().empty()) {
                block_id = ParseHashParam(params[0], "blockhash");
                int ancestor = 0;
                int own = 0;
                // Finds the fork point between the given block and the wallet's last block, and
                // writes the heights of the fork point and of the given block. If the given block
                // is still on the wallet's chain the two heights are equal, and the walk over
                // removed blocks below has nothing to do.
                if (!w.chain().LastCommonBlock(block_id, w.GetLastBlockHash(),
                                               FoundBlock().height(ancestor),
                                               FoundBlock().height(own), FoundBlock())) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                // The two heights are set together, so testing `fork_height` is enough before
                // `block_height` is dereferenced further down.
                fork_height = ancestor;
                block_height = own;
            }
            int target = 1;
            if (!params[1].isNull()) {
                target = params[1].get_int();
                if (target < 1)
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter");
            }
            const Ownership filter = FilterFromValue(params[2], w);
            const bool include_removed = params[3].isNull() ? true : params[3].get_bool();

            const int last_height = w.GetLastBlockHeight();
            std::optional<int> depth_limit;
            // The number of confirmations of the fork block itself. With the last block at 100 and
            // the fork at 95 the limit is 6: a transaction in block 96 has depth 5 and is listed,
            // one in block 95 has depth 6 and is not.
            if (fork_height) depth_limit = last_height + 1 - *fork_height;
            UniValue transactions(UniValue::VARR);
            for (const auto& [id, wtx] : w.mapWallet) {
                // The absolute value lets conflicts be judged by depth too: at a limit of 6, a
                // transaction conflicted 5 blocks ago is listed and one conflicted 6 blocks ago is
                // not. Unconfirmed transactions have depth 0 and are below any limit of at least
                // 1.
                if (depth_limit && std::abs(wtx.GetConfirmationDepth()) >= *depth_limit) continue;
                AppendWalletTxEntries(w, wtx, 0, true, transactions, filter, std::nullopt);
            }

            UniValue removed(UniValue::VARR);
            // Without a block hash there is no fork to walk, so "removed" is then present but
            // empty.
            if (include_removed && fork_height) {
                uint256 current = block_id;
                int height = *block_height;
                // Goes from the given block back to the fork point, which is left out because it
                // is on both chains. For a given block at height 98 and a fork at 95 it reads
                // blocks 98, 97 and 96.
                while (height > *fork_height) {
                    CBlock block;
                    // A null block is refused as well as one that is not found: without its data
                    // there is neither a transaction list nor a previous hash to go on with. The
                    // whole call fails rather than returning a partial list.
                    if (!w.chain().findBlock(current, FoundBlock().data(block)) || block.IsNull()) {
                        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
                    }
                    for (const CTransactionRef& tx : block.vtx) {
                        const auto it = w.mapWallet.find(tx->GetHash());
                        if (it == w.mapWallet.end()) continue;
                        // The very low minimum depth keeps the receipts of transactions that are
                        // now conflicted. The entry shows the present state of the wallet's copy,
                        // so a transaction mined again on the active chain appears with a positive
                        // depth.
                        AppendWalletTxEntries(w, it->second, -100000000, true, removed, filter,
                                              std::nullopt);
                    }
                    current = block.hashPrevBlock;
                    --height;
                }
            }

            // Keeps the height asked for below from going under zero. With the last block at 100,
            // a target of 1 gives height 100, 6 gives 95, and 500 is cut to 101, which gives
            // height 0, the genesis block.
            target = std::min(target, last_height + 1);
            uint256 lastblock;
            const CWallet& wallet = w;
            const int target_confirms = target;
            // The lock has been held since before the listing, so this height and hash belong to
            // the same last block that the depth limit was worked out from. A client can pass the
            // returned hash to its next call without a gap between the two.
            InternalCheck(wallet.chain().findAncestorByHeight(
                wallet.GetLastBlockHash(), wallet.GetLastBlockHeight() + 1 - target_confirms,
                FoundBlock().hash(lastblock)));
            UniValue result(UniValue::VOBJ);
            result.pushKV("transactions", std::move(transactions));
            if (include_removed) result.pushKV("removed", std::move(removed));
            result.pushKV("lastblock", lastblock.ToHex());
            return result;
        },
    };
}

RPCHelpMan gettransaction() {
    return RPCHelpMan{
        "gettransaction",
        "\nGet detailed information about in-wallet transaction <txid>\n",
        {
            {"txid", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             std::string{"true for watch-only wallets, otherwise false"},
             "Whether to include watch-only addresses in balance calculation and details[]"},
            {"verbose", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Whether to include a `decoded` field containing the decoded transaction "
             "(equivalent to RPC decoderawtransaction)"},
        },
        RPCResult{
            RPCResult::Type::OBJECT, "", "",
            [] {
                // Built in a lambda that is called on the spot, because the shared description
                // fields have to be spliced in between the others and a plain braced list cannot
                // do that.
                std::vector<RPCResult> fields{
                    {RPCResult::Type::AMOUNT_TEXT, "amount", "The amount in " + UNIT_TICKER},
                    FeeResult(""),
                };
                for (RPCResult& result : WalletTxDescriptionResults()) {
                    fields.push_back(std::move(result));
                }
                fields.push_back(
                    {RPCResult::Type::ARRAY,
                     "details",
                     "",
                     {{RPCResult::Type::OBJECT,
                       "",
                       "",
                       {
                           InvolvesWatchonlyResult(),
                           {RPCResult::Type::TEXT, "address",
                            "The tarnvale address involved in the transaction."},
                           CategoryResult(),
                           {RPCResult::Type::AMOUNT_TEXT, "amount", "The amount in " + UNIT_TICKER},
                           LabelResult(),
                           VoutResult(),
                           FeeResult(" "),
                           AbandonedResult(),
                       }}}});
                fields.push_back({RPCResult::Type::HEX_TEXT, "hex", "Raw data for transaction"});
                fields.push_back(
                    {RPCResult::Type::OBJECT,
                     "decoded",
                     "Optional, the decoded transaction (only present when `verbose` is passed)",
                     {{RPCResult::Type::ELIDED, "",
                       "Equivalent to the RPC decoderawtransaction method, or the RPC "
                       "getrawtransaction method when `verbose` is passed."}}});
                return fields;
            }()},
        RPCExampleText{CliHelpExample("gettransaction", EXAMPLE_TXID) +
                       CliHelpExample("gettransaction", EXAMPLE_TXID + " true") +
                       CliHelpExample("gettransaction", EXAMPLE_TXID + " false true") +
                       JsonRpcHelpExample("gettransaction", EXAMPLE_TXID)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            const uint256 id = ParseHashParam(request.params[0], "txid");
            // The same filter is used for the totals and for the details, so both count the same
            // set of coins.
            const Ownership filter = FilterFromValue(request.params[1], *wallet);
            const bool verbose = request.params[2].isNull() ? false : request.params[2].get_bool();
            const CWalletTx* wtx = wallet->FindWalletTx(id);
            if (wtx == nullptr) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Invalid or non-wallet transaction id");
            }
            const CAmount credit = wtx->GetCachedCredit(filter);
            const CAmount debit = wtx->GetCachedDebit(filter);
            const CAmount fee = wtx->GetFeePaid(filter);
            UniValue entry(UniValue::VOBJ);
            // Adding the fee back leaves the amount moved without it. If coins of 100 are spent to
            // pay 30 with a fee of 1, the change credit is 69 and the amount is 69 - 100 + 1 =
            // -30, with -1 shown separately as the fee.
            entry.pushKV("amount", AmountToJsonNumber(credit - debit + fee));
            // A debit above zero means that the transaction spent coins matching the filter. A
            // purely incoming transaction therefore has no "fee" key at the top level.
            if (debit > 0) entry.pushKV("fee", AmountToJsonNumber(-fee));
            WalletTxToJSON(*wallet, *wtx, entry);
            UniValue details(UniValue::VARR);
            // The minimum depth of 0 hides the receipts of a conflicted transaction from the
            // details, while its sends stay listed.
            AppendWalletTxEntries(*wallet, *wtx, 0, false, details, filter, std::nullopt);
            entry.pushKV("details", std::move(details));
            entry.pushKV("hex", TransactionToHex(*wtx->tx, wallet->chain().RpcStreamFlags()));
            if (verbose) {
                UniValue decoded(UniValue::VOBJ);
                TransactionToJson(*wtx->tx, uint256(), decoded, false, 0);
                entry.pushKV("decoded", std::move(decoded));
            }
            return entry;
        },
    };
}

RPCHelpMan abandontransaction() {
    return RPCHelpMan{
        "abandontransaction",
        "\nMark in-wallet transaction <txid> as abandoned\nThis will mark this transaction and all "
        "its in-wallet descendants as abandoned which will allow\nfor their inputs to be "
        "respent.  It can be used to replace \"stuck\" or evicted transactions.\nIt only works on "
        "transactions which are not included in a block and are not currently in the "
        "mempool.\nIt has no effect on transactions which are already abandoned.\n",
        {
            {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, "The transaction id"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("abandontransaction", EXAMPLE_TXID) +
                       JsonRpcHelpExample("abandontransaction", EXAMPLE_TXID)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            const uint256 id = ParseHashParam(request.params[0], "txid");
            // Looked up first so that an unknown id and a transaction that cannot be abandoned
            // give different messages; the error code is the same for both. The lock spans the
            // lookup and the change.
            if (wallet->FindWalletTx(id) == nullptr) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Invalid or non-wallet transaction id");
            }
            if (!wallet->AbandonWalletTx(id)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "Transaction not eligible for abandonment");
            }
            return NullUniValue;
        },
    };
}

// The wallet's last processed block, its height and its hash: the caller's
// lock keeps them of one block while it checks the heights against them.
struct ProcessedBlock {
    int height;
    uint256 hash;
};
// REQUIRES lets Clang's thread safety analysis flag a call made without cs_wallet. Both values are
// copied out, so they still belong together after the lock is released, though the wallet may have
// moved on by then.
ProcessedBlock LastProcessedBlock(const CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    return {wallet.m_last_block_processed_height, wallet.m_last_block_processed};
}

}  // namespace

// Reserves the rescan, checks the range under the lock, and then scans without holding it. The
// reservation comes first, so a call made during another rescan gets that error before its
// arguments are looked at.
UniValue RescanBlockchainHandler(const RPCHelpMan&, const JSONRPCRequest& request) {
    const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    CWallet& w = *wallet;
    // Declared at function level because ScanChainForWalletTxs needs it: it has to outlive the
    // locked block below and last until the scan has returned.
    RescanReservation reserver(w);
    if (!reserver.Acquire()) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                 "Wallet is currently rescanning. Abort existing rescan or wait.");
    }
    int start_height = 0;
    // Left empty when no stop height is given, and passed on empty, so that "no limit" is not
    // confused with a height.
    std::optional<int> stop_height;
    uint256 start_block;
    {
        // The lock covers only the checks and the lookup of the start block. A scan may take long,
        // and holding cs_wallet through it would block the other users of the wallet; the results
        // needed later are therefore declared outside this block.
        LOCK(w.cs_wallet);
        const ProcessedBlock tip = LastProcessedBlock(w);
        const int tip_height = tip.height;
        if (!request.params[0].isNull()) {
            start_height = request.params[0].get_int();
            // Both ends of the range are allowed: with the last processed block at 100, a start of
            // 0 or 100 passes and 101 is refused.
            if (start_height < 0 || start_height > tip_height) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid start_height");
            }
        }
        if (!request.params[1].isNull()) {
            stop_height = request.params[1].get_int();
            if (*stop_height < 0 || *stop_height > tip_height) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid stop_height");
            }
            // Runs after the start height is settled. Equal heights pass, and when no start is
            // given it is 0, so any stop height that got this far is accepted.
            if (*stop_height < start_height) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "stop_height must be greater than start_height");
            }
        }
        // Asked before the scan starts, so that missing block data is reported with its cause
        // instead of surfacing as a failure partway through.
        if (!w.chain().HasBlocksInRange(tip.hash, start_height, stop_height)) {
            throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                     "Can't rescan beyond pruned data. Use RPC call "
                                     "getblockchaininfo to determine your pruned height.");
        }
        // Looks the start block up as an ancestor of the wallet's last processed block, so it lies
        // on that block's chain. The range check above makes such an ancestor exist, and the call
        // must run because it fills in `start_block`.
        InternalCheck(
            w.chain().findAncestorByHeight(tip.hash, start_height, FoundBlock().hash(start_block)));
    }
    const ChainScanResult scan =
        w.ScanChainForWalletTxs(start_block, start_height, stop_height, reserver, true);
    // Failure and abort are both thrown as errors, so the result below is built only for a scan
    // that ended in neither way.
    if (scan.status == ChainScanResult::ScanFailed) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                 "Rescan failed. Potentially corrupted data files.");
    }
    if (scan.status == ChainScanResult::ScanAborted) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Rescan aborted.");
    }
    UniValue result(UniValue::VOBJ);
    result.pushKV("start_height", start_height);
    // This is the last height actually scanned, not the one asked for, and it is null when no
    // block was scanned.
    result.pushKV("stop_height",
                  scan.last_scanned_height ? UniValue(*scan.last_scanned_height) : NullUniValue);
    return result;
}

std::span<const CRPCCommand::Factory> HistoryRpcDefinitions() {
    // The array must be static: the returned span only points at it and would dangle if the array
    // ended with the call. The entries are factories, so listing them here builds no help text
    // yet.
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {
        abandontransaction, gettransaction,         listsinceblock,
        listtransactions,   listwallettransactions, rescanblockchain};
    return DEFINITIONS;
}
