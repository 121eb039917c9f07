#pragma once

// Shared pieces of the 2-D view tests: the overlay font at "font/arial.ttf", the log window,
// a reader of "logger.txt", and small RGB pictures made in code.
#include "scene/images/Image2DObject.h"
#include "shell/MsgLogger.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <array>
#include <vector>

namespace image2dtest {

inline MsgLogger* logWindow()
{
    static MsgLogger* log = new MsgLogger; // lives for the program
    return log;
}

inline void installFont()
{
    QDir().mkpath(QStringLiteral("font"));
    if (!QFile::exists(QStringLiteral("font/arial.ttf")))
        QFile::copy(
            QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), QStringLiteral("font/arial.ttf"));
}

// Everything logged so far.
inline QString logText()
{
    QFile file(QStringLiteral("logger.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

using RGB = std::array<unsigned char, 3>;

// A w x h RGB picture, pixel (x, y) = colour(x, y), with the given spacing and origin.
template <typename F>
Image2DObject::RGBImagePointer makeRGB(
    unsigned w, unsigned h, F colour, double sx = 1.0, double sy = 1.0, double ox = 0.0, double oy = 0.0)
{
    auto image = Image2DObject::RGBImageType::New();
    Image2DObject::RGBImageType::SizeType size = {{w, h}};
    image->SetRegions(size);
    image->Allocate();
    const double sp[2] = {sx, sy};
    const double org[2] = {ox, oy};
    image->SetSpacing(sp);
    image->SetOrigin(org);
    auto* p = image->GetBufferPointer();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const RGB c = colour(int(x), int(y));
            p[y * w + x].Set(c[0], c[1], c[2]);
        }
    return image;
}

template <typename F> Image2DObject::GreyImagePointer makeGrey(unsigned w, unsigned h, F value)
{
    auto image = Image2DObject::GreyImageType::New();
    Image2DObject::GreyImageType::SizeType size = {{w, h}};
    image->SetRegions(size);
    image->Allocate();
    auto* p = image->GetBufferPointer();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            p[y * w + x] = value(int(x), int(y));
    return image;
}

} // namespace image2dtest
