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

// A deflated data set inflates to at most 1032 times its bytes (deflate's longest match, 258
// bytes, in a code of at least 2 bits), each inflated byte as an uncompressed file's.
constexpr uint64_t kDeflatedVoxelBytesPerByte = 1032 * kUncompressedVoxelBytesPerByte;

// RLE's best case is a replicate run: 2 bytes (a count of -127 and the byte) give 128 bytes of
// one of a frame's byte planes, 64 : 1 per segment; each segment holds one byte of every pixel,
// so an 8-bit pixel's one segment gives 64 pixels a byte, 128 voxel bytes (an all-zero 8-bit
// slice of 4096 x 4096 made by dcmtk's dcmcrle: 262,796 bytes of file for 33.5 MB of voxels,
// 127.7 a byte). With 1-bit pixels packed 8 a byte, which no writer makes but nothing forbids,
// 8 times as many.
constexpr uint64_t kRleVoxelBytesPerByte = 64 * 8 * sizeof(short);

// Every other compressed syntax: what the reader program's walk of a file lets through, pixel
// data that declares at most dicomcheck::kMaxCompressionRatio (65,536) bytes a byte of its file,
// each byte a voxel of 2 bytes at the most. The codecs themselves reach further on a blank
// frame: JPEG-LS codes a run of up to 2^15 samples in one bit (run mode with J = 15), 2^19
// voxel bytes a byte (dcmtk's dcmcjpls gives 33.5 MB of voxels from 1,182 bytes of file for an
// all-zero 4096 x 4096 slice, 28,400 a byte); a JPEG 2000 code stream whose packets are all
// empty is about 80 bytes for a frame of any size; JPEG's DCT costs at least a bit for a block
// of 64 pixels, and the library may take a stream of one JPEG kind for another's. So these
// files are held to the walk's bound.
constexpr uint64_t kOtherCompressedVoxelBytesPerByte = 65536 * sizeof(short);

// The Transfer Syntax UID of the file meta header at the start of `head` (the first bytes of a
// file: the 128-byte preamble, "DICM", then group 0002 in explicit VR little endian), without
// its padding; empty when there is none or the walk of the group fails.
TARVEX_EXPORT std::string transferSyntaxOf(const std::string& head);

// Whether the syntax stores pixels as they are (implicit or explicit VR, little or big endian,
// or in fragments uncompressed): no pixel from fewer bits than the pixel data holds.
TARVEX_EXPORT bool uncompressedSyntax(const std::string& uid);

// The most voxel bytes a file of `bytes` bytes in the transfer syntax `uid` can give (an empty
// or unknown syntax: the most of any compressed one).
TARVEX_EXPORT uint64_t voxelBytesAtMost(const std::string& uid, uint64_t bytes);

// What a file can give an answer, at most: its voxels, and what the entries of its tags cost the
// workstation (readerio::kTagEntryCost each; an element takes at least 8 bytes of the data set,
// which a deflated file inflates first).
struct FileGives
{
    uint64_t voxelBytes = 0;
    uint64_t tagBytes = 0;
};

// What the DICOM file at `path` (local 8-bit) of `bytes` bytes can give, by the syntax its meta
// header names. Reads at most the first 4 KiB of the file.
TARVEX_EXPORT FileGives dicomFileGivesAtMost(const std::string& path, uint64_t bytes);
inline uint64_t dicomVoxelBytesAtMost(const std::string& path, uint64_t bytes)
{
    return dicomFileGivesAtMost(path, bytes).voxelBytes;
}

} // namespace readerio
