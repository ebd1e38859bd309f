/*
 * Starts the watched launcher as a child in a temporary home and turns its stdout into whole lines
 * that tests can wait for. ScratchHome lays out the folders and builds the environment, which
 * GuiProcess extends and hands to the child. Output is read through drain(), which moves it into
 * buffers kept for the life of the object, so waiting for a line or for the exit never loses
 * earlier lines. main() creates the Qt application object before the tests run.
 */
#include <gtest/gtest.h>
#include <qt_app/gui_process.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <csignal>

namespace guiapp {

QString WatchedProgram() { return QStringLiteral(TARNVALE_QT_WATCHED_PATH); }
QString NodeProgram() { return QStringLiteral(TARNVALED_PATH); }

ScratchHome::ScratchHome() {
    for (const char* dir : {".config", "runtime", "tmp"}) QDir(path()).mkpath(dir);
    // The XDG convention wants the runtime folder accessible to its owner alone, so the mode is
    // set rather than left to the umask.
    QFile::setPermissions(path() + "/runtime",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString ScratchHome::settingsFile(const QString& application) const {
    return path() + "/.config/Tarnvale/" + application + ".conf";
}

QString ScratchHome::makeDir(const QString& name) const {
    QDir(path()).mkpath(name);
    return path() + "/" + name;
}

QProcessEnvironment ScratchHome::environment() const {
    const QString home = path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    env.insert("TMPDIR", home + "/tmp");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LANG", "C.UTF-8");
    env.remove("LANGUAGE");
    env.remove("LC_ALL");
    return env;
}

GuiProcess::GuiProcess(const ScratchHome& home, const QStringList& args,
                       const QStringList& extra_env) {
    QProcessEnvironment env = home.environment();
    for (const QString& entry : extra_env) {
        // Only the first '=' splits the entry, so "A=b=c" sets A to "b=c".
        const int eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(home.path());
    m_process.start(WatchedProgram(), args);
    // The pid is kept because QProcess reports 0 once the child has ended. After a failed start it
    // stays 0, and started() and the destructor rely on that.
    if (m_process.waitForStarted(10000)) m_pid = m_process.processId();
}

GuiProcess::~GuiProcess() {
    if (m_process.state() == QProcess::NotRunning || m_pid <= 0) return;
    ::kill(pid_t(m_pid), SIGTERM);
    if (!m_process.waitForFinished(20000)) {
        ::kill(pid_t(m_pid), SIGKILL);
        m_process.waitForFinished(5000);
    }
}

void GuiProcess::drain() {
    m_pending += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
    int newline;
    // Only bytes up to a newline become a line. An unfinished tail waits in m_pending, so a UTF-8
    // character cut between two reads is decoded whole.
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_pending.left(newline));
        m_pending.remove(0, newline + 1);
    }
}

QString GuiProcess::waitForLine(const QString& prefix, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    // Counts from zero in each call, so a line that came before the call, or was already returned
    // by an earlier one, is found too.
    int seen = 0;
    while (true) {
        drain();
        for (; seen < m_lines.size(); ++seen) {
            if (m_lines[seen].startsWith(prefix)) return m_lines[seen];
        }
        if (timer.elapsed() >= timeout_ms || m_process.state() == QProcess::NotRunning) {
            if (m_process.state() == QProcess::NotRunning) {
                // The child may have written its last lines and ended after the drain at the top
                // of the loop, so the output is read once more before giving up.
                drain();
                for (; seen < m_lines.size(); ++seen) {
                    if (m_lines[seen].startsWith(prefix)) return m_lines[seen];
                }
            }
            return QString();
        }
        m_process.waitForReadyRead(50);
    }
}

int GuiProcess::waitForExit(int timeout_ms) {
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeout_ms)) {
        drain();
        return -1;
    }
    drain();
    // A crash or a kill gives -2, which keeps it apart from the -1 of a timeout.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
}

QStringList GuiProcess::lines() {
    drain();
    return m_lines;
}

QString GuiProcess::errorOutput() {
    drain();
    return QString::fromUtf8(m_stderr);
}

}  // namespace guiapp

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
