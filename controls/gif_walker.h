#pragma once
// Walks the blocks of GIF data and cuts it into single-frame GIFs. The data
// comes from the network: every read is checked against the end of the data.

#include <QByteArray>
#include <cstddef>
#include <vector>

// Larger logical screens are refused like damaged data.
constexpr int kMaxGifCanvasSide = 4096;
// Frames past this count are ignored, as if the data ended there.
constexpr std::size_t kMaxGifFrames = 4096;

struct GifScreen {
    int width = 0;
    int height = 0;
    std::size_t headerSize = 0;  // 13-byte header plus the global colour table
};

// One optional graphic control extension with the image (or plain text
// extension) it belongs to.
struct GifGraphicBlock {
    std::size_t start = 0;       // the control extension, or the image when there is none
    std::size_t end = 0;         // one past the image's last sub-block terminator
    std::size_t descriptor = 0;  // the image descriptor (or plain text extension) itself
    bool hasControl = false;
    bool isImage = true;  // false: a plain text extension
    int delay = -1;       // hundredths of a second; -1 without a control extension
    int disposal = 0;     // bits 2 to 4 of the control extension's packed byte
    int left = 0, top = 0, width = 0, height = 0;
};

enum class GifWalk { Block, Trailer, Damage, End };

// True when `data` starts with "GIF".
bool isGifData(const QByteArray& data);

// Reads the logical screen descriptor. False when the data is too short for
// it or its colour table, or the screen is empty or larger than the cap.
bool readGifScreen(const QByteArray& data, GifScreen* screen);

// Walks from *offset to the next graphic block, skipping application and
// comment extensions. On Block fills *block and moves *offset past it.
GifWalk nextGifGraphicBlock(const QByteArray& data, std::size_t* offset, GifGraphicBlock* block);

// Every graphic block from the end of the header on, up to the trailer, the
// first damage, the end of the data or kMaxGifFrames.
std::vector<GifGraphicBlock> walkGifGraphicBlocks(const QByteArray& data, const GifScreen& screen);

// A GIF holding one frame: the source's header and global colour table, the
// block's bytes and the trailer byte.
QByteArray buildSingleFrameGif(const QByteArray& data, const GifScreen& screen,
                               const GifGraphicBlock& block);

// The same single-frame GIF with its logical screen cut down to `visible`
// (the frame's part inside the source's screen, 1 to 65535 on each side) and
// the image moved to the screen's origin, so a decoder spends only the frame's
// own visible pixels on it rather than the whole source screen. Empty for a
// plain text block.
QByteArray buildFrameOnlyGif(const QByteArray& data, const GifScreen& screen,
                             const GifGraphicBlock& block, int visibleWidth, int visibleHeight);
