// What a wallet request brings from outside: the URI path that may name a
// wallet, and the fee arguments of the send and funding commands. The first
// line of the input is the URI; the next three are conf_target,
// estimate_mode and fee_rate, each as JSON when it reads as JSON and as a
// string otherwise (an empty line: not given). Readers answer with an RPC
// error or the JSON readers' runtime error, never worse; a URI names a
// wallet exactly when it begins "/wallet/", and the name never holds NUL;
// accepted fee arguments leave the coin control consistent.
#include <chainparams.h>
#include <lib/stub_chain.h>
#include <rpc/request.h>
#include <util/ref.h>
#include <wallet/coincontrol.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class FeeChain : public testlib::StubChain {
public:
    unsigned int MaxFeeTarget() override { return 1008; }
};

FeeChain g_chain;
std::unique_ptr<CWallet> g_wallet;

UniValue ReadArgument(const std::string& line) {
    UniValue value;
    if (line.empty()) return value;
    if (value.read(line)) return value;
    return UniValue(line);
}

}  // namespace

extern "C" void TarnvaleFuzzSetUp() {
    SelectNetwork("regtest");
    g_wallet = std::make_unique<CWallet>(&g_chain, "w", CreateMockDatabase());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (lines.size() < 4) {
        const size_t end = input.find('\n', start);
        lines.push_back(input.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    lines.resize(4);

    const util::Ref context;
    JSONRPCRequest request(context);
    request.strRequestUri = lines[0];
    std::string name = "unchanged";
    try {
        const bool named = WalletNameFromRequestUri(request, name);
        assert(named == (lines[0].rfind("/wallet/", 0) == 0));
        if (named) {
            assert(name.find('\0') == std::string::npos);
        } else {
            assert(name == "unchanged");
        }
    } catch (const UniValue& error) {
        assert(find_value(error, "code").get_int() == RPC_WALLET_NOT_FOUND);
        assert(lines[0].rfind("/wallet/", 0) == 0);
    }

    const UniValue conf_target = ReadArgument(lines[1]);
    const UniValue estimate_mode = ReadArgument(lines[2]);
    const UniValue fee_rate = ReadArgument(lines[3]);
    CoinControlSettings control;
    try {
        ApplyFeeArguments(*g_wallet, control, conf_target, estimate_mode, fee_rate, size % 2 == 0);
    } catch (const UniValue& error) {
        const int code = find_value(error, "code").get_int();
        assert(code == RPC_INVALID_PARAMETER || code == RPC_TYPE_ERROR);
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    assert(control.fee_rate.has_value() == !fee_rate.isNull());
    if (control.fee_rate) {
        assert(conf_target.isNull());
        assert(control.fee_rate->PerKvB() >= 0);
        assert(control.signal_rbf == std::optional<bool>(true));
        assert(!control.confirm_target);
    }
    if (control.confirm_target) {
        assert(*control.confirm_target >= 1 && *control.confirm_target <= 1008);
    }
    return 0;
}
