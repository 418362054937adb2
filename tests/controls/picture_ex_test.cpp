// The animated picture: GIF splitting (hand-built and ImageMagick-made
// files), damage handling, frame timing, disposal and clearing, stills.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "controls/gif_walker.h"
#include "controls/picture_ex.h"
#include "gif_builder.h"

namespace {

// These are pure red, green and blue, compared with canvas pixels through rgb().
const QColor kRed(255, 0, 0), kGreen(0, 255, 0), kBlue(0, 0, 255);
const QRgb kFace =
    qRgb(240, 240, 240);  // background colour once loaded, and the canvas's first fill

// ORing in full alpha compares colours only, whatever alpha the canvas holds.
QRgb at(const CPictureEx& picture, int x, int y) {
    return picture.canvas().pixel(x, y) | 0xFF000000u;
}

// Four frames on a 40 x 30 screen: red left half (delay 10), green square
// restored afterwards (disposal 3, delay 3), blue right half cleared to the
// background afterwards (disposal 2, delay 50), black corner without a
// control extension; a loop extension and a comment lie in between.
QByteArray fourFrameGif() {
    // Palette index 0 is black, the colour of the corner frame.
    GifBuilder gif(40, 30, {Qt::black, kRed, kGreen, kBlue});
    gif.netscapeLoop();
    gif.control(10, 0).image(QRect(0, 0, 20, 30), 1);
    // The comment sits between the control extension and its image, and it must not split them.
    gif.control(3, 3).comment("between").image(QRect(5, 10, 10, 10), 2);
    gif.control(50, 2).image(QRect(20, 0, 20, 30), 3);
    // With no control extension, the walker reports delay -1 and disposal 0 for this frame.
    gif.image(QRect(30, 25, 4, 4), 0);
    gif.trailer();
    return gif.bytes();
}

// The fixed paths are tried first, then PATH. An empty result makes the ImageMagick test skip.
QString imageMagick() {
    for (const char* candidate : {"/usr/bin/convert", "/usr/local/bin/convert"})
        if (QFile::exists(QString::fromLatin1(candidate))) return QString::fromLatin1(candidate);
    return QStandardPaths::findExecutable(QStringLiteral("convert"));
}

}  // namespace

TEST(GifWalker, SkipsExtensionsAndReadsControlAndDescriptor) {
    const QByteArray data = fourFrameGif();
    GifScreen screen;
    ASSERT_TRUE(readGifScreen(data, &screen));
    EXPECT_EQ(screen.width, 40);
    EXPECT_EQ(screen.height, 30);
    // This is 13 bytes of header and screen descriptor, then a 4-entry colour table of 3 bytes
    // each.
    EXPECT_EQ(screen.headerSize, 13u + 12u);
    const std::vector<GifGraphicBlock> blocks = walkGifGraphicBlocks(data, screen);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].delay, 10);
    EXPECT_EQ(blocks[1].delay, 3);
    EXPECT_EQ(blocks[1].disposal, 3);
    EXPECT_EQ(blocks[2].disposal, 2);
    EXPECT_FALSE(blocks[3].hasControl);
    EXPECT_EQ(blocks[3].delay, -1);
    EXPECT_EQ(blocks[3].disposal, 0);
    EXPECT_EQ(QRect(blocks[1].left, blocks[1].top, blocks[1].width, blocks[1].height),
              QRect(5, 10, 10, 10));
    // A frame starts at its control extension (the comment after it rides along).
    EXPECT_EQ(static_cast<unsigned char>(data[static_cast<qsizetype>(blocks[1].start)]), 0x21);
    EXPECT_EQ(static_cast<unsigned char>(data[static_cast<qsizetype>(blocks[1].start + 1)]), 0xF9);
    const QByteArray single = buildSingleFrameGif(data, screen, blocks[1]);
    // The single frame copies the 25 header bytes, then the block, then a trailer byte.
    EXPECT_EQ(single.left(25), data.left(25));
    EXPECT_EQ(single.back(), char(0x3B));
    EXPECT_EQ(static_cast<std::size_t>(single.size()), 25 + (blocks[1].end - blocks[1].start) + 1);
}

TEST(GifWalker, RefusesBadHeaders) {
    // An empty palette still yields a full 25-byte header with an all-black table.
    const QByteArray good = GifBuilder(8, 8, {}).bytes();
    struct Case {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"too short for the screen descriptor", good.left(12)},
        {"colour table cut off", good.left(20)},
        {"empty screen", GifBuilder(0, 8, {}).bytes()},
        {"screen wider than the cap", GifBuilder(kMaxGifCanvasSide + 1, 8, {}).bytes()},
        {"screen taller than the cap", GifBuilder(8, 65535, {}).bytes()},
    };
    // Each bad header fails both the walker and the control, and the failed load leaves the
    // control with no canvas.
    for (const Case& c : cases) {
        GifScreen screen;
        EXPECT_FALSE(readGifScreen(c.data, &screen)) << c.name;
        CPictureEx picture;
        EXPECT_FALSE(picture.loadData(c.data)) << c.name;
        EXPECT_TRUE(picture.canvas().isNull()) << c.name;
    }
    GifScreen screen;
    // The cap itself is accepted; only sides beyond it fail.
    EXPECT_TRUE(readGifScreen(GifBuilder(kMaxGifCanvasSide, 1, {}).bytes(), &screen));
}

TEST(GifWalker, DamageEndsTheWalk) {
    const std::vector<QColor> palette{Qt::black, kRed, kGreen, kBlue};
    // The two frames carry no trailer, so the cases can append damage right after them.
    const QByteArray twoFrames = GifBuilder(20, 20, palette)
                                     .control(10, 0)
                                     .image(QRect(0, 0, 20, 20), 1)
                                     .control(10, 0)
                                     .image(QRect(0, 0, 5, 5), 2)
                                     .bytes();
    GifScreen screen;
    ASSERT_TRUE(readGifScreen(twoFrames, &screen));
    // This is a third frame's control extension and image, taken from a fresh builder with its 25
    // header bytes cut off.
    const QByteArray third =
        GifBuilder(20, 20, palette).control(10, 0).image(QRect(0, 0, 5, 5), 3).bytes().mid(25);
    struct Case {
        const char* name;
        QByteArray data;
        std::size_t blocks;
    } cases[] = {
        {"unknown block byte after two frames", twoFrames + QByteArray("\x99\x01\x02", 3), 2},
        {"unknown extension label", twoFrames + QByteArray("\x21\x42\x00", 3), 2},
        {"third image cut in its sub-blocks", twoFrames + third.left(third.size() - 3), 2},
        {"third image cut in its descriptor", twoFrames + third.left(12), 2},
        {"control extension cut", twoFrames + QByteArray("\x21\xF9\x04\x00", 4), 2},
        {"no trailer", twoFrames, 2},
        {"trailer stops", twoFrames + QByteArray(1, char(0x3B)) + third, 2},
        {"first block damaged", twoFrames.left(25) + QByteArray("\x00", 1) + twoFrames.mid(25), 0},
        {"first image cut", twoFrames.left(40), 0},
        {"nothing after the header", twoFrames.left(25), 0},
    };
    // Damage after a frame keeps every frame before it, and damage in the first block yields no
    // frames.
    for (const Case& c : cases)
        EXPECT_EQ(walkGifGraphicBlocks(c.data, screen).size(), c.blocks) << c.name;
}

TEST(PictureEx, DamagedGifKeepsTheFramesBeforeTheDamage) {
    const std::vector<QColor> palette{Qt::black, kRed, kGreen, kBlue};
    QByteArray data = GifBuilder(20, 20, palette)
                          .control(10, 0)
                          .image(QRect(0, 0, 20, 20), 1)
                          .control(20, 0)
                          .image(QRect(0, 0, 5, 5), 2)
                          .control(30, 0)
                          .image(QRect(0, 0, 5, 5), 3)
                          .bytes();
    // The seven bytes cut from the end fall inside the third image's data, so only two frames
    // survive.
    data.chop(7);  // the last frame loses its end
    CPictureEx picture;
    ASSERT_TRUE(picture.loadData(data));
    ASSERT_EQ(picture.frames().size(), 2u);
    // The delay of 20 belongs to the second frame, so the surviving frames keep their own delays.
    EXPECT_EQ(picture.frames()[1].delay, 20);

    QByteArray firstDamaged = data;
    // Byte 25 is the first block byte after the header, and an unknown value there leaves no
    // frame.
    firstDamaged[25] = char(0x77);
    // A failed load also drops the picture loaded before it: there is no canvas, and the
    // background goes back to white.
    EXPECT_FALSE(picture.loadData(firstDamaged));
    EXPECT_TRUE(picture.canvas().isNull());
    EXPECT_EQ(picture.backgroundColor(), 0xFFFFFFu);
}

TEST(PictureEx, PlaysFramesWithTheirDelaysDisposalsAndClearing) {
    CPictureEx picture;
    ASSERT_TRUE(picture.loadData(fourFrameGif()));
    ASSERT_EQ(picture.frames().size(), 4u);
    EXPECT_EQ(picture.size(), QSize(40, 30));
    EXPECT_EQ(picture.pictureSize(), QSize(40, 30));
    // Before showPicture, the canvas holds only its first fill.
    EXPECT_EQ(at(picture, 39, 29), kFace);

    EXPECT_FALSE(picture.showPicture());  // animated: plays, answers false
    EXPECT_TRUE(picture.isPlaying());
    EXPECT_EQ(picture.currentFrame(), 0);
    // Waits are in milliseconds: the delay in hundredths times 10.
    EXPECT_EQ(picture.currentFrameWait(), 100);  // delay 10
    EXPECT_EQ(at(picture, 2, 2), kRed.rgb());
    // Frame 0 does not draw the right half.
    EXPECT_EQ(at(picture, 30, 2), kFace);
    const QImage beforeGreen = picture.canvas().copy();

    picture.advanceAnimation();
    EXPECT_EQ(picture.currentFrame(), 1);
    EXPECT_EQ(picture.currentFrameWait(), 100);  // delay 3 counts as 100 ms
    EXPECT_EQ(at(picture, 10, 15), kGreen.rgb());

    picture.advanceAnimation();  // disposal 3 puts back what was under the green square
    EXPECT_EQ(picture.currentFrame(), 2);
    EXPECT_EQ(picture.currentFrameWait(), 500);
    // Only the left half is compared, because the blue frame now covers the right half.
    EXPECT_EQ(picture.canvas().copy(0, 0, 20, 30), beforeGreen.copy(0, 0, 20, 30));
    EXPECT_EQ(at(picture, 30, 2), kBlue.rgb());

    picture.advanceAnimation();  // disposal 2 clears the blue half to the background
    EXPECT_EQ(picture.currentFrame(), 3);
    EXPECT_EQ(picture.currentFrameWait(), 100);  // no control extension
    EXPECT_EQ(at(picture, 30, 2), kFace);
    // (31, 26) lies inside the 4 x 4 black corner placed at (30, 25).
    EXPECT_EQ(at(picture, 31, 26), qRgb(0, 0, 0));
    // Frame 0 has disposal 0, so its red half stays for the whole loop.
    EXPECT_EQ(at(picture, 2, 2), kRed.rgb());

    picture.advanceAnimation();  // after the last frame: cleared, then frame 0
    EXPECT_EQ(picture.currentFrame(), 0);
    EXPECT_EQ(at(picture, 31, 26), kFace);
    EXPECT_EQ(at(picture, 2, 2), kRed.rgb());

    // The window shows the canvas.
    const QImage shown = picture.grab().toImage();
    // grab renders the widget, which paints the canvas.
    EXPECT_EQ(shown.pixel(2, 2) | 0xFF000000u, kRed.rgb());

    picture.stopAnimation();
    EXPECT_FALSE(picture.isPlaying());
    picture.advanceAnimation();  // ignored while stopped
    EXPECT_EQ(picture.currentFrame(), 0);
    // unloadPicture empties the frames and the canvas, so showPicture then has nothing to show.
    picture.unloadPicture();
    EXPECT_TRUE(picture.frames().empty());
    EXPECT_TRUE(picture.canvas().isNull());
    EXPECT_FALSE(picture.showPicture());
}

TEST(PictureEx, LongAnimationPlaysEveryFrameDecodingEachWhenDue) {
    // 783 frames of 100 ms on a 600 x 260 screen, as the progress window's
    // animation: frame i paints a 10 x 10 square of its own at its own place.
    const std::vector<QColor> palette{Qt::black, kRed, kGreen, kBlue};
    constexpr int kFrames = 783;
    GifBuilder gif(600, 260, palette);
    gif.netscapeLoop();
    // Sixty squares fill a 600-pixel row, so frame 782 sits in row 13 at (20, 130), well inside
    // the 260-pixel height.
    auto square = [](int i) { return QRect((i % 60) * 10, (i / 60) * 10, 10, 10); };
    // Frame 0 waits 50 hundredths and the rest wait 10, while the colours cycle through indices 1
    // to 3.
    for (int i = 0; i < kFrames; ++i) gif.control(i == 0 ? 50 : 10, 0).image(square(i), 1 + i % 3);
    gif.trailer();

    CPictureEx picture;
    ASSERT_TRUE(picture.loadData(gif.bytes()));
    ASSERT_EQ(picture.frames().size(), static_cast<std::size_t>(kFrames));
    // The loop lasts 500 ms for frame 0 plus 782 frames of 100 ms each: 78,700 ms.
    EXPECT_EQ(picture.loopDuration(), 500 + (kFrames - 1) * 100LL);
    EXPECT_EQ(picture.framesDecoded(), 0);  // loading only walks the blocks

    EXPECT_FALSE(picture.showPicture());
    EXPECT_EQ(picture.framesDecoded(), 1);  // the first frame shows at once
    EXPECT_EQ(at(picture, 5, 5), kRed.rgb());
    EXPECT_EQ(picture.currentFrameWait(), 500);
    for (int i = 1; i < kFrames; ++i) {
        picture.advanceAnimation();
        // The held-frame cache and its byte count stay within bounds after every step, not only at
        // the end.
        ASSERT_LE(picture.framesHeld(), kPictureHeldFrames) << i;
        ASSERT_LE(picture.heldBytes(), kMaxPictureHeldBytes) << i;
    }
    EXPECT_EQ(picture.currentFrame(), kFrames - 1);
    EXPECT_EQ(picture.currentFrameWait(), 100);
    EXPECT_EQ(picture.framesDecoded(), kFrames);
    EXPECT_EQ(picture.pixelsDecoded(), kFrames * 100LL);  // each frame its own square only
    const QRect last = square(kFrames - 1);
    // Frame 782 uses index 1 + 782 % 3 = 3, which is blue.
    EXPECT_EQ(at(picture, last.x() + 5, last.y() + 5), palette[1 + (kFrames - 1) % 3].rgb());
    EXPECT_EQ(at(picture, 5, 5), kRed.rgb());  // nothing disposed: frame 0 still shows

    picture.advanceAnimation();  // the loop starts again from a cleared canvas
    EXPECT_EQ(picture.currentFrame(), 0);
    EXPECT_EQ(at(picture, last.x() + 5, last.y() + 5), kFace);
    EXPECT_EQ(at(picture, 5, 5), kRed.rgb());
}

TEST(PictureEx, ShortAnimationIsDecodedOnceAcrossLoops) {
    CPictureEx picture;
    ASSERT_TRUE(picture.loadData(fourFrameGif()));
    picture.showPicture();
    // Twelve steps are three full loops of four frames, ending back at frame 0.
    for (int step = 0; step < 4 * 3; ++step) picture.advanceAnimation();
    EXPECT_EQ(picture.currentFrame(), 0);
    // Each frame is decoded once, during the first loop, and all four stay held.
    EXPECT_EQ(picture.framesDecoded(), 4);
    EXPECT_EQ(picture.framesHeld(), 4);
}

TEST(PictureEx, FrameWaits) {
    const struct {
        int delay, ms;
    } cases[] = {{-1, 100}, {0, 100}, {4, 100}, {5, 50}, {10, 100}, {50, 500}};
    for (const auto& c : cases) EXPECT_EQ(CPictureEx::frameWaitMs(c.delay), c.ms) << c.delay;
}

TEST(PictureEx, SingleFrameGifAndBmpAreStill) {
    CPictureEx picture;
    const QByteArray single = GifBuilder(12, 9, {Qt::black, kRed, kGreen, kBlue})
                                  .comment("one")
                                  .control(10, 0)
                                  .image(QRect(0, 0, 12, 9), 3)
                                  .trailer()
                                  .bytes();
    ASSERT_TRUE(picture.loadData(single));
    // A single-frame GIF keeps no frame list and shows as a still image, so showPicture answers
    // true.
    EXPECT_TRUE(picture.frames().empty());
    EXPECT_TRUE(picture.showPicture());
    EXPECT_FALSE(picture.isPlaying());
    EXPECT_EQ(at(picture, 11, 8), kBlue.rgb());

    QImage bmp(17, 5, QImage::Format_RGB32);
    bmp.fill(QColor(10, 20, 30));
    QByteArray bmpBytes;
    // The BMP is encoded in memory, so loadData receives real file bytes.
    QBuffer buffer(&bmpBytes);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(bmp.save(&buffer, "BMP"));
    ASSERT_TRUE(picture.loadData(bmpBytes));
    // A picture that is not a GIF is reported as such and shown as a still image.
    EXPECT_FALSE(picture.isGif());
    EXPECT_EQ(picture.size(), QSize(17, 5));
    EXPECT_TRUE(picture.showPicture());
    EXPECT_EQ(at(picture, 16, 4), qRgb(10, 20, 30));

    // Bytes that no decoder reads, empty data and a missing file all fail to load.
    EXPECT_FALSE(picture.loadData(QByteArray("not a picture at all")));
    EXPECT_FALSE(picture.loadData(QByteArray()));
    EXPECT_FALSE(picture.loadFile(QStringLiteral("/nonexistent/play.gif")));
}

TEST(PictureEx, SplitsAnImageMagickGif) {
    const QString convert = imageMagick();
    if (convert.isEmpty()) GTEST_SKIP() << "ImageMagick convert is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("play.gif"));
    QProcess process;
    // Dispose none, previous and background map to disposals 1, 3 and 2. -page sets each frame's
    // offset, and -loop 0 adds a loop extension.
    process.start(convert,
                  {"-dispose", "none",     "-delay",   "10",         "-size",  "40x30", "xc:red",
                   "-dispose", "previous", "-delay",   "20",         "-page",  "+5+5",  "-size",
                   "10x10",    "xc:blue",  "-dispose", "background", "-delay", "3",     "-page",
                   "+20+10",   "-size",    "10x10",    "xc:lime",    "-loop",  "0",     path});
    // convert gets up to a minute before the test fails.
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

    CPictureEx picture;
    ASSERT_TRUE(picture.loadFile(path));
    ASSERT_EQ(picture.frames().size(), 3u);
    const struct {
        int delay, disposal;
        QRect rect;
        QRgb color;
    } expected[] = {{10, 1, QRect(0, 0, 40, 30), qRgb(255, 0, 0)},
                    {20, 3, QRect(5, 5, 10, 10), qRgb(0, 0, 255)},
                    {3, 2, QRect(20, 10, 10, 10), qRgb(0, 255, 0)}};
    for (int i = 0; i < 3; ++i) {
        const CPictureEx::Frame& frame = picture.frames()[static_cast<std::size_t>(i)];
        EXPECT_EQ(frame.delay, expected[i].delay) << i;
        EXPECT_EQ(frame.disposal, expected[i].disposal) << i;
        EXPECT_EQ(QRect(frame.offset, frame.size), expected[i].rect) << i;
        // framePicture(i) is frame i's own image, sized to its rectangle, and its last pixel
        // carries the frame's colour.
        const QImage framePicture = picture.framePicture(i);
        EXPECT_EQ(framePicture.size(), expected[i].rect.size()) << i;
        EXPECT_EQ(
            framePicture.pixel(framePicture.width() - 1, framePicture.height() - 1) | 0xFF000000u,
            expected[i].color)
            << i;
    }
    picture.showPicture();
    picture.advanceAnimation();
    // Frame 1's blue square, placed at (5, 5), covers (6, 6).
    EXPECT_EQ(at(picture, 6, 6), qRgb(0, 0, 255));
    picture.advanceAnimation();  // the blue square is undone: red again
    EXPECT_EQ(at(picture, 6, 6), qRgb(255, 0, 0));
    // Frame 2 draws lime over (20, 10) to (30, 20), and its delay of 3 counts as 100 ms.
    EXPECT_EQ(at(picture, 25, 15), qRgb(0, 255, 0));
    EXPECT_EQ(picture.currentFrameWait(), 100);

    // Cut inside the last frame: the two frames before it stay.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Cutting six bytes off the end cuts into the last frame's data.
    ASSERT_TRUE(picture.loadData(bytes.left(bytes.size() - 6)));
    EXPECT_EQ(picture.frames().size(), 2u);
}

TEST(PictureEx, EveryCutAndEveryFlippedByteIsHandled) {
    // The picture comes from the network: no prefix and no single damaged byte
    // may read outside the data. Loads that succeed keep the screen's size.
    const QByteArray good = fourFrameGif();
    CPictureEx picture;
    // Every prefix, from empty to whole, is loaded, and each load that succeeds must still report
    // the screen size from the header.
    for (qsizetype length = 0; length <= good.size(); ++length) {
        if (picture.loadData(good.left(length))) {
            EXPECT_EQ(picture.pictureSize(), QSize(40, 30)) << length;
        }
    }
    for (qsizetype i = 0; i < good.size(); ++i) {
        // These are zero, 0xFF, and the bytes that start an image and an extension, so the damage
        // can both fake and break block boundaries.
        for (char value : {char(0x00), char(0xFF), char(0x2C), char(0x21)}) {
            QByteArray damaged = good;
            damaged[i] = value;
            // A load that succeeds after damage must also play: the test shows the picture and
            // takes five steps on the damaged data.
            if (picture.loadData(damaged)) {
                // A flipped byte can change the screen size, but never beyond the cap.
                EXPECT_LE(picture.pictureSize().width(), kMaxGifCanvasSide);
                picture.showPicture();
                for (int step = 0; step < 5; ++step) picture.advanceAnimation();
                picture.stopAnimation();
            }
        }
    }
}
