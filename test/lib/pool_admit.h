// Admits a transaction to a memory pool as a relayed one would be (no fee
// ceiling, not a trial), under the main lock, for tests that fill a pool
// before calling commands over it.
#ifndef TARNVALE_TEST_LIB_POOL_ADMIT_H
#define TARNVALE_TEST_LIB_POOL_ADMIT_H

#include <consensus/validation.h>
#include <gtest/gtest.h>
#include <sync.h>
#include <txmempool.h>
#include <validation.h>

namespace testlib {

// Success, or a failure carrying the pool's refusal.
inline ::testing::AssertionResult AdmitToPool(CTxMemPool& pool, const CTransactionRef& tx) {
    TxCheckState state;
    LOCK(cs_main);
    if (AcceptToMemoryPool(pool, state, tx, nullptr, false, false)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << state.ToString();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_POOL_ADMIT_H
