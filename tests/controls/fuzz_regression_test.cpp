// Inputs kept from fuzzing the picture control (fuzz/regressions/gif_picture/)
// and the case around their fix.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include "controls/picture_ex.h"

namespace {

QByteArray readInput(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

long long area(const QRect& rect) {
    return static_cast<long long>(rect.width()) * rect.height();
}

}  // namespace

// Every GIF frame was once decoded onto the whole logical screen: 200 1 x 1
// frames on 4096 x 4096 took minutes. Loading decodes no frame now, and a
// frame costs only its own visible pixels when it comes due, so one loop of
// any kept input stays within the frames' own areas and the memory budget.
TEST(PictureFuzzRegressionTest, DecodingWorkIsBoundedByTheFrames) {
    const QDir inputs(QStringLiteral(VEXA_SOURCE_DIR "/fuzz/regressions/gif_picture"));
    const QStringList names = inputs.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray data = readInput(inputs.filePath(name));
        ASSERT_FALSE(data.isEmpty());
        CPictureEx picture;
        if (!picture.loadData(data)) continue;
        EXPECT_EQ(picture.framesDecoded(), 0);
        long long frameAreas = 0;
        for (const CPictureEx::Frame& frame : picture.frames()) {
            EXPECT_LE(area(frame.drawRect), kMaxPictureFramePixels);
            frameAreas += area(frame.drawRect);
        }
        picture.showPicture();
        for (std::size_t i = 1; i < picture.frames().size(); ++i) picture.advanceAnimation();
        EXPECT_LE(picture.pixelsDecoded(), frameAreas);
        EXPECT_LE(picture.heldBytes(), kMaxPictureHeldBytes);
        if (name == QLatin1String("slow_200_tiny_frames_on_4096_screen.gif")) {
            EXPECT_EQ(picture.frames().size(), 200u);  // every frame plays
            EXPECT_TRUE(picture.isPlaying());
            EXPECT_EQ(picture.currentFrame(), 199);
            EXPECT_EQ(picture.pixelsDecoded(), 200);
        }
    }
}
