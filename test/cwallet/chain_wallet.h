// A wallet over a file in a scratch directory (Berkeley DB or SQLite) that
// follows a chain through interfaces::Chain exactly as a loaded wallet
// does: opened from its database, keys set up on the first run, caught up
// block by block from its stored best block, subscribed to the chain's
// notifications. Without a chain (null) it is an offline wallet: loaded and
// set up, never caught up.
//
// Ownership: a ChainWallet owns its CWallet until Close, which drops the
// chain subscription and waits for the notification queue before it lets
// go, so that the wallet is destroyed here and not on the node's thread.
//
// Thread safety: one test thread drives the wallet; Sync waits until the
// wallet has seen every block and pool change made so far.
//
// Errors: set-up failures are gtest failures and give Failed.
#ifndef TARNVALE_TEST_CWALLET_CHAIN_WALLET_H
#define TARNVALE_TEST_CWALLET_CHAIN_WALLET_H

#include <chainparams.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <interfaces/in_process_node.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/standard.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/database_interface.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cwallettest {

using wallettest::FormatParamName;
using wallettest::FORMATS;
using wallettest::FormatText;

// The wallet database at `dir` (a directory holding wallet.dat), new when
// it holds none and `must_exist` is false.
inline std::unique_ptr<WalletDatabase> OpenWalletDatabase(const fs::path& dir,
                                                          DatabaseFormatKind format,
                                                          bool must_exist) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db =
        wallettest::OpenWalletAt(dir, format, /*verify=*/false, must_exist, status, error);
    EXPECT_TRUE(db) << "opening " << fs::PathToString(dir) << ": " << error.m_original;
    return db;
}

inline SecurePassphrase PassphraseOf(const std::string& text) {
    SecurePassphrase passphrase;
    passphrase.assign(text.begin(), text.end());
    return passphrase;
}

// New wallets get a key pool of `size` (unless "-keypool" is set): the
// default 1000 keys on each side only slow tests down.
inline void UseKeyPoolOf(int size) {
    (void)gArgs.SetDefaultIfUnset("-keypool", std::to_string(size));
}

// Runs `body` in a child with the regtest network, the key contexts and
// small key pools, as an offline wallet tool has them.
inline void RunOffline(const std::function<void()>& body) {
    ifacetest::RunInChild([&] {
        SelectNetwork("regtest");
        UseKeyPoolOf(10);
        StartEccSigning();
        VerifyContextRef::Acquire();
        body();
        VerifyContextRef::Release();
        StopEccSigning();
    });
}

// Equal line lists, each difference reported by itself.
inline void ExpectSameLines(const std::vector<std::string>& actual,
                            const std::vector<std::string>& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "line " << i;
    }
}

class ChainWallet {
public:
    // Stands between the wallet and its database (for a test double).
    using DatabaseWrapper =
        std::function<std::unique_ptr<WalletDatabase>(std::unique_ptr<WalletDatabase>)>;

    ChainWallet(interfaces::Chain* chain, fs::path dir, DatabaseFormatKind format,
                std::string name = "w", DatabaseWrapper wrapper = nullptr)
        : m_chain(chain),
          m_dir(std::move(dir)),
          m_format(format),
          m_name(std::move(name)),
          m_wrapper(std::move(wrapper)) {}
    ~ChainWallet() { Close(); }
    ChainWallet(const ChainWallet&) = delete;
    ChainWallet& operator=(const ChainWallet&) = delete;

    // Opens the file (creating it when `must_exist` is false and there is
    // none), loads every record and, on the first run, sets up a legacy HD
    // wallet (a descriptor wallet after UseDescriptors) as a new wallet is
    // set up; then catches up with the chain and
    // subscribes. The load result is returned; the wallet is usable unless
    // it is Corrupted, NeedsNewerVersion, Failed or RewriteRequired.
    WalletLoadResult Open(bool must_exist = false, bool subscribe = true) {
        std::unique_ptr<WalletDatabase> db = OpenWalletDatabase(m_dir, m_format, must_exist);
        if (!db) return WalletLoadResult::Failed;
        if (m_wrapper) db = m_wrapper(std::move(db));
        m_wallet = std::make_shared<CWallet>(m_chain, m_name, std::move(db));
        WalletLoadResult result;
        {
            WalletRecordBatch batch(m_wallet->Database());
            result = batch.LoadAllRecords(*m_wallet);
        }
        if (result != WalletLoadResult::Loaded && result != WalletLoadResult::PartiallyLoaded) {
            return result;
        }
        bool first_run = false;
        {
            LOCK(m_wallet->cs_wallet);
            first_run = m_wallet->m_all_spk_managers.empty() &&
                        !m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                   WALLET_FLAG_BLANK_WALLET);
        }
        if (first_run) {
            m_wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
            EXPECT_TRUE(m_wallet->AddWalletFlags(m_descriptors ? WALLET_FLAG_DESCRIPTORS : 0));
            if (m_descriptors) {
                LOCK(m_wallet->cs_wallet);
                m_wallet->SetupDescriptorScriptPubKeyMans();
            } else {
                LOCK(m_wallet->cs_wallet);
                m_wallet->SetupLegacyKeyManager();
                for (ScriptPubKeyMan* spkm : m_wallet->CollectAllKeyManagers()) {
                    EXPECT_TRUE(spkm->SetupKeyGeneration(false));
                }
            }
            if (m_chain != nullptr) m_wallet->OnChainStateFlushed(m_chain->TipLocator());
        }
        // A descriptor wallet's extension-block descriptor makes no
        // addresses, so its top-up fails.
        EXPECT_TRUE(m_wallet->RefillKeyPools(0) || !first_run || m_descriptors);
        m_wallet->m_broadcast_enabled = true;
        if (m_chain != nullptr) {
            CatchUp(subscribe);
            // As a loaded wallet is registered: its pending transactions go
            // to the pool again and the pool is replayed to it.
            if (subscribe) m_wallet->ResubmitAndReplayMempool();
        }
        return result;
    }

    // Unsubscribes, waits for queued notifications, flushes and destroys
    // the wallet (its database closes with it).
    void Close() {
        if (!m_wallet) return;
        {
            LOCK(m_wallet->cs_wallet);
            m_wallet->m_chain_subscription.reset();
        }
        if (m_chain != nullptr) m_chain->SyncNotificationsIfTipMoved(uint256());
        m_wallet->FlushDatabase();
        EXPECT_EQ(m_wallet.use_count(), 1) << "someone still holds the wallet";
        m_wallet.reset();
    }

    CWallet& operator*() const { return *m_wallet; }
    CWallet* operator->() const { return m_wallet.get(); }
    CWallet* get() const { return m_wallet.get(); }
    const std::shared_ptr<CWallet>& shared() const { return m_wallet; }
    const fs::path& Dir() const { return m_dir; }
    DatabaseFormatKind Format() const { return m_format; }
    // The catch-up stores each block as the best block once the wallet has
    // it, as a node flushing after every block would tell it, instead of
    // only the tip at the end.
    void StoreEachCaughtUpBlock() { m_store_each_block = true; }
    // Open connects no block: the wallet stays at its stored best block and
    // the chain's notifications bring the later ones.
    void SkipCatchUp() { m_skip_catch_up = true; }
    // A wallet that Open makes is a descriptor wallet.
    void UseDescriptors() { m_descriptors = true; }

    // Every notification queued so far has reached the wallet.
    void Sync() {
        m_chain->SyncNotificationsIfTipMoved(uint256());
        m_wallet->SyncToLastProcessedBlock();
    }

    CTxDestination NewAddress(OutputType type = OutputType::BECH32, const std::string& label = "") {
        CTxDestination dest;
        std::string error;
        EXPECT_TRUE(m_wallet->NewReceivingDestination(type, label, dest, error)) << error;
        return dest;
    }
    CTxDestination NewChange(OutputType type = OutputType::BECH32) {
        CTxDestination dest;
        std::string error;
        EXPECT_TRUE(m_wallet->NewChangeDestination(type, dest, error)) << error;
        return dest;
    }

    WalletBalanceTotals Balances() const { return m_wallet->ComputeBalances(); }

    // The record's position, or nothing without a record.
    std::optional<ChainPosition> PositionOf(const uint256& id) const {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx = m_wallet->FindWalletTx(id);
        if (wtx == nullptr) return std::nullopt;
        return wtx->m_confirm;
    }
    int DepthOf(const uint256& id) const {
        LOCK(m_wallet->cs_wallet);
        const CWalletTx* wtx = m_wallet->FindWalletTx(id);
        EXPECT_NE(wtx, nullptr) << id.ToHex();
        return wtx != nullptr ? wtx->GetConfirmationDepth() : 0;
    }

    // A transaction spending `inputs` (wallet outputs) into `outputs`,
    // signed with the wallet's keys, every input with `sequence`.
    CTransactionRef SignedSpend(const std::vector<COutPoint>& inputs,
                                const std::vector<CTxOut>& outputs,
                                uint32_t sequence = CTxIn::SEQUENCE_FINAL) const {
        CMutableTransaction tx;
        for (const COutPoint& in : inputs) tx.vin.emplace_back(in, CScript(), sequence);
        tx.vout = outputs;
        LOCK(m_wallet->cs_wallet);
        EXPECT_TRUE(m_wallet->SignWithWalletKeys(tx)) << "the wallet could not sign";
        return MakeTransactionRef(std::move(tx));
    }

private:
    // As the start-up catch-up does it: the last processed block is the
    // stored best block's fork point, then every later block of the active
    // chain is connected in order.
    void CatchUp(bool subscribe) {
        CBlockLocator locator;
        {
            WalletRecordBatch batch(m_wallet->Database());
            batch.ReadBestBlock(locator);
        }
        int start = 0;
        if (!locator.IsNull()) {
            if (const std::optional<int> fork = m_chain->LocatorForkHeight(locator)) start = *fork;
        }
        std::optional<int> tip = m_chain->TipHeight();
        if (!tip) return;
        if (m_skip_catch_up) tip = start;
        LOCK(m_wallet->cs_wallet);
        if (subscribe) m_wallet->m_chain_subscription = m_chain->SubscribeNotifications(m_wallet);
        m_wallet->SetLastBlockProcessed(start, *m_chain->HashAtHeight(start));
        for (int height = start + 1; height <= *tip; ++height) {
            CBlock block;
            ASSERT_TRUE(m_chain->findBlock(*m_chain->HashAtHeight(height),
                                           interfaces::FoundBlock().data(block)));
            m_wallet->blockConnected(block, height);
            if (m_store_each_block) {
                m_wallet->OnChainStateFlushed(CBlockLocator({block.GetHash()}));
            }
        }
        if (*tip != start) m_wallet->OnChainStateFlushed(m_chain->TipLocator());
    }

    interfaces::Chain* m_chain;
    fs::path m_dir;
    DatabaseFormatKind m_format;
    std::string m_name;
    DatabaseWrapper m_wrapper;
    bool m_store_each_block{false};
    bool m_skip_catch_up{false};
    bool m_descriptors{false};
    std::shared_ptr<CWallet> m_wallet;
};

// Whether `wallet` signs, with all inputs and outputs covered, a spend of
// the coin `prevout` paying `script` back to it.
inline bool SignsSpendOf(CWallet& wallet, const CScript& script, const COutPoint& prevout) {
    constexpr int SIGHASH_ALL_TYPE = 1;
    std::map<COutPoint, Coin> coins;
    coins.emplace(prevout, Coin(CTxOut(COIN, script), 1, false, false));
    CMutableTransaction tx;
    tx.vin.emplace_back(prevout);
    tx.vout.emplace_back(COIN - 1000, script);
    std::map<int, std::string> errors;
    LOCK(wallet.cs_wallet);
    return wallet.SignWithCoins(tx, coins, SIGHASH_ALL_TYPE, errors) && errors.empty();
}

// Runs `body` offline (RunOffline) once per file format, on a new wallet of
// that format in a scratch directory.
inline void InEachFormatOffline(const std::function<void(ChainWallet&)>& body) {
    for (DatabaseFormatKind format : FORMATS) {
        SCOPED_TRACE(FormatText(format));
        ScratchDir dir;
        RunOffline([&] {
            ChainWallet wallet(nullptr, dir.Path() / "wallet", format);
            ASSERT_EQ(wallet.Open(), WalletLoadResult::Loaded);
            body(wallet);
        });
    }
}

}  // namespace cwallettest

#endif  // TARNVALE_TEST_CWALLET_CHAIN_WALLET_H
