// The node's command sets in the process-wide command table, registered once
// per process as start-up does (the command-set tests of one binary share
// it), and the warm-up ended.
#ifndef TARNVALE_TEST_LIB_NODE_RPC_TABLES_H
#define TARNVALE_TEST_LIB_NODE_RPC_TABLES_H

#include <rpc/register.h>
#include <rpc/server.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testlib {

inline void RegisterNodeRpcTablesOnce() {
    const std::vector<std::string> names = g_rpcCommandTable.ListCommandNames();
    if (std::find(names.begin(), names.end(), "getblockcount") == names.end()) {
        RegisterNodeRpcTables(g_rpcCommandTable);
    }
    if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_NODE_RPC_TABLES_H
