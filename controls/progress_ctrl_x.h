#pragma once
// Owner-painted progress bar: multi-colour gradient bar, optional two-colour
// text and a bouncing-segment mode, painted flicker-free off screen.

#include <QBrush>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QVector>

#include "controls/colorref.h"

class QPainter;

// Window styles of the control (the low word is the standard progress bar's).
constexpr unsigned kPbsVertical = 0x0004;
constexpr unsigned PXS_PERCENT = 0x0100;
constexpr unsigned PXS_POSITION = 0x0200;
constexpr unsigned PXS_TEXT_ON_BAR = 0x1000;
constexpr unsigned PXS_STRETCH = 0x2000;
constexpr unsigned PXS_MIRROR = 0x4000;
constexpr unsigned PXS_BOUNCE = 0x8000;

// An extent along the bar, [start, end), 0 being where the bar grows from.
struct BarExtent {
    int start = 0;
    int end = 0;
    int length() const { return end - start; }
    bool isEmpty() const { return end <= start; }
};

// What one paint passes between the painting operations.
struct ProgressPaintInfo {
    QPainter* painter = nullptr;
    unsigned style = 0;
    QRect area;  // client rectangle less the borders
    int pos = 0;
    int lower = 0;
    int upper = 100;
    int depth = 32;  // bits per pixel of the device painted for
};

// The client rectangle of `extent` inside `area` for `style` (vertical bars
// grow from the bottom, mirrored ones from the right or the top).
QRect mapBarRect(const QRect& area, unsigned style, const BarExtent& extent);

class CProgressCtrlX : public QProgressBar {
    Q_OBJECT
public:
    explicit CProgressCtrlX(QWidget* parent = nullptr);

    // The standard control's messages. Positions are clamped into the range,
    // as the native control does; each returns the previous position.
    int setPos(int pos);
    int offsetPos(int delta);
    int stepIt();
    int setStep(int step);  // returns the previous step
    void setRange(int lower, int upper);
    int pos() const { return value(); }
    int lower() const { return minimum(); }
    int upper() const { return maximum(); }

    // Set bar colour: the gradient becomes {color, second ? second : color}.
    COLORREF setBarColor(COLORREF color, COLORREF second = 0);
    // Set background colour.
    COLORREF setBkColor(COLORREF color);

    // Fields the owner sets directly; each repaints.
    void setGradientColors(const QVector<COLORREF>& colors);
    const QVector<COLORREF>& gradientColors() const { return m_gradientColors; }
    void setBarBrush(const QBrush* brush);   // borrowed; null = gradient
    void setBackBrush(const QBrush* brush);  // borrowed; null = backColor
    COLORREF backColor() const { return m_backColor; }
    void setTextColor(COLORREF color);
    void setTextBackColor(COLORREF color);
    COLORREF textColor() const { return m_textColor; }
    COLORREF textBackColor() const { return m_textBackColor; }
    void setBorders(int left, int top, int right, int bottom);
    void setBounceLength(int length) { m_bounceLength = length; }
    int bounceLength() const { return m_bounceLength; }
    int bounceTail() const { return m_bounceTail; }
    int stepSize() const { return m_stepSize; }

    // The window style (PBS_VERTICAL and the PXS_ bits).
    unsigned controlStyle() const { return m_style; }
    void modifyStyle(unsigned remove, unsigned add);

    // The window text: when not empty, the format of the drawn text, with "%d"
    // standing for the value and "%%" for a percent sign.
    void setWindowText(const QString& text);
    const QString& windowText() const { return m_windowText; }

    // The text paintLabel draws for the current position and style.
    QString labelText() const;

    // Painting operations, called by paintEvent in this order of use.
    virtual void paintGradientSegments(const ProgressPaintInfo& info, BarExtent gradient,
                                       BarExtent clip);
    virtual void fillGradient(const ProgressPaintInfo& info, BarExtent part, BarExtent clip,
                              COLORREF from, COLORREF to);
    virtual void paintLabel(const ProgressPaintInfo& info, BarExtent full, BarExtent bar);
    virtual void paintLabelClipped(const ProgressPaintInfo& info, BarExtent extent,
                                   const QString& text, const QPoint& origin);
    // Bouncing mode: moves the segment's head to `value` (absolute) or by
    // |value| (relative). Returns false without PXS_BOUNCE, else true with the
    // previous position in *previous.
    virtual bool moveBounce(int value, bool relative, int* previous = nullptr);

    // Paints the whole control into `painter` (widget coordinates).
    void paintControl(QPainter* painter, int depth);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int setPosClamped(int pos);

    QVector<COLORREF> m_gradientColors;
    const QBrush* m_barBrush = nullptr;
    COLORREF m_backColor;
    const QBrush* m_backBrush = nullptr;
    COLORREF m_textColor;
    COLORREF m_textBackColor;
    int m_bounceTail = 0;
    int m_bounceLength = 40;
    int m_stepSize = 10;
    int m_borderLeft = 0, m_borderTop = 0, m_borderRight = 0, m_borderBottom = 0;
    unsigned m_style = 0;
    QString m_windowText;
};
