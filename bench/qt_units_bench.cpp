// The GUI's amount formatter and parser beside Qt's own conversions of the
// same integers, in one run: amountText (unit 0, grouping Always) against
// QString::number, and parseAmountText of those texts against
// QString::toLongLong of the plain decimal texts of the same amounts. Each
// iteration handles the same 1,000,000 amounts, of every magnitude from one
// drimlet to the money limit, a tenth of them negative.
#include <benchmark/benchmark.h>
#include <qt/pelmintunits.h>

#include <QString>
#include <cstdint>
#include <vector>

namespace {

// The four benchmarks share this count, both as the size of the data and as the items per
// iteration, so their per-item rates compare directly.
constexpr int AMOUNT_COUNT = 1000000;

// Built once, on the first call, and then handed out by reference. The fixed seed makes every run
// handle the same amounts in the same order.
const std::vector<CAmount>& Amounts() {
    static const std::vector<CAmount> amounts = [] {
        std::vector<CAmount> all;
        all.reserve(AMOUNT_COUNT);
        uint64_t state = 0x9e3779b97f4a7c15;
        for (int i = 0; i < AMOUNT_COUNT; ++i) {
            // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. Its high bits
            // vary best, so the digit count comes from the top five.
            state = state * 6364136223846793005 + 1442695040888963407;
            // 1 to 16 decimal digits, evenly.
            const int digits = 1 + static_cast<int>((state >> 59) % 16);
            // The digit count sets an exclusive upper bound: 3 digits give a limit of 1000 and an
            // amount from 0 to 999, so shorter numbers and zero can occur too.
            CAmount limit = 1;
            for (int d = 0; d < digits; ++d) limit *= 10;
            CAmount amount = static_cast<CAmount>((state >> 8) % static_cast<uint64_t>(limit));
            // Sixteen digits can exceed the money limit, so larger draws are cut down to it before
            // the sign is chosen.
            if (amount > PelmintUnits::maxAmount()) amount = PelmintUnits::maxAmount();
            all.push_back((state >> 4) % 10 == 0 ? -amount : amount);
        }
        return all;
    }();
    return amounts;
}

// Keeps the order of Amounts(), so equal positions in two text lists stand for the same amount.
template <typename Write>
std::vector<QString> TextsOf(Write write) {
    std::vector<QString> texts;
    texts.reserve(AMOUNT_COUNT);
    for (const CAmount amount : Amounts()) texts.push_back(write(amount));
    return texts;
}

// Made by the formatter with the settings timed below, so the parser reads grouped text.
const std::vector<QString>& AmountTexts() {
    static const std::vector<QString> texts = TextsOf([](CAmount amount) {
        return PelmintUnits::amountText(0, amount, false, DigitGrouping::Always);
    });
    return texts;
}

const std::vector<QString>& NumberTexts() {
    static const std::vector<QString> texts =
        TextsOf([](CAmount amount) { return QString::number(amount); });
    return texts;
}

void BM_AmountTextAlways(benchmark::State& state) {
    // Fetched before the loop so that building the amounts isn't timed.
    const std::vector<CAmount>& amounts = Amounts();
    for (auto _ : state) {
        for (const CAmount amount : amounts) {
            benchmark::DoNotOptimize(
                PelmintUnits::amountText(0, amount, false, DigitGrouping::Always));
        }
    }
    state.SetItemsProcessed(state.iterations() * AMOUNT_COUNT);
}
BENCHMARK(BM_AmountTextAlways)->Unit(benchmark::kMillisecond);

void BM_QStringNumber(benchmark::State& state) {
    const std::vector<CAmount>& amounts = Amounts();
    for (auto _ : state) {
        // Each text is a temporary, so its release is timed as well, as in the formatter's loop.
        for (const CAmount amount : amounts) benchmark::DoNotOptimize(QString::number(amount));
    }
    state.SetItemsProcessed(state.iterations() * AMOUNT_COUNT);
}
BENCHMARK(BM_QStringNumber)->Unit(benchmark::kMillisecond);

void BM_ParseAmountText(benchmark::State& state) {
    // The first call formats every amount, which must stay outside the timed loop.
    const std::vector<QString>& texts = AmountTexts();
    for (auto _ : state) {
        for (const QString& text : texts) {
            CAmount amount = 0;
            benchmark::DoNotOptimize(PelmintUnits::parseAmountText(0, text, &amount));
            // Keeps the parsed value observable as well as the returned result, so the compiler
            // can't drop the work of producing it.
            benchmark::DoNotOptimize(amount);
        }
    }
    state.SetItemsProcessed(state.iterations() * AMOUNT_COUNT);
}
BENCHMARK(BM_ParseAmountText)->Unit(benchmark::kMillisecond);

void BM_QStringToLongLong(benchmark::State& state) {
    const std::vector<QString>& texts = NumberTexts();
    for (auto _ : state) {
        for (const QString& text : texts) {
            bool ok = false;
            benchmark::DoNotOptimize(text.toLongLong(&ok));
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * AMOUNT_COUNT);
}
BENCHMARK(BM_QStringToLongLong)->Unit(benchmark::kMillisecond);

}  // namespace
