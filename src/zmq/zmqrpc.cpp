/*
 * Turns the notifier descriptions held by the ZeroMQ interface into a JSON array when the command
 * runs, and puts the command's static row into the RPC table beforehand, so a call reaches the
 * handler through the table.
 */
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqrpc.h>

RPCHelpMan getzmqnotifications() {
    return RPCHelpMan{
        "getzmqnotifications",
        "\nReturns information about the active ZeroMQ notifications.\n",
        {},
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {
                      {RPCResult::Type::OBJECT,
                       "",
                       "",
                       {
                           {RPCResult::Type::TEXT, "type", "Type of notification"},
                           {RPCResult::Type::TEXT, "address", "Address of the publisher"},
                           {RPCResult::Type::NUMBER, "hwm", "Outbound message high water mark"},
                       }},
                  }},
        RPCExampleText{CliHelpExample("getzmqnotifications", "") +
                       JsonRpcHelpExample("getzmqnotifications", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue result(UniValue::VARR);
            // With no interface the loop is skipped and the caller still gets an array, not an
            // error or a JSON null.
            if (g_zmq_interface != nullptr) {
                // The loop runs over a copy, so building the JSON holds no notifier lock, and the
                // entries show the moment of the call.
                for (const ZmqNotifierInfo& info : g_zmq_interface->DescribeNotifiers()) {
                    UniValue entry(UniValue::VOBJ);
                    entry.pushKV("type", info.type);
                    entry.pushKV("address", info.address);
                    entry.pushKV("hwm", info.hwm);
                    result.push_back(entry);
                }
            }
            return result;
        },
    };
}

void AddZmqRpcCommands(RPCCommandTable& table) {
    static const CRPCCommand commands[] = {
        {"zmq", "getzmqnotifications", &getzmqnotifications, {}},
    };
    // The loop variable must stay a reference: the table is given its address, which has to be
    // that of the static row and not of a copy that dies with the iteration.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
