/*
 * Implements the RPC commands that build, decode, sign, combine, submit and prove raw transactions
 * and PSBTs. A command is a static function returning an RPCHelpMan, which bundles the help, the
 * argument and result layouts and a lambda doing the work; the registration function at the end
 * puts them in the command table. A lambda turns its JSON parameters into transaction objects,
 * hands them to shared helpers and encodes the outcome as hex, base64 or JSON, while bad input
 * leaves it as a thrown RPC error. No state of their own survives a call: the chain, the coins,
 * the mempool and the transaction index belong to the node, and cs_main is taken where block index
 * entries or coins are read directly.
 */
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <deploymentstatus.h>
#include <hash.h>
#include <index/txindex.h>
#include <key_io.h>
#include <merkleblock.h>
#include <node/coin.h>
#include <node/node_context.h>
#include <node/psbt.h>
#include <node/transaction.h>
#include <policy/policy.h>
#include <primitives/block.h>
#include <protocol.h>
#include <psbt.h>
#include <random.h>
#include <rpc/blockchain.h>
#include <rpc/raw_tx_commands.h>
#include <rpc/raw_tx_support.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/bip32.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <validation.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

// Turns a fee rate into the highest absolute fee accepted for this one transaction. A rate of
// 10000 per 1000 vbytes allows 2500 for a transaction of 250 vbytes without an extension part. A
// result of 0 means "no limit", not "no fee", so callers must test for 0 before they compare a fee
// with it.
CAmount MaxRawTransactionFee(const CTransaction& tx, const FeeRate& rate) {
    // "Set to 0 to accept any fee rate": for extension-block transactions
    // too, whose weight would otherwise still be charged.
    if (rate.PerKvB() == 0) return 0;
    const int64_t vsize = TxVirtualSize(tx, 0, 0);
    // The extension part is optional, and its body may be read only when it is there. Without one
    // the weight is 0 and the limit rests on the virtual size alone.
    const uint64_t mweb_weight = tx.m_mwebTx ? tx.m_mwebTx->GetBody().CalcWeight() : 0;
    // FeeRate works in 128 bits and clamps to the amount range.
    return rate.FeeForSizeAndMwebWeight(static_cast<uint64_t>(vsize), mweb_weight);
}

// Fills `view` with the coins that the inputs of `tx` spend, as seen from the chain tip with the
// mempool on top, and then cuts it off from both. Callers can go on reading the view without
// holding any lock. They own `empty_base` and must keep it alive as long as the view, which still
// points to it afterwards.
void CopyInputCoins(const CTxMemPool& pool, const CMutableTransaction& tx, CCoinsViewCache& view,
                    CCoinsView& empty_base) {
    // Both locks are held together so that the tip and the pool do not change between two lookups.
    // The chain lock comes first; code taking the pair in the opposite order could deadlock with
    // this.
    LOCK(cs_main);
    LOCK(pool.m_pool_lock);
    CCoinsViewCache& tip = GetActiveChainstate().CoinsTip();
    CCoinsViewMemPool pool_view(&tip, pool);
    view.SetBackingView(pool_view);
    // The returned coins are dropped on purpose. The lookup is made for its side effect: it leaves
    // the coin in the view's own cache, where the callers find it after the backing view has been
    // swapped. An outpoint not fetched here will look like a missing coin later.
    for (const CTxIn& txin : tx.vin) view.CoinOrEmpty(txin.prevout);
    // `pool_view` is a local and the locks end with this function, so the view must not keep
    // pointing at it. From here on, a lookup of anything outside the cache falls through to the
    // empty base and finds no coin.
    view.SetBackingView(empty_base);
}

namespace {

// Proofs and PSBTs never carry transactions' witness or extension data.
constexpr int PROOF_STREAM_VERSION = PROTOCOL_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;

// Shared by the commands that allow only witness decoding. In that format an empty input list
// starts with the same zero byte that marks a witness transaction, so a transaction without inputs
// cannot be told apart from a marker, which is why the text points to the inputs.
const std::string DECODE_FAILED_ONE_INPUT =
    "TX decode failed. Make sure the tx has at least one input.";

// "vout" of a transaction in the help, for a decoded transaction and a
// looked-up one alike.
RPCResult TransactionOutputsResult() {
    return {RPCResult::Type::ARRAY,
            "vout",
            "",
            {
                {RPCResult::Type::OBJECT,
                 "",
                 "",
                 {
                     {RPCResult::Type::NUMBER, "value", "The value in " + UNIT_TICKER},
                     {RPCResult::Type::NUMBER, "n", "index"},
                     {RPCResult::Type::OBJECT,
                      "scriptPubKey",
                      "",
                      {
                          {RPCResult::Type::TEXT, "asm", "the asm"},
                          {RPCResult::Type::TEXT, "hex", "the hex"},
                          {RPCResult::Type::NUMBER, "reqSigs", "The required sigs"},
                          {RPCResult::Type::TEXT, "type", "The type, eg 'pubkeyhash'"},
                          {RPCResult::Type::ARRAY,
                           "addresses",
                           "",
                           {
                               {RPCResult::Type::TEXT, "address", "tarnvale address"},
                           }},
                      }},
                 }},
            }};
}

// The help's layout of a decoded transaction's inputs and outputs.
std::vector<RPCResult> DecodedTransactionResults() {
    // The range given for "weight" follows from vsize being the weight divided by 4 and rounded
    // up: a weight of 561 gives a vsize of 141, and 141*4 - 3 is 561 again, while a weight of 564
    // also gives 141 and is the upper end.
    return {
        {RPCResult::Type::TEXT, "txid", "The transaction id"},
        {RPCResult::Type::TEXT, "hash",
         "The transaction hash (differs from txid for witness transactions)"},
        {RPCResult::Type::NUMBER, "size", "The transaction size"},
        {RPCResult::Type::NUMBER, "vsize",
         "The virtual transaction size (differs from size for witness transactions)"},
        {RPCResult::Type::NUMBER, "weight",
         "The transaction's weight (between vsize*4 - 3 and vsize*4)"},
        {RPCResult::Type::NUMBER, "version", "The version"},
        {RPCResult::Type::EPOCH_TIME, "locktime", "The lock time"},
        {RPCResult::Type::ARRAY,
         "vin",
         "",
         {
             {RPCResult::Type::OBJECT,
              "",
              "",
              {
                  {RPCResult::Type::TEXT, "txid", "The transaction id"},
                  {RPCResult::Type::NUMBER, "vout", "The output number"},
                  {RPCResult::Type::OBJECT,
                   "scriptSig",
                   "The script",
                   {
                       {RPCResult::Type::TEXT, "asm", "asm"},
                       {RPCResult::Type::TEXT, "hex", "hex"},
                   }},
                  {RPCResult::Type::ARRAY,
                   "txinwitness",
                   "",
                   {
                       {RPCResult::Type::TEXT, "hex", "hex-encoded witness data (if any)"},
                   }},
                  {RPCResult::Type::NUMBER, "sequence", "The script sequence number"},
              }},
         }},
        TransactionOutputsResult(),
    };
}

// getrawtransaction's verbose answer in the help: its own texts and order
// ("sequence" before "txinwitness").
std::vector<RPCResult> LookedUpTransactionResults() {
    // Several of these fields depend on where the transaction was found. The block fields at the
    // end are filled for a transaction found in a block, and the two times need that block to be
    // in the active chain as well. For a mempool transaction they are absent rather than null.
    return {
        {RPCResult::Type::BOOLEAN, "in_active_chain",
         "Whether specified block is in the active chain or not (only present with explicit "
         "\"blockhash\" argument)"},
        {RPCResult::Type::HEX_TEXT, "hex", "The serialized, hex-encoded data for 'txid'"},
        {RPCResult::Type::HEX_TEXT, "txid", "The transaction id (same as provided)"},
        {RPCResult::Type::HEX_TEXT, "hash",
         "The transaction hash (differs from txid for witness transactions)"},
        {RPCResult::Type::NUMBER, "size", "The serialized transaction size"},
        {RPCResult::Type::NUMBER, "vsize",
         "The virtual transaction size (differs from size for witness transactions)"},
        {RPCResult::Type::NUMBER, "weight",
         "The transaction's weight (between vsize*4-3 and vsize*4)"},
        {RPCResult::Type::NUMBER, "version", "The version"},
        {RPCResult::Type::EPOCH_TIME, "locktime", "The lock time"},
        {RPCResult::Type::ARRAY,
         "vin",
         "",
         {
             {RPCResult::Type::OBJECT,
              "",
              "",
              {
                  {RPCResult::Type::HEX_TEXT, "txid", "The transaction id"},
                  {RPCResult::Type::NUMBER, "vout", "The output number"},
                  {RPCResult::Type::OBJECT,
                   "scriptSig",
                   "The script",
                   {
                       {RPCResult::Type::TEXT, "asm", "asm"},
                       {RPCResult::Type::HEX_TEXT, "hex", "hex"},
                   }},
                  {RPCResult::Type::NUMBER, "sequence", "The script sequence number"},
                  {RPCResult::Type::ARRAY,
                   "txinwitness",
                   "",
                   {
                       {RPCResult::Type::HEX_TEXT, "hex", "hex-encoded witness data (if any)"},
                   }},
              }},
         }},
        TransactionOutputsResult(),
        {RPCResult::Type::HEX_TEXT, "blockhash", "the block hash"},
        {RPCResult::Type::NUMBER, "confirmations", "The confirmations"},
        {RPCResult::Type::EPOCH_TIME, "blocktime",
         "The block time expressed in " + EPOCH_TIME_PHRASE},
        {RPCResult::Type::NUMBER, "time", "Same as \"blocktime\""},
    };
}

// The four arguments shared by createrawtransaction and createpsbt. Their order is part of the
// contract: both lambdas read them by position, the command table lists the names in the same
// order, and createpsbt rewrites the description of the first entry by its index. A new argument
// therefore belongs at the end.
std::vector<RPCArg> BuilderArguments() {
    return {
        {"inputs",
         RPCArg::Type::ARR,
         RPCArg::Presence::REQUIRED,
         "The inputs",
         {
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Presence::OPTIONAL_IMPLIED,
              "",
              {
                  {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
                   "The transaction id"},
                  {"vout", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, "The output number"},
                  {"sequence", RPCArg::Type::NUMBER,
                   std::string(
                       "depends on the value of the 'replaceable' and 'locktime' arguments"),
                   "The sequence number"},
              }},
         }},
        {"outputs",
         RPCArg::Type::ARR,
         RPCArg::Presence::REQUIRED,
         "The outputs (key-value pairs), where none of the keys are duplicated.\n"
         "That is, each address can only appear once and there can only be one 'data' object.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is "
         "also\n"
         "                             accepted as second parameter.",
         {
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Presence::OPTIONAL_IMPLIED,
              "",
              {
                  {"address", RPCArg::Type::COIN_AMOUNT, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key (string) is the tarnvale address, the value (float "
                   "or "
                   "string) is the amount in " +
                       UNIT_TICKER},
              }},
             {"",
              RPCArg::Type::OBJ,
              RPCArg::Presence::OPTIONAL_IMPLIED,
              "",
              {
                  {"data", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data"},
              }},
         }},
        {"locktime", RPCArg::Type::NUMBER, std::string("0"),
         "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOLEAN, std::string("false"),
         "Marks this transaction as BIP125 replaceable.\n"
         "                             Allows this transaction to be replaced by a transaction "
         "with higher fees. If provided, it is an error if explicit sequence numbers are "
         "incompatible."},
    };
}

// A missing or null argument is not a boolean and so reads as false, which is the documented
// default. Other types would read as false too without an error, so the callers run their type
// check first.
bool ReplaceableArgument(const UniValue& value) { return value.isBool() && value.get_bool(); }

// The decoding modes an "iswitness" argument allows: (no witness, witness).
std::pair<bool, bool> DecodeModes(const UniValue& iswitness) {
    // Without the argument both ways of decoding are allowed, and the decoder has to find out
    // which one fits.
    if (iswitness.isNull()) return {true, true};
    const bool witness = iswitness.get_bool();
    // An explicit answer leaves exactly one mode: true gives (false, true) and false gives (true,
    // false). There is no fallback to the other mode when that one fails.
    return {!witness, witness};
}

// Lists the BIP 32 origin of public keys as JSON, in the order of the map. decodepsbt uses it for
// inputs and outputs alike, so both show the same three fields.
UniValue KeyPathsJson(const PsbtKeyPaths& paths) {
    UniValue list(UniValue::VARR);
    for (const auto& [pubkey, origin] : paths) {
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("pubkey",
                     BytesToHex(std::span<const unsigned char>(pubkey.begin(), pubkey.end())));
        // Joins the four bytes with the first one highest, so that the number printed in hex reads
        // in stored order: de ad be ef becomes 0xdeadbeef. The bytes are widened to uint32_t
        // before the shift, because a byte of 0x80 or more shifted by 24 would not fit a signed
        // int.
        const uint32_t fingerprint =
            (uint32_t{origin.fingerprint[0]} << 24) | (uint32_t{origin.fingerprint[1]} << 16) |
            (uint32_t{origin.fingerprint[2]} << 8) | uint32_t{origin.fingerprint[3]};
        // The width of 8 keeps leading zeros. A fingerprint of 00 00 00 01 must read "00000001",
        // since it stands for four bytes and not for a number.
        entry.pushKV("master_fingerprint", StringFormat("%08x", fingerprint));
        entry.pushKV("path", WriteKeyPath(origin.path));
        list.push_back(entry);
    }
    return list;
}

// Shows records whose key type is not understood. Key and value are arbitrary bytes, so both are
// written as hex. Different keys give different hex, so no two records end up under the same JSON
// name.
UniValue UnknownRecordsJson(const PsbtUnknownMap& records) {
    UniValue object(UniValue::VOBJ);
    for (const auto& [key, value] : records) object.pushKV(BytesToHex(key), BytesToHex(value));
    return object;
}

// Describes a redeem or witness script. The flag is false here and true for a UTXO's scriptPubKey
// in decodepsbt, in line with the help, where only the latter has an address field.
UniValue ScriptJson(const CScript& script) {
    UniValue object(UniValue::VOBJ);
    DescribeScriptJson(script, object, false);
    return object;
}

// Adds `amount` to `total` when both stay in the money range; else marks
// the fee unknown.
void AddToTotal(CAmount amount, CAmount& total, bool& all_known) {
    // The amount is tested by itself first. Once it is known to be in the money range, adding it
    // to a total that is also in range cannot overflow 64 bits, whereas an arbitrary amount from a
    // PSBT could. The short-circuit keeps the sum from being formed in that case.
    if (!MoneyRange(amount) || !MoneyRange(total + amount)) {
        // The flag is cleared and not set again here, so one bad amount makes the fee unknown for
        // the whole PSBT. The total keeps its last valid value.
        all_known = false;
        return;
    }
    total += amount;
}

}  // namespace

// Searches the given block or, without one, the mempool and the transaction index, and answers
// with hex or a JSON object. LookupTransaction does the search and reports the containing block
// through `found_in`. The rest of the lambda explains a failure as precisely as it can, or adds
// what the active chain says about that block.
static RPCHelpMan getrawtransaction() {
    return RPCHelpMan{
        "getrawtransaction",
        "\nReturn the raw transaction data.\n"
        "\nBy default this function only works for mempool transactions. When called with a "
        "blockhash\nargument, getrawtransaction will return the transaction if the specified block "
        "is available and\nthe transaction is found in that block. When called without a blockhash "
        "argument, getrawtransaction\nwill return the transaction if it is in the mempool, or if "
        "-txindex is enabled and the transaction\nis in a block in the blockchain.\n"
        "\nHint: Use gettransaction for wallet transactions.\n"
        "\nIf verbose is 'true', returns an Object with information about 'txid'.\n"
        "If verbose is 'false' or omitted, returns a string that is serialized, hex-encoded data "
        "for 'txid'.\n",
        {
            {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"verbose", RPCArg::Type::BOOLEAN, std::string("false"),
             "If false, return a string, otherwise return a json object"},
            {"blockhash", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "The block in which to look for the transaction"},
        },
        RPCResultList{
            RPCResult{"if verbose is not set or set to false", RPCResult::Type::TEXT, "data",
                      "The serialized, hex-encoded data for 'txid'"},
            RPCResult{"if verbose is set to true", RPCResult::Type::OBJECT, "", "",
                      LookedUpTransactionResults()},
        },
        RPCExampleText{CliHelpExample("getrawtransaction", "\"mytxid\"") +
                       CliHelpExample("getrawtransaction", "\"mytxid\" true") +
                       CliHelpExample("getrawtransaction", "\"mytxid\" false \"myblockhash\"") +
                       CliHelpExample("getrawtransaction", "\"mytxid\" true \"myblockhash\"") +
                       JsonRpcHelpExample("getrawtransaction", "\"mytxid\", true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = RequireNodeContext(request.context);
            const CChainParams& params = ActiveChainParams();
            const uint256 txid = ParseHashParam(request.params[0], "parameter 1");
            // The genesis block holds a single transaction, and the merkle root of a single
            // transaction is its own txid. Comparing with the root therefore recognizes exactly
            // that coinbase, without reading the block.
            if (txid == params.GenesisBlock().hashMerkleRoot) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         "The genesis block coinbase is not considered an "
                                         "ordinary transaction and cannot be retrieved");
            }
            // Numbers are accepted next to booleans: 0 asks for hex, and 1 or another nonzero
            // number asks for the object. An omitted or null value keeps the default of false.
            bool verbose = false;
            const UniValue& verbose_value = request.params[1];
            if (!verbose_value.isNull()) {
                verbose =
                    verbose_value.isNum() ? verbose_value.get_int() != 0 : verbose_value.get_bool();
            }

            // A null `entry` means that no block was asked for, and the code below uses it as that
            // flag. The starting value of `in_active_chain` is never shown, because the field is
            // written only when `entry` is set, and then the value has been worked out.
            const CBlockIndex* entry = nullptr;
            bool in_active_chain = true;
            if (!request.params[2].isNull()) {
                LOCK(cs_main);
                const uint256 block_hash = ParseHashParam(request.params[2], "parameter 3");
                entry = FindBlockIndexByHash(block_hash);
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block hash not found");
                }
                // A block on a stale branch is not refused. It is still searched, and the caller
                // learns from the "in_active_chain" field that the block is not part of the
                // current chain.
                in_active_chain = ChainActive().Contains(entry);
            }
            // Lets the index catch up before the lookup, so that a transaction in a recent block
            // is not reported missing too early. The wait happens after the cs_main scope above
            // has ended and so does not hold up the rest of the node. The answer is used only to
            // pick the right error text.
            bool index_ready = false;
            if (entry == nullptr && g_transaction_index) {
                index_ready = g_transaction_index->BlockUntilSyncedToCurrentChain();
            }

            // Stays null when the transaction does not come from a block, as with a mempool
            // transaction. The verbose answer below tests for this before it adds any block
            // fields.
            uint256 found_in;
            const CTransactionRef tx =
                LookupTransaction(entry, node.mempool.get(), txid, params.GetConsensus(), found_in);
            if (!tx) {
                // The cases run from the most specific to the least. With a block given, the
                // mempool and the index play no part in the message; otherwise the text tells a
                // node without an index from one whose index is behind and from one that has
                // searched everything it has.
                std::string text;
                if (entry != nullptr) {
                    LOCK(cs_main);
                    // Without the block's data, for instance after pruning, nothing can be said
                    // about whether the transaction is in it. That case gets its own error code
                    // instead of "not found". The status flags are read under cs_main.
                    if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
                        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available");
                    }
                    text = "No such transaction found in the provided block";
                } else if (!g_transaction_index) {
                    text =
                        "No such mempool transaction. Use -txindex or provide a block hash to "
                        "enable blockchain transaction queries";
                } else if (!index_ready) {
                    text =
                        "No such mempool transaction. Blockchain transactions are still in the "
                        "process of being indexed";
                } else {
                    text = "No such mempool or blockchain transaction";
                }
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                         text + ". Use gettransaction for wallet transactions.");
            }
            // The flags follow the node's RPC setting and serve both forms of the answer, so the
            // plain hex and the "hex" field of the object agree with each other.
            const int flags = SerializationFlagsForRpc();
            if (!verbose) return TransactionToHex(*tx, flags);

            UniValue result(UniValue::VOBJ);
            if (entry != nullptr) result.pushKV("in_active_chain", in_active_chain);
            // The block hash passed here is null, because the block fields are added below from a
            // consistent look at the chain. The `true` goes with the "hex" field, which this
            // answer has and decoderawtransaction's does not.
            TransactionToJson(*tx, uint256(), result, true, flags);
            if (!found_in.IsNull()) {
                // One lock covers the block lookup, the membership test and the height. If the tip
                // could move in between, the number of confirmations might belong to a different
                // chain than the test did.
                LOCK(cs_main);
                result.pushKV("blockhash", found_in.ToHex());
                const CBlockIndex* holder = FindBlockIndexByHash(found_in);
                if (holder != nullptr) {
                    const CChain& chain = ChainActive();
                    if (chain.Contains(holder)) {
                        // The block itself counts as the first confirmation. With the tip at
                        // height 100, a block at height 100 gives 1 and a block at height 95 gives
                        // 6.
                        result.pushKV("confirmations", 1 + chain.Height() - holder->nHeight);
                        result.pushKV("time", holder->GetBlockTime());
                        result.pushKV("blocktime", holder->GetBlockTime());
                    } else {
                        // The block is known but has been left by the active chain. It gets 0
                        // confirmations and no times, while its hash has already been written
                        // above.
                        result.pushKV("confirmations", 0);
                    }
                }
            }
            return result;
        },
    };
}

// Goes through the same builder as createpsbt, so both commands accept the same arguments and
// differ only in how they encode the finished transaction. The lambda itself takes no lock and
// looks up no coins.
static RPCHelpMan createrawtransaction() {
    return RPCHelpMan{
        "createrawtransaction",
        "\nCreate a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        BuilderArguments(),
        RPCResult{RPCResult::Type::HEX_TEXT, "transaction", "hex string of the transaction"},
        RPCExampleText{CliHelpExample("createrawtransaction",
                                      "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                      "\"[{\\\"address\\\":0.01}]\"") +
                       CliHelpExample("createrawtransaction",
                                      "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                      "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                       JsonRpcHelpExample("createrawtransaction",
                                          "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", "
                                          "\"[{\\\"address\\\":0.01}]\"") +
                       JsonRpcHelpExample("createrawtransaction",
                                          "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\", "
                                          "\"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The second slot has no fixed type, since outputs may come as an array or, for
            // compatibility, as a dictionary. The final `true` lets optional arguments be null.
            CheckRpcParamTypes(
                request.params,
                {UniValue::VARR, ExpectedJsonType(), UniValue::VNUM, UniValue::VBOOL}, true);
            const CMutableTransaction tx =
                BuildRawTransactionFromRpc(request.params[0], request.params[1], request.params[2],
                                           ReplaceableArgument(request.params[3]));
            // Uses flags of 0 instead of the node's RPC serialization setting, so the hex has the
            // same form on every node and can be fed to the other commands here.
            return TransactionToHex(CTransaction(tx), 0);
        },
    };
}

// Decodes and prints, without consulting the chain or the mempool. A successful answer therefore
// says that the bytes form a transaction, not that it is valid or that its inputs exist.
static RPCHelpMan decoderawtransaction() {
    return RPCHelpMan{
        "decoderawtransaction",
        "\nReturn a JSON object representing the serialized, hex-encoded transaction.\n",
        {
            {"hexstring", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "The transaction hex string"},
            {"iswitness", RPCArg::Type::BOOLEAN, std::string("depends on heuristic tests"),
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::OBJECT, "", "", DecodedTransactionResults()},
        RPCExampleText{CliHelpExample("decoderawtransaction", "\"hexstring\"") +
                       JsonRpcHelpExample("decoderawtransaction", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VBOOL});
            const auto [try_no_witness, try_witness] = DecodeModes(request.params[1]);
            CMutableTransaction mtx;
            // With "iswitness" omitted, both formats may be tried. The error does not mention
            // inputs here, unlike in the commands limited to witness decoding, because a
            // transaction without inputs can be read in the plain format.
            if (!DecodeTransactionHex(mtx, request.params[0].get_str(), try_no_witness,
                                      try_witness)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            UniValue result(UniValue::VOBJ);
            // The mutable transaction is moved into the immutable one and must not be used
            // afterwards. No block hash is given, and the `false` goes with an answer that has no
            // "hex" field, since the caller already holds the hex.
            TransactionToJson(CTransaction(std::move(mtx)), uint256(), result, false);
            return result;
        },
    };
}

// Describes a script as it stands and then shows how it could be wrapped: as P2SH for anything
// that is not P2SH already, and as a witness program for the types that allow it. The lambda adds
// to one result object step by step, so an early return gives a shorter but complete answer.
static RPCHelpMan decodescript() {
    std::string type_list;
    // Builds the list of type names for the help by counting through the enum. This relies on the
    // values running from 0 without gaps and on WITNESS_UNKNOWN being the last; a type placed
    // after it would be left out of the text.
    for (int t = 0; t <= static_cast<int>(OutputScriptType::WITNESS_UNKNOWN); ++t) {
        if (t != 0) type_list += ", ";
        type_list += OutputScriptTypeName(static_cast<OutputScriptType>(t));
    }
    return RPCHelpMan{
        "decodescript",
        "\nDecode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "the hex-encoded script"},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::TEXT, "asm", "Script public key"},
                {RPCResult::Type::TEXT, "type", "The output type (e.g. " + type_list + ")"},
                {RPCResult::Type::NUMBER, "reqSigs", "The required signatures"},
                {RPCResult::Type::ARRAY,
                 "addresses",
                 "",
                 {{RPCResult::Type::TEXT, "address", "tarnvale address"}}},
                {RPCResult::Type::TEXT, "p2sh",
                 "address of P2SH script wrapping this redeem script (not returned if the script "
                 "is already a P2SH)"},
                {RPCResult::Type::OBJECT,
                 "segwit",
                 "Result of a witness script public key wrapping this redeem script (not "
                 "returned if the script is a P2SH or witness)",
                 {
                     {RPCResult::Type::TEXT, "asm",
                      "String representation of the script public key"},
                     {RPCResult::Type::HEX_TEXT, "hex", "Hex string of the script public key"},
                     {RPCResult::Type::TEXT, "type",
                      "The type of the script public key (e.g. witness_v0_keyhash or "
                      "witness_v0_scripthash)"},
                     {RPCResult::Type::NUMBER, "reqSigs", "The required signatures (always 1)"},
                     {RPCResult::Type::ARRAY,
                      "addresses",
                      "(always length 1)",
                      {{RPCResult::Type::TEXT, "address", "segwit address"}}},
                     {RPCResult::Type::TEXT, "p2sh-segwit",
                      "address of the P2SH script wrapping this witness redeem script"},
                 }},
            }},
        RPCExampleText{CliHelpExample("decodescript", "\"hexstring\"") +
                       JsonRpcHelpExample("decodescript", "\"hexstring\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR});
            UniValue result(UniValue::VOBJ);
            CScript script;
            // An empty string is a valid request and describes the empty script. It skips the hex
            // parser and leaves `script` as constructed.
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes =
                    ParseHexParam(request.params[0], "argument");
                script = CScript(bytes.begin(), bytes.end());
            }
            // Writes the script's description straight into the result, including the "type" that
            // steers the rest. The flag is false here and true for the segwit object below, in
            // line with the help, where only that one lists "hex".
            DescribeOutputScriptJson(script, result, false);

            // A copy: adding keys below may move the object's values.
            const UniValue type = find_value(result, "type");
            // A P2SH output is already a wrapper, and wrapping it again makes no spendable
            // construction: the inner script would be run as a plain hash comparison. The answer
            // ends here without a "p2sh" field.
            if (!type.isStr() || type.get_str() == "scripthash") return result;
            const std::string name = type.get_str();
            // From here on the answer has a P2SH address, also for witness programs, where it
            // gives the well-known nested form.
            result.pushKV("p2sh", DestinationToAddressText(ScriptHash(script)));
            // Lists the types for which a segwit wrapper is worked out. Scripts that are witness
            // programs already, or that carry only data, return with what has been collected so
            // far.
            if (name != "pubkey" && name != "pubkeyhash" && name != "multisig" &&
                name != "nonstandard") {
                return result;
            }
            std::vector<std::vector<unsigned char>> solutions;
            // Classifies the script a second time, because the JSON above holds only the type's
            // name. This call also hands back the data pushed in the script, such as keys or a key
            // hash, which the wrappers below are made from.
            const OutputScriptType which = ClassifyOutputScript(script, solutions);
            if (which == OutputScriptType::PUBKEY || which == OutputScriptType::MULTISIG) {
                // For a multisig script the solutions hold the two counts as single bytes around
                // the keys: a 2-of-3 script gives sizes 1, 33, 33, 33, 1. The single bytes are
                // skipped and the keys tested. One uncompressed key of 65 bytes is enough to leave
                // out the segwit part, while "p2sh" stays in the answer.
                for (const std::vector<unsigned char>& item : solutions) {
                    if (item.size() == 1) continue;
                    // A witness program may only commit to compressed keys.
                    if (item.size() != 33 || (item[0] != 0x02 && item[0] != 0x03)) return result;
                }
            }
            CScript witness_script;
            // The wrapper depends on what the script commits to. A bare public key is hashed to
            // make a witness key hash program, while a P2PKH script already contains that same
            // 20-byte hash, which is reused as it is. Hashing it again would commit to something
            // no key can satisfy.
            if (which == OutputScriptType::PUBKEY) {
                witness_script =
                    DestinationToOutputScript(WitnessV0KeyHash(Hash160OfBytes(solutions[0])));
            } else if (which == OutputScriptType::PUBKEYHASH) {
                witness_script =
                    DestinationToOutputScript(WitnessV0KeyHash(uint160::FromBytes(solutions[0])));
            } else {
                // Multisig and nonstandard scripts have no single key to commit to, so the whole
                // script is hashed into a witness script hash program.
                witness_script = DestinationToOutputScript(WitnessV0ScriptHash(script));
            }
            UniValue segwit(UniValue::VOBJ);
            DescribeOutputScriptJson(witness_script, segwit, true);
            // Wraps the witness program, not the original script. This address therefore differs
            // from the "p2sh" field of the outer object, which hashes `script` itself.
            segwit.pushKV("p2sh-segwit", DestinationToAddressText(ScriptHash(witness_script)));
            result.pushKV("segwit", segwit);
            return result;
        },
    };
}

// Decodes a transaction and hands it to the node for its mempool and for its peers. The caller's
// limit is a rate, whereas the submission takes an absolute fee, so the rate is first converted
// for the size of this transaction. testmempoolaccept prepares its input in the same way.
static RPCHelpMan sendrawtransaction() {
    return RPCHelpMan{
        "sendrawtransaction",
        "\nSubmit a raw transaction (serialized, hex-encoded) to local node and network.\n"
        "\nNote that the transaction will be sent unconditionally to all peers, so using this\n"
        "for manual rebroadcast may degrade privacy by leaking the transaction's origin, as\n"
        "nodes will normally not rebroadcast non-wallet transactions already in their mempool.\n"
        "\nRelated RPCs: createrawtransaction, signrawtransactionwithkey\n",
        {
            {"hexstring", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "The hex string of the raw transaction"},
            {"maxfeerate", RPCArg::Type::COIN_AMOUNT,
             FormatAmount(DefaultMaxRawTransactionFeeRate.FeeForSize(1000)),
             "Reject transactions whose fee rate is higher than the specified value, expressed "
             "in " +
                 UNIT_TICKER + "/kB.\nSet to 0 to accept any fee rate.\n"},
        },
        RPCResult{RPCResult::Type::HEX_TEXT, "", "The transaction hash in hex"},
        RPCExampleText{"\nCreate a transaction\n" +
                       CliHelpExample("createrawtransaction",
                                      "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" "
                                      "\"{\\\"myaddress\\\":0.01}\"") +
                       "Sign the transaction, and get back the hex\n" +
                       CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                       "\nSend the transaction (signed hex)\n" +
                       CliHelpExample("sendrawtransaction", "\"signedhex\"") +
                       "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("sendrawtransaction", "\"signedhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, ExpectedJsonType()});
            CMutableTransaction mtx;
            if (!DecodeTransactionHex(mtx, request.params[0].get_str(), false, true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, DECODE_FAILED_ONE_INPUT);
            }
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            // An omitted rate falls back to the default limit. An explicit 0 is different: it
            // becomes a maximum fee of 0, which stands for no limit at all.
            const FeeRate rate = request.params[1].isNull()
                                     ? DefaultMaxRawTransactionFeeRate
                                     : FeeRate(ParseRpcAmount(request.params[1]));
            const CAmount max_fee = MaxRawTransactionFee(*tx, rate);
            NodeContext& node = RequireNodeContext(request.context);
            std::string error;
            // Called without holding cs_main here. `error` is filled by the call and travels with
            // the code into the RPC error, so that the caller sees the detail as well as the
            // category.
            const TransactionErrorCode outcome =
                SubmitTransactionToNode(node, tx, error, max_fee, true, true);
            if (outcome != TransactionErrorCode::Ok) {
                throw RpcErrorFromTransactionError(outcome, error);
            }
            // The transaction is held through a shared reference, so it can still be read after
            // the submission. The answer is the txid, which does not cover witness data.
            return tx->GetHash().ToHex();
        },
    };
}

// Asks the mempool for its verdict on one transaction and reports it as data. A refused
// transaction is a normal answer with "allowed" set to false; RPC errors are left for input that
// cannot be read, such as hex that does not decode.
static RPCHelpMan testmempoolaccept() {
    return RPCHelpMan{
        "testmempoolaccept",
        "\nReturns result of mempool acceptance tests indicating if raw transaction (serialized, "
        "hex-encoded) would be accepted by mempool.\n"
        "\nThis checks if the transaction violates the consensus or policy rules.\n"
        "\nSee sendrawtransaction call.\n",
        {
            {"rawtxs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings of raw transactions.\n"
             "                                        Length must be one for now.",
             {
                 {"rawtx", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED, ""},
             }},
            {"maxfeerate", RPCArg::Type::COIN_AMOUNT,
             FormatAmount(DefaultMaxRawTransactionFeeRate.FeeForSize(1000)),
             "Reject transactions whose fee rate is higher than the specified value, expressed "
             "in " +
                 UNIT_TICKER + "/kB\n"},
        },
        RPCResult{
            RPCResult::Type::ARRAY,
            "",
            "The result of the mempool acceptance test for each raw transaction in the input "
            "array.\nLength is exactly one for now.",
            {
                {RPCResult::Type::OBJECT,
                 "",
                 "",
                 {
                     {RPCResult::Type::HEX_TEXT, "txid", "The transaction hash in hex"},
                     {RPCResult::Type::BOOLEAN, "allowed",
                      "If the mempool allows this tx to be inserted"},
                     {RPCResult::Type::NUMBER, "vsize",
                      "Virtual transaction size as defined in BIP 141. This is different from "
                      "actual serialized size for witness transactions as witness data is "
                      "discounted (only present when 'allowed' is true)"},
                     {RPCResult::Type::OBJECT,
                      "fees",
                      "Transaction fees (only present if 'allowed' is true)",
                      {
                          {RPCResult::Type::AMOUNT_TEXT, "base",
                           "transaction fee in " + UNIT_TICKER},
                      }},
                     {RPCResult::Type::TEXT, "reject-reason",
                      "Rejection string (only present when 'allowed' is false)"},
                 }},
            }},
        RPCExampleText{"\nCreate a transaction\n" +
                       CliHelpExample("createrawtransaction",
                                      "\"[{\\\"txid\\\" : \\\"mytxid\\\",\\\"vout\\\":0}]\" "
                                      "\"{\\\"myaddress\\\":0.01}\"") +
                       "Sign the transaction, and get back the hex\n" +
                       CliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                       "\nTest acceptance of the transaction (signed hex)\n" +
                       CliHelpExample("testmempoolaccept", "'[\"signedhex\"]'") +
                       "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("testmempoolaccept", "[\"signedhex\"]")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VARR, ExpectedJsonType()});
            // An empty array is refused as well as one with several entries, so element 0 can be
            // read below without another test.
            if (request.params[0].get_array().size() != 1) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Array must contain exactly one raw transaction for now");
            }
            CMutableTransaction mtx;
            if (!DecodeTransactionHex(mtx, request.params[0].get_array()[0].get_str(), false,
                                      true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, DECODE_FAILED_ONE_INPUT);
            }
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            const FeeRate rate = request.params[1].isNull()
                                     ? DefaultMaxRawTransactionFeeRate
                                     : FeeRate(ParseRpcAmount(request.params[1]));
            CTxMemPool& pool = RequireMempool(request.context);
            // Worked out before the test but reported only for an accepted transaction, as the
            // help promises.
            const int64_t vsize = TxVirtualSize(*tx, 0, 0);
            const CAmount max_fee = MaxRawTransactionFee(*tx, rate);

            UniValue result(UniValue::VARR);
            UniValue entry(UniValue::VOBJ);
            entry.pushKV("txid", tx->GetHash().ToHex());
            TxCheckState state;
            CAmount fee = 0;
            bool accepted = false;
            {
                // The lock spans the acceptance call alone. Everything needed afterwards, that is
                // the verdict, the state and the fee, has been copied into locals by then.
                LOCK(cs_main);
                accepted = AcceptToMemoryPool(pool, state, tx, nullptr, false, true, &fee);
            }
            // The limit can be applied only after the test, because the fee comes out of the
            // acceptance call. A fee equal to the limit passes: with a limit of 2500, 2500 is
            // allowed and 2501 gives "max-fee-exceeded". A limit of 0 switches the check off, and
            // a transaction refused for another reason keeps that reason.
            if (max_fee != 0 && accepted && fee > max_fee) {
                entry.pushKV("allowed", false);
                entry.pushKV("reject-reason", "max-fee-exceeded");
            } else {
                entry.pushKV("allowed", accepted);
                if (accepted) {
                    entry.pushKV("vsize", vsize);
                    UniValue fees(UniValue::VOBJ);
                    fees.pushKV("base", AmountToJsonNumber(fee));
                    entry.pushKV("fees", fees);
                } else if (state.IsInvalid() &&
                           state.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
                    // Missing inputs get a fixed text of their own instead of the state's reason.
                    // The node does not have the coins this transaction spends, which can mean an
                    // unknown parent or coins that are already gone.
                    entry.pushKV("reject-reason", "missing-inputs");
                } else {
                    entry.pushKV("reject-reason", state.GetRejectReason());
                }
            }
            result.push_back(entry);
            return result;
        },
    };
}

// Collects the signatures that several copies of one transaction carry and writes them into a
// single copy. The first copy supplies everything else, such as outputs, version and lock time. No
// keys are involved, so an input comes out complete only if the copies together hold enough
// signatures for it.
static RPCHelpMan combinerawtransaction() {
    return RPCHelpMan{
        "combinerawtransaction",
        "\nCombine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{RPCResult::Type::TEXT, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExampleText{
            CliHelpExample("combinerawtransaction", "'[\"myhex1\", \"myhex2\", \"myhex3\"]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txs = request.params[0].get_array();
            // One slot per copy is created up front and decoded in place. The index in the error
            // message is the position in the caller's array, counted from 0.
            std::vector<CMutableTransaction> versions(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) {
                if (!DecodeTransactionHex(versions[i], txs[i].get_str(), false, true)) {
                    throw MakeRpcErrorObject(
                        RPC_DESERIALIZATION_ERROR,
                        StringFormat("TX decode failed for tx %d. Make sure the tx has at least "
                                     "one input.",
                                     i));
                }
            }
            // The loop above does nothing for an empty array, so this test must come before the
            // first copy is read below.
            if (versions.empty()) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Missing transactions");
            }
            // A copy and not a reference: the signatures in `versions[0]` are still read in the
            // loop below while the inputs of `merged` are being overwritten.
            CMutableTransaction merged(versions[0]);

            CCoinsView empty_base;
            CCoinsViewCache view(&empty_base);
            // The amount and script of each spent output are needed to tell which signatures
            // belong to an input. They are not part of the transaction, so they come from the
            // chain and the mempool.
            CopyInputCoins(RequireMempool(request.context), merged, view, empty_base);

            // A provider without keys. The build step below can therefore arrange signatures it is
            // given but cannot create new ones.
            const FillableSigningProvider keyless;
            for (size_t i = 0; i < merged.vin.size(); ++i) {
                CTxIn& txin = merged.vin[i];
                const Coin& coin = view.CoinOrEmpty(txin.prevout);
                // An outpoint that was not found is represented by an empty coin, which also
                // counts as spent. One test therefore covers both cases, and the message names
                // both.
                if (coin.IsSpent()) {
                    throw MakeRpcErrorObject(RPC_VERIFY_ERROR, "Input not found or already spent");
                }
                SignatureWorkData sigdata;
                for (const CMutableTransaction& version : versions) {
                    // The copies are matched by input position, and a copy with fewer inputs is
                    // passed over for the positions it lacks. What it offers for the earlier
                    // positions is still used.
                    if (version.vin.size() > i) {
                        sigdata.MergeFrom(
                            SigningDataFromInput(version, static_cast<uint32_t>(i), coin.out));
                    }
                }
                // Puts the gathered signatures in the order the script needs. The result is not
                // tested, because an input that is still short of signatures is a valid outcome:
                // the combined transaction may be passed on to further signers.
                BuildInputSignature(keyless,
                                    MutableTransactionSignatureCreator(
                                        &merged, static_cast<uint32_t>(i), coin.out.nValue, 1),
                                    coin.out.scriptPubKey, sigdata);
                // `txin` refers into `merged`, so this changes the transaction that the next
                // rounds work on. That does not disturb them, because the hash signed for one
                // input leaves out the scriptSigs and witnesses of the others.
                WriteSignatureToInput(txin, sigdata);
            }
            return TransactionToHex(CTransaction(merged), 0);
        },
    };
}

// Signs with the keys passed in the call and no others; the wallet is not consulted. The steps
// build on each other: decode, fill the key store, collect the coins being spent from the node and
// then from the caller, and sign with all of that together.
static RPCHelpMan signrawtransactionwithkey() {
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs "
        "that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The transaction hex string"},
            {"privkeys",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "private key in base58-encoding"},
             }},
            PrevTxsArgument(),
            {"sighashtype", RPCArg::Type::TEXT, std::string("ALL"),
             "The signature hash type. Must be one of:\n"
             "       \"ALL\"\n"
             "       \"NONE\"\n"
             "       \"SINGLE\"\n"
             "       \"ALL|ANYONECANPAY\"\n"
             "       \"NONE|ANYONECANPAY\"\n"
             "       \"SINGLE|ANYONECANPAY\"\n"},
        },
        SignedTransactionResult(),
        RPCExampleText{CliHelpExample("signrawtransactionwithkey",
                                      "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
                       JsonRpcHelpExample("signrawtransactionwithkey",
                                          "\"myhex\", \"[\\\"key1\\\",\\\"key2\\\"]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params,
                               {UniValue::VSTR, UniValue::VARR, UniValue::VARR, UniValue::VSTR},
                               true);
            CMutableTransaction mtx;
            if (!DecodeTransactionHex(mtx, request.params[0].get_str(), false, true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, DECODE_FAILED_ONE_INPUT);
            }
            // Holds the keys for the length of this call. It also receives what the caller's
            // previous outputs bring along, so it must be complete before the signing step reads
            // it.
            FillableSigningProvider keystore;
            const UniValue& keys = request.params[1].get_array();
            for (size_t i = 0; i < keys.size(); ++i) {
                const CKey key = DecodePrivateKeyText(keys[i].get_str());
                // One unreadable key fails the whole command, before any coin is looked up.
                // Skipping it would leave the caller with an unsigned input and no explanation.
                if (!key.IsValid()) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
                }
                keystore.AddKeyPubKey(key, key.DerivePubKey());
            }
            CoinsByOutpoint coins;
            // The bare index expression is enough: it inserts an empty coin under the outpoint,
            // which tells the lookup what to search for. Inputs naming the same outpoint share one
            // entry.
            for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
            const NodeContext& node = RequireNodeContext(request.context);
            // The lookup needs the pool; a node without one answers -33
            // rather than stopping on the lookup's assertion.
            (void)RequireMempool(request.context);
            // The node's own view comes first and the caller's previous outputs second. The second
            // step thus works on a map that already holds the coins the node knows, and can supply
            // the ones it does not know yet.
            FindCoinsInViews(node, coins);
            ParsePrevoutsForSigning(request.params[2], &keystore, coins);
            UniValue result(UniValue::VOBJ);
            // Signs into `mtx` and writes the answer into `result`. The coins collected above go
            // along, since amounts and scripts are needed to sign.
            SignTransactionWithProvider(mtx, keystore, coins, request.params[3], result);
            return result;
        },
    };
}

// Prints the contents of a PSBT and, where the amounts allow it, the fee. Optional parts appear
// only when they are filled, so an absent field means an empty slot. While the inputs and outputs
// are printed, their values are summed, and the flag `all_known` records whether those sums can be
// trusted for a fee.
static RPCHelpMan decodepsbt() {
    // A template for the layout of a script, without a name of its own. It is used four times
    // below, for the redeem and witness scripts of inputs and of outputs.
    const RPCResult script_result{RPCResult::Type::OBJECT,
                                  "",
                                  true,
                                  "",
                                  {
                                      {RPCResult::Type::TEXT, "asm", "The asm"},
                                      {RPCResult::Type::HEX_TEXT, "hex", "The hex"},
                                      {RPCResult::Type::TEXT, "type", "The type, eg 'pubkeyhash'"},
                                  }};
    const RPCResult unknown_result{
        RPCResult::Type::OBJECT_DYNAMIC,
        "unknown",
        "The unknown global fields",
        {
            {RPCResult::Type::HEX_TEXT, "key", "(key-value pair) An unknown key-value pair"},
        }};
    // Takes the layout by value and names the copy, so the shared template stays unnamed and can
    // be used again under another key.
    auto named = [](RPCResult r, const std::string& key) {
        r.m_key_name = key;
        return r;
    };
    return RPCHelpMan{
        "decodepsbt",
        "\nReturn a JSON object representing the serialized, base64-encoded partially signed "
        "Tarnvale transaction.\n",
        {
            {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The PSBT base64 string"},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::OBJECT,
                 "tx",
                 "The decoded network-serialized unsigned transaction.",
                 {
                     {RPCResult::Type::ELIDED, "",
                      "The layout is the same as the output of decoderawtransaction."},
                 }},
                unknown_result,
                {RPCResult::Type::ARRAY,
                 "inputs",
                 "",
                 {
                     {RPCResult::Type::OBJECT,
                      "",
                      "",
                      {
                          {RPCResult::Type::OBJECT,
                           "non_witness_utxo",
                           true,
                           "Decoded network transaction for non-witness UTXOs",
                           {{RPCResult::Type::ELIDED, "", ""}}},
                          {RPCResult::Type::OBJECT,
                           "witness_utxo",
                           true,
                           "Transaction output for witness UTXOs",
                           {
                               {RPCResult::Type::NUMBER, "amount", "The value in " + UNIT_TICKER},
                               {RPCResult::Type::OBJECT,
                                "scriptPubKey",
                                "",
                                {
                                    {RPCResult::Type::TEXT, "asm", "The asm"},
                                    {RPCResult::Type::HEX_TEXT, "hex", "The hex"},
                                    {RPCResult::Type::TEXT, "type", "The type, eg 'pubkeyhash'"},
                                    {RPCResult::Type::TEXT, "address",
                                     " Tarnvale address if there is one"},
                                }},
                           }},
                          {RPCResult::Type::OBJECT_DYNAMIC,
                           "partial_signatures",
                           true,
                           "",
                           {{RPCResult::Type::TEXT, "pubkey",
                             "The public key and signature that corresponds to it."}}},
                          {RPCResult::Type::TEXT, "sighash", true, "The sighash type to be used"},
                          named(script_result, "redeem_script"),
                          named(script_result, "witness_script"),
                          {RPCResult::Type::ARRAY,
                           "bip32_derivs",
                           true,
                           "",
                           {
                               {RPCResult::Type::OBJECT,
                                "pubkey",
                                true,
                                "The public key with the derivation path as the value.",
                                {
                                    {RPCResult::Type::TEXT, "master_fingerprint",
                                     "The fingerprint of the master key"},
                                    {RPCResult::Type::TEXT, "path", "The path"},
                                }},
                           }},
                          {RPCResult::Type::OBJECT,
                           "final_scriptsig",
                           true,
                           "",
                           {
                               {RPCResult::Type::TEXT, "asm", "The asm"},
                               {RPCResult::Type::TEXT, "hex", "The hex"},
                           }},
                          {RPCResult::Type::ARRAY,
                           "final_scriptwitness",
                           "",
                           {{RPCResult::Type::HEX_TEXT, "", "hex-encoded witness data (if any)"}}},
                          unknown_result,
                      }},
                 }},
                {RPCResult::Type::ARRAY,
                 "outputs",
                 "",
                 {
                     {RPCResult::Type::OBJECT,
                      "",
                      "",
                      {
                          named(script_result, "redeem_script"),
                          named(script_result, "witness_script"),
                          {RPCResult::Type::ARRAY,
                           "bip32_derivs",
                           true,
                           "",
                           {
                               {RPCResult::Type::OBJECT,
                                "",
                                "",
                                {
                                    {RPCResult::Type::TEXT, "pubkey",
                                     "The public key this path corresponds to"},
                                    {RPCResult::Type::TEXT, "master_fingerprint",
                                     "The fingerprint of the master key"},
                                    {RPCResult::Type::TEXT, "path", "The path"},
                                }},
                           }},
                          unknown_result,
                      }},
                 }},
                {RPCResult::Type::AMOUNT_TEXT, "fee", true,
                 "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
            }},
        RPCExampleText{CliHelpExample("decodepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR});
            const PartiallySignedTx psbt = PsbtFromRpc(request.params[0].get_str());

            UniValue result(UniValue::VOBJ);
            UniValue tx_json(UniValue::VOBJ);
            TransactionToJson(CTransaction(*psbt.tx), uint256(), tx_json, false, 0);
            result.pushKV("tx", tx_json);
            result.pushKV("unknown", UnknownRecordsJson(psbt.unknown));

            // Starts as true and is cleared by the first input without a usable value or the first
            // amount outside the money range. The printing goes on regardless; the flag decides
            // only about the "fee" field at the end.
            bool all_known = true;
            CAmount in_total = 0;
            UniValue inputs(UniValue::VARR);
            // The records and the inputs of the transaction run in parallel: record i describes
            // `tx->vin[i]`. The loop counts the records and uses the same index for the
            // transaction, so both lists must have the same length.
            for (size_t i = 0; i < psbt.inputs.size(); ++i) {
                const PsbtInputRecord& input = psbt.inputs[i];
                UniValue in(UniValue::VOBJ);
                if (!input.witness_utxo.IsNull()) {
                    UniValue utxo(UniValue::VOBJ);
                    utxo.pushKV("amount", AmountToJsonNumber(input.witness_utxo.nValue));
                    UniValue script(UniValue::VOBJ);
                    DescribeScriptJson(input.witness_utxo.scriptPubKey, script, true);
                    utxo.pushKV("scriptPubKey", script);
                    in.pushKV("witness_utxo", utxo);
                }
                if (input.non_witness_utxo) {
                    UniValue prev(UniValue::VOBJ);
                    TransactionToJson(*input.non_witness_utxo, uint256(), prev, false, 0);
                    in.pushKV("non_witness_utxo", prev);
                }
                CTxOut spent;
                // Takes the value from the full previous transaction if there is one and from the
                // bare output otherwise. An input that carries both is thereby counted once. With
                // neither, the value is unknown, and so is the fee.
                if (input.non_witness_utxo) {
                    const uint32_t n = psbt.tx->vin[i].prevout.n;
                    // The output number comes from the unsigned transaction and the outputs from a
                    // separate record, so the number may lie beyond the end of the list. That
                    // makes the fee unknown but does not stop the decoding.
                    if (n < input.non_witness_utxo->vout.size()) {
                        AddToTotal(input.non_witness_utxo->vout[n].nValue, in_total, all_known);
                    } else {
                        all_known = false;
                    }
                } else if (!input.witness_utxo.IsNull()) {
                    AddToTotal(input.witness_utxo.nValue, in_total, all_known);
                } else {
                    all_known = false;
                }
                // The map's value is a pair of public key and signature. The JSON uses the full
                // public key as the name and leaves out the identifier the map is ordered by.
                if (!input.partial_sigs.empty()) {
                    UniValue sigs(UniValue::VOBJ);
                    for (const auto& [id, sig] : input.partial_sigs) {
                        sigs.pushKV(BytesToHex(std::span<const unsigned char>(sig.first.begin(),
                                                                              sig.first.end())),
                                    BytesToHex(sig.second));
                    }
                    in.pushKV("partial_signatures", sigs);
                }
                // A value of 0 means that no type was set, and the field is left out. Signature
                // hash types are a single byte, so just the low byte of the stored number is
                // turned into text: 0x81 stays 0x81.
                if (input.sighash_type > 0) {
                    in.pushKV(
                        "sighash",
                        SigHashTypeToText(static_cast<unsigned char>(input.sighash_type & 0xff)));
                }
                if (!input.redeem_script.empty()) {
                    in.pushKV("redeem_script", ScriptJson(input.redeem_script));
                }
                if (!input.witness_script.empty()) {
                    in.pushKV("witness_script", ScriptJson(input.witness_script));
                }
                if (!input.hd_keypaths.empty())
                    in.pushKV("bip32_derivs", KeyPathsJson(input.hd_keypaths));
                if (!input.final_script_sig.empty()) {
                    UniValue final_sig(UniValue::VOBJ);
                    final_sig.pushKV("asm", ScriptToAsmText(input.final_script_sig, true));
                    final_sig.pushKV("hex", BytesToHex(input.final_script_sig));
                    in.pushKV("final_scriptSig", final_sig);
                }
                // The items are listed in stack order, and an empty item stays in the list as an
                // empty string. Dropping it would shift the others; a multisig witness, for
                // example, begins with such an empty item.
                if (!input.final_script_witness.IsNull()) {
                    UniValue stack(UniValue::VARR);
                    for (const std::vector<unsigned char>& item :
                         input.final_script_witness.stack) {
                        stack.push_back(BytesToHex(item));
                    }
                    in.pushKV("final_scriptwitness", stack);
                }
                if (!input.unknown.empty()) in.pushKV("unknown", UnknownRecordsJson(input.unknown));
                inputs.push_back(in);
            }
            result.pushKV("inputs", inputs);

            CAmount out_total = 0;
            UniValue outputs(UniValue::VARR);
            // As with the inputs, record i belongs to `tx->vout[i]`, so both lists must have the
            // same length.
            for (size_t i = 0; i < psbt.outputs.size(); ++i) {
                const PsbtOutputRecord& output = psbt.outputs[i];
                UniValue out(UniValue::VOBJ);
                if (!output.redeem_script.empty()) {
                    out.pushKV("redeem_script", ScriptJson(output.redeem_script));
                }
                if (!output.witness_script.empty()) {
                    out.pushKV("witness_script", ScriptJson(output.witness_script));
                }
                if (!output.hd_keypaths.empty()) {
                    out.pushKV("bip32_derivs", KeyPathsJson(output.hd_keypaths));
                }
                if (!output.unknown.empty())
                    out.pushKV("unknown", UnknownRecordsJson(output.unknown));
                outputs.push_back(out);
                // The value comes from the unsigned transaction, so unlike an input's value it
                // cannot be missing. It can still lie outside the money range, and then the fee is
                // withheld.
                AddToTotal(psbt.tx->vout[i].nValue, out_total, all_known);
            }
            result.pushKV("outputs", outputs);
            // Inputs of 50000 and 30000 with outputs of 79000 give a fee of 1000. Both totals are
            // within the money range, so the difference cannot overflow. It is negative when the
            // outputs are worth more than the inputs, and it is then printed as such rather than
            // refused.
            if (all_known) result.pushKV("fee", AmountToJsonNumber(in_total - out_total));
            return result;
        },
    };
}

// Merges copies of the same PSBT that went to different signers. This is not joinpsbts, which puts
// different transactions together. Every copy is decoded before the merge starts, so a broken one
// fails the command without a partial result.
static RPCHelpMan combinepsbt() {
    return RPCHelpMan{
        "combinepsbt",
        "\nCombine multiple partially signed Tarnvale transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::TEXT, "", "The base64-encoded partially signed transaction"},
        RPCExampleText{
            CliHelpExample("combinepsbt", "'[\"mybase64_1\", \"mybase64_2\", \"mybase64_3\"]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VARR}, true);
            const UniValue& txs = request.params[0].get_array();
            // An empty list is refused here, because there would be no transaction to start the
            // merge from.
            if (txs.empty()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
            }
            std::vector<PartiallySignedTx> psbts;
            psbts.reserve(txs.size());
            for (size_t i = 0; i < txs.size(); ++i) psbts.push_back(PsbtFromRpc(txs[i].get_str()));
            PartiallySignedTx merged;
            // `merged` is filled by the call and is used only when the outcome is Ok. Any other
            // outcome is turned into an RPC error without further text.
            const TransactionErrorCode outcome = MergePsbtList(merged, psbts);
            if (outcome != TransactionErrorCode::Ok) throw RpcErrorFromTransactionError(outcome);
            return PsbtToBase64(merged);
        },
    };
}

// Turns collected signatures into final scripts and, once all inputs are done, extracts the
// transaction. An incomplete PSBT is not an error: the caller gets it back with the progress made
// and "complete" set to false.
static RPCHelpMan finalizepsbt() {
    return RPCHelpMan{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. "
        "Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptWitness fields filled for inputs "
        "that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOLEAN, std::string("true"),
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal "
             "network serialization instead of the PSBT."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "psbt",
                       "The base64-encoded partially signed transaction if not extracted"},
                      {RPCResult::Type::HEX_TEXT, "hex",
                       "The hex-encoded network transaction if extracted"},
                      {RPCResult::Type::BOOLEAN, "complete",
                       "If the transaction has a complete set of signatures"},
                  }},
        RPCExampleText{CliHelpExample("finalizepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VBOOL}, true);
            PartiallySignedTx psbt = PsbtFromRpc(request.params[0].get_str());
            // Extraction is the default, so an omitted or null argument counts as true.
            const bool extract = request.params[1].isNull() || request.params[1].get_bool();
            CMutableTransaction mtx;
            // Works on `psbt` in place. Inputs that can be finalized are changed even if others
            // cannot, and the PSBT returned below contains that progress. `mtx` is read only when
            // the call reports success.
            const bool complete = CompletePsbtAndExtractTx(psbt, mtx);
            UniValue result(UniValue::VOBJ);
            // There are three outcomes: complete with extraction gives "hex"; complete without
            // extraction gives "psbt" with "complete" true; and incomplete gives "psbt" with
            // "complete" false, whatever "extract" says.
            if (complete && extract) {
                // Witnesses whatever "-rpcserialversion" says: this is the
                // form the network takes.
                result.pushKV("hex", TransactionToHex(CTransaction(mtx), 0));
            } else {
                // This is the updated PSBT and not the caller's text, so it may differ from the
                // input even when the transaction is still incomplete.
                result.pushKV("psbt", PsbtToBase64(psbt));
            }
            result.pushKV("complete", complete);
            return result;
        },
    };
}

// The PSBT counterpart of createrawtransaction, with the same arguments and the same builder
// behind it. It adds no data about the coins being spent; utxoupdatepsbt can do that in a later
// step.
static RPCHelpMan createpsbt() {
    std::vector<RPCArg> args = BuilderArguments();
    // Changes this command's own copy of the arguments, so createrawtransaction keeps its text.
    // Index 0 must remain "inputs" for this to hit the right one.
    args[0].m_description = "The json objects";
    return RPCHelpMan{
        "createpsbt",
        "\nCreates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n",
        args,
        RPCResult{RPCResult::Type::TEXT, "",
                  "The resulting raw transaction (base64-encoded string)"},
        RPCExampleText{CliHelpExample("createpsbt",
                                      "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                      "\"[{\\\"data\\\":\\\"00010203\\\"}]\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(
                request.params,
                {UniValue::VARR, ExpectedJsonType(), UniValue::VNUM, UniValue::VBOOL}, true);
            const CMutableTransaction tx =
                BuildRawTransactionFromRpc(request.params[0], request.params[1], request.params[2],
                                           ReplaceableArgument(request.params[3]));
            // The builder returns a transaction without signatures, which is what a PSBT must
            // contain. That is why converttopsbt has to clear its inputs before this same call and
            // this command does not.
            return PsbtToBase64(PartiallySignedTx::FromTransaction(tx));
        },
    };
}

// Takes an existing raw transaction, where createpsbt starts from JSON. The extra work lies in
// what a PSBT cannot hold: an extension part is refused, and signatures are refused or removed,
// depending on "permitsigdata".
static RPCHelpMan converttopsbt() {
    return RPCHelpMan{
        "converttopsbt",
        "\nConverts a network serialized transaction to a PSBT. This should be used only with "
        "createrawtransaction and fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOLEAN, std::string("false"),
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any "
             "signatures are present."},
            {"iswitness", RPCArg::Type::BOOLEAN, std::string("depends on heuristic tests"),
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RPCResult::Type::TEXT, "",
                  "The resulting raw transaction (base64-encoded string)"},
        RPCExampleText{"\nCreate a transaction\n" +
                       CliHelpExample("createrawtransaction",
                                      "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                      "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
                       "\nConvert the transaction to a PSBT\n" +
                       CliHelpExample("converttopsbt", "\"rawtransaction\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VBOOL, UniValue::VBOOL},
                               true);
            // Signatures are thrown away only on an explicit true. An omitted or null argument
            // keeps the strict behaviour.
            const bool permit_sig_data =
                !request.params[1].isNull() && request.params[1].get_bool();
            const auto [try_no_witness, try_witness] = DecodeModes(request.params[2]);
            CMutableTransaction tx;
            if (!DecodeTransactionHex(tx, request.params[0].get_str(), try_no_witness,
                                      try_witness)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            // The PSBT format has no room for the extension-block part:
            // converting would silently drop it, and with it the
            // transaction's value moved inside the extension block.
            if (tx.m_mwebTx) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                         "MWEB transactions cannot be converted to PSBT");
            }
            // The loop takes the inputs by reference, because clearing has to change `tx` itself.
            // Without permission, the first input with signature data ends the command.
            for (CTxIn& input : tx.vin) {
                if (!input.scriptSig.empty() || !input.witness.IsNull()) {
                    if (!permit_sig_data) {
                        throw MakeRpcErrorObject(
                            RPC_DESERIALIZATION_ERROR,
                            "Inputs must not have scriptSigs and scriptWitnesses");
                    }
                    // Either field can bring the code here, and both are cleared. The transaction
                    // inside a PSBT must have empty scriptSigs and witnesses; signatures belong in
                    // the separate input records.
                    input.scriptSig.clear();
                    input.witness.SetNull();
                }
            }
            return PsbtToBase64(PartiallySignedTx::FromTransaction(tx));
        },
    };
}

// Adds what the node and the caller's descriptors know to a PSBT, without signing anything. The
// descriptors supply scripts and key origins, and the chain and mempool supply the outputs being
// spent. Information already present is kept.
static RPCHelpMan utxoupdatepsbt() {
    return RPCHelpMan{
        "utxoupdatepsbt",
        "\nUpdates all segwit inputs and outputs in a PSBT with data from output descriptors, "
        "the UTXO set or the mempool.\n",
        {
            {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"descriptors",
             RPCArg::Type::ARR,
             RPCArg::Presence::OPTIONAL_NAMED,
             "An array of either strings or objects",
             {
                 {"", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "An output descriptor"},
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OPTIONAL_IMPLIED,
                  "An object with an output descriptor and extra information",
                  {
                      {"desc", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                       "An output descriptor"},
                      {"range", RPCArg::Type::INDEX_RANGE, std::string("1000"),
                       "Up to what index HD chains should be explored (either end or "
                       "[begin,end])"},
                  }},
             }},
        },
        RPCResult{RPCResult::Type::TEXT, "",
                  "The base64-encoded partially signed transaction with inputs updated"},
        RPCExampleText{CliHelpExample("utxoupdatepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VARR}, true);
            PartiallySignedTx psbt = PsbtFromRpc(request.params[0].get_str());

            // Gathers what the descriptors contain. Without descriptors it stays empty, and the
            // command can still fill in native witness outputs, which are recognizable from their
            // script alone.
            FlatSigningProvider provider;
            if (!request.params[1].isNull()) {
                const UniValue& descriptors = request.params[1].get_array();
                for (size_t i = 0; i < descriptors.size(); ++i) {
                    // Called for what it adds to `provider`; the value it returns is not needed.
                    // All the descriptors add to the same provider, so it does not matter which of
                    // them explains which input.
                    EvaluateScanObject(descriptors[i], provider);
                }
            }
            // Passes on scripts, public keys and key origins but withholds private keys, which a
            // descriptor may contain. The signing helper used below can therefore fill in data but
            // not produce signatures. The wrapper points to `provider`, which must outlive it.
            const HidingSigningProvider public_provider(&provider, true, false);

            CCoinsView empty_base;
            CCoinsViewCache view(&empty_base);
            // Copies the coins out while holding the locks, so the loop below works from a fixed
            // snapshot.
            CopyInputCoins(RequireMempool(request.context), *psbt.tx, view, empty_base);

            for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
                PsbtInputRecord& input = psbt.inputs.at(i);
                // An input that already has either kind of UTXO is passed over entirely. It gets
                // no scripts or key origins from the descriptors either.
                if (input.non_witness_utxo || !input.witness_utxo.IsNull()) continue;
                const Coin& coin = view.CoinOrEmpty(psbt.tx->vin[i].prevout);
                // A P2SH output does not show by itself whether it wraps a witness program; the
                // redeem script in the provider answers that. Legacy outputs do not get a
                // "witness_utxo", because the bare output suffices only for witness inputs. A coin
                // that was not found has an empty script and fails this test too.
                if (IsWitnessOutput(provider, coin.out.scriptPubKey)) input.witness_utxo = coin.out;
                // Used for its side effect of writing known scripts and key origins into the
                // record; the outcome is ignored, since no signature is expected. It runs after
                // the UTXO has been set, because the output's script decides which data belongs to
                // the input.
                SignOnePsbtInput(public_provider, psbt, i, 1, nullptr, false);
            }
            // Outputs need no coins, since their scripts are in the transaction. Every output is
            // visited, including those that already have data.
            for (size_t i = 0; i < psbt.tx->vout.size(); ++i) {
                UpdatePsbtOutputRecord(public_provider, psbt, i);
            }
            return PsbtToBase64(psbt);
        },
    };
}

// Makes one transaction out of several unrelated ones by putting all their inputs and outputs
// together in random order. The result is a new transaction, so signatures that cover the whole of
// an earlier one do not fit it. combinepsbt is the command for copies of one and the same
// transaction.
static RPCHelpMan joinpsbts() {
    return RPCHelpMan{
        "joinpsbts",
        "\nJoins multiple distinct PSBTs with different inputs and outputs into one PSBT with "
        "inputs and outputs from all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            {"txs",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The base64 strings of partially signed transactions",
             {
                 {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                  "A base64 string of a PSBT"},
             }},
        },
        RPCResult{RPCResult::Type::TEXT, "", "The base64-encoded partially signed transaction"},
        RPCExampleText{CliHelpExample("joinpsbts", "'[\"mybase64_1\", \"mybase64_2\"]'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VARR}, true);
            const UniValue& txs = request.params[0].get_array();
            // Zero and one are both refused, as there is nothing to join.
            if (txs.size() <= 1) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "At least two PSBTs are required to join PSBTs.");
            }
            std::vector<PartiallySignedTx> psbts;
            // The joined transaction takes the highest version and the lowest lock time. The
            // starting values are the weakest candidates for each: versions 1 and 2 give 2, and
            // lock times 700000 and 0 give 0. A version below 1 is raised to 1, except that a
            // negative one counts as a large number through the unsigned cast.
            uint32_t best_version = 1;
            uint32_t best_locktime = 0xffffffff;
            for (size_t i = 0; i < txs.size(); ++i) {
                psbts.push_back(PsbtFromRpc(txs[i].get_str()));
                // Refers into the last element of a vector that may move its elements on the next
                // push_back. It is therefore used only within this round of the loop.
                const CMutableTransaction& tx = *psbts.back().tx;
                best_version = std::max(best_version, static_cast<uint32_t>(tx.nVersion));
                best_locktime = std::min(best_locktime, tx.nLockTime);
            }

            // Inputs and outputs are added through AddInput and AddOutput together with their
            // records, so the transaction and the record lists grow in step.
            PartiallySignedTx merged;
            merged.tx = CMutableTransaction();
            merged.tx->nVersion = static_cast<int32_t>(best_version);
            merged.tx->nLockTime = best_locktime;
            // Remembers the outpoints taken so far. Inserting one that is already there reports
            // false, which catches a repeat within a single PSBT as well as one between two of
            // them.
            std::set<COutPoint> spent;
            for (PartiallySignedTx& psbt : psbts) {
                for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
                    const CTxIn& txin = psbt.tx->vin[i];
                    // The same outpoint under another sequence number is
                    // still one coin: joining it twice makes a transaction
                    // that can never be valid.
                    if (!spent.insert(txin.prevout).second ||
                        !merged.AddInput(txin, psbt.inputs[i])) {
                        throw MakeRpcErrorObject(
                            RPC_INVALID_PARAMETER,
                            StringFormat("Input %s:%d exists in multiple PSBTs",
                                         txin.prevout.hash.ToHex(), txin.prevout.n));
                    }
                }
                for (size_t i = 0; i < psbt.tx->vout.size(); ++i) {
                    merged.AddOutput(psbt.tx->vout[i], psbt.outputs[i]);
                }
                // When two PSBTs carry an unknown record under the same key, emplace leaves the
                // existing one alone. The value from the earlier PSBT in the caller's list wins.
                for (const auto& [key, value] : psbt.unknown) merged.unknown.emplace(key, value);
            }

            // Shuffles positions instead of the elements themselves, because an input and its
            // record live in two parallel lists and must move together. An order of 2, 0, 1 puts
            // the former third input first, along with its record.
            std::vector<int> input_order(merged.inputs.size());
            std::iota(input_order.begin(), input_order.end(), 0);
            std::vector<int> output_order(merged.outputs.size());
            std::iota(output_order.begin(), output_order.end(), 0);
            {
                // Inputs and outputs are shuffled independently, so a place in the result no
                // longer tells which inputs and outputs came from the same PSBT.
                FastRng rng(false);
                ShuffleWithRng(input_order.begin(), input_order.end(), rng);
            }
            {
                FastRng rng(false);
                ShuffleWithRng(output_order.begin(), output_order.end(), rng);
            }

            // The shuffled PSBT is built afresh, so version and lock time have to be carried over
            // by hand. Leaving that out would fall back to the defaults of an empty transaction.
            PartiallySignedTx shuffled;
            shuffled.tx = CMutableTransaction();
            shuffled.tx->nVersion = merged.tx->nVersion;
            shuffled.tx->nLockTime = merged.tx->nLockTime;
            for (int i : input_order) {
                // Hands over a local copy of the record, so `merged` stays as it is. The result of
                // AddInput needs no test here, since repeated outpoints have already been refused
                // above.
                PsbtInputRecord record = merged.inputs[i];
                shuffled.AddInput(merged.tx->vin[i], record);
            }
            for (int i : output_order) shuffled.AddOutput(merged.tx->vout[i], merged.outputs[i]);
            // The global records do not depend on any position and are copied as a whole.
            shuffled.unknown = merged.unknown;
            return PsbtToBase64(shuffled);
        },
    };
}

// Reports how far a PSBT has come and who has to act next. The analysis is done entirely by
// AnalyzePartiallySignedTx; the lambda turns its result into JSON and leaves out whatever the
// analysis did not determine.
static RPCHelpMan analyzepsbt() {
    return RPCHelpMan{
        "analyzepsbt",
        "\nAnalyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::ARRAY,
                 "inputs",
                 "",
                 {
                     {RPCResult::Type::OBJECT,
                      "",
                      "",
                      {
                          {RPCResult::Type::BOOLEAN, "has_utxo", "Whether a UTXO is provided"},
                          {RPCResult::Type::BOOLEAN, "is_final", "Whether the input is finalized"},
                          {RPCResult::Type::OBJECT,
                           "missing",
                           true,
                           "Things that are missing that are required to complete this input",
                           {
                               {RPCResult::Type::ARRAY,
                                "pubkeys",
                                true,
                                "",
                                {{RPCResult::Type::HEX_TEXT, "keyid",
                                  "Public key ID, hash160 of the public key, of a public key whose "
                                  "BIP 32 derivation path is missing"}}},
                               {RPCResult::Type::ARRAY,
                                "signatures",
                                true,
                                "",
                                {{RPCResult::Type::HEX_TEXT, "keyid",
                                  "Public key ID, hash160 of the public key, of a public key whose "
                                  "signature is missing"}}},
                               {RPCResult::Type::HEX_TEXT, "redeemscript", true,
                                "Hash160 of the redeemScript that is missing"},
                               {RPCResult::Type::HEX_TEXT, "witnessscript", true,
                                "SHA256 of the witnessScript that is missing"},
                           }},
                          {RPCResult::Type::TEXT, "next", true,
                           "Role of the next person that this input needs to go to"},
                      }},
                 }},
                {RPCResult::Type::NUMBER, "estimated_vsize", true,
                 "Estimated vsize of the final signed transaction"},
                {RPCResult::Type::AMOUNT_TEXT, "estimated_feerate", true,
                 "Estimated feerate of the final signed transaction in " + UNIT_TICKER +
                     "/kB. Shown only if all UTXO slots in the PSBT have been filled"},
                {RPCResult::Type::AMOUNT_TEXT, "fee", true,
                 "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been "
                 "filled"},
                {RPCResult::Type::TEXT, "next",
                 "Role of the next person that this psbt needs to go to"},
                {RPCResult::Type::TEXT, "error", true, "Error message (if there is one)"},
            }},
        RPCExampleText{CliHelpExample("analyzepsbt", "\"psbt\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR});
            const PartiallySignedTx psbt = PsbtFromRpc(request.params[0].get_str());
            const PsbtAnalysisResult analysis = AnalyzePartiallySignedTx(psbt);

            UniValue result(UniValue::VOBJ);
            UniValue inputs(UniValue::VARR);
            for (const PsbtInputAnalysis& input : analysis.inputs) {
                UniValue in(UniValue::VOBJ);
                in.pushKV("has_utxo", input.has_utxo);
                in.pushKV("is_final", input.is_final);
                in.pushKV("next", PsbtRoleText(input.next));
                // Collected separately and attached only if something went in. A finished input
                // thus has no "missing" field, instead of an empty one.
                UniValue missing(UniValue::VOBJ);
                if (!input.missing_pubkeys.empty()) {
                    UniValue keys(UniValue::VARR);
                    for (const KeyId& id : input.missing_pubkeys) keys.push_back(BytesToHex(id));
                    missing.pushKV("pubkeys", keys);
                }
                // A null hash stands for "nothing missing" in this field and the next, unlike the
                // key lists, which are empty in that case.
                if (!input.missing_redeemscript.IsNull()) {
                    missing.pushKV("redeemscript", BytesToHex(input.missing_redeemscript));
                }
                if (!input.missing_witnessscript.IsNull()) {
                    missing.pushKV("witnessscript", BytesToHex(input.missing_witnessscript));
                }
                if (!input.missing_signatures.empty()) {
                    UniValue sigs(UniValue::VARR);
                    for (const KeyId& id : input.missing_signatures) sigs.push_back(BytesToHex(id));
                    missing.pushKV("signatures", sigs);
                }
                if (!missing.empty()) in.pushKV("missing", missing);
                inputs.push_back(in);
            }
            // For a PSBT without inputs the field is left out altogether; callers must not expect
            // an empty array.
            if (!inputs.empty()) result.pushKV("inputs", inputs);
            if (analysis.estimated_vsize) {
                result.pushKV("estimated_vsize", static_cast<int>(*analysis.estimated_vsize));
            }
            if (analysis.estimated_feerate) {
                // Worked out again in 128 bits: a rate that left 64 bits would
                // have been clamped into a wrong number, so it is left out.
                const bool fits = !analysis.fee || !analysis.estimated_vsize ||
                                  *analysis.estimated_vsize == 0 || [&] {
                                      // A fee of 1000 for 250 vbytes gives 4000 per 1000 vbytes.
                                      // The multiplication comes first to keep precision, and it
                                      // is what can leave 64 bits: a fee of 9300000000000000 times
                                      // 1000 is already too large. The tests before the lambda
                                      // call see to it that both values exist and that the divisor
                                      // is not 0.
                                      const __int128 rate =
                                          __int128{*analysis.fee} * 1000 /
                                          static_cast<__int128>(*analysis.estimated_vsize);
                                      return rate >= std::numeric_limits<CAmount>::min() &&
                                             rate <= std::numeric_limits<CAmount>::max();
                                  }();
                // When the check could not be made, because the fee or size is absent or the size
                // is 0, `fits` is true and the rate from the analysis is shown as it is.
                if (fits) {
                    result.pushKV("estimated_feerate",
                                  AmountToJsonNumber(analysis.estimated_feerate->FeeForSize(1000)));
                }
            }
            if (analysis.fee) result.pushKV("fee", AmountToJsonNumber(*analysis.fee));
            // This is the role for the PSBT as a whole and is always written, in contrast to the
            // optional fields around it.
            result.pushKV("next", PsbtRoleText(analysis.next));
            if (!analysis.error.empty()) result.pushKV("error", analysis.error);
            return result;
        },
    };
}

// Proves that transactions are part of one block. The block comes from the caller, from an unspent
// output of one of the transactions, or from the transaction index, in that order. The proof is
// then made from the full block on disk, so all the txids must be in that same block.
static RPCHelpMan gettxoutproof() {
    return RPCHelpMan{
        "gettxoutproof",
        "\nReturns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The txids to filter",
             {
                 {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "A transaction hash"},
             }},
            {"blockhash", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{RPCResult::Type::TEXT, "data",
                  "A string that is a serialized, hex-encoded data for the proof."},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::set<uint256> ids;
            // Ends up as the last txid in the caller's list and serves the index lookup below. One
            // is enough, because the transactions have to share a block anyway.
            uint256 lookup_id;
            const UniValue& txids = request.params[0].get_array();
            for (size_t i = 0; i < txids.size(); ++i) {
                const uint256 id = ParseHashParam(txids[i], "txid");
                // Apart from being useless, a repeated txid would vanish in the set. Refusing it
                // keeps the size of the set equal to the number of txids given.
                if (!ids.insert(id).second) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        "Invalid parameter, duplicated txid: " + txids[i].get_str());
                }
                lookup_id = id;
            }

            const CBlockIndex* entry = nullptr;
            if (!request.params[1].isNull()) {
                LOCK(cs_main);
                const uint256 hash = ParseHashParam(request.params[1], "blockhash");
                entry = FindBlockIndexByHash(hash);
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
            } else {
                {
                    LOCK(cs_main);
                    Chainstate& chainstate = GetActiveChainstate();
                    // Stops at the first transaction that still has an unspent output, since the
                    // coin records the height of its block. The coins and the chain are read under
                    // one lock, so that height refers to the active chain the block is taken from.
                    for (const uint256& id : ids) {
                        // A transaction without unspent outputs yields a spent coin here, and the
                        // loop goes on with the next txid. That is why the command can fail
                        // without an index for a transaction that is long confirmed.
                        const Coin& coin = chainstate.CoinsTip().CoinOfTxid(id);
                        if (!coin.IsSpent()) {
                            entry = chainstate.m_chain.AtHeight(static_cast<int>(coin.nHeight));
                            break;
                        }
                    }
                }
                // Waits for the index only if the coins gave no answer, and outside cs_main, which
                // is why the lock above is closed first and taken again below. The outcome of the
                // wait is ignored; if the index is still behind, the lookup fails with an ordinary
                // error.
                if (entry == nullptr && g_transaction_index) {
                    (void)g_transaction_index->BlockUntilSyncedToCurrentChain();
                }
            }

            // From here the lock is held to the end, including the read from disk, so the block's
            // data cannot be removed between finding the entry and using it.
            LOCK(cs_main);
            const CChainParams& params = ActiveChainParams();
            if (entry == nullptr) {
                uint256 block_hash;
                // Neither a block nor the mempool is passed, which leaves the index as the source.
                // A mempool transaction would be of no use, because it has no block to prove
                // anything about.
                const CTransactionRef tx = LookupTransaction(nullptr, nullptr, lookup_id,
                                                             params.GetConsensus(), block_hash);
                if (!tx || block_hash.IsNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Transaction not yet in block");
                }
                // The index named a block that the block index does not have. The two disagree, so
                // this is reported as an internal error and not as a wrong txid.
                entry = FindBlockIndexByHash(block_hash);
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Transaction index corrupt");
                }
            }
            CBlock block;
            // The whole block is needed, since the merkle tree is built over all of its
            // transactions and not just the requested ones.
            if (!ReadBlockFromDisk(block, entry, params.GetConsensus())) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Can't read block from disk");
            }
            // Counts how many transactions of the block were asked for. If 3 txids were given and
            // 2 are in the block, the command fails instead of returning a proof that quietly
            // covers less than requested.
            size_t found = 0;
            for (const CTransactionRef& tx : block.vtx) {
                if (ids.count(tx->GetHash())) ++found;
            }
            if (found != ids.size()) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    "Not all transactions found in specified or retrieved block");
            }
            // verifytxoutproof reads with the same stream version, and the two have to stay in
            // step. The proof holds the block header and the part of the merkle tree that leads to
            // the requested txids.
            CDataStream ss(SERIALIZE_TYPE_NETWORK, PROOF_STREAM_VERSION);
            ss << FilteredBlock(block, ids);
            return BytesToHex(std::span<const unsigned char>(ss.data(), ss.size()));
        },
    };
}

// Checks a proof in two stages: first that it is consistent in itself, then that its block is in
// the active chain. The stages fail differently. An inconsistent proof gives an empty array, while
// an unknown or stale block gives an RPC error.
static RPCHelpMan verifytxoutproof() {
    return RPCHelpMan{
        "verifytxoutproof",
        "\nVerifies that a proof points to a transaction in a block, returning the transaction "
        "it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {
                      {RPCResult::Type::HEX_TEXT, "txid",
                       "The txid(s) which the proof commits to, or empty array if the proof can "
                       "not be validated."},
                  }},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::vector<unsigned char> bytes = ParseHexParam(request.params[0], "proof");
            CDataStream ss(bytes, SERIALIZE_TYPE_NETWORK, PROOF_STREAM_VERSION);
            FilteredBlock proof;
            // Reading throws if the bytes end too early, so a truncated proof does not reach the
            // checks below.
            ss >> proof;

            UniValue result(UniValue::VARR);
            std::vector<uint256> matched;
            std::vector<uint32_t> positions;
            // Recomputes the root from the partial tree and collects the matched txids on the way.
            // The header it is compared with comes from the same proof, so a match shows only that
            // the two fit together. The txids mean something once the header's block is found in
            // the active chain below.
            if (proof.tree.ExtractMatches(matched, positions) != proof.header.hashMerkleRoot) {
                return result;
            }
            LOCK(cs_main);
            const CBlockIndex* entry = FindBlockIndexByHash(proof.header.GetHash());
            // A transaction count of 0 means that the node has not seen the block's contents yet,
            // just its header. The count in the proof could not be compared then, so the block is
            // treated as not found.
            if (entry == nullptr || !ChainActive().Contains(entry) || entry->nTx == 0) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            // The number of transactions fixes the height of the tree. With a wrong number, a hash
            // from an inner level could be read as a txid: a tree for 4 transactions has two
            // levels above the leaves, and claiming 2 would make its middle level look like the
            // leaves. A mismatch returns the empty array.
            if (entry->nTx == proof.tree.TransactionCount()) {
                for (const uint256& id : matched) result.push_back(id.ToHex());
            }
            return result;
        },
    };
}

// Adds the commands to the node's table. The names in braces allow arguments to be passed by name,
// so their order must match the positions the lambdas read from `request.params`. A new argument
// has to be added in both the help and this list.
void RegisterRawTransactionRpcTable(RPCCommandTable& table) {
    // Static, because the table is given pointers to these entries and not copies. A local array
    // would be gone when this function returns.
    static const CRPCCommand commands[]{
        {"rawtransactions",
         "getrawtransaction",
         &getrawtransaction,
         {"txid", "verbose", "blockhash"}},
        {"rawtransactions",
         "createrawtransaction",
         &createrawtransaction,
         {"inputs", "outputs", "locktime", "replaceable"}},
        {"rawtransactions",
         "decoderawtransaction",
         &decoderawtransaction,
         {"hexstring", "iswitness"}},
        {"rawtransactions", "decodescript", &decodescript, {"hexstring"}},
        {"rawtransactions", "sendrawtransaction", &sendrawtransaction, {"hexstring", "maxfeerate"}},
        {"rawtransactions", "combinerawtransaction", &combinerawtransaction, {"txs"}},
        {"rawtransactions",
         "signrawtransactionwithkey",
         &signrawtransactionwithkey,
         {"hexstring", "privkeys", "prevtxs", "sighashtype"}},
        {"rawtransactions", "testmempoolaccept", &testmempoolaccept, {"rawtxs", "maxfeerate"}},
        {"rawtransactions", "decodepsbt", &decodepsbt, {"psbt"}},
        {"rawtransactions", "combinepsbt", &combinepsbt, {"txs"}},
        {"rawtransactions", "finalizepsbt", &finalizepsbt, {"psbt", "extract"}},
        {"rawtransactions",
         "createpsbt",
         &createpsbt,
         {"inputs", "outputs", "locktime", "replaceable"}},
        {"rawtransactions",
         "converttopsbt",
         &converttopsbt,
         {"hexstring", "permitsigdata", "iswitness"}},
        {"rawtransactions", "utxoupdatepsbt", &utxoupdatepsbt, {"psbt", "descriptors"}},
        {"rawtransactions", "joinpsbts", &joinpsbts, {"txs"}},
        {"rawtransactions", "analyzepsbt", &analyzepsbt, {"psbt"}},
        {"blockchain", "gettxoutproof", &gettxoutproof, {"txids", "blockhash"}},
        {"blockchain", "verifytxoutproof", &verifytxoutproof, {"proof"}},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
