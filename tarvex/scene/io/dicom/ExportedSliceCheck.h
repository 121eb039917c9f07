#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// What the workstation checks of each slice file a reader program wrote for a DICOM export,
// before the series is moved into the user's folder: the program's word that it wrote the file
// is not taken, its bytes are looked at. Its own small walk of the file's structure, never the
// DICOM library (which reads outside bytes only in the reader program), strict to what the
// export writes and bounded by the bytes it is given.
namespace exportedslice {

// The value an element of the slice must hold, as the workstation gave it.
struct Value
{
    // The text, compared byte for byte with the element's value without the blanks or NULs
    // that pad it; for a decimal string, its numbers.
    std::string text;
    // A decimal string ("DS", parts apart by "\"): each part the same number within the six
    // significant digits it is written with, however the library spells it.
    bool decimal = false;
    // An element the library may leave out; when there, it holds the value.
    bool mayLack = false;
};

// What one slice of the export must be.
struct Expected
{
    Expected() = default;
    Expected(uint32_t rows, uint32_t columns, uint64_t largestHeader)
        : rows(rows)
        , columns(columns)
        , largestHeader(largestHeader)
    { }

    uint32_t rows = 0;
    uint32_t columns = 0;
    // The most bytes before the pixel data's value: the preamble, the file meta group and the
    // data set's elements, as large as the text the workstation sent can make them.
    uint64_t largestHeader = 0;
    // The elements the workstation gave, by tag (group << 16 | element), in the file meta group
    // or the data set; each must be there once and hold its value.
    std::map<uint32_t, Value> values;
    // The Pixel Representation the slice must have (1: signed), -1 for any.
    int32_t pixelRepresentation = -1;
    // The voxels sent for the slice (rows x columns, a row after another), which the pixel data
    // must hold, value for value; null compares none.
    const int16_t* pixels = nullptr;
};

// How many bytes of a file's start problem() needs to see: the largest header, and the
// slice's pixels when they are compared, or the file when it is shorter.
TARVEX_EXPORT uint64_t headBytes(const Expected& expected, uint64_t fileBytes);

// Empty when a file of `fileBytes` bytes, whose first `size` bytes are `head` (headBytes of
// them, or fewer when fewer could be read), is a whole slice: a 128-byte preamble and "DICM";
// a file meta group of explicit VR little endian elements (group 0002, group length first)
// naming implicit or explicit VR little endian as the transfer syntax; then data set elements
// in it, in rising tag order, each of even defined length (no sequence of undefined length),
// among them Rows and Columns of the expected values,
// Bits Allocated 16 and every one of the expected values; up to the pixel data (7FE0,0010, OW
// or OB), whose value holds exactly rows x columns x 2 bytes, starts within the largest header,
// ends the file and holds the expected pixels. Else what is wrong, in plain words ("it is
// empty", "it holds 12 bytes after its pixels", "its element (0010,0010) holds ... where the
// series has ...", "37 of its 4096 pixels differ from the volume's", ...).
TARVEX_EXPORT std::string problem(const unsigned char* head, size_t size, uint64_t fileBytes, const Expected& expected);

} // namespace exportedslice
