/*
 * Appends GIF89a blocks to one byte array in call order. The constructor writes the header, the
 * screen descriptor and a 4-entry global table, and each chained call adds one block, so a caller
 * gets a complete file only by ending with trailer(). Nothing checks the order of calls, which
 * lets tests build damaged files.
 */
#include "gif_builder.h"

GifBuilder::GifBuilder(int width, int height, const std::vector<QColor>& palette) {
    m_data.append("GIF89a");
    le16(width);
    le16(height);
    // The low three bits give 2^(1+1) = 4 entries, 12 bytes, so the whole header comes to 13 + 12
    // = 25 bytes.
    m_data.append(char(0x81));  // global table of 4 entries
    m_data.append(char(0));     // background index
    m_data.append(char(0));     // aspect
    for (int i = 0; i < 4; ++i) {
        // Missing palette entries are padded with black, and entries past the fourth are ignored.
        const QColor c = i < static_cast<int>(palette.size()) ? palette[i] : QColor(0, 0, 0);
        m_data.append(char(c.red()));
        m_data.append(char(c.green()));
        m_data.append(char(c.blue()));
    }
}

// Little-endian, as GIF stores it: 600 (0x258) becomes 0x58 then 0x02, and bits above the
// sixteenth are dropped.
void GifBuilder::le16(int value) {
    m_data.append(char(value & 0xFF));
    m_data.append(char((value >> 8) & 0xFF));
}

GifBuilder& GifBuilder::control(int delay, int disposal, int transparentIndex) {
    m_data.append("\x21\xF9\x04", 3);
    // Disposal goes in bits 2 to 4 and bit 0 flags transparency, so disposal 2 with index 1 gives
    // (2 << 2) | 1 = 0x09.
    m_data.append(char(((disposal & 7) << 2) | (transparentIndex >= 0 ? 1 : 0)));
    le16(delay);
    m_data.append(char(transparentIndex >= 0 ? transparentIndex : 0));
    m_data.append(char(0));
    return *this;
}

GifBuilder& GifBuilder::image(const QRect& rect, int colorIndex) {
    m_data.append(char(0x2C));
    le16(rect.x());
    le16(rect.y());
    le16(rect.width());
    le16(rect.height());
    m_data.append(char(0));  // no local table
    m_data.append(char(2));  // LZW minimum code size
    // Clear code before every literal keeps the code width at 3 bits.
    QByteArray packed;
    unsigned buffer = 0;
    int bits = 0;
    // Codes are packed least significant bit first, and each full byte is emitted while the rest
    // carries over. A 10 x 10 image gives 201 codes of 3 bits, which is 603 bits: 75 full bytes
    // plus one partial byte, 76 in all.
    auto put = [&](unsigned code) {
        buffer |= code << bits;
        bits += 3;
        while (bits >= 8) {
            packed.append(char(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    };
    for (int i = 0; i < rect.width() * rect.height(); ++i) {
        put(4);
        put(static_cast<unsigned>(colorIndex));
    }
    put(5);
    if (bits > 0) packed.append(char(buffer & 0xFF));
    // The data goes out in sub-blocks of at most 255 bytes, each led by its length, and a zero
    // byte ends them.
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray chunk = packed.mid(at, 255);
        m_data.append(char(chunk.size()));
        m_data.append(chunk);
    }
    m_data.append(char(0));
    return *this;
}

GifBuilder& GifBuilder::comment(const QByteArray& text) {
    m_data.append("\x21\xFE", 2);
    m_data.append(char(text.size()));
    m_data.append(text);
    m_data.append(char(0));
    return *this;
}

GifBuilder& GifBuilder::netscapeLoop() {
    // The explicit length keeps the embedded zero bytes that a C-string append would stop at.
    m_data.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    return *this;
}

GifBuilder& GifBuilder::raw(const QByteArray& bytes) {
    m_data.append(bytes);
    return *this;
}

GifBuilder& GifBuilder::trailer() {
    m_data.append(char(0x3B));
    return *this;
}

// Delay 10 is in hundredths of a second, disposal 1 leaves each frame in place, and indices 1 and
// 2 pick red and blue from the palette.
QByteArray twoFrameAnimation() {
    GifBuilder gif(20, 10, {Qt::white, Qt::red, Qt::blue, Qt::black});
    gif.netscapeLoop()
        .control(10, 1)
        .image({0, 0, 20, 10}, 1)
        .control(10, 1)
        .image({0, 0, 20, 10}, 2)
        .trailer();
    return gif.bytes();
}
