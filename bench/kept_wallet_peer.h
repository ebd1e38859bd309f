// The peer of the benchmarks that sync a node holding the kept wallet of
// 10,000 transactions (kept_wallet_node.h): the kept directory with
// KEPT_PEER_BLOCKS more blocks paying nobody's script, made once and kept
// beside it, served by a tarnvaled started over a copy of it for the whole
// run. Its blocks follow the kept tip in time, so a node syncing them has
// left its initial download and hears of every tip.
#ifndef TARNVALE_BENCH_KEPT_WALLET_PEER_H
#define TARNVALE_BENCH_KEPT_WALLET_PEER_H

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_contexts.h"
#include "block_source.h"
#include "brief_counts.h"
#include "child_work.h"
#include "in_process_node.h"
#include "kept_wallet_node.h"

namespace benchnode {

// A tenth in a brief run.
inline const int KEPT_PEER_BLOCKS = static_cast<int>(benchutil::Count(2000, 200));

// In a child: KEPT_PEER_BLOCKS more blocks paying nobody's script mined
// over the directory args[0].
inline bool ExtendKeptChain(const std::vector<std::string>& args) {
    return WithNode(args.at(0), [](interfaces::Node& node) {
        Call(node, "generatetodescriptor",
             "[" + std::to_string(KEPT_PEER_BLOCKS) + ", \"raw(51)\"]");
    });
}
// One registration for every file that includes this one.
inline const benchutil::ChildWork<bool> EXTEND_KEPT_CHAIN_WORK("kept_peer.extend", ExtendKeptChain);

// The kept directory extended by KEPT_PEER_BLOCKS blocks (mined in a child
// of its own); empty when it could not be made.
inline std::filesystem::path KeptPeerDataDir() {
    const std::filesystem::path kept = KeptWalletDataDir();
    if (kept.empty()) return {};
    const std::string name = KeptWalletName() + "_plus_" + std::to_string(KEPT_PEER_BLOCKS);
    const std::filesystem::path dir = BenchCachePath(name);
    const std::filesystem::path marker = dir / "complete";
    if (std::filesystem::exists(marker)) return dir;
    BenchCacheLock lock(name);
    if (std::filesystem::exists(marker)) return dir;
    std::filesystem::remove_all(dir);
    std::error_code ec;
    std::filesystem::copy(kept, dir, std::filesystem::copy_options::recursive, ec);
    if (ec) return {};
    if (!EXTEND_KEPT_CHAIN_WORK.Run({dir.string()}).result) return {};
    std::ofstream(marker) << "complete\n";
    return dir;
}

// The peer, started on first use; null when its chain could not be made or
// it did not start.
inline BlockSource* KeptWalletPeer() {
    static const std::unique_ptr<BlockSource> source = []() -> std::unique_ptr<BlockSource> {
        const std::filesystem::path extended = KeptPeerDataDir();
        if (extended.empty()) return nullptr;
        try {
            return std::make_unique<BlockSource>(extended);
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return source.get();
}

// The peer's height when it holds the whole extended chain, else -1.
inline int KeptWalletPeerHeight() {
    const BlockSource* source = KeptWalletPeer();
    if (!source || source->node->height < KEPT_WALLET_TRANSACTIONS + KEPT_PEER_BLOCKS) return -1;
    return source->node->height;
}

}  // namespace benchnode

#endif  // TARNVALE_BENCH_KEPT_WALLET_PEER_H
