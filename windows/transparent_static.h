#pragma once
// Text label drawn over the parent's skin without a background of its own.
// Qt composes child widgets over their parent, so each paint shows the
// parent's pixels under the text and a new text never shows the old one.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <string>

#include "controls/colorref.h"

class CTransparentStatic : public QLabel {
    Q_OBJECT
public:
    explicit CTransparentStatic(QWidget* parent = nullptr);

    // Sets the text and repaints the label at once. The narrow forms take GBK.
    virtual CTransparentStatic& SetLabelText(const QString& text);
    CTransparentStatic& SetLabelText(const char* gbkText);
    CTransparentStatic& SetLabelText(const std::string& gbkText);

    // Font of size × 7 tenths of a point in `faceName` (an installed CJK face
    // when that one is missing), then RefreshLabel. The narrow form takes GBK.
    virtual CTransparentStatic& SetLabelFont(int size, const QString& faceName);
    CTransparentStatic& SetLabelFont(int size, const char* gbkFaceName);

    // Text colour, then RefreshLabel.
    virtual CTransparentStatic& SetLabelTextColor(COLORREF color);

    // Repaints the label and the parent's area under it at once.
    void RefreshLabel();

    const QFont& labelFont() const { return m_font; }
    COLORREF labelTextColor() const { return m_textColor; }

private:
    QFont m_font;
    COLORREF m_textColor = 0;
};
