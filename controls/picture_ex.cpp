/*
 * Loads a picture into CPictureEx and plays GIF animations on a canvas image that paintEvent
 * copies to the widget. Loading fills either m_still or, for several GIF graphic blocks, the
 * parallel m_frames and m_blocks lists kept with the source bytes; prepareCanvas then sizes the
 * widget and canvas. showPicture starts the timer, and each expiry runs advanceAnimation: dispose
 * the frame on show, move on, fetch the new frame through framePicture's small most-recently-used
 * cache, draw it and schedule the next. unloadPicture resets every member.
 */
#include "controls/picture_ex.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>

#include "controls/gif_walker.h"

namespace {
constexpr COLORREF kWhite = makeColorRef(255, 255, 255);

QImage decode(const QByteArray& data, const char* format) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // The declared size is checked before reading so an oversized image is refused without
    // decoding; when the reader cannot tell the size, the decoded result is checked instead.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxGifCanvasSide || size.height() > kMaxGifCanvasSide))
        return QImage();
    QImage image = reader.read();
    if (image.isNull() || image.width() > kMaxGifCanvasSide || image.height() > kMaxGifCanvasSide)
        return QImage();
    // Same format as the canvas the frames are drawn onto.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent), m_backgroundColor(kWhite) {}

CPictureEx::~CPictureEx() {
    unloadPicture();
}

bool CPictureEx::loadFile(const std::string& path) {
    return loadFile(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
}

bool CPictureEx::loadFile(const char* path) {
    return loadFile(QString::fromUtf8(path));
}

bool CPictureEx::loadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Checked before readAll so a huge file is never read into memory.
    if (file.size() > kMaxPictureFileBytes) return false;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return false;
    return loadData(data);
}

bool CPictureEx::loadData(const char* data, std::size_t size) {
    if (data == nullptr) return loadData(QByteArray());
    return loadData(QByteArray(data, static_cast<qsizetype>(size)));
}

bool CPictureEx::loadData(const QByteArray& data) {
    unloadPicture();
    const bool loaded = isGifData(data) ? loadGif(data) : loadOther(data);
    if (!loaded) {
        // Unloading again clears what a failed load already set, such as m_isGif and
        // m_pictureSize.
        unloadPicture();
        return false;
    }
    prepareCanvas();
    return true;
}

bool CPictureEx::loadOther(const QByteArray& data) {
    m_still = decode(data, nullptr);
    if (m_still.isNull()) return false;
    m_pictureSize = m_still.size();
    return true;
}

bool CPictureEx::loadGif(const QByteArray& data) {
    m_isGif = true;
    GifScreen screen;
    if (!readGifScreen(data, &screen)) return false;
    m_pictureSize = QSize(screen.width, screen.height);
    const std::vector<GifGraphicBlock> blocks = walkGifGraphicBlocks(data, screen);
    if (blocks.empty()) return false;
    if (blocks.size() == 1) {
        // One graphic block: Qt decodes the whole data as a still picture.
        m_still = decode(data, "GIF");
        return !m_still.isNull();
    }
    const QRect canvasRect(QPoint(0, 0), m_pictureSize);
    // Only the frames' places are read now: decoding every frame here kept the
    // GUI thread busy for seconds and held hundreds of megabytes for long
    // animations. Frames that can never show anything are left out.
    for (const GifGraphicBlock& block : blocks) {
        Frame frame;
        frame.size = QSize(block.width, block.height);
        frame.offset = QPoint(block.left, block.top);
        frame.delay = block.delay;
        frame.disposal = block.disposal;
        frame.drawRect = QRect(frame.offset, frame.size).intersected(canvasRect);
        // Plain text blocks and frames wholly outside the screen are dropped, so frame indexes can
        // differ from the blocks' order in the file.
        if (!block.isImage || frame.drawRect.isEmpty()) continue;
        if (static_cast<long long>(frame.drawRect.width()) * frame.drawRect.height() >
            kMaxPictureFramePixels)
            continue;
        m_frames.push_back(frame);
        m_blocks.push_back(block);
    }
    if (m_frames.empty()) return false;
    m_data = data;
    m_screen = screen;
    return true;
}

QImage CPictureEx::decodeFrame(int index) {
    const Frame& frame = m_frames[static_cast<std::size_t>(index)];
    const GifGraphicBlock& block = m_blocks[static_cast<std::size_t>(index)];
    // Cut to its visible part and moved to the origin, the frame costs its own
    // pixels, not the whole logical screen's (tiny frames on a huge screen).
    const QByteArray single =
        buildFrameOnlyGif(m_data, m_screen, block, frame.drawRect.width(), frame.drawRect.height());
    // Counted before decoding, so a frame that fails to decode still counts.
    ++m_framesDecoded;
    m_pixelsDecoded += static_cast<long long>(frame.drawRect.width()) * frame.drawRect.height();
    QImage decoded = decode(single, "GIF");
    // Left and top are never negative, so clipping to the screen only cuts the right and bottom;
    // the visible part is the image's top-left part, kept at the cut-down screen's origin. A
    // decoded size other than drawRect's counts as a failure.
    if (decoded.size() != frame.drawRect.size()) return QImage();
    return decoded;
}

QImage CPictureEx::framePicture(int index) {
    if (index < 0 || index >= static_cast<int>(m_frames.size())) return QImage();
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        // A hit moves the entry to the back, making it the most recently used.
        if (it->first != index) continue;
        std::pair<int, QImage> used = std::move(*it);
        m_held.erase(it);
        m_held.push_back(std::move(used));
        return m_held.back().second;
    }
    QImage picture = decodeFrame(index);
    // A failed decode is held too, as a null image, so it is not retried while held.
    m_held.emplace_back(index, picture);
    // Oldest entries go first until both limits hold, but the newest is always kept, even when it
    // alone exceeds kMaxPictureHeldBytes.
    while (m_held.size() > 1 && (static_cast<int>(m_held.size()) > kPictureHeldFrames ||
                                 heldBytes() > kMaxPictureHeldBytes))
        m_held.pop_front();
    return picture;
}

long long CPictureEx::heldBytes() const {
    long long bytes = 0;
    for (const auto& held : m_held) bytes += held.second.sizeInBytes();
    return bytes;
}

long long CPictureEx::loopDuration() const {
    long long total = 0;
    for (const Frame& frame : m_frames) total += frameWaitMs(frame.delay);
    return total;
}

void CPictureEx::prepareCanvas() {
    resize(m_pictureSize);
    m_canvas = QImage(m_pictureSize, QImage::Format_ARGB32_Premultiplied);
    // Later clears (disposal 2 and the start of each loop) use this colour; the first fill uses
    // kMenu.
    m_backgroundColor = SystemColor::kBtnFace;
    m_canvas.fill(toQColor(SystemColor::kMenu));
    update();
}

bool CPictureEx::showPicture() {
    if (m_canvas.isNull()) return false;
    if (m_frames.size() > 1) {
        if (!m_playing) {
            m_playing = true;
            // The frame on show is disposed and drawn again, so a restart after stopAnimation
            // continues from the kept frame.
            applyDisposal(m_currentFrame);
            drawCurrentFrame();
            scheduleNext();
        }
        // Also false when already playing; the timer is not restarted then.
        return false;
    }
    // A single drawable frame of an otherwise damaged animation plays as a still.
    const QImage still = m_still.isNull() && !m_frames.empty() ? framePicture(0) : m_still;
    if (still.isNull()) return false;
    QPainter painter(&m_canvas);
    // A lone frame goes to its own place on the screen; a decoded still covers the whole canvas,
    // which has its size.
    if (m_still.isNull())
        painter.drawImage(m_frames.front().drawRect, still);
    else
        painter.drawImage(m_canvas.rect(), still);
    painter.end();
    update();
    return true;
}

int CPictureEx::frameWaitMs(int delay) {
    // Delays 0 to 4 and -1 give 100 ms, others ten times the delay: 7 gives 70 ms.
    return delay >= 0 && delay <= 4 ? 100 : delay < 0 ? 100 : delay * 10;
}

int CPictureEx::currentFrameWait() const {
    if (m_frames.empty()) return 0;
    return frameWaitMs(m_frames[static_cast<std::size_t>(m_currentFrame)].delay);
}

void CPictureEx::scheduleNext() {
    // QBasicTimer::start replaces any running timer, so only one wait is pending at a time.
    if (m_playing) m_timer.start(currentFrameWait(), Qt::PreciseTimer, this);
}

void CPictureEx::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // QBasicTimer repeats until stopped; stopping lets scheduleNext set the next frame's own wait.
    m_timer.stop();
    advanceAnimation();
}

void CPictureEx::advanceAnimation() {
    if (!m_playing || m_frames.empty()) return;
    applyDisposal(m_currentFrame);
    ++m_currentFrame;
    if (m_currentFrame >= static_cast<int>(m_frames.size())) {
        m_currentFrame = 0;
        // Wrapping starts each loop on a canvas filled with the background colour.
        m_canvas.fill(toQColor(m_backgroundColor));
    }
    drawCurrentFrame();
    scheduleNext();
}

void CPictureEx::drawCurrentFrame() {
    const Frame& frame = m_frames[static_cast<std::size_t>(m_currentFrame)];
    // Disposal 3 saves the pixels under the frame before it is drawn, for applyDisposal to put
    // back when the frame leaves.
    if (frame.disposal == 3) m_savedArea = m_canvas.copy(frame.drawRect);
    // A frame that does not decode leaves the canvas as it is for its time.
    const QImage picture = framePicture(m_currentFrame);
    if (!picture.isNull()) {
        QPainter painter(&m_canvas);
        painter.drawImage(frame.drawRect, picture);
    }
    update();
}

void CPictureEx::applyDisposal(int index) {
    if (index < 0 || index >= static_cast<int>(m_frames.size())) return;
    const Frame& frame = m_frames[static_cast<std::size_t>(index)];
    if (frame.disposal == 2) {
        QPainter painter(&m_canvas);
        // Source mode replaces pixels, alpha included, instead of blending over them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.drawRect, toQColor(m_backgroundColor));
    } else if (frame.disposal == 3 && !m_savedArea.isNull()) {
        QPainter painter(&m_canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.drawRect.topLeft(), m_savedArea);
        // Cleared so the same area is not restored twice.
        m_savedArea = QImage();
    }
}

void CPictureEx::stopAnimation() {
    m_playing = false;
    m_timer.stop();
}

void CPictureEx::unloadPicture() {
    stopAnimation();
    m_frames.clear();
    m_blocks.clear();
    m_held.clear();
    m_data = QByteArray();
    m_screen = GifScreen();
    m_framesDecoded = 0;
    m_pixelsDecoded = 0;
    m_still = QImage();
    m_canvas = QImage();
    m_savedArea = QImage();
    m_pictureSize = QSize();
    m_paintRect = QRect();
    m_currentFrame = 0;
    m_isGif = false;
    m_backgroundColor = kWhite;
    update();
}

void CPictureEx::setPaintRect(const QRect& rect) {
    m_paintRect = rect;
    update();
}

void CPictureEx::paintEvent(QPaintEvent*) {
    if (m_canvas.isNull()) return;
    QPainter painter(this);
    // m_paintRect is in canvas coordinates; that part is drawn at the widget's top-left.
    const QRect source = m_paintRect.isEmpty() ? m_canvas.rect() : m_paintRect;
    painter.drawImage(QPoint(0, 0), m_canvas, source);
}
