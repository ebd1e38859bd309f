#include <qt/networkstyle.h>
#include <tinyformat.h>

#include <QApplication>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <iterator>
#include <string>

namespace {

struct ChainStyleRow {
    const char* network_id;
    const char* application_name;
    // Degrees added to every pixel's hue.
    int hue_shift;
    // Taken off every pixel's saturation where it is larger.
    int saturation_reduction;
};

constexpr ChainStyleRow CHAIN_STYLES[] = {
    {"main", "Tarnvale-Qt", 0, 0},
    {"test", "Tarnvale-Qt-testnet", 0, 0},
    {"signet", "Tarnvale-Qt-signet", 35, 15},
    {"regtest", "Tarnvale-Qt-regtest", 60, 1},
};

// Rotates the hue and lowers the saturation of every pixel, keeping its
// lightness and alpha. A grey pixel reports the hue -1, which the shift
// turns into some hue; it stays grey, since its saturation is 0.
void ShiftColours(QImage& image, int hue_shift, int saturation_reduction) {
    // An icon has few colours (most of it is one transparent pixel), and each
    // conversion through HSL is dear.
    QHash<QRgb, QRgb> shifted;
    for (int y = 0; y < image.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = row[x];
            const auto known = shifted.constFind(pixel);
            if (known != shifted.constEnd()) {
                row[x] = *known;
                continue;
            }
            int hue = 0;
            int saturation = 0;
            int lightness = 0;
            int alpha = 0;
            QColor::fromRgba(pixel).getHsl(&hue, &saturation, &lightness, &alpha);
            // Not negative: the shift is positive and the hue at least -1.
            hue += hue_shift;
            if (saturation > saturation_reduction) saturation -= saturation_reduction;
            row[x] = QColor::fromHsl(hue % 360, saturation, lightness, alpha).rgba();
            shifted.insert(pixel, row[x]);
        }
    }
}

}  // namespace

ChainStyle::ChainStyle(const QString& application_name, int hue_shift, int saturation_reduction,
                       const char* raw_title_suffix)
    : m_application_name(application_name),
      m_hue_shift(hue_shift),
      m_saturation_reduction(saturation_reduction) {
    if (raw_title_suffix[0] != '\0') {
        m_title_suffix = QApplication::translate("SplashScreen", raw_title_suffix);
    }
}

void ChainStyle::makeIcons() const {
    if (m_icons_made) return;
    m_icons_made = true;
    const QString base = m_title_suffix.isEmpty() ? QStringLiteral(":/icons/pelmint")
                                                  : QStringLiteral(":/icons/tarnvale_splash");
    QImage image(base);
    if (m_hue_shift != 0 && m_saturation_reduction != 0) {
        image = image.convertToFormat(QImage::Format_ARGB32);
        ShiftColours(image, m_hue_shift, m_saturation_reduction);
    }
    m_application_icon = QIcon(QPixmap::fromImage(image));
    m_tray_window_icon = QIcon(
        QPixmap::fromImage(image.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
}

const QIcon& ChainStyle::applicationIcon() const {
    makeIcons();
    return m_application_icon;
}

const QIcon& ChainStyle::trayWindowIcon() const {
    makeIcons();
    return m_tray_window_icon;
}

std::unique_ptr<const ChainStyle> ChainStyle::forChain(const QString& network_id) {
    const std::string raw_suffix = network_id == QLatin1String("main")
                                       ? std::string()
                                       : StringFormat("[%s]", network_id.toStdString());
    for (const ChainStyleRow& row : CHAIN_STYLES) {
        if (network_id == QLatin1String(row.network_id)) {
            return std::unique_ptr<const ChainStyle>(
                new ChainStyle(QString::fromUtf8(row.application_name), row.hue_shift,
                               row.saturation_reduction, raw_suffix.c_str()));
        }
    }
    return nullptr;
}
