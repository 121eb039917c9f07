#pragma once

#include "TarvexExport.h"

#include <QString>

// Uncompressed little-endian baseline TIFF of one image in one strip, interleaved samples,
// rows top first as given, written by libtiff. Used by the view captures.
namespace tiffwriter {

enum class SampleType
{
    UInt8,
    Float32
};

// Writes `width` x `height` pixels of `samples` samples (3: RGB; 4 and more: the first three
// as RGB plus unassociated extra samples) to `path`, replacing it. Returns false and sets
// `error` when the file cannot be written or the arguments describe no image.
TARVEX_EXPORT bool write(
    const QString& path, int width, int height, int samples, SampleType type, const void* pixels, QString* error);

} // namespace tiffwriter
