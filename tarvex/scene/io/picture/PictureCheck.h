#pragma once

// Full decodes of PNG and JPEG files with the codecs' own error handling, run before the image
// library's readers see a file: those readers leave the codecs' default error handling in
// place, under which a damaged file aborts the process (libpng) or makes the reader write
// through a null pointer (libjpeg). Internal to the readers; the size of an icon file, below,
// serves Qt's picture reader too.

#include "TarvexExport.h"

#include <cstdint>
#include <string>

namespace picturecheck {

// The codec's description of what is wrong with the PNG or JPEG file at `file` (local 8-bit
// path), or an empty string when it decodes cleanly. A file that cannot be opened gives an
// empty string: the reader reports it. Any thread; memory for one row at a time. A picture
// whose header declares more than the memory the workstation has room for (ReadingRoom.h) is
// refused from its header, before anything is decoded.
std::string pngDecodeError(const std::string& file);
std::string jpegDecodeError(const std::string& file);

// The largest picture an icon file (ICO or CUR) holds, as it decodes: each entry's own header
// (an embedded PNG's, or the bitmap's) rather than its directory entry, which gives at most
// 256 x 256 whatever the picture inside. Bytes a pixel: 4 (32-bit colour), 8 for a 16-bit PNG.
// False with `error` set (one phrase) when the file is no regular file or its directory cannot
// be read. Reads the directory and a few bytes an entry; any thread.
struct TARVEX_EXPORT PictureSize
{
    uint64_t width = 0, height = 0;
    int bytesPerPixel = 4;
    double bytes() const { return double(width) * double(height) * bytesPerPixel; }
};
// Exported for the fuzz harness; the reader program's picture job sizes icons with it.
TARVEX_EXPORT bool iconPictureSize(const std::string& file, PictureSize& largest, std::string& error);

// The image library's readers allocate the whole picture a header declares before they
// decode it, so a few hundred bytes can ask for gigabytes. The declared picture (as the 8-bit
// RGB image a read gives, and as the samples a TIFF codec decodes) must fit what the file can
// hold: kMaxPictureRatio bytes from one byte of file, beyond what deflate (1032), PackBits
// and LZW give, and beyond baseline JPEG. (A nearly blank progressive JPEG or fax TIFF of
// more than that ratio is refused too.) jpegDecodeError applies it before it decodes, and the
// TIFF reader (TiffPicture.h) to each tile; a whole TIFF picture is held to the room alone, as
// its fax codes and overlapping strips may hold far more.
constexpr double kMaxPictureRatio = 4096.0;

} // namespace picturecheck
