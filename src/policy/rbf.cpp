/*
 * Tells whether a transaction may be replaced, testing its own signal first and then, when a pool
 * is given, the signals of its ancestors there.
 */
#include <policy/rbf.h>
#include <txmempool.h>
#include <util/rbf.h>

RbfState RbfStateWithoutPool(const CTransaction& tx) {
    return SignalsReplacement(tx) ? RbfState::Replaceable : RbfState::Undetermined;
}

RbfState RbfStateInPool(const CTransaction& tx, const CTxMemPool& pool) {
    if (SignalsReplacement(tx)) return RbfState::Replaceable;
    // The double dereference below needs an entry that exists, so absence has to be settled first.
    if (!pool.HasTx(tx.GetHash())) return RbfState::Undetermined;
    const MemPoolEntry entry = **pool.FindEntry(tx.GetHash());
    CTxMemPool::setEntries ancestors;
    std::string ignored;
    pool.CollectAncestors(entry, ancestors, CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT,
                          CTxMemPool::NO_LIMIT, CTxMemPool::NO_LIMIT, ignored, false);
    for (const CTxMemPool::txiter& ancestor : ancestors) {
        if (SignalsReplacement(ancestor->GetTx())) return RbfState::Replaceable;
    }
    return RbfState::Final;
}
