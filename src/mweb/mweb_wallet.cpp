// The extension-block side of a wallet: its coins, addresses and rewinding.
#include <mweb/mweb_wallet.h>
#include <wallet/wallet.h>

namespace MWEB {

namespace {

// What a look-up that misses leaves behind.
mw::Coin EmptyCoin() {
    mw::Coin coin;
    coin.address_index = mw::AddressIndex::Unknown;
    return coin;
}

}  // namespace

mw::Keychain::Ptr Wallet::GetKeychain() const { return nullptr; }

bool Wallet::FindCoin(const mw::Hash& output_id, mw::Coin& coin) const {
    const auto it = m_coins.find(output_id);
    if (it == m_coins.end()) {
        coin = EmptyCoin();
        return false;
    }
    coin = it->second;
    return true;
}

bool Wallet::GetStealthAddress(uint32_t, StealthAddress&) const { return false; }
bool Wallet::GetCoinAddress(const mw::Coin&, StealthAddress&) const { return false; }
bool Wallet::IsChangeAddress(const StealthAddress&) const { return false; }
bool Wallet::RewindAndStoreOutput(const Output&, mw::Coin&) { return false; }
std::vector<mw::Coin> Wallet::RewindTxOutputs(const CTransaction&) { return {}; }
bool Wallet::RewindAllWalletTxs() { return false; }
void Wallet::SaveCoins(const std::vector<mw::Coin>&) {}
void Wallet::LoadCoinRecord(const mw::Coin& coin) { m_coins[coin.output_id] = coin; }
void Wallet::DropSpendKeys() {}
bool Wallet::RewriteCoinRecords(WalletRecordBatch&) { return false; }

}  // namespace MWEB
