#include "scene/io/reader/DicomFileGives.h"

#include "scene/io/reader/ReaderLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace readerio {

namespace {

    // The meta header lies at the start, a few hundred bytes as a rule; one that runs past this
    // is not read further (the file keeps the codecs' bound). Each file of a folder is opened
    // for it once before its import.
    constexpr size_t kHeadBytes = 4096;

    uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

    uint32_t le32(const std::string& b, size_t at) { return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16; }

    // The value representations whose length is 32-bit, after two reserved bytes.
    bool longLength(const char* vr)
    {
        for (const char* v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
            if (vr[0] == v[0] && vr[1] == v[1])
                return true;
        return false;
    }

    uint64_t times(uint64_t a, uint64_t b)
    {
        return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
    }

} // namespace

std::string transferSyntaxOf(const std::string& head)
{
    constexpr size_t kPreamble = 128;
    if (head.size() < kPreamble + 4 || head.compare(kPreamble, 4, "DICM") != 0)
        return {};
    size_t at = kPreamble + 4;
    std::string named;
    bool seen = false;
    while (head.size() - at >= 8 && le16(head, at) == 0x0002) {
        const uint16_t element = le16(head, at + 2);
        const char vr[2] = {head[at + 4], head[at + 5]};
        uint64_t length = 0, value = 0;
        if (longLength(vr)) {
            if (head.size() - at < 12)
                return {};
            length = le32(head, at + 8);
            value = at + 12;
        } else {
            length = le16(head, at + 6);
            value = at + 8;
        }
        if (length > head.size() - value)
            return {};
        if (element == 0x0010) {
            std::string uid = head.substr(size_t(value), size_t(length));
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' '))
                uid.pop_back();
            // Named twice, two ways: none is taken here (the walk of the file reads it).
            if (seen && uid != named)
                return {};
            named = uid;
            seen = true;
        }
        at = size_t(value + length);
    }
    return named;
}

bool uncompressedSyntax(const std::string& uid)
{
    for (const char* plain :
        {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.98"})
        if (uid == plain)
            return true;
    return false;
}

namespace {

    constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
    constexpr const char* kRle = "1.2.840.10008.1.2.5";
    constexpr const char* kJpegLsLossless = "1.2.840.10008.1.2.4.80";
    constexpr const char* kJpegLsNearLossless = "1.2.840.10008.1.2.4.81";

} // namespace

uint64_t voxelBytesAtMost(const std::string& uid, uint64_t bytes)
{
    if (uncompressedSyntax(uid))
        return times(bytes, kUncompressedVoxelBytesPerByte);
    if (uid == kDeflated)
        return times(bytes, kDeflatedVoxelBytesPerByte);
    if (uid == kRle)
        return times(bytes, kRleVoxelBytesPerByte);
    return times(bytes, kOtherCompressedVoxelBytesPerByte);
}

uint64_t voxelBytesAtMost(const std::string& uid, uint64_t bytes, const PixelDataHeld& held)
{
    if (uncompressedSyntax(uid) || uid == kDeflated)
        return voxelBytesAtMost(uid, bytes);
    if (!held.walked)
        return times(bytes, kUncompressedVoxelBytesPerByte);
    if (!held.pixelData)
        return 0;
    // Without a syntax named, pixel data of defined length is read as it stands (the library
    // takes the data set for one of the uncompressed syntaxes); fragments may hold any codec's
    // stream, and give what the least bounded of them gives.
    if (uid.empty() && !held.encapsulated)
        return times(bytes, kUncompressedVoxelBytesPerByte);
    uint64_t most =
        std::min(times(bytes, kOtherCompressedVoxelBytesPerByte), times(held.declaredPixels, sizeof(short)));
    if (uid == kRle)
        most = std::min(most, times(held.pixelBytes, kRleVoxelBytesPerByte));
    else if (uid == kJpegLsLossless || uid == kJpegLsNearLossless)
        most = std::min(most, times(held.pixelBytes, kJpegLsVoxelBytesPerByte));
    return most;
}

FileGives dicomFileGivesAtMost(const std::string& path, uint64_t bytes)
{
    std::string head;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head.resize(kHeadBytes);
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::read(fd, &head[got], head.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        head.resize(got);
    }
    if (fd >= 0)
        ::close(fd);
    std::string uid = transferSyntaxOf(head);
    FileGives most;
    // A compressed file's pixel data is found by a walk of its element headers; the others
    // give by their size. A file without a meta header (or the preamble and "DICM" before it),
    // a meta header that names no syntax, or one of them twice, is taken as the walk reads it,
    // so that the bound and the pixel bytes it counts speak of one syntax.
    if (uncompressedSyntax(uid) || uid == kDeflated) {
        most.voxelBytes = voxelBytesAtMost(uid, bytes);
    } else {
        const PixelDataHeld held = dicomPixelDataOf(path, bytes);
        if (!held.syntax.empty())
            uid = held.syntax;
        most.voxelBytes = voxelBytesAtMost(uid, bytes, held);
    }
    constexpr uint64_t kSmallestElement = 8;
    const uint64_t dataSet = uid == kDeflated ? times(bytes, 1032) : bytes;
    most.tagBytes = std::min<uint64_t>(dataSet / kSmallestElement, kLargestTagCount) * kTagEntryCost;
    return most;
}

} // namespace readerio
