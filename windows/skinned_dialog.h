#pragma once
// What the skinned windows share: a borderless dialog painted with one skin
// bitmap, dragged by its background, ended only through its close handling,
// and hiding and showing the windows it owns as its own minimising does.

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointer>

#include "controls/colorref.h"

class CButtonST;

// The skins' transparent colours.
inline constexpr COLORREF kSkinWhiteKey = 0xFFFFFF;
inline constexpr COLORREF kSkinRedKey = 0x0000FF;

// A skin button: the hover and normal bitmaps with `key` transparent, drawn
// over the window's own background, never greyed and never the dialog's
// default button.
void setUpSkinButton(CButtonST* button, int overBitmap, int normalBitmap,
                     COLORREF key = kSkinWhiteKey);

// What a screen reader says for `control`: its name and what it does.
void describeControl(QWidget* control, const QString& name, const QString& description);

class SkinnedDialog : public QDialog {
    Q_OBJECT
public:
    // `backgroundId` is the skin bitmap drawn stretched over the window.
    SkinnedDialog(QWidget* parent, int backgroundId, Qt::WindowFlags flags);

    // The framework's dialog initialisation: configures the controls. Runs
    // once, before the window is first shown; returns true.
    virtual bool OnInitDialog();

    // True once the window's close handling has run (it stays hidden then).
    bool isClosed() const { return m_closed; }

    // Shows the close confirmation centred over this window (kept on its
    // screen), keeping its size, and gives it the keyboard (also where no
    // window manager activates windows).
    void showCloseConfirmation(QWidget* confirmation);

    // Gives `owned` (a window taking this one's place, such as the progress
    // window) this window's place on the screen: where the window manager
    // shows it, or where it asked to be while it is not placed yet.
    void placeOwned(QWidget* owned) const;
    // Where this window is on the screen, or, while it is not shown (not yet,
    // hidden or minimised), where it opens: centred on the screen.
    QRect shownArea() const;

signals:
    // Emitted once, at the end of the window's close handling.
    void windowClosed();

protected:
    // The window's own part of its close handling, run once before it ends.
    virtual void OnClose() {}
    // Escape: what the window does instead of ending at once.
    virtual void OnEscape() {}
    // Places the controls that keep their place relative to the client area.
    virtual void placeControls() {}

    void setDraggable(bool on) { m_draggable = on; }
    // A window shorter than its background shows the background's top and
    // its last `pixels` rows (the frame's bottom edge); the empty band
    // between them is left out instead of squeezed.
    void keepBackgroundBottom(int pixels) {
        m_keepBottom = pixels;
        update();
    }

    // A window that nobody placed opens centred on the screen that holds
    // the pointer; a progress window keeps the place its owner gave it.
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage m_background;
    bool m_draggable = true;
    int m_keepBottom = 0;
    bool m_closing = false;
    bool m_closed = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
    // Owned windows hidden while this one is minimised.
    QList<QPointer<QWidget>> m_hiddenOwned;
};
