// The extension-block side of a wallet: its coins, addresses and rewinding.
#include <mweb/mweb_wallet.h>
#include <wallet/wallet.h>

#include <cassert>
#include <optional>

namespace MWEB {

namespace {

// What a look-up that misses leaves behind.
mw::Coin EmptyCoin() {
    mw::Coin coin;
    coin.address_index = mw::AddressIndex::Unknown;
    return coin;
}

// The coin as an encrypted wallet keeps it on disk: without its spend key,
// which the keychain derives again after each unlock.
mw::Coin EncryptedStoredForm(const mw::Coin& coin) {
    mw::Coin stored = coin;
    stored.spend_key.reset();
    return stored;
}

// Every coin record goes through here, so that an encrypted wallet never
// writes a spend key.
bool WriteCoin(CWallet& wallet, WalletRecordBatch& batch, const mw::Coin& coin) {
    if (wallet.HasMasterKeys() && coin.spend_key) {
        return wallet.WriteMwebCoinRecord(batch, EncryptedStoredForm(coin));
    }
    return wallet.WriteMwebCoinRecord(batch, coin);
}

}  // namespace

bool Wallet::HasSpendSecret(const mw::Keychain::Ptr& keychain) const {
    return keychain && keychain->HasSpendSecret();
}

mw::Keychain::Ptr Wallet::GetKeychain() const {
    LOCK(m_wallet.cs_wallet);
    const ScriptPubKeyMan* manager = m_wallet.GetKeyManagerForOutputType(OutputType::MWEB, false);
    return manager ? manager->MwebKeychain() : nullptr;
}

bool Wallet::FindCoin(const mw::Hash& output_id, mw::Coin& coin) const {
    LOCK(m_wallet.cs_wallet);
    const auto it = m_coins.find(output_id);
    if (it == m_coins.end()) {
        coin = EmptyCoin();
        return false;
    }
    coin = it->second;
    return true;
}

std::map<mw::Hash, mw::Coin> Wallet::Coins() const {
    LOCK(m_wallet.cs_wallet);
    return m_coins;
}

bool Wallet::GetStealthAddress(uint32_t index, StealthAddress& address) const {
    if (index == mw::AddressIndex::WalletKey || index == mw::AddressIndex::Unknown) return false;
    // The spend secret is wiped on lock under cs_wallet: holding it keeps
    // the check and the derivation together.
    LOCK(m_wallet.cs_wallet);
    const mw::Keychain::Ptr keychain = GetKeychain();
    if (!HasSpendSecret(keychain)) return false;
    address = keychain->DeriveStealthAddress(index);
    return true;
}

bool Wallet::GetCoinAddress(const mw::Coin& coin, StealthAddress& address) const {
    if (coin.address) {
        address = *coin.address;
        return true;
    }
    return GetStealthAddress(coin.address_index, address);
}

bool Wallet::IsChangeAddress(const StealthAddress& address) const {
    StealthAddress change;
    if (!GetStealthAddress(0, change)) return false;
    return change.GetScanPubKey() == address.GetScanPubKey() &&
           change.GetSpendPubKey() == address.GetSpendPubKey();
}

bool Wallet::RewindAndStoreOutput(const Output& output, mw::Coin& coin) {
    LOCK(m_wallet.cs_wallet);
    const mw::Keychain::Ptr keychain = GetKeychain();
    if (FindCoin(output.GetOutputID(), coin) && coin.address_index != mw::AddressIndex::Unknown) {
        // Known: only a coin still waiting for its spend key is worth a
        // second look, and only once the spend secret is there.
        if (coin.spend_key || !HasSpendSecret(keychain)) return true;
    }
    if (!keychain) return false;
    if (!keychain->TryRewindOutput(output, coin)) return false;

    // A refused write holds the wallet's best block, so a restart finds the
    // coin again; the coin itself is recognised either way.
    std::optional<WalletRecordBatch> own_batch;
    StoreCoin(coin, own_batch);
    return true;
}

std::vector<mw::Coin> Wallet::RewindTxOutputs(const CTransaction& tx) {
    std::vector<mw::Coin> coins;
    if (!tx.m_mwebTx) return coins;
    for (const Output& output : tx.m_mwebTx->GetOutputs()) {
        mw::Coin coin = EmptyCoin();
        if (RewindAndStoreOutput(output, coin)) coins.push_back(std::move(coin));
    }
    return coins;
}

bool Wallet::RewindAllWalletTxs() {
    LOCK(m_wallet.cs_wallet);
    const mw::Keychain::Ptr keychain = GetKeychain();
    if (!HasSpendSecret(keychain)) return false;
    std::optional<WalletRecordBatch> own_batch;
    for (auto& [id, wtx] : m_wallet.mapWallet) {
        (void)RewindTxOutputs(*wtx.tx);
        if (!wtx.m_mweb_info || !wtx.m_mweb_info->received_coin) continue;
        mw::Coin& coin = *wtx.m_mweb_info->received_coin;
        if (coin.spend_key) continue;
        std::optional<SecretKey> key = keychain->DeriveOutputKey(coin);
        if (!key) continue;
        coin.spend_key = std::move(key);
        m_coins[coin.output_id] = coin;
        (void)WriteCoin(m_wallet, m_wallet.BatchForWrites(own_batch, true), coin);
        (void)m_wallet.WriteTxRecord(m_wallet.BatchForWrites(own_batch, true), wtx);
    }
    return true;
}

void Wallet::SaveCoins(const std::vector<mw::Coin>& coins) {
    LOCK(m_wallet.cs_wallet);
    std::optional<WalletRecordBatch> own_batch;
    for (const mw::Coin& coin : coins) StoreCoin(coin, own_batch);
}

void Wallet::StoreCoin(const mw::Coin& coin, std::optional<WalletRecordBatch>& own_batch) {
    if (m_holding && m_held.count(coin.output_id) == 0) {
        const auto it = m_coins.find(coin.output_id);
        m_held[coin.output_id] =
            it == m_coins.end() ? std::nullopt : std::optional<mw::Coin>(it->second);
    }
    m_coins[coin.output_id] = coin;
    if (!m_holding) (void)WriteCoin(m_wallet, m_wallet.BatchForWrites(own_batch, true), coin);
}

Wallet::HeldWrites::HeldWrites(Wallet& wallet) : m_wallet(wallet) {
    assert(!m_wallet.m_holding);
    m_wallet.m_holding = true;
}

Wallet::HeldWrites::~HeldWrites() {
    if (!m_wallet.m_holding) return;
    for (auto& [id, previous] : m_wallet.m_held) {
        if (previous) {
            m_wallet.m_coins[id] = std::move(*previous);
        } else {
            m_wallet.m_coins.erase(id);
        }
    }
    m_wallet.m_held.clear();
    m_wallet.m_holding = false;
}

void Wallet::HeldWrites::Write() {
    AssertLockHeld(m_wallet.m_wallet.cs_wallet);
    m_wallet.m_holding = false;
    std::optional<WalletRecordBatch> own_batch;
    for (const auto& [id, previous] : m_wallet.m_held) {
        (void)WriteCoin(m_wallet.m_wallet, m_wallet.m_wallet.BatchForWrites(own_batch, true),
                        m_wallet.m_coins.at(id));
    }
    m_wallet.m_held.clear();
}

void Wallet::LoadCoinRecord(const mw::Coin& coin) {
    LOCK(m_wallet.cs_wallet);
    m_coins[coin.output_id] = coin;
}

void Wallet::DropSpendKeys() {
    LOCK(m_wallet.cs_wallet);
    for (auto& [id, coin] : m_coins) coin.spend_key.reset();
    for (auto& [id, wtx] : m_wallet.mapWallet) {
        if (wtx.m_mweb_info && wtx.m_mweb_info->received_coin) {
            wtx.m_mweb_info->received_coin->spend_key.reset();
        }
    }
}

bool Wallet::RewriteCoinRecords(WalletRecordBatch& batch) {
    LOCK(m_wallet.cs_wallet);
    for (const auto& [id, coin] : m_coins) {
        if (!m_wallet.WriteMwebCoinRecord(batch, EncryptedStoredForm(coin))) return false;
    }
    // A record's own coin carries its spend key too: written again without
    // it, whether or not the master key is in place yet.
    for (auto& [id, wtx] : m_wallet.mapWallet) {
        if (!wtx.m_mweb_info || !wtx.m_mweb_info->received_coin ||
            !wtx.m_mweb_info->received_coin->spend_key) {
            continue;
        }
        std::optional<SecretKey> held = std::move(wtx.m_mweb_info->received_coin->spend_key);
        wtx.m_mweb_info->received_coin->spend_key.reset();
        const bool written = m_wallet.WriteTxRecord(batch, wtx);
        wtx.m_mweb_info->received_coin->spend_key = std::move(held);
        if (!written) return false;
    }
    return true;
}

}  // namespace MWEB
