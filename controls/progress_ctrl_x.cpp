/*
 * Owner-painted progress bar built on QProgressBar, which holds the range and value, while this
 * class keeps its own style bits, colours, borders and step size. Position setters clamp through
 * setPosClamped or, with PXS_BOUNCE, go through moveBounce, which moves a segment whose tail lags
 * the head by the bounce length. paintEvent hands an off-screen painter to paintControl.
 * paintControl fills the background and maps the value to a BarExtent along the bar. It then
 * paints the bar with a brush or with paintGradientSegments and fillGradient, and finally calls
 * paintLabel. Every extent passes through mapBarRect, so all painting steps share one orientation
 * rule.
 */
#include "controls/progress_ctrl_x.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cstdlib>

#include "controls/memory_dc.h"

// Extents count from where the bar grows, and the direction follows the style. Example: for an
// area at x 10, width 100, the extent [5,25) gives x 15..35 on a plain horizontal bar and x
// 85..105 on a mirrored one. Vertical bars grow from the bottom unless mirrored, and they keep the
// area's full width.
QRect mapBarRect(const QRect& area, unsigned style, const BarExtent& extent) {
    // Edges as exclusive right/bottom, the way the extents are computed.
    int left = area.left(), top = area.top();
    int right = area.left() + area.width(), bottom = area.top() + area.height();
    const bool mirror = (style & PXS_MIRROR) != 0;
    if (style & kPbsVertical) {
        if (mirror) {
            top = area.top() + extent.start;
            bottom = area.top() + extent.end;
        } else {
            const int areaBottom = area.top() + area.height();
            top = areaBottom - extent.end;
            bottom = areaBottom - extent.start;
        }
    } else if (mirror) {
        const int areaRight = area.left() + area.width();
        left = areaRight - extent.end;
        right = areaRight - extent.start;
    } else {
        left = area.left() + extent.start;
        right = area.left() + extent.end;
    }
    return QRect(left, top, right - left, bottom - top);
}

CProgressCtrlX::CProgressCtrlX(QWidget* parent)
    : QProgressBar(parent),
      m_gradientColors{SystemColor::kActiveCaption, SystemColor::kGradientActiveCaption},
      m_backColor(SystemColor::kBtnFace),
      m_textColor(SystemColor::kCaptionText),
      m_textBackColor(SystemColor::kBtnText) {
    // The native control starts at position 0 (Qt's bar starts "reset", below
    // its range).
    QProgressBar::setValue(0);
    // paintControl fills the whole client rectangle before anything else, so Qt need not erase the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

int CProgressCtrlX::setPosClamped(int pos) {
    const int previous = value();
    // The upper bound is raised to at least the minimum because std::clamp needs lo <= hi. The
    // repaint happens even when the value does not change.
    QProgressBar::setValue(std::clamp(pos, minimum(), std::max(minimum(), maximum())));
    update();
    return previous;
}

int CProgressCtrlX::setPos(int pos) {
    // In bounce mode the position moves the segment's head, and the previous position comes back
    // through moveBounce's out parameter.
    if (m_style & PXS_BOUNCE) {
        int previous = value();
        moveBounce(pos, false, &previous);
        return previous;
    }
    return setPosClamped(pos);
}

int CProgressCtrlX::offsetPos(int delta) {
    if (m_style & PXS_BOUNCE) {
        int previous = value();
        moveBounce(delta, true, &previous);
        return previous;
    }
    return setPosClamped(value() + delta);
}

int CProgressCtrlX::stepIt() {
    // moveBounce takes the absolute value of a relative move, so a negative step still moves the
    // segment forward.
    if (m_style & PXS_BOUNCE) {
        int previous = value();
        moveBounce(m_stepSize, true, &previous);
        return previous;
    }
    // The native control wraps to the start when a step runs past the end.
    const int lo = minimum(), hi = maximum();
    int next = value() + m_stepSize;
    if (hi > lo) {
        // Example: with range 0..100, value 95 and step 10, next is 105 and wraps to 105 % 100 =
        // 5. A step of -10 from 3 gives -7; the C++ remainder keeps the dividend's sign, so -7 %
        // 100 + 100 = 93. With an empty or inverted range nothing wraps, and the clamp decides.
        if (next > hi) next = (next - lo) % (hi - lo) + lo;
        if (next < lo) next = (next - lo) % (hi - lo) + hi;
    }
    return setPosClamped(next);
}

int CProgressCtrlX::setStep(int step) {
    const int previous = m_stepSize;
    // The step is only stored here; stepIt reads it.
    m_stepSize = step;
    return previous;
}

void CProgressCtrlX::setRange(int lower, int upper) {
    // The value is read before the base setRange, which resets a value lying outside the new
    // range, so the old position is clamped in instead.
    const int previous = value();
    QProgressBar::setRange(lower, upper);
    QProgressBar::setValue(std::clamp(previous, minimum(), std::max(minimum(), maximum())));
    update();
}

COLORREF CProgressCtrlX::setBarColor(COLORREF color, COLORREF second) {
    // A zero second colour gives two equal entries, a plain bar, which still meets
    // paintGradientSegments' two-colour minimum.
    m_gradientColors = {color, second != 0 ? second : color};
    update();
    return kClrDefault;
}

COLORREF CProgressCtrlX::setBkColor(COLORREF color) {
    m_backColor = color;
    update();
    return kClrDefault;
}

void CProgressCtrlX::setGradientColors(const QVector<COLORREF>& colors) {
    // Fewer than two colours leave the bar unpainted unless a bar brush is set.
    m_gradientColors = colors;
    update();
}

void CProgressCtrlX::setBarBrush(const QBrush* brush) {
    // Only the pointer is kept, so the brush must outlive its use here or be reset to null.
    m_barBrush = brush;
    update();
}

void CProgressCtrlX::setBackBrush(const QBrush* brush) {
    m_backBrush = brush;
    update();
}

void CProgressCtrlX::setTextColor(COLORREF color) {
    m_textColor = color;
    update();
}

void CProgressCtrlX::setTextBackColor(COLORREF color) {
    m_textBackColor = color;
    update();
}

void CProgressCtrlX::setBorders(int left, int top, int right, int bottom) {
    m_borderLeft = left;
    m_borderTop = top;
    m_borderRight = right;
    m_borderBottom = bottom;
    update();
}

void CProgressCtrlX::modifyStyle(unsigned remove, unsigned add) {
    // The bits in remove are cleared before add is applied, so a bit named in both ends up set.
    // moveBounce also toggles PXS_MIRROR in this same word.
    m_style = (m_style & ~remove) | add;
    update();
}

void CProgressCtrlX::setWindowText(const QString& text) {
    m_windowText = text;
    update();
}

namespace {
// The window text used as a format: "%%" is a percent sign and the first "%d"
// the value; any other '%' stays as it is (the text is never handed to printf).
QString formatValue(const QString& format, int value) {
    QString out;
    bool used = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A '%' in the last position has no next character and is copied as it is.
        if (c == QLatin1Char('%') && i + 1 < format.size()) {
            const QChar next = format[i + 1];
            if (next == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
            // Only the first "%d" takes the value. Example: "%d of %d" with 42 gives "42 of %d".
            if (next == QLatin1Char('d') && !used) {
                out += QString::number(value);
                used = true;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}
}  // namespace

QString CProgressCtrlX::labelText() const {
    // With neither bit set there is no text, and paintLabel returns early. PXS_PERCENT wins when
    // both bits are set.
    if (!(m_style & (PXS_PERCENT | PXS_POSITION))) return QString();
    const int lo = minimum(), hi = maximum(), pos = value();
    int shown = pos;
    QString format = m_windowText;
    if (m_style & PXS_PERCENT) {
        // Example: range 0..200 at 50 gives 50 * 100.0 / 200 = 25, which the default format shows
        // as "25%". The fraction is truncated, and an empty range shows 0.
        shown = hi != lo ? static_cast<int>((pos - lo) * 100.0 / (hi - lo)) : 0;
        if (format.isEmpty()) format = QStringLiteral("%d%%");
    } else if (format.isEmpty()) {
        format = QStringLiteral("%d");
    }
    return formatValue(format, shown);
}

void CProgressCtrlX::paintEvent(QPaintEvent* event) {
    QPainter screen(this);
    // The widget's colour depth goes with the painter, and fillGradient uses it to decide whether
    // to band.
    CMyMemDC memDC(&screen, event->rect());
    paintControl(memDC.painter(), depth());
}

void CProgressCtrlX::paintControl(QPainter* painter, int deviceDepth) {
    const QRect client = rect();
    ProgressPaintInfo info;
    info.painter = painter;
    info.style = m_style;
    info.pos = value();
    info.lower = minimum();
    info.upper = maximum();
    info.depth = deviceDepth;

    // The background covers the borders too; the bar stays inside area afterwards.
    if (m_backBrush != nullptr)
        painter->fillRect(client, *m_backBrush);
    else
        painter->fillRect(client, toQColor(m_backColor));

    info.area = client.adjusted(m_borderLeft, m_borderTop, -m_borderRight, -m_borderBottom);
    // An out-of-range position, including a reset value below the minimum, or an empty range
    // paints only the background. This also keeps range nonzero below.
    if (info.pos < info.lower || info.pos > info.upper || info.upper == info.lower) return;

    const int length = (m_style & kPbsVertical) ? info.area.height() : info.area.width();
    if (length <= 0) return;
    const float range = static_cast<float>(info.upper - info.lower);
    BarExtent bar;
    // Example: range 0..100 at 30 over a 200-pixel bar gives end 60. In bounce mode the start
    // follows the tail the same way, so a tail at 10 gives start 20.
    bar.end = static_cast<int>(static_cast<float>(info.pos - info.lower) *
                               static_cast<float>(length) / range);
    if (m_style & PXS_BOUNCE)
        bar.start = static_cast<int>(static_cast<float>(length) *
                                     static_cast<float>(m_bounceTail - info.lower) / range);
    const BarExtent full{0, length};

    if (m_barBrush != nullptr)
        painter->fillRect(mapBarRect(info.area, m_style, bar), *m_barBrush);
    else
        paintGradientSegments(info, (m_style & PXS_STRETCH) ? bar : full, bar);

    paintLabel(info, full, bar);
}

void CProgressCtrlX::paintGradientSegments(const ProgressPaintInfo& info, BarExtent gradient,
                                           BarExtent clip) {
    const int n = static_cast<int>(m_gradientColors.size());
    if (n < 2) return;
    // n colours make n - 1 segments. Example: [0,200) with three colours gives [0,100) and
    // [100,200).
    const float width =
        static_cast<float>(gradient.end - gradient.start) / static_cast<float>(n - 1);
    for (int i = 0; i < n - 1; ++i) {
        BarExtent part;
        part.start = gradient.start + static_cast<int>(static_cast<float>(i) * width);
        // The last segment ends exactly at gradient.end, so float truncation leaves no gap.
        part.end = (i == n - 2)
                       ? gradient.end
                       : gradient.start + static_cast<int>(static_cast<float>(i + 1) * width);
        // Segments lying wholly before the clip (the bounce tail) are skipped. Once a clipped
        // segment reaches the clip's end, the rest lie beyond the bar.
        if (part.end < clip.start) continue;
        BarExtent clamped{std::max(part.start, clip.start), std::min(part.end, clip.end)};
        fillGradient(info, part, clamped, m_gradientColors[i], m_gradientColors[i + 1]);
        if (clamped.end == clip.end) break;
    }
}

void CProgressCtrlX::fillGradient(const ProgressPaintInfo& info, BarExtent part, BarExtent clip,
                                  COLORREF from, COLORREF to) {
    const int fromRgb[3] = {colorRefRed(from), colorRefGreen(from), colorRefBlue(from)};
    const int toRgb[3] = {colorRefRed(to), colorRefGreen(to), colorRefBlue(to)};
    // There is one band per unit of the largest channel change, capped at one band per pixel of
    // the part. Below 8 bits per pixel a single flat band is used. Example: black to (255,128,0)
    // over 100 pixels gives 100 one-pixel bands, with red rising by 2.55 per band.
    int steps = std::max({std::abs(toRgb[0] - fromRgb[0]), std::abs(toRgb[1] - fromRgb[1]),
                          std::abs(toRgb[2] - fromRgb[2])});
    steps = std::min(steps, part.length());
    if (info.depth < 8) steps = 1;
    steps = std::max(steps, 1);

    const float stepWidth = static_cast<float>(part.length()) / static_cast<float>(steps);
    float slope[3];
    for (int c = 0; c < 3; ++c)
        slope[c] = static_cast<float>(toRgb[c] - fromRgb[c]) / static_cast<float>(steps);

    for (int k = 0; k < steps; ++k) {
        BarExtent step;
        step.start = part.start + static_cast<int>(static_cast<float>(k) * stepWidth);
        step.end = (k == steps - 1)
                       ? part.end
                       : part.start + static_cast<int>(static_cast<float>(k + 1) * stepWidth);
        // Bands are laid out over the whole part before clipping, so each colour stays where the
        // unclipped gradient would put it.
        if (step.end < clip.start) continue;
        const BarExtent clamped{std::max(step.start, clip.start), std::min(step.end, clip.end)};
        int rgb[3];
        for (int c = 0; c < 3; ++c)
            rgb[c] = (fromRgb[c] + static_cast<int>(static_cast<float>(k) * slope[c])) & 0xFF;
        if (!clamped.isEmpty())
            info.painter->fillRect(mapBarRect(info.area, info.style, clamped),
                                   QColor(rgb[0], rgb[1], rgb[2]));
        if (clamped.end >= clip.end) break;
    }
}

void CProgressCtrlX::paintLabel(const ProgressPaintInfo& info, BarExtent full, BarExtent bar) {
    const QString text = labelText();
    if (text.isEmpty()) return;
    CSelFont selFont(info.painter, font());
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text);
    const int textHeight = metrics.height();
    // Reference point: centre of the text, bottom of its cell.
    const QPoint offset(0, textHeight);
    const bool vertical = (info.style & kPbsVertical) != 0;

    if (info.style & PXS_TEXT_ON_BAR) {
        const int along = vertical ? textHeight : textWidth;
        // Text on the bar is drawn only when the bar is at least as long as the text along the
        // bar's axis (its height on vertical bars), and then only in the text colour.
        if (bar.length() >= along) {
            const QPoint origin =
                mapBarRect(info.area, info.style, bar).center() + QPoint(0, offset.y() / 2);
            CSelTextColor color(info.painter, toQColor(m_textColor));
            paintLabelClipped(info, bar, text, origin);
        }
        return;
    }

    const QPoint middle((info.area.left() + info.area.left() + info.area.width()) / 2,
                        (info.area.top() + info.area.top() + info.area.height()) / 2);
    const QPoint origin = middle + QPoint(offset.x() / 2, offset.y() / 2);
    // Equal colours need no split, so one pass covers the full length.
    if (m_textColor == m_textBackColor) {
        CSelTextColor color(info.painter, toQColor(m_textColor));
        paintLabelClipped(info, full, text, origin);
        return;
    }
    // Otherwise the text is drawn up to three times under different clips: the text colour over
    // the bar, then the back colour after its end and, in bounce mode, before its start. Letters
    // therefore change colour where the bar's edge crosses them.
    if (!bar.isEmpty()) {
        CSelTextColor color(info.painter, toQColor(m_textColor));
        paintLabelClipped(info, bar, text, origin);
    }
    CSelTextColor color(info.painter, toQColor(m_textBackColor));
    const BarExtent after{bar.end, full.end};
    if (!after.isEmpty()) paintLabelClipped(info, after, text, origin);
    const BarExtent before{full.start, bar.start};
    if (!before.isEmpty()) paintLabelClipped(info, before, text, origin);
}

void CProgressCtrlX::paintLabelClipped(const ProgressPaintInfo& info, BarExtent extent,
                                       const QString& text, const QPoint& origin) {
    QPainter* painter = info.painter;
    const QFontMetrics metrics(painter->font());
    painter->save();
    // Clipping to the mapped extent lets each pass show only its own part of the same text.
    painter->setClipRect(mapBarRect(info.area, info.style, extent));
    // Centred on origin.x, the cell's bottom on origin.y.
    const int left = origin.x() - metrics.horizontalAdvance(text) / 2;
    // drawText takes a baseline. Example: with height 16 and ascent 13, origin.y 50 gives baseline
    // 47, so the cell spans 34..50.
    const int baseline = origin.y() - metrics.height() + metrics.ascent();
    painter->drawText(QPoint(left, baseline), text);
    painter->restore();
}

bool CProgressCtrlX::moveBounce(int value, bool relative, int* previous) {
    if (!(m_style & PXS_BOUNCE)) return false;
    const int lo = minimum(), hi = maximum();
    int next;
    if (relative) {
        int cur = this->value();
        // At the end the head keeps running past it until the tail catches up.
        if (cur == hi && cur - m_bounceTail < m_bounceLength) cur = m_bounceTail + m_bounceLength;
        next = std::abs(value) + cur;
    } else {
        next = value;
    }
    // The head may run the bounce length past hi, so the tail reaches hi before the segment turns.
    const int end = hi + m_bounceLength;
    if (next > end) {
        // Past that point the head starts over from lo by the overshoot, and PXS_MIRROR flips so
        // the next pass runs the other way. Example: with end 140, next 150 becomes 10.
        next = std::min(next - end + lo, end);
        m_style ^= PXS_MIRROR;
    } else if (next >= hi) {
        update();
    }
    // The tail lags the head by the bounce length but never drops below lo. Example: head 120
    // gives tail 80 while the value is clamped at 100, so the drawn segment shrinks toward hi.
    m_bounceTail = std::max(next - m_bounceLength, lo);
    const int old = setPosClamped(next);
    if (previous != nullptr) *previous = old;
    return true;
}
