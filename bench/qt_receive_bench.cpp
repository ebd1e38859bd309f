// The address book and the request history, each beside the wallet call it
// is built from, and the QR code beside the encoder alone:
// - AddressTableModel over 100,000 address-book entries of a wallet, beside
//   its listAddressBook, each alone and both timed in turn in one run (the
//   figure to read: its median ratio), and the first read of every row,
//   which makes the rows' QStrings; one notification (a label update, and
//   an insert with its delete) beside a binary search of the same sorted
//   list;
// - RecentRequestsTableModel over 10,000 stored requests, beside the
//   wallet's destDataWithPrefix("rr"), each alone and both timed in turn in
//   one run (the figure to read: its median ratio);
// - showQrForUri of a 255-character URI, beside QRcode_encodeString of it.
// The wallet is a real CWallet on an in-memory database behind the wallet
// interface; the GUI runs on the offscreen platform.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <qrencode.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/stub_node.h>
#include <qt/walletmodel.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "brief_counts.h"
#include "qt_app.h"

namespace {

constexpr int BOOK_ENTRIES = 100000;
constexpr int REQUESTS = 10000;

CTxDestination NthDestination(int n) {
    uint160 hash;
    for (int i = 0; i < 4; ++i) hash.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    hash.begin()[19] = 0x5a;
    return WitnessV0KeyHash(hash);
}

// The process's application, for the benchmarks that make widgets or
// models.
class Gui {
public:
    Gui() { EnsureBenchApplication(); }
};

// A wallet with `entries` address-book entries, `requests` of which carry a
// stored request, behind the wallet interface and a wallet model.
struct BookWallet {
    testlib::StubChain chain;
    std::shared_ptr<CWallet> wallet;
    StubNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;
    std::vector<QString> sorted_addresses;

    BookWallet(int entries, int requests) {
        SelectNetwork("regtest");
        wallet = std::make_shared<CWallet>(&chain, "bench", CreateDummyDatabase());
        WalletRecordBatch batch(wallet->Database(), true);
        LOCK(wallet->cs_wallet);
        for (int i = 0; i < entries; ++i) {
            const CTxDestination dest = NthDestination(i);
            if (!wallet->SetAddressBookEntryWithBatch(batch, dest, "label " + std::to_string(i),
                                                      i % 2 ? "send" : "receive"))
                std::abort();
            sorted_addresses.push_back(QString::fromStdString(DestinationToAddressText(dest)));
            if (i < requests) {
                RecentRequestRecord record;
                record.id = i + 1;
                record.date = QDateTime::fromSecsSinceEpoch(1700000000 + i, Qt::UTC);
                record.recipient = SendCoinsRecipient(sorted_addresses.back(), "shop", 150000000,
                                                      "invoice " + QString::number(i));
                if (!wallet->StoreDestData(batch, dest, "rr" + std::to_string(i + 1),
                                           SerializeRequestRecord(record)))
                    std::abort();
            }
        }
        std::sort(sorted_addresses.begin(), sorted_addresses.end());
    }
    WalletModel& Model() {
        if (!model) {
            client = std::make_unique<ClientModel>(node, nullptr);
            model =
                std::make_unique<WalletModel>(MakeWalletInterface(wallet), client.get(), nullptr);
        }
        return *model;
    }
};

// Made again for each benchmark that uses it and held until that
// benchmark has run: its models live in the benchmark's application.
BookWallet& HeldBook(std::weak_ptr<BookWallet>& held, int entries, int requests) {
    if (std::shared_ptr<BookWallet> book = held.lock()) return *book;
    EnsureBenchApplication();
    held = benchutil::HoldWhileBenchmarkRuns(std::make_shared<BookWallet>(entries, requests));
    return *held.lock();
}

BookWallet& Book() {
    static std::weak_ptr<BookWallet> held;
    return HeldBook(held, BOOK_ENTRIES, 0);
}

BookWallet& Requests() {
    static std::weak_ptr<BookWallet> held;
    return HeldBook(held, REQUESTS, REQUESTS);
}

void BM_AddressBookListAlone(benchmark::State& state) {
    const Gui gui;
    interfaces::Wallet& wallet = Book().Model().walletInterface();
    for (auto _ : state) {
        std::vector<interfaces::AddressBookRow> rows = wallet.listAddressBook();
        if (rows.size() != BOOK_ENTRIES) std::abort();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_AddressBookListAlone)->Unit(benchmark::kMillisecond);

void BM_AddressTableModelBuild(benchmark::State& state) {
    const Gui gui;
    WalletModel& model = Book().Model();
    for (auto _ : state) {
        AddressTableModel table(&model);
        if (table.rowCount() != BOOK_ENTRIES) std::abort();
    }
}
BENCHMARK(BM_AddressTableModelBuild)->Unit(benchmark::kMillisecond);

// The model (its load and its destruction) and listAddressBook in turn.
void BM_AddressTableModelOverListAddressBook(benchmark::State& state) {
    const Gui gui;
    WalletModel& model = Book().Model();
    interfaces::Wallet& wallet = model.walletInterface();
    TimeInTurn(
        state,
        [&] {
            std::vector<interfaces::AddressBookRow> rows = wallet.listAddressBook();
            if (rows.size() != BOOK_ENTRIES) std::abort();
            benchmark::DoNotOptimize(rows);
        },
        [&] {
            AddressTableModel table(&model);
            if (table.rowCount() != BOOK_ENTRIES) std::abort();
        });
}
BENCHMARK(BM_AddressTableModelOverListAddressBook)
    ->UseManualTime()
    ->Iterations(benchutil::Count(30))
    ->Repetitions(benchutil::Count(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The first read of every row's label and address after a load (a filter
// proxy's first pass): the load leaves making their QStrings to it.
void BM_AddressTableFirstReadOfEveryRow(benchmark::State& state) {
    const Gui gui;
    WalletModel& model = Book().Model();
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<AddressTableModel>(&model);
        state.ResumeTiming();
        for (int row = 0; row < table->rowCount(); ++row) {
            benchmark::DoNotOptimize(table->index(row, AddressTableModel::Label).data());
            benchmark::DoNotOptimize(table->index(row, AddressTableModel::Address).data());
        }
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddressTableFirstReadOfEveryRow)->Unit(benchmark::kMillisecond);

void BM_AddressBookBinarySearch(benchmark::State& state) {
    const std::vector<QString>& sorted = Book().sorted_addresses;
    const QString middle = sorted[sorted.size() / 2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::lower_bound(sorted.begin(), sorted.end(), middle));
    }
}
BENCHMARK(BM_AddressBookBinarySearch);

void BM_AddressTableUpdateOne(benchmark::State& state) {
    const Gui gui;
    AddressTableModel& table = *Book().Model().addressTableHandle();
    const QString middle = Book().sorted_addresses[BOOK_ENTRIES / 2];
    const QString labels[2] = {"one", "two"};
    const QString purpose = "send";
    int i = 0;
    for (auto _ : state) {
        table.updateEntry(middle, labels[++i & 1], false, purpose, 1);
    }
}
BENCHMARK(BM_AddressTableUpdateOne);

// One insert and one delete per iteration, in the middle of the list.
void BM_AddressTableInsertAndDeleteOne(benchmark::State& state) {
    const Gui gui;
    AddressTableModel& table = *Book().Model().addressTableHandle();
    const QString middle = Book().sorted_addresses[BOOK_ENTRIES / 2] + "0";
    const QString label = "new";
    const QString purpose = "send";
    for (auto _ : state) {
        table.updateEntry(middle, label, false, purpose, 0);
        table.updateEntry(middle, label, false, purpose, 2);
    }
}
BENCHMARK(BM_AddressTableInsertAndDeleteOne);

void BM_RequestsDestDataAlone(benchmark::State& state) {
    const Gui gui;
    interfaces::Wallet& wallet = Requests().Model().walletInterface();
    for (auto _ : state) {
        std::vector<std::string> values = wallet.destDataWithPrefix("rr");
        if (values.size() != REQUESTS) std::abort();
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_RequestsDestDataAlone)->Unit(benchmark::kMillisecond);

void BM_RequestsTableModelBuild(benchmark::State& state) {
    const Gui gui;
    WalletModel& model = Requests().Model();
    for (auto _ : state) {
        RecentRequestsTableModel table(&model);
        if (table.rowCount() != REQUESTS) std::abort();
    }
}
BENCHMARK(BM_RequestsTableModelBuild)->Unit(benchmark::kMillisecond);

// The model and the wallet call it reads in turn (see TimeInTurn).
void BM_RequestsTableModelOverDestData(benchmark::State& state) {
    const Gui gui;
    WalletModel& model = Requests().Model();
    interfaces::Wallet& wallet = model.walletInterface();
    TimeInTurn(
        state,
        [&] {
            std::vector<std::string> values = wallet.destDataWithPrefix("rr");
            if (values.size() != REQUESTS) std::abort();
            benchmark::DoNotOptimize(values);
        },
        [&] {
            RecentRequestsTableModel table(&model);
            if (table.rowCount() != REQUESTS) std::abort();
        });
}
BENCHMARK(BM_RequestsTableModelOverDestData)
    ->UseManualTime()
    ->Iterations(benchutil::Count(200))
    ->Repetitions(benchutil::Count(9))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// 255 characters, as long as a code may get: an address, an amount, a label
// and a message.
const QString& LongestUri() {
    static const QString uri = [] {
        QString text =
            "tarnvale:RTARNV1QQYPQXPQ9QCRSSZG2PVXQ6RS0ZQG3YYC5MP70RW?amount=1.50000000"
            "&label=shop&message=";
        while (text.size() < QRImageWidget::MAX_URI_LENGTH) text += 'm';
        return text;
    }();
    return uri;
}

void BM_QrEncodeStringAlone(benchmark::State& state) {
    const QByteArray bytes = LongestUri().toUtf8();
    for (auto _ : state) {
        QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
        if (!code) std::abort();
        QRcode_free(code);
    }
}
BENCHMARK(BM_QrEncodeStringAlone)->Unit(benchmark::kMicrosecond);

void BM_ShowQrForUri(benchmark::State& state) {
    const Gui gui;
    QRImageWidget widget;
    const QString caption = "rtarnv1qqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5mp70rw";
    for (auto _ : state) {
        if (!widget.showQrForUri(LongestUri(), caption)) std::abort();
    }
}
BENCHMARK(BM_ShowQrForUri)->Unit(benchmark::kMicrosecond);

}  // namespace
