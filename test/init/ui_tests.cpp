/*
 * Drives the process-wide signal hub g_node_ui_signals and the console and log-only handlers that
 * can be connected to it, and compares what they return, print and log with exact text. The hub
 * tests connect lambdas of their own and disconnect them before they end, by scope or by hand, so
 * the shared hub is left as it was found. Most handler tests call the functions directly inside
 * Capture. The two that connect the built-in handlers run through CaptureInChild, where a forked
 * copy of the hub takes the connections and dies with the child.
 */
#include <fs.h>
#include <gtest/gtest.h>
#include <logging.h>
#include <node/ui_console.h>
#include <node/ui_interface.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boost::signals2::scoped_connection;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Output of `body`: what it wrote to standard error and to the log.
struct Output {
    std::string err;
    std::string log;
};

Output Capture(const std::function<void()>& body) {
    LogCapture log;
    ::testing::internal::CaptureStderr();
    // Runs between the start and the end of the stderr capture. GoogleTest allows one such capture
    // at a time, so the body must not call Capture itself.
    body();
    Output out;
    out.err = ::testing::internal::GetCapturedStderr();
    out.log = log.NewText();
    return out;
}

// As Capture, but in a child process, for tests that leave handlers
// connected to the process-wide hub for good.
Output CaptureInChild(const std::function<void()>& body) {
    ScratchDir dir;
    const fs::path err_path = dir.Path() / "child.err";
    LogCapture log;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(2);
        // An EXPECT that fails in here is counted in the child's memory and the parent never
        // learns of it, so bodies just act and the parent compares the returned text.
        body();
        // _exit skips the stdio flush, so buffered text has to be written out first. It also skips
        // the exit handlers and static destructors inherited from the parent.
        std::fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return {ReadFile(err_path), log.NewText()};
}

bilingual_str Bilingual(const std::string& original, const std::string& translated) {
    return bilingual_str{original, translated};
}

}  // namespace

TEST(UiSignalHubTest, AnswersComeFromTheLastListener) {
    EXPECT_FALSE(g_node_ui_signals.EmitMessageBox(Bilingual("m", "m"), "", StyleError));
    EXPECT_FALSE(g_node_ui_signals.EmitQuestion(Bilingual("m", "m"), "n", "", StyleError));
    g_node_ui_signals.EmitInitMessage("nobody listens");

    auto answer = [](bool a) {
        return [a](const bilingual_str&, const std::string&, unsigned int) { return a; };
    };
    {
        scoped_connection first = g_node_ui_signals.ConnectMessageBox(answer(false));
        scoped_connection second = g_node_ui_signals.ConnectMessageBox(answer(true));
        EXPECT_TRUE(g_node_ui_signals.EmitMessageBox(Bilingual("m", "m"), "", 0));
    }
    {
        // The same pair in reverse order. False then true gave true, and true then false gives
        // false, so the result is the last answer, neither an OR nor an AND of them.
        scoped_connection first = g_node_ui_signals.ConnectMessageBox(answer(true));
        scoped_connection second = g_node_ui_signals.ConnectMessageBox(answer(false));
        EXPECT_FALSE(g_node_ui_signals.EmitMessageBox(Bilingual("m", "m"), "", 0));
    }
    {
        scoped_connection q = g_node_ui_signals.ConnectQuestion(
            [](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
                return true;
            });
        EXPECT_TRUE(g_node_ui_signals.EmitQuestion(Bilingual("m", "m"), "n", "", 0));
    }
    EXPECT_FALSE(g_node_ui_signals.EmitMessageBox(Bilingual("m", "m"), "", 0));
}

TEST(UiSignalHubTest, InitErrorAndWarningStyles) {
    std::vector<std::pair<std::string, unsigned int>> seen;
    scoped_connection c = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str& msg, const std::string& caption, unsigned int style) {
            seen.emplace_back(caption + "|" + msg.m_original, style);
            return true;
        });
    // The listener returns true, yet the result is false: EmitInitError does not pass the answer
    // on.
    EXPECT_FALSE(NodeUiSignals::EmitInitError(Bilingual("bad", "bad")));
    NodeUiSignals::EmitInitWarning(Bilingual("careful", "careful"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("|bad"), 0x10000402u));
    EXPECT_EQ(seen[1], std::make_pair(std::string("|careful"), 0x10000401u));
}

TEST(UiSignalHubTest, ListenersStayUntilDisconnected) {
    int calls = 0;
    auto count = [&](const std::string&) { ++calls; };
    boost::signals2::connection kept;
    {
        // Dropping a plain handle does not disconnect.
        boost::signals2::connection dropped = g_node_ui_signals.ConnectInitMessage(count);
        kept = dropped;
    }
    scoped_connection twice = g_node_ui_signals.ConnectInitMessage(count);
    g_node_ui_signals.EmitInitMessage("x");
    // Two connections of one handler are two slots: the first emit counts 2, and after one
    // disconnect the next adds 1, giving 3.
    EXPECT_EQ(calls, 2);
    kept.disconnect();
    g_node_ui_signals.EmitInitMessage("x");
    EXPECT_EQ(calls, 3);
}

TEST(ConsoleUiTest, MessageBoxPrefixesAndSecureMessages) {
    // Three exact styles choose a fixed prefix and ignore the caption; the other values here print
    // the caption, even an empty one. 0x10040402 differs from the error style 0x10000402 by one
    // bit and so falls back to the caption. Secure plays no part in that choice, but keeps the
    // text out of the log.
    struct Case {
        unsigned int style;
        std::string caption;
        std::string err;
        std::string log;
    };
    const Case cases[] = {
        {0x10000402, "Caption", "Error: text\n", "Error: text\n"},
        {0x10000401, "Caption", "Warning: text\n", "Warning: text\n"},
        {0, "Caption", "Information: text\n", "Information: text\n"},
        {0x10000400, "Caption", "Caption: text\n", "Caption: text\n"},
        {0x10000400, "", ": text\n", ": text\n"},
        {0x10040402, "", ": text\n", ": text\n"},
        {0x10000401 | Secure, "", "Warning: text\n", ""},
        {Secure, "Caption", "Information: text\n", ""},
    };
    for (const Case& c : cases) {
        bool answer = true;
        const Output out = Capture(
            [&] { answer = ConsoleMessageBox(Bilingual("text", "texte"), c.caption, c.style); });
        EXPECT_FALSE(answer);
        EXPECT_EQ(out.err, c.err) << std::hex << c.style;
        EXPECT_EQ(out.log, c.log) << std::hex << c.style;
    }
}

TEST(ConsoleUiTest, QuestionsPrintTheNonInteractiveTextAndAreDeclined) {
    bool answer = true;
    const Output out = Capture([&] {
        answer = ConsoleQuestion(Bilingual("Rebuild now?", "Neu bauen?"), "restart with -reindex",
                                 "", 0x10040402);
    });
    EXPECT_FALSE(answer);
    EXPECT_EQ(out.err, ": restart with -reindex\n");
    EXPECT_EQ(out.log, ": restart with -reindex\n");
}

TEST(ConsoleUiTest, InitMessagesAndLogOnlyHandlers) {
    const Output init = Capture([] { ConsoleInitMessage("Loading wallet..."); });
    EXPECT_EQ(init.err, "");
    EXPECT_EQ(init.log, "init message: Loading wallet...\n");

    bool a = true, b = true;
    const Output log_only = Capture([&] {
        a = LogOnlyMessageBox(Bilingual("boxed", "x"), "Cap", StyleError);
        b = LogOnlyQuestion(Bilingual("asked", "x"), "plain", "Q", StyleError);
        LogOnlyMessageBox(Bilingual("hidden", "x"), "Cap", StyleError | Secure);
        LogOnlyQuestion(Bilingual("hidden", "x"), "hidden", "Q", Secure);
        LogOnlyInitMessage("step");
    });
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(log_only.err, "");
    // Five calls leave three lines: the two Secure ones vanish altogether, as these handlers write
    // nothing to standard error either. The error style adds no prefix here; the caption is used
    // as given.
    EXPECT_EQ(log_only.log, "Cap: boxed\nQ: plain\ninit message: step\n");
}

TEST(ConsoleUiTest, ConnectRedirectAndReconnect) {
    const bilingual_str msg = Bilingual("hello", "hallo");
    const Output out = CaptureInChild([&] {
        ConnectConsoleHandlers();
        g_node_ui_signals.EmitMessageBox(msg, "", StyleWarning);
        std::fputs("--\n", stderr);
        RedirectConsoleToLog();
        g_node_ui_signals.EmitMessageBox(msg, "Cap", StyleWarning);
        g_node_ui_signals.EmitInitMessage("step");
        std::fputs("--\n", stderr);
        ReconnectConsoleHandlers();
        g_node_ui_signals.EmitMessageBox(msg, "", StyleError);
    });
    // The separators mark the phases. Nothing stands between them because the redirected handlers
    // wrote to the log alone, and the last line shows the console set back in place.
    EXPECT_EQ(out.err, "Warning: hello\n--\n--\nError: hello\n");
    EXPECT_EQ(out.log, "Warning: hello\nCap: hello\ninit message: step\nError: hello\n");
}

TEST(ConsoleUiTest, ConnectingTwiceLeavesAnUnreachableSet) {
    const Output out = CaptureInChild([] {
        ConnectConsoleHandlers();
        ConnectConsoleHandlers();
        g_node_ui_signals.EmitMessageBox(Bilingual("twice", "x"), "", StyleError);
        // Only the second set is disconnected; the first keeps printing.
        RedirectConsoleToLog();
        g_node_ui_signals.EmitMessageBox(Bilingual("once", "x"), "C", StyleError);
    });
    EXPECT_EQ(out.err, "Error: twice\nError: twice\nError: once\n");
    // The first message is logged by both console sets. The second is logged once by the set that
    // stayed connected and once by the log-only handler, which uses the caption C.
    EXPECT_EQ(out.log, "Error: twice\nError: twice\nError: once\nC: once\n");
}
