// Shows each custom control in real windows and saves a screenshot of each:
//
//   vexa_control_gallery <output folder> [animated gif]
//
// Meant for an X server (scripts/screenshots-controls.sh runs it under Xvfb):
// the shots are taken from the screen, so window shapes show as the server
// draws them. States that need a pointer (hover, press) are set directly, so
// the pictures do not depend on where the pointer is.

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <functional>

#include "controls/button_st.h"
#include "controls/picture_ex.h"
#include "controls/progress_ctrl_x.h"
#include "controls/skin_resources.h"
#include "windows/transparent_static.h"
#include "windows/window_shape.h"

namespace {

// Transparent keys of the button images in COLORREF byte order (0x00BBGGRR). White, and 0x0000FF,
// which is pure red; they must equal the colours the skin generator leaves around its white-keyed
// and red-keyed images (kKeyWhite and kKeyRed there).
constexpr COLORREF kWhiteKey = 0xFFFFFF;
constexpr COLORREF kRedKey = 0x0000FF;
// Colour of the screen-sized backdrop, so pixels cut away by a window shape show this fixed colour
// in every shot.
const QColor kDesktop(58, 110, 165);

// A top-level window that paints one skin bitmap stretched over itself.
class SkinWindow : public QWidget {
public:
    // The image is requested at the widget's current device pixel ratio; paintEvent stretches it
    // over the widget's rect whatever its pixel size.
    explicit SkinWindow(int backgroundId)
        : m_background(loadSkinImage(backgroundId, devicePixelRatioF())) {
        setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
        // The paint event covers every pixel with the image, so Qt is told it need not clear the
        // background first.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Smooth scaling, since the image is stretched to rect() and a picture made for another
        // pixel ratio would otherwise look blocky.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), m_background);
    }

private:
    QImage m_background;
};

// A frameless, screen-sized window kept below the others and filled with kDesktop, so shaped
// windows are shot against a known colour rather than whatever lies behind them.
class Desktop : public QWidget {
public:
    Desktop() {
        setWindowFlags(Qt::FramelessWindowHint | Qt::Window | Qt::WindowStaysOnBottomHint);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kDesktop); }
};

void hover(CButtonST* button) {
    // A synthetic mouse move at the button's centre gives it its hover state without moving the
    // real pointer; main parks the real pointer in the screen's bottom-right corner so it hovers
    // nothing itself.
    const QPoint inside(button->width() / 2, button->height() / 2);
    QMouseEvent move(QEvent::MouseMove, QPointF(inside), QPointF(button->mapToGlobal(inside)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &move);
}

// Builds a button on `parent` with in-image inId and out-image outId, both keyed by `key`, placed
// at `at`. With `sized` it calls sizeToImage; without it, it takes the in-image's size.
CButtonST* skinButton(QWidget* parent, int inId, COLORREF key, int outId, QPoint at, bool sized) {
    auto* button = new CButtonST(parent);
    // Off by default here; buttonsScene turns it back on for its one disabled button.
    button->setGreyWhenDisabled(false);
    // The installer turns the hover frame off for its red-keyed buttons.
    if (key == kRedKey) {
        button->setHoverFrame(false);
        button->setImagePlacement(CButtonST::kImageTopLeft);
        button->setPressShift(0, 2);
    }
    button->setParentBackdrop(true);
    button->assignBitmaps(inId, key, outId, key);
    button->move(at);
    if (sized)
        button->sizeToImage();
    else
        button->resize(button->inImage().size());
    return button;
}

// Shows and raises the window, waits up to 5 s for it to be exposed and then 300 ms more so
// painting and shaping settle. It grabs `area` in screen coordinates, hides the window and waits
// 100 ms so the next scene does not catch it. Returns false if the window is never exposed or the
// PNG cannot be saved.
bool shoot(QWidget* window, const QRect& area, const QString& path) {
    window->show();
    window->raise();
    if (!QTest::qWaitForWindowExposed(window, 5000)) return false;
    QTest::qWait(300);
    // Window id 0 grabs the whole screen rather than the widget, so the shot holds what the server
    // shows, including the desktop around cut corners.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(),
                                                                      area.width(), area.height());
    window->hide();
    QTest::qWait(100);
    return shot.save(path, "PNG");
}

// The installer skin, shaped, with its buttons where the installer puts them.
SkinWindow* installerScene() {
    auto* w = new SkinWindow(Skin::kInstallerBackground);
    // The shape is set before shoot() shows the window, so the first exposed frame already has its
    // cut corners.
    SetWindowShapeFromBitmap(w, Skin::kInstallerMask);
    skinButton(w, Skin::kMinimizeOver, kWhiteKey, Skin::kMinimize, {536, 8}, true);
    // Only the close button is hovered, so one shot shows both the plain minimize and a hovered
    // band button.
    hover(skinButton(w, Skin::kCloseOver, kWhiteKey, Skin::kClose, {566, 8}, true));
    // In check-box mode the in-image is the checked look and the out-image the unchecked one;
    // setCheck(1) shows the checked box.
    auto* check = skinButton(w, Skin::kCheckOn, kRedKey, Skin::kCheckOff, {30, 370}, true);
    check->setCheckBoxMode(true);
    check->setCheck(1);
    skinButton(w, Skin::kAgreementOver, kRedKey, Skin::kAgreement, {180, 365}, true);
    skinButton(w, Skin::kBrowse, kRedKey, 0, {520, 320}, true);
    hover(skinButton(w, Skin::kInstallOver, kWhiteKey, Skin::kInstall, {450, 360}, true));
    // A frameless line edit over the frame drawInstallerBackground draws at x 124.5 to 508.5, y
    // 315.5 to 346.5: the field's 130 to 502 by 320 to 341 sits inside it.
    auto* field = new QLineEdit(QStringLiteral("/home/user/dorlamenko/Vexa/"), w);
    field->setFrame(false);
    field->setGeometry(130, 320, 372, 21);
    return w;
}

// Every button image in its states, on the white body and the title band.
QWidget* buttonsScene() {
    auto* w = new QWidget;
    w->setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // The size matches this scene's shot area, QRect(0, 0, 560, 200), in main.
    w->setGeometry(0, 0, 560, 200);
    w->setAutoFillBackground(true);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, Qt::white);
    w->setPalette(palette);
    // A 40 px band in the title-band navy (22, 38, 66), because the band buttons are drawn opaque
    // over that colour.
    auto* band = new QWidget(w);
    band->setGeometry(0, 0, 560, 40);
    band->setAutoFillBackground(true);
    palette.setColor(QPalette::Window, QColor(22, 38, 66));
    band->setPalette(palette);
    // Each pair puts the plain button at x and the hovered one at x + 30, then moves 70 on:
    // minimize at 12 and 42, close at 82 and 112.
    int x = 12;
    for (auto ids : {std::pair{Skin::kMinimizeOver, Skin::kMinimize},
                     std::pair{Skin::kCloseOver, Skin::kClose}}) {
        skinButton(band, ids.first, kWhiteKey, ids.second, {x, 9}, true);
        hover(skinButton(band, ids.first, kWhiteKey, ids.second, {x + 30, 9}, true));
        x += 70;
    }

    skinButton(w, Skin::kInstallOver, kWhiteKey, Skin::kInstall, {12, 52}, true);
    hover(skinButton(w, Skin::kInstallOver, kWhiteKey, Skin::kInstall, {148, 52}, true));
    skinButton(w, Skin::kUpgradeOver, kWhiteKey, Skin::kUpgrade, {284, 52}, true);
    auto* pressed = skinButton(w, Skin::kUpgradeOver, kWhiteKey, Skin::kUpgrade, {420, 52}, true);
    // setDown shows the pressed state without any mouse press.
    pressed->setDown(true);
    skinButton(w, Skin::kExitOver, kWhiteKey, Skin::kExit, {12, 104}, true);
    hover(skinButton(w, Skin::kExitOver, kWhiteKey, Skin::kExit, {112, 104}, true));
    skinButton(w, Skin::kCancelOver, kWhiteKey, Skin::kCancel, {212, 104}, true);
    hover(skinButton(w, Skin::kCancelOver, kWhiteKey, Skin::kCancel, {312, 104}, true));
    auto* dark = new CButtonST(w);  // out-image generated from the in-image
    dark->setParentBackdrop(true);
    // Only the in-image is given; the out-image is derived from it by the kOutDarkened mode.
    dark->assignBitmaps(loadSkinImage(Skin::kExit), kWhiteKey, CButtonST::kOutDarkened);
    dark->move(412, 104);
    dark->sizeToImage();
    auto* greyed = new CButtonST(w);
    greyed->setParentBackdrop(true);
    greyed->assignBitmaps(loadSkinImage(Skin::kCancel), kWhiteKey, CButtonST::kOutGrey);
    greyed->move(412 + 46, 150);
    greyed->sizeToImage();
    // Two boxes 26 px apart: i = 0 unchecked at x 12, i = 1 checked at x 38.
    for (int i = 0; i < 2; ++i) {
        auto* box =
            skinButton(w, Skin::kCheckOn, kRedKey, Skin::kCheckOff, {12 + 26 * i, 160}, true);
        box->setCheckBoxMode(true);
        box->setCheck(i);
    }
    skinButton(w, Skin::kAgreementOver, kRedKey, Skin::kAgreement, {70, 156}, true);
    hover(skinButton(w, Skin::kAgreementOver, kRedKey, Skin::kAgreement, {190, 156}, true));
    skinButton(w, Skin::kBrowse, kRedKey, 0, {312, 158}, true);
    // The same browse button again, greyed because it is disabled with setGreyWhenDisabled turned
    // back on.
    auto* disabled = skinButton(w, Skin::kBrowse, kRedKey, 0, {356, 158}, true);
    disabled->setGreyWhenDisabled(true);
    disabled->setEnabled(false);
    return w;
}

// Progress bars: the progress window's, gradients, two-colour text, vertical, bounce.
QWidget* progressScene() {
    auto* w = new QWidget;
    w->setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // The size matches this scene's shot area, QRect(0, 0, 560, 260).
    w->setGeometry(0, 0, 560, 260);
    w->setAutoFillBackground(true);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, Qt::white);
    w->setPalette(palette);
    // Every bar shares the range 0 to 100 and a position given per bar; the lambda parents each
    // one to the scene window.
    auto bar = [&](QRect geometry, int pos) {
        auto* b = new CProgressCtrlX(w);
        b->setGeometry(geometry);
        b->setRange(0, 100);
        b->setPos(pos);
        return b;
    };
    // Same colours and size as the bar in statusScene, shown here on a plain background.
    auto* window = bar({20, 20, 472, 19}, 62);
    window->setBkColor(0xDCD2C7);
    window->setBarColor(0x0C58EF, 0x0C58EF);

    auto* twoStops = bar({20, 55, 472, 22}, 75);  // default colours: caption gradient
    twoStops->modifyStyle(0, PXS_STRETCH);

    auto* rainbow = bar({20, 93, 472, 22}, 100);
    rainbow->setGradientColors({makeColorRef(230, 40, 40), makeColorRef(240, 200, 0),
                                makeColorRef(40, 180, 80), makeColorRef(30, 110, 220)});

    QFont font = w->font();
    font.setPixelSize(14);
    font.setBold(true);
    auto* text = bar({20, 131, 472, 24}, 52);  // the text straddles the bar's end
    text->setFont(font);
    text->setBkColor(makeColorRef(235, 238, 242));
    text->setBarColor(0x0C58EF);
    text->setTextColor(makeColorRef(255, 255, 255));
    text->setTextBackColor(makeColorRef(22, 38, 66));
    text->modifyStyle(0, PXS_PERCENT);

    auto* onBar = bar({20, 171, 472, 24}, 70);
    onBar->setFont(font);
    onBar->setWindowText(QStringLiteral("%d / 100"));
    onBar->setBarColor(makeColorRef(40, 160, 90), makeColorRef(20, 110, 60));
    onBar->setTextColor(makeColorRef(255, 255, 255));
    onBar->modifyStyle(0, PXS_POSITION | PXS_TEXT_ON_BAR | PXS_STRETCH | PXS_MIRROR);

    // Starts at position 0; the seven stepIt calls below move it along, so the shot shows it
    // part-way through its run.
    auto* bounce = bar({20, 211, 472, 22}, 0);
    bounce->setBarColor(makeColorRef(255, 255, 255), 0x0C58EF);
    bounce->setBkColor(makeColorRef(22, 38, 66));
    bounce->modifyStyle(0, PXS_BOUNCE | PXS_STRETCH);
    for (int i = 0; i < 7; ++i) bounce->stepIt();

    // Three vertical bars, 10 px wide and 14 px apart (x 512, 526, 540), at 30, 60 and 90; only
    // the third gets PXS_MIRROR.
    for (int i = 0; i < 3; ++i) {
        auto* vertical = bar({512 + 14 * i, 20, 10, 213}, 30 + 30 * i);
        vertical->setBarColor(0x0C58EF, makeColorRef(255, 200, 60));
        vertical->modifyStyle(0, kPbsVertical | (i == 2 ? PXS_MIRROR : 0u));
    }
    return w;
}

// The progress window's skin with its status label, bar and animation.
SkinWindow* statusScene(const QString& gif) {
    auto* w = new SkinWindow(Skin::kProgressBackground);
    SetWindowShapeFromBitmap(w, Skin::kProgressMask);
    auto* picture = new CPictureEx(w);
    picture->move(0, 48);
    // The animation is shown only when a GIF was passed and loads. Advancing two frames and
    // stopping fixes the frame that is shot, whatever the timing.
    if (!gif.isEmpty() && picture->loadFile(gif)) {
        picture->showPicture();
        picture->advanceAnimation();
        picture->advanceAnimation();
        picture->stopAnimation();
    }
    auto* label = new CTransparentStatic(w);
    // The status line sits just above the bar at y 343.
    label->setGeometry(63, 310, 444, 30);
    label->SetLabelTextColor(0x8E9596);
    label->SetLabelFont(16, "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA");  // 微软雅黑
    label->SetLabelText(
        "\xCE\xC4\xBC\xFE\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xD6\xD0\xA1\xAD\xA1\xAD"
        "\xBD\xF8\xB6\xC8\xA3\xBA"
        "62%");  // 文件正在下载中……进度：62%
    auto* bar = new CProgressCtrlX(w);
    // The bar at 61 to 533 by 343 to 362 lies 3.5 px inside the frame drawProgressBackground draws
    // at 57.5, 339.5, 479 x 26.
    bar->setGeometry(61, 343, 472, 19);
    bar->setRange(0, 100);
    bar->setBkColor(0xDCD2C7);
    bar->setBarColor(0x0C58EF, 0x0C58EF);
    bar->setPos(62);
    // Not sized: the buttons take their in-image size instead of calling sizeToImage.
    skinButton(w, Skin::kMinimizeOver, kWhiteKey, Skin::kMinimize, {540, 10}, false);
    skinButton(w, Skin::kCloseOver, kWhiteKey, Skin::kClose, {570, 10}, false);
    return w;
}

SkinWindow* notesScene() {
    auto* w = new SkinWindow(Skin::kNotesBackground);
    SetWindowShapeFromBitmap(w, Skin::kNotesMask);
    skinButton(w, Skin::kMinimizeOver, kWhiteKey, Skin::kMinimize, {540, 10}, false);
    skinButton(w, Skin::kCloseOver, kWhiteKey, Skin::kClose, {570, 10}, false);
    skinButton(w, Skin::kUpgradeOver, kWhiteKey, Skin::kUpgrade, {450, 360}, false);
    return w;
}

SkinWindow* closeConfirmScene() {
    auto* w = new SkinWindow(Skin::kCloseConfirmBackground);
    // Placed at (40, 40); the shot area (20, 20, 389, 224) leaves 20 px of desktop on every side,
    // since 40 + 349 + 20 = 409 = 20 + 389.
    w->setGeometry(40, 40, 349, 184);
    skinButton(w, Skin::kExitOver, kWhiteKey, Skin::kExit, {136, 115}, false);
    skinButton(w, Skin::kCancelOver, kWhiteKey, Skin::kCancel, {226, 115}, false);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Usage errors return 2; a missing display or any failed shot returns 1.
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: %s <output folder> [animated gif]\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the folder with all its parents.
    QDir().mkpath(out.path());
    const QString gif = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    // The real pointer is parked in the corner so only the hover() calls decide which buttons look
    // hovered.
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    Desktop desktop;
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    // Exposure of the desktop is the test that an X display is there to draw on.
    if (!QTest::qWaitForWindowExposed(&desktop, 5000)) {
        (void)std::fprintf(stderr, "no X display to draw on\n");
        return 1;
    }

    struct Shot {
        const char* name;
        std::function<QWidget*()> make;
        QRect area;
    };
    const Shot shots[] = {
        {"installer_window", installerScene, QRect(0, 0, 620, 430)},
        {"progress_window", [&] { return statusScene(gif); }, QRect(0, 0, 620, 430)},
        {"notes_window", notesScene, QRect(0, 0, 620, 430)},
        {"close_confirm", closeConfirmScene, QRect(20, 20, 389, 224)},
        {"buttons", buttonsScene, QRect(0, 0, 560, 200)},
        {"progress_bars", progressScene, QRect(0, 0, 560, 260)},
    };
    int failures = 0;
    // Each scene is built fresh, shot, and deleted with its child widgets before the next. A
    // failed shot is counted and the loop goes on.
    for (const Shot& shot : shots) {
        QWidget* window = shot.make();
        const QString path = out.filePath(QString::fromLatin1(shot.name) + QStringLiteral(".png"));
        if (shoot(window, shot.area, path)) {
            std::printf("%s\n", qPrintable(path));
        } else {
            (void)std::fprintf(stderr, "could not take %s\n", qPrintable(path));
            ++failures;
        }
        delete window;
    }
    return failures == 0 ? 0 : 1;
}
