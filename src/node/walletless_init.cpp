// The wallet steps of a node built without a wallet.
#include <walletinitinterface.h>

namespace {

class WalletlessInit final : public WalletInitInterface {
public:
    void RegisterWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction(ArgsManager&) const override { return true; }
    void ConstructClients(NodeContext&) const override {}
};

const WalletlessInit g_walletless_init;

}  // namespace

const WalletInitInterface& g_wallet_init_interface = g_walletless_init;
