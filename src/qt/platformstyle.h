// PlatformStyle: how the GUI adapts its look to the desktop platform:
// whether push buttons carry images, whether icons are recoloured to one
// colour taken from the palette, whether extra spacing is used; and the
// functions that recolour images and icons.
//
// The application picks one style by name at start-up ("-uiplatform") and
// hands the same object to every window and view that shows icons. Its
// choices and colours are fixed at construction (read from the
// application's palette then); beside them it keeps the icons it has made
// of a file in a colour (coloredIcon) and their pixmaps (tintedPixmap), so
// that a picture shown again and again (a status icon at every tip, a
// history row's icons at every repaint) is loaded and recoloured once.
// Made and used on the GUI thread only: the cache has no lock.
#ifndef TARNVALE_QT_PLATFORMSTYLE_H
#define TARNVALE_QT_PLATFORMSTYLE_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

class PlatformStyle {
public:
    // The style named "macosx", "windows" or "other" (compared
    // case-sensitively), owned by the caller; null for any other name.
    static std::unique_ptr<const PlatformStyle> forName(const QString& platform_id);

    PlatformStyle(const QString& name, bool images_on_buttons, bool colourise_icons,
                  bool extra_spacing);

    const QString& name() const { return m_name; }
    bool imagesOnButtons() const { return m_images_on_buttons; }
    bool colourisesIcons() const { return m_colourise_icons; }
    bool extraSpacing() const { return m_extra_spacing; }
    // Opaque black unless icons are colourised; then the palette's highlight
    // colour when its lightness is nearer to the window text's than the
    // highlighted-text colour's is, else (a tie too) the highlighted text.
    QColor singleColour() const { return m_single_colour; }
    // The palette's window-text colour.
    QColor textColour() const { return m_text_colour; }

    // The image of a file (as a rule a resource), in the single colour when
    // icons are colourised.
    QImage tintedImage(const QString& filename) const;
    // The icon of a file, in the single colour when icons are colourised.
    QIcon tintedIcon(const QString& filename) const;
    QIcon tintedIconCopy(const QIcon& icon) const;
    // The icon in the text colour, whatever the style.
    QIcon textColoredIcon(const QIcon& icon) const;

    // The icon of a file in `colour` (every pixel takes it and keeps its
    // alpha), or in its own colours for an invalid colour; made on the
    // first call for the file and colour and then the same icon (one
    // cacheKey) at every call. A file that cannot be read gives a null
    // icon, kept as well. For the program's own resources: every distinct
    // file and colour stays in memory while the style lives.
    QIcon coloredIcon(const QString& filename, const QColor& colour = QColor()) const;
    // tintedIcon(filename).pixmap(size), the same way: made on the first
    // call for the file, colour, size and screen scale, then the same
    // pixmap (one cacheKey); a file that cannot be read gives a null pixmap.
    QPixmap tintedPixmap(const QString& filename, const QSize& size) const;
    // For tests: the pixmaps tintedPixmap has made (not served from the
    // cache) and the calls it has answered, since construction.
    int tintedPixmapsMade() const { return m_pixmaps_made; }
    int tintedPixmapsServed() const { return m_pixmaps_served; }

private:
    QString m_name;
    bool m_images_on_buttons;
    bool m_colourise_icons;
    bool m_extra_spacing;
    QColor m_single_colour;
    QColor m_text_colour;
    // What is made of one file in one colour: the icon, and its pixmaps by
    // width, height and screen scale x 100.
    struct Made {
        QIcon icon;
        std::map<std::tuple<int, int, int>, QPixmap> pixmaps;
    };
    // File, colour (none when the file keeps its own).
    using MadeKey = std::pair<QString, std::optional<QRgb>>;
    Made& made(const QString& filename, const QColor& colour) const;
    mutable std::map<MadeKey, Made> m_made;
    mutable int m_pixmaps_made{0};
    mutable int m_pixmaps_served{0};
};

// Recolours the image in place: it becomes 32-bit ARGB, and every pixel
// takes the colour and keeps its own alpha, so the shape stays.
void TintImage(QImage& image, const QColor& colour);
// Every available size of the icon (normal mode, off state) recoloured; an
// icon without sizes gives an empty icon.
QIcon TintIcon(const QIcon& icon, const QColor& colour);

#endif  // TARNVALE_QT_PLATFORMSTYLE_H
