// One extension-block coin, one wallet record, whatever order the wallet
// meets it in: in a block before its transaction (as the payee of a payment
// mined at once, a rescan or a restored copy meets it), in the pool first,
// through a reorganisation that sends the transaction back to the pool; the
// same for the spend of a coin and its change; and a file that holds both
// records of one coin, as an erase that failed leaves it.
#include <util/scratch_dir.h>
#include <wallet/cwallet_spend_fixture.h>
#include <wallet/mweb_parts.h>
#include <wallet/wallet_test_util.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace {

using cwspend::BlockHashAt;
using cwspend::SpendWallet;
using namespace mwebparts;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t VALUE = 5000;
constexpr int HEIGHT = 201;

// A block at `height` carrying the transaction's extension-block part;
// `nonce` tells the blocks of two branches apart.
CBlock BlockWith(const CTransactionRef& tx, int height, uint32_t nonce) {
    CBlock block;
    block.hashPrevBlock = BlockHashAt(height - 1);
    block.nNonce = nonce;
    block.mweb_block =
        std::make_shared<const mw::Block>(std::make_shared<mw::Header>(), tx->m_mwebTx->GetBody());
    return block;
}

// The "tx" records of the database.
size_t StoredTxRecords(const wallettest::MemoryDatabase& db) {
    CDataStream prefix = MakeRecordStream();
    prefix << DBKeys::TX;
    const Bytes p(prefix.begin(), prefix.end());
    return static_cast<size_t>(std::count_if(db.store.begin(), db.store.end(), [&](const auto& e) {
        return e.first.size() >= p.size() && std::equal(p.begin(), p.end(), e.first.begin());
    }));
}

// What the wallet's books say of its coins: the records listing each
// output or spending each coin, the available outputs, the balance.
struct Books {
    std::map<mw::Hash, int> holders;
    std::map<mw::Hash, int> spenders;
    size_t available{0};
    CAmount trusted{0};
};

Books ReadBooks(CWallet& wallet, const std::vector<mw::Hash>& coins) {
    Books books;
    LOCK(wallet.cs_wallet);
    for (const auto& [id, wtx] : wallet.mapWallet) {
        for (const mw::Hash& coin : coins) {
            for (const TxOutputRef& output : wtx.ListOutputs()) {
                if (output.IsMWEB() && output.AsMwebHash() == coin) ++books.holders[coin];
            }
            for (const TxInputRef& input : wtx.ListInputs()) {
                if (input.IsMWEB() && input.AsMwebHash() == coin) ++books.spenders[coin];
            }
        }
    }
    std::vector<SpendableOutput> outputs;
    wallet.CollectAvailableOutputs(outputs, false, nullptr, 1, WALLET_MONEY_LIMIT,
                                   WALLET_MONEY_LIMIT, 0);
    books.available = outputs.size();
    books.trusted = wallet.ComputeBalances(0, false).own_trusted;
    return books;
}

enum class Event { BLOCK, DISCONNECT, POOL };

struct Order {
    const char* name;
    std::vector<Event> events;
};

// Each event as the node delivers it; blocks of the second branch differ.
void Deliver(CWallet& wallet, const CTransactionRef& tx, Event event, uint32_t& branch) {
    switch (event) {
        case Event::BLOCK:
            wallet.OnBlockConnected(BlockWith(tx, HEIGHT, ++branch), HEIGHT);
            break;
        case Event::DISCONNECT:
            wallet.OnBlockDisconnected(BlockWith(tx, HEIGHT, branch), HEIGHT);
            break;
        case Event::POOL:
            wallet.OnMempoolTxAdded(tx);
            break;
    }
}

const Order ORDERS[] = {
    {"block, reorganised, pool, block",
     {Event::BLOCK, Event::DISCONNECT, Event::POOL, Event::BLOCK}},
    {"pool, block, reorganised, pool, block",
     {Event::POOL, Event::BLOCK, Event::DISCONNECT, Event::POOL, Event::BLOCK}},
    {"block, reorganised, pool", {Event::BLOCK, Event::DISCONNECT, Event::POOL}},
};

// A payment to the wallet's stealth address: after every event one record
// holds the coin, and the balance counts it once while it is in a block.
TEST(CwalletMwebRecords, AReceivedCoinHasOneRecordInEveryOrder) {
    for (const Order& order : ORDERS) {
        SCOPED_TRACE(order.name);
        SpendWallet w;
        w.chain.final_txs = true;
        const Output output = Pay(Address(*w.wallet, 1), VALUE, 0x51);
        const mw::Hash coin = output.GetOutputID();
        const CTransactionRef tx = MwebOnlyTx({}, {output}, 100);
        uint32_t branch = 0;
        for (const Event event : order.events) {
            Deliver(*w.wallet, tx, event, branch);
            Books books = ReadBooks(*w.wallet, {coin});
            EXPECT_EQ(books.holders[coin], 1);
            EXPECT_EQ(StoredTxRecords(*w.db), 1u);
            EXPECT_EQ(books.trusted, event == Event::BLOCK ? static_cast<CAmount>(VALUE) : 0);
        }
        LOCK(w.wallet->cs_wallet);
        // The record of the whole transaction is what stays.
        ASSERT_EQ(w.wallet->mapWallet.size(), 1u);
        EXPECT_EQ(w.wallet->mapWallet.begin()->first, tx->GetHash());
        EXPECT_EQ(w.wallet->FindOutputTx(TxOutputRef(coin)), &w.wallet->mapWallet.begin()->second);
        EXPECT_EQ(ReadBooks(*w.wallet, {coin}).available, 1u);
    }
}

// A block paying the wallet several extension-block coins writes them with
// its records through the block's one batch: no coin opens a batch of its
// own, and every coin and its record are in the file after the block.
TEST(CwalletMwebRecords, ABlocksCoinsShareItsOneBatch) {
    SpendWallet w;
    w.chain.final_txs = true;
    std::vector<Output> outputs;
    for (uint8_t sender = 0x71; sender <= 0x73; ++sender) {
        outputs.push_back(Pay(Address(*w.wallet, 1), VALUE + sender, sender));
    }
    const CTransactionRef tx = MwebOnlyTx({}, outputs, 400);
    const int batches = w.db->batches;
    const int commits = w.db->commits;
    w.wallet->OnBlockConnected(BlockWith(tx, HEIGHT, 1), HEIGHT);
    EXPECT_EQ(w.db->batches, batches + 1);
    EXPECT_EQ(w.db->commits, commits + 1);
    // A record of each coin: the wallet did not know the transaction.
    EXPECT_EQ(StoredTxRecords(*w.db), outputs.size());
    for (const Output& output : outputs) {
        CDataStream key = MakeRecordStream();
        key << DBKeys::MWEB_COIN;
        output.GetOutputID().WriteToStream(key);
        EXPECT_EQ(w.db->store.count(Bytes(key.begin(), key.end())), 1u);
    }
    EXPECT_FALSE(w.wallet->IsBestBlockHeld());
}

// The wallet's coin spent by a transaction with change to the wallet, met
// in a block first: a record of the spend and one of the change; the
// transaction back in the pool and mined again takes both places.
TEST(CwalletMwebRecords, ASpendAndItsChangeHaveOneRecord) {
    SpendWallet w;
    w.chain.final_txs = true;
    const Output funding = Pay(Address(*w.wallet, 1), VALUE, 0x52);
    const mw::Hash coin = funding.GetOutputID();
    mw::Coin stored;
    ASSERT_TRUE(w.wallet->m_mweb_wallet->RewindAndStoreOutput(funding, stored));
    const CWalletTx* funded =
        w.wallet->AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(stored),
                              ChainPosition::Confirmed(150, BlockHashAt(150), 0));
    ASSERT_TRUE(funded);
    const uint256 funded_id = funded->GetHash();

    constexpr uint64_t CHANGE = 1200;
    const Output change = Pay(Address(*w.wallet, 0), CHANGE, 0x53);
    const CTransactionRef tx = MwebOnlyTx(
        {Spend(coin)}, {change, Pay(mwtest::Wallet::FromSeed(0x61).address, 3000, 0x54)}, 800);
    // Out of every block the spend is neither in one nor in the pool: the
    // coin is spent and the change not trusted. In the pool the change of
    // the wallet's own spend is.
    const std::pair<Event, CAmount> steps[] = {{Event::BLOCK, CHANGE},
                                               {Event::DISCONNECT, 0},
                                               {Event::POOL, CHANGE},
                                               {Event::BLOCK, CHANGE}};
    uint32_t branch = 0;
    for (const auto& [event, trusted] : steps) {
        Deliver(*w.wallet, tx, event, branch);
        Books books = ReadBooks(*w.wallet, {coin, change.GetOutputID()});
        EXPECT_EQ(books.spenders[coin], 1);
        EXPECT_EQ(books.holders[coin], 1);
        EXPECT_EQ(books.holders[change.GetOutputID()], 1);
        EXPECT_EQ(books.trusted, trusted);
    }
    LOCK(w.wallet->cs_wallet);
    ASSERT_EQ(w.wallet->mapWallet.size(), 2u);
    const CWalletTx* spend = w.wallet->FindWalletTx(tx->GetHash());
    ASSERT_TRUE(spend);
    EXPECT_TRUE(spend->IsConfirmed());
    EXPECT_EQ(spend->GetCachedDebit(Ownership::SPENDABLE), static_cast<CAmount>(VALUE));
    EXPECT_TRUE(w.wallet->FindWalletTx(funded_id));
    EXPECT_EQ(StoredTxRecords(*w.db), 2u);
}

// An extension-block output's id does not depend on the inputs: a file can
// hold a transaction that spends its own change, or two that spend each
// other's. Walking change back to the coin that first paid the wallet (the
// address groups of the locked coins) ends at the records' turn.
TEST(CwalletMwebRecords, ChangeThatSpendsItselfEndsTheWalkToItsOrigin) {
    SpendWallet w;
    w.chain.final_txs = true;
    const Output first_change = Pay(Address(*w.wallet, 0), VALUE, 0x55);
    const Output second_change = Pay(Address(*w.wallet, 0), VALUE, 0x56);
    const mw::Hash first = first_change.GetOutputID();
    const mw::Hash second = second_change.GetOutputID();
    const struct {
        const char* name;
        std::vector<CTransactionRef> txs;
    } cases[] = {
        {"itself", {MwebOnlyTx({Spend(first)}, {first_change}, 100)}},
        {"each other",
         {MwebOnlyTx({Spend(second)}, {first_change}, 100),
          MwebOnlyTx({Spend(first)}, {second_change}, 101)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const CTransactionRef& tx : c.txs) {
            EXPECT_EQ(w.wallet->m_mweb_wallet->RewindTxOutputs(*tx).size(), 1u);
            ASSERT_NE(w.wallet->AddToWallet(tx, std::nullopt,
                                            ChainPosition::Confirmed(150, BlockHashAt(150), 0)),
                      nullptr);
        }
        LOCK(w.wallet->cs_wallet);
        ASSERT_TRUE(w.wallet->IsChangeOutput(TxOutputRef(first)));
        const TxOutputRef origin = w.wallet->TraceChangeToOrigin(*c.txs[0], OutputRef(first));
        EXPECT_TRUE(origin.IsMWEB());
        w.wallet->LockOutput(OutputRef(first));
        (void)w.wallet->ListOutputsByAddress();
        w.wallet->UnlockAllOutputs();
        for (const CTransactionRef& tx : c.txs) w.wallet->ForgetTxInMemory(tx->GetHash(), false);
    }
}

// The place in the history is the one of the first meeting; a confirmation
// the record of the coin had is kept by the record of its transaction met
// later unconfirmed.
TEST(CwalletMwebRecords, TheRecordKeepsTheFirstMeeting) {
    SpendWallet w;
    w.chain.final_txs = true;
    const Output output = Pay(Address(*w.wallet, 1), VALUE, 0x55);
    const CTransactionRef tx = MwebOnlyTx({}, {output}, 200);
    w.wallet->OnBlockConnected(BlockWith(tx, HEIGHT, 1), HEIGHT);
    int64_t first_position;
    uint32_t first_time;
    {
        LOCK(w.wallet->cs_wallet);
        const CWalletTx* only = w.wallet->FindWalletTx(MwebHashToUint256(output.GetOutputID()));
        ASSERT_TRUE(only);
        first_position = only->m_order_pos;
        first_time = only->m_time_received;
    }
    w.chain.adjusted_time += 5000;
    std::vector<std::pair<uint256, ChangeType>> changes;
    auto connection = w.wallet->NotifyTransactionChanged.connect(
        [&](CWallet*, const uint256& id, ChangeType change) { changes.emplace_back(id, change); });
    ASSERT_TRUE(w.wallet->AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed()));
    connection.disconnect();
    LOCK(w.wallet->cs_wallet);
    ASSERT_EQ(w.wallet->mapWallet.size(), 1u);
    const CWalletTx& record = w.wallet->mapWallet.begin()->second;
    EXPECT_EQ(record.GetHash(), tx->GetHash());
    EXPECT_EQ(record.m_order_pos, first_position);
    EXPECT_EQ(record.m_time_received, first_time);
    EXPECT_TRUE(record.IsConfirmed());
    EXPECT_EQ(record.m_confirm.block_height, HEIGHT);
    ASSERT_EQ(w.wallet->m_ordered_txs.size(), 1u);
    EXPECT_EQ(w.wallet->m_ordered_txs.begin()->second, &record);
    const std::vector<std::pair<uint256, ChangeType>> expected{
        {MwebHashToUint256(output.GetOutputID()), ChangeType::DELETED},
        {tx->GetHash(), ChangeType::NEW}};
    EXPECT_EQ(changes, expected);
}

class CwalletMwebRecordsFile : public testing::TestWithParam<DatabaseFormatKind> {};

// A file holding the record of a transaction and a record of its coin
// alone loads as one record of the coin, and the other leaves the file.
TEST_P(CwalletMwebRecordsFile, BothRecordsOfOneCoinLoadAsOne) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "w";
    const Output output = Pay(mwtest::Wallet::FromSeed(0x62).address, VALUE, 0x56);
    const CTransactionRef tx = MwebOnlyTx({}, {output}, 300);
    mw::Coin coin;
    coin.address_index = 1;
    coin.amount = VALUE;
    coin.output_id = output.GetOutputID();
    const uint256 only_id = MwebHashToUint256(coin.output_id);
    DatabaseOpenStatus status;
    bilingual_str error;
    {
        auto db = wallettest::OpenWalletAt(path, GetParam(), false, false, status, error);
        ASSERT_TRUE(db) << error.m_original;
        CWallet writer(nullptr, "w", std::move(db));
        CWalletTx full(&writer, tx);
        full.m_order_pos = 1;
        CWalletTx only(&writer, MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(coin));
        only.m_order_pos = 0;
        WalletRecordBatch batch(writer.Database());
        ASSERT_TRUE(batch.WriteTxRecord(full));
        ASSERT_TRUE(batch.WriteTxRecord(only));
    }
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        auto db = wallettest::OpenWalletAt(path, GetParam(), false, true, status, error);
        ASSERT_TRUE(db) << error.m_original;
        CWallet wallet(nullptr, "w", std::move(db));
        WalletRecordBatch batch(wallet.Database());
        ASSERT_EQ(batch.LoadAllRecords(wallet), WalletLoadResult::Loaded);
        LOCK(wallet.cs_wallet);
        ASSERT_EQ(wallet.mapWallet.size(), 1u);
        EXPECT_EQ(wallet.mapWallet.begin()->first, tx->GetHash());
        EXPECT_EQ(wallet.mapWallet.begin()->second.m_order_pos, 0);
        EXPECT_EQ(wallet.FindOutputTx(TxOutputRef(coin.output_id)),
                  &wallet.mapWallet.begin()->second);
        std::vector<uint256> ids;
        std::list<CWalletTx> txs;
        ASSERT_EQ(batch.CollectTxRecords(ids, txs), WalletLoadResult::Loaded);
        EXPECT_EQ(ids, std::vector<uint256>{tx->GetHash()});
        EXPECT_EQ(std::count(ids.begin(), ids.end(), only_id), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CwalletMwebRecordsFile, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

}  // namespace
