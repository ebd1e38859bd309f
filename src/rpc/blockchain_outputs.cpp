// The blockchain commands that read outputs and the UTXO set: gettxout,
// gettxoutsetinfo, scantxoutset, dumptxoutset, getblockstats and
// getblockfilter. See rpc/blockchain.h for the contract.
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <client_version.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <fcntl.h>
#include <fs.h>
#include <index/blockfilterindex.h>
#include <node/coinstats.h>
#include <node/node_context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <stdio.h>
#include <streams.h>
#include <sync.h>
#include <sys/stat.h>
#include <tinyformat.h>
#include <txdb.h>
#include <txmempool.h>
#include <uint256.h>
#include <unistd.h>
#include <univalue.h>
#include <util/check.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Bytes a UTXO entry costs beyond its serialized output, for
// "utxo_size_inc".
constexpr int64_t PER_UTXO_OVERHEAD = 41;
// What "mintxsize" starts from, and is reported as 0 when no transaction
// lowered it.
constexpr int64_t MINTXSIZE_START = 4000000;

// --- Walk interruption ---

// What a walk over the whole set calls at its checkpoints: the node's RPC
// interruption point (which ends the walk once the server stops), and, also
// for the in-process console that has no server, a pending shutdown, so no
// walk outlives the coins database.
std::function<void()> WalkInterruption(const NodeContext& node) {
    // The returned function keeps a reference to the node context, not a copy, so that context
    // must outlive the function. The commands here call it at intervals inside their walks; it
    // ends a walk by throwing, which means cursors, reservations and files held by the walk have
    // to be released by destructors.
    return [&node] {
        // The interruption point may be unset, as in a node whose commands run in process. Calling
        // an empty std::function would throw std::bad_function_call, so it is tested first.
        if (node.rpc_interruption_point) node.rpc_interruption_point();
        // Tested after the server's own point, so a stopped server reports in its own way and this
        // test catches a pending shutdown that the first call did not report.
        if (IsShutdownPending())
            throw MakeRpcErrorObject(RPC_CLIENT_SHUTTING_DOWN, "Shutting down");
    };
}

// A full flush whose failure is reported: a walk over a store that missed
// part of the cache would describe no block.
void FlushChainstateOrThrow(Chainstate& chainstate) {
    // Filled in by the flush; its text becomes part of the error message, so the caller learns
    // which step of the write failed.
    BlockCheckState state;
    // FlushMode::Always asks for the write whatever the cache holds at the moment. Both callers
    // hold the main lock across this call and the opening of their cursor, so no block can be
    // connected between the flush and the snapshot the cursor walks.
    if (!chainstate.FlushStateToDisk(ActiveChainParams(), state, FlushMode::Always)) {
        throw MakeRpcErrorObject(RPC_DATABASE_ERROR,
                                 "Failed to flush the chain state: " + state.ToString());
    }
}

// --- gettxoutsetinfo ---

}  // namespace

// Flushes the chain state, fetches the coins database view under the main lock, then lets
// GetUTXOStats walk it with the lock released. Blocks can therefore be connected while the walk
// runs; the height and hash in the answer come from the statistics themselves and not from the
// active chain at the time of answering.
RPCHelpMan gettxoutsetinfo() {
    return RPCHelpMan{
        "gettxoutsetinfo",
        "\nReturns statistics about the unspent transaction output set.\nNote this call may "
        "take some time.\n",
        {
            {"hash_type", RPCArg::Type::TEXT, "hash_serialized_2",
             "Which UTXO set hash should be calculated. Options: 'hash_serialized_2' (the legacy "
             "algorithm), 'none'."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "height", "The current block height (index)"},
                {RPCResult::Type::HEX_TEXT, "bestblock",
                 "The hash of the block at the tip of the chain"},
                {RPCResult::Type::NUMBER, "transactions",
                 "The number of transactions with unspent outputs"},
                {RPCResult::Type::NUMBER, "txouts", "The number of unspent transaction outputs"},
                {RPCResult::Type::NUMBER, "bogosize", "A meaningless metric for UTXO set size"},
                {RPCResult::Type::HEX_TEXT, "hash_serialized_2",
                 "The serialized hash (only present if 'hash_serialized_2' hash_type is "
                 "chosen)"},
                {RPCResult::Type::NUMBER, "disk_size",
                 "The estimated size of the chainstate on disk"},
                {RPCResult::Type::AMOUNT_TEXT, "total_amount", "The total amount"},
            }},
        RPCExampleText{NoArgumentExamples("gettxoutsetinfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            Chainstate* const chainstate = &chainman.GetActiveChainstate();
            // The statistics are read from the coins database and not from the cache above it, so
            // coins that so far exist only in memory have to be written out before the walk.
            chainstate->ForceFlushStateToDisk();
            // A missing first argument is passed on as a null value, for which the parser is given
            // HashSerialized as the default. The kind decides both what the walk computes and
            // whether the hash appears in the answer.
            const CoinStatsHashKind kind =
                ParseCoinStatsHashType(request.params.size() > 0 ? request.params[0] : UniValue(),
                                       CoinStatsHashKind::HashSerialized);
            // Only the fetching of the pointer needs the main lock. The scope ends before the
            // walk, which can take long and would otherwise hold up validation and every command
            // that waits for the same lock.
            CCoinsView* view;
            {
                LOCK(cs_main);
                view = &chainstate->CoinsDB();
            }
            const NodeContext& node = RequireNodeContext(request.context);
            CoinSetStats stats;
            // A false return means the walk could not be completed and gives an internal error;
            // the partly filled statistics are dropped. An interruption does not come back as
            // false but passes through here as an exception.
            if (!GetUTXOStats(view, stats, kind, WalkInterruption(node))) {
                throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
            }
            UniValue result(UniValue::VOBJ);
            result.pushKV("height", stats.height);
            result.pushKV("bestblock", stats.best_block.ToHex());
            result.pushKV("transactions", stats.transactions);
            result.pushKV("txouts", stats.txouts);
            result.pushKV("bogosize", stats.bogosize);
            // With another kind no serialized hash was asked for, so the key is left out instead
            // of showing a hash that stands for nothing.
            if (kind == CoinStatsHashKind::HashSerialized) {
                result.pushKV("hash_serialized_2", stats.hash_serialized.ToHex());
            }
            result.pushKV("disk_size", stats.disk_size);
            result.pushKV("total_amount", AmountToJsonNumber(stats.total_amount));
            return result;
        },
    };
}

namespace {

// --- getblockfilter ---

const char* const EXAMPLE_BLOCK_HASH =
    "00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09";

}  // namespace

// Resolves the filter type to its index, looks the block up under the main lock, then reads the
// filter and its header from the index without that lock. When either read fails, the block's
// validation state and the index's sync state, both noted beforehand, decide which of three errors
// is given.
RPCHelpMan getblockfilter() {
    return RPCHelpMan{
        "getblockfilter",
        "\nRetrieve a BIP 157 content filter for a particular block.\n",
        {
            {"blockhash", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "The hash of the block"},
            {"filtertype", RPCArg::Type::TEXT, "basic", "The type name of the filter"},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::HEX_TEXT, "filter", "the hex-encoded filter data"},
                      {RPCResult::Type::HEX_TEXT, "header", "the hex-encoded filter header"},
                  }},
        RPCExampleText{CliHelpExample("getblockfilter",
                                      std::string("\"") + EXAMPLE_BLOCK_HASH + "\" \"basic\"") +
                       JsonRpcHelpExample("getblockfilter", std::string("\"") + EXAMPLE_BLOCK_HASH +
                                                                "\", \"basic\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashParam(request.params[0], "blockhash");
            std::string name = "basic";
            // An explicit JSON null counts as an omitted argument and keeps the default "basic",
            // so a caller working by position can pass null here.
            if (request.params.size() > 1 && !request.params[1].isNull()) {
                name = request.params[1].get_str();
            }
            BlockFilterType type;
            if (!BlockFilterTypeFromName(name, type)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Unknown filtertype");
            }
            // A known type name is not enough: the index for it exists only when the node runs
            // with it. This gives -1, while an unknown name above gives -5.
            BlockFilterIndex* index = FindBlockFilterIndex(type);
            if (index == nullptr) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                         "Index is not enabled for filtertype " + name);
            }
            const CBlockIndex* entry;
            bool connected;
            {
                LOCK(cs_main);
                entry = FindBlockIndexByHash(hash);
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                // This tests how far the block was validated, not whether it is on the active
                // chain now. A block that was connected once and later reorganised away still
                // passes. The flag is copied here because the status may change as soon as the
                // lock is released.
                connected = entry->IsValid(BLOCK_VALID_SCRIPTS_DONE);
            }
            // Called after the main lock is released, so block connection, which needs that lock,
            // can go on while this call waits for the index to catch up. The result does not stop
            // the command: a filter may be present already even if the index is behind, so it
            // serves only to explain a failed read.
            const bool index_ready = index->BlockUntilSyncedToCurrentChain();
            CompactBlockFilter filter;
            uint256 header;
            // Both reads must succeed, as the answer holds the filter and its header together. The
            // second is skipped when the first fails, and the same error covers either case.
            if (!index->FilterFor(entry, filter) || !index->FilterHeaderFor(entry, header)) {
                std::string message = "Filter not found.";
                int code;
                // The order of the cases matters. A block that never passed script validation has
                // no filter to expect, whatever the index's state, so it is ruled out first with
                // -5. For a connected block, a caught-up index without the entry is an internal
                // error, and an index still behind is a plain -1 that a later try may not meet.
                if (!connected) {
                    message += " Block was not connected to active chain.";
                    code = RPC_INVALID_ADDRESS_OR_KEY;
                } else if (index_ready) {
                    message += " This error is unexpected and indicates index corruption.";
                    code = RPC_INTERNAL_ERROR;
                } else {
                    message += " Block filters are still in the process of being indexed.";
                    code = RPC_MISC_ERROR;
                }
                throw MakeRpcErrorObject(code, message);
            }
            UniValue result(UniValue::VOBJ);
            result.pushKV("filter", BytesToHex(filter.EncodedFilter()));
            result.pushKV("header", header.ToHex());
            return result;
        },
    };
}

// --- gettxout ---

RPCHelpMan gettxout() {
    // Holds the main lock for the whole body, so the coin and the best block that its
    // confirmations are counted from belong to the same state of the chain. An output that is
    // unknown or already spent gives a JSON null and not an error; the two cases cannot be told
    // apart from the answer.
    return RPCHelpMan{
        "gettxout",
        "\nReturns details about an unspent transaction output.\n",
        {
            {"txid", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The transaction id"},
            {"n", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, "vout number"},
            {"include_mempool", RPCArg::Type::BOOLEAN, "true",
             "Whether to include the mempool. Note that an unspent output that is spent in the "
             "mempool won't appear."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::HEX_TEXT, "bestblock",
                 "The hash of the block at the tip of the chain"},
                {RPCResult::Type::NUMBER, "confirmations", "The number of confirmations"},
                {RPCResult::Type::AMOUNT_TEXT, "value", "The transaction value in " + UNIT_TICKER},
                {RPCResult::Type::OBJECT,
                 "scriptPubKey",
                 "",
                 {
                     {RPCResult::Type::HEX_TEXT, "asm", ""},
                     {RPCResult::Type::HEX_TEXT, "hex", ""},
                     {RPCResult::Type::NUMBER, "reqSigs", "Number of required signatures"},
                     {RPCResult::Type::HEX_TEXT, "type", "The type, eg pubkeyhash"},
                     {RPCResult::Type::ARRAY,
                      "addresses",
                      "array of tarnvale addresses",
                      {
                          {RPCResult::Type::TEXT, "address", "tarnvale address"},
                      }},
                 }},
                {RPCResult::Type::BOOLEAN, "coinbase", "Coinbase or not"},
            }},
        RPCExampleText{"\nGet unspent transactions\n" + CliHelpExample("listunspent", "") +
                       "\nView the details\n" + CliHelpExample("gettxout", "\"txid\" 1") +
                       "\nAs a JSON-RPC call\n" + JsonRpcHelpExample("gettxout", "\"txid\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            const uint256 txid = ParseHashParam(request.params[0], "txid");
            const COutPoint outpoint(txid, static_cast<uint32_t>(request.params[1].get_int()));
            // The pool is included when the argument is missing or null; an explicit false is
            // needed to ask about the chain state alone. In that case the pool is not required
            // either, so the command also works in a node without one.
            const bool include_mempool = request.params.size() < 3 || request.params[2].isNull() ||
                                         request.params[2].get_bool();
            CCoinsViewCache& coins = chainman.GetActiveChainstate().CoinsTip();
            Coin coin;
            if (include_mempool) {
                const CTxMemPool& pool = RequireMempool(request.context);
                // Taken while the main lock is held. Code that needs both must keep this order,
                // main lock first and pool lock second, or two threads could each wait for the
                // lock the other one has.
                LOCK(pool.m_pool_lock);
                // Lays the pool over the coins cache, so outputs created by transactions that are
                // not yet in a block are found as well.
                CCoinsViewMemPool view(&coins, pool);
                // Finding the coin is not enough: the view adds the pool's outputs but does not
                // hide coins that a pool transaction spends. The second test does that, so an
                // output confirmed in the chain but spent in the pool gives null here and is still
                // shown when include_mempool is false.
                if (!view.LookupCoin(outpoint, coin) ||
                    pool.OutpointSpentInPool(OutputRef(outpoint))) {
                    return UniValue::VNULL;
                }
            } else if (!coins.LookupCoin(outpoint, coin)) {
                return UniValue::VNULL;
            }
            // The height to count from comes from the cache's own best block, the block its coins
            // stand for. An entry for it must exist, as the chain state was built from linked
            // blocks; a miss is treated as an internal error.
            const CBlockIndex* best = FindBlockIndexByHash(coins.GetBestBlock());
            InternalCheck(best != nullptr);
            UniValue result(UniValue::VOBJ);
            result.pushKV("bestblock", best->GetBlockHash().ToHex());
            // Coins from the pool have no block height and carry this marker instead. Without the
            // case they would go through the subtraction below and show a meaningless number; they
            // are reported with 0 confirmations.
            if (coin.nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT_MARKER)) {
                result.pushKV("confirmations", 0);
            } else {
                // The block holding the coin counts as the first confirmation, hence the 1: a coin
                // from height 100 with the best block at 105 has 105 - 100 + 1 = 6, and one from
                // the best block itself has 1. The height is widened to a signed 64-bit value
                // before the subtraction.
                result.pushKV("confirmations",
                              static_cast<int64_t>(best->nHeight) - coin.nHeight + 1);
            }
            result.pushKV("value", AmountToJsonNumber(coin.out.nValue));
            UniValue script(UniValue::VOBJ);
            DescribeOutputScriptJson(coin.out.scriptPubKey, script, true);
            result.pushKV("scriptPubKey", script);
            result.pushKV("coinbase", coin.IsCoinBase());
            return result;
        },
    };
}

namespace {

// --- scantxoutset ---

// The running scan's number, 0 when none runs; numbers are never reused,
// so an abort meant for one scan cannot stop a later one.
std::atomic<uint64_t> g_scan_running{0};
// Source of the scan numbers, counted up by one for each attempt to reserve. A refused attempt
// uses up a number too; the gaps do no harm, since the numbers are only compared for equality.
std::atomic<uint64_t> g_scan_numbers{0};
// The number of the scan an abort was asked for.
std::atomic<uint64_t> g_scan_abort{0};
// Percentage of the running scan, written by the worker that scans and read by status requests on
// other workers. It is atomic so that neither side needs a lock.
std::atomic<int> g_scan_progress{0};

// Holds the one scan of the process for its scope.
class ScanReservation {
public:
    // The counter starts at 0 and 1 is added, so the first scan is number 1 and 0 stays free to
    // mean that none runs.
    ScanReservation() : m_number(g_scan_numbers.fetch_add(1) + 1) {
        uint64_t idle = 0;
        // Only a change from 0 to this number succeeds, in one atomic step, so of two starts
        // arriving together exactly one is held. The other leaves the running scan's number
        // untouched and reports failure through Held.
        m_held = g_scan_running.compare_exchange_strong(idle, m_number);
    }
    // Runs on every way out of the start action, also when an interruption or a bad descriptor
    // throws, so a failed scan does not block later ones. The test is needed because a refused
    // attempt is destroyed as well and would otherwise free the slot of the scan that is still
    // running.
    ~ScanReservation() {
        if (m_held) g_scan_running.store(0);
    }
    // A copy would clear the slot a second time when destroyed, possibly while another scan holds
    // it.
    ScanReservation(const ScanReservation&) = delete;
    ScanReservation& operator=(const ScanReservation&) = delete;

    bool Held() const { return m_held; }
    // Compares with this scan's own number. If an abort reads 5 as the running scan, and scan 5
    // ends and scan 6 starts before the abort is stored, scan 6 sees 5, which is not its number,
    // and goes on.
    bool AbortRequested() const { return g_scan_abort.load() == m_number; }

private:
    // Set before m_held, whose value is worked out from it in the constructor body.
    uint64_t m_number;
    // Whether this object owns the slot; fixed after construction.
    bool m_held;
};

// How many coins a scan walks between its interruption and abort checks,
// and between its progress updates.
constexpr uint64_t SCAN_CHECK_INTERVAL = 8192;
constexpr uint64_t SCAN_PROGRESS_INTERVAL = 256;

}  // namespace

// One command with three actions. "status" and "abort" only touch the atomics above and answer at
// once, so they can be served by another worker during a scan. "start" reserves the slot, turns
// the scan objects into scripts, walks a snapshot of the coins database without the main lock and
// describes the matches once the walk is over.
RPCHelpMan scantxoutset() {
    const std::string descriptor_forms =
        "    addr(<address>)                      Outputs whose scriptPubKey corresponds to the "
        "specified address (does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose scriptPubKey equals the "
        "specified hex scripts\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs "
        "for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold "
        "and pubkeys\n";
    return RPCHelpMan{
        "scantxoutset",
        "\nEXPERIMENTAL warning: this call may be removed or changed in future releases.\n\n"
        "Scans the unspent transaction output set for entries that match certain output "
        "descriptors.\n"
        "Examples of output descriptors are:\n" +
            descriptor_forms +
            "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal "
            "notation, or to an xpub/xprv optionally\n"
            "followed by one or more path elements separated by \"/\", and optionally ending "
            "in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify all\n"
            "unhardened or hardened child keys.\n"
            "In the latter case, a range needs to be specified by below if different from "
            "1000.\n"
            "For more information on output descriptors, see the documentation in the "
            "doc/descriptors.md file.\n",
        {
            {"action", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The action to execute\n"
             "                                      \"start\" for starting a scan\n"
             "                                      \"abort\" for aborting the current scan "
             "(returns true when abort was successful)\n"
             "                                      \"status\" for progress report (in %) of "
             "the current scan"},
            {"scanobjects",
             RPCArg::Type::ARR,
             RPCArg::Presence::OPTIONAL_IMPLIED,
             "Array of scan objects. Required for \"start\" action\n"
             "                                  Every scan object is either a string "
             "descriptor or an object:",
             {
                 {"descriptor", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "An output descriptor"},
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OPTIONAL_IMPLIED,
                  "An object with output descriptor and metadata",
                  {
                      {"desc", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
                       "An output descriptor"},
                      {"range", RPCArg::Type::INDEX_RANGE, "1000",
                       "The range of HD chain indexes to explore (either end or [begin,end])"},
                  }},
             },
             "[scanobjects,...]"},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::BOOLEAN, "success", "Whether the scan was completed"},
                      {RPCResult::Type::NUMBER, "txouts",
                       "The number of unspent transaction outputs scanned"},
                      {RPCResult::Type::NUMBER, "height", "The current block height (index)"},
                      {RPCResult::Type::HEX_TEXT, "bestblock",
                       "The hash of the block at the tip of the chain"},
                      {RPCResult::Type::ARRAY,
                       "unspents",
                       "",
                       {
                           {RPCResult::Type::OBJECT,
                            "",
                            "",
                            {
                                {RPCResult::Type::HEX_TEXT, "txid", "The transaction id"},
                                {RPCResult::Type::NUMBER, "vout", "The vout value"},
                                {RPCResult::Type::HEX_TEXT, "scriptPubKey", "The script key"},
                                {RPCResult::Type::TEXT, "desc",
                                 "A specialized descriptor for the matched scriptPubKey"},
                                {RPCResult::Type::AMOUNT_TEXT, "amount",
                                 "The total amount in " + UNIT_TICKER + " of the unspent output"},
                                {RPCResult::Type::NUMBER, "height",
                                 "Height of the unspent transaction output"},
                            }},
                       }},
                      {RPCResult::Type::AMOUNT_TEXT, "total_amount",
                       "The total amount of all found unspent outputs in " + UNIT_TICKER},
                  }},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CheckRpcParamTypes(request.params, {UniValue::VSTR, UniValue::VARR});
            const std::string& action = request.params[0].get_str();
            if (action == "status") {
                // Null tells the caller that no scan runs, as opposed to a running scan that is
                // still at 0 percent.
                if (g_scan_running.load() == 0) return UniValue::VNULL;
                UniValue progress(UniValue::VOBJ);
                progress.pushKV("progress", g_scan_progress.load());
                return progress;
            }
            if (action == "abort") {
                // Read once into a local, so the number tested against 0 is the same one the abort
                // is stored for, even if the scan ends in between.
                const uint64_t running = g_scan_running.load();
                if (running == 0) return false;
                // Only leaves a request. The scan looks at it every SCAN_CHECK_INTERVAL coins, so
                // the true answered here means that the abort was noted, not that the walk has
                // ended by then.
                g_scan_abort.store(running);
                return true;
            }
            if (action != "start") {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid command");
            }

            // Reserved before the scan objects are looked at, so a start during another scan is
            // refused before any descriptor is expanded, which can be costly for wide ranges. The
            // slot is held until the answer is built.
            ScanReservation reservation;
            if (!reservation.Held()) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Scan already in progress, use action \"abort\" or \"status\"");
            }
            if (request.params.size() < 2) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                         "scanobjects argument is required for the start action");
            }
            // Looked up once per coin by its script's bytes, in a hash set so
            // the walk costs the same for one target as for thousands. A
            // stealth address is no canonical script: it matches nothing.
            std::unordered_set<std::string_view> targets;
            // Each target with the provider of the first scan object that
            // gave it; descriptors are inferred only for the matches.
            std::vector<FlatSigningProvider> providers;
            // Maps each target to an index into the providers and not to a pointer, because the
            // vector may move its elements when it grows.
            std::map<ScriptOrStealth, size_t> origins;
            for (const UniValue& scan_object : request.params[1].getValues()) {
                // The new provider is filled by the evaluation of this scan object. The reference
                // from back() is used only within this round, before the next growth of the vector
                // could invalidate it.
                providers.emplace_back();
                for (const ScriptOrStealth& target :
                     EvaluateScanObject(scan_object, providers.back())) {
                    // emplace leaves an existing entry alone, so a script given by several scan
                    // objects stays with the first. With objects 0 and 1 both yielding script S, S
                    // keeps index 0.
                    origins.emplace(target, providers.size() - 1);
                }
            }
            for (const auto& [target, origin] : origins) {
                if (target.IsStealthAddress()) continue;
                const CScript& script = target.AsScript();
                // The views own no bytes; they point into the scripts held as keys of origins. Map
                // nodes stay where they are, so the views hold as long as nothing is removed from
                // origins, which must therefore outlive the lookups of the walk.
                targets.emplace(reinterpret_cast<const char*>(script.data()), script.size());
            }
            g_scan_progress.store(0);

            ChainstateManager& chainman = RequireChainstateManager(request.context);
            std::unique_ptr<CCoinsViewCursor> cursor;
            const CBlockIndex* base;
            {
                // The flush, the cursor and the look-up of the base block share one hold of the
                // main lock. If it were released between flush and cursor, a block connected in
                // the gap could leave newer coins in the cache while the cursor sees the older
                // store.
                LOCK(cs_main);
                Chainstate& chainstate = chainman.GetActiveChainstate();
                FlushChainstateOrThrow(chainstate);
                cursor = chainstate.CoinsDB().NewCursor();
                InternalCheck(cursor != nullptr);
                // The block the walked store stands for, which a tip that
                // moved on since would misname.
                base = FindBlockIndexByHash(cursor->GetBestBlock());
                // The database names a block this node has linked, so a missing entry is an
                // internal error and not something the caller can bring about.
                InternalCheck(base != nullptr);
            }
            const std::function<void()> interruption =
                WalkInterruption(RequireNodeContext(request.context));

            // Ordered by outpoint, so the unspents of one transaction stand together in the
            // answer. The coins are kept and rendered after the walk, which keeps the work per
            // visited coin small.
            std::map<COutPoint, Coin> matches;
            uint64_t count = 0;
            bool complete = true;
            for (; cursor->IsValid(); cursor->Advance()) {
                COutPoint outpoint;
                Coin coin;
                // A record that cannot be read ends the walk but does not throw: the caller gets
                // "success" false together with the count and the matches up to that point. An
                // abort is answered in the same way.
                if (!cursor->CurrentOutPoint(outpoint) || !cursor->ReadCoin(coin)) {
                    complete = false;
                    break;
                }
                ++count;
                // The count is raised first, so the first check comes at coin 8192 and a smaller
                // set is walked without one. An interruption throws and no result is returned,
                // while an abort leaves the loop and returns what was found so far.
                if (count % SCAN_CHECK_INTERVAL == 0) {
                    interruption();
                    if (reservation.AbortRequested()) {
                        complete = false;
                        break;
                    }
                }
                if (count % SCAN_PROGRESS_INTERVAL == 0) {
                    // Progress is estimated from the place of the transaction id among all
                    // possible ids, as the number of coins is not known beforehand. This works as
                    // far as the cursor yields ids in byte order and they are spread evenly.
                    const unsigned char* id = outpoint.hash.data();
                    // The first two bytes form a number from 0 to 65535, scaled to percent and
                    // rounded by adding 0.5. Bytes 0x40 0x00 give 16384 * 100 / 65536 = 25; the
                    // highest value, 65535, gives 100.498 after the addition and is cut to 100, so
                    // the result stays within 0 to 100.
                    g_scan_progress.store(
                        static_cast<int>((id[0] * 256 + id[1]) * 100 / 65536.0 + 0.5));
                }
                const CScript& script = coin.out.scriptPubKey;
                // Compares the whole script byte for byte through a view, so no copy of the script
                // is made for the many coins that do not match.
                if (targets.count(std::string_view(reinterpret_cast<const char*>(script.data()),
                                                   script.size())) != 0) {
                    // The coin is moved, which leaves `script` referring to a moved-from value. It
                    // must not be read after this point.
                    matches.emplace(outpoint, std::move(coin));
                }
            }
            if (complete) g_scan_progress.store(100);

            UniValue result(UniValue::VOBJ);
            result.pushKV("success", complete);
            result.pushKV("txouts", count);
            result.pushKV("height", base->nHeight);
            result.pushKV("bestblock", base->GetBlockHash().ToHex());
            UniValue unspents(UniValue::VARR);
            // Descriptor text by script. Inferring a descriptor is the costly part, so for an
            // address with a thousand coins it is done once and reused for the other 999.
            std::map<ScriptOrStealth, std::string> texts;
            CAmount total = 0;
            for (const auto& [outpoint, coin] : matches) {
                const CScript& script = coin.out.scriptPubKey;
                UniValue unspent(UniValue::VOBJ);
                unspent.pushKV("txid", outpoint.hash.ToHex());
                unspent.pushKV("vout", static_cast<int32_t>(outpoint.n));
                unspent.pushKV("scriptPubKey", BytesToHex(script));
                const ScriptOrStealth target(script);
                auto text = texts.find(target);
                if (text == texts.end()) {
                    // Both at() calls rely on the match having come from the target set: each view
                    // in it was taken from a key of origins, so the script is found there, and the
                    // index stored with it lies within providers. The provider holds the key data
                    // from the scan object that yielded the script.
                    text = texts
                               .emplace(target, DescriptorFromOutputTarget(
                                                    target, providers.at(origins.at(target)))
                                                    ->ToText())
                               .first;
                }
                unspent.pushKV("desc", text->second);
                unspent.pushKV("amount", AmountToJsonNumber(coin.out.nValue));
                unspent.pushKV("height", static_cast<int32_t>(coin.nHeight));
                // Summed over the matches kept, so after an abort it covers the part of the set
                // that was walked and agrees with the unspents listed.
                total += coin.out.nValue;
                unspents.push_back(unspent);
            }
            result.pushKV("unspents", unspents);
            result.pushKV("total_amount", AmountToJsonNumber(total));
            return result;
        },
    };
}

namespace {

// --- dumptxoutset ---

// One dump at a time in the whole process.
std::atomic<bool> g_dump_running{false};

// Allows one dump at a time for the scope of the object. A plain flag is enough here, unlike the
// numbers of the scans, since a dump has no abort that could reach the wrong run.
class DumpReservation {
public:
    // exchange sets the flag and returns its former value in one step: false means that it was
    // free and is now held, true that another dump had it already. Setting it again in that second
    // case changes nothing.
    DumpReservation() : m_held(!g_dump_running.exchange(true)) {}
    // A refused reservation must leave the flag alone, or its end would let a third dump start
    // beside the running one and unlink the temporary file if both use the same path.
    ~DumpReservation() {
        if (m_held) g_dump_running.store(false);
    }
    DumpReservation(const DumpReservation&) = delete;
    DumpReservation& operator=(const DumpReservation&) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held;
};

// Coins written between two calls of the interruption function, which bounds how long a shutdown
// waits for a dump.
constexpr uint64_t DUMP_CHECK_INTERVAL = 5000;
// Where the header's coin count lies: after the 32-byte base block hash.
constexpr long SNAPSHOT_COUNT_OFFSET = 32;

// Builds the error object and leaves the throwing to the caller. It serves both the early test of
// the target and the rename at the end, so the caller sees the same text whether the entry was
// there from the start or appeared during the dump.
UniValue AlreadyExists(const fs::path& target) {
    return MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                              fs::PathToString(target) +
                                  " already exists. If you are sure this is what you want, move "
                                  "it out of the way first");
}

// Used for the C file calls made directly on the handle. It throws the stream's own failure type,
// so a failed seek or sync reaches the caller like a failed write through the stream operators.
[[noreturn]] void ThrowWriteFailed() { throw StreamFailure("CAutoFile::write: write failed"); }

// The error number is a parameter because errno may be changed by later library calls, such as a
// close on the way out or the work of building this message.
[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path, int error) {
    throw MakeRpcErrorObject(RPC_MISC_ERROR,
                             what + " " + fs::PathToString(path) + ": " + std::strerror(error));
}

// A fresh temporary file: a leftover of an interrupted dump is unlinked
// (a symbolic link there is removed, never followed) and the file made
// anew, exclusively, so no other file is ever written through this name.
std::FILE* CreateTemporaryFile(const fs::path& temporary) {
    // Having nothing to remove is the normal case, so ENOENT is accepted. Any other failure ends
    // here with the real cause, before the exclusive open below would fail with a less telling
    // one.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        ThrowFileError("Unable to remove", temporary, errno);
    }
    // O_EXCL makes the open fail if an entry came back after the unlink, and O_NOFOLLOW refuses a
    // symbolic link as the last part of the path. O_CLOEXEC keeps the descriptor out of programs
    // the node starts. The mode 0666 is reduced by the process's umask.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) ThrowFileError("Unable to create", temporary, errno);
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved before the close, which may overwrite errno. The descriptor has to be closed by
        // hand here because no FILE took it over.
        const int error = errno;
        ::close(fd);
        ThrowFileError("Unable to create", temporary, error);
    }
    return file;
}

// Moves the complete temporary file to the target, never over an entry
// that appeared there meanwhile.
void MoveIntoPlace(const fs::path& temporary, const fs::path& target) {
    // The refusal to replace is part of the rename itself. A separate test just before would leave
    // a gap in which another program could create the target and lose it to the rename.
    if (RenameNoReplace(temporary, target)) return;
    // Relies on errno still holding the value set by the failed rename, so no other call may be
    // put between the two lines.
    if (errno == EEXIST) throw AlreadyExists(target);
    ThrowFileError("Unable to rename", temporary, errno);
}

}  // namespace

// Writes to a temporary name and moves the file to the target only after its contents are complete
// and synced, so a file that appears under the target name holds the whole snapshot. The order is
// test of the target, reservation, temporary file, flush and cursor, header, coins, count, sync,
// rename.
RPCHelpMan dumptxoutset() {
    return RPCHelpMan{
        "dumptxoutset",
        "\nWrite the serialized UTXO set to disk.\n",
        {
            {"path", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "path to the output file. If relative, will be prefixed by datadir."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "coins_written",
                 "the number of coins written in the snapshot"},
                {RPCResult::Type::HEX_TEXT, "base_hash", "the hash of the base of the snapshot"},
                {RPCResult::Type::NUMBER, "base_height", "the height of the base of the snapshot"},
                {RPCResult::Type::TEXT, "path",
                 "the absolute path that the snapshot was written to"},
            }},
        RPCExampleText{CliHelpExample("dumptxoutset", "utxo.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // A relative argument is placed under the data directory. With an absolute one the
            // path operator drops the left side, so the argument is used as given.
            const fs::path target = fs::absolute(GetDataDirectory(true) /
                                                 fs::PathFromString(request.params[0].get_str()));
            const fs::path temporary = fs::PathFromString(fs::PathToString(target) + ".incomplete");
            std::error_code ignored;
            // symlink_status looks at the entry itself, so a symbolic link counts as existing even
            // if it points nowhere. This test only spares a long walk that could not be finished;
            // if the status cannot be read it passes, and the rename at the end decides.
            if (fs::exists(fs::symlink_status(target, ignored))) throw AlreadyExists(target);
            // Must come before the temporary file is created. That step unlinks a leftover of the
            // same name, which could be the file that another dump to the same path is still
            // writing.
            DumpReservation reservation;
            if (!reservation.Held()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "A UTXO set dump is already in progress");
            }
            // From here the stream object owns the handle and closes it when an exception leaves
            // the body. The file then stays under its temporary name until the next dump to the
            // same path removes it.
            CAutoFile file(CreateTemporaryFile(temporary), SERIALIZE_TYPE_DISK, CLIENT_VERSION);

            const NodeContext& node = RequireNodeContext(request.context);
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            std::unique_ptr<CCoinsViewCursor> cursor;
            const CBlockIndex* base;
            // Copied under the main lock, since validation may change the entry's transaction
            // count. The hash and height of the base are fixed when the block is linked and are
            // read later without the lock.
            uint32_t base_chain_tx;
            {
                LOCK(cs_main);
                Chainstate& chainstate = chainman.GetActiveChainstate();
                FlushChainstateOrThrow(chainstate);
                cursor = chainstate.CoinsDB().NewCursor();
                InternalCheck(cursor != nullptr);
                base = FindBlockIndexByHash(cursor->GetBestBlock());
                InternalCheck(base != nullptr);
                base_chain_tx = base->nChainTx;
            }
            const std::function<void()> interruption = WalkInterruption(node);

            // The count is patched in once the walk is over: it is the
            // records this file really holds.
            file << base->GetBlockHash() << uint64_t{0} << base_chain_tx;
            uint64_t written = 0;
            for (; cursor->IsValid(); cursor->Advance()) {
                // The number written serves as the loop counter too, as each round writes one
                // coin. The check runs before coin 0, so a shutdown already pending stops the dump
                // at once, and then before coins 5000, 10000 and so on.
                if (written % DUMP_CHECK_INTERVAL == 0) interruption();
                COutPoint outpoint;
                Coin coin;
                // Unlike the scan, which returns a partial result, a record that cannot be read
                // ends the dump with an error. The rename is not reached, so no shortened snapshot
                // shows up under the target name.
                if (!cursor->CurrentOutPoint(outpoint) || !cursor->ReadCoin(coin)) {
                    throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Unable to read UTXO set");
                }
                file << outpoint;
                AsCoinRecord(coin).WriteToStream(file);
                ++written;
            }
            // Gives up the database snapshot as soon as the walk is over, so it is not held during
            // the sync, which may take long for a large file.
            cursor.reset();

            std::FILE* handle = file.Get();
            // The header is 32 bytes of block hash, 8 of count and 4 of chain transaction count,
            // so the count fills bytes 32 to 39 and the coins begin at byte 44. A change to the
            // fields before the count must change the offset as well.
            if (std::fseek(handle, SNAPSHOT_COUNT_OFFSET, SEEK_SET) != 0) ThrowWriteFailed();
            // Must be written with the same 64-bit type as the zero placeholder. A narrower type
            // would leave old bytes in the field and a wider one would run into the transaction
            // count behind it.
            file << written;
            // Two steps in this order: fflush hands the C library's buffer to the system, and
            // fsync makes the system put it on the disk. Without the first, fsync would miss bytes
            // still in the buffer. Both come before the rename, so the final name is not given to
            // contents that a power loss could take away.
            if (std::fflush(handle) != 0 || ::fsync(::fileno(handle)) != 0) ThrowWriteFailed();
            file.Close();

            MoveIntoPlace(temporary, target);
            // The sync of the file covers its contents, while the new name is an entry of the
            // directory. The directory needs a sync of its own for the rename to last through a
            // power loss.
            if (!SyncDirectory(target.parent_path())) {
                ThrowFileError("Unable to sync", target.parent_path(), errno);
            }

            UniValue result(UniValue::VOBJ);
            result.pushKV("coins_written", written);
            result.pushKV("base_hash", base->GetBlockHash().ToHex());
            result.pushKV("base_height", base->nHeight);
            result.pushKV("path", fs::PathToString(target));
            return result;
        },
    };
}

// --- getblockstats ---

void AddTxOutSerializedSize(int64_t& counter, const CTxOut& output) {
    // The length prefix takes 1 byte below 253, 3 below 65536 and 5 from there on. A 25-byte
    // script gives 8 + 1 + 25 = 34 and a 300-byte one 8 + 3 + 300 = 311. The result is added to
    // the counter, so the caller sets the starting value.
    const size_t script = output.scriptPubKey.size();
    counter += 8 + (script < 253 ? 1 : script < 65536 ? 3 : 5) + static_cast<int64_t>(script);
}

bool StatsSetHas(const std::set<std::string>& set, const char* name) {
    return set.count(std::string(name)) != 0;
}

int64_t TruncatedMedian(std::vector<int64_t>& values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t size = values.size();
    // Division of the index rounds down, which hits the middle of an odd count: {5, 1, 4} is
    // sorted to {1, 4, 5} and index 3 / 2 = 1 gives 4. For an even count the two neighbours are
    // averaged without the fraction: {1, 2} gives 3 / 2 = 1.
    if (size % 2 == 1) return values[size / 2];
    return (values[size / 2 - 1] + values[size / 2]) / 2;
}

std::array<CAmount, 5> FeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>>& rates,
                                          int64_t total_weight) {
    std::array<CAmount, 5> result{0, 0, 0, 0, 0};
    if (rates.empty()) return result;
    // Pairs are ordered by rate first, so the running weight below grows from the cheapest
    // transactions to the dearest.
    std::sort(rates.begin(), rates.end());
    const double weight = static_cast<double>(total_weight);
    // Points on the weight scale, in rising order; the loop below depends on that order, since it
    // moves to the next one only after the one before is passed.
    const double thresholds[5] = {weight / 10, weight * 0.25, 0.5 * weight, 3 * weight * 0.25,
                                  weight * 9 / 10};
    size_t next = 0;
    int64_t running = 0;
    for (const auto& [rate, rate_weight] : rates) {
        running += rate_weight;
        // A loop and not a single test, because one heavy transaction can pass several thresholds.
        // With (1, 100), (2, 300), (5, 600) and a total of 1000 the thresholds are 100, 250, 500,
        // 750 and 900. The running weight 100 gives 1 for the first, 400 gives 2 for the second,
        // and 1000 gives 5 for the other three.
        while (next < 5 && thresholds[next] <= static_cast<double>(running)) {
            result[next++] = rate;
        }
    }
    while (next < 5) result[next++] = rates.back().first;
    return result;
}

namespace {

// The groups of work a selection needs (all of them without one), and the
// reads: the block for every statistic but those of the index entry, the
// undo record for the input group. A name that is no statistic reads both,
// so that a read that fails fails such a request first, as it always did.
struct StatsGroups {
    // What to add up per transaction: the coins spent, the outputs created, the sizes, the
    // weights, and the share of transactions with witness data.
    bool inputs, outputs, sizes, weights, witness;
    // Whether the value of each transaction is also kept in a vector. Only the medians and
    // percentiles need that; sums, minima and maxima are carried along without it.
    bool keep_fees, keep_sizes, keep_rates;
    // Which of the two reads from disk the selection calls for.
    bool block, undo;
};

// Turns the selected names into flags. For {"height"} neither read is needed; {"txs"} needs the
// block but not the undo record; {"avgfeerate"} turns on inputs, outputs and weights and so needs
// both. A statistic added to the result must be entered here too, in each group it draws on, or it
// is taken for unknown and its sums may stay 0.
StatsGroups SelectedGroups(const std::set<std::string>& selection) {
    // Names of the selection no rule below mentions.
    std::set<std::string> unknown = selection;
    // Besides answering, this strikes the names it finds from `unknown`. It therefore goes through
    // the whole list and does not stop at the first hit. Without a selection it answers true at
    // once, and `unknown` is empty then anyway.
    const auto wants_any = [&](std::initializer_list<const char*> names) {
        if (selection.empty()) return true;
        bool wanted = false;
        for (const char* name : names) {
            if (StatsSetHas(selection, name)) {
                wanted = true;
                unknown.erase(name);
            }
        }
        return wanted;
    };
    StatsGroups groups{};
    groups.inputs =
        wants_any({"medianfee", "feerate_percentiles", "utxo_size_inc", "totalfee", "avgfee",
                   "avgfeerate", "minfee", "maxfee", "minfeerate", "maxfeerate"});
    // A fee is inputs minus outputs, so the input group needs the output sums as well. When inputs
    // are wanted the call on the right is skipped and "total_out" may stay in `unknown`; this has
    // no effect, as both reads are then needed already.
    groups.outputs = groups.inputs || wants_any({"total_out"});
    groups.sizes = wants_any(
        {"mediantxsize", "total_size", "avgtxsize", "mintxsize", "maxtxsize", "swtotal_size"});
    // The fee rate statistics stand here as well as in the input group, since a rate needs a fee
    // and a weight.
    groups.weights = wants_any({"total_weight", "avgfeerate", "swtotal_weight",
                                "feerate_percentiles", "minfeerate", "maxfeerate"});
    // The two witness totals are also listed under sizes and weights: the witness group only adds
    // up values which those groups have worked out.
    groups.witness = wants_any({"swtxs", "swtotal_size", "swtotal_weight"});
    groups.keep_fees = wants_any({"medianfee"});
    groups.keep_sizes = wants_any({"mediantxsize"});
    groups.keep_rates = wants_any({"feerate_percentiles"});
    // The index entry alone gives these; the block's transactions these.
    const bool entry_only = !wants_any({"ins", "outs", "txs", "utxo_increase"}) &&
                            !groups.outputs && !groups.sizes && !groups.weights && !groups.witness;
    // Called for its side effect alone: these names come from the index entry and ask for no read,
    // but they have to be struck from `unknown` so that they do not count as no statistic.
    wants_any({"blockhash", "height", "mediantime", "subsidy", "time"});
    // Any name left in `unknown` at this point matched no rule, so it forces both reads here and
    // on the next line. The request itself is refused later, when the name is not found among the
    // results.
    groups.block = !entry_only || !unknown.empty();
    groups.undo = groups.inputs || !unknown.empty();
    return groups;
}

// The statistics of a block from its transactions and its undo record; the
// groups say which of them are worked out.
UniValue BlockStatsJson(const CBlock& block, const BlockUndoRecord& undo, const CBlockIndex& entry,
                        const StatsGroups& groups) {
    // The result has every key whatever the groups are. Statistics of a group that is off come out
    // as zeros or partial sums, so the caller must pick only the keys the groups were made for.
    // With no block read, the transaction list is empty and the loop below does not run.
    const bool do_inputs = groups.inputs;
    const bool do_outputs = groups.outputs;
    const bool do_sizes = groups.sizes;
    const bool do_weights = groups.weights;
    const bool do_witness = groups.witness;
    const bool keep_fees = groups.keep_fees;
    const bool keep_sizes = groups.keep_sizes;
    const bool keep_rates = groups.keep_rates;

    int64_t ins = 0, outs = 0, total_out = 0, totalfee = 0;
    // The minima start at the highest possible amount so that the first transaction lowers them;
    // the same value afterwards means that none did.
    int64_t minfee = MAX_MONEY, maxfee = 0, minfeerate = MAX_MONEY, maxfeerate = 0;
    int64_t total_size = 0, mintxsize = MINTXSIZE_START, maxtxsize = 0;
    int64_t total_weight = 0, swtxs = 0, swtotal_size = 0, swtotal_weight = 0;
    // Net change: raised by each output created and lowered by each coin spent, so it can end
    // below 0.
    int64_t utxo_size_inc = 0;
    std::vector<int64_t> fees;
    std::vector<int64_t> sizes;
    std::vector<std::pair<CAmount, int64_t>> rates;

    // Both come from files: the block's bytes may have changed since it was
    // connected (the read checks its header only), and an undo record that
    // passes its checksum may be another block's on the same parent. What
    // breaks the sums is refused, not added up (or taken for a bug here).
    const auto damaged = [](const char* what) { return MakeRpcErrorObject(RPC_MISC_ERROR, what); };
    // The coinbase spends no coins and has no undo record, so a block of 3 transactions goes with
    // 2 records. The test is made only with the input group on, as the undo record may not have
    // been read otherwise.
    if (do_inputs && undo.m_tx_undos.size() + 1 != block.vtx.size()) {
        throw damaged("Undo data on disk does not match the block");
    }
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        // Counted before the coinbase is skipped, so its outputs are part of "outs" and, through
        // the loop below, of the size change, whereas "total_out" and the fees leave it out.
        outs += static_cast<int64_t>(tx.vout.size());
        CAmount tx_out = 0;
        if (do_outputs) {
            for (const CTxOut& output : tx.vout) {
                // The single amount is tested first, so the sum is formed from two values that are
                // both within the money range and cannot overflow. The same pattern guards the
                // input sums further down.
                if (!MoneyRange(output.nValue) || !MoneyRange(tx_out + output.nValue)) {
                    throw damaged("Block data on disk is damaged");
                }
                tx_out += output.nValue;
                AddTxOutSerializedSize(utxo_size_inc, output);
                utxo_size_inc += PER_UTXO_OVERHEAD;
            }
        }
        if (tx.IsCoinBase()) continue;
        if (!MoneyRange(total_out + tx_out)) throw damaged("Block data on disk is damaged");
        total_out += tx_out;
        ins += static_cast<int64_t>(tx.vin.size());
        int64_t size = 0;
        if (do_sizes) {
            size = static_cast<uint32_t>(tx.TotalSerializedSize());
            if (keep_sizes) sizes.push_back(size);
            maxtxsize = std::max(maxtxsize, size);
            mintxsize = std::min(mintxsize, size);
            total_size += size;
        }
        int64_t weight = 0;
        if (do_weights) {
            weight = TxWeight(tx);
            total_weight += weight;
        }
        // The size and weight are 0 here when their groups are off. For a selection of "swtxs"
        // alone that is enough, as only the count is returned.
        if (do_witness && tx.HasWitness()) {
            ++swtxs;
            swtotal_size += size;
            swtotal_weight += weight;
        }
        if (do_inputs) {
            const TxUndoRecord& tx_undo = undo.m_tx_undos[i - 1];
            // A transaction's record holds one spent coin for each of its inputs; another number
            // means that the record belongs to something else.
            if (tx_undo.m_spent_coins.size() != tx.vin.size()) {
                throw damaged("Undo data on disk does not match the block");
            }
            CAmount tx_in = 0;
            for (const Coin& spent : tx_undo.m_spent_coins) {
                if (!MoneyRange(spent.out.nValue) || !MoneyRange(tx_in + spent.out.nValue)) {
                    throw damaged("Undo data on disk does not match the block");
                }
                tx_in += spent.out.nValue;
                int64_t spent_size = 0;
                AddTxOutSerializedSize(spent_size, spent.out);
                // Takes away what the coin added when it was created: a spent output with a
                // 25-byte script lowers the total by 34 + 41 = 75.
                utxo_size_inc -= spent_size + PER_UTXO_OVERHEAD;
            }
            // Both sums lie within the money range, so the difference cannot overflow. It is
            // negative when the outputs exceed the inputs, which the range test on the next line
            // refuses.
            const CAmount txfee = tx_in - tx_out;
            if (!MoneyRange(txfee) || !MoneyRange(totalfee + txfee)) {
                throw damaged("Undo data on disk does not match the block");
            }
            const CAmount fee = txfee;
            if (keep_fees) fees.push_back(fee);
            maxfee = std::max(maxfee, fee);
            minfee = std::min(minfee, fee);
            totalfee += fee;
            // Four weight units make one virtual byte, so a fee of 1000 at weight 800 is 1000 * 4
            // / 800 = 5 per virtual byte, rounded down. The weight is 0 when the weight group is
            // off, as for "medianfee" alone; the test then avoids a division by zero.
            const CAmount rate = weight != 0 ? fee * 4 / weight : 0;
            if (keep_rates) rates.emplace_back(rate, weight);
            maxfeerate = std::max(maxfeerate, rate);
            minfeerate = std::min(minfeerate, rate);
        }
    }

    const int64_t txs = static_cast<int64_t>(block.vtx.size());
    const std::array<CAmount, 5> percentiles = FeeRatePercentiles(rates, total_weight);
    UniValue percentile_list(UniValue::VARR);
    for (const CAmount rate : percentiles) percentile_list.push_back(rate);

    UniValue stats(UniValue::VOBJ);
    // The coinbase pays no fee and is taken off the count: fees of 10, 20 and 31 in a block of 4
    // transactions give 61 / 3 = 20. With the coinbase alone, or no block read, the answer is 0
    // and nothing is divided.
    stats.pushKV("avgfee", txs > 1 ? totalfee / (txs - 1) : 0);
    // The rate of the block as a whole, total fee over total weight, and not the mean of the
    // single rates, so heavy transactions count for more.
    stats.pushKV("avgfeerate", total_weight != 0 ? totalfee * 4 / total_weight : 0);
    stats.pushKV("avgtxsize", txs > 1 ? total_size / (txs - 1) : 0);
    stats.pushKV("blockhash", entry.GetBlockHash().ToHex());
    stats.pushKV("feerate_percentiles", percentile_list);
    stats.pushKV("height", entry.nHeight);
    stats.pushKV("ins", ins);
    stats.pushKV("maxfee", maxfee);
    stats.pushKV("maxfeerate", maxfeerate);
    stats.pushKV("maxtxsize", maxtxsize);
    stats.pushKV("medianfee", TruncatedMedian(fees));
    stats.pushKV("mediantime", entry.MedianPastTime());
    stats.pushKV("mediantxsize", TruncatedMedian(sizes));
    // The starting value left in place means that no transaction was counted, as in a block with
    // only a coinbase. It is shown as 0 and not as an enormous fee.
    stats.pushKV("minfee", minfee == MAX_MONEY ? 0 : minfee);
    stats.pushKV("minfeerate", minfeerate == MAX_MONEY ? 0 : minfeerate);
    stats.pushKV("mintxsize", mintxsize == MINTXSIZE_START ? 0 : mintxsize);
    stats.pushKV("outs", outs);
    stats.pushKV("subsidy",
                 BlockSubsidyAtHeight(entry.nHeight, ActiveChainParams().GetConsensus()));
    stats.pushKV("swtotal_size", swtotal_size);
    stats.pushKV("swtotal_weight", swtotal_weight);
    stats.pushKV("swtxs", swtxs);
    stats.pushKV("time", entry.GetBlockTime());
    stats.pushKV("total_out", total_out);
    stats.pushKV("total_size", total_size);
    stats.pushKV("total_weight", total_weight);
    stats.pushKV("totalfee", totalfee);
    stats.pushKV("txs", txs);
    // Outputs include those of the coinbase and inputs do not count its empty one: a block with 5
    // outputs in all and 3 inputs gives 2.
    stats.pushKV("utxo_increase", outs - ins);
    stats.pushKV("utxo_size_inc", utxo_size_inc);
    return stats;
}

}  // namespace

// Finds the block by height or hash on the active chain, works out what the selection needs, makes
// those reads and has BlockStatsJson compute everything in one pass. The selected keys are then
// copied out of the full result.
RPCHelpMan getblockstats() {
    const std::string stats_example = "'[\"minfeerate\",\"avgfeerate\"]'";
    // The quotes differ by example: the command line form needs single quotes for the shell around
    // the JSON double quotes, while the JSON-RPC form below has the JSON quotes only.
    const std::string quoted_hash = std::string("'\"") + EXAMPLE_BLOCK_HASH + "\"'";
    const std::string json_hash = std::string("\"") + EXAMPLE_BLOCK_HASH + "\"";
    const std::string json_stats = "[\"minfeerate\",\"avgfeerate\"]";
    return RPCHelpMan{
        "getblockstats",
        "\nCompute per block statistics for a given window. All amounts are in drimlets.\nIt "
        "won't work for some heights with pruning.\n",
        {
            {"hash_or_height",
             RPCArg::Type::NUMBER,
             RPCArg::Presence::REQUIRED,
             "The block hash or height of the target block",
             "",
             {"", "string or numeric"}},
            {"stats",
             RPCArg::Type::ARR,
             "all values",
             "Values to plot (see result below)",
             {
                 {"height", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "Selected statistic"},
                 {"time", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "Selected statistic"},
             },
             "stats"},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "avgfee", "Average fee in the block"},
                {RPCResult::Type::NUMBER, "avgfeerate",
                 "Average feerate (in drimlets per virtual byte)"},
                {RPCResult::Type::NUMBER, "avgtxsize", "Average transaction size"},
                {RPCResult::Type::HEX_TEXT, "blockhash",
                 "The block hash (to check for potential reorgs)"},
                {RPCResult::Type::ARRAY_FIXED,
                 "feerate_percentiles",
                 "Feerates at the 10th, 25th, 50th, 75th, and 90th percentile weight unit (in "
                 "drimlets per virtual byte)",
                 {
                     {RPCResult::Type::NUMBER, "10th_percentile_feerate",
                      "The 10th percentile feerate"},
                     {RPCResult::Type::NUMBER, "25th_percentile_feerate",
                      "The 25th percentile feerate"},
                     {RPCResult::Type::NUMBER, "50th_percentile_feerate",
                      "The 50th percentile feerate"},
                     {RPCResult::Type::NUMBER, "75th_percentile_feerate",
                      "The 75th percentile feerate"},
                     {RPCResult::Type::NUMBER, "90th_percentile_feerate",
                      "The 90th percentile feerate"},
                 }},
                {RPCResult::Type::NUMBER, "height", "The height of the block"},
                {RPCResult::Type::NUMBER, "ins", "The number of inputs (excluding coinbase)"},
                {RPCResult::Type::NUMBER, "maxfee", "Maximum fee in the block"},
                {RPCResult::Type::NUMBER, "maxfeerate",
                 "Maximum feerate (in drimlets per virtual byte)"},
                {RPCResult::Type::NUMBER, "maxtxsize", "Maximum transaction size"},
                {RPCResult::Type::NUMBER, "medianfee", "Truncated median fee in the block"},
                {RPCResult::Type::NUMBER, "mediantime", "The block median time past"},
                {RPCResult::Type::NUMBER, "mediantxsize", "Truncated median transaction size"},
                {RPCResult::Type::NUMBER, "minfee", "Minimum fee in the block"},
                {RPCResult::Type::NUMBER, "minfeerate",
                 "Minimum feerate (in drimlets per virtual byte)"},
                {RPCResult::Type::NUMBER, "mintxsize", "Minimum transaction size"},
                {RPCResult::Type::NUMBER, "outs", "The number of outputs"},
                {RPCResult::Type::NUMBER, "subsidy", "The block subsidy"},
                {RPCResult::Type::NUMBER, "swtotal_size", "Total size of all segwit transactions"},
                {RPCResult::Type::NUMBER, "swtotal_weight",
                 "Total weight of all segwit transactions"},
                {RPCResult::Type::NUMBER, "swtxs", "The number of segwit transactions"},
                {RPCResult::Type::NUMBER, "time", "The block time"},
                {RPCResult::Type::NUMBER, "total_out",
                 "Total amount in all outputs (excluding coinbase and thus reward [ie subsidy + "
                 "totalfee])"},
                {RPCResult::Type::NUMBER, "total_size",
                 "Total size of all non-coinbase transactions"},
                {RPCResult::Type::NUMBER, "total_weight",
                 "Total weight of all non-coinbase transactions"},
                {RPCResult::Type::NUMBER, "totalfee", "The fee total"},
                {RPCResult::Type::NUMBER, "txs", "The number of transactions (including coinbase)"},
                {RPCResult::Type::NUMBER, "utxo_increase",
                 "The increase/decrease in the number of unspent outputs"},
                {RPCResult::Type::NUMBER, "utxo_size_inc",
                 "The increase/decrease in size for the utxo index (not discounting op_return "
                 "and similar)"},
            }},
        RPCExampleText{CliHelpExample("getblockstats", quoted_hash + " " + stats_example) +
                       CliHelpExample("getblockstats", "1000 " + stats_example) +
                       JsonRpcHelpExample("getblockstats", json_hash + ", " + json_stats) +
                       JsonRpcHelpExample("getblockstats", "1000, " + json_stats)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            const CChain& chain = chainman.ActiveChain();
            const CBlockIndex* entry;
            const UniValue& target = request.params[0];
            // The JSON type decides, not the look of the value: the number 1000 is a height, while
            // the text "1000" is handled as a hash.
            if (target.isNum()) {
                const int height = target.get_int();
                if (height < 0) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        StringFormat("Target block height %d is negative", height));
                }
                // Together with the test for negative heights this keeps the height within the
                // chain, so the look-up below yields an entry. The chain cannot shrink in between,
                // as the main lock is held.
                if (height > chain.Height()) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        StringFormat("Target block height %d after current tip %d", height,
                                     chain.Height()));
                }
                entry = chain.AtHeight(height);
            } else {
                const uint256 hash = ParseHashParam(target, "hash_or_height");
                entry = FindBlockIndexByHash(hash);
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
                }
                // A known block on a side branch is refused with -8, in contrast to the -5 for a
                // hash that is not known at all.
                if (!chain.Contains(entry)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             StringFormat("Block is not in chain %s",
                                                          ActiveChainParams().NetworkName()));
                }
            }

            // A set drops names given twice and orders the rest, so the answer lists the
            // statistics alphabetically and not in the order of the request.
            std::set<std::string> selection;
            if (request.params.size() > 1 && !request.params[1].isNull()) {
                for (const UniValue& name : request.params[1].get_array().getValues()) {
                    selection.insert(name.get_str());
                }
            }
            // The block and its undo record are read only when the selection
            // needs them. Where the index alone tells that a read would
            // fail (pruned data, no block data, no undo record: genesis), it
            // is made anyway, so such a block fails the same way whatever is
            // asked; only damage inside the files goes unseen by a selection
            // that reads neither.
            const StatsGroups groups = SelectedGroups(selection);
            CBlock block;
            if (groups.block || !(entry->nStatus & BLOCK_HAVE_DATA)) {
                block = ReadBlockForRpc(entry);
            }
            BlockUndoRecord undo;
            if (fHavePruned && (entry->nStatus & BLOCK_HAVE_DATA) == 0 && entry->nTx > 0) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Undo data not available (pruned data)");
            }
            // The read is attempted when the selection needs it, or when no record is stored, in
            // which case it is expected to fail and give the error. For the rest the undo record
            // stays empty, which BlockStatsJson accepts because the input group is off then.
            if ((groups.undo || !UndoRecordStored(*entry)) && !UndoReadFromDisk(undo, entry)) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Can't read undo data from disk");
            }
            const UniValue stats = BlockStatsJson(block, undo, *entry, groups);
            // An empty array ends up here as well as a missing or null argument, so it asks for
            // all statistics and not for none.
            if (selection.empty()) return stats;
            UniValue selected(UniValue::VOBJ);
            for (const std::string& name : selection) {
                const UniValue& value = find_value(stats, name);
                // The full result holds a value for each known name, so null can only mean that
                // the name is no statistic. One such name fails the whole request, also when the
                // others are valid.
                if (value.isNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             StringFormat("Invalid selected statistic %s", name));
                }
                selected.pushKV(name, value);
            }
            return selected;
        },
    };
}
