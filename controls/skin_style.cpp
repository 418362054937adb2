#include "controls/skin_style.h"

#include <QPainter>
#include <QPainterPath>

namespace SkinStyle {

void drawFocusRing(QPainter& painter, const QRect& area) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    // A pen of width w draws a rectangle w/2 either side of its outline.
    painter.setPen(QPen(kFocus, kFocusRingWidth, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.drawRect(QRectF(area).adjusted(1, 1, -1, -1));
    painter.setPen(QPen(Qt::white, 1));
    const int inset = kFocusRingWidth;
    painter.drawRect(area.adjusted(inset, inset, -inset - 1, -inset - 1));
    painter.restore();
}

void drawButton(QPainter& painter, const QRect& area, ButtonRole role, const QString& text,
                bool hovered, bool pressed, bool enabled) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF body = QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill, border, ink;
    if (role == ButtonRole::Primary) {
        fill = !enabled ? kDisabledGrey : (hovered || pressed) ? kOrangeHover : kOrange;
        border = fill;
        ink = Qt::white;
    } else {
        fill = !enabled               ? QColor(0xF4, 0xF4, 0xF4)
               : (hovered || pressed) ? QColor(0xFD, 0xEE, 0xE6)
                                      : QColor(Qt::white);
        border = enabled ? kOrange : kDisabledGrey;
        ink = border;
    }
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(body, 3, 3);
    painter.setPen(ink);
    painter.drawText(area.translated(pressed ? QPoint(0, 1) : QPoint()), Qt::AlignCenter, text);
    painter.restore();
}

QString styleSheet() {
    // The focus ring is the border's darker orange: the style sheet has no
    // ring of its own. Borders stay 2 pixels wide in every state, so focus does not move the text.
    return QStringLiteral(
        "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }"
        " QPushButton { min-width: 72px; min-height: 24px; padding: 2px 14px;"
        " border: 2px solid #EF580C; border-radius: 4px; background: white; color: #EF580C; }"
        " QPushButton:hover { background: #FDEEE6; }"
        " QPushButton:default { background: #EF580C; color: white; }"
        " QPushButton:default:hover { background: #F57A38; border-color: #F57A38; }"
        " QPushButton:focus, QPushButton:default:focus { border-color: #A83800; }"
        " QPushButton:disabled { border-color: #B4B4B4; color: #B4B4B4; background: #F4F4F4; }");
}

}  // namespace SkinStyle
