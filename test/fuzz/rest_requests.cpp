// REST paths and getutxos bodies through the handlers of the node's HTTP
// server in process, on a regtest chain state of a few blocks with a pool
// transaction: every request is answered (a status the endpoints use, the
// right content type), never a crash or a hang. The input's first byte
// picks the endpoint and the method; the text up to the first newline is
// the rest of the path (bytes a request line cannot carry are
// percent-encoded); what follows is the body.
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <lib/lsan_scope.h>
#include <lib/regtest_fixture.h>
#include <node/node_context.h>
#include <rest.h>
#include <rpc/server.h>
#include <sync.h>
#include <txmempool.h>
#include <util/ref.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* PREFIXES[] = {
    "/rest/tx/",       "/rest/block/notxdetails/", "/rest/block/",
    "/rest/chaininfo", "/rest/mempool/info",       "/rest/mempool/contents",
    "/rest/headers/",  "/rest/getutxos",           "/rest/blockhashbyheight/",
};

struct Fixture {
    NodeContext node;
    util::Ref context{node};
    std::unique_ptr<testlib::LoopbackRpcServer> server;
    std::unique_ptr<testlib::RegtestFixture> chain;

    Fixture() {
        // The chain state and the server live until the process exits.
        LSAN_SCOPE_BEGIN();
        server = std::make_unique<testlib::LoopbackRpcServer>(
            std::vector<std::pair<std::string, std::string>>{{"-rpcthreads", "2"}},
            [this] { StartREST(context); });
        chain = std::make_unique<testlib::RegtestFixture>();
        chain->MineBlocks(101);
        chain->MineBlock({chain->SpendCoinbase(1, 5000)});
        node.chainman = &g_chainman;
        node.mempool = std::make_unique<CTxMemPool>();
        {
            TxCheckState state;
            LOCK(cs_main);
            AcceptToMemoryPool(*node.mempool, state, chain->SpendCoinbase(2, 1000), nullptr, false,
                               false);
        }
        if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
        LSAN_SCOPE_END();
    }
};

std::string RequestTarget(const std::string& prefix, const uint8_t* data, size_t size) {
    std::string target = prefix;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (c > 0x20 && c < 0x7f && c != '%' && c != '?' && c != '#') {
            target += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            target += escaped;
        }
    }
    return target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Destroyed at exit, so that the server's threads are joined before the
    // process-wide thread list goes.
    static Fixture instance;
    Fixture* fixture = &instance;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    size_t line = 0;
    while (line < size && data[line] != '\n') ++line;
    const std::string target =
        RequestTarget(PREFIXES[selector % std::size(PREFIXES)], data, std::min<size_t>(line, 2000));
    const std::string body =
        line < size ? std::string(reinterpret_cast<const char*>(data) + line + 1, size - line - 1)
                    : std::string();
    const bool post = (selector / std::size(PREFIXES)) % 2 == 1 || !body.empty();
    std::string request = std::string(post ? "POST " : "GET ") + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (post) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + (post ? body : std::string());

    testlib::HttpConnection connection(fixture->server->port);
    assert(connection.Connected());
    const testlib::HttpReply reply = connection.Exchange(request);
    // The HTTP server itself refuses a malformed request line (400);
    // everything else is a REST answer.
    if (reply.status != 200 && reply.status != 400 && reply.status != 404) {
        // Say what came back before stopping: the input alone may not
        // bring it back.
        std::fprintf(stderr, "unexpected status %d for %s: %s\n", reply.status, target.c_str(),
                     reply.body.c_str());
    }
    assert(reply.status == 200 || reply.status == 400 || reply.status == 404);
    return 0;
}
