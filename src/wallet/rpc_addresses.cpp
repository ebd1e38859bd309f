// The wallet commands of addresses, labels, address groupings, message
// signing and address information.
#include <wallet/rpcwallet.h>

std::span<const CRPCCommand::Factory> AddressRpcDefinitions() { return {}; }
