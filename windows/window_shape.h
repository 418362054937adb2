#pragma once
// Cuts a skinned window to the shape of a mask bitmap: the window takes the
// mask's size where it is and loses exactly the pure black pixels.

#include <QImage>
#include <QRegion>
#include <functional>
#include <string>

class QWidget;

// Messages of the shape routine (GBK).
extern const char kShapeDcFailedText[];      // 创建兼容DC失败！
extern const char kShapeLoadFailedText[];    // 加载位图失败！
extern const char kShapeSelectFailedText[];  // 选进设备描述表失败！

// The region (0, 0, W, H) of `mask` without its pure black (0, 0, 0) pixels;
// every other colour, almost black included, belongs to the window.
QRegion shapeRegionFromMask(const QImage& mask);

// Sizes `window` to the skin bitmap `bitmapId`, keeping its place, and sets
// the region as its mask. A bitmap that cannot be loaded shows the load and
// the select message and leaves the window as it is.
void SetWindowShapeFromBitmap(QWidget* window, int bitmapId);

// The same with a mask image already at hand.
void SetWindowShapeFromImage(QWidget* window, const QImage& mask);
