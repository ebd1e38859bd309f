// A wallet that builds transactions: the spending fixture's wallet on a
// chain that judges every transaction final, with a fixed fee setting, and
// helpers that give it confirmed canonical outputs and MWEB coins (outputs
// to its stealth address 1 made with the library's creators).
#ifndef TARNVALE_TEST_WALLET_ASSEMBLY_FIXTURE_H
#define TARNVALE_TEST_WALLET_ASSEMBLY_FIXTURE_H

#include <mw/mw_tx_builder.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/cwallet_spend_fixture.h>
#include <wallet/txassembler.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace assemblytest {

using cwspend::BlockHashAt;

// The rate every build here pays unless a test says otherwise.
constexpr CAmount RATE = 10000;

class AssemblyWallet : public cwspend::SpendWallet {
public:
    explicit AssemblyWallet(cwspend::ManagerKind kind = cwspend::ManagerKind::LEGACY)
        : SpendWallet(kind) {
        chain.final_txs = true;
        chain.ancestor_limit = 25;
        chain.descendant_limit = 25;
        chain.dust_rate = FeeRate(3000);
        wallet->m_min_fee_rate = FeeRate(1000);
        wallet->m_fallback_fee_rate = FeeRate(RATE);
        wallet->m_discard_fee_rate = FeeRate(RATE);
    }

    StealthAddress Address(uint32_t index) {
        StealthAddress address;
        EXPECT_TRUE(wallet->m_mweb_wallet->GetStealthAddress(index, address)) << index;
        return address;
    }

    // One confirmed transaction paying each value to a new bech32 address.
    const CWalletTx& FundCanonical(const std::vector<CAmount>& values, int height = 100) {
        std::vector<CTxOut> outputs;
        for (CAmount value : values) outputs.emplace_back(value, NewScript(OutputType::BECH32));
        return Fund(outputs, ChainPosition::Confirmed(height, BlockHashAt(height), 0), ++m_tag);
    }

    // `count` confirmed outputs at height 100, 100 to a transaction: output
    // i of value(i) to script(i). A big wallet's coins.
    void FundMany(size_t count, const std::function<CAmount(size_t)>& value,
                  const std::function<CScript(size_t)>& script) {
        for (size_t done = 0; done < count;) {
            std::vector<CTxOut> outputs;
            for (size_t i = 0; i < 100 && done < count; ++i, ++done) {
                outputs.emplace_back(value(done), script(done));
            }
            Fund(outputs, ChainPosition::Confirmed(100, BlockHashAt(100), 0), ++m_tag);
        }
    }

    // One confirmed transaction with an MWEB output to address 1 per value.
    const CWalletTx& FundMweb(const std::vector<CAmount>& values, int height = 100) {
        std::vector<Output> outputs;
        const StealthAddress address = Address(1);
        for (CAmount value : values) {
            outputs.push_back(CreateStealthOutput(nullptr, mwtest::Secret(++m_sender), address,
                                                  static_cast<uint64_t>(value)));
        }
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(cwspend::FundingSource(), ++m_tag));
        mtx.m_mwebTx =
            MakeMwebTransaction(BlindingFactor(), BlindingFactor(), {}, std::move(outputs), {});
        const CTransactionRef tx = MakeTransactionRef(CTransaction(mtx));
        wallet->ProcessChainTx(tx, std::nullopt,
                               ChainPosition::Confirmed(height, BlockHashAt(height), 1));
        LOCK(wallet->cs_wallet);
        return *wallet->FindWalletTx(tx->GetHash());
    }

    // Settings that pay exactly `rate` per 1000 virtual bytes.
    static CoinControlSettings AtRate(CAmount rate = RATE) {
        CoinControlSettings coin_control;
        coin_control.fee_rate = FeeRate(rate);
        return coin_control;
    }

    std::optional<AssembledTx> Build(const std::vector<TxRecipient>& recipients,
                                     const CoinControlSettings& coin_control, bilingual_str& error,
                                     bool sign = true, int change_position = -1) {
        TransactionAssembler assembler(*wallet);
        return assembler.AssembleTransaction(recipients, coin_control, change_position, sign,
                                             error);
    }

    // What CreateTransactionBothWays gives for `recipients`.
    struct BothWaysBuild {
        bool built{false};
        CTransactionRef tx;
        CAmount fee{0};
        int change_position{-1};
        bilingual_str error;
        FeeEstimateInfo fee_calc;
    };
    BothWaysBuild BuildBothWays(const std::vector<TxRecipient>& recipients,
                                const CoinControlSettings& coin_control, bool sign) {
        BothWaysBuild b;
        b.built = wallet->CreateTransactionBothWays(recipients, b.tx, b.fee, b.change_position,
                                                    b.error, coin_control, b.fee_calc, sign);
        return b;
    }

    // The number of "mweb_coin" records of the database.
    size_t StoredCoinRecords() const {
        CDataStream prefix = MakeRecordStream();
        prefix << DBKeys::MWEB_COIN;
        const std::vector<unsigned char> p(prefix.begin(), prefix.end());
        size_t count = 0;
        for (const auto& [key, value] : db->store) {
            if (key.size() >= p.size() && std::equal(p.begin(), p.end(), key.begin())) ++count;
        }
        return count;
    }

private:
    uint32_t m_tag{0};
    uint8_t m_sender{0x20};
};

inline TxRecipient PayTo(ScriptOrStealth receiver, CAmount amount, bool subtract_fee = false) {
    return TxRecipient{std::move(receiver), amount, subtract_fee};
}

}  // namespace assemblytest

#endif  // TARNVALE_TEST_WALLET_ASSEMBLY_FIXTURE_H
