// One run of the client over a scripted node: the address, credentials and
// call it sends from the options, the configuration and standard input;
// -rpcwait's waits and its time limit; the cookie read again; and the usage
// failures, none of which sends anything. The options are gArgs' (the
// cookie code reads gArgs); every test sets its own and clears them after.

#include <chainparamsbase.h>
#include <cli/call.h>
#include <cli/client.h>
#include <cli/options.h>
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <util/system.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An error reply with code -28, which -rpcwait treats as a reason to try again and which is an
// ordinary RPC error without it.
const std::string WARMUP =
    R"({"result":null,"error":{"code":-28,"message":"Loading block index..."},"id":1})";
const std::string COUNT = R"({"result":5,"error":null,"id":1})";
// Run searches the output and error text of its outcome for this value, so a test that uses it as
// the password also checks that the client doesn't print it.
const std::string SECRET = "hunter2-secret";

// Leaves failure at its default, which stands for an exchange that brought back an HTTP reply,
// whatever its status.
HttpExchange Reply(int status, const std::string& body) {
    HttpExchange exchange;
    exchange.status = status;
    exchange.body = body;
    return exchange;
}

// The one failure after which -rpcwait may send again, because the request did not reach a node.
HttpExchange NoConnection() {
    HttpExchange exchange;
    exchange.failure = HttpExchange::Failure::NO_CONNECTION;
    return exchange;
}

// A test sets its options, scripts the replies and calls Run, which gives RunClient callbacks in
// place of the network, the terminal and the clock. The callbacks record what the client did in
// the members below, and the test then checks those. Waits take no real time because the clock
// moves by the length of each pause.
class ClientRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The local static registers the options once in the process, even if gtest sets the suite
        // up again, as it does under --gtest_repeat. gArgs outlives the suite.
        static const bool registered = [] {
            RegisterClientOptions(gArgs);
            return true;
        }();
        (void)registered;
    }
    // The regtest choice decides the default port 19443, the "regtest" directory of the cookie and
    // the section read from the configuration file.
    void SetUp() override { SelectBaseNetwork(ChainBaseParams::REGTEST); }
    void TearDown() override {
        // Reading a data directory without a configuration file clears what
        // a test read.
        fs::remove(m_dir.Path() / "tarnvale.conf");
        // The configuration read below must still look in the scratch directory, so -datadir is
        // set here and dropped by the last parse.
        Options({});
        std::string error;
        EXPECT_TRUE(gArgs.ReadConfigFilesFromDisk(error, true)) << error;
        // Parsing the program name alone leaves no command line option behind for the next test.
        std::vector<const char*> argv{"tarnvale-cli"};
        EXPECT_TRUE(gArgs.ParseCommandLine(1, argv.data(), error)) << error;
        ClearDataDirectoryCache();
    }

    // The command line's options, with -datadir the scratch directory.
    void Options(std::vector<std::string> options) {
        // The first element of argv is the program's name, not an option, so one has to stand
        // before the test's options.
        options.insert(options.begin(), "tarnvale-cli");
        options.push_back("-datadir=" + fs::PathToString(m_dir.Path()));
        // The pointers refer to the strings in options, so they are taken after the last
        // insertion; growing the vector later could leave them dangling.
        std::vector<const char*> argv;
        for (const std::string& option : options) argv.push_back(option.c_str());
        std::string error;
        ASSERT_TRUE(gArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error))
            << error;
        // The data directory's path is cached, so a new -datadir counts only after the cache is
        // cleared.
        ClearDataDirectoryCache();
    }

    // Opening the stream truncates the file, so a second call replaces the text. The temporary
    // stream closes at the end of the statement, which puts the text in the file before the client
    // looks for it.
    void WriteFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void WriteCookie(const std::string& cookie) {
        WriteFile(m_dir.Path() / "regtest" / ".cookie", cookie);
    }

    // Runs the client once with input as its standard input. The records and the clock are not
    // reset here: a test that calls this repeatedly clears what it wants to count afresh.
    ClientOutcome Run(const std::vector<std::string>& args, const std::string& input = "") {
        std::istringstream in(input);
        ClientIo io;
        io.post = [&](const HttpPost& post) {
            // The post is recorded before the hook runs, so on_post sees posts.size() == 1 during
            // the first request.
            posts.push_back(post);
            if (on_post) on_post();
            // An empty script acts as a node that is down. A test that sets no replies therefore
            // gets a refused connection on every attempt.
            if (replies.empty()) return NoConnection();
            HttpExchange reply = replies.front();
            replies.pop_front();
            return reply;
        };
        // Advancing the clock here is what lets -rpcwaittimeout run out without sleeping.
        io.pause = [&](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            clock += pause;
        };
        io.now = [&] { return clock; };
        io.echo = [&](bool on) { echoes.push_back(on); };
        io.in = &in;
        const ClientOutcome outcome = RunClient(args, io);
        // Both streams are checked on every run, including the successful ones.
        for (const std::string& text : {outcome.out, outcome.err}) {
            EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
        }
        return outcome;
    }

    ScratchDir m_dir;
    // Taken from the front, one for each post. Replies left unused stay for the next Run unless
    // the test assigns a new list.
    std::deque<HttpExchange> replies;
    std::vector<HttpPost> posts;
    // Empty unless a test sets it. It runs while a request is under way, before its reply is
    // returned, so it can change files between two attempts.
    std::function<void()> on_post;
    std::vector<std::chrono::milliseconds> pauses;
    // One entry for each switch of the terminal's echo: false for off, true for on.
    std::vector<bool> echoes;
    // Starts at the clock's epoch, so its value is the sum of the pauses so far.
    std::chrono::steady_clock::time_point clock{};
};

// With neither connection nor password options, every part of the request comes from a default or
// from the cookie file.
TEST_F(ClientRun, TheCookieAndTheNetworksPortByDefault) {
    WriteCookie("__cookie__:" + SECRET);
    Options({});
    replies = {Reply(200, COUNT)};
    const ClientOutcome outcome = Run({"getblockcount"});
    EXPECT_EQ(outcome.status, ClientStatus::OK);
    EXPECT_EQ(outcome.out, "5\n");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].host, "127.0.0.1");
    EXPECT_EQ(posts[0].port, 19443);
    EXPECT_EQ(posts[0].path, "/");
    // The cookie's whole text serves as user and password; the client adds nothing to it.
    EXPECT_EQ(posts[0].credentials, "__cookie__:" + SECRET);
    EXPECT_EQ(posts[0].timeout_seconds, 900);
    EXPECT_EQ(posts[0].body, R"({"method":"getblockcount","params":[],"id":1})");
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ClientRun, AddressWalletTimeoutAndPasswordFromTheOptions) {
    // The first row drops the brackets of the IPv6 address and takes the port behind them. In the
    // second, -rpcport=5000 wins over the 4000 in -rpcconnect. In the third, an empty -rpcwallet
    // still selects a wallet path. A timeout of 0 is passed on as 0, not replaced by the default
    // 900.
    const struct {
        std::vector<std::string> options;
        std::string host;
        uint16_t port;
        std::string path;
        int64_t timeout;
    } cases[] = {
        {{"-rpcconnect=[::1]:4000", "-rpcwallet=my w", "-rpcclienttimeout=0"},
         "::1",
         4000,
         "/wallet/my%20w",
         0},
        {{"-rpcconnect=localhost:4000", "-rpcport=5000"}, "localhost", 5000, "/", 900},
        {{"-rpcconnect=10.1.2.3", "-rpcwallet="}, "10.1.2.3", 19443, "/wallet/", 900},
        {{"-rpcclienttimeout=7"}, "127.0.0.1", 19443, "/", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        // The rows are const, so the credentials are added to a copy.
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-rpcuser=u", "-rpcpassword=" + SECRET});
        Options(options);
        // All rows share one fixture, so the posts of the row before must go for the count of 1 to
        // hold.
        posts.clear();
        replies = {Reply(200, COUNT)};
        EXPECT_EQ(Run({"getblockcount"}).status, ClientStatus::OK);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].host, c.host);
        EXPECT_EQ(posts[0].port, c.port);
        EXPECT_EQ(posts[0].path, c.path);
        EXPECT_EQ(posts[0].timeout_seconds, c.timeout);
        EXPECT_EQ(posts[0].credentials, "u:" + SECRET);
    }
}

TEST_F(ClientRun, TheConfigurationFilesNetworkSection) {
    // The default section's port is the main network's only, as for the
    // node; the credentials apply everywhere unless the section sets its own.
    WriteFile(m_dir.Path() / "tarnvale.conf",
              "rpcport=999\nrpcuser=main-user\nserver=1\ntxindex=1\n"
              "[regtest]\nrpcport=1234\nrpcuser=u\nrpcpassword=" +
                  SECRET + "\n");
    // The options come first because the configuration file is found through -datadir.
    Options({});
    std::string error;
    ASSERT_TRUE(gArgs.ReadConfigFilesFromDisk(error, true)) << error;
    replies = {Reply(200, COUNT)};
    EXPECT_EQ(Run({"getblockcount"}).status, ClientStatus::OK);
    ASSERT_EQ(posts.size(), 1u);
    // The section's 1234 is used and the 999 above it is not. Likewise the section's user "u"
    // replaces "main-user".
    EXPECT_EQ(posts[0].port, 1234);
    EXPECT_EQ(posts[0].credentials, "u:" + SECRET);
}

TEST_F(ClientRun, PasswordAndArgumentsFromStandardInput) {
    // Both options read the same stream: the first line is the password and the lines after it are
    // arguments, placed behind those of the command line.
    Options({"-stdinrpcpass", "-stdin"});
    replies = {Reply(200, R"({"result":"txid","error":null,"id":1})")};
    const ClientOutcome outcome = Run({"sendtoaddress"}, SECRET + "\naddr\n0.5\n");
    EXPECT_EQ(outcome.status, ClientStatus::OK);
    EXPECT_EQ(outcome.out, "txid\n");
    ASSERT_EQ(posts.size(), 1u);
    // Without -rpcuser the user name is empty, so the credentials start with the colon.
    EXPECT_EQ(posts[0].credentials, ":" + SECRET);
    // Arguments from standard input are converted like those of the command line: 0.5 is sent as a
    // number and "addr" as a string.
    EXPECT_EQ(posts[0].body, R"({"method":"sendtoaddress","params":["addr",0.5],"id":1})");
    // No echo while the password line is read.
    EXPECT_EQ(echoes, (std::vector<bool>{false, true}));

    // The whole call from standard input; an empty password line leaves
    // the cookie.
    WriteCookie("__cookie__:c");
    posts.clear();
    replies = {Reply(200, COUNT)};
    // The options are still in force, so the empty first line is the password and "getblockcount",
    // which has no newline, is the method.
    EXPECT_EQ(Run({}, "\ngetblockcount").status, ClientStatus::OK);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].credentials, "__cookie__:c");
}

TEST_F(ClientRun, UsageFailuresSendNothing) {
    // The last three rows are about size. A line one byte over MAX_STDIN_LINE is refused both as
    // an argument and as a password. In the final row each line has half that length, so neither
    // is too long by itself and the refusal comes from their total.
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{}, {}, "", "error: too few parameters (need at least command)\n"},
        {{"-rpcport=0"}, {"getblockcount"}, "", "error: Invalid port provided in -rpcport: 0\n"},
        {{"-rpcport=65536"},
         {"getblockcount"},
         "",
         "error: Invalid port provided in -rpcport: 65536\n"},
        {{"-rpcport=12ab"},
         {"getblockcount"},
         "",
         "error: Invalid port provided in -rpcport: 12ab\n"},
        {{"-rpcclienttimeout=-1"},
         {"getblockcount"},
         "",
         "error: -rpcclienttimeout takes a number of seconds, 0 or more, not '-1'\n"},
        {{"-rpcwait", "-rpcwaittimeout=soon"},
         {"getblockcount"},
         "",
         "error: -rpcwaittimeout takes a number of seconds, 0 or more, not 'soon'\n"},
        {{"-rpcconnect="}, {"getblockcount"}, "", "error: -rpcconnect names no host\n"},
        {{"-getinfo"}, {"getblockcount"}, "", "error: -getinfo takes no command or arguments\n"},
        {{"-getinfo", "-stdin"}, {}, "x\n", "error: -getinfo takes no command or arguments\n"},
        {{"-named"},
         {"getblock", "blockhash"},
         "",
         "error: No '=' in named argument 'blockhash', this needs to be present for every "
         "argument (even if it is empty)\n"},
        {{}, {"getblock", "h", "{"}, "", "error: Error parsing JSON: {\n"},
        {{"-stdinrpcpass"},
         {"getblockcount"},
         "",
         "error: -stdinrpcpass: standard input holds no password line\n"},
        {{"-stdin"},
         {"echo"},
         std::string(MAX_STDIN_LINE + 1, 'a'),
         "error: a line on standard input is longer than 33554432 bytes\n"},
        {{"-stdinrpcpass"},
         {"echo"},
         std::string(MAX_STDIN_LINE + 1, 'a'),
         "error: a line on standard input is longer than 33554432 bytes\n"},
        {{"-stdin"},
         {"echo"},
         std::string(MAX_STDIN_LINE / 2, 'a') + "\n" + std::string(MAX_STDIN_LINE / 2, 'b') + "\n",
         "error: standard input holds more than 33554432 bytes of arguments\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> options = c.options;
        // With a password set, the missing cookie can't end the run first with an AUTH status and
        // hide the usage error.
        options.push_back("-rpcpassword=" + SECRET);
        Options(options);
        // Cleared for each row so that the last entry checked below belongs to this row.
        echoes.clear();
        const ClientOutcome outcome = Run(c.args, c.input);
        EXPECT_EQ(outcome.status, ClientStatus::USAGE);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
        // The echo comes back on whatever the password line did.
        if (!echoes.empty()) {
            // A terminal left without echo would hide what the user types after the client has
            // failed.
            EXPECT_TRUE(echoes.back());
        }
    }
    // posts is not cleared between rows, so this one check covers them all.
    EXPECT_TRUE(posts.empty());
}

TEST_F(ClientRun, NoCookieAndNoPassword) {
    Options({});
    // No reply is scripted, so a request sent without credentials would end as UNREACHABLE rather
    // than AUTH.
    const ClientOutcome outcome = Run({"getblockcount"});
    EXPECT_EQ(outcome.status, ClientStatus::AUTH);
    EXPECT_EQ(outcome.err,
              "error: Could not locate RPC credentials. No authentication cookie "
              "could be found at " +
                  fs::PathToString(m_dir.Path() / "regtest" / ".cookie") +
                  ", and no RPC password is set. See -rpcpassword and "
                  "-stdinrpcpass.\n");
    EXPECT_TRUE(posts.empty());
}

TEST_F(ClientRun, RpcwaitWaitsOutNoConnectionAndTheWarmup) {
    WriteCookie("__cookie__:c");
    Options({"-rpcwait"});
    // Two refused connections and one warm-up answer cost a pause each; the fourth attempt
    // succeeds. That makes four posts and three pauses.
    replies = {NoConnection(), NoConnection(), Reply(500, WARMUP), Reply(200, COUNT)};
    const ClientOutcome outcome = Run({"getblockcount"});
    EXPECT_EQ(outcome.status, ClientStatus::OK);
    EXPECT_EQ(outcome.out, "5\n");
    EXPECT_EQ(posts.size(), 4u);
    // The pauses are all of the same length; the wait does not grow with the attempts.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, RPC_WAIT_PAUSE));

    // Without -rpcwait, each is the outcome at once.
    Options({});
    posts.clear();
    pauses.clear();
    replies = {NoConnection()};
    EXPECT_EQ(Run({"getblockcount"}).status, ClientStatus::UNREACHABLE);
    // The same warm-up reply that was waited out above is now reported with its code and message.
    replies = {Reply(500, WARMUP)};
    const ClientOutcome warmup = Run({"getblockcount"});
    EXPECT_EQ(warmup.status, ClientStatus::RPC_ERROR);
    EXPECT_EQ(warmup.err, "error code: -28\nerror message:\nLoading block index...\n");
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_TRUE(pauses.empty());
}

// Once a connection was made, the node may have carried out the call even though no usable reply
// came back. Sending sendtoaddress again could then pay twice.
TEST_F(ClientRun, RpcwaitNeverSendsAgainOnceAConnectionWasMade) {
    WriteCookie("__cookie__:c");
    Options({"-rpcwait", "-rpcwaittimeout=60"});
    using F = HttpExchange::Failure;
    const struct {
        F failure;
        ClientStatus status;
    } cases[] = {
        {F::CONNECTION_LOST, ClientStatus::CONNECTION_LOST},
        {F::TIMEOUT, ClientStatus::REPLY_TIMEOUT},
        {F::NOT_HTTP, ClientStatus::NOT_JSON_RPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        posts.clear();
        pauses.clear();
        HttpExchange lost;
        lost.failure = c.failure;
        // The refused connection may be retried and the lost one may not. The good reply behind
        // them is there to expose a resend: it would turn the status into OK and the posts into
        // three.
        replies = {NoConnection(), lost, Reply(200, COUNT)};
        const ClientOutcome outcome = Run({"sendtoaddress", "addr", "0.1"});
        EXPECT_EQ(outcome.status, c.status);
        // The refused attempt and the one that reached the node.
        EXPECT_EQ(posts.size(), 2u);
        // The single pause follows the refused connection; the second failure ends the run at
        // once.
        EXPECT_EQ(pauses.size(), 1u);
    }
}

TEST_F(ClientRun, RpcwaitWaitsForTheCookieOfANodeThatStarts) {
    Options({"-rpcwait"});
    // The node writes its cookie after the client's third look.
    int looks = 0;
    // Built by hand rather than through Run because the pause callback has to write the cookie.
    ClientIo io;
    std::istringstream in;
    io.post = [&](const HttpPost& post) {
        posts.push_back(post);
        return Reply(200, COUNT);
    };
    io.pause = [&](std::chrono::milliseconds pause) {
        // Three looks find no cookie and each is followed by a pause. The third pause writes the
        // file, so the fourth look succeeds.
        if (++looks == 3) WriteCookie("__cookie__:new");
        clock += pause;
    };
    io.now = [&] { return clock; };
    io.echo = [](bool) {};
    io.in = &in;
    const ClientOutcome outcome = RunClient({"getblockcount"}, io);
    EXPECT_EQ(outcome.status, ClientStatus::OK);
    // One post shows that the looks without a cookie sent no request.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].credentials, "__cookie__:new");
}

TEST_F(ClientRun, RpcwaittimeoutGivesUp) {
    // Neither row scripts a reply. With a cookie the client posts and is refused until the limit;
    // without one it has nothing to post with, and the error names the missing credentials as the
    // last attempt's result.
    const struct {
        bool cookie;
        std::string last;
    } cases[] = {
        {true, "Could not connect to the server 127.0.0.1:19443"},
        {false, "Could not locate RPC credentials. No authentication cookie could be found at " +
                    fs::PathToString(m_dir.Path() / "regtest" / ".cookie") +
                    ", and no RPC password is set. See -rpcpassword and -stdinrpcpass."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        if (c.cookie) WriteCookie("__cookie__:c");
        Options({"-rpcwait", "-rpcwaittimeout=2"});
        // The bounds below are measured from the epoch, so the clock must start there again for
        // each row.
        clock = {};
        pauses.clear();
        const ClientOutcome outcome = Run({"getblockcount"});
        EXPECT_EQ(outcome.status, ClientStatus::WAIT_TIMEOUT);
        EXPECT_EQ(outcome.err,
                  "error: no answer from the server 127.0.0.1:19443 within "
                  "-rpcwaittimeout=2; the last attempt: " +
                      c.last + "\n");
        // It stopped at the limit, not a pause later.
        EXPECT_GE(clock, std::chrono::steady_clock::time_point{} + std::chrono::seconds(2));
        // With a limit of 2 seconds the clock may pass it by less than one pause.
        EXPECT_LT(clock, std::chrono::steady_clock::time_point{} + std::chrono::seconds(2) +
                             RPC_WAIT_PAUSE);
        // The next row needs the cookie gone, since it expects the client to find none.
        fs::remove(m_dir.Path() / "regtest" / ".cookie");
    }

    // The warm-up answer until the limit.
    WriteCookie("__cookie__:c");
    Options({"-rpcwait", "-rpcwaittimeout=1"});
    clock = {};
    // The list has to outlast the limit. Once it is empty, Run answers with a refused connection
    // and the last attempt's text would be a different one.
    replies.assign(100, Reply(500, WARMUP));
    EXPECT_EQ(Run({"getblockcount"}).err,
              "error: no answer from the server 127.0.0.1:19443 within -rpcwaittimeout=1; the "
              "last attempt: the node is still starting\n");
}

TEST_F(ClientRun, ACookieThatChangedIsTriedAfterARefusal) {
    WriteCookie("__cookie__:old");
    Options({});
    replies = {Reply(401, ""), Reply(200, COUNT)};
    // Replaces the cookie while the first request is under way, as a node that restarts would. The
    // 401 comes back after that, so the client's second look finds a new value.
    on_post = [&] {
        if (posts.size() == 1) WriteCookie("__cookie__:new");
    };
    EXPECT_EQ(Run({"getblockcount"}).status, ClientStatus::OK);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].credentials, "__cookie__:old");
    EXPECT_EQ(posts[1].credentials, "__cookie__:new");

    // The same cookie refused is the outcome.
    on_post = nullptr;
    posts.clear();
    // The file still holds the cookie just sent, so another attempt could not do better and the
    // refusal stands after one post.
    replies = {Reply(401, "")};
    const ClientOutcome refused = Run({"getblockcount"});
    EXPECT_EQ(refused.status, ClientStatus::AUTH);
    EXPECT_EQ(posts.size(), 1u);

    // A refused password is not retried, with -rpcwait neither.
    Options({"-rpcwait", "-rpcpassword=" + SECRET});
    posts.clear();
    // The good reply would be used by a retry. The cookie file from above still exists as well,
    // and one post shows that it isn't tried in place of the refused password.
    replies = {Reply(401, ""), Reply(200, COUNT)};
    EXPECT_EQ(Run({"getblockcount"}).status, ClientStatus::AUTH);
    EXPECT_EQ(posts.size(), 1u);
}

TEST_F(ClientRun, GetinfoSendsOneBatch) {
    Options({"-getinfo", "-rpcpassword=" + SECRET, "-rpcwallet=w1"});
    // Empty objects are enough for the network and chain calls; the test looks for the wallet's
    // balance in the summary.
    replies = {Reply(200, R"([{"result":{},"error":null,"id":0},{"result":{},"error":null,"id":1},)"
                          R"({"result":{"walletname":"w1","balance":1.5},"error":null,"id":2}])")};
    const ClientOutcome outcome = Run({});
    EXPECT_EQ(outcome.status, ClientStatus::OK) << outcome.err;
    EXPECT_NE(outcome.out.find("\"balance\": 1.5"), std::string::npos) << outcome.out;
    ASSERT_EQ(posts.size(), 1u);
    // The whole batch goes to the wallet's endpoint, including the two calls that ask nothing
    // about a wallet.
    EXPECT_EQ(posts[0].path, "/wallet/w1");
    // A JSON array as the body means that the calls travel in one request, not in three.
    EXPECT_EQ(posts[0].body.substr(0, 1), "[");
}

}  // namespace
