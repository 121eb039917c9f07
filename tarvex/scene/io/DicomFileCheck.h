#pragma once

// A walk over the data elements of a DICOM file, run before the DICOM library sees the file.
// Internal to the DICOM reader.
//
// The library (built with its assertions on) aborts the process on some files it cannot read
// to the end: a damaged file meta header, or a file without the "DICM" marker whose encoding it
// has to guess and whose guess fails half-way. It also allocates whatever length an element
// declares before it reads the value, so a few bytes can ask for gigabytes. Its folder scan
// reads every file of the folder, so every file is walked here first.

#include <string>

namespace dicomcheck {

// Lossless codecs give far less than this on any real frame (a blank one included); a header
// that declares more pixels than its compressed data could give at this ratio asks the codec
// for memory the file cannot fill.
constexpr uint64_t kMaxCompressionRatio = 65536;

struct FileCheck
{
    std::string error;              // what is wrong; empty when the file is sound
    std::string seriesUid;          // Series Instance UID (0020,000E) when the walk met it, else empty; as the
                                    // library keys series: its letters, digits and dots alone
    bool hasImage = false;          // pixel data at the top level
    bool hasInstanceNumber = false; // an Instance Number (0020,0013) with a digit
};

// Walks every data element of the file at `file` (local 8-bit path), nested sequences and
// items included, from the file meta header (after the 128-byte preamble and "DICM", when
// present; without the marker the file must start with its first element) to the end of the
// file. The data set is walked in the encoding the meta header's Transfer Syntax UID names
// (implicit or explicit VR, little or big endian; every compressed syntax is explicit VR
// little endian); without one, in the encoding the first element shows (explicit VR when it
// carries a known value representation). A deflated data set is refused (the library
// asserts on its inflating stream).
//
// The file is sound when every element is whole, every defined length lies within its file
// (or item), undefined lengths stand only on sequences and encapsulated pixel data, the file
// meta header holds no sequence or undefined length and has a data set after it, a file
// without the marker starts with a group of 0002 or above, encapsulated pixel data declares
// (Rows, Columns, Samples per Pixel, Bits Allocated, Number of Frames) no more bytes than its
// file holds times kMaxCompressionRatio, and every RLE frame's header names one segment for
// each byte of a pixel, all within the frame. The elements the library reads as typed values
// while it reads an image must suit it: the value representation it expects (or UN), one
// 16-bit value where it expects one, Samples per Pixel 1, 3 or 4, a Bits Allocated of 1 or
// more beside pixel data, a Number of Frames beside a Frame Increment Pointer, a whole palette
// in a palette picture, a Recognition Code (when there) starting with ACR-NEMA, no colour model of compressed
// pixel data (partial-range or irreversible YBR) on uncompressed pixels; uncompressed
// pixel data as long as the header declares at least (Bits Allocated 1, 12 or a multiple of
// 8; packed 12-bit data in whole groups of 3 bytes). A file that cannot be opened gives "cannot be
// opened". Memory: the first 64 KiB of the file are read (the elements of nearly every image lie
// there); only a file whose walk needs more is mapped whole. Any thread.
FileCheck checkFile(const std::string& file);

} // namespace dicomcheck
