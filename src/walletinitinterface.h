// The wallet's steps in the node's start-up: whether wallet support is built
// in, registering its options, applying their interactions, and constructing
// its chain client.
//
// g_wallet_init_interface is the implementation linked into the program.
//
// Thread safety: the steps run on the start-up thread, before the node's
// other threads exist.

#ifndef TARNVALE_WALLETINITINTERFACE_H
#define TARNVALE_WALLETINITINTERFACE_H

class ArgsManager;
struct NodeContext;

class WalletInitInterface {
public:
    virtual ~WalletInitInterface() = default;
    // Whether wallet support is built in; the JSON-RPC server serves the
    // wallet endpoint only when it is.
    virtual bool WalletSupported() const = 0;
    // Registers the wallet's options.
    virtual void RegisterWalletOptions(ArgsManager& args) const = 0;
    // Applies the interactions of the wallet's options. Returns: false
    // after reporting an init error.
    virtual bool ParameterInteraction(ArgsManager& args) const = 0;
    // Creates the wallet client, appends it to node.chain_client_list and
    // points node.wallet_client at it (unless wallets are disabled).
    virtual void ConstructWalletClient(NodeContext& node) const = 0;
};

extern const WalletInitInterface& g_wallet_init_interface;

#endif  // TARNVALE_WALLETINITINTERFACE_H
