// GuiShot: a picture of a widget as the user would see it, kept for people
// to look at: <build>/gui-shots/<name>.png (with "-<platform>" added on any
// platform but offscreen). It fails when the picture is of one colour only,
// which is what a widget that painted nothing gives.
#ifndef TARNVALE_TEST_QT_GUI_SHOT_H
#define TARNVALE_TEST_QT_GUI_SHOT_H

#include <gtest/gtest.h>

#include <QString>

class QWidget;

::testing::AssertionResult GuiShot(QWidget& widget, const QString& name);

#endif  // TARNVALE_TEST_QT_GUI_SHOT_H
