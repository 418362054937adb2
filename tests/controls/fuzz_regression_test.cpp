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

long long screenPixels(const CPictureEx& picture) {
    return static_cast<long long>(picture.pictureSize().width()) * picture.pictureSize().height();
}

}  // namespace

// Every GIF frame is decoded onto the whole logical screen: tiny frames on a
// huge screen must be limited by that cost, not by their own size (200 1 x 1
// frames on 4096 x 4096 took minutes). What stays within the budget plays.
TEST(PictureFuzzRegressionTest, DecodingWorkIsBoundedByTheScreen) {
    const QDir inputs(QStringLiteral(VEXA_SOURCE_DIR "/fuzz/regressions/gif_picture"));
    const QStringList names = inputs.entryList(QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray data = readInput(inputs.filePath(name));
        ASSERT_FALSE(data.isEmpty());
        CPictureEx picture;
        if (!picture.loadData(data)) continue;
        EXPECT_LE(static_cast<long long>(picture.frames().size()) * screenPixels(picture),
                  kMaxPictureFramePixels);
        if (name == QLatin1String("slow_200_tiny_frames_on_4096_screen.gif")) {
            EXPECT_EQ(static_cast<long long>(picture.frames().size()),
                      kMaxPictureFramePixels / screenPixels(picture));
            EXPECT_FALSE(picture.showPicture());  // several frames: it plays
            EXPECT_TRUE(picture.isPlaying());
        }
    }
}
