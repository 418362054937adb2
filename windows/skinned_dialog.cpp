#include "windows/skinned_dialog.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>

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

void SkinnedDialog::showCloseConfirmation(QWidget* confirmation) {
    if (!confirmation) return;
    confirmation->move(mapToGlobal(QPoint(56, 63)));
    confirmation->show();
    confirmation->raise();
    confirmation->activateWindow();
}

void SkinnedDialog::paintEvent(QPaintEvent*) {
    if (isMinimized()) return;
    QPainter painter(this);
    // The 2x drawing scaled down smoothly between 100 % and 200 %.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), m_background);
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
    // The whole background acts as a title bar.
    if (m_draggable && event->button() == Qt::LeftButton) {
        if (windowHandle() && windowHandle()->startSystemMove()) return;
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
