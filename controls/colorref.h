#pragma once
// Colour values as the controls store them: 0x00BBGGRR, red in the low byte,
// and the fixed system colours the controls fall back to.

#include <QColor>
#include <cstdint>

using COLORREF = std::uint32_t;

constexpr COLORREF makeColorRef(int red, int green, int blue) {
    return static_cast<COLORREF>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}
constexpr int colorRefRed(COLORREF c) {
    return static_cast<int>(c & 0xFF);
}
constexpr int colorRefGreen(COLORREF c) {
    return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int colorRefBlue(COLORREF c) {
    return static_cast<int>((c >> 16) & 0xFF);
}

inline QColor toQColor(COLORREF c) {
    return QColor(colorRefRed(c), colorRefGreen(c), colorRefBlue(c));
}
inline COLORREF toColorRef(const QColor& c) {
    return makeColorRef(c.red(), c.green(), c.blue());
}

// Returned by the colour setters of the progress bar.
constexpr COLORREF kClrDefault = 0xFF000000u;

// The desktop's standard colours. Fixed values (those of a default Windows 10
// desktop) rather than the Qt style's palette, so that the controls look the
// same on every machine and their pixels can be checked.
namespace SystemColor {
constexpr COLORREF kBtnFace = makeColorRef(240, 240, 240);
constexpr COLORREF kBtnText = makeColorRef(0, 0, 0);
constexpr COLORREF kBtnShadow = makeColorRef(160, 160, 160);
constexpr COLORREF kBtnHighlight = makeColorRef(255, 255, 255);
constexpr COLORREF k3DLight = makeColorRef(227, 227, 227);
constexpr COLORREF k3DDarkShadow = makeColorRef(105, 105, 105);
constexpr COLORREF kMenu = makeColorRef(240, 240, 240);
constexpr COLORREF kActiveCaption = makeColorRef(153, 180, 209);
constexpr COLORREF kGradientActiveCaption = makeColorRef(185, 209, 234);
constexpr COLORREF kCaptionText = makeColorRef(0, 0, 0);
}  // namespace SystemColor
