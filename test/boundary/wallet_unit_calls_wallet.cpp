// The twin of wallet_unit_calls_validation.cpp: the same kind of unit that
// stays inside the wallet layer (a wallet object included), which links.
#include <fs.h>
#include <wallet/database_interface.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

bool WalletUnitLooksUpABlock() {
    CWallet wallet(nullptr, "twin", CreateDummyDatabase());
    return wallet.DisplayName() == "[twin]" && wallet.GetLastBlockHeight() == -1 &&
           ClosestWalletFeature(169899) == FEATURE_STEP_159900 &&
           !IsSQLiteFile(fs::path("/nonexistent"));
}
