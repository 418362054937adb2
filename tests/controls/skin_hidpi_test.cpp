// The skin on a screen scaled to 200 % (this program sets QT_SCALE_FACTOR=2
// for its QApplication): every bitmap has a drawing at twice the size that is
// chosen for drawing and painted pixel for pixel, the same picture as the 1x
// one, with masks that keep the window's shape; the 1x bitmaps stay as they
// are for window shapes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <cstdlib>

#include "controls/skin_resources.h"
#include "tests/controls/skin_key_check.h"

namespace {

// Before main, so before qt_app_environment.cpp makes the application.
[[maybe_unused]] const bool kScaledTo200Percent = setenv("QT_SCALE_FACTOR", "2", 1) == 0;

struct SkinBitmap {
    int id, width, height;
};

const SkinBitmap kBitmaps[] = {{168, 600, 410}, {169, 600, 410}, {170, 600, 410}, {171, 600, 410},
                               {172, 600, 410}, {173, 600, 410}, {174, 24, 22},   {175, 24, 22},
                               {176, 16, 16},   {177, 16, 16},   {178, 36, 20},   {179, 126, 38},
                               {180, 126, 38},  {181, 24, 22},   {182, 24, 22},   {184, 126, 38},
                               {185, 126, 38},  {186, 116, 24},  {187, 116, 24},  {188, 349, 184},
                               {189, 94, 28},   {190, 94, 28},   {191, 94, 28},   {192, 94, 28}};

bool isMask(int id) {
    return id == Skin::kProgressMask || id == Skin::kNotesMask || id == Skin::kInstallerMask;
}

// The white the red-keyed buttons are drawn over, in place of their key, so
// that keyed edges, which fall on different pixels at 2x, compare as drawn.
QRgb unkeyed(QRgb pixel) {
    pixel |= 0xFF000000u;
    return pixel == qRgb(255, 0, 0) ? qRgb(255, 255, 255) : pixel;
}

// Mean difference per colour channel between the 1x picture and the 2x one
// averaged over each 2 x 2 block.
double meanDifference(const QImage& x1, const QImage& x2) {
    long long total = 0;
    for (int y = 0; y < x1.height(); ++y)
        for (int x = 0; x < x1.width(); ++x) {
            int sum[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const QRgb p = unkeyed(x2.pixel(2 * x + dx, 2 * y + dy));
                    sum[0] += qRed(p);
                    sum[1] += qGreen(p);
                    sum[2] += qBlue(p);
                }
            const QRgb p = unkeyed(x1.pixel(x, y));
            total += std::abs(sum[0] / 4 - qRed(p)) + std::abs(sum[1] / 4 - qGreen(p)) +
                     std::abs(sum[2] / 4 - qBlue(p));
        }
    return static_cast<double>(total) / (3.0 * x1.width() * x1.height());
}

// Paints a skin bitmap over its whole rectangle, as the skinned windows paint
// their backgrounds.
class SkinSurface : public QWidget {
public:
    explicit SkinSurface(int id) : m_id(id) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(rect(), loadSkinImage(m_id, devicePixelRatioF()));
    }

private:
    int m_id;
};

}  // namespace

TEST(SkinAt200Percent, TwiceAsLargeDrawingsOfTheSamePictures) {
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);
    for (const SkinBitmap& b : kBitmaps) {
        SCOPED_TRACE(b.id);
        const QImage x1 = loadSkinImage(b.id);
        ASSERT_EQ(x1.size(), QSize(b.width, b.height));  // window shapes read this one
        EXPECT_EQ(x1.devicePixelRatio(), 1.0);
        EXPECT_EQ(loadSkinImage(b.id, 1.0), x1);
        for (const qreal ratio : {1.25, 1.5, 2.0}) {
            const QImage x2 = loadSkinImage(b.id, ratio);
            ASSERT_EQ(x2.size(), QSize(2 * b.width, 2 * b.height)) << ratio;
            EXPECT_EQ(x2.devicePixelRatio(), 2.0) << ratio;
            EXPECT_EQ(x2.deviceIndependentSize(), QSizeF(b.width, b.height)) << ratio;
        }
        const QImage x2 = loadSkinImage(b.id, 2.0).convertToFormat(QImage::Format_RGB32);
        if (isMask(b.id)) {
            // Each mask pixel is a 2 x 2 block: the window keeps its shape.
            for (int y = 0; y < x2.height(); ++y)
                for (int x = 0; x < x2.width(); ++x)
                    ASSERT_EQ(x2.pixel(x, y), x1.pixel(x / 2, y / 2)) << x << "," << y;
        } else {
            EXPECT_LT(meanDifference(x1, x2), 6.0);
        }
    }
    EXPECT_TRUE(loadSkinImage(183, 2.0).isNull());
}

TEST(SkinAt200Percent, TransparentColourStaysAroundTheButtonDrawings) {
    expectKeyOnlyAroundTheDrawings([](int id) { return loadSkinImage(id, 2.0); });
}

TEST(SkinAt200Percent, WindowBackgroundIsPaintedFromTheTwiceAsLargeDrawing) {
    for (const int id : {Skin::kInstallerBackground, Skin::kCloseConfirmBackground}) {
        SCOPED_TRACE(id);
        const QImage x1 = loadSkinImage(id);
        const QImage x2 = loadSkinImage(id, 2.0).convertToFormat(QImage::Format_RGB32);
        SkinSurface surface(id);
        surface.resize(x1.size());
        const QImage shown = surface.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), x2.size());
        // Pixel for pixel the 2x drawing, which differs from the 1x picture
        // blown up wherever there is detail (text, curves, thin lines).
        int differFromBlownUp = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                ASSERT_EQ(shown.pixel(x, y), x2.pixel(x, y)) << x << "," << y;
                differFromBlownUp += shown.pixel(x, y) != (x1.pixel(x / 2, y / 2) | 0xFF000000u);
            }
        EXPECT_GT(differFromBlownUp, shown.width() * shown.height() / 100);
    }
}
