#pragma once
// The skin's keyed button drawings, checked alike at every scale: the
// transparent colour shows around a drawing and never in its middle; the
// title-band buttons have none (their window is smaller than them).

#include <gtest/gtest.h>

#include <QImage>
#include <functional>

inline void expectKeyOnlyAroundTheDrawings(const std::function<QImage(int id)>& load) {
    const QRgb white = qRgb(255, 255, 255), red = qRgb(255, 0, 0);
    const struct {
        int id;
        QRgb key;
        bool opaque;
    } cases[] = {{174, white, true},  {175, white, true},  {181, white, true},  {182, white, true},
                 {176, red, false},   {177, red, false},   {178, red, false},   {186, red, false},
                 {187, red, false},   {179, white, false}, {180, white, false}, {184, white, false},
                 {185, white, false}, {189, white, false}, {190, white, false}, {191, white, false},
                 {192, white, false}};
    for (const auto& c : cases) {
        const QImage image = load(c.id);
        int keyed = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                keyed += (image.pixel(x, y) | 0xFF000000u) == c.key;
        if (c.opaque)
            EXPECT_EQ(keyed, 0) << c.id;
        else
            EXPECT_GT(keyed, 0) << c.id;
        if (c.id != 186 && c.id != 187) {  // the link's middle falls between two characters
            EXPECT_NE(image.pixel(image.width() / 2, image.height() / 2) | 0xFF000000u, c.key)
                << c.id;
        }
    }
}
