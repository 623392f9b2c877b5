// The glyph: its frame, the dot's size and colour per status, and the wink image.

#include "app/menu/MenuTestSupport.h"

#include "Quandrel/app/menu/MenuBarGlyph.h"

#include <QPalette>

namespace quandrel::testing {
namespace {

class MenuBarGlyphTest : public ::testing::Test {
protected:
    // Pixmaps need a running GUI application, so one is ensured before any test body draws.
    MenuBarGlyphTest() { testApplication(); }

    // A pixel inside the dot and below the mark, so only the dot can colour it.
    static QColor dotPixel(const QPixmap& glyph, int pointSize)
    {
        // At point size 18 the dot is 5.04 wide and ends at 20, so it spans 14.96 to 20. Its
        // centre 17.48 gives column 17, and row 18 lies inside the dot too.
        const QRectF dot = MenuBarGlyph::dotRect(pointSize);
        return glyph.toImage().pixelColor(qFloor(dot.center().x()), pointSize);
    }

    // Allows each channel, alpha included, to be off by 3, which absorbs rounding in drawing.
    static bool near(const QColor& a, const QColor& b)
    {
        return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
               std::abs(a.blue() - b.blue()) <= 3 && std::abs(a.alpha() - b.alpha()) <= 3;
    }
};

TEST_F(MenuBarGlyphTest, DotDiameterHasAFloorOfFive)
{
    // The diameter is 0.28 of the point size: 22 gives 6.16, while 17 would give 4.76 and is
    // raised to 5.
    const std::pair<qreal, qreal> cases[] = {{10, 5.0}, {17, 5.0}, {18, 5.04}, {22, 6.16}, {40, 11.2}};
    for (const auto& [pointSize, diameter] : cases)
        EXPECT_NEAR(MenuBarGlyph::dotDiameter(pointSize), diameter, 1e-9) << pointSize;
}

TEST_F(MenuBarGlyphTest, FrameIsTwoLargerAndTheDotSitsOneRightAndDownOfTheCorner)
{
    for (const int pointSize : {10, 18, 22}) {
        const QPixmap glyph = MenuBarGlyph::pixmap(false, MenuStatus::upToDate(), pointSize, Qt::black);
        EXPECT_EQ(glyph.size(), QSize(pointSize + 2, pointSize + 2));
        const QRectF dot = MenuBarGlyph::dotRect(pointSize);
        EXPECT_DOUBLE_EQ(dot.right(), pointSize + 2.0);
        EXPECT_DOUBLE_EQ(dot.bottom(), pointSize + 2.0);
        EXPECT_DOUBLE_EQ(dot.width(), MenuBarGlyph::dotDiameter(pointSize));
    }
    // At a device pixel ratio of 2 the frame of 18 + 2 units has 40 pixels a side but still
    // measures 20 in layout units.
    const QPixmap sharp = MenuBarGlyph::pixmap(false, MenuStatus::upToDate(), 18, Qt::black, 2.0);
    EXPECT_EQ(sharp.size(), QSize(40, 40));
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(20, 20));
}

TEST_F(MenuBarGlyphTest, DotColourFollowsTheStatus)
{
    const QColor accent = QGuiApplication::palette().color(QPalette::Highlight);
    const QColor orange(255, 149, 0);
    for (const bool wink : {false, true}) {
        SCOPED_TRACE(wink);
        // Without a dot the sampled pixel is fully transparent, for the plain and the winking mark
        // alike, so the colours found below come from the dot alone.
        EXPECT_EQ(dotPixel(MenuBarGlyph::pixmap(wink, MenuStatus::upToDate(), 18, Qt::black), 18).alpha(), 0);
        // A count of 0 still shows the accent dot: the state decides, not the number.
        for (const std::int64_t count : {0, 1, 7})
            EXPECT_TRUE(near(dotPixel(MenuBarGlyph::pixmap(wink, MenuStatus::syncing(count), 18, Qt::black), 18),
                             accent));
        EXPECT_TRUE(near(dotPixel(MenuBarGlyph::pixmap(wink, MenuStatus::needsAttention(), 22, Qt::black), 22), orange));
        // No exact colour is fixed for offline; it only has to be visible and distinct from the
        // other two.
        const QColor offline = dotPixel(MenuBarGlyph::pixmap(wink, MenuStatus::offline(), 18, Qt::black), 18);
        EXPECT_GT(offline.alpha(), 0);
        EXPECT_FALSE(near(offline, accent));
        EXPECT_FALSE(near(offline, orange));
    }
}

TEST_F(MenuBarGlyphTest, TheMarkTakesTheTintAndWinks)
{
    // The up-to-date status draws no dot, so each opaque pixel belongs to the mark and must have
    // the tint.
    const QImage plain = MenuBarGlyph::pixmap(false, MenuStatus::upToDate(), 22, Qt::red).toImage();
    const QImage winking = MenuBarGlyph::pixmap(true, MenuStatus::upToDate(), 22, Qt::red).toImage();
    EXPECT_NE(plain, winking);
    int tinted = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QColor pixel = plain.pixelColor(x, y);
            // Partly transparent edge pixels are skipped, since their stored colour can be
            // rounded.
            if (pixel.alpha() == 255) {
                ++tinted;
                EXPECT_EQ(pixel.rgb(), QColor(Qt::red).rgb());
            }
        }
    }
    EXPECT_GT(tinted, 50); // the artwork was found and drawn
}

TEST_F(MenuBarGlyphTest, TrayIconCarriesTheDotAtEverySize)
{
    const QIcon icon = MenuBarGlyph::icon(false, MenuStatus::needsAttention(), Qt::white);
    const QList<QSize> sizes = icon.availableSizes();
    for (const int side : {16, 22, 24, 32, 48}) {
        // Checked first because QIcon can hand back a pixmap of another size when the requested
        // one is missing, and the sampled position would then be wrong.
        ASSERT_TRUE(sizes.contains(QSize(side, side))) << side;
        // The icon's side includes the 2 extra units of the frame, so a side of 24 is sampled as
        // point size 22.
        EXPECT_TRUE(near(dotPixel(icon.pixmap(QSize(side, side)), side - 2), QColor(255, 149, 0))) << side;
    }
}

} // namespace
} // namespace quandrel::testing
