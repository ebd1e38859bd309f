#include <rpc/blockchain.h>
#include <rpc/mining.h>
#include <rpc/misc.h>
#include <rpc/net.h>
#include <rpc/raw_tx_commands.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <zmq/zmqrpc.h>

void RegisterNodeRpcTables(RPCCommandTable& table) {
    // A new set goes in its place in this order: blockchain, network,
    // control and utility, mining, raw transactions; ZeroMQ's command last.
    RegisterBlockchainRpcTable(table);
    RegisterNetRpcTable(table);
    RegisterMiscRpcTable(table);
    RegisterMiningRpcTable(table);
    RegisterRawTransactionRpcTable(table);
    AddZmqRpcCommands(table);
}
