/*
 * Serves the mining commands over RPC: hash-rate and mining state, fee deltas, block templates,
 * block and header submission, fee estimates, and mining on the spot. Each command is a function
 * that returns its help together with the handler, and RegisterMiningRpcTable at the end hands
 * them to the server. getblocktemplate keeps one template between calls under the main lock,
 * rebuilds it when the tip or the mempool moves on, and can give up that lock while a client
 * long-polls. The generate commands resolve a coinbase script, build a template, search nonces in
 * ProcessGeneratedBlock and hand the solved block to validation. The functions after the unnamed
 * namespaces are shared by several of these handlers.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <key_io.h>
#include <miner.h>
#include <net.h>
#include <node/node_context.h>
#include <node_warnings.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <shutdown_request.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fees.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

// Clients tell refusals apart by these numbers, so they are part of the interface: a changed value
// breaks callers that retry on "not connected" or "in initial download" but give up on other
// errors.
constexpr int RPC_OUT_OF_MEMORY = -7;
constexpr int RPC_CLIENT_NOT_CONNECTED = -9;
constexpr int RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10;

// Used by both fee commands. estimaterawfee appends " which meets threshold" to it, so it has to
// stay a phrase that can be continued, without a closing full stop.
const std::string NO_FEERATE_TEXT = "Insufficient data or no feerate found";

// Asked of the active chain's parameters at each call, since the interval belongs to the selected
// network and is not a constant of the program.
int64_t DifficultyAdjustmentInterval() {
    return ActiveChainParams().GetConsensus().RetargetInterval();
}

// Reads the two optional numbers and leaves the arithmetic to NetworkHashesPerSecond.
// getmininginfo runs this same handler with an empty argument list, so the defaults set here also
// decide its "networkhashps".
RPCHelpMan getnetworkhashps() {
    return RPCHelpMan{
        "getnetworkhashps",
        "\nReturns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was "
        "found.\n",
        {
            {"nblocks", RPCArg::Type::NUMBER, std::string("120"),
             "The number of blocks, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUMBER, std::string("-1"),
             "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUMBER, "", "Hashes per second estimated"},
        RPCExampleText{NoArgumentExamples("getnetworkhashps")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held until the result is computed, because NetworkHashesPerSecond walks block index
            // entries through their parent pointers. getmininginfo already holds this lock when it
            // calls the handler, so cs_main must remain a lock the same thread can take twice.
            LOCK(cs_main);
            // An explicit null counts as a missing argument, which lets a caller skip one by
            // position. The -1 default is negative and so selects the tip in
            // NetworkHashesPerSecond.
            const int height = request.params.size() > 1 && !request.params[1].isNull()
                                   ? request.params[1].get_int()
                                   : -1;
            const int nblocks = request.params.size() > 0 && !request.params[0].isNull()
                                    ? request.params[0].get_int()
                                    : 120;
            return NetworkHashesPerSecond(ChainActive(), nblocks, height,
                                          DifficultyAdjustmentInterval());
        },
    };
}

// Collects one consistent snapshot: the main lock is held from the first field to the last, so
// height, difficulty and hash rate all describe the same tip.
RPCHelpMan getmininginfo() {
    return RPCHelpMan{
        "getmininginfo",
        "\nReturns a json object containing mining-related information.",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "blocks", "The current block"},
                {RPCResult::Type::NUMBER, "currentblockweight", /*optional=*/true,
                 "The block weight of the last assembled block (only present if a block was "
                 "ever assembled)"},
                {RPCResult::Type::NUMBER, "currentblocktx", /*optional=*/true,
                 "The number of block transactions of the last assembled block (only present if "
                 "a block was ever assembled)"},
                {RPCResult::Type::NUMBER, "difficulty", "The current difficulty"},
                {RPCResult::Type::NUMBER, "networkhashps", "The network hashes per second"},
                {RPCResult::Type::NUMBER, "pooledtx", "The size of the mempool"},
                {RPCResult::Type::TEXT, "chain", "current network name (main, test, regtest)"},
                {RPCResult::Type::TEXT, "warnings", "any network and blockchain warnings"},
            }},
        RPCExampleText{NoArgumentExamples("getmininginfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            LOCK(cs_main);
            CTxMemPool& mempool = RequireMempool(request.context);
            const CChain& chain = ChainActive();
            UniValue obj(UniValue::VOBJ);
            obj.pushKV("blocks", chain.Height());
            // The g_lastTemplate values are optionals, empty until some template has been
            // assembled. A key is left out in that case and not sent as zero, so a client can tell
            // "no template yet" from an empty block.
            if (g_lastTemplateWeight) obj.pushKV("currentblockweight", *g_lastTemplateWeight);
            if (g_lastTemplateMwebWeight) {
                obj.pushKV("currentblockmwebweight", *g_lastTemplateMwebWeight);
            }
            if (g_lastTemplateTxCount) obj.pushKV("currentblocktx", *g_lastTemplateTxCount);
            obj.pushKV("difficulty", GetDifficulty(chain.Tip()));
            // As the server would run it: no arguments, so the defaults.
            JSONRPCRequest hashps_request(request.context);
            hashps_request.strMethodName = "getnetworkhashps";
            // The handler indexes params as an array, so an empty array is given here. Its size of
            // 0 makes both arguments take their defaults: 120 blocks, ending at the tip.
            hashps_request.params = UniValue(UniValue::VARR);
            obj.pushKV("networkhashps", getnetworkhashps().HandleRequest(hashps_request));
            obj.pushKV("pooledtx", static_cast<uint64_t>(mempool.size()));
            obj.pushKV("chain", ActiveChainParams().NetworkName());
            obj.pushKV("warnings", CollectWarnings(false).m_original);
            return obj;
        },
    };
}

// Adds a signed amount to the fee delta stored for a txid. Nothing here asks that the transaction
// be in the mempool: the deltas are looked up by txid, and one that has none starts from 0.
// Repeated calls add up.
RPCHelpMan prioritisetransaction() {
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, "The transaction id."},
            {"dummy", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and "
             "omit this parameter."},
            {"fee_delta", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
             "The fee value (in drimlets) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify "
             "absolute fee of the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting "
             "transactions into a block\n"
             "                  considers the transaction as it would have paid a higher (or "
             "lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", "Returns true"},
        RPCExampleText{CliHelpExample("prioritisetransaction", "\"txid\" 0.0 10000") +
                       JsonRpcHelpExample("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 txid = ParseHashParam(request.params[0], "txid");
            const CAmount delta = request.params[2].get_int64();
            // The second position is kept so that old positional calls still line up with
            // fee_delta in the third. Null and 0 (also 0.0) pass; another number is refused, so a
            // caller that still expects the old priority meaning learns that it had no effect.
            if (!request.params[1].isNull() && request.params[1].get_real() != 0) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Priority is no longer supported, dummy argument to "
                                         "prioritisetransaction must be 0.");
            }
            CTxMemPool& mempool = RequireMempool(request.context);
            // The stored sum stays a money amount either way: a wrapped or
            // clamped total would reach block assembly and "mempool.dat".
            LOCK(mempool.m_pool_lock);
            // Read under the mempool lock taken just above, which stays held through
            // PrioritiseTransaction. Without that, another call could change the stored sum
            // between the check and the addition, and the total could leave the range after all.
            const auto& deltas = mempool.FeeDeltas();
            const auto it = deltas.find(txid);
            const CAmount stored = it == deltas.end() ? 0 : it->second;
            // The delta's own range is tested first, and || stops there, so stored + delta is
            // computed for small operands alone and cannot overflow 64 bits. Example: with
            // MAX_MONEY already stored, a delta of 1 is refused and a delta of -1 is accepted.
            if (delta < -MAX_MONEY || delta > MAX_MONEY || stored + delta < -MAX_MONEY ||
                stored + delta > MAX_MONEY) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Fee delta out of range: the transaction's total delta must stay within "
                    "plus or minus the money range");
            }
            mempool.PrioritiseTransaction(txid, delta);
            return true;
        },
    };
}

// The template of the last build, its parent and when it was made. Main
// lock.
struct CachedBlockTemplate {
    // Compared with the current tip to decide whether the template still fits. It is a plain
    // pointer into the block index, so it is meaningful together with index_clears alone. It is
    // set to null before a rebuild and filled in once the rebuild has succeeded.
    const CBlockIndex* prev{nullptr};  // null: nothing usable cached
    // The block index's clear count when prev was taken: a chain state
    // unloaded and built again may place its tip's entry at prev's address.
    uint64_t index_clears{0};
    // The mempool's update counter as read just before the build. It is also the tail of
    // "longpollid", which is how a later long poll learns whether the pool has changed since this
    // template.
    unsigned int mempool_counter{0};
    // In seconds, from CurrentTimeSeconds. It limits rebuilds caused by mempool changes; a changed
    // tip does not look at it.
    int64_t build_time{0};
    // Owned by the cache and replaced on a rebuild. Handlers work on it through references, which
    // stay good just as long as the main lock is held without a break.
    std::unique_ptr<BlockTemplate> block_template;
    // The answer's "transactions" for block_template, made on first use:
    // encoding a full pool's transactions costs more than the rest of a
    // cached answer.
    std::optional<UniValue> transactions;
};

// One cache for the whole process, created on the first call. It has no lock of its own: callers
// hold the main lock while they read or change it, and must expect different contents after a
// LongPoll, which lets that lock go.
CachedBlockTemplate& TemplateCache() {
    static CachedBlockTemplate cache;
    return cache;
}

// How a deployment is shown in a template. A forced one is listed under its plain name and served
// even to clients that do not name it in "rules"; one that is not forced gets a "!" prefix and
// needs the client to name it once active.
struct DeploymentRule {
    const char* name;
    bool forced;
};
// In the parameters' deployment order.
constexpr DeploymentRule DeploymentRuleTable[Consensus::MAX_VERSION_BITS_DEPLOYMENTS]{
    {"testdummy", true},
    {"taproot", true},
    {"mweb", true},
};

// The index is a deployment position, and the table must keep the order of the consensus
// parameters, or a name would be paired with another deployment's state and bit. A forced row
// gives "taproot"; the same row unforced would give "!taproot".
std::string TemplateRuleName(int index) {
    const DeploymentRule& rule = DeploymentRuleTable[index];
    return rule.forced ? std::string(rule.name) : std::string("!") + rule.name;
}

// Shown when either "segwit" or "mweb" is missing from the client's rules. It spells out a call
// that works, so it must change along with the test in getblocktemplate.
const char* const RULES_REQUIRED_TEXT =
    "getblocktemplate must be called with the segwit & mweb rule sets (call with {\"rules\": "
    "[\"mweb\", \"segwit\"]})";

// Answers a "proposal" request: says whether a block would be accepted on the current tip without
// storing it. Known blocks are answered from the index, blocks on another parent are not judged,
// and the rest go through TestBlockValidity. Null means acceptable, a string gives the reason. The
// main lock keeps the tip fixed from the parent check to the verdict.
UniValue ProposalVerdict(const UniValue& request_object) REQUIRES(cs_main) {
    const UniValue& data = find_value(request_object, "data");
    if (!data.isStr()) {
        throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Missing data String key for proposal");
    }
    CBlock block;
    if (!DecodeBlockHex(block, data.get_str())) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
    }
    // The order matters: a failed block is reported as such before its validity level is looked
    // at. An entry that is neither failed nor checked up to scripts, such as one known by its
    // header, gives "duplicate-inconclusive", since its presence proves nothing about the body.
    if (const CBlockIndex* entry = FindBlockIndexByHash(block.GetHash())) {
        if (entry->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
        if (entry->IsValid(BLOCK_VALID_SCRIPTS_DONE)) return "duplicate";
        return "duplicate-inconclusive";
    }
    CBlockIndex* const tip = ChainActive().Tip();
    // The validity test runs against the state at the tip, so it can say nothing about a block on
    // another parent. An empty chain has no tip and gives the same answer, and the null test must
    // come first because the tip is dereferenced next.
    if (tip == nullptr || block.hashPrevBlock != tip->GetBlockHash()) {
        return "inconclusive-not-best-prevblk";
    }
    BlockCheckState state;
    // The verdict is taken from state, which BlockCheckResultToJson turns into null, a reason, or
    // a thrown error when the node itself failed.
    TestBlockValidity(state, ActiveChainParams(), block, tip, false, true);
    return BlockCheckResultToJson(state);
}

// Waits without the main lock (the caller's `main_lock`) until the best
// block leaves `watched_hash`, the RPC server stops, or at a deadline (60 s,
// then every 10 s) the mempool counter differs from `watched_counter`.
template <typename MainLock>
void LongPoll(MainLock& main_lock, const CTxMemPool& mempool, const uint256& watched_hash,
              unsigned int watched_counter) REQUIRES(cs_main, !g_best_block_mutex) {
    // Gives up the main lock for the rest of the function and takes it back on leaving. Validation
    // needs that lock to connect a block, so waiting with it held would block the very event
    // awaited. Locals are destroyed in reverse order, so g_best_block_mutex is released before the
    // main lock is taken again and the two are not held together here.
    REVERSE_LOCK(main_lock, cs_main);
    // A steady clock, so that setting the system time neither cuts the wait short nor stretches
    // it. The deadline is absolute: wake-ups before it go back to waiting for the same moment and
    // do not start another full minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    WAIT_LOCK(g_best_block_mutex, lock);
    // Tested before the first wait, so a client that sends an outdated hash returns at once. It is
    // tested again after each wake-up, which covers spurious wake-ups of the condition variable
    // and a server that is stopping.
    while (g_best_block == watched_hash && IsRPCRunning()) {
        if (g_best_block_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The pool is looked at on a timeout alone. A changed pool therefore ends the wait at
            // 60, 70, 80 seconds and so on, while a new best block ends it as soon as the
            // condition variable is signalled. This keeps a busy mempool from waking each client
            // constantly.
            if (mempool.UpdateCounter() != watched_counter) break;
            deadline += std::chrono::seconds(10);
        }
    }
}

// Encodes the template's transactions, except the coinbase, in block order. One walk is enough for
// "depends" because a parent stands before its child in a block. pre_witness depends on the height
// after the template's parent, so the result can be cached for as long as the template itself.
UniValue TemplateTransactions(const BlockTemplate& tmpl, bool pre_witness) {
    UniValue transactions(UniValue::VARR);
    std::map<uint256, int64_t> positions;
    int64_t index = 0;
    for (const CTransactionRef& tx_ref : tmpl.block.vtx) {
        const CTransaction& tx = *tx_ref;
        const uint256 txid = tx.GetHash();
        // The coinbase takes position 0 although it is not listed, so the first listed transaction
        // has position 1, which is the 1-based numbering "depends" uses. Example: for coinbase, A,
        // B with B spending A, B gets depends [1].
        positions[txid] = index;
        const int64_t position = index++;
        if (tx.IsCoinBase()) continue;

        UniValue entry(UniValue::VOBJ);
        entry.pushKV("data", TransactionToHex(tx));
        entry.pushKV("txid", txid.ToHex());
        entry.pushKV("hash", tx.GetWitnessHash().ToHex());
        UniValue depends(UniValue::VARR);
        for (const CTxIn& in : tx.vin) {
            // Inputs whose parent is not in this block are already confirmed and leave no entry.
            // There is one entry per matching input, so a child that spends two outputs of one
            // parent names it twice.
            const auto it = positions.find(in.prevout.hash);
            if (it != positions.end()) depends.push_back(it->second);
        }
        entry.pushKV("depends", depends);
        // txFees and txSigOpCosts are indexed like vtx, with a slot for the coinbase. position
        // must therefore be used and not the number of entries pushed so far, which is one less.
        entry.pushKV("fee", tmpl.txFees[position]);
        int64_t sigops = tmpl.txSigOpCosts[position];
        if (pre_witness) {
            const int64_t nTxSigOps = sigops;
            // Before segwit, block limits count plain signature operations, while the template
            // stores costs scaled by WITNESS_SCALE_FACTOR (4 in BIP 141). A cost of 8 becomes 2. A
            // cost that does not divide evenly would mean witness operations in a block that may
            // not have any, hence the check before dividing.
            InternalCheck(nTxSigOps % WITNESS_SCALE_FACTOR == 0);
            sigops /= static_cast<int64_t>(WITNESS_SCALE_FACTOR);
        }
        entry.pushKV("sigops", sigops);
        entry.pushKV("weight", TxWeight(tx));
        transactions.push_back(entry);
    }
    return transactions;
}

// Handles both request modes. A proposal is answered early; a template request checks that the
// node is fit to mine, may wait for news, then serves the cached template after refreshing the
// fields that change between calls. The handler declares that g_best_block_mutex must not be held
// on entry, because LongPoll takes it.
RPCHelpMan getblocktemplate() {
    return RPCHelpMan{
        "getblocktemplate",
        "\nIf the request parameters include a 'mode' key, that is used to explicitly select "
        "between the default 'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For the full rules, see BIPs 22, 23, 9, and 145:\n"
        "    BIP 22: block templates\n"
        "    BIP 23: proposals and long polling\n"
        "    BIP 9: version bits, its getblocktemplate changes\n"
        "    BIP 145: witness data in templates\n",
        {
            {"template_request",
             RPCArg::Type::OBJ,
             std::string("{}"),
             "Format of the template",
             {
                 {"mode", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "This must be set to \"template\", \"proposal\" (see BIP 23), or omitted"},
                 {"capabilities",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::OPTIONAL_NAMED,
                  "A list of strings",
                  {
                      {"str", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                       "client side supported feature, 'longpoll', 'coinbasevalue', "
                       "'proposal', 'serverlist', 'workid'"},
                  }},
                 {"rules",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::REQUIRED,
                  "A list of strings",
                  {
                      {"segwit", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                       "(literal) indicates client side segwit support"},
                      {"mweb", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                       "(literal) indicates client side MWEB support"},
                      {"str", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                       "other client side supported softfork deployment"},
                  }},
             },
             "\"template_request\""},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "version", "The preferred block version"},
                {RPCResult::Type::ARRAY,
                 "rules",
                 "specific block rules that are to be enforced",
                 {{RPCResult::Type::TEXT, "",
                   "name of a rule the client must understand to some extent; see BIP 9 for "
                   "format"}}},
                {RPCResult::Type::OBJECT_DYNAMIC,
                 "vbavailable",
                 "set of pending, supported versionbit (BIP 9) softfork deployments",
                 {{RPCResult::Type::NUMBER, "rulename",
                   "identifies the bit number as indicating acceptance and readiness for the "
                   "named softfork rule"}}},
                {RPCResult::Type::NUMBER, "vbrequired",
                 "bit mask of versionbits the server requires set in submissions"},
                {RPCResult::Type::TEXT, "previousblockhash", "The hash of current highest block"},
                {RPCResult::Type::ARRAY,
                 "transactions",
                 "contents of non-coinbase transactions that should be included in the next "
                 "block",
                 {{RPCResult::Type::OBJECT,
                   "",
                   "",
                   {
                       {RPCResult::Type::HEX_TEXT, "data",
                        "transaction data encoded in hexadecimal (byte-for-byte)"},
                       {RPCResult::Type::HEX_TEXT, "txid",
                        "transaction id encoded in little-endian hexadecimal"},
                       {RPCResult::Type::HEX_TEXT, "hash",
                        "hash encoded in little-endian hexadecimal (including witness data)"},
                       {RPCResult::Type::ARRAY,
                        "depends",
                        "array of numbers",
                        {{RPCResult::Type::NUMBER, "",
                          "transactions before this one (by 1-based index in 'transactions' "
                          "list) that must be present in the final block if this one is"}}},
                       {RPCResult::Type::NUMBER, "fee",
                        "difference in value between transaction inputs and outputs (in "
                        "drimlets); for coinbase transactions, this is a negative Number of "
                        "the total collected block fees (ie, not including the block subsidy); "
                        "if key is not present, fee is unknown and clients MUST NOT assume "
                        "there isn't one"},
                       {RPCResult::Type::NUMBER, "sigops",
                        "total SigOps cost, as counted for purposes of block limits; if key is "
                        "not present, sigop cost is unknown and clients MUST NOT assume it is "
                        "zero"},
                       {RPCResult::Type::NUMBER, "weight",
                        "total transaction weight, as counted for purposes of block limits"},
                   }}}},
                {RPCResult::Type::OBJECT_DYNAMIC,
                 "coinbaseaux",
                 "data that should be included in the coinbase's scriptSig content",
                 {{RPCResult::Type::HEX_TEXT, "key",
                   "values must be in the coinbase (keys may be ignored)"}}},
                {RPCResult::Type::NUMBER, "coinbasevalue",
                 "maximum allowable input to coinbase transaction, including the generation "
                 "award and transaction fees (in drimlets)"},
                {RPCResult::Type::TEXT, "longpollid",
                 "an id to include with a request to longpoll on an update to this template"},
                {RPCResult::Type::TEXT, "target", "The hash target"},
                {RPCResult::Type::EPOCH_TIME, "mintime",
                 "The minimum timestamp appropriate for the next block time, expressed in " +
                     EPOCH_TIME_PHRASE},
                {RPCResult::Type::ARRAY,
                 "mutable",
                 "list of ways the block template may be changed",
                 {{RPCResult::Type::TEXT, "value",
                   "A way the block template may be changed, e.g. 'time', 'transactions', "
                   "'prevblock'"}}},
                {RPCResult::Type::HEX_TEXT, "noncerange", "A range of valid nonces"},
                {RPCResult::Type::NUMBER, "sigoplimit", "limit of sigops in blocks"},
                {RPCResult::Type::NUMBER, "sizelimit", "limit of block size"},
                {RPCResult::Type::NUMBER, "weightlimit", "limit of block weight"},
                {RPCResult::Type::EPOCH_TIME, "curtime",
                 "current timestamp in " + EPOCH_TIME_PHRASE},
                {RPCResult::Type::TEXT, "bits", "compressed target of next block"},
                {RPCResult::Type::NUMBER, "height", "The height of the next block"},
                {RPCResult::Type::TEXT, "default_witness_commitment", /*optional=*/true,
                 "a valid witness commitment for the unmodified block template"},
                {RPCResult::Type::TEXT, "mweb", /*optional=*/true,
                 "the MWEB block serialized as hex"},
            }},
        RPCExampleText{
            CliHelpExample("getblocktemplate", "'{\"rules\": [\"mweb\", \"segwit\"]}'") +
            JsonRpcHelpExample("getblocktemplate", "{\"rules\": [\"mweb\", \"segwit\"]}")},
        [](const RPCHelpMan&,
           const JSONRPCRequest& request) REQUIRES(!g_best_block_mutex) -> UniValue {
            // A named lock and not a plain LOCK, because LongPoll needs the lock object to release
            // and retake it. What is read from the chain before that wait must be read again after
            // it.
            WAIT_LOCK(cs_main, main_lock);
            std::string mode = "template";
            UniValue longpoll = NullUniValue;
            std::set<std::string> client_rules;
            if (request.params.size() > 0 && !request.params[0].isNull()) {
                const UniValue& object = request.params[0].get_obj();
                const UniValue& mode_value = find_value(object, "mode");
                // A missing or null mode leaves the default "template"; another type is refused
                // here. An unknown string gets past this point and is refused after the object has
                // been read.
                if (mode_value.isStr()) {
                    mode = mode_value.get_str();
                } else if (!mode_value.isNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");
                }
                longpoll = find_value(object, "longpollid");
                // Leaves before the tests for peers, initial download and rules, none of which a
                // validity check of a given block depends on. A proposal can thus be judged on a
                // node without connections.
                if (mode == "proposal") return ProposalVerdict(object);
                const UniValue& rules = find_value(object, "rules");
                // A "rules" value that is missing or not an array leaves the set empty, which the
                // check for segwit and mweb refuses later. The set drops duplicates, and an
                // element that is not a string makes get_str throw.
                if (rules.isArray()) {
                    for (size_t i = 0; i < rules.size(); ++i)
                        client_rules.insert(rules[i].get_str());
                }
            }
            if (mode != "template") throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid mode");

            NodeContext& node = RequireNodeContext(request.context);
            if (!node.connman) {
                throw MakeRpcErrorObject(RPC_CLIENT_P2P_DISABLED,
                                         "Error: Peer-to-peer functionality missing or disabled");
            }
            // A node without peers or still catching up would hand out work on an outdated tip, so
            // a template is refused. Test chains are exempt: a single node, as on a
            // regression-test network, must be able to mine by itself.
            if (!ActiveChainParams().IsTestChain()) {
                if (node.connman->CountPeers(CConnman::DIRECTION_ALL) == 0) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NOT_CONNECTED,
                                             "Tarnvale Core is not connected!");
                }
                if (GetActiveChainstate().InInitialBlockDownload()) {
                    throw MakeRpcErrorObject(
                        RPC_CLIENT_IN_INITIAL_DOWNLOAD,
                        "Tarnvale Core is in initial sync and waiting for blocks...");
                }
            }
            CTxMemPool& mempool = RequireMempool(request.context);
            CachedBlockTemplate& cache = TemplateCache();

            // The pool and the cache may be used after the wait, since they are references to
            // long-lived objects; the tip and the cache's contents are read anew below.
            if (!longpoll.isNull()) {
                uint256 watched_hash;
                unsigned int watched_counter = 0;
                if (longpoll.isStr()) {
                    // Takes apart the id that an earlier answer carried: 64 hex digits of block
                    // hash, then the mempool counter in decimal. Example: the hash followed by
                    // "57" watches that hash with counter 57. substr would throw for a start past
                    // the end, so the length is tested first.
                    const std::string& id = longpoll.get_str();
                    watched_hash = ParseHashParam(UniValue(id.substr(0, 64)), "longpollid");
                    watched_counter = static_cast<unsigned int>(
                        ParseSignedDecimal(id.size() > 64 ? id.substr(64) : std::string()));
                } else {
                    // A "longpollid" that is not a string cannot name a state, so the wait starts
                    // from the present tip and from the cached template's counter. Without a tip
                    // the watched hash stays null.
                    if (const CBlockIndex* tip = ChainActive().Tip()) {
                        watched_hash = tip->GetBlockHash();
                    }
                    watched_counter = cache.mempool_counter;
                }
                LongPoll(main_lock, mempool, watched_hash, watched_counter);
                // LongPoll also returns when the server stops. Without this test a waiting request
                // would go on to build a template while the node shuts down.
                if (!IsRPCRunning()) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NOT_CONNECTED, "Shutting down");
                }
            }

            if (!client_rules.count("segwit") || !client_rules.count("mweb")) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, RULES_REQUIRED_TEXT);
            }

            const CChainParams& chainparams = ActiveChainParams();
            // Read after the long poll on purpose: the main lock was free during the wait, so an
            // earlier pointer could name an old tip. From here to the end of the handler the lock
            // is held and the tip cannot move.
            const CBlockIndex* const tip = ChainActive().Tip();
            const uint64_t index_clears = g_chainman.m_blockman.m_block_index.Clears();
            // A new tip or a cleared index forces a rebuild at once, because the old template can
            // no longer be extended. A changed pool merely makes it less profitable, so that waits
            // until the template is over 5 seconds old: built at second 100, it is still served at
            // 105 and replaced at 106.
            if (cache.prev != tip || cache.index_clears != index_clears ||
                (mempool.UpdateCounter() != cache.mempool_counter &&
                 CurrentTimeSeconds() - cache.build_time > 5)) {
                // Marks the cache as unusable before anything can fail. If the build throws or
                // returns null, the next call finds a null prev against a real tip and builds
                // again, instead of serving the old template under the new counter and time.
                cache.prev = nullptr;
                // Read before the build, so a pool change that arrives later shows as a difference
                // and leads to another build. Reading it afterwards could record a change that the
                // template does not contain.
                cache.mempool_counter = mempool.UpdateCounter();
                cache.build_time = CurrentTimeSeconds();
                // 0x51: the coinbase pays OP_TRUE; the miner writes its own.
                std::unique_ptr<BlockTemplate> built =
                    BlockTemplateBuilder(mempool, chainparams).CreateNewBlock(CScript() << OP_TRUE);
                if (!built) throw MakeRpcErrorObject(RPC_OUT_OF_MEMORY, "Out of memory");
                cache.block_template = std::move(built);
                // The encoded list belongs to the previous template and must go with it; otherwise
                // the new header fields and commitment would be sent with the old transactions.
                cache.transactions.reset();
                // Set once the template is in place, because a prev equal to the tip is what
                // declares the cache usable.
                cache.prev = tip;
                cache.index_clears = index_clears;
            }
            const CBlockIndex* const pindexPrev = cache.prev;
            // Without a tip, both prev and the tip are null and the test above may find nothing to
            // rebuild. This check stands before the cached template is dereferenced, which need
            // not exist in that case.
            InternalCheck(pindexPrev);
            BlockTemplate& tmpl = *cache.block_template;
            CBlock& block = tmpl.block;
            const Consensus::Params& consensus = chainparams.GetConsensus();
            // A cached template may be many seconds old, so its time is renewed for each answer.
            // block is a reference into the cache: this and the changes to nonce and version below
            // act on the stored template, not on a copy.
            RefreshBlockTime(block, consensus, pindexPrev);
            block.nNonce = 0;
            const int next_height = pindexPrev->nHeight + 1;
            // Judged for the block being built, one above the parent. With a segwit height of 500,
            // a parent at 498 gives next_height 499 and the old limits; a parent at 499 gives 500
            // and the witness limits.
            const bool pre_witness = next_height < consensus.nSegwitHeight;

            UniValue rules(UniValue::VARR);
            rules.push_back("csv");
            if (!pre_witness) rules.push_back("!segwit");
            UniValue vbavailable(UniValue::VOBJ);
            for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
                const auto pos = static_cast<Consensus::DeploymentPos>(i);
                const DeploymentRule& row = DeploymentRuleTable[i];
                const bool named = client_rules.count(row.name) != 0;
                // The state applies to the block after pindexPrev, and the cache object spares
                // repeated walks through past periods. Deployments not yet started or failed are
                // not mentioned to the client.
                switch (DeploymentThresholdState(pindexPrev, consensus, pos, g_deploymentCaches)) {
                    case ThresholdState::DEFINED:
                    case ThresholdState::FAILED:
                        break;
                    case ThresholdState::LOCKED_IN:
                        // A locked-in deployment has its bit set in the version, then falls
                        // through on purpose, so that it is also advertised in "vbavailable" like
                        // one that is still being signalled for.
                        block.nVersion |= DeploymentBitMask(consensus, pos);
                        [[fallthrough]];
                    case ThresholdState::STARTED:
                        vbavailable.pushKV(TemplateRuleName(i), consensus.deployments[i].bit);
                        if (!named && !row.forced)
                            block.nVersion &= ~DeploymentBitMask(consensus, pos);
                        break;
                    case ThresholdState::ACTIVE:
                        // An active deployment is enforced, so it moves from "vbavailable" to
                        // "rules". A client that must know the rule but did not name it gets an
                        // error, since it could otherwise build a block the network rejects.
                        rules.push_back(TemplateRuleName(i));
                        if (!named && !row.forced) {
                            throw MakeRpcErrorObject(
                                RPC_INVALID_PARAMETER,
                                StringFormat(
                                    "Support for '%s' rule requires explicit client support",
                                    row.name));
                        }
                        break;
                }
            }

            UniValue result(UniValue::VOBJ);
            UniValue capabilities(UniValue::VARR);
            capabilities.push_back("proposal");
            result.pushKV("capabilities", capabilities);
            // Has to come after the loop over the deployments, which can still change version bits
            // in the block.
            result.pushKV("version", block.nVersion);
            result.pushKV("rules", rules);
            result.pushKV("vbavailable", vbavailable);
            result.pushKV("vbrequired", 0);
            result.pushKV("previousblockhash", block.hashPrevBlock.ToHex());
            // Encoded on the first request for this template and copied from the cache afterwards.
            // The entries do not depend on who asks or on the refreshed time, so sharing them
            // between clients is correct.
            if (!cache.transactions) cache.transactions = TemplateTransactions(tmpl, pre_witness);
            result.pushKV("transactions", *cache.transactions);
            result.pushKV("coinbaseaux", UniValue(UniValue::VOBJ));
            result.pushKV("coinbasevalue", block.vtx[0]->vout[0].nValue);
            const CBlockIndex* const now_tip = ChainActive().Tip();
            // Pairs the tip with the counter the template was built at, not with the pool's
            // present counter. If the pool has already moved on, a client polling with this id
            // sees the difference at its first deadline and gets a fresh template instead of
            // missing the change.
            result.pushKV("longpollid", (now_tip ? now_tip->GetBlockHash() : uint256()).ToHex() +
                                            std::to_string(cache.mempool_counter));
            result.pushKV("target", Uint256FromCompact(block.nBits).ArithToHex());
            // Consensus asks for a time strictly greater than the median of the preceding blocks'
            // times, so the smallest allowed value is one second above it.
            result.pushKV("mintime", pindexPrev->MedianPastTime() + 1);
            UniValue mutable_fields(UniValue::VARR);
            for (const char* way : {"time", "transactions", "prevblock"}) {
                mutable_fields.push_back(way);
            }
            result.pushKV("mutable", mutable_fields);
            // The lowest and the highest nonce as eight hex digits each, written together: the
            // full 32-bit range.
            result.pushKV("noncerange", "00000000ffffffff");
            // The limits of the base block; the extension block has its own.
            result.pushKV("sigoplimit", pre_witness ? int64_t{20000} : MAX_BLOCK_SIGOPS_COST);
            result.pushKV("sizelimit", pre_witness ? int64_t{1000000} : int64_t{4000000});
            if (!pre_witness) result.pushKV("weightlimit", MAX_BLOCK_WEIGHT);
            result.pushKV("curtime", static_cast<int64_t>(block.nTime));
            result.pushKV("bits", StringFormat("%08x", block.nBits));
            result.pushKV("height", next_height);
            // Empty when the template holds no witness commitment; the key is then left out, as
            // its description as optional promises.
            if (!tmpl.coinbaseCommitment.empty()) {
                result.pushKV("default_witness_commitment", BytesToHex(tmpl.coinbaseCommitment));
            }
            // Sent when the template carries an extension block. The stream is filled by the
            // block's own serializer and then viewed as bytes; the span borrows the stream's
            // memory, so the hex text must be made while the stream is alive.
            if (block.mweb_block) {
                CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
                block.mweb_block->WriteToStream(stream);
                result.pushKV("mweb", BytesToHex(std::span<const unsigned char>(
                                          reinterpret_cast<const unsigned char*>(stream.data()),
                                          stream.size())));
            }
            return result;
        },
    };
}

// Decodes a block, fills in what the submitter may have left out, and runs it through full
// validation. The result of the check comes back through a validation listener, because
// ProcessNewBlock itself reports just acceptance and novelty. Null means valid; a string gives the
// reason otherwise.
RPCHelpMan submitblock() {
    return RPCHelpMan{
        "submitblock",
        "\nAttempts to submit new block to network.\n"
        "See BIP 22 for the full rules.\n",
        {
            {"hexdata", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::TEXT, std::string("ignored"),
             "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        RPCResult{RPCResult::Type::NOTHING, "",
                  "Returns JSON Null when valid, a string according to BIP22 otherwise"},
        RPCExampleText{CliHelpExample("submitblock", "\"mydata\"") +
                       JsonRpcHelpExample("submitblock", "\"mydata\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Held by a shared pointer because ProcessNewBlock takes one. The reference is for
            // changing the block in place before it is handed over.
            auto block_ptr = std::make_shared<CBlock>();
            CBlock& block = *block_ptr;
            if (!DecodeBlockHex(block, request.params[0].get_str())) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block decode failed");
            }
            // Emptiness is tested first, since the second half reads the first transaction. Later
            // steps rely on a coinbase being there, so a block without one counts as malformed
            // input and not as an invalid block.
            if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                         "Block does not start with a coinbase");
            }
            const uint256 hash = block.GetHash();
            {
                LOCK(cs_main);
                // Spares validation for a block whose outcome is known. An entry that is neither
                // failed nor script-checked does not end the call, unlike in ProposalVerdict: its
                // body may be just what the node still lacks.
                if (const CBlockIndex* entry = FindBlockIndexByHash(hash)) {
                    if (entry->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
                    if (entry->IsValid(BLOCK_VALID_SCRIPTS_DONE)) return "duplicate";
                }
            }
            {
                LOCK(cs_main);
                // Whether a witness nonce belongs in the coinbase depends on the rules after the
                // parent, so the parent must be known. With an unknown parent the block goes on
                // unchanged and validation decides. The nonce sits in the coinbase's witness,
                // which the txid and hence the block hash leave out, so the hash taken earlier
                // still identifies the block.
                if (const CBlockIndex* prev = FindBlockIndexByHash(block.hashPrevBlock)) {
                    FillWitnessNonce(block, prev, ActiveChainParams().GetConsensus());
                }
            }
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            // Registered before processing and removed after it, so that the result is not missed.
            // It is given the hash because processing one block can bring about checks of others.
            auto catcher = std::make_shared<submitblock_StateCatcher>(hash);
            AddSharedValidationInterface(catcher);
            bool new_block = false;
            const bool accepted =
                chainman.ProcessNewBlock(ActiveChainParams(), block_ptr, true, &new_block);
            RemoveSharedValidationInterface(catcher);
            // Accepted but not new means the node already had the block's data, so the listener's
            // result is not consulted.
            if (accepted && !new_block) return "duplicate";
            // The listener was told of a full check of this very block: null if it passed, the
            // reason if not. Without such a report, for example because the block lies on a branch
            // that is not the best and was just stored, the answer is "inconclusive".
            if (catcher->found) return BlockCheckResultToJson(catcher->state);
            return "inconclusive";
        },
    };
}

// Takes one header without its block. Success is a null result, and a refusal is thrown instead of
// returned as a string as submitblock does.
RPCHelpMan submitheader() {
    return RPCHelpMan{
        "submitheader",
        "\nDecode the given hexdata as a header and submit it as a candidate chain tip if "
        "valid.\nThrows when the header is invalid.\n",
        {
            {"hexdata", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "the hex-encoded block header data"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", "None"},
        RPCExampleText{CliHelpExample("submitheader", "\"aabbcc\"") +
                       JsonRpcHelpExample("submitheader", "\"aabbcc\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BlockHeader header;
            if (!DecodeBlockHeaderHex(header, request.params[0].get_str())) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Block header decode failed");
            }
            {
                LOCK(cs_main);
                // Checked here to give the caller a message that names the missing hash, so that
                // it can submit headers from the oldest up. The lock is released again before
                // AcceptHeaders is called.
                if (!FindBlockIndexByHash(header.hashPrevBlock)) {
                    throw MakeRpcErrorObject(
                        RPC_VERIFY_ERROR,
                        "Must submit previous header (" + header.hashPrevBlock.ToHex() + ") first");
                }
            }
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            BlockCheckState state;
            chainman.AcceptHeaders({header}, state, ActiveChainParams());
            // Three outcomes: valid gives null; an error of the node gives the full state text; an
            // invalid header gives the short reject reason.
            if (state.IsValid()) return NullUniValue;
            if (state.IsError()) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.ToString());
            throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.GetRejectReason());
        },
    };
}

// Shared help text for both fee commands. It limits nothing: the highest target really allowed is
// asked from the estimator and passed to ParseConfTarget.
const std::string CONF_TARGET_HELP = "Confirmation target in blocks (1 - 1008)";

// Asks the estimator for one rate combined from its horizons. The answer holds either "feerate" or
// "errors", together with the target the estimate is valid for.
RPCHelpMan estimatesmartfee() {
    return RPCHelpMan{
        "estimatesmartfee",
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible and return the number of blocks\n"
        "for which the estimate is valid. Uses virtual transaction size as defined\n"
        "in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"estimate_mode", RPCArg::Type::TEXT, std::string("CONSERVATIVE"),
             "The fee estimate mode.\n"
             "                   Whether to return a more conservative estimate which also "
             "satisfies\n"
             "                   a longer history. A conservative estimate potentially returns "
             "a\n"
             "                   higher feerate and is more likely to be sufficient for the "
             "desired\n"
             "                   target, but is not as responsive to short term drops in the\n"
             "                   prevailing fee market. Must be one of (case insensitive):\n"
             "       \"UNSET\"\n"
             "       \"ECONOMICAL\"\n"
             "       \"CONSERVATIVE\""},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUMBER, "feerate", /*optional=*/true,
                       "estimate fee rate in " + UNIT_TICKER +
                           "/kB (only present if no errors were encountered)"},
                      {RPCResult::Type::ARRAY,
                       "errors",
                       /*optional=*/true,
                       "Errors encountered during processing (if there are any)",
                       {{RPCResult::Type::TEXT, "", "error"}}},
                      {RPCResult::Type::NUMBER, "blocks",
                       "block number where estimate was found\n"
                       "The request target will be clamped between 2 and the highest target\n"
                       "fee estimation is able to return based on how long it has been running.\n"
                       "An error is returned if not enough transactions and blocks\n"
                       "have been observed to make an estimate for any number of blocks."},
                  }},
        RPCExampleText{CliHelpExample("estimatesmartfee", "6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VNUM, UniValue::VSTR});
            CheckRpcValueType(request.params[0], UniValue::VNUM);
            const CBlockPolicyEstimator& estimator = NodeFeeEstimator();
            // The long horizon tracks the farthest targets, so its limit is the ceiling for the
            // requested one.
            const unsigned int max_target =
                estimator.HighestTargetTracked(FeeEstimateHorizon::Long);
            const unsigned int target = ParseConfTarget(request.params[0], max_target);
            bool conservative = true;
            if (request.params.size() > 1 && !request.params[1].isNull()) {
                FeeMode mode;
                if (!ParseFeeMode(request.params[1].get_str(), mode)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, InvalidFeeModeText());
                }
                // Of the modes, ECONOMICAL alone turns the conservative estimate off; UNSET
                // behaves like CONSERVATIVE, which is also what a missing or null argument gives.
                // The text must still parse, or the call is refused.
                if (mode == FeeMode::Economical) conservative = false;
            }
            UniValue result(UniValue::VOBJ);
            UniValue errors(UniValue::VARR);
            FeeEstimateInfo info;
            const FeeRate rate =
                estimator.SmartFeeEstimate(static_cast<int>(target), &info, conservative);
            // A zero rate is the estimator's way of saying that it has no answer, so it is turned
            // into an error text and not shown as a free transaction. Otherwise the fee for 1000
            // bytes is the rate per kB.
            if (rate != FeeRate(0)) {
                result.pushKV("feerate", AmountToJsonNumber(rate.FeeForSize(1000)));
            } else {
                errors.push_back(NO_FEERATE_TEXT);
                result.pushKV("errors", errors);
            }
            // Sent in both cases, and taken from the estimator and not from the request: it can
            // differ from the target asked for when that one could not be answered.
            result.pushKV("blocks", info.returnedTarget);
            return result;
        },
    };
}

// The names must match the keys FeeBucketRangeToJson writes, since this is their description in
// the help.
std::vector<RPCResult> RangeResultFields() {
    return {
        {RPCResult::Type::NUMBER, "startrange", "start of feerate range"},
        {RPCResult::Type::NUMBER, "endrange", "end of feerate range"},
        {RPCResult::Type::NUMBER, "withintarget",
         "number of txs over history horizon in the feerate range that were confirmed within "
         "target"},
        {RPCResult::Type::NUMBER, "totalconfirmed",
         "number of txs over history horizon in the feerate range that were confirmed at any "
         "point"},
        {RPCResult::Type::NUMBER, "inmempool",
         "current number of txs in mempool in the feerate range unconfirmed for at least target "
         "blocks"},
        {RPCResult::Type::NUMBER, "leftmempool",
         "number of txs over history horizon in the feerate range that left mempool "
         "unconfirmed after target"},
    };
}

// Shows the estimator's raw result for each time horizon separately, with the feerate ranges that
// passed and failed the threshold. Unlike estimatesmartfee it neither combines horizons nor
// adjusts the target.
RPCHelpMan estimaterawfee() {
    return RPCHelpMan{
        "estimaterawfee",
        "\nWARNING: This interface is unstable and may disappear or change!\n"
        "\nWARNING: This is an advanced API call that is tightly coupled to the specific\n"
        "         implementation of fee estimation. The parameters it can be called with\n"
        "         and the results it returns will change if the internal implementation "
        "changes.\n"
        "\nEstimates the approximate fee per kilobyte needed for a transaction to begin\n"
        "confirmation within conf_target blocks if possible. Uses virtual transaction size as\n"
        "defined in BIP 141 (witness data is discounted).\n",
        {
            {"conf_target", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, CONF_TARGET_HELP},
            {"threshold", RPCArg::Type::NUMBER, std::string("0.95"),
             "The proportion of transactions in a given feerate range that must have been\n"
             "               confirmed within conf_target in order to consider those feerates "
             "as high enough and proceed to check\n"
             "               lower buckets."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "Results are returned for any horizon which tracks blocks up to the confirmation "
                  "target",
                  {
                      {RPCResult::Type::OBJECT,
                       "short",
                       /*optional=*/true,
                       "estimate for short time horizon",
                       {
                           {RPCResult::Type::NUMBER, "feerate", /*optional=*/true,
                            "estimate fee rate in " + UNIT_TICKER + "/kB"},
                           {RPCResult::Type::NUMBER, "decay",
                            "exponential decay (per block) for historical moving average of "
                            "confirmation data"},
                           {RPCResult::Type::NUMBER, "scale",
                            "The resolution of confirmation targets at this time horizon"},
                           {RPCResult::Type::OBJECT, "pass", /*optional=*/true,
                            "information about the lowest range of feerates to succeed in meeting "
                            "the threshold",
                            RangeResultFields()},
                           {RPCResult::Type::OBJECT,
                            "fail",
                            /*optional=*/true,
                            "information about the highest range of feerates to fail to meet the "
                            "threshold",
                            {{RPCResult::Type::ELIDED, "", ""}}},
                           {RPCResult::Type::ARRAY,
                            "errors",
                            /*optional=*/true,
                            "Errors encountered during processing (if there are any)",
                            {{RPCResult::Type::TEXT, "error", ""}}},
                       }},
                      {RPCResult::Type::OBJECT,
                       "medium",
                       /*optional=*/true,
                       "estimate for medium time horizon",
                       {{RPCResult::Type::ELIDED, "", ""}}},
                      {RPCResult::Type::OBJECT,
                       "long",
                       /*optional=*/true,
                       "estimate for long time horizon",
                       {{RPCResult::Type::ELIDED, "", ""}}},
                  }},
        RPCExampleText{CliHelpExample("estimaterawfee", "6 0.9")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VNUM, UniValue::VNUM}, true);
            CheckRpcValueType(request.params[0], UniValue::VNUM);
            const CBlockPolicyEstimator& estimator = NodeFeeEstimator();
            const unsigned int max_target =
                estimator.HighestTargetTracked(FeeEstimateHorizon::Long);
            const unsigned int target = ParseConfTarget(request.params[0], max_target);
            double threshold = 0.95;
            if (request.params.size() > 1 && !request.params[1].isNull()) {
                threshold = request.params[1].get_real();
            }
            // Both ends are allowed: 0 asks for no confirmations at all, 1 for each transaction in
            // the range to have confirmed in time.
            if (threshold < 0 || threshold > 1) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid threshold");
            }
            UniValue result(UniValue::VOBJ);
            for (const FeeEstimateHorizon horizon :
                 {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium,
                  FeeEstimateHorizon::Long}) {
                EstimateDetails details;
                // A horizon that does not track the target is left out without an error, so
                // callers must expect missing keys. If the short horizon tracked 12 blocks and the
                // others more, a target of 20 would give "medium" and "long" alone.
                if (target > estimator.HighestTargetTracked(horizon)) continue;
                const FeeRate rate = estimator.estimateRawFee(static_cast<int>(target), threshold,
                                                              horizon, &details);
                UniValue horizon_obj(UniValue::VOBJ);
                const UniValue pass = FeeBucketRangeToJson(details.pass);
                const UniValue fail = FeeBucketRangeToJson(details.fail);
                if (rate != FeeRate(0)) {
                    horizon_obj.pushKV("feerate", AmountToJsonNumber(rate.FeeForSize(1000)));
                    horizon_obj.pushKV("decay", details.decay);
                    horizon_obj.pushKV("scale", static_cast<uint64_t>(details.scale));
                    horizon_obj.pushKV("pass", pass);
                    // A startrange of -1 marks a range that was not found. With a rate in hand,
                    // that means no range failed, and "fail" is left out. Without a rate, the
                    // other branch sends "fail" in any case and leaves out "pass", since no range
                    // met the threshold.
                    if (details.fail.startrange != -1) horizon_obj.pushKV("fail", fail);
                } else {
                    horizon_obj.pushKV("decay", details.decay);
                    horizon_obj.pushKV("scale", static_cast<uint64_t>(details.scale));
                    horizon_obj.pushKV("fail", fail);
                    UniValue errors(UniValue::VARR);
                    errors.push_back(NO_FEERATE_TEXT + " which meets threshold");
                    horizon_obj.pushKV("errors", errors);
                }
                result.pushKV(FeeEstimateHorizonName(horizon), horizon_obj);
            }
            return result;
        },
    };
}

// Help text alone. The value in force is DEFAULT_MAX_TRIES, returned by TryBudget, and the two
// have to be kept equal by hand.
const std::string DEFAULT_MAXTRIES_TEXT = "1000000";

// maxtries: a signed 32-bit count widened with its sign, so a negative one
// is a budget no call uses up.
uint64_t TryBudget(const UniValue& params, size_t index) {
    // Missing and null both mean the default. Zero is a real value: ProcessGeneratedBlock then
    // gives up before its first hash, and the command returns an empty list.
    if (params.size() <= index || params[index].isNull()) return DEFAULT_MAX_TRIES;
    // Widening through int64_t keeps the sign: -1 becomes 2^64 - 1, that is 18446744073709551615
    // tries.
    return static_cast<uint64_t>(static_cast<int64_t>(params[index].get_int()));
}

// Shared by both generation commands, which return the array GenerateBlocks builds.
RPCResult GeneratedHashesResult() {
    return RPCResult{RPCResult::Type::ARRAY,
                     "",
                     "hashes of blocks generated",
                     {{RPCResult::Type::HEX_TEXT, "", "blockhash"}}};
}

// The arguments of the two generation commands: a count, where the coins
// go, and the try budget.
std::vector<RPCArg> GenerationArgs(const std::string& count_name, const std::string& target_name) {
    return {
        {count_name, RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
         "How many blocks are generated immediately."},
        {target_name, RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
         "The " + target_name + " to send the newly generated tarnvale to."},
        {"maxtries", RPCArg::Type::NUMBER, DEFAULT_MAXTRIES_TEXT, "How many iterations to try."},
    };
}

// Reads the count, the budget and then the target (through `script_of`,
// which throws the target's refusal) and mines.
UniValue GenerateFor(const JSONRPCRequest& request,
                     const std::function<CScript(const std::string&)>& script_of) {
    // The order fixes which refusal a caller with several bad arguments sees. The target is
    // resolved before any mining begins, so a bad address costs no work. A count of zero or less
    // passes here and yields an empty array.
    const int nblocks = request.params[0].get_int();
    const uint64_t budget = TryBudget(request.params, 2);
    const CScript script = script_of(request.params[1].get_str());
    CTxMemPool& mempool = RequireMempool(request.context);
    ChainstateManager& chainman = RequireChainstateManager(request.context);
    return GenerateBlocks(chainman, mempool, script, nblocks, budget);
}

RPCHelpMan generatetoaddress() {
    return RPCHelpMan{
        "generatetoaddress",
        "\nMine blocks immediately to a specified address (before the RPC call returns)\n",
        GenerationArgs("nblocks", "address"),
        GeneratedHashesResult(),
        RPCExampleText{"\nGenerate 11 blocks to myaddress\n" +
                       CliHelpExample("generatetoaddress", "11 \"myaddress\"") +
                       "If you are using the Tarnvale Core wallet, you can get a new address to "
                       "send the newly generated tarnvale to with:\n" +
                       CliHelpExample("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return GenerateFor(request, [](const std::string& address) {
                const CTxDestination dest = AddressTextToDestination(address);
                // A valid stealth address is refused as well: the coinbase is paid to an output
                // script, and DestinationToOutputScript is called below for the other kinds of
                // destination.
                if (!IsValidDestination(dest) || std::holds_alternative<StealthAddress>(dest)) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
                }
                return DestinationToOutputScript(dest);
            });
        },
    };
}

RPCHelpMan generatetodescriptor() {
    return RPCHelpMan{
        "generatetodescriptor",
        "\nMine blocks immediately to a specified descriptor (before the RPC call returns)\n",
        GenerationArgs("num_blocks", "descriptor"),
        GeneratedHashesResult(),
        RPCExampleText{"\nGenerate 11 blocks to mydesc\n" +
                       CliHelpExample("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return GenerateFor(request, [](const std::string& descriptor) {
                CScript script;
                std::string error;
                // A text that does not parse comes back as false with its reason in error, which
                // is thrown here. Ranged or underivable descriptors make the helper throw by
                // itself, with its own codes.
                if (!getScriptFromDescriptor(descriptor, script, error)) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, error);
                }
                return script;
            });
        },
    };
}

RPCHelpMan generate() {
    return RPCHelpMan{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // The command exists to tell callers where its function went. The answer carries the
            // "method not found" code with the help text as its message, so scripts see an unknown
            // method and people see the pointer.
            throw MakeRpcErrorObject(RPC_METHOD_NOT_FOUND, self.HelpText());
        },
    };
}

// Mines one block that holds exactly the listed transactions, in the given order, behind the
// coinbase. It starts from an empty template, adds the transactions, renews the commitments, tests
// the block and then searches a nonce.
RPCHelpMan generateblock() {
    return RPCHelpMan{
        "generateblock",
        "\nMine a block with a set of ordered transactions immediately to a specified address "
        "or descriptor (before the RPC call returns)\n",
        {
            {"output", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The address or descriptor to send the newly generated tarnvale to."},
            {"transactions",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be "
             "rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED, ""},
             }},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {{RPCResult::Type::HEX_TEXT, "hash", "hash of generated block"}}},
        RPCExampleText{
            "\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
            CliHelpExample("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string output = request.params[0].get_str();
            CScript script;
            std::string error;
            // The text is tried as a descriptor first and as an address when it does not parse. A
            // descriptor that parses but is ranged or cannot be derived throws inside the helper
            // and is not tried as an address.
            if (!getScriptFromDescriptor(output, script, error)) {
                const CTxDestination dest = AddressTextToDestination(output);
                if (!IsValidDestination(dest) || std::holds_alternative<StealthAddress>(dest)) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                             "Error: Invalid address or descriptor");
                }
                script = DestinationToOutputScript(dest);
            }
            CTxMemPool& mempool = RequireMempool(request.context);

            std::vector<CTransactionRef> txs;
            const UniValue& listed = request.params[1].get_array();
            for (size_t i = 0; i < listed.size(); ++i) {
                const std::string& text = listed[i].get_str();
                uint256 txid;
                // Text that reads as a hash is taken for a txid and must be in the mempool; the
                // rest is decoded as a raw transaction. The order of the list is kept, so a child
                // must be listed after its parent.
                if (ParseHexHash(text, txid)) {
                    CTransactionRef tx = mempool.GetTx(txid);
                    if (!tx) {
                        throw MakeRpcErrorObject(
                            RPC_INVALID_ADDRESS_OR_KEY,
                            StringFormat("Transaction %s not in mempool.", text));
                    }
                    txs.push_back(std::move(tx));
                } else {
                    CMutableTransaction mtx;
                    if (!DecodeTransactionHex(mtx, text, false, true)) {
                        throw MakeRpcErrorObject(
                            RPC_DESERIALIZATION_ERROR,
                            StringFormat("Transaction decode failed for %s. Make sure the tx has "
                                         "at least one input.",
                                         text));
                    }
                    txs.push_back(MakeTransactionRef(std::move(mtx)));
                }
            }

            const CChainParams chainparams = ActiveChainParams();
            CBlock block;
            {
                // One hold of the main lock from the template to the validity
                // test: the test needs the template's parent to be the tip.
                LOCK(cs_main);
                {
                    // Building from an empty pool yields a block with the coinbase alone, which
                    // the check below confirms. The template is used for its header, height and
                    // coinbase; the real pool would add transactions the caller did not ask for.
                    CTxMemPool empty_mempool;
                    std::unique_ptr<BlockTemplate> blocktemplate =
                        BlockTemplateBuilder(empty_mempool, chainparams).CreateNewBlock(script);
                    if (!blocktemplate) {
                        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Couldn't create new block");
                    }
                    block = blocktemplate->block;
                }
                InternalCheck(block.vtx.size() == 1);
                // Must come before the commitments are rebuilt, because these cover the list of
                // transactions. In the other order the block would commit to a coinbase alone and
                // be rejected.
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                RebuildCoinbaseCommitments(block);

                CBlockIndex* prev = FindBlockIndexByHash(block.hashPrevBlock);
                BlockCheckState state;
                // Run before the nonce search, so that a bad or misordered transaction is reported
                // with its reason and no hashing is spent on it.
                if (!TestBlockValidity(state, chainparams, block, prev, false, false)) {
                    throw MakeRpcErrorObject(
                        RPC_VERIFY_ERROR,
                        StringFormat("TestBlockValidity failed: %s", state.ToString()));
                }
            }
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            uint64_t budget = DEFAULT_MAX_TRIES;
            unsigned int extra_nonce = 0;
            uint256 hash;
            // A true result with a null hash means the nonces ran out. GenerateBlocks answers that
            // with another template, but here there is a single attempt, so both cases are a
            // failure to the caller.
            if (!ProcessGeneratedBlock(chainman, block, budget, extra_nonce, hash) ||
                hash.IsNull()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Failed to make block.");
            }
            UniValue obj(UniValue::VOBJ);
            obj.pushKV("hash", hash.ToHex());
            return obj;
        },
    };
}
}  // namespace

namespace {
// Counts are decayed averages: two decimals, halves away from zero.
double TwoDecimals(double value) { return std::round(value * 100) / 100; }
}  // namespace

// Rounds one feerate range for display: the limits to whole numbers, the counts to two decimals. A
// startrange of -1, the mark for "no range", stays -1.
UniValue FeeBucketRangeToJson(const EstimateBucketStats& range) {
    UniValue obj(UniValue::VOBJ);
    obj.pushKV("startrange", std::round(range.startrange));
    obj.pushKV("endrange", std::round(range.endrange));
    // Example: a decayed count of 2.375 becomes 237.5, is rounded to 238 and is sent as 2.38.
    obj.pushKV("withintarget", TwoDecimals(range.withintarget));
    obj.pushKV("totalconfirmed", TwoDecimals(range.totalconfirmed));
    obj.pushKV("inmempool", TwoDecimals(range.inmempool));
    obj.pushKV("leftmempool", TwoDecimals(range.leftmempool));
    return obj;
}

// Maps a check result to what BIP 22 expects: null for a valid block, a reason string for an
// invalid one. An error of the node is thrown instead, as it says nothing about the block. An
// invalid state without a reason becomes "rejected", since an empty string would tell the client
// nothing.
UniValue BlockCheckResultToJson(const BlockCheckState& state) {
    if (state.IsValid()) return NullUniValue;
    if (state.IsError()) throw MakeRpcErrorObject(RPC_VERIFY_ERROR, state.ToString());
    const std::string& reason = state.GetRejectReason();
    return reason.empty() ? UniValue("rejected") : UniValue(reason);
}

// Called by validation for each block it has checked while the catcher is registered. Other hashes
// are passed over, so a reorganisation or a block from a peer does not overwrite the result. The
// state is copied, because the reference belongs to the caller.
void submitblock_StateCatcher::BlockChecked(const CBlock& block, const BlockCheckState& checked) {
    if (block.GetHash() != m_hash) return;
    found = true;
    state = checked;
}

// Turns a descriptor into one output script. It fails in two ways callers must tell apart: false
// with error filled in when the text is not a descriptor, which lets generateblock try it as an
// address, and a thrown RPC error when it is one but cannot be used.
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error) {
    FlatSigningProvider keys;
    const std::unique_ptr<Descriptor> desc = ParseDescriptorText(descriptor, keys, error, false);
    if (!desc) return false;
    // A ranged descriptor stands for many scripts, and choosing one of them silently would send
    // coins where the caller may not look.
    if (desc->IsRanged()) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Ranged descriptor not accepted. Maybe pass through "
                                 "deriveaddresses first?");
    }
    std::vector<ScriptOrStealth> scripts;
    FlatSigningProvider provider;
    // The descriptor is not ranged, so position 0 stands for its one expansion. This fails when a
    // key can be derived from private material alone, such as hardened steps under a public key.
    if (!desc->ExpandAt(0, keys, scripts, provider)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 "Cannot derive script without private keys");
    }
    InternalCheck(scripts.size() > 0 && scripts.size() <= 4);
    for (const ScriptOrStealth& target : scripts) {
        const bool is_script = !target.IsStealthAddress();
        // The string literal is a non-null pointer and counts as true, so the check comes down to
        // is_script: an output that is a stealth address fails it, and AsScript below is reached
        // for scripts alone.
        InternalCheck(is_script && "!script.IsMWEB()");
    }
    // combo(): the witness key hash for a compressed key (four outputs),
    // the key hash otherwise (two).
    const size_t chosen = scripts.size() == 1 ? 0 : scripts.size() == 4 ? 2 : 1;
    script = scripts[chosen].AsScript();
    return true;
}

// Searches a nonce for the block and submits it. Three results: true with a hash means mined and
// accepted; true with a null hash means the nonces are used up and a new template may be tried;
// false means the budget is spent or the node is stopping. A solved block that validation refuses
// throws. max_tries and extra_nonce are updated for the caller.
bool ProcessGeneratedBlock(ChainstateManager& chainman, CBlock& block, uint64_t& max_tries,
                           unsigned int& extra_nonce, uint256& block_hash) {
    // Cleared first, so that each early return leaves the null hash that callers take as "no
    // block".
    block_hash = uint256();
    {
        // The block's own parent, not whatever the tip is now: a coinbase
        // height taken from a moved tip would make the block invalid.
        LOCK(cs_main);
        const CBlockIndex* prev = FindBlockIndexByHash(block.hashPrevBlock);
        if (prev == nullptr) prev = ChainActive().Tip();
        // Changes the coinbase and with it the merkle root, so a retry with the same transactions
        // has a new range of hashes to search. It must come before the search, as the hashes
        // depend on it.
        BumpExtraNonce(block, prev, extra_nonce);
    }
    const CChainParams chainparams = ActiveChainParams();
    // Without this test a budget of 0 would be decremented in the loop and wrap round to 2^64 - 1,
    // an almost endless search.
    if (max_tries == 0) return false;
    constexpr uint32_t LAST_NONCE = std::numeric_limits<uint32_t>::max();
    // The hash is tested before the budget is charged, so a block solved by its starting nonce
    // costs nothing. A budget of 3 allows three hashes: after the third failure the counter
    // reaches 0 and the search ends. The loop stops on reaching the last nonce without hashing it,
    // which keeps the increment from wrapping.
    while (block.nNonce < LAST_NONCE &&
           !ProofOfWorkSatisfied(block.ComputePowHash(), block.nBits, chainparams.GetConsensus())) {
        if (IsShutdownPending()) break;
        ++block.nNonce;
        --max_tries;
        if (max_tries == 0) return false;
    }
    // The loop can also end by a shutdown request, and this keeps an unsolved block from being
    // submitted. A block solved while the node is stopping is dropped too.
    if (IsShutdownPending()) return false;
    if (block.nNonce == LAST_NONCE) return true;
    // ProcessNewBlock wants shared ownership of a constant block, while the caller keeps its own
    // object, so a copy is made, once, after the nonce is found.
    auto shared = std::make_shared<const CBlock>(block);
    if (!chainman.ProcessNewBlock(chainparams, shared, true, nullptr)) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "ProcessNewBlock, block not accepted");
    }
    block_hash = block.GetHash();
    return true;
}

// Mines nblocks blocks one after another and returns their hashes. max_tries is a copy here but
// goes by reference to ProcessGeneratedBlock, so it is one budget for the whole run and not per
// block. When it runs out, the hashes found so far are returned without an error.
UniValue GenerateBlocks(ChainstateManager& chainman, const CTxMemPool& mempool,
                        const CScript& coinbase_script, int nblocks, uint64_t max_tries) {
    int64_t height = 0;
    {
        LOCK(cs_main);
        height = ChainActive().Height();
    }
    // In 64 bits: a count near the 32-bit limit must not wrap the end.
    const int64_t end_height = height + nblocks;
    unsigned int extra_nonce = 0;
    UniValue hashes(UniValue::VARR);
    while (height < end_height && !IsShutdownPending()) {
        // Built anew in each round, so that it extends the block just mined and leaves out the
        // transactions that block confirmed.
        std::unique_ptr<BlockTemplate> blocktemplate =
            BlockTemplateBuilder(mempool, ActiveChainParams()).CreateNewBlock(coinbase_script);
        if (!blocktemplate) {
            throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Couldn't create new block");
        }
        uint256 hash;
        if (!ProcessGeneratedBlock(chainman, blocktemplate->block, max_tries, extra_nonce, hash)) {
            break;
        }
        // A null hash with a true result means the nonces ran out. height stays as it is and the
        // loop tries again with a new template and the extra nonce carried over.
        if (!hash.IsNull()) {
            hashes.push_back(hash.ToHex());
            ++height;
        }
    }
    return hashes;
}

// Estimates hashes per second as the chain work added over a window of blocks, divided by the time
// that window spans. The caller must hold the main lock for the walk. interval must not be zero,
// as it is a divisor when nblocks is not positive.
UniValue NetworkHashesPerSecond(const CChain& chain, int nblocks, int height, int64_t interval) {
    const CBlockIndex* top = chain.Tip();
    // A negative height, or one at or above the tip, keeps the tip as the end of the window
    // instead of raising an error.
    if (height >= 0 && height < chain.Height()) top = chain.AtHeight(height);
    // With no block, or the first one alone, there is no earlier block to measure against. This
    // also ensures that the window below is at least one block long.
    if (top == nullptr || top->nHeight == 0) return 0;
    int64_t lookup = nblocks;
    // Zero or less means "since the last difficulty change". With an interval of 2016 and a top at
    // 2020, 2020 % 2016 + 1 = 5, so the walk goes from 2020 back to 2015, the last block before
    // the change.
    if (lookup <= 0) lookup = top->nHeight % interval + 1;
    // Limits the window to the number of blocks below the top, so the walk ends at the first block
    // at the latest and pprev is not followed past it.
    lookup = std::min<int64_t>(lookup, top->nHeight);

    const CBlockIndex* walk = top;
    int64_t min_time = walk->GetBlockTime();
    int64_t max_time = min_time;
    // The lowest and highest times are tracked on the way, because block times need not rise with
    // height: a block may carry an earlier time than its parent. Taking the two ends alone could
    // give a zero or negative span.
    for (int64_t i = 0; i < lookup; ++i) {
        walk = walk->pprev;
        min_time = std::min(min_time, walk->GetBlockTime());
        max_time = std::max(max_time, walk->GetBlockTime());
    }
    // Equal times would mean a division by zero, so the rate is given as 0.
    if (min_time == max_time) return 0;
    // nChainWork is the running total up to a block, so the difference is the work of the blocks
    // after walk, up to and including top: lookup blocks. Example: 120 blocks of work 1000 each
    // over 1200 seconds give 120000 / 1200 = 100 hashes per second.
    const arith_uint256 work = top->nChainWork - walk->nChainWork;
    return work.Arith256ToDouble() / static_cast<double>(max_time - min_time);
}

void RegisterMiningRpcTable(RPCCommandTable& table) {
    // Static, because the table is handed pointers to these entries, which must outlive this call.
    // The name lists turn named arguments into positions, so their order must match the params
    // indexes the handlers read: fee_delta, for instance, must stay third, as
    // prioritisetransaction reads params[2].
    static const CRPCCommand commands[]{
        {"mining", "getnetworkhashps", &getnetworkhashps, {"nblocks", "height"}},
        {"mining", "getmininginfo", &getmininginfo, {}},
        {"mining", "prioritisetransaction", &prioritisetransaction, {"txid", "dummy", "fee_delta"}},
        {"mining", "getblocktemplate", &getblocktemplate, {"template_request"}},
        {"mining", "submitblock", &submitblock, {"hexdata", "dummy"}},
        {"mining", "submitheader", &submitheader, {"hexdata"}},
        {"generating", "generatetoaddress", &generatetoaddress, {"nblocks", "address", "maxtries"}},
        {"generating",
         "generatetodescriptor",
         &generatetodescriptor,
         {"num_blocks", "descriptor", "maxtries"}},
        {"generating", "generateblock", &generateblock, {"output", "transactions"}},
        {"util", "estimatesmartfee", &estimatesmartfee, {"conf_target", "estimate_mode"}},
        {"hidden", "estimaterawfee", &estimaterawfee, {"conf_target", "threshold"}},
        {"hidden", "generate", &generate, {}},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
