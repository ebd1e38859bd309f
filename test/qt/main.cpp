// The main of test_qt: one QApplication for every test, on the offscreen
// platform unless QT_QPA_PLATFORM names another (the run under xvfb-run uses
// "xcb"), with the GUI's resources and its English translation (which gives
// the plural forms); the main network selected.
//
// Every test runs with HOME and XDG_CONFIG_HOME in a fresh temporary
// directory, and the settings store there too, so that nothing a widget or a
// test writes reaches the user's files or the next test. The debug log
// writes nowhere unless a test captures it.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <logging.h>
#include <qt/guiutil.h>
#include <util/system.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>
#include <cstdlib>
#include <memory>

namespace {

class TemporaryHome : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        m_home = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_home->isValid());
        const QString home = m_home->path();
        const QString config = home + QStringLiteral("/.config");
        QDir().mkpath(config);
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        // The store caches its folders on first use.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        qputenv("HOME", m_saved_home);
        qunsetenv("XDG_CONFIG_HOME");
        m_home.reset();
    }

private:
    std::unique_ptr<QTemporaryDir> m_home;
    const QByteArray m_saved_home = qgetenv("HOME");
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_file = false;
    log_settings.to_console = false;
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) return EXIT_FAILURE;
    // Qt wants a private runtime folder; one for the process.
    QTemporaryDir runtime;
    if (!runtime.isValid()) return EXIT_FAILURE;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    RegisterGuiResources();
    QApplication app(argc, argv);
    // As the application itself: the window's close decides. Otherwise the
    // last window closing posts a quit that runs after a test's exec() has
    // returned and leaves the application quitting, so that every nested
    // event loop of the later tests returns at once.
    QApplication::setQuitOnLastWindowClosed(false);
    QTranslator english;
    if (!english.load(QStringLiteral(":/translations/en"))) return EXIT_FAILURE;
    QApplication::installTranslator(&english);
    SelectNetwork("main");
    ::testing::UnitTest::GetInstance()->listeners().Append(new TemporaryHome);
    return RUN_ALL_TESTS();
}
