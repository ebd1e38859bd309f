// The wallet's funding, PSBT and raw-signing commands: fundrawtransaction,
// walletcreatefundedpsbt, send, walletprocesspsbt and
// signrawtransactionwithwallet, with the funding-options reader they share.
// Outputs, prevouts and the signing answer come from rpc/raw_tx_support;
// inputs and change come from the wallet's builder.
#include <core_io.h>
#include <key_io.h>
#include <outputtype.h>
#include <psbt.h>
#include <rpc/raw_tx_support.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/fees.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc_funding.h>
#include <wallet/rpc_send.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using Type = RPCArg::Type;
using Presence = RPCArg::Presence;
using RType = RPCResult::Type;

// The fee estimate mode text with `blanks` spaces before each quoted name.
std::string EstimateModeText(int blanks) {
    const std::string indent(blanks, ' ');
    return "The fee estimate mode, must be one of (case insensitive):\n" + indent + "\"" +
           JoinFeeModeNames("\"\n" + indent + "\"") + "\"";
}

const std::string FEE_RATE_DEFAULT = "not set, fall back to wallet fee estimation";
const std::string SIGHASH_TEXT =
    "The signature hash type to sign with if not specified by the PSBT. Must be one of\n"
    "       \"ALL\"\n"
    "       \"NONE\"\n"
    "       \"SINGLE\"\n"
    "       \"ALL|ANYONECANPAY\"\n"
    "       \"NONE|ANYONECANPAY\"\n"
    "       \"SINGLE|ANYONECANPAY\"";
const std::string RBF_TEXT =
    "Marks this transaction as BIP125 replaceable.\n"
    "Allows this transaction to be replaced by a transaction with higher fees";
const std::string WATCHING_TEXT =
    "Also select inputs which are watch only.\n"
    "Only solvable inputs can be used. Watch-only destinations are solvable if the public key "
    "and/or output script was imported,\n"
    "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field.";

std::vector<RPCArg> OutputEntries() {
    return {
        {"",
         Type::OBJ,
         Presence::OPTIONAL_IMPLIED,
         "",
         {
             {"address", Type::COIN_AMOUNT, Presence::REQUIRED,
              "A key-value pair. The key (string) is the tarnvale address, the value (float or "
              "string) is the amount in " +
                  UNIT_TICKER},
         }},
        {"",
         Type::OBJ,
         Presence::OPTIONAL_IMPLIED,
         "",
         {
             {"data", Type::HEX_TEXT, Presence::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data"},
         }},
    };
}

RPCArg ChangeAddressOption(const std::string& name, Type type) {
    return {name, type, std::string("pool address"), "The tarnvale address to receive the change"};
}
RPCArg ChangePositionOption(const std::string& name) {
    return {name, Type::NUMBER, std::string("random"), "The index of the change output"};
}
RPCArg ChangeTypeOption(const std::string& address_key) {
    return {"change_type", Type::TEXT, std::string("set by -changetype"),
            "The output type to use. Only valid if " + address_key +
                " is not specified. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\"."};
}
RPCArg LockOption(const std::string& name) {
    return {name, Type::BOOLEAN, std::string("false"), "Lock selected unspent outputs"};
}
RPCArg FeeRateOption() {
    return {"fee_rate", Type::COIN_AMOUNT, FEE_RATE_DEFAULT,
            "Specify a fee rate in " + UNIT_ATOM + "/vB."};
}
RPCArg ConfTargetOption() {
    return {"conf_target", Type::NUMBER, std::string("wallet -txconfirmtarget"),
            "Confirmation target in blocks"};
}
RPCArg EstimateModeOption(int blanks) {
    return {"estimate_mode", Type::TEXT, std::string("unset"), EstimateModeText(blanks)};
}

RPCArg SubtractFeeArg(const std::string& name, const std::string& description) {
    return {name,
            Type::ARR,
            std::string("empty array"),
            description,
            {
                {"vout_index", Type::NUMBER, Presence::OPTIONAL_IMPLIED,
                 "The zero-based output index, before a change output is added."},
            }};
}

// The options object read into a settings record. The older camelCase
// spellings stand beside the newer ones; the newer wins.
const std::map<std::string, ExpectedJsonType>& FundingOptionKeys() {
    static const std::map<std::string, ExpectedJsonType> KEYS = {
        {"add_inputs", UniValue::VBOOL},
        {"add_to_wallet", UniValue::VBOOL},
        {"changeAddress", UniValue::VSTR},
        {"change_address", UniValue::VSTR},
        {"changePosition", UniValue::VNUM},
        {"change_position", UniValue::VNUM},
        {"change_type", UniValue::VSTR},
        {"includeWatching", UniValue::VBOOL},
        {"include_watching", UniValue::VBOOL},
        {"inputs", UniValue::VARR},
        {"lockUnspents", UniValue::VBOOL},
        {"lock_unspents", UniValue::VBOOL},
        {"locktime", UniValue::VNUM},
        {"fee_rate", ExpectedJsonType()},
        {"feeRate", ExpectedJsonType()},
        {"psbt", UniValue::VBOOL},
        {"subtractFeeFromOutputs", UniValue::VARR},
        {"subtract_fee_from_outputs", UniValue::VARR},
        {"replaceable", UniValue::VBOOL},
        {"conf_target", UniValue::VNUM},
        {"estimate_mode", UniValue::VSTR},
    };
    return KEYS;
}

// The value of `newer` when present, else of `older` (null when neither).
const UniValue& EitherSpelling(const UniValue& options, const std::string& newer,
                               const std::string& older) {
    return options.exists(newer) ? options[newer] : options[older];
}

// The answer of walletprocesspsbt-like replies.
UniValue PsbtReply(const PartiallySignedTx& psbt, bool complete) {
    UniValue result(UniValue::VOBJ);
    result.pushKV("psbt", PsbtToBase64(psbt));
    result.pushKV("complete", complete);
    return result;
}

// The answer of the funding commands: the funded transaction in `key`'s
// form, its fee and the change position.
UniValue FundedReply(const std::string& key, const std::string& funded, CAmount fee,
                     int change_position) {
    UniValue result(UniValue::VOBJ);
    result.pushKV(key, funded);
    result.pushKV("fee", AmountToJsonNumber(fee));
    result.pushKV("changepos", change_position);
    return result;
}

bool WalletDefaultReplaceable(const CWallet& wallet) { return wallet.m_signal_replaceable; }

}  // namespace

FundingRequest ReadFundingOptions(const CWallet& wallet, const UniValue& options,
                                  CoinControlSettings& coin_control, bool override_min_fee) {
    FundingRequest request;
    if (options.isNull()) {
        coin_control.allow_watch_only = IncludeWatchOnlyFromValue(NullUniValue, wallet);
        return request;
    }
    if (options.isBool()) {
        coin_control.allow_watch_only = options.get_bool();
        return request;
    }
    CheckRpcValueType(options, UniValue::VOBJ);
    CheckRpcObjectKeys(options, FundingOptionKeys(), /*allow_null=*/true, /*strict=*/true);

    if (options.exists("add_inputs")) coin_control.add_inputs = options["add_inputs"].get_bool();

    const bool has_change_address =
        options.exists("change_address") || options.exists("changeAddress");
    if (has_change_address) {
        const std::string& text =
            EitherSpelling(options, "change_address", "changeAddress").get_str();
        const CTxDestination dest = AddressTextToDestination(text);
        if (!IsValidDestination(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "Change address must be a valid tarnvale address");
        }
        coin_control.change_dest = dest;
    }
    if (options.exists("change_position") || options.exists("changePosition")) {
        request.change_position =
            EitherSpelling(options, "change_position", "changePosition").get_int();
    }
    if (options.exists("change_type")) {
        if (has_change_address) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Cannot specify both change address and address type options");
        }
        const std::string& name = options["change_type"].get_str();
        OutputType type;
        if (!OutputTypeFromName(name, type)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "Unknown change type '" + name + "'");
        }
        // Funding builds canonical outputs only: a stealth change output
        // would leave the extension-block part to nobody.
        if (type == OutputType::MWEB) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "MWEB address type not yet supported for raw transactions");
        }
        coin_control.change_type = type;
    }
    coin_control.allow_watch_only = IncludeWatchOnlyFromValue(
        EitherSpelling(options, "include_watching", "includeWatching"), wallet);
    if (options.exists("lock_unspents") || options.exists("lockUnspents")) {
        request.lock_unspents = EitherSpelling(options, "lock_unspents", "lockUnspents").get_bool();
    }
    if (options.exists("feeRate")) {
        if (options.exists("fee_rate")) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Cannot specify both fee_rate (" +
                                                                UNIT_ATOM + "/vB) and feeRate (" +
                                                                UNIT_TICKER + "/kvB)");
        }
        if (options.exists("conf_target")) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Cannot specify both conf_target and feeRate. Please provide either a "
                "confirmation target in blocks for automatic fee estimation, or an explicit fee "
                "rate.");
        }
        if (options.exists("estimate_mode")) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Cannot specify both estimate_mode and feeRate");
        }
        coin_control.fee_rate = FeeRate(ParseRpcAmount(options["feeRate"]));
        coin_control.override_fee_rate = true;
    }
    if (options.exists("subtract_fee_from_outputs") || options.exists("subtractFeeFromOutputs")) {
        request.subtract_fee_from =
            EitherSpelling(options, "subtract_fee_from_outputs", "subtractFeeFromOutputs");
    }
    if (options.exists("replaceable")) coin_control.signal_rbf = options["replaceable"].get_bool();
    ApplyFeeArguments(wallet, coin_control, options["conf_target"], options["estimate_mode"],
                      options["fee_rate"], override_min_fee);
    return request;
}

void FundTransactionWithOptions(CWallet& wallet, CMutableTransaction& tx, CAmount& fee_out,
                                int& change_position, const UniValue& options,
                                CoinControlSettings& coin_control, bool override_min_fee) {
    wallet.SyncToLastProcessedBlock();
    const FundingRequest request =
        ReadFundingOptions(wallet, options, coin_control, override_min_fee);
    change_position = request.change_position;

    if (tx.vout.empty()) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "TX must have at least one output");
    }
    if (change_position != -1 &&
        (change_position < 0 || static_cast<size_t>(change_position) > tx.vout.size())) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "changePosition out of bounds");
    }
    std::set<int> fee_paying;
    for (size_t i = 0; i < request.subtract_fee_from.size(); ++i) {
        const int pos = request.subtract_fee_from[i].get_int();
        if (fee_paying.count(pos)) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Invalid parameter, duplicated position: " + std::to_string(pos));
        }
        if (pos < 0) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Invalid parameter, negative position: " + std::to_string(pos));
        }
        if (static_cast<size_t>(pos) >= tx.vout.size()) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Invalid parameter, position too large: " + std::to_string(pos));
        }
        fee_paying.insert(pos);
    }
    bilingual_str error;
    if (!wallet.AddFundingInputs(tx, fee_out, change_position, error, request.lock_unspents,
                                 fee_paying, coin_control)) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR, error.m_original);
    }
}

namespace {

// Fills `psbt` through the wallet; a failure becomes its RPC error.
bool FillWithWallet(const CWallet& wallet, PartiallySignedTx& psbt, int sighash_type, bool sign,
                    bool bip32derivs) {
    bool complete = true;
    const TxErrorCode code = wallet.CompletePSBT(psbt, complete, sighash_type, sign, bip32derivs);
    if (code != TxErrorCode::Ok) throw RpcErrorFromTransactionError(code);
    return complete;
}

}  // namespace

RPCHelpMan fundrawtransaction() {
    return RPCHelpMan{
        "fundrawtransaction",
        "\nIf the transaction has no inputs, they will be automatically selected to meet its out "
        "value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/"
        "outputs have been added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        " or signrawtransactionwithwallet for that.\n"
        "Note that all existing inputs must have their previous output transaction be in the "
        "wallet.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importaddress or addmultisigaddress (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the "
        "listunspent output.\n"
        "Only pay-to-pubkey, multisig, and P2SH versions thereof are currently supported for "
        "watch-only\n",
        {
            {"hexstring", Type::HEX_TEXT, Presence::REQUIRED,
             "The hex string of the raw transaction"},
            {"options",
             Type::OBJ,
             Presence::OPTIONAL_NAMED,
             "for backward compatibility: passing in a true instead of an object will result in "
             "{\"includeWatching\":true}",
             {
                 {"add_inputs", Type::BOOLEAN, std::string("true"),
                  "For a transaction with existing inputs, automatically include more if they "
                  "are not enough."},
                 ChangeAddressOption("changeAddress", Type::TEXT),
                 ChangePositionOption("changePosition"),
                 ChangeTypeOption("changeAddress"),
                 {"includeWatching", Type::BOOLEAN,
                  std::string("true for watch-only wallets, otherwise false"), WATCHING_TEXT},
                 LockOption("lockUnspents"),
                 FeeRateOption(),
                 {"feeRate", Type::COIN_AMOUNT, FEE_RATE_DEFAULT,
                  "Specify a fee rate in " + UNIT_TICKER + "/kvB."},
                 SubtractFeeArg("subtractFeeFromOutputs",
                                "The integers.\n"
                                "The fee will be equally deducted from the amount of each "
                                "specified output.\n"
                                "Those recipients will receive less tarnvales than you enter in "
                                "their corresponding amount field.\n"
                                "If no outputs are specified here, the sender pays the fee."),
                 {"replaceable", Type::BOOLEAN, std::string("wallet default"), RBF_TEXT},
                 ConfTargetOption(),
                 EstimateModeOption(7),
             },
             "options"},
            {"iswitness", Type::BOOLEAN, std::string("depends on heuristic tests"),
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{
            RType::OBJECT,
            "",
            "",
            {
                {RType::HEX_TEXT, "hex", "The resulting raw transaction (hex-encoded string)"},
                {RType::AMOUNT_TEXT, "fee",
                 "Fee in " + UNIT_TICKER + " the resulting transaction pays"},
                {RType::NUMBER, "changepos", "The position of the added change output, or -1"},
            }},
        RPCExampleText{
            "\nCreate a transaction with no inputs\n" +
            CliHelpExample("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            CliHelpExample("fundrawtransaction", "\"rawtransactionhex\"") +
            "\nSign the transaction\n" +
            CliHelpExample("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" +
            CliHelpExample("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params,
                               {UniValue::VSTR, ExpectedJsonType(), UniValue::VBOOL});
            CMutableTransaction tx;
            const bool try_witness = request.params[2].isNull() || request.params[2].get_bool();
            const bool try_no_witness = request.params[2].isNull() || !request.params[2].get_bool();
            if (!DecodeTransactionHex(tx, request.params[0].get_str(), try_no_witness,
                                      try_witness)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            CoinControlSettings coin_control;
            coin_control.add_inputs = true;
            CAmount fee = 0;
            int change_position = -1;
            FundTransactionWithOptions(*wallet, tx, fee, change_position, request.params[1],
                                       coin_control, /*override_min_fee=*/true);
            return FundedReply("hex", TransactionToHex(CTransaction(tx)), fee, change_position);
        },
    };
}

RPCHelpMan walletcreatefundedpsbt() {
    return RPCHelpMan{
        "walletcreatefundedpsbt",
        "\nCreates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n",
        {
            {"inputs",
             Type::ARR,
             Presence::OPTIONAL_NAMED,
             "Leave empty to add inputs automatically. See add_inputs option.",
             {
                 {"",
                  Type::OBJ,
                  Presence::OPTIONAL_IMPLIED,
                  "",
                  {
                      {"txid", Type::HEX_TEXT, Presence::REQUIRED, "The transaction id"},
                      {"vout", Type::NUMBER, Presence::REQUIRED, "The output number"},
                      {"sequence", Type::NUMBER,
                       std::string("depends on the value of the 'locktime' and "
                                   "'options.replaceable' arguments"),
                       "The sequence number"},
                  }},
             }},
            {"outputs", Type::ARR, Presence::REQUIRED,
             "The outputs (key-value pairs), where none of the keys are duplicated.\n"
             "That is, each address can only appear once and there can only be one 'data' "
             "object.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, "
             "is also\n"
             "accepted as second parameter.",
             OutputEntries()},
            {"locktime", Type::NUMBER, std::string("0"),
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options",
             Type::OBJ,
             Presence::OPTIONAL_NAMED,
             "",
             {
                 {"add_inputs", Type::BOOLEAN, std::string("false"),
                  "If inputs are specified, automatically include more if they are not enough."},
                 ChangeAddressOption("changeAddress", Type::HEX_TEXT),
                 ChangePositionOption("changePosition"),
                 ChangeTypeOption("changeAddress"),
                 {"includeWatching", Type::BOOLEAN,
                  std::string("true for watch-only wallets, otherwise false"),
                  "Also select inputs which are watch only"},
                 LockOption("lockUnspents"),
                 FeeRateOption(),
                 {"feeRate", Type::COIN_AMOUNT, FEE_RATE_DEFAULT,
                  "Specify a fee rate in " + UNIT_TICKER + "/kvB."},
                 SubtractFeeArg("subtractFeeFromOutputs",
                                "The outputs to subtract the fee from.\n"
                                "The fee will be equally deducted from the amount of each "
                                "specified output.\n"
                                "Those recipients will receive less tarnvales than you enter in "
                                "their corresponding amount field.\n"
                                "If no outputs are specified here, the sender pays the fee."),
                 {"replaceable", Type::BOOLEAN, std::string("wallet default"), RBF_TEXT},
                 ConfTargetOption(),
                 EstimateModeOption(9),
             },
             "options"},
            {"bip32derivs", Type::BOOLEAN, std::string("true"),
             "Include BIP 32 derivation paths for public keys if we know them"},
        },
        RPCResult{
            RType::OBJECT,
            "",
            "",
            {
                {RType::TEXT, "psbt", "The resulting raw transaction (base64-encoded string)"},
                {RType::AMOUNT_TEXT, "fee",
                 "Fee in " + UNIT_TICKER + " the resulting transaction pays"},
                {RType::NUMBER, "changepos", "The position of the added change output, or -1"},
            }},
        RPCExampleText{"\nCreate a transaction with no inputs\n" +
                       CliHelpExample("walletcreatefundedpsbt",
                                      "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                      "\"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params,
                               {UniValue::VARR, ExpectedJsonType(), UniValue::VNUM, UniValue::VOBJ,
                                UniValue::VBOOL},
                               /*allow_null=*/true);
            const UniValue& options = request.params[3];
            bool replaceable = WalletDefaultReplaceable(*wallet);
            if (!options.isNull() && !options["replaceable"].isNull()) {
                CheckRpcValueType(options["replaceable"], UniValue::VBOOL);
                replaceable = options["replaceable"].get_bool();
            }
            CMutableTransaction tx = BuildRawTransactionFromRpc(
                request.params[0], request.params[1], request.params[2], replaceable);
            CoinControlSettings coin_control;
            coin_control.add_inputs = tx.vin.empty();
            CAmount fee = 0;
            int change_position = -1;
            FundTransactionWithOptions(*wallet, tx, fee, change_position, options, coin_control,
                                       /*override_min_fee=*/true);
            PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
            const bool bip32derivs =
                request.params[4].isNull() ? true : request.params[4].get_bool();
            FillWithWallet(*wallet, psbt, 1, /*sign=*/false, bip32derivs);
            return FundedReply("psbt", PsbtToBase64(psbt), fee, change_position);
        },
    };
}

RPCHelpMan send() {
    return RPCHelpMan{
        "send",
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSend a transaction.\n",
        {
            {"outputs", Type::ARR, Presence::REQUIRED,
             "The outputs (key-value pairs), where none of the keys are duplicated.\n"
             "That is, each address can only appear once and there can only be one 'data' "
             "object.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also "
             "accepted.",
             OutputEntries()},
            ConfTargetOption(),
            EstimateModeOption(7),
            FeeRateOption(),
            {"options",
             Type::OBJ,
             Presence::OPTIONAL_NAMED,
             "",
             {
                 {"add_inputs", Type::BOOLEAN, std::string("false"),
                  "If inputs are specified, automatically include more if they are not enough."},
                 {"add_to_wallet", Type::BOOLEAN, std::string("true"),
                  "When false, returns a serialized transaction which will not be added to the "
                  "wallet or broadcast"},
                 ChangeAddressOption("change_address", Type::HEX_TEXT),
                 ChangePositionOption("change_position"),
                 ChangeTypeOption("change_address"),
                 ConfTargetOption(),
                 EstimateModeOption(7),
                 FeeRateOption(),
                 {"include_watching", Type::BOOLEAN,
                  std::string("true for watch-only wallets, otherwise false"), WATCHING_TEXT},
                 {"inputs",
                  Type::ARR,
                  std::string("empty array"),
                  "Specify inputs instead of adding them automatically. A JSON array of JSON "
                  "objects",
                  {
                      {"txid", Type::HEX_TEXT, Presence::REQUIRED, "The transaction id"},
                      {"vout", Type::NUMBER, Presence::REQUIRED, "The output number"},
                      {"sequence", Type::NUMBER, Presence::REQUIRED, "The sequence number"},
                  }},
                 {"locktime", Type::NUMBER, std::string("0"),
                  "Raw locktime. Non-0 value also locktime-activates inputs"},
                 LockOption("lock_unspents"),
                 {"psbt", Type::BOOLEAN, std::string("automatic"),
                  "Always return a PSBT, implies add_to_wallet=false."},
                 SubtractFeeArg(
                     "subtract_fee_from_outputs",
                     "Outputs to subtract the fee from, specified as integer indices.\n"
                     "The fee will be equally deducted from the amount of each specified "
                     "output.\n"
                     "Those recipients will receive less tarnvales than you enter in their "
                     "corresponding amount field.\n"
                     "If no outputs are specified here, the sender pays the fee."),
                 {"replaceable", Type::BOOLEAN, std::string("wallet default"), RBF_TEXT},
             },
             "options"},
        },
        RPCResult{
            RType::OBJECT,
            "",
            "",
            {
                {RType::BOOLEAN, "complete", "If the transaction has a complete set of signatures"},
                {RType::HEX_TEXT, "txid",
                 "The transaction id for the send. Only 1 transaction is created regardless "
                 "of the number of addresses."},
                {RType::HEX_TEXT, "hex",
                 "If add_to_wallet is false, the hex-encoded raw transaction with "
                 "signature(s)"},
                {RType::TEXT, "psbt",
                 "If more signatures are needed, or if add_to_wallet is false, the "
                 "base64-encoded (partially) signed transaction"},
            }},
        RPCExampleText{
            "\nSend 0.1 PELM with a confirmation target of 6 blocks in economical fee estimate "
            "mode\n" +
            CliHelpExample("send",
                           "'{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\": 0.1}' 6 economical\n") +
            "Send 0.2 PELM with a fee rate of 1.1 " + UNIT_ATOM +
            "/vB using positional arguments\n" +
            CliHelpExample("send",
                           "'{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\": 0.2}' null \"unset\" 1.1\n") +
            "Send 0.2 PELM with a fee rate of 1 " + UNIT_ATOM + "/vB using the options argument\n" +
            CliHelpExample("send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] +
                                       "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'\n") +
            "Send 0.3 PELM with a fee rate of 25 " + UNIT_ATOM + "/vB using named arguments\n" +
            CliHelpExample("-named send",
                           "outputs='{\"" + HELP_EXAMPLE_ADDRESSES[0] + "\": 0.3}' fee_rate=25\n") +
            "Create a transaction that should confirm the next block, with a specific input, and "
            "return result without adding to wallet or broadcasting to the network\n" +
            CliHelpExample(
                "send", "'{\"" + HELP_EXAMPLE_ADDRESSES[0] +
                            "\": 0.1}' 1 economical '{\"add_to_wallet\": false, "
                            "\"inputs\": "
                            "[{\"txid\":"
                            "\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", "
                            "\"vout\":1}]}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params,
                               {ExpectedJsonType(), UniValue::VNUM, UniValue::VSTR,
                                ExpectedJsonType(), UniValue::VOBJ},
                               /*allow_null=*/true);
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            UniValue options =
                request.params[4].isNull() ? UniValue(UniValue::VOBJ) : request.params[4];
            if (!options.exists("conf_target") && !options.exists("estimate_mode")) {
                options.pushKV("conf_target", request.params[1]);
                options.pushKV("estimate_mode", request.params[2]);
            } else if (!request.params[1].isNull() || !request.params[2].isNull()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Pass conf_target and estimate_mode either as arguments "
                                         "or in the options object, but not both");
            }
            if (options.exists("fee_rate")) {
                if (!request.params[3].isNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Pass the fee_rate either as an argument, or in the "
                                             "options object, but not both");
                }
            } else {
                options.pushKV("fee_rate", request.params[3]);
            }
            if (!options["conf_target"].isNull() &&
                (options["estimate_mode"].isNull() ||
                 (options["estimate_mode"].isStr() &&
                  options["estimate_mode"].get_str() == "unset"))) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Specify estimate_mode");
            }
            static const std::pair<const char*, std::string> OLD_SPELLINGS[] = {
                {"feeRate", "Use fee_rate (" + UNIT_ATOM + "/vB) instead of feeRate"},
                {"changeAddress", "Use change_address"},
                {"changePosition", "Use change_position"},
                {"includeWatching", "Use include_watching"},
                {"lockUnspents", "Use lock_unspents"},
                {"subtractFeeFromOutputs", "Use subtract_fee_from_outputs"},
            };
            for (const auto& [key, text] : OLD_SPELLINGS) {
                if (options.exists(key)) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, text);
            }
            const bool psbt_only = options.exists("psbt") && options["psbt"].get_bool();
            bool replaceable = WalletDefaultReplaceable(*wallet);
            if (options.exists("replaceable")) replaceable = options["replaceable"].get_bool();

            CMutableTransaction tx = BuildRawTransactionFromRpc(
                options["inputs"], request.params[0], options["locktime"], replaceable);
            CoinControlSettings coin_control;
            coin_control.add_inputs = tx.vin.empty();
            CAmount fee = 0;
            int change_position = -1;
            FundTransactionWithOptions(*wallet, tx, fee, change_position, options, coin_control,
                                       /*override_min_fee=*/false);
            const bool add_to_wallet =
                options.exists("add_to_wallet") ? options["add_to_wallet"].get_bool() : true;

            PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
            FillWithWallet(*wallet, psbt, 1, /*sign=*/true, /*bip32derivs=*/false);
            CMutableTransaction final_tx;
            const bool complete = CompletePsbtAndExtractTx(psbt, final_tx);

            UniValue result(UniValue::VOBJ);
            if (psbt_only || !complete || !add_to_wallet) {
                result.pushKV("psbt", PsbtToBase64(psbt));
            }
            if (complete) {
                const CTransactionRef ref = MakeTransactionRef(std::move(final_tx));
                result.pushKV("txid", ref->GetHash().ToHex());
                if (add_to_wallet && !psbt_only) {
                    CommitOrThrow(*wallet, ref, {});
                } else {
                    result.pushKV("hex", TransactionToHex(*ref));
                }
            }
            result.pushKV("complete", complete);
            return result;
        },
    };
}

RPCHelpMan walletprocesspsbt() {
    return RPCHelpMan{
        "walletprocesspsbt",
        "\nUpdate a PSBT with input information from our wallet and then sign inputs\n"
        "that we can sign for." +
            PASSPHRASE_NOTE,
        {
            {"psbt", Type::TEXT, Presence::REQUIRED, "The transaction base64 string"},
            {"sign", Type::BOOLEAN, std::string("true"), "Also sign the transaction when updating"},
            {"sighashtype", Type::TEXT, std::string("ALL"), SIGHASH_TEXT},
            {"bip32derivs", Type::BOOLEAN, std::string("true"),
             "Include BIP 32 derivation paths for public keys if we know them"},
        },
        RPCResult{
            RType::OBJECT,
            "",
            "",
            {
                {RType::TEXT, "psbt", "The base64-encoded partially signed transaction"},
                {RType::BOOLEAN, "complete", "If the transaction has a complete set of signatures"},
            }},
        RPCExampleText{CliHelpExample("walletprocesspsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VBOOL, UniValue::VSTR});
            PartiallySignedTx psbt = PsbtFromRpc(request.params[0].get_str());
            const int sighash_type = SigHashTypeFromText(request.params[2]);
            const bool sign = request.params[1].isNull() ? true : request.params[1].get_bool();
            const bool bip32derivs =
                request.params[3].isNull() ? true : request.params[3].get_bool();
            const bool complete = FillWithWallet(*wallet, psbt, sighash_type, sign, bip32derivs);
            return PsbtReply(psbt, complete);
        },
    };
}

RPCHelpMan signrawtransactionwithwallet() {
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction "
        "outputs that\n"
        "this transaction depends on but may not yet be in the block chain." +
            PASSPHRASE_NOTE,
        {
            {"hexstring", Type::TEXT, Presence::REQUIRED, "The transaction hex string"},
            PrevTxsArgument(),
            {"sighashtype", Type::TEXT, std::string("ALL"),
             "The signature hash type. Must be one of\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\""},
        },
        SignedTransactionResult(),
        RPCExampleText{CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                       JsonRpcHelpExample("signrawtransactionwithwallet", "\"myhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VARR, UniValue::VSTR},
                               /*allow_null=*/true);
            CMutableTransaction tx;
            if (!DecodeTransactionHex(tx, request.params[0].get_str(), /*try_no_witness=*/false,
                                      /*try_witness=*/true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                         "TX decode failed. Make sure the tx has at least one "
                                         "input.");
            }
            LOCK(wallet->cs_wallet);
            RequireUnlockedWallet(*wallet);
            CoinsByOutpoint coins;
            for (const CTxIn& input : tx.vin) coins[input.prevout];
            wallet->chain().FillCoinsMap(coins);
            ParsePrevoutsForSigning(request.params[1], nullptr, coins);
            const int sighash_type = SigHashTypeFromText(request.params[2]);
            std::map<int, std::string> input_errors;
            const bool complete = wallet->SignWithCoins(tx, coins, sighash_type, input_errors);
            UniValue result(UniValue::VOBJ);
            SignTransactionForRpc(tx, complete, coins, input_errors, result);
            return result;
        },
    };
}

std::span<const CRPCCommand::Factory> FundingRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {
        fundrawtransaction, send, signrawtransactionwithwallet, walletcreatefundedpsbt,
        walletprocesspsbt,
    };
    return DEFINITIONS;
}
