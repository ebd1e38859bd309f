// Random operations on the memory pool over a real coins stack, chosen by
// the input's bytes: additions over both layers, removals, prioritisation,
// connected blocks with conflicts and extension-block kernels, disconnected
// blocks whose transactions come back, expiry and trimming. The
// consistency check runs after every operation at threshold 1, and the
// ordered indexes are checked to be sorted, so any bookkeeping the
// operations leave wrong stops the target.
#include <lib/fuzz_bytes.h>
#include <lib/pool_driver.h>
#include <scheduler.h>
#include <util/scratch_dir.h>
#include <validationinterface.h>

#include <cassert>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir* dir = new ScratchDir();
    static CScheduler* scheduler = [] {
        auto* s = new CScheduler();
        GlobalMainSignals().AttachScheduler(*s);
        return s;
    }();
    (void)scheduler;

    // Two bytes a choice.
    testlib::FuzzBytes bytes(data, size);
    {
        pooldriver::PoolDriver driver(dir->Path(),
                                      [&](uint64_t range) { return bytes.Take(2) % range; });
        for (int steps = 0; steps < 2000 && !bytes.Exhausted(); ++steps) {
            driver.Step();
            assert(driver.OrdersHold());
        }
    }
    // Removal signals queue without a scheduler thread; drop them.
    GlobalMainSignals().DrainCallbackQueue();
    return 0;
}
