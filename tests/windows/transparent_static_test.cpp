// The transparent label: text over the parent's skin, a new text never
// shows the old one, font size and CJK fall-back, text colour.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QPainter>
#include <QWidget>

#include "windows/transparent_static.h"

namespace {

// A parent that paints a skin of vertical stripes.
class Skinned : public QWidget {
public:
    Skinned() { resize(200, 60); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        for (int x = 0; x < width(); x += 4) p.fillRect(x, 0, 2, height(), QColor(30, 90, 160));
        for (int x = 2; x < width(); x += 4) p.fillRect(x, 0, 2, height(), QColor(220, 230, 240));
    }
};

const QRect kLabelRect(20, 10, 160, 30);

QImage labelArea(QWidget& parent) {
    return parent.grab(kLabelRect).toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(TransparentStatic, TextOverTheParentAndNoTraceOfTheOldText) {
    Skinned parent;
    const QImage skin = labelArea(parent);

    CTransparentStatic label(&parent);
    label.setGeometry(kLabelRect);
    label.SetLabelTextColor(0x8E9596);
    label.SetLabelFont(16, "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA");  // 微软雅黑
    EXPECT_EQ(labelArea(parent), skin);  // no text: the skin shows unchanged

    label.SetLabelText(QStringLiteral("WWWWWWWWWWWWWW"));
    const QImage first = labelArea(parent);
    EXPECT_NE(first, skin);
    label.SetLabelText(QStringLiteral("i"));
    const QImage second = labelArea(parent);

    Skinned fresh;
    CTransparentStatic only(&fresh);
    only.setGeometry(kLabelRect);
    only.SetLabelTextColor(0x8E9596)
        .SetLabelFont(16, "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA")
        .SetLabelText(QStringLiteral("i"));
    EXPECT_EQ(second, labelArea(fresh));

    // Far from the short text the skin is untouched.
    EXPECT_EQ(second.copy(80, 0, 80, 30), skin.copy(80, 0, 80, 30));
}

TEST(TransparentStatic, FontColourAndGbkText) {
    CTransparentStatic label;
    label.SetLabelFont(16, QString::fromUtf8("微软雅黑"));
    EXPECT_DOUBLE_EQ(label.labelFont().pointSizeF(), 11.2);
    if (!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) {
        EXPECT_TRUE(QFontDatabase::families().contains(label.labelFont().family()));
    }
    label.SetLabelTextColor(0x8E9596);
    EXPECT_EQ(label.labelTextColor(), 0x8E9596u);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(150, 149, 142));
    label.SetLabelText(
        "\xB1\xBE\xB5\xD8\xCE\xC4\xBC\xFE\xBC\xEC\xB2\xE2\xD6\xD0\xA1\xAD\xA1\xAD");  // 本地文件检测中……
    EXPECT_EQ(label.text(), QString::fromUtf8("本地文件检测中……"));
    label.SetLabelText(std::string("\xD5\xFD\xB3\xA3"));  // 正常
    EXPECT_EQ(label.text(), QString::fromUtf8("正常"));
}
