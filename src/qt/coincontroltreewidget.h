// CoinControlTreeWidget: the coin tree of the coin selection dialog. Space
// toggles the current row's check box, Escape closes the dialog with the
// accepted result (the selection is in force however it closes).
//
// CCoinControlWidgetItem: a row of that tree; the amount, date and
// confirmations columns sort by their Qt::UserRole integers, not by text.
// Those integers, the texts given before the row joins a tree, and the coin
// a row stands for are kept in the row itself rather than in Qt's per-role
// lists: a fill of many thousand rows then allocates, sorts and frees far
// less. Reading them through data() answers as before. GUI thread only.
#ifndef TARNVALE_QT_COINCONTROLTREEWIDGET_H
#define TARNVALE_QT_COINCONTROLTREEWIDGET_H

#include <primitives/transaction.h>

#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <array>
#include <optional>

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
    // Roles of the address column that tell the coin a row stands for: the
    // transaction id's hex and the output's index, or an extension output's
    // id in hex.
    enum Role {
        CoinTxIdRole = Qt::UserRole,
        OutputIndexRole = Qt::UserRole + 1,
        MwebOutputIdRole = Qt::UserRole + 3,
    };
    static constexpr int kType = QTreeWidgetItem::UserType + 1;

    // A row outside any tree, filled before it is added.
    CCoinControlWidgetItem() : QTreeWidgetItem(kType) {}
    explicit CCoinControlWidgetItem(QTreeWidget* parent) : QTreeWidgetItem(parent, kType) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent) : QTreeWidgetItem(parent, kType) {}
    ~CCoinControlWidgetItem() override;

    // The coin this row stands for; none for an address row.
    void setCoin(const OutputRef& coin);
    const OutputRef* coin() const { return m_coin ? &*m_coin : nullptr; }

    QVariant data(int column, int role) const override;
    void setData(int column, int role, const QVariant& value) override;
    bool operator<(const QTreeWidgetItem& other) const override;
    // operator< on `column`, for rows not yet in a tree.
    static bool lessThan(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column);

private:
    static constexpr int kColumns = 6;
    bool HasText(int column) const {
        return column >= 0 && column < kColumns && (m_text_set >> column & 1u);
    }

    // The columns' texts, set while the row was outside a tree; unset ones
    // are held by the base class.
    std::array<QString, kColumns> m_texts;
    unsigned m_text_set{0};
    // Amount, date and confirmations, by SortKeyIndex, set as the texts are.
    std::array<qlonglong, 3> m_keys{};
    std::array<bool, 3> m_has_key{};
    std::optional<OutputRef> m_coin;
};

#endif  // TARNVALE_QT_COINCONTROLTREEWIDGET_H
