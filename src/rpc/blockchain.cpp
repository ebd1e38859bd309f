#include <chain.h>
#include <net.h>
#include <node/node_context.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/check.h>
#include <util/ref.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// The waiters' view of the tip; zero until the first recording.
struct LatestBlockRecord {
    uint256 hash;
    int height{0};
};

std::mutex g_latest_block_mutex;
std::condition_variable g_latest_block_cv;
LatestBlockRecord g_latest_block;
// Set once RPC stops: waiters answer at once from then on. Not "RPC is not
// running": a node without "-server" runs its commands in process, and its
// waiters must wait for the tip as the server's do.
bool g_block_waiters_released{false};

// Seventeen significant digits: the value library's own sixteen would not
// give the same double back.
UniValue DifficultyToJson(double difficulty) {
    UniValue number;
    number.setNumStr(StringFormat("%.17g", difficulty));
    return number;
}

UniValue RecordToJson(const LatestBlockRecord& record) {
    UniValue result(UniValue::VOBJ);
    result.pushKV("hash", record.hash.ToHex());
    result.pushKV("height", record.height);
    return result;
}

// The time-out argument: milliseconds, 0 (the default) for none.
int TimeoutArgument(const JSONRPCRequest& request, size_t index) {
    return request.params.size() > index && !request.params[index].isNull()
               ? request.params[index].get_int()
               : 0;
}

// Waits until `done` holds for the record or the waiters are released, at most `timeout`
// milliseconds when that is not 0; answers the record at the end.
template <typename Condition>
UniValue WaitForRecord(int timeout_ms, Condition done) {
    std::unique_lock<std::mutex> lock(g_latest_block_mutex);
    const auto finished = [&] { return done(g_latest_block) || g_block_waiters_released; };
    if (timeout_ms != 0) {
        g_latest_block_cv.wait_until(
            lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
            finished);
    } else {
        g_latest_block_cv.wait(lock, finished);
    }
    return RecordToJson(g_latest_block);
}

RPCArg TimeoutArg() {
    return {"timeout", RPCArg::Type::NUMBER, "0",
            "Time in milliseconds to wait for a response. 0 indicates no timeout."};
}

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
            InternalCheck(tip != nullptr);
            return tip->GetBlockHash().ToHex();
        },
    };
}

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
            const CChain& chain = chainman.ActiveChain();
            const int height = request.params[0].get_int();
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
            return DifficultyToJson(GetDifficulty(chainman.ActiveChain().Tip()));
        },
    };
}

RPCHelpMan waitfornewblock() {
    return RPCHelpMan{
        "waitfornewblock",
        NEW_BLOCK_WAIT_TEXT,
        {TimeoutArg()},
        WaiterResult(),
        RPCExampleText{CliHelpExample("waitfornewblock", "1000") +
                       JsonRpcHelpExample("waitfornewblock", "1000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int timeout = TimeoutArgument(request, 0);
            LatestBlockRecord start;
            {
                std::lock_guard<std::mutex> lock(g_latest_block_mutex);
                start = g_latest_block;
            }
            return WaitForRecord(timeout, [&](const LatestBlockRecord& record) {
                return record.height != start.height || record.hash != start.hash;
            });
        },
    };
}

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
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const uint256 hash = ParseHashParam(request.params[0], "blockhash");
            const int timeout = TimeoutArgument(request, 1);
            return WaitForRecord(
                timeout, [&](const LatestBlockRecord& record) { return record.hash == hash; });
        },
    };
}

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
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int height = request.params[0].get_int();
            const int timeout = TimeoutArgument(request, 1);
            return WaitForRecord(
                timeout, [&](const LatestBlockRecord& record) { return record.height >= height; });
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
            SyncWithValidationInterfaceQueue();
            return UniValue::VNULL;
        },
    };
}

}  // namespace

NodeContext& RequireNodeContext(const util::Ref& context) {
    if (!context.Has<NodeContext>()) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node context not found");
    }
    return context.Get<NodeContext>();
}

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
    if (node.chainman == nullptr) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node chainman not found");
    }
    return *node.chainman;
}

CConnman& RequireConnman(const util::Ref& context) {
    NodeContext& node = RequireNodeContext(context);
    if (!node.connman) {
        throw MakeRpcErrorObject(RPC_CLIENT_P2P_DISABLED,
                                 "Error: Peer-to-peer functionality missing or disabled");
    }
    return *node.connman;
}

double GetDifficulty(const CBlockIndex* blockindex) {
    InternalCheck(blockindex);
    int shift = (blockindex->nBits >> 24) & 0xff;
    double difficulty = 65535.0 / static_cast<double>(blockindex->nBits & 0x00ffffff);
    while (shift < 29) {
        difficulty *= 256.0;
        ++shift;
    }
    while (shift > 29) {
        difficulty /= 256.0;
        --shift;
    }
    return difficulty;
}

void RecordLatestBlockForWaiters(const CBlockIndex* entry) {
    {
        // Taken also without an entry: a waiter between its test of its
        // condition and its wait still holds it, so no wake-up can fall in
        // that gap.
        std::lock_guard<std::mutex> lock(g_latest_block_mutex);
        if (entry != nullptr) {
            g_latest_block.hash = entry->GetBlockHash();
            g_latest_block.height = entry->nHeight;
        }
    }
    g_latest_block_cv.notify_all();
}

void ReleaseBlockWaiters() {
    {
        std::lock_guard<std::mutex> lock(g_latest_block_mutex);
        g_block_waiters_released = true;
    }
    g_latest_block_cv.notify_all();
}

void RegisterBlockchainRpcTable(RPCCommandTable& table) {
    static const CRPCCommand commands[]{
        {"blockchain", "getbestblockhash", &getbestblockhash, {}},
        {"blockchain", "getblockcount", &getblockcount, {}},
        {"blockchain", "getblockhash", &getblockhash, {"height"}},
        {"blockchain", "getdifficulty", &getdifficulty, {}},
        {"hidden", "waitfornewblock", &waitfornewblock, {"timeout"}},
        {"hidden", "waitforblock", &waitforblock, {"blockhash", "timeout"}},
        {"hidden", "waitforblockheight", &waitforblockheight, {"height", "timeout"}},
        {"hidden", "syncwithvalidationinterfacequeue", &syncwithvalidationinterfacequeue, {}},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
