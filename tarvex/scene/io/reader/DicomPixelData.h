#pragma once

// How many bytes of pixel data a DICOM file holds, and the frame its header declares, as the
// workstation reads them before a reader program sees the file: a walk of the data set's
// element headers (no value is decoded, no library runs), each length held to the file's size.
// A compressed file can give no more than its codec gives for that many bytes of its own
// syntax, whatever else the file holds.

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace readerio {

struct PixelDataHeld
{
    // The walk went from the file meta header (or the first element of a data set that has
    // none) to the top-level Pixel Data element, or to the end of the data set when it holds
    // none. False for a file the walk cannot follow: a
    // length past its end, a value representation of no known kind, an undefined length on an
    // element that holds no items, nesting deeper or elements more than any image has.
    bool walked = false;
    // The Transfer Syntax UID of the file meta header, without its padding; empty when the file
    // has no meta header or its header names none.
    std::string syntax;
    bool pixelData = false;
    // The pixel data is in fragments (undefined length), as a compressed syntax keeps it.
    bool encapsulated = false;
    // The bytes of the pixel data: the fragments of encapsulated pixel data added up (the first
    // item, the basic offset table, left out), or the value of pixel data of defined length.
    uint64_t pixelBytes = 0;
    // The pixels the header declares: Rows x Columns x Number of Frames (1 when absent). A
    // Rows or Columns that is absent or not one 16-bit value counts as the largest it could
    // be (65,535), and a Number of Frames that is not a short run of digits as no bound.
    uint64_t declaredPixels = 0;
};

// The walk of the DICOM file at `path` (local 8-bit) of `size` bytes: from the 128-byte
// preamble, "DICM" and the file meta header, or from byte 0 for a file without them (as older
// writers leave a data set, with or without its meta header) when it starts with the meta
// header or an even group up to 0008 in little endian. A data set in a named syntax is walked as
// explicit VR little endian, which every compressed syntax is (implicit VR for implicit VR
// little endian); without a syntax named, as its first element reads: explicit VR when it holds
// a known value representation, implicit otherwise. Reads the element headers only, a block of
// 64 KiB at a time from where the walk stands.
TARVEX_EXPORT PixelDataHeld dicomPixelDataOf(const std::string& path, uint64_t size);

// The same walk over the `size` bytes of a file at `bytes`.
TARVEX_EXPORT PixelDataHeld dicomPixelDataOf(const unsigned char* bytes, size_t size);

} // namespace readerio
