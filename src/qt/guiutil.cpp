/*
 * Supplies the small helpers the GUI's windows share: texts for times, sizes and flags, set-up of
 * widgets and dialogs, clipboard and file prompts, the autostart entry, and checks on addresses.
 * They are mostly free functions that keep no state between calls; TimestampTexts is the
 * exception, holding a locale for a run of many texts. File writes go through writeFileReplacing,
 * so a failed one leaves the target as it was. Most helpers touch widgets, the clipboard or the
 * screen and so belong on the GUI thread, while guiThreadConnectionType serves callers on other
 * threads.
 */
#include <base58.h>
#include <chainparams.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <qt/addressvalidators.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>
#include <script/standard.h>
#include <util/datadir.h>
#include <util/system.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QLocale>
#include <QMenu>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <array>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <variant>
#include <vector>

// The resource objects rcc made for the two resource files.
int qInitResources_tarnvale();
// Declared outside GUIUtil because rcc defines these functions at global scope.
int qInitResources_tarnvale_locale();

namespace GUIUtil {

// The date follows the system locale's short form, but the time is a fixed 24-hour hh:mm.
QString dateTimeText(const QDateTime& date) {
    return QLocale::system().toString(date.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           date.toString(QStringLiteral("hh:mm"));
}

// Sets up a pass for a single text; a caller with many rows should keep one TimestampTexts, so
// that the locale and time zone are looked up once.
QString timestampText(qint64 seconds) { return TimestampTexts().text(seconds); }

// The toolkit's local time of a moment is the C library's; it calls tzset()
// before each conversion, which is what a pass saves.
TimestampTexts::TimestampTexts() : m_locale(QLocale::system()) { tzset(); }

QString TimestampTexts::text(qint64 seconds) const {
    // The seconds are taken modulo 2^32, so -1 becomes 4294967295, a moment in 2106, rather than
    // one before 1970. The fallback below casts the same way so that both paths agree.
    const time_t moment = static_cast<quint32>(seconds);
    struct tm local {};
    if (localtime_r(&moment, &local) == nullptr) {
        return dateTimeText(QDateTime::fromSecsSinceEpoch(static_cast<quint32>(seconds)));
    }
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give January 2024.
    QString text = m_locale.toString(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                                     QLocale::ShortFormat);
    const auto digit = [](int n) { return QChar(static_cast<char16_t>(u'0' + n)); };
    // Six more characters: the blank and hh:mm. The digits are put in one at a time, so 9:05
    // becomes 09:05 without a format string being parsed for each row.
    text.reserve(text.size() + 6);
    text += QLatin1Char(' ');
    text += digit(local.tm_hour / 10);
    text += digit(local.tm_hour % 10);
    text += QLatin1Char(':');
    text += digit(local.tm_min / 10);
    text += digit(local.tm_min % 10);
    return text;
}

QString pingMillisText(int64_t micros) {
    // Zero and the largest value both stand for no measurement. Others round down to whole
    // milliseconds: 1500 gives 1 ms, 999 gives 0 ms.
    if (micros == 0 || micros == std::numeric_limits<int64_t>::max()) {
        return QObject::tr("N/A");
    }
    return QObject::tr("%1 ms").arg(QString::number(static_cast<int>(micros / 1000)));
}

QString secondsText(int seconds) { return QObject::tr("%1 s").arg(QString::number(seconds)); }

QString humanTimeSpanText(int64_t seconds) {
    constexpr int64_t MINUTE = 60;
    constexpr int64_t HOUR = 60 * MINUTE;
    constexpr int64_t DAY = 24 * HOUR;
    constexpr int64_t WEEK = 7 * DAY;
    // The average Gregorian year.
    constexpr int64_t YEAR = 31556952;
    if (seconds < MINUTE) return QObject::tr("%n second(s)", "", static_cast<int>(seconds));
    // Units up to the week start at two of their kind, so that rounding down loses less: 7199
    // seconds read as 119 minutes, 7200 as 2 hours. Years start at one because the remaining weeks
    // are given beside them.
    if (seconds < 2 * HOUR)
        return QObject::tr("%n minute(s)", "", static_cast<int>(seconds / MINUTE));
    if (seconds < 2 * DAY) return QObject::tr("%n hour(s)", "", static_cast<int>(seconds / HOUR));
    if (seconds < 2 * WEEK) return QObject::tr("%n day(s)", "", static_cast<int>(seconds / DAY));
    if (seconds < YEAR) return QObject::tr("%n week(s)", "", static_cast<int>(seconds / WEEK));
    const QString years = QObject::tr("%n year(s)", "", static_cast<int>(seconds / YEAR));
    // For 40000000 seconds: one year leaves 8443048, which is 13 full weeks, so the text says 1
    // year and 13 weeks.
    const QString weeks = QObject::tr("%n week(s)", "", static_cast<int>(seconds % YEAR / WEEK));
    return QObject::tr("%1 and %2").arg(years, weeks);
}

QString durationText(int seconds) {
    // 90061 seconds split into 1 d 1 h 1 m 1 s. Parts that are zero are left out, so 3600 gives
    // just 1 h.
    const int days = seconds / 86400;
    const int hours = seconds % 86400 / 3600;
    const int minutes = seconds % 3600 / 60;
    const int rest = seconds % 60;
    QStringList parts;
    if (days != 0) parts << QObject::tr("%1 d").arg(days);
    if (hours != 0) parts << QObject::tr("%1 h").arg(hours);
    if (minutes != 0) parts << QObject::tr("%1 m").arg(minutes);
    // Zero seconds would otherwise yield an empty text; it gives 0 s.
    if (rest != 0 || (days == 0 && hours == 0 && minutes == 0)) {
        parts << QObject::tr("%1 s").arg(rest);
    }
    return parts.join(QLatin1Char(' '));
}

QString byteCountText(quint64 bytes) {
    // Division rounds down, so 2047 bytes read as 1 KB. The largest product, 1073741824, still
    // fits an int.
    if (bytes < 1024) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1024 * 1024) return QObject::tr("%1 KB").arg(bytes / 1024);
    if (bytes < 1024 * 1024 * 1024) return QObject::tr("%1 MB").arg(bytes / (1024 * 1024));
    return QObject::tr("%1 GB").arg(bytes / (1024 * 1024 * 1024));
}

QString serviceFlagsText(quint64 services) {
    QStringList names;
    for (const std::string& name : ServiceFlagNames(services)) {
        names.append(QString::fromStdString(name));
    }
    if (names.isEmpty()) return QObject::tr("None");
    return names.join(QStringLiteral(" & "));
}

QString escapeHtml(const QString& text, bool multi_line) {
    QString escaped = text.toHtmlEscaped();
    // Must follow the escaping, or the inserted tags would be escaped and shown as text.
    if (multi_line) escaped.replace(QLatin1String("\n"), QLatin1String("<br>\n"));
    return escaped;
}

QString escapeHtmlStd(const std::string& text, bool multi_line) {
    return escapeHtml(QString::fromStdString(text), multi_line);
}

QFont monospaceFont() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

namespace {

// A key-hash address of the network in shape, never a valid one: the
// prefix and fixed bytes without a checksum, the last byte moved on while
// the text happens to be valid.
QString ExampleAddressText() {
    static constexpr std::array<unsigned char, 24> FILLER = {
        0xeb, 0x15, 0x23, 0x1d, 0xfc, 0xeb, 0x60, 0x92, 0x58, 0x86, 0xb6, 0x7d,
        0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xae, 0xb1, 0x72, 0xc0, 0x66, 0x47};
    std::vector<unsigned char> bytes =
        ActiveChainParams().Base58Prefix(CChainParams::KEY_HASH_ADDRESS);
    bytes.insert(bytes.end(), FILLER.begin(), FILLER.end());
    // At most 256 tries, one for each value of the last byte, which wraps from 255 to 0. Should
    // every one be valid, the result is empty.
    for (int attempt = 0; attempt < 256; ++attempt) {
        const std::string text = EncodeBase58Text(bytes);
        if (!IsAddressTextValid(text)) return QString::fromStdString(text);
        ++bytes.back();
    }
    return QString();
}

}  // namespace

void setupAddressField(QValidatedLineEdit* edit, QWidget* parent) {
    // Giving focus to the parent then lands in the address field.
    parent->setFocusProxy(edit);
    edit->setFont(monospaceFont());
    edit->setPlaceholderText(
        QObject::tr("Enter a Tarnvale address (e.g. %1)").arg(ExampleAddressText()));
    // Two validators are set, one as the field's ordinary validator and one as its check
    // validator. Both are children of parent, not of the field, so parent must live as long as the
    // field is used.
    edit->setValidator(new PelmintAddressEntryValidator(parent));
    edit->installCheckValidator(new PelmintAddressCheckValidator(parent));
}

int textPixelWidth(const QFontMetrics& metrics, const QString& text) {
    return metrics.horizontalAdvance(text);
}

qreal fitFontSizeToWidth(qreal width, const QString& text, QFont font, qreal min_point_size,
                         qreal start_point_size) {
    qreal size = start_point_size;
    // Tries sizes half a point apart, from the start downwards, and stops at the first whose text
    // is strictly narrower than width: from 12 it goes to 11.5, then 11. The font is a copy, so
    // the caller's stays unchanged.
    while (size >= min_point_size) {
        font.setPointSizeF(size);
        if (textPixelWidth(QFontMetrics(font), text) < width) break;
        size -= 0.5;
    }
    return size;
}

void adjustProgressDialog(QProgressDialog* dialog) {}

QProgressDialog* newOperationProgressDialog(const QString& title, const QString& cancel_text) {
    auto* dialog = new QProgressDialog(title, cancel_text, 0, 100);
    adjustProgressDialog(dialog);
    dialog->setWindowModality(Qt::ApplicationModal);
    // No waiting time: the dialog may appear at once instead of after Qt's usual delay.
    dialog->setMinimumDuration(0);
    // Reaching 100 must not close it; the owner ends it with closeOperationProgressDialog.
    dialog->setAutoClose(false);
    dialog->setValue(0);
    return dialog;
}

void closeOperationProgressDialog(QProgressDialog*& dialog) {
    if (!dialog) return;
    dialog->close();
    // Deleted later, because the call may come from an event the dialog is still handling. The
    // caller's pointer is cleared through the reference, so a second call returns at the top.
    dialog->deleteLater();
    dialog = nullptr;
}

void raiseAndActivate(QWidget* widget) {
    if (!widget) return;
    // show alone would leave a minimized window minimized.
    if (widget->isMinimized()) {
        widget->showNormal();
    } else {
        widget->show();
    }
    widget->activateWindow();
    widget->raise();
}

bool pointOnOwnWindow(const QPoint& point, const QWidget* widget) {
    const QWidget* at = QApplication::widgetAt(widget->mapToGlobal(point));
    // widget has to be a top-level window, since it is compared with the window of whatever lies
    // at the point. Null means that none of the application's widgets is there.
    return at != nullptr && at->window() == widget;
}

bool windowIsCovered(QWidget* widget) {
    const int w = widget->width();
    const int h = widget->height();
    // Samples the four corners and the centre; for a width of 800 the last column is 799. A window
    // lying between these points goes unnoticed, which keeps the test cheap.
    for (const QPoint& point : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1),
                                QPoint(w - 1, h - 1), QPoint(w / 2, h / 2)}) {
        if (!pointOnOwnWindow(point, widget)) return true;
    }
    return false;
}

void addCtrlWCloseShortcut(QWidget* widget) {
    auto* shortcut = new QShortcut(QKeySequence(int{Qt::CTRL} | int{Qt::Key_W}), widget);
    // Works while the window holding widget is active, wherever in it the focus is. The shortcut
    // is a child of widget and goes with it.
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, widget, &QWidget::close);
}

void showContextMenuAt(QMenu* menu, const QPoint& point, QAction* at_action) {
    // The minimal plugin has no windows to pop up in.
    if (QGuiApplication::platformName() == QLatin1String("minimal")) return;
    // popup returns at once, so the menu must outlive this call.
    menu->popup(point, at_action);
}

Qt::ConnectionType guiThreadConnectionType() {
    // A blocking queued call to the caller's own thread would deadlock, hence the direct one on
    // the GUI thread. From another thread the caller waits until the slot returns, so it must not
    // hold a lock the slot needs.
    return QThread::currentThread() == qApp->thread() ? Qt::DirectConnection
                                                      : Qt::BlockingQueuedConnection;
}

void copyTextToClipboards(const QString& text) {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    // Platforms without one would only warn.
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

QModelIndexList selectedRowsOfColumn(const QAbstractItemView* view, int column) {
    if (!view || !view->selectionModel()) return QModelIndexList();
    // selectedRows returns rows selected across their whole width; in a view that selects single
    // cells the list can be empty.
    return view->selectionModel()->selectedRows(column);
}

void copySelectedCellToClipboard(const QAbstractItemView* view, int column, int role) {
    const QModelIndexList selection = selectedRowsOfColumn(view, column);
    // With several rows selected, just the first in the list is copied; with none, the clipboard
    // keeps its content.
    if (!selection.isEmpty()) copyTextToClipboards(selection.at(0).data(role).toString());
}

bool hasSelectedCell(const QAbstractItemView* view, int column, int role) {
    const QModelIndexList selection = selectedRowsOfColumn(view, column);
    // Looks at the same cell copySelectedCellToClipboard would copy, so it can decide whether to
    // enable that action.
    return !selection.isEmpty() && !selection.at(0).data(role).toString().isEmpty();
}

namespace {

QString StartFolder(const QString& folder) {
    return folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                            : folder;
}

// The suffix a filter such as "Comma separated file (*.csv)" names.
QString FilterSuffix(const QString& filter) {
    // The pattern must match the whole filter, so the filter should name a single suffix: "Comma
    // separated file (*.csv)" gives csv, while "All files (*)" has no dot after the star and gives
    // an empty text.
    static const QRegularExpression FILTER_SUFFIX(
        QRegularExpression::anchoredPattern(QStringLiteral(".* \\(\\*\\.(.*)[ \\)]")));
    const QRegularExpressionMatch match = FILTER_SUFFIX.match(filter);
    return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace

QString askSaveFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter, QString* selected_suffix_out) {
    QString selected_filter;
    QString path = QDir::toNativeSeparators(QFileDialog::getSaveFileName(
        parent, caption, StartFolder(folder), filter, &selected_filter));
    const QString suffix = FilterSuffix(selected_filter);
    // A name the user gave a suffix is left alone. With the csv filter, "backup" and "backup."
    // both become backup.csv, since the dot is added only when missing. A cancelled prompt stays
    // an empty path.
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty() && !suffix.isEmpty()) {
        if (!path.endsWith(QLatin1Char('.'))) path.append(QLatin1Char('.'));
        path.append(suffix);
    }
    if (selected_suffix_out) *selected_suffix_out = suffix;
    return path;
}

QString askOpenFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter, QString* selected_suffix_out) {
    QString selected_filter;
    const QString path = QDir::toNativeSeparators(QFileDialog::getOpenFileName(
        parent, caption, StartFolder(folder), filter, &selected_filter));
    // The path gets no suffix here, as the user picks a file that exists.
    if (selected_suffix_out) *selected_suffix_out = FilterSuffix(selected_filter);
    return path;
}

QString qstringFromPath(const fs::path& path) {
    return QString::fromStdString(fs::PathToString(path));
}

fs::path pathFromQString(const QString& text) { return fs::PathFromString(text.toStdString()); }

QString dataDirQString() { return qstringFromPath(DefaultDataDirectory()); }

namespace {

bool OpenWithSystem(const fs::path& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qstringFromPath(path)));
}

}  // namespace

bool showConfigFileInEditor() {
    const fs::path path = GetConfigFilePath(gArgs.GetStringArg("-conf", "tarnvale.conf"));
    // Appending creates a missing file and leaves an existing one alone.
    FILE* file = fsbridge::OpenCFile(path, "a");
    if (!file) return false;
    // Closed before the editor is asked to open it.
    std::fclose(file);
    return OpenWithSystem(path);
}

void showDebugLogFile() {
    const fs::path path = GetDataDirectory(true) / "debug.log";
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing and nothing is opened.
    if (fs::exists(path, error)) OpenWithSystem(path);
}

namespace {

// "Tarnvale", "Tarnvale (testnet)", "Tarnvale (regtest)".
QString AutostartEntryName(const std::string& network) {
    if (network == "main") return QStringLiteral("Tarnvale");
    if (network == "test") return QStringLiteral("Tarnvale (testnet)");
    return QStringLiteral("Tarnvale (%1)").arg(QString::fromStdString(network));
}

// One argument of a desktop entry's Exec key: quoted, with the characters
// that are special inside quotes escaped, then the backslashes doubled by
// the string escaping that is undone first, and "%" doubled so that it is
// not read as a field code.
QString DesktopExecArgument(const QString& argument) {
    QString quoted(QLatin1Char('"'));
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted.append(QLatin1Char('\\'));
        }
        quoted.append(c);
    }
    quoted.append(QLatin1Char('"'));
    // The order counts: doubling after the quoting turns $ into two backslashes and $, and a
    // backslash in the path into four. Doubling first would leave the quoting backslashes single.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return quoted;
}

}  // namespace

fs::path autostartShortcutPath() {
    const std::string network = gArgs.SelectNetworkName();
    // A separate file name per network, such as tarnvale-qt-test.desktop, lets each be switched on
    // and off without touching the others.
    const std::string name =
        network == "main" ? "tarnvale-qt.desktop" : "tarnvale-qt-" + network + ".desktop";
    return pathFromQString(
               QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) /
           "autostart" / name;
}

bool autostartShortcutExists() {
    std::error_code error;
    // Follows links, so one whose target is gone counts as no entry.
    return fs::exists(autostartShortcutPath(), error);
}

bool setAutostartShortcut(bool on) {
    const fs::path path = autostartShortcutPath();
    std::error_code error;
    // Looks at a link itself, not its target, so a dangling link is found and removed, and removal
    // never reaches the file it points to.
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::exists(status)) {
        // A folder in the entry's place is none of ours to remove.
        if (fs::is_directory(status) || !fs::remove(path, error)) return false;
    }
    // Switching off ends here, and succeeds too when there was nothing to remove.
    if (!on) return true;

    const QString program = QCoreApplication::applicationFilePath();
    // An Exec value holds no line breaks.
    if (program.isEmpty() || program.contains(QLatin1Char('\n')) ||
        program.contains(QLatin1Char('\r'))) {
        return false;
    }
    const std::string network = gArgs.SelectNetworkName();
    const QString folder = qstringFromPath(path.parent_path());
    // mkpath also succeeds when the folder exists already.
    if (!QDir().mkpath(folder)) return false;

    QString entry;
    entry += QLatin1String("[Desktop Entry]\n");
    entry += QLatin1String("Type=Application\n");
    entry += QLatin1String("Name=") + AutostartEntryName(network) + QLatin1Char('\n');
    // The network is named in the command, so the entry starts the one it was made for.
    entry += QLatin1String("Exec=") + DesktopExecArgument(program) +
             QLatin1String(" -min -chain=") + QString::fromStdString(network) + QLatin1Char('\n');
    entry += QLatin1String("Terminal=false\n");
    entry += QLatin1String("Hidden=false\n");
    entry += QLatin1String("X-GNOME-Autostart-enabled=true\n");

    // Never half an entry.
    return writeFileReplacing(qstringFromPath(path), entry.toUtf8(), true);
}

bool writeFileReplacing(const QString& path, const QByteArray& bytes, bool text, QString* error) {
    QSaveFile file(path);
    // The steps stop at the first failure. A short write counts as one, and flush brings out
    // errors held back by buffering before the commit replaces the target.
    const bool written =
        file.open(text ? QIODevice::WriteOnly | QIODevice::Text : QIODevice::WriteOnly) &&
        file.write(bytes) == bytes.size() && file.flush();
    if (written && file.commit()) return true;
    // error may be null when the caller needs no reason.
    if (error) *error = file.errorString();
    file.cancelWriting();
    return false;
}

bool amountIsDustFor(interfaces::Node& node, const QString& address, CAmount amount) {
    const CTxDestination destination = AddressTextToDestination(address.toStdString());
    // The address matters because the dust limit depends on the size of the output and its script,
    // not on the amount alone.
    const CTxOut output(amount, DestinationToOutputScript(destination));
    return OutputIsDust(output, node.DustRelayFeeRate());
}

bool isPrematureStealthAddress(interfaces::Node& node, const QString& address) {
    const CTxDestination destination = AddressTextToDestination(address.toStdString());
    // Destinations of other kinds are never premature, so the node is asked only about stealth
    // addresses.
    if (!std::holds_alternative<StealthAddress>(destination)) return false;
    return !node.IsMwebActive();
}

}  // namespace GUIUtil

void LogQtAndSystemInfo() {
    // The line keeps its fixed form, which readers of the log match on; the
    // words in brackets do not describe this build's linkage.
    LogPrintf("Qt %s (static), plugin=%s (static)\n", qVersion(),
              QGuiApplication::platformName().toStdString());
    LogPrintf("System: %s, %s\n", QSysInfo::prettyProductName().toStdString(),
              QSysInfo::buildAbi().toStdString());
    // One line per screen; needs the application object to exist, as the screens come from it.
    for (const QScreen* screen : QGuiApplication::screens()) {
        LogPrintf("Screen: %s %dx%d, pixel ratio=%.1f\n", screen->name().toStdString(),
                  screen->size().width(), screen->size().height(), screen->devicePixelRatio());
    }
}

void RegisterGuiResources() {
    // Naming these functions also makes the linker keep the resource objects when they sit in a
    // static library. Call this before anything loads a path starting with ":/".
    qInitResources_tarnvale();
    qInitResources_tarnvale_locale();
}
