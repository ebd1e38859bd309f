// The wallet's unspent-output listing and its in-memory output locks.
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/standard.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

// Lists the outputs the wallet could spend and manages the locks that keep chosen outputs out of
// automatic coin selection. listunspent turns its arguments into limits for
// CollectAvailableOutputs, drops results that miss the address filter, and describes each
// remaining output, with fewer fields for MWEB outputs than for canonical ones. lockunspent checks
// a whole batch and only then changes locks, and listlockunspent reads those locks back. The locks
// are state of the wallet object, shared by the two lock commands and touched under cs_wallet.
const std::string EXAMPLE_OUTPUT =
    "\"[{\\\"txid\\\":\\\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\\\","
    "\\\"vout\\\":1}]\"";

// Shared by the help of both lock commands. The text ends with the heading for a JSON-RPC example,
// so each caller has to append its own call after it.
std::string LockExamples() {
    return "\nList the unspent transactions\n" + CliHelpExample("listunspent", "") +
           "\nLock an unspent transaction\n" +
           CliHelpExample("lockunspent", "false " + EXAMPLE_OUTPUT) +
           "\nList the locked transactions\n" + CliHelpExample("listlockunspent", "") +
           "\nUnlock the transaction again\n" +
           CliHelpExample("lockunspent", "true " + EXAMPLE_OUTPUT) + "\nAs a JSON-RPC call\n";
}

// The script whose id is RIPEMD-160 of a 32-byte witness program.
bool LookupWitnessScript(const SigningProvider& provider, const uint256& program, CScript& script) {
    // A witness program is the SHA-256 of the script, and a script id is RIPEMD-160 over SHA-256
    // of the script. Hashing the program once more therefore yields the id under which the
    // provider can find the script, without knowing the script first.
    unsigned char id[Ripemd160Hasher::OUTPUT_SIZE];
    Ripemd160Hasher().Update(program.begin(), program.size()).Finish(id);
    uint160 hash;
    std::copy(id, id + sizeof(id), hash.begin());
    return provider.LookupScript(ScriptId(hash), script);
}

// "redeemScript" and "witnessScript" of a canonical output the wallet has
// solving data for.
void PushScripts(UniValue& entry, const CScript& script, const CTxDestination& dest,
                 const SigningProvider& provider) {
    // Covers three shapes: plain P2SH gives redeemScript, P2SH around P2WSH gives both keys, and
    // bare P2WSH gives witnessScript alone. Other scripts add nothing.
    if (script.IsScriptHashForm()) {
        const ScriptHash* hash = std::get_if<ScriptHash>(&dest);
        CScript redeem;
        // A missing redeem script ends the work here, because without it there is no way to tell
        // whether a witness script lies beneath. The entry is then returned without either key.
        if (hash == nullptr || !provider.LookupScript(ScriptId(*hash), redeem)) return;
        entry.pushKV("redeemScript", BytesToHex(redeem));
        if (redeem.IsWitnessScriptHashForm()) {
            uint256 program;
            // A P2WSH script is 34 bytes: the version opcode, a push of 32, then the program.
            // Skipping 2 bytes and stopping at 34 copies exactly the 32 bytes that the uint256
            // holds; the form check above guarantees the length.
            std::copy(redeem.begin() + 2, redeem.begin() + 34, program.begin());
            CScript witness;
            if (LookupWitnessScript(provider, program, witness)) {
                entry.pushKV("witnessScript", BytesToHex(witness));
            }
        }
    } else if (script.IsWitnessScriptHashForm()) {
        // Here the program is already in the decoded destination, so it need not be cut out of the
        // script bytes.
        const WitnessV0ScriptHash* hash = std::get_if<WitnessV0ScriptHash>(&dest);
        CScript witness;
        if (hash != nullptr && LookupWitnessScript(provider, hash->GetHash(), witness)) {
            entry.pushKV("witnessScript", BytesToHex(witness));
        }
    }
}

}  // namespace

// The arguments are checked and converted before the chain catch-up and the wallet lock, so a bad
// request fails early. Depth, amount, count and safety limits are given to the collection step,
// while the address filter is applied here to what comes back.
RPCHelpMan listunspent() {
    const std::string& a = HELP_EXAMPLE_ADDRESSES[0];
    const std::string& b = HELP_EXAMPLE_ADDRESSES[1];
    return RPCHelpMan{
        "listunspent",
        "\nReturns array of unspent transaction outputs\nwith between minconf and maxconf "
        "(inclusive) confirmations.\nOptionally filter to only include txouts paid to specified "
        "addresses.\n",
        {
            {"minconf", RPCArg::Type::NUMBER, std::string{"1"},
             "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUMBER, std::string{"9999999"},
             "The maximum confirmations to filter"},
            {"addresses",
             RPCArg::Type::ARR,
             std::string{"empty array"},
             "The tarnvale addresses to filter",
             {
                 {"address", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "tarnvale address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOLEAN, std::string{"true"},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute "
             "below."},
            {"query_options",
             RPCArg::Type::OBJ,
             RPCArg::Presence::OPTIONAL_NAMED,
             "JSON with query options",
             {
                 {"minimumAmount", RPCArg::Type::COIN_AMOUNT, std::string{"0"},
                  "Minimum value of each UTXO in " + UNIT_TICKER},
                 {"maximumAmount", RPCArg::Type::COIN_AMOUNT, std::string{"unlimited"},
                  "Maximum value of each UTXO in " + UNIT_TICKER},
                 {"maximumCount", RPCArg::Type::NUMBER, std::string{"unlimited"},
                  "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::COIN_AMOUNT, std::string{"unlimited"},
                  "Minimum sum value of all UTXOs in " + UNIT_TICKER},
             },
             "query_options"},
        },
        RPCResult{
            RPCResult::Type::ARRAY,
            "",
            "",
            {
                {RPCResult::Type::OBJECT,
                 "",
                 "",
                 {
                     {RPCResult::Type::HEX_TEXT, "txid", "the transaction id"},
                     {RPCResult::Type::NUMBER, "vout", "the vout value"},
                     {RPCResult::Type::TEXT, "address", "the tarnvale address"},
                     {RPCResult::Type::TEXT, "label",
                      "The associated label, or \"\" for the default label"},
                     {RPCResult::Type::TEXT, "scriptPubKey", "the script key"},
                     {RPCResult::Type::AMOUNT_TEXT, "amount",
                      "the transaction output amount in " + UNIT_TICKER},
                     {RPCResult::Type::NUMBER, "confirmations", "The number of confirmations"},
                     {RPCResult::Type::HEX_TEXT, "redeemScript",
                      "The redeemScript if scriptPubKey is P2SH"},
                     {RPCResult::Type::TEXT, "witnessScript",
                      "witnessScript if the scriptPubKey is P2WSH or P2SH-P2WSH"},
                     {RPCResult::Type::BOOLEAN, "spendable",
                      "Whether we have the private keys to spend this output"},
                     {RPCResult::Type::BOOLEAN, "solvable",
                      "Whether we know how to spend this output, ignoring the lack of keys"},
                     {RPCResult::Type::BOOLEAN, "reused",
                      "(only present if avoid_reuse is set) Whether this output is reused/dirty "
                      "(sent to an address that was previously spent from)"},
                     {RPCResult::Type::TEXT, "desc",
                      "(only when solvable) A descriptor for spending this output"},
                     {RPCResult::Type::BOOLEAN, "safe",
                      "Whether this output is considered safe to spend. Unconfirmed "
                      "transactions\nfrom outside keys and unconfirmed replacement transactions "
                      "are considered unsafe\nand are not eligible for spending by "
                      "fundrawtransaction and sendtoaddress."},
                 }},
            }},
        RPCExampleText{
            CliHelpExample("listunspent", "") +
            CliHelpExample("listunspent", "6 9999999 \"[\\\"" + a + "\\\",\\\"" + b + "\\\"]\"") +
            JsonRpcHelpExample("listunspent",
                               "6, 9999999 \"[\\\"" + a + "\\\",\\\"" + b + "\\\"]\"") +
            CliHelpExample("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
            JsonRpcHelpExample("listunspent",
                               "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            const UniValue& params = request.params;
            // The default of 1 hides unconfirmed outputs; a caller has to pass 0 to see them.
            int min_depth = 1;
            if (!params[0].isNull()) {
                CheckRpcValueType(params[0], UniValue::VNUM);
                min_depth = params[0].get_int();
            }
            int max_depth = DEFAULT_MAX_DEPTH;
            if (!params[1].isNull()) {
                CheckRpcValueType(params[1], UniValue::VNUM);
                max_depth = params[1].get_int();
            }
            // An empty set means no filtering, so passing an empty array gives the same listing as
            // leaving the argument out.
            std::set<CTxDestination> filter;
            if (!params[2].isNull()) {
                CheckRpcValueType(params[2], UniValue::VARR);
                const UniValue& addresses = params[2].get_array();
                for (size_t i = 0; i < addresses.size(); ++i) {
                    const std::string& text = addresses[i].get_str();
                    const CTxDestination dest = AddressTextToDestination(text);
                    // Text that does not decode to a valid destination stops the whole call; it is
                    // not skipped, so a mistyped address cannot pass for one without outputs.
                    if (!IsValidDestination(dest)) {
                        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                                 "Invalid Tarnvale address: " + text);
                    }
                    // Duplicates are found by decoded destination and not by text, so two
                    // spellings of one address also count as a repeat.
                    if (!filter.insert(dest).second) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                                 "Invalid parameter, duplicated address: " + text);
                    }
                }
            }
            bool include_unsafe = true;
            if (!params[3].isNull()) {
                CheckRpcValueType(params[3], UniValue::VBOOL);
                include_unsafe = params[3].get_bool();
            }
            // The defaults for the query options: from 0 up to MAX_MONEY for a single output, a
            // separate limit for the sum, and a count of 0, which stands for no maximum.
            CAmount min_amount = 0;
            CAmount max_amount = MAX_MONEY;
            CAmount min_sum_amount = WALLET_MONEY_LIMIT;
            uint64_t max_count = 0;
            if (!params[4].isNull()) {
                const UniValue& options = params[4].get_obj();
                // The three amounts carry no fixed JSON type here, because ParseRpcAmount judges
                // them when they are read; only maximumCount must be a number.
                CheckRpcObjectKeys(options,
                                   {{"minimumAmount", ExpectedJsonType()},
                                    {"maximumAmount", ExpectedJsonType()},
                                    {"minimumSumAmount", ExpectedJsonType()},
                                    {"maximumCount", UniValue::VNUM}},
                                   true, true);
                if (options.exists("minimumAmount"))
                    min_amount = ParseRpcAmount(options["minimumAmount"]);
                if (options.exists("maximumAmount"))
                    max_amount = ParseRpcAmount(options["maximumAmount"]);
                if (options.exists("minimumSumAmount")) {
                    min_sum_amount = ParseRpcAmount(options["minimumSumAmount"]);
                }
                if (options.exists("maximumCount")) {
                    max_count = static_cast<uint64_t>(options["maximumCount"].get_int64());
                }
            }
            // Comes before the lock, so that the wait for the chain does not happen while
            // cs_wallet is held.
            wallet->SyncToLastProcessedBlock();

            // Held until the reply is complete, because the collected outputs point at wallet
            // transactions that are read again for every entry.
            LOCK(wallet->cs_wallet);
            CoinControlSettings coin_control;
            // Outputs on used addresses are to be listed, not held back; on a wallet with the
            // avoid-reuse flag they are marked by the "reused" key instead.
            coin_control.avoid_address_reuse = false;
            coin_control.min_depth = min_depth;
            coin_control.max_depth = max_depth;
            std::vector<SpendableOutput> outputs;
            // The argument asks for safe outputs only, hence the negation: include_unsafe true,
            // the default, passes false. Count and sum limits apply in this call, before the
            // address filter, so a filtered reply can hold fewer entries than maximumCount.
            wallet->CollectAvailableOutputs(outputs, !include_unsafe, &coin_control, min_amount,
                                            max_amount, min_sum_amount, max_count);
            const bool avoid_reuse = wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);

            UniValue result(UniValue::VARR);
            for (const SpendableOutput& output : outputs) {
                CTxDestination dest;
                bool has_dest = false;
                // Exactly one of these two pointers is set, since the output holds one alternative
                // at a time. The code below tests mweb and takes canonical to be valid otherwise.
                const MWOutput* mweb = std::get_if<MWOutput>(&output);
                const COutput* canonical = std::get_if<COutput>(&output);
                const CTxOut* txout = nullptr;
                if (mweb != nullptr) {
                    dest = mweb->address();
                    has_dest = true;
                } else {
                    // Points into the transaction owned by the wallet entry and stays null for an
                    // MWEB output, so it may be used only on the canonical path.
                    txout = &canonical->wtx->tx->vout[canonical->index];
                    has_dest = OutputScriptToDestination(txout->scriptPubKey, dest);
                }
                // Under a filter, an output whose script has no address form is dropped, as it can
                // match no entry. Without a filter it is listed, but with no address or label.
                if (!filter.empty() && (!has_dest || filter.count(dest) == 0)) continue;

                UniValue entry(UniValue::VOBJ);
                const CWalletTx& wtx = mweb != nullptr ? *mweb->wtx : *canonical->wtx;
                entry.pushKV("txid", wtx.GetHash().ToHex());
                entry.pushKV("amount", AmountToJsonNumber(WalletOutputValue(output)));
                entry.pushKV("confirmations", mweb != nullptr ? mweb->depth : canonical->depth);
                // An MWEB output is reported as spendable without a further test; a canonical one
                // carries its own flag.
                entry.pushKV("spendable", mweb != nullptr ? true : canonical->spendable);
                if (has_dest) {
                    entry.pushKV("address", DestinationToAddressText(dest));
                    const AddressBookEntry* book = wallet->LookupAddressBookEntry(dest);
                    // No address book entry leaves the label out, which differs from an entry
                    // whose label is the empty string.
                    if (book != nullptr) entry.pushKV("label", book->label);
                }
                // MWEB entries end here. The keys that follow need an output index or a script, so
                // a client must not expect vout, scriptPubKey, solvable, desc or safe on each
                // entry.
                if (mweb != nullptr) {
                    result.push_back(std::move(entry));
                    continue;
                }
                entry.pushKV("vout", canonical->index);
                entry.pushKV("scriptPubKey", BytesToHex(txout->scriptPubKey));
                entry.pushKV("solvable", canonical->solvable);
                // May come back null, so both later uses test it. It is collected even for an
                // output that is not solvable, because PushScripts can still find a script to
                // show.
                const std::unique_ptr<SigningProvider> provider =
                    wallet->CollectSolvingData(ScriptOrStealth(txout->scriptPubKey));
                // The descriptor needs both conditions: an output marked solvable, and a provider
                // to supply the data for it.
                if (canonical->solvable && provider) {
                    entry.pushKV("desc", DescriptorFromOutputTarget(
                                             ScriptOrStealth(txout->scriptPubKey), *provider)
                                             ->ToText());
                }
                // The key is absent, not false, when the wallet does not have the flag, so clients
                // can tell "not tracked" from "not reused".
                if (avoid_reuse) {
                    entry.pushKV("reused",
                                 wallet->PaysUsedDestination(TxOutputRef(
                                     COutPoint(wtx.tx->GetHash(), canonical->index), *txout)));
                }
                entry.pushKV("safe", canonical->safe);
                // Needs a decoded destination, since PushScripts takes the script hash from it,
                // and a provider to look the scripts up in.
                if (has_dest && provider) PushScripts(entry, txout->scriptPubKey, dest, *provider);
                result.push_back(std::move(entry));
            }
            return result;
        },
    };
}

// Works in two passes under one hold of cs_wallet: the first validates every listed output, the
// second changes the locks. The lock must span both, or an output could be spent or locked by
// others after its check.
RPCHelpMan lockunspent() {
    return RPCHelpMan{
        "lockunspent",
        "\nUpdates list of temporarily unspendable outputs.\nTemporarily lock (unlock=false) or "
        "unlock (unlock=true) specified transaction outputs.\nIf no transaction outputs are "
        "specified when unlocking then all current locked transaction outputs are unlocked.\nA "
        "locked transaction output will not be chosen by automatic coin selection, when "
        "spending tarnvales.\nManually selected coins are automatically unlocked.\nLocks are "
        "stored in memory only. Nodes start with zero locked outputs, and the locked output "
        "list\nis always cleared (by virtue of process exit) when a node stops or fails.\nAlso "
        "see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOLEAN, RPCArg::Presence::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions",
             RPCArg::Type::ARR,
             std::string{"empty array"},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OPTIONAL_IMPLIED,
                  "",
                  {
                      {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
                       "The transaction id"},
                      {"vout", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
                       "The output number"},
                  }},
             }},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", "Whether the command was successful or not"},
        RPCExampleText{LockExamples() +
                       JsonRpcHelpExample("lockunspent", "false, " + EXAMPLE_OUTPUT)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            wallet->SyncToLastProcessedBlock();
            LOCK(wallet->cs_wallet);
            const UniValue& params = request.params;
            CheckRpcValueType(params[0], UniValue::VBOOL);
            const bool unlock = params[0].get_bool();
            // With no list, unlocking releases everything, while locking has nothing to act on and
            // still returns true. An empty array is different: it reaches the loops below, changes
            // nothing and also returns true.
            if (params[1].isNull()) {
                if (unlock) wallet->UnlockAllOutputs();
                return true;
            }
            CheckRpcValueType(params[1], UniValue::VARR);
            const UniValue& outputs = params[1].get_array();

            // Every element is checked before any lock changes.
            std::vector<COutPoint> checked;
            // If the first of two outputs is valid and the second names an unknown transaction,
            // the call throws with the first one still unchanged, because it is only in this list.
            checked.reserve(outputs.size());
            for (size_t i = 0; i < outputs.size(); ++i) {
                const UniValue& element = outputs[i].get_obj();
                CheckRpcObjectKeys(element, {{"txid", UniValue::VSTR}, {"vout", UniValue::VNUM}});
                const uint256 txid = ParseHashObjectField(element, "txid");
                const int vout = element["vout"].get_int();
                // Tested before the cast to size_t below, which would turn -1 into a huge index
                // and give the caller the message about bounds instead.
                if (vout < 0) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, vout cannot be negative");
                }
                // Only outputs of transactions known to this wallet can be named, even if the txid
                // exists on the chain. The pointer is also needed for the index check that
                // follows.
                const CWalletTx* wtx = wallet->FindWalletTx(txid);
                if (wtx == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, unknown transaction");
                }
                // Valid indices run from 0 to size - 1: for a transaction with two outputs, 0 and
                // 1 pass and 2 is refused.
                if (static_cast<size_t>(vout) >= wtx->tx->vout.size()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, vout index out of bounds");
                }
                const COutPoint outpoint(txid, static_cast<uint32_t>(vout));
                // Applies to unlocking as well as locking, so an output spent since it was locked
                // cannot be named here. A call with unlock true and no list does not go through
                // this check.
                if (wallet->IsOutputSpent(OutputRef(outpoint))) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, expected unspent output");
                }
                // The current state must be the opposite of the requested one. Repeating a
                // successful call therefore gives an error, and a batch with one output already in
                // the wanted state is refused as a whole.
                const bool locked = wallet->IsOutputLocked(OutputRef(outpoint));
                if (unlock && !locked) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, expected locked output");
                }
                if (!unlock && locked) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Invalid parameter, output already locked");
                }
                checked.push_back(outpoint);
            }
            // Reached only when every element has passed, so no request error can stop the changes
            // halfway through.
            for (const COutPoint& outpoint : checked) {
                if (unlock) {
                    wallet->UnlockOutput(OutputRef(outpoint));
                } else {
                    wallet->LockOutput(OutputRef(outpoint));
                }
            }
            return true;
        },
    };
}

// Reads the locks as they stand, without catching up with the chain first. The order of the reply
// is the order in which ListLockedOutputs fills the vector.
RPCHelpMan listlockunspent() {
    return RPCHelpMan{
        "listlockunspent",
        "\nReturns list of temporarily unspendable outputs.\nSee the lockunspent call to lock and "
        "unlock transactions for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJECT,
                       "",
                       "",
                       {
                           {RPCResult::Type::HEX_TEXT, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUMBER, "vout", "The vout value"},
                       }},
                  }},
        RPCExampleText{LockExamples() + JsonRpcHelpExample("listlockunspent", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Taken before the list is copied into refs, so the reply shows the locks of one
            // moment.
            LOCK(wallet->cs_wallet);
            std::vector<OutputRef> refs;
            wallet->ListLockedOutputs(refs);
            UniValue result(UniValue::VARR);
            for (const OutputRef& ref : refs) {
                UniValue entry(UniValue::VOBJ);
                // The reference tells which kind of output is locked. A canonical one gives txid
                // and vout, the same keys lockunspent reads, so such an entry can be passed back
                // to unlock it.
                if (const COutPoint* outpoint = std::get_if<COutPoint>(&ref)) {
                    entry.pushKV("txid", outpoint->hash.ToHex());
                    entry.pushKV("vout", static_cast<int64_t>(outpoint->n));
                } else {
                    // Relies on the reference having no third alternative: std::get throws if it
                    // holds something other than an mw::Hash. The entry has a single key,
                    // mweb_out, so clients must not count on txid being present.
                    const mw::Hash& id = std::get<mw::Hash>(ref);
                    entry.pushKV("mweb_out", BytesToHex(id.span()));
                }
                result.push_back(std::move(entry));
            }
            return result;
        },
    };
}

// As the array is static, the span stays valid for as long as the program runs. It holds the
// functions themselves, and a definition is built only when one of them is called.
std::span<const CRPCCommand::Factory> CoinRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {listlockunspent, listunspent,
                                                           lockunspent};
    return DEFINITIONS;
}
