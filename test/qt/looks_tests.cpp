// The per-network look, the platform style with its tinting, and the
// notificator.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <qt/gui_shot.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/platformstyle.h>
#include <qt/qt_test_support.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

namespace {

// Checks appearance mostly by comparing rendered pixels: this helper and ResourceImage bring icons
// and resource files to one format, so that == compares like with like. The network tests set a
// style's icon against its base picture, and the platform tests follow a single colour from the
// application palette into tinted icons and pixmaps. That palette is shared by the whole process,
// so tests that change it do so through ScopedPalette, which must be in place before the style is
// made. The caching tests rely on cacheKey and on the style's own counters. The last test answers
// a modal box, with the answer set up before the call that opens it.
QImage IconImage(const QIcon& icon, int size) {
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// As a pixmap holds it: premultiplied, which rounds half-transparent pixels.
QImage ResourceImage(const char* name) {
    // The rounding matters at low alpha: a channel of 100 at alpha 1 is stored as 0 and comes back
    // as 0. The second conversion is needed because images of different formats compare unequal. A
    // missing resource stays a null image through both.
    return QImage(QString::fromUtf8(name))
        .convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .convertToFormat(QImage::Format_ARGB32);
}

TEST(ChainStyleTest, OneLookPerNetwork) {
    struct Row {
        const char* id;
        const char* application_name;
        const char* suffix;
        const char* base;
        // Whether the application icon must differ from its base picture. The last three rows
        // share one base, and only the test network shows it unchanged.
        bool recoloured;
    };
    const Row rows[] = {
        {"main", "Tarnvale-Qt", "", ":/icons/pelmint", false},
        {"test", "Tarnvale-Qt-testnet", "[test]", ":/icons/tarnvale_splash", false},
        {"signet", "Tarnvale-Qt-signet", "[signet]", ":/icons/tarnvale_splash", true},
        {"regtest", "Tarnvale-Qt-regtest", "[regtest]", ":/icons/tarnvale_splash", true},
    };
    for (const Row& row : rows) {
        const auto style = ChainStyle::forChain(QString::fromUtf8(row.id));
        ASSERT_NE(style, nullptr) << row.id;
        EXPECT_EQ(style->applicationName(), QString::fromUtf8(row.application_name));
        EXPECT_EQ(style->titleSuffix(), QString::fromUtf8(row.suffix));
        const QImage base = ResourceImage(row.base);
        ASSERT_FALSE(base.isNull());
        // Asked for at the base's own width so that no scaling disturbs the pixel comparison.
        const QImage icon = IconImage(style->applicationIcon(), base.width());
        // Works in both directions: rows not recoloured must match exactly, and recoloured rows
        // must not match.
        EXPECT_EQ(icon == base, !row.recoloured) << row.id;
        EXPECT_EQ(style->trayWindowIcon().availableSizes(), QList<QSize>{QSize(256, 256)});
    }
    // An unknown, differently cased or empty id gives null, so the lookup is case-sensitive and
    // its result needs a check before use.
    EXPECT_EQ(ChainStyle::forChain(QStringLiteral("unknown")), nullptr);
    EXPECT_EQ(ChainStyle::forChain(QStringLiteral("Main")), nullptr);
    EXPECT_EQ(ChainStyle::forChain(QString()), nullptr);
}

// Regtest turns every hue by 60 degrees and takes 1 off the saturation;
// transparent pixels stay transparent and grey ones keep their lightness.
TEST(ChainStyleTest, RegtestTurnsTheHue) {
    const QImage base = ResourceImage(":/icons/tarnvale_splash");
    const auto style = ChainStyle::forChain(QStringLiteral("regtest"));
    ASSERT_NE(style, nullptr);
    const QImage shifted = IconImage(style->applicationIcon(), base.width());
    // The loops below read both images with the base's coordinates, so a smaller result would be
    // read out of range.
    ASSERT_EQ(shifted.size(), base.size());
    // Counts the pixels whose hue was really compared, so the test cannot pass by skipping them
    // all.
    int coloured = 0;
    for (int y = 0; y < base.height(); ++y) {
        for (int x = 0; x < base.width(); ++x) {
            // fromRgba keeps the alpha, which the plain QColor constructor from a QRgb would drop
            // and set to opaque.
            const QColor before = QColor::fromRgba(base.pixel(x, y));
            const QColor after = QColor::fromRgba(shifted.pixel(x, y));
            ASSERT_EQ(after.alpha(), before.alpha()) << x << "," << y;
            // Half-transparent edges are rounded by the premultiplied pixmap.
            if (before.alpha() != 255) continue;
            // Placed before the saturation filter so that opaque grey pixels are covered too; they
            // have no hue to compare.
            ASSERT_LE(std::abs(after.lightness() - before.lightness()), 1) << x << "," << y;
            // The hue of faint colours is too coarse to compare after the
            // round trip through 8-bit channels.
            if (before.hslSaturation() < 60 || before.lightness() < 40 ||
                before.lightness() > 215) {
                continue;
            }
            // Adding 360 before the remainder handles the wrap past red: from 350 to 50 gives (50
            // - 350 + 360) % 360 = 60, where a plain difference would be -300.
            const int turned = (after.hslHue() - before.hslHue() + 360) % 360;
            ASSERT_LE(std::abs(turned - 60), 3) << x << "," << y;
            // Allows for 8-bit rounding: a saturation of 100 is expected at 99, and 96 to 102 is
            // accepted.
            ASSERT_LE(std::abs(after.hslSaturation() - (before.hslSaturation() - 1)), 3);
            ++coloured;
        }
    }
    EXPECT_GT(coloured, 1000);

    QWidget strip;
    auto* layout = new QHBoxLayout(&strip);
    for (const char* id : {"main", "test", "signet", "regtest"}) {
        // The strip owns its labels through their parent and lives on the stack, so the raw
        // pointers need no delete.
        auto* label = new QLabel(&strip);
        label->setPixmap(
            ChainStyle::forChain(QString::fromUtf8(id))->applicationIcon().pixmap(96, 96));
        layout->addWidget(label);
    }
    EXPECT_TRUE(GuiShot(strip, QStringLiteral("network_looks")));
}

// The signet parameter set reports the test network's id, so a signet run
// gets the test look.
TEST(ChainStyleTest, SignetRunGetsTheTestLook) {
    // Must be in force before ActiveChainParams() is read. Asking forChain for "signet" directly
    // does give the signet look; only the route through the parameters' name ends at the test one.
    const ScopedNetwork selected("signet");
    const auto style =
        ChainStyle::forChain(QString::fromStdString(ActiveChainParams().NetworkName()));
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->applicationName(), QStringLiteral("Tarnvale-Qt-testnet"));
    EXPECT_EQ(style->titleSuffix(), QStringLiteral("[test]"));
}

TEST(PlatformStyleTest, ForName) {
    struct Row {
        const char* name;
        bool images_on_buttons;
        bool colourise_icons;
        bool extra_spacing;
    };
    const Row rows[] = {
        {"macosx", false, false, true},
        {"windows", true, false, false},
        {"other", true, true, false},
    };
    for (const Row& row : rows) {
        const auto style = PlatformStyle::forName(QString::fromUtf8(row.name));
        ASSERT_NE(style, nullptr) << row.name;
        EXPECT_EQ(style->name(), QString::fromUtf8(row.name));
        EXPECT_EQ(style->imagesOnButtons(), row.images_on_buttons);
        EXPECT_EQ(style->colourisesIcons(), row.colourise_icons);
        EXPECT_EQ(style->extraSpacing(), row.extra_spacing);
        // The text colour follows the palette in all three styles, including those that leave
        // icons uncoloured.
        EXPECT_EQ(style->textColour(), QApplication::palette().color(QPalette::WindowText));
    }
    // Names match exactly, case included, and there is no fallback to "other" for an unknown
    // platform.
    for (const char* name : {"Windows", "OTHER", "linux", ""}) {
        EXPECT_EQ(PlatformStyle::forName(QString::fromUtf8(name)), nullptr) << name;
    }
    // This style does not colour icons, and its single colour is plain opaque black.
    EXPECT_EQ(PlatformStyle::forName(QStringLiteral("windows"))->singleColour(),
              QColor(0, 0, 0, 255));
}

// Sets the application palette for the length of a test.
class ScopedPalette {
public:
    // The old palette is copied in the initialiser, before the body replaces it; the other way
    // round, the destructor would restore the test's own palette.
    explicit ScopedPalette(const QPalette& palette) : m_saved(QApplication::palette()) {
        QApplication::setPalette(palette);
    }
    ~ScopedPalette() { QApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

// The single colour is whichever of the highlight and the highlighted text lies nearer in
// lightness to the window text, here 128.
TEST(PlatformStyleTest, SingleColourFromThePalette) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::WindowText, QColor::fromHsl(0, 0, 128));
    // Both 64 away from the text: a tie gives the highlighted text.
    palette.setColor(QPalette::Highlight, QColor::fromHsl(210, 200, 64));
    palette.setColor(QPalette::HighlightedText, QColor::fromHsl(30, 200, 192));
    {
        // The style is made inside the scope, so it sees this palette whether it reads the colours
        // when created or when asked.
        const ScopedPalette scoped(palette);
        EXPECT_EQ(PlatformStyle::forName(QStringLiteral("other"))->singleColour(),
                  palette.color(QPalette::HighlightedText));
    }
    // The highlight nearer to the text's lightness than the highlighted text.
    palette.setColor(QPalette::Highlight, QColor::fromHsl(210, 200, 100));
    {
        const ScopedPalette scoped(palette);
        EXPECT_EQ(PlatformStyle::forName(QStringLiteral("other"))->singleColour(),
                  palette.color(QPalette::Highlight));
        // Unlike its single colour, the windows style's text colour does come from the palette.
        EXPECT_EQ(PlatformStyle::forName(QStringLiteral("windows"))->textColour(),
                  palette.color(QPalette::WindowText));
    }
}

TEST(PlatformStyleTest, TintKeepsTheShape) {
    QImage image(2, 2, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(255, 0, 0, 128));
    // Only the alpha of this pixel is checked below, as the colour of a fully transparent pixel
    // cannot be seen.
    image.setPixel(1, 0, qRgba(0, 0, 0, 0));
    image.setPixel(0, 1, qRgba(10, 200, 30, 255));
    // Alpha 1 shows that the tint works on unpremultiplied values: the result is still exactly
    // full blue, with no rounding.
    image.setPixel(1, 1, qRgba(255, 255, 255, 1));
    TintImage(image, QColor(0, 0, 255));
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    EXPECT_EQ(image.pixel(0, 0), qRgba(0, 0, 255, 128));
    EXPECT_EQ(qAlpha(image.pixel(1, 0)), 0);
    EXPECT_EQ(image.pixel(0, 1), qRgba(0, 0, 255, 255));
    EXPECT_EQ(image.pixel(1, 1), qRgba(0, 0, 255, 1));

    // An indexed image holds colours in a table, not in its pixels, so TintImage has to change the
    // format to ARGB32. The table entry's alpha of 200 must survive that.
    QImage indexed(1, 1, QImage::Format_Indexed8);
    // The table needs room for entry 0 before setColor can fill it.
    indexed.setColorCount(1);
    indexed.setColor(0, qRgba(9, 9, 9, 200));
    indexed.fill(0);
    TintImage(indexed, QColor(1, 2, 3));
    EXPECT_EQ(indexed.format(), QImage::Format_ARGB32);
    EXPECT_EQ(indexed.pixel(0, 0), qRgba(1, 2, 3, 200));

    EXPECT_TRUE(TintIcon(QIcon(), Qt::red).isNull());
}

// A white icon on a transparent ground becomes the single colour where it
// is drawn and stays transparent elsewhere.
TEST(PlatformStyleTest, TintedIconsInTheSingleColour) {
    QImage white(16, 16, QImage::Format_ARGB32);
    // A new QImage starts with undefined pixels, so the ground has to be cleared before the square
    // is drawn.
    white.fill(Qt::transparent);
    for (int i = 4; i < 12; ++i) {
        // Pixels 4 to 11 both ways form the square, and its left column has alpha 100 so that a
        // soft edge is tested as well.
        for (int j = 4; j < 12; ++j) white.setPixel(i, j, qRgba(255, 255, 255, i == 4 ? 100 : 255));
    }
    const QString file = QDir::homePath() + QStringLiteral("/white.png");
    ASSERT_TRUE(white.save(file));

    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::WindowText, QColor(20, 20, 20));
    // Lightness (40 + 160) / 2 = 100 is 80 from the text's 20, while the highlighted text's 250 is
    // 230 away, so this becomes the single colour.
    palette.setColor(QPalette::Highlight, QColor(40, 90, 160));
    palette.setColor(QPalette::HighlightedText, QColor(250, 250, 250));
    const ScopedPalette scoped(palette);
    const auto other = PlatformStyle::forName(QStringLiteral("other"));
    const QColor single = other->singleColour();
    // Stops the test here if the palette choice is off, since the pixel checks below would then
    // fail for that reason and not for the tinting.
    ASSERT_EQ(single, QColor(40, 90, 160));

    const QImage tinted = IconImage(other->tintedIcon(file), 16);
    const QImage tinted_image = other->tintedImage(file).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb source = white.pixel(x, y);
            for (const QImage& result : {tinted, tinted_image}) {
                const QRgb pixel = result.pixel(x, y);
                ASSERT_EQ(qAlpha(pixel), qAlpha(source)) << x << "," << y;
                // The soft column is left out of the colour check because a pixmap rounds it: a
                // channel of 40 at alpha 100 is held as 16, which does not come back as exactly
                // 40.
                if (qAlpha(source) == 255) {
                    ASSERT_EQ(QColor::fromRgba(pixel), single) << x << "," << y;
                }
            }
        }
    }
    // Starts from a ready QIcon instead of a file name; pixel (8, 8) lies well inside the opaque
    // square.
    const QImage copy = IconImage(other->tintedIconCopy(QIcon(file)), 16);
    EXPECT_EQ(QColor::fromRgba(copy.pixel(8, 8)), single);

    // The windows style leaves the file as it is, but text-coloured icons
    // are recoloured under every style.
    const auto windows = PlatformStyle::forName(QStringLiteral("windows"));
    // The untouched drawing can serve as the reference: white at alpha 100 survives
    // premultiplying, as 255 is held as 100 and comes back as 255.
    EXPECT_EQ(IconImage(windows->tintedIcon(file), 16), white);
    EXPECT_EQ(windows->tintedImage(file).convertToFormat(QImage::Format_ARGB32), white);
    EXPECT_EQ(QColor::fromRgba(IconImage(windows->tintedIconCopy(QIcon(file)), 16).pixel(8, 8)),
              QColor(Qt::white));
    EXPECT_EQ(QColor::fromRgba(IconImage(windows->textColoredIcon(QIcon(file)), 16).pixel(8, 8)),
              QColor(20, 20, 20));

    // Every icon of the resources tints to its shape.
    QWidget strip;
    auto* layout = new QHBoxLayout(&strip);
    for (const char* name : {":/icons/add", ":/icons/send", ":/icons/history", ":/icons/warning",
                             ":/icons/lock_closed", ":/animation/spinner-000"}) {
        const QIcon icon = other->tintedIcon(QString::fromUtf8(name));
        ASSERT_FALSE(icon.isNull()) << name;
        auto* label = new QLabel(&strip);
        label->setPixmap(icon.pixmap(32, 32));
        layout->addWidget(label);
    }
    EXPECT_TRUE(GuiShot(strip, QStringLiteral("tinted_icons")));
}

// An icon in a colour is the file's shape in that colour, made once per file
// and colour: the same colour gives the same icon (one cacheKey), another
// colour another icon in that colour, and no colour the file as it is.
TEST(PlatformStyleTest, ColoredIconsAreMadeOncePerFileAndColour) {
    const QString file = QStringLiteral(":/icons/transaction_confirmed");
    const auto style = PlatformStyle::forName(QStringLiteral("windows"));
    // Without a colour the icon is the file's own, and the next check but one shows that an
    // explicit invalid QColor shares the same cache entry.
    const QIcon own = style->coloredIcon(file);
    EXPECT_EQ(IconImage(own, 16), IconImage(QIcon(file), 16));
    EXPECT_EQ(own.cacheKey(), style->coloredIcon(file, QColor()).cacheKey());
    for (const QColor& colour : {QColor(20, 20, 20), QColor(200, 30, 30)}) {
        SCOPED_TRACE(colour.name().toStdString());
        // A colour given by the caller is applied even in the windows style, which does not tint
        // icons by itself.
        const QIcon icon = style->coloredIcon(file, colour);
        // Copies of one icon share a cacheKey, so equal keys show that the second call got the
        // kept icon and not a new one of the same look.
        EXPECT_EQ(icon.cacheKey(), style->coloredIcon(file, colour).cacheKey());
        EXPECT_NE(icon.cacheKey(), own.cacheKey());
        // The picture the text-coloured copy of the file's icon has.
        EXPECT_EQ(IconImage(icon, 16), IconImage(TintIcon(QIcon(file), colour), 16));
        EXPECT_EQ(IconImage(icon, 64), IconImage(TintIcon(QIcon(file), colour), 64));
    }
    EXPECT_NE(IconImage(style->coloredIcon(file, QColor(20, 20, 20)), 16),
              IconImage(style->coloredIcon(file, QColor(200, 30, 30)), 16));
    // A colourising style's status pixmaps come from its single colour's
    // icon.
    const auto other = PlatformStyle::forName(QStringLiteral("other"));
    EXPECT_EQ(other->tintedPixmap(file, QSize(16, 16)).toImage(),
              other->coloredIcon(file, other->singleColour()).pixmap(16, 16).toImage());
    // A missing file gives a null icon even when a colour is asked for, not a blank tinted one.
    EXPECT_TRUE(style->coloredIcon(QStringLiteral(":/icons/no_such_icon"), Qt::red).isNull());
}

// A status picture is the icon's pixmap of that size, made once per file and
// size and then the same pixmap; each style keeps its own (the other's
// colour never leaks in), and a missing file stays a null pixmap.
TEST(PlatformStyleTest, TintedPixmapsAreMadeOncePerFileAndSize) {
    const QString synced = QStringLiteral(":/icons/synced");
    const QString spinner = QStringLiteral(":/animation/spinner-005");
    for (const char* name : {"other", "windows"}) {
        SCOPED_TRACE(name);
        // A new style per round starts with an empty store and zero counters, which is why the
        // same counts hold for both names.
        const auto style = PlatformStyle::forName(QString::fromUtf8(name));
        const QPixmap first = style->tintedPixmap(synced, QSize(16, 16));
        EXPECT_EQ(first.toImage(), style->tintedIcon(synced).pixmap(16, 16).toImage());
        // The tintedIcon call just above does not count; only pictures made through tintedPixmap
        // do.
        EXPECT_EQ(style->tintedPixmapsMade(), 1);

        struct Ask {
            QString file;
            QSize size;
            bool same_as_first;
            // The running total of pictures made. Only a new pair of file and size raises it: 32
            // pixels makes the second, the spinner the third, and the two repeats leave it at 3.
            int made_after;
        };
        for (const Ask& ask :
             {Ask{synced, QSize(16, 16), true, 1}, Ask{synced, QSize(32, 32), false, 2},
              Ask{spinner, QSize(16, 16), false, 3}, Ask{synced, QSize(16, 16), true, 3},
              Ask{spinner, QSize(16, 16), false, 3}}) {
            const QPixmap again = style->tintedPixmap(ask.file, ask.size);
            EXPECT_EQ(again.cacheKey() == first.cacheKey(), ask.same_as_first)
                << ask.file.toStdString() << " " << ask.size.width();
            EXPECT_EQ(style->tintedPixmapsMade(), ask.made_after);
        }
        // Counts calls, whether or not a picture had to be made: the first one plus the five in
        // the loop.
        EXPECT_EQ(style->tintedPixmapsServed(), 6);
        // Comes after the served count is checked, as these two calls would raise it.
        EXPECT_EQ(style->tintedPixmap(spinner, QSize(16, 16)).cacheKey(),
                  style->tintedPixmap(spinner, QSize(16, 16)).cacheKey());

        const QString missing = QStringLiteral(":/icons/no_such_icon");
        EXPECT_TRUE(style->tintedPixmap(missing, QSize(16, 16)).isNull());
        // The null result is kept as well: two requests for the missing file raise the made count
        // by one, from 3 to 4.
        EXPECT_TRUE(style->tintedPixmap(missing, QSize(16, 16)).isNull());
        EXPECT_EQ(style->tintedPixmapsMade(), 4);
    }
    // The two styles' pictures differ: one is tinted, the other is not.
    EXPECT_NE(PlatformStyle::forName(QStringLiteral("other"))
                  ->tintedPixmap(synced, QSize(16, 16))
                  .toImage(),
              PlatformStyle::forName(QStringLiteral("windows"))
                  ->tintedPixmap(synced, QSize(16, 16))
                  .toImage());
}

TEST(NotificatorTest, WithoutTrayOnlyCriticalShows) {
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The null second argument means there is no tray icon. Declared after its parent window, the
    // notificator is destroyed first, so the window never tries to delete an object on the stack.
    Notificator notificator(QStringLiteral("Tarnvale-Qt"), nullptr, &window);
    EXPECT_EQ(notificator.parent(), &window);

    // A baseline for the check below, which would also notice a window that is not modal.
    const int top_levels = QApplication::topLevelWidgets().size();
    notificator.notify(Notificator::Warning, QStringLiteral("Warning"), QStringLiteral("dropped"));
    notificator.notify(Notificator::Information, QStringLiteral("Sent"), QStringLiteral("dropped"),
                       QIcon(QStringLiteral(":/icons/send")), 100);
    // Gives a box that was merely queued the chance to appear before its absence is checked.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), top_levels);

    QString title;
    QString text;
    // Has to exist before the critical message is sent, because that call returns only once the
    // box has been answered.
    ModalAnswer answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // A failure here leaves only the lambda; title and text then stay empty and the
        // comparisons at the end fail too.
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->parentWidget(), &window);
        EXPECT_TRUE(GuiShot(*box, QStringLiteral("notificator_critical")));
        // Comes last because it closes the box, whose title, text and picture must be taken before
        // that.
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    notificator.notify(Notificator::Critical, QStringLiteral("Node stopped"),
                       QStringLiteral("Disk full"));
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(title, QStringLiteral("Node stopped"));
    EXPECT_EQ(text, QStringLiteral("Disk full"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
