// The amount field driven by keys: what typing, stepping, finishing an edit
// and switching units do to its text and value, as one table of steps.
#include <gtest/gtest.h>
#include <qt/pelmintamountfield.h>
#include <qt/pelmintunits.h>
#include <qt/qt_test_support.h>
#include <qt/qvaluecombobox.h>

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace {

// "_" stands for U+2009 in expected texts.
QString T(const char* text) {
    return QString::fromUtf8(text).replace(QLatin1Char('_'), QChar(0x2009));
}

class AmountFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        field = new PelmintAmountField(&window);
        other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        ASSERT_TRUE(ActivateWindow(window));
        field->spinBox()->setFocus();
    }

    QLineEdit* edit() { return field->spinBox()->findChild<QLineEdit*>(); }
    QString text() { return edit()->text(); }
    void type(const char* keys) { QTest::keyClicks(field->spinBox(), keys); }
    // Editing finishes when the box loses focus.
    void finish() {
        other->setFocus();
        field->spinBox()->setFocus();
    }
    void stepUp() { QTest::keyClick(field->spinBox(), Qt::Key_Up); }
    // Whether a key step runs: a step always emits valueChanged (a clamped
    // one too), a disabled direction does not.
    bool steps(Qt::Key key) {
        QSignalSpy changed(field, &PelmintAmountField::valueChanged);
        QTest::keyClick(field->spinBox(), key);
        return changed.count() > 0;
    }

    QWidget window;
    PelmintAmountField* field{nullptr};
    QLineEdit* other{nullptr};
};

TEST_F(AmountFieldTest, EmptyFieldStepsUpFromZero) {
    bool valid = true;
    EXPECT_EQ(field->value(&valid), 0);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(field->validate());
    EXPECT_EQ(field->spinBox()->styleSheet(), "background:#FF8080");
    EXPECT_EQ(edit()->placeholderText(), "0.00000000");
    QSignalSpy changed(field, &PelmintAmountField::valueChanged);
    // Down does nothing on an empty field, up gives one step.
    EXPECT_FALSE(steps(Qt::Key_Down));
    EXPECT_EQ(text(), "");
    stepUp();
    EXPECT_EQ(text(), "0.00100000");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(field->value(&valid), 100000);
    EXPECT_TRUE(valid);
    // Focus back in clears the invalid colour.
    other->setFocus();
    field->spinBox()->setFocus();
    EXPECT_EQ(field->spinBox()->styleSheet(), "");
}

TEST_F(AmountFieldTest, TypingTable) {
    struct Row {
        const char* what;
        int unit;
        const char* keys;
        const char* while_typing;
        const char* after_finish;
        CAmount value;
    };
    const std::vector<Row> rows = {
        {"a comma enters the point", 0, "1,5", "1.5", "1.50000000", 150000000},
        {"digits are grouped when editing ends", 0, "12345", "12345", "12_345.00000000",
         1234500000000},
        {"a ninth decimal is refused", 0, "0.123456789", "0.12345678", "0.12345678", 12345678},
        {"a second point is refused", 0, "1.2.3", "1.23", "1.23000000", 123000000},
        {"a sign after digits is refused", 0, "5-", "5", "5.00000000", 500000000},
        {"a third decimal in unit 2 is refused", 2, "1.234", "1.23", "1.23", 123},
        {"no digit after the point in unit 3", 3, "7.5", "7.", "7", 7},
        {"over the limit is refused", 0, "840000001", "84000000", "84_000_000.00000000",
         PelmintUnits::maxAmount()},
    };
    for (const Row& row : rows) {
        field->clear();
        field->setDisplayUnit(row.unit);
        type(row.keys);
        EXPECT_EQ(text(), T(row.while_typing)) << row.what;
        finish();
        EXPECT_EQ(text(), T(row.after_finish)) << row.what;
        bool valid = false;
        EXPECT_EQ(field->value(&valid), row.value) << row.what;
        EXPECT_TRUE(valid) << row.what;
    }
}

TEST_F(AmountFieldTest, LimitMinimumAndEmpty) {
    // At the limit step up is off and a step stays there.
    field->setValue(PelmintUnits::maxAmount());
    bool valid = false;
    EXPECT_EQ(field->value(&valid), PelmintUnits::maxAmount());
    EXPECT_TRUE(valid);
    EXPECT_FALSE(steps(Qt::Key_Up));
    EXPECT_EQ(text(), T("84_000_000.00000000"));
    EXPECT_TRUE(steps(Qt::Key_Down));
    EXPECT_EQ(text(), T("83_999_999.99900000"));

    // A minimum applies only when editing ends.
    field->clear();
    field->setMinimum(1000);
    type("0.00000500");
    EXPECT_EQ(field->value(&valid), 500);
    EXPECT_TRUE(valid);
    finish();
    EXPECT_EQ(text(), "0.00001000");

    // An emptied field stays empty unless empty is not allowed.
    field->clear();
    finish();
    EXPECT_EQ(text(), "");
    field->setAllowEmpty(false);
    finish();
    EXPECT_EQ(text(), "0.00001000");

    // Read-only: no steps at all.
    field->setValue(5000);
    field->setReadOnly(true);
    EXPECT_FALSE(steps(Qt::Key_Up));
    EXPECT_FALSE(steps(Qt::Key_Down));
    EXPECT_EQ(text(), "0.00005000");
}

TEST_F(AmountFieldTest, UnitSwitchKeepsTheAmountAndClearSelectsUnitZero) {
    QSignalSpy changed(field, &PelmintAmountField::valueChanged);
    field->setValue(1);
    ASSERT_EQ(text(), "0.00000001");
    // The last unit through the selector's own keys.
    QTest::keyClick(field->unitSelector(), Qt::Key_End);
    EXPECT_EQ(field->unitSelector()->value().toInt(), 3);
    EXPECT_EQ(text(), "1");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(field->unitSelector()->toolTip(), PelmintUnits::unitDescription(3));

    // An empty text stays empty and only the placeholder follows.
    field->clear();
    EXPECT_EQ(field->unitSelector()->currentIndex(), 0);
    changed.clear();
    QTest::keyClick(field->unitSelector(), Qt::Key_End);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(edit()->placeholderText(), "0");
    EXPECT_EQ(changed.count(), 0);

    // 1 unit 0 in unit 1 reads 1 000.00000.
    field->setDisplayUnit(0);
    field->setValue(100000000);
    field->setDisplayUnit(1);
    EXPECT_EQ(text(), T("1_000.00000"));
    field->clear();
    EXPECT_EQ(field->unitSelector()->currentIndex(), 0);
}

}  // namespace
