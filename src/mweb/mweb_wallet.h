// MWEB::Wallet: the extension-block side of one CWallet. It keeps every
// extension-block coin the wallet has recognised, by output id; answers
// look-ups; gives the wallet's stealth addresses (index 0 is the change
// address); recognises (rewinds) the extension-block outputs of
// transactions with the wallet's keychain; completes spend keys once the
// spend secret is available; and stores each coin as an "mweb_coin" record.
//
// The keychain is the one of the wallet's external key manager of the MWEB
// output type (none without such a manager). A keychain whose spend secret
// is null derives no addresses and completes no spend keys.
//
// Stored form: an encrypted wallet's "mweb_coin" records carry no spend
// key; the key is derived after each unlock, held in memory and dropped on
// lock (DropSpendKeys). Older records that still carry one load as they
// are; encryption rewrites them (RewriteCoinRecords).
//
// Ownership: made by the CWallet constructor, shared (the wallet holds it,
// so do its users); it refers to its wallet, which outlives every use.
//
// Thread safety: no lock of its own; the coin map is guarded by the
// wallet's cs_wallet, named here through WalletLockOf (CWallet is
// incomplete in this header). The operations take it (Coins hands out a
// copy); the held writes expect their caller to hold it, which clang
// cannot tie to the caller's wallet: they assert it.
//
// Errors: look-ups that miss answer false with the empty coin (address
// index AddressIndex::Unknown, amount 0, zero id, no optional part). A
// refused record write leaves the coin map updated; it goes through the
// wallet's record writer, which holds the wallet's best block so that a
// restart finds the coin again.
#ifndef TARNVALE_MWEB_MWEB_WALLET_H
#define TARNVALE_MWEB_MWEB_WALLET_H

#include <mw/models/tx/Output.h>
#include <mw/models/wallet/Coin.h>
#include <mw/models/wallet/StealthAddress.h>
#include <mw/wallet/Keychain.h>
#include <sync.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CTransaction;
class CWallet;
class WalletRecordBatch;

// The wallet's cs_wallet (defined with CWallet, wallet/wallet.h).
inline const RecursiveMutex& WalletLockOf(const CWallet& wallet);

namespace MWEB {

class Wallet {
public:
    using Ptr = std::shared_ptr<Wallet>;

    explicit Wallet(CWallet& wallet) : m_wallet(wallet) {}
    Wallet(const Wallet&) = delete;
    Wallet& operator=(const Wallet&) = delete;

    // The keychain of the wallet's external MWEB key manager, or null.
    // Takes cs_wallet.
    mw::Keychain::Ptr GetKeychain() const;
    // On a hit the stored coin is copied out; on a miss `coin` becomes the
    // empty coin.
    bool FindCoin(const mw::Hash& output_id, mw::Coin& coin) const;
    // False without keychain, for AddressIndex::WalletKey or ::Unknown, or
    // with a null spend secret.
    bool GetStealthAddress(uint32_t index, StealthAddress& address) const;
    // The coin's own address, else GetStealthAddress of its index.
    bool GetCoinAddress(const mw::Coin& coin, StealthAddress& address) const;
    // Equal (scan and spend key) to the address at index 0.
    bool IsChangeAddress(const StealthAddress& address) const;

    // Recognises `output` with the keychain; on success stores the coin
    // (map and record) and copies it out. A known coin with its spend key,
    // or without keychain or spend secret, answers true at once.
    bool RewindAndStoreOutput(const Output& output, mw::Coin& coin);
    // The coins recognised among the transaction's extension-block outputs.
    std::vector<mw::Coin> RewindTxOutputs(const CTransaction& tx);
    // After an unlock: every wallet transaction's outputs again, and the
    // spend keys of the coins its records hold. False without keychain or
    // spend secret.
    bool RewindAllWalletTxs();
    // Stores each coin (map and record) through one batch.
    void SaveCoins(const std::vector<mw::Coin>& coins);
    // The loader's step: into the map under its output id, nothing written.
    void LoadCoinRecord(const mw::Coin& coin);

    // On lock: forgets every spend key held in memory (the coin map and the
    // coins of the wallet's records).
    void DropSpendKeys();
    // Encryption's step: writes every coin again through `batch`, in the
    // stored form of an encrypted wallet, and every "tx" record whose coin
    // carries a spend key. False at the first refused write.
    bool RewriteCoinRecords(WalletRecordBatch& batch);

    // A copy of the coin map, for listings, taken under cs_wallet (callers
    // without the lock, tests on a running node among them, get a whole one).
    std::map<mw::Hash, mw::Coin> Coins() const;

    // While one lives (the caller holds cs_wallet throughout), coins are
    // stored in the map only and their records wait: Write stores them
    // through one batch; destruction without Write forgets them, the map
    // entries they replaced put back. A commit's coin records thus never
    // reach the file without its transaction's record.
    class HeldWrites {
    public:
        explicit HeldWrites(Wallet& wallet);
        ~HeldWrites();
        HeldWrites(const HeldWrites&) = delete;
        HeldWrites& operator=(const HeldWrites&) = delete;
        void Write();

    private:
        Wallet& m_wallet;
    };

private:
    // Locking the wallet wipes the spend secret under cs_wallet: a check
    // and the derivation that relies on it are made under one hold.
    bool HasSpendSecret(const mw::Keychain::Ptr& keychain) const REQUIRES(WalletLockOf(m_wallet));
    // Into the map and, unless held, into a record through the wallet's
    // batch for writes (`own_batch` only when no hold of the wallet's lives).
    void StoreCoin(const mw::Coin& coin, std::optional<WalletRecordBatch>& own_batch)
        REQUIRES(WalletLockOf(m_wallet));

    CWallet& m_wallet;
    std::map<mw::Hash, mw::Coin> m_coins GUARDED_BY(WalletLockOf(m_wallet));
    // Whether a HeldWrites lives; and what each coin stored since held its
    // map entry before (none for a new coin).
    bool m_holding GUARDED_BY(WalletLockOf(m_wallet)){false};
    std::map<mw::Hash, std::optional<mw::Coin>> m_held GUARDED_BY(WalletLockOf(m_wallet));
};

}  // namespace MWEB

#endif  // TARNVALE_MWEB_MWEB_WALLET_H
