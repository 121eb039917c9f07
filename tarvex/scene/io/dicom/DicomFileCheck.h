#pragma once

// A walk over the data elements of a DICOM file, run before the DICOM library sees the file.
// Internal to the DICOM reader.
//
// The library runs in the reader program, which a fault of the library ends alone: a file it
// aborts or crashes on costs its series, with one line naming the file. The walk is there for
// what the library would not say: a file cut short (an interrupted copy) whose image it would
// fill up with made-up voxels, a header that asks for far more memory than its file could
// fill, and the Series Instance UID of a file that is left out, so that its series is not read
// with a slice missing. Its folder scan reads every file of the folder, so every file is
// walked here first.

#include <string>

namespace dicomcheck {

// Lossless codecs give far less than this on any real frame (a blank one included); a header
// that declares more pixels than its compressed data could give at this ratio asks the codec
// for memory the file cannot fill: a few hundred bytes could have the reader program take
// gigabytes of the machine's memory before its limit ends it.
constexpr uint64_t kMaxCompressionRatio = 65536;

struct FileCheck
{
    std::string error;               // what is wrong; empty when the file is sound
    std::string seriesUid;           // Series Instance UID (0020,000E) when the walk met it, else empty; as the
                                     // library keys series: its letters, digits and dots alone
    bool hasImage = false;           // pixel data at the top level
    bool hasInstanceNumber = false;  // an Instance Number (0020,0013) with a digit
    bool imageWithoutPixels = false; // Rows and Columns at the top level, but no pixel data
};

// Walks every data element of the file at `file` (local 8-bit path), nested sequences and
// items included, from the file meta header (after the 128-byte preamble and "DICM", when
// present; without the marker the file must start with its first element) to the end of the
// file. The data set is walked in the encoding the meta header's Transfer Syntax UID names
// (implicit or explicit VR, little or big endian; every compressed syntax is explicit VR
// little endian); without one, in the encoding the first element shows (explicit VR when it
// carries a known value representation). A deflated data set is inflated and walked as explicit
// VR little endian (its first 64 KiB inflated; all of it, up to 1 GiB, only when the walk needs
// more); one that does not inflate to its end is refused.
//
// The file is sound when every element is whole, every defined length lies within its file
// (or item), no tag occurs twice in one data set (the file meta header and each item of a
// sequence are data sets of their own; the order of the elements is left to the library),
// undefined lengths stand only on sequences and encapsulated pixel data, the file meta header
// holds no sequence or undefined length and has a data set after it, a file without the marker
// starts with an even group from 0002 to 0008 (and not as a big endian one; anything else, a
// text file above all, "is not a DICOM file"),
// encapsulated pixel data declares (Rows, Columns, Samples per Pixel, Bits Allocated, Number
// of Frames) no more bytes than its file holds times kMaxCompressionRatio, and uncompressed
// pixel data is as long as the header declares at least (Bits Allocated 1, 12 packed or a
// multiple of 8). What the elements hold beyond that is left to the library. A file that
// cannot be opened gives "cannot be opened". Memory: the first 64 KiB of the file are read (the
// elements of nearly every image lie there); only a file whose walk needs more is read whole
// (never mapped). Any thread.
FileCheck checkFile(const std::string& file);

} // namespace dicomcheck
