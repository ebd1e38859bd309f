// Validation's option defaults and the node-wide settings that start-up
// assigns from the options before any block or transaction is looked at.
//
// Thread safety: start-up writes the settings once, on its own thread,
// before any thread that reads them exists; afterwards they are only read,
// without a lock.

#ifndef TARNVALE_VALIDATION_H
#define TARNVALE_VALIDATION_H

#include <arith_uint256.h>
#include <policy/feerate.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

// "-maxtipage": a tip older than this many seconds keeps the node in the
// initial block download.
static constexpr int64_t DEFAULT_MAX_TIP_AGE = 24 * 60 * 60;
static constexpr bool DEFAULT_CHECKPOINTS_ENABLED = true;
static constexpr bool DEFAULT_TXINDEX = false;
// "-checkblocks" and "-checklevel" of the start-up block verification.
static constexpr int DEFAULT_CHECKBLOCKS = 24;
static constexpr int DEFAULT_CHECKLEVEL = 3;
static constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT = false;
static constexpr int DEFAULT_STOPATHEIGHT = 0;
// "-par": 0 means one script-check thread per core but one.
static constexpr int DEFAULT_SCRIPTCHECK_THREADS = 0;
static constexpr int MAX_SCRIPTCHECK_THREADS = 15;
// "-dbcache" in MiB, and the range start-up clamps it to.
static constexpr int64_t DEFAULT_DB_CACHE_MIB = 450;
static constexpr int64_t MIN_DB_CACHE_MIB = 4;
static constexpr int64_t MAX_DB_CACHE_MIB = 16384;
// The smallest automatic prune target: block and undo files of at least
// this many bytes are kept.
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES = 550 * 1024 * 1024;

// Memory pool options read by transaction acceptance.
static constexpr unsigned int DEFAULT_MAX_MEMPOOL_SIZE = 300;  // MB
static constexpr unsigned int DEFAULT_MEMPOOL_EXPIRY = 336;    // hours
static constexpr bool DEFAULT_PERSIST_MEMPOOL = true;
static constexpr bool DEFAULT_ENABLE_REPLACEMENT = false;
static constexpr unsigned int DEFAULT_ANCESTOR_LIMIT = 25;
static constexpr unsigned int DEFAULT_ANCESTOR_SIZE_LIMIT = 101;  // kvB
static constexpr unsigned int DEFAULT_DESCENDANT_LIMIT = 25;
static constexpr unsigned int DEFAULT_DESCENDANT_SIZE_LIMIT = 101;  // kvB
// "-minrelaytxfee" in drimlets per 1000 virtual bytes.
static constexpr int64_t DEFAULT_MIN_RELAY_TX_FEE = 1000;

// What each level of "-checklevel" checks, level 0 first, then a line that
// the levels build on each other.
extern const std::vector<std::string> CheckLevelDescriptions;

// "-checkblockindex": occasional consistency checks of the block tree.
extern bool g_check_block_index;
// "-checkpoints".
extern bool g_checkpoints_enabled;
// "-assumevalid": ancestors of this block skip their script checks; zero
// checks every script.
extern uint256 g_assumed_valid_block;
// "-minimumchainwork": a chain with less work keeps the node in the
// initial block download.
extern arith_uint256 nMinimumChainWork;
// "-prune": pruning is on; the automatic target in bytes (0 without
// pruning, the largest value for pruning only on request).
extern bool fPruneMode;
extern uint64_t g_prune_target_bytes;
// "-maxtipage" in seconds.
extern int64_t g_max_tip_age;
// Whether the memory pool accepts only standard transactions.
extern bool g_require_standard;
// "-minrelaytxfee": fees below this rate count as zero for relay, mining
// and transaction creation.
extern FeeRate g_min_relay_fee_rate;

#endif  // TARNVALE_VALIDATION_H
