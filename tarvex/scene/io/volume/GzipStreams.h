#pragma once

// The gzip streams of ".nii.gz" files, read and written without the NIfTI library's own gzip
// code; internal to the scene model. Reading checks what it reads: every function that
// unpacks refuses a damaged or cut stream (the CRC and length in gzip's trailer included).

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class FileReplacement;

namespace gzipstreams {

// Unpacks the gzip file `file` (local 8-bit path) through zlib, at most `limit` bytes of it,
// and drops them. Throws an image-library exception "The compressed data of <file> is damaged:
// <zlib's reason>" when the stream is damaged or cut short within what was unpacked. Returns
// true when the whole stream was unpacked (and so checked to its trailer), false when it goes
// on past `limit`. A file that cannot be opened is left to the reader and gives false.
bool checkStream(const std::string& file, uint64_t limit = UINT64_MAX);

// What unpackWhole did.
enum class Unpacked
{
    Whole,    // `out` holds the whole stream, which is exactly `size` bytes, checked
    OtherSize // the file is not one gzip stream of exactly `size` bytes; `out` means nothing
};

// Unpacks the gzip file `file` (local 8-bit path) in one pass into `out`, which holds `size`
// bytes: the whole file is read into memory and unpacked at once (libdeflate), several times
// faster than zlib's stream. The length in gzip's trailer (the size modulo 2^32) must be `size`
// before anything is read whole or written to `out`, and the stream must be a single gzip
// member ending at the end of the file; otherwise (several members, bytes after the stream,
// another length) gives OtherSize, for a reader that takes any stream to do the work. Throws as
// checkStream on a damaged or cut stream, and "Could not read <file>: <why>" when the file
// cannot be read or is changed or cut short by another program at any moment of the call.
Unpacked unpackWhole(const std::string& file, void* out, size_t size);

// As unpackWhole, the same checks and results, but through zlib's stream in parts: the file is
// read and unpacked a part at a time through buffers of this call's own, reused for each part,
// and the stream's bytes after its first `skip` are handed to `sink` as they come (`at` counts
// from that byte; every part but the last is a whole number of `kPartBytes`). For a destination
// better written by the kernel than through memory: shared memory filled through its
// descriptor, whose pages a write through a new mapping would fault in one at a time. `sink`
// returning false stops the call with "Could not read <file>: its voxels could not be stored".
// A stream of another size may have handed parts to `sink` before OtherSize.
constexpr size_t kPartBytes = size_t(1) << 20;
Unpacked unpackWholeInParts(const std::string& file, size_t skip, size_t size,
    const std::function<bool(uint64_t at, const void* part, size_t bytes)>& sink);

// Compresses what is written to it as one gzip stream at `level` into `to` as it comes, so
// nothing uncompressed is ever stored. Every failure is kept: the first one's reason is
// error(), and every later call does nothing.
class GzipWriter
{
public:
    GzipWriter(FileReplacement& to, int level);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    bool write(const void* data, size_t size);
    // Ends the stream (its trailer written); false on any failure, now or before.
    bool finish();
    // Why it failed, in plain words (for a failed write, the system's reason); empty while
    // nothing failed.
    QString error() const { return error_; }

private:
    bool pump(const unsigned char* data, size_t size, bool last);

    FileReplacement& to_;
    struct Stream;
    Stream* z_ = nullptr;
    QString error_;
};

} // namespace gzipstreams
