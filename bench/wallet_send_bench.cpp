// A send from a big wallet against the node's own limit, over JSON-RPC on
// one real regtest tarnvaled: 1,000 sendtoaddress payments from a legacy
// wallet holding 2,000 confirmed pay-to-witness-key-hash coins (each to its
// own address), and 1,000 sendrawtransaction calls of equivalent pre-signed
// one-input two-output spends, in two interleaved halves so that a change
// of the machine's load falls on both. "send_per_s" and "raw_per_s" are the
// rates; "ratio" is send over raw (target at least 0.05); "coins" is what
// the wallet listed before the sends.
#include <benchmark/benchmark.h>
#include <core_io.h>
#include <lib/http_client.h>
#include <lib/p2wpkh_spends.h>
#include <script/interpreter.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <chrono>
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
        const std::string funder_descriptor =
            Call(conn, "/", "getdescriptorinfo", "[" + Quoted("wpkh(" + PubKeyHex(funder) + ")") + "]")
                ["descriptor"]
                    .get_str();
        const std::string payee_address =
            Call(conn, "/", "deriveaddresses",
                 "[" +
                     Quoted(Call(conn, "/", "getdescriptorinfo",
                                 "[" + Quoted("wpkh(" + PubKeyHex(payee) + ")") + "]")["descriptor"]
                                .get_str()) +
                     "]")[0]
                .get_str();
        Call(conn, "/", "generatetodescriptor", "[102," + Quoted(funder_descriptor) + "]");
        const auto coinbase = [&](int height) {
            const std::string hash =
                Call(conn, "/", "getblockhash", "[" + std::to_string(height) + "]").get_str();
            return uint256S(Call(conn, "/", "getblock", "[" + Quoted(hash) + "]")["tx"][0].get_str());
        };

        // One transaction pays each of the wallet's coins to an address of
        // its own, another the coins of the pre-signed spends.
        CMutableTransaction to_wallet;
        to_wallet.vin.emplace_back(COutPoint(coinbase(1), 0));
        for (int i = 0; i < WALLET_COINS; ++i) {
            const std::string address = Call(conn, wallet_path, "getnewaddress", R"(["", "bech32"])")
                                            .get_str();
            const UniValue info = Call(conn, wallet_path, "getaddressinfo", "[" + Quoted(address) + "]");
            const std::vector<unsigned char> script = HexToBytesFromString(info["scriptPubKey"].get_str());
            to_wallet.vout.emplace_back(WALLET_COIN_VALUE, CScript(script.begin(), script.end()));
        }
        to_wallet.vout.emplace_back(50 * COIN - WALLET_COINS * WALLET_COIN_VALUE - FUNDING_FEE,
                                    funder.script_pubkey);
        CMutableTransaction to_raw;
        to_raw.vin.emplace_back(COutPoint(coinbase(2), 0));
        for (int i = 0; i < PAYMENTS; ++i) to_raw.vout.emplace_back(RAW_COIN_VALUE, funder.script_pubkey);
        to_raw.vout.emplace_back(50 * COIN - PAYMENTS * RAW_COIN_VALUE - FUNDING_FEE,
                                 funder.script_pubkey);
        const std::vector<CTxOut> coinbase_output = {CTxOut(50 * COIN, funder.script_pubkey)};
        const CTransactionRef wallet_funding = Signed(to_wallet, coinbase_output, funder);
        const CTransactionRef raw_funding = Signed(to_raw, coinbase_output, funder);
        for (const CTransactionRef& tx : {wallet_funding, raw_funding}) {
            Call(conn, "/", "sendrawtransaction", "[" + Quoted(TransactionToHex(*tx)) + "]");
        }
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
        coins = static_cast<int64_t>(
            Call(conn, wallet_path, "listunspent", "[]").size());
        if (coins != WALLET_COINS) throw std::runtime_error("the wallet did not list its coins");

        const std::string send_params =
            "[" + Quoted(payee_address) + ",0.01]";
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
