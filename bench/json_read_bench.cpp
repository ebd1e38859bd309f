// Reading RPC request bodies: the reader the HTTP doors use, which leaves
// no copy of a string in freed memory, beside UniValue::read on the same
// texts, and beside one copy of the text (the least any reader does).
//
// Bodies: Call, a one-call request; Secret, walletpassphrase with named
// parameters; Hex, sendrawtransaction with 100 kB of hex; Batch, 100 calls;
// Numbers, one array of 10000 numbers. bytes_per_second is over the body's
// text. Compare JsonReadWithoutCopies/<body> with UniValueRead/<body>.
#include <benchmark/benchmark.h>
#include <rpc/json_reader.h>
#include <univalue.h>

#include <string>

namespace {

std::string Body(int64_t which) {
    switch (which) {
        case 0:
            return R"({"jsonrpc":"1.0","id":"curltest","method":"getblockhash","params":[1000]})";
        case 1:
            return R"({"id":1,"method":"walletpassphrase","params":{"passphrase":)"
                   R"("cVt4o7BGAig1UXywgGSmARhxMdzP5qvQsxKkSsc1XEkw3tDTQFpy","timeout":600}})";
        case 2:
            return R"({"id":2,"method":"sendrawtransaction","params":[")" +
                   std::string(100000, 'a') + R"(",0.1]})";
        case 3: {
            std::string batch = "[";
            for (int i = 0; i < 100; ++i) {
                if (i > 0) batch += ",";
                batch +=
                    R"({"id":)" + std::to_string(i) +
                    R"(,"method":"getblockheader","params":["0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206",true]})";
            }
            return batch + "]";
        }
        default: {
            std::string numbers = R"({"method":"m","params":[[)";
            for (int i = 0; i < 10000; ++i) {
                if (i > 0) numbers += ",";
                numbers += std::to_string(i * 7919 % 100000) + ".5";
            }
            return numbers + "]]}";
        }
    }
}

const char* const NAMES[] = {"Call", "Secret", "Hex", "Batch", "Numbers"};

template <typename Read>
void Measure(benchmark::State& state, Read read) {
    const std::string body = Body(state.range(0));
    state.SetLabel(NAMES[state.range(0)]);
    for (auto _ : state) {
        UniValue value;
        if (!read(body, value)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void JsonReadWithoutCopies(benchmark::State& state) {
    Measure(state, [](const std::string& body, UniValue& value) {
        return ReadJsonWithoutCopies(body, value);
    });
}

void UniValueRead(benchmark::State& state) {
    Measure(state, [](const std::string& body, UniValue& value) { return value.read(body); });
}

void CopyJsonBody(benchmark::State& state) {
    const std::string body = Body(state.range(0));
    state.SetLabel(NAMES[state.range(0)]);
    for (auto _ : state) {
        std::string copy = body;
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(JsonReadWithoutCopies)->DenseRange(0, 4);
BENCHMARK(UniValueRead)->DenseRange(0, 4);
BENCHMARK(CopyJsonBody)->DenseRange(0, 4);
