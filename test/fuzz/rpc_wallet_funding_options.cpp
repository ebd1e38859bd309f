// The funding options reader and the funding, PSBT and fee-bump commands
// over arbitrary JSON, on one loaded legacy wallet without coins over a
// database in memory. An input whose first line is "options" hands the rest
// (any JSON value) to the options reader, with and without the minimum-fee
// override: it fills the settings or throws an error object or the JSON
// library's std::runtime_error, never anything else. Any other first line
// names a command whose parameters follow, as for the other command
// targets.
#include <lib/fuzz_rpc_call.h>
#include <lib/fuzz_rpc_wallet.h>
#include <univalue.h>
#include <util/ref.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc_funding.h>
#include <wallet/wallet.h>

#include <cassert>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

namespace {

const std::set<std::string> COMMANDS = {
    "bumpfee",
    "fundrawtransaction",
    "psbtbumpfee",
    "send",
    "signrawtransactionwithwallet",
    "walletcreatefundedpsbt",
    "walletprocesspsbt",
};

CWallet* g_wallet = nullptr;

void SetUp() { g_wallet = &testlib::SetUpFuzzWallet(COMMANDS); }

void ReadOptions(const std::string& json) {
    UniValue options;
    if (!options.read(json)) return;
    for (const bool override_min_fee : {false, true}) {
        CoinControlSettings coin_control;
        try {
            const FundingRequest request =
                ReadFundingOptions(*g_wallet, options, coin_control, override_min_fee);
            assert(request.subtract_fee_from.isArray());
        } catch (const UniValue& error) {
            assert(error.isObject());
            assert(find_value(error, "code").isNum());
            assert(find_value(error, "message").isStr());
        } catch (const std::runtime_error&) {
            // The JSON accessors' refusal of a null or mistyped value.
        }
    }
}

}  // namespace

extern "C" void TarnvaleFuzzSetUp() { SetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const util::Ref context;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "options\n";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        ReadOptions(text.substr(prefix.size()));
        return 0;
    }
    testlib::FuzzRpcCall(context, COMMANDS, data, size);
    return 0;
}
