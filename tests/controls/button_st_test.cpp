// The bitmap button: transparent colours, generated out-images, the image
// each state shows, placement, sizing, hover rules and check-box behaviour.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "controls/button_st.h"
#include "controls/skin_resources.h"

namespace {

// COLORREF keeps red in its low byte, so 0x0000FF is pure red. halfImage converts keys back with
// the colorRef accessors.
constexpr COLORREF kWhiteKey = 0xFFFFFF;
constexpr COLORREF kRedKey = 0x0000FF;
// This is what the button shows where its image is transparent, unless setColor changes it.
const QRgb kFace = qRgb(240, 240, 240);
const QRgb kInColour = qRgb(100, 150, 200);
const QRgb kOutColour = qRgb(10, 20, 30);

// 10 x 10: the left half the key colour, the right half `colour`.
QImage halfImage(COLORREF key, QRgb colour) {
    // Columns 0 to 4 keep the key, and columns 5 to 9 get the colour.
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(qRgb(colorRefRed(key), colorRefGreen(key), colorRefBlue(key)));
    for (int y = 0; y < 10; ++y)
        for (int x = 5; x < 10; ++x) image.setPixel(x, y, colour);
    return image;
}

// Converting to RGB32 forces alpha to 255, so the results compare equal to qRgb values.
QRgb shown(CButtonST& button, int x, int y) {
    return button.grab().toImage().convertToFormat(QImage::Format_RGB32).pixel(x, y);
}

// `held` is what the event reports as pressed, and the hover rules read it.
void moveMouse(CButtonST& button, QPoint pos, Qt::MouseButtons held) {
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(button.mapToGlobal(pos)),
                     Qt::NoButton, held, Qt::NoModifier);
    QApplication::sendEvent(&button, &move);
}

// Hands an enter event to the button's handler as the window system's
// delivery does, whatever QWidget's own filtering of sent events.
struct EnterProbe : CButtonST {
    // This exposes the protected handler, so that a disabled widget still receives the event.
    void enter(QEnterEvent* event) { enterEvent(event); }
};

// A 20 x 20 push button: the 10 x 10 images sit centred at (5, 5).
struct PushButton {
    // Both images share the red key, so widget columns 5 to 9 show the face and columns 10 to 14
    // show the image's colour half.
    CButtonST button;
    PushButton() {
        button.resize(20, 20);
        EXPECT_EQ(button.assignBitmaps(halfImage(kRedKey, kInColour), kRedKey,
                                       halfImage(kRedKey, kOutColour), kRedKey),
                  CButtonST::kOk);
    }
};

}  // namespace

// Only the exact key becomes transparent: a pixel one step off in any single channel stays opaque.
TEST(ButtonST, ExactlyTheTransparentColourShowsTheBackground) {
    const struct {
        COLORREF key;
        QRgb nearKey;
    } cases[] = {
        {kWhiteKey, qRgb(254, 255, 255)}, {kRedKey, qRgb(254, 0, 0)}, {kRedKey, qRgb(255, 0, 1)}};
    for (const auto& c : cases) {
        QImage image = halfImage(c.key, kInColour);
        // The bottom right pixel lies in the colour half, and replacing it with the near-key
        // colour tests the match on one pixel.
        image.setPixel(9, 9, c.nearKey);
        CButtonST button;
        button.resize(10, 10);
        ASSERT_EQ(button.assignBitmaps(image, c.key), CButtonST::kOk);
        EXPECT_EQ(qAlpha(button.inImage().pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(button.inImage().pixel(9, 9)), 255);
        EXPECT_EQ(shown(button, 0, 0), kFace) << c.key;
        EXPECT_EQ(shown(button, 9, 9), c.nearKey) << c.key;
        EXPECT_EQ(shown(button, 7, 3), kInColour) << c.key;
        // The out background colour takes the place of the face behind transparent pixels.
        button.setColor(CButtonST::kColorBkOut, makeColorRef(1, 2, 3));
        EXPECT_EQ(shown(button, 0, 0), qRgb(1, 2, 3));
    }
}

TEST(ButtonST, GeneratedOutImages) {
    QImage in = halfImage(kWhiteKey, kInColour);
    in.setPixel(9, 0, qRgb(255, 255, 254));
    CButtonST button;
    ASSERT_EQ(button.assignBitmaps(in, kWhiteKey, CButtonST::kOutDarkened), CButtonST::kOk);
    // The results are three quarters of each channel, truncated: 150 * 0.75 = 112.5 gives 112. The
    // near-white pixel is not the key, so it darkens to (191, 191, 190) instead of turning
    // transparent.
    EXPECT_EQ(button.outImage().pixel(7, 7), qRgb(75, 112, 150));
    EXPECT_EQ(button.outImage().pixel(9, 0), qRgb(191, 191, 190));
    EXPECT_EQ(qAlpha(button.outImage().pixel(0, 0)), 0);
    ASSERT_EQ(button.assignBitmaps(in, kWhiteKey, CButtonST::kOutGrey), CButtonST::kOk);
    EXPECT_EQ(button.outImage().pixel(7, 7), qRgb(140, 140, 140));  // 29.9 + 88.05 + 22.8
    EXPECT_EQ(qAlpha(button.outImage().pixel(0, 0)), 0);
    // The in-image keeps its colour and is now opaque.
    EXPECT_EQ(button.inImage().pixel(7, 7), kInColour | 0xFF000000u);
}

TEST(ButtonST, PushButtonImagePerState) {
    PushButton b;
    // Not hovered, so the out-image shows: x 12 maps to image column 7, and x 6 maps to column 1,
    // which is the key.
    EXPECT_EQ(shown(b.button, 12, 10), kOutColour);
    EXPECT_EQ(shown(b.button, 6, 10), kFace);

    moveMouse(b.button, QPoint(10, 10), Qt::NoButton);
    EXPECT_TRUE(b.button.hovered());
    EXPECT_EQ(shown(b.button, 12, 10), kInColour);
    // x 10 is image column 5, the first column of the colour half.
    EXPECT_EQ(shown(b.button, 10, 10), kInColour);

    b.button.setDown(true);  // pressed: in-image shifted by pressShift (1, 1)
    // With the shift, x 10 falls on image column 4, the key, so the face shows.
    EXPECT_EQ(shown(b.button, 10, 10), kFace);
    EXPECT_EQ(shown(b.button, 11, 11), kInColour);
    b.button.setPressShift(0, 2);
    // The image top moves to 5 + 2 = 7, so row 6 lies above it.
    EXPECT_EQ(shown(b.button, 10, 6), kFace);
    EXPECT_EQ(shown(b.button, 10, 7), kInColour);
    b.button.setDown(false);

    // (30, 30) lies outside the 20 x 20 button, which ends hovering.
    moveMouse(b.button, QPoint(30, 30), Qt::NoButton);
    EXPECT_FALSE(b.button.hovered());
    EXPECT_EQ(shown(b.button, 12, 10), kOutColour);
}

TEST(ButtonST, HoverRules) {
    {
        PushButton b;  // a press that starts elsewhere does not begin hovering
        // A move that arrives with the button already held, as when a press starts elsewhere, does
        // not begin hovering.
        moveMouse(b.button, QPoint(10, 10), Qt::LeftButton);
        EXPECT_FALSE(b.button.hovered());
        moveMouse(b.button, QPoint(10, 10), Qt::NoButton);
        EXPECT_TRUE(b.button.hovered());
        moveMouse(b.button, QPoint(11, 11), Qt::LeftButton);  // held while hovering: stays
        EXPECT_TRUE(b.button.hovered());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&b.button, &leave);
        EXPECT_FALSE(b.button.hovered());
        moveMouse(b.button, QPoint(10, 10), Qt::NoButton);
        // Disabling clears a hover that is already in place.
        b.button.setEnabled(false);
        EXPECT_FALSE(b.button.hovered());
    }
    {
        // The window system tells a disabled button that the pointer entered
        // too: it does not light up.
        EnterProbe probe;
        probe.resize(20, 20);
        ASSERT_EQ(probe.assignBitmaps(halfImage(kRedKey, kInColour), kRedKey,
                                      halfImage(kRedKey, kOutColour), kRedKey),
                  CButtonST::kOk);
        // The local, window and screen positions all lie inside the button.
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        probe.enter(&enter);
        EXPECT_TRUE(probe.hovered());
        probe.setEnabled(false);
        probe.enter(&enter);
        EXPECT_FALSE(probe.hovered());
    }
    {
        PushButton b;  // only flat buttons hover
        // A button that is not flat keeps its out-image under the pointer.
        b.button.setFlatLook(false);
        moveMouse(b.button, QPoint(10, 10), Qt::NoButton);
        EXPECT_FALSE(b.button.hovered());
        EXPECT_EQ(shown(b.button, 12, 10), kOutColour);
    }
}

TEST(ButtonST, CheckBoxShowsInImageExactlyWhileChecked) {
    PushButton b;
    b.button.setCheckBoxMode(true);
    moveMouse(b.button, QPoint(10, 10), Qt::NoButton);
    EXPECT_EQ(shown(b.button, 12, 10), kOutColour);  // hovering changes nothing

    int seenByOwner = -1;
    // The slot runs on the click, so it sees the state that the click has just set.
    QObject::connect(&b.button, &QAbstractButton::clicked,
                     [&] { seenByOwner = b.button.getCheck(); });
    QTest::mouseClick(&b.button, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(seenByOwner, 1);
    EXPECT_EQ(b.button.getCheck(), 1);
    EXPECT_EQ(shown(b.button, 12, 10), kInColour);
    EXPECT_EQ(shown(b.button, 10, 10), kInColour);  // no press shift for check boxes
    QTest::mouseClick(&b.button, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(seenByOwner, 0);

    // Each call returns 0. Values 1 and 2 check the box, while 0, 3 and -1 leave it unchecked.
    const struct { int value, check; } values[] = {{1, 1}, {0, 0}, {2, 1}, {3, 0}, {-1, 0}};
    for (const auto& v : values) {
        EXPECT_EQ(b.button.setCheck(v.value), 0);
        EXPECT_EQ(b.button.getCheck(), v.check) << v.value;
    }
    // Outside check-box mode, setCheck leaves the state at 0.
    b.button.setCheckBoxMode(false);
    b.button.setCheck(1);
    EXPECT_EQ(b.button.getCheck(), 0);
}

// Without an out-image, the in-image shows in every state: normal, hovered and checked.
TEST(ButtonST, OnlyAnInImageShowsInEveryState) {
    CButtonST button;
    button.resize(20, 20);
    ASSERT_EQ(button.assignBitmaps(halfImage(kRedKey, kInColour), kRedKey), CButtonST::kOk);
    EXPECT_EQ(shown(button, 12, 10), kInColour);
    moveMouse(button, QPoint(10, 10), Qt::NoButton);
    EXPECT_EQ(shown(button, 12, 10), kInColour);
    button.setCheckBoxMode(true);
    button.setCheck(1);
    EXPECT_EQ(shown(button, 12, 10), kInColour);
}

TEST(ButtonST, DisabledLook) {
    PushButton b;
    // The enabled rendering is the reference for both disabled looks.
    const QImage enabled = b.button.grab().toImage();
    b.button.setGreyWhenDisabled(false);
    b.button.setEnabled(false);
    // With greying off, a disabled button renders exactly like the enabled one.
    EXPECT_EQ(b.button.grab().toImage(), enabled);
    b.button.setGreyWhenDisabled(true);
    const QImage grey = b.button.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(grey, enabled.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(grey.pixel(12, 10), qRgb(112, 112, 112));  // grey, faded towards white
    // Transparent pixels still show the face, untouched by the greying.
    EXPECT_EQ(grey.pixel(6, 10), kFace);
}

TEST(ButtonST, PlacementAndSizing) {
    CButtonST button;
    // A 10 x 10 image centred in 30 x 20 sits at (30 - 10) / 2 = 10 across and (20 - 10) / 2 = 5
    // down.
    button.resize(30, 20);
    ASSERT_EQ(button.assignBitmaps(halfImage(kRedKey, kInColour), kRedKey), CButtonST::kOk);
    EXPECT_EQ(shown(button, 10 + 5, 5), kInColour);  // centred: (10, 5)
    EXPECT_EQ(shown(button, 10 + 4, 5), kFace);
    button.setImagePlacement(CButtonST::kImageTopLeft);
    // Column 5 lands at x 5, so the image starts at the origin.
    EXPECT_EQ(shown(button, 5, 0), kInColour);
    EXPECT_EQ(shown(button, 4, 0), kFace);
    button.setImagePlacement(CButtonST::kImageRight);  // without text: centred across, at the top
    EXPECT_EQ(shown(button, 15, 0), kInColour);
    EXPECT_EQ(shown(button, 14, 0), kFace);
    button.setText(QStringLiteral("x"));
    button.setImagePlacement(CButtonST::kImageLeft);  // with text: imageInset from the left
    EXPECT_EQ(shown(button, 3 + 5, 5), kInColour);
    EXPECT_EQ(shown(button, 3 + 4, 5), kFace);
    button.setImagePlacement(CButtonST::kImageTop);
    // Rows 0 to 2 show the face, so the image starts 3 pixels down, centred across at 10.
    EXPECT_EQ(shown(button, 15, 3), kInColour);
    EXPECT_EQ(shown(button, 15, 2), kFace);

    button.setImagePlacement(CButtonST::kImageTopLeft);
    // sizeToImage fits the button to the image and zeroes the inset.
    button.sizeToImage();
    EXPECT_EQ(button.size(), QSize(10, 10));
    EXPECT_EQ(button.imageInset(), QPoint(0, 0));
}

TEST(ButtonST, SkinBitmapsById) {
    CButtonST button;
    // Skin ids load images from resources, and both images use white as the key.
    EXPECT_EQ(button.assignBitmaps(Skin::kInstallOver, kWhiteKey, Skin::kInstall, kWhiteKey),
              CButtonST::kOk);
    button.sizeToImage();
    EXPECT_EQ(button.size(), QSize(126, 38));
    EXPECT_FALSE(button.outImage().isNull());
    EXPECT_EQ(qAlpha(button.inImage().pixel(0, 0)), 0);      // corner outside the rounded body
    EXPECT_EQ(qAlpha(button.inImage().pixel(63, 19)), 255);  // middle of the body
    // An id with no image behind it fails with kBadSize and leaves no image selected.
    EXPECT_EQ(button.assignBitmaps(9999, kWhiteKey), CButtonST::kBadSize);
    EXPECT_EQ(button.currentImageIndex(), -1);
    // A null image fails the same way.
    EXPECT_EQ(button.assignBitmaps(QImage(), kWhiteKey), CButtonST::kBadSize);
    // A grey out-image can be generated from a resource image too.
    EXPECT_EQ(button.assignBitmaps(Skin::kBrowse, kRedKey, CButtonST::kOutGrey), CButtonST::kOk);
}
