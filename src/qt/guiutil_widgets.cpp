#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTableView>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>

namespace GUIUtil {

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int size_threshold, QObject* parent)
    : QObject(parent), m_size_threshold(size_threshold) {}

bool ToolTipToRichTextFilter::eventFilter(QObject* obj, QEvent* evt) {
    if (evt->type() == QEvent::ToolTipChange) {
        if (auto* widget = qobject_cast<QWidget*>(obj)) {
            const QString tooltip = widget->toolTip();
            if (tooltip.size() > m_size_threshold && !tooltip.startsWith(QLatin1String("<qt")) &&
                !Qt::mightBeRichText(tooltip)) {
                // The change this raises passes: the text starts with "<qt".
                widget->setToolTip(QLatin1String("<qt>") + escapeHtml(tooltip, true) +
                                   QLatin1String("</qt>"));
                return true;
            }
        }
    }
    return QObject::eventFilter(obj, evt);
}

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        if (auto* label = qobject_cast<QLabel*>(watched)) {
            // Switching the interaction off and on again drops the selection.
            const Qt::TextInteractionFlags flags = label->textInteractionFlags();
            label->setTextInteractionFlags(Qt::NoTextInteraction);
            label->setTextInteractionFlags(flags);
        }
    }
    return QObject::eventFilter(watched, event);
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->pos()); }

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event) { Q_EMIT clicked(event->pos()); }

bool ItemDelegate::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

TableViewLastColumnResizingFixer::TableViewLastColumnResizingFixer(QTableView* table,
                                                                   int last_column_minimum_width,
                                                                   int all_columns_minimum_width,
                                                                   QObject* parent)
    : QObject(parent),
      m_header(table->horizontalHeader()),
      m_last_column_minimum_width(last_column_minimum_width),
      m_all_columns_minimum_width(all_columns_minimum_width),
      m_column_count(table->horizontalHeader()->count()),
      m_last_column_index(m_column_count - 1),
      m_second_to_last_column_index(m_column_count - 2) {
    header()->setMinimumSectionSize(m_all_columns_minimum_width);
    header()->setSectionResizeMode(m_second_to_last_column_index, QHeaderView::Interactive);
    header()->setSectionResizeMode(m_last_column_index, QHeaderView::Interactive);
}

QHeaderView* TableViewLastColumnResizingFixer::header() const { return m_header; }

void TableViewLastColumnResizingFixer::connectViewHeadersSignals() {
    connect(header(), &QHeaderView::sectionResized, this,
            &TableViewLastColumnResizingFixer::on_sectionResized, Qt::DirectConnection);
    connect(header(), &QHeaderView::geometriesChanged, this,
            &TableViewLastColumnResizingFixer::on_geometriesChanged, Qt::DirectConnection);
}

void TableViewLastColumnResizingFixer::disconnectViewHeadersSignals() {
    disconnect(header(), &QHeaderView::sectionResized, this,
               &TableViewLastColumnResizingFixer::on_sectionResized);
    disconnect(header(), &QHeaderView::geometriesChanged, this,
               &TableViewLastColumnResizingFixer::on_geometriesChanged);
}

int TableViewLastColumnResizingFixer::columnsWidth() const {
    int width = 0;
    for (int column = 0; column < m_column_count; ++column) width += header()->sectionSize(column);
    return width;
}

int TableViewLastColumnResizingFixer::roomOfColumn(int column) const {
    int room = m_last_column_minimum_width;
    const int header_width = header()->width();
    if (header_width > 0) {
        const int others = columnsWidth() - header()->sectionSize(column);
        room = std::max(room, header_width - others);
    }
    return room;
}

void TableViewLastColumnResizingFixer::resizeColumn(int column, int width) {
    // What QTableView::setColumnWidth does, without the table.
    header()->resizeSection(column, width);
}

void TableViewLastColumnResizingFixer::rebalance() {
    disconnectViewHeadersSignals();
    resizeColumn(m_last_column_index, roomOfColumn(m_last_column_index));
    connectViewHeadersSignals();
    if (columnsWidth() > header()->width()) {
        resizeColumn(m_second_to_last_column_index, roomOfColumn(m_second_to_last_column_index));
    }
}

void TableViewLastColumnResizingFixer::fitColumnToView(int column) {
    disconnectViewHeadersSignals();
    resizeColumn(column, roomOfColumn(column));
    connectViewHeadersSignals();
}

void TableViewLastColumnResizingFixer::on_sectionResized(int logicalIndex, int oldSize,
                                                         int newSize) {
    rebalance();
    const int room = roomOfColumn(logicalIndex);
    if (newSize > room) resizeColumn(logicalIndex, room);
}

void TableViewLastColumnResizingFixer::on_geometriesChanged() {
    if (columnsWidth() != header()->width()) {
        disconnectViewHeadersSignals();
        resizeColumn(m_second_to_last_column_index, roomOfColumn(m_second_to_last_column_index));
        connectViewHeadersSignals();
    }
}

}  // namespace GUIUtil
