#pragma once

// Full decodes of PNG and JPEG files with the codecs' own error handling, run before the image
// library's readers see a file: those readers leave the codecs' default error handling in
// place, under which a damaged file aborts the process (libpng) or makes the reader write
// through a null pointer (libjpeg). Internal to the readers.

#include <string>

namespace picturecheck {

// The codec's description of what is wrong with the PNG or JPEG file at `file` (local 8-bit
// path), or an empty string when it decodes cleanly. A file that cannot be opened gives an
// empty string: the reader reports it. Any thread; memory for one row at a time.
std::string pngDecodeError(const std::string& file);
std::string jpegDecodeError(const std::string& file);

} // namespace picturecheck
