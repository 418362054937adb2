#pragma once
// Painting helpers of the owner-drawn controls: an off-screen buffer that is
// copied to the target in one piece, and scoped changes of painter state.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRect>

// Off-screen painting surface for `clip` (widget coordinates) of `target`.
// Draw through painter() in widget coordinates; the destructor copies the
// buffer to the target at `clip`. When the target's device is a printer the
// helper draws straight into it.
class CMyMemDC {
public:
    CMyMemDC(QPainter* target, const QRect& clip);
    ~CMyMemDC();
    CMyMemDC(const CMyMemDC&) = delete;
    CMyMemDC& operator=(const CMyMemDC&) = delete;

    QPainter* painter() { return m_direct ? m_target : &m_painter; }
    const QRect& clipBox() const { return m_clip; }

private:
    QPainter* m_target;
    QRect m_clip;
    bool m_direct = false;
    QImage m_buffer;
    QPainter m_painter;
};

// Base of the selectors: restores the painter's state on destruction.
class CSelect {
public:
    explicit CSelect(QPainter* painter) : m_painter(painter) { m_painter->save(); }
    ~CSelect() { m_painter->restore(); }
    CSelect(const CSelect&) = delete;
    CSelect& operator=(const CSelect&) = delete;

protected:
    QPainter* m_painter;
};

// Selects a font for the scope.
class CSelFont : public CSelect {
public:
    CSelFont(QPainter* painter, const QFont& font) : CSelect(painter) { painter->setFont(font); }
};

// Selects a text colour (the pen) for the scope.
class CSelTextColor : public CSelect {
public:
    CSelTextColor(QPainter* painter, const QColor& color) : CSelect(painter) {
        painter->setPen(color);
    }
};
