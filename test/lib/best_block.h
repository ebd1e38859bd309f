// The tip hash every tip update publishes (g_best_block), for tests: read,
// or set as a tip update would, waking the long polls that wait on it.
// Defined apart, so that the lock's contract stays with the two functions
// that take it.
#ifndef TARNVALE_TEST_LIB_BEST_BLOCK_H
#define TARNVALE_TEST_LIB_BEST_BLOCK_H

#include <uint256.h>

namespace testlib {

uint256 PublishedBestBlock();
void PublishBestBlock(const uint256& hash);

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_BEST_BLOCK_H
