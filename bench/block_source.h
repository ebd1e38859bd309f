// The peer of the sync benchmarks: a regtest tarnvaled listening on a free
// loopback port, making no connections of its own, with `count` blocks mined
// under the genesis block's time (so a node syncing from it stays in its
// initial download), or over a copy of a kept data directory.
#ifndef TARNVALE_BENCH_BLOCK_SOURCE_H
#define TARNVALE_BENCH_BLOCK_SOURCE_H

#include <lib/http_client.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "regtest_node.h"

struct BlockSource {
    std::unique_ptr<benchhttp::RegtestNode> node;
    uint16_t p2p_port{0};

    // Throws: std::runtime_error when the node does not start.
    explicit BlockSource(const std::filesystem::path& seed) {
        p2p_port = testlib::FreeLoopbackPort();
        node = std::make_unique<benchhttp::RegtestNode>(
            std::vector<std::string>{"-listen=1", "-bind=127.0.0.1:" + std::to_string(p2p_port),
                                     "-discover=0", "-dnsseed=0", "-listenonion=0", "-connect=0"},
            std::vector<std::string>{}, seed);
    }
    explicit BlockSource(int count) : BlockSource(std::filesystem::path()) {
        testlib::HttpConnection conn(node->port, 300);
        const UniValue genesis = benchhttp::RpcResult(
            conn, "getblockheader",
            "[\"" + benchhttp::RpcResult(conn, "getblockhash", "[0]").get_str() + "\"]");
        benchhttp::RpcResult(
            conn, "setmocktime",
            "[" + std::to_string(find_value(genesis, "time").get_int64() + 1) + "]");
        benchhttp::RpcResult(conn, "generatetodescriptor",
                             "[" + std::to_string(count) + ", \"raw(51)\"]");
    }
};

#endif  // TARNVALE_BENCH_BLOCK_SOURCE_H
