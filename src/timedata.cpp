/*
 * Turns the clock offsets reported by peers into one correction, which AdjustedNetworkTime adds to
 * the local clock. The free functions share a single TimeOffsets object; its AddSample takes one
 * sample per address and, at certain counts, sets the correction to the median or to zero. The
 * state is read and changed under m_mutex, so readers get the last computed offset.
 */
#include <logging.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <timedata.h>
#include <tinyformat.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <string>

namespace {

TimeOffsets& NodeTimeOffsets() {
    static TimeOffsets offsets;
    return offsets;
}

}  // namespace

void TimeOffsets::AddSample(const CNetAddress& addr, int64_t offset_seconds) {
    bool warn = false;
    {
        LOCK(m_mutex);
        // Once MAX_SAMPLES addresses have contributed, the offset stays as it is until Reset.
        if (m_sources.size() >= MAX_SAMPLES) return;
        // The insert fails for a known address, so a reconnecting peer cannot weigh twice in the
        // median.
        if (!m_sources.insert(addr).second) return;
        m_samples.Input(offset_seconds);
        LogPrint(LogCategory::NET, "added time data, samples %d, offset %+d (%+d minutes)\n",
                 m_samples.Size(), offset_seconds, offset_seconds / 60);

        // Count 5 computes the offset, 6 leaves it alone, 7 computes it again.
        if (m_samples.Size() < 5 || m_samples.Size() % 2 != 1) return;
        const int64_t median = m_samples.Median();
        int64_t bound = gArgs.GetIntegerArg("-maxtimeadjustment", DEFAULT_MAX_TIME_ADJUSTMENT);
        if (bound < 0) bound = 0;
        // With a bound of 600, a median of 540 becomes the offset; 601 sets it to 0, dropping any
        // earlier correction.
        if (median >= -bound && median <= bound) {
            m_offset = median;
        } else {
            m_offset = 0;
            if (!m_warning_shown) {
                bool close_peer = false;
                for (const int64_t sample : m_samples.Sorted()) {
                    // One nonzero sample strictly inside the limit suppresses the warning; a
                    // sample of exactly zero does not count.
                    if (sample != 0 && sample > -CLOSE_ENOUGH_SECONDS &&
                        sample < CLOSE_ENOUGH_SECONDS) {
                        close_peer = true;
                    }
                }
                if (!close_peer) {
                    // Set under the lock, so just one of several concurrent callers warns.
                    m_warning_shown = true;
                    warn = true;
                }
            }
        }
        if (GetDebugLogger().IsCategoryEnabled(LogCategory::NET)) {
            std::string line;
            for (const int64_t sample : m_samples.Sorted()) line += StringFormat("%+d  ", sample);
            line += "|  ";
            LogPrintf("%snTimeOffset = %+d  (%+d minutes)\n", line, m_offset, m_offset / 60);
        }
    }
    // Outside the lock: the message box may wait for the user, and its
    // listeners may read the adjusted time.
    if (warn) {
        const bilingual_str message = TranslateAndFormat(
            "Please check that your computer's date and time are correct! If your clock is "
            "wrong, %s will not work properly.",
            "Tarnvale Core");
        SetGeneralWarning(message);
        g_node_ui_signals.EmitMessageBox(message, "", MessageStyle::StyleWarning);
    }
}

int64_t TimeOffsets::Offset() const {
    LOCK(m_mutex);
    return m_offset;
}

size_t TimeOffsets::SampleCount() const {
    LOCK(m_mutex);
    return m_samples.Size();
}

std::vector<int64_t> TimeOffsets::SortedSamples() const {
    LOCK(m_mutex);
    return m_samples.Sorted();
}

bool TimeOffsets::WarningShown() const {
    LOCK(m_mutex);
    return m_warning_shown;
}

void TimeOffsets::Reset() {
    LOCK(m_mutex);
    m_offset = 0;
    // Cleared along with the samples, so addresses already counted can contribute again.
    m_sources.clear();
    m_samples = MedianFilter<int64_t>{MAX_SAMPLES, 0};
    m_warning_shown = false;
}

int64_t NetworkTimeOffset() { return NodeTimeOffsets().Offset(); }

int64_t AdjustedNetworkTime() { return CurrentTimeSeconds() + NetworkTimeOffset(); }

void AddPeerTimeSample(const CNetAddress& addr, int64_t offset_seconds) {
    NodeTimeOffsets().AddSample(addr, offset_seconds);
}

void ResetNodeTimeOffsets() { NodeTimeOffsets().Reset(); }
