#include <qt/coincontroltreewidget.h>

#include <QDialog>
#include <QKeyEvent>

namespace {

// The columns that sort by value.
bool SortsByValue(int column) { return column == 1 || column == 4 || column == 5; }

}  // namespace

CoinControlTreeWidget::CoinControlTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

CoinControlTreeWidget::~CoinControlTreeWidget() = default;

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        if (QTreeWidgetItem* item = currentItem()) {
            item->setCheckState(0,
                                item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    } else if (event->key() == Qt::Key_Escape) {
        // Taken here: passed on, the dialog would reject itself after all.
        event->accept();
        if (auto* dialog = qobject_cast<QDialog*>(parentWidget())) dialog->done(QDialog::Accepted);
    } else {
        QTreeWidget::keyPressEvent(event);
    }
}

CCoinControlWidgetItem::~CCoinControlWidgetItem() = default;

bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const {
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (SortsByValue(column)) {
        return data(column, Qt::UserRole).toLongLong() <
               other.data(column, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}
