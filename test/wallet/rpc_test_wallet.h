// The wallet the in-process wallet-command tests call: a legacy wallet in
// memory over a chain the test gives, registered as loaded under its name so
// that the "/wallet/<name>" endpoint finds it, with the helpers every such
// test uses (payments from outside, a call through a definition or through
// the command table, the error code of a call).
#ifndef TARNVALE_TEST_WALLET_RPC_TEST_WALLET_H
#define TARNVALE_TEST_WALLET_RPC_TEST_WALLET_H

#include <gtest/gtest.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue.h>
#include <util/ref.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rpcwallettest {

inline uint256 Uint(unsigned char byte) {
    return uint256::FromBytes(std::vector<unsigned char>(32, byte));
}

// The error code a call throws, 0 when it answers.
inline int ErrorCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const UniValue& error) {
        return find_value(error, "code").get_int();
    }
    return 0;
}

class RpcTestWallet {
public:
    // `flags` as given; HD keys unless the wallet is blank or keyless; at
    // height 200 unless `processed_block` is false (no block processed).
    RpcTestWallet(interfaces::Chain& chain, const std::string& name, uint64_t flags = 0,
                  bool processed_block = true) {
        auto database = std::make_unique<wallettest::MemoryDatabase>();
        db = database.get();
        wallet = std::shared_ptr<CWallet>(new CWallet(&chain, name, std::move(database)));
        LOCK(wallet->cs_wallet);
        wallet->SetWalletVersion(FEATURE_LATEST);
        EXPECT_TRUE(wallet->AddWalletFlags(flags));
        wallet->SetupLegacyKeyManager();
        if ((flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET)) == 0) {
            EXPECT_TRUE(wallet->GetLegacyKeyManager()->SetupKeyGeneration());
        }
        if (processed_block) wallet->SetLastBlockProcessed(200, Uint(0xee));
        EXPECT_TRUE(RegisterLoadedWallet(wallet));
    }
    ~RpcTestWallet() { DetachLoadedWallet(wallet, std::nullopt); }
    RpcTestWallet(const RpcTestWallet&) = delete;
    RpcTestWallet& operator=(const RpcTestWallet&) = delete;

    CTxDestination NewDestination() {
        CTxDestination dest;
        std::string error;
        EXPECT_TRUE(wallet->NewReceivingDestination(OutputType::BECH32, "", dest, error)) << error;
        return dest;
    }

    // A transaction from outside (or spending `spent`) paying `value` to
    // `script`, confirmed at `height` (0: in the mempool).
    uint256 Receive(const CScript& script, CAmount value, int height,
                    std::optional<COutPoint> spent = std::nullopt) {
        CMutableTransaction tx;
        tx.vin.emplace_back(spent.value_or(COutPoint(Uint(static_cast<unsigned char>(++m_n)), 0)));
        tx.vout.emplace_back(value, script);
        const ChainPosition position =
            height > 0
                ? ChainPosition::Confirmed(height, Uint(static_cast<unsigned char>(height)), 1)
                : ChainPosition::Unconfirmed();
        CWalletTx* wtx =
            wallet->AddToWallet(MakeTransactionRef(std::move(tx)), std::nullopt, position);
        EXPECT_NE(wtx, nullptr);
        if (wtx != nullptr && height == 0) wtx->m_in_mempool = true;
        return wtx != nullptr ? wtx->GetHash() : uint256();
    }

    // The command's answer through the wallet endpoint.
    UniValue Call(RPCHelpMan (*definition)(), std::vector<UniValue> params = {}) {
        return definition().HandleRequest(Request(std::move(params)));
    }
    // The registered row's answer, found by name in the wallet command table.
    UniValue Call(const std::string& method, std::vector<UniValue> params = {}) {
        for (const CRPCCommand& command : WalletRpcCommandTable()) {
            if (command.name != method) continue;
            const auto factory = reinterpret_cast<CRPCCommand::Factory>(command.unique_id);
            return factory().HandleRequest(Request(std::move(params)));
        }
        ADD_FAILURE() << method << " is not registered";
        return NullUniValue;
    }

    std::shared_ptr<CWallet> wallet;
    wallettest::MemoryDatabase* db;

private:
    JSONRPCRequest Request(std::vector<UniValue> params) const {
        static const util::Ref context;
        JSONRPCRequest request(context);
        request.strRequestUri = "/wallet/" + wallet->GetName();
        request.params = UniValue(UniValue::VARR);
        for (UniValue& param : params) request.params.push_back(std::move(param));
        return request;
    }

    int m_n{0};
};

}  // namespace rpcwallettest

#endif  // TARNVALE_TEST_WALLET_RPC_TEST_WALLET_H
