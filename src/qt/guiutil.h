// GUIUtil: the small functions every window shares, so that a date, a
// duration, a byte count or an address field looks and behaves the same
// everywhere: text forms, HTML escaping, address fields, fonts and window
// helpers, the clipboard and item-view selections, file dialogs that add the
// chosen filter's suffix, opening the configuration file and the debug log,
// the start-on-login entry, and two checks of the send page.
//
// The shared small widgets and event filters of the namespace are in
// qt/guiutil_widgets.h, the payment URIs in qt/paymenturi.h.
//
// All functions are stateless; unless said otherwise they are called on the
// GUI thread (they touch widgets, the clipboard or the application object).
// The text forms accept every value of their argument type; their texts are
// translated in the context QObject.
//
// Errors: nothing throws. The file and shortcut functions return false (or
// an empty path) and show nothing themselves: callers word the message.
#ifndef TARNVALE_QT_GUIUTIL_H
#define TARNVALE_QT_GUIUTIL_H

#include <consensus/amount.h>
#include <fs.h>

#include <QFont>
#include <QLocale>
#include <QModelIndexList>
#include <QPoint>
#include <QString>
#include <Qt>
#include <cstdint>
#include <string>

class QAbstractItemView;
class QAction;
class QDateTime;
class QFontMetrics;
class QMenu;
class QProgressDialog;
class QValidatedLineEdit;
class QWidget;

namespace interfaces {
class Node;
}

namespace GUIUtil {

// --- Text forms ---

// The system locale's short date, a space and the 24-hour time "hh:mm".
QString dateTimeText(const QDateTime& date);
// dateTimeText of the local time of a moment in seconds since 1970; only the
// low 32 bits are used, read as unsigned.
QString timestampText(qint64 seconds);

// timestampText for many moments, with one look-up of the local time zone
// and of the system locale for all of them: the toolkit's conversion, and so
// timestampText, reads the zone again (a stat of its file) for every moment,
// which dominates a list of thousands of rows. Make one for a pass over a
// list; it converts in the zone and the locale of its construction. Any
// thread; one object is not shared between threads.
class TimestampTexts {
public:
    TimestampTexts();
    // The same text as timestampText(seconds).
    QString text(qint64 seconds) const;

private:
    QLocale m_locale;
};
// "N/A" for 0 and for the largest value (no ping measured), else whole
// milliseconds, "%1 ms".
QString pingMillisText(int64_t micros);
// "%1 s".
QString secondsText(int seconds);
// The age in the largest fitting unit, truncated: seconds below a minute,
// minutes below two hours, hours below two days, days below two weeks,
// weeks below a year (31556952 s), then years and weeks.
QString humanTimeSpanText(int64_t seconds);
// The non-zero parts of days, hours, minutes, seconds, as "1 d 1 h 1 m 1 s";
// "0 s" for zero.
QString durationText(int seconds);
// Bytes in B, KB, MB or GB (multiples of 1024, truncated).
QString byteCountText(quint64 bytes);
// The names of the set service flags joined by " & "; "None" for none.
QString serviceFlagsText(quint64 services);

// --- HTML ---

// "<", ">", "&" and the double quote as entities; with multi_line each line
// break becomes "<br>" and the line break.
QString escapeHtml(const QString& text, bool multi_line = false);
// The same for UTF-8 text.
QString escapeHtmlStd(const std::string& text, bool multi_line = false);

// --- Fonts and widgets ---

QFont monospaceFont();
// Makes `edit` the parent's focus proxy in the monospace font, with the
// placeholder "Enter a Tarnvale address (e.g. %1)" (the example looks like
// a key-hash address of the selected network but is never a valid address)
// and both address validators (qt/addressvalidators.h, parented to
// `parent`). The network must be selected.
void setupAddressField(QValidatedLineEdit* edit, QWidget* parent);
int textPixelWidth(const QFontMetrics& metrics, const QString& text);
// The largest point size from `start_point_size` down in steps of 0.5, not
// below `min_point_size`, at which the text is narrower than `width`; below
// the minimum when even the minimum is too wide.
qreal fitFontSizeToWidth(qreal width, const QString& text, QFont font, qreal min_point_size,
                         qreal start_point_size);
// Called on every progress dialog right after it is made; nothing to adjust
// on this platform.
void adjustProgressDialog(QProgressDialog* dialog);
// The dialog of a long operation's progress (0 to 100): without parent,
// application-modal, shown at once at 0, kept open until it is closed;
// without a Cancel button when `cancel_text` is null. The caller owns it.
QProgressDialog* newOperationProgressDialog(const QString& title, const QString& cancel_text);
// Closes the dialog, deletes it once control returns to the event loop and
// clears the pointer; null is ignored.
void closeOperationProgressDialog(QProgressDialog*& dialog);
// Shows (restoring a minimised window), activates and raises; null is
// ignored.
void raiseAndActivate(QWidget* widget);
// Whether the window is not fully on top: one of its corners or its centre
// shows another window (or none).
bool windowIsCovered(QWidget* widget);
// Whether the widget-relative point shows the widget's own window.
bool pointOnOwnWindow(const QPoint& point, const QWidget* widget);
// Ctrl+W closes the window (a shortcut owned by it).
void addCtrlWCloseShortcut(QWidget* widget);
// Pops the menu up at the global point with `at_action` (may be null) under
// the pointer; nothing on the "minimal" platform plugin.
void showContextMenuAt(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);
// Direct from the GUI thread, else blocking queued: for calls into the GUI
// thread that wait for the answer. Any thread.
Qt::ConnectionType guiThreadConnectionType();

// --- Clipboard and item views ---

// The system clipboard, then the selection clipboard (where there is one).
void copyTextToClipboards(const QString& text);
// The selected rows, as indexes of `column`; empty for a null view or one
// without a selection model.
QModelIndexList selectedRowsOfColumn(const QAbstractItemView* view, int column);
// The first selected row's data of the column as text to the clipboards;
// nothing without a selection.
void copySelectedCellToClipboard(const QAbstractItemView* view, int column,
                                 int role = Qt::EditRole);
bool hasSelectedCell(const QAbstractItemView* view, int column, int role = Qt::EditRole);

// --- File dialogs ---

// The save-file dialog (starting in `folder`, or the documents folder when
// it is empty). The suffix of the chosen filter ("csv" of "Comma separated
// file (*.csv)") is appended to a chosen name without one ("report" and
// "report." give "report.csv"), and stored in `selected_suffix_out` (may be
// null). Returns the path in native separators, empty when cancelled.
QString askSaveFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter, QString* selected_suffix_out);
// The open-file dialog likewise; no suffix is ever added.
QString askOpenFilePath(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter, QString* selected_suffix_out);

// --- Paths and files ---

QString qstringFromPath(const fs::path& path);
fs::path pathFromQString(const QString& text);
// Writes `bytes` to a temporary file beside `path` and renames it over the
// file there only once every byte was written and flushed (the commit's own
// flush would report a failure too late, with a short file already renamed
// into place); on failure the temporary file goes and the old file stays.
// `text`: text mode (the platform's line ends). Returns: whether `path` now
// holds the bytes; on failure `error`, when given, gets the reason.
bool writeFileReplacing(const QString& path, const QByteArray& bytes, bool text,
                        QString* error = nullptr);
// The default data directory as text (not the one in use).
QString dataDirQString();
// Creates the configuration file ("-conf", "tarnvale.conf") if missing and
// asks the system to open it. False when it cannot be created or opened.
bool showConfigFileInEditor();
// Asks the system to open the network's "debug.log" in the data directory
// when there is one.
void showDebugLogFile();

// --- Start on login ---
//
// On this platform an XDG autostart entry: "tarnvale-qt.desktop" (main) or
// "tarnvale-qt-<network>.desktop" in the "autostart" folder of the user's
// configuration directory, running this program with "-min -chain=<network>".

fs::path autostartShortcutPath();
bool autostartShortcutExists();
// Removes any entry, then with `on` writes a new one (to a temporary file,
// renamed over the entry). Returns: whether the entry is now as asked; false
// when the old entry could not be removed or the new one not written.
bool setAutostartShortcut(bool on);

// --- Checks of the send page ---

// Whether an output paying `amount` to the address would be dust at the
// node's dust relay fee rate (an invalid address pays an empty script).
bool amountIsDustFor(interfaces::Node& node, const QString& address, CAmount amount);
// Whether the text is an extension-block stealth address while the node
// reports the extension block not active yet.
bool isPrematureStealthAddress(interfaces::Node& node, const QString& address);

}  // namespace GUIUtil

// Writes the Qt version and platform plugin, the system and every screen to
// the debug log; once, at start-up.
void LogQtAndSystemInfo();

// Registers the GUI's compiled-in resources (icons, animation, translations);
// the GUI's main function and test programs call it once before they load
// any. A static library's resources are linked only when registered.
void RegisterGuiResources();

#endif  // TARNVALE_QT_GUIUTIL_H
