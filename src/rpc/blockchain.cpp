/*
 * Answers the JSON-RPC commands about blocks, the chain, the memory pool and chain upkeep, and
 * builds the JSON they return. RegisterBlockchainRpcTable puts the commands into the dispatch
 * table; a command then parses its arguments, fetches the node's objects from the request context
 * through the Require helpers, takes cs_main or the pool's lock, and hands what it found to a JSON
 * builder. getblock and getblockheader copy what they need under cs_main and format after
 * releasing it, so BlockEntryStateOf has to run before BlockJson or BlockHeaderJson. The waitfor
 * commands sleep on a separate record of the tip with its own mutex, which
 * RecordLatestBlockForWaiters feeds and ReleaseBlockWaiters opens until RearmBlockWaiters closes
 * it again. Failures leave as thrown RPC error objects.
 */
#include <arith_uint256.h>
#include <block_verify.h>
#include <chain.h>
#include <chainparams.h>
#include <core_io.h>
#include <logging.h>
#include <mempool_persist.h>
#include <mw/models/block/Block.h>
#include <mw/models/block/Header.h>
#include <mw/models/tx/Transaction.h>
#include <net.h>
#include <node/node_context.h>
#include <node_warnings.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The waiters' view of the tip; zero until the first recording.
struct LatestBlockRecord {
    // Written together with `height` under g_latest_block_mutex, so a reader holding that mutex
    // never pairs the hash of one block with the height of another.
    uint256 hash;
    // Before the first recording this is 0, so waitforblockheight with height 0 is satisfied at
    // once and answers the zero hash.
    int height{0};
};

// Comes after cs_main in the lock order: a thread that holds cs_main may take this mutex, but one
// that holds this mutex must not go on to take cs_main, or two threads could block each other.
Mutex g_latest_block_mutex ACQUIRED_AFTER(cs_main);
// Shared by waiters with different conditions (new block, one hash, one height), so it has to be
// signalled with notify_all; waking a single thread could pick one whose condition does not hold
// and leave the right one asleep.
std::condition_variable g_latest_block_cv;
// Kept apart from the active chain so that waiters can sleep and test their conditions without
// cs_main. It changes only in RecordLatestBlockForWaiters, and may therefore differ for a moment
// from the chain's own tip.
LatestBlockRecord g_latest_block GUARDED_BY(g_latest_block_mutex);
// Set once RPC stops: waiters answer at once from then on, until RPC starts
// again. Not "RPC is not running": a node without "-server" runs its
// commands in process, and its waiters must wait for the tip as the
// server's do.
bool g_block_waiters_released GUARDED_BY(g_latest_block_mutex){false};

// Seventeen significant digits: the value library's own sixteen would not
// give the same double back.
UniValue DifficultyToJson(double difficulty) {
    // The text goes in as a JSON number, not as a string. For example 1.0 becomes 1 and 0.1
    // becomes 0.10000000000000001, which a reader parses back to the identical double.
    UniValue number;
    number.setNumStr(StringFormat("%.17g", difficulty));
    return number;
}

// Takes the record by reference, so the caller must hold g_latest_block_mutex or pass a private
// copy. The two keys are those promised by WaiterResult.
UniValue RecordToJson(const LatestBlockRecord& record) {
    UniValue result(UniValue::VOBJ);
    result.pushKV("hash", record.hash.ToHex());
    result.pushKV("height", record.height);
    return result;
}

// The time-out argument: milliseconds, 0 (the default) for none.
int TimeoutArgument(const JSONRPCRequest& request, size_t index) {
    // The size test comes first because the optional time-out may be left out: waitforblock with
    // one parameter asks for index 1 of an array of size 1 and gets 0. An explicit null reads the
    // same way, which lets a caller skip the argument by position.
    return request.params.size() > index && !request.params[index].isNull()
               ? request.params[index].get_int()
               : 0;
}

// Waits until `done` holds for the record or the waiters are released, at most `timeout`
// milliseconds when that is not 0; answers the record at the end.
template <typename Condition>
UniValue WaitForRecord(int timeout_ms, Condition done) REQUIRES(!g_latest_block_mutex) {
    // The wait below releases this lock while asleep and takes it back before testing the
    // condition, so RecordLatestBlockForWaiters can get in. The caller must not hold the mutex
    // already.
    WAIT_LOCK(g_latest_block_mutex, lock);
    // The release flag is part of the predicate, not a separate wake-up: a waiter that arrives
    // after ReleaseBlockWaiters sees it in its first test and does not sleep at all. `done` sees
    // the record under the mutex, so it must be short and must not take cs_main.
    const auto finished = [&]() REQUIRES(g_latest_block_mutex) {
        return done(g_latest_block) || g_block_waiters_released;
    };
    // Only 0 means no limit. A negative time-out gives a deadline that has already passed, so the
    // condition is tested and the current record answered without a real wait.
    if (timeout_ms != 0) {
        // A fixed deadline on the steady clock: wake-ups for blocks that do not satisfy `finished`
        // do not restart the time-out, and a change of the system clock does not stretch or cut
        // it. The result is dropped because time-out, success and release are all answered alike;
        // a client tells them apart by looking at the returned hash and height.
        g_latest_block_cv.wait_until(
            lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
            finished);
    } else {
        // Without a deadline the wait ends only through the condition or through
        // ReleaseBlockWaiters, so a shutdown that skipped the release would leave this thread
        // asleep.
        g_latest_block_cv.wait(lock, finished);
    }
    // The lock is held again here, so hash and height belong to the same recording, perhaps a
    // later one than the block that woke the thread.
    return RecordToJson(g_latest_block);
}

// The default shown here is text for the help; the value really used for a missing argument comes
// from TimeoutArgument, so the two must be changed together.
RPCArg TimeoutArg() {
    return {"timeout", RPCArg::Type::NUMBER, "0",
            "Time in milliseconds to wait for a response. 0 indicates no timeout."};
}

// Describes the object made by RecordToJson; a key added there needs its line here.
RPCResult WaiterResult() {
    return RPCResult{RPCResult::Type::OBJECT,
                     "",
                     "",
                     {
                         {RPCResult::Type::TEXT, "hash", "The blockhash"},
                         {RPCResult::Type::NUMBER, "height", "Block height"},
                     }};
}

const char* const NEW_BLOCK_WAIT_TEXT =
    "\nWaits for a specific new block and returns useful info about it.\n\nReturns the current "
    "block on timeout or exit.\n";

// Reads the tip from the active chain under cs_main and not from the waiters' record, so the
// answer is the chain's state at the time of the call.
RPCHelpMan getbestblockhash() {
    return RPCHelpMan{
        "getbestblockhash",
        "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Type::HEX_TEXT, "", "the block hash, hex-encoded"},
        RPCExampleText{NoArgumentExamples("getbestblockhash")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            const CBlockIndex* tip = chainman.ActiveChain().Tip();
            // The next line reads through the pointer, so an empty chain has to be stopped here.
            InternalCheck(tip != nullptr);
            return tip->GetBlockHash().ToHex();
        },
    };
}

// The answer is the tip's height, not a number of blocks: a chain holding the blocks 0 to 100 has
// 101 of them and answers 100.
RPCHelpMan getblockcount() {
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has "
        "height 0.\n",
        {},
        RPCResult{RPCResult::Type::NUMBER, "", "The current block count"},
        RPCExampleText{NoArgumentExamples("getblockcount")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            return chainman.ActiveChain().Height();
        },
    };
}

// Maps a height to a hash on the active chain only; blocks on side branches have heights too but
// cannot be reached through this command.
RPCHelpMan getblockhash() {
    return RPCHelpMan{
        "getblockhash",
        "\nReturns hash of block in best-block-chain at height provided.\n",
        {
            {"height", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, "The height index"},
        },
        RPCResult{RPCResult::Type::HEX_TEXT, "", "The block hash"},
        RPCExampleText{CliHelpExample("getblockhash", "1000") +
                       JsonRpcHelpExample("getblockhash", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            // The range test and the look-up use the same chain under one lock. If the lock were
            // released between them, a reorganisation to a shorter chain could leave `height`
            // above the new tip.
            const CChain& chain = chainman.ActiveChain();
            const int height = request.params[0].get_int();
            // Both ends are allowed: with the tip at 100, the heights 0 and 100 pass while -1 and
            // 101 are refused. AtHeight's result is read without a null test below, which relies
            // on this check.
            if (height < 0 || height > chain.Height()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block height out of range");
            }
            return chain.AtHeight(height)->GetBlockHash().ToHex();
        },
    };
}

RPCHelpMan getdifficulty() {
    return RPCHelpMan{
        "getdifficulty",
        "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Type::NUMBER, "",
                  "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        RPCExampleText{NoArgumentExamples("getdifficulty")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            // The tip goes in without a test of its own because GetDifficulty checks its pointer
            // first.
            return DifficultyToJson(GetDifficulty(chainman.ActiveChain().Tip()));
        },
    };
}

// Answers on the first change of the recorded tip after the call began. It compares against a
// private copy of the record, so it needs no knowledge of which block comes next.
RPCHelpMan waitfornewblock() {
    return RPCHelpMan{
        "waitfornewblock",
        NEW_BLOCK_WAIT_TEXT,
        {TimeoutArg()},
        WaiterResult(),
        RPCExampleText{CliHelpExample("waitfornewblock", "1000") +
                       JsonRpcHelpExample("waitfornewblock", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request)
            REQUIRES(!g_latest_block_mutex) -> UniValue {
                const int timeout = TimeoutArgument(request, 0);
                // Copied in its own scope because WaitForRecord takes the mutex itself. A block
                // recorded between this copy and the wait is not lost: the first test inside the
                // wait already finds the record different from `start`.
                LatestBlockRecord start;
                {
                    LOCK(g_latest_block_mutex);
                    start = g_latest_block;
                }
                return WaitForRecord(timeout, [&](const LatestBlockRecord& record) {
                    // Both fields are compared because a reorganisation may replace the tip by
                    // another block of the same height, where only the hash changes. A tip that
                    // moves to a lower height counts as a change as well.
                    return record.height != start.height || record.hash != start.hash;
                });
            },
    };
}

// Compares the wanted hash with the recorded tip alone. A block that is already buried under the
// tip does not end the wait, so without a time-out a client should use this for blocks still to
// come.
RPCHelpMan waitforblock() {
    return RPCHelpMan{
        "waitforblock",
        NEW_BLOCK_WAIT_TEXT,
        {
            {"blockhash", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
             "Block hash to wait for."},
            TimeoutArg(),
        },
        WaiterResult(),
        RPCExampleText{
            CliHelpExample("waitforblock",
                           "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\" "
                           "1000") +
            JsonRpcHelpExample(
                "waitforblock",
                "\"0000000000079f8ef3d2c688c244eb7a4570b24c9ed7b4a8c619eb02596f8862\", 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request)
            REQUIRES(!g_latest_block_mutex) -> UniValue {
                // Parsed before the wait starts, so the argument is dealt with at once and not
                // after a long sleep. The comparison below works on the parsed value and is
                // independent of how the hex was written.
                const uint256 hash = ParseHashParam(request.params[0], "blockhash");
                const int timeout = TimeoutArgument(request, 1);
                return WaitForRecord(
                    timeout, [&](const LatestBlockRecord& record) { return record.hash == hash; });
            },
    };
}

// Waits for a minimum height, so it cannot miss its goal when several blocks arrive in a row. With
// the tip at 120 and 100 asked for, it returns at once and answers 120 and that tip's hash, not
// the block at 100.
RPCHelpMan waitforblockheight() {
    return RPCHelpMan{
        "waitforblockheight",
        "\nWaits for (at least) block height and returns the height and hash\nof the current "
        "tip.\n\nReturns the current block on timeout or exit.\n",
        {
            {"height", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
             "Block height to wait for."},
            TimeoutArg(),
        },
        WaiterResult(),
        RPCExampleText{CliHelpExample("waitforblockheight", "100 1000") +
                       JsonRpcHelpExample("waitforblockheight", "100, 1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request)
            REQUIRES(!g_latest_block_mutex) -> UniValue {
                // Not checked for sign: recorded heights start at 0, so a negative height is met
                // by the first test.
                const int height = request.params[0].get_int();
                const int timeout = TimeoutArgument(request, 1);
                return WaitForRecord(timeout, [&](const LatestBlockRecord& record) {
                    return record.height >= height;
                });
            },
    };
}

RPCHelpMan syncwithvalidationinterfacequeue() {
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there "
        "when we entered this function.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{NoArgumentExamples("syncwithvalidationinterfacequeue")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            // Runs without any lock. The call blocks until queued callbacks have run, and a
            // callback that needed a lock held here could never finish.
            SyncWithValidationInterfaceQueue();
            return UniValue::VNULL;
        },
    };
}

// Manual pruning keeps at least this many blocks below the tip.
constexpr unsigned int MIN_BLOCKS_KEPT = 288;
// pruneblockchain reads a value above this as a time, and prunes what lies
// this many seconds before it.
constexpr int PRUNE_TIME_THRESHOLD = 1000000000;
constexpr int PRUNE_TIME_WINDOW = 7200;

// The lowest height from which every block up to `tip` has its data.
int LowestHeightWithData(const CBlockIndex* tip) REQUIRES(cs_main) {
    // Tests the parent before stepping to it, so the result is the last entry reached through an
    // unbroken run of stored blocks. With a tip at 1000 and data from 712 upwards, the walk stops
    // at 712 because 711 has none. Genesis ends it through its null parent. `tip` must not be
    // null, its own data is not tested, and the cost grows with the number of stored blocks.
    const CBlockIndex* entry = tip;
    while (entry->pprev != nullptr && (entry->pprev->nStatus & BLOCK_HAVE_DATA)) {
        entry = entry->pprev;
    }
    return entry->nHeight;
}

// ---------------------------------------------------------------------------
// Blocks and headers

// Hex of an extension-block object's bytes in stored order.
template <typename T>
std::string MwebHex(const T& object) {
    return BytesToHex(object.Serialized());
}

// The nine keys every extension header shows, in the header and block forms.
void MwebHeaderJson(const mw::Header& header, UniValue& out) {
    // Adds to the caller's object and does not make one, because the two users place the keys
    // differently: BlockHeaderJson nests them under "mweb_header", while MwebBlockJson puts them
    // beside its inputs, outputs and kernels.
    out.pushKV("hash", MwebHex(header.GetHash()));
    out.pushKV("height", header.GetHeight());
    out.pushKV("kernel_offset", MwebHex(header.GetKernelOffset()));
    out.pushKV("stealth_offset", MwebHex(header.GetStealthOffset()));
    out.pushKV("num_kernels", header.GetNumKernels());
    out.pushKV("num_txos", header.GetNumTXOs());
    out.pushKV("kernel_root", MwebHex(header.GetKernelRoot()));
    out.pushKV("output_root", MwebHex(header.GetOutputRoot()));
    out.pushKV("leaf_root", MwebHex(header.GetLeafsetRoot()));
}

UniValue MwebInputJson(const Input& input, bool with_details) {
    // Without details the result is a bare string, so the "inputs" array holds plain ids in the
    // short form and objects in the long one. MwebOutputJson and MwebKernelJson switch in the same
    // way.
    if (!with_details) return MwebHex(input.GetOutputID());
    UniValue out(UniValue::VOBJ);
    out.pushKV("output_id", MwebHex(input.GetOutputID()));
    out.pushKV("commit", MwebHex(input.GetCommitment()));
    out.pushKV("output_pubkey", MwebHex(input.GetOutputPubKey()));
    // An optional field: the key is left out when the input has no such key, so a client must test
    // for its presence. Extra data below follows the same rule when it is empty.
    if (input.GetInputPubKey()) out.pushKV("input_pubkey", MwebHex(*input.GetInputPubKey()));
    if (!input.GetExtraData().empty()) out.pushKV("extra_data", BytesToHex(input.GetExtraData()));
    out.pushKV("sig", MwebHex(input.GetSignature()));
    return out;
}

UniValue MwebOutputJson(const Output& output, bool with_details) {
    if (!with_details) return MwebHex(output.GetOutputID());
    UniValue out(UniValue::VOBJ);
    out.pushKV("output_id", MwebHex(output.GetOutputID()));
    out.pushKV("commit", MwebHex(output.GetCommitment()));
    out.pushKV("sender_pubkey", MwebHex(output.GetSenderPubKey()));
    out.pushKV("receiver_pubkey", MwebHex(output.GetReceiverPubKey()));
    // Unlike the optional keys of an input, this one stays present and becomes an empty string
    // when the output carries no proof. That also avoids reading through a missing proof.
    out.pushKV("range_proof", output.GetRangeProof() ? MwebHex(*output.GetRangeProof()) : "");
    out.pushKV("message", MwebHex(output.GetOutputMessage()));
    return out;
}

UniValue MwebKernelJson(const Kernel& kernel, bool with_details) {
    // Kernels are listed by their excess, which wallets match on.
    if (!with_details) return MwebHex(kernel.GetExcess());
    // The long form gives the excess twice, as "commit" and as "excess"; both come from the same
    // getter and are always equal.
    UniValue out(UniValue::VOBJ);
    out.pushKV("kernel_id", MwebHex(kernel.GetKernelID()));
    // Cast to a plain integer so that the feature bits appear as a JSON number.
    out.pushKV("features", static_cast<int>(kernel.GetFeatures()));
    out.pushKV("commit", MwebHex(kernel.GetExcess()));
    // A kernel without a fee shows 0, the same as one with a fee of 0; the lock height below is
    // treated alike. The fee is written as the raw integer amount, without AmountToJsonNumber.
    out.pushKV("fee", kernel.GetFee().value_or(0));
    out.pushKV("lock_height", kernel.GetLockHeight().value_or(0));
    out.pushKV("excess", MwebHex(kernel.GetExcess()));
    out.pushKV("signature", MwebHex(kernel.GetSignature()));
    if (!kernel.GetExtraData().empty()) out.pushKV("extra_data", BytesToHex(kernel.GetExtraData()));
    return out;
}

UniValue MwebBlockJson(const mw::Block& mweb, bool with_details) {
    UniValue out(UniValue::VOBJ);
    // A copy of the shared header keeps it alive while it is read.
    const mw::Header::CPtr header = mweb.GetHeader();
    // A block without a header loses the nine header keys, but the three arrays below are still
    // written, empty or not.
    if (header) MwebHeaderJson(*header, out);
    UniValue inputs(UniValue::VARR);
    for (const Input& input : mweb.GetInputs())
        inputs.push_back(MwebInputJson(input, with_details));
    // Inputs, outputs and kernels keep the order in which the block stores them, and the same
    // `with_details` choice applies to all three, so a short answer has no objects in its arrays.
    UniValue outputs(UniValue::VARR);
    for (const Output& output : mweb.GetOutputs()) {
        outputs.push_back(MwebOutputJson(output, with_details));
    }
    UniValue kernels(UniValue::VARR);
    for (const Kernel& kernel : mweb.GetKernels()) {
        kernels.push_back(MwebKernelJson(kernel, with_details));
    }
    out.pushKV("inputs", inputs);
    out.pushKV("outputs", outputs);
    out.pushKV("kernels", kernels);
    return out;
}

// Zero-padded to eight digits, so version 1 gives "00000001" and the compact target 0x1d00ffff
// gives "1d00ffff". Signed versions are cast to uint32_t by the callers, which shows a negative
// one by its bit pattern: -1 becomes "ffffffff".
std::string BitsHex(uint32_t value) { return StringFormat("%08x", value); }

std::string StreamHex(const CDataStream& stream) {
    // The span looks straight at the stream's bytes without copying them; the cast is needed
    // because the stream hands out a different character type. The stream must stay unchanged
    // until the hex is built.
    return BytesToHex(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(stream.data()), stream.size()));
}

// The chain's entry of a hash under the main lock, or -5.
const CBlockIndex* LookupOrThrow(ChainstateManager& chainman, const uint256& hash)
    REQUIRES(cs_main) {
    // Searches the whole block index, side branches included, and does not ask whether the block
    // is on the active chain or has data. Callers that need more test it themselves, as
    // getchaintxstats does with Contains and ReadBlockForRpc with the data flag.
    const CBlockIndex* entry = chainman.m_blockman.LookupBlockIndex(hash);
    if (entry == nullptr) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return entry;
}

RPCArg BlockHashArg(const std::string& description) {
    return {"blockhash", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, description};
}

// Only the method name differs between the two commands that use this; the hash is sample text for
// the help.
std::string BlockHashExamples(const std::string& method) {
    const std::string hash = "\"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\"";
    return CliHelpExample(method, hash) + JsonRpcHelpExample(method, hash);
}

// The header keys shared by the help of getblockheader and getblock; the
// block form adds its size keys and "tx".
std::vector<RPCResult> BlockFieldsHelp(bool block) {
    // Built step by step because the block form places its own keys between the shared ones: the
    // sizes after "confirmations" and "tx" after "merkleroot". One list for both keeps the shared
    // descriptions from drifting apart.
    std::vector<RPCResult> fields{
        {RPCResult::Type::HEX_TEXT, "hash", "the block hash (same as provided)"},
        {RPCResult::Type::NUMBER, "confirmations",
         "The number of confirmations, or -1 if the block is not on the main chain"},
    };
    if (block) {
        fields.push_back({RPCResult::Type::NUMBER, "size", "The block size"});
        fields.push_back(
            {RPCResult::Type::NUMBER, "strippedsize", "The block size excluding witness data"});
        fields.push_back(
            {RPCResult::Type::NUMBER, "weight", "The block weight as defined in BIP 141"});
    }
    fields.push_back({RPCResult::Type::NUMBER, "height", "The block height or index"});
    fields.push_back({RPCResult::Type::NUMBER, "version", "The block version"});
    fields.push_back(
        {RPCResult::Type::HEX_TEXT, "versionHex", "The block version formatted in hexadecimal"});
    fields.push_back({RPCResult::Type::HEX_TEXT, "merkleroot", "The merkle root"});
    if (block) {
        fields.push_back({RPCResult::Type::ARRAY,
                          "tx",
                          "The transaction ids",
                          {{RPCResult::Type::HEX_TEXT, "", "The transaction id"}}});
    }
    fields.push_back(
        {RPCResult::Type::EPOCH_TIME, "time", "The block time expressed in " + EPOCH_TIME_PHRASE});
    fields.push_back({RPCResult::Type::EPOCH_TIME, "mediantime",
                      "The median block time expressed in " + EPOCH_TIME_PHRASE});
    fields.push_back({RPCResult::Type::NUMBER, "nonce", "The nonce"});
    fields.push_back({RPCResult::Type::HEX_TEXT, "bits", "The bits"});
    fields.push_back({RPCResult::Type::NUMBER, "difficulty", "The difficulty"});
    fields.push_back(
        {RPCResult::Type::HEX_TEXT, "chainwork",
         block ? "Expected number of hashes required to produce the chain up to this block (in "
                 "hex)"
               : "Expected number of hashes required to produce the current chain"});
    fields.push_back({RPCResult::Type::NUMBER, "nTx", "The number of transactions in the block"});
    fields.push_back(
        {RPCResult::Type::HEX_TEXT, "previousblockhash", "The hash of the previous block"});
    fields.push_back({RPCResult::Type::HEX_TEXT, "nextblockhash", "The hash of the next block"});
    return fields;
}

// Works from the index entry alone and never opens a block file, so it also answers for blocks
// that are pruned or known only by header.
RPCHelpMan getblockheader() {
    return RPCHelpMan{
        "getblockheader",
        "\nIf verbose is false, returns a string that is serialized, hex-encoded data for "
        "blockheader 'hash'.\nIf verbose is true, returns an Object with information about "
        "blockheader <hash>.\n",
        {
            BlockHashArg("The block hash"),
            {"verbose", RPCArg::Type::BOOLEAN, "true",
             "true for a json object, false for the hex-encoded data"},
        },
        {
            RPCResult{"for verbose = true", RPCResult::Type::OBJECT, "", "",
                      BlockFieldsHelp(false)},
            RPCResult{"for verbose=false", RPCResult::Type::HEX_TEXT, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
        },
        RPCExampleText{BlockHashExamples("getblockheader")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashParam(request.params[0], "hash");
            // UniValue gives a null value for an index past the end of an array, so a left-out
            // argument and an explicit null both mean true.
            const bool verbose = request.params[1].isNull() || request.params[1].get_bool();
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            // These three are all that leaves the locked block below. Everything slower,
            // serializing and JSON building, then runs without cs_main, so a request does not hold
            // up validation.
            const CBlockIndex* entry;
            const CBlockIndex* tip;
            BlockEntryState state;
            {
                LOCK(cs_main);
                entry = LookupOrThrow(chainman, hash);
                tip = chainman.ActiveChain().Tip();
                // Copies the entry's transaction count and extension data while cs_main is held.
                // BlockHeaderJson takes them from this copy and not from the entry, because by
                // then the lock is gone.
                state = BlockEntryStateOf(entry);
            }
            if (!verbose) {
                CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
                // The header is put together again from the index entry's fields, so the hex form
                // needs no disk access either.
                stream << entry->ToBlockHeader();
                return StreamHex(stream);
            }
            return BlockHeaderJson(tip, entry, state);
        },
    };
}

// Adds the block's contents to what getblockheader does: the block is read from disk under
// cs_main, then turned into hex or JSON without the lock.
RPCHelpMan getblock() {
    return RPCHelpMan{
        "getblock",
        "\nIf verbosity is 0, returns a string that is serialized, hex-encoded data for block "
        "'hash'.\nIf verbosity is 1, returns an Object with information about block <hash>.\nIf "
        "verbosity is 2, returns an Object with information about block <hash> and information "
        "about each transaction. \n",
        {
            BlockHashArg("The block hash"),
            {"verbosity|verbose", RPCArg::Type::NUMBER, "1",
             "0 for hex-encoded data, 1 for a json object, and 2 for json object with transaction "
             "data"},
        },
        {
            RPCResult{"for verbosity = 0", RPCResult::Type::HEX_TEXT, "",
                      "A string that is serialized, hex-encoded data for block 'hash'"},
            RPCResult{"for verbosity = 1", RPCResult::Type::OBJECT, "", "", BlockFieldsHelp(true)},
            RPCResult{"for verbosity = 2",
                      RPCResult::Type::OBJECT,
                      "",
                      "",
                      {
                          {RPCResult::Type::ELIDED, "", "Same output as verbosity = 1"},
                          {RPCResult::Type::ARRAY,
                           "tx",
                           "",
                           {
                               {RPCResult::Type::OBJECT,
                                "",
                                "",
                                {
                                    {RPCResult::Type::ELIDED, "",
                                     "The transactions in the format of the getrawtransaction "
                                     "RPC. Different from verbosity = 1 \"tx\" result"},
                                }},
                           }},
                      }},
        },
        RPCExampleText{BlockHashExamples("getblock")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashParam(request.params[0], "blockhash");
            // The argument takes two kinds of value. A number is used as it is, while a boolean
            // maps true to 1 and false to 0, so a caller passing a boolean can get the hex or the
            // summary but never the transaction details.
            int verbosity = 1;
            if (!request.params[1].isNull()) {
                verbosity = request.params[1].isNum() ? request.params[1].get_int()
                                                      : (request.params[1].get_bool() ? 1 : 0);
            }
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            const CBlockIndex* entry;
            const CBlockIndex* tip;
            BlockEntryState state;
            // Owned by this call and filled inside the locked scope; the formatting below works on
            // this private copy.
            CBlock block;
            {
                LOCK(cs_main);
                entry = LookupOrThrow(chainman, hash);
                tip = chainman.ActiveChain().Tip();
                // Read while cs_main is held: ReadBlockForRpc first tests the entry's data flag
                // and then opens the file, and pruneblockchain removes files under the same lock,
                // so it cannot slip in between the two steps.
                block = ReadBlockForRpc(entry);
                state = BlockEntryStateOf(entry);
            }
            // Values outside 0 to 2 fall to the nearest form: -1 gives hex like 0, and 5 gives the
            // full details like 2 through the test further down.
            if (verbosity <= 0) {
                // The RPC serialization flags apply to the hex form here and to the transactions
                // of the detailed form in BlockJson, so both show transactions under the same
                // setting.
                CDataStream stream(SERIALIZE_TYPE_NETWORK,
                                   PROTOCOL_VERSION | SerializationFlagsForRpc());
                stream << block;
                return StreamHex(stream);
            }
            return BlockJson(block, tip, entry, state, verbosity >= 2);
        },
    };
}

// Takes the difference of running totals kept in two index entries, the window's last block and
// the block just before the window, so no block in between is read. The cost does not depend on
// reading any block data.
RPCHelpMan getchaintxstats() {
    return RPCHelpMan{
        "getchaintxstats",
        "\nCompute statistics about the total number and rate of transactions in the chain.\n",
        {
            {"nblocks", RPCArg::Type::NUMBER, "one month",
             "Size of the window in number of blocks"},
            {"blockhash", RPCArg::Type::HEX_TEXT, "chain tip",
             "The hash of the block that ends the window."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::EPOCH_TIME, "time",
                 "The timestamp for the final block in the window, expressed in " +
                     EPOCH_TIME_PHRASE},
                {RPCResult::Type::NUMBER, "txcount",
                 "The total number of transactions in the chain up to that point"},
                {RPCResult::Type::HEX_TEXT, "window_final_block_hash",
                 "The hash of the final block in the window"},
                {RPCResult::Type::NUMBER, "window_final_block_height",
                 "The height of the final block in the window."},
                {RPCResult::Type::NUMBER, "window_block_count",
                 "Size of the window in number of blocks"},
                {RPCResult::Type::NUMBER, "window_tx_count",
                 "The number of transactions in the window. Only returned if "
                 "\"window_block_count\" is > 0"},
                {RPCResult::Type::NUMBER, "window_interval",
                 "The elapsed time in the window in seconds. Only returned if "
                 "\"window_block_count\" is > 0"},
                {RPCResult::Type::NUMBER, "txrate",
                 "The average rate of transactions per second in the window. Only returned if "
                 "\"window_interval\" is > 0"},
            }},
        RPCExampleText{CliHelpExample("getchaintxstats", "") +
                       JsonRpcHelpExample("getchaintxstats", "2016")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            const Consensus::Params& params = ActiveChainParams().GetConsensus();
            // A month of 30 days in seconds (30 * 86400 = 2592000) divided by the target spacing:
            // at one block per 150 seconds the window is 17280 blocks, at 600 seconds 4320.
            const int default_window = static_cast<int>(2592000 / params.nBlockSpacing);
            std::optional<uint256> hash;
            if (!request.params[1].isNull()) hash = ParseHashParam(request.params[1], "blockhash");
            // The chain counts are written under the main lock (a block's
            // data arriving), and the report is small: it is made under it.
            LOCK(cs_main);
            const CBlockIndex* pindex;
            if (!hash) {
                pindex = chainman.ActiveChain().Tip();
            } else {
                pindex = LookupOrThrow(chainman, *hash);
                // An unknown hash is answered by LookupOrThrow as not found; a known block on a
                // side branch gets this different error, since the totals are meant to describe
                // the active chain.
                if (!chainman.ActiveChain().Contains(pindex)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Block is not in main chain");
                }
            }
            InternalCheck(pindex != nullptr);

            int window;
            if (request.params[0].isNull()) {
                // The default shrinks on a short chain: a final block at height 100 gives at most
                // 99, and height 1 gives 0. The outer maximum is for genesis, where height - 1
                // would be -1.
                window = std::max(0, std::min(default_window, pindex->nHeight - 1));
            } else {
                window = request.params[0].get_int();
                // A window of 0 passes at every height, even for genesis. A positive one must be
                // smaller than the height: at height 100 the values 1 to 99 are accepted and 100
                // is refused, so the window's lower end never falls on genesis.
                if (window < 0 || (window > 0 && window >= pindex->nHeight)) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        "Invalid block count: should be between 0 and the block's height - 1");
                }
            }
            // This block lies just below the window; its own transactions are not counted. With a
            // final height of 100 and a window of 10 it is block 90, and the window covers 91 to
            // 100. A window of 0 gives `pindex` itself, and both differences become 0.
            const CBlockIndex* first = pindex->GetAncestor(pindex->nHeight - window);
            InternalCheck(first != nullptr);
            // Uses median times and not the blocks' own timestamps, because a block may carry an
            // earlier timestamp than its parent, which would distort a short window.
            const int time_diff =
                static_cast<int>(pindex->MedianPastTime() - first->MedianPastTime());
            // nChainTx is a running total up to and including a block, so 5000 at the end and 4400
            // just below the window mean 600 transactions inside it.
            const int tx_diff = static_cast<int>(pindex->nChainTx - first->nChainTx);

            UniValue result(UniValue::VOBJ);
            result.pushKV("time", pindex->GetBlockTime());
            result.pushKV("txcount", static_cast<int64_t>(pindex->nChainTx));
            result.pushKV("window_final_block_hash", pindex->GetBlockHash().ToHex());
            result.pushKV("window_final_block_height", pindex->nHeight);
            result.pushKV("window_block_count", window);
            // An empty window has no count or interval worth reporting, so the two keys are left
            // out and not shown as 0.
            if (window > 0) {
                result.pushKV("window_tx_count", tx_diff);
                result.pushKV("window_interval", time_diff);
                // Guards the division: when the medians did not advance, "txrate" is missing from
                // the answer.
                if (time_diff > 0) {
                    // One operand is cast to double before dividing; as integers, 600 transactions
                    // in 1200 seconds would give 0 and not 0.5.
                    result.pushKV("txrate", static_cast<double>(tx_diff) / time_diff);
                }
            }
            return result;
        },
    };
}

// ---------------------------------------------------------------------------
// Chain tips and chain information

// Highest first; entries of equal height by identity.
struct TipOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const {
        // The greater height sorts first, so the active tip is not necessarily the first element:
        // a longer branch that is invalid or lacks its blocks comes before it.
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        // The tie-break gives std::sort a strict order in which different entries never compare
        // equal. std::less is used because a plain < on pointers to unrelated objects has no
        // guaranteed order. The order of equal heights may differ from one run to the next.
        return std::less<const CBlockIndex*>()(a, b);
    }
};

RPCHelpMan getchaintips() {
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as "
        "well as orphaned branches.\n",
        {},
        RPCResult{
            RPCResult::Type::ARRAY,
            "",
            "",
            {{RPCResult::Type::OBJECT,
              "",
              "",
              {
                  {RPCResult::Type::NUMBER, "height", "height of the chain tip"},
                  {RPCResult::Type::HEX_TEXT, "hash", "block hash of the tip"},
                  {RPCResult::Type::NUMBER, "branchlen",
                   "zero for main chain, otherwise length of branch connecting the tip to the "
                   "main chain"},
                  {RPCResult::Type::TEXT, "status",
                   "status of the chain, \"active\" for the main chain\n"
                   "Possible values for status:\n"
                   "1.  \"invalid\"               This branch contains at least one invalid "
                   "block\n"
                   "2.  \"headers-only\"          Not all blocks for this branch are available, "
                   "but the headers are valid\n"
                   "3.  \"valid-headers\"         All blocks are available for this branch, but "
                   "they were never fully validated\n"
                   "4.  \"valid-fork\"            This branch is not part of the active chain, "
                   "but is fully validated\n"
                   "5.  \"active\"                This is the tip of the active main chain, "
                   "which is certainly valid"},
              }}}},
        RPCExampleText{NoArgumentExamples("getchaintips")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            // Held to the end: the vectors below store pointers into the block index, and the
            // statuses must describe the same chain that the tips were taken from.
            LOCK(cs_main);
            const CChain& chain = chainman.ActiveChain();
            // Off-chain entries and the parents of off-chain entries: a tip
            // is an off-chain entry nothing off-chain builds on.
            std::vector<const CBlockIndex*> off_chain;
            // Holds each direct parent of an off-chain entry. Parents that lie on the active chain
            // get in too, which does no harm, because only off-chain entries are looked up in it.
            std::unordered_set<const CBlockIndex*> parents;
            for (const auto& [hash, entry] : chainman.m_blockman.m_block_index) {
                // Blocks of the active chain are passed over here; the only one of them that is
                // reported, its tip, is added after the loop.
                if (chain.Contains(&entry)) continue;
                off_chain.push_back(&entry);
                if (entry.pprev != nullptr) parents.insert(entry.pprev);
            }
            std::vector<const CBlockIndex*> tips;
            tips.reserve(off_chain.size() + 1);
            for (const CBlockIndex* entry : off_chain) {
                // Needs the complete `parents` set, hence the second loop: the index is not walked
                // in height order, so a child may come up after its parent.
                if (!parents.count(entry)) tips.push_back(entry);
            }
            // Added separately because it is listed even when something builds on it. With the
            // active tip at 100 and only headers known for 101 to 105, the answer has 105 as
            // "headers-only" with branch length 5, and 100 as "active" with length 0.
            if (chain.Tip() != nullptr) tips.push_back(chain.Tip());
            std::sort(tips.begin(), tips.end(), TipOrder());

            UniValue result(UniValue::VARR);
            for (const CBlockIndex* tip : tips) {
                UniValue object(UniValue::VOBJ);
                object.pushKV("height", tip->nHeight);
                object.pushKV("hash", tip->GetBlockHash().ToHex());
                // The last block that the branch shares with the active chain. For the active tip
                // this is the tip itself, which makes its branch length 0.
                const CBlockIndex* fork = chain.FindForkPoint(tip);
                // With no shared block the fork height counts as -1, so genesis is included in the
                // length: a separate branch up to height 3 has length 4.
                object.pushKV("branchlen", tip->nHeight - (fork ? fork->nHeight : -1));
                std::string status;
                // The order of these tests decides the answer. A failed branch is "invalid" even
                // if its blocks are also missing, and missing data is reported before any degree
                // of validation. The stronger validity level is tested before the weaker, since an
                // entry that reached the stronger one also passes the weaker test.
                if (chain.Contains(tip)) {
                    status = "active";
                } else if (tip->nStatus & BLOCK_FAILED_MASK) {
                    status = "invalid";
                } else if (!tip->HaveTxsDownloaded()) {
                    status = "headers-only";
                } else if (tip->IsValid(BLOCK_VALID_SCRIPTS_DONE)) {
                    status = "valid-fork";
                } else if (tip->IsValid(BLOCK_VALID_TREE)) {
                    status = "valid-headers";
                } else {
                    // Reached when no test above holds, such as an entry with its data present
                    // that has not reached even the tree level. It keeps the key filled for such
                    // an entry.
                    status = "unknown";
                }
                object.pushKV("status", status);
                result.push_back(object);
            }
            return result;
        },
    };
}

}  // namespace

RPCHelpMan getblockchaininfo() {
    // Built from the inside out: this list is nested in the next one, which in turn is nested in
    // the result description, to keep the braces readable.
    const std::vector<RPCResult> statistics{
        {RPCResult::Type::NUMBER, "period", "the length in blocks of the BIP9 signalling period"},
        {RPCResult::Type::NUMBER, "threshold",
         "the number of blocks with the version bit set required to activate the feature"},
        {RPCResult::Type::NUMBER, "elapsed",
         "the number of blocks elapsed since the beginning of the current period"},
        {RPCResult::Type::NUMBER, "count",
         "the number of blocks with the version bit set in the current period"},
        {RPCResult::Type::BOOLEAN, "possible",
         "returns false if there are not enough blocks left in this period to pass activation "
         "threshold"},
    };
    const std::vector<RPCResult> bip9{
        {RPCResult::Type::TEXT, "status",
         "one of \"defined\", \"started\", \"locked_in\", \"active\", \"failed\""},
        {RPCResult::Type::NUMBER, "bit",
         "the bit (0-28) in the block version field used to signal this softfork (only for "
         "\"started\" status)"},
        {RPCResult::Type::EPOCH_TIME, "start_time",
         "the minimum median time past of a block at which the bit gains its meaning"},
        {RPCResult::Type::EPOCH_TIME, "timeout",
         "the median time past of a block at which the deployment is considered failed if not "
         "yet locked in"},
        {RPCResult::Type::NUMBER, "since", "height of the first block to which the status applies"},
        {RPCResult::Type::NUMBER, "start_height",
         "minimum block height at which the bit gains its meaning"},
        {RPCResult::Type::NUMBER, "timeout_height",
         "block height at which the deployment is considered failed if not yet locked in"},
        {RPCResult::Type::OBJECT, "statistics",
         "numeric statistics about BIP9 signalling for a softfork (only for \"started\" status)",
         statistics},
    };
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::TEXT, "chain", "current network name (main, test, regtest)"},
                {RPCResult::Type::NUMBER, "blocks",
                 "the height of the most-work fully-validated chain. The genesis block has height "
                 "0"},
                {RPCResult::Type::NUMBER, "headers",
                 "the current number of headers we have validated"},
                {RPCResult::Type::TEXT, "bestblockhash", "the hash of the currently best block"},
                {RPCResult::Type::NUMBER, "difficulty", "the current difficulty"},
                {RPCResult::Type::NUMBER, "mediantime", "median time for the current best block"},
                {RPCResult::Type::NUMBER, "verificationprogress",
                 "estimate of verification progress [0..1]"},
                {RPCResult::Type::BOOLEAN, "initialblockdownload",
                 "(debug information) estimate of whether this node is in Initial Block Download "
                 "mode"},
                {RPCResult::Type::HEX_TEXT, "chainwork",
                 "total amount of work in active chain, in hexadecimal"},
                {RPCResult::Type::NUMBER, "size_on_disk",
                 "the estimated size of the block and undo files on disk"},
                {RPCResult::Type::BOOLEAN, "pruned", "if the blocks are subject to pruning"},
                {RPCResult::Type::NUMBER, "pruneheight",
                 "lowest-height complete block stored (only present if pruning is enabled)"},
                {RPCResult::Type::BOOLEAN, "automatic_pruning",
                 "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {RPCResult::Type::NUMBER, "prune_target_size",
                 "the target size used by pruning (only present if automatic pruning is "
                 "enabled)"},
                {RPCResult::Type::OBJECT_DYNAMIC,
                 "softforks",
                 "status of softforks",
                 {
                     {RPCResult::Type::OBJECT,
                      "xxxx",
                      "name of the softfork",
                      {
                          {RPCResult::Type::TEXT, "type", "one of \"buried\", \"bip9\""},
                          {RPCResult::Type::OBJECT, "bip9",
                           "status of bip9 softforks (only for \"bip9\" type)", bip9},
                          {RPCResult::Type::NUMBER, "height",
                           "height of the first block which the rules are or will be enforced "
                           "(only for \"buried\" type, or \"bip9\" type with \"active\" status)"},
                          {RPCResult::Type::BOOLEAN, "active",
                           "true if the rules are enforced for the mempool and the next block"},
                      }},
                 }},
                {RPCResult::Type::TEXT, "warnings", "any network and blockchain warnings"},
            }},
        RPCExampleText{NoArgumentExamples("getblockchaininfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            const CChainParams& chainparams = ActiveChainParams();
            // One lock for the whole report, so height, hash, work and fork states all describe
            // the same tip. BuriedDeploymentJson and Bip9DeploymentJson read the active chain as
            // well and count on being called under it.
            LOCK(cs_main);
            const CBlockIndex* tip = chainman.ActiveChain().Tip();
            InternalCheck(tip != nullptr);
            UniValue result(UniValue::VOBJ);
            result.pushKV("chain", chainparams.NetworkName());
            result.pushKV("blocks", chainman.ActiveChain().Height());
            // Headers may run ahead of the blocks during a download, so this can exceed "blocks".
            // It is -1 while no best header is known.
            result.pushKV("headers", g_best_header ? g_best_header->nHeight : -1);
            result.pushKV("bestblockhash", tip->GetBlockHash().ToHex());
            result.pushKV("difficulty", DifficultyToJson(GetDifficulty(tip)));
            result.pushKV("mediantime", tip->MedianPastTime());
            result.pushKV("verificationprogress",
                          EstimateVerificationProgress(chainparams.TxStats(), tip));
            result.pushKV("initialblockdownload",
                          chainman.GetActiveChainstate().InInitialBlockDownload());
            result.pushKV("chainwork", tip->nChainWork.ArithToHex());
            result.pushKV("size_on_disk", BlockFilesDiskUsage());
            result.pushKV("pruned", fPruneMode);
            if (fPruneMode) {
                // Walks back from the tip to the first gap in the stored blocks, which makes this
                // the costliest value of the report on a node that keeps many blocks.
                result.pushKV("pruneheight", LowestHeightWithData(tip));
                // The value 1 turns pruning on but leaves it to pruneblockchain; any other value
                // seen in prune mode means automatic pruning with a target. With -prune=1 the
                // target key is therefore left out.
                const bool automatic = gArgs.GetIntegerArg("-prune", 0) != 1;
                result.pushKV("automatic_pruning", automatic);
                if (automatic) result.pushKV("prune_target_size", g_prune_target_bytes);
            }
            const Consensus::Params& params = chainparams.GetConsensus();
            UniValue softforks(UniValue::VOBJ);
            // Fixed heights first, then the deployments decided by signalling. Both helpers leave
            // out a deployment that does not apply to the network, so a client cannot expect all
            // eight names.
            BuriedDeploymentJson(softforks, "bip34", params.nBIP34Height);
            BuriedDeploymentJson(softforks, "bip66", params.nBIP66Height);
            BuriedDeploymentJson(softforks, "bip65", params.nBIP65Height);
            BuriedDeploymentJson(softforks, "csv", params.nCSVHeight);
            BuriedDeploymentJson(softforks, "segwit", params.nSegwitHeight);
            Bip9DeploymentJson(softforks, "testdummy", params, Consensus::DEPLOYMENT_TESTDUMMY);
            Bip9DeploymentJson(softforks, "taproot", params, Consensus::DEPLOYMENT_TAPROOT);
            Bip9DeploymentJson(softforks, "mweb", params, Consensus::DEPLOYMENT_MWEB);
            result.pushKV("softforks", softforks);
            result.pushKV("warnings", CollectWarnings(false).m_original);
            return result;
        },
    };
}

namespace {

// ---------------------------------------------------------------------------
// Memory pool

// A boolean argument: absent or null is false.
bool BoolArgument(const JSONRPCRequest& request, size_t index) {
    // Tests presence, then null, then the value; the order matters because the value is read only
    // after the first two have passed. A value that is not a boolean makes UniValue's get_bool
    // throw and is not taken as false.
    return request.params.size() > index && !request.params[index].isNull() &&
           request.params[index].get_bool();
}

RPCArg VerboseArg() {
    return {"verbose", RPCArg::Type::BOOLEAN, "false",
            "True for a json object, false for array of transaction ids"};
}

RPCArg PoolTxidArg() {
    return {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED,
            "The transaction id (must be in mempool)"};
}

std::string TxidExamples(const std::string& method) {
    return CliHelpExample(method, "\"mytxid\"") + JsonRpcHelpExample(method, "\"mytxid\"");
}

// The pool entry of a txid (not a wtxid) under the pool's lock, or -5.
CTxMemPool::txiter PoolEntryOrThrow(const CTxMemPool& pool, const uint256& txid)
    REQUIRES(pool.m_pool_lock) {
    // The returned iterator points into the pool and is good only while the lock is held, so
    // callers keep the lock until their report is finished.
    const std::optional<CTxMemPool::txiter> it = pool.FindEntry(txid);
    if (!it) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in mempool");
    return *it;
}

// The relatives' answer: txids, or an object of entry reports, by txid.
UniValue RelativesJson(const CTxMemPool& pool, const CTxMemPool::setEntries& entries, bool verbose)
    REQUIRES(pool.m_pool_lock) {
    // The short form makes an array and the long one an object keyed by txid, so the outer type
    // changes with `verbose`. An entry without relatives gives an empty array or an empty object,
    // not an error.
    if (!verbose) {
        UniValue result(UniValue::VARR);
        for (const CTxMemPool::txiter& it : entries) {
            result.push_back(it->GetTx().GetHash().ToHex());
        }
        return result;
    }
    UniValue result(UniValue::VOBJ);
    for (const CTxMemPool::txiter& it : entries) {
        UniValue info(UniValue::VOBJ);
        MempoolEntryJson(pool, info, *it);
        result.pushKV(it->GetTx().GetHash().ToHex(), info);
    }
    return result;
}

RPCResultList RelativesResults(const std::string& relative) {
    return {
        RPCResult{"for verbose = false",
                  RPCResult::Type::ARRAY,
                  "",
                  "",
                  {{RPCResult::Type::HEX_TEXT, "",
                    "The transaction id of an in-mempool " + relative + " transaction"}}},
        RPCResult{"for verbose = true",
                  RPCResult::Type::OBJECT_DYNAMIC,
                  "",
                  "",
                  {{RPCResult::Type::OBJECT, "transactionid", "", MempoolEntryResultFields()}}},
    };
}

RPCHelpMan getmempoolinfo() {
    return RPCHelpMan{
        "getmempoolinfo",
        "\nReturns details on the active state of the TX memory pool.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::BOOLEAN, "loaded", "True if the mempool is fully loaded"},
                {RPCResult::Type::NUMBER, "size", "Current tx count"},
                {RPCResult::Type::NUMBER, "bytes",
                 "Sum of all virtual transaction sizes as defined in BIP 141. Differs from "
                 "actual serialized size because witness data is discounted"},
                {RPCResult::Type::NUMBER, "usage", "Total memory usage for the mempool"},
                {RPCResult::Type::NUMBER, "maxmempool", "Maximum memory usage for the mempool"},
                {RPCResult::Type::AMOUNT_TEXT, "mempoolminfee",
                 "Minimum fee rate in " + UNIT_TICKER +
                     "/kB for tx to be accepted. Is the maximum of minrelaytxfee and minimum "
                     "mempool fee"},
                {RPCResult::Type::AMOUNT_TEXT, "minrelaytxfee",
                 "Current minimum relay fee for transactions"},
                {RPCResult::Type::NUMBER, "unbroadcastcount",
                 "Current number of transactions that haven't passed initial broadcast yet"},
            }},
        RPCExampleText{CliHelpExample("getmempoolinfo", "") +
                       JsonRpcHelpExample("getmempoolinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return MempoolInfoJson(RequireMempool(request.context));
        },
    };
}

RPCHelpMan getrawmempool() {
    return RPCHelpMan{
        "getrawmempool",
        "\nReturns all transaction ids in memory pool as a json array of string transaction "
        "ids.\n\nHint: use getmempoolentry to fetch a specific transaction from the mempool.\n",
        {
            VerboseArg(),
            {"mempool_sequence", RPCArg::Type::BOOLEAN, "false",
             "If verbose=false, returns a json object with transaction list and mempool sequence "
             "number attached."},
        },
        {
            RPCResult{"for verbose = false",
                      RPCResult::Type::ARRAY,
                      "",
                      "",
                      {{RPCResult::Type::HEX_TEXT, "", "The transaction id"}}},
            RPCResult{"for verbose = true",
                      RPCResult::Type::OBJECT_DYNAMIC,
                      "",
                      "",
                      {{RPCResult::Type::OBJECT, "transactionid", "", MempoolEntryResultFields()}}},
            RPCResult{
                "for verbose = false and mempool_sequence = true",
                RPCResult::Type::OBJECT,
                "",
                "",
                {
                    {RPCResult::Type::ARRAY,
                     "txids",
                     "",
                     {{RPCResult::Type::HEX_TEXT, "", "The transaction id"}}},
                    {RPCResult::Type::NUMBER, "mempool_sequence", "The mempool sequence value."},
                }},
        },
        RPCExampleText{CliHelpExample("getrawmempool", "true") +
                       JsonRpcHelpExample("getrawmempool", "true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The two flags exclude each other when both are true; that is checked in
            // MempoolContentsJson, so other callers of that function get the same rule.
            const bool verbose = BoolArgument(request, 0);
            const bool include_sequence = BoolArgument(request, 1);
            return MempoolContentsJson(RequireMempool(request.context), verbose, include_sequence);
        },
    };
}

RPCHelpMan getmempoolentry() {
    return RPCHelpMan{
        "getmempoolentry",
        "\nReturns mempool data for given transaction\n",
        {PoolTxidArg()},
        RPCResult{RPCResult::Type::OBJECT, "", "", MempoolEntryResultFields()},
        RPCExampleText{TxidExamples("getmempoolentry")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashParam(request.params[0], "parameter 1");
            const CTxMemPool& pool = RequireMempool(request.context);
            // Covers both the look-up and the report. MempoolEntryJson reads the pool's lists and
            // the entry's links, which another thread could change as soon as the lock is dropped.
            LOCK(pool.m_pool_lock);
            const CTxMemPool::txiter it = PoolEntryOrThrow(pool, hash);
            UniValue info(UniValue::VOBJ);
            MempoolEntryJson(pool, info, *it);
            return info;
        },
    };
}

// getmempoolancestors and getmempooldescendants: `collect` gathers the
// relatives of the entry (without it) under the pool's lock.
RPCHelpMan RelativesCommand(
    const std::string& name, const std::string& relative,
    std::function<CTxMemPool::setEntries(const CTxMemPool&, CTxMemPool::txiter)> collect) {
    // Makes one command out of a name, a word for the help and a collecting function. Both
    // commands thus share argument handling, locking, the not-found error and the output form, and
    // differ only in the direction in which they follow the links.
    return RPCHelpMan{
        name,
        "\nIf txid is in the mempool, returns all in-mempool " + relative + "s.\n",
        {PoolTxidArg(), VerboseArg()},
        RelativesResults(relative),
        RPCExampleText{TxidExamples(name)},
        [collect](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const bool verbose = BoolArgument(request, 1);
            const uint256 hash = ParseHashParam(request.params[0], "parameter 1");
            const CTxMemPool& pool = RequireMempool(request.context);
            LOCK(pool.m_pool_lock);
            // The look-up runs first and throws for an unknown txid before anything is collected.
            // The set holds iterators into the pool, so collecting and formatting have to share
            // the one lock taken above.
            return RelativesJson(pool, collect(pool, PoolEntryOrThrow(pool, hash)), verbose);
        },
    };
}

RPCHelpMan getmempoolancestors() {
    return RelativesCommand(
        "getmempoolancestors", "ancestor", [](const CTxMemPool& pool, CTxMemPool::txiter it) {
            // Run by RelativesCommand under the pool's lock.
            AssertLockHeld(pool.m_pool_lock);
            CTxMemPool::setEntries ancestors;
            // Demanded by the call below for the text of an exceeded limit. With no limits set
            // there is nothing to report, so neither it nor the return value is used.
            std::string error;
            (void)pool.CollectAncestors(*it, ancestors, CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT,
                                        CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT, error,
                                        /*search_for_parents=*/false);
            return ancestors;
        });
}

RPCHelpMan getmempooldescendants() {
    return RelativesCommand("getmempooldescendants", "descendant",
                            [](const CTxMemPool& pool, CTxMemPool::txiter it) {
                                AssertLockHeld(pool.m_pool_lock);
                                CTxMemPool::setEntries descendants;
                                pool.CollectDescendants(it, descendants);
                                // The collected set contains the starting transaction itself,
                                // while the command promises only the others; without this line
                                // each transaction would be listed as its own descendant.
                                descendants.erase(it);
                                return descendants;
                            });
}

RPCHelpMan savemempool() {
    return RPCHelpMan{
        "savemempool",
        "\nDumps the mempool to disk. It will fail until the previous dump is fully loaded.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("savemempool", "") + JsonRpcHelpExample("savemempool", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CTxMemPool& pool = RequireMempool(request.context);
            // Saving before loading has finished would replace the file on disk by a pool that
            // lacks part of its contents, so the transactions not yet read would be lost.
            if (!pool.WasLoaded()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "The mempool was not loaded yet");
            }
            if (!SaveMempoolToFile(pool)) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Unable to dump mempool to disk");
            }
            return UniValue::VNULL;
        },
    };
}

// ---------------------------------------------------------------------------
// Chain maintenance

std::string BlockHashArgExamples(const std::string& method) {
    return CliHelpExample(method, "\"blockhash\"") + JsonRpcHelpExample(method, "\"blockhash\"");
}

// The entry of the request's first argument, looked up under the main lock.
CBlockIndex* MaintenanceTarget(ChainstateManager& chainman, const JSONRPCRequest& request) {
    // Parsed before the lock is taken, so work on the argument does not hold cs_main.
    const uint256 hash = ParseHashParam(request.params[0], "blockhash");
    // reconsiderblock calls this with cs_main already held, so the function depends on that lock
    // being recursive. For the other callers it is released on return, and they go on with the
    // bare pointer.
    LOCK(cs_main);
    CBlockIndex* entry = chainman.m_blockman.LookupBlockIndex(hash);
    if (entry == nullptr) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    return entry;
}

void ThrowUnlessValid(const BlockCheckState& state) {
    // Turns the outcome of a chain operation into the RPC answer. It must come last in a command:
    // by then the chain may already have changed, and the error only reports that, it does not
    // roll anything back.
    if (!state.IsValid()) throw MakeRpcErrorObject(RPC_DATABASE_ERROR, state.ToString());
}

RPCHelpMan invalidateblock() {
    return RPCHelpMan{
        "invalidateblock",
        "\nPermanently marks a block as invalid, as if it violated a consensus rule.\n",
        {BlockHashArg("the hash of the block to mark as invalid")},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{BlockHashArgExamples("invalidateblock")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            CBlockIndex* entry = MaintenanceTarget(chainman, request);
            // Without genesis the active chain would be empty, and every
            // command that reads the tip would read through nothing.
            if (entry->pprev == nullptr) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Invalid parameter, the genesis block cannot be "
                                         "invalidated");
            }
            const CChainParams& chainparams = ActiveChainParams();
            Chainstate& chainstate = chainman.GetActiveChainstate();
            BlockCheckState state;
            // Runs after the look-up's lock is released. The operation reports its outcome through
            // `state`, which then decides whether the next step happens.
            chainstate.InvalidateBlock(state, chainparams, entry);
            // Marking the block may take it off the active chain, so the best remaining branch has
            // to be chosen now. This is skipped after a failure, which keeps the first error in
            // `state` for the answer.
            if (state.IsValid()) chainstate.ActivateBestChain(state, chainparams);
            ThrowUnlessValid(state);
            return UniValue::VNULL;
        },
    };
}

RPCHelpMan reconsiderblock() {
    return RPCHelpMan{
        "reconsiderblock",
        "\nRemoves invalidity status of a block, its ancestors and its descendants, reconsider "
        "them for activation.\nThis can be used to undo the effects of invalidateblock.\n",
        {BlockHashArg("the hash of the block to reconsider")},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{BlockHashArgExamples("reconsiderblock")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            Chainstate& chainstate = chainman.GetActiveChainstate();
            {
                // The marks go while the look-up's lock is still held.
                LOCK(cs_main);
                // ClearFailureFlags only changes marks in the index; no block is connected here.
                // That is left to ActivateBestChain below, once this scope has released cs_main.
                chainstate.ClearFailureFlags(MaintenanceTarget(chainman, request));
            }
            // A fresh state for the activation alone; the call above takes none. An error answered
            // from here thus concerns the activation, while the failure marks are already cleared.
            BlockCheckState state;
            chainstate.ActivateBestChain(state, ActiveChainParams());
            ThrowUnlessValid(state);
            return UniValue::VNULL;
        },
    };
}

RPCHelpMan preciousblock() {
    return RPCHelpMan{
        "preciousblock",
        "\nTreats a block as if it were received before others with the same work.\n\nA later "
        "preciousblock call can override the effect of an earlier one.\n\nThe effects of "
        "preciousblock are not retained across restarts.\n",
        {BlockHashArg("the hash of the block to mark as precious")},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{BlockHashArgExamples("preciousblock")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            CBlockIndex* entry = MaintenanceTarget(chainman, request);
            BlockCheckState state;
            // No ActivateBestChain call follows, unlike in the two commands above: the state, the
            // parameters and the entry are all handed to this one call, and its outcome is the
            // command's outcome.
            chainman.GetActiveChainstate().PreciousBlock(state, ActiveChainParams(), entry);
            ThrowUnlessValid(state);
            return UniValue::VNULL;
        },
    };
}

std::string CheckLevelHelp() {
    std::string levels;
    for (const std::string& text : CheckLevelDescriptions) {
        // The separator goes in front of each text but the first, whose dash comes from the format
        // string below.
        if (!levels.empty()) levels += "\n- ";
        levels += text;
    }
    return StringFormat("How thorough the block verification is:\n - %s", levels);
}

RPCHelpMan verifychain() {
    return RPCHelpMan{
        "verifychain",
        "\nVerifies blockchain database.\n",
        {
            {"checklevel", RPCArg::Type::NUMBER, StringFormat("%d, range=0-4", DEFAULT_CHECKLEVEL),
             CheckLevelHelp()},
            {"nblocks", RPCArg::Type::NUMBER, StringFormat("%d, 0=all", DEFAULT_CHECKBLOCKS),
             "The number of blocks to check."},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", "Verified or not"},
        RPCExampleText{NoArgumentExamples("verifychain")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The defaults are the same constants that the help text prints, so the two cannot
            // disagree. The values are passed on to the verifier as given.
            const int level =
                request.params[0].isNull() ? DEFAULT_CHECKLEVEL : request.params[0].get_int();
            const int depth =
                request.params[1].isNull() ? DEFAULT_CHECKBLOCKS : request.params[1].get_int();
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            // Held for the whole verification, so the tip and the coins cannot move under the
            // verifier. A deep check therefore keeps other commands that need cs_main waiting
            // until it ends.
            LOCK(cs_main);
            BlockVerifier verifier;
            return verifier.VerifyDB(ActiveChainParams(), chainman.GetActiveChainstate().CoinsTip(),
                                     level, depth);
        },
    };
}

RPCHelpMan pruneblockchain() {
    return RPCHelpMan{
        "pruneblockchain",
        "",
        {
            {"height", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
             "The block height to prune up to. May be set to a discrete height, or to a " +
                 EPOCH_TIME_PHRASE +
                 "\n                  to prune blocks whose block time is at least 2 hours older "
                 "than the provided timestamp."},
        },
        RPCResult{RPCResult::Type::NUMBER, "", "Height of the last block pruned"},
        RPCExampleText{CliHelpExample("pruneblockchain", "1000") +
                       JsonRpcHelpExample("pruneblockchain", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Tested first, so the answer on a node that keeps all its blocks does not depend on
            // the argument.
            if (!fPruneMode) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR,
                                         "Cannot prune blocks because node is not in prune mode.");
            }
            ChainstateManager& chainman = RequireChainstateManager(request.context);
            LOCK(cs_main);
            const CChain& chain = chainman.ActiveChain();
            int height = request.params[0].get_int();
            if (height < 0) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Negative block height.");
            }
            // Tells times from heights by size: 1700000000 is read as a time, while 1000000000
            // itself still counts as a height and is then refused on any shorter chain.
            if (height > PRUNE_TIME_THRESHOLD) {
                // Looks for the first block at or after the time less two hours: 1700000000
                // searches from 1699992800. The margin allows for block timestamps that are not
                // exact.
                const CBlockIndex* entry =
                    chain.FirstBlockWithTimeAndHeight(height - PRUNE_TIME_WINDOW, 0);
                // No block is that late, which means that the whole chain is older than the given
                // time. This is an error and not a request to prune everything.
                if (entry == nullptr) {
                    throw MakeRpcErrorObject(
                        RPC_INVALID_PARAMETER,
                        "Could not find block with at least the specified timestamp.");
                }
                height = entry->nHeight;
            }
            // Heights are compared as unsigned from here on. That keeps their values, because a
            // negative request was refused above.
            const unsigned int chain_height = static_cast<unsigned int>(chain.Height());
            if (chain_height < ActiveChainParams().PruneStartHeight()) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Blockchain is too short for pruning.");
            }
            // The tip's own height is still accepted here and then lowered by the next step, so
            // only requests beyond the chain are errors.
            if (static_cast<unsigned int>(height) > chain_height) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Blockchain is shorter than the attempted prune height.");
            }
            // A request too near the tip is lowered, not refused: with the tip at 2000, asking for
            // 1900 prunes up to 2000 - 288 = 1712. The caller is not told; only the RPC log
            // category mentions it.
            if (static_cast<unsigned int>(height) > chain_height - MIN_BLOCKS_KEPT) {
                LogPrint(LogCategory::RPC,
                         "Attempt to prune blocks close to the tip.  Retaining the minimum "
                         "number of blocks.\n");
                height = static_cast<int>(chain_height - MIN_BLOCKS_KEPT);
            }
            PruneBlockFilesManual(height);
            // The answer is measured from the index after pruning and is not the requested height,
            // so it shows what is really left on disk. The two can differ, for example when the
            // lowered height above was used.
            return LowestHeightWithData(chain.Tip());
        },
    };
}

}  // namespace

NodeContext& RequireNodeContext(const util::Ref& context) {
    // The context can hold an object of any type, so the type is tested before the typed access.
    // The other Require helpers start here and so share this error.
    if (!context.Has<NodeContext>()) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node context not found");
    }
    return context.Get<NodeContext>();
}

// The returned reference belongs to the node context; nothing is copied or locked, so the caller
// takes the pool's lock itself. A missing pool has an error code of its own because a node can run
// without one.
CTxMemPool& RequireMempool(const util::Ref& context) {
    NodeContext& node = RequireNodeContext(context);
    if (!node.mempool) {
        throw MakeRpcErrorObject(RPC_CLIENT_MEMPOOL_DISABLED,
                                 "Mempool disabled or instance not found");
    }
    return *node.mempool;
}

ChainstateManager& RequireChainstateManager(const util::Ref& context) {
    NodeContext& node = RequireNodeContext(context);
    // Unlike the pool and the peer connections, the chain manager counts as a part the node must
    // have, so its absence is answered as an internal error.
    if (node.chainman == nullptr) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node chainman not found");
    }
    return *node.chainman;
}

CConnman& RequireConnman(const util::Ref& context) {
    NodeContext& node = RequireNodeContext(context);
    // Running without peer connections is a state that a client can meet, so it gets its own code
    // and does not look like a broken node.
    if (!node.connman) {
        throw MakeRpcErrorObject(RPC_CLIENT_P2P_DISABLED,
                                 "Error: Peer-to-peer functionality missing or disabled");
    }
    return *node.connman;
}

// Divides the target of difficulty 1 (exponent 29, mantissa 65535, compact form 0x1d00ffff) by the
// block's target. For 0x1b0404cb the exponent is 27 and the mantissa 263371: 65535 / 263371 is
// about 0.24883, and two steps of 256 give about 16307.42.
double GetDifficulty(const CBlockIndex* blockindex) {
    InternalCheck(blockindex);
    // The top byte of the compact form is the target's length in bytes; the low three bytes, used
    // in the next line, are its leading digits.
    int shift = (blockindex->nBits >> 24) & 0xff;
    double difficulty = 65535.0 / static_cast<double>(blockindex->nBits & 0x00ffffff);
    // Each missing exponent step means a target 256 times smaller, and so a difficulty 256 times
    // greater.
    while (shift < 29) {
        difficulty *= 256.0;
        ++shift;
    }
    // The opposite case, an easier target than that of difficulty 1: 0x1e00ffff takes one step and
    // gives 1 / 256 = 0.00390625. At most one of the two loops runs for a given block.
    while (shift > 29) {
        difficulty /= 256.0;
        --shift;
    }
    return difficulty;
}

void RecordLatestBlockForWaiters(const CBlockIndex* entry) REQUIRES(!g_latest_block_mutex) {
    {
        // Taken also without an entry: a waiter between its test of its
        // condition and its wait still holds it, so no wake-up can fall in
        // that gap.
        LOCK(g_latest_block_mutex);
        // Without an entry the old record stays, but the waiters are still woken so that they test
        // their conditions again, the release flag included.
        if (entry != nullptr) {
            g_latest_block.hash = entry->GetBlockHash();
            g_latest_block.height = entry->nHeight;
        }
    }
    // Sent after the mutex is released, so the woken threads do not run straight into a lock that
    // this thread still holds. Those whose condition does not hold go back to sleep.
    g_latest_block_cv.notify_all();
}

// Ends the current waits and those begun later, because the flag stays set until
// RearmBlockWaiters. The waiters answer the last recorded block as they would on a time-out.
void ReleaseBlockWaiters() REQUIRES(!g_latest_block_mutex) {
    {
        LOCK(g_latest_block_mutex);
        // Changed under the mutex, so a waiter cannot test the old value and fall asleep just
        // after the notification below.
        g_block_waiters_released = true;
    }
    g_latest_block_cv.notify_all();
}

// Has to run before waiting commands are served again; otherwise they would answer at once. No
// notification is needed, since clearing the flag cannot satisfy any waiter.
void RearmBlockWaiters() REQUIRES(!g_latest_block_mutex) {
    LOCK(g_latest_block_mutex);
    g_block_waiters_released = false;
}

// Works out from the two entries alone, without asking the active chain, whether `block` lies on
// the chain that ends in `tip`. Callers can therefore use it after releasing cs_main and still get
// an answer that fits the tip they captured.
int ConfirmationsAndNextBlock(const CBlockIndex* tip, const CBlockIndex* block,
                              const CBlockIndex*& successor) {
    // The block one above `block` on the tip's chain, or null when there is none, as for the tip
    // itself.
    const CBlockIndex* candidate = tip->GetAncestor(block->nHeight + 1);
    // Equal height is not enough: only if that successor builds on `block` is `block` on the tip's
    // chain. With the tip at 100 and the block at 95, the entry at 96 must have it as parent, and
    // the count is 100 - 95 + 1 = 6.
    if (candidate != nullptr && candidate->pprev == block) {
        successor = candidate;
        return tip->nHeight - block->nHeight + 1;
    }
    successor = nullptr;
    // What remains is either the tip, which has one confirmation and no successor, or a block off
    // the tip's chain, marked by -1.
    return block == tip ? 1 : -1;
}

// Reads a block and turns each kind of failure into its own message. The entry's status is read
// here, so getblock calls it with cs_main held.
CBlock ReadBlockForRpc(const CBlockIndex* entry) {
    CBlock block;
    // All three parts are needed to speak of pruning: the node has pruned before, the data is
    // absent now, and a transaction count shows that it was once there. A block known only by its
    // header has no count and falls through to the read below, which then fails as not found.
    if (fHavePruned && !(entry->nStatus & BLOCK_HAVE_DATA) && entry->nTx > 0) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available (pruned data)");
    }
    // Filled by the read only when data was found but is unusable. That separates a damaged file,
    // for which the answer suggests a remedy, from one that is simply absent.
    std::string damage;
    if (!ReadBlockFromDisk(block, entry, ActiveChainParams().GetConsensus(), &damage)) {
        if (!damage.empty()) throw MakeRpcErrorObject(RPC_MISC_ERROR, DamagedBlockText(damage));
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    }
    return block;
}

std::string DamagedBlockText(const std::string& damage) {
    // A reindex keeps it out of the index and the chain, and the download
    // then takes it from peers again.
    return "Block data on disk is damaged: " + damage +
           " (restart with -reindex to fetch it again from peers)";
}

// Takes a copy of the fields that the JSON builders must not read from the entry later; call it
// while cs_main is held, in the same scope as the look-up of the entry.
BlockEntryState BlockEntryStateOf(const CBlockIndex* index) {
    BlockEntryState state;
    state.tx_count = index->nTx;
    state.mweb_header = index->mweb_header;
    state.mweb_amount = index->mweb_amount;
    // Genesis has no parent, so the member keeps its initial value; BlockHeaderJson tests for a
    // parent before it shows this amount.
    if (index->pprev) state.prev_mweb_amount = index->pprev->mweb_amount;
    return state;
}

UniValue BlockHeaderJson(const CBlockIndex* tip, const CBlockIndex* index,
                         const BlockEntryState& state) {
    const CBlockIndex* successor = nullptr;
    // Uses the tip captured by the caller, so confirmations and "nextblockhash" agree with each
    // other even if the chain has moved on since.
    const int confirmations = ConfirmationsAndNextBlock(tip, index, successor);
    UniValue result(UniValue::VOBJ);
    result.pushKV("hash", index->GetBlockHash().ToHex());
    result.pushKV("confirmations", confirmations);
    result.pushKV("height", index->nHeight);
    result.pushKV("version", index->nVersion);
    // The cast gives the bit pattern of a signed version, which is what a reader needs to see the
    // signalling bits.
    result.pushKV("versionHex", BitsHex(static_cast<uint32_t>(index->nVersion)));
    result.pushKV("merkleroot", index->hashMerkleRoot.ToHex());
    result.pushKV("time", index->GetBlockTime());
    result.pushKV("mediantime", index->MedianPastTime());
    result.pushKV("nonce", static_cast<uint64_t>(index->nNonce));
    result.pushKV("bits", BitsHex(index->nBits));
    result.pushKV("difficulty", DifficultyToJson(GetDifficulty(index)));
    result.pushKV("chainwork", index->nChainWork.ArithToHex());
    // From the copied state, not from `index`, because this function may run without cs_main.
    result.pushKV("nTx", static_cast<uint64_t>(state.tx_count));
    // The extension keys appear only for blocks with an extension header, so older blocks keep the
    // plain set of keys.
    if (state.mweb_header) {
        UniValue header(UniValue::VOBJ);
        MwebHeaderJson(*state.mweb_header, header);
        result.pushKV("mweb_header", header);
        result.pushKV("mweb_amount", state.mweb_amount);
        // The parent's amount lets a client work out by how much this block changed the total; for
        // genesis there is nothing to compare with, and the key is left out.
        if (index->pprev) result.pushKV("prev_mweb_amount", state.prev_mweb_amount);
    }
    if (index->pprev) result.pushKV("previousblockhash", index->pprev->GetBlockHash().ToHex());
    // Missing for the tip and for blocks off the tip's chain, the two cases in which
    // ConfirmationsAndNextBlock finds no successor.
    if (successor) result.pushKV("nextblockhash", successor->GetBlockHash().ToHex());
    return result;
}

// `block` must be the block of `index`: the header fields are taken from the block as read, while
// height, median time, work and transaction count come from the index and `state`. No lock is
// needed, as the block is the caller's own copy.
UniValue BlockJson(const CBlock& block, const CBlockIndex* tip, const CBlockIndex* index,
                   const BlockEntryState& state, bool with_details) {
    const CBlockIndex* successor = nullptr;
    const int confirmations = ConfirmationsAndNextBlock(tip, index, successor);
    UniValue result(UniValue::VOBJ);
    result.pushKV("hash", index->GetBlockHash().ToHex());
    result.pushKV("confirmations", confirmations);
    // The same block is measured twice: here without witness and extension data, and below for
    // "size" with everything included. The difference is the space those two parts take.
    result.pushKV(
        "strippedsize",
        BlockSerializedSize(block, PROTOCOL_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB));
    result.pushKV("size", BlockSerializedSize(block, PROTOCOL_VERSION));
    result.pushKV("weight", BlockWeight(block));
    result.pushKV("height", index->nHeight);
    result.pushKV("version", block.nVersion);
    result.pushKV("versionHex", BitsHex(static_cast<uint32_t>(block.nVersion)));
    result.pushKV("merkleroot", block.hashMerkleRoot.ToHex());
    UniValue txs(UniValue::VARR);
    txs.reserve(block.vtx.size());
    // Fetched once for the whole block and not per transaction; the short form does not use it.
    const int serialize_flags = with_details ? SerializationFlagsForRpc() : 0;
    for (const CTransactionRef& tx : block.vtx) {
        if (with_details) {
            UniValue object(UniValue::VOBJ);
            TransactionToJson(*tx, uint256(), object, true, serialize_flags);
            // Moved, not copied: a decoded transaction is a deep tree, and a block may hold
            // thousands of them. The finished array is moved into the result for the same reason.
            txs.push_back(std::move(object));
        } else {
            txs.push_back(tx->GetHash().ToHex());
        }
    }
    result.pushKV("tx", std::move(txs));
    result.pushKV("time", static_cast<int64_t>(block.nTime));
    result.pushKV("mediantime", index->MedianPastTime());
    result.pushKV("nonce", static_cast<uint64_t>(block.nNonce));
    result.pushKV("bits", BitsHex(block.nBits));
    result.pushKV("difficulty", DifficultyToJson(GetDifficulty(index)));
    result.pushKV("chainwork", index->nChainWork.ArithToHex());
    result.pushKV("nTx", static_cast<uint64_t>(state.tx_count));
    // Follows the verbosity of the transactions: ids in the short form, full objects in the
    // detailed one. The key is missing when the block has no extension part.
    if (block.mweb_block) result.pushKV("mweb", MwebBlockJson(*block.mweb_block, with_details));
    if (index->pprev) result.pushKV("previousblockhash", index->pprev->GetBlockHash().ToHex());
    if (successor) result.pushKV("nextblockhash", successor->GetBlockHash().ToHex());
    return result;
}

void Bip9DeploymentJson(UniValue& softforks, const std::string& name,
                        const Consensus::Params& params, Consensus::DeploymentPos id) {
    const Consensus::DeploymentParams& deployment = params.deployments[id];
    // A deployment switched off for this network gets no entry at all, which a client can tell
    // apart from one that is "defined" but has not started.
    if (deployment.nStartTime == Consensus::DeploymentParams::NEVER_ACTIVE) return;
    const ThresholdState state = DeploymentStateAtTip(params, id);
    UniValue inner(UniValue::VOBJ);
    inner.pushKV("status", ThresholdStateName(state));
    // The version bit has a meaning for signalling only in this state, so it is left out in the
    // others.
    if (state == ThresholdState::STARTED) inner.pushKV("bit", deployment.bit);
    // A deployment is scheduled either by median time or by height. One non-zero time is enough to
    // choose the time form; with both at 0 the heights are shown.
    const bool by_time = deployment.nStartTime != 0 || deployment.nTimeout != 0;
    if (by_time) {
        inner.pushKV("start_time", deployment.nStartTime);
        inner.pushKV("timeout", deployment.nTimeout);
    } else {
        inner.pushKV("start_height", deployment.nStartHeight);
        inner.pushKV("timeout_height", deployment.nTimeoutHeight);
    }
    // Used twice: as "since" for the present state, and, once that state is active, as the height
    // from which the rules apply.
    const int since = DeploymentSinceHeightAtTip(params, id);
    inner.pushKV("since", since);
    // Counting signals makes sense only while the period of voting runs, so the statistics are
    // gathered for this state alone.
    if (state == ThresholdState::STARTED) {
        const DeploymentStats stats = DeploymentStatisticsAtTip(params, id);
        UniValue statistics(UniValue::VOBJ);
        statistics.pushKV("period", stats.period);
        statistics.pushKV("threshold", stats.threshold);
        statistics.pushKV("elapsed", stats.elapsed);
        statistics.pushKV("count", stats.count);
        statistics.pushKV("possible", stats.possible);
        inner.pushKV("statistics", statistics);
    }
    // Serves both as the value of "type" and as the name of the nested object, so a client can
    // read the type and use it as the key to look further.
    const std::string kind = by_time ? "bip9" : "bip8";
    UniValue entry(UniValue::VOBJ);
    entry.pushKV("type", kind);
    entry.pushKV(kind, inner);
    if (state == ThresholdState::ACTIVE) entry.pushKV("height", since);
    entry.pushKV("active", state == ThresholdState::ACTIVE);
    softforks.pushKV(name, entry);
}

void BuriedDeploymentJson(UniValue& softforks, const std::string& name, int height) {
    // The largest int marks a deployment without a height on this network. Returning here also
    // keeps a meaningless height out of the answer.
    if (height == std::numeric_limits<int>::max()) return;
    UniValue entry(UniValue::VOBJ);
    entry.pushKV("type", "buried");
    // Speaks about the next block, not the tip: with a fork height of 100 and the tip at 99 the
    // rules are already reported active, because block 100 has to obey them. The chain is read
    // here, so the caller holds cs_main.
    entry.pushKV("active", ChainActive().Height() + 1 >= height);
    entry.pushKV("height", height);
    softforks.pushKV(name, entry);
}

// Fills `info` with one entry's report. The caller holds the pool's lock throughout, because the
// entry, its links to parents and children and the pool's lists are all read without copying. It
// may throw near the end, after `info` has been partly filled, so a caller must not use the object
// in that case.
void MempoolEntryJson(const CTxMemPool& pool, UniValue& info, const MemPoolEntry& entry) {
    const CTransaction& tx = entry.GetTx();

    // Groups the four fees in coin units. Some of the same figures follow again as flat keys of
    // the outer object, which the help marks as deprecated.
    UniValue fees(UniValue::VOBJ);
    fees.pushKV("base", AmountToJsonNumber(entry.GetFee()));
    fees.pushKV("modified", AmountToJsonNumber(entry.GetModifiedFee()));
    fees.pushKV("ancestor", AmountToJsonNumber(entry.GetModFeesWithAncestors()));
    fees.pushKV("descendant", AmountToJsonNumber(entry.GetModFeesWithDescendants()));
    info.pushKV("fees", fees);

    info.pushKV("vsize", entry.VirtualSize());
    info.pushKV("weight", entry.GetWeight());
    info.pushKV("mwebweight", entry.GetMwebWeight());
    info.pushKV("fee", AmountToJsonNumber(entry.GetFee()));
    info.pushKV("modifiedfee", AmountToJsonNumber(entry.GetModifiedFee()));
    info.pushKV("time", entry.GetTime());
    info.pushKV("height", static_cast<int>(entry.GetHeight()));
    info.pushKV("descendantcount", entry.GetCountWithDescendants());
    info.pushKV("descendantsize", entry.GetSizeWithDescendants());
    info.pushKV("descendantmwebweight", entry.GetMWEBWeightWithDescendants());
    // Written as the raw integer, without AmountToJsonNumber, so it has another unit than
    // "descendant" inside "fees"; "ancestorfees" below does the same. Changing either would alter
    // the numbers that clients already read.
    info.pushKV("descendantfees", entry.GetModFeesWithDescendants());
    info.pushKV("ancestorcount", entry.GetCountWithAncestors());
    info.pushKV("ancestorsize", entry.GetSizeWithAncestors());
    info.pushKV("ancestormwebweight", entry.GetMWEBWeightWithAncestors());
    info.pushKV("ancestorfees", entry.GetModFeesWithAncestors());
    // The entry remembers its position in the pool's witness-hash list, which saves a second hash
    // computation. The position is good only while the entry is in the pool and the lock is held.
    info.pushKV("wtxid", pool.WtxidList()[entry.m_wtxid_slot].first.ToHex());

    // A set, because several inputs may spend outputs of one parent: two inputs from the same
    // transaction give one id. It also puts the ids in sorted order.
    std::set<std::string> depends;
    for (const CTxIn& txin : tx.vin) {
        // Only parents that are still in the pool count; an input that spends a confirmed output
        // adds nothing.
        if (pool.HasTx(txin.prevout.hash)) depends.insert(txin.prevout.hash.ToHex());
    }
    if (tx.m_mwebTx) {
        const TxBody& body = tx.m_mwebTx->GetBody();
        // Collected into a set so that the ids come out sorted and without repeats, both for the
        // parent search and for the "inputs" array below. `created` does the same for the outputs.
        std::set<mw::Hash> spent;
        for (const Input& input : body.GetInputs()) spent.insert(input.GetOutputID());
        std::set<mw::Hash> created;
        for (const Output& output : body.GetOutputs()) created.insert(output.GetOutputID());
        for (const mw::Hash& id : spent) {
            // An extension input names an output id and not a transaction, so the parent cannot be
            // read off the input; the pool is asked for the entry instead. The id found joins the
            // same `depends` set as the ordinary parents, and a parent linked in both ways appears
            // once.
            const std::optional<CTxMemPool::txiter> parent = pool.FindEntryForInput(TxInputRef(id));
            if (parent) depends.insert((*parent)->GetTx().GetHash().ToHex());
        }

        UniValue weight(UniValue::VOBJ);
        weight.pushKV("base", entry.GetMwebWeight());
        weight.pushKV("ancestor", entry.GetMWEBWeightWithAncestors());
        weight.pushKV("descendant", entry.GetMWEBWeightWithDescendants());
        UniValue pegins(UniValue::VARR);
        // Peg-in and peg-out amounts are given as raw integers, whereas "fee" of the same object
        // goes through AmountToJsonNumber, so the units differ within it.
        for (const PegInCoin& pegin : body.CollectPegIns()) {
            UniValue coin(UniValue::VOBJ);
            coin.pushKV("amount", pegin.GetAmount());
            coin.pushKV("kernel_id", MwebHex(pegin.GetKernelID()));
            pegins.push_back(coin);
        }
        UniValue pegouts(UniValue::VARR);
        for (const PegOutCoin& pegout : body.CollectPegOuts()) {
            UniValue coin(UniValue::VOBJ);
            coin.pushKV("amount", pegout.GetAmount());
            coin.pushKV("scriptpubkey", BytesToHex(pegout.GetScriptPubKey()));
            pegouts.push_back(coin);
        }
        UniValue inputs(UniValue::VARR);
        for (const mw::Hash& id : spent) inputs.push_back(MwebHex(id));
        UniValue outputs(UniValue::VARR);
        for (const mw::Hash& id : created) outputs.push_back(MwebHex(id));
        UniValue mweb(UniValue::VOBJ);
        mweb.pushKV("weight", weight);
        mweb.pushKV("fee", AmountToJsonNumber(body.SumFees()));
        mweb.pushKV("lock_height", body.MaxLockHeight());
        mweb.pushKV("pegins", pegins);
        mweb.pushKV("pegouts", pegouts);
        mweb.pushKV("inputs", inputs);
        mweb.pushKV("outputs", outputs);
        info.pushKV("mweb", mweb);
    }
    // Written only now because both kinds of input, ordinary and extension, may have added parents
    // to the set.
    UniValue depends_json(UniValue::VARR);
    for (const std::string& txid : depends) depends_json.push_back(txid);
    info.pushKV("depends", depends_json);

    UniValue spent_by(UniValue::VARR);
    // Lists direct children only, from the links stored in the entry. Transactions further down
    // are found through getmempooldescendants.
    for (const MemPoolEntry& child : entry.GetMemPoolChildrenConst()) {
        spent_by.push_back(child.GetTx().GetHash().ToHex());
    }
    info.pushKV("spentby", spent_by);

    // Under BIP125 a transaction can be replaceable through an unconfirmed ancestor that signals
    // it, so the answer needs the pool and not the transaction alone.
    const RbfState rbf = RbfStateInPool(tx, pool);
    // Undetermined means that the transaction was not found in the pool. The exception drops the
    // whole report, so no entry is shown with a guessed value.
    if (rbf == RbfState::Undetermined) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Transaction is not in mempool");
    }
    info.pushKV("bip125-replaceable", rbf == RbfState::Replaceable);
    info.pushKV("unbroadcast", pool.GetUnbroadcast().count(tx.GetHash()) > 0);
}

UniValue MempoolInfoJson(const CTxMemPool& pool) {
    // Outer lock: the figures below, each read under the pool lock, are
    // of one state of the pool.
    LOCK(pool.m_pool_lock);
    // The option is in megabytes of a million bytes: 300 becomes 300000000. The product is formed
    // in 64 bits, which leaves room for settings above 2 GB.
    const int64_t max_pool = gArgs.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE) * 1000000;
    UniValue result(UniValue::VOBJ);
    result.pushKV("loaded", pool.WasLoaded());
    result.pushKV("size", static_cast<uint64_t>(pool.size()));
    result.pushKV("bytes", pool.GetTotalTxSize());
    result.pushKV("usage", pool.EstimateMemoryUsage());
    result.pushKV("maxmempool", max_pool);
    // The pool's own minimum depends on how full it is measured against the limit and may lie
    // below the relay fee. The higher of the two is what a transaction has to pay, so that is the
    // one reported.
    const FeeRate min_fee =
        std::max(pool.RollingMinimumFeeRate(static_cast<uint64_t>(max_pool)), g_min_relay_fee_rate);
    // A rate is shown as the fee for 1000 bytes, which gives the per-kB figure named in the help.
    result.pushKV("mempoolminfee", AmountToJsonNumber(min_fee.FeeForSize(1000)));
    result.pushKV("minrelaytxfee", AmountToJsonNumber(g_min_relay_fee_rate.FeeForSize(1000)));
    result.pushKV("unbroadcastcount", static_cast<uint64_t>(pool.GetUnbroadcast().size()));
    return result;
}

UniValue MempoolContentsJson(const CTxMemPool& pool, bool verbose, bool include_sequence) {
    // Refused before any lock is taken. The long form is an object keyed by txid, so a sequence
    // number would have no place of its own among the keys.
    if (verbose && include_sequence) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Verbose results cannot contain mempool sequence values.");
    }
    if (verbose) {
        // Held while the whole report is built, because the entries are read in place. On a large
        // pool this keeps other users of the pool waiting, unlike the short form below.
        LOCK(pool.m_pool_lock);
        UniValue result(UniValue::VOBJ);
        // The witness-hash list holds every entry once, mostly in the order
        // the entries were made, which walks memory far more evenly than the
        // hashed txid index does on a large pool.
        for (const auto& [wtxid, it] : pool.WtxidList()) {
            UniValue info(UniValue::VOBJ);
            MempoolEntryJson(pool, info, *it);
            // Appends without searching for an existing key, as pushKV would do for each
            // insertion; on a large pool that search would make the work grow with the square of
            // its size. It is correct only because no txid occurs twice in the pool.
            result.__pushKV(it->GetTx().GetHash().ToHex(), info);
        }
        return result;
    }
    // The short form copies the ids under the lock and makes the text after releasing it, so the
    // lock is held for the copying alone.
    std::vector<uint256> txids;
    uint64_t sequence;
    {
        LOCK(pool.m_pool_lock);
        txids = pool.ListTxids();
        // Read under the same lock as the ids, so the number fits exactly this list. A client that
        // follows pool events can then tell which of them the list already includes.
        sequence = pool.GetSequence();
    }
    UniValue list(UniValue::VARR);
    list.reserve(txids.size());
    for (const uint256& txid : txids) list.push_back(txid.ToHex());
    // Without the sequence the answer is the bare array; with it the array moves into an object
    // under "txids".
    if (!include_sequence) return list;
    UniValue result(UniValue::VOBJ);
    result.pushKV("txids", list);
    result.pushKV("mempool_sequence", sequence);
    return result;
}

// The help for what MempoolEntryJson writes, shared by the commands that show pool entries. A key
// added to or removed from that function has to be changed here as well.
std::vector<RPCResult> MempoolEntryResultFields() {
    return {
        {RPCResult::Type::NUMBER, "vsize",
         "virtual transaction size as defined in BIP 141. This is different from actual "
         "serialized size for witness transactions as witness data is discounted."},
        {RPCResult::Type::NUMBER, "weight", "transaction weight as defined in BIP 141."},
        {RPCResult::Type::NUMBER, "mwebweight", "transaction MWEB weight"},
        {RPCResult::Type::AMOUNT_TEXT, "fee",
         "transaction fee in " + UNIT_TICKER + " (DEPRECATED)"},
        {RPCResult::Type::AMOUNT_TEXT, "modifiedfee",
         "transaction fee with fee deltas used for mining priority (DEPRECATED)"},
        {RPCResult::Type::EPOCH_TIME, "time",
         "local time transaction entered pool in seconds since 1 Jan 1970 GMT"},
        {RPCResult::Type::NUMBER, "height", "block height when transaction entered pool"},
        {RPCResult::Type::NUMBER, "descendantcount",
         "number of in-mempool descendant transactions (including this one)"},
        {RPCResult::Type::NUMBER, "descendantsize",
         "virtual transaction size of in-mempool descendants (including this one)"},
        {RPCResult::Type::NUMBER, "descendantmwebweight",
         "transaction MWEB weight of in-mempool descendants (including this one)"},
        {RPCResult::Type::AMOUNT_TEXT, "descendantfees",
         "modified fees (see above) of in-mempool descendants (including this one) (DEPRECATED)"},
        {RPCResult::Type::NUMBER, "ancestorcount",
         "number of in-mempool ancestor transactions (including this one)"},
        {RPCResult::Type::NUMBER, "ancestorsize",
         "virtual transaction size of in-mempool ancestors (including this one)"},
        {RPCResult::Type::NUMBER, "ancestormwebweight",
         "transaction MWEB weight of in-mempool ancestors (including this one)"},
        {RPCResult::Type::AMOUNT_TEXT, "ancestorfees",
         "modified fees (see above) of in-mempool ancestors (including this one) (DEPRECATED)"},
        {RPCResult::Type::HEX_TEXT, "wtxid",
         "hash of serialized transaction, including witness data"},
        {RPCResult::Type::OBJECT,
         "fees",
         "",
         {
             {RPCResult::Type::AMOUNT_TEXT, "base", "transaction fee in " + UNIT_TICKER},
             {RPCResult::Type::AMOUNT_TEXT, "modified",
              "transaction fee with fee deltas used for mining priority in " + UNIT_TICKER},
             {RPCResult::Type::AMOUNT_TEXT, "ancestor",
              "modified fees (see above) of in-mempool ancestors (including this one) in " +
                  UNIT_TICKER},
             {RPCResult::Type::AMOUNT_TEXT, "descendant",
              "modified fees (see above) of in-mempool descendants (including this one) in " +
                  UNIT_TICKER},
         }},
        {RPCResult::Type::ARRAY,
         "depends",
         "unconfirmed transactions used as inputs for this transaction",
         {{RPCResult::Type::HEX_TEXT, "transactionid", "parent transaction id"}}},
        {RPCResult::Type::ARRAY,
         "spentby",
         "unconfirmed transactions spending outputs from this transaction",
         {{RPCResult::Type::HEX_TEXT, "transactionid", "child transaction id"}}},
        {RPCResult::Type::BOOLEAN, "bip125-replaceable",
         "Whether this transaction could be replaced due to BIP125 (replace-by-fee)"},
        {RPCResult::Type::BOOLEAN, "unbroadcast",
         "Whether this transaction is currently unbroadcast (initial broadcast not yet "
         "acknowledged by any peers)"},
    };
}

// Adds this group's commands to the table. The names in the last column stand in the order in
// which the commands read their parameters by index, so both have to be changed together:
// "blockhash" first means params[0] in getblock.
void RegisterBlockchainRpcTable(RPCCommandTable& table) {
    // Static, because the table is given the address of each element and not a copy; a local array
    // would leave it with dangling pointers as soon as this function returned.
    static const CRPCCommand commands[]{
        {"blockchain", "getblockchaininfo", &getblockchaininfo, {}},
        {"blockchain", "getchaintxstats", &getchaintxstats, {"nblocks", "blockhash"}},
        {"blockchain", "getblockstats", &getblockstats, {"hash_or_height", "stats"}},
        {"blockchain", "getbestblockhash", &getbestblockhash, {}},
        {"blockchain", "getblockcount", &getblockcount, {}},
        {"blockchain", "getblock", &getblock, {"blockhash", "verbosity|verbose"}},
        {"blockchain", "getblockhash", &getblockhash, {"height"}},
        {"blockchain", "getblockheader", &getblockheader, {"blockhash", "verbose"}},
        {"blockchain", "getchaintips", &getchaintips, {}},
        {"blockchain", "getdifficulty", &getdifficulty, {}},
        {"blockchain", "getmempoolancestors", &getmempoolancestors, {"txid", "verbose"}},
        {"blockchain", "getmempooldescendants", &getmempooldescendants, {"txid", "verbose"}},
        {"blockchain", "getmempoolentry", &getmempoolentry, {"txid"}},
        {"blockchain", "getmempoolinfo", &getmempoolinfo, {}},
        {"blockchain", "getrawmempool", &getrawmempool, {"verbose", "mempool_sequence"}},
        {"blockchain", "gettxout", &gettxout, {"txid", "n", "include_mempool"}},
        {"blockchain", "gettxoutsetinfo", &gettxoutsetinfo, {"hash_type"}},
        {"blockchain", "pruneblockchain", &pruneblockchain, {"height"}},
        {"blockchain", "savemempool", &savemempool, {}},
        {"blockchain", "verifychain", &verifychain, {"checklevel", "nblocks"}},
        {"blockchain", "preciousblock", &preciousblock, {"blockhash"}},
        {"blockchain", "scantxoutset", &scantxoutset, {"action", "scanobjects"}},
        {"blockchain", "getblockfilter", &getblockfilter, {"blockhash", "filtertype"}},
        {"hidden", "invalidateblock", &invalidateblock, {"blockhash"}},
        {"hidden", "reconsiderblock", &reconsiderblock, {"blockhash"}},
        {"hidden", "waitfornewblock", &waitfornewblock, {"timeout"}},
        {"hidden", "waitforblock", &waitforblock, {"blockhash", "timeout"}},
        {"hidden", "waitforblockheight", &waitforblockheight, {"height", "timeout"}},
        {"hidden", "syncwithvalidationinterfacequeue", &syncwithvalidationinterfacequeue, {}},
        {"hidden", "dumptxoutset", &dumptxoutset, {"path"}},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
