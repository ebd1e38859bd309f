/*
 * Copies the tip hash out, or replaces it, under one mutex.
 */
#include <lib/best_block.h>
#include <sync.h>
#include <validation.h>

namespace testlib {

uint256 PublishedBestBlock() REQUIRES(!g_best_block_mutex) {
    LOCK(g_best_block_mutex);
    return g_best_block;
}

void PublishBestBlock(const uint256& hash) REQUIRES(!g_best_block_mutex) {
    {
        LOCK(g_best_block_mutex);
        g_best_block = hash;
    }
    // Runs after the unlock, so woken waiters don't block on this thread.
    g_best_block_cv.notify_all();
}

}  // namespace testlib
