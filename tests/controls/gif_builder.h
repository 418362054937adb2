#pragma once
// Builds small GIF files byte by byte, so tests can shape every block
// (missing control extensions, comments, damage) exactly.

#include <QByteArray>
#include <QColor>
#include <QRect>
#include <vector>

class GifBuilder {
public:
    // A logical screen with a 4-colour global table.
    GifBuilder(int width, int height, const std::vector<QColor>& palette);

    // A graphic control extension (delay in hundredths, disposal 0 to 7,
    // transparent index or -1).
    GifBuilder& control(int delay, int disposal, int transparentIndex = -1);
    // An image filled with one palette index.
    GifBuilder& image(const QRect& rect, int colorIndex);
    GifBuilder& comment(const QByteArray& text);
    GifBuilder& netscapeLoop();
    GifBuilder& raw(const QByteArray& bytes);
    GifBuilder& trailer();

    const QByteArray& bytes() const { return m_data; }
    int size() const { return static_cast<int>(m_data.size()); }

private:
    void le16(int value);
    QByteArray m_data;
};

// A looping 20 x 10 animation of two frames (red, then blue), 100 ms each:
// the windows' stand-in for the update server's animation.
QByteArray twoFrameAnimation();
