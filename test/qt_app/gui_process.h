// tarnvale-qt (the watched test launcher) as a child process in a scratch
// home: HOME, the settings store, the runtime and temporary folders all in a
// fresh directory, on the offscreen platform. The watcher's lines
// (box_watcher.cpp) are collected from its stdout. A child still running
// when its GuiProcess goes is stopped by its pid (SIGTERM, then SIGKILL).
#ifndef TARNVALE_TEST_QT_APP_GUI_PROCESS_H
#define TARNVALE_TEST_QT_APP_GUI_PROCESS_H

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace guiapp {

// A scratch home that outlives the runs made in it.
class ScratchHome {
public:
    ScratchHome();
    QString path() const { return m_dir.path(); }
    // The main and regtest GUI settings files.
    QString settingsFile(const QString& application) const;
    // A directory under the home (made).
    QString makeDir(const QString& name) const;
    // The environment of a child run in this home.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
};

class GuiProcess {
public:
    // The child's HOME is the scratch home, so its default data directory
    // lies under it.
    GuiProcess(const ScratchHome& home, const QStringList& args, const QStringList& extra_env = {});
    ~GuiProcess();
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    // Waits for a watcher line starting with `prefix`; returns it, or an
    // empty text after `timeout_ms`.
    QString waitForLine(const QString& prefix, int timeout_ms);
    // Waits for the exit; -1 when it did not come within `timeout_ms`.
    int waitForExit(int timeout_ms);
    // Every line so far.
    QStringList lines();
    QString errorOutput();
    qint64 pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }

private:
    void drain();

    QProcess m_process;
    qint64 m_pid{0};
    QByteArray m_pending;
    QStringList m_lines;
    QByteArray m_stderr;
};

// The tarnvaled and watched launcher paths of the build.
QString WatchedProgram();
QString NodeProgram();

}  // namespace guiapp

#endif  // TARNVALE_TEST_QT_APP_GUI_PROCESS_H
