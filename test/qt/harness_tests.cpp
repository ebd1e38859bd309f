// The harness the window tests stand on: a Designer form compiled by uic
// with the two promoted widgets and slots connected by name, as the
// windows' forms are built, the compiled-in resources, and GuiShot's
// verdict on what it grabbed.
#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/pelmintunits.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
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

// The pictures the windows ask for by name are compiled in: the spinner's
// 36 frames (and no more), the two logos the looks start from, and the
// English translation.
TEST(ResourcesTest, FramesLogosAndTranslation) {
    QSize frame_size;
    for (int frame = 0; frame < 36; ++frame) {
        const QString name =
            QStringLiteral(":/animation/spinner-%1").arg(frame, 3, 10, QLatin1Char('0'));
        const QImage image(name);
        ASSERT_FALSE(image.isNull()) << name.toStdString();
        if (frame == 0) frame_size = image.size();
        EXPECT_EQ(image.size(), frame_size) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral(":/animation/spinner-036")));
    for (const char* logo : {":/icons/pelmint", ":/icons/tarnvale_splash"}) {
        EXPECT_FALSE(QImage(QString::fromUtf8(logo)).isNull()) << logo;
    }
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral(":/translations/en")));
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
