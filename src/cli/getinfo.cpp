#include <cli/getinfo.h>
#include <cli/reply.h>
#include <rpc/request.h>

namespace {

enum GetinfoCall { NETWORK = 0, CHAIN = 1, WALLET = 2, CALL_COUNT = 3 };

const char* const METHODS[CALL_COUNT] = {"getnetworkinfo", "getblockchaininfo", "getwalletinfo"};

// The first network's proxy that is set, else "".
UniValue FirstProxy(const UniValue& network) {
    const UniValue& networks = find_value(network, "networks");
    if (!networks.isArray()) return "";
    for (const UniValue& entry : networks.getValues()) {
        const UniValue& proxy = find_value(entry, "proxy");
        if (proxy.isStr() && !proxy.get_str().empty()) return proxy;
    }
    return "";
}

ClientOutcome Malformed(const std::string& why) {
    return ClientOutcome::Failure(
        ClientStatus::NOT_JSON_RPC,
        "error: the reply to -getinfo is not a batch of its three calls (" + why + ")");
}

}  // namespace

std::string GetinfoBody() {
    UniValue batch(UniValue::VARR);
    for (int i = 0; i < CALL_COUNT; ++i) {
        batch.push_back(MakeRpcRequestObject(METHODS[i], UniValue(UniValue::VARR), UniValue(i)));
    }
    return batch.write();
}

ClientOutcome GetinfoOutcome(const UniValue& replies, bool wallet_named) {
    std::vector<UniValue> sorted;
    try {
        sorted = SortBatchReplies(replies);
    } catch (const std::exception& e) {
        return Malformed(e.what());
    }
    if (sorted.size() != CALL_COUNT) return Malformed(std::to_string(sorted.size()) + " replies");
    UniValue results[CALL_COUNT];
    for (int i = 0; i < CALL_COUNT; ++i) {
        const UniValue& error = find_value(sorted[i], "error");
        if (!error.isNull()) {
            if (i == WALLET && !wallet_named) continue;
            return ErrorOutcome(error);
        }
        results[i] = find_value(sorted[i], "result");
        if (!results[i].isObject()) return Malformed(std::string(METHODS[i]) + " gave no object");
    }
    const UniValue& network = results[NETWORK];
    const UniValue& chain = results[CHAIN];
    const UniValue& wallet = results[WALLET];

    UniValue summary(UniValue::VOBJ);
    summary.pushKV("version", find_value(network, "version"));
    summary.pushKV("chain", find_value(chain, "chain"));
    summary.pushKV("blocks", find_value(chain, "blocks"));
    summary.pushKV("headers", find_value(chain, "headers"));
    summary.pushKV("verificationprogress", find_value(chain, "verificationprogress"));
    summary.pushKV("difficulty", find_value(chain, "difficulty"));
    UniValue connections(UniValue::VOBJ);
    connections.pushKV("in", find_value(network, "connections_in"));
    connections.pushKV("out", find_value(network, "connections_out"));
    connections.pushKV("total", find_value(network, "connections"));
    summary.pushKV("connections", connections);
    summary.pushKV("proxy", FirstProxy(network));
    if (wallet.isObject()) {
        summary.pushKV("wallet", find_value(wallet, "walletname"));
        summary.pushKV("balance", find_value(wallet, "balance"));
    }
    summary.pushKV("warnings", find_value(network, "warnings"));
    return {ClientStatus::OK, summary.write(2) + "\n", ""};
}
