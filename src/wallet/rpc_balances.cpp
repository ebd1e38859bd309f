// The wallet commands of balances.
#include <wallet/rpcwallet.h>

std::span<const CRPCCommand::Factory> BalanceRpcDefinitions() { return {}; }
