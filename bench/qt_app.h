// The application object of the GUI benchmarks: on the offscreen platform,
// its settings store and runtime directory in the run's temporary
// directory. Made on first use in a benchmark and destroyed when that
// benchmark has run (after the models and widgets held for it, which are
// made after it), so that the next benchmark finds the process without
// one, as it starts: a forked child of a later benchmark makes its own, and
// Qt allows one at a time.
#ifndef TARNVALE_BENCH_QT_APP_H
#define TARNVALE_BENCH_QT_APP_H

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <memory>

#include "kept_for_run.h"

namespace benchutil {

class BenchApplication {
public:
    BenchApplication() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QDir::tempPath()));
        const QString config = QDir::tempPath() + "/qt_bench_config";
        QDir().mkpath(config);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }

private:
    int m_argc{1};
    char m_name[15] = "bench_tarnvale";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};

}  // namespace benchutil

inline void EnsureBenchApplication() {
    if (QCoreApplication::instance()) return;
    benchutil::HoldWhileBenchmarkRuns(std::make_shared<benchutil::BenchApplication>());
}

#endif  // TARNVALE_BENCH_QT_APP_H
