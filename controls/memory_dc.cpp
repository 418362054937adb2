/*
 * Makes CMyMemDC paint into an off-screen buffer and copy the result to the target when it goes
 * out of scope.
 */
#include "controls/memory_dc.h"

#include <QPaintDevice>

CMyMemDC::CMyMemDC(QPainter* target, const QRect& clip) : m_target(target), m_clip(clip) {
    QPaintDevice* device = target->device();
    m_direct = device != nullptr && device->devType() == QInternal::Printer;
    if (m_direct || clip.isEmpty()) {
        m_direct = true;
        return;
    }
    m_buffer = QImage(clip.size(), QImage::Format_RGB32);
    m_painter.begin(&m_buffer);
    // Shifts drawing so widget coordinates land at the buffer's origin.
    m_painter.translate(-clip.topLeft());
}

CMyMemDC::~CMyMemDC() {
    if (m_direct) return;
    m_painter.end();
    m_target->drawImage(m_clip.topLeft(), m_buffer);
}
