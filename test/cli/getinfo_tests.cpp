// The -getinfo batch and the summary of its replies: with and without a
// wallet, the errors that are the outcome and those left out, and replies
// of the wrong shape.

#include <cli/getinfo.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Text that doesn't parse fails the test here, so a mistyped fixture isn't mistaken for a wrong
// summary.
UniValue Json(const std::string& text) {
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

const std::string NETWORK =
    R"({"version":210300,"connections":3,"connections_in":1,"connections_out":2,)"
    R"("networks":[{"name":"ipv4","proxy":""},{"name":"onion","proxy":"127.0.0.1:9050"}],)"
    R"("warnings":"careful"})";
const std::string CHAIN =
    R"({"chain":"regtest","blocks":101,"headers":102,"verificationprogress":1,)"
    R"("difficulty":4.656542373906925e-10})";
// The trailing zeros matter: the summary must print 50.00000000 as the node wrote it, not 50.
const std::string WALLET = R"({"walletname":"w1","balance":50.00000000})";
// The delimiter x is needed because the message itself ends in a parenthesis and a quote, which
// would close a plain raw string early.
const std::string NO_WALLET =
    R"x({"code":-18,"message":"No wallet is loaded. Load a wallet using loadwallet or create a )x"
    R"x(new one with createwallet. (Note: A default wallet is no longer automatically created)"})x";

// The three replies, in any order the node sends them.
std::string Replies(const std::string& network, const std::string& chain,
                    const std::string& wallet_result, const std::string& wallet_error = "null") {
    // The ids stand in the order 1, 2, 0, so a summary that matched replies by position instead of
    // id would fail.
    return R"([{"result":)" + chain + R"(,"error":null,"id":1},)" + R"({"result":)" +
           wallet_result + R"(,"error":)" + wallet_error + R"(,"id":2},)" + R"({"result":)" +
           network + R"(,"error":null,"id":0}])";
}

TEST(Getinfo, TheBatchAsksThreeCalls) {
    // The ids 0, 1 and 2 are how the replies are assigned to the calls later.
    EXPECT_EQ(GetinfoBody(), R"([{"method":"getnetworkinfo","params":[],"id":0},)"
                             R"({"method":"getblockchaininfo","params":[],"id":1},)"
                             R"({"method":"getwalletinfo","params":[],"id":2}])");
}

TEST(Getinfo, SummaryWithAndWithoutAWallet) {
    const std::string head =
        "{\n  \"version\": 210300,\n  \"chain\": \"regtest\",\n  \"blocks\": 101,\n"
        "  \"headers\": 102,\n  \"verificationprogress\": 1,\n"
        "  \"difficulty\": 4.656542373906925e-10,\n"
        "  \"connections\": {\n    \"in\": 1,\n    \"out\": 2,\n    \"total\": 3\n  },\n"
        "  \"proxy\": \"127.0.0.1:9050\",\n";
    // Whether the wallet was asked for by name makes no difference as long as it answers.
    for (const bool named : {false, true}) {
        const ClientOutcome with = GetinfoOutcome(Json(Replies(NETWORK, CHAIN, WALLET)), named);
        EXPECT_EQ(with.status, ClientStatus::OK);
        EXPECT_EQ(with.err, "");
        EXPECT_EQ(with.out, head +
                                "  \"wallet\": \"w1\",\n  \"balance\": 50.00000000,\n"
                                "  \"warnings\": \"careful\"\n}\n");
    }
    // Error -18 without a wallet name means that there is no wallet to show. The summary then
    // leaves out the wallet and balance lines and still counts as OK.
    const ClientOutcome without =
        GetinfoOutcome(Json(Replies(NETWORK, CHAIN, "null", NO_WALLET)), false);
    EXPECT_EQ(without.status, ClientStatus::OK);
    EXPECT_EQ(without.out, head + "  \"warnings\": \"careful\"\n}\n");
}

TEST(Getinfo, ErrorsThatAreTheOutcome) {
    // The wallet asked for by name must answer.
    const ClientOutcome named = GetinfoOutcome(
        Json(Replies(
            NETWORK, CHAIN, "null",
            R"({"code":-18,"message":"Requested wallet does not exist or is not loaded"})")),
        true);
    // The code is -18 as in the test above, but with named set to true it becomes the outcome
    // instead of being left out.
    EXPECT_EQ(named.status, ClientStatus::RPC_ERROR);
    EXPECT_EQ(
        named.err,
        "error code: -18\nerror message:\nRequested wallet does not exist or is not loaded\n");

    // All three calls fail alike while the node starts, and the error text appears once, not three
    // times.
    const std::string warmup =
        R"([{"result":null,"error":{"code":-28,"message":"Loading"},"id":0},)"
        R"({"result":null,"error":{"code":-28,"message":"Loading"},"id":1},)"
        R"({"result":null,"error":{"code":-28,"message":"Loading"},"id":2}])";
    const ClientOutcome starting = GetinfoOutcome(Json(warmup), false);
    EXPECT_EQ(starting.status, ClientStatus::RPC_ERROR);
    EXPECT_EQ(starting.err, "error code: -28\nerror message:\nLoading\n");
}

TEST(Getinfo, RepliesOfTheWrongShape) {
    // Valid ids are 0 to 2, so 5 and -1 are both refused. In the row with id 1 twice, the count of
    // three is right but nothing fills the place of id 2, so getwalletinfo is reported as giving
    // no object. The rows with objects for members show that a wrong id or result is found even
    // where the count fits.
    const struct {
        std::string replies;
        std::string why;
    } cases[] = {
        {R"([{"result":{},"error":null,"id":0},{"result":{},"error":null,"id":1}])", "2 replies"},
        {"{}", "Batch must be an array"},
        {R"([{"result":{},"id":0},{"result":{},"id":1},{"result":{},"id":5}])",
         "Batch member id is larger than batch size"},
        {R"([{"result":{},"id":0},{"result":{},"id":1},{"result":{},"id":-1}])",
         "Batch member id is larger than batch size"},
        {R"([{"result":{},"id":0},{"result":{},"id":1},{"result":{},"id":"x"}])",
         "JSON value is not an integer as expected"},
        {R"([{"result":{},"id":0},{"result":{},"id":1},{"result":{},"id":1}])",
         "getwalletinfo gave no object"},
        {R"([{"result":7,"id":0},{"result":{},"id":1},{"result":{},"id":2}])",
         "getnetworkinfo gave no object"},
        {R"([1,2,3])", "Batch member must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        const ClientOutcome outcome = GetinfoOutcome(Json(c.replies), false);
        // A malformed batch gets a status of its own, apart from the RPC_ERROR of a well-formed
        // reply that carries an error.
        EXPECT_EQ(outcome.status, ClientStatus::NOT_JSON_RPC);
        EXPECT_EQ(outcome.err, "error: the reply to -getinfo is not a batch of its three calls (" +
                                   c.why + ")\n");
    }
}

}  // namespace
