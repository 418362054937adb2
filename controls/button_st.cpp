/*
 * Paints a push button or check box itself. assignBitmaps turns an in-image and an out-image into
 * ARGB images whose key-coloured pixels are transparent, and paintEvent chooses one through
 * currentImageIndex, places it with imagePosition and draws background, frame, text and focus
 * marks from a six-colour table. m_hovered is set only on flat buttons, by enter and move events,
 * and cleared by leaving, focus loss, disabling and the window's deactivation. In check-box mode
 * onClicked, connected in the constructor, toggles m_checkValue and mirrors it into Qt's checked
 * state.
 */
#include "controls/button_st.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "controls/skin_resources.h"
#include "controls/skin_style.h"

namespace {

// The image as drawn: pixels of exactly `transparent` get alpha 0, all
// others stay opaque. Null when the source is empty.
QImage makeMasked(const QImage& source, COLORREF transparent) {
    // A null result is what assignBitmaps reports as kBadMask.
    if (source.isNull() || source.width() <= 0 || source.height() <= 0) return QImage();
    // Converting to RGB32 first gives every pixel the same 32-bit layout whatever the source
    // format.
    const QImage rgb = source.convertToFormat(QImage::Format_RGB32);
    QImage out(rgb.size(), QImage::Format_ARGB32);
    if (out.isNull()) return QImage();
    out.setDevicePixelRatio(source.devicePixelRatio());
    const QRgb key =
        qRgb(colorRefRed(transparent), colorRefGreen(transparent), colorRefBlue(transparent));
    for (int y = 0; y < rgb.height(); ++y) {
        const QRgb* src = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // Alpha is forced to 255 so that the comparison with the opaque key only looks at red,
            // green and blue; a match becomes 0, fully transparent.
            const QRgb p = src[x] | 0xFF000000u;
            dst[x] = p == key ? 0u : p;
        }
    }
    return out;
}

// The out-image made from the in-image: darkened by a quarter or made grey,
// every pixel except the transparent colour.
QImage makeGenerated(const QImage& source, COLORREF transparent, int kind) {
    // Key-coloured pixels are left as they are, so the later masking still finds them.
    QImage out = source.convertToFormat(QImage::Format_RGB32);
    const QRgb key =
        qRgb(colorRefRed(transparent), colorRefGreen(transparent), colorRefBlue(transparent));
    for (int y = 0; y < out.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x] | 0xFF000000u;
            if (p == key) continue;
            const int r = qRed(p), g = qGreen(p), b = qBlue(p);
            if (kind == CButtonST::kOutDarkened) {
                // Truncates: (200, 100, 40) becomes (150, 75, 30).
                line[x] = qRgb(static_cast<int>(r * 0.75), static_cast<int>(g * 0.75),
                               static_cast<int>(b * 0.75));
            } else {
                // (200, 100, 40) gives 59.8 + 58.7 + 4.56 = 123.06, so grey 123.
                const int grey = static_cast<int>(r * 0.299 + g * 0.587 + b * 0.114);
                line[x] = qRgb(grey, grey, grey);
            }
        }
    }
    return out;
}

// Each drawLine covers both end points, so the four lines make the rectangle's outermost pixel
// ring; the bottom-right colour, drawn last, takes the bottom-left and top-right corners.
void drawFrame(QPainter& p, const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
    if (r.width() <= 0 || r.height() <= 0) return;
    p.setPen(topLeft);
    p.drawLine(r.left(), r.top(), r.right(), r.top());
    p.drawLine(r.left(), r.top(), r.left(), r.bottom());
    p.setPen(bottomRight);
    p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    p.drawLine(r.right(), r.top(), r.right(), r.bottom());
}

// Disabled look: the image in grey, faded towards white. A label drawn in
// the bitmap (white on the body) stays readable: only its contrast drops.
void drawDisabled(QPainter& p, const QPoint& at, const QImage& image) {
    QImage faded = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < faded.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(faded.scanLine(y));
        for (int x = 0; x < faded.width(); ++x) {
            const QRgb px = line[x];
            const int grey = (qRed(px) * 299 + qGreen(px) * 587 + qBlue(px) * 114) / 1000;
            // Moves the grey two fifths of the way to white: grey 0 becomes 102, 255 stays 255;
            // alpha is kept so transparent pixels stay transparent.
            const int light = (grey * 3 + 255 * 2) / 5;
            line[x] = qRgba(light, light, light, qAlpha(px));
        }
    }
    p.drawImage(at, faded);
}

}  // namespace

CButtonST::CButtonST(QWidget* parent) : QPushButton(parent) {
    resetColors();
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // The button becomes a dialog's default only through setDefaultButton, not just by getting the
    // focus.
    setAutoDefault(false);
    // Connected first, so the check state has changed before any owner's slot runs.
    connect(this, &QAbstractButton::clicked, this, &CButtonST::onClicked);
}

void CButtonST::resetColors() {
    // All three states start with the system's button face and text colours.
    m_colors[kColorBkIn] = m_colors[kColorBkOut] = m_colors[kColorBkFocus] = SystemColor::kBtnFace;
    m_colors[kColorFgIn] = m_colors[kColorFgOut] = m_colors[kColorFgFocus] = SystemColor::kBtnText;
    update();
}

void CButtonST::setColor(ColorIndex index, COLORREF color) {
    m_colors[index] = color;
    update();
}

int CButtonST::assignBitmaps(int inId, COLORREF inTransparent, int outId, COLORREF outTransparent) {
    // The 2x drawings on screens scaled above 100 %; sizes stay logical.
    const QImage in = loadSkinImage(inId, devicePixelRatioF());
    // The generated out-images have negative ids and are built from the in-image with its
    // transparent colour.
    if (outId == kOutDarkened || outId == kOutGrey) return assignBitmaps(in, inTransparent, outId);
    const QImage out = outId > 0 ? loadSkinImage(outId, devicePixelRatioF()) : QImage();
    // An out id that fails to load clears both images and reports kBadSize without using the
    // in-image.
    if (outId > 0 && out.isNull()) {
        m_images[0] = m_images[1] = QImage();
        update();
        return kBadSize;
    }
    return assignBitmaps(in, inTransparent, out, outTransparent);
}

int CButtonST::assignBitmaps(const QImage& in, COLORREF inTransparent, const QImage& out,
                             COLORREF outTransparent) {
    // Both images are cleared first, so a failed call leaves no image of an earlier one.
    m_images[0] = m_images[1] = QImage();
    int result = kOk;
    if (in.isNull() || in.width() <= 0 || in.height() <= 0) {
        result = kBadSize;
    } else {
        m_images[0] = makeMasked(in, inTransparent);
        if (m_images[0].isNull()) result = kBadMask;
        // The out-image is masked only after the in-image succeeded; a null out-image means none,
        // not an error.
        if (result == kOk && !out.isNull()) {
            m_images[1] = makeMasked(out, outTransparent);
            if (m_images[1].isNull()) result = kBadMask;
        }
    }
    update();
    return result;
}

int CButtonST::assignBitmaps(const QImage& in, COLORREF inTransparent, int generatedOut) {
    // A null in-image goes to the overload that reports kBadSize.
    if (in.isNull()) return assignBitmaps(in, inTransparent, QImage(), 0);
    if (generatedOut != kOutDarkened && generatedOut != kOutGrey)
        return assignBitmaps(in, inTransparent);
    return assignBitmaps(in, inTransparent, makeGenerated(in, inTransparent, generatedOut),
                         inTransparent);
}

void CButtonST::sizeToImage() {
    m_imageInset = QPoint(0, 0);
    // deviceIndependentSize divides by the pixel ratio: a 64×48 image at ratio 2 makes a 32×24
    // button.
    if (!m_images[0].isNull()) resize(m_images[0].deviceIndependentSize().toSize());
}

QSize CButtonST::sizeHint() const {
    if (!m_images[0].isNull()) return m_images[0].deviceIndependentSize().toSize();
    return QPushButton::sizeHint();
}

void CButtonST::setCheckBoxMode(bool on) {
    m_checkBoxMode = on;
    // Qt's own check state mirrors the check value, so that assistive tools
    // report the check box as checked or not.
    setCheckable(on);
    // Qt's check follows the check value only while in check-box mode.
    setChecked(on && m_checkValue != 0);
    update();
}

int CButtonST::setCheck(int value) {
    if (m_checkBoxMode) {
        // 1 and 2 both store 1, so getCheck only gives 0 or 1; outside check-box mode the value is
        // ignored.
        m_checkValue = (value == 1 || value == 2) ? 1 : 0;
        setChecked(m_checkValue != 0);
        update();
    }
    return 0;
}

void CButtonST::setFlatLook(bool on) {
    m_flatLook = on;
    // Buttons that are not flat never track the mouse, so a hover look would otherwise stay.
    if (!on) m_hovered = false;
    update();
}

void CButtonST::setDefaultButton(bool on) {
    m_defaultButton = on;
    setDefault(on);
    update();
}

void CButtonST::onClicked() {
    // When this click gives the focus, the mouse reason keeps keyboardFocus false, so no focus
    // ring appears.
    setFocus(Qt::MouseFocusReason);
    if (m_checkBoxMode) {
        m_checkValue = m_checkValue ? 0 : 1;
        setChecked(m_checkValue != 0);
        update();
    }
}

bool CButtonST::isPressedLook() const {
    // A checked check box keeps the pressed look after the mouse is released.
    return m_checkBoxMode ? (isDown() || m_checkValue != 0) : isDown();
}

int CButtonST::currentImageIndex() const {
    if (m_images[0].isNull()) return -1;
    const bool pressed = isPressedLook();
    // Hovering switches only a push button to its in-image; a check box shows the in-image only
    // while down or checked.
    if (!m_images[1].isNull() && !pressed && (m_checkBoxMode || !m_hovered)) return 1;
    return 0;
}

void CButtonST::trackPointer(bool inside, Qt::MouseButtons buttons) {
    if (!m_flatLook) return;
    if (inside) {
        // Qt still sends enter events to a disabled button: lighting it up
        // would promise a click that does nothing.
        if (!isEnabled()) return;
        // A press that started elsewhere never begins hovering.
        if (m_hovered || (buttons & Qt::LeftButton)) return;
        // With no active window, hovering starts only when m_trackInactive is set.
        if (QApplication::activeWindow() == nullptr && !m_trackInactive) return;
        m_hovered = true;
        update();
    } else {
        endHover();
    }
}

void CButtonST::endHover() {
    if (!m_flatLook || !m_hovered) return;
    m_hovered = false;
    update();
}

void CButtonST::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    trackPointer(true, QApplication::mouseButtons());
}

void CButtonST::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    endHover();
}

void CButtonST::mouseMoveEvent(QMouseEvent* event) {
    QPushButton::mouseMoveEvent(event);
    // The button holds the mouse while pressed, so moving out of its rectangle with the button
    // held ends hovering here.
    trackPointer(rect().contains(event->position().toPoint()), event->buttons());
}

void CButtonST::focusInEvent(QFocusEvent* event) {
    // A window coming back keeps the way its button got the focus.
    const Qt::FocusReason reason = event->reason();
    // Tab, Backtab, shortcuts and other reasons count as keyboard focus; only a mouse reason
    // clears it.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
        m_keyboardFocus = reason != Qt::MouseFocusReason;
    QPushButton::focusInEvent(event);
    update();
}

void CButtonST::keyPressEvent(QKeyEvent* event) {
    // Enter presses the focused push button, as Space does; on a check box it
    // is left to the window's default button.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Only a bare Enter clicks; with modifiers the key goes to QPushButton.
    if (enter && !m_checkBoxMode && event->modifiers() == Qt::NoModifier) {
        // click() emits clicked, so onClicked runs as for a mouse click.
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void CButtonST::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    endHover();
}

void CButtonST::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // Disabling or losing activation removes the hover look, as no leave event need follow.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) endHover();
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) endHover();
}

QPoint CButtonST::imagePosition(const QRect& item, const QSize& image, bool hasText,
                                QRect* textArea) const {
    QPoint at;
    *textArea = item;
    // An image 32 wide in an item 100 wide starts 34 pixels in from its left edge.
    const int centreX = item.left() + (item.width() - image.width()) / 2;
    const int centreY = item.top() + (item.height() - image.height()) / 2;
    switch (m_imagePlacement) {
        case kImageLeft:
            at.setY(centreY);
            if (hasText) {
                // With text the image sits at the inset from the left edge and the text area
                // begins right after it.
                at.setX(item.left() + m_imageInset.x());
                textArea->setLeft(at.x() + image.width());
            } else {
                at.setX(centreX);
            }
            break;
        case kImageTop:
            at.setX(centreX);
            if (hasText) {
                at.setY(item.top() + m_imageInset.y());
                textArea->setTop(at.y() + image.height());
            } else {
                at.setY(centreY);
            }
            break;
        case kImageRight:
            if (hasText) {
                // With text the image sits at the inset from the right edge and the text ends one
                // pixel before it; without text it is centred across but sits at the item's top.
                at = QPoint(item.left() + item.width() - m_imageInset.x() - image.width(), centreY);
                textArea->setRight(at.x() - 1);
            } else {
                at = QPoint(centreX, item.top());
            }
            break;
        // kImageTopLeft and any other value put the image at the top-left corner and leave the
        // text area whole.
        default:
            at = item.topLeft();
            break;
    }
    return at;
}

void CButtonST::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The skin look draws role, text and state through SkinStyle and skips images, colours and
    // frames.
    if (m_skinLook) {
        p.setFont(font());
        SkinStyle::drawButton(p, rect(), m_skinRole, text(), m_hovered, isDown(), isEnabled());
        if (keyboardFocus()) SkinStyle::drawFocusRing(p, rect());
        return;
    }
    const bool pressed = isPressedLook();
    const bool focused = hasFocus();
    const bool disabled = !isEnabled();
    QRect item = rect();

    // Background.
    const bool inLook = m_hovered || pressed;
    // With the parent as backdrop neither the fill nor the black outline is drawn, so the item
    // keeps its full size.
    if (!m_parentBackdrop) {
        if (!m_flatLook && (focused || m_defaultButton)) {
            p.setPen(Qt::black);
            p.setBrush(Qt::NoBrush);
            p.drawRect(item.adjusted(0, 0, -1, -1));
            // The frames are then drawn one pixel inside the black outline.
            item.adjust(1, 1, -1, -1);
        }
        // Hovered or pressed uses the in-colours, else focus, else out.
        const COLORREF bk = inLook    ? m_colors[kColorBkIn]
                            : focused ? m_colors[kColorBkFocus]
                                      : m_colors[kColorBkOut];
        p.fillRect(item, toQColor(bk));
    }

    // Border.
    const QColor highlight = toQColor(SystemColor::kBtnHighlight);
    const QColor shadow = toQColor(SystemColor::kBtnShadow);
    // Pressed: a flat button shows a sunken frame only with hover frames on; any other button one
    // shadow-coloured ring.
    if (pressed) {
        if (m_flatLook) {
            if (m_hoverFrame) drawFrame(p, item, shadow, highlight);
        } else {
            drawFrame(p, item, shadow, shadow);
        }
    } else if (!m_flatLook) {
        drawFrame(p, item, highlight, toQColor(SystemColor::k3DDarkShadow));
        drawFrame(p, item.adjusted(1, 1, -1, -1), toQColor(SystemColor::k3DLight), shadow);
    } else if (m_hovered && m_hoverFrame) {
        drawFrame(p, item, highlight, shadow);
    }

    // Image.
    const QString label = text();
    const bool hasText = !label.isEmpty();
    QRect textArea = item;
    const int index = currentImageIndex();
    // A check box does not shift when checked; only pressed push buttons do.
    const bool shifted = pressed && !m_checkBoxMode;
    if (index >= 0) {
        const QImage& image = m_images[index];
        QPoint at =
            imagePosition(rect(), image.deviceIndependentSize().toSize(), hasText, &textArea);
        if (shifted) at += m_pressShift;
        if (disabled && m_greyWhenDisabled)
            drawDisabled(p, at, image);
        else
            p.drawImage(at, image);
    }

    // Text.
    if (hasText) {
        QRect textRect = textArea;
        if (shifted) textRect.translate(m_pressShift);
        const int flags = Qt::AlignCenter | Qt::TextWordWrap;
        p.setFont(font());
        // Disabled text is embossed: a highlight copy one pixel down and right, then the shadow
        // copy on top.
        if (disabled) {
            p.setPen(highlight);
            p.drawText(textRect.translated(1, 1), flags, label);
            p.setPen(shadow);
            p.drawText(textRect, flags, label);
        } else {
            const COLORREF fg = inLook    ? m_colors[kColorFgIn]
                                : focused ? m_colors[kColorFgFocus]
                                          : m_colors[kColorFgOut];
            p.setPen(toQColor(fg));
            p.drawText(textRect, flags, label);
        }
    }

    // Skin buttons show keyboard focus inside their bitmap, in the skin's ring.
    if (m_flatLook && !m_focusOnFlat && keyboardFocus()) SkinStyle::drawFocusRing(p, rect());

    // Focus rectangle.
    if (focused && (!m_flatLook || m_focusOnFlat)) {
        QPen pen(toQColor(SystemColor::kBtnText));
        pen.setStyle(Qt::DotLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The dotted rectangle runs 3 pixels inside each edge; right and bottom take -4 because
        // drawRect's outline reaches one pixel past the width.
        p.drawRect(rect().adjusted(3, 3, -4, -4));
    }
}
