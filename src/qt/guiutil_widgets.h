// The small widgets and event filters of GUIUtil that several windows
// share: two application-wide filters (long plain tool tips become wrapped
// rich text; a label that loses focus drops its selection), a label and a
// progress bar that report clicks, an item delegate that reports Escape,
// and the fixer that keeps a table's last two columns filling its width.
//
// Each is a QObject owned by its Qt parent, on the GUI thread.
#ifndef TARNVALE_QT_GUIUTIL_WIDGETS_H
#define TARNVALE_QT_GUIUTIL_WIDGETS_H

#include <QHeaderView>
#include <QItemDelegate>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QProgressBar>

class QTableView;

namespace GUIUtil {

// Installed on the application: a plain tool tip longer than the threshold
// (in characters) is replaced by its HTML-escaped text, line breaks kept,
// inside "<qt>...</qt>", which Qt word-wraps. Rich text and "<qt" texts are
// left alone.
class ToolTipToRichTextFilter : public QObject {
    Q_OBJECT

public:
    ToolTipToRichTextFilter(int size_threshold, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* obj, QEvent* evt) override;

private:
    int m_size_threshold;
};

// Installed on the application: a label that loses focus (other than to a
// popup, such as its own context menu) drops its text selection. Never
// consumes the event.
class LabelOutOfFocusEventFilter : public QObject {
    Q_OBJECT

public:
    explicit LabelOutOfFocusEventFilter(QObject* parent);

    bool eventFilter(QObject* watched, QEvent* event) override;
};

class ClickableLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

Q_SIGNALS:
    // On mouse release, with the position in the label rounded to pixels.
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ClickableProgressBar : public QProgressBar {
    Q_OBJECT

public:
    using QProgressBar::QProgressBar;

Q_SIGNALS:
    // On mouse release, with the position in the bar rounded to pixels.
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// For widget mappers: Escape in an editor is reported (the dialog rejects),
// and then still handled by the base delegate.
class ItemDelegate : public QItemDelegate {
    Q_OBJECT

public:
    explicit ItemDelegate(QObject* parent) : QItemDelegate(parent) {}

Q_SIGNALS:
    void keyEscapePressed();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

// Keeps the columns of a table filling its width while the user resizes
// them: a column can be widened only as far as the others leave room, and
// the last column never gets narrower than its minimum. The columns are
// those the table has when the fixer is made. The owner calls
// fitColumnToView from its resize event.
class TableViewLastColumnResizingFixer : public QObject {
    Q_OBJECT

public:
    TableViewLastColumnResizingFixer(QTableView* table, int last_column_minimum_width,
                                     int all_columns_minimum_width, QObject* parent);

    // Gives `column` the room the others leave, then follows the header.
    void fitColumnToView(int column);

private Q_SLOTS:
    void on_sectionResized(int logicalIndex, int oldSize, int newSize);
    void on_geometriesChanged();

private:
    QHeaderView* header() const;
    void connectViewHeadersSignals();
    void disconnectViewHeadersSignals();
    int columnsWidth() const;
    int roomOfColumn(int column) const;
    void resizeColumn(int column, int width);
    void rebalance();

    // The table's header, taken once: the header's signals still come while
    // the table is being destroyed (it hides its children), when the table
    // must not be called any more.
    QHeaderView* const m_header;
    int m_last_column_minimum_width;
    int m_all_columns_minimum_width;
    int m_column_count;
    int m_last_column_index;
    int m_second_to_last_column_index;
};

}  // namespace GUIUtil

#endif  // TARNVALE_QT_GUIUTIL_WIDGETS_H
