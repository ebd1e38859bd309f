// The fee-bump commands bumpfee and psbtbumpfee: one handler over the fee
// bumper, which builds, signs and commits the replacement; this file reads
// the arguments and turns the outcome into JSON.
#include <core_io.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <rpc/raw_tx_support.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Type = RPCArg::Type;
using Presence = RPCArg::Presence;
using RType = RPCResult::Type;

// Replaces a wallet transaction with one that pays a higher fee, and reports either the new txid
// or an unsigned PSBT. bumpfee_helper builds both command definitions from the method name, and
// its handler runs in a fixed order: settle the output mode, read the options into the coin
// control settings, catch up with the chain, lock the wallet, create the replacement, then either
// wrap it as a PSBT or sign and commit it. Creation failures pass through RpcCodeForFeeBump to
// become RPC codes, and commit failures are reported as wallet errors. Only the signing path
// commits the replacement; in PSBT mode the caller has to finish the job.
int RpcCodeForFeeBump(FeeBumpResult result) {
    switch (result) {
        case FeeBumpResult::INVALID_ADDRESS_OR_KEY:
            return RPC_INVALID_ADDRESS_OR_KEY;
        case FeeBumpResult::INVALID_REQUEST:
            return RPC_INVALID_REQUEST;
        case FeeBumpResult::INVALID_PARAMETER:
            return RPC_INVALID_PARAMETER;
        case FeeBumpResult::WALLET_ERROR:
            return RPC_WALLET_ERROR;
        // Collects the values without a code of their own. OK would land here as well, but the
        // handler calls this function only after it has ruled OK out.
        default:
            return RPC_MISC_ERROR;
    }
}

// Only the first message reaches the caller, in its untranslated form. An empty list gives an
// empty message instead of an access past the end, so the code alone must then tell what went
// wrong.
[[noreturn]] void ThrowFeeBumpError(int code, const std::vector<bilingual_str>& errors) {
    throw MakeRpcErrorObject(code, errors.empty() ? std::string() : errors.front().m_original);
}

// The method name serves as the published command name and also selects the mode. Any name other
// than "psbtbumpfee" gets the bumpfee behaviour and help text, so a renamed command needs the
// comparison below changed too.
RPCHelpMan bumpfee_helper(const std::string& method) {
    const bool want_psbt = method == "psbtbumpfee";
    // Formatted through the fee rate type so that the minimum step in the help appears in the same
    // per-vbyte unit in which fee_rate is given.
    const std::string increase = FeeRate(1000).ToString(FeeMode::DlmPerVByte);
    // The described result depends on the mode. For psbtbumpfee the list is psbt, origfee, fee,
    // errors; for bumpfee it is psbt, txid, origfee, fee, errors, although a single reply carries
    // either psbt or txid, not both.
    std::vector<RPCResult> results;
    results.push_back({RType::TEXT, "psbt",
                       "The base64-encoded unsigned PSBT of the new transaction." +
                           std::string(want_psbt ? ""
                                                 : " Only returned when wallet private keys "
                                                   "are disabled. (DEPRECATED)")});
    if (!want_psbt) {
        results.push_back({RType::HEX_TEXT, "txid",
                           "The id of the new transaction. Only returned when wallet private "
                           "keys are enabled."});
    }
    results.push_back({RType::AMOUNT_TEXT, "origfee", "The fee of the replaced transaction."});
    results.push_back({RType::AMOUNT_TEXT, "fee", "The fee of the new transaction."});
    results.push_back({RType::ARRAY,
                       "errors",
                       "Errors encountered during processing (may be empty).",
                       {{RType::TEXT, "", ""}}});
    return RPCHelpMan{
        method,
        "\nBumps the fee of an opt-in-RBF transaction T, replacing it with a new transaction "
        "B.\n" +
            std::string(want_psbt
                            ? "Returns a PSBT instead of creating and signing a new transaction.\n"
                            : "") +
            "An opt-in RBF transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding "
            "inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement "
            "transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends "
            "one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the "
            "estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in " +
            UNIT_ATOM +
            "/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay "
            "fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* WARNING: before version 0.21, fee_rate was in " +
            UNIT_TICKER + "/kvB. As of 0.21, fee_rate is in " + UNIT_ATOM + "/vB. *\n",
        {
            {"txid", Type::HEX_TEXT, Presence::REQUIRED, "The txid to be bumped"},
            {"options",
             Type::OBJ,
             Presence::OPTIONAL_NAMED,
             "",
             {
                 {"conf_target", Type::NUMBER, std::string("wallet -txconfirmtarget"),
                  "Confirmation target in blocks\n"},
                 {"fee_rate", Type::COIN_AMOUNT,
                  std::string("not set, fall back to wallet fee estimation"),
                  "\nSpecify a fee rate in " + UNIT_ATOM +
                      "/vB instead of relying on the built-in fee estimator.\n"
                      "Must be at least " +
                      increase +
                      " higher than the current transaction fee rate.\n"
                      "WARNING: before version 0.21, fee_rate was in " +
                      UNIT_TICKER + "/kvB. As of 0.21, fee_rate is in " + UNIT_ATOM + "/vB.\n"},
                 {"replaceable", Type::BOOLEAN, std::string("true"),
                  "Whether the new transaction should still be\n"
                  "marked bip-125 replaceable. If true, the sequence numbers in the transaction "
                  "will\n"
                  "be left unchanged from the original. If false, any input sequence numbers in "
                  "the\n"
                  "original transaction that were less than 0xfffffffe will be increased to "
                  "0xfffffffe\n"
                  "so the new transaction will not be explicitly bip-125 replaceable (though it "
                  "may\n"
                  "still be replaceable in practice, for example if it has unconfirmed "
                  "ancestors which\n"
                  "are replaceable).\n"},
                 {"estimate_mode", Type::TEXT, std::string("unset"),
                  "The fee estimate mode, must be one of (case insensitive):\n         \"" +
                      JoinFeeModeNames("\"\n         \"") + "\""},
             },
             "options"},
        },
        RPCResult{RType::OBJECT, "", "", results},
        RPCExampleText{"\nBump the fee, get the new transaction's " +
                       std::string(want_psbt ? "psbt" : "txid") + "\n" +
                       CliHelpExample(method, "\"mytxid\"")},
        [want_psbt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A local copy, because a captured value cannot be changed in a lambda that is not
            // mutable, and because the fallback below must affect this one call and not later
            // ones.
            bool psbt_mode = want_psbt;
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            const bool no_keys = wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            // A wallet without private keys cannot sign, so bumpfee on it can only hand out a
            // PSBT, and does so only while the deprecated behaviour is switched on. psbtbumpfee
            // skips this test. The check comes before the parameters are looked at, so such a
            // wallet gets this error even for a malformed txid.
            if (no_keys && !psbt_mode) {
                if (!wallet->chain().IsDeprecatedRpcEnabled("bumpfee")) {
                    throw MakeRpcErrorObject(
                        RPC_METHOD_DEPRECATED,
                        "Using bumpfee with wallets that have private keys disabled is "
                        "deprecated. Use psbtbumpfee instead or restart tarnvaled with "
                        "-deprecatedrpc=bumpfee. This functionality will be removed in 0.22");
                }
                // From here on a wallet without private keys is in PSBT mode, whichever command
                // was called. The signing branch below relies on this.
                psbt_mode = true;
            }
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VOBJ});
            const uint256 txid = ParseHashParam(request.params[0], "txid");

            CoinControlSettings coin_control;
            // Inputs of a wallet without private keys are ones it can only watch, so they must be
            // allowed for a replacement to be built at all. A wallet with keys keeps them out,
            // since its result has to be signed here.
            coin_control.allow_watch_only = no_keys;
            // Matches the documented default for replaceable; it also holds when the options
            // argument is null.
            coin_control.signal_rbf = true;
            if (!request.params[1].isNull()) {
                const UniValue& options = request.params[1];
                // Both spellings of the confirmation target are listed, so that each gets past the
                // key check and the clash between them can be answered with its own message below.
                // fee_rate has no single JSON type here and is handed on as it came to
                // ApplyFeeArguments.
                CheckRpcObjectKeys(options,
                                   {
                                       {"confTarget", UniValue::VNUM},
                                       {"conf_target", UniValue::VNUM},
                                       {"fee_rate", ExpectedJsonType()},
                                       {"replaceable", UniValue::VBOOL},
                                       {"estimate_mode", UniValue::VSTR},
                                   },
                                   /*allow_null=*/true, /*strict=*/true);
                if (options.exists("confTarget") && options.exists("conf_target")) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "confTarget and conf_target options should not "
                                             "both be set. Use conf_target (confTarget is "
                                             "deprecated).");
                }
                // At most one spelling is present by now. With neither, the lookup of conf_target
                // gives a null value, which ApplyFeeArguments receives as a target that was not
                // set.
                const UniValue& conf_target =
                    options.exists("confTarget") ? options["confTarget"] : options["conf_target"];
                if (options.exists("replaceable")) {
                    coin_control.signal_rbf = options["replaceable"].get_bool();
                }
                ApplyFeeArguments(*wallet, coin_control, conf_target, options["estimate_mode"],
                                  options["fee_rate"], /*override_min_fee=*/false);
            }

            // The request has been parsed by this point, so a bad argument fails without a wait
            // for the chain. The catch-up precedes the lock, so that the wait does not happen
            // while cs_wallet is held.
            wallet->SyncToLastProcessedBlock();
            // Held from the creation of the replacement to its commit, so that other holders of
            // cs_wallet cannot change the wallet between choosing the inputs and recording the new
            // transaction.
            LOCK(wallet->cs_wallet);
            // Stands ahead of the branch on the mode, so a locked wallet is refused for a PSBT as
            // well as for a signed transaction.
            RequireUnlockedWallet(*wallet);

            std::vector<bilingual_str> errors;
            CAmount old_fee = 0;
            CAmount new_fee = 0;
            CMutableTransaction mtx;
            // Fills in the old fee, the new fee and the unsigned replacement, which the rest of
            // the handler uses. Nothing is signed or committed yet, so a failure here ends the
            // call before either step.
            const FeeBumpResult created = CreateFeeBumpTransaction(*wallet, txid, coin_control,
                                                                   errors, old_fee, new_fee, mtx);
            // A refused request keeps its specific code: INVALID_PARAMETER from the fee bumper,
            // for instance, reaches the caller as RPC_INVALID_PARAMETER with the first error text.
            if (created != FeeBumpResult::OK) ThrowFeeBumpError(RpcCodeForFeeBump(created), errors);

            UniValue result(UniValue::VOBJ);
            if (psbt_mode) {
                PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(mtx);
                bool complete = false;
                // Runs with signing off, so the call adds what the wallet knows about the inputs,
                // including key derivation paths, but no signatures.
                const TxErrorCode err = wallet->CompletePSBT(psbt, complete, 1, /*sign=*/false,
                                                             /*bip32derivs=*/true);
                InternalCheck(err == TxErrorCode::Ok);
                // Nothing has been signed, so a PSBT that claims to be complete would contradict
                // the call above. Turning signing on there would break this check.
                InternalCheck(!complete);
                result.pushKV("psbt", PsbtToBase64(psbt));
            } else {
                // Signs in place, and must come before the commit, which takes the transaction
                // over. The wallet has private keys here, because one without them was put in PSBT
                // mode earlier.
                if (!SignFeeBumpTransaction(*wallet, mtx)) {
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Can't sign transaction.");
                }
                uint256 new_txid;
                // The transaction is moved into the call, so mtx must not be read afterwards; the
                // new id comes back through new_txid. The old txid goes along to identify the
                // transaction being replaced.
                if (CommitFeeBumpTransaction(*wallet, txid, std::move(mtx), errors, new_txid) !=
                    FeeBumpResult::OK) {
                    // Unlike a creation failure, a failed commit is not mapped by its result
                    // value: every result other than OK becomes RPC_WALLET_ERROR.
                    ThrowFeeBumpError(RPC_WALLET_ERROR, errors);
                }
                result.pushKV("txid", new_txid.ToHex());
            }
            result.pushKV("origfee", AmountToJsonNumber(old_fee));
            result.pushKV("fee", AmountToJsonNumber(new_fee));
            UniValue texts(UniValue::VARR);
            // The same list was passed to the creation and commit steps, so messages they left
            // without failing are reported beside a successful result. With no messages the key is
            // still present, as an empty array.
            for (const bilingual_str& error : errors) texts.push_back(error.m_original);
            result.pushKV("errors", texts);
            return result;
        },
    };
}

}  // namespace

RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

// The span refers to static storage, so it stays valid after the return. A new fee-bump command
// has to be added to this array to be handed out with the others.
std::span<const CRPCCommand::Factory> BumpFeeRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {bumpfee, psbtbumpfee};
    return DEFINITIONS;
}
