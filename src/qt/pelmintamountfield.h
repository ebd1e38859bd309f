// PelmintAmountField: the widget in which an amount is typed or shown in any
// of the four display units: an amount box (AmountSpinBox) and a unit
// selector beside it. Forms place it as a promoted widget; the owning page
// reads value(), fills it with setValue(), follows the options model's unit
// with setDisplayUnit() and colours it with setValid().
//
// The box's text is its state: every read parses it again in the current
// unit. Typing is restricted as it happens (a ninth decimal in unit 0, a
// second point, a sign or an amount over the money limit is refused); a
// comma typed enters the decimal point. Minimum and maximum only apply when
// editing finishes or when stepping; setValue shows any amount unchanged.
//
// GUI thread only. Bad text is never an error of the widget: value() gives 0
// with the validity flag false and the page decides what to report.
#ifndef TARNVALE_QT_PELMINTAMOUNTFIELD_H
#define TARNVALE_QT_PELMINTAMOUNTFIELD_H

#include <consensus/amount.h>

#include <QAbstractSpinBox>
#include <QWidget>

class AmountSpinBox;
class QValueComboBox;

class PelmintAmountField : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qint64 value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit PelmintAmountField(QWidget* parent = nullptr);

    // 0 when the text is empty or not an amount in [0, money limit];
    // `valid_out` (may be null) says which.
    CAmount value(bool* valid_out = nullptr) const;
    // The amount's text in the current unit; emits valueChanged.
    void setValue(const CAmount& value);

    // Take effect when editing finishes or on the next step; nothing is
    // re-rendered now. Without allowEmpty an emptied field becomes the
    // minimum.
    void setAllowEmpty(bool allow);
    void setMinimum(const CAmount& min);
    void setMaximum(const CAmount& max);
    void setSingleStep(const CAmount& step);

    void setReadOnly(bool read_only);
    // Both the box and the unit selector.
    void setEnabled(bool enabled);
    // Empties the text (no valueChanged) and selects unit 0.
    void clear();
    // Paints the box as invalid until it next gets focus or validates.
    void setValid(bool valid);
    // Parses the text (an empty one is invalid), colours the box and says
    // whether it is an amount.
    bool validate();
    // Selects the unit (index 0..3); the amount is kept and re-rendered.
    void setDisplayUnit(int unit);
    // prev -> box -> unit selector; returns the selector.
    QWidget* chainTabOrder(QWidget* prev);

    // For the owning page's tests and tab chains.
    AmountSpinBox* spinBox() const { return m_amount; }
    QValueComboBox* unitSelector() const { return m_unit; }

Q_SIGNALS:
    void valueChanged();

protected:
    // Focus-in clears the invalid colouring.
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void unitChanged(int idx);

private:
    AmountSpinBox* m_amount;
    QValueComboBox* m_unit;
};

// The amount box of PelmintAmountField; see there.
class AmountSpinBox : public QAbstractSpinBox {
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent);

    // The text read in the current unit; `valid_out` as the field's value.
    CAmount value(bool* valid_out = nullptr) const;
    void setValue(const CAmount& value);
    void setDisplayUnit(int unit);
    int displayUnit() const { return m_current_unit; }

    void setAllowEmpty(bool allow) { m_allow_empty = allow; }
    void setMinimum(const CAmount& min) { m_minimum = min; }
    void setMaximum(const CAmount& max) { m_maximum = max; }
    void setSingleStep(const CAmount& step) { m_single_step = step; }

    void stepBy(int steps) override;
    void fixup(QString& input) const override;
    QValidator::State validate(QString& text, int& pos) const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void valueChanged();

protected:
    bool event(QEvent* event) override;
    StepEnabled stepEnabled() const override;

private:
    CAmount parse(const QString& text, bool* valid_out) const;
    QString textOf(CAmount amount) const;

    int m_current_unit{0};
    CAmount m_single_step;
    mutable QSize m_cached_minimum_size_hint;
    bool m_allow_empty{true};
    CAmount m_minimum{0};
    CAmount m_maximum;
};

#endif  // TARNVALE_QT_PELMINTAMOUNTFIELD_H
