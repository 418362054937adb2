#include "windows/skinned_dialog.h"

#include <algorithm>
#include <cstdlib>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <optional>
#if defined(VEXA_HAVE_XCB)
#include <xcb/xcb.h>
#endif

#include "controls/button_st.h"
#include "controls/skin_resources.h"

void setUpSkinButton(CButtonST* button, int overBitmap, int normalBitmap, COLORREF key) {
    button->setGreyWhenDisabled(false);
    button->setParentBackdrop(true);
    button->setAutoDefault(false);
    button->assignBitmaps(overBitmap, key, normalBitmap, key);
}

void describeControl(QWidget* control, const QString& name, const QString& description) {
    control->setAccessibleName(name);
    control->setAccessibleDescription(description);
}

SkinnedDialog::SkinnedDialog(QWidget* parent, int backgroundId, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::FramelessWindowHint),
      m_background(loadSkinImage(backgroundId, devicePixelRatioF())) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowIcon(loadSkinIcon());
}

bool SkinnedDialog::OnInitDialog() {
    return true;
}

namespace {
// Where `size` sits centred over `over`, moved inside `screen` as far as it fits.
QPoint centredWithin(const QSize& size, const QRect& over, const QRect& screen) {
    QRect placed(QPoint(), size);
    placed.moveCenter(over.center());
    if (!screen.isEmpty()) {
        placed.moveRight(std::min(placed.right(), screen.right()));
        placed.moveBottom(std::min(placed.bottom(), screen.bottom()));
        placed.moveLeft(std::max(placed.left(), screen.left()));
        placed.moveTop(std::max(placed.top(), screen.top()));
    }
    return placed.topLeft();
}

QRect screenArea(const QWidget* window) {
    QScreen* screen = window != nullptr ? window->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

// The screen a window that nobody placed opens on: the one holding the pointer.
QRect pointerScreenArea() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

// Where the X server shows `window`, once the window manager has shown it.
// Qt keeps a window's place from the window manager's notices, and asks the
// server for it only as it handles them: a notice handled while openbox
// still has a new window's frame at the screen's corner leaves Qt believing
// the window is there, and openbox sends no later notice when the window
// ends where it asked to be. The server's answer is the place users see.
std::optional<QPoint> serverPosition(const QWidget* window) {
#if defined(VEXA_HAVE_XCB)
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const QWindow* handle = window->windowHandle();
    // Before it is exposed, the window manager may still be framing it.
    if (x11 == nullptr || x11->connection() == nullptr || handle == nullptr || !handle->isExposed())
        return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
    if (geometry == nullptr) return std::nullopt;
    const xcb_window_t root = geometry->root;
    free(geometry);
    xcb_translate_coordinates_reply_t* translated = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
    if (translated == nullptr) return std::nullopt;
    const QPoint native(translated->dst_x, translated->dst_y);
    free(translated);
    // The server counts device pixels; a screen keeps its origin when scaled.
    const QScreen* screen = window->screen();
    const QPoint origin = screen != nullptr ? screen->geometry().topLeft() : QPoint();
    const qreal ratio = window->devicePixelRatioF();
    return origin + QPointF(QPointF(native - origin) / ratio).toPoint();
#else
    (void)window;
    return std::nullopt;
#endif
}
}  // namespace

QRect SkinnedDialog::shownArea() const {
    // A window not shown (yet, or any more) has only the place it asked for,
    // which a window manager need not have granted: the place it opens at,
    // centred on the screen, stands in.
    if (isVisible() && !isMinimized())
        return QRect(serverPosition(this).value_or(mapToGlobal(QPoint(0, 0))), size());
    const QRect area = pointerScreenArea();
    return QRect(centredWithin(size(), area, area), size());
}

void SkinnedDialog::showCloseConfirmation(QWidget* confirmation) {
    if (!confirmation) return;
    confirmation->move(centredWithin(confirmation->size(), shownArea(), screenArea(this)));
    confirmation->show();
    confirmation->raise();
    confirmation->activateWindow();
}

void SkinnedDialog::placeOwned(QWidget* owned) const {
    if (owned) owned->setGeometry(shownArea());
}

void SkinnedDialog::showEvent(QShowEvent* event) {
    if (!testAttribute(Qt::WA_Moved)) {
        const QRect area = pointerScreenArea();
        if (!area.isEmpty()) move(centredWithin(size(), area, area));
    }
    QDialog::showEvent(event);
}

void SkinnedDialog::paintEvent(QPaintEvent*) {
    if (isMinimized()) return;
    QPainter painter(this);
    // The 2x drawing scaled down smoothly between 100 % and 200 %.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF full = m_background.deviceIndependentSize();
    if (m_keepBottom <= 0 || height() >= full.height() || height() <= m_keepBottom) {
        painter.drawImage(rect(), m_background);
        return;
    }
    const qreal ratio = m_background.devicePixelRatio();
    const int top = height() - m_keepBottom;
    painter.drawImage(QRectF(0, 0, width(), top), m_background,
                      QRectF(0, 0, full.width() * ratio, top * ratio));
    painter.drawImage(QRectF(0, top, width(), m_keepBottom), m_background,
                      QRectF(0, (full.height() - m_keepBottom) * ratio, full.width() * ratio,
                             m_keepBottom * ratio));
}

void SkinnedDialog::closeEvent(QCloseEvent* event) {
    // Closing runs once: the chains between owner and owned windows may ask
    // a window to close again while it is closing or after it has closed.
    event->accept();
    if (m_closing || m_closed) return;
    m_closing = true;
    OnClose();
    m_closed = true;
    m_closing = false;
    emit windowClosed();
}

void SkinnedDialog::keyPressEvent(QKeyEvent* event) {
    // Escape would end a plain dialog without its close handling.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        OnEscape();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SkinnedDialog::mousePressEvent(QMouseEvent* event) {
    // The whole background acts as a title bar. The window follows the
    // pointer itself and stops at the button's release, however short the
    // click: a window manager asked to move it (startSystemMove) after the
    // release had already come would keep it on the pointer until the next
    // click. Only where a program cannot place its windows (Wayland) does the
    // compositor move it.
    if (m_draggable && event->button() == Qt::LeftButton) {
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
            windowHandle() && windowHandle()->startSystemMove())
            return;
        m_dragging = true;
        m_dragOffset = event->globalPosition().toPoint() - pos();
        return;
    }
    QDialog::mousePressEvent(event);
}

void SkinnedDialog::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
        return;
    }
    QDialog::mouseMoveEvent(event);
}

void SkinnedDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragging && event->button() == Qt::LeftButton) {
        m_dragging = false;
        return;
    }
    QDialog::mouseReleaseEvent(event);
}

void SkinnedDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Owned windows go and come back with their owner, so a progress window
    // minimised to its hidden owner returns when the owner is restored.
    if (isMinimized()) {
        for (QObject* child : children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (widget && widget->isWindow() && widget->isVisible()) {
                m_hiddenOwned.append(widget);
                widget->hide();
            }
        }
    } else if (!m_hiddenOwned.isEmpty()) {
        // Shown once the owner's own restoring is complete: a progress window
        // hides its owner again when it appears.
        const QList<QPointer<QWidget>> owned = m_hiddenOwned;
        m_hiddenOwned.clear();
        QTimer::singleShot(0, this, [owned] {
            for (const QPointer<QWidget>& widget : owned)
                if (widget) widget->show();
        });
    }
}

void SkinnedDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    placeControls();
}
