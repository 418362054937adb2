// Draws the skin bitmaps of the installer windows and writes them, with the
// application icon and the Qt resource file that lists them, into one folder.
//
//   vexa_skin_generator <resources folder>
//
// Every picture is drawn from code, so the skin can be redrawn after a design
// change. Button images are drawn over the skin colour they sit on (so their
// anti-aliased edges match it); pixels the drawing leaves untouched become the
// button's transparent colour. Chinese labels need the WenQuanYi Micro Hei font.
//
// Each bitmap is also drawn at twice the size (`<name>@2x.png`, the same
// drawing on a painter with device pixel ratio 2) for screens scaled above
// 100 %; a 2x mask is its 1x mask with every pixel a 2 x 2 block, so the
// window keeps its shape.

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace {

// main checks that this family is installed before drawing anything.
const char kFontFamily[] = "WenQuanYi Micro Hei";

// Palette of the skin.
const QColor kNavy(22, 38, 66);           // title band, panels
const QColor kNavyLight(33, 58, 99);      // banner gradient end
const QColor kAccent(239, 88, 12);        // the progress bar's orange
const QColor kAccentLight(250, 118, 44);  // accent under the pointer
const QColor kInk(51, 56, 64);            // body text
const QColor kMuted(128, 136, 148);       // secondary text
const QColor kLine(214, 219, 227);        // frames and separators
const QColor kBorder(150, 160, 176);      // window outline
const QColor kWhite(255, 255, 255);
const QColor kNearWhite(254, 254, 254);  // "white" inside white-keyed images
const QColor kLink(30, 90, 170);
const QColor kBandText(176, 190, 214);

// Transparent colours for white-keyed and red-keyed images. drawButton nudges drawn pixels that
// equal them, and white drawn inside white-keyed images uses kNearWhite (254) so it stays visible.
const QRgb kKeyWhite = qRgb(255, 255, 255);
const QRgb kKeyRed = qRgb(255, 0, 0);

// Logical size shared by the window backgrounds and the masks; drawMask and drawOutline work at
// this 1x size.
constexpr int kWidth = 600;
constexpr int kHeight = 410;
constexpr int kBandHeight = 48;

// Full hinting keeps the small labels sharp on the fixed skin sizes.
QFont uiFont(int pixelSize, bool bold = false) {
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// The source's string literals are UTF-8; this turns them into QString.
QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A picture of `width` x `height` logical pixels drawn at `scale` device
// pixels per logical one: painters on it take logical coordinates.
QImage newImage(int width, int height, int scale, QImage::Format format = QImage::Format_RGB32) {
    // Physical size is the logical size times scale: 600 x 410 at scale 2 gives 1200 x 820, while
    // painters still take 600 x 410 coordinates.
    QImage image(width * scale, height * scale, format);
    image.setDevicePixelRatio(scale);
    return image;
}

// ---------------------------------------------------------------- masks

// 600 x 410, white, with the staircase corners in pure black: 4 pixels along
// the edge row, 2 in the next, 1 in each of the two after.
QImage drawMask(bool withoutTopLeftRow3) {
    QImage mask(kWidth, kHeight, QImage::Format_RGB32);
    mask.fill(kWhite);
    // Cut pixels per row from each corner. At the top-left, row 0 loses x 0 to 3, row 1 x 0 to 1,
    // and rows 2 and 3 x 0. The xs and ys pairs mirror each pixel into all four corners.
    const int run[4] = {4, 2, 1, 1};
    for (int row = 0; row < 4; ++row) {
        for (int i = 0; i < run[row]; ++i) {
            const int xs[2] = {i, kWidth - 1 - i};
            const int ys[2] = {row, kHeight - 1 - row};
            for (int x : xs)
                for (int y : ys) mask.setPixel(x, y, qRgb(0, 0, 0));
        }
    }
    // Puts back the top-left pixel of row 3, so that one corner of the notes mask keeps one more
    // pixel than the others.
    if (withoutTopLeftRow3) mask.setPixel(0, 3, kKeyWhite);
    return mask;
}

// A 1x picture at `scale`: every pixel becomes a scale x scale block.
QImage blockScaled(const QImage& image, int scale) {
    // FastTransformation repeats pixels without blending, so a mask stays pure black and white:
    // pixel (3, 0) becomes the block x 6 to 7, y 0 to 1.
    QImage out = image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    out.setDevicePixelRatio(scale);
    return out;
}

// Outlines the window: every kept pixel on the image edge or next to a cut
// one (of the 1x mask) takes the border colour.
void drawOutline(QImage* image, const QImage& mask) {
    // The image may be 2x while the mask is 1x, so each outlined mask pixel is painted as a scale
    // x scale block.
    const int scale = qRound(image->devicePixelRatio());
    auto cut = [&](int x, int y) {
        return x < 0 || y < 0 || x >= mask.width() || y >= mask.height() ||
               (mask.pixel(x, y) & 0xFFFFFF) == 0;
    };
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            if (cut(x, y)) continue;
            // Four neighbours only. At the top-left, kept pixel (4, 0) borders cut (3, 0), and (1,
            // 1) borders cut (0, 1) and (1, 0).
            if (cut(x - 1, y) || cut(x + 1, y) || cut(x, y - 1) || cut(x, y + 1))
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        image->setPixel(x * scale + dx, y * scale + dy, kBorder.rgb());
        }
}

// ---------------------------------------------------------------- pieces

void drawLogo(QPainter& p, const QRectF& r) {
    // save/restore keeps the render hint, pen and brush from leaking into the caller's painting.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, kAccentLight);
    fill.setColorAt(1, kAccent);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Every measure is a fraction of r, so the same logo serves the 26 px title mark and the 240
    // px icon; the corner radius is 24 % of the width, 6.24 px at 26.
    p.drawRoundedRect(r, r.width() * 0.24, r.width() * 0.24);
    // A "V" that turns into a rising chart line.
    const QPointF pts[4] = {{r.left() + r.width() * 0.20, r.top() + r.height() * 0.34},
                            {r.left() + r.width() * 0.42, r.top() + r.height() * 0.74},
                            {r.left() + r.width() * 0.62, r.top() + r.height() * 0.42},
                            {r.left() + r.width() * 0.80, r.top() + r.height() * 0.26}};
    QPen pen(kNearWhite, r.width() * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(pts, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(kNearWhite);
    // A dot at the last point of the line, with radius 9 % of the width.
    p.drawEllipse(pts[3], r.width() * 0.09, r.width() * 0.09);
    p.restore();
}

// Title band: logo, product name and the window's subtitle, accent line below.
void drawTitleBand(QPainter& p, const QString& subtitle) {
    p.fillRect(0, 0, kWidth, kBandHeight, kNavy);
    // The accent line takes the band's last two rows, y 46 and 47.
    p.fillRect(0, kBandHeight - 2, kWidth, 2, kAccent);
    drawLogo(p, QRectF(16, 10, 26, 26));
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(kNearWhite);
    p.setFont(uiFont(20, true));
    p.drawText(QPoint(52, 31), QStringLiteral("Vexa"));
    // The name is measured with the same font it is drawn in, so the separator (12 px after it)
    // and the subtitle (25 px after it) follow the name's real width.
    const int nameWidth = QFontMetrics(uiFont(20, true)).horizontalAdvance(QStringLiteral("Vexa"));
    p.fillRect(52 + nameWidth + 12, 16, 1, 16, QColor(70, 88, 120));
    p.setPen(kBandText);
    p.setFont(uiFont(14));
    p.drawText(QPoint(52 + nameWidth + 25, 30), subtitle);
}

void drawText(QPainter& p, const QRect& box, int flags, const QFont& font, const QColor& color,
              const QString& text) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(box, flags, text);
}

// ---------------------------------------------------------------- backgrounds

QImage drawInstallerBackground(int scale) {
    QImage image = newImage(kWidth, kHeight, scale);
    image.fill(kWhite);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawTitleBand(p, u("安装向导"));

    // Promotional banner.
    const QRect banner(0, kBandHeight, kWidth, 214);
    QLinearGradient sky(banner.topLeft(), banner.bottomRight());
    sky.setColorAt(0, kNavyLight);
    sky.setColorAt(1, kNavy);
    p.fillRect(banner, sky);
    // Faint grid: white at alpha 18, vertical lines every 40 px from x 20.
    p.setPen(QColor(255, 255, 255, 18));
    for (int x = 20; x < kWidth; x += 40) p.drawLine(x, banner.top(), x, banner.bottom());
    for (int y = banner.top() + 22; y < banner.bottom(); y += 40) p.drawLine(0, y, kWidth, y);
    // Candles on the right.
    const int candles[][4] = {{330, 190, 222, 0}, {352, 176, 208, 1}, {374, 182, 200, 0},
                              {396, 160, 190, 1}, {418, 150, 178, 1}, {440, 158, 172, 0},
                              {462, 132, 160, 1}, {484, 118, 146, 1}, {506, 124, 140, 0},
                              {528, 100, 128, 1}, {550, 86, 114, 1}};
    for (const auto& c : candles) {
        const QColor body = c[3] ? QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 150)
                                 : QColor(255, 255, 255, 60);
        p.fillRect(c[0] + 5, c[1] - 8, 1, c[2] - c[1] + 16, QColor(255, 255, 255, 70));
        p.fillRect(c[0], c[1], 11, c[2] - c[1], body);
    }
    // Rising line over them.
    QPainterPath trend;
    trend.moveTo(300, 226);
    const QPointF way[] = {{340, 206}, {380, 214}, {420, 172}, {460, 160},
                           {500, 130}, {540, 116}, {580, 82}};
    for (const QPointF& pt : way) trend.lineTo(pt);
    // A wide translucent stroke under a 2.5 px one draws the trend line with a glow.
    p.setPen(QPen(QColor(kAccentLight.red(), kAccentLight.green(), kAccentLight.blue(), 70), 8,
                  Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(trend);
    p.setPen(QPen(kAccentLight, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(trend);
    p.setBrush(kNearWhite);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(580, 82), 4, 4);

    drawText(p, QRect(40, 100, 300, 40), Qt::AlignLeft | Qt::AlignVCenter, uiFont(30, true),
             kNearWhite, u("Vexa 智能投资终端"));
    drawText(p, QRect(40, 144, 300, 24), Qt::AlignLeft | Qt::AlignVCenter, uiFont(15), kBandText,
             u("行情 · 交易 · 资讯　一站掌握"));
    // Pill.
    p.setBrush(kAccent);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(40, 184, 92, 26), 13, 13);
    drawText(p, QRect(40, 184, 92, 26), Qt::AlignCenter, uiFont(13, true), kNearWhite,
             u("全新版本"));

    // Folder caption and frame for the borderless folder field (130, 320).
    drawText(p, QRect(40, 318, 84, 24), Qt::AlignLeft | Qt::AlignVCenter, uiFont(14), kInk,
             u("安装目录："));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kLine, 1));
    // Half-pixel coordinates put a 1 px pen on whole pixels; the frame spans x 124.5 to 508.5
    // around the field the installer places at 130 to 502.
    p.drawRoundedRect(QRectF(124.5, 315.5, 384, 31), 3, 3);
    drawText(p, QRect(40, 282, 520, 22), Qt::AlignLeft | Qt::AlignVCenter, uiFont(13), kMuted,
             u("请选择安装位置，所需空间约 200 MB"));

    // Agreement statement beside the check box (30, 370); the link button
    // follows at (180, 365).
    drawText(p, QRect(52, 366, 126, 24), Qt::AlignRight | Qt::AlignVCenter, uiFont(14), kInk,
             u("我已仔细阅读并同意"));
    // The painter must end before drawOutline writes pixels straight into the image.
    p.end();
    // The outline uses the same mask the installer window is shaped with, so the border follows
    // its cut corners.
    drawOutline(&image, drawMask(false));
    return image;
}

QImage drawProgressBackground(int scale) {
    QImage image = newImage(kWidth, kHeight, scale);
    image.fill(kWhite);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawTitleBand(p, u("安装与升级"));
    // Frame around the progress bar (61, 343, 472 x 19).
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::NoBrush);
    // Frames the bar at 61, 343 (472 x 19) with a 3.5 px margin: 57.5 + 479 = 536.5 = 533 + 3.5.
    p.drawRoundedRect(QRectF(57.5, 339.5, 479, 26), 4, 4);
    drawText(p, QRect(0, 378, kWidth, 24), Qt::AlignCenter, uiFont(12), kMuted,
             u("安装过程中请保持网络畅通，请勿关闭电脑"));
    p.end();
    drawOutline(&image, drawMask(false));
    return image;
}

QImage drawNotesBackground(int scale) {
    QImage image = newImage(kWidth, kHeight, scale);
    image.fill(kWhite);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    drawTitleBand(p, u("升级说明"));

    // Illustration on the left: a rising arrow over a circle of light.
    const QRect panel(0, kBandHeight, 224, kHeight - kBandHeight);
    QLinearGradient sky(panel.topLeft(), panel.bottomLeft());
    sky.setColorAt(0, kNavyLight);
    sky.setColorAt(1, kNavy);
    p.fillRect(panel, sky);
    // Glow of radius 80 fading from alpha 110 to 0, behind a solid accent disc of radius 44.
    QRadialGradient glow(QPointF(112, 170), 80);
    glow.setColorAt(0, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 110));
    glow.setColorAt(1, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(112, 170), 80, 80);
    p.setBrush(kAccent);
    p.drawEllipse(QPointF(112, 170), 44, 44);
    QPainterPath arrow;
    arrow.moveTo(112, 140);
    arrow.lineTo(136, 166);
    arrow.lineTo(121, 166);
    arrow.lineTo(121, 198);
    arrow.lineTo(103, 198);
    arrow.lineTo(103, 166);
    arrow.lineTo(88, 166);
    arrow.closeSubpath();
    p.setBrush(kNearWhite);
    p.drawPath(arrow);
    drawText(p, QRect(0, 240, 224, 34), Qt::AlignCenter, uiFont(24, true), kNearWhite,
             u("发现新版本"));
    drawText(p, QRect(0, 278, 224, 22), Qt::AlignCenter, uiFont(13), kBandText,
             u("更快 · 更稳 · 更安全"));

    // Heading over the notes picture at (240, 100), 343 x 203.
    drawText(p, QRect(240, 62, 300, 26), Qt::AlignLeft | Qt::AlignVCenter, uiFont(17, true), kInk,
             u("本次升级内容"));
    p.fillRect(240, 90, 28, 3, kAccent);
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::NoBrush);
    // Frames the 343 x 203 notes picture at (240, 100) with 2.5 px to spare on each side.
    p.drawRect(QRectF(237.5, 97.5, 348, 208));
    drawText(p, QRect(240, 318, 345, 22), Qt::AlignLeft | Qt::AlignVCenter, uiFont(13), kMuted,
             u("升级过程约需数分钟，完成后自动启动"));
    p.end();
    // drawMask(true) is the same shape as the notes_mask entry (id 170), so the outline matches
    // the notes window's shape.
    drawOutline(&image, drawMask(true));
    return image;
}

// The question behind a close button: quitting the installer, or an
// upgrade (which the next start of the application takes up again).
QImage drawCloseConfirmBackground(int scale, const QString& question, const QString& detail) {
    // No mask: the window is a plain rectangle outlined by the four 1 px lines below.
    const int w = 349, h = 184;
    QImage image = newImage(w, h, scale);
    image.fill(kWhite);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, 0, w, 30, QColor(232, 235, 240));
    p.fillRect(0, 30, w, 1, kLine);
    drawText(p, QRect(12, 0, 200, 30), Qt::AlignLeft | Qt::AlignVCenter, uiFont(13), kInk,
             u("Vexa温馨提示"));
    // Exclamation sign.
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QPointF(58, 76), 20, 20);
    p.setBrush(kNearWhite);
    p.drawRoundedRect(QRectF(55.5, 62, 5, 18), 2.5, 2.5);
    p.drawEllipse(QPointF(58, 87), 3, 3);
    drawText(p, QRect(92, 56, 250, 24), Qt::AlignLeft | Qt::AlignVCenter, uiFont(16, true), kInk,
             question);
    drawText(p, QRect(92, 80, 250, 20), Qt::AlignLeft | Qt::AlignVCenter, uiFont(12), kMuted,
             detail);
    // The four border lines are drawn without antialiasing so each stays exactly one pixel wide.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(0, 0, w, 1, kBorder);
    p.fillRect(0, h - 1, w, 1, kBorder);
    p.fillRect(0, 0, 1, h, kBorder);
    p.fillRect(w - 1, 0, 1, h, kBorder);
    p.end();
    return image;
}

// ---------------------------------------------------------------- buttons

// Draws `paint` into a transparent layer of `size`, composes it over
// `backdrop`, and turns every pixel the drawing left untouched into `key`
// (unless `opaque`). Drawn pixels that happen to equal the key are nudged.
QImage drawButton(int scale, QSize size, const QColor& backdrop, QRgb key, bool opaque,
                  const std::function<void(QPainter&)>& paint) {
    // An ARGB layer keeps untouched pixels at alpha 0, which the loop below uses to tell them from
    // drawn ones. Both images use the same scale, so their pixel indices match.
    QImage layer = newImage(size.width(), size.height(), scale, QImage::Format_ARGB32);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        paint(p);
    }
    QImage out = newImage(size.width(), size.height(), scale);
    out.fill(backdrop);
    {
        QPainter p(&out);
        p.drawImage(0, 0, layer);
    }
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            // Alpha is forced to opaque so the comparison with key, an opaque qRgb, can match.
            QRgb pixel = out.pixel(x, y) | 0xFF000000u;
            if (!opaque && qAlpha(layer.pixel(x, y)) == 0) {
                out.setPixel(x, y, key);
            } else if (pixel == key) {
                // Flipping the lowest red bit keeps a drawn pixel from being taken as transparent:
                // white 255, 255, 255 on a white-keyed image becomes 254, 255, 255. With `opaque`,
                // this is the only change the loop makes.
                out.setPixel(x, y, qRgb(qRed(pixel) ^ 1, qGreen(pixel), qBlue(pixel)));
            }
        }
    return out;
}

QImage drawBandButton(int scale, bool over, bool close) {
    // Opaque over navy: no pixel becomes the key, so the button blends with the title band around
    // it.
    return drawButton(scale, QSize(24, 22), kNavy, kKeyWhite, true, [&](QPainter& p) {
        if (over) {
            p.setPen(Qt::NoPen);
            p.setBrush(close ? QColor(214, 48, 39) : QColor(56, 80, 122));
            p.drawRoundedRect(QRectF(4, 3, 16, 16), 3, 3);
        }
        QPen pen(over ? kNearWhite : QColor(205, 214, 230), 1.6, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        if (close) {
            // Half-pixel ends put the 1.6 px cross on the pixel grid.
            p.drawLine(QPointF(8.5, 7.5), QPointF(15.5, 14.5));
            p.drawLine(QPointF(15.5, 7.5), QPointF(8.5, 14.5));
        } else {
            p.drawLine(QPointF(8, 14), QPointF(16, 14));
        }
    });
}

// A filled rounded button with its label; `body` is the filled area.
QImage drawFilledButton(int scale, QSize size, QRectF body, const QColor& fill,
                        const QString& label, int pixelSize) {
    // Over white with a white key, so everything outside the rounded body turns into the key;
    // antialiased edges stay blended with white.
    return drawButton(scale, size, kWhite, kKeyWhite, false, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(body, 4, 4);
        drawText(p, body.toRect(), Qt::AlignCenter, uiFont(pixelSize, true), kNearWhite, label);
    });
}

QImage drawBrowseButton(int scale) {
    return drawButton(scale, QSize(36, 20), kWhite, kKeyRed, false, [&](QPainter& p) {
        p.setPen(QPen(QColor(178, 186, 198), 1));
        p.setBrush(QColor(246, 247, 249));
        p.drawRoundedRect(QRectF(0.5, 0.5, 35, 19), 3, 3);
        drawText(p, QRect(0, 0, 36, 20), Qt::AlignCenter, uiFont(12), kInk, u("浏览"));
    });
}

QImage drawCheckBox(int scale, bool checked) {
    return drawButton(scale, QSize(16, 16), kWhite, kKeyRed, false, [&](QPainter& p) {
        if (checked) {
            p.setPen(QPen(kAccent, 1));
            p.setBrush(kAccent);
            p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
            p.setPen(QPen(kNearWhite, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF tick[3] = {{3.8, 8.2}, {6.8, 11.2}, {12.2, 5.0}};
            p.drawPolyline(tick, 3);
        } else {
            p.setPen(QPen(QColor(150, 160, 176), 1));
            p.setBrush(kNearWhite);
            p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
        }
    });
}

QImage drawAgreementButton(int scale, bool over) {
    return drawButton(scale, QSize(116, 24), kWhite, kKeyRed, false, [&](QPainter& p) {
        const QColor color = over ? kAccent : kLink;
        const QFont font = uiFont(14);
        const QString label = u("用户许可协议");
        // The label is measured so the underline matches its width and the triangle sits 10 to 19
        // px after it, inside the 116 px image.
        const int width = QFontMetrics(font).horizontalAdvance(label);
        drawText(p, QRect(4, 0, width, 22), Qt::AlignLeft | Qt::AlignVCenter, font, color, label);
        p.fillRect(4, 19, width, 1, color);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const QPointF triangle[3] = {
            {width + 10.0, 9.0}, {width + 19.0, 9.0}, {width + 14.5, 14.0}};
        p.drawPolygon(triangle, 3);
    });
}

QImage drawIcon() {
    // The icon keeps its alpha and is saved straight as PNG; writePng, used for the skin bitmaps,
    // would flatten it to RGB32.
    QImage icon(256, 256, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    drawLogo(p, QRectF(8, 8, 240, 240));
    return icon;
}

// ---------------------------------------------------------------- output

bool writeBmp(const QString& path, const QImage& image) {
    // 24 bits per pixel: Qt writes RGB32 images as 24-bit BMPs.
    QImageWriter writer(path, "bmp");
    return writer.write(image.convertToFormat(QImage::Format_RGB32));
}

// The 2x bitmaps are flattened to RGB32 like the BMPs, so keyed pixels keep their exact colour and
// no alpha is written.
bool writePng(const QString& path, const QImage& image) {
    QImageWriter writer(path, "png");
    return writer.write(image.convertToFormat(QImage::Format_RGB32));
}

}  // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless one is set, so the tool can draw without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    // Checked before any file is written, so a missing font writes nothing.
    if (!QFontDatabase::families().contains(QString::fromLatin1(kFontFamily))) {
        (void)std::fprintf(stderr, "font %s is missing (package fonts-wqy-microhei)\n",
                           kFontFamily);
        return 1;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        (void)std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }

    const QString exitLabel = u("退出"), cancelLabel = u("取消");
    const QColor grey(150, 158, 170), greyOver(170, 177, 188);
    // A 94 x 28 image around an 86 x 24 body: 4 + 86 + 4 = 94 and 2 + 24 + 2 = 28.
    const QRectF smallBody(4, 2, 86, 24);  // fits a button 86 x 24 centred on the image
    // Keyed by resource number, each holding a file-name part and a drawing function of the scale.
    // The map is ordered by key, so 193 is written after 192 although it is listed earlier.
    const std::map<int, std::pair<const char*, std::function<QImage(int)>>> bitmaps = {
        {168, {"progress_mask", [](int) { return drawMask(false); }}},
        {169, {"progress_background", drawProgressBackground}},
        {170, {"notes_mask", [](int) { return drawMask(true); }}},
        {171, {"notes_background", drawNotesBackground}},
        {172, {"installer_mask", [](int) { return drawMask(false); }}},
        {173, {"installer_background", drawInstallerBackground}},
        {174, {"minimize", [](int s) { return drawBandButton(s, false, false); }}},
        {175, {"minimize_over", [](int s) { return drawBandButton(s, true, false); }}},
        {176, {"check_off", [](int s) { return drawCheckBox(s, false); }}},
        {177, {"check_on", [](int s) { return drawCheckBox(s, true); }}},
        {178, {"browse", drawBrowseButton}},
        {179,
         {"install_over",
          [](int s) {
              return drawFilledButton(s, {126, 38}, {1, 1, 124, 36}, kAccentLight, u("立即安装"),
                                      17);
          }}},
        {180,
         {"install",
          [](int s) {
              return drawFilledButton(s, {126, 38}, {1, 1, 124, 36}, kAccent, u("立即安装"), 17);
          }}},
        {181, {"close", [](int s) { return drawBandButton(s, false, true); }}},
        {182, {"close_over", [](int s) { return drawBandButton(s, true, true); }}},
        {184,
         {"upgrade",
          [](int s) {
              return drawFilledButton(s, {126, 38}, {2, 1, 122, 36}, kAccent, u("立即升级"), 17);
          }}},
        {185,
         {"upgrade_over",
          [](int s) {
              return drawFilledButton(s, {126, 38}, {2, 1, 122, 36}, kAccentLight, u("立即升级"),
                                      17);
          }}},
        {186, {"agreement_over", [](int s) { return drawAgreementButton(s, true); }}},
        {187, {"agreement", [](int s) { return drawAgreementButton(s, false); }}},
        {188,
         {"close_confirm_background",
          [&](int s) {
              return drawCloseConfirmBackground(s, u("您确定要退出安装吗？"),
                                                u("退出后，可随时重新运行安装程序。"));
          }}},
        {193,
         {"close_confirm_upgrade_background",
          [&](int s) {
              return drawCloseConfirmBackground(s, u("您确定要退出升级吗？"),
                                                u("退出后，下次启动软件时将继续升级。"));
          }}},
        {189,
         {"cancel_over",
          [&](int s) {
              return drawFilledButton(s, {94, 28}, smallBody, grey, cancelLabel, 14);
          }}},
        {190,
         {"cancel",
          [&](int s) {
              return drawFilledButton(s, {94, 28}, smallBody, kAccent, cancelLabel, 14);
          }}},
        {191,
         {"exit_over",
          [&](int s) {
              return drawFilledButton(s, {94, 28}, smallBody, greyOver, exitLabel, 14);
          }}},
        {192,
         {"exit",
          [&](int s) {
              return drawFilledButton(s, {94, 28}, smallBody, kAccent, exitLabel, 14);
          }}},
    };
    // Masks are drawn pixel by pixel at 1x; their 2x form repeats each pixel.
    const std::set<int> masks = {168, 170, 172};

    QString qrc;
    QTextStream qrcOut(&qrc);
    // Header of the Qt resource file; every image goes under the /skin prefix.
    qrcOut << "<!-- Generated by tools/skin (vexa_skin_generator); redraw with the regenerate_skin "
              "target. -->\n"
           << "<RCC>\n  <qresource prefix=\"/skin\">\n";
    for (const auto& [id, entry] : bitmaps) {
        const QString base = QStringLiteral("%1_%2").arg(id).arg(QLatin1String(entry.first));
        const QString name = base + QStringLiteral(".bmp");
        const QString name2x = base + QStringLiteral("@2x.png");
        const QImage picture = entry.second(1);
        const QImage picture2x = masks.count(id) ? blockScaled(picture, 2) : entry.second(2);
        // Stops at the first file that cannot be written; no qrc is written then, and files
        // written before stay in the folder.
        if (!writeBmp(dir.filePath(name), picture) || !writePng(dir.filePath(name2x), picture2x)) {
            (void)std::fprintf(stderr, "cannot write %s\n", qPrintable(base));
            return 1;
        }
        qrcOut << "    <file alias=\"" << id << ".bmp\">" << name << "</file>\n";
        qrcOut << "    <file alias=\"" << id << "@2x.png\">" << name2x << "</file>\n";
    }
    const QString iconName = QStringLiteral("128_vexa_icon.png");
    if (!drawIcon().save(dir.filePath(iconName), "PNG")) {
        (void)std::fprintf(stderr, "cannot write %s\n", qPrintable(iconName));
        return 1;
    }
    qrcOut << "    <file alias=\"128.png\">" << iconName << "</file>\n";
    qrcOut << "  </qresource>\n</RCC>\n";
    // Flushed so qrc holds all the text before it is encoded.
    qrcOut.flush();
    QFile qrcFile(dir.filePath(QStringLiteral("vexa.qrc")));
    // Truncate replaces any earlier vexa.qrc entirely.
    if (!qrcFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        qrcFile.write(qrc.toUtf8()) < 0) {
        (void)std::fprintf(stderr, "cannot write vexa.qrc\n");
        return 1;
    }
    return 0;
}
