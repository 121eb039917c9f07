#pragma once

#include <QImage>
#include <QRect>

namespace tarvex::test {

// The box around the white pixels of a grabbed frame (a bright block or slice on a darker
// background); a null rectangle when there are none.
inline QRect brightBox(const QImage& frame)
{
    QRect box;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QRgb c = frame.pixel(x, y);
            if (qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

} // namespace tarvex::test
