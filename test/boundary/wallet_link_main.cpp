// The program over one wallet-layer unit (linked beside it): its result is
// the unit's.
bool WalletUnitLooksUpABlock();

int main() { return WalletUnitLooksUpABlock() ? 0 : 1; }
