/*
 * Checks the GUI helpers by their results: tables of input and expected text for times, sizes and
 * flags, and real widgets, files and dialogs for the rest. Much of what they touch belongs to the
 * whole process. The network, the forced options, the URL handler and TZ are put back after use,
 * while the clipboard is set to a known text before it is compared. A modal dialog blocks the call
 * that opens it, so its answer is set up beforehand. The moc file at the end is needed because a
 * class with Q_OBJECT is defined here.
 */
#include <base58.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <qt/gui_shot.h>
#include <qt/guiutil.h>
#include <qt/qt_test_support.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/stub_node.h>
#include <sys/resource.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/system.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(GuiUtilTextTest, HumanTimeSpans) {
    // The pairs stand on both sides of each change of unit. Hours, days and weeks start at two of
    // the unit, so 7199 seconds are still 119 minutes and 172799 still 47 hours. A year is
    // 31556952 seconds, which is 365.2425 days; one second less gives 52 weeks. In the last case
    // the odd 5 seconds are dropped.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {7199, "119 minutes"},
        {7200, "2 hours"},
        {172799, "47 hours"},
        {172800, "2 days"},
        {1209599, "13 days"},
        {1209600, "2 weeks"},
        {31556951, "52 weeks"},
        {31556952, "1 year and 0 weeks"},
        {2 * 31556952 + 604800 * 3 + 5, "2 years and 3 weeks"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(GUIUtil::humanTimeSpanText(seconds), QString::fromUtf8(expected)) << seconds;
    }
}

TEST(GuiUtilTextTest, Durations) {
    // Parts that are zero are left out, except that a duration of zero still reads "0 s". 90061 is
    // 86400 + 3600 + 60 + 1 and shows one of each unit; 86460 skips the hours between day and
    // minute.
    const std::pair<int, const char*> cases[] = {
        {0, "0 s"},
        {59, "59 s"},
        {60, "1 m"},
        {3600, "1 h"},
        {3661, "1 h 1 m 1 s"},
        {86400, "1 d"},
        {90061, "1 d 1 h 1 m 1 s"},
        {86460, "1 d 1 m"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(GUIUtil::durationText(seconds), QString::fromUtf8(expected)) << seconds;
    }
}

TEST(GuiUtilTextTest, ByteCounts) {
    // Units change at powers of 1024 and the division rounds down, so 1048575 bytes are 1023 KB
    // and not 1 MB. GB is the largest unit in the table: 5 x 1024 GB stays 5120 GB.
    const std::pair<quint64, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},           {1024, "1 KB"},
        {1048575, "1023 KB"}, {1048576, "1 MB"},          {1073741823, "1023 MB"},
        {1073741824, "1 GB"}, {5497558138880, "5120 GB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(GUIUtil::byteCountText(bytes), QString::fromUtf8(expected)) << bytes;
    }
}

TEST(GuiUtilTextTest, PingsSecondsAndServices) {
    // The input is in microseconds and is cut to whole milliseconds, so 999 gives 0 ms. Zero and
    // the largest value both stand for a ping that isn't known.
    const std::pair<int64_t, const char*> pings[] = {
        {0, "N/A"},           {std::numeric_limits<int64_t>::max(), "N/A"},
        {999, "0 ms"},        {1999, "1 ms"},
        {1234567, "1234 ms"},
    };
    for (const auto& [micros, expected] : pings) {
        EXPECT_EQ(GUIUtil::pingMillisText(micros), QString::fromUtf8(expected)) << micros;
    }
    EXPECT_EQ(GUIUtil::secondsText(-5), QStringLiteral("-5 s"));
    EXPECT_EQ(GUIUtil::serviceFlagsText(0), QStringLiteral("None"));
    // Bits 0 and 3, lowest first.
    EXPECT_EQ(GUIUtil::serviceFlagsText((1 << 0) | (1 << 3)), QStringLiteral("NETWORK & WITNESS"));
    // A bit without a name is still shown. The 1 has to be 64 bits wide before the shift, since a
    // shift by 60 would overflow an int.
    EXPECT_TRUE(GUIUtil::serviceFlagsText(uint64_t{1} << 60).startsWith(QLatin1String("UNKNOWN[")));
}

TEST(GuiUtilTextTest, DatesAndTimes) {
    // Without a time spec this is local time, so turning it into seconds and back gives the same
    // clock time in whatever zone the test runs. The 59 seconds are dropped, not rounded up to
    // 17:07.
    const QDateTime moment(QDate(2021, 3, 4), QTime(17, 6, 59));
    EXPECT_EQ(GUIUtil::dateTimeText(moment),
              QLocale::system().toString(QDate(2021, 3, 4), QLocale::ShortFormat) +
                  QStringLiteral(" 17:06"));
    const qint64 seconds = moment.toSecsSinceEpoch();
    EXPECT_EQ(GUIUtil::timestampText(seconds), GUIUtil::dateTimeText(moment));
    // Only the low 32 bits count.
    EXPECT_EQ(GUIUtil::timestampText(seconds + (qint64{1} << 32)), GUIUtil::dateTimeText(moment));
}

// TimestampTexts against the toolkit's own local-time conversion, which
// timestampText used before: every hour of two years and every minute
// around each change of the zone's offset, in zones with summer time, with
// half-hour and 45-minute offsets and rules, a zone that skipped a day, a
// rule given in TZ itself, and the edges of the 32-bit range.
TEST(GuiUtilTextTest, TimestampTextsMatchTheToolkitsConversionInEveryZone) {
    struct Zone {
        const char* tz;
        bool has_summer_time;
    };
    const Zone zones[] = {
        {"UTC0", false},
        {"EST5EDT,M3.2.0,M11.1.0", true},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
        {"Europe/Berlin", true},
        {"America/New_York", true},
        {"America/St_Johns", true},
        {"Australia/Lord_Howe", true},
        {"Pacific/Chatham", true},
        {"Pacific/Apia", true},
        {"Asia/Kathmandu", false},
    };
    const char* const saved = std::getenv("TZ");
    // The text is copied because the setenv calls below may invalidate the pointer that getenv
    // gave. After that the pointer is only tested for null.
    const std::string old_tz = saved ? saved : "";
    const auto old_text = [](qint64 seconds) {
        // The cast repeats the 32-bit rule of timestampText: -1 becomes 4294967295, and 2^32 + 5
        // becomes 5.
        return GUIUtil::dateTimeText(QDateTime::fromSecsSinceEpoch(static_cast<quint32>(seconds)));
    };
    constexpr qint64 FROM = 1293840000;  // 2011-01-01 00:00 UTC
    // 730 days, so 17520 hourly steps for each zone. As 2012 is a leap year, they end just before
    // its last day.
    constexpr qint64 TO = FROM + 2 * 365 * 86400;
    for (const Zone& zone : zones) {
        SCOPED_TRACE(zone.tz);
        // A comma marks a rule written out in TZ itself, which needs no zone file.
        const bool rule = std::strchr(zone.tz, ',') != nullptr;
        // Only a zone with summer time is skipped for want of its file, because the count of
        // changes below would fail in UTC. Asia/Kathmandu is compared either way, since no changes
        // are counted for it.
        if (!rule && zone.has_summer_time &&
            !QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + zone.tz)) {
            continue;  // without the zone file the C library falls back to UTC
        }
        setenv("TZ", zone.tz, 1);
        // Made anew for each zone, and after TZ is set, so that nothing worked out for the zone
        // before can carry over.
        const GUIUtil::TimestampTexts texts;
        // The ends of the signed and unsigned 32-bit ranges, and two values outside the unsigned
        // range that wrap around into it.
        std::vector<qint64> moments = {0,          1,          86399, 2147483647,
                                       2147483648, 4294967295, -1,    (qint64{1} << 32) + 5};
        int changes = 0;
        long previous_offset = 0;
        for (qint64 t = FROM; t < TO; t += 3600) {
            moments.push_back(t);
            const time_t moment = t;
            struct tm local {};
            ASSERT_NE(localtime_r(&moment, &local), nullptr);
            // The first step has no earlier offset to compare with; without this test the initial
            // 0 would count as a change in zones away from UTC.
            if (t != FROM && local.tm_gmtoff != previous_offset) {
                ++changes;
                // The change lies somewhere in the hour before t. Going from two hours before t to
                // one hour after it covers at least an hour on either side: 180 moments, one for
                // each minute.
                for (qint64 m = t - 7200; m < t + 3600; m += 60) moments.push_back(m);
            }
            previous_offset = local.tm_gmtoff;
        }
        if (zone.has_summer_time) {
            // Shows that the zone's rules were really in force: with a fallback to UTC there would
            // be no change at all, and the comparison would prove little.
            EXPECT_GE(changes, 3);
        }
        for (const qint64 moment : moments) {
            // Both ways of making the text are held to the toolkit's result: the object that is
            // reused for many moments, and the single call.
            ASSERT_EQ(texts.text(moment), old_text(moment)) << moment;
            ASSERT_EQ(GUIUtil::timestampText(moment), old_text(moment)) << moment;
        }
    }
    // A TZ that wasn't set has to be removed again, because to the C library an empty TZ means UTC
    // and not the system's own zone.
    if (saved) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Makes the C library read the restored TZ at once, for the tests that follow in the same
    // process.
    tzset();
}

TEST(GuiUtilTextTest, EscapeHtml) {
    EXPECT_EQ(GUIUtil::escapeHtml(QStringLiteral("a<b & \"c\"")),
              QStringLiteral("a&lt;b &amp; &quot;c&quot;"));
    EXPECT_EQ(GUIUtil::escapeHtml(QStringLiteral("x>\ny")), QStringLiteral("x&gt;\ny"));
    // With the flag a line break gets a <br> in front of it, and the break itself stays in the
    // text.
    EXPECT_EQ(GUIUtil::escapeHtml(QStringLiteral("x>\ny"), true), QStringLiteral("x&gt;<br>\ny"));
    // The std::string is read as UTF-8: the two bytes C3 A9 come out as one character, not two.
    EXPECT_EQ(GUIUtil::escapeHtmlStd("Caf\xC3\xA9 <b>", false),
              QString::fromUtf8("Caf\xC3\xA9 &lt;b&gt;"));
}

TEST(GuiUtilTextTest, PathsAreUtf8) {
    const QString text = QString::fromUtf8("/tmp/Caf\xC3\xA9 \xE2\x98\x95/wallet.dat");
    const fs::path path = GUIUtil::pathFromQString(text);
    // The path is compared as bytes, so a conversion through the locale's encoding would show
    // here.
    EXPECT_EQ(fs::PathToString(path), "/tmp/Caf\xC3\xA9 \xE2\x98\x95/wallet.dat");
    EXPECT_EQ(GUIUtil::qstringFromPath(path), text);
    EXPECT_EQ(GUIUtil::dataDirQString(), GUIUtil::qstringFromPath(DefaultDataDirectory()));
}

// The example in the placeholder looks like a key-hash address of the
// network (its prefix, 25 bytes) and is never valid; the field gets both
// validators and the fixed-pitch font.
TEST(GuiUtilAddressFieldTest, ExampleIsNeverAnAddress) {
    for (const char* network : {"main", "test", "signet", "regtest"}) {
        // Put up again in each round, because the example and the prefix below are both taken from
        // the selected network.
        const ScopedNetwork selected(network);
        QWidget parent;
        auto* edit = new QValidatedLineEdit(&parent);
        GUIUtil::setupAddressField(edit, &parent);
        const QString placeholder = edit->placeholderText();
        const QString lead = QStringLiteral("Enter a Tarnvale address (e.g. ");
        ASSERT_TRUE(placeholder.startsWith(lead) && placeholder.endsWith(QLatin1Char(')')))
            << placeholder.toStdString();
        // Cuts out the text between the lead and the closing bracket, which is the 1 in the
        // length.
        const std::string example =
            placeholder.mid(lead.size(), placeholder.size() - lead.size() - 1).toStdString();
        EXPECT_FALSE(IsAddressTextValid(example)) << network << ": " << example;
        std::vector<unsigned char> bytes;
        // The example decodes as Base58, so it isn't turned down merely for a character outside
        // the alphabet.
        ASSERT_TRUE(DecodeBase58Text(example, bytes, 64)) << example;
        const std::vector<unsigned char>& prefix =
            ActiveChainParams().Base58Prefix(CChainParams::KEY_HASH_ADDRESS);
        // Behind the prefix come the 20 bytes of a key hash and 4 bytes of checksum.
        EXPECT_EQ(bytes.size(), prefix.size() + 24);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin())) << network;

        EXPECT_EQ(parent.focusProxy(), edit);
        EXPECT_NE(edit->validator(), nullptr);
        EXPECT_EQ(edit->font().family(), GUIUtil::monospaceFont().family());
        // One picture is enough, so it is taken for the main network only; the other rounds would
        // write to the same file.
        if (std::string(network) == "main") {
            parent.resize(520, 40);
            edit->resize(500, 30);
            EXPECT_TRUE(GuiShot(*edit, QStringLiteral("address_field_placeholder")));
        }
    }
}

TEST(GuiUtilAddressFieldTest, CheckValidatorDecidesOnFocusOut) {
    const ScopedNetwork selected("regtest");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* holder = new QWidget(&window);
    auto* edit = new QValidatedLineEdit(holder);
    (new QVBoxLayout(holder))->addWidget(edit);
    // A second field to move the focus to. The check validator decides when the address field
    // loses the focus, so there has to be somewhere for it to go.
    auto* other = new QLineEdit(&window);
    layout->addWidget(holder);
    layout->addWidget(other);
    GUIUtil::setupAddressField(edit, holder);
    window.resize(560, 100);
    ASSERT_TRUE(ActivateWindow(window));

    // Pasted with a zero-width space inside and stray spaces around: the
    // entry validator removes them, and the check validator accepts it.
    const QString address = AddressTextsOfEveryForm().at(2);
    // A no-break space and a plain one lead, a zero-width space follows the fifth character, and a
    // space and a line break trail.
    QApplication::clipboard()->setText(QStringLiteral(" \u00a0") + address.left(5) + QChar(0x200B) +
                                       address.mid(5) + QStringLiteral(" \n"));
    edit->setFocus();
    // A real paste, because setText would put the text in the field without passing it through the
    // entry validator.
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), address);
    other->setFocus();
    // An empty style sheet is the look of a valid field; the colour appears only after a failed
    // check.
    EXPECT_TRUE(edit->styleSheet().isEmpty());
    EXPECT_TRUE(edit->hasValidInput());

    // One character short: alphanumeric, but not an address.
    edit->setFocus();
    // The cursor is at the end after the paste, so Backspace takes off the last character of the
    // address.
    QTest::keyClick(edit, Qt::Key_Backspace);
    other->setFocus();
    EXPECT_EQ(edit->styleSheet(), QStringLiteral("background:#FF8080"));
    EXPECT_FALSE(edit->hasValidInput());
    EXPECT_TRUE(GuiShot(window, QStringLiteral("address_field_invalid")));
}

TEST(GuiUtilAutostartTest, EntryPerNetwork) {
    const QString autostart =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/autostart/");
    // XDG_CONFIG_HOME of this test.
    EXPECT_TRUE(autostart.startsWith(QDir::homePath()));
    // The main network has the plain name and the others add their own, so entries for several
    // networks can stand side by side.
    const std::pair<const char*, const char*> cases[] = {
        {"main", "tarnvale-qt.desktop"},
        {"test", "tarnvale-qt-test.desktop"},
        {"signet", "tarnvale-qt-signet.desktop"},
        {"regtest", "tarnvale-qt-regtest.desktop"},
    };
    for (const auto& [network, file] : cases) {
        const ScopedNetwork selected(network);
        EXPECT_EQ(GUIUtil::qstringFromPath(GUIUtil::autostartShortcutPath()),
                  autostart + QString::fromUtf8(file));
    }
}

// A file that can't be opened gives an empty text and no error, so a missing entry shows up as a
// failed comparison in the callers.
std::string FileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GuiUtilAutostartTest, OnWritesTheEntryAndOffRemovesIt) {
    const ScopedNetwork selected("test");
    const fs::path path = GUIUtil::autostartShortcutPath();
    EXPECT_FALSE(GUIUtil::autostartShortcutExists());
    // Turning it off when there is no entry is a success: the wanted state is already there.
    EXPECT_TRUE(GUIUtil::setAutostartShortcut(false));

    ASSERT_TRUE(GUIUtil::setAutostartShortcut(true));
    EXPECT_TRUE(GUIUtil::autostartShortcutExists());
    // The entry starts the program that is running, here the test itself. The path stands in
    // quotes in the Exec line, so that spaces in it don't split the command.
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    EXPECT_EQ(FileText(path),
              "[Desktop Entry]\nType=Application\nName=Tarnvale (testnet)\nExec=\"" + program +
                  "\" -min -chain=test\nTerminal=false\nHidden=false\n"
                  "X-GNOME-Autostart-enabled=true\n");

    // Written again over an older entry, with nothing left beside it.
    { std::ofstream(path) << "[Desktop Entry]\nExec=old\n"; }
    // The old entry was closed at the end of its block, so its text is on disk. Finding the new
    // options afterwards shows that it was replaced.
    ASSERT_TRUE(GUIUtil::setAutostartShortcut(true));
    EXPECT_NE(FileText(path).find("-min -chain=test"), std::string::npos);
    // The exact list, hidden files included, shows that no temporary file stayed beside the entry.
    EXPECT_EQ(
        QDir(GUIUtil::qstringFromPath(path.parent_path())).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("tarnvale-qt-test.desktop")});

    EXPECT_TRUE(GUIUtil::setAutostartShortcut(false));
    EXPECT_FALSE(GUIUtil::autostartShortcutExists());
}

// Saving the entry can fail, and then the answer is false, not true.
TEST(GuiUtilAutostartTest, FailuresAreReported) {
    const fs::path path = GUIUtil::autostartShortcutPath();
    // A file where the folder should be: the entry cannot be written.
    fs::create_directories(path.parent_path().parent_path());
    { std::ofstream(path.parent_path()) << "not a folder"; }
    EXPECT_FALSE(GUIUtil::setAutostartShortcut(true));
    EXPECT_FALSE(GUIUtil::autostartShortcutExists());
    // The file has to go, or the next step couldn't make a folder of the same name.
    fs::remove(path.parent_path());

    // A folder where the entry should be cannot be removed.
    fs::create_directories(path / "inside");
    // The folder has something inside because an empty one could simply be removed like a file.
    EXPECT_FALSE(GUIUtil::setAutostartShortcut(false));
    // Turning it on fails here too, and the check below shows that the folder and its contents
    // were left in place.
    EXPECT_FALSE(GUIUtil::setAutostartShortcut(true));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    fs::remove_all(path);

    // The folder is there but the entry cannot be saved in full: a file size
    // limit below the entry's length (beyond the reach of an owner's rights,
    // which the tests may run with) stops the write.
    bool saved = true;
    {
        // Nothing else is written meanwhile, the test's own report included.
        const ScopedFileSizeLimit limit(16);
        saved = GUIUtil::setAutostartShortcut(true);
    }
    EXPECT_FALSE(saved);
    // Nothing is left: no short entry in place, nothing beside it.
    EXPECT_FALSE(GUIUtil::autostartShortcutExists()) << FileText(path);
    // An empty list rules out a temporary file as well as the entry, whatever its name.
    EXPECT_TRUE(QDir(GUIUtil::qstringFromPath(path.parent_path()))
                    .entryList(QDir::Files | QDir::Hidden)
                    .isEmpty());
}

// Receives what the GUI asks the system to open.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    // From here on openUrl for a file address calls the slot named "open" of this object and
    // starts no outside program. The slot is found by its name, so renaming it means changing the
    // text as well.
    OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // The handler has to be removed here, or it would go on naming an object that is gone.
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // In the order they were asked for, repeats included, so a test can count the calls.
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

// Gives each test a data folder under the home folder and takes the forced options back
// afterwards.
class GuiUtilFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_data_dir = fs::PathFromString(QDir::homePath().toStdString()) / "data";
        fs::create_directories(m_data_dir);
        gArgs.ForceOption("-datadir", fs::PathToString(m_data_dir));
        // The data folder is remembered once it has been worked out, so the cache has to be
        // cleared after each change of the option, here and in TearDown.
        ClearDataDirectoryCache();
    }
    void TearDown() override {
        gArgs.ClearForcedOption("-datadir");
        // Only one test sets this option, but TearDown also runs after a failed ASSERT, so
        // clearing it here keeps it from reaching the next test.
        gArgs.ClearForcedOption("-conf");
        ClearDataDirectoryCache();
    }

    fs::path m_data_dir;
};

TEST_F(GuiUtilFilesTest, ConfigFileIsCreatedAndOpened) {
    OpenedUrls opened;
    ASSERT_TRUE(GUIUtil::showConfigFileInEditor());
    const fs::path config = m_data_dir / "tarnvale.conf";
    // There was no configuration file before the call, so the helper made it before asking for it
    // to be opened.
    EXPECT_TRUE(fs::exists(config));
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(GUIUtil::qstringFromPath(config)));

    // An existing file is left as it is.
    { std::ofstream(config) << "server=1\n"; }
    ASSERT_TRUE(GUIUtil::showConfigFileInEditor());
    // Compared in full, so text added to an existing file would be noticed as well as a replaced
    // one.
    EXPECT_EQ(FileText(config), "server=1\n");

    // A file that cannot be made: false, nothing opened.
    gArgs.ForceOption("-conf", fs::PathToString(m_data_dir / "missing" / "other.conf"));
    EXPECT_FALSE(GUIUtil::showConfigFileInEditor());
    // The two earlier calls opened the file once each, and the failed one adds nothing.
    EXPECT_EQ(opened.urls.size(), 2);
}

TEST_F(GuiUtilFilesTest, DebugLogIsOpenedWhenThere) {
    const ScopedNetwork selected("regtest");
    OpenedUrls opened;
    // There is no log yet, so nothing may be opened; unlike the configuration file, the log isn't
    // created for the purpose.
    GUIUtil::showDebugLogFile();
    EXPECT_TRUE(opened.urls.isEmpty());
    // The log lies in the folder of the selected network, below the data folder.
    const fs::path log = m_data_dir / "regtest" / "debug.log";
    fs::create_directories(log.parent_path());
    { std::ofstream(log) << "line\n"; }
    GUIUtil::showDebugLogFile();
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(GUIUtil::qstringFromPath(log)));
}

// The save dialog answered as a user would, by typing a name and Return.
QString SaveAs(const QString& typed, QString* suffix) {
    const QString folder = QDir::homePath();
    // Set up first, because askSaveFilePath comes back only when the dialog is closed.
    ModalAnswer answer([typed](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // The name that Qt's own file dialog gives to its name field. A native dialog of the
        // platform has no such child, and the check below would fail.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        QTest::keyClicks(name, typed);
        QTest::keyClick(name, Qt::Key_Return);
    });
    const QString path =
        GUIUtil::askSaveFilePath(nullptr, QStringLiteral("Export"), folder,
                                 QStringLiteral("Comma separated file (*.csv)"), suffix);
    // Without this, a path returned with no dialog shown could pass unnoticed.
    EXPECT_TRUE(answer.Answered());
    return path;
}

TEST(GuiUtilFileDialogTest, SaveAddsTheFilterSuffix) {
    const QString folder = QDir::homePath() + QLatin1Char('/');
    // A name without a suffix gets the filter's, a trailing dot isn't doubled, and a suffix that
    // was typed is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"report", "report.csv"},
        {"report.", "report.csv"},
        {"report.txt", "report.txt"},
    };
    for (const auto& [typed, saved] : cases) {
        QString suffix;
        EXPECT_EQ(SaveAs(QString::fromUtf8(typed), &suffix), folder + QString::fromUtf8(saved));
        // The filter's suffix is reported even for report.txt, so it tells which filter was chosen
        // and not how the file name ends.
        EXPECT_EQ(suffix, QStringLiteral("csv"));
    }
    // The suffix pointer may be null when the caller doesn't need it; the file name still gets its
    // suffix.
    EXPECT_EQ(SaveAs(QStringLiteral("plain"), nullptr), folder + QStringLiteral("plain.csv"));
}

TEST(GuiUtilFileDialogTest, CancelGivesNothing) {
    // Escape rejects the dialog, and the caller learns of that only by the empty path.
    ModalAnswer answer([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    QString suffix = QStringLiteral("unchanged");
    EXPECT_TRUE(GUIUtil::askSaveFilePath(nullptr, QStringLiteral("Export"), QString(),
                                         QStringLiteral("Comma separated file (*.csv)"), &suffix)
                    .isEmpty());
    EXPECT_TRUE(answer.Answered());
}

TEST(GuiUtilFileDialogTest, OpenAddsNoSuffix) {
    const QString folder = QDir::homePath();
    QFile file(folder + QStringLiteral("/request"));
    // The file has to exist, because a dialog for opening doesn't accept the name of one that is
    // missing.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ModalAnswer answer([](QWidget* modal) {
        auto* name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        QTest::keyClicks(name, QStringLiteral("request"));
        QTest::keyClick(name, Qt::Key_Return);
    });
    QString suffix;
    // The filter "(*)" names no suffix, so the path stays as it was typed and the suffix comes
    // back empty.
    EXPECT_EQ(GUIUtil::askOpenFilePath(nullptr, QStringLiteral("Open"), folder,
                                       QStringLiteral("Partially Signed Transaction (*)"), &suffix),
              folder + QStringLiteral("/request"));
    EXPECT_TRUE(answer.Answered());
    EXPECT_TRUE(suffix.isEmpty());
}

TEST(GuiUtilSendChecksTest, DustAndPrematureStealthAddresses) {
    const ScopedNetwork selected("regtest");
    const QStringList addresses = AddressTextsOfEveryForm();
    const QString key_hash = addresses.at(0);
    const QString stealth = addresses.at(5);
    StubNode node;
    // Amounts are in the smallest unit: 1 is below the dust limit at the stub's default rate, and
    // 100000000, one whole coin, is far above it.
    EXPECT_TRUE(GUIUtil::amountIsDustFor(node, key_hash, 1));
    EXPECT_FALSE(GUIUtil::amountIsDustFor(node, key_hash, 100000000));
    // At a zero dust fee rate nothing is dust.
    node.dust_relay_fee = FeeRate(0);
    EXPECT_FALSE(GUIUtil::amountIsDustFor(node, key_hash, 1));

    EXPECT_TRUE(GUIUtil::isPrematureStealthAddress(node, stealth));
    EXPECT_FALSE(GUIUtil::isPrematureStealthAddress(node, key_hash));
    // Text that isn't an address at all isn't reported as premature; telling the user that it is
    // invalid is left to other checks.
    EXPECT_FALSE(GUIUtil::isPrematureStealthAddress(node, QStringLiteral("nonsense")));
    // Nothing else changes between the two checks of the stealth address, so the different answer
    // comes from the activation alone.
    node.mweb_active = true;
    EXPECT_FALSE(GUIUtil::isPrematureStealthAddress(node, stealth));
}

TEST(GuiUtilClipboardTest, SelectedCellGoesToTheClipboard) {
    QStandardItemModel model(3, 2);
    for (int row = 0; row < 3; ++row) {
        model.setItem(row, 0, new QStandardItem(QStringLiteral("label %1").arg(row)));
        // Row 1 gets an empty cell in column 1, which the last part of the test needs.
        model.setItem(row, 1,
                      new QStandardItem(row == 1 ? QString() : QStringLiteral("addr%1").arg(row)));
    }
    QTableView view;
    view.setModel(&model);
    // Whole rows are selected, so a click in column 0 also selects the cell in column 1 that the
    // helpers are asked about.
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.resize(400, 200);
    view.show();
    // The clicks below are placed by the cells' positions, so the view has to be on screen and
    // laid out first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    EXPECT_TRUE(GUIUtil::selectedRowsOfColumn(&view, 1).isEmpty());
    EXPECT_TRUE(GUIUtil::selectedRowsOfColumn(nullptr, 1).isEmpty());
    EXPECT_FALSE(GUIUtil::hasSelectedCell(&view, 1));
    QApplication::clipboard()->setText(QStringLiteral("before"));
    GUIUtil::copySelectedCellToClipboard(&view, 1);
    // Without a selection the copy does nothing; in particular it doesn't empty the clipboard.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));

    const auto click_row = [&](int row) {
        // visualRect is in the coordinates of the viewport, so the click goes there and not to the
        // view, whose headers would shift it.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                          view.visualRect(model.index(row, 0)).center());
    };
    click_row(2);
    const QModelIndexList selected = GUIUtil::selectedRowsOfColumn(&view, 1);
    ASSERT_EQ(selected.size(), 1);
    // The index returned is that of the column asked for, although the click was in column 0.
    EXPECT_EQ(selected[0], model.index(2, 1));
    EXPECT_TRUE(GUIUtil::hasSelectedCell(&view, 1));
    GUIUtil::copySelectedCellToClipboard(&view, 1);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("addr2"));
    GUIUtil::copyTextToClipboards(QStringLiteral("both"));
    EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Clipboard), QStringLiteral("both"));
    // The second clipboard, for pasting with the middle button, exists only on some platforms, X11
    // among them.
    if (QApplication::clipboard()->supportsSelection()) {
        EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("both"));
    }

    // A selected row whose cell is empty has no selected cell.
    click_row(1);
    // The row is selected but its text is empty, so there is nothing worth copying.
    EXPECT_FALSE(GUIUtil::hasSelectedCell(&view, 1));
    EXPECT_TRUE(GuiShot(view, QStringLiteral("table_selection")));
}

TEST(GuiUtilWindowTest, CtrlWClosesTheWindow) {
    QWidget window;
    auto* edit = new QLineEdit(&window);
    GUIUtil::addCtrlWCloseShortcut(&window);
    ASSERT_TRUE(ActivateWindow(window));
    edit->setFocus();
    // W without Ctrl must go on being typed as a letter: the shortcut may not take the plain key.
    QTest::keyClick(edit, Qt::Key_W);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(edit->text(), QStringLiteral("w"));
    // The focus is in the child field, so this also shows that the shortcut works from inside the
    // window.
    QTest::keyClick(edit, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
}

TEST(GuiUtilWindowTest, RaiseAndActivate) {
    // A null window is allowed and does nothing.
    GUIUtil::raiseAndActivate(nullptr);
    QWidget window;
    window.resize(200, 100);
    window.showMinimized();
    GUIUtil::raiseAndActivate(&window);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    // A window that was never shown is brought up too, not just one that was minimized.
    QWidget hidden;
    GUIUtil::raiseAndActivate(&hidden);
    EXPECT_TRUE(hidden.isVisible());
}

TEST(GuiUtilWindowTest, CoveredWindows) {
    QWidget below;
    below.setGeometry(100, 100, 300, 200);
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));
    // Points are relative to the window: (10, 10) is inside it, although on the screen that spot
    // is outside the window, which starts at (100, 100).
    EXPECT_TRUE(GUIUtil::pointOnOwnWindow(QPoint(10, 10), &below));
    EXPECT_FALSE(GUIUtil::pointOnOwnWindow(QPoint(-50, -50), &below));
    EXPECT_FALSE(GUIUtil::windowIsCovered(&below));

    QWidget above;
    // Covers x from 200 to 299 and y from 150 to 249 on the screen. The centre of the lower
    // window, (150, 100) in its own coordinates, is at (250, 200) and so underneath.
    above.setGeometry(200, 150, 100, 100);
    above.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&above));
    above.raise();
    // Lets pending window events be handled before the order of the windows is asked for.
    QApplication::processEvents();
    EXPECT_FALSE(GUIUtil::pointOnOwnWindow(QPoint(150, 100), &below));
    // The corners of the lower window are still free, so being covered doesn't mean that it is
    // hidden entirely.
    EXPECT_TRUE(GUIUtil::windowIsCovered(&below));
    EXPECT_FALSE(GUIUtil::windowIsCovered(&above));
}

// Run by ctest once more on the "minimal" platform plugin.
TEST(GuiUtilWindowTest, ContextMenuPopsUpExceptOnMinimal) {
    QMenu menu;
    QAction* second = nullptr;
    menu.addAction(QStringLiteral("First"));
    second = menu.addAction(QStringLiteral("Second"));
    GUIUtil::showContextMenuAt(&menu, QPoint(300, 300), second);
    if (QGuiApplication::platformName() == QLatin1String("minimal")) {
        EXPECT_FALSE(menu.isVisible());
    } else {
        // The call has already returned while the menu is open, so it doesn't wait for a choice as
        // a modal menu would.
        EXPECT_TRUE(menu.isVisible());
        EXPECT_TRUE(GuiShot(menu, QStringLiteral("context_menu")));
        // An open popup takes the mouse and keyboard input, so it is closed before the next test.
        menu.close();
    }
}

TEST(GuiUtilWindowTest, FontFitsWidth) {
    const QString text = QStringLiteral("tarnvale:TARNV1QEXAMPLE?amount=1.50000000");
    QFont font = QApplication::font();
    const qreal width = 200;
    // The last two arguments are the smallest and largest size in points to try.
    const qreal size = GUIUtil::fitFontSizeToWidth(width, text, font, 4, 20);
    ASSERT_GE(size, 4);
    font.setPointSizeF(size);
    EXPECT_LT(GUIUtil::textPixelWidth(QFontMetrics(font), text), width);
    // Half a point more must no longer fit, so the size found is the largest to within one step.
    // At the maximum of 20 there is no larger size to compare with.
    if (size < 20) {
        font.setPointSizeF(size + 0.5);
        EXPECT_GE(GUIUtil::textPixelWidth(QFontMetrics(font), text), width);
    }
    // Not even the minimum fits: below the minimum.
    EXPECT_LT(GUIUtil::fitFontSizeToWidth(1, text, font, 4, 20), 4);
}

TEST(GuiUtilThreadTest, ConnectionTypeForCallsIntoTheGuiThread) {
    // The test runs on the GUI thread, where a blocking queued call would wait for itself for
    // ever.
    EXPECT_EQ(GUIUtil::guiThreadConnectionType(), Qt::DirectConnection);
    Qt::ConnectionType other = Qt::AutoConnection;
    std::thread worker([&] { other = GUIUtil::guiThreadConnectionType(); });
    // The join comes before the value is read, so the two threads don't touch it at the same time.
    // It can't hang, since the worker only asks for the type and makes no call into this thread.
    worker.join();
    EXPECT_EQ(other, Qt::BlockingQueuedConnection);
}

TEST(GuiUtilLogTest, QtAndSystemInfo) {
    // Has to exist before the call, so that the lines logged by it are caught.
    LogCapture log;
    LogQtAndSystemInfo();
    const std::string text = log.Text();
    // The version and the platform are asked of Qt at run time, so only the wording and "static"
    // are fixed here.
    EXPECT_NE(text.find("Qt " + std::string(qVersion()) + " (static), plugin=" +
                        QGuiApplication::platformName().toStdString() + " (static)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("System: " + QSysInfo::prettyProductName().toStdString() + ", "),
              std::string::npos);
    EXPECT_NE(text.find("Screen: " + QGuiApplication::primaryScreen()->name().toStdString() + " "),
              std::string::npos)
        << text;
    // The fixed 1.0 means that this test expects a screen without scaling.
    EXPECT_NE(text.find(", pixel ratio=1.0\n"), std::string::npos) << text;
}

}  // namespace

#include "guiutil_tests.moc"
