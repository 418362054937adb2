/*
 * Finds the graphic blocks of GIF data by walking its block structure, and rebuilds single-frame
 * GIFs from them. A Reader bounds every read against the data's size. readGifScreen gives the
 * header size that walkGifGraphicBlocks starts from, and nextGifGraphicBlock returns each block's
 * byte range and placement. The build functions copy the header plus one block's range and append
 * a trailer byte.
 */
#include "controls/gif_walker.h"

#include <cstdint>

namespace {

class Reader {
public:
    explicit Reader(const QByteArray& data)
        : m_data(reinterpret_cast<const std::uint8_t*>(data.constData())),
          m_size(static_cast<std::size_t>(data.size())) {}
    std::size_t size() const { return m_size; }
    bool has(std::size_t offset, std::size_t count) const {
        // Written so that offset + count cannot overflow: with size 10, has(8, 3) fails because 3
        // > 10 - 8, and an offset past the end fails before the subtraction.
        return offset <= m_size && count <= m_size - offset;
    }
    std::uint8_t byte(std::size_t offset) const {
        return m_data[offset];
    }  // callers check has() first
    // Little-endian 16-bit value; the caller must have checked has(offset, 2).
    int le16(std::size_t offset) const { return m_data[offset] | (m_data[offset + 1] << 8); }

    // Skips a chain of sub-blocks starting at *offset, through the zero-size
    // terminator. False when the chain runs past the end.
    bool skipSubBlocks(std::size_t* offset) const {
        std::size_t pos = *offset;
        for (;;) {
            if (!has(pos, 1)) return false;
            const std::size_t n = m_data[pos];
            // The length byte and its n bytes must lie inside the data; *offset is left unchanged
            // on failure.
            if (!has(pos, n + 1)) return false;
            pos += n + 1;
            if (n == 0) break;
        }
        *offset = pos;
        return true;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

std::size_t colorTableSize(std::uint8_t packed) {
    // Bit 7 flags a colour table; the low three bits N give 2^(N+1) entries of 3 bytes, e.g. N = 7
    // gives 256 entries, 768 bytes.
    return (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0u;
}

}  // namespace

bool isGifData(const QByteArray& data) {
    return data.size() >= 3 && data.startsWith("GIF");
}

bool readGifScreen(const QByteArray& data, GifScreen* screen) {
    const Reader r(data);
    // 13 bytes: signature and version, then the logical screen descriptor with width at 6, height
    // at 8 and the packed byte at 10.
    if (!isGifData(data) || !r.has(0, 13)) return false;
    const int width = r.le16(6), height = r.le16(8);
    if (width <= 0 || height <= 0 || width > kMaxGifCanvasSide || height > kMaxGifCanvasSide)
        return false;
    const std::size_t headerSize = 13 + colorTableSize(r.byte(10));
    if (!r.has(0, headerSize)) return false;
    screen->width = width;
    screen->height = height;
    screen->headerSize = headerSize;
    return true;
}

GifWalk nextGifGraphicBlock(const QByteArray& data, std::size_t* offset, GifGraphicBlock* block) {
    const Reader r(data);
    std::size_t pos = *offset;
    // found collects a graphic control extension and the image or plain text extension after it;
    // *block and *offset are written only when a whole block is read, so other results leave both
    // unchanged.
    GifGraphicBlock found;
    for (;;) {
        if (!r.has(pos, 1)) return GifWalk::End;
        const std::uint8_t kind = r.byte(pos);
        if (kind == 0x3B) return GifWalk::Trailer;
        if (kind == 0x2C) {
            if (!r.has(pos, 10)) return GifWalk::Damage;
            // With a control extension, start stays on it, so extensions between it and the image
            // fall inside the block's byte range.
            if (!found.hasControl) found.start = pos;
            found.descriptor = pos;
            found.isImage = true;
            found.left = r.le16(pos + 1);
            found.top = r.le16(pos + 3);
            found.width = r.le16(pos + 5);
            found.height = r.le16(pos + 7);
            // The 10-byte descriptor is separator, left, top, width, height and a packed byte; a
            // local colour table follows when that byte flags one.
            std::size_t next = pos + 10 + colorTableSize(r.byte(pos + 9));
            if (!r.has(next, 1)) return GifWalk::Damage;  // LZW code size
            next += 1;
            if (!r.skipSubBlocks(&next)) return GifWalk::Damage;
            found.end = next;
            *block = found;
            *offset = next;
            return GifWalk::Block;
        }
        if (kind != 0x21 || !r.has(pos, 2)) return GifWalk::Damage;
        const std::uint8_t label = r.byte(pos + 1);
        std::size_t next = pos;
        switch (label) {
            case 0xF9:  // graphic control extension, fixed 8 bytes
                if (!r.has(pos, 8)) return GifWalk::Damage;
                found.hasControl = true;
                // A second control extension before the image replaces the first's start, disposal
                // and delay.
                found.start = pos;
                found.disposal = (r.byte(pos + 3) >> 2) & 7;
                found.delay = r.le16(pos + 4);
                pos += 8;
                continue;
            case 0x01:  // plain text extension: drawn like an image
                if (!r.has(pos, 15)) return GifWalk::Damage;
                if (!found.hasControl) found.start = pos;
                found.descriptor = pos;
                found.isImage = false;
                found.left = r.le16(pos + 3);
                found.top = r.le16(pos + 5);
                found.width = r.le16(pos + 7);
                found.height = r.le16(pos + 9);
                next = pos + 15;
                if (!r.skipSubBlocks(&next)) return GifWalk::Damage;
                found.end = next;
                *block = found;
                *offset = next;
                return GifWalk::Block;
            case 0xFE:  // comment
                next = pos + 2;
                break;
            case 0xFF:  // application
                if (!r.has(pos, 14)) return GifWalk::Damage;
                next = pos + 14;
                break;
            default:
                return GifWalk::Damage;
        }
        if (!r.skipSubBlocks(&next)) return GifWalk::Damage;
        pos = next;
    }
}

std::vector<GifGraphicBlock> walkGifGraphicBlocks(const QByteArray& data, const GifScreen& screen) {
    std::vector<GifGraphicBlock> blocks;
    std::size_t offset = screen.headerSize;
    GifGraphicBlock block;
    // Any result other than Block ends the walk; the returned list does not tell a trailer from
    // damage.
    while (blocks.size() < kMaxGifFrames &&
           nextGifGraphicBlock(data, &offset, &block) == GifWalk::Block)
        blocks.push_back(block);
    return blocks;
}

QByteArray buildSingleFrameGif(const QByteArray& data, const GifScreen& screen,
                               const GifGraphicBlock& block) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(screen.headerSize) +
                static_cast<qsizetype>(block.end - block.start) + 1);
    out.append(data.constData(), static_cast<qsizetype>(screen.headerSize));
    out.append(data.constData() + block.start, static_cast<qsizetype>(block.end - block.start));
    out.append(char(0x3B));
    return out;
}

QByteArray buildFrameOnlyGif(const QByteArray& data, const GifScreen& screen,
                             const GifGraphicBlock& block, int visibleWidth, int visibleHeight) {
    // Plain text blocks are refused because only an image descriptor has the position fields
    // patched below; both sizes must fit the 16-bit screen fields.
    if (!block.isImage || visibleWidth <= 0 || visibleHeight <= 0 || visibleWidth > 0xFFFF ||
        visibleHeight > 0xFFFF)
        return QByteArray();
    QByteArray out = buildSingleFrameGif(data, screen, block);
    auto put16 = [&out](std::size_t at, int value) {
        out[static_cast<qsizetype>(at)] = char(value & 0xFF);
        out[static_cast<qsizetype>(at) + 1] = char((value >> 8) & 0xFF);
    };
    put16(6, visibleWidth);
    put16(8, visibleHeight);
    // The descriptor's place in the copy: with headerSize 781, start 900 and descriptor 908 it
    // sits at 781 + 8 = 789, with left and top at +1 and +3.
    const std::size_t descriptor = screen.headerSize + (block.descriptor - block.start);
    put16(descriptor + 1, 0);
    put16(descriptor + 3, 0);
    return out;
}
