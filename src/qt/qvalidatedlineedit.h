// QValidatedLineEdit: a line edit that shows invalid input with a red
// background. Validity is decided when the field loses focus, when it is
// enabled through its own slot and when validation is switched back on;
// while the user types the field looks valid. Besides the line edit's own
// input validator (which restricts what can be typed) it may consult a check
// validator that decides the final validity (a complete address, a proxy
// address, a URI) without restricting typing.
//
// Used as a promoted widget in forms; GUI thread only.
#ifndef TARNVALE_QT_QVALIDATEDLINEEDIT_H
#define TARNVALE_QT_QVALIDATEDLINEEDIT_H

#include <QLineEdit>

class QValidator;

class QValidatedLineEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent);

    // Marks the field valid, then clears it.
    void resetAndClear();
    // Replaces the check validator; the caller keeps ownership, and the
    // validator must outlive the line edit.
    void installCheckValidator(const QValidator* validator);
    // True when the check validator (when set) finds the current text
    // Acceptable, even while the field is disabled or still shows an
    // earlier check; otherwise the state last shown.
    bool hasValidInput() const;
    // Off: the field looks valid and focus changes decide nothing. On: the
    // text is checked at once.
    void setValidationEnabled(bool enabled);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

public Q_SLOTS:
    // Shows the state (no signal); showing the state already shown does
    // nothing.
    void setValid(bool valid);
    // Disabling first looks valid, enabling first checks the text, so that
    // a disabled field never looks invalid.
    void setEnabled(bool enabled);

Q_SIGNALS:
    // After every check (never while validation is off).
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

private Q_SLOTS:
    void markValid();
    void checkValidity();

private:
    bool m_valid{true};
    bool m_validation_enabled{true};
    const QValidator* m_check_validator{nullptr};
};

#endif  // TARNVALE_QT_QVALIDATEDLINEEDIT_H
