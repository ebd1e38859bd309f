/*
 * Draws a text as a QR code, with an optional caption, and lets the user save, copy or drag the
 * picture. showQrForUri builds it and puts it on the label as a pixmap. The other actions read it
 * back from there, as no second copy is kept, and do nothing while the label has no pixmap.
 */
#include <qrencode.h>
#include <qt/guiutil.h>
#include <qt/qrimagewidget.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDrag>
#include <QFileInfo>
#include <QImageWriter>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>

// The menu and both actions are children of the widget, which deletes them.
QRImageWidget::QRImageWidget(QWidget* parent) : QLabel(parent), m_context_menu(new QMenu(this)) {
    auto* save = new QAction(tr("&Save Image..."), this);
    connect(save, &QAction::triggered, this, &QRImageWidget::saveImage);
    m_context_menu->addAction(save);
    auto* copy = new QAction(tr("&Copy Image"), this);
    connect(copy, &QAction::triggered, this, &QRImageWidget::copyImage);
    m_context_menu->addAction(copy);
}

bool QRImageWidget::showQrForUri(const QString& text, const QString& caption) {
    setText("");
    if (text.isEmpty()) return false;
    // size() counts UTF-16 units, but the encoder gets UTF-8, which can be longer: "é" is one unit
    // and two bytes. A text that passes here can still fail in the encoder.
    if (text.size() > MAX_URI_LENGTH) {
        setText(tr("Resulting URI too long, try to reduce the text for label / message."));
        return false;
    }
    // Version 0 lets the library pick the smallest symbol that fits, level L leaves the most room
    // for data, and the final 1 keeps upper and lower case apart.
    QRcode* code = QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code) {
        setText(tr("Error encoding URI into QR Code."));
        return false;
    }
    // Leaves a white border of 4 modules on each side, which scanners need to find the code: 25
    // modules give a side of 33.
    const int side = code->width + 8;
    QImage raw(side, side, QImage::Format_RGB32);
    raw.fill(0xffffff);
    const unsigned char* module = code->data;
    for (int y = 0; y < code->width; ++y) {
        auto* line = reinterpret_cast<QRgb*>(raw.scanLine(y + 4));
        for (int x = 0; x < code->width; ++x, ++module) {
            // Only the lowest bit tells dark from light; the other bits describe the module's
            // role.
            if (*module & 1) line[x + 4] = 0x000000;
        }
    }
    QRcode_free(code);

    const bool with_caption = !caption.isEmpty();
    // The image is square, so a caption widens it and also adds the height below the code that
    // holds the text.
    const int width = with_caption ? QR_IMAGE_SIZE + 2 * QR_IMAGE_MARGIN : QR_IMAGE_SIZE;
    QImage image(width, width, QImage::Format_RGB32);
    image.fill(0xffffff);
    QPainter painter(&image);
    // Without a caption the image is only the code area wide, so the code
    // starts at its left edge; at x 20 its right part would be cut off.
    const int left = with_caption ? QR_IMAGE_MARGIN : 0;
    // Scales one pixel per module up to the full size; without smoothing the module edges stay
    // sharp.
    painter.drawImage(QRect(left, 0, QR_IMAGE_SIZE, QR_IMAGE_SIZE), raw);
    if (with_caption) {
        QRect box = image.rect();
        box.setHeight(QR_IMAGE_SIZE + QR_IMAGE_TEXT_MARGIN);
        QFont font = GUIUtil::monospaceFont();
        font.setStretch(QFont::SemiCondensed);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        // Stretch and spacing are set beforehand so that the text is measured as it will be drawn.
        font.setPointSizeF(
            GUIUtil::fitFontSizeToWidth(box.width() - QR_IMAGE_MARGIN, caption, font, 4.0, 14.0));
        painter.setFont(font);
        painter.drawText(box, Qt::AlignBottom | Qt::AlignCenter, caption);
    }
    painter.end();
    setPixmap(QPixmap::fromImage(image));
    return true;
}

QImage QRImageWidget::currentImage() const {
    const QPixmap shown = pixmap(Qt::ReturnByValue);
    return shown.isNull() ? QImage() : shown.toImage();
}

bool QRImageWidget::saveImageTo(const QString& path) const {
    const QImage image = currentImage();
    if (image.isNull()) return false;
    // Encoded in memory first: the image writer does not report a short
    // write, a single write of the whole file does.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The suffix selects the format, "png" for "qr.png"; one that cannot be written fails here,
    // before the target is touched.
    if (!QImageWriter(&buffer, QFileInfo(path).suffix().toLatin1()).write(image)) return false;
    // QSaveFile writes beside the target and renames on commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // The device buffers: only the flush shows whether the bytes reached the
    // file, and commit would rename a short file over the target.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void QRImageWidget::saveImage() {
    if (pixmap(Qt::ReturnByValue).isNull()) return;
    const QString path = GUIUtil::askSaveFilePath(this, tr("Save QR Code"), QString(),
                                                  tr("PNG Image (*.png)"), nullptr);
    if (path.isEmpty()) return;
    if (!saveImageTo(path)) {
        QMessageBox::critical(this, tr("Save QR Code"),
                              tr("The QR code could not be saved to %1.").arg(path),
                              QMessageBox::Ok);
    }
}

void QRImageWidget::copyImage() {
    if (pixmap(Qt::ReturnByValue).isNull()) return;
    QApplication::clipboard()->setImage(currentImage());
}

void QRImageWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !pixmap(Qt::ReturnByValue).isNull()) {
        event->accept();
        auto* mime = new QMimeData;
        mime->setImageData(currentImage());
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        // Returns once the drag has ended. The drag owns the mime data, and Qt deletes the drag
        // itself.
        drag->exec();
    } else {
        QLabel::mousePressEvent(event);
    }
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (pixmap(Qt::ReturnByValue).isNull()) return;
    m_context_menu->exec(event->globalPos());
}
