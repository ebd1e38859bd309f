#include <banman.h>
#include <chainparams.h>
#include <client_version.h>
#include <core_io.h>
#include <deploymentstatus.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/node_context.h>
#include <node_warnings.h>
#include <policy/policy.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/net.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <sync.h>
#include <timedata.h>
#include <tinyformat.h>
#include <util/ref.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> CONNECTION_TYPE_HELP{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
};

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += ",\n";
        joined += lines[i];
    }
    return joined;
}

BanMan& RequireBanman(const JSONRPCRequest& request) {
    NodeContext& node = RequireNodeContext(request.context);
    if (!node.banman) {
        throw MakeRpcErrorObject(RPC_DATABASE_ERROR, "Error: Ban database not loaded");
    }
    return *node.banman;
}

// The sub-command in argument 2, empty when it is null; another JSON type
// is the value library's error.
std::string SubCommand(const JSONRPCRequest& request) {
    return request.params[1].isNull() ? std::string() : request.params[1].get_str();
}

void RefuseUnlessSubCommand(const RPCHelpMan& help, const JSONRPCRequest& request,
                            const std::string& command, const std::vector<std::string>& accepted,
                            bool exact_count) {
    const size_t count = request.params.size();
    bool ok = !request.fHelp && (exact_count ? count == 2 : help.AcceptsArgumentCount(count));
    ok = ok && std::find(accepted.begin(), accepted.end(), command) != accepted.end();
    if (!ok) throw std::runtime_error(help.HelpText());
}

// A result that is an array of objects with the given fields.
RPCResult ArrayOfObjects(std::string key, std::string description, std::vector<RPCResult> fields) {
    return RPCResult{RPCResult::Type::ARRAY,
                     std::move(key),
                     std::move(description),
                     {RPCResult{RPCResult::Type::OBJECT, "", "", std::move(fields)}}};
}

RPCHelpMan getconnectioncount() {
    return RPCHelpMan{
        "getconnectioncount",
        "\nReturns the number of connections to other nodes.\n",
        {},
        RPCResult{RPCResult::Type::NUMBER, "", "The connection count"},
        RPCExampleText{NoArgumentExamples("getconnectioncount")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return static_cast<uint64_t>(
                RequireConnman(request.context).CountPeers(CConnman::DIRECTION_ALL));
        },
    };
}

RPCHelpMan ping() {
    return RPCHelpMan{
        "ping",
        "\nRequests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results provided in getpeerinfo, pingtime and pingwait fields are decimal seconds.\n"
        "Ping command is handled in queue with all other commands, so it measures processing "
        "backlog, not just network ping.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{NoArgumentExamples("ping")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            // The flag is the peer manager's to serve on its next send pass;
            // only fully connected peers are asked.
            std::vector<PeerStats> peers;
            connman.CollectPeerStats(peers);
            for (const PeerStats& peer : peers) {
                connman.CallForPeerById(peer.m_id, [](CNode* node) {
                    node->m_ping_queued.store(true);
                    return true;
                });
            }
            return NullUniValue;
        },
    };
}

std::string ServicesHex(uint64_t services) { return StringFormat("%016x", services); }

double MicrosToSeconds(int64_t micros) { return static_cast<double>(micros) / 1e6; }

UniValue PerMessageBytes(const std::map<std::string, uint64_t>& bytes) {
    UniValue object(UniValue::VOBJ);
    for (const auto& [type, count] : bytes) {
        if (count > 0) object.pushKV(type, count);
    }
    return object;
}

}  // namespace

UniValue PeerStatsToJson(const PeerStats& stats, const PeerStateStats* state) {
    UniValue obj(UniValue::VOBJ);
    obj.pushKV("id", stats.m_id);
    obj.pushKV("addr", stats.m_addr_name);
    if (stats.m_addr_bind.IsValidAddress()) obj.pushKV("addrbind", stats.m_addr_bind.ToText());
    if (!stats.m_addr_local.empty()) obj.pushKV("addrlocal", stats.m_addr_local);
    obj.pushKV("network", stats.m_network);
    if (stats.m_mapped_as != 0) obj.pushKV("mapped_as", static_cast<uint64_t>(stats.m_mapped_as));
    obj.pushKV("services", ServicesHex(stats.m_services));
    obj.pushKV("servicesnames", ServiceNamesJson(stats.m_services));
    obj.pushKV("relaytxes", stats.m_relay_txs);
    obj.pushKV("lastsend", stats.m_last_send);
    obj.pushKV("lastrecv", stats.m_last_recv);
    obj.pushKV("last_transaction", stats.m_last_tx_time);
    obj.pushKV("last_block", stats.m_last_block_time);
    obj.pushKV("bytessent", stats.m_bytes_sent);
    obj.pushKV("bytesrecv", stats.m_bytes_received);
    obj.pushKV("conntime", stats.m_connected_time);
    obj.pushKV("timeoffset", stats.m_time_offset);
    if (stats.m_ping_time_us > 0) obj.pushKV("pingtime", MicrosToSeconds(stats.m_ping_time_us));
    if (stats.m_min_ping_us < std::numeric_limits<int64_t>::max()) {
        obj.pushKV("minping", MicrosToSeconds(stats.m_min_ping_us));
    }
    if (stats.m_ping_wait_us > 0) obj.pushKV("pingwait", MicrosToSeconds(stats.m_ping_wait_us));
    obj.pushKV("version", stats.m_version);
    obj.pushKV("subver", stats.m_clean_user_agent);
    obj.pushKV("inbound", stats.m_inbound);
    if (IsDeprecatedRpcMethodEnabled("getpeerinfo_addnode")) obj.pushKV("addnode", stats.m_manual);
    obj.pushKV("startingheight", stats.m_starting_height);
    // A peer whose protocol state is gone (or a node without a peer
    // manager) is reported from its connection alone.
    if (state) {
        if (IsDeprecatedRpcMethodEnabled("banscore")) {
            obj.pushKV("banscore", state->m_misbehaviour_score);
        }
        obj.pushKV("synced_headers", state->m_sync_height);
        obj.pushKV("synced_blocks", state->m_common_height);
        UniValue heights(UniValue::VARR);
        for (const int32_t height : state->m_heights_in_flight) heights.push_back(height);
        obj.pushKV("inflight", heights);
        obj.pushKV("addr_processed", state->m_addr_processed);
        obj.pushKV("addr_rate_limited", state->m_addr_rate_limited);
    }
    if (IsDeprecatedRpcMethodEnabled("whitelisted")) {
        obj.pushKV("whitelisted", stats.m_legacy_whitelisted);
    }
    UniValue permissions(UniValue::VARR);
    for (const std::string& name : PermissionFlagNames(stats.m_permissions)) {
        permissions.push_back(name);
    }
    obj.pushKV("permissions", permissions);
    obj.pushKV("minfeefilter", AmountToJsonNumber(stats.m_min_fee_filter));
    obj.pushKV("bytessent_per_msg", PerMessageBytes(stats.m_sent_bytes_per_msg));
    obj.pushKV("bytesrecv_per_msg", PerMessageBytes(stats.m_recv_bytes_per_msg));
    obj.pushKV("connection_type", stats.m_connection_type);
    return obj;
}

namespace {

RPCHelpMan getpeerinfo() {
    const std::string time_text = "The " + EPOCH_TIME_PHRASE;
    return RPCHelpMan{
        "getpeerinfo",
        "\nReturns data about each connected network node as a json array of objects.\n",
        {},
        RPCResult{
            RPCResult::Type::ARRAY,
            "",
            "",
            {
                {RPCResult::Type::OBJECT,
                 "",
                 "",
                 {
                     {RPCResult::Type::NUMBER, "id", "Peer index"},
                     {RPCResult::Type::TEXT, "addr",
                      "(host:port) The IP address and port of the peer"},
                     {RPCResult::Type::TEXT, "addrbind",
                      "(ip:port) Bind address of the connection to the peer"},
                     {RPCResult::Type::TEXT, "addrlocal",
                      "(ip:port) Local address as reported by the peer"},
                     {RPCResult::Type::TEXT, "network",
                      "Network (ipv4, ipv6, or onion) the peer connected through"},
                     {RPCResult::Type::NUMBER, "mapped_as",
                      "The AS in the BGP route to the peer used for diversifying\n"
                      "peer selection (only available if the asmap config flag is set)"},
                     {RPCResult::Type::HEX_TEXT, "services", "The services offered"},
                     {RPCResult::Type::ARRAY,
                      "servicesnames",
                      "the services offered, in human-readable form",
                      {{RPCResult::Type::TEXT, "SERVICE_NAME",
                        "the service name if it is recognised"}}},
                     {RPCResult::Type::BOOLEAN, "relaytxes",
                      "Whether peer has asked us to relay transactions to it"},
                     {RPCResult::Type::EPOCH_TIME, "lastsend", time_text + " of the last send"},
                     {RPCResult::Type::EPOCH_TIME, "lastrecv", time_text + " of the last receive"},
                     {RPCResult::Type::EPOCH_TIME, "last_transaction",
                      time_text + " of the last valid transaction received from this peer"},
                     {RPCResult::Type::EPOCH_TIME, "last_block",
                      time_text + " of the last block received from this peer"},
                     {RPCResult::Type::NUMBER, "bytessent", "The total bytes sent"},
                     {RPCResult::Type::NUMBER, "bytesrecv", "The total bytes received"},
                     {RPCResult::Type::EPOCH_TIME, "conntime", time_text + " of the connection"},
                     {RPCResult::Type::NUMBER, "timeoffset", "The time offset in seconds"},
                     {RPCResult::Type::NUMBER, "pingtime", "ping time (if available)"},
                     {RPCResult::Type::NUMBER, "minping",
                      "minimum observed ping time (if any at all)"},
                     {RPCResult::Type::NUMBER, "pingwait", "ping wait (if non-zero)"},
                     {RPCResult::Type::NUMBER, "version", "The peer version, such as 70001"},
                     {RPCResult::Type::TEXT, "subver", "The string version"},
                     {RPCResult::Type::BOOLEAN, "inbound", "Inbound (true) or Outbound (false)"},
                     {RPCResult::Type::BOOLEAN, "addnode",
                      "Whether connection was due to addnode/-connect or if it was an "
                      "automatic/inbound connection\n"
                      "(DEPRECATED, returned only if the config option "
                      "-deprecatedrpc=getpeerinfo_addnode is passed)"},
                     {RPCResult::Type::TEXT, "connection_type",
                      "Type of connection: \n" + JoinLines(CONNECTION_TYPE_HELP) +
                          ".\nPlease note this output is unlikely to be stable in upcoming "
                          "releases as we iterate to\nbest capture connection behaviors."},
                     {RPCResult::Type::NUMBER, "startingheight",
                      "The starting height (block) of the peer"},
                     {RPCResult::Type::NUMBER, "banscore",
                      "The ban score (DEPRECATED, returned only if config option "
                      "-deprecatedrpc=banscore is passed)"},
                     {RPCResult::Type::NUMBER, "synced_headers",
                      "The last header we have in common with this peer"},
                     {RPCResult::Type::NUMBER, "synced_blocks",
                      "The last block we have in common with this peer"},
                     {RPCResult::Type::ARRAY,
                      "inflight",
                      "",
                      {{RPCResult::Type::NUMBER, "n",
                        "The heights of blocks we're currently asking from this peer"}}},
                     {RPCResult::Type::NUMBER, "addr_processed",
                      "The total number of addresses processed, excluding those dropped due "
                      "to rate limiting"},
                     {RPCResult::Type::NUMBER, "addr_rate_limited",
                      "The total number of addresses dropped due to rate limiting"},
                     {RPCResult::Type::BOOLEAN, "whitelisted", /*optional=*/true,
                      "Whether the peer is whitelisted with default permissions\n"
                      "(DEPRECATED, returned only if config option -deprecatedrpc=whitelisted "
                      "is passed)"},
                     {RPCResult::Type::ARRAY,
                      "permissions",
                      "Any special permissions that have been granted to this peer",
                      {{RPCResult::Type::TEXT, "permission_type",
                        JoinLines(PermissionHelpList) + ".\n"}}},
                     {RPCResult::Type::NUMBER, "minfeefilter",
                      "The minimum fee rate for transactions this peer accepts"},
                     {RPCResult::Type::OBJECT_DYNAMIC,
                      "bytessent_per_msg",
                      "",
                      {{RPCResult::Type::NUMBER, "msg",
                        "The total bytes sent aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes "
                        "sent are 0.\n"
                        "Only known message types can appear as keys in the object."}}},
                     {RPCResult::Type::OBJECT_DYNAMIC,
                      "bytesrecv_per_msg",
                      "",
                      {{RPCResult::Type::NUMBER, "msg",
                        "The total bytes received aggregated by message type\n"
                        "When a message type is not listed in this json object, the bytes "
                        "received are 0.\n"
                        "Only known message types can appear as keys in the object and all "
                        "bytes received\nof unknown message types are listed under '" +
                            MESSAGE_TYPE_OTHER + "'."}}},
                 }},
            }},
        RPCExampleText{NoArgumentExamples("getpeerinfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            const PeerManager* peer_manager =
                RequireNodeContext(request.context).peer_manager.get();
            std::vector<PeerStats> peers;
            connman.CollectPeerStats(peers);
            UniValue result(UniValue::VARR);
            result.reserve(peers.size());
            for (const PeerStats& stats : peers) {
                PeerStateStats state;
                const bool known =
                    peer_manager && peer_manager->FillPeerStateStats(stats.m_id, state);
                result.push_back(PeerStatsToJson(stats, known ? &state : nullptr));
            }
            return result;
        },
    };
}

RPCHelpMan addnode() {
    return RPCHelpMan{
        "addnode",
        "\nAttempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n"
        "Nodes added using addnode (or -connect) are protected from DoS disconnection and are "
        "not required to be\n"
        "full nodes/support SegWit as other outbound peers are (though such peers will not be "
        "synced from).\n",
        {
            {"node", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The node (see getpeerinfo for nodes)"},
            {"command", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, "
             "'onetry' to try a connection to the node once"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("addnode", "\"192.168.0.6:25035\" \"onetry\"") +
                       JsonRpcHelpExample("addnode", "\"192.168.0.6:25035\", \"onetry\"")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            const std::string command = SubCommand(request);
            RefuseUnlessSubCommand(help, request, command, {"onetry", "add", "remove"},
                                   /*exact_count=*/true);
            CConnman& connman = RequireConnman(request.context);
            const std::string node = request.params[0].get_str();
            if (command == "onetry") {
                const PeerAddressRecord record;
                connman.OpenOutboundConnection(record, /*count_failure=*/false, nullptr,
                                               node.c_str(), ConnectionType::MANUAL);
                return NullUniValue;
            }
            if (command == "add") {
                if (!connman.AddManualNode(node)) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED,
                                             "Error: Node already added");
                }
            } else if (!connman.RemoveManualNode(node)) {
                throw MakeRpcErrorObject(
                    RPC_CLIENT_NODE_NOT_ADDED,
                    "Error: Node could not be removed. It has not been added previously.");
            }
            return NullUniValue;
        },
    };
}

RPCHelpMan disconnectnode() {
    return RPCHelpMan{
        "disconnectnode",
        "\nImmediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the "
        "named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::TEXT, "fallback to nodeid",
             "The IP address/port of the node"},
            {"nodeid", RPCArg::Type::NUMBER, "fallback to address",
             "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("disconnectnode", "\"192.168.0.6:25035\"") +
                       CliHelpExample("disconnectnode", "\"\" 1") +
                       JsonRpcHelpExample("disconnectnode", "\"192.168.0.6:25035\"") +
                       JsonRpcHelpExample("disconnectnode", "\"\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            const UniValue& address = request.params[0];
            const UniValue& id = request.params[1];
            bool found = false;
            if (!address.isNull() && id.isNull()) {
                found = connman.DisconnectPeerByName(address.get_str());
            } else if (!id.isNull() &&
                       (address.isNull() || (address.isStr() && address.get_str().empty()))) {
                found = connman.DisconnectPeerById(id.get_int64());
            } else {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMS,
                                         "Only one of address and nodeid should be provided.");
            }
            if (!found) {
                throw MakeRpcErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED,
                                         "Node not found in connected nodes");
            }
            return NullUniValue;
        },
    };
}

RPCHelpMan getaddednodeinfo() {
    return RPCHelpMan{
        "getaddednodeinfo",
        "\nReturns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::TEXT, "all nodes",
             "If provided, return information about this specific node, otherwise all nodes "
             "are returned."},
        },
        ArrayOfObjects(
            "", "",
            {
                {RPCResult::Type::TEXT, "addednode",
                 "The node IP address or name (as provided to addnode)"},
                {RPCResult::Type::BOOLEAN, "connected", "If connected"},
                ArrayOfObjects(
                    "addresses", "Only when connected = true",
                    {
                        {RPCResult::Type::TEXT, "address",
                         "The tarnvale server IP and port we're connected to"},
                        {RPCResult::Type::TEXT, "connected", "connection, inbound or outbound"},
                    }),
            }),
        RPCExampleText{CliHelpExample("getaddednodeinfo", "\"192.168.0.201\"") +
                       JsonRpcHelpExample("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            std::vector<AddedNodeStatusRecord> rows = connman.AddedNodeStatus();
            if (!request.params[0].isNull()) {
                bool found = false;
                for (const AddedNodeStatusRecord& row : rows) {
                    if (row.m_added_node == request.params[0].get_str()) {
                        rows = {row};
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NODE_NOT_ADDED,
                                             "Error: Node has not been added.");
                }
            }
            UniValue result(UniValue::VARR);
            for (const AddedNodeStatusRecord& row : rows) {
                UniValue obj(UniValue::VOBJ);
                obj.pushKV("addednode", row.m_added_node);
                obj.pushKV("connected", row.m_connected);
                UniValue addresses(UniValue::VARR);
                if (row.m_connected) {
                    UniValue address(UniValue::VOBJ);
                    address.pushKV("address", row.m_resolved.ToText());
                    address.pushKV("connected", row.m_inbound ? "inbound" : "outbound");
                    addresses.push_back(address);
                }
                obj.pushKV("addresses", addresses);
                result.push_back(obj);
            }
            return result;
        },
    };
}

RPCHelpMan getnettotals() {
    return RPCHelpMan{
        "getnettotals",
        "\nReturns information about network traffic, including bytes in, bytes out,\n"
        "and current time.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "totalbytesrecv", "Total bytes received"},
                {RPCResult::Type::NUMBER, "totalbytessent", "Total bytes sent"},
                {RPCResult::Type::EPOCH_TIME, "timemillis",
                 "Current " + EPOCH_TIME_PHRASE + " in milliseconds"},
                {RPCResult::Type::OBJECT,
                 "uploadtarget",
                 "",
                 {
                     {RPCResult::Type::NUMBER, "timeframe",
                      "Length of the measuring timeframe in seconds"},
                     {RPCResult::Type::NUMBER, "target", "Target in bytes"},
                     {RPCResult::Type::BOOLEAN, "target_reached", "True if target is reached"},
                     {RPCResult::Type::BOOLEAN, "serve_historical_blocks",
                      "True if serving historical blocks"},
                     {RPCResult::Type::NUMBER, "bytes_left_in_cycle",
                      "Bytes left in current time cycle"},
                     {RPCResult::Type::NUMBER, "time_left_in_cycle",
                      "Seconds left in current time cycle"},
                 }},
            }},
        RPCExampleText{NoArgumentExamples("getnettotals")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            UniValue obj(UniValue::VOBJ);
            obj.pushKV("totalbytesrecv", connman.TotalBytesReceived());
            obj.pushKV("totalbytessent", connman.TotalBytesSent());
            obj.pushKV("timemillis", SystemTimeMillis());
            UniValue target(UniValue::VOBJ);
            target.pushKV("timeframe", connman.OutboundTargetTimeframe());
            target.pushKV("target", connman.OutboundTarget());
            target.pushKV("target_reached", connman.IsOutboundLimitReached(false));
            target.pushKV("serve_historical_blocks", !connman.IsOutboundLimitReached(true));
            target.pushKV("bytes_left_in_cycle", connman.OutboundBytesLeft());
            target.pushKV("time_left_in_cycle", connman.OutboundCycleTimeLeft());
            obj.pushKV("uploadtarget", target);
            return obj;
        },
    };
}

UniValue NetworksJson() {
    UniValue networks(UniValue::VARR);
    for (const NetworkId net : {NETWORK_IPV4, NETWORK_IPV6, NETWORK_ONION}) {
        ProxySetting proxy;
        GetProxyForNetwork(net, proxy);
        UniValue obj(UniValue::VOBJ);
        obj.pushKV("name", NetworkName(net));
        obj.pushKV("limited", !IsNetworkReachable(net));
        obj.pushKV("reachable", IsNetworkReachable(net));
        obj.pushKV("proxy", proxy.IsValid() ? proxy.proxy.ToTextWithPort() : std::string());
        obj.pushKV("proxy_randomize_credentials", proxy.randomize_credentials);
        networks.push_back(obj);
    }
    return networks;
}

RPCHelpMan getnetworkinfo() {
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::NUMBER, "version", "the server version"},
                {RPCResult::Type::TEXT, "subversion", "the server subversion string"},
                {RPCResult::Type::NUMBER, "protocolversion", "the protocol version"},
                {RPCResult::Type::HEX_TEXT, "localservices",
                 "the services we offer to the network"},
                {RPCResult::Type::ARRAY,
                 "localservicesnames",
                 "the services we offer to the network, in human-readable form",
                 {{RPCResult::Type::TEXT, "SERVICE_NAME", "the service name"}}},
                {RPCResult::Type::BOOLEAN, "localrelay",
                 "true if transaction relay is requested from peers"},
                {RPCResult::Type::NUMBER, "timeoffset", "the time offset"},
                {RPCResult::Type::NUMBER, "connections", "the total number of connections"},
                {RPCResult::Type::NUMBER, "connections_in", "the number of inbound connections"},
                {RPCResult::Type::NUMBER, "connections_out", "the number of outbound connections"},
                {RPCResult::Type::BOOLEAN, "networkactive", "whether p2p networking is enabled"},
                ArrayOfObjects(
                    "networks", "information per network",
                    {
                        {RPCResult::Type::TEXT, "name", "network (ipv4, ipv6 or onion)"},
                        {RPCResult::Type::BOOLEAN, "limited",
                         "is the network limited using -onlynet?"},
                        {RPCResult::Type::BOOLEAN, "reachable", "is the network reachable?"},
                        {RPCResult::Type::TEXT, "proxy",
                         "(\"host:port\") the proxy that is used for this network, or empty if "
                         "none"},
                        {RPCResult::Type::BOOLEAN, "proxy_randomize_credentials",
                         "Whether randomized credentials are used"},
                    }),
                {RPCResult::Type::NUMBER, "relayfee",
                 "minimum relay fee for transactions in " + UNIT_TICKER + "/kB"},
                {RPCResult::Type::NUMBER, "incrementalfee",
                 "minimum fee increment for mempool limiting or BIP 125 replacement in " +
                     UNIT_TICKER + "/kB"},
                ArrayOfObjects("localaddresses", "list of local addresses",
                               {
                                   {RPCResult::Type::TEXT, "address", "network address"},
                                   {RPCResult::Type::NUMBER, "port", "network port"},
                                   {RPCResult::Type::NUMBER, "score", "relative score"},
                               }),
                {RPCResult::Type::TEXT, "warnings", "any network and blockchain warnings"},
            }},
        RPCExampleText{NoArgumentExamples("getnetworkinfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue obj(UniValue::VOBJ);
            obj.pushKV("version", CLIENT_VERSION);
            obj.pushKV("subversion", BuildUserAgent(CLIENT_NAME, CLIENT_VERSION,
                                                    gArgs.GetStringList("-uacomment")));
            obj.pushKV("protocolversion", PROTOCOL_VERSION);
            NodeContext& node = RequireNodeContext(request.context);
            if (node.connman) {
                const uint64_t services = node.connman->LocalServiceFlags();
                obj.pushKV("localservices", ServicesHex(services));
                obj.pushKV("localservicesnames", ServiceNamesJson(services));
            }
            obj.pushKV("localrelay", !gArgs.GetFlagArg("-blocksonly", DEFAULT_BLOCKSONLY));
            obj.pushKV("timeoffset", NetworkTimeOffset());
            if (node.connman) {
                obj.pushKV("networkactive", node.connman->IsNetworkActive());
                obj.pushKV("connections", static_cast<uint64_t>(
                                              node.connman->CountPeers(CConnman::DIRECTION_ALL)));
                obj.pushKV(
                    "connections_in",
                    static_cast<uint64_t>(node.connman->CountPeers(CConnman::DIRECTION_INBOUND)));
                obj.pushKV(
                    "connections_out",
                    static_cast<uint64_t>(node.connman->CountPeers(CConnman::DIRECTION_OUTBOUND)));
            }
            obj.pushKV("networks", NetworksJson());
            obj.pushKV("relayfee", AmountToJsonNumber(g_min_relay_fee_rate.FeeForSize(1000)));
            obj.pushKV("incrementalfee",
                       AmountToJsonNumber(g_incremental_relay_fee.FeeForSize(1000)));
            UniValue local(UniValue::VARR);
            for (const auto& [addr, entry] : LocalAddressesCopy()) {
                UniValue rec(UniValue::VOBJ);
                rec.pushKV("address", addr.ToText());
                rec.pushKV("port", entry.port);
                rec.pushKV("score", entry.score);
                local.push_back(rec);
            }
            obj.pushKV("localaddresses", local);
            obj.pushKV("warnings", CollectWarnings(false).m_original);
            return obj;
        },
    };
}

RPCHelpMan setban() {
    return RPCHelpMan{
        "setban",
        "\nAttempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is "
             "/32 = single IP)"},
            {"command", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the "
             "list"},
            {"bantime", RPCArg::Type::NUMBER, "0",
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 "
             "or empty means using the default time of 24h which can also be overwritten by the "
             "-bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOLEAN, "false",
             "If set, the bantime must be an absolute timestamp expressed in " + EPOCH_TIME_PHRASE},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("setban", "\"192.168.0.6\" \"add\" 86400") +
                       CliHelpExample("setban", "\"192.168.0.0/24\" \"add\"") +
                       JsonRpcHelpExample("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            const std::string command = SubCommand(request);
            RefuseUnlessSubCommand(help, request, command, {"add", "remove"},
                                   /*exact_count=*/false);
            BanMan& banman = RequireBanman(request);
            NodeContext& node = RequireNodeContext(request.context);

            const std::string text = request.params[0].get_str();
            const bool is_subnet = text.find('/') != std::string::npos;
            CNetSubnet subnet;
            CNetAddress address;
            if (is_subnet) {
                ParseSubnet(text, subnet);
            } else {
                ResolveHostAddress(text, address, /*allow_lookup=*/false);
            }
            if (is_subnet ? !subnet.IsValidSubnet() : !address.IsValidAddress()) {
                throw MakeRpcErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET,
                                         "Error: Invalid IP/Subnet");
            }

            if (command == "add") {
                if (is_subnet ? banman.IsSubnetBanned(subnet) : banman.IsAddressBanned(address)) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED,
                                             "Error: IP/Subnet already banned");
                }
                const int64_t ban_time =
                    request.params[2].isNull() ? 0 : request.params[2].get_int64();
                const bool absolute = request.params[3].isBool() && request.params[3].get_bool();
                const BanDuration duration =
                    SaturatedBanDuration(CurrentTimeSeconds(), ban_time, absolute);
                if (is_subnet) {
                    banman.BanSubnet(subnet, duration.ban_time, duration.absolute);
                    if (node.connman) node.connman->DisconnectPeersInSubnet(subnet);
                } else {
                    banman.BanAddress(address, duration.ban_time, duration.absolute);
                    if (node.connman) node.connman->DisconnectPeersAtAddress(address);
                }
            } else if (!(is_subnet ? banman.LiftSubnetBan(subnet)
                                   : banman.LiftAddressBan(address))) {
                throw MakeRpcErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET,
                                         "Error: Unban failed. Requested address/subnet was not "
                                         "previously manually banned.");
            }
            return NullUniValue;
        },
    };
}

RPCHelpMan listbanned() {
    return RPCHelpMan{
        "listbanned",
        "\nList all manually banned IPs/Subnets.\n",
        {},
        ArrayOfObjects("", "",
                       {
                           {RPCResult::Type::TEXT, "address", ""},
                           {RPCResult::Type::EPOCH_TIME, "banned_until", ""},
                           {RPCResult::Type::EPOCH_TIME, "ban_created", ""},
                       }),
        RPCExampleText{NoArgumentExamples("listbanned")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman = RequireBanman(request);
            banmap_t bans;
            banman.CopyBanList(bans);
            UniValue result(UniValue::VARR);
            for (const auto& [subnet, entry] : bans) {
                UniValue rec(UniValue::VOBJ);
                rec.pushKV("address", subnet.ToText());
                rec.pushKV("banned_until", entry.m_banned_until);
                rec.pushKV("ban_created", entry.m_created);
                result.push_back(rec);
            }
            return result;
        },
    };
}

RPCHelpMan clearbanned() {
    return RPCHelpMan{
        "clearbanned",
        "\nClear all banned IPs.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{NoArgumentExamples("clearbanned")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            RequireBanman(request).RemoveAllBans();
            return NullUniValue;
        },
    };
}

RPCHelpMan setnetworkactive() {
    return RPCHelpMan{
        "setnetworkactive",
        "\nDisable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOLEAN, RPCArg::Presence::REQUIRED,
             "true to enable networking, false to disable"},
        },
        RPCResult{RPCResult::Type::BOOLEAN, "", "The value that was passed in"},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            connman.SetNetworkActive(request.params[0].get_bool());
            return connman.IsNetworkActive();
        },
    };
}

RPCHelpMan getnodeaddresses() {
    return RPCHelpMan{
        "getnodeaddresses",
        "\nReturn known addresses which can potentially be used to find new nodes in the "
        "network\n",
        {
            {"count", RPCArg::Type::NUMBER, "1",
             "The maximum number of addresses to return. Specify 0 to return all known "
             "addresses."},
        },
        ArrayOfObjects("", "",
                       {
                           {RPCResult::Type::EPOCH_TIME, "time",
                            "The " + EPOCH_TIME_PHRASE + " of when the node was last seen"},
                           {RPCResult::Type::NUMBER, "services", "The services offered"},
                           {RPCResult::Type::TEXT, "address", "The address of the node"},
                           {RPCResult::Type::NUMBER, "port", "The port of the node"},
                       }),
        RPCExampleText{CliHelpExample("getnodeaddresses", "8") +
                       JsonRpcHelpExample("getnodeaddresses", "8")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            const int count = request.params[0].isNull() ? 1 : request.params[0].get_int();
            if (count < 0) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Address count out of range");
            }
            UniValue result(UniValue::VARR);
            for (const PeerAddressRecord& addr :
                 connman.CollectKnownAddresses(static_cast<size_t>(count), 0)) {
                UniValue obj(UniValue::VOBJ);
                obj.pushKV("time", static_cast<int32_t>(addr.nLastSeen));
                obj.pushKV("services", addr.nServiceFlags);
                obj.pushKV("address", static_cast<const CNetAddress&>(addr).ToText());
                obj.pushKV("port", addr.Port());
                result.push_back(obj);
            }
            return result;
        },
    };
}

// " \f\n\r\t\v" off both ends.
std::string TrimmedText(const std::string& text) {
    const char* const spaces = " \f\n\r\t\v";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

RPCHelpMan addconnection() {
    return RPCHelpMan{
        "addconnection",
        "\nOpen an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", "
             "\"addr-fetch\" or \"feeler\")."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "address", "Address of newly added connection."},
                      {RPCResult::Type::TEXT, "connection_type", "Type of connection opened."},
                  }},
        RPCExampleText{
            CliHelpExample("addconnection", "\"192.168.0.6:25035\" \"outbound-full-relay\"") +
            JsonRpcHelpExample("addconnection", "\"192.168.0.6:25035\", \"outbound-full-relay\"")},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            if (ActiveChainParams().NetworkName() != "regtest") {
                throw std::runtime_error(
                    "addconnection is for regression testing (-regtest mode) only.");
            }
            const std::string address = request.params[0].get_str();
            const std::string type_text = TrimmedText(request.params[1].get_str());
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY_ONLY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, help.HelpText());
            }
            CConnman& connman = RequireConnman(request.context);
            if (!connman.OpenRequestedConnection(address, type)) {
                throw MakeRpcErrorObject(RPC_CLIENT_NODE_CAPACITY_REACHED,
                                         "Error: Already at capacity for specified connection "
                                         "type.");
            }
            UniValue info(UniValue::VOBJ);
            info.pushKV("address", address);
            info.pushKV("connection_type", type_text);
            return info;
        },
    };
}

RPCHelpMan addpeeraddress() {
    return RPCHelpMan{
        "addpeeraddress",
        "\nAdd the address of a potential peer to the address manager. This RPC is for testing "
        "only.\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The IP address of the peer"},
            {"port", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, "The port of the peer"},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::BOOLEAN, "success",
                       "whether the peer address was successfully added to the address manager"},
                  }},
        RPCExampleText{CliHelpExample("addpeeraddress", "\"1.2.3.4\" 25035") +
                       JsonRpcHelpExample("addpeeraddress", "\"1.2.3.4\", 25035")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = RequireConnman(request.context);
            const std::string text = request.params[0].get_str();
            const int port = request.params[1].get_int();
            UniValue obj(UniValue::VOBJ);
            CNetAddress address;
            if (!ResolveHostAddress(text, address, /*allow_lookup=*/false)) {
                obj.pushKV("success", false);
                return obj;
            }
            PeerAddressRecord record(
                CService::FromAddressAndPort(address, static_cast<uint16_t>(port)),
                SERVICE_NETWORK | SERVICE_WITNESS, static_cast<uint32_t>(AdjustedNetworkTime()));
            obj.pushKV("success", connman.AddKnownAddresses({record}, address, 0));
            return obj;
        },
    };
}

}  // namespace

BanDuration SaturatedBanDuration(int64_t now, int64_t ban_time, bool absolute) {
    if (ban_time > 0 && !absolute && ban_time > std::numeric_limits<int64_t>::max() - now) {
        return {std::numeric_limits<int64_t>::max(), true};
    }
    return {ban_time, absolute};
}

void RegisterNetRpcTable(RPCCommandTable& table) {
    static const CRPCCommand commands[]{
        {"network", "getconnectioncount", &getconnectioncount, {}},
        {"network", "ping", &ping, {}},
        {"network", "getpeerinfo", &getpeerinfo, {}},
        {"network", "addnode", &addnode, {"node", "command"}},
        {"network", "disconnectnode", &disconnectnode, {"address", "nodeid"}},
        {"network", "getaddednodeinfo", &getaddednodeinfo, {"node"}},
        {"network", "getnettotals", &getnettotals, {}},
        {"network", "getnetworkinfo", &getnetworkinfo, {}},
        {"network", "setban", &setban, {"subnet", "command", "bantime", "absolute"}},
        {"network", "listbanned", &listbanned, {}},
        {"network", "clearbanned", &clearbanned, {}},
        {"network", "setnetworkactive", &setnetworkactive, {"state"}},
        {"network", "getnodeaddresses", &getnodeaddresses, {"count"}},
        {"hidden", "addconnection", &addconnection, {"address", "connection_type"}},
        {"hidden", "addpeeraddress", &addpeeraddress, {"address", "port"}},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
