#include "views/capture/TiffWriter.h"

#include <QFile>
#include <QSaveFile>

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tiffwriter {
namespace {

    // libtiff reports through a handler; the first message becomes the caller's error text.
    int keepFirstError(TIFF*, void* user, const char* module, const char* format, va_list args)
    {
        auto* text = static_cast<std::string*>(user);
        if (text->empty()) {
            char buffer[512];
            std::vsnprintf(buffer, sizeof buffer, format, args);
            *text = std::string(module ? module : "libtiff") + ": " + buffer;
        }
        return 1;
    }

    int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

} // namespace

bool write(const QString& path, int width, int height, int samples, SampleType type, const void* pixels, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (width <= 0 || height <= 0 || samples < 3 || !pixels)
        return fail(QStringLiteral("no image to write to %1").arg(path));
    const uint32_t bytesPerSample = type == SampleType::UInt8 ? 1u : 4u;
    const uint64_t rowBytes = uint64_t(width) * uint64_t(samples) * bytesPerSample;
    // One strip holds the image; its byte count is a 32-bit field of the classic format.
    if (rowBytes * uint64_t(height) > 0xF0000000ull)
        return fail(QStringLiteral("image too large for %1").arg(path));

    // libtiff writes to the descriptor of a save file, so an earlier file stays whole until
    // the new one is complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString()));
    std::string libraryError;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstError, &libraryError);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // "l": little-endian, as the captures have always been; "w": classic TIFF.
    TIFF* tif = TIFFFdOpenExt(file.handle(), QFile::encodeName(path).constData(), "wl", options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        return fail(QStringLiteral("cannot write %1: %2").arg(path, QString::fromStdString(libraryError)));

    // Uncompressed RGB, one strip, interleaved samples; samples past the third are extra
    // samples of unspecified meaning.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * bytesPerSample));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, type == SampleType::UInt8 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    if (samples > 3) {
        const std::vector<uint16_t> extra(size_t(samples - 3), EXTRASAMPLE_UNSPECIFIED);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
    }
    const auto* bytes = static_cast<const unsigned char*>(pixels);
    bool written = true;
    for (int row = 0; row < height && written; ++row)
        written =
            TIFFWriteScanline(tif, const_cast<unsigned char*>(bytes + uint64_t(row) * rowBytes), uint32_t(row)) == 1;
    written = written && TIFFWriteDirectory(tif) == 1;
    // Frees the handle without closing the descriptor: it belongs to the save file, which
    // closes it on commit.
    TIFFCleanup(tif);
    if (!written) {
        file.cancelWriting();
        return fail(QStringLiteral("cannot write %1: %2").arg(path, QString::fromStdString(libraryError)));
    }
    if (!file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace tiffwriter
