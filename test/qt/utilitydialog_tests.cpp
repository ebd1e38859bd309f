// The help and about dialog and the shutdown window.
#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/qt_test_support.h>
#include <qt/utilitydialog.h>
#include <util/system.h>

#include <QCloseEvent>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>

#include "ui_helpmessagedialog.h"

TEST(HelpMessageDialog, AboutModeLinksEachAddress) {
    EXPECT_EQ(HelpMessageDialog::licenseHtml("see <https://a.example> and <https://b.example>\nok"),
              "see <a href=\"https://a.example\">https://a.example</a> and "
              "<a href=\"https://b.example\">https://b.example</a><br>ok");
    HelpMessageDialog about(nullptr, true);
    EXPECT_EQ(about.windowTitle(), "About Tarnvale Core");
    EXPECT_TRUE(about.form().aboutMessage->text().startsWith("Tarnvale Core version "));
    EXPECT_TRUE(about.form().aboutMessage->text().contains("<a href="));
    about.show();
    EXPECT_FALSE(about.form().helpMessage->isVisible());
    EXPECT_TRUE(GuiShot(about, "about"));
}

TEST(HelpMessageDialog, HelpModeTabulatesTheOptions) {
    const bool registered = gArgs.GetOptionFlags("-tvhelptest").has_value();
    if (!registered) {
        gArgs.RegisterOption("-tvhelptest=<n>",
                             "A description long enough that the help text wraps it over more "
                             "than one line, so that the dialog must join the lines of the "
                             "description into one cell again",
                             OPTION_ANY, CAT_UI);
    }
    HelpMessageDialog help(nullptr, false);
    EXPECT_EQ(help.windowTitle(), "Command-line options");
    EXPECT_EQ(HelpMessageDialog::usageLine().size(), 64);
    const QString text = help.form().helpMessage->toPlainText();
    EXPECT_TRUE(text.startsWith("Tarnvale Core version "));
    EXPECT_TRUE(text.contains(HelpMessageDialog::usageLine().trimmed()));
    EXPECT_TRUE(text.contains("UI Options:"));
    EXPECT_TRUE(text.contains("-tvhelptest=<n>"));
    // The wrapped description is one run of text with single spaces.
    EXPECT_TRUE(text.contains("help text wraps it over more than one line, so that the dialog"));
    help.show();
    EXPECT_FALSE(help.form().scrollArea->isVisible());
    EXPECT_FALSE(help.form().aboutLogo->isVisible());
    EXPECT_TRUE(GuiShot(help, "help"));
}

TEST(ShutdownWindow, RefusesToCloseAndSitsOverTheMainWindow) {
    QMainWindow window;
    window.setWindowTitle("Tarnvale Core - [regtest]");
    window.setGeometry(100, 100, 600, 400);
    window.show();
    std::unique_ptr<QWidget> shutdown(ShutdownWindow::createAndShow(&window));
    EXPECT_EQ(shutdown->windowTitle(), "Tarnvale Core - [regtest]");
    EXPECT_TRUE(shutdown->isVisible());
    const QLabel* label = shutdown->findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->text().startsWith("Tarnvale Core is shutting down..."));
    EXPECT_FALSE(shutdown->close());
    EXPECT_TRUE(shutdown->isVisible());
    ASSERT_TRUE(ActivateWindow(*shutdown));
    QTest::keyClick(shutdown.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(shutdown->isVisible());
    EXPECT_TRUE(GuiShot(*shutdown, "shutdown_window"));
}
