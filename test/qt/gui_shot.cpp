/*
 * Renders the widget into an image, looks for a second colour, saves the picture and only then
 * gives its verdict. The order matters: a picture of one colour is a failure, but it is on disk by
 * then and the message names the file, so it can be looked at.
 */
#include <qt/gui_shot.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>

::testing::AssertionResult GuiShot(QWidget& widget, const QString& name) {
    // The fixed format makes each pixel one 32-bit QRgb, which the cast of the scan lines below
    // relies on.
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull() || image.width() == 0 || image.height() == 0) {
        return ::testing::AssertionFailure() << name.toStdString() << ": empty picture";
    }
    bool one_colour = true;
    const QRgb first = image.pixel(0, 0);
    // Both loops stop at the first pixel that differs from the top left one, so only a blank
    // picture is read to its end.
    for (int y = 0; y < image.height() && one_colour; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] != first) {
                one_colour = false;
                break;
            }
        }
    }
    const QString folder = QStringLiteral(TARNVALE_GUI_SHOT_DIR);
    const QString platform = QGuiApplication::platformName();
    const QString file =
        folder + QLatin1Char('/') + name +
        (platform == QLatin1String("offscreen") ? QString() : QLatin1Char('-') + platform) +
        QStringLiteral(".png");
    // mkpath also succeeds when the folder is already there, and an older picture of the same name
    // is replaced.
    if (!QDir().mkpath(folder) || !image.save(file)) {
        return ::testing::AssertionFailure() << "cannot write " << file.toStdString();
    }
    if (one_colour) {
        return ::testing::AssertionFailure()
               << name.toStdString() << ": the picture is of one colour (" << file.toStdString()
               << ")";
    }
    return ::testing::AssertionSuccess();
}
