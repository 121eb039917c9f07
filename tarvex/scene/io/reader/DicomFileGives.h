#pragma once

// What a DICOM file can give a reader program's answer, known to the workstation before the
// program reads it: the most 16-bit voxels its pixel data can decode to, from the file's size
// and the Transfer Syntax UID of its file meta header (a walk of a few elements at its start),
// and for a compressed file from its bytes of pixel data and the frame its header declares (a
// walk of its element headers). The workstation reads these itself; no library decodes them.

#include "TarvexExport.h"
#include "scene/io/reader/DicomPixelData.h"

#include <cstdint>
#include <string>

namespace readerio {

// An uncompressed file's pixel data holds at most 8 pixels a byte (1-bit pixels; 8-bit and
// 1-bit pixels widen to 16-bit voxels), each a voxel of 2 bytes.
constexpr uint64_t kUncompressedVoxelBytesPerByte = 16;

// A deflated data set inflates to at most 1032 times its bytes (deflate's longest match, 258
// bytes, in a code of at least 2 bits), each inflated byte as an uncompressed file's.
constexpr uint64_t kDeflatedVoxelBytesPerByte = 1032 * kUncompressedVoxelBytesPerByte;

// The compressed syntaxes give per byte of their pixel data (the fragments of its encapsulated
// value, readerio::dicomPixelDataOf), not of the file: the rest of a file decodes to no pixel.
//
// RLE's best case is a replicate run: 2 bytes (a count of -127 and the byte) give 128 bytes of
// one of a frame's byte planes, 64 : 1 per segment; each segment holds one byte of every pixel,
// so an 8-bit pixel's one segment gives 64 pixels a byte, 128 voxel bytes (an all-zero 8-bit
// slice of 4096 x 4096 made by dcmtk's dcmcrle: 262,796 bytes of file for 33.5 MB of voxels,
// 127.7 a byte). With 1-bit pixels packed 8 a byte, which no writer makes but nothing forbids,
// 8 times as many.
constexpr uint64_t kRleVoxelBytesPerByte = 64 * 8 * sizeof(short);

// JPEG-LS: a frame's code stream holds its SOI, SOF55, SOS and EOI markers (25 bytes with one
// component), then the coded samples. A sample costs the fewest bits in run mode, where each
// '1' bit codes a run of 2^J samples, J from the run-length table whose largest entry is 15; a
// run that reaches the end of its line costs a bit of its own unless a '1' ended it there, so
// no line goes without one. One bit gives at most 2^15 samples, a byte (8 bits, 7 after a
// 0xFF) at most 2^18. Components interleaved by sample run as one pixel, and a colour pixel
// becomes one voxel. So at most 2^18 voxels, 2^19 voxel bytes, a byte of pixel data. (dcmtk's
// dcmcjpls codes an all-zero 16-bit slice of 4096 x 4096 in 592 bytes of pixel data, about a
// bit a line: 56,680 voxel bytes a byte; lines of 2^15 samples and more come nearer the bound.)
constexpr uint64_t kJpegLsVoxelBytesPerByte = (uint64_t(8) << 15) * sizeof(short);

// JPEG 2000 has no such ratio: a code stream whose packets are all empty (a bit each, or none
// where its tile-parts stop early, which decoders take) is under a hundred bytes for a frame of
// any size its SIZ marker names, up to 2^32 - 1 a side (OpenJPEG's opj_compress codes an
// all-zero 16-bit slice of 4096 x 4096 in 195 bytes, 172,000 voxel bytes a byte, and a larger
// frame in hardly more). JPEG's DCT costs at least two bits for a block of 64 pixels, its
// lossless process a bit a sample, but the library may take a stream of one JPEG kind for
// another's. For these the bound is what the file's header
// declares, Rows x Columns x Number of Frames (the frame the library decodes into, a voxel a
// pixel; every compressed file is held to it too), and what the reader program's own walk lets
// through: pixel data that declares at most dicomcheck::kMaxCompressionRatio (65,536) bytes a
// byte of its file, each byte a voxel of 2 bytes at the most.
constexpr uint64_t kOtherCompressedVoxelBytesPerByte = 65536 * sizeof(short);

// The Transfer Syntax UID of the file meta header at the start of `head` (the first bytes of a
// file: the 128-byte preamble, "DICM", then group 0002 in explicit VR little endian), without
// its padding; empty when there is none, when the group names two, or the walk of the group
// fails before it names one.
TARVEX_EXPORT std::string transferSyntaxOf(const std::string& head);

// Whether the syntax stores pixels as they are (implicit or explicit VR, little or big endian,
// or in fragments uncompressed): no pixel from fewer bits than the pixel data holds.
TARVEX_EXPORT bool uncompressedSyntax(const std::string& uid);

// The most voxel bytes a file of `bytes` bytes in the transfer syntax `uid` can give, by its
// size alone (an empty or unknown syntax: the most of any compressed one).
TARVEX_EXPORT uint64_t voxelBytesAtMost(const std::string& uid, uint64_t bytes);

// The same for a file whose data set the workstation walked (`held`): a compressed file no more
// than its codec gives for its bytes of pixel data, nor than the frame its header declares; a
// file without pixel data nothing; one the walk could not follow no more than an uncompressed
// file of its size. Without a syntax named (`uid` empty: a file without a meta header), pixel
// data of defined length gives what an uncompressed file of its size does, fragments what the
// least bounded codec gives (the frame the header declares, and the file's size).
TARVEX_EXPORT uint64_t voxelBytesAtMost(const std::string& uid, uint64_t bytes, const PixelDataHeld& held);

// What a file can give an answer, at most: its voxels, and what the entries of its tags cost the
// workstation (readerio::kTagEntryCost each; an element takes at least 8 bytes of the data set,
// which a deflated file inflates first).
struct FileGives
{
    uint64_t voxelBytes = 0;
    uint64_t tagBytes = 0;
};

// What the DICOM file at `path` (local 8-bit) of `bytes` bytes can give, by the syntax its meta
// header names. Reads the first 4 KiB of the file, and the element headers of a compressed one,
// or one without a syntax named, up to its pixel data.
TARVEX_EXPORT FileGives dicomFileGivesAtMost(const std::string& path, uint64_t bytes);
inline uint64_t dicomVoxelBytesAtMost(const std::string& path, uint64_t bytes)
{
    return dicomFileGivesAtMost(path, bytes).voxelBytes;
}

} // namespace readerio
