#pragma once

// What a DICOM file can give a reader program's answer, known to the workstation before the
// program reads it: the most 16-bit voxels its pixel data can decode to, from the file's size
// and the Transfer Syntax UID of its file meta header (the one part of the file the workstation
// reads itself, a walk of a few elements at its start).

#include "TarvexExport.h"

#include <cstdint>
#include <string>

namespace readerio {

// An uncompressed file's pixel data holds at most 8 pixels a byte (1-bit pixels; 8-bit and
// 1-bit pixels widen to 16-bit voxels), each a voxel of 2 bytes.
constexpr uint64_t kUncompressedVoxelBytesPerByte = 16;

// The Transfer Syntax UID of the file meta header at the start of `head` (the first bytes of a
// file: the 128-byte preamble, "DICM", then group 0002 in explicit VR little endian), without
// its padding; empty when there is none or the walk of the group fails.
TARVEX_EXPORT std::string transferSyntaxOf(const std::string& head);

// Whether the syntax stores pixels as they are (implicit or explicit VR, little or big endian,
// or in fragments uncompressed): no pixel from fewer bits than the pixel data holds.
TARVEX_EXPORT bool uncompressedSyntax(const std::string& uid);

// The most voxel bytes the file at `path` (local 8-bit) of `bytes` bytes can give: 16 a byte
// where its meta header names an uncompressed syntax, else what the largest ratio a lossless
// codec reaches gives (DicomFileCheck.h). Reads at most the first 4 KiB of the file.
TARVEX_EXPORT uint64_t dicomVoxelBytesAtMost(const std::string& path, uint64_t bytes);

} // namespace readerio
