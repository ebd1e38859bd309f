// The twin of wallet_unit_calls_validation.cpp: the same kind of unit that
// stays inside the wallet layer, which links.
#include <fs.h>
#include <wallet/database_interface.h>
#include <wallet/walletutil.h>

bool WalletUnitLooksUpABlock() {
    const auto db = CreateDummyDatabase();
    return db && ClosestWalletFeature(169899) == FEATURE_STEP_159900 && !IsSQLiteFile(fs::path("/nonexistent"));
}
