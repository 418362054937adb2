#pragma once
// The skin's look for what its bitmaps do not cover: the keyboard focus
// ring, and the primary and secondary push buttons that code draws (the
// close question, browse, message boxes).

#include <QColor>
#include <QRect>
#include <QString>

class QPainter;

namespace SkinStyle {

// The orange of the skin's buttons and bar, and its lighter hover shade.
inline const QColor kOrange{0xEF, 0x58, 0x0C};
inline const QColor kOrangeHover{0xF5, 0x7A, 0x38};
// The focus ring: a darker orange, seen on white and on the orange body.
inline const QColor kFocus{0xA8, 0x38, 0x00};
// Text and border of a secondary button drawn disabled.
inline const QColor kDisabledGrey{0xB4, 0xB4, 0xB4};

// Width of the focus ring's band.
inline constexpr int kFocusRingWidth = 2;

// The keyboard focus ring inside `area`: the orange band along its edge and
// a white line inside it, so that it shows on white and on orange alike.
void drawFocusRing(QPainter& painter, const QRect& area);

// A push button drawn by code: primary (orange, white text) or secondary
// (white, orange border and text); rounded, lighter while hovered, grey
// while disabled.
enum class ButtonRole { Primary, Secondary };
void drawButton(QPainter& painter, const QRect& area, ButtonRole role, const QString& text,
                bool hovered, bool pressed, bool enabled);

// Style sheet for Qt's own widgets in the skin's look: push buttons primary
// (the default one) or secondary, with the focus ring; text fields with an
// orange frame while focused.
QString styleSheet();

}  // namespace SkinStyle
