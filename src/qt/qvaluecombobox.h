// QValueComboBox: a combo box whose value is the data of the selected item
// in one role (Qt::UserRole unless changed), exposed as the user property,
// so that a QDataWidgetMapper reads and writes the item data rather than
// the text shown (the language and unit selectors).
//
// Used as a promoted widget in forms; GUI thread only.
#ifndef TARNVALE_QT_QVALUECOMBOBOX_H
#define TARNVALE_QT_QVALUECOMBOBOX_H

#include <QComboBox>
#include <QVariant>

class QValueComboBox : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE selectByValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    // The current item's data in the role; invalid when nothing is selected.
    QVariant value() const;
    // Selects the first item whose data in the role equals `value`; none
    // (index -1) when no item carries it.
    void selectByValue(const QVariant& value);
    void setRole(int role);

Q_SIGNALS:
    // On every change of the current index, by the user or by code.
    void valueChanged();

private Q_SLOTS:
    void handleSelectionChanged(int idx);

private:
    int m_role{Qt::UserRole};
};

#endif  // TARNVALE_QT_QVALUECOMBOBOX_H
