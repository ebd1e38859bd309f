// The wallet's sending commands: sendtoaddress and sendmany build, sign,
// commit and broadcast one transaction through the wallet's builder, which
// alone decides whether it is canonical, a peg-in, a peg-out or an MWEB
// transfer; settxfee sets the wallet's pay-tx-fee rate.
#include <core_io.h>
#include <key_io.h>
#include <random.h>
#include <rpc/raw_tx_support.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/address.h>
#include <script/standard.h>
#include <util/fees.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc_send.h>
#include <wallet/rpcwallet.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// --- Shared argument fragments ---

RPCArg ConfTargetArgument() {
    // The default is given as descriptive text for the help, not as a value to apply. A request
    // that omits the argument reaches ApplyFeeArguments as null.
    return {"conf_target", RPCArg::Type::NUMBER, std::string{"wallet -txconfirmtarget"},
            "Confirmation target in blocks"};
}

// The separator closes one quote, breaks the line and opens the next quote, while the outer quotes
// complete the first and last names. Two names X and Y thus come out as "X" and "Y" on separate
// lines. The indent is placed before the first name.
RPCArg EstimateModeArgument(const std::string& indent) {
    return {"estimate_mode", RPCArg::Type::TEXT, std::string{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" + indent + "\"" +
                JoinFeeModeNames("\"\n\"") + "\""};
}

// The unit here is per vB, while settxfee takes whole coins per kvB. The same digits therefore
// mean very different fees in the two places.
RPCArg FeeRateArgument() {
    return {"fee_rate", RPCArg::Type::COIN_AMOUNT,
            std::string{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in " + UNIT_ATOM + "/vB."};
}

// Leaving it out is not the same as false: the send commands then do not touch signal_rbf, and the
// wallet's default applies.
RPCArg ReplaceableArgument() {
    return {"replaceable", RPCArg::Type::BOOLEAN, std::string{"wallet default"},
            "Allow this transaction to be replaced by a transaction with higher fees via BIP 125"};
}

// Turns an object of address to amount into recipients, appended in the order of the keys. It
// throws at the first bad entry, and entries already appended stay in the vector, so callers pass
// a fresh one and drop it on error.
void ParseRecipientAmounts(const UniValue& amounts, const UniValue& subtract_fee_from,
                           std::vector<TxRecipient>& recipients) {
    std::set<CTxDestination> seen;
    // Keys and values are paired by index, not looked up by name. Should an object hold the same
    // key twice, each occurrence keeps its own value and the second one reaches the duplicate test
    // below.
    const std::vector<std::string> keys = amounts.getKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& text = keys[i];
        const CTxDestination dest = AddressTextToDestination(text);
        // The offending text is added to the message, since sendmany may pass many addresses and
        // the caller needs to know which one failed.
        if (!IsValidDestination(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "Invalid Tarnvale address: " + text);
        }
        // Two spellings of one destination are one recipient.
        if (!seen.insert(dest).second) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Invalid parameter, duplicated address: " + text);
        }
        TxRecipient recipient;
        // The receiver holds either a script or a stealth address, so canonical and MWEB
        // recipients travel in one list and the builder sorts them out later.
        recipient.receiver = ScriptOrStealth::FromDestination(dest);
        recipient.amount = ParseRpcAmount(amounts[i]);
        // The comparison uses the address text exactly as it was given as the key, not the decoded
        // destination. An entry that matches no key has no effect, and a repeated one just sets
        // the flag again.
        for (size_t j = 0; j < subtract_fee_from.size(); ++j) {
            if (subtract_fee_from[j].get_str() == text) recipient.subtract_fee = true;
        }
        recipients.push_back(std::move(recipient));
    }
}

// The common end of sendtoaddress and sendmany, both of which hold cs_wallet when they call it.
// The steps run in a fixed order: checks, write hold, shuffle, build, commit. Recipients are taken
// by value because the list is reordered here.
UniValue SendToRecipients(CWallet& wallet, const CoinControlSettings& coin_control,
                          std::vector<TxRecipient> recipients,
                          std::map<std::string, std::string> value_map, bool verbose) {
    // sendmany has no earlier check of its own, so this is where a locked wallet stops it. For
    // sendtoaddress it repeats a test already made.
    RequireUnlockedWallet(wallet);
    // Such a wallet cannot sign by itself. Refusing here gives a clear message before anything is
    // built or written.
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                 "Error: Private keys are disabled for this wallet");
    }
    // The change key, the pool's top-up and the record are committed
    // together, before the broadcast.
    const CWallet::RecordWriteHold hold(wallet, CWallet::Held::EVERY_WRITE);
    // The outputs must not reveal the order of the request.
    FastRng rng;
    // The fee flag is a member of the recipient and moves with it, so shuffling does not change
    // who pays the fee.
    ShuffleWithRng(recipients.begin(), recipients.end(), rng);

    CTransactionRef tx;
    CAmount fee = 0;
    int change_position = -1;
    bilingual_str error;
    FeeEstimateInfo fee_calc;
    std::vector<mw::Coin> mweb_coins;
    // Whatever makes the builder fail, the caller gets the insufficient-funds code, and only the
    // message tells the actual cause. On success `tx`, `fee_calc` and `mweb_coins` are used below;
    // the fee and change position are not read again here.
    if (!wallet.CreateTransactionBothWays(recipients, tx, fee, change_position, error, coin_control,
                                          fee_calc, true, &mweb_coins)) {
        throw MakeRpcErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS, error.m_original);
    }
    // The coins the builder produced for the MWEB side are handed over with the transaction, so
    // both are committed in one call. A failure throws, so no transaction id is returned for a
    // send that was not recorded.
    CommitOrThrow(wallet, tx, std::move(value_map), mweb_coins);
    // Without verbose the result is a bare string, not an object. Clients depend on that shape,
    // and SendResults documents both forms.
    if (!verbose) return tx->GetHash().ToHex();
    UniValue result(UniValue::VOBJ);
    result.pushKV("txid", tx->GetHash().ToHex());
    result.pushKV("fee_reason", FeeReasonText(fee_calc.reason));
    return result;
}

namespace {

// Used by the two sending commands before they take cs_wallet, so that coins are chosen from a
// wallet that has handled the latest blocks. The unnamed namespace keeps it apart from the
// function of the same name in the receiving commands.
std::shared_ptr<CWallet> CaughtUpWallet(const JSONRPCRequest& request) {
    std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    wallet->SyncToLastProcessedBlock();
    return wallet;
}

// Lists the two result shapes in the order plain, then verbose. They must match the two return
// paths of SendToRecipients. The id's help text is a parameter because sendmany words it
// differently.
RPCResultList SendResults(const std::string& txid_help) {
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::HEX_TEXT, "txid",
                  txid_help},
        RPCResult{"if verbose is set to true",
                  RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::HEX_TEXT, "txid", txid_help},
                      {RPCResult::Type::TEXT, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

}  // namespace

// The handler reads its arguments by position, from params[0] for the address to params[10] for
// verbose. Inserting an argument in the list means renumbering those reads, and would break
// callers who pass positional arguments.
RPCHelpMan sendtoaddress() {
    const std::string& a = HELP_EXAMPLE_ADDRESSES[0];
    return RPCHelpMan{
        "sendtoaddress",
        "\nSend an amount to a given address." + PassphraseHelpSuffix,
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address to send to."},
            {"amount", RPCArg::Type::COIN_AMOUNT, RPCArg::Presence::REQUIRED,
             "The amount in " + UNIT_TICKER + " to send. eg 0.1"},
            {"comment", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "A comment used to store what the transaction is for.\nThis is not part of the "
             "transaction, just kept in your wallet."},
            {"comment_to", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "A comment to store the name of the person or organization\nto which you're sending "
             "the transaction. This is not part of the \ntransaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOLEAN, std::string{"false"},
             "The fee will be deducted from the amount being sent.\nThe recipient will receive "
             "less pelmints than you enter in the amount field."},
            ReplaceableArgument(),
            ConfTargetArgument(),
            EstimateModeArgument("       "),
            {"avoid_reuse", RPCArg::Type::BOOLEAN, std::string{"true"},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty "
             "addresses; addresses are considered\ndirty if they have previously been used in a "
             "transaction."},
            FeeRateArgument(),
            {"verbose", RPCArg::Type::BOOLEAN, std::string{"false"},
             "If true, return extra information about the transaction."},
        },
        SendResults("The transaction id."),
        RPCExampleText{
            "\nSend 0.1 PELM\n" + CliHelpExample("sendtoaddress", "\"" + a + "\" 0.1") +
            "\nSend 0.1 PELM with a confirmation target of 6 blocks in economical fee estimate "
            "mode using positional arguments\n" +
            CliHelpExample("sendtoaddress", "\"" + a +
                                                "\" 0.1 \"donation\" \"velmo's outpost\" false "
                                                "true 6 economical") +
            "\nSend 0.1 PELM with a fee rate of 1.1 " + UNIT_ATOM +
            "/vB, subtract fee from amount, BIP125-replaceable, using positional arguments\n" +
            CliHelpExample(
                "sendtoaddress",
                "\"" + a + "\" 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 PELM with a confirmation target of 6 blocks in economical fee estimate "
            "mode using named arguments\n" +
            CliHelpExample("-named sendtoaddress", "address=\"" + a +
                                                       "\" amount=0.2 conf_target=6 "
                                                       "estimate_mode=\"economical\"") +
            "\nSend 0.5 PELM with a fee rate of 25 " + UNIT_ATOM + "/vB using named arguments\n" +
            CliHelpExample("-named sendtoaddress", "address=\"" + a + "\" amount=0.5 fee_rate=25") +
            CliHelpExample("-named sendtoaddress",
                           "address=\"" + a +
                               "\" amount=0.5 fee_rate=25 subtractfeefromamount=false "
                               "replaceable=true avoid_reuse=true comment=\"2 pizzas\" "
                               "comment_to=\"dorwin\" verbose=true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            const UniValue& params = request.params;

            std::map<std::string, std::string> value_map;
            // An empty string counts as not given. A positional caller can thus pass "" to reach a
            // later argument without storing an empty comment.
            if (!params[2].isNull() && !params[2].get_str().empty()) {
                value_map["comment"] = params[2].get_str();
            }
            // The comment_to argument is stored under the key "to", not under its argument name.
            if (!params[3].isNull() && !params[3].get_str().empty()) {
                value_map["to"] = params[3].get_str();
            }
            const bool subtract_fee = params[4].isNull() ? false : params[4].get_bool();

            CoinControlSettings coin_control;
            if (!params[5].isNull()) coin_control.signal_rbf = params[5].get_bool();
            // The wallet's flag is the starting value, so with the argument left out a wallet with
            // the flag avoids reuse and one without it does not.
            bool avoid_reuse = wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            if (!params[8].isNull()) {
                const bool given = params[8].get_bool();
                // Only turning the feature on needs the wallet flag. With the flag unset, true is
                // an error and false changes nothing; with it set, false switches avoidance off
                // for this one send.
                if (given && !avoid_reuse) {
                    throw MakeRpcErrorObject(
                        RPC_WALLET_ERROR,
                        "wallet does not have the \"avoid reuse\" feature enabled");
                }
                avoid_reuse = given;
            }
            coin_control.avoid_address_reuse = avoid_reuse;
            // If only some of an address's coins were spent, the rest would sit on an address that
            // now counts as used and would be avoided later. Spending them together prevents that.
            if (avoid_reuse) coin_control.avoid_partial_spends = true;
            // The fee rate is params[9] here but params[8] in sendmany, which has no avoid_reuse
            // argument ahead of it.
            ApplyFeeArguments(*wallet, coin_control, params[6], params[7], params[9], false);
            // Checked before the address and amount are parsed, so a locked wallet is reported
            // ahead of a mistake in either of them.
            RequireUnlockedWallet(*wallet);

            UniValue amounts(UniValue::VOBJ);
            // The single payment is wrapped as a one-entry object so that it passes through the
            // same parser as sendmany. An address with amount 0.1 becomes {address: 0.1}, and the
            // duplicate test can never fire.
            amounts.pushKV(params[0].get_str(), params[1]);
            UniValue subtract_from(UniValue::VARR);
            // The same text serves as key and as fee entry, so the exact text match in
            // ParseRecipientAmounts is bound to succeed.
            if (subtract_fee) subtract_from.push_back(params[0].get_str());
            std::vector<TxRecipient> recipients;
            ParseRecipientAmounts(amounts, subtract_from, recipients);
            const bool verbose = params[10].isNull() ? false : params[10].get_bool();
            return SendToRecipients(*wallet, coin_control, std::move(recipients), value_map,
                                    verbose);
        },
    };
}

// Builds its inputs for the same two helpers as sendtoaddress, but takes the amounts object
// straight from the caller. The minconf argument at params[2] is never read; it only holds its
// place so that later positions stay put.
RPCHelpMan sendmany() {
    const std::string& a = HELP_EXAMPLE_ADDRESSES[0];
    const std::string& b = HELP_EXAMPLE_ADDRESSES[1];
    // Kept in a variable because it is passed to SendResults, which uses it for both the plain and
    // the verbose form.
    const std::string txid_help =
        "The transaction id for the send. Only 1 transaction is created regardless of\nthe number "
        "of addresses.";
    return RPCHelpMan{
        "sendmany",
        "\nSend multiple times. Amounts are double-precision floating point numbers." +
            PassphraseHelpSuffix,
        {
            {"dummy", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "Must be set to \"\" for backwards compatibility.", "\"\""},
            {"amounts",
             RPCArg::Type::OBJ,
             RPCArg::Presence::REQUIRED,
             "The addresses and amounts",
             {
                 {"address", RPCArg::Type::COIN_AMOUNT, RPCArg::Presence::REQUIRED,
                  "The tarnvale address is the key, the numeric amount (can be string) in " +
                      UNIT_TICKER + " is the value"},
             }},
            {"minconf", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED,
             "Ignored dummy value"},
            {"comment", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, "A comment"},
            {"subtractfeefrom",
             RPCArg::Type::ARR,
             RPCArg::Presence::OPTIONAL_NAMED,
             "The addresses.\nThe fee will be equally deducted from the amount of each selected "
             "address.\nThose recipients will receive less pelmints than you enter in their "
             "corresponding amount field.\nIf no addresses are specified here, the sender pays "
             "the fee.",
             {
                 {"address", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "Subtract fee from this address"},
             }},
            ReplaceableArgument(),
            ConfTargetArgument(),
            EstimateModeArgument("       "),
            FeeRateArgument(),
            {"verbose", RPCArg::Type::BOOLEAN, std::string{"false"},
             "If true, return extra infomration about the transaction."},
        },
        SendResults(txid_help),
        RPCExampleText{
            "\nSend two amounts to two different addresses:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + a + "\\\":0.01,\\\"" + b + "\\\":0.02}\"") +
            "\nSend two amounts to two different addresses setting the confirmation and "
            "comment:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + a + "\\\":0.01,\\\"" + b +
                                           "\\\":0.02}\" 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            CliHelpExample("sendmany", "\"\" \"{\\\"" + a + "\\\":0.01,\\\"" + b +
                                           "\\\":0.02}\" 1 \"\" \"[\\\"" + a + "\\\",\\\"" + b +
                                           "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            JsonRpcHelpExample("sendmany",
                               "\"\", {\"" + a + "\":0.01,\"" + b + "\":0.02}, 6, \"testing\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            LOCK(wallet->cs_wallet);
            const UniValue& params = request.params;
            // Null is accepted as well as the empty string. A non-empty text is refused, and a
            // value that is not a string makes get_str throw.
            if (!params[0].isNull() && !params[0].get_str().empty()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            }
            // get_obj throws when the argument is not an object, so a wrong type is caught before
            // any recipient is parsed. An empty object passes this point and gives an empty
            // recipient list.
            const UniValue amounts = params[1].get_obj();
            std::map<std::string, std::string> value_map;
            if (!params[3].isNull() && !params[3].get_str().empty()) {
                value_map["comment"] = params[3].get_str();
            }
            UniValue subtract_from(UniValue::VARR);
            // Left out, the array stays empty and no recipient is marked, so the sender pays the
            // fee. Anything that is neither null nor an array throws here.
            if (!params[4].isNull()) subtract_from = params[4].get_array();

            // Outputs on used addresses may be spent here, whatever the
            // wallet's flags.
            CoinControlSettings coin_control;
            if (!params[5].isNull()) coin_control.signal_rbf = params[5].get_bool();
            // Runs before the recipients are parsed, so a bad fee argument is reported ahead of a
            // bad address.
            ApplyFeeArguments(*wallet, coin_control, params[6], params[7], params[8], false);

            std::vector<TxRecipient> recipients;
            // Here the duplicate test has real work to do: two keys that decode to one destination
            // are refused, not merged, and nothing has been built or written by then.
            ParseRecipientAmounts(amounts, subtract_from, recipients);
            const bool verbose = params[9].isNull() ? false : params[9].get_bool();
            return SendToRecipients(*wallet, coin_control, std::move(recipients),
                                    std::move(value_map), verbose);
        },
    };
}

// Sets a wallet-wide rate and sends nothing. Unlike the sending commands it does not wait for the
// wallet to catch up with the chain, since it looks at no transactions or coins.
RPCHelpMan settxfee() {
    return RPCHelpMan{
        "settxfee",
        "\nSet the transaction fee per kB for this wallet. Overrides the global -paytxfee "
        "command line parameter.\nCan be deactivated by passing 0 as the fee. In that case "
        "automatic fee selection will be used by default.\n",
        {
            {"amount", RPCArg::Type::COIN_AMOUNT, RPCArg::Presence::REQUIRED,
             "The transaction fee in " + UNIT_TICKER + "/kvB"},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", "Returns true if successful"},
        RPCExampleText{CliHelpExample("settxfee", "0.00001") +
                       JsonRpcHelpExample("settxfee", "0.00001")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            const CAmount amount = ParseRpcAmount(request.params[0]);
            // The amount is read as the fee for 1000 vbytes. An amount of 5000 base units thus
            // means 5 per vbyte, the unit that fee_rate uses in the sending commands.
            const FeeRate rate(amount, 1000);
            // The wallet's maximum is an absolute fee per transaction, turned into a rate by
            // treating it as the price of 1000 vbytes. With a maximum of 2000000 base units, a
            // 1000 vbyte transaction at the ceiling pays exactly that maximum.
            const FeeRate ceiling(wallet->m_max_tx_fee, 1000);
            // Zero skips the three limits because it is not a rate but the way to switch the
            // setting off. Without this test it would be refused as soon as either minimum was
            // above zero.
            if (rate != FeeRate(0)) {
                const FeeRate relay_min = wallet->chain().RelayMinFeeRate();
                // The relay minimum is tested before the wallet's own, so a rate below both is
                // reported against the relay limit. A rate equal to a minimum is accepted.
                if (rate < relay_min) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        StringFormat("txfee cannot be less than min relay tx fee (%s)",
                                     relay_min.ToString()));
                }
                if (rate < wallet->m_min_fee_rate) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        StringFormat("txfee cannot be less than wallet min fee (%s)",
                                     wallet->m_min_fee_rate.ToString()));
                }
                // A rate exactly at the ceiling is still allowed; only one above it is refused.
                if (rate > ceiling) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        StringFormat("txfee cannot be more than wallet max tx fee (%s)",
                                     ceiling.ToString()));
                }
            }
            // Reached only after the checks have passed or were skipped for zero, so a refused
            // rate leaves the earlier setting in force.
            wallet->m_pay_fee_rate = rate;
            return true;
        },
    };
}

// Turns the boolean result of the commit into an RPC error, so callers cannot overlook a failed
// write. It returns nothing on success; the caller reads the id from the transaction it already
// holds. The metadata map is taken by value so that it can be moved on.
void CommitOrThrow(CWallet& wallet, const CTransactionRef& tx,
                   std::map<std::string, std::string> value_map,
                   const std::vector<mw::Coin>& mweb_coins) {
    // The empty braces fill a parameter these commands have no data for. The comments travel in
    // `value_map`, and the MWEB coins go along in the same call.
    if (!wallet.CommitTransaction(tx, std::move(value_map), {}, mweb_coins)) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                 "Error: The transaction could not be written to the wallet "
                                 "file and was not broadcast.");
    }
}

std::span<const CRPCCommand::Factory> SendRpcDefinitions() {
    // Each entry is a function that builds the command's description and handler, so a command
    // missing from this table is not offered through the span. Static storage keeps the table
    // valid after the return.
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {sendmany, sendtoaddress, settxfee};
    return DEFINITIONS;
}
