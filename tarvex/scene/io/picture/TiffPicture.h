#pragma once

// TIFF pictures read with libtiff directly, for the 2-D picture reader. Internal to the readers.
//
// The image library's TIFF reader copies every tag of the file into its metadata with counts
// of its own and reads past the values of some damaged tags, and it follows looping directory
// chains; so TIFF files never reach it. Only the first directory is read, and the work is
// bounded before anything is decoded: the compression must be one of the common ones, every
// strip or tile must lie within the file, and what the picture decodes to must fit the room
// (below). The file is read whole into memory of the process's own
// first and never mapped (FileBytes.h): one cut short or written over while it is read is
// refused, where a mapped one would end the process. Only a regular file is read, and only
// when its size, and then the picture its directory declares, fit the memory the workstation
// has room for (ReadingRoom.h).

#include <cstdint>
#include <string>
#include <vector>

namespace tiffpicture {

struct Picture
{
    uint32_t width = 0, height = 0;
    double spacing[2] = {1, 1}; // mm per pixel, from the resolution tags (inch or cm), else 1
    std::vector<uint8_t> rgb;   // width * height * 3 bytes, rows top down, pixels left to right
    // Set when the samples are not 8-bit: the name of their type ("unsigned_short", "float", ...)
    // as the image library writes it. Integer samples keep their low 8 bits, as the library's
    // conversion did; floating-point ones are cut to 0 ... 255.
    std::string convertedFrom;
};

// Reads the first picture of the TIFF file at `file` (local 8-bit path) as 8-bit RGB: grey
// samples are repeated, samples beyond the third (alpha) dropped, the rows put in top-down
// order whatever the file's orientation. 8-, 16-, 32- and 64-bit samples (unsigned, signed,
// floating point) in grey (either polarity, read as stored) or RGB, chunky or planar, in strips
// or tiles, are read sample by sample; anything else libtiff can turn into RGBA (palettes,
// 1- to 4-bit samples, YCbCr, CMYK) is read through its RGBA interface. Returns false with
// `error` set (libtiff's own words where it gave any) when the file is refused. Any thread.
bool readTiff(const std::string& file, Picture& picture, std::string& error);

} // namespace tiffpicture
