// CoinControlTreeWidget: the coin tree of the coin selection dialog. Space
// toggles the current row's check box, Escape closes the dialog with the
// accepted result (the selection is in force however it closes).
//
// CCoinControlWidgetItem: a row of that tree; the amount, date and
// confirmations columns sort by their Qt::UserRole integers, not by text.
// GUI thread only.
#ifndef TARNVALE_QT_COINCONTROLTREEWIDGET_H
#define TARNVALE_QT_COINCONTROLTREEWIDGET_H

#include <QTreeWidget>
#include <QTreeWidgetItem>

class CoinControlTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr);
    ~CoinControlTreeWidget() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class CCoinControlWidgetItem : public QTreeWidgetItem {
public:
    // A row outside any tree, filled before it is added.
    CCoinControlWidgetItem() : QTreeWidgetItem(0) {}
    explicit CCoinControlWidgetItem(QTreeWidget* parent) : QTreeWidgetItem(parent, 0) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent) : QTreeWidgetItem(parent, 0) {}
    ~CCoinControlWidgetItem() override;

    bool operator<(const QTreeWidgetItem& other) const override;
};

#endif  // TARNVALE_QT_COINCONTROLTREEWIDGET_H
