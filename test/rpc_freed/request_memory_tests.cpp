// What reading and running a request leaves in the memory it gives back
// (this binary watches every freed block, test/lib/freed_block_watch.h): a
// passphrase or key in a request body must be found in none of them, once
// the request's tree is wiped.
#include <gtest/gtest.h>
#include <lib/freed_block_watch.h>
#include <lib/rpc_warmup_scope.h>
#include <rpc/json_reader.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue.h>

#include <string>
#include <vector>

namespace {

const std::string LONG_SECRET = "cVt4o7BGAig1UXywgGSmARhxMdzP5qvQsxKkSsc1XEkw3tDTQFpy";
const std::string SHORT_SECRET = "hunter2pass";

int FreedBlocksHolding(const std::string& secret, const std::function<void()>& body) {
    return testlib::FreedBlocksHolding(secret.data(), secret.size(), body);
}

// The text with every '@' replaced by the secret.
std::string WithSecret(const std::string& text, const std::string& secret) {
    std::string out;
    for (char c : text) {
        if (c == '@') {
            out += secret;
        } else {
            out += c;
        }
    }
    return out;
}

// The secret written with every character escaped as \u00XX.
std::string Escaped(const std::string& secret) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : secret) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

const std::vector<std::string> BODIES = {
    R"({"method":"walletpassphrase","params":["@",600],"id":1})",
    R"({"method":"walletpassphrase","params":{"passphrase":"@","timeout":600}})",
    R"([{"method":"walletpassphrasechange","params":["@","@"]},{"method":"x","params":["@"]}])",
    // Many members before it: a reader growing its containers would move it.
    R"({"method":"m","params":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,"@",{"k":"@"}]})",
    R"([[[[[[[[["@"]]]]]]]]])",
    R"(  "@"  )",
};

TEST(RpcRequestMemory, TheLibraryReaderLeavesTheSecretInFreedBlocks) {
    // The fault the request reader exists for, and the watch seeing it: the
    // library builds a long string in growing temporaries. (Where a short
    // one is left depends on how its containers happen to grow.)
    const std::string body = WithSecret(BODIES[0], LONG_SECRET);
    EXPECT_GT(FreedBlocksHolding(LONG_SECRET,
                                 [&] {
                                     UniValue tree;
                                     ASSERT_TRUE(tree.read(body));
                                     WipeJsonTexts(tree);
                                 }),
              0);
}

TEST(RpcRequestMemory, ReadingAndWipingFreesNoBlockHoldingTheSecret) {
    for (const std::string& secret : {LONG_SECRET, SHORT_SECRET}) {
        for (const std::string& shape : BODIES) {
            for (const std::string& written : {secret, Escaped(secret)}) {
                const std::string body = WithSecret(shape, written);
                UniValue expected;
                ASSERT_TRUE(expected.read(body)) << body;
                EXPECT_EQ(FreedBlocksHolding(secret,
                                             [&] {
                                                 UniValue tree;
                                                 ASSERT_TRUE(ReadJsonWithoutCopies(body, tree));
                                                 WipeJsonTexts(tree);
                                             }),
                          0)
                    << body;
            }
        }
    }
}

// The texts the old joining of surrogate pairs gave, found when a wallet
// is opened through them: none of the blocks the search frees holds the
// secret, short or long.
TEST(RpcRequestMemory, OldJoiningReadingsFreeNoBlockHoldingTheSecret) {
    for (const std::string& secret : {LONG_SECRET, SHORT_SECRET}) {
        for (const std::string& shape : BODIES) {
            const std::string body = WithSecret(shape, secret + "\\ud840\\udc00");
            const std::string decoded = secret + "\xf0\xa0\x80\x80";
            EXPECT_EQ(FreedBlocksHolding(secret,
                                         [&] {
                                             const std::vector<SecureText> readings =
                                                 OldJoiningReadings(body, decoded);
                                             EXPECT_FALSE(readings.empty());
                                         }),
                      0)
                << body;
        }
    }
}

// Finding where a call wrote its passphrase, for that reading: none of the
// blocks it frees holds the secret, written as it is or escaped.
TEST(RpcRequestMemory, FindingAParametersTextFreesNoBlockHoldingTheSecret) {
    static const util::Ref context;
    for (const std::string& secret : {LONG_SECRET, SHORT_SECRET}) {
        for (const std::string& shape : BODIES) {
            for (const std::string& written : {secret, Escaped(secret)}) {
                const std::string body = WithSecret(shape, written);
                EXPECT_EQ(FreedBlocksHolding(secret,
                                             [&] {
                                                 JSONRPCRequest request(context);
                                                 request.strRequestText = body;
                                                 if (body[0] == '[') request.batchIndex = 0;
                                                 for (size_t i = 0; i < 2; ++i) {
                                                     (void)ParamSourceText(request, i,
                                                                           "passphrase|k");
                                                 }
                                             }),
                          0)
                    << body;
            }
        }
    }
}

// Takes a passphrase and a timeout, named or positional, and answers null.
RPCHelpMan takesecret() {
    return RPCHelpMan{
        "takesecret",
        "Takes a passphrase.\n",
        {
            {"passphrase", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, ""},
            {"timeout", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED, ""},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            if (request.params[0].get_str().empty()) throw std::runtime_error("empty");
            return NullUniValue;
        },
    };
}

const CRPCCommand g_takesecret{"test", "takesecret", &takesecret, {"passphrase", "timeout"}};

TEST(RpcRequestMemory, RunningACallFreesNoBlockHoldingItsSecret) {
    g_rpcCommandTable.appendCommand(g_takesecret.name, &g_takesecret);
    testlib::RpcWarmupScope warmup;
    warmup.End();
    static const util::Ref context;
    const std::vector<std::string> calls = {
        R"({"method":"takesecret","params":["@",600]})",
        R"({"method":"takesecret","params":{"timeout":600,"passphrase":"@"}})",
        R"([{"method":"takesecret","params":{"passphrase":"@"}},{"method":"takesecret"}])",
    };
    for (const std::string& secret : {LONG_SECRET, SHORT_SECRET}) {
        for (const std::string& call : calls) {
            const std::string body = WithSecret(call, secret);
            std::string reply;
            EXPECT_EQ(FreedBlocksHolding(secret,
                                         [&] {
                                             UniValue tree;
                                             ASSERT_TRUE(ReadJsonWithoutCopies(body, tree));
                                             if (tree.isArray()) {
                                                 reply = ExecuteJsonRpcBatch(
                                                     JSONRPCRequest(context), tree);
                                             } else {
                                                 JSONRPCRequest request(context);
                                                 request.ReadFromJson(tree);
                                                 reply = g_rpcCommandTable.Execute(request).write();
                                             }
                                             WipeJsonTexts(tree);
                                         }),
                      0)
                << body;
            EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
        }
    }
    g_rpcCommandTable.DropCommand(g_takesecret.name, &g_takesecret);
}

}  // namespace
