// A picture as the animated picture control meets it after a download: load
// (a GIF is cut into frames, each decoded by Qt when it is due), show, and
// play every frame once with its disposal.

#include <cstdint>
#include <cstdlib>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "controls/gif_walker.h"
#include "controls/picture_ex.h"
#include "fuzz/fuzz_support.h"

namespace {
CPictureEx* picture = nullptr;

// Pictures above this many pixels take seconds each under the sanitizers and
// would leave a run with a handful of inputs; the same code paths are reached
// with small screens, and the budget for large ones has its regression test.
constexpr long long kMaxFuzzedPixels = 512 * 512;

bool smallEnough(const QByteArray& data) {
    GifScreen screen;
    if (readGifScreen(data, &screen) &&
        static_cast<long long>(screen.width) * screen.height > kMaxFuzzedPixels)
        return false;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buffer).size();
    return !size.isValid() ||
           static_cast<long long>(size.width()) * size.height() <= kMaxFuzzedPixels;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Lives for the whole run; libFuzzer ends the process with exit().
    static QApplication* app = new QApplication(*argc, *argv);
    (void)app;
    picture = new CPictureEx;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QByteArray data(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    if (!smallEnough(data)) return 0;
    if (!picture->loadData(data)) {
        FUZZ_CHECK(picture->canvas().isNull() && picture->frames().empty());
        return 0;
    }
    FUZZ_CHECK(!picture->canvas().isNull());
    FUZZ_CHECK(picture->canvas().size() == picture->pictureSize());
    // Loading decodes no frame; each frame decodes its own visible pixels when
    // due, and what stays decoded keeps within the memory budget.
    FUZZ_CHECK(picture->framesDecoded() == 0);
    long long frameAreas = 0;
    for (const CPictureEx::Frame& frame : picture->frames())
        frameAreas += static_cast<long long>(frame.drawRect.width()) * frame.drawRect.height();
    picture->showPicture();
    const std::size_t frames = picture->frames().size();
    for (std::size_t i = 1; i < frames && picture->isPlaying(); ++i) {
        FUZZ_CHECK(picture->currentFrame() >= 0 &&
                   static_cast<std::size_t>(picture->currentFrame()) < frames);
        picture->advanceAnimation();
    }
    FUZZ_CHECK(picture->pixelsDecoded() <= frameAreas);
    FUZZ_CHECK(picture->heldBytes() <= kMaxPictureHeldBytes &&
               picture->framesHeld() <= kPictureHeldFrames);
    picture->advanceAnimation();  // back to the first frame
    FUZZ_CHECK(frames == 0 || !picture->isPlaying() || picture->currentFrame() == 0);
    picture->unloadPicture();
    return 0;
}
