// Logins without a running server: "-rpcauth" entries, the constant-time
// comparison, and the refusal of every login before the server starts.
#include <crypto/hmac_sha256.h>
#include <gtest/gtest.h>
#include <httprpc.h>
#include <util/log_capture.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <string>

namespace {

const std::string ALICE =
    "alice:salt$84ec44c7d6fc41917953a1dafca3c7d7856f7a9d0328b991b76f0d36be1224b9";

class AuthTest : public ::testing::Test {
protected:
    void TearDown() override {
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
    }
    static void SetAuth(const std::vector<std::string>& entries) {
        gArgs.WithSettingsLocked([&](util::SettingsStore& s) {
            util::SettingValue list(UniValue::VARR);
            for (const std::string& e : entries) list.push_back(e);
            s.forced_values["rpcauth"] = list;
        });
    }
};

TEST_F(AuthTest, RpcAuthEntries) {
    std::string upper = ALICE;
    for (size_t i = upper.find('$') + 1; i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
    struct Case {
        std::vector<std::string> entries;
        std::string login;
        bool accepted;
    };
    const Case cases[] = {
        {{ALICE}, "alice:password", true},
        {{"bob:x$00", ALICE}, "alice:password", true},
        {{ALICE}, "alice:passwordx", false},
        {{ALICE}, "alice:Password", false},
        {{ALICE}, "alicex:password", false},
        {{ALICE}, "alice", false},
        {{upper}, "alice:password", false},
        {{ALICE.substr(0, ALICE.size() - 1) + "0"}, "alice:password", false},
        {{"alice:salt$" + ALICE.substr(ALICE.find('$') + 1) + "$x"}, "alice:password", false},
        {{"alice:sa:lt$" + ALICE.substr(ALICE.find('$') + 1)}, "alice:password", false},
        {{}, "alice:password", false},
    };
    for (const Case& c : cases) {
        SetAuth(c.entries);
        EXPECT_EQ(CheckRpcAuthEntries(c.login), c.accepted)
            << c.login << " against " << (c.entries.empty() ? "" : c.entries.back());
    }
    // A password may hold colons: everything after the first belongs to it.
    unsigned char mac[32];
    const std::string password = "pass:word";
    HmacSha256(reinterpret_cast<const unsigned char*>("s"), 1)
        .Update(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finish(mac);
    SetAuth({"carol:s$" + BytesToHex(mac)});
    EXPECT_TRUE(CheckRpcAuthEntries("carol:pass:word"));
}

TEST_F(AuthTest, ConstantTimeEquals) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
        {"ab", "abc", false}, {"", "a", false},     {"a", "", false},      {"abab", "ab", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

// Until a start sets the account no login succeeds, not even one that an
// "-rpcauth" entry accepts. A start that cannot write its cookie sets none,
// also in a process where a server ran before: each start forgets the
// account of the one before it.
TEST_F(AuthTest, NoLoginBeforeTheServerStarts) {
    SetAuth({ALICE});
    const std::string login = "Basic " + ToBase64FromString("alice:password");
    std::string user;
    EXPECT_FALSE(CheckRpcCredentialsAgainst(login, "", user));
    EXPECT_TRUE(CheckRpcCredentialsAgainst(login, "__cookie__:x", user));

    ScratchDir dir;
    gArgs.ForceOption("-rpccookiefile", fs::PathToString(dir.Path() / "missing" / "auth"));
    LogCapture capture;
    const util::Ref context;
    EXPECT_FALSE(StartHTTPRPC(context, /*wallet_supported=*/false));
    EXPECT_NE(capture.NewText().find("Unable to open cookie authentication file"),
              std::string::npos);
    EXPECT_FALSE(CheckRpcCredentials(login, user));
}

}  // namespace
