// Work that a benchmark runs in a process of its own: a new run of the
// benchmark binary (fork and exec of /proc/self/exe), never a forked copy
// of the running one. A fork copies only the thread that calls it, and by
// the time a benchmark asks, earlier ones have started threads (LevelDB's
// background compaction, a node's workers, Qt's): a copy can wait for ever
// for what such a thread held or was to do. A child started afresh is in
// the state of a process that runs that benchmark alone.
//
// A work is a function registered under a name at static initialisation
// (a ChildWork at namespace scope), so that the new process finds it; it
// takes its inputs as strings and answers with a trivially copyable
// result, written on a pipe. main calls RunChildWorkIfAsked first, which
// in such a process runs the work and ends the process, running no
// benchmark. The child's temporary directory is the parent's, so what a
// killed child leaves goes with the run's; it is killed when the thread
// that started it ends.
//
// The parent waits for the answer a limited time (ChildLimit); a child
// that has not answered by then is killed and reaped, and the run goes on
// with the error reported (ChildOutcome::error, also on stderr).
#ifndef TARNVALE_BENCH_CHILD_WORK_H
#define TARNVALE_BENCH_CHILD_WORK_H

#include <fcntl.h>
#include <lib/child_answer.h>
#include <lib/child_process.h>
#include <unistd.h>
#include <univalue.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "brief_counts.h"

namespace benchutil {

// The first argument of a run of the binary for a child's work; the work's
// name, the answer's descriptor and the work's inputs follow.
inline constexpr const char* CHILD_WORK_ARGUMENT = "--child-work";

// A registered work, as the child runs it: its inputs in, its result's
// bytes out. Throws what the work throws.
using ChildWorkEntry = std::function<std::string(const std::vector<std::string>&)>;

inline std::map<std::string, ChildWorkEntry>& ChildWorks() {
    static std::map<std::string, ChildWorkEntry> works;
    return works;
}

// The result of a child's work, or why there is none.
template <typename Result>
struct ChildOutcome {
    // Value-initialised when there is an error.
    Result result{};
    // Empty when the child answered; otherwise what happened to it (did not
    // start, failed, died, or did not answer within the limit and was
    // killed).
    std::string error;
};

// Runs the registered work `name` with `args` in a new run of this binary
// and waits for its `size` bytes into `out` for at most `limit`. Returns
// the error, empty when it answered.
inline std::string RunChildWork(const std::string& name, const std::vector<std::string>& args,
                                void* out, size_t size, std::chrono::milliseconds limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe for the answer";
    // Made before the fork: the child of a threaded process may do no more
    // than async-signal-safe calls until it execs.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::string> all = {ec ? "bench_tarnvale" : self.string(), CHILD_WORK_ARGUMENT,
                                    name, std::to_string(fds[1])};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The run's lines so far come before the child's.
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        testlib::ChildProcess::DieWithParent(parent);
        // Only the answer's end stays open across the exec: another pipe's
        // write end held by the child would keep its reader from the end.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        fcntl(fds[1], F_SETFD, 0);
        // This very binary, even when a new build has replaced its file.
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string error =
        pid < 0 ? "fork failed" : testlib::AwaitChildAnswer(pid, fds[0], out, size, limit);
    close(fds[0]);
    if (!error.empty()) {
        error = "the child's work " + name + ": " + error;
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    return error;
}

// A work `Result work(args)` registered under `name` (unique in the
// binary). Define one at namespace scope; Run from a benchmark.
template <typename Result>
class ChildWork {
    static_assert(std::is_trivially_copyable_v<Result>);

public:
    using Function = Result (*)(const std::vector<std::string>& args);

    ChildWork(const char* name, Function work) : m_name(name) {
        const bool added =
            ChildWorks()
                .emplace(m_name,
                         [work](const std::vector<std::string>& args) {
                             const Result result = work(args);
                             return std::string(reinterpret_cast<const char*>(&result),
                                                sizeof(result));
                         })
                .second;
        if (!added) {
            std::fprintf(stderr, "two child works named %s\n", name);
            std::abort();
        }
    }
    ChildWork(const ChildWork&) = delete;
    ChildWork& operator=(const ChildWork&) = delete;

    // The work run with `args` in a child, waited for at most `limit`.
    ChildOutcome<Result> Run(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = ChildLimit()) const {
        ChildOutcome<Result> outcome;
        outcome.error = RunChildWork(m_name, args, &outcome.result, sizeof(Result), limit);
        if (!outcome.error.empty()) outcome.result = Result{};
        return outcome;
    }

private:
    const std::string m_name;
};

// Called first in main, with its arguments: when this run of the binary
// was started for a child's work, runs the work, writes its answer and
// ends the process (status 0 once it answered; 1 when the work threw,
// which is said on stderr, or the answer could not be written; 2 for an
// unknown work). Returns at once otherwise.
inline void RunChildWorkIfAsked(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], CHILD_WORK_ARGUMENT) != 0) return;
    const auto it = ChildWorks().find(argv[2]);
    char* end = nullptr;
    const long fd = std::strtol(argv[3], &end, 10);
    if (it == ChildWorks().end() || end == argv[3] || *end != '\0' || fd < 0) {
        std::fprintf(stderr, "no child work %s with answer descriptor %s\n", argv[2], argv[3]);
        _exit(2);
    }
    const std::vector<std::string> args(argv + 4, argv + argc);
    std::string answer;
    try {
        answer = it->second(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the child's work %s failed: %s\n", argv[2], e.what());
        _exit(1);
    } catch (const UniValue& e) {
        std::fprintf(stderr, "the child's work %s failed: %s\n", argv[2], e.write().c_str());
        _exit(1);
    }
    size_t written = 0;
    while (written < answer.size()) {
        const ssize_t n =
            write(static_cast<int>(fd), answer.data() + written, answer.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        written += static_cast<size_t>(n);
    }
    // The node the work ran has shut down; the process-wide objects'
    // destruction at exit, in no useful order, is left out.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_CHILD_WORK_H
