// QRImageWidget: a label that shows a payment URI as a QR code (libqrencode,
// level L, 8-bit mode, the smallest version that fits) with a caption, the
// address, drawn under it; or a short message when no code can be made.
// The image can be saved as PNG, copied from the context menu, or dragged.
//
// Image: the code area is 300 x 300 pixels; with a caption the image is
// 340 x 340 and the code sits at x 20 above the caption, without one the
// image is 300 x 300 and the code fills it.
//
// Errors: a text over 255 characters or one libqrencode cannot encode shows
// its message and no image. A save goes to a temporary file in the chosen
// folder, renamed over the target only when the image was written whole; a
// failure is shown in a box and leaves any old file as it was.
//
// GUI thread only.
#ifndef TARNVALE_QT_QRIMAGEWIDGET_H
#define TARNVALE_QT_QRIMAGEWIDGET_H

#include <QImage>
#include <QLabel>

class QMenu;

class QRImageWidget : public QLabel {
    Q_OBJECT

public:
    // The longest text that is encoded (UTF-16 code units).
    static constexpr int MAX_URI_LENGTH = 255;
    static constexpr int QR_IMAGE_SIZE = 300;
    static constexpr int QR_IMAGE_MARGIN = 20;
    static constexpr int QR_IMAGE_TEXT_MARGIN = 10;

    explicit QRImageWidget(QWidget* parent = nullptr);

    // Returns: whether an image was made.
    bool showQrForUri(const QString& text, const QString& caption = QString());
    // Null when the label shows no image.
    QImage currentImage() const;
    // Writes the current image to `path` (format from its suffix) through a
    // temporary file beside it. Returns: false, nothing changed, on failure.
    bool saveImageTo(const QString& path) const;

public Q_SLOTS:
    void saveImage();
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* m_context_menu;
};

#endif  // TARNVALE_QT_QRIMAGEWIDGET_H
