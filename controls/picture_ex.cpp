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
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxGifCanvasSide || size.height() > kMaxGifCanvasSide))
        return QImage();
    QImage image = reader.read();
    if (image.isNull() || image.width() > kMaxGifCanvasSide || image.height() > kMaxGifCanvasSide)
        return QImage();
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
        m_still = decode(data, "GIF");
        return !m_still.isNull();
    }
    const QRect canvasRect(QPoint(0, 0), m_pictureSize);
    // Qt decodes every single-frame GIF onto the whole logical screen, so each
    // frame costs the screen's pixels however small the frame is. Counting only
    // the frames' own areas let a few KiB of 1 x 1 frames on a 4096 x 4096
    // screen keep the GUI thread busy for minutes.
    const long long screenPixels = static_cast<long long>(screen.width) * screen.height;
    long long pixels = 0;
    for (const GifGraphicBlock& block : blocks) {
        Frame frame;
        frame.size = QSize(block.width, block.height);
        frame.offset = QPoint(block.left, block.top);
        frame.delay = block.delay;
        frame.disposal = block.disposal;
        frame.drawRect = QRect(frame.offset, frame.size).intersected(canvasRect);
        pixels += screenPixels;
        if (pixels > kMaxPictureFramePixels) break;
        const QImage decoded = decode(buildSingleFrameGif(data, screen, block), "GIF");
        if (decoded.isNull() || frame.drawRect.isEmpty())
            continue;  // frames that do not load are left out
        // Qt decodes the frame onto the logical screen; keep the frame's own area.
        frame.picture = decoded.copy(frame.drawRect);
        m_frames.push_back(std::move(frame));
    }
    return !m_frames.empty();
}

void CPictureEx::prepareCanvas() {
    resize(m_pictureSize);
    m_canvas = QImage(m_pictureSize, QImage::Format_ARGB32_Premultiplied);
    m_backgroundColor = SystemColor::kBtnFace;
    m_canvas.fill(toQColor(SystemColor::kMenu));
    update();
}

bool CPictureEx::showPicture() {
    if (m_canvas.isNull()) return false;
    if (m_frames.size() > 1) {
        if (!m_playing) {
            m_playing = true;
            applyDisposal(m_currentFrame);
            drawCurrentFrame();
            scheduleNext();
        }
        return false;
    }
    // A single loaded frame of an otherwise damaged animation plays as a still.
    const QImage& still =
        m_still.isNull() && !m_frames.empty() ? m_frames.front().picture : m_still;
    if (still.isNull()) return false;
    QPainter painter(&m_canvas);
    if (m_still.isNull())
        painter.drawImage(m_frames.front().drawRect, still);
    else
        painter.drawImage(m_canvas.rect(), still);
    painter.end();
    update();
    return true;
}

int CPictureEx::frameWaitMs(int delay) {
    return delay >= 0 && delay <= 4 ? 100 : delay < 0 ? 100 : delay * 10;
}

int CPictureEx::currentFrameWait() const {
    if (m_frames.empty()) return 0;
    return frameWaitMs(m_frames[static_cast<std::size_t>(m_currentFrame)].delay);
}

void CPictureEx::scheduleNext() {
    if (m_playing) m_timer.start(currentFrameWait(), Qt::PreciseTimer, this);
}

void CPictureEx::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    m_timer.stop();
    advanceAnimation();
}

void CPictureEx::advanceAnimation() {
    if (!m_playing || m_frames.empty()) return;
    applyDisposal(m_currentFrame);
    ++m_currentFrame;
    if (m_currentFrame >= static_cast<int>(m_frames.size())) {
        m_currentFrame = 0;
        m_canvas.fill(toQColor(m_backgroundColor));
    }
    drawCurrentFrame();
    scheduleNext();
}

void CPictureEx::drawCurrentFrame() {
    const Frame& frame = m_frames[static_cast<std::size_t>(m_currentFrame)];
    if (frame.disposal == 3) m_savedArea = m_canvas.copy(frame.drawRect);
    QPainter painter(&m_canvas);
    painter.drawImage(frame.drawRect, frame.picture);
    painter.end();
    update();
}

void CPictureEx::applyDisposal(int index) {
    if (index < 0 || index >= static_cast<int>(m_frames.size())) return;
    const Frame& frame = m_frames[static_cast<std::size_t>(index)];
    if (frame.disposal == 2) {
        QPainter painter(&m_canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(frame.drawRect, toQColor(m_backgroundColor));
    } else if (frame.disposal == 3 && !m_savedArea.isNull()) {
        QPainter painter(&m_canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(frame.drawRect.topLeft(), m_savedArea);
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
    const QRect source = m_paintRect.isEmpty() ? m_canvas.rect() : m_paintRect;
    painter.drawImage(QPoint(0, 0), m_canvas, source);
}
