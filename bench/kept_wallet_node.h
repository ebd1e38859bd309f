// A regtest data directory whose wallet "w" holds 10,000 transactions (one
// coinbase of each of 10,000 blocks), made once and kept under the build
// tree (bench-cache/qt_wallets_10000) for every benchmark that needs a real
// wallet of that size; and the in-process node over such a directory.
//
// Callers work on a copy: a node started over the kept directory would
// change it. Making the directory starts a node, so it runs in a child's
// work (child_work.h).
#ifndef TARNVALE_BENCH_KEPT_WALLET_NODE_H
#define TARNVALE_BENCH_KEPT_WALLET_NODE_H

#include <interfaces/node.h>
#include <stdlib.h>
#include <univalue.h>
#include <util/time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "child_work.h"
#include "in_process_node.h"
#include "program_home.h"

namespace benchnode {

// A tenth in a brief run, kept under a name of its own.
inline const int KEPT_WALLET_TRANSACTIONS = static_cast<int>(benchutil::Count(10'000, 1'000));

// The kept directory's name under the cache.
inline std::string KeptWalletName() {
    return "qt_wallets_" + std::to_string(KEPT_WALLET_TRANSACTIONS);
}

// Runs `body` with a started regtest node over `datadir`, without peers;
// false when the node did not start.
inline bool WithNode(const std::filesystem::path& datadir,
                     const std::function<void(interfaces::Node&)>& body) {
    return WithInProcessNode(RegtestNodeArgs(datadir), body);
}

// An RPC call in process; `params` is a JSON array, `uri` names a wallet
// ("/wallet/w") or nothing.
inline UniValue Call(interfaces::Node& node, const std::string& method, const std::string& params,
                     const std::string& uri = "") {
    UniValue values;
    values.read(params);
    return node.ExecuteRpcCommand(method, values, uri);
}

// In a child: mines the kept directory args[0] under a mock time that
// follows the blocks, so that the tip ends some minutes in the past; false
// when the node did not start.
inline bool MakeKeptWallet(const std::vector<std::string>& args) {
    return WithNode(args.at(0), [](interfaces::Node& node) {
        Call(node, "createwallet", "[\"w\"]");
        const std::string address = Call(node, "getnewaddress", "[]", "/wallet/w").get_str();
        const int64_t start = SystemTimeSeconds() - 2 * KEPT_WALLET_TRANSACTIONS;
        for (int done = 0; done < KEPT_WALLET_TRANSACTIONS; done += 1000) {
            Call(node, "setmocktime", "[" + std::to_string(start + 2 * done + 1000) + "]");
            Call(node, "generatetoaddress", "[1000, \"" + address + "\"]");
        }
        Call(node, "setmocktime", "[0]");
        Call(node, "unloadwallet", "[\"w\"]");
    });
}
inline const benchutil::ChildWork<bool> MAKE_KEPT_WALLET("kept_wallet.make", MakeKeptWallet);

// The kept data directory; empty when it could not be made (the reason on
// stderr).
inline std::filesystem::path KeptWalletDataDir() {
    const std::filesystem::path dir = BenchCachePath(KeptWalletName());
    const std::filesystem::path marker = dir / "complete";
    if (std::filesystem::exists(marker)) return dir;
    BenchCacheLock lock(KeptWalletName());
    if (std::filesystem::exists(marker)) return dir;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!MAKE_KEPT_WALLET.Run({dir.string()}).result) return {};
    std::ofstream(marker) << "complete\n";
    return dir;
}

// A copy of the kept directory `kept` in a new directory under the
// temporary directory, for one node to run over; empty when it could not
// be made. The caller removes it.
inline std::filesystem::path ScratchCopy(const std::filesystem::path& kept) {
    return benchutil::ScratchCopy(kept, "tarnvale_kept_wallet");
}

}  // namespace benchnode

#endif  // TARNVALE_BENCH_KEPT_WALLET_NODE_H
