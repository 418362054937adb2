/*
 * Sets up a QLabel as a plain-text static control with chained setters for text, font and colour.
 * The narrow overloads convert GBK through fromGbk and pass on to the QString forms. Font and
 * colour changes end in RefreshLabel, which redraws the parent's skin under the label before the
 * text.
 */
#include "windows/transparent_static.h"

#include <QPalette>

#include "controls/text_support.h"

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
    // A static control: plain text from the top-left corner, wrapped at words.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setWordWrap(true);
    setAutoFillBackground(false);
    // m_font mirrors the inherited font, so labelFont answers before any SetLabelFont call.
    m_font = font();
}

CTransparentStatic& CTransparentStatic::SetLabelText(const QString& text) {
    setText(text);
    // The text is drawn at once rather than queued for the event loop.
    repaint();
    return *this;
}

CTransparentStatic& CTransparentStatic::SetLabelText(const char* gbkText) {
    return SetLabelText(fromGbk(gbkText));
}

CTransparentStatic& CTransparentStatic::SetLabelText(const std::string& gbkText) {
    return SetLabelText(fromGbk(gbkText));
}

CTransparentStatic& CTransparentStatic::SetLabelFont(int size, const QString& faceName) {
    // For example, size 12 passes 84, that is 8.4 points.
    m_font = makePointFont(size * 7, faceName);
    setFont(m_font);
    RefreshLabel();
    return *this;
}

CTransparentStatic& CTransparentStatic::SetLabelFont(int size, const char* gbkFaceName) {
    return SetLabelFont(size, fromGbk(gbkFaceName));
}

CTransparentStatic& CTransparentStatic::SetLabelTextColor(COLORREF color) {
    m_textColor = color;
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, toQColor(color));
    setPalette(palette);
    RefreshLabel();
    return *this;
}

void CTransparentStatic::RefreshLabel() {
    // Repainting only the label's rectangle on the parent brings back the skin pixels under the
    // old text.
    if (QWidget* parent = parentWidget())
        parent->repaint(geometry());
    else
        repaint();
}
