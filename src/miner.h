// Block assembly's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_MINER_H
#define TARNVALE_MINER_H

#include <cstdint>

// "-blockmaxweight": the weight a new block may reach.
static constexpr unsigned int DEFAULT_BLOCK_MAX_WEIGHT = 4000000 - 4000;
// "-blockmintxfee" in drimlets per 1000 virtual bytes.
static constexpr int64_t DEFAULT_BLOCK_MIN_TX_FEE = 1000;
// "-printpriority": log each transaction's fee rate while assembling.
static constexpr bool DEFAULT_PRINTPRIORITY = false;

#endif  // TARNVALE_MINER_H
