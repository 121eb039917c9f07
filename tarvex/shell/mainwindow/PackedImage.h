#pragma once

#include "TarvexExport.h"

#include <QByteArray>

class QImage;

// The pixels of a picture as the 2-D view takes them: rows tightly packed, top row first.
// QImage pads each row to 4 bytes, so an odd width would otherwise shear the picture.
struct PackedImage
{
    int width = 0;
    int height = 0;
    int channels = 0; // 3 RGB, 1 grey; 0 when the format is not one the view shows
    QByteArray pixels;
};

// 24-bit RGB as is, 32-bit RGB (with or without alpha) converted to 24-bit RGB, 8-bit grey
// as one channel. Any other format, or a null image, gives channels 0 and no pixels.
TARVEX_EXPORT PackedImage packImageRows(const QImage& image);
