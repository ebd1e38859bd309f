/*
 * Turns a platform name into a fixed set of look choices and recolours pictures to match. forName
 * finds the row for the name, and the constructor takes two colours from the application's palette
 * once. From then on coloredIcon and tintedPixmap go through made(), which keeps one entry per
 * file and colour, while the other icon and image functions do not use that store. All tinting
 * ends in TintImage, which changes the image it is given.
 */
#include <qt/platformstyle.h>

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <cstdlib>

namespace {

struct PlatformStyleRow {
    const char* platform_id;
    bool images_on_buttons;
    bool colourise_icons;
    bool extra_spacing;
};

constexpr PlatformStyleRow PLATFORM_STYLES[] = {
    {"macosx", false, false, true},
    {"windows", true, false, false},
    {"other", true, true, false},
};

// The icon of a file in `colour`, or in its own colours for an invalid
// colour: one read of the file, no icon engine looking it up by type.
QIcon FileIconIn(const QString& filename, const QColor& colour) {
    if (!colour.isValid()) return QIcon(filename);
    QImage image(filename);
    // An unreadable file becomes a null icon here, which made() stores like any other result.
    if (image.isNull()) return QIcon();
    TintImage(image, colour);
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace

void TintImage(QImage& image, const QColor& colour) {
    // On an indexed image setPixel takes a table index, not a colour, hence the conversion first.
    // A picture without transparency becomes fully opaque, so tinting turns it into a plain
    // rectangle.
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = image.height() - 1; y >= 0; --y) {
            const QRgb pixel = image.pixel(x, y);
            // The alpha of `colour` itself is ignored: red over a pixel of alpha 128 stores (255,
            // 0, 0, 128).
            image.setPixel(x, y, qRgba(colour.red(), colour.green(), colour.blue(), qAlpha(pixel)));
        }
    }
}

QIcon TintIcon(const QIcon& icon, const QColor& colour) {
    QIcon tinted;
    for (const QSize& size : icon.availableSizes(QIcon::Normal, QIcon::Off)) {
        QImage image = icon.pixmap(size, QIcon::Normal, QIcon::Off).toImage();
        TintImage(image, colour);
        tinted.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    }
    return tinted;
}

PlatformStyle::PlatformStyle(const QString& name, bool images_on_buttons, bool colourise_icons,
                             bool extra_spacing)
    : m_name(name),
      m_images_on_buttons(images_on_buttons),
      m_colourise_icons(colourise_icons),
      m_extra_spacing(extra_spacing),
      m_single_colour(0, 0, 0) {
    const QPalette palette = QApplication::palette();
    if (m_colourise_icons) {
        const QColor highlight = palette.color(QPalette::Highlight);
        const QColor highlighted_text = palette.color(QPalette::HighlightedText);
        const QColor text = palette.color(QPalette::WindowText);
        const int text_lightness = text.lightness();
        // With text lightness 0, highlight 120 and highlighted text 255, 120 < 255 picks the
        // highlight; with highlighted text 30 it is 120 < 30, so the highlighted text wins.
        m_single_colour = std::abs(highlight.lightness() - text_lightness) <
                                  std::abs(highlighted_text.lightness() - text_lightness)
                              ? highlight
                              : highlighted_text;
    }
    m_text_colour = palette.color(QPalette::WindowText);
}

std::unique_ptr<const PlatformStyle> PlatformStyle::forName(const QString& platform_id) {
    for (const PlatformStyleRow& row : PLATFORM_STYLES) {
        if (platform_id == QLatin1String(row.platform_id)) {
            return std::make_unique<const PlatformStyle>(platform_id, row.images_on_buttons,
                                                         row.colourise_icons, row.extra_spacing);
        }
    }
    return nullptr;
}

QImage PlatformStyle::tintedImage(const QString& filename) const {
    QImage image(filename);
    // An unreadable file gives a null image, which passes through: its width is 0, so the tinting
    // loops never run.
    if (m_colourise_icons) TintImage(image, m_single_colour);
    return image;
}

QIcon PlatformStyle::tintedIcon(const QString& filename) const {
    return FileIconIn(filename, m_colourise_icons ? m_single_colour : QColor());
}

PlatformStyle::Made& PlatformStyle::made(const QString& filename, const QColor& colour) const {
    // An invalid colour is stored as no value because its rgba() reads as black, and would share
    // an entry with real black.
    const MadeKey key{filename,
                      colour.isValid() ? std::optional<QRgb>(colour.rgba()) : std::nullopt};
    const auto found = m_made.find(key);
    if (found != m_made.end()) return found->second;
    // Adding to a std::map leaves references to its other entries valid, so the returned entry can
    // be held while more are added.
    return m_made.emplace(key, Made{FileIconIn(filename, colour), {}}).first->second;
}

QIcon PlatformStyle::coloredIcon(const QString& filename, const QColor& colour) const {
    return made(filename, colour).icon;
}

QPixmap PlatformStyle::tintedPixmap(const QString& filename, const QSize& size) const {
    ++m_pixmaps_served;
    Made& entry = made(filename, m_colourise_icons ? m_single_colour : QColor());
    // The pixmap's device pixels follow the screen's scale, so a change of
    // scale needs a pixmap of its own.
    const std::tuple<int, int, int> key{size.width(), size.height(),
                                        qRound(qApp->devicePixelRatio() * 100)};
    // A 16 by 16 request at scale 1.25 looks for (16, 16, 125).
    const auto found = entry.pixmaps.find(key);
    if (found != entry.pixmaps.end()) return found->second;
    // Null pixmaps are stored and counted as well.
    ++m_pixmaps_made;
    return entry.pixmaps.emplace(key, entry.icon.pixmap(size)).first->second;
}

QIcon PlatformStyle::tintedIconCopy(const QIcon& icon) const {
    return m_colourise_icons ? TintIcon(icon, m_single_colour) : icon;
}

QIcon PlatformStyle::textColoredIcon(const QIcon& icon) const {
    return TintIcon(icon, m_text_colour);
}
