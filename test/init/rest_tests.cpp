// The REST endpoints through the node's real HTTP server on loopback over a
// regtest chain state: the suffix rules, the error table (every row a
// request with its status and exact body), the warm-up answer, the pruned
// answer, the binary getutxos answer byte by byte and the answers of a
// server whose context holds no node.
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <flatfile.h>
#include <gtest/gtest.h>
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_warmup_scope.h>
#include <node/node_context.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <rest.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// What a test keeps of an answer. Status 0 is no HTTP status, so a reply that was left unfilled
// cannot pass for a real one.
struct Reply {
    int status{0};
    std::string content_type;
    std::string body;
};

// Writes the request by hand over a connection of its own, so the path and body reach the server
// exactly as a test spells them. Content-Length is sent with a non-empty body only; an empty body
// therefore means a request that carries none.
Reply Request(uint16_t port, const std::string& method, const std::string& path,
              const std::string& body = "") {
    testlib::HttpConnection connection(port);
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    const testlib::HttpReply reply = connection.Exchange(text);
    Reply out{reply.status, "", reply.body};
    // Header names are case-insensitive in HTTP, so the name is looked for in a lowered copy. The
    // value is then cut from the original text at the same offsets, which keeps its own case.
    const std::string lower = ToLowerText(reply.headers);
    const size_t at = lower.find("content-type: ");
    if (at != std::string::npos) {
        // "content-type: " is 14 characters long. With the name found at 20 and the line's end at
        // 44, the value starts at 34 and is 44 - 20 - 14 = 10 characters, as "text/plain" is.
        // Without the header the content type stays empty.
        out.content_type = reply.headers.substr(at + 14, lower.find("\r\n", at) - at - 14);
    }
    return out;
}

Reply Get(uint16_t port, const std::string& path) { return Request(port, "GET", path); }

// The byte at `offset` of an entry's stored block, and its replacement.
std::fstream StoredBlockFile(const CBlockIndex* entry, size_t offset) {
    LOCK(cs_main);
    // The entry's data position is where the serialized block begins, so offset 0 is the first
    // byte of the header and offset 80 the transaction count.
    const FlatFilePos pos(entry->nFile, entry->nDataPos);
    std::fstream file(BlockFilePathForPos(pos), std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(file.is_open());
    // Both positions are set so that the caller may start with a read or with a write.
    file.seekg(pos.nPos + offset);
    file.seekp(pos.nPos + offset);
    return file;
}

// The stream is a temporary that closes at the end of its statement, so no handle stays open while
// the server reads the same file.
char StoredBlockByte(const CBlockIndex* entry, size_t offset) {
    char byte = 0;
    StoredBlockFile(entry, offset).read(&byte, 1);
    return byte;
}

// Closing the temporary stream at the end of the statement flushes the byte. Without that a
// request sent right afterwards could still read the old one.
void SetStoredBlockByte(const CBlockIndex* entry, size_t offset, char byte) {
    StoredBlockFile(entry, offset).write(&byte, 1);
}

// One server and one chain of 110 blocks serve all the tests of the suite. A test that changes a
// status bit, the pool, a stored byte or "-rpcserialversion" therefore has to put it back before
// it ends, or the tests after it see the change.
class RestTest : public ::testing::Test {
protected:
    // The order matters: the warm-up is started again before the server exists, the chain and the
    // node's fields are ready before the first request, and the warm-up answers are collected
    // before it is ended. A later test could no longer get them, so they are stored here and
    // checked in a test of their own.
    static void SetUpTestSuite() {
        // Earlier tests of the process may have ended the warm-up.
        s_warmup = std::make_unique<testlib::RpcWarmupScope>();
        s_warmup->Restart();
        UpdateRpcWarmupStatus("Loading block index...");
        s_warmup_replies.clear();
        // The server is built before the chain because it sets a data directory, which the chain's
        // fixture then replaces with its own.
        s_server =
            new testlib::LoopbackRpcServer({{"-rpcthreads", "2"}}, [] { StartREST(s_context); });
        s_chain = new testlib::RegtestFixture();
        s_chain->MineBlocks(110);
        // The REST handlers were given s_context, which refers to s_node, so fields filled in now
        // are what they will find when a request comes.
        s_node.chainman = &g_chainman;
        s_node.mempool = std::make_unique<CTxMemPool>();
        // Every endpoint, malformed paths included, waits for warm-up.
        for (const char* path :
             {"/rest/tx/zz.json", "/rest/block/00.bin", "/rest/chaininfo.json",
              "/rest/mempool/info.json", "/rest/headers/1/00.hex", "/rest/getutxos.bin",
              "/rest/blockhashbyheight/x.json", "/rest/block/notxdetails/.json"}) {
            s_warmup_replies.push_back(Get(s_server->port, path));
        }
        s_warmup->End();
    }
    // The node's fields are emptied before the chain goes, since chainman points to the global
    // chain state. The chain is deleted before the server, and the warm-up scope, which was made
    // first, goes last.
    static void TearDownTestSuite() {
        s_node.mempool.reset();
        s_node.chainman = nullptr;
        StopRestServer();
        delete s_chain;
        delete s_server;
        s_warmup_replies.clear();
        s_warmup.reset();
    }

    static uint16_t Port() { return s_server->port; }
    // The height must lie on the active chain, 0 to 110 here, because the entry is used without a
    // null check.
    static std::string HashAt(int height) {
        LOCK(cs_main);
        return ChainActive().AtHeight(height)->GetBlockHash().ToHex();
    }

    static inline testlib::LoopbackRpcServer* s_server = nullptr;
    static inline testlib::RegtestFixture* s_chain = nullptr;
    static inline NodeContext s_node;
    // Refers to s_node and is initialized from it, so it has to be declared after it.
    static inline util::Ref s_context{s_node};
    static inline std::vector<Reply> s_warmup_replies;
    static inline std::unique_ptr<testlib::RpcWarmupScope> s_warmup;
};

// Checks the splitting of a path into parameter and format directly, without a server. The
// parameter matters as much as the format, because the endpoints go on to parse it as a hash, a
// height or a count.
TEST(RestFormatTest, SuffixRules) {
    struct Case {
        std::string path;
        RestFormat format;
        std::string param;
    };
    // The last dot decides: "a.b.json" gives "a.b". A known suffix is cut off and so is a bare
    // final dot, while an unknown suffix stays in the parameter. Suffixes are case-sensitive, so
    // "abc.JSON" is unknown and stays whole.
    const Case cases[] = {
        {"abc.bin", RestFormat::Binary, "abc"},
        {"abc.hex", RestFormat::Hex, "abc"},
        {"a.b.json", RestFormat::Json, "a.b"},
        {"abc", RestFormat::Undefined, "abc"},
        {"abc.", RestFormat::Undefined, "abc"},
        {"abc.xml", RestFormat::Undefined, "abc.xml"},
        {"abc.JSON", RestFormat::Undefined, "abc.JSON"},
        {"", RestFormat::Undefined, ""},
    };
    for (const Case& c : cases) {
        // A non-empty start value shows that the parameter is overwritten in every row, also by
        // the empty path.
        std::string param = "stale";
        EXPECT_EQ(RestParseDataFormat(param, c.path), c.format) << c.path;
        EXPECT_EQ(param, c.param) << c.path;
    }
    EXPECT_EQ(RestAvailableFormats(), ".bin, .hex, .json");
}

TEST_F(RestTest, WarmupAnswers503EverywhereWithTheStatus) {
    // One reply for each path asked during the set-up. Some of those paths are malformed, such as
    // "zz" for a hash or "x" for a height; their 503 instead of a 400 shows that the warm-up is
    // checked before the path is parsed.
    ASSERT_EQ(s_warmup_replies.size(), 8u);
    for (const Reply& reply : s_warmup_replies) {
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.content_type, "text/plain");
        EXPECT_EQ(reply.body, "Service temporarily unavailable: Loading block index...\r\n");
    }
}

TEST_F(RestTest, ErrorTable) {
    const std::string tip = HashAt(110);
    // 64 hexadecimal digits parse as a hash, but no block or transaction has it. It leads past the
    // parse errors to the "not found" answers.
    const std::string unknown(64, 'a');
    const std::string format_error = "output format not found (available: .bin, .hex, .json)\r\n";
    const std::string json_only = "output format not found (available: json)\r\n";
    std::string sixteen = "/rest/getutxos";
    // Builds the outpoints "-0" to "-15", sixteen of them and so one above the maximum of 15.
    for (int i = 0; i < 16; ++i) sixteen += "/" + unknown + "-" + std::to_string(i);
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string answer;
    };
    // The suffix rules explain the first rows: ".xml" stays in the parameter, which then is no
    // hash and gives 400, while a bare final dot is cut, so the hash parses and the missing format
    // gives 404. The binary body of two bytes announces two outpoints and ends there. It is built
    // with its length because it starts with a zero byte, at which a plain C string would end. The
    // hex body "01fd" ends after the marker of a longer count.
    const Case cases[] = {
        {"GET", "/rest/tx/" + unknown + ".xml", "", 400, "Invalid hash: " + unknown + ".xml\r\n"},
        {"GET", "/rest/tx/" + unknown + ".json", "", 404, unknown + " not found\r\n"},
        {"GET", "/rest/tx/12.json", "", 400, "Invalid hash: 12\r\n"},
        {"GET", "/rest/block/" + unknown + ".bin", "", 404, unknown + " not found\r\n"},
        {"GET", "/rest/block/" + tip + ".", "", 404, format_error},
        {"GET", "/rest/block/" + tip, "", 404, format_error},
        {"GET", "/rest/block/notxdetails/" + tip + ".txt", "", 400,
         "Invalid hash: " + tip + ".txt\r\n"},
        {"GET", "/rest/chaininfo", "", 404, json_only},
        {"GET", "/rest/chaininfo.bin", "", 404, json_only},
        {"GET", "/rest/mempool/info.hex", "", 404, json_only},
        {"GET", "/rest/mempool/contents", "", 404, json_only},
        {"GET", "/rest/headers/" + tip + ".json", "", 400,
         "No header count specified. Use /rest/headers/<count>/<hash>.<ext>.\r\n"},
        {"GET", "/rest/headers/1/2/" + tip + ".json", "", 400,
         "No header count specified. Use /rest/headers/<count>/<hash>.<ext>.\r\n"},
        {"GET", "/rest/headers/0/" + tip + ".json", "", 400, "Header count out of range: 0\r\n"},
        {"GET", "/rest/headers/2001/" + tip + ".json", "", 400,
         "Header count out of range: 2001\r\n"},
        {"GET", "/rest/headers/abc/" + tip + ".json", "", 400,
         "Header count out of range: abc\r\n"},
        {"GET", "/rest/headers/99999999999/" + tip + ".json", "", 400,
         "Header count out of range: 99999999999\r\n"},
        {"GET", "/rest/headers/1/xyz.json", "", 400, "Invalid hash: xyz\r\n"},
        {"GET", "/rest/headers/1/" + tip, "", 404, format_error},
        {"GET", "/rest/blockhashbyheight/-1.json", "", 400, "Invalid height: -1\r\n"},
        {"GET", "/rest/blockhashbyheight/1x.json", "", 400, "Invalid height: 1x\r\n"},
        {"GET", "/rest/blockhashbyheight/111.json", "", 404, "Block height out of range\r\n"},
        {"GET", "/rest/blockhashbyheight/1", "", 404, format_error},
        {"GET", "/rest/getutxos.bin", "", 400, "Error: empty request\r\n"},
        {"GET", "/rest/getutxos/checkmempool.json", "", 400, "Error: empty request\r\n"},
        {"GET", "/rest/getutxos/zz-0.json", "", 400, "Parse error\r\n"},
        {"GET", "/rest/getutxos/" + unknown + "-x.json", "", 400, "Parse error\r\n"},
        {"GET", "/rest/getutxos/" + unknown + "-0", "", 404, format_error},
        {"POST", "/rest/getutxos/" + unknown + "-0.bin", "\x01", 400,
         "Combination of URI scheme inputs and raw post data is not allowed\r\n"},
        {"POST", "/rest/getutxos.json", "0100", 400, "Error: empty request\r\n"},
        {"POST", "/rest/getutxos.bin", std::string("\x00\x02", 2), 400, "Parse error\r\n"},
        {"POST", "/rest/getutxos.hex", "01fd", 400, "Parse error\r\n"},
        {"GET", sixteen + ".json", "", 400,
         "Error: max outpoints exceeded (max: 15, tried: 16)\r\n"},
    };
    for (const Case& c : cases) {
        const Reply reply = Request(Port(), c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path;
        // Errors come as plain text whatever format the path asked for, ".json" and ".bin"
        // included.
        EXPECT_EQ(reply.content_type, "text/plain") << c.path;
        EXPECT_EQ(reply.body, c.answer) << c.path;
    }
}

TEST_F(RestTest, SuccessForms) {
    const std::string genesis = HashAt(0);
    struct Case {
        std::string path;
        std::string content_type;
        std::string body;
    };
    // A well-formed hash that no block has. The headers endpoint treats it as an empty result and
    // not as an error: status 200 with no bytes, a lone newline or an empty array, depending on
    // the format.
    const std::string off_chain(64, '0');
    const Case cases[] = {
        {"/rest/blockhashbyheight/0.hex", "text/plain", genesis + "\n"},
        {"/rest/blockhashbyheight/0.json", "application/json",
         "{\"blockhash\":\"" + genesis + "\"}\n"},
        {"/rest/headers/5/" + off_chain + ".bin", "application/octet-stream", ""},
        {"/rest/headers/5/" + off_chain + ".hex", "text/plain", "\n"},
        {"/rest/headers/5/" + off_chain + ".json", "application/json", "[]\n"},
    };
    for (const Case& c : cases) {
        const Reply reply = Get(Port(), c.path);
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.content_type, c.content_type) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
    // The binary hash is in internal order, the hex one in display order.
    const Reply binary = Get(Port(), "/rest/blockhashbyheight/0.bin");
    uint256 hash;
    ASSERT_EQ(binary.body.size(), 32u);
    std::copy(binary.body.begin(), binary.body.end(), hash.begin());
    EXPECT_EQ(hash.ToHex(), genesis);

    // A count text is read up to its first non-digit; the walk stops at the
    // tip: four headers from three below it.
    const Reply headers = Get(Port(), "/rest/headers/5abc/" + HashAt(107) + ".bin");
    EXPECT_EQ(headers.status, 200);
    EXPECT_EQ(headers.body.size(), 4u * 80u);
    // Any text before the suffix of the chain information is ignored.
    const Reply info = Get(Port(), "/rest/chaininfoABC.json");
    EXPECT_EQ(info.status, 200);
    EXPECT_NE(info.body.find("\"blocks\":110"), std::string::npos);
}

// Pruning is imitated by clearing the entry's data bit and setting the global flag; the block file
// is left alone. Undoing both therefore makes the block readable again, which the last request
// confirms.
TEST_F(RestTest, PrunedBlockAnswersNotAvailable) {
    const std::string hash = HashAt(5);
    CBlockIndex* entry;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(5);
        fHavePruned = true;
        entry->nStatus &= ~BLOCK_HAVE_DATA;
    }
    // The main lock is released by now. A server thread needs it to answer, so holding it here
    // while waiting for the reply would block both threads.
    const Reply pruned = Get(Port(), "/rest/block/" + hash + ".json");
    const Reply plain = Get(Port(), "/rest/block/notxdetails/" + hash + ".hex");
    {
        // Undone before the replies are checked, as the chain and the flag are shared with the
        // other tests.
        LOCK(cs_main);
        entry->nStatus |= BLOCK_HAVE_DATA;
        fHavePruned = false;
    }
    for (const Reply& reply : {pruned, plain}) {
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, hash + " not available (pruned data)\r\n");
    }
    EXPECT_EQ(Get(Port(), "/rest/block/" + hash + ".json").status, 200);
}

// Sends a binary request built with the node's own serialization and takes the answer apart field
// by field. The hex and JSON forms are then compared with what the binary form showed.
TEST_F(RestTest, GetUtxosBinaryAnswerAndBitmap) {
    // Nine outpoints, only #0 and #8 unspent (two coinbase outputs).
    const COutPoint first = s_chain->CoinbaseOutput(1);
    const COutPoint last = s_chain->CoinbaseOutput(2);
    std::vector<COutPoint> outpoints{first};
    // Outputs 100 to 106 of a real coinbase do not exist, so these seven count as not unspent.
    // They push the last outpoint to index 8, where the bitmap needs a second byte.
    for (uint32_t i = 0; i < 7; ++i) outpoints.emplace_back(first.hash, 100 + i);
    outpoints.push_back(last);

    CDataStream request(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    // The leading byte is the flag that asks for the pool to be checked, off here. After it come
    // the count and nine outpoints of 36 bytes, in all 1 + 1 + 9 * 36 = 326 bytes.
    request << uint8_t{0} << outpoints;
    const std::string body(reinterpret_cast<const char*>(request.data()), request.size());
    const Reply binary = Request(Port(), "POST", "/rest/getutxos.bin", body);
    ASSERT_EQ(binary.status, 200);
    EXPECT_EQ(binary.content_type, "application/octet-stream");

    const std::vector<unsigned char> bytes(binary.body.begin(), binary.body.end());
    CDataStream answer(bytes, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    int32_t height;
    uint256 tip;
    std::vector<unsigned char> bitmap;
    answer >> height >> tip >> bitmap;
    EXPECT_EQ(height, 110);
    EXPECT_EQ(tip.ToHex(), HashAt(110));
    // Outpoint i is bit i % 8 of byte i / 8, lowest bit first. Index 0 sets bit 0 of the first
    // byte and index 8 sets bit 0 of the second, hence 0x01 twice.
    EXPECT_EQ(bitmap, (std::vector<unsigned char>{0x01, 0x01}));
    // Outputs follow for the unspent outpoints alone, in the order of the request. The bitmap is
    // what tells a client which outpoint each of them belongs to.
    EXPECT_EQ(ReadCompactSize(answer), 2u);
    for (int coin_height : {1, 2}) {
        uint32_t reserved, coin_at;
        CTxOut out;
        answer >> reserved >> coin_at >> out;
        EXPECT_EQ(reserved, 0u);
        EXPECT_EQ(coin_at, static_cast<uint32_t>(coin_height));
        EXPECT_EQ(out.nValue, s_chain->CoinbaseValue(coin_height));
    }
    // Nothing may follow the last output; leftover bytes would mean that a field was read with the
    // wrong width.
    EXPECT_TRUE(answer.empty());

    // The hex form carries the same bytes; a hex body without digits asks
    // for nothing and is answered for no outpoints.
    const Reply hex =
        Request(Port(), "POST", "/rest/getutxos.hex",
                BytesToHex({reinterpret_cast<const unsigned char*>(body.data()), body.size()}));
    EXPECT_EQ(hex.body, BytesToHex(bytes) + "\n");
    const Reply none = Request(Port(), "POST", "/rest/getutxos.hex", "zz");
    EXPECT_EQ(none.status, 200);
    // The height takes 4 bytes or 8 digits and the tip's hash 32 bytes or 64 digits. What remains
    // is a zero length for the bitmap and a zero count of outputs, one byte each.
    EXPECT_EQ(none.body.substr(8 + 64), "0000\n");

    const Reply json = Get(
        Port(), "/rest/getutxos/" + first.hash.ToHex() + "-0/" + first.hash.ToHex() + "-5.json");
    EXPECT_EQ(json.status, 200);
    // In JSON the bitmap is text with one character for each outpoint in request order: output 0
    // is unspent, output 5 does not exist.
    EXPECT_NE(json.body.find("\"bitmap\":\"10\""), std::string::npos);
}

// Takes the pool out of the node while the server keeps running, so the handlers have to look it
// up at each request. An outpoint lookup without "checkmempool" needs the chain state alone and
// still succeeds.
TEST_F(RestTest, WithoutAPoolTheMempoolAnswersAreRefused) {
    std::unique_ptr<CTxMemPool> pool = std::move(s_node.mempool);
    const std::string outpoint = s_chain->CoinbaseOutput(1).hash.ToHex() + "-0";
    const Reply info = Get(Port(), "/rest/mempool/info.json");
    const Reply contents = Get(Port(), "/rest/mempool/contents.bin");
    const Reply checked = Get(Port(), "/rest/getutxos/checkmempool/" + outpoint + ".json");
    const Reply unchecked = Get(Port(), "/rest/getutxos/" + outpoint + ".json");
    // The pool goes back before the checks, because later tests of the suite use the same node.
    s_node.mempool = std::move(pool);
    for (const Reply& reply : {info, contents, checked}) {
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "Mempool disabled or instance not found\r\n");
    }
    EXPECT_EQ(unchecked.status, 200);
    EXPECT_NE(unchecked.body.find("\"bitmap\":\"1\""), std::string::npos);
}

// A block answer is the block serialized with the flags of
// "-rpcserialversion", whether it is sent from the stored bytes (no flags)
// or encoded again; stored bytes whose header is not the entry's are not
// served under either: the answer says the block is damaged on disk.
TEST_F(RestTest, BlockBytesUnderEachSerializationVersion) {
    const CBlockIndex* entry;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(20);
    }
    const std::string hash = entry->GetBlockHash().ToHex();
    CBlock block;
    ASSERT_TRUE(ReadBlockFromDisk(block, entry, ActiveChainParams().GetConsensus()));
    // Each row gives the flags that the option value stands for. They are combined with the
    // protocol version below to serialize the expected bytes.
    struct Row {
        const char* version;
        int flags;
    } rows[] = {
        {"2", 0},
        {"1", SERIALIZE_NO_MWEB},
        {"0", SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB},
    };
    std::vector<std::string> answers;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        // The option is read when a request is answered, so a change takes effect without a new
        // server.
        gArgs.ForceOption("-rpcserialversion", row.version);
        CDataStream expected(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | row.flags);
        expected << block;
        const std::string bytes(expected.begin(), expected.end());
        const std::string hex_text =
            BytesToHex(std::span<const unsigned char>(expected.data(), expected.size()));
        const Reply binary = Get(Port(), "/rest/block/" + hash + ".bin");
        EXPECT_EQ(binary.status, 200);
        EXPECT_EQ(binary.content_type, "application/octet-stream");
        EXPECT_EQ(binary.body, bytes);
        const Reply hex = Get(Port(), "/rest/block/" + hash + ".hex");
        EXPECT_EQ(hex.status, 200);
        EXPECT_EQ(hex.content_type, "text/plain");
        EXPECT_EQ(hex.body, hex_text + "\n");
        answers.push_back(binary.body);
    }
    // The coinbase's witness is dropped under 0 only.
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_LT(answers[2].size(), answers[0].size());

    // One byte of the stored header changed: its work or its hash fails
    // (regtest's target passes half of all hashes).
    const char original = StoredBlockByte(entry, 4);
    // Offset 4 is past the four version bytes, in the hash of the previous block. XOR with 1 flips
    // one bit, so the byte surely differs and the header's hash with it.
    SetStoredBlockByte(entry, 4, static_cast<char>(original ^ 1));
    // Version 2 sends the stored bytes and version 0 encodes the block again, so both ways of
    // answering meet the damaged header.
    for (const char* version : {"2", "0"}) {
        SCOPED_TRACE(version);
        gArgs.ForceOption("-rpcserialversion", version);
        for (const char* suffix : {".bin", ".hex"}) {
            const Reply reply = Get(Port(), "/rest/block/" + hash + suffix);
            EXPECT_EQ(reply.status, 500) << suffix;
            // rfind with position 0 asks whether the body starts with the text. The reason after
            // it is left open, since it depends on whether the changed hash happens to meet the
            // target.
            EXPECT_EQ(reply.body.rfind(hash + " is damaged on disk: its header ", 0), 0u)
                << suffix << reply.body;
        }
    }
    SetStoredBlockByte(entry, 4, original);
    gArgs.ForceOption("-rpcserialversion", "2");
    EXPECT_EQ(Get(Port(), "/rest/block/" + hash + ".bin").body, answers[0]);
}

// A stored block damaged after its header, the header still the entry's:
// its transaction count (0xFD before a count below 253: not a canonical
// compact size, whatever follows the record), or its coinbase's lock time
// (the transactions no longer match the Merkle root). Every format, with
// and without the transactions' details and under each serialization
// version, answers that the block is damaged on disk and how, and the
// server goes on answering.
TEST_F(RestTest, BlockDamagedAfterItsHeaderIsRefusedAsDamaged) {
    const CBlockIndex* entry;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(21);
    }
    const std::string hash = entry->GetBlockHash().ToHex();
    // The byte after the 80-byte header is the transaction count. It must be 1 for the table
    // below, which writes 1 back as the sound value.
    ASSERT_EQ(StoredBlockByte(entry, 80), 1) << "a block of its coinbase alone";
    CBlock block;
    ASSERT_TRUE(ReadBlockFromDisk(block, entry, ActiveChainParams().GetConsensus()));
    CDataStream stored(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    stored << block;
    // The block is serialized as it is stored in order to learn the record's length. Its last byte
    // belongs to the four-byte lock time that ends the coinbase.
    const size_t last = stored.size() - 1;
    // One kind of damage: where it is, the byte to write, the byte to put back and how the answer
    // describes it. The sound and changed bytes are read here, before the loop damages anything.
    const struct {
        size_t at;
        char changed;
        char sound;
        const char* damage;
    } cases[] = {
        {80, static_cast<char>(0xFD), 1, "it does not decode ("},
        {last, static_cast<char>(StoredBlockByte(entry, last) ^ 1), StoredBlockByte(entry, last),
         "its transactions do not match its merkle root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        SetStoredBlockByte(entry, c.at, c.changed);
        for (const char* version : {"2", "0"}) {
            SCOPED_TRACE(version);
            gArgs.ForceOption("-rpcserialversion", version);
            for (const char* prefix : {"/rest/block/", "/rest/block/notxdetails/"}) {
                for (const char* suffix : {".bin", ".hex", ".json"}) {
                    const Reply reply = Get(Port(), prefix + hash + suffix);
                    EXPECT_EQ(reply.status, 500) << prefix << suffix;
                    EXPECT_EQ(reply.content_type, "text/plain") << prefix << suffix;
                    EXPECT_EQ(reply.body.rfind(hash + " is damaged on disk: " + c.damage, 0), 0u)
                        << prefix << suffix << reply.body;
                }
            }
        }
        // The next block is still served while its neighbour is damaged, so the refusal concerns
        // one block and not the whole file.
        gArgs.ForceOption("-rpcserialversion", "2");
        EXPECT_EQ(Get(Port(), "/rest/block/" + HashAt(22) + ".bin").status, 200);
        // The byte is repaired in each round; otherwise the second case would still meet the
        // damage of the first.
        SetStoredBlockByte(entry, c.at, c.sound);
        EXPECT_EQ(Get(Port(), "/rest/block/" + hash + ".bin").status, 200);
    }
}

}  // namespace
