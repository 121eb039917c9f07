#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What the workstation checks of each slice file a reader program wrote for a DICOM export,
// before the series is moved into the user's folder: the program's word that it wrote the file
// is not taken, its bytes are looked at. Its own small walk of the file's structure, never the
// DICOM library (which reads outside bytes only in the reader program), strict to what the
// export writes and bounded by the bytes it is given.
namespace exportedslice {

// What one slice of the export must be.
struct Expected
{
    uint32_t rows = 0;
    uint32_t columns = 0;
    // The most bytes before the pixel data's value: the preamble, the file meta group and the
    // data set's elements, as large as the text the workstation sent can make them.
    uint64_t largestHeader = 0;
};

// How many bytes of a file's start problem() needs to see: the largest header, or the file
// when it is shorter.
TARVEX_EXPORT uint64_t headBytes(const Expected& expected, uint64_t fileBytes);

// Empty when a file of `fileBytes` bytes, whose first `size` bytes are `head` (headBytes of
// them, or fewer when fewer could be read), is a whole slice: a 128-byte preamble and "DICM";
// a file meta group of explicit VR little endian elements (group 0002, group length first)
// naming implicit or explicit VR little endian as the transfer syntax; then data set elements
// in it, in rising tag order, each of even defined length (no sequence of undefined length),
// among them Rows and Columns of the expected values and
// Bits Allocated 16; up to the pixel data (7FE0,0010, OW or OB), whose value holds exactly
// rows x columns x 2 bytes, starts within the largest header and ends the file. Else what is
// wrong, in plain words ("it is empty", "it holds 12 bytes after its pixels", ...).
TARVEX_EXPORT std::string problem(const unsigned char* head, size_t size, uint64_t fileBytes, const Expected& expected);

} // namespace exportedslice
