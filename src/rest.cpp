#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <core_io.h>
#include <httpserver.h>
#include <index/txindex.h>
#include <logging.h>
#include <node/node_context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/check.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct FormatRow {
    RestFormat format;
    const char* suffix;
};

// Parsing and the list of available formats follow this order.
constexpr FormatRow FORMAT_TABLE[] = {
    {RestFormat::Undefined, ""},
    {RestFormat::Binary, "bin"},
    {RestFormat::Hex, "hex"},
    {RestFormat::Json, "json"},
};

struct RestUtxo {
    uint32_t height{0};
    CTxOut out;
};

bool RestErrorReply(HTTPRequest* req, int status, const std::string& message) {
    req->AddReplyHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

std::string FormatNotFound() {
    return "output format not found (available: " + RestAvailableFormats() + ")";
}

bool FormatError(HTTPRequest* req) { return RestErrorReply(req, 404, FormatNotFound()); }

bool JsonOnlyFormatError(HTTPRequest* req) {
    return RestErrorReply(req, 404, "output format not found (available: json)");
}

// The three success forms; the bytes of binary and hex answers come from a
// stream.
bool ReplyBytes(HTTPRequest* req, RestFormat format, const CDataStream& stream) {
    const std::span<const unsigned char> bytes(stream.data(), stream.size());
    if (format == RestFormat::Binary) {
        req->AddReplyHeader("Content-Type", "application/octet-stream");
        req->WriteReply(200, std::string(bytes.begin(), bytes.end()));
    } else {
        req->AddReplyHeader("Content-Type", "text/plain");
        req->WriteReply(200, BytesToHex(bytes) + "\n");
    }
    return true;
}

// A binary or hex answer made from `bytes`, which it takes.
bool ReplyOwnedBytes(HTTPRequest* req, RestFormat format, std::vector<unsigned char>&& bytes) {
    if (format == RestFormat::Binary) {
        req->AddReplyHeader("Content-Type", "application/octet-stream");
        req->WriteReplyMoved(200, std::move(bytes));
    } else {
        req->AddReplyHeader("Content-Type", "text/plain");
        std::string text = BytesToHex(bytes);
        text += '\n';
        req->WriteReplyMoved(200, std::move(text));
    }
    return true;
}

// The answer to a stored block that no longer reads as its entry's: the
// server's data is wrong, not the request.
bool DamagedBlockReply(HTTPRequest* req, const std::string& param, const std::string& damage) {
    return RestErrorReply(req, 500, param + " is damaged on disk: " + damage);
}

bool ReplyJson(HTTPRequest* req, const UniValue& value) {
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteReply(200, value.write() + "\n");
    return true;
}

bool RestCheckWarmup(HTTPRequest* req) {
    std::string status;
    if (QueryRpcWarmup(&status)) {
        return RestErrorReply(req, 503, "Service temporarily unavailable: " + status);
    }
    return true;
}

NodeContext* GetNodeContext(const util::Ref& context, HTTPRequest* req) {
    if (context.Has<NodeContext>()) return &context.Get<NodeContext>();
    RestErrorReply(req, 500,
                   StringFormat("%s:%d (%s)\nInternal bug detected: Node context not found!\n"
                                "You may report this issue here: %s\n",
                                __FILE__, __LINE__, "GetNodeContext", INTERNAL_BUG_REPORT_URL));
    return nullptr;
}

CTxMemPool* RestGetMempool(const util::Ref& context, HTTPRequest* req) {
    if (context.Has<NodeContext>() && context.Get<NodeContext>().mempool) {
        return context.Get<NodeContext>().mempool.get();
    }
    RestErrorReply(req, 404, "Mempool disabled or instance not found");
    return nullptr;
}

// Serialized answers: the network stream at the protocol version, with
// the RPC serialization flags for blocks and transactions.
CDataStream RestStream(bool rpc_flags) {
    return CDataStream(SERIALIZE_TYPE_NETWORK,
                       PROTOCOL_VERSION | (rpc_flags ? SerializationFlagsForRpc() : 0));
}

bool RestGetTransaction(const util::Ref& context, HTTPRequest* req, const std::string& path) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestFormat format = RestParseDataFormat(param, path);
    uint256 txid;
    if (!ParseHexHash(param, txid)) return RestErrorReply(req, 400, "Invalid hash: " + param);
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    NodeContext* node = GetNodeContext(context, req);
    if (!node) return false;
    uint256 block_hash;
    const CTransactionRef tx = LookupTransaction(nullptr, node->mempool.get(), txid,
                                                 ActiveChainParams().GetConsensus(), block_hash);
    if (!tx) return RestErrorReply(req, 404, param + " not found");
    switch (format) {
        case RestFormat::Binary:
        case RestFormat::Hex: {
            CDataStream stream = RestStream(true);
            WriteTransactionWire(stream, *tx);
            return ReplyBytes(req, format, stream);
        }
        case RestFormat::Json: {
            UniValue object(UniValue::VOBJ);
            TransactionToJson(*tx, block_hash, object, true, 0);
            return ReplyJson(req, object);
        }
        default:
            return FormatError(req);
    }
}

bool RestGetBlockWithFormat(HTTPRequest* req, const std::string& path, bool details) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestFormat format = RestParseDataFormat(param, path);
    uint256 hash;
    if (!ParseHexHash(param, hash)) return RestErrorReply(req, 400, "Invalid hash: " + param);
    // Without flags that strip data, the answer is the stored form: sent
    // as it lies in the block file, neither decoded nor encoded again.
    const bool stored_form = (format == RestFormat::Binary || format == RestFormat::Hex) &&
                             SerializationFlagsForRpc() == 0;
    CBlock block;
    const CBlockIndex* entry;
    const CBlockIndex* tip;
    BlockEntryState state;
    {
        LOCK(cs_main);
        tip = ChainActive().Tip();
        entry = FindBlockIndexByHash(hash);
        if (!entry) return RestErrorReply(req, 404, param + " not found");
        state = BlockEntryStateOf(entry);
        if (fHavePruned && !(entry->nStatus & BLOCK_HAVE_DATA) && entry->nTx > 0) {
            return RestErrorReply(req, 404, param + " not available (pruned data)");
        }
        std::string damage;
        if (!stored_form &&
            !ReadBlockFromDisk(block, entry, ActiveChainParams().GetConsensus(), &damage)) {
            if (!damage.empty()) return DamagedBlockReply(req, param, damage);
            return RestErrorReply(req, 404, param + " not found");
        }
    }
    if (stored_form) {
        // Read without the main lock, with the checks of a full read.
        std::vector<unsigned char> bytes;
        std::string damage;
        if (!ReadCheckedBlockBytes(bytes, entry, ActiveChainParams(), &damage)) {
            if (!damage.empty()) return DamagedBlockReply(req, param, damage);
            // Pruned after the check above: say so, as the locked read would.
            LOCK(cs_main);
            if (fHavePruned && !(entry->nStatus & BLOCK_HAVE_DATA) && entry->nTx > 0) {
                return RestErrorReply(req, 404, param + " not available (pruned data)");
            }
            return RestErrorReply(req, 404, param + " not found");
        }
        return ReplyOwnedBytes(req, format, std::move(bytes));
    }
    switch (format) {
        case RestFormat::Binary:
        case RestFormat::Hex: {
            CDataStream stream = RestStream(true);
            stream.reserve(SerializedSize(block, stream.GetVersion()));
            stream << block;
            return ReplyBytes(req, format, stream);
        }
        case RestFormat::Json:
            return ReplyJson(req, BlockJson(block, tip, entry, state, details));
        default:
            return FormatError(req);
    }
}

bool RestGetBlock(const util::Ref&, HTTPRequest* req, const std::string& path) {
    return RestGetBlockWithFormat(req, path, true);
}

bool RestGetBlockNoTxDetails(const util::Ref&, HTTPRequest* req, const std::string& path) {
    return RestGetBlockWithFormat(req, path, false);
}

bool RestGetChainInfo(const util::Ref& context, HTTPRequest* req, const std::string& path) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    if (RestParseDataFormat(param, path) != RestFormat::Json) return JsonOnlyFormatError(req);
    JSONRPCRequest request(context);
    request.params = UniValue(UniValue::VARR);
    UniValue result;
    try {
        result = getblockchaininfo().HandleRequest(request);
    } catch (const UniValue& error) {
        return RestErrorReply(req, 500, error.write());
    } catch (const std::exception& e) {
        return RestErrorReply(req, 500, e.what());
    }
    return ReplyJson(req, result);
}

// The pool is looked for before the format.
bool RestPoolAnswer(const util::Ref& context, HTTPRequest* req, const std::string& path,
                    bool contents) {
    if (!RestCheckWarmup(req)) return false;
    const CTxMemPool* pool = RestGetMempool(context, req);
    if (!pool) return false;
    std::string param;
    if (RestParseDataFormat(param, path) != RestFormat::Json) return JsonOnlyFormatError(req);
    return ReplyJson(req,
                     contents ? MempoolContentsJson(*pool, true, false) : MempoolInfoJson(*pool));
}

bool RestGetMempoolInfo(const util::Ref& context, HTTPRequest* req, const std::string& path) {
    return RestPoolAnswer(context, req, path, false);
}

bool RestGetMempoolContents(const util::Ref& context, HTTPRequest* req, const std::string& path) {
    return RestPoolAnswer(context, req, path, true);
}

// The leading decimal number of a text as C's atoi reads it (white space,
// one sign, digits up to the first other character), or none when it lies
// outside the signed 32-bit range; no digits read as 0.
std::optional<int> LeadingInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int>(value);
}

std::vector<std::string> SplitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool RestGetHeaders(const util::Ref&, HTTPRequest* req, const std::string& path) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestFormat format = RestParseDataFormat(param, path);
    const std::vector<std::string> pieces = SplitAll(param, '/');
    if (pieces.size() != 2) {
        return RestErrorReply(req, 400,
                              "No header count specified. Use /rest/headers/<count>/<hash>.<ext>.");
    }
    const std::optional<int> count = LeadingInt32(pieces[0]);
    if (!count || *count < 1 || *count > MAX_REST_HEADERS_RESULTS) {
        return RestErrorReply(req, 400, "Header count out of range: " + pieces[0]);
    }
    uint256 hash;
    if (!ParseHexHash(pieces[1], hash)) {
        return RestErrorReply(req, 400, "Invalid hash: " + pieces[1]);
    }
    std::vector<const CBlockIndex*> headers;
    headers.reserve(*count);
    // For the JSON form: each entry's lock-guarded fields, in step.
    std::vector<BlockEntryState> states;
    const CBlockIndex* tip;
    {
        LOCK(cs_main);
        const CChain& chain = ChainActive();
        tip = chain.Tip();
        const CBlockIndex* entry = FindBlockIndexByHash(hash);
        while (entry != nullptr && chain.Contains(entry)) {
            headers.push_back(entry);
            states.push_back(BlockEntryStateOf(entry));
            if (headers.size() == static_cast<size_t>(*count)) break;
            entry = chain.Successor(entry);
        }
    }
    switch (format) {
        case RestFormat::Binary:
        case RestFormat::Hex: {
            CDataStream stream = RestStream(false);
            for (const CBlockIndex* entry : headers) stream << entry->ToBlockHeader();
            return ReplyBytes(req, format, stream);
        }
        case RestFormat::Json: {
            UniValue array(UniValue::VARR);
            for (size_t i = 0; i < headers.size(); ++i) {
                array.push_back(BlockHeaderJson(tip, headers[i], states[i]));
            }
            return ReplyJson(req, array);
        }
        default:
            return RestErrorReply(req, 404,
                                  "output format not found (available: .bin, .hex, .json)");
    }
}

bool RestGetBlockHashByHeight(const util::Ref&, HTTPRequest* req, const std::string& path) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestFormat format = RestParseDataFormat(param, path);
    int32_t height = 0;
    if (!ParseInt32Strict(param, &height) || height < 0) {
        return RestErrorReply(req, 400, "Invalid height: " + KeepSafeCharacters(param));
    }
    uint256 hash;
    {
        LOCK(cs_main);
        const CChain& chain = ChainActive();
        if (height > chain.Height()) return RestErrorReply(req, 404, "Block height out of range");
        hash = chain.AtHeight(height)->GetBlockHash();
    }
    switch (format) {
        case RestFormat::Binary: {
            CDataStream stream = RestStream(false);
            stream << hash;
            return ReplyBytes(req, format, stream);
        }
        case RestFormat::Hex:
            // Display order, unlike the bytes of the binary form.
            req->AddReplyHeader("Content-Type", "text/plain");
            req->WriteReply(200, hash.ToHex() + "\n");
            return true;
        case RestFormat::Json: {
            UniValue object(UniValue::VOBJ);
            object.pushKV("blockhash", hash.ToHex());
            return ReplyJson(req, object);
        }
        default:
            return FormatError(req);
    }
}

void RestCollectUtxos(const std::vector<COutPoint>& outpoints, const CCoinsView& view,
                      const CTxMemPool& pool, std::vector<bool>& hits,
                      std::vector<RestUtxo>& coins) {
    for (const COutPoint& outpoint : outpoints) {
        Coin coin;
        const bool hit =
            !pool.OutpointSpentInPool(OutputRef(outpoint)) && view.LookupCoin(outpoint, coin);
        hits.push_back(hit);
        if (hit) coins.push_back(RestUtxo{coin.nHeight, coin.out});
    }
}

bool RestGetUtxos(const util::Ref& context, HTTPRequest* req, const std::string& path) {
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestFormat format = RestParseDataFormat(param, path);
    std::vector<std::string> pieces;
    if (param.size() > 1) pieces = SplitAll(param.substr(1), '/');

    std::string body = req->TakeBody();
    if (pieces.empty() && body.empty()) return RestErrorReply(req, 400, "Error: empty request");

    bool check_mempool = false;
    std::vector<COutPoint> outpoints;
    bool uri_input = false;
    if (!pieces.empty()) {
        size_t first = 0;
        if (pieces[0] == "checkmempool") {
            check_mempool = true;
            first = 1;
        }
        for (size_t i = first; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            const size_t dash = piece.find('-');
            const std::string txid_text = dash == std::string::npos ? piece : piece.substr(0, dash);
            const std::string index_text =
                dash == std::string::npos ? piece : piece.substr(dash + 1);
            int32_t index = 0;
            if (!ParseInt32Strict(index_text, &index) || !IsHexDigits(txid_text)) {
                return RestErrorReply(req, 400, "Parse error");
            }
            uint256 txid;
            txid.AssignHexString(txid_text);
            outpoints.emplace_back(txid, static_cast<uint32_t>(index));
        }
        if (outpoints.empty()) return RestErrorReply(req, 400, "Error: empty request");
        uri_input = true;
    }

    switch (format) {
        case RestFormat::Hex:
        case RestFormat::Binary: {
            if (format == RestFormat::Hex) {
                const std::vector<unsigned char> decoded = HexToBytesFromString(body);
                body.assign(decoded.begin(), decoded.end());
            }
            if (body.empty()) break;
            if (uri_input) {
                return RestErrorReply(
                    req, 400, "Combination of URI scheme inputs and raw post data is not allowed");
            }
            try {
                CDataStream stream(
                    std::span<const unsigned char>(
                        reinterpret_cast<const unsigned char*>(body.data()), body.size()),
                    SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
                uint8_t flag = 0;
                stream >> flag;
                check_mempool = flag != 0;
                stream >> outpoints;
            } catch (const std::exception&) {
                return RestErrorReply(req, 400, "Parse error");
            }
            break;
        }
        case RestFormat::Json:
            if (!uri_input) return RestErrorReply(req, 400, "Error: empty request");
            break;
        default:
            return FormatError(req);
    }

    if (outpoints.size() > MAX_GETUTXOS_OUTPOINTS) {
        return RestErrorReply(req, 400,
                              StringFormat("Error: max outpoints exceeded (max: %d, tried: %d)",
                                           MAX_GETUTXOS_OUTPOINTS, outpoints.size()));
    }

    std::vector<bool> hits;
    std::vector<RestUtxo> coins;
    int chain_height;
    uint256 tip_hash;
    if (check_mempool) {
        const CTxMemPool* pool = RestGetMempool(context, req);
        if (!pool) return false;
        LOCK(cs_main);
        LOCK(pool->m_pool_lock);
        CCoinsViewMemPool view(&GetActiveChainstate().CoinsTip(), *pool);
        RestCollectUtxos(outpoints, view, *pool, hits, coins);
        chain_height = ChainActive().Height();
        tip_hash = ChainActive().Tip()->GetBlockHash();
    } else {
        // An empty pool, so that nothing counts as spent in it; no other
        // thread sees it, and it locks itself when asked.
        CTxMemPool empty_pool;
        LOCK(cs_main);
        RestCollectUtxos(outpoints, GetActiveChainstate().CoinsTip(), empty_pool, hits, coins);
        chain_height = ChainActive().Height();
        tip_hash = ChainActive().Tip()->GetBlockHash();
    }

    std::vector<unsigned char> bitmap((hits.size() + 7) / 8, 0);
    std::string bitmap_text;
    for (size_t i = 0; i < hits.size(); ++i) {
        if (hits[i]) bitmap[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        bitmap_text += hits[i] ? '1' : '0';
    }

    switch (format) {
        case RestFormat::Binary:
        case RestFormat::Hex: {
            CDataStream stream = RestStream(false);
            stream << static_cast<int32_t>(chain_height) << tip_hash << bitmap;
            PutCompactSize(stream, coins.size());
            for (const RestUtxo& coin : coins) {
                stream << uint32_t{0} << coin.height << coin.out;
            }
            return ReplyBytes(req, format, stream);
        }
        default: {
            UniValue object(UniValue::VOBJ);
            object.pushKV("chainHeight", chain_height);
            object.pushKV("chaintipHash", tip_hash.ToHex());
            object.pushKV("bitmap", bitmap_text);
            UniValue utxos(UniValue::VARR);
            for (const RestUtxo& coin : coins) {
                UniValue entry(UniValue::VOBJ);
                entry.pushKV("height", static_cast<int64_t>(coin.height));
                entry.pushKV("value", AmountToJsonNumber(coin.out.nValue));
                UniValue script(UniValue::VOBJ);
                DescribeOutputScriptJson(coin.out.scriptPubKey, script, true);
                entry.pushKV("scriptPubKey", script);
                utxos.push_back(entry);
            }
            object.pushKV("utxos", utxos);
            return ReplyJson(req, object);
        }
    }
}

using RestHandler = bool (*)(const util::Ref& context, HTTPRequest* req, const std::string& path);

struct RestEndpoint {
    const char* prefix;
    RestHandler handler;
};

// The HTTP server gives a request to the first matching prefix, so the
// longer block prefix stands first.
constexpr RestEndpoint g_rest_endpoints[] = {
    {"/rest/tx/", RestGetTransaction},
    {"/rest/block/notxdetails/", RestGetBlockNoTxDetails},
    {"/rest/block/", RestGetBlock},
    {"/rest/chaininfo", RestGetChainInfo},
    {"/rest/mempool/info", RestGetMempoolInfo},
    {"/rest/mempool/contents", RestGetMempoolContents},
    {"/rest/headers/", RestGetHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/blockhashbyheight/", RestGetBlockHashByHeight},
};

}  // namespace

RestFormat RestParseDataFormat(std::string& param, const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        param = path;
        return RestFormat::Undefined;
    }
    const std::string suffix = path.substr(dot + 1);
    for (const FormatRow& row : FORMAT_TABLE) {
        if (suffix == row.suffix) {
            param = path.substr(0, dot);
            return row.format;
        }
    }
    param = path;
    return RestFormat::Undefined;
}

std::string RestAvailableFormats() {
    std::string formats;
    for (const FormatRow& row : FORMAT_TABLE) {
        if (row.suffix[0] == '\0') continue;
        formats += std::string(".") + row.suffix + ", ";
    }
    return formats.substr(0, formats.size() - 2);
}

void StartREST(const util::Ref& context) {
    for (const RestEndpoint& endpoint : g_rest_endpoints) {
        AddHttpPathHandler(endpoint.prefix, false,
                           [&context, endpoint](HTTPRequest* req, const std::string& path) {
                               return endpoint.handler(context, req, path);
                           });
    }
}

void InterruptRestServer() {}

void StopRestServer() {
    for (const RestEndpoint& endpoint : g_rest_endpoints) {
        RemoveHttpPathHandler(endpoint.prefix, false);
    }
}
