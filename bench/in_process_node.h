// What the benchmarks that start a node in process share: the node starts
// once per process, so each run goes to a child's work (child_work.h), a
// process of its own, where WithInProcessNode starts a node through the
// node interface as tarnvaled does (WithSyncingNode: one that syncs from a
// peer on loopback).
#ifndef TARNVALE_BENCH_IN_PROCESS_NODE_H
#define TARNVALE_BENCH_IN_PROCESS_NODE_H

#include <init.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <node/node_context.h>
#include <util/system.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace benchnode {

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

// The command line of a regtest node over `datadir` that neither listens
// nor looks for peers: it connects to 127.0.0.1:`peer_port` alone, or to
// nobody when that is 0; `extra` arguments follow.
inline std::vector<std::string> RegtestNodeArgs(const std::filesystem::path& datadir,
                                                uint16_t peer_port = 0,
                                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "tarnvaled",
        "-regtest",
        "-datadir=" + datadir.string(),
        "-printtoconsole=0",
        "-listen=0",
        "-dnsseed=0",
        "-discover=0",
        "-listenonion=0",
        peer_port ? "-connect=127.0.0.1:" + std::to_string(peer_port) : std::string("-connect=0")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// WithInProcessNode of a node over `datadir` syncing from the peer on
// `peer_port` alone; `body` gets the node and the height of the last tip
// it announced (reading the chain instead would take the main lock on the
// thread that calls it).
inline bool WithSyncingNode(
    const std::filesystem::path& datadir, uint16_t peer_port, const std::vector<std::string>& extra,
    const std::function<void(interfaces::Node&, const std::atomic<int>&)>& body) {
    return WithInProcessNode(
        RegtestNodeArgs(datadir, peer_port, extra), [&](interfaces::Node& node) {
            std::atomic<int> height{-1};
            const std::unique_ptr<interfaces::Handler> tips =
                node.handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip,
                                              double) { height = tip.block_height; });
            body(node, height);
        });
}

}  // namespace benchnode

#endif  // TARNVALE_BENCH_IN_PROCESS_NODE_H
