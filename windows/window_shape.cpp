#include "windows/window_shape.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QWidget>

#include "controls/skin_resources.h"
#include "controls/text_support.h"
#include "windows/message_boxes.h"

const char kShapeDcFailedText[] =
    "\xB4\xB4\xBD\xA8\xBC\xE6\xC8\xDD"
    "DC"
    "\xCA\xA7\xB0\xDC\xA3\xA1";  // 创建兼容DC失败！
const char kShapeLoadFailedText[] =
    "\xBC\xD3\xD4\xD8\xCE\xBB\xCD\xBC\xCA\xA7\xB0\xDC\xA3\xA1";  // 加载位图失败！
const char kShapeSelectFailedText[] =
    "\xD1\xA1\xBD\xF8\xC9\xE8\xB1\xB8\xC3\xE8\xCA\xF6\xB1\xED\xCA\xA7\xB0\xDC\xA3\xA1";  // 选进设备描述表失败！

namespace {
void showShapeMessage(QWidget* owner, const char* gbkText) {
    QMessageBox box(QMessageBox::NoIcon, frameworkCaption(), fromGbk(gbkText), QMessageBox::Ok,
                    owner);
    applySkinLook(box);
    box.exec();
}
}  // namespace

QRegion shapeRegionFromMask(const QImage& mask) {
    const QImage rgb = mask.convertToFormat(QImage::Format_RGB32);
    // One bit per pixel, set where the window stays.
    QImage kept(rgb.size(), QImage::Format_MonoLSB);
    kept.setColorCount(2);
    kept.setColor(0, qRgb(255, 255, 255));
    kept.setColor(1, qRgb(0, 0, 0));
    kept.fill(0);
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if ((line[x] & 0xFFFFFFu) != 0) kept.setPixel(x, y, 1);
    }
    return QRegion(QBitmap::fromImage(kept));
}

void SetWindowShapeFromImage(QWidget* window, const QImage& mask) {
    if (mask.isNull()) {
        // Without a bitmap there is nothing to select and no size to take.
        showShapeMessage(window, kShapeLoadFailedText);
        showShapeMessage(window, kShapeSelectFailedText);
        return;
    }
    // The pixels are read from a 32-bit copy, whatever the bitmap's own format.
    const QImage pixels = mask.convertToFormat(QImage::Format_RGB32);
    if (pixels.isNull()) {
        showShapeMessage(window, kShapeDcFailedText);
        return;
    }
    // The window keeps its place: where it opens is the window's own choice.
    window->resize(pixels.size());
    window->setMask(shapeRegionFromMask(pixels));
    window->update();
}

void SetWindowShapeFromBitmap(QWidget* window, int bitmapId) {
    SetWindowShapeFromImage(window, loadSkinImage(bitmapId));
}
