#pragma once
// Dialog templates are laid out in dialog units; one unit is 7/4 pixel
// here, which maps the 342 x 234 templates onto the 600 x 410 skins.

#include <QRect>

// Pixels for `units` dialog units, rounded half away from zero as the
// platform's template mapping does.
constexpr int dialogUnits(int units) {
    return units >= 0 ? (units * 7 + 2) / 4 : -((-units * 7 + 2) / 4);
}

// A template rectangle (x, y, width, height in dialog units) in pixels.
inline QRect dialogRect(int x, int y, int width, int height) {
    return QRect(dialogUnits(x), dialogUnits(y), dialogUnits(width), dialogUnits(height));
}
