// The gradient progress bar: extents, step colours, text colours, bouncing.
#include <gtest/gtest.h>

#include <QPainter>

#include "controls/progress_ctrl_x.h"

namespace {

// Grabs the widget as it paints and converts it to RGB32, whose pixels are always opaque, so they
// compare directly with qRgb values.
QImage render(CProgressCtrlX& bar) {
    return bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Builds a QRgb from a COLORREF through the colorRef channel accessors, so colours given to the
// bar's setters can be compared with grabbed pixels.
QRgb rgb(COLORREF c) {
    return qRgb(colorRefRed(c), colorRefGreen(c), colorRefBlue(c));
}

// The bar of the progress window: orange on a light grey-blue ground.
constexpr COLORREF kOrange = 0x0C58EF;
// Both constants are COLORREFs, so they go through rgb() before any pixel comparison.
constexpr COLORREF kGround = 0xDCD2C7;

}  // namespace

TEST(ProgressCtrlX, MapBarRect) {
    // The extent gives a start and an end offset along the bar's length. Unmirrored horizontal: x
    // = 10 + 5 = 15, width 30 - 5 = 25. Mirrored: x = 110 - 30 = 80. Vertical grows up from the
    // bottom, y = 70 - 30 = 40. Vertical mirrored grows down from the top, y = 20 + 5 = 25.
    const QRect area(10, 20, 100, 50);  // right edge 110, bottom edge 70
    const BarExtent extent{5, 30};
    const struct {
        unsigned style;
        QRect expected;
    } cases[] = {
        {0, QRect(15, 20, 25, 50)},
        {PXS_MIRROR, QRect(80, 20, 25, 50)},
        {kPbsVertical, QRect(10, 40, 100, 25)},
        {kPbsVertical | PXS_MIRROR, QRect(10, 25, 100, 25)},
    };
    // Streaming the style names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(mapBarRect(area, c.style, extent), c.expected) << c.style;
}

TEST(ProgressCtrlX, ProgressWindowBarIsOneSolidColourUpToTheTruncatedEnd) {
    CProgressCtrlX bar;
    bar.resize(472, 19);
    bar.setRange(0, 100);
    bar.setBkColor(kGround);
    // The same colour at both ends gives a one-colour bar. A fresh bar answers kClrDefault here.
    EXPECT_EQ(bar.setBarColor(kOrange, kOrange), kClrDefault);
    bar.setPos(37);  // end = trunc(37 x 472 / 100) = 174
    const QImage image = render(bar);
    EXPECT_EQ(image.pixel(0, 0), rgb(kOrange));
    // Column 173 is the last filled one; row 18 is the bottom row of a 19-pixel-high bar.
    EXPECT_EQ(image.pixel(173, 18), rgb(kOrange));
    EXPECT_EQ(image.pixel(174, 0), rgb(kGround));
    EXPECT_EQ(image.pixel(471, 18), rgb(kGround));

    // The two ends: position 0 draws no bar at all, and position 100 reaches the last column, 471.
    bar.setPos(0);
    EXPECT_EQ(render(bar).pixel(0, 9), rgb(kGround));
    bar.setPos(100);
    EXPECT_EQ(render(bar).pixel(471, 9), rgb(kOrange));
}

// The default range is 0 to 100, so 150 clamps to 100 and -5 to 0. setPos, offsetPos and setStep
// each answer the value they replace; the step starts at 10.
TEST(ProgressCtrlX, PositionsAreClampedAndOutOfRangePaintsOnlyBackground) {
    CProgressCtrlX bar;
    EXPECT_EQ(bar.pos(), 0);
    EXPECT_EQ(bar.setPos(150), 0);
    EXPECT_EQ(bar.pos(), 100);
    EXPECT_EQ(bar.setPos(-5), 100);
    EXPECT_EQ(bar.pos(), 0);
    EXPECT_EQ(bar.offsetPos(30), 0);
    EXPECT_EQ(bar.setStep(50), 10);
    bar.stepIt();
    EXPECT_EQ(bar.pos(), 80);
    // Here 80 + 50 = 130 passes the upper end of 100, and the position comes out as 30.
    bar.stepIt();  // runs past the end: starts over
    EXPECT_EQ(bar.pos(), 30);

    bar.resize(50, 10);
    bar.setBkColor(makeColorRef(1, 2, 3));
    bar.setBarColor(makeColorRef(200, 0, 0));
    bar.reset();  // Qt's reset leaves the position below the range
    // A position below the range draws no bar, so the first column shows the background colour.
    EXPECT_EQ(render(bar).pixel(0, 5), qRgb(1, 2, 3));
}

TEST(ProgressCtrlX, GradientStepColoursAndExtents) {
    CProgressCtrlX bar;
    bar.resize(100, 10);
    bar.setGradientColors({makeColorRef(0, 0, 0), makeColorRef(100, 0, 0)});
    bar.setBkColor(makeColorRef(0, 0, 255));
    bar.setPos(50);
    // 100 steps of 1 pixel over the full length; the bar shows its first half.
    QImage image = render(bar);
    for (int x : {0, 1, 37, 49}) EXPECT_EQ(image.pixel(x, 5), qRgb(x, 0, 0)) << x;
    // Column 50 is past the bar's end of trunc(50 x 100 / 100) = 50, so it shows the blue ground.
    EXPECT_EQ(image.pixel(50, 5), qRgb(0, 0, 255));

    // Stretched: the whole gradient in 50 pixels, 2 levels a step.
    bar.modifyStyle(0, PXS_STRETCH);
    image = render(bar);
    // With the whole 0 to 100 gradient packed into the 50 pixels the bar covers, column 10 gets
    // red 20 and column 49 gets red 98.
    for (int x : {0, 10, 49}) EXPECT_EQ(image.pixel(x, 5), qRgb(2 * x, 0, 0)) << x;

    // Three stops: two parts of 45 pixels, steps of 200 / 45 levels.
    bar.modifyStyle(PXS_STRETCH, 0);
    bar.resize(90, 10);
    bar.setGradientColors(
        {makeColorRef(0, 0, 0), makeColorRef(200, 0, 0), makeColorRef(200, 0, 200)});
    bar.setPos(100);
    image = render(bar);
    EXPECT_EQ(image.pixel(0, 5), qRgb(0, 0, 0));
    // The first part runs 0 to 200 over 45 pixels. Column 10 gets trunc(10 x 200 / 45) = 44, and
    // column 44 gets trunc(44 x 200 / 45) = 195.
    EXPECT_EQ(image.pixel(10, 5), qRgb(44, 0, 0));
    EXPECT_EQ(image.pixel(44, 5), qRgb(195, 0, 0));
    EXPECT_EQ(image.pixel(45, 5), qRgb(200, 0, 0));
    // Column 89 is pixel 44 of the second part, so blue reaches 195 there while red stays at 200.
    EXPECT_EQ(image.pixel(89, 5), qRgb(200, 0, 195));

    // Fewer steps than pixels: 4 levels over 90 pixels, 22.5 pixels a step.
    bar.setGradientColors({makeColorRef(10, 10, 10), makeColorRef(14, 10, 10)});
    image = render(bar);
    const struct {
        int x, red;
    } steps[] = {{0, 10}, {21, 10}, {22, 11}, {44, 11}, {45, 12}, {67, 13}, {89, 13}};
    for (const auto& s : steps) EXPECT_EQ(image.pixel(s.x, 5), qRgb(s.red, 10, 10)) << s.x;

    // Fewer than two colours: no bar.
    bar.setGradientColors({makeColorRef(9, 9, 9)});
    // With one stop there is no gradient, so only the blue background is painted.
    EXPECT_EQ(render(bar).pixel(5, 5), qRgb(0, 0, 255));
}

TEST(ProgressCtrlX, TruncationVerticalMirrorBordersAndBrush) {
    CProgressCtrlX bar;
    bar.setBkColor(makeColorRef(0, 0, 255));
    bar.setBarColor(makeColorRef(0, 200, 0));
    bar.resize(10, 10);
    bar.setRange(0, 3);
    bar.setPos(1);  // trunc(1 x 10 / 3) = 3
    QImage image = render(bar);
    EXPECT_EQ(image.pixel(2, 0), qRgb(0, 200, 0));
    // Column 2 is the last filled column and column 3 the first background one.
    EXPECT_EQ(image.pixel(3, 0), qRgb(0, 0, 255));

    bar.setRange(0, 100);
    bar.resize(10, 100);
    bar.setPos(25);
    bar.modifyStyle(0, kPbsVertical);
    image = render(bar);
    // Vertical and unmirrored, the bar fills from the bottom: 25 of 100 rows means rows 75 to 99.
    EXPECT_EQ(image.pixel(5, 75), qRgb(0, 200, 0));
    EXPECT_EQ(image.pixel(5, 74), qRgb(0, 0, 255));
    bar.modifyStyle(0, PXS_MIRROR);
    image = render(bar);
    // Adding PXS_MIRROR to a vertical bar makes it fill from the top, rows 0 to 24.
    EXPECT_EQ(image.pixel(5, 24), qRgb(0, 200, 0));
    EXPECT_EQ(image.pixel(5, 25), qRgb(0, 0, 255));

    // Only the vertical bit is cleared; PXS_MIRROR stays set, so the horizontal bar below grows
    // leftwards.
    bar.modifyStyle(kPbsVertical, 0);
    bar.resize(100, 10);
    // Area width = 100 - 2 - 4 = 94 and height = 10 - 3 - 1 = 6. The area covers rows 3 to 8, so
    // rows 2 and 9 stay ground.
    bar.setBorders(2, 3, 4, 1);  // area 94 x 6 at (2, 3); mirrored: grows from x = 96
    image = render(bar);
    EXPECT_EQ(image.pixel(95, 5), qRgb(0, 200, 0));
    EXPECT_EQ(image.pixel(96, 5), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(95, 2), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(95, 9), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(96 - 23, 5), qRgb(0, 200, 0));  // trunc(25 x 94 / 100) = 23
    EXPECT_EQ(image.pixel(96 - 24, 5), qRgb(0, 0, 255));

    const QBrush brush(QColor(7, 8, 9));
    // A bar brush, once set, paints the bar in place of the bar colour.
    bar.setBarBrush(&brush);
    EXPECT_EQ(render(bar).pixel(95, 5), qRgb(7, 8, 9));
}

TEST(ProgressCtrlX, LowColourDeviceUsesOneStep) {
    CProgressCtrlX bar;
    bar.resize(100, 4);
    bar.setGradientColors({makeColorRef(0, 0, 0), makeColorRef(100, 0, 0)});
    bar.setPos(100);
    QImage image(100, 4, QImage::Format_RGB32);
    QPainter painter(&image);
    // Painting directly with 4 as the second argument collapses the gradient to one step, so even
    // column 99 shows the start colour rather than red 99.
    bar.paintControl(&painter, 4);
    painter.end();
    EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(99, 0), qRgb(0, 0, 0));
}

TEST(ProgressCtrlX, LabelText) {
    CProgressCtrlX bar;
    // With no text style set, the label is empty.
    EXPECT_TRUE(bar.labelText().isEmpty());
    bar.setRange(0, 200);
    bar.setPos(50);
    bar.modifyStyle(0, PXS_PERCENT);
    // 50 is a quarter of the range 0 to 200, so the percentage is 25.
    EXPECT_EQ(bar.labelText(), QStringLiteral("25%"));
    bar.setWindowText(QStringLiteral("Done %d of 100%%"));
    // With window text set, it is used as the format: %d takes the percentage and %% becomes a
    // single %.
    EXPECT_EQ(bar.labelText(), QStringLiteral("Done 25 of 100%"));
    bar.setWindowText(QStringLiteral("%s %n %d %d"));  // only the first %d is a value
    EXPECT_EQ(bar.labelText(), QStringLiteral("%s %n 25 %d"));
    bar.setWindowText(QString());
    bar.modifyStyle(PXS_PERCENT, PXS_POSITION);
    // With no window text and PXS_POSITION in place of PXS_PERCENT, the label is the raw position,
    // not a percentage.
    EXPECT_EQ(bar.labelText(), QStringLiteral("50"));
}

namespace {
struct Inks {
    int whitish = 0;
    int bluish = 0;
};
// QRect's right() and bottom() are inclusive, so QRect(0, 0, 100, 24) scans columns 0 to 99. The
// ground (190 grey) and the bar (green 120) fall in neither class, so only text pixels are
// counted.
Inks countInks(const QImage& image, const QRect& region) {
    Inks inks;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) ++inks.whitish;
            if (qBlue(p) > 150 && qRed(p) < 100 && qGreen(p) < 100) ++inks.bluish;
        }
    return inks;
}
}  // namespace

TEST(ProgressCtrlX, TextTakesTheBarColourOverTheBarAndTheOtherAfterIt) {
    CProgressCtrlX bar;
    QFont font = bar.font();
    font.setPixelSize(16);
    font.setBold(true);
    bar.setFont(font);
    bar.resize(200, 24);
    bar.setBkColor(makeColorRef(190, 190, 190));
    bar.setBarColor(makeColorRef(0, 120, 0));
    bar.setTextColor(makeColorRef(255, 255, 255));
    bar.setTextBackColor(makeColorRef(0, 0, 255));
    bar.modifyStyle(0, PXS_PERCENT);
    // The format carries the percentage twice, which makes the text wide enough to cross the bar's
    // end.
    bar.setWindowText(QStringLiteral("%d%% %d%%"));  // wide enough to straddle the end
    bar.setPos(50);                                  // the bar ends at x = 100, mid-text
    QImage image = render(bar);
    const Inks over = countInks(image, QRect(0, 0, 100, 24));
    const Inks after = countInks(image, QRect(100, 0, 100, 24));
    EXPECT_GT(over.whitish, 0);
    EXPECT_EQ(over.bluish, 0);
    EXPECT_GT(after.bluish, 0);
    EXPECT_EQ(after.whitish, 0);

    // Mirrored, the bar covers the right half and the colours swap sides.
    bar.modifyStyle(0, PXS_MIRROR);
    image = render(bar);
    EXPECT_GT(countInks(image, QRect(100, 0, 100, 24)).whitish, 0);
    EXPECT_EQ(countInks(image, QRect(100, 0, 100, 24)).bluish, 0);
    EXPECT_GT(countInks(image, QRect(0, 0, 100, 24)).bluish, 0);

    // On the bar: drawn only when the bar is at least as long as the text.
    bar.modifyStyle(PXS_MIRROR, PXS_TEXT_ON_BAR);
    bar.setPos(5);
    image = render(bar);
    // A bar of 10 pixels is shorter than the text, so no text ink of either colour is drawn.
    EXPECT_EQ(countInks(image, image.rect()).whitish + countInks(image, image.rect()).bluish, 0);
    bar.setPos(100);
    image = render(bar);
    EXPECT_GT(countInks(image, image.rect()).whitish, 0);
}

TEST(ProgressCtrlX, BounceRunsPastTheEndAndFlips) {
    CProgressCtrlX bar;
    int previous = -1;
    // Without PXS_BOUNCE, moveBounce answers false.
    EXPECT_FALSE(bar.moveBounce(10, true, &previous));
    bar.modifyStyle(0, PXS_BOUNCE);
    bar.setStep(10);
    for (int i = 0; i < 5; ++i) bar.stepIt();
    EXPECT_EQ(bar.pos(), 50);
    // In every case shown, the tail trails the head by 40 until the head passes the upper end: 50
    // - 40 = 10.
    EXPECT_EQ(bar.bounceTail(), 10);

    bar.resize(100, 4);
    bar.setBkColor(makeColorRef(0, 0, 255));
    bar.setBarColor(makeColorRef(0, 200, 0));
    QImage image = render(bar);
    EXPECT_EQ(image.pixel(9, 1), qRgb(0, 0, 255));
    EXPECT_EQ(image.pixel(10, 1), qRgb(0, 200, 0));
    EXPECT_EQ(image.pixel(49, 1), qRgb(0, 200, 0));
    // The bounce segment is drawn from the tail, column 10, up to the head, column 49.
    EXPECT_EQ(image.pixel(50, 1), qRgb(0, 0, 255));

    for (int i = 0; i < 5; ++i) bar.stepIt();
    EXPECT_EQ(bar.pos(), 100);
    EXPECT_EQ(bar.bounceTail(), 60);
    // The head keeps running past the end while the tail catches up.
    const int tails[] = {70, 80, 90, 100};
    for (int tail : tails) {
        bar.stepIt();
        EXPECT_EQ(bar.pos(), 100);
        EXPECT_EQ(bar.bounceTail(), tail);
    }
    EXPECT_FALSE(bar.controlStyle() & PXS_MIRROR);
    bar.stepIt();  // 150 > 100 + 40: restarts near the lower end, direction flipped
    // After the flip the head restarts at 10, and the tail, 10 - 40 clamped, is 0.
    EXPECT_EQ(bar.pos(), 10);
    EXPECT_EQ(bar.bounceTail(), 0);
    EXPECT_TRUE(bar.controlStyle() & PXS_MIRROR);

    EXPECT_EQ(bar.setPos(30), 10);  // absolute moves also go through the bounce
    EXPECT_EQ(bar.bounceTail(), 0);
    EXPECT_EQ(bar.offsetPos(-20), 30);  // relative moves take the magnitude
    EXPECT_EQ(bar.pos(), 50);
    // The head goes from 30 to 50, and the tail follows at 50 - 40 = 10.
    EXPECT_EQ(bar.bounceTail(), 10);
}
