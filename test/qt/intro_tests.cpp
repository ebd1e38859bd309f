// The data-directory chooser: the free-space texts, colours and the prune
// suggestion as the checker's replies arrive, the path checks of a typed
// path, and its picture.
#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/intro.h>
#include <qt/qt_test_support.h>
#include <util/system.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "ui_intro.h"

namespace {

// Drives the chooser through its visible widgets, with assumed sizes of 40 GB of blocks and 2 GB
// of chain state. Two tests hand it free-space replies directly through setStatus, while the third
// types paths and waits for the checker's own answers. The prune setting lives in the process-wide
// gArgs, so the test that forces it also clears it. Sizes are decimal, and the 64-bit type keeps a
// product such as 60 * GB from overflowing.
constexpr quint64 GB = 1000000000;

}  // namespace

TEST(Intro, FreeSpaceTextsColoursAndPruneSuggestion) {
    // The main network's assumed sizes: 40 GB of blocks, 2 GB of chain state.
    const struct {
        quint64 free_gb;
        // Ticked at 45 GB although the full chain's 42 GB would fit: the suggestion keeps some
        // headroom.
        bool prune_ticked;
        // Includes the chain state: 40 + 2 = 42 for the full chain, 4 once pruning is ticked.
        int64_t required_gb;
        QString text;
        QString style;
    } cases[] = {
        {60, false, 42, "60 GB of free space available.", ""},
        {45, true, 4, "45 GB of free space available.", ""},
        {3, true, 4, "3 GB of free space available (of 4 GB needed).", "QLabel { color: #800000 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free_gb);
        // A new dialog per case, so that a tick suggested for one amount cannot carry over to the
        // next.
        Intro intro(nullptr, 40, 2);
        intro.setStatus(FreespaceChecker::ST_OK, "A new data directory will be created.",
                        c.free_gb * GB);
        EXPECT_EQ(intro.form().prune->isChecked(), c.prune_ticked);
        EXPECT_EQ(intro.requiredSpaceGb(), c.required_gb);
        EXPECT_EQ(intro.form().freeSpace->text(), c.text);
        EXPECT_EQ(intro.form().freeSpace->styleSheet(), c.style);
        // Too little space only warns in red; OK stays enabled even with 3 GB of the 4 GB needed.
        EXPECT_TRUE(intro.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    }
    // Unticking the suggestion by hand: the full chain, in olive.
    Intro intro(nullptr, 40, 2);
    // The dialog has to be on screen: isVisible() on a child, checked below, is false in a hidden
    // window whatever the child's own state.
    intro.show();
    ASSERT_TRUE(ActivateWindow(intro));
    intro.setStatus(FreespaceChecker::ST_OK, QString(), 45 * GB);
    // Aims at the tick box itself, since the default centre of a wide check box can lie beyond its
    // text, where clicks are ignored.
    QTest::mouseClick(intro.form().prune, Qt::LeftButton, {},
                      QPoint(4, intro.form().prune->height() / 2));
    EXPECT_FALSE(intro.form().prune->isChecked());
    EXPECT_EQ(intro.requiredSpaceGb(), 42);
    EXPECT_EQ(intro.form().freeSpace->text(),
              "45 GB of free space available (42 GB needed for full chain).");
    EXPECT_EQ(intro.form().freeSpace->styleSheet(), "QLabel { color: #999900 }");
    EXPECT_FALSE(intro.form().lblExplanation3->isVisible());

    intro.setStatus(FreespaceChecker::ST_ERROR, "Cannot create data directory here.", 0);
    EXPECT_EQ(intro.form().errorMessage->text(), "Error: Cannot create data directory here.");
    EXPECT_EQ(intro.form().freeSpace->text(), "");
    EXPECT_FALSE(intro.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
}

TEST(Intro, ConfiguredPruningIsKept) {
    if (!gArgs.GetOptionFlags("-prune")) gArgs.RegisterHiddenOptions({"-prune"});
    // Forced before the dialog is made, because the box is expected ticked and locked before a
    // status has arrived.
    gArgs.ForceOption("-prune", "5000");
    {
        // 5000 MiB round up to 6 GB; ticked for good, whatever the free space.
        Intro intro(nullptr, 40, 2);
        EXPECT_TRUE(intro.form().prune->isChecked());
        EXPECT_FALSE(intro.form().prune->isEnabled());
        EXPECT_EQ(intro.form().prune->text(),
                  "Discard blocks after verification, except most recent 6 GB (prune)");
        // 6 GB of kept blocks plus 2 GB of chain state.
        EXPECT_EQ(intro.requiredSpaceGb(), 8);
        intro.setStatus(FreespaceChecker::ST_OK, QString(), 500 * GB);
        EXPECT_TRUE(intro.form().prune->isChecked());
        EXPECT_EQ(intro.requiredSpaceGb(), 8);
    }
    // The checks above do not return early on failure, so this is reached and later dialogs in the
    // process see no configured pruning.
    gArgs.ClearForcedOption("-prune");
}

TEST(Intro, TypedPathsAreChecked) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/plain";
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    const struct {
        QString path;
        QString message_start;
        bool ok_enabled;
    } cases[] = {
        {dir.path() + "/new/deeper", "A new data directory will be created.", true},
        {dir.path(), "Directory already exists. Add <code>/name</code>", true},
        {file, "Error: Path already exists, and is not a directory.", false},
    };
    Intro intro(nullptr, 40, 2);
    intro.show();
    ASSERT_TRUE(ActivateWindow(intro));
    QTest::mouseClick(intro.form().dataDirCustom, Qt::LeftButton);
    ASSERT_TRUE(intro.form().dataDirectory->isEnabled());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        intro.form().dataDirectory->clear();
        QTest::keyClicks(intro.form().dataDirectory, c.path);
        // The checker's reply lands on the GUI thread.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return intro.form().errorMessage->text().startsWith(c.message_start); }, 5000))
            << intro.form().errorMessage->text().toStdString();
        // A reply for a shorter prefix can begin with the expected text: a path ending in "/new"
        // also names a directory to be created. The pause lets later replies land, and the message
        // and button are then checked again.
        QTest::qWait(50);
        EXPECT_TRUE(intro.form().errorMessage->text().startsWith(c.message_start));
        EXPECT_EQ(intro.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled(), c.ok_enabled);
    }
    intro.form().dataDirectory->clear();
    // The last case left OK disabled, so this also shows that a good path recovers from an error.
    QTest::keyClicks(intro.form().dataDirectory, dir.path() + "/tarnvale");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return intro.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled(); }, 5000));
    EXPECT_EQ(intro.windowTitle(), "Welcome");
    EXPECT_TRUE(intro.form().welcomeLabel->text().contains("Welcome to Tarnvale Core."));
    EXPECT_TRUE(GuiShot(intro, "chooser"));
}
