#include "scene/io/reader/DicomPixelData.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace readerio {

// Named, so that a build of several sources as one finds no second le16() or kMaxDepth.
namespace pixelwalk {

    // As the reader program's own walk of a file: deeper nesting or more elements than this is
    // no image any scanner writes, and the walk stays short on a file made to be slow.
    constexpr int kMaxDepth = 32;
    constexpr uint64_t kMaxElements = uint64_t(1) << 22;
    constexpr uint32_t kUndefinedLength = 0xffffffffu;
    constexpr size_t kWindow = 64 * 1024;
    constexpr uint64_t kLargestUs = 0xffff;
    constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";

    // The bytes of the file, read where the walk asks: from memory, or from the file a window at
    // a time (each element header lies in the window, or the window is read anew from it).
    class Bytes
    {
    public:
        Bytes(const unsigned char* memory, uint64_t size)
            : memory_(memory)
            , size_(size)
        { }
        Bytes(int fd, uint64_t size)
            : fd_(fd)
            , size_(size)
        { }

        uint64_t size() const { return size_; }

        // The `n` (at most 16) bytes at `at`, or false when the file does not hold them.
        bool read(uint64_t at, size_t n, unsigned char* out)
        {
            if (at > size_ || n > size_ - at)
                return false;
            if (memory_) {
                std::memcpy(out, memory_ + at, n);
                return true;
            }
            if (at < windowAt_ || at + n > windowAt_ + window_.size()) {
                window_.resize(size_t(std::min<uint64_t>(kWindow, size_ - at)));
                size_t got = 0;
                while (got < window_.size()) {
                    const ssize_t r = ::pread(fd_, window_.data() + got, window_.size() - got, off_t(at + got));
                    if (r < 0 && errno == EINTR)
                        continue;
                    if (r <= 0)
                        break;
                    got += size_t(r);
                }
                window_.resize(got);
                windowAt_ = at;
                if (got < n)
                    return false;
            }
            std::memcpy(out, window_.data() + (at - windowAt_), n);
            return true;
        }

    private:
        const unsigned char* memory_ = nullptr;
        int fd_ = -1;
        uint64_t size_ = 0;
        std::vector<unsigned char> window_;
        uint64_t windowAt_ = 0;
    };

    uint16_t le16(const unsigned char* b) { return uint16_t(b[0] | b[1] << 8); }
    uint32_t le32(const unsigned char* b) { return uint32_t(le16(b)) | uint32_t(le16(b + 2)) << 16; }

    bool isOneOf(const char* const* list, size_t count, const unsigned char* vr)
    {
        for (size_t i = 0; i < count; ++i)
            if (vr[0] == uint8_t(list[i][0]) && vr[1] == uint8_t(list[i][1]))
                return true;
        return false;
    }
    const char* const kLongVRs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    const char* const kShortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "PN", "SH",
        "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    bool longVR(const unsigned char* vr) { return isOneOf(kLongVRs, std::size(kLongVRs), vr); }
    bool shortVR(const unsigned char* vr) { return isOneOf(kShortVRs, std::size(kShortVRs), vr); }
    bool isVR(const unsigned char* vr, const char* which)
    {
        return vr[0] == uint8_t(which[0]) && vr[1] == uint8_t(which[1]);
    }

    class Walk
    {
    public:
        explicit Walk(Bytes& bytes)
            : b_(bytes)
        { }

        PixelDataHeld run()
        {
            PixelDataHeld out;
            uint64_t pos = 0;
            unsigned char marker[4];
            if (b_.read(128, 4, marker) && std::memcmp(marker, "DICM", 4) == 0) {
                pos = 132;
            } else if (!b_.read(0, 2, marker) || !startsADataSet(le16(marker))) {
                return out;
            }
            if (!metaHeader(pos, out.syntax))
                return out;
            // Without a syntax named (no meta header, or one without the element), the data set
            // is read as its first element shows: explicit VR when it holds a value
            // representation, implicit VR otherwise, little endian both. Any other syntax is
            // walked as explicit VR little endian, which every compressed one is.
            bool implicitVR = out.syntax == kImplicitLittle;
            if (out.syntax.empty()) {
                unsigned char h[6];
                implicitVR = !b_.read(pos, 6, h) || !(longVR(h + 4) || shortVR(h + 4));
            }
            if (!dataSet(pos, b_.size(), implicitVR, false, 0))
                return out;
            out.walked = true;
            out.pixelData = pixelData_;
            out.encapsulated = encapsulated_;
            out.pixelBytes = pixelBytes_;
            const uint64_t rows = rows_ < 0 ? kLargestUs : uint64_t(rows_);
            const uint64_t columns = columns_ < 0 ? kLargestUs : uint64_t(columns_);
            out.declaredPixels = frames_ == UINT64_MAX ? UINT64_MAX : rows * columns * std::max<uint64_t>(frames_, 1);
            return out;
        }

    private:
        bool counted() { return ++elements_ <= kMaxElements; }

        // The first group of a data set without the preamble and "DICM", little endian: its
        // file meta header (0002) or an even group up to 0008, which every image holds (its SOP
        // Class and Instance UIDs), as the reader program's check of the file takes it. A big
        // endian data set (0x0200, 0x0800 read so) or text (0x0909 and more) is not walked.
        static bool startsADataSet(uint16_t group) { return group >= 0x0002 && group <= 0x0008 && group % 2 == 0; }

        // Group 0002, explicit VR little endian; notes the Transfer Syntax UID.
        bool metaHeader(uint64_t& pos, std::string& syntax)
        {
            unsigned char h[12];
            while (b_.read(pos, 8, h) && le16(h) == 0x0002) {
                if (!counted())
                    return false;
                uint64_t length = 0, value = 0;
                if (longVR(h + 4)) {
                    if (!b_.read(pos, 12, h))
                        return false;
                    length = le32(h + 8);
                    value = pos + 12;
                } else if (shortVR(h + 4)) {
                    length = le16(h + 6);
                    value = pos + 8;
                } else {
                    return false;
                }
                if (length > b_.size() - value)
                    return false;
                if (le16(h + 2) == 0x0010) {
                    syntax.clear();
                    for (uint64_t i = 0; i < length && i < 64; ++i) {
                        unsigned char c;
                        if (!b_.read(value + i, 1, &c))
                            return false;
                        syntax += char(c);
                    }
                    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
                        syntax.pop_back();
                }
                pos = value + length;
            }
            return true;
        }

        // The elements from `pos` to `end`, or up to the item delimiter when `inUndefinedItem`.
        // Stops, true, at the top-level pixel data.
        bool dataSet(uint64_t& pos, uint64_t end, bool implicitVR, bool inUndefinedItem, int depth)
        {
            unsigned char h[12];
            while (pos < end && !pixelData_) {
                if (!counted() || end - pos < 8 || !b_.read(pos, 8, h))
                    return false;
                const uint16_t group = le16(h), element = le16(h + 2);
                if (group == 0xfffe) {
                    // Only an item's delimiter ends its data set; any other item tag is misplaced.
                    if (!inUndefinedItem || element != 0xe00d)
                        return false;
                    pos += 8;
                    return true;
                }
                uint64_t length = 0, value = 0;
                bool sequence = false;
                const unsigned char* vr = h + 4;
                if (implicitVR) {
                    length = le32(h + 4);
                    value = pos + 8;
                    sequence = length == kUndefinedLength;
                } else if (longVR(vr)) {
                    if (end - pos < 12 || !b_.read(pos, 12, h))
                        return false;
                    length = le32(h + 8);
                    value = pos + 12;
                    sequence = isVR(vr, "SQ");
                } else if (shortVR(vr)) {
                    length = le16(h + 6);
                    value = pos + 8;
                } else {
                    return false;
                }
                pos = value;
                const bool pixels = group == 0x7fe0 && element == 0x0010;
                if (length == kUndefinedLength) {
                    uint64_t fragments = 0;
                    // In implicit VR, top-level pixel data of undefined length is taken for
                    // fragments too, as a library may read it, and counted so.
                    if (pixels && (implicitVR ? depth == 0 : isVR(vr, "OB") || isVR(vr, "OW"))) {
                        if (!items(pos, end, false, true, &fragments, depth + 1))
                            return false;
                        if (depth == 0) {
                            pixelData_ = true;
                            encapsulated_ = true;
                            pixelBytes_ = fragments;
                        }
                    } else if (sequence || (!implicitVR && isVR(vr, "UN"))) {
                        // An unknown element of undefined length holds implicit VR little endian items.
                        if (!items(pos, end, implicitVR || !sequence, false, nullptr, depth + 1))
                            return false;
                    } else {
                        return false;
                    }
                    continue;
                }
                if (length > end - value)
                    return false;
                if (depth == 0)
                    note(group, element, value, length, vr, implicitVR);
                if (pixels && depth == 0) {
                    pixelData_ = true;
                    pixelBytes_ = length;
                }
                pos = value + length;
            }
            return !inUndefinedItem || pixelData_;
        }

        // The items of a sequence or, `fragments` counting their bytes, of encapsulated pixel
        // data: up to the sequence delimiter.
        bool items(uint64_t& pos, uint64_t end, bool implicitVR, bool pixelItems, uint64_t* fragments, int depth)
        {
            if (depth > kMaxDepth)
                return false;
            unsigned char h[8];
            for (bool first = true;; first = false) {
                if (!counted() || end - pos < 8 || !b_.read(pos, 8, h))
                    return false;
                const uint16_t group = le16(h), element = le16(h + 2);
                const uint32_t length = le32(h + 4);
                if (group != 0xfffe || (element != 0xe000 && element != 0xe0dd))
                    return false;
                pos += 8;
                if (element == 0xe0dd)
                    return true;
                if (length == kUndefinedLength) {
                    if (pixelItems || !dataSet(pos, end, implicitVR, true, depth + 1))
                        return false;
                    continue;
                }
                if (length > end - pos)
                    return false;
                if (fragments && !first)
                    *fragments += length;
                pos += length;
            }
        }

        // The top-level values the declared frame needs.
        void note(
            uint16_t group, uint16_t element, uint64_t value, uint64_t length, const unsigned char* vr, bool implicitVR)
        {
            if (group != 0x0028)
                return;
            if (element == 0x0010 || element == 0x0011) {
                unsigned char v[2];
                const bool one = length == 2 && (implicitVR || isVR(vr, "US")) && b_.read(value, 2, v);
                (element == 0x0010 ? rows_ : columns_) = one ? int32_t(le16(v)) : -1;
            } else if (element == 0x0008) {
                // Number of Frames, an integer string: its digits read as one number, which is
                // at least what any reading of the text makes of it.
                uint64_t frames = 0;
                int digits = 0;
                for (uint64_t i = 0; i < length && i < 16; ++i) {
                    unsigned char c;
                    if (!b_.read(value + i, 1, &c))
                        break;
                    if (c >= '0' && c <= '9') {
                        frames = frames * 10 + (c - '0');
                        ++digits;
                    }
                }
                frames_ = length > 16 || digits > 9 ? UINT64_MAX : frames;
            }
        }

        Bytes& b_;
        uint64_t elements_ = 0;
        bool pixelData_ = false;
        bool encapsulated_ = false;
        uint64_t pixelBytes_ = 0;
        int32_t rows_ = -1, columns_ = -1;
        uint64_t frames_ = 1;
    };

} // namespace pixelwalk

PixelDataHeld dicomPixelDataOf(const unsigned char* bytes, size_t size)
{
    pixelwalk::Bytes source(bytes, size);
    return pixelwalk::Walk(source).run();
}

PixelDataHeld dicomPixelDataOf(const std::string& path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st;
    PixelDataHeld out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        pixelwalk::Bytes source(fd, std::min<uint64_t>(size, uint64_t(st.st_size)));
        out = pixelwalk::Walk(source).run();
    }
    ::close(fd);
    return out;
}

} // namespace readerio
