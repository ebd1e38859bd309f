// Replaceability (BIP 125): whether a transaction opts into replacement,
// by itself or through an unconfirmed ancestor in the memory pool. The
// wallets ask through the chain interface; the pool's RPC output reports it.
//
// This unit belongs to validation (it reads the pool); the wallets reach it
// only through the chain interface.
//
// Thread safety: RbfStateInPool needs the pool's lock held by the caller: its
// membership test and the entry it then reads must be of one pool state.
#ifndef TARNVALE_POLICY_RBF_H
#define TARNVALE_POLICY_RBF_H

#include <primitives/transaction.h>
#include <txmempool.h>

enum class RbfState {
    Undetermined = 0,
    Replaceable = 1,
    Final = 2,
};

// Replaceable when the transaction signals, else undetermined: without a
// pool its ancestors cannot be seen.
RbfState RbfStateWithoutPool(const CTransaction& tx);

// Replaceable when the transaction or one of its in-pool ancestors signals;
// undetermined when the transaction is not in the pool; otherwise final.
RbfState RbfStateInPool(const CTransaction& tx, const CTxMemPool& pool) REQUIRES(pool.m_pool_lock);

#endif  // TARNVALE_POLICY_RBF_H
