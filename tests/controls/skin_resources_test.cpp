// The compiled-in skin: every bitmap the windows name, at its size, stored
// as a 24-bit BMP, and the GBK / CJK text helpers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontDatabase>

#include "controls/skin_resources.h"
#include "tests/controls/skin_key_check.h"
#include "controls/text_support.h"

TEST(SkinResources, EveryBitmapByIdAtItsSizeIn24Bits) {
    const struct {
        int id, width, height;
    } bitmaps[] = {{168, 600, 410}, {169, 600, 410}, {170, 600, 410}, {171, 600, 410},
                   {172, 600, 410}, {173, 600, 410}, {174, 24, 22},   {175, 24, 22},
                   {176, 16, 16},   {177, 16, 16},   {178, 36, 20},   {179, 126, 38},
                   {180, 126, 38},  {181, 24, 22},   {182, 24, 22},   {184, 126, 38},
                   {185, 126, 38},  {186, 116, 24},  {187, 116, 24},  {188, 349, 184},
                   {189, 94, 28},   {190, 94, 28},   {191, 94, 28},   {192, 94, 28}};
    // VEXA_SOURCE_DIR comes from the build, so the stored files are found whatever the working
    // directory is.
    const QDir resources(QStringLiteral(VEXA_SOURCE_DIR "/resources"));
    for (const auto& b : bitmaps) {
        const QImage image = loadSkinImage(b.id);
        ASSERT_FALSE(image.isNull()) << b.id;
        EXPECT_EQ(image.size(), QSize(b.width, b.height)) << b.id;
        // Each id must match exactly one file named "<id>_*.bmp".
        const QStringList files = resources.entryList({QStringLiteral("%1_*.bmp").arg(b.id)});
        ASSERT_EQ(files.size(), 1) << b.id;
        QFile file(resources.filePath(files.first()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // 30 bytes cover the 14-byte BMP file header plus the start of the info header. Offset 28
        // is the low byte of the bits-per-pixel field.
        const QByteArray header = file.read(30);
        ASSERT_EQ(header.size(), 30);
        EXPECT_EQ(header.left(2), QByteArray("BM"));
        EXPECT_EQ(static_cast<unsigned char>(header[28]), 24) << b.id;  // bits per pixel
    }
    // Id 183 is skipped in the table and has no image.
    EXPECT_TRUE(loadSkinImage(183).isNull());
    EXPECT_FALSE(loadSkinBitmap(Skin::kExit).isNull());
    EXPECT_FALSE(loadSkinIcon().isNull());
}

TEST(SkinResources, ButtonImagesUseTheirTransparentColourOnlyAroundTheDrawing) {
    // This is the same check that the scaled skin runs on its 2x drawings.
    expectKeyOnlyAroundTheDrawings([](int id) { return loadSkinImage(id); });
}

TEST(TextSupport, GbkRoundTripAndCjkFamily) {
    // 正常 in GBK.
    EXPECT_EQ(fromGbk("\xD5\xFD\xB3\xA3"), QString::fromUtf8("正常"));
    EXPECT_EQ(toGbk(QString::fromUtf8("正常")), std::string("\xD5\xFD\xB3\xA3"));
    EXPECT_EQ(fromGbk(std::string("ok")), QStringLiteral("ok"));
    const QString family = cjkFontFamily(QString::fromUtf8("微软雅黑"));
    if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        GTEST_SKIP() << "no CJK font installed";
    EXPECT_TRUE(QFontDatabase::families().contains(family)) << family.toStdString();
    // The first argument is in tenths of a point: 112 gives 11.2.
    EXPECT_DOUBLE_EQ(makePointFont(112, QString::fromUtf8("微软雅黑")).pointSizeF(), 11.2);
}
