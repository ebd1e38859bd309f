// tarnvale-qt's start and exit as a user meets them: the box each early
// failure shows and the exit code, help and version, the first run with the
// data-directory chooser, quitting from the splash and the main window.
#include <gtest/gtest.h>
#include <qt_app/gui_process.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTextStream>

using guiapp::GuiProcess;
using guiapp::ScratchHome;

namespace {

// A file that cannot be opened reads as empty, so a check that the text contains something fails,
// while a check that it does not would pass.
QString ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

// Returns void because ASSERT_TRUE needs it. A failed open leaves only this helper; the calling
// test goes on with the failure recorded.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The node of these runs stays on loopback and off the default ports.
QStringList QuietNode(const QString& datadir) {
    return {"-regtest", "-datadir=" + datadir, "-listen=0"};
}

// One row of the early failure table. A null file means nothing is written before the start, and
// bytes is then unused.
struct EarlyExitCase {
    const char* name;
    // "%d" stands for a scratch data directory.
    QStringList args;
    // Written into the data directory before the start: file name, bytes.
    const char* file;
    QByteArray bytes;
    // The watcher's line, or its start when the reason follows.
    QString line;
    int exit_code;
};

// Whether a watcher line starts with `prefix`.
bool Saw(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) return true;
    }
    return false;
}

}  // namespace

// Each case gets its own home, so files and settings of one cannot affect the next. The watcher
// dismisses the box, which lets the process go on to its exit code.
TEST(GuiStartExit, EarlyFailuresShowTheirBoxAndExitWithOne) {
    const EarlyExitCase cases[] = {
        {"bad option",
         {"-bogus"},
         nullptr,
         {},
         "BOX Tarnvale Core|Error parsing command line arguments: Invalid parameter -bogus.",
         1},
        {"missing data directory",
         {"-datadir=/nonexistent"},
         nullptr,
         {},
         "BOX Tarnvale Core|Error: Specified data directory \"/nonexistent\" does not exist.",
         1},
        {"bad configuration file",
         {"-datadir=%d"},
         "tarnvale.conf",
         "[regtest\nfoo=1\n",
         "BOX Tarnvale Core|Error: Cannot parse configuration file: ",
         1},
        {"corrupt settings file",
         {"-datadir=%d", "-regtest"},
         "regtest/settings.json",
         "{ nope",
         "BOX Tarnvale Core|Error initializing settings: ",
         1},
        {"two networks",
         {"-datadir=%d", "-regtest", "-testnet"},
         nullptr,
         {},
         "BOX Tarnvale Core|Error: Invalid combination of -regtest, -signet, -testnet and -chain. "
         "Can use at most one.",
         1},
    };
    for (const EarlyExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        const QString datadir = home.makeDir("data");
        if (c.file) {
            // The file may lie in a subfolder: for "regtest/settings.json" this makes data/regtest
            // first. For "tarnvale.conf" the parent is the data directory itself, which already
            // exists.
            QDir(datadir).mkpath(QFileInfo(datadir + "/" + c.file).path());
            WriteFile(datadir + "/" + c.file, c.bytes);
        }
        QStringList args;
        // replace() changes the string in place, so it works on a copy of the constant table
        // entry: "-datadir=%d" becomes "-datadir=" and the scratch path.
        for (const QString& arg : c.args) args << QString(arg).replace("%d", datadir);
        GuiProcess gui(home, args);
        const QString line = gui.waitForLine("BOX ", 30000);
        // Compares only the start of the line, since some cases end where a variable reason
        // follows. A timeout gives an empty line, which fails here and prints the child's stderr.
        EXPECT_TRUE(line.startsWith(c.line)) << line.toStdString() << "\n"
                                             << gui.errorOutput().toStdString();
        EXPECT_EQ(gui.waitForExit(30000), c.exit_code);
        // Checked after the exit, when no more output can come, so the absence of a WINDOW line is
        // final.
        EXPECT_FALSE(Saw(gui.lines(), "WINDOW "));
    }
}

// The three runs share one home on purpose: the last check then covers them all, showing that none
// of them wrote the GUI settings file.
TEST(GuiStartExit, HelpAndVersionShowTheirDialogAndExitWithZero) {
    ScratchHome home;
    {
        GuiProcess gui(home, {"-version"});
        const QString line = gui.waitForLine("DIALOG ", 30000);
        EXPECT_TRUE(line.startsWith("DIALOG About Tarnvale Core|Tarnvale Core version "))
            << line.toStdString();
        EXPECT_EQ(gui.waitForExit(30000), 0);
    }
    {
        GuiProcess gui(home, {"-help"});
        const QString line = gui.waitForLine("DIALOG ", 30000);
        EXPECT_TRUE(line.startsWith("DIALOG Command-line options|Tarnvale Core version "))
            << line.toStdString();
        EXPECT_EQ(gui.waitForExit(30000), 0);
        const QString usage = "Usage:  tarnvale-qt [command-line options]                     ";
        // Guards the padding of the literal above: 63 characters, and 64 with the newline that
        // ends the line.
        EXPECT_EQ(usage.size() + 1, 64);
        // The dialog's text has many lines and only its first carries the DIALOG prefix. The rest
        // arrive as plain lines, so the whole output is joined before searching.
        const QString all = gui.lines().join('\n');
        EXPECT_TRUE(all.contains(usage));
        EXPECT_TRUE(all.contains("UI Options:"));
        EXPECT_TRUE(all.contains("-choosedatadir"));
        EXPECT_FALSE(all.contains("-uiplatform"));
    }
    {
        GuiProcess gui(home, {"-help-debug"});
        ASSERT_FALSE(gui.waitForLine("DIALOG ", 30000).isEmpty());
        EXPECT_EQ(gui.waitForExit(30000), 0);
        EXPECT_TRUE(gui.lines().join('\n').contains("-uiplatform"));
    }
    // No chooser before help: nothing was stored.
    EXPECT_FALSE(QFile::exists(home.settingsFile("Tarnvale-Qt")));
}

TEST(GuiStartExit, FailedMainInitialisationShutsDownFullyWithOne) {
    ScratchHome home;
    const QString datadir = home.makeDir("data");
    // Both the P2P port and the onion service's port are taken.
    QTcpServer taken;
    QTcpServer taken_onion;
    // Port 0 lets the system pick a free port. Both servers stay open until the test ends, so the
    // node cannot bind either address.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(taken_onion.listen(QHostAddress::LocalHost, 0));
    QStringList args = QuietNode(datadir);
    // The quiet arguments turn listening off, and this test needs the node to try to bind, so that
    // option is taken out before the opposite one is added.
    args.removeAll("-listen=0");
    args << "-listen=1" << QString("-bind=127.0.0.1:%1").arg(taken.serverPort())
         << QString("-bind=127.0.0.1:%1=onion").arg(taken_onion.serverPort());
    GuiProcess gui(home, args);
    // There is no wait for a single box: the watcher dismisses each as it appears, and after the
    // exit the full list can be searched.
    EXPECT_EQ(gui.waitForExit(60000), 1);
    // The node's own boxes, through the main window.
    const QString boxes = gui.lines().filter(QRegularExpression("^BOX ")).join('\n');
    EXPECT_TRUE(boxes.contains("Unable to bind to 127.0.0.1")) << boxes.toStdString();
    EXPECT_TRUE(boxes.contains("Failed to listen on any port.")) << boxes.toStdString();
    EXPECT_FALSE(Saw(gui.lines(), "WINDOW "));
    // The exit code alone would not show an orderly end. This log line shows that the shutdown ran
    // through although the start had failed.
    EXPECT_TRUE(ReadFile(datadir + "/regtest/debug.log").contains("Shutdown: done"));
}

// All four runs use the same home, so what the first one stores decides whether the later ones
// ask. Their order matters.
TEST(GuiStartExit, FirstRunAsksForTheDataDirectoryOnce) {
    ScratchHome home;
    // A fresh HOME is all it takes: the account's own data directory, if it
    // has one, is no concern of this run.
    {
        // No -datadir is given, unlike in the other tests, because the choice of directory is what
        // is being tested.
        GuiProcess gui(home, {"-regtest", "-listen=0"}, {"TARNVALE_WATCH_QUIT=1"});
        EXPECT_EQ(gui.waitForLine("CHOOSER", 30000), "CHOOSER");
        EXPECT_FALSE(gui.waitForLine("WINDOW ", 90000).isEmpty())
            << gui.errorOutput().toStdString();
        EXPECT_EQ(gui.waitForExit(90000), 0);
    }
    // Opened only after the child has exited, so that the settings it wrote are on disk when they
    // are read here.
    const QSettings main_store(home.settingsFile("Tarnvale-Qt"), QSettings::IniFormat);
    // The chooser offered the default under HOME, and the node used it.
    const QString datadir = home.path() + "/.tarnvale";
    EXPECT_EQ(main_store.value("strDataDir").toString().toStdString(), datadir.toStdString());
    EXPECT_TRUE(ReadFile(datadir + "/regtest/debug.log")
                    .contains("Using data directory " + datadir + "/regtest\n"));
    EXPECT_TRUE(QDir(datadir).exists());
    EXPECT_TRUE(QDir(datadir + "/wallets").exists());
    // Presence is checked on its own, since a missing key would also read as false in the next
    // check.
    EXPECT_TRUE(main_store.contains("fReset"));
    EXPECT_FALSE(main_store.value("fReset").toBool());
    const QSettings regtest_store(home.settingsFile("Tarnvale-Qt-regtest"), QSettings::IniFormat);
    EXPECT_EQ(regtest_store.value("nSettingsVersion").toInt(), 210300);
    EXPECT_EQ(regtest_store.value("nDatabaseCache").toInt(), 450);
    {
        // The same command line as the first run, so only the stored settings can account for the
        // chooser staying away.
        GuiProcess gui(home, {"-regtest", "-listen=0"}, {"TARNVALE_WATCH_QUIT=1"});
        EXPECT_FALSE(gui.waitForLine("WINDOW ", 90000).isEmpty());
        EXPECT_EQ(gui.waitForExit(90000), 0);
        EXPECT_FALSE(Saw(gui.lines(), "CHOOSER"));
    }
    // A reset of the GUI settings on the command line asks again too.
    {
        GuiProcess gui(home, {"-regtest", "-resetguisettings"}, {"TARNVALE_WATCH_CHOOSER=cancel"});
        EXPECT_EQ(gui.waitForLine("CHOOSER", 30000), "CHOOSER");
        // Cancelling the chooser counts as the user's decision and not as a failure, so the exit
        // code is 0.
        EXPECT_EQ(gui.waitForExit(30000), 0);
    }
    {
        GuiProcess gui(home, {"-regtest", "-choosedatadir"}, {"TARNVALE_WATCH_CHOOSER=cancel"});
        EXPECT_EQ(gui.waitForLine("CHOOSER", 30000), "CHOOSER");
        EXPECT_EQ(gui.waitForExit(30000), 0);
        // The process ends before it gets as far as the splash.
        EXPECT_FALSE(Saw(gui.lines(), "SPLASH"));
    }
}

// The watcher presses Ctrl+Q 200 ms after it first sees the main window, so the test itself only
// waits for the lines in the order they should come.
TEST(GuiStartExit, QuitFromTheWindowShowsTheShutdownWindowAndEndsCleanly) {
    ScratchHome home;
    const QString datadir = home.makeDir("data");
    GuiProcess gui(home, QuietNode(datadir), {"TARNVALE_WATCH_QUIT=1"});
    // The whole line is compared, so the title must also name the network.
    EXPECT_EQ(gui.waitForLine("WINDOW ", 90000), "WINDOW Tarnvale Core - [regtest]");
    // The watcher asks the shutdown window to close; it stays.
    EXPECT_EQ(gui.waitForLine("SHUTDOWN_WINDOW", 30000), "SHUTDOWN_WINDOW 1");
    EXPECT_EQ(gui.waitForExit(90000), 0);
    const QString log = ReadFile(datadir + "/regtest/debug.log");
    EXPECT_TRUE(log.contains("Shutdown: done"));
    // Qt's messages reach the debug log; debug ones only with "-debug=qt".
    EXPECT_TRUE(log.contains("GUI: Platform customization: \"windows\""));
    // This run does not pass "-debug=qt". The splash test below does, and expects the same message
    // to be there.
    EXPECT_FALSE(log.contains("GUI: requestShutdown : Requesting shutdown"));
}

// Quits while the node may still be starting, so the log is checked for both the request to stop
// and the finished shutdown.
TEST(GuiStartExit, QOnTheSplashStopsTheNodeAndExitsWithZero) {
    ScratchHome home;
    const QString datadir = home.makeDir("data");
    GuiProcess gui(home, QuietNode(datadir) << "-debug=qt", {"TARNVALE_WATCH_SPLASH_KEY=q"});
    EXPECT_EQ(gui.waitForLine("SPLASH", 30000), "SPLASH");
    EXPECT_EQ(gui.waitForExit(90000), 0) << gui.errorOutput().toStdString();
    const QString log = ReadFile(datadir + "/regtest/debug.log");
    EXPECT_TRUE(log.contains("Shutdown: done"));
    EXPECT_TRUE(log.contains("GUI: requestShutdown : Requesting shutdown"));
    EXPECT_TRUE(log.contains("GUI: shutdown : Shutdown finished"));
}

// Asking for the splash does not override a minimised start: with "-min -splash=1" none is
// expected either.
TEST(GuiStartExit, SplashOnlyWhenAskedForAndNotMinimised) {
    const struct {
        const char* option;
        bool splash;
    } cases[] = {{nullptr, true}, {"-splash=0", false}, {"-min", false}, {"-min -splash=1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "no option");
        ScratchHome home;
        QStringList args = QuietNode(home.makeDir("data"));
        // Splits an entry at its spaces, so "-min -splash=1" is passed as two arguments. The null
        // entry adds nothing and tests the default.
        if (c.option) args << QString(c.option).split(' ');
        GuiProcess gui(home, args, {"TARNVALE_WATCH_QUIT=1"});
        // Expected with -min as well, since Qt counts a minimised window as visible and the
        // watcher reports it.
        EXPECT_FALSE(gui.waitForLine("WINDOW ", 90000).isEmpty());
        EXPECT_EQ(gui.waitForExit(90000), 0);
        // The process has ended by now, so a missing SPLASH line means that none was reported in
        // the whole run.
        EXPECT_EQ(Saw(gui.lines(), "SPLASH"), c.splash);
    }
}
