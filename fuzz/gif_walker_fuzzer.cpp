// The GIF block walker and the splitter that cuts an animation into
// single-frame GIFs for the decoder. Checked: every block lies inside the
// data, blocks follow one another, and each single-frame GIF walks back to
// exactly the block it was cut from.

#include <cstdint>
#include <vector>

#include <QByteArray>

#include "controls/gif_walker.h"
#include "fuzz/fuzz_support.h"

namespace {
bool sameBlockFields(const GifGraphicBlock& a, const GifGraphicBlock& b) {
    return a.hasControl == b.hasControl && a.isImage == b.isImage && a.delay == b.delay &&
           a.disposal == b.disposal && a.left == b.left && a.top == b.top && a.width == b.width &&
           a.height == b.height;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QByteArray data(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size));
    GifScreen screen;
    if (!readGifScreen(data, &screen)) return 0;
    FUZZ_CHECK(screen.headerSize >= 13 && screen.headerSize <= size);
    FUZZ_CHECK(screen.width > 0 && screen.width <= kMaxGifCanvasSide);
    FUZZ_CHECK(screen.height > 0 && screen.height <= kMaxGifCanvasSide);

    const std::vector<GifGraphicBlock> blocks = walkGifGraphicBlocks(data, screen);
    FUZZ_CHECK(blocks.size() <= kMaxGifFrames);
    std::size_t previousEnd = screen.headerSize;
    for (const GifGraphicBlock& block : blocks) {
        FUZZ_CHECK(block.start >= previousEnd && block.start < block.end && block.end <= size);
        previousEnd = block.end;

        const QByteArray frame = buildSingleFrameGif(data, screen, block);
        FUZZ_CHECK(static_cast<std::size_t>(frame.size()) ==
                   screen.headerSize + (block.end - block.start) + 1);
        GifScreen frameScreen;
        FUZZ_CHECK(readGifScreen(frame, &frameScreen));
        FUZZ_CHECK(frameScreen.headerSize == screen.headerSize);
        std::size_t offset = frameScreen.headerSize;
        GifGraphicBlock again;
        FUZZ_CHECK(nextGifGraphicBlock(frame, &offset, &again) == GifWalk::Block);
        FUZZ_CHECK(again.start == screen.headerSize);
        FUZZ_CHECK(again.end == static_cast<std::size_t>(frame.size()) - 1);
        FUZZ_CHECK(sameBlockFields(again, block));
        FUZZ_CHECK(nextGifGraphicBlock(frame, &offset, &again) == GifWalk::Trailer);
    }
    return 0;
}
