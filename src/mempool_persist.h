// "mempool.dat": the memory pool kept across restarts.
//
// Layout (little-endian, disk stream of version 210300, so transactions
// keep their witness and extension parts):
//   u64 version (MEMPOOL_FILE_VERSION), u64 N,
//   N x (transaction, i64 entry time in seconds, i64 fee delta),
//   compact size M, M x (32-byte txid, i64 delta)   deltas of absent txids,
//   compact size K, K x 32-byte txid                 the unbroadcast set.
// Records follow the pool's listing order (fewer ancestors first), so a
// parent is read before its children; the two sets are in ascending order.
// The writer writes "mempool.dat.new" and moves it over "mempool.dat", so
// an interrupted write leaves the previous file whole.
//
// Errors: neither function throws. SaveMempoolToFile reports a failed open
// (silently), a failed write, commit or rename (logged) by false;
// LoadMempoolFromFile reports a missing file, another version, bytes that
// do not decode and a shutdown request by false, keeping what it accepted
// so far in the pool.
//
// Thread safety: writers are serialised by a process-wide mutex and hold
// the pool's lock only while copying it. The reader takes the main lock
// for each acceptance on its own; it runs on the import thread.
#ifndef TARNVALE_MEMPOOL_PERSIST_H
#define TARNVALE_MEMPOOL_PERSIST_H

#include <fs.h>

#include <cstdint>

class CTxMemPool;

static constexpr uint64_t MEMPOOL_FILE_VERSION = 1;
// The stream version of the file: transactions with every part.
static constexpr int MEMPOOL_FILE_STREAM_VERSION = 210300;

// The file in the network's data directory.
fs::path MempoolFilePath();

// Returns: true once the file was written, committed and moved into place.
[[nodiscard]] bool SaveMempoolToFile(CTxMemPool& pool);

// Submits every record that has not expired ("-mempoolexpiry" hours before
// now) to pool acceptance with its recorded entry time, applies the fee
// deltas first and marks the unbroadcast ids the pool then holds.
// Returns: true when the whole file was read, whatever became of the
// transactions.
bool LoadMempoolFromFile(CTxMemPool& pool);

#endif  // TARNVALE_MEMPOOL_PERSIST_H
