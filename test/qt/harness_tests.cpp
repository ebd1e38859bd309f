// The harness the window tests stand on: a Designer form compiled by uic
// with the two promoted widgets and slots connected by name, as the
// windows' forms are built, and GuiShot's verdict on what it grabbed.
#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/pelmintunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <string>

#include "ui_promotedfields.h"

namespace {

// A dialog on the form, with a slot of the form's naming pattern.
class PromotedFieldsDialog : public QDialog {
    Q_OBJECT

public:
    PromotedFieldsDialog() {
        m_ui.setupUi(this);
        for (const int unit : PelmintUnits::unitList()) {
            m_ui.unitBox->addItem(PelmintUnits::unitLabel(unit), unit);
        }
    }

    Ui::PromotedFields m_ui;
    int m_unit_changes{0};

private Q_SLOTS:
    // Connected by setupUi's connect-by-name.
    void on_unitBox_valueChanged() { ++m_unit_changes; }
};

TEST(FormTest, UicBuildsThePromotedWidgetsAndConnectsByName) {
    PromotedFieldsDialog dialog;
    // Our classes, not the plain bases the form extends.
    ASSERT_NE(qobject_cast<QValidatedLineEdit*>(dialog.m_ui.addressEdit), nullptr);
    ASSERT_NE(qobject_cast<QValueComboBox*>(dialog.m_ui.unitBox), nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Promoted fields"));
    EXPECT_EQ(dialog.m_ui.addressEdit->placeholderText(), QStringLiteral("tarnvale:"));
    EXPECT_EQ(dialog.m_ui.addressLabel->buddy(), dialog.m_ui.addressEdit);

    // Filling the box selected its first item: one change so far.
    EXPECT_EQ(dialog.m_unit_changes, 1);
    dialog.m_ui.unitBox->selectByValue(3);
    EXPECT_EQ(dialog.m_unit_changes, 2);
    EXPECT_EQ(dialog.m_ui.unitBox->value().toInt(), 3);
    dialog.m_ui.unitBox->selectByValue(3);
    EXPECT_EQ(dialog.m_unit_changes, 2);

    // The form's own connections: Ok accepts.
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.show();
    QTest::mouseClick(dialog.m_ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(GuiShot(dialog, QStringLiteral("promoted_fields_form")));
}

TEST(GuiShotTest, OneColourFailsAndEveryPictureIsKept) {
    QWidget blank;
    blank.resize(40, 20);
    QPalette palette = blank.palette();
    palette.setColor(QPalette::Window, Qt::white);
    blank.setPalette(palette);
    blank.setAutoFillBackground(true);
    const ::testing::AssertionResult one_colour = GuiShot(blank, QStringLiteral("gui_shot_blank"));
    EXPECT_FALSE(one_colour);
    EXPECT_NE(std::string(one_colour.message()).find("one colour"), std::string::npos);

    QLabel label(QStringLiteral("Tarnvale"));
    label.setPalette(palette);
    label.setAutoFillBackground(true);
    label.resize(120, 30);
    EXPECT_TRUE(GuiShot(label, QStringLiteral("gui_shot_label")));

    // Both pictures are there to look at, the failed one too.
    for (const char* name : {"gui_shot_blank", "gui_shot_label"}) {
        const QString file = QStringLiteral(TARNVALE_GUI_SHOT_DIR "/") + QLatin1String(name) +
                             (QGuiApplication::platformName() == QLatin1String("offscreen")
                                  ? QString()
                                  : QLatin1Char('-') + QGuiApplication::platformName()) +
                             QStringLiteral(".png");
        EXPECT_TRUE(QFileInfo::exists(file)) << name;
    }
}

}  // namespace

#include "harness_tests.moc"
