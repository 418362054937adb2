// Window shape from a mask: size (the place kept), exactly the pure black pixels
// cut, the staircase corners of the three skins, and the failure messages.
#include <gtest/gtest.h>

#include <QWidget>
#include <string>
#include <vector>

#include "controls/skin_resources.h"
#include "controls/text_support.h"
#include "tests/windows/window_robot.h"
#include "windows/window_shape.h"

namespace {

// Counts pixels whose RGB bits are all zero. The alpha byte is masked off, so these are exactly
// the pixels the shape is expected to cut.
int blackPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xFFFFFF) == 0;
    return count;
}

}  // namespace

// Each skin mask is listed with its count of pure black pixels. The notes mask has 31 rather than
// 32 because it keeps (0,3) inside, as the check further down shows.
TEST(WindowShape, SkinMasksCutTheStaircaseCorners) {
    const struct {
        int id, black;
    } masks[] = {{Skin::kProgressMask, 32}, {Skin::kNotesMask, 31}, {Skin::kInstallerMask, 32}};
    // Top-left corner; the other corners mirror it.
    const QPoint outside[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {0, 2}};
    // These pixels sit just beyond the staircase, bounding the cut from the inside. An over-wide
    // cut in any corner fails here.
    const QPoint inside[] = {{4, 0}, {2, 1}, {1, 2}, {1, 3}, {0, 4}, {5, 5}};
    for (const auto& m : masks) {
        const QImage mask = loadSkinImage(m.id);
        ASSERT_EQ(mask.size(), QSize(600, 410));
        EXPECT_EQ(blackPixels(mask), m.black) << m.id;

        // The window starts at (123,45) so the geometry check can show that shaping resizes it to
        // 600x410 without moving it.
        QWidget window;
        window.move(123, 45);
        vexa::test::WindowRobot robot;  // records any box that shows up
        SetWindowShapeFromBitmap(&window, m.id);
        EXPECT_TRUE(robot.unexpected().empty());
        EXPECT_EQ(window.geometry(), QRect(123, 45, 600, 410)) << m.id;  // keeps its place
        const QRegion shape = window.mask();
        for (const QPoint& p : outside) {
            // Each top-left point is mirrored into the other three corners: 599 and 409 are the
            // last column and row of the 600x410 mask. For example, (2,0) becomes (597,0), (2,409)
            // and (597,409).
            for (const QPoint& q : {p, QPoint(599 - p.x(), p.y()), QPoint(p.x(), 409 - p.y()),
                                    QPoint(599 - p.x(), 409 - p.y())})
                EXPECT_FALSE(shape.contains(q)) << m.id << " " << q.x() << "," << q.y();
        }
        for (const QPoint& p : inside) {
            for (const QPoint& q : {p, QPoint(599 - p.x(), p.y()), QPoint(p.x(), 409 - p.y()),
                                    QPoint(599 - p.x(), 409 - p.y())})
                EXPECT_TRUE(shape.contains(q)) << m.id << " " << q.x() << "," << q.y();
        }
        // (0,3) is cut in the progress and installer skins but stays inside in notes. (0,406) is
        // its bottom-left mirror (409 - 3), which is cut in all three.
        EXPECT_EQ(shape.contains(QPoint(0, 3)), m.id == Skin::kNotesMask) << m.id;
        EXPECT_FALSE(shape.contains(QPoint(0, 406)));
    }
}

// A 7x5 white image with two pure black pixels. It also has two pixels one step away from black,
// in red and in blue, which must stay in the shape.
TEST(WindowShape, OnlyPureBlackIsCut) {
    QImage mask(7, 5, QImage::Format_RGB32);
    mask.fill(Qt::white);
    mask.setPixel(2, 1, qRgb(0, 0, 0));
    mask.setPixel(3, 1, qRgb(1, 0, 0));  // almost black stays
    mask.setPixel(4, 1, qRgb(0, 0, 1));
    mask.setPixel(6, 4, qRgb(0, 0, 0));
    QWidget window;
    SetWindowShapeFromImage(&window, mask);
    EXPECT_EQ(window.size(), QSize(7, 5));
    const QRegion shape = window.mask();
    int area = 0;
    // The rectangles of a QRegion do not overlap, so summing their areas counts the covered
    // pixels: 35 minus the 2 black ones gives 33.
    for (const QRect& r : shape) area += r.width() * r.height();
    EXPECT_EQ(area, 7 * 5 - 2);
    EXPECT_FALSE(shape.contains(QPoint(2, 1)));
    EXPECT_FALSE(shape.contains(QPoint(6, 4)));
    EXPECT_TRUE(shape.contains(QPoint(3, 1)));
    EXPECT_TRUE(shape.contains(QPoint(4, 1)));

    // Rendering through the mask leaves the cut pixels transparent.
    QImage rendered(7, 5, QImage::Format_ARGB32);
    rendered.fill(Qt::transparent);
    // With the background auto-filled, the widget paints opaque pixels. Rendering with the shape
    // as the source region leaves the cut pixel at the transparent fill.
    window.setAutoFillBackground(true);
    window.render(&rendered, QPoint(), shape);
    EXPECT_EQ(qAlpha(rendered.pixel(2, 1)), 0);
    EXPECT_EQ(qAlpha(rendered.pixel(3, 1)), 255);

    // An image in another format with no pure black pixel, since (10,10,10) is not zero. The shape
    // becomes the whole 9x3 rectangle, and the window, never moved, stays at (0,0).
    QImage plain(9, 3, QImage::Format_RGB888);
    plain.fill(QColor(10, 10, 10));
    SetWindowShapeFromImage(&window, plain);
    EXPECT_EQ(window.mask(), QRegion(0, 0, 9, 3));
    EXPECT_EQ(window.pos(), QPoint(0, 0));
}

// Bitmap id 9999 loads nothing. Two message boxes are expected in order, the load failure and then
// the select failure, each answered with OK.
TEST(WindowShape, MissingBitmapShowsTheLoadAndSelectMessages) {
    QWidget window;
    window.setGeometry(10, 20, 30, 40);
    vexa::test::WindowRobot robot;
    vexa::test::SeenMessage load, select;
    robot.answerMessage("load failed", QMessageBox::Ok, &load)
        .answerMessage("select failed", QMessageBox::Ok, &select);
    robot.armHangGuard(60);
    SetWindowShapeFromBitmap(&window, 9999);
    // Both scripted messages must have been seen. On failure the message prints what the robot was
    // still waiting for.
    ASSERT_TRUE(robot.finished()) << robot.waitingFor();
    EXPECT_TRUE(robot.unexpected().empty());
    EXPECT_EQ(load.text, "加载位图失败！");
    EXPECT_EQ(select.text, fromGbk(kShapeSelectFailedText).toStdString());
    // After the failure the window keeps its geometry and has no mask at all.
    EXPECT_EQ(window.geometry(), QRect(10, 20, 30, 40));
    EXPECT_TRUE(window.mask().isEmpty());
}
