#include <qt/qvaluecombobox.h>

QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent) {
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &QValueComboBox::handleSelectionChanged);
}

QVariant QValueComboBox::value() const { return itemData(currentIndex(), m_role); }

void QValueComboBox::selectByValue(const QVariant& value) {
    setCurrentIndex(findData(value, m_role));
}

void QValueComboBox::setRole(int role) { m_role = role; }

void QValueComboBox::handleSelectionChanged(int idx) { Q_EMIT valueChanged(); }
