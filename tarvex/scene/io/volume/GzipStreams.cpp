#include "scene/io/volume/GzipStreams.h"

#include "scene/io/FileBytes.h"
#include "scene/model/FileReplacement.h"

#include "itkMacro.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace gzipstreams {

namespace {

    [[noreturn]] void refuseDamaged(const std::string& file, const std::string& why)
    {
        itkGenericExceptionMacro(<< "The compressed data of " << file << " is damaged: " << why);
    }

    // The unpacked length a gzip file's last member states (modulo 2^32), after the checks
    // that the file opened, is a regular file and can hold a gzip stream at all.
    uint32_t trailerLength(const std::string& file, filebytes::FileBytes& in)
    {
        if (!in.isOpen())
            itkGenericExceptionMacro(<< "Could not read " << file << ": " << in.error());
        if (!in.isRegular())
            itkGenericExceptionMacro(<< "Could not read " << file << ": it is not a regular file");
        // The smallest gzip member: a 10-byte head, an empty deflate block, an 8-byte trailer.
        if (in.size() < 18)
            refuseDamaged(file, "the file is too short to hold a gzip stream");
        unsigned char tail[4];
        if (!in.readAt(in.size() - 4, tail, 4))
            itkGenericExceptionMacro(<< "Could not read " << file << ": " << in.error());
        uint32_t length = 0; // gzip stores its numbers little-endian
        for (int i = 0; i < 4; ++i)
            length |= uint32_t(tail[i]) << (8 * i);
        return length;
    }

} // namespace

bool checkStream(const std::string& file, uint64_t limit)
{
    gzFile in = gzopen(file.c_str(), "rbe");
    if (!in)
        return false; // the reader reports it
    // Read and dropped in chunks of zlib's own buffer size: a larger chunk is only more memory
    // to clear for each file.
    gzbuffer(in, 1 << 16);
    std::vector<char> chunk(1 << 16);
    uint64_t done = 0;
    int got = 0;
    while (done < limit) {
        got = gzread(in, chunk.data(), unsigned(std::min<uint64_t>(chunk.size(), limit - done)));
        if (got <= 0)
            break;
        done += uint64_t(got);
    }
    int code = Z_OK;
    const char* text = gzerror(in, &code);
    const std::string message = text ? text : "";
    // Whole when the stream ended before the limit; a stream exactly `limit` long counts as
    // unfinished, which only costs the caller a second look.
    const bool whole = got == 0;
    gzclose(in);
    if (got < 0 || (code != Z_OK && code != Z_STREAM_END))
        refuseDamaged(file, message);
    return whole;
}

Unpacked unpackWhole(const std::string& file, void* out, size_t size)
{
    // Read, not mapped: a file another program cuts short while it is unpacked must cost the
    // load, not the process (a mapped page that is gone raises SIGBUS).
    filebytes::FileBytes in(file);
    const auto refuseChanged = [&] { itkGenericExceptionMacro(<< "Could not read " << file << ": " << in.error()); };
    // The length in the trailer first: a file of another size is left to the stream reader
    // without reading it whole.
    if (trailerLength(file, in) != uint32_t(size))
        return Unpacked::OtherSize;
    if (!in.readAll())
        refuseChanged();

    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater)
        throw std::bad_alloc();
    size_t read = 0, written = 0;
    const libdeflate_result result =
        libdeflate_gzip_decompress_ex(inflater.get(), in.data(), in.size(), out, size, &read, &written);
    // The bytes unpacked are those the file held when it was opened; one changed meanwhile is
    // refused all the same, so that what is shown is never a file that is no longer there.
    if (!in.unchanged())
        refuseChanged();
    switch (result) {
    case LIBDEFLATE_SUCCESS:
        return read == in.size() && written == size ? Unpacked::Whole : Unpacked::OtherSize;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Unpacked::OtherSize;
    case LIBDEFLATE_BAD_DATA:
    default:
        // A cut stream is bad data too: its last block or its trailer is missing.
        refuseDamaged(file, "the stream is broken, cut short or fails its check sum");
    }
}

Unpacked unpackWholeInParts(const std::string& file, size_t skip, size_t size,
    const std::function<bool(uint64_t at, const void* part, size_t bytes)>& sink)
{
    filebytes::FileBytes in(file);
    const auto refuseChanged = [&] { itkGenericExceptionMacro(<< "Could not read " << file << ": " << in.error()); };
    if (skip > size || trailerLength(file, in) != uint32_t(size))
        return Unpacked::OtherSize;

    struct Inflater
    {
        z_stream z {};
        bool started = false;
        ~Inflater()
        {
            if (started)
                inflateEnd(&z);
        }
    } inflater;
    // 15 + 16: the largest window, in a gzip wrapper only.
    const int init = inflateInit2(&inflater.z, 15 + 16);
    if (init == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (init != Z_OK)
        refuseDamaged(file, "the unpacker could not start");
    inflater.started = true;
    z_stream& z = inflater.z;

    std::vector<unsigned char> input(kPartBytes), output(kPartBytes);
    uint64_t read = 0, unpacked = 0;
    size_t filled = 0; // of `output`, not yet handed to the sink
    int code = Z_OK;
    while (code != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (read == in.size())
                refuseDamaged(file, "the stream is cut short");
            const size_t n = size_t(std::min<uint64_t>(input.size(), in.size() - read));
            if (!in.readAt(read, input.data(), n))
                refuseChanged();
            read += n;
            z.next_in = input.data();
            z.avail_in = uInt(n);
        }
        // The skipped bytes first, into the same buffer, then the sink's parts, each filled whole.
        const uint64_t toSkip = unpacked < skip ? skip - unpacked : 0;
        const size_t room = toSkip > 0 ? size_t(std::min<uint64_t>(toSkip, output.size())) : output.size() - filled;
        z.next_out = output.data() + (toSkip > 0 ? 0 : filled);
        z.avail_out = uInt(room);
        code = inflate(&z, Z_NO_FLUSH);
        if (code == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            refuseDamaged(file, z.msg ? z.msg : "the stream is broken or fails its check sum");
        const size_t produced = room - z.avail_out;
        unpacked += produced;
        if (unpacked > size)
            return Unpacked::OtherSize;
        if (toSkip == 0)
            filled += produced;
        if (filled == output.size() || (code == Z_STREAM_END && filled > 0)) {
            if (!sink(unpacked - skip - filled, output.data(), filled))
                itkGenericExceptionMacro(<< "Could not read " << file << ": its voxels could not be stored");
            filled = 0;
        }
    }
    // One member that ends the file, of exactly the size, its trailer checked by zlib.
    if (z.avail_in != 0 || read != in.size() || unpacked != size)
        return Unpacked::OtherSize;
    if (!in.unchanged())
        refuseChanged();
    return Unpacked::Whole;
}

struct GzipWriter::Stream
{
    z_stream z {};
    bool started = false;
    std::vector<unsigned char> out = std::vector<unsigned char>(1 << 20);
};

GzipWriter::GzipWriter(FileReplacement& to, int level)
    : to_(to)
    , z_(new Stream)
{
    // 15 + 16: the largest window, in a gzip wrapper.
    z_->started = deflateInit2(&z_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!z_->started)
        error_ = QStringLiteral("the compressor could not start");
}

GzipWriter::~GzipWriter()
{
    if (z_->started)
        deflateEnd(&z_->z);
    delete z_;
}

bool GzipWriter::pump(const unsigned char* data, size_t size, bool last)
{
    if (!error_.isEmpty())
        return false;
    z_stream& z = z_->z;
    // zlib counts in unsigned int: a larger buffer goes in pieces.
    constexpr size_t kPiece = size_t(1) << 30;
    do {
        const size_t piece = std::min(size, kPiece);
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = uInt(piece);
        data += piece;
        size -= piece;
        const int flush = last && size == 0 ? Z_FINISH : Z_NO_FLUSH;
        int code = Z_OK;
        do {
            z.next_out = z_->out.data();
            z.avail_out = uInt(z_->out.size());
            code = deflate(&z, flush);
            if (code == Z_STREAM_ERROR) {
                error_ = QStringLiteral("the compressor failed");
                return false;
            }
            const size_t produced = z_->out.size() - z.avail_out;
            if (produced && !to_.write(reinterpret_cast<const char*>(z_->out.data()), produced)) {
                error_ = to_.errorString();
                return false;
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    } while (size > 0);
    return true;
}

bool GzipWriter::write(const void* data, size_t size)
{
    return size == 0 || pump(static_cast<const unsigned char*>(data), size, false);
}

bool GzipWriter::finish() { return pump(nullptr, 0, true); }

} // namespace gzipstreams
