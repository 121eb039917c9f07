/*
 * Copies a QImage's pixels row by row into one tightly packed buffer, dropping the padding QImage
 * keeps at the end of each scan line. Formats are first sorted into 3-channel RGB or 1-channel
 * grey; any other format is rejected.
 */
#include "shell/mainwindow/PackedImage.h"

#include <QImage>

#include <cstring>

PackedImage packImageRows(const QImage& image)
{
    PackedImage out;
    if (image.isNull())
        return out;
    QImage source;
    switch (image.format()) {
    case QImage::Format_RGB888:
        source = image;
        out.channels = 3;
        break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        source = image.convertToFormat(QImage::Format_RGB888);
        out.channels = 3;
        break;
    case QImage::Format_Grayscale8:
        source = image;
        out.channels = 1;
        break;
    default:
        return out;
    }
    out.width = source.width();
    out.height = source.height();
    // Example: a 3-pixel-wide RGB row copies 9 bytes out of a 12-byte scan line.
    const int rowBytes = out.width * out.channels;
    out.pixels.resize(rowBytes * out.height);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + size_t(y) * size_t(rowBytes), source.constScanLine(y), size_t(rowBytes));
    return out;
}
