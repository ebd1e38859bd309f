// What the benchmarks that start a node in process share: the node starts
// once per process, so each run goes to a forked child (RunForked hands the
// child's result back through a pipe), where WithInProcessNode starts a
// node through the node interface as tarnvaled does.
#ifndef TARNVALE_BENCH_FORKED_NODE_H
#define TARNVALE_BENCH_FORKED_NODE_H

#include <init.h>
#include <interfaces/node.h>
#include <node/node_context.h>
#include <rpc/warmup.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/system.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace benchnode {

// `work` run in a forked child; its result must be trivially copyable. A
// child that dies before it answers gives a value-initialised result.
template <typename Result>
Result RunForked(const std::function<Result()>& work) {
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The node the child starts ends the warm-up, as a node does once;
        // the benchmarks of the command table before it ended the parent's.
        RestartRpcWarmup();
        const Result result = work();
        (void)!write(fds[1], &result, sizeof(result));
        _exit(0);
    }
    close(fds[1]);
    Result result;
    if (read(fds[0], &result, sizeof(result)) != sizeof(result)) result = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// Starts a node with the command line `args` (args[0] the program name),
// runs `body` with it once it has initialised, then shuts it down. False
// when the arguments were refused or the node did not start.
inline bool WithInProcessNode(const std::vector<std::string>& args,
                              const std::function<void(interfaces::Node&)>& body) {
    NodeContext context;
    std::vector<const char*> pointers;
    for (const std::string& arg : args) pointers.push_back(arg.c_str());
    RegisterNodeOptions(context);
    ArgsManager& registry = *context.args;
    if (!ParseArguments(registry, static_cast<int>(pointers.size()), pointers.data()) ||
        !ReadConfigAndSelectNetwork(registry) || !InitSettings(registry)) {
        return false;
    }
    std::unique_ptr<interfaces::Node> node = interfaces::CreateNodeInterface(&context);
    node->SetUpLogging();
    node->ApplyParameterInteraction();
    const bool started = node->RunBaseInitialisation() && node->RunMainInitialisation(nullptr);
    if (started) body(*node);
    node->InterruptAndShutDown();
    return started;
}

}  // namespace benchnode

#endif  // TARNVALE_BENCH_FORKED_NODE_H
