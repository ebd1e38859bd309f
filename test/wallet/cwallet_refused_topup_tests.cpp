// A key-pool top-up refused by the database while a block is connected (a
// payment to a key still in the pool retires the keys up to it and tops the
// pool up): the block's records are all kept and written, the failure is
// reported in the log, and no key the chain paid is handed out again, for a
// legacy wallet and a descriptor wallet.
#include <util/log_capture.h>
#include <wallet/cwallet_spend_fixture.h>

#include <set>
#include <string>
#include <vector>

namespace {

using cwspend::BlockHashAt;
using cwspend::ManagerKind;
using cwspend::SpendWallet;

constexpr int HEIGHT = 201;

CTransactionRef PayTo(const CScript& script, uint32_t tag) {
    CMutableTransaction mtx;
    uint256 source;
    source.data()[0] = static_cast<unsigned char>(tag);
    mtx.vin.emplace_back(COutPoint(source, 0));
    mtx.vout.emplace_back(10000 + tag, script);
    return MakeTransactionRef(CTransaction(mtx));
}

TEST(CwalletRefusedTopUp, ABlockPayingAPoolKeyKeepsItsRecordsWhenTheTopUpIsRefused) {
    const struct {
        const char* name;
        ManagerKind kind;
        // Refused while the block connects: the records a top-up writes.
        const char* refused;
    } cases[] = {
        {"legacy", ManagerKind::LEGACY, "pool"},
        {"descriptor", ManagerKind::DESCRIPTOR, "walletdescriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpendWallet w(c.kind);
        SpendWallet twin(c.kind);
        w.chain.final_txs = true;
        ASSERT_TRUE(w.wallet->RefillKeyPools(5));
        ASSERT_TRUE(twin.wallet->RefillKeyPools(5));
        // The twin hands out the wallet's next pool keys, as a copy of the
        // wallet restored elsewhere would.
        const CScript first = twin.NewScript(OutputType::BECH32);
        (void)twin.NewScript(OutputType::BECH32);
        const CScript third = twin.NewScript(OutputType::BECH32);
        const CTransactionRef pays_pool = PayTo(third, 1);
        const CTransactionRef pays_first = PayTo(first, 2);
        CBlock block;
        block.hashPrevBlock = BlockHashAt(HEIGHT - 1);
        block.vtx = {pays_pool, pays_first};

        w.db->refuse_marker = c.refused;
        std::string log_text;
        {
            LogCapture log;
            EXPECT_NO_THROW(w.wallet->OnBlockConnected(block, HEIGHT));
            log_text = log.NewText();
        }
        w.db->refuse_marker.clear();
        // Every record of the block, in memory and in the file.
        for (const CTransactionRef& tx : block.vtx) {
            LOCK(w.wallet->cs_wallet);
            const CWalletTx* wtx = w.wallet->FindWalletTx(tx->GetHash());
            ASSERT_NE(wtx, nullptr) << tx->GetHash().ToHex();
            EXPECT_TRUE(wtx->IsConfirmed());
        }
        EXPECT_EQ(w.wallet->GetLastBlockHeight(), HEIGHT);
        EXPECT_FALSE(w.wallet->IsBestBlockHeld());
        EXPECT_NE(log_text.find("Topping up keypool failed"), std::string::npos) << log_text;
        // The next addresses are none the chain paid.
        std::set<CScript> paid{first, third};
        for (int i = 0; i < 8; ++i) {
            const CScript next = w.NewScript(OutputType::BECH32);
            EXPECT_EQ(paid.count(next), 0u) << "address " << i << " was paid by the chain";
        }
    }
}

}  // namespace
