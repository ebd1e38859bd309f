// Signed P2WPKH spends with the coins they spend in an in-memory view, and
// both script caches sized for them, for benchmarks of script checks.
#ifndef TARNVALE_BENCH_SPENT_COINS_H
#define TARNVALE_BENCH_SPENT_COINS_H

#include <coins.h>
#include <lib/p2wpkh_spends.h>
#include <script/sigcache.h>
#include <validation.h>

#include <cstddef>
#include <cstdint>

struct SpendsWithCoins {
    // The signing context must be started first (StartBenchKeyContexts): the
    // transaction is signed as it is built.
    SpendsWithCoins(size_t inputs, unsigned char secret_byte)
        : spends(inputs, secret_byte), view(&base) {
        GetSignatureCache().Resize(1 << 16);
        GetScriptExecutionCache().Resize(1 << 16);
        const CTransaction& tx = spends.Tx();
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            view.PutCoin(tx.vin[i].prevout, Coin(spends.Spent()[i], 1, false, false), false);
        }
    }

    testlib::P2wpkhSpends spends;
    CCoinsView base;
    CCoinsViewCache view;
};

#endif  // TARNVALE_BENCH_SPENT_COINS_H
