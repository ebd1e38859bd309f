// A wallet-layer unit that reaches past the chain interface into validation:
// a wallet's own data handed straight to the validation core. It compiles
// (the headers are there), but the wallet layer links no validation
// library, so a program that uses it must fail to link.
#include <uint256.h>
#include <validation.h>
#include <wallet/database_interface.h>
#include <wallet/wallet.h>

bool WalletUnitLooksUpABlock() {
    CWallet wallet(nullptr, "probe", CreateDummyDatabase());
    return WITH_LOCK(cs_main, FindBlockIndexByHash(wallet.GetLastBlockHash())) == nullptr;
}
