// A wallet-layer unit that reaches past the chain interface into validation.
// It compiles (the header is there), but the wallet layer links no
// validation library, so a program that uses it must fail to link.
#include <uint256.h>
#include <validation.h>
#include <wallet/database_interface.h>

bool WalletUnitLooksUpABlock() {
    const auto db = CreateDummyDatabase();
    return db && FindBlockIndexByHash(uint256()) == nullptr;
}
