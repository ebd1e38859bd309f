// A child process of the block connection fault tests, run under
// `fiu-run -x`: reopens a node's data directory with the regtest fixture,
// processes the first block of a raw block file, then processes the second
// and flushes the chain state with a libfiu POSIX point failing at its Nth
// call on this thread. It reports what happened and then waits, doing
// nothing more, until the parent kills it: nothing is flushed after the
// failure, as when a node dies right after a fatal error.
//
// Usage: block_fault_child <dir> <block file> <point> <n> <initial download>
// n = 0 fails no call and only counts them; <initial download> 1 keeps the
// node in initial download.
// Prints one line "calls <c> processed <0|1> flushed <0|1> shutdown <0|1>
// fatal <0|1> height <h>" (`fatal`: a fatal error was logged) and waits.
// Exit status 2 for bad arguments, 3 when the set-up before the fault
// failed. A crash writes its frames to standard error and ends the process
// by the same signal (lib/crash_report.h).

#include <faults/fault_points.h>
#include <key.h>
#include <lib/crash_report.h>
#include <lib/file_bytes.h>
#include <lib/raw_block_file.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <pubkey.h>
#include <shutdown_request.h>
#include <unistd.h>
#include <validation.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// The parent only sees how the child ended; the frames say where. Ahead of
// the static initialisers, whose crashes report too.
__attribute__((constructor(101))) void ReportCrashes() {
    testlib::InstallCrashReport("block_fault_child");
}

// The node's threads still run (the fixture is left to the operating
// system): returning from main would run the static destructors under them.
[[noreturn]] void SetUpFailed() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <dir> <block file> <point> <n> <initial download>\n",
                     argv[0]);
        return 2;
    }
    const char* point = argv[3];
    const long n = std::strtol(argv[4], nullptr, 10);
    if (n < 0) return 2;
    const std::string initial_download = argv[5];
    if (initial_download != "0" && initial_download != "1") return 2;
    StartEccSigning();
    VerifyContextRef::Acquire();
    try {
        testlib::RegtestFixtureOptions options;
        options.reopen = argv[1];
        options.initial_download = initial_download == "1";
        // Left to the operating system when the process is killed.
        auto* node = new testlib::RegtestFixture(options);
        const auto blocks = testlib::ReadRawBlockFile(argv[2]);
        if (blocks.size() != 2 || !node->Process(blocks[0])) SetUpFailed();

        // The log stays in memory while the point is armed, so that no
        // failing call is one of the log's own writes, and goes to a file
        // in the data directory afterwards.
        // The node's threads may be logging: the settings change under the
        // logger's lock.
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        const fs::path log_path = fs::PathFromString(argv[1]) / "fault_child.log";
        logger.ChangeSettings(
            {/*to_console=*/false, /*to_file=*/true, /*timestamps=*/false, log_path});

        // A tip outside initial download has its files committed on a helper.
        faults::g_acting_for_thread = FlatFileSyncAhead::InSync;
        faults::Arm(point, static_cast<int>(n));
        const bool processed = node->Process(blocks[1]);
        BlockCheckState state;
        const bool flushed = node->State().FlushStateToDisk(testlib::RegtestFixture::Params(),
                                                            state, FlushMode::Always);
        faults::Disarm(point);
        if (!logger.OpenLogFile()) SetUpFailed();
        const std::vector<uint8_t> log = testlib::ReadFileBytes(log_path);
        const bool fatal = std::string(log.begin(), log.end()).find("*** ") != std::string::npos;
        std::printf("calls %d processed %d flushed %d shutdown %d fatal %d height %d\n",
                    faults::g_calls.load(), processed, flushed, IsShutdownPending(), fatal,
                    node->Height());
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        SetUpFailed();
    }
    for (;;) pause();
}
