#pragma once
// Owner-drawn push button or check box showing bitmaps with a transparent
// colour: an out-image normally, the in-image while hovered or pressed
// (push button) or while checked (check box).

#include <QImage>
#include <QPoint>
#include <QPushButton>

#include "controls/colorref.h"
#include "controls/skin_style.h"

class CButtonST : public QPushButton {
    Q_OBJECT
public:
    // Special out-bitmaps for assignBitmaps: made from the in-bitmap.
    static constexpr int kOutDarkened = -3;  // every colour × 0.75
    static constexpr int kOutGrey = -2;      // grey level 0.299 R + 0.587 G + 0.114 B
    // Results of assignBitmaps.
    static constexpr int kOk = 0;
    static constexpr int kBadSize = 1;  // a bitmap is missing or empty
    static constexpr int kBadMask = 2;  // a mask could not be made

    // imagePlacement values.
    static constexpr int kImageLeft = 0;
    static constexpr int kImageTop = 1;
    static constexpr int kImageRight = 2;
    static constexpr int kImageTopLeft = 3;

    // Indices of the six colours.
    enum ColorIndex {
        kColorBkIn = 0,
        kColorFgIn,
        kColorBkOut,
        kColorFgOut,
        kColorBkFocus,
        kColorFgFocus
    };

    explicit CButtonST(QWidget* parent = nullptr);

    // Replaces all images. `outId` is a skin resource id, 0 for none, or
    // kOutDarkened / kOutGrey; a generated out-image uses the in-image's
    // transparent colour. Pixels of exactly the transparent colour show the
    // button's background. Returns kOk, kBadSize or kBadMask.
    int assignBitmaps(int inId, COLORREF inTransparent, int outId = 0, COLORREF outTransparent = 0);
    int assignBitmaps(const QImage& in, COLORREF inTransparent, const QImage& out = QImage(),
                      COLORREF outTransparent = 0);
    int assignBitmaps(const QImage& in, COLORREF inTransparent, int generatedOut);

    // imageInset becomes (0, 0) and the button takes the in-image's size.
    void sizeToImage();

    // Check-box behaviour (a click toggles the check state).
    void setCheckBoxMode(bool on);
    bool checkBoxMode() const { return m_checkBoxMode; }
    // 1 or 2 checks, any other value clears; only in check-box mode. Returns 0.
    int setCheck(int value);
    int getCheck() const { return m_checkValue; }

    void setGreyWhenDisabled(bool on) {
        m_greyWhenDisabled = on;
        update();
    }
    bool greyWhenDisabled() const { return m_greyWhenDisabled; }
    void setImageInset(int x, int y) {
        m_imageInset = QPoint(x, y);
        update();
    }
    QPoint imageInset() const { return m_imageInset; }
    void setPressShift(int x, int y) {
        m_pressShift = QPoint(x, y);
        update();
    }
    QPoint pressShift() const { return m_pressShift; }
    // Flat look: no 3-D border except while hovered or pressed; only flat
    // buttons track the mouse.
    void setFlatLook(bool on);
    bool flatLook() const { return m_flatLook; }
    void setImagePlacement(int placement) {
        m_imagePlacement = placement;
        update();
    }
    int imagePlacement() const { return m_imagePlacement; }
    void setHoverFrame(bool on) {
        m_hoverFrame = on;
        update();
    }
    bool hoverFrame() const { return m_hoverFrame; }
    void setFocusOnFlat(bool on) {
        m_focusOnFlat = on;
        update();
    }
    // Drawn by code instead of bitmaps: the skin's primary or secondary
    // button with the button's text (the close question, browse).
    void setSkinLook(SkinStyle::ButtonRole role) {
        m_skinLook = true;
        m_skinRole = role;
        update();
    }
    bool skinLook() const { return m_skinLook; }
    SkinStyle::ButtonRole skinRole() const { return m_skinRole; }
    // Paint nothing behind the images, so the parent's pixels show instead of
    // the background colour.
    void setParentBackdrop(bool on) {
        m_parentBackdrop = on;
        update();
    }
    bool parentBackdrop() const { return m_parentBackdrop; }
    void setTrackInactive(bool on) { m_trackInactive = on; }
    void setDefaultButton(bool on);
    bool defaultButton() const { return m_defaultButton; }
    void setColor(ColorIndex index, COLORREF color);
    COLORREF color(ColorIndex index) const { return m_colors[index]; }
    void resetColors();

    bool hovered() const { return m_hovered; }
    // True while the button has the focus and did not get it from the mouse
    // (Tab, a shortcut or the program): the state that shows a focus rectangle.
    bool keyboardFocus() const { return hasFocus() && m_keyboardFocus; }
    // Shows the focus rectangle whenever the button has the focus until a
    // mouse press moves it (for a dialog's default button given the focus).
    void showFocusRect() {
        m_keyboardFocus = true;
        update();
    }
    // The images as drawn (transparent pixels have alpha 0); null when absent.
    const QImage& inImage() const { return m_images[0]; }
    const QImage& outImage() const { return m_images[1]; }
    // The image the current state shows (0 in, 1 out), -1 when there is none.
    int currentImageIndex() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void onClicked();
    void trackPointer(bool inside, Qt::MouseButtons buttons);
    void endHover();
    bool isPressedLook() const;
    QPoint imagePosition(const QRect& item, const QSize& image, bool hasText,
                         QRect* textArea) const;

    bool m_greyWhenDisabled = true;
    QPoint m_imageInset{3, 3};
    QPoint m_pressShift{1, 1};
    bool m_flatLook = true;
    bool m_hovered = false;
    bool m_parentBackdrop = false;
    bool m_defaultButton = false;
    bool m_checkBoxMode = false;
    int m_imagePlacement = kImageLeft;
    bool m_hoverFrame = true;
    bool m_focusOnFlat = false;
    COLORREF m_colors[6];
    bool m_trackInactive = true;
    int m_checkValue = 0;
    bool m_keyboardFocus = false;
    QImage m_images[2];  // 0 in, 1 out
    bool m_skinLook = false;
    SkinStyle::ButtonRole m_skinRole = SkinStyle::ButtonRole::Primary;
};
