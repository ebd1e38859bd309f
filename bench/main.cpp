// The benchmark runner, in a temporary directory of its own: everything a
// benchmark leaves in the temporary directory (TMPDIR) goes with it when the
// run ends, also the fixtures kept for the whole process and those of
// children that were killed. Fixtures kept between runs lie under the build
// tree instead (BenchCachePath). What a benchmark kept of the process-wide
// chain state (testlib::HeldChainState) is ended once it has run, and the
// wallets and command rows it added are taken out again, so each benchmark
// starts from the state a process starts with, as it does alone. So are
// the options a benchmark forced (a fixture's data directory, a key pool
// size), which a later benchmark would read.
//
// A run of the binary started for a child's work (child_work.h) runs that
// work alone, in the temporary directory of the run that started it.
#include <benchmark/benchmark.h>
#include <lib/held_chain_state.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/settings.h>
#include <util/system.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_work.h"
#include "kept_for_run.h"

namespace {

using ForcedOptions = std::map<std::string, util::SettingValue>;

ForcedOptions CurrentForcedOptions() {
    return gArgs.WithSettingsLocked([](util::SettingsStore& s) { return s.forced_values; });
}

bool SameOptions(const ForcedOptions& a, const ForcedOptions& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.write() == y.second.write();
    });
}

// The options as forced when the run started, put back.
void RestoreForcedOptions(const ForcedOptions& at_start) {
    if (SameOptions(CurrentForcedOptions(), at_start)) return;
    gArgs.WithSettingsLocked([&](util::SettingsStore& s) { s.forced_values = at_start; });
    ClearDataDirectoryCache();
}

// The reporter --benchmark_format asks for, ending the held chain state
// after each benchmark's runs.
class ReleasingReporter final : public benchmark::BenchmarkReporter {
public:
    ReleasingReporter()
        : m_inner(benchmark::CreateDefaultDisplayReporter()), m_forced(CurrentForcedOptions()) {}

    bool ReportContext(const Context& context) override { return m_inner->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        benchutil::EndBenchmarkHolds();
        testlib::ReleaseChainState();
        RestoreForcedOptions(m_forced);
        m_inner->ReportRuns(runs);
    }
    void Finalize() override { m_inner->Finalize(); }

private:
    const std::unique_ptr<benchmark::BenchmarkReporter> m_inner;
    const ForcedOptions m_forced;
};

}  // namespace

int main(int argc, char** argv) {
    benchutil::RunChildWorkIfAsked(argc, argv);
    // Made before any benchmark's own fixtures (static ones too), so it is
    // removed after them.
    static const ScratchTempDirectory scratch;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ReleasingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Before exit, where the process-wide objects a held chain state puts
    // back, and those the kept fixtures use, are destroyed in no useful
    // order.
    benchutil::EndBenchmarkHolds();
    testlib::ReleaseChainState();
    benchutil::ReleaseKeptFixtures();
    benchmark::Shutdown();
    return 0;
}
