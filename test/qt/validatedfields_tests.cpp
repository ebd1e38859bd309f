// The address validators, the validated line edit and the value combo box,
// driven as a user drives them: typing, pasting, focus moving away and back,
// choosing an entry.
#include <gtest/gtest.h>
#include <qt/addressvalidators.h>
#include <qt/gui_shot.h>
#include <qt/pelmintunits.h>
#include <qt/qt_test_support.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>

#include <QApplication>
#include <QDataWidgetMapper>
#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

namespace {

TEST(AddressEntryValidatorTest, CleansAndRestricts) {
    struct Case {
        const char* input;
        QValidator::State state;
        const char* cleaned;
    };
    const Case cases[] = {
        {"", QValidator::Intermediate, ""},
        {"  abc123  ", QValidator::Acceptable, "abc123"},
        // No-break, zero-width, zero-width no-break, tab, line break, em
        // space, line separator.
        {"\xC2\xA0"
         "a\xE2\x80\x8B"
         "b\xEF\xBB\xBF"
         "c\t\n\xE2\x80\x83"
         "d\xE2\x80\xA8",
         QValidator::Acceptable, "abcd"},
        {"io", QValidator::Acceptable, "io"},
        {"abcI", QValidator::Invalid, "abcI"},
        {"O12", QValidator::Invalid, "O12"},
        {"ab-c", QValidator::Invalid, "ab-c"},
        {"caf\xC3\xA9", QValidator::Invalid, "caf\xC3\xA9"},
        {" \xE2\x80\x8B ", QValidator::Acceptable, ""},
    };
    const PelmintAddressEntryValidator validator(nullptr);
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.input);
        int pos = text.size();
        EXPECT_EQ(validator.validate(text, pos), c.state) << c.input;
        EXPECT_EQ(text, QString::fromUtf8(c.cleaned)) << c.input;
        EXPECT_LE(pos, text.size());
    }
    // The cursor moves back by what went before it.
    QString text = QStringLiteral(" a b|c");
    int pos = 4;
    validator.validate(text, pos);
    EXPECT_EQ(pos, 2);
}

TEST(AddressCheckValidatorTest, EveryFormOfTheNetwork) {
    const QStringList main_addresses = AddressTextsOfEveryForm();
    const ScopedNetwork selected("regtest");
    const PelmintAddressCheckValidator validator(nullptr);
    for (const QString& address : AddressTextsOfEveryForm()) {
        QString text = address;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), QValidator::Acceptable) << address.toStdString();
        EXPECT_EQ(text, address);
        // Witness and stealth texts may be written in upper case.
        text = address.toUpper();
        const bool case_free = !address.startsWith(QLatin1String("rtarnv")) &&
                               !address.startsWith(QLatin1String("tmweb"));
        EXPECT_EQ(validator.validate(text, pos),
                  case_free ? QValidator::Invalid : QValidator::Acceptable)
            << address.toStdString();
    }
    for (const QString& address : main_addresses) {
        QString text = address;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), QValidator::Invalid) << address.toStdString();
    }
    QString empty;
    int pos = 0;
    EXPECT_EQ(validator.validate(empty, pos), QValidator::Invalid);
}

// Accepts every text: the check validator of the tests below.
class AcceptAll : public QValidator {
public:
    State validate(QString&, int&) const override { return Acceptable; }
};

// Accepts only "good".
class OnlyGood : public QValidator {
public:
    State validate(QString& text, int&) const override {
        return text == QLatin1String("good") ? Acceptable : Invalid;
    }
};

const QString INVALID_LOOK = QStringLiteral("background:#FF8080");

// A window with the line edit under test and a second field to move the
// focus to, shown and active.
class ValidatedLineEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&m_window);
        m_edit = new QValidatedLineEdit(&m_window);
        m_other = new QLineEdit(&m_window);
        layout->addWidget(m_edit);
        layout->addWidget(m_other);
        m_window.resize(320, 90);
        ASSERT_TRUE(ActivateWindow(m_window));
        m_edit->setFocus();
    }

    // Tab away and back, as a user leaves the field and returns.
    void LeaveField() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); }
    void EnterField() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab); }

    QWidget m_window;
    QValidatedLineEdit* m_edit;
    QLineEdit* m_other;
};

TEST_F(ValidatedLineEditTest, RedOnFocusOutWithBadTextClearedOnFocusIn) {
    OnlyGood check;
    m_edit->installCheckValidator(&check);
    QSignalSpy checks(m_edit, &QValidatedLineEdit::validationDidChange);

    QTest::keyClicks(m_edit, QStringLiteral("bad"));
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    LeaveField();
    ASSERT_EQ(QApplication::focusWidget(), m_other);
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);
    EXPECT_FALSE(m_edit->hasValidInput());
    ASSERT_EQ(checks.count(), 1);
    EXPECT_EQ(checks.at(0).at(0).value<QValidatedLineEdit*>(), m_edit);
    EXPECT_TRUE(GuiShot(m_window, QStringLiteral("validated_line_edit_invalid")));

    EnterField();
    ASSERT_EQ(QApplication::focusWidget(), m_edit);
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    // The stored state is valid again, but the text is still not.
    EXPECT_TRUE(m_edit->hasValidInput());

    m_edit->selectAll();
    QTest::keyClicks(m_edit, QStringLiteral("good"));
    LeaveField();
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    EXPECT_TRUE(m_edit->hasValidInput());
    EXPECT_EQ(checks.count(), 2);

    // Typing never shows red, even where the field was red.
    EnterField();
    m_edit->selectAll();
    QTest::keyClicks(m_edit, QStringLiteral("x"));
    LeaveField();
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);
    EnterField();
    QTest::keyClick(m_edit, Qt::Key_Backspace);
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    // Empty text is valid when checked, and then valid input too, though
    // the check validator refuses it: the state shown decides.
    LeaveField();
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    EXPECT_TRUE(m_edit->hasValidInput());
}

TEST_F(ValidatedLineEditTest, InputValidatorDecidesFirst) {
    // "5" may still become 10..100: Intermediate, so invalid when left,
    // though the check validator accepts anything.
    QIntValidator range(10, 100);
    AcceptAll check;
    m_edit->setValidator(&range);
    m_edit->installCheckValidator(&check);
    QTest::keyClicks(m_edit, QStringLiteral("5"));
    LeaveField();
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);
    EnterField();
    QTest::keyClick(m_edit, Qt::Key_End);
    QTest::keyClicks(m_edit, QStringLiteral("0"));
    EXPECT_EQ(m_edit->text(), QStringLiteral("50"));
    LeaveField();
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
}

TEST_F(ValidatedLineEditTest, ValidationOffChangesNothing) {
    OnlyGood check;
    m_edit->installCheckValidator(&check);
    QTest::keyClicks(m_edit, QStringLiteral("bad"));
    LeaveField();
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);

    QSignalSpy checks(m_edit, &QValidatedLineEdit::validationDidChange);
    m_edit->setValidationEnabled(false);
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    EnterField();
    LeaveField();
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    EXPECT_EQ(checks.count(), 0);
    // On again: checked at once.
    m_edit->setValidationEnabled(true);
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);
    EXPECT_EQ(checks.count(), 1);
}

TEST_F(ValidatedLineEditTest, DisabledNeverLooksInvalid) {
    OnlyGood check;
    m_edit->installCheckValidator(&check);
    QTest::keyClicks(m_edit, QStringLiteral("bad"));
    LeaveField();
    ASSERT_EQ(m_edit->styleSheet(), INVALID_LOOK);
    m_edit->setEnabled(false);
    EXPECT_FALSE(m_edit->isEnabled());
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
    m_edit->setEnabled(true);
    EXPECT_TRUE(m_edit->isEnabled());
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);

    m_edit->resetAndClear();
    EXPECT_TRUE(m_edit->text().isEmpty());
    EXPECT_TRUE(m_edit->styleSheet().isEmpty());
}

TEST_F(ValidatedLineEditTest, SettingTheSameStateTwiceRestylesOnce) {
    int style_changes = 0;
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::StyleChange) ++*count;
            return false;
        }
    } counter(&style_changes);
    m_edit->installEventFilter(&counter);
    m_edit->setValid(false);
    const int after_first = style_changes;
    EXPECT_GT(after_first, 0);
    m_edit->setValid(false);
    EXPECT_EQ(style_changes, after_first);
    EXPECT_EQ(m_edit->styleSheet(), INVALID_LOOK);
}

TEST_F(ValidatedLineEditTest, AddressFieldRefusesTypedIAndO) {
    PelmintAddressEntryValidator entry(nullptr);
    m_edit->setValidator(&entry);
    QTest::keyClicks(m_edit, QStringLiteral("ab IOio c"));
    EXPECT_EQ(m_edit->text(), QStringLiteral("abioc"));
}

// A combo box of the display units, as the options dialog has it.
class ValueComboBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_units = new PelmintUnits(&m_combo);
        m_combo.setModel(m_units);
        m_combo.resize(200, 30);
        ASSERT_TRUE(ActivateWindow(m_combo));
    }

    QValueComboBox m_combo;
    PelmintUnits* m_units;
};

TEST_F(ValueComboBoxTest, ValueIsTheItemData) {
    EXPECT_EQ(m_combo.value(), QVariant(0));
    QSignalSpy changes(&m_combo, &QValueComboBox::valueChanged);
    QTest::keyClick(&m_combo, Qt::Key_Down);
    EXPECT_EQ(m_combo.currentText(), QStringLiteral("tarnites"));
    EXPECT_EQ(m_combo.value(), QVariant(1));
    EXPECT_EQ(changes.count(), 1);

    m_combo.selectByValue(3);
    EXPECT_EQ(m_combo.currentIndex(), 3);
    EXPECT_EQ(changes.count(), 2);
    // Selecting what is selected says nothing.
    m_combo.selectByValue(3);
    EXPECT_EQ(changes.count(), 2);
    // A value no item carries: nothing selected, and that is a change.
    m_combo.selectByValue(7);
    EXPECT_EQ(m_combo.currentIndex(), -1);
    EXPECT_FALSE(m_combo.value().isValid());
    EXPECT_EQ(changes.count(), 3);
    m_combo.selectByValue(2);
    EXPECT_TRUE(GuiShot(m_combo, QStringLiteral("value_combo_box")));

    // Another role: the labels.
    m_combo.setRole(Qt::DisplayRole);
    EXPECT_EQ(m_combo.value(), QVariant(QStringLiteral("tarnons")));
    m_combo.selectByValue(QStringLiteral("TARNV"));
    EXPECT_EQ(m_combo.currentIndex(), 0);
}

TEST(ValueComboBoxEmptyTest, NoItemsNoValue) {
    QValueComboBox combo;
    EXPECT_FALSE(combo.value().isValid());
}

// The mapper reads and writes the item data through the user property.
TEST_F(ValueComboBoxTest, WidgetMapperWritesTheData) {
    QStandardItemModel options(1, 1);
    options.setData(options.index(0, 0), 2);
    QDataWidgetMapper mapper;
    mapper.setModel(&options);
    mapper.setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    mapper.addMapping(&m_combo, 0);
    mapper.toFirst();
    EXPECT_EQ(m_combo.currentText(), QStringLiteral("tarnons"));
    QTest::keyClick(&m_combo, Qt::Key_Down);
    ASSERT_TRUE(mapper.submit());
    EXPECT_EQ(options.data(options.index(0, 0)), QVariant(3));
}

}  // namespace
