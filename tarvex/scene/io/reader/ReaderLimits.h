#pragma once

// The limits the reader program keeps what it sends to, and the workstation holds every answer
// to: one table for both sides. The honest program never sends past them (it cuts a text or a
// volume's tags, or refuses that volume itself with a line naming its file), so an answer past
// them comes from a program that lies; the workstation refuses that volume alone and takes
// the folder's others.

#include <cstddef>
#include <cstdint>

namespace readerio {

// Lengths, mm.
constexpr double kLargestLength = 1e6; // 1 km, beyond any body or room
// The smallest spacing of pixels or slices: 1 pm, below what any scanner or microscope
// gives (cryo-electron microscopy samples at fractions of a nanometre, 1e-7 mm and less).
constexpr double kSmallestSpacing = 1e-9;

constexpr uint64_t kLargestSide = 1u << 20; // voxels along an axis

// The most bytes one byte of a gzip (deflate) stream unpacks to: deflate's longest match, 258
// bytes, coded in two bits at best, and a block's end and header amortised, gives 1032 : 1. A
// volume file's voxels are held to what its stored bytes can give at that ratio when it is
// compressed.
constexpr uint64_t kLargestDeflateRatio = 1032;

// Text: a name, a path, a series' key, one tag's key or value.
constexpr size_t kLargestText = 1u << 16;
// A UID as DICOM allows it; what is longer is no UID and is shown cut to this.
constexpr size_t kLargestUid = 64;

// A volume's tags: at most this many entries...
constexpr size_t kLargestTagCount = 1u << 16;
// ... each costing the workstation its text and what an entry of the volume's dictionary
// (itk::MetaDataDictionary, std::string key and value) takes beside it. Measured with glibc's
// mallinfo2 (uordblks + hblkhd before and after) over 1,000 and 65,535 entries of a 9-byte
// key: 144 bytes an entry with values of 0 or 2 bytes, 192 with values of 16 bytes (a string
// past its 15 inline characters takes a heap block of its own: its length, the terminator,
// glibc's 8-byte header and rounding to 16). So an entry is counted as its key and value
// plus 144 + 2 x 24 bytes, which covers both strings once they leave the inline room.
constexpr uint64_t kTagEntryCost = 192;
// What all of a volume's tags may cost, text and entries: the program keeps what it sends
// within it (tags past it are left out, large binary values first of all), and the workstation
// refuses more.
constexpr uint64_t kLargestTagBytes = uint64_t(16) << 20; // 65,536 short tags fit

// What one tag of `keyBytes` and `valueBytes` costs the workstation.
constexpr uint64_t tagCost(uint64_t keyBytes, uint64_t valueBytes) { return keyBytes + valueBytes + kTagEntryCost; }

} // namespace readerio
