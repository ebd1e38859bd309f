// The network time offset's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_TIMEDATA_H
#define TARNVALE_TIMEDATA_H

#include <cstdint>

// "-maxtimeadjustment": the largest offset in seconds that peers' clocks may
// move the node's idea of the time.
static constexpr int64_t DEFAULT_MAX_TIME_ADJUSTMENT = 2100;

#endif  // TARNVALE_TIMEDATA_H
