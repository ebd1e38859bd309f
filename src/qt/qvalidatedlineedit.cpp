#include <qt/qvalidatedlineedit.h>

#include <QValidator>

namespace {
const char* const INVALID_STYLE = "background:#FF8080";
}

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QValidatedLineEdit::textChanged, this, &QValidatedLineEdit::markValid);
}

void QValidatedLineEdit::setValid(bool valid) {
    if (valid == m_valid) return;
    setStyleSheet(valid ? QString() : QString::fromLatin1(INVALID_STYLE));
    m_valid = valid;
}

void QValidatedLineEdit::focusInEvent(QFocusEvent* event) {
    // The red look goes while the user corrects the text.
    setValid(true);
    QLineEdit::focusInEvent(event);
}

void QValidatedLineEdit::focusOutEvent(QFocusEvent* event) {
    checkValidity();
    QLineEdit::focusOutEvent(event);
}

void QValidatedLineEdit::markValid() {
    // Typing never shows red; the check comes when the field is left.
    setValid(true);
}

void QValidatedLineEdit::resetAndClear() {
    setValid(true);
    clear();
}

void QValidatedLineEdit::setEnabled(bool enabled) {
    if (!enabled) {
        setValid(true);
    } else {
        checkValidity();
    }
    QLineEdit::setEnabled(enabled);
}

void QValidatedLineEdit::checkValidity() {
    if (!m_validation_enabled) return;
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        setValid(true);
        if (m_check_validator) {
            QString address = text();
            int position = 0;
            setValid(m_check_validator->validate(address, position) == QValidator::Acceptable);
        }
    } else {
        setValid(false);
    }
    Q_EMIT validationDidChange(this);
}

void QValidatedLineEdit::installCheckValidator(const QValidator* validator) {
    m_check_validator = validator;
}

bool QValidatedLineEdit::hasValidInput() const {
    if (m_check_validator) {
        QString address = text();
        int position = 0;
        if (m_check_validator->validate(address, position) == QValidator::Acceptable) return true;
    }
    return m_valid;
}

void QValidatedLineEdit::setValidationEnabled(bool enabled) {
    m_validation_enabled = enabled;
    if (enabled) {
        checkValidity();
    } else {
        setValid(true);
    }
}
