// The network time offset: how far our clock seems to be from our peers'.
//
// Every peer reports its clock in its version message; the peer manager
// hands the difference (peer's time minus ours, seconds) to
// AddPeerTimeSample. One sample is taken per distinct network address (the
// port does not count) for the life of the process, and at most 200
// addresses are ever sampled. The samples sit in a median filter of 200
// values that starts out holding one 0. Whenever it holds an odd number of
// at least 5 values, the median becomes the offset if it lies within
// "-maxtimeadjustment" seconds (default 2100; a negative value counts as 0),
// and the offset is 0 otherwise. In that second case, when no sample is a
// non-zero value within five minutes of ours, the clock warning is given:
// once per process, as the general warning and as a modal message box.
//
// AdjustedNetworkTime is the mockable clock (seconds) plus the offset; the
// block-time checks, address times and the wallet's chain view read it.
//
// Thread safety: every function may be called from any thread. The state
// has one mutex, a leaf: the warning and the message box are raised after it
// is released, so a listener of the message box (a modal dialog that waits
// for the user) may read the adjusted time, and no reader waits for it.
#ifndef TARNVALE_TIMEDATA_H
#define TARNVALE_TIMEDATA_H

#include <netaddress.h>
#include <sync.h>
#include <util/system.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

// Default of "-maxtimeadjustment", seconds.
static constexpr int64_t DEFAULT_MAX_TIME_ADJUSTMENT = 2100;

// The last `capacity` values in arrival order, and the same values sorted.
template <typename T>
class MedianFilter {
public:
    // Starts with one value.
    MedianFilter(size_t capacity, T initial) : m_capacity(capacity) {
        assert(capacity > 0);
        m_values.push_back(initial);
        m_sorted.push_back(initial);
    }

    // Adds a value; a full filter first drops its oldest one.
    void Input(T value) {
        if (m_values.size() == m_capacity) {
            const auto it = std::lower_bound(m_sorted.begin(), m_sorted.end(), m_values.front());
            m_sorted.erase(it);
            m_values.pop_front();
        }
        m_values.push_back(value);
        m_sorted.insert(std::upper_bound(m_sorted.begin(), m_sorted.end(), value), value);
    }

    // The middle value; with an even count the mean of the two middle ones.
    // An empty filter is a programming error.
    T Median() const {
        const size_t n = m_sorted.size();
        assert(n > 0);
        if (n % 2 == 1) return m_sorted[n / 2];
        return (m_sorted[n / 2 - 1] + m_sorted[n / 2]) / 2;
    }

    size_t Size() const { return m_values.size(); }
    const std::vector<T>& Sorted() const { return m_sorted; }

private:
    size_t m_capacity;
    std::deque<T> m_values;
    std::vector<T> m_sorted;
};

// The offset state with its rules. The node uses one process-wide instance
// through the free functions below; tests make their own.
class TimeOffsets {
public:
    static constexpr size_t MAX_SAMPLES = 200;
    // Samples this close to ours (and non-zero) show our clock is not off.
    static constexpr int64_t CLOSE_ENOUGH_SECONDS = 300;

    TimeOffsets() = default;
    TimeOffsets(const TimeOffsets&) = delete;
    TimeOffsets& operator=(const TimeOffsets&) = delete;

    // Takes one sample of addr (see the top of this file). May raise the
    // clock warning, after the lock is released.
    void AddSample(const CNetAddress& addr, int64_t offset_seconds) REQUIRES(!m_mutex);

    int64_t Offset() const REQUIRES(!m_mutex);
    // Samples held, the initial 0 included.
    size_t SampleCount() const REQUIRES(!m_mutex);
    std::vector<int64_t> SortedSamples() const REQUIRES(!m_mutex);
    bool WarningShown() const REQUIRES(!m_mutex);
    // Back to the state of a new object: no sources, the filter's one 0,
    // no offset and no warning shown.
    void Reset() REQUIRES(!m_mutex);

private:
    // Held while a sample is logged and the adjustment bound read.
    mutable Mutex m_mutex ACQUIRED_BEFORE(gArgs.RegistryLock(), GetDebugLogger().LogLock());
    int64_t m_offset GUARDED_BY(m_mutex){0};
    std::set<CNetAddress> m_sources GUARDED_BY(m_mutex);
    MedianFilter<int64_t> m_samples GUARDED_BY(m_mutex){MAX_SAMPLES, 0};
    bool m_warning_shown GUARDED_BY(m_mutex){false};
};

// The node's offset, in seconds.
int64_t NetworkTimeOffset();
// The mockable time in seconds plus the offset.
int64_t AdjustedNetworkTime();
// One peer's clock sample for the node's offset.
void AddPeerTimeSample(const CNetAddress& addr, int64_t offset_seconds);
// Forgets the node's samples, offset and warning, as at start; for tests,
// which share one process.
void ResetNodeTimeOffsets();

#endif  // TARNVALE_TIMEDATA_H
