#pragma once
// Skin bitmaps compiled into the program (resources/vexa.qrc), looked up by
// their resource id.

#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace Skin {
constexpr int kIconApp = 128;
constexpr int kProgressMask = 168;
constexpr int kProgressBackground = 169;
constexpr int kNotesMask = 170;
constexpr int kNotesBackground = 171;
constexpr int kInstallerMask = 172;
constexpr int kInstallerBackground = 173;
constexpr int kMinimize = 174;
constexpr int kMinimizeOver = 175;
constexpr int kCheckOff = 176;
constexpr int kCheckOn = 177;
constexpr int kBrowse = 178;
constexpr int kInstallOver = 179;
constexpr int kInstall = 180;
constexpr int kClose = 181;
constexpr int kCloseOver = 182;
constexpr int kUpgrade = 184;
constexpr int kUpgradeOver = 185;
constexpr int kAgreementOver = 186;
constexpr int kAgreement = 187;
constexpr int kCloseConfirmBackground = 188;
constexpr int kCancelOver = 189;
constexpr int kCancel = 190;
constexpr int kExitOver = 191;
constexpr int kExit = 192;
// The same question for an upgrade (update and takeover runs).
constexpr int kCloseConfirmUpgradeBackground = 193;
}  // namespace Skin

// The bitmap with resource id `id` as stored (24-bit BMPs load as
// QImage::Format_RGB32); a null image when there is no such resource. This is
// the 1x picture whatever the screen's scale: window shapes are read from it.
QImage loadSkinImage(int id);

// The bitmap to draw on a device with `devicePixelRatio` (a widget's
// devicePixelRatioF()): above 1, the same drawing at twice the size with
// devicePixelRatio 2 (its deviceIndependentSize is the 1x size, so layouts
// and painters that honour the ratio place it as the 1x one); otherwise, or
// when there is no 2x drawing, the 1x picture.
QImage loadSkinImage(int id, qreal devicePixelRatio);
QPixmap loadSkinBitmap(int id);

// The application icon (resource 128).
QIcon loadSkinIcon();
