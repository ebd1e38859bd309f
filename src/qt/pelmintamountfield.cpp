/*
 * Builds the amount field from a text box and a unit selector, and converts between typed text and
 * an amount on each call. The selector drives the unit: a new index reaches unitChanged, which
 * hands the unit to the box, and the box reads its text in the old unit and writes it again in the
 * new one. The box reports typing, stepping and sets from code through one signal, which the field
 * passes on as its own. parse and textOf are the two conversions behind reading, checking,
 * stepping and changing the unit, both bound to m_current_unit.
 */
#include <qt/guiutil.h>
#include <qt/pelmintamountfield.h>
#include <qt/pelmintunits.h>
#include <qt/qvaluecombobox.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

namespace {

// The same colour as QValidatedLineEdit's invalid state.
const char* const STYLE_INVALID = "background:#FF8080";

}  // namespace

AmountSpinBox::AmountSpinBox(QWidget* parent)
    : QAbstractSpinBox(parent),
      m_single_step(100000),  // a thousandth of the main unit
      m_maximum(PelmintUnits::maxAmount()) {
    setAlignment(Qt::AlignRight);
    // textEdited fires for the user's edits but not for setText, so setValue emits valueChanged
    // itself. Listening to textChanged here would make setValue notify twice.
    connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
}

CAmount AmountSpinBox::parse(const QString& text, bool* valid_out) const {
    CAmount amount = 0;
    bool valid = PelmintUnits::parseAmountText(m_current_unit, text, &amount);
    // The bound is the money limit, not m_maximum. Text above the field's own maximum therefore
    // still parses while it is being typed, and fixup or stepBy clamps it later.
    valid = valid && amount >= 0 && amount <= PelmintUnits::maxAmount();
    if (valid_out) *valid_out = valid;
    return valid ? amount : 0;
}

QString AmountSpinBox::textOf(CAmount amount) const {
    return PelmintUnits::amountText(m_current_unit, amount, false, DigitGrouping::Always);
}

CAmount AmountSpinBox::value(bool* valid_out) const { return parse(text(), valid_out); }

void AmountSpinBox::setValue(const CAmount& value) {
    lineEdit()->setText(textOf(value));
    Q_EMIT valueChanged();
}

QValidator::State AmountSpinBox::validate(QString& text, int& pos) const {
    // parse reports empty text as invalid, and Invalid here would stop the user from deleting the
    // last character.
    if (text.isEmpty()) return QValidator::Intermediate;
    bool valid = false;
    parse(text, &valid);
    // Never Acceptable, so that fixup runs whenever editing finishes.
    return valid ? QValidator::Intermediate : QValidator::Invalid;
}

void AmountSpinBox::fixup(QString& input) const {
    CAmount value = 0;
    if (input.isEmpty() && !m_allow_empty) {
        value = m_minimum;
    } else {
        bool valid = false;
        value = parse(input, &valid);
        // Text that does not parse is left as it is, which is also how an empty box stays empty
        // when that is allowed. A parsed amount is clamped: with limits 1000 and 5000, 7000
        // becomes 5000 and 200 becomes 1000.
        if (!valid) return;
    }
    value = std::max(std::min(value, m_maximum), m_minimum);
    input = textOf(value);
    lineEdit()->setText(input);
}

void AmountSpinBox::stepBy(int steps) {
    bool valid = false;
    // Unreadable or empty text counts as 0 here, so one step up from an empty box gives one single
    // step. With the default limits, 50000 stepped down by 100000 is -50000 and is clamped to 0.
    CAmount value = parse(text(), &valid);
    value += static_cast<CAmount>(steps) * m_single_step;
    value = std::max(std::min(value, m_maximum), m_minimum);
    setValue(value);
}

QAbstractSpinBox::StepEnabled AmountSpinBox::stepEnabled() const {
    if (isReadOnly()) return StepNone;
    if (text().isEmpty()) return StepUpEnabled;
    bool valid = false;
    const CAmount value = parse(text(), &valid);
    if (!valid) return StepNone;
    StepEnabled enabled = StepNone;
    if (value > m_minimum) enabled |= StepDownEnabled;
    if (value < m_maximum) enabled |= StepUpEnabled;
    return enabled;
}

void AmountSpinBox::setDisplayUnit(int unit) {
    bool valid = false;
    // The amount must be read before m_current_unit changes, or the same digits would mean another
    // amount. For example, 1.5 becomes 1500 in a unit a thousandth the size.
    const CAmount value = parse(text(), &valid);
    m_current_unit = unit;
    lineEdit()->setPlaceholderText(textOf(m_minimum));
    if (valid) {
        setValue(value);
    } else {
        QAbstractSpinBox::clear();
    }
}

bool AmountSpinBox::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Comma) {
            // Whatever the keyboard's decimal mark, the field's is ".".
            QKeyEvent period(event->type(), Qt::Key_Period, key->modifiers(), ".",
                             key->isAutoRepeat(), key->count());
            return QAbstractSpinBox::event(&period);
        }
    }
    return QAbstractSpinBox::event(event);
}

QSize AmountSpinBox::minimumSizeHint() const {
    if (m_cached_minimum_size_hint.width() > 0 && m_cached_minimum_size_hint.height() > 0)
        return m_cached_minimum_size_hint;
    ensurePolished();
    const QFontMetrics fm(fontMetrics());
    const int h = lineEdit()->minimumSizeHint().height();
    // Room for the longest amount and the cursor.
    const int w =
        GUIUtil::textPixelWidth(fm, PelmintUnits::amountText(0, PelmintUnits::maxAmount(), false,
                                                             DigitGrouping::Always)) +
        2;
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    QSize hint(w, h);
    QSize extra(35, 6);
    opt.rect.setSize(hint + extra);
    // The style decides how much room the frame and buttons take. Each pass adds to extra what the
    // edit area still lacks: if 120 pixels are needed and 110 are left, extra grows by 10. The
    // second pass corrects for the size the first one changed.
    for (int i = 0; i < 2; ++i) {
        extra +=
            hint - style()
                       ->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this)
                       .size();
        opt.rect.setSize(hint + extra);
    }
    hint += extra;
    hint.setHeight(h);
    opt.rect = rect();
    m_cached_minimum_size_hint = style()
                                     ->sizeFromContents(QStyle::CT_SpinBox, &opt, hint, this)
                                     .expandedTo(QApplication::globalStrut());
    return m_cached_minimum_size_hint;
}

PelmintAmountField::PelmintAmountField(QWidget* parent)
    : QWidget(parent), m_amount(new AmountSpinBox(this)) {
    m_amount->setLocale(QLocale::c());
    m_amount->installEventFilter(this);
    m_amount->setMaximumWidth(240);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_amount);
    m_unit = new QValueComboBox(this);
    m_unit->setModel(new PelmintUnits(this));
    m_unit->setRole(PelmintUnits::UnitRole);
    layout->addWidget(m_unit);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);

    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(m_amount);

    connect(m_amount, &AmountSpinBox::valueChanged, this, &PelmintAmountField::valueChanged);
    connect(m_unit, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &PelmintAmountField::unitChanged);
    // The combo box took its first entry when the model was set, before the connection above
    // existed, so the first unit and tool tip are applied by hand.
    unitChanged(m_unit->currentIndex());
}

CAmount PelmintAmountField::value(bool* valid_out) const { return m_amount->value(valid_out); }

void PelmintAmountField::setValue(const CAmount& value) { m_amount->setValue(value); }

void PelmintAmountField::setAllowEmpty(bool allow) { m_amount->setAllowEmpty(allow); }
void PelmintAmountField::setMinimum(const CAmount& min) { m_amount->setMinimum(min); }
void PelmintAmountField::setMaximum(const CAmount& max) { m_amount->setMaximum(max); }
void PelmintAmountField::setSingleStep(const CAmount& step) { m_amount->setSingleStep(step); }
void PelmintAmountField::setReadOnly(bool read_only) { m_amount->setReadOnly(read_only); }

void PelmintAmountField::setEnabled(bool enabled) {
    m_amount->setEnabled(enabled);
    m_unit->setEnabled(enabled);
}

void PelmintAmountField::clear() {
    // The text goes first, so that a unit change caused by the next line finds no amount to
    // convert and leaves the box empty.
    m_amount->clear();
    m_unit->setCurrentIndex(0);
}

void PelmintAmountField::setValid(bool valid) {
    m_amount->setStyleSheet(valid ? QString() : QString(STYLE_INVALID));
}

bool PelmintAmountField::validate() {
    bool valid = false;
    value(&valid);
    setValid(valid);
    return valid;
}

void PelmintAmountField::setDisplayUnit(int unit) { m_unit->selectByValue(unit); }

QWidget* PelmintAmountField::chainTabOrder(QWidget* prev) {
    QWidget::setTabOrder(prev, m_amount);
    QWidget::setTabOrder(m_amount, m_unit);
    return m_unit;
}

bool PelmintAmountField::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::FocusIn) setValid(true);
    return QWidget::eventFilter(object, event);
}

void PelmintAmountField::unitChanged(int idx) {
    m_unit->setToolTip(m_unit->itemData(idx, Qt::ToolTipRole).toString());
    const int unit = m_unit->itemData(idx, PelmintUnits::UnitRole).toInt();
    m_amount->setDisplayUnit(unit);
}
