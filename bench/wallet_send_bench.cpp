// Sends from a big wallet, over JSON-RPC on one real regtest tarnvaled.
//
// Against the node's own limit: 1,000 sendtoaddress payments from a legacy
// wallet holding 2,000 confirmed pay-to-witness-key-hash coins (each to its
// own address), and 1,000 sendrawtransaction calls of equivalent pre-signed
// one-input two-output spends, in two interleaved halves so that a change
// of the machine's load falls on both. "send_per_s" and "raw_per_s" are the
// rates; "ratio" is send over raw (target at least 0.08); "coins" is what
// the wallet listed before the sends.
//
// Against the wallet's history: the same 1,000 payments from two legacy
// wallets of the same 2,000 coins, one new and one after 10,000 earlier
// sends of its own (all their coins spent since), in four interleaved
// quarters (new, old, old, new). "growth" is the old wallet's time over the
// new one's (target at most 1.15), "growth_cpu" the same of the node's
// processor time (less of the machine's load); "history" is the old
// wallet's record count. The wallets are made once and kept
// (bench-cache/wallet_send_history_N; 100 earlier sends and 50 payments in
// a brief run).
#include <benchmark/benchmark.h>
#include <core_io.h>
#include <lib/http_client.h>
#include <lib/p2wpkh_spends.h>
#include <script/interpreter.h>
#include <unistd.h>
#include <univalue.h>
#include <util/moneystr.h>
#include <util/strencodings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "regtest_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WALLET_COINS = 2000;
// Fifty in a brief run.
const int PAYMENTS = static_cast<int>(benchutil::Count(1000, 50));
constexpr CAmount WALLET_COIN_VALUE = 2 * COIN / 100;
constexpr CAmount RAW_COIN_VALUE = 4 * COIN / 100;
constexpr CAmount PAYMENT = COIN / 100;  // the 0.01 of the sends
constexpr CAmount FUNDING_FEE = COIN / 100;
constexpr CAmount RAW_FEE = 2000;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

UniValue Call(testlib::HttpConnection& conn, const std::string& path, const std::string& method,
              const std::string& params) {
    const testlib::HttpReply reply = conn.Exchange(testlib::HttpPost(
        path, benchhttp::NODE_AUTH, R"({"method":")" + method + R"(","params":)" + params + "}"));
    UniValue value;
    if (reply.status != 200 || !value.read(reply.body)) {
        throw std::runtime_error(method + " failed: " + reply.body);
    }
    return value["result"];
}

std::string PubKeyHex(const testlib::P2wpkhKey& key) { return BytesToHex(key.pub_bytes); }

// Signs every input of `mtx`, each spending `spent[i]` of `key`.
CTransactionRef Signed(CMutableTransaction mtx, const std::vector<CTxOut>& spent,
                       const testlib::P2wpkhKey& key) {
    TxSighashCache cache;
    cache.Init(mtx, std::vector<CTxOut>(spent));
    for (uint32_t i = 0; i < mtx.vin.size(); ++i) key.SignInput(mtx, i, spent[i].nValue, cache);
    return MakeTransactionRef(CTransaction(mtx));
}

// The descriptor and the address of `key`'s pay-to-witness-key-hash script.
std::string Descriptor(testlib::HttpConnection& conn, const testlib::P2wpkhKey& key) {
    return Call(conn, "/", "getdescriptorinfo",
                "[" + Quoted("wpkh(" + PubKeyHex(key) + ")") + "]")["descriptor"]
        .get_str();
}
std::string Address(testlib::HttpConnection& conn, const testlib::P2wpkhKey& key) {
    return Call(conn, "/", "deriveaddresses", "[" + Quoted(Descriptor(conn, key)) + "]")[0]
        .get_str();
}

uint256 CoinbaseAt(testlib::HttpConnection& conn, int height) {
    const std::string hash =
        Call(conn, "/", "getblockhash", "[" + std::to_string(height) + "]").get_str();
    return uint256S(Call(conn, "/", "getblock", "[" + Quoted(hash) + "]")["tx"][0].get_str());
}

std::vector<CTxOut> CoinbaseOutput(const testlib::P2wpkhKey& funder) {
    return {CTxOut(50 * COIN, funder.script_pubkey)};
}

// Sends a transaction spending `funder`'s coinbase `coinbase` that pays
// `count` coins of `value` to the wallet at `wallet_path`, each to a new
// address of its own, and the rest back.
void PayWallet(testlib::HttpConnection& conn, const std::string& wallet_path,
               const uint256& coinbase, const testlib::P2wpkhKey& funder, int count,
               CAmount value) {
    CMutableTransaction to_wallet;
    to_wallet.vin.emplace_back(COutPoint(coinbase, 0));
    for (int i = 0; i < count; ++i) {
        const std::string address =
            Call(conn, wallet_path, "getnewaddress", R"(["", "bech32"])").get_str();
        const UniValue info =
            Call(conn, wallet_path, "getaddressinfo", "[" + Quoted(address) + "]");
        const std::vector<unsigned char> script =
            HexToBytesFromString(info["scriptPubKey"].get_str());
        to_wallet.vout.emplace_back(value, CScript(script.begin(), script.end()));
    }
    to_wallet.vout.emplace_back(50 * COIN - count * value - FUNDING_FEE, funder.script_pubkey);
    const CTransactionRef tx = Signed(to_wallet, CoinbaseOutput(funder), funder);
    Call(conn, "/", "sendrawtransaction", "[" + Quoted(TransactionToHex(*tx)) + "]");
}

void BM_SendToAddressOf2000CoinsVsSendRawTransaction(benchmark::State& state) {
    StartBenchKeyContexts();
    double send_seconds = 0, raw_seconds = 0;
    int64_t coins = 0;
    try {
        benchhttp::RegtestNode node({"-fallbackfee=0.0002", "-keypool=100"});
        testlib::HttpConnection conn(node.port, 300);
        const std::string wallet_path = "/wallet/w";
        Call(conn, "/", "createwallet", R"(["w", false, false, "", false, false])");

        const testlib::P2wpkhKey funder(7);
        const testlib::P2wpkhKey payee(8);
        const std::string funder_descriptor = Descriptor(conn, funder);
        const std::string payee_address = Address(conn, payee);
        Call(conn, "/", "generatetodescriptor", "[102," + Quoted(funder_descriptor) + "]");

        // One transaction pays each of the wallet's coins to an address of
        // its own, another the coins of the pre-signed spends.
        CMutableTransaction to_raw;
        to_raw.vin.emplace_back(COutPoint(CoinbaseAt(conn, 2), 0));
        for (int i = 0; i < PAYMENTS; ++i)
            to_raw.vout.emplace_back(RAW_COIN_VALUE, funder.script_pubkey);
        to_raw.vout.emplace_back(50 * COIN - PAYMENTS * RAW_COIN_VALUE - FUNDING_FEE,
                                 funder.script_pubkey);
        const CTransactionRef raw_funding = Signed(to_raw, CoinbaseOutput(funder), funder);
        PayWallet(conn, wallet_path, CoinbaseAt(conn, 1), funder, WALLET_COINS, WALLET_COIN_VALUE);
        Call(conn, "/", "sendrawtransaction", "[" + Quoted(TransactionToHex(*raw_funding)) + "]");
        Call(conn, "/", "generatetodescriptor", "[1," + Quoted(funder_descriptor) + "]");

        std::vector<std::string> raw_hex;
        for (int i = 0; i < PAYMENTS; ++i) {
            CMutableTransaction spend;
            spend.vin.emplace_back(COutPoint(raw_funding->GetHash(), static_cast<uint32_t>(i)));
            spend.vout.emplace_back(PAYMENT, payee.script_pubkey);
            spend.vout.emplace_back(RAW_COIN_VALUE - PAYMENT - RAW_FEE, funder.script_pubkey);
            raw_hex.push_back(TransactionToHex(
                *Signed(spend, {CTxOut(RAW_COIN_VALUE, funder.script_pubkey)}, funder)));
        }
        coins = static_cast<int64_t>(Call(conn, wallet_path, "listunspent", "[]").size());
        if (coins != WALLET_COINS) throw std::runtime_error("the wallet did not list its coins");

        const std::string send_params = "[" + Quoted(payee_address) + ",0.01]";
        for (auto _ : state) {
            for (int half = 0; half < 2; ++half) {
                const Clock::time_point start = Clock::now();
                for (int i = half * PAYMENTS / 2; i < (half + 1) * PAYMENTS / 2; ++i) {
                    Call(conn, "/", "sendrawtransaction", "[" + Quoted(raw_hex[i]) + "]");
                }
                const Clock::time_point middle = Clock::now();
                for (int i = 0; i < PAYMENTS / 2; ++i) {
                    Call(conn, wallet_path, "sendtoaddress", send_params);
                }
                const Clock::time_point end = Clock::now();
                raw_seconds += std::chrono::duration<double>(middle - start).count();
                send_seconds += std::chrono::duration<double>(end - middle).count();
            }
            state.SetIterationTime(send_seconds + raw_seconds);
        }
        const std::string stop_error = node.Stop();
        if (!stop_error.empty()) throw std::runtime_error(stop_error);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["coins"] = static_cast<double>(coins);
    state.counters["send_per_s"] = PAYMENTS / send_seconds;
    state.counters["raw_per_s"] = PAYMENTS / raw_seconds;
    state.counters["ratio"] = raw_seconds / send_seconds;
}

}  // namespace

// Each run needs 1,000 fresh coins for the pre-signed spends: one
// iteration.
BENCHMARK(BM_SendToAddressOf2000CoinsVsSendRawTransaction)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

namespace {

// The earlier sends of the old wallet; a hundredth in a brief run.
const int HISTORY_SENDS = static_cast<int>(benchutil::Count(10'000, 100));
constexpr int HISTORY_COINS = 200;
constexpr CAmount HISTORY_COIN_VALUE = COIN / 5;
constexpr CAmount HISTORY_PAYMENT = COIN / 1000;
// Sends between blocks while the history is made: the wallet's unconfirmed
// chains stay within the pool's limits.
constexpr int SENDS_PER_BLOCK = 50;
const char* const NODE_ARGS[] = {"-fallbackfee=0.0002", "-keypool=100"};

std::string HistoryName() { return "wallet_send_history_" + std::to_string(HISTORY_SENDS); }

// Makes the kept data directory `dir`: wallet "old" sends HISTORY_SENDS
// payments to someone else from HISTORY_COINS coins, then everything it
// has left (no coin of its history stays); then "old" and "new" are paid
// WALLET_COINS coins each, confirmed.
void MakeHistory(const std::filesystem::path& dir) {
    benchhttp::RegtestNode node(
        std::vector<std::string>(std::begin(NODE_ARGS), std::end(NODE_ARGS)));
    testlib::HttpConnection conn(node.port, 300);
    for (const char* name : {"old", "new"}) {
        Call(conn, "/", "createwallet",
             "[" + Quoted(name) + R"(, false, false, "", false, false])");
    }
    const testlib::P2wpkhKey funder(7);
    const std::string funder_descriptor = Descriptor(conn, funder);
    const std::string payee_address = Address(conn, testlib::P2wpkhKey(8));
    const auto mine = [&](int blocks) {
        Call(conn, "/", "generatetodescriptor",
             "[" + std::to_string(blocks) + "," + Quoted(funder_descriptor) + "]");
    };
    mine(103);
    PayWallet(conn, "/wallet/old", CoinbaseAt(conn, 1), funder, HISTORY_COINS, HISTORY_COIN_VALUE);
    mine(1);
    const std::string payment =
        "[" + Quoted(payee_address) + "," + FormatAmount(HISTORY_PAYMENT) + "]";
    for (int i = 0; i < HISTORY_SENDS; ++i) {
        Call(conn, "/wallet/old", "sendtoaddress", payment);
        if ((i + 1) % SENDS_PER_BLOCK == 0) mine(1);
    }
    mine(1);
    // The balance as the node wrote it.
    const std::string rest = Call(conn, "/wallet/old", "getbalance", "[]").getValStr();
    Call(conn, "/wallet/old", "sendtoaddress",
         "[" + Quoted(payee_address) + "," + rest + R"(, "", "", true])");
    mine(1);
    PayWallet(conn, "/wallet/old", CoinbaseAt(conn, 2), funder, WALLET_COINS, WALLET_COIN_VALUE);
    PayWallet(conn, "/wallet/new", CoinbaseAt(conn, 3), funder, WALLET_COINS, WALLET_COIN_VALUE);
    mine(1);
    for (const char* name : {"old", "new"})
        Call(conn, "/", "unloadwallet", "[" + Quoted(name) + "]");
    node.StopInto(dir);
}

// The processor time process `pid` has used so far (all its threads), in
// seconds; 0 when it cannot be read.
double ProcessSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')'.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The kept directory, made when missing. Throws: std::runtime_error.
std::filesystem::path HistoryDataDir() {
    const std::filesystem::path dir = BenchCachePath(HistoryName());
    const std::filesystem::path marker = BenchCachePath(HistoryName() + ".complete");
    if (std::filesystem::exists(marker)) return dir;
    BenchCacheLock lock(HistoryName());
    if (std::filesystem::exists(marker)) return dir;
    std::filesystem::remove_all(dir);
    MakeHistory(dir);
    std::ofstream(marker) << "complete\n";
    return dir;
}

void BM_SendToAddressAfter0VsAfter10000WalletTransactions(benchmark::State& state) {
    StartBenchKeyContexts();
    double seconds[2] = {0, 0};  // new, old
    double node_seconds[2] = {0, 0};
    int64_t history = 0;
    try {
        const std::filesystem::path seed = HistoryDataDir();
        benchhttp::RegtestNode node(
            std::vector<std::string>(std::begin(NODE_ARGS), std::end(NODE_ARGS)), {}, seed);
        testlib::HttpConnection conn(node.port, 300);
        const std::string paths[2] = {"/wallet/new", "/wallet/old"};
        for (const char* name : {"new", "old"})
            Call(conn, "/", "loadwallet", "[" + Quoted(name) + "]");
        for (const std::string& path : paths) {
            if (Call(conn, path, "listunspent", "[]").size() != WALLET_COINS) {
                throw std::runtime_error("a wallet did not list its coins");
            }
        }
        history = Call(conn, paths[1], "getwalletinfo", "[]")["txcount"].get_int64();
        const std::string send_params =
            "[" + Quoted(Address(conn, testlib::P2wpkhKey(8))) + ",0.01]";
        for (auto _ : state) {
            for (const int wallet : {0, 1, 1, 0}) {
                const double node_start = ProcessSeconds(node.Pid());
                const Clock::time_point start = Clock::now();
                for (int i = 0; i < PAYMENTS / 4; ++i)
                    Call(conn, paths[wallet], "sendtoaddress", send_params);
                seconds[wallet] += std::chrono::duration<double>(Clock::now() - start).count();
                node_seconds[wallet] += ProcessSeconds(node.Pid()) - node_start;
            }
            state.SetIterationTime(seconds[0] + seconds[1]);
        }
        const std::string stop_error = node.Stop();
        if (!stop_error.empty()) throw std::runtime_error(stop_error);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["history"] = static_cast<double>(history);
    state.counters["new_per_s"] = (PAYMENTS / 4 * 2) / seconds[0];
    state.counters["old_per_s"] = (PAYMENTS / 4 * 2) / seconds[1];
    state.counters["growth"] = seconds[1] / seconds[0];
    // The same of the node's processor time: less of the machine's load.
    state.counters["growth_cpu"] = node_seconds[1] / node_seconds[0];
}

}  // namespace

// One run spends what the kept wallets hold afresh (a copy): one iteration.
BENCHMARK(BM_SendToAddressAfter0VsAfter10000WalletTransactions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
