// A child process of the coins crash tests: runs rounds of coin and
// extension-block changes over the chain-state stack in a directory, writing
// the tip cache after each round, so that the parent can end it at any
// moment ("-dbcrashratio" or SIGKILL) and look at what is left.
//
// Usage: coins_flush_child <dir> <seed> <rounds> <dbbatchsize> <dbcrashratio>
//        [<draws seed>]
// With a draws seed, every generator of the process (the crash ratio's
// among them) takes its key from a sequence started there, so a run crashes
// at the same partial batch every time. Prints "flushed <round>" after each
// write; exit status 0 when all rounds ran, 2 for bad arguments, 3 when a
// write reported failure.

#include <lib/chainstate_stack.h>
#include <logging.h>
#include <random_sequence.h>
#include <util/system.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(
            stderr, "usage: %s <dir> <seed> <rounds> <dbbatchsize> <dbcrashratio> [<draws seed>]\n",
            argv[0]);
        return 2;
    }
    if (argc == 7) random_detail::SetReseedSequenceForTests(std::strtoull(argv[6], nullptr, 10));
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_console = true;
    log_settings.timestamps = false;
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) return 2;
    gArgs.ForceOption("-dbbatchsize", argv[4]);
    gArgs.ForceOption("-dbcrashratio", argv[5]);
    const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const uint32_t rounds = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    try {
        testlib::ChainStateStack stack(argv[1]);
        for (uint32_t round = 1; round <= rounds; ++round) {
            testlib::ApplyRound(*stack.tip, seed, round);
            if (!stack.tip->WriteToParent()) return 3;
            std::printf("flushed %u\n", round);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    return 0;
}
