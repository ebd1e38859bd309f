// The application object of the GUI benchmarks: on the offscreen platform,
// its settings store (unless given another) and runtime directory in the
// run's temporary directory. Made on first use in a benchmark and destroyed when that
// benchmark has run (after the models and widgets held for it, which are
// made after it), so that the next benchmark finds the process without
// one, as it starts: a later benchmark makes its own, and Qt allows one at
// a time. A child's work (child_work.h) makes its own on its stack.
// Beside it, the probe of the GUI thread's responsiveness the benchmarks
// share, and a run of the event loop until a condition holds.
#ifndef TARNVALE_BENCH_QT_APP_H
#define TARNVALE_BENCH_QT_APP_H

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>

#include "kept_for_run.h"

namespace benchutil {

class BenchApplication {
public:
    explicit BenchApplication(const QString& config = QDir::tempPath() + "/qt_bench_config") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QDir::tempPath()));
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

// The largest lateness of a timer of PROBE_MS on this thread's event loop
// while the probe lives: how long the loop was held up at most.
class LatenessProbe {
public:
    static constexpr int PROBE_MS = 10;

    LatenessProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            longest = std::max(longest, m_since.elapsed() - PROBE_MS);
            m_since.restart();
        });
        m_since.start();
        m_timer.start(PROBE_MS);
    }

    qint64 longest{0};

private:
    QElapsedTimer m_since;
    QTimer m_timer;
};

// Runs the event loop until `done` (asked every millisecond) holds.
inline void RunEventLoopUntil(const std::function<bool()>& done) {
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) QCoreApplication::quit();
    });
    check.start(1);
    QCoreApplication::exec();
}

}  // namespace benchutil

inline void EnsureBenchApplication() {
    if (QCoreApplication::instance()) return;
    benchutil::HoldWhileBenchmarkRuns(std::make_shared<benchutil::BenchApplication>());
}

#endif  // TARNVALE_BENCH_QT_APP_H
