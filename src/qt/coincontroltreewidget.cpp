/*
 * Holds a coin row's sort keys, texts and coin in plain fields and answers Qt's item calls from
 * them. A row is filled through setData while it stands outside a tree, and those writes land in
 * the fields. Once it has joined one, setData goes to the base class and drops the field it
 * replaces, so data can look at the fields first and fall back to the base class. Sorting goes
 * through lessThan, which compares the stored integers directly when both rows have them. The tree
 * class handles Space and Escape itself.
 */
#include <qt/coincontroltreewidget.h>
#include <util/strencodings.h>

#include <QDialog>
#include <QKeyEvent>
#include <algorithm>

namespace {

// Column numbers here and in SortKeyIndex must stay equal to CoinControlDialog::Column: address 3,
// amount 1, date 4, confirmations 5.
constexpr int kAddressColumn = 3;

// The columns that sort by value, and where the row keeps each one's key:
// amount, date, confirmations; -1 for the others.
int SortKeyIndex(int column) {
    switch (column) {
        case 1:
            return 0;
        case 4:
            return 1;
        case 5:
            return 2;
        default:
            return -1;
    }
}

}  // namespace

CoinControlTreeWidget::CoinControlTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

CoinControlTreeWidget::~CoinControlTreeWidget() = default;

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        if (QTreeWidgetItem* item = currentItem()) {
            // The base handler is not called for Space, so the box changes once per press
            // whichever column is current. A partly checked row becomes checked.
            item->setCheckState(0,
                                item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    } else if (event->key() == Qt::Key_Escape) {
        // Taken here: passed on, the dialog would reject itself after all.
        event->accept();
        // Looks at the direct parent only: under any other kind of parent, Escape is swallowed and
        // nothing closes.
        if (auto* dialog = qobject_cast<QDialog*>(parentWidget())) dialog->done(QDialog::Accepted);
    } else {
        QTreeWidget::keyPressEvent(event);
    }
}

CCoinControlWidgetItem::~CCoinControlWidgetItem() = default;

void CCoinControlWidgetItem::setCoin(const OutputRef& coin) {
    m_coin = coin;
    // Outside a tree there is no view to tell.
    if (treeWidget()) emitDataChanged();
}

QVariant CCoinControlWidgetItem::data(int column, int role) const {
    if ((role == Qt::DisplayRole || role == Qt::EditRole) && HasText(column)) {
        return m_texts[column];
    }
    // CoinTxIdRole is the same number as Qt::UserRole. The two do not collide because the address
    // column has no sort key, so its request passes on to the coin roles below.
    if (role == Qt::UserRole) {
        const int key = SortKeyIndex(column);
        if (key >= 0 && m_has_key[key]) return QVariant(m_keys[key]);
    }
    if (m_coin && column == kAddressColumn) {
        const COutPoint* outpoint = std::get_if<COutPoint>(&*m_coin);
        switch (role) {
            case CoinTxIdRole:
                if (outpoint) return QString::fromStdString(outpoint->hash.ToHex());
                break;
            case OutputIndexRole:
                if (outpoint) return outpoint->n;
                break;
            case MwebOutputIdRole:
                // Asking for the id of the other kind of coin falls through to the base class, so
                // an outpoint has no extension output id and the reverse.
                if (!outpoint) {
                    return QString::fromStdString(BytesToHex(std::get<mw::Hash>(*m_coin).span()));
                }
                break;
        }
    }
    return QTreeWidgetItem::data(column, role);
}

void CCoinControlWidgetItem::setData(int column, int role, const QVariant& value) {
    // A row already in a tree is changed as Qt changes it, so that the view
    // and itemChanged hear of it exactly as before.
    const bool outside = treeWidget() == nullptr;
    // Display and edit role share one text, as they do in QTreeWidgetItem.
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        if (outside && column >= 0 && column < kColumns && value.userType() == QMetaType::QString) {
            m_texts[column] = value.toString();
            m_text_set |= 1u << column;
            return;
        }
        // This write goes to the base class, so the stored text must go, or data would keep
        // returning the old one.
        if (HasText(column)) {
            m_text_set &= ~(1u << column);
            m_texts[column] = QString();
        }
    }
    const int key = role == Qt::UserRole ? SortKeyIndex(column) : -1;
    if (key >= 0) {
        const int type = value.userType();
        if (outside &&
            (type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::UInt)) {
            m_keys[key] = value.toLongLong();
            m_has_key[key] = true;
            return;
        }
        // The base class takes over the value; a key left set would hide it in data and in
        // lessThan.
        m_has_key[key] = false;
    }
    QTreeWidgetItem::setData(column, role, value);
}

bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const {
    return lessThan(*this, other, treeWidget() ? treeWidget()->sortColumn() : 0);
}

namespace {

// Qt's order of two display values (QTreeWidgetItem::operator<): integers
// by value, then floating point, anything else as locale-aware text.
int ValueClass(const QVariant& value) {
    switch (value.userType()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::QChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::ULong:
        case QMetaType::Long:
            return 0;
        case QMetaType::Float:
        case QMetaType::Double:
            return 1;
        default:
            return 2;
    }
}

bool DisplayLess(const QVariant& a, const QVariant& b) {
    // The wider class of the two decides: 10 against 2.5 compares as reals, 10 against "abc" as
    // text.
    switch (std::max(ValueClass(a), ValueClass(b))) {
        case 0:
            return a.toLongLong() < b.toLongLong();
        case 1:
            return a.toReal() < b.toReal();
        default:
            return a.toString().localeAwareCompare(b.toString()) < 0;
    }
}

}  // namespace

bool CCoinControlWidgetItem::lessThan(const QTreeWidgetItem& a, const QTreeWidgetItem& b,
                                      int column) {
    const int key = SortKeyIndex(column);
    if (key >= 0) {
        // The type check is what makes the casts below valid, since a tree may also hold plain
        // items.
        if (a.type() == kType && b.type() == kType) {
            const auto& left = static_cast<const CCoinControlWidgetItem&>(a);
            const auto& right = static_cast<const CCoinControlWidgetItem&>(b);
            if (left.m_has_key[key] && right.m_has_key[key]) {
                return left.m_keys[key] < right.m_keys[key];
            }
        }
        // With a key missing on either side both values are read through data, which finds them in
        // either store; a value never set counts as 0.
        return a.data(column, Qt::UserRole).toLongLong() <
               b.data(column, Qt::UserRole).toLongLong();
    }
    return DisplayLess(a.data(column, Qt::DisplayRole), b.data(column, Qt::DisplayRole));
}
