// The lock statements on an uncontended mutex (one thread): LOCK of a Mutex
// and of a RecursiveMutex, TRY_LOCK, and WAIT_LOCK with a REVERSE_LOCK
// inside, each beside the same done with the standard types directly
// (std::lock_guard, std::unique_lock), their reference. The annotations
// compile to nothing; with TARNVALE_CHECK_LOCKS each take and release also
// updates the thread's list of held mutexes, which is the gap of a pair.
// AssertLockHeld under a few locks measures the look-up it adds there.

#include <benchmark/benchmark.h>
#include <sync.h>

#include <mutex>

namespace {

// Guarded work small enough that the lock dominates.
struct Counter {
    Mutex mutex;
    RecursiveMutex recursive;
    std::mutex std_mutex;
    std::recursive_mutex std_recursive;
    uint64_t value GUARDED_BY(mutex){0};
    uint64_t recursive_value GUARDED_BY(recursive){0};
    uint64_t std_value{0};
};

void LockMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        LOCK(c.mutex);
        benchmark::DoNotOptimize(++c.value);
    }
}
BENCHMARK(LockMutex);

void LockStdMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(c.std_mutex);
        benchmark::DoNotOptimize(++c.std_value);
    }
}
BENCHMARK(LockStdMutex);

void LockRecursiveMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        LOCK(c.recursive);
        benchmark::DoNotOptimize(++c.recursive_value);
    }
}
BENCHMARK(LockRecursiveMutex);

void LockStdRecursiveMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> lock(c.std_recursive);
        benchmark::DoNotOptimize(++c.std_value);
    }
}
BENCHMARK(LockStdRecursiveMutex);

void TryLockMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        TRY_LOCK(c.mutex, locked);
        if (locked) benchmark::DoNotOptimize(++c.value);
    }
}
BENCHMARK(TryLockMutex);

void TryLockStdMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(c.std_mutex, std::try_to_lock);
        if (lock.owns_lock()) benchmark::DoNotOptimize(++c.std_value);
    }
}
BENCHMARK(TryLockStdMutex);

// A lock given up and taken back inside its scope, as the scheduler does
// around each task.
void WaitLockReverseMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        WAIT_LOCK(c.mutex, lock);
        ++c.value;
        {
            REVERSE_LOCK(lock, c.mutex);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(++c.value);
    }
}
BENCHMARK(WaitLockReverseMutex);

void UniqueLockUnlockStdMutex(benchmark::State& state) {
    Counter c;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(c.std_mutex);
        ++c.std_value;
        lock.unlock();
        benchmark::ClobberMemory();
        lock.lock();
        benchmark::DoNotOptimize(++c.std_value);
    }
}
BENCHMARK(UniqueLockUnlockStdMutex);

// The assertion under four locks, on the outermost (the farthest look-up
// a typical nesting asks for).
void AssertLockHeldUnderFour(benchmark::State& state) {
    Counter c;
    Mutex b;
    Mutex d;
    RecursiveMutex e;
    for (auto _ : state) {
        LOCK(c.mutex);
        LOCK(b);
        LOCK(d);
        LOCK(e);
        AssertLockHeld(c.mutex);
        benchmark::DoNotOptimize(++c.value);
    }
}
BENCHMARK(AssertLockHeldUnderFour);

}  // namespace
