#pragma once
// Picture control that shows an image and plays animated GIFs. Loading a GIF
// only walks its blocks; each frame is cut out as a single-frame GIF of its
// own visible size and decoded by Qt's GIF reader when it is due, and a few
// decoded frames are kept for the next loop. Other formats go to Qt's image
// reader whole. Frames are played on a GUI-thread timer.

#include <QBasicTimer>
#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "controls/colorref.h"
#include "controls/gif_walker.h"

// Upper bound of the pixels one GIF frame decodes (its part inside the
// logical screen); larger frames are left out like frames that do not load.
constexpr long long kMaxPictureFramePixels =
    static_cast<long long>(kMaxGifCanvasSide) * kMaxGifCanvasSide;
// Decoded GIF frames kept at once: at most this many bytes (one frame of the
// largest size always fits) and at most kPictureHeldFrames frames.
constexpr long long kMaxPictureHeldBytes = kMaxPictureFramePixels * 4;
constexpr int kPictureHeldFrames = 8;
// Files larger than this are not read.
constexpr long long kMaxPictureFileBytes = 64LL * 1024 * 1024;

class CPictureEx : public QWidget {
    Q_OBJECT
public:
    struct Frame {
        QSize size;        // from the image descriptor
        QPoint offset;     // from the image descriptor
        int delay = -1;    // hundredths of a second; -1 without a control extension
        int disposal = 0;  // 2 background, 3 previous, others leave the frame
        QRect drawRect;    // offset and size clipped to the canvas
    };

    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    // Reads the whole file and loads it with loadData. False when the file
    // cannot be read (or exceeds kMaxPictureFileBytes) or nothing loads.
    bool loadFile(const QString& path);
    bool loadFile(const std::string& path);  // UTF-8 path bytes
    bool loadFile(const char* path);

    // Unloads, then loads a GIF (split into frames when it has more than one
    // graphic block; the frames are not decoded yet) or any image Qt reads,
    // resizes the control to the picture and prepares the canvas. False when
    // nothing could be loaded.
    bool loadData(const QByteArray& data);
    bool loadData(const char* data, std::size_t size);

    // Without a canvas: false. An animated GIF starts playing and returns
    // false. Otherwise the still picture is drawn over the whole canvas: true.
    bool showPicture();

    // Ends playing at once; the current frame is kept for the next start.
    void stopAnimation();

    // Stops and releases everything; back to the state after construction.
    void unloadPicture();

    // Part of the canvas to show; an empty rectangle shows the whole picture.
    void setPaintRect(const QRect& rect);

    bool isGif() const { return m_isGif; }
    bool isPlaying() const { return m_playing; }
    QSize pictureSize() const { return m_pictureSize; }
    COLORREF backgroundColor() const { return m_backgroundColor; }
    int currentFrame() const { return m_currentFrame; }
    const std::vector<Frame>& frames() const { return m_frames; }
    // The pixels of frame `index` inside the canvas (alpha where transparent),
    // decoded now unless it is still held; null when it does not decode.
    QImage framePicture(int index);
    const QImage& canvas() const { return m_canvas; }
    // How long the frame on show stays, in milliseconds.
    int currentFrameWait() const;
    // One pass through every frame, in milliseconds.
    long long loopDuration() const;

    // Work and memory since the last load: frames decoded (a frame decoded
    // again in a later loop counts again), the pixels they covered, and the
    // decoded frames held now with their bytes.
    int framesDecoded() const { return m_framesDecoded; }
    long long pixelsDecoded() const { return m_pixelsDecoded; }
    int framesHeld() const { return static_cast<int>(m_held.size()); }
    long long heldBytes() const;

    // One expiry of the frame wait: the current frame's disposal, the move to
    // the next frame (the canvas cleared after the last) and its drawing. The
    // animation timer calls this; it does nothing when not playing.
    void advanceAnimation();

    // Milliseconds a frame with `delay` hundredths stays (0 to 4 and frames
    // without a control extension: 100).
    static int frameWaitMs(int delay);

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    bool loadGif(const QByteArray& data);
    bool loadOther(const QByteArray& data);
    void prepareCanvas();
    void drawCurrentFrame();
    void applyDisposal(int index);
    void scheduleNext();
    QImage decodeFrame(int index);

    QRect m_paintRect;
    QSize m_pictureSize;
    COLORREF m_backgroundColor;
    int m_currentFrame = 0;
    bool m_isGif = false;
    bool m_playing = false;
    QImage m_canvas;
    QImage m_savedArea;
    QImage m_still;
    std::vector<Frame> m_frames;
    // The GIF's bytes and blocks, read again as each frame comes due.
    QByteArray m_data;
    GifScreen m_screen;
    std::vector<GifGraphicBlock> m_blocks;      // one per frame
    std::deque<std::pair<int, QImage>> m_held;  // most recently used last
    int m_framesDecoded = 0;
    long long m_pixelsDecoded = 0;
    QBasicTimer m_timer;
};
