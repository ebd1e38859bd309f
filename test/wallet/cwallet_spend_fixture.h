// What the wallet's spending and MWEB tests stand a CWallet on:
//   FakeChain      a chain interface that keeps what the wallet submits,
//                  refuses on request, answers block hashes and times of a
//                  straight chain, serves the data of blocks laid above it
//                  to a rescan and replays a mempool list
//   SpendWallet    a CWallet over a memory database (writes of chosen record
//                  types refused on request) with a legacy key manager on a
//                  fixed seed, or descriptor managers on another, registered
//                  for every output type; helpers that record a funding
//                  transaction and build its spend
#ifndef TARNVALE_TEST_WALLET_CWALLET_SPEND_FIXTURE_H
#define TARNVALE_TEST_WALLET_CWALLET_SPEND_FIXTURE_H

#include <gtest/gtest.h>
#include <lib/stub_chain.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/legacy_spkm.h>
#include <wallet/memory_db.h>
#include <wallet/model_seed.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cwspend {

// Block i of the fake chain: hash with i in its first bytes, time
// GENESIS_TIME + 600 i.
constexpr int64_t GENESIS_TIME = 1'600'000'000;
inline uint256 BlockHashAt(int height) {
    uint256 hash;
    hash.begin()[0] = 0xb1;
    hash.begin()[1] = static_cast<unsigned char>(height & 0xff);
    hash.begin()[2] = static_cast<unsigned char>(height >> 8);
    return hash;
}
inline int HeightOfHash(const uint256& hash) {
    if (hash.begin()[0] != 0xb1) return -1;
    return hash.begin()[1] | (hash.begin()[2] << 8);
}
inline int64_t BlockTimeAt(int height) { return GENESIS_TIME + 600 * int64_t{height}; }
// The foreign transaction every funding transaction spends.
inline uint256 FundingSource() {
    uint256 hash;
    hash.begin()[0] = 0xf0;
    return hash;
}

class FakeChain final : public testlib::StubChain {
public:
    struct Submission {
        CTransactionRef tx;
        CAmount max_fee;
        bool relay;
    };

    bool SubmitTransaction(const CTransactionRef& tx, const CAmount& max_fee, bool relay,
                           std::string& error) override {
        submitted.push_back({tx, max_fee, relay});
        if (!refusal.empty()) {
            error = refusal;
            return false;
        }
        return true;
    }
    bool CanBroadcastNow() override { return can_broadcast; }
    bool IsLoadingBlocks() override { return loading_blocks; }
    int64_t AdjustedTime() override { return adjusted_time; }
    bool findAncestorByHeight(const uint256& hash, int height,
                              const interfaces::FoundBlock& found) override {
        const int tip = HeightOfHash(hash);
        if (!answer_blocks || tip < 0 || height < 0 || height > tip) return false;
        if (found.m_hash) *found.m_hash = BlockHashAt(height);
        return true;
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        if (const auto laid = served.find(hash); answer_blocks && laid != served.end()) {
            const int height = laid->second.first;
            if (found.m_hash) *found.m_hash = hash;
            if (found.m_height) *found.m_height = height;
            if (found.m_time) *found.m_time = BlockTimeAt(height);
            if (found.m_data) *found.m_data = laid->second.second;
            return true;
        }
        const int height = HeightOfHash(hash);
        if (!answer_blocks || height < 0) return false;
        if (found.m_hash) *found.m_hash = hash;
        if (found.m_height) *found.m_height = height;
        if (found.m_time) *found.m_time = BlockTimeAt(height);
        return true;
    }
    // The straight chain to the wallet's tip, then the blocks of `active`.
    std::optional<int> HeightOfBlock(const uint256& hash) override {
        if (const auto laid = served.find(hash); laid != served.end()) {
            const auto at = active.find(laid->second.first);
            if (at != active.end() && at->second == hash) return at->first;
            return std::nullopt;
        }
        const int height = HeightOfHash(hash);
        if (!answer_blocks || height < 0) return std::nullopt;
        return height;
    }
    // The active chain above the straight one goes by `active`.
    bool NextBlockAfter(const uint256&, int height, const interfaces::FoundBlock& next,
                        bool* reorg) override {
        if (reorg) *reorg = false;
        const auto it = active.find(height + 1);
        if (it == active.end()) return false;
        if (next.m_hash) *next.m_hash = it->second;
        return true;
    }
    // Lays `block` at `height` of the active chain, its data served.
    uint256 Lay(const CBlock& block, int height) {
        const uint256 hash = block.GetHash();
        served[hash] = {height, block};
        active[height] = hash;
        active.erase(active.upper_bound(height), active.end());
        return hash;
    }
    void ReplayMempoolTransactions(Notifications& notifications) override {
        for (const CTransactionRef& tx : mempool) notifications.transactionAddedToMempool(tx, 0);
    }
    bool IsFinalTransaction(const CTransaction&) override { return final_txs; }
    bool InInitialBlockDownload() override { return initial_download; }
    void TransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants) override {
        const auto it = ancestry.find(txid);
        ancestors = it == ancestry.end() ? 0 : it->second.first;
        descendants = it == ancestry.end() ? 0 : it->second.second;
    }
    void PackageLimits(unsigned int& ancestors, unsigned int& descendants) override {
        ancestors = ancestor_limit;
        descendants = descendant_limit;
    }
    bool CheckPackageLimits(const CTransactionRef&) override { return within_package_limits; }
    FeeRate RelayDustFeeRate() override { return dust_rate; }
    FeeRate EstimateFeeRate(int target, bool, FeeEstimateInfo* detail) override {
        ++estimates_asked;
        if (detail) detail->returnedTarget = target;
        return estimate;
    }
    unsigned int MaxFeeTarget() override { return max_fee_target; }

    std::vector<Submission> submitted;
    std::string refusal;  // empty: every submission is accepted
    bool can_broadcast{true};
    bool loading_blocks{false};
    bool answer_blocks{true};
    int64_t adjusted_time{GENESIS_TIME};
    std::vector<CTransactionRef> mempool;
    // Blocks with their data by hash (height, block), and the active
    // chain's blocks above the straight one by height.
    std::map<uint256, std::pair<int, CBlock>> served;
    std::map<int, uint256> active;
    // What the spending tests ask of the node: by default nothing is final
    // and the node is still downloading blocks.
    bool final_txs{false};
    bool initial_download{true};
    std::map<uint256, std::pair<size_t, size_t>> ancestry;  // txid to counts
    unsigned int ancestor_limit{0};
    unsigned int descendant_limit{0};
    bool within_package_limits{true};
    FeeRate dust_rate{0};
    FeeRate estimate{0};  // every target's; 0: nothing known
    int estimates_asked{0};
    unsigned int max_fee_target{0};
};

enum class ManagerKind { LEGACY, DESCRIPTOR };

constexpr OutputType ALL_OUTPUT_TYPES[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                           OutputType::BECH32, OutputType::MWEB};

class SpendWallet {
public:
    explicit SpendWallet(ManagerKind kind = ManagerKind::LEGACY) {
        auto database = std::make_unique<wallettest::MemoryDatabase>();
        db = database.get();
        wallet = std::make_unique<CWallet>(&chain, "spend", std::move(database));
        LOCK(wallet->cs_wallet);
        wallet->m_wallet_version = FEATURE_LATEST;
        wallet->m_broadcast_enabled = true;
        if (kind == ManagerKind::LEGACY) {
            AddLegacyManager();
        } else {
            AddDescriptorManagers();
        }
        wallet->SetLastBlockProcessed(tip_height, BlockHashAt(tip_height));
    }
    ~SpendWallet() {
        // Whatever a test left behind, nothing listens at the end.
        wallet->NotifyUnload.disconnect_all_slots();
    }

    LegacyScriptPubKeyMan& Legacy() {
        LOCK(wallet->cs_wallet);
        return static_cast<LegacyScriptPubKeyMan&>(
            *wallet->m_all_spk_managers.at(LegacyScriptPubKeyMan::LegacyManagerId()));
    }

    // A fresh receiving destination of `type`, asked of the manager the
    // wallet registered for it.
    CTxDestination NewDestination(OutputType type, bool internal = false) {
        CTxDestination dest;
        std::string error;
        LOCK(wallet->cs_wallet);
        ScriptPubKeyMan* manager = internal ? wallet->m_internal_spk_managers.at(type)
                                            : wallet->m_external_spk_managers.at(type);
        EXPECT_TRUE(manager->GetNewDestination(type, dest, error)) << error;
        return dest;
    }
    CScript NewScript(OutputType type) { return DestinationToOutputScript(NewDestination(type)); }

    // A transaction paying `outputs`, recorded in the wallet at `position`;
    // `tag` makes its id differ from others paying the same.
    const CWalletTx& Fund(const std::vector<CTxOut>& outputs, const ChainPosition& position,
                          uint32_t tag = 0) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(FundingSource(), tag));
        mtx.vout = outputs;
        const CTransactionRef tx = MakeTransactionRef(CTransaction(mtx));
        const CWalletTx* wtx = wallet->AddToWallet(tx, std::nullopt, position);
        EXPECT_TRUE(wtx);
        return *wtx;
    }
    const CWalletTx& FundConfirmed(const std::vector<CTxOut>& outputs, int height = 1) {
        return Fund(outputs, ChainPosition::Confirmed(height, BlockHashAt(height), 0));
    }

    // Spends every output of `funding` to a foreign script.
    static CMutableTransaction SpendAll(const CWalletTx& funding) {
        CMutableTransaction mtx;
        CAmount total = 0;
        for (uint32_t i = 0; i < funding.tx->vout.size(); ++i) {
            mtx.vin.emplace_back(COutPoint(funding.tx->GetHash(), i));
            total += funding.tx->vout[i].nValue;
        }
        mtx.vout.emplace_back(total - 1000, ForeignScript());
        return mtx;
    }
    static CScript ForeignScript() {
        CKey key;
        key.GenerateRandom(true);
        return DestinationToOutputScript(WitnessV0KeyHash(key.DerivePubKey()));
    }

    FakeChain chain;
    wallettest::MemoryDatabase* db{nullptr};
    std::unique_ptr<CWallet> wallet;
    int tip_height{200};

private:
    void Register(std::unique_ptr<ScriptPubKeyMan> manager, OutputType type, bool internal) {
        LOCK(wallet->cs_wallet);
        ScriptPubKeyMan* raw = manager.get();
        if (raw) wallet->m_all_spk_managers[raw->ManagerId()] = std::move(manager);
        auto& active = internal ? wallet->m_internal_spk_managers : wallet->m_external_spk_managers;
        active[type] = raw;
    }
    void AddLegacyManager() {
        auto manager = std::make_unique<LegacyScriptPubKeyMan>(*wallet);
        {
            LOCK2(manager->WalletLock(), manager->cs_KeyStore);
            manager->ActivateHDSeed(manager->DeriveNewSeed(spkmtest::ModelSeed()));
        }
        LegacyScriptPubKeyMan* raw = manager.get();
        LOCK(wallet->cs_wallet);
        wallet->m_all_spk_managers[raw->ManagerId()] = std::move(manager);
        for (OutputType type : ALL_OUTPUT_TYPES) {
            wallet->m_external_spk_managers[type] = raw;
            wallet->m_internal_spk_managers[type] = raw;
        }
    }
    void AddDescriptorManagers() {
        wallet->m_flag_word.store(WALLET_FLAG_DESCRIPTORS);
        const ExtPrivateKey master = dspkmtest::SeedMasterKey();
        for (OutputType type : ALL_OUTPUT_TYPES) {
            if (type == OutputType::MWEB) continue;
            for (bool internal : {false, true}) {
                auto manager = std::make_unique<DescriptorScriptPubKeyMan>(*wallet, internal);
                EXPECT_TRUE(manager->SetupDescriptorGeneration(master, type));
                Register(std::move(manager), type, internal);
            }
        }
    }
};

}  // namespace cwspend

#endif  // TARNVALE_TEST_WALLET_CWALLET_SPEND_FIXTURE_H
