// The transaction table over a wallet interface that hands out 10,000
// prepared records, in one run:
// - BM_HistoryAllWalletTxRecords10000: the interface's allWalletTxRecords
//   alone; BM_HistoryTableLoad10000: the table model's construction over
//   it (the records, their keys, the sort check);
// - BM_HistoryNotification10000: one new transaction's notification applied
//   to the loaded table and taken out again (two binary searches and the
//   wallet's record call each way);
// - BM_HistoryReadSearchRoles10000: reading address, label and id of every
//   row in a plain loop; BM_HistorySearch10000: the filter proxy's pass for
//   a search text over the same rows;
// - BM_HistoryDescription500Inputs: the details document of a transaction
//   with 500 inputs.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <qt/clientmodel.h>
#include <qt/history_fake_wallet.h>
#include <qt/stub_node.h>
#include <qt/transactiondesc.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QCoreApplication>
#include <QtGlobal>
#include <cstdlib>
#include <memory>

namespace {

constexpr int RECORDS = 10000;

void QuietQt(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Fixture {
    StubNode node;
    std::unique_ptr<ClientModel> client;
    qttest::HistoryWallet* wallet{nullptr};
    std::unique_ptr<WalletModel> model;

    Fixture() {
        SelectNetwork("regtest");
        // The table's trace lines would be most of the time measured.
        qInstallMessageHandler(QuietQt);
        client = std::make_unique<ClientModel>(node, nullptr);
        auto owned = std::make_unique<qttest::HistoryWallet>();
        wallet = owned.get();
        for (int i = 0; i < RECORDS; ++i) {
            uint256 id;
            for (int b = 0; b < 4; ++b)
                id.begin()[b] = static_cast<unsigned char>(i >> (8 * (3 - b)));
            wallet->Add(id, 1600000000 + i, TxRecordType::RecvWithAddress, 1000 + i, 0,
                        qttest::AddressFor(i % 200));
        }
        wallet->labels[qttest::AddressFor(7)] = "rent";
        model = std::make_unique<WalletModel>(std::move(owned), client.get(), nullptr);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_HistoryAllWalletTxRecords10000(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        std::vector<TxRecord> records = f.wallet->allWalletTxRecords();
        if (records.size() != RECORDS) std::abort();
        benchmark::DoNotOptimize(records);
    }
}

void BM_HistoryTableLoad10000(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        TransactionTableModel table(nullptr, f.model.get());
        if (table.rowCount() != RECORDS) std::abort();
        benchmark::DoNotOptimize(table);
    }
}

void BM_HistoryNotification10000(benchmark::State& state) {
    Fixture& f = Shared();
    TransactionTableModel& table = *f.model->transactionTableHandle();
    uint256 id;
    id.begin()[0] = 0x00;
    id.begin()[1] = 0x00;
    id.begin()[2] = 0x13;
    id.begin()[3] = 0x88;
    id.begin()[4] = 0x01;  // between two loaded ids
    f.wallet->Add(id, 1700000000, TxRecordType::RecvWithAddress, 5);
    const QString hex = QString::fromStdString(id.ToHex());
    for (auto _ : state) {
        table.updateTransaction(hex, static_cast<int>(ChangeType::NEW), true);
        table.updateTransaction(hex, static_cast<int>(ChangeType::DELETED), true);
    }
    f.wallet->entries.pop_back();
    if (table.rowCount() != RECORDS) std::abort();
}

void BM_HistoryReadSearchRoles10000(benchmark::State& state) {
    Fixture& f = Shared();
    TransactionTableModel& table = *f.model->transactionTableHandle();
    for (auto _ : state) {
        int hits = 0;
        for (int row = 0; row < table.rowCount(); ++row) {
            const QModelIndex index = table.index(row, 0);
            const QString address = index.data(TransactionTableModel::AddressRole).toString();
            const QString label = index.data(TransactionTableModel::LabelRole).toString();
            const QString txid = index.data(TransactionTableModel::TxIdRole).toString();
            hits += address.size() + label.size() + txid.size() > 0;
        }
        benchmark::DoNotOptimize(hits);
    }
}

void BM_HistorySearch10000(benchmark::State& state) {
    Fixture& f = Shared();
    TransactionFilterProxy proxy;
    proxy.setSourceModel(f.model->transactionTableHandle());
    bool flip = false;
    for (auto _ : state) {
        // Alternating texts, so that each pass filters anew; neither matches
        // an id, so every row reads all three roles.
        proxy.setSearchString(flip ? "RENT" : "rent");
        flip = !flip;
        if (proxy.rowCount() != RECORDS / 200) std::abort();
    }
}

void BM_HistoryDescription500Inputs(benchmark::State& state) {
    Fixture& f = Shared();
    CMutableTransaction mtx;
    for (int i = 0; i < 500; ++i) {
        uint256 prev;
        prev.begin()[0] = static_cast<unsigned char>(i);
        prev.begin()[1] = static_cast<unsigned char>(i >> 8);
        mtx.vin.emplace_back(COutPoint(prev, 0));
    }
    mtx.vout.emplace_back(100000, CScript() << OP_TRUE);
    interfaces::WalletTxSummary details;
    details.tx = MakeTransactionRef(std::move(mtx));
    for (const CTxIn& in : details.tx->vin) {
        details.inputs.emplace_back(in);
        details.input_ownership.push_back(Ownership::SPENDABLE);
    }
    details.debit = 500 * 1000;
    details.time = 1600000000;
    const TableTxRecord rec{f.wallet->entries[0].record, f.wallet->entries[0].id, 1600000000};
    f.wallet->details[rec.id] = details;
    f.wallet->states[rec.id].is_final = true;
    f.wallet->states[rec.id].depth = 3;
    for (auto _ : state) {
        const QString html = TransactionDesc::toHtml(f.node, *f.wallet, rec, 0);
        if (html.size() < 100) std::abort();
        benchmark::DoNotOptimize(html);
    }
    f.wallet->details.erase(rec.id);
}

}  // namespace

BENCHMARK(BM_HistoryAllWalletTxRecords10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryTableLoad10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryNotification10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryReadSearchRoles10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistorySearch10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDescription500Inputs)->Unit(benchmark::kMillisecond);
