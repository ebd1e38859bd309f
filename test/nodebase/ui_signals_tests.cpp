// Every signal of the user-interface hub: delivery in connection order with
// the emitted arguments, the last answer of the two answering signals, a
// throwing listener that is logged and skipped, and an empty listener that
// is refused when connected.
#include <gtest/gtest.h>
#include <node/ui_interface.h>
#include <util/log_capture.h>

#include <boost/signals2/connection.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::signals2::connection;
using boost::signals2::scoped_connection;

// An address that is only compared, never followed, so the tip signals can be tested without a
// real block.
const CBlockIndex* const kTip = reinterpret_cast<const CBlockIndex*>(0x1000);

// One signal of the hub, driven through its connect and emit operations.
struct SignalCase {
    // Besides labelling failures, this is the text expected in front of " listener failed:" in the
    // log, so it has to match the hub's own name for the signal.
    const char* name;
    // Connects a listener that appends "<tag>:<arguments>" to the record
    // (and, for answering signals, answers `answer`); with `fail` it throws
    // instead, after recording.
    std::function<connection(std::vector<std::string>& record, const std::string& tag, bool answer,
                             bool fail)>
        connect;
    // Emits once; the answer for answering signals, false for the others.
    std::function<bool()> emit;
    // What a listener records for that emission.
    std::string arguments;
    // True for the message box and the question, whose listeners return a bool; the tests about
    // answers skip the others.
    bool answers;
    // Connects an empty function.
    std::function<void()> connect_empty;
};

// Called by each listener after it has recorded its call. The text reappears in the expected log
// line, so the two must change together.
void MaybeFail(bool fail) {
    if (fail) throw std::runtime_error("listener broke");
}

// Builds the table that the tests below loop over; a new signal needs one row here to get the same
// checks. Each connect function returns the connection and leaves its lifetime to the caller. Its
// listener refers to record, which must therefore outlive the connection, but copies the tag and
// the flags, because those parameters are gone by the time of the emission.
std::vector<SignalCase> AllSignals() {
    return {
        {"message box",
         [](auto& record, const std::string& tag, bool answer, bool fail) {
             return g_node_ui_signals.ConnectMessageBox(
                 [&record, tag, answer, fail](const bilingual_str& m, const std::string& c,
                                              unsigned int s) {
                     // Recording comes before the possible throw, so that the record proves a
                     // failing listener was reached.
                     record.push_back(tag + ":" + m.m_original + "/" + m.m_translated + "/" + c +
                                      "/" + std::to_string(s));
                     MaybeFail(fail);
                     return answer;
                 });
         },
         [] {
             // Different original and translated texts would reveal a swap or a loss of either:
             // the listener records "en/fr/cap/7".
             return g_node_ui_signals.EmitMessageBox({"en", "fr"}, "cap", 7);
         },
         "en/fr/cap/7", true, [] { g_node_ui_signals.ConnectMessageBox({}); }},
        {"question",
         [](auto& record, const std::string& tag, bool answer, bool fail) {
             return g_node_ui_signals.ConnectQuestion(
                 [&record, tag, answer, fail](const bilingual_str& m, const std::string& n,
                                              const std::string& c, unsigned int s) {
                     record.push_back(tag + ":" + m.m_original + "/" + n + "/" + c + "/" +
                                      std::to_string(s));
                     MaybeFail(fail);
                     return answer;
                 });
         },
         [] {
             return g_node_ui_signals.EmitQuestion({"q", "q"}, "plain", "cap", 9);
         },
         "q/plain/cap/9", true, [] { g_node_ui_signals.ConnectQuestion({}); }},
        {"init message",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectInitMessage(
                 [&record, tag, fail](const std::string& m) {
                     record.push_back(tag + ":" + m);
                     MaybeFail(fail);
                 });
         },
         [] {
             g_node_ui_signals.EmitInitMessage("Loading block index...");
             // Signals without an answer report false, so that one type of emit function serves
             // the whole table and "no answer" looks the same in every row.
             return false;
         },
         "Loading block index...", false, [] { g_node_ui_signals.ConnectInitMessage({}); }},
        {"connection count",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectConnectionCountChanged([&record, tag, fail](int n) {
                 record.push_back(tag + ":" + std::to_string(n));
                 MaybeFail(fail);
             });
         },
         [] {
             g_node_ui_signals.EmitConnectionCountChanged(8);
             return false;
         },
         "8", false, [] { g_node_ui_signals.ConnectConnectionCountChanged({}); }},
        {"network active",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectNetworkActiveChanged(
                 [&record, tag, fail](bool active) {
                     record.push_back(tag + ":" + (active ? "on" : "off"));
                     MaybeFail(fail);
                 });
         },
         [] {
             g_node_ui_signals.EmitNetworkActiveChanged(false);
             return false;
         },
         "off", false, [] { g_node_ui_signals.ConnectNetworkActiveChanged({}); }},
        {"alert changed",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectAlertChanged([&record, tag, fail] {
                 record.push_back(tag + ":");
                 MaybeFail(fail);
             });
         },
         [] {
             g_node_ui_signals.EmitAlertChanged();
             return false;
         },
         "", false, [] { g_node_ui_signals.ConnectAlertChanged({}); }},
        {"show progress",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectShowProgress(
                 [&record, tag, fail](const std::string& t, int p, bool r) {
                     record.push_back(tag + ":" + t + "/" + std::to_string(p) + "/" +
                                      (r ? "resumable" : "final"));
                     MaybeFail(fail);
                 });
         },
         [] {
             g_node_ui_signals.EmitShowProgress("Verifying blocks...", 40, true);
             return false;
         },
         "Verifying blocks.../40/resumable", false,
         [] { g_node_ui_signals.ConnectShowProgress({}); }},
        {"block tip",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectBlockTip(
                 [&record, tag, fail](SynchronizationState s, const CBlockIndex* t) {
                     // The state is recorded by its number, so reordering the enumeration shows up
                     // here: INIT_DOWNLOAD must be 1.
                     record.push_back(tag + ":" + std::to_string(static_cast<int>(s)) +
                                      (t == kTip ? "/tip" : "/other"));
                     MaybeFail(fail);
                 });
         },
         [] {
             g_node_ui_signals.EmitBlockTip(SynchronizationState::INIT_DOWNLOAD, kTip);
             return false;
         },
         "1/tip", false, [] { g_node_ui_signals.ConnectBlockTip({}); }},
        {"header tip",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectHeaderTip(
                 [&record, tag, fail](SynchronizationState s, const CBlockIndex* t) {
                     record.push_back(tag + ":" + std::to_string(static_cast<int>(s)) +
                                      (t == nullptr ? "/none" : "/some"));
                     MaybeFail(fail);
                 });
         },
         [] {
             // A null tip is passed on to the listener as it is, and INIT_REINDEX is recorded as
             // 0, giving "0/none".
             g_node_ui_signals.EmitHeaderTip(SynchronizationState::INIT_REINDEX, nullptr);
             return false;
         },
         "0/none", false, [] { g_node_ui_signals.ConnectHeaderTip({}); }},
        {"banned list changed",
         [](auto& record, const std::string& tag, bool, bool fail) {
             return g_node_ui_signals.ConnectBannedListChanged([&record, tag, fail] {
                 record.push_back(tag + ":");
                 MaybeFail(fail);
             });
         },
         [] {
             g_node_ui_signals.EmitBannedListChanged();
             return false;
         },
         "", false, [] { g_node_ui_signals.ConnectBannedListChanged({}); }},
    };
}

// The emission runs four times per signal: with no listener, with three, with two after the middle
// one has left, and with none again. Only the second and third may leave traces in the record.
TEST(UiSignalSet, EveryListenerHearsEachEmissionInConnectionOrder) {
    for (const SignalCase& s : AllSignals()) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> record;
        EXPECT_FALSE(s.emit()) << "no listener: no answer";
        {
            // Only the middle listener answers true. The result must still be false, which rules
            // out a hub that reports true as soon as anyone does.
            scoped_connection first = s.connect(record, "first", false, false);
            scoped_connection second = s.connect(record, "second", true, false);
            scoped_connection third = s.connect(record, "third", false, false);
            EXPECT_FALSE(s.emit()) << "the last listener's answer";
            // Ends this connection early; the other two stay connected in their old order until
            // the block closes.
            second.disconnect();
            // Separates the two emissions in the record, so that a missing or late call cannot be
            // mistaken for one of the other round.
            record.push_back("--");
            s.emit();
        }
        s.emit();
        const std::vector<std::string> expected = {"first:" + s.arguments, "second:" + s.arguments,
                                                   "third:" + s.arguments, "--",
                                                   "first:" + s.arguments, "third:" + s.arguments};
        EXPECT_EQ(record, expected);
    }
}

TEST(UiSignalSet, TheLastAnswerReachesTheEmitter) {
    for (const SignalCase& s : AllSignals()) {
        if (!s.answers) continue;
        SCOPED_TRACE(s.name);
        std::vector<std::string> record;
        // The two listeners disagree in both rounds. Reporting "any true" would fail when last is
        // false, and "all true" when last is true, so only the last answer fits both. The
        // connections end with each round and do not pile up.
        for (const bool last : {true, false}) {
            scoped_connection a = s.connect(record, "a", !last, false);
            scoped_connection b = s.connect(record, "b", last, false);
            EXPECT_EQ(s.emit(), last);
        }
    }
}

TEST(UiSignalSet, AThrowingListenerIsLoggedAndSkipped) {
    for (const SignalCase& s : AllSignals()) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> record;
        // Made anew for each signal, so that the text read below comes from this signal alone.
        LogCapture log;
        bool answer = false;
        {
            // The failing listener sits in the middle: c's entry in the record shows that the
            // emission went on after the throw.
            scoped_connection a = s.connect(record, "a", true, false);
            scoped_connection b = s.connect(record, "b", false, true);
            scoped_connection c = s.connect(record, "c", true, false);
            ASSERT_NO_THROW(answer = s.emit());
        }
        EXPECT_EQ(record, (std::vector<std::string>{"a:" + s.arguments, "b:" + s.arguments,
                                                    "c:" + s.arguments}));
        if (s.answers) {
            EXPECT_TRUE(answer);
        }
        // Compared as a whole: exactly one line, from b, and none from the listeners that worked.
        EXPECT_EQ(log.NewText(), std::string(s.name) + " listener failed: listener broke\n");
    }
}

TEST(UiSignalSet, AThrowingLastListenerGivesNoAnswer) {
    for (const SignalCase& s : AllSignals()) {
        if (!s.answers) continue;
        SCOPED_TRACE(s.name);
        std::vector<std::string> record;
        LogCapture log;
        {
            // b is last but throws before it can return its false, so the last answer actually
            // given, a's true, is the result.
            scoped_connection a = s.connect(record, "a", true, false);
            scoped_connection b = s.connect(record, "b", false, true);
            EXPECT_TRUE(s.emit()) << "a's answer stands";
        }
        {
            // Its true is never returned because it throws first; the emitter gets false, just as
            // with no listener at all.
            scoped_connection only = s.connect(record, "only", true, true);
            EXPECT_FALSE(s.emit()) << "nobody answered";
        }
    }
}

// The exception comes from the connect call itself, and the emission afterwards shows that the
// refused listener left no entry behind.
TEST(UiSignalSet, AnEmptyListenerIsRefusedWhenConnected) {
    for (const SignalCase& s : AllSignals()) {
        SCOPED_TRACE(s.name);
        EXPECT_THROW(s.connect_empty(), std::invalid_argument);
        // Nothing was connected: an emission still reaches nobody.
        EXPECT_NO_THROW(EXPECT_FALSE(s.emit()));
    }
}

}  // namespace
