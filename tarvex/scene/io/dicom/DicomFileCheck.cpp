#include "scene/io/dicom/DicomFileCheck.h"

#include "scene/io/FileBytes.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_set>
#include <vector>

namespace dicomcheck {

namespace {

    // Deeper nesting or more elements than this is no image any scanner writes; the bounds keep
    // the walk short on a file made to be slow.
    constexpr int kMaxDepth = 32;
    constexpr uint64_t kMaxElements = uint64_t(1) << 22;
    constexpr uint32_t kUndefinedLength = 0xffffffffu;
    // The bytes read first from each file: the elements before the pixel data of nearly every image.
    constexpr uint64_t kHeadBytes = 64 * 1024;
    // A deflated data set whose walk needs more than its first kHeadBytes is inflated whole, up to
    // this size: far beyond the deflated images scanners write.
    constexpr uint64_t kMaxInflatedBytes = uint64_t(1) << 30;
    const char* const kDeflatedSyntax = "1.2.840.10008.1.2.1.99";

    const char* const kLongVRs[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    const char* const kShortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT", "PN", "SH",
        "SL", "SS", "ST", "TM", "UI", "UL", "US"};

    template <typename List> bool isOneOf(const List& list, const unsigned char* vr)
    {
        return std::any_of(std::begin(list), std::end(list),
            [&](const char* v) { return vr[0] == uint8_t(v[0]) && vr[1] == uint8_t(v[1]); });
    }

    bool isVR(const unsigned char* vr, const char* which)
    {
        return vr[0] == uint8_t(which[0]) && vr[1] == uint8_t(which[1]);
    }

    // The tags of one data set met so far: an element occurs at most once in a data set. The
    // items of a sequence are data sets of their own, and so is the file meta header. Elements
    // ascend in nearly every file; a tag below the highest one met is looked up in a set, made
    // the first time one is.
    class Tags
    {
    public:
        // False when `tag` was met before in this data set.
        bool add(uint32_t tag)
        {
            if (ascending_.empty() || tag > ascending_.back()) {
                ascending_.push_back(tag);
                if (!unordered_.empty())
                    unordered_.insert(tag);
                return true;
            }
            if (unordered_.empty())
                unordered_.insert(ascending_.begin(), ascending_.end());
            return unordered_.insert(tag).second;
        }

    private:
        std::vector<uint32_t> ascending_;        // the tags met while they ascended
        std::unordered_set<uint32_t> unordered_; // every tag met, once one did not ascend
    };

    struct Encoding
    {
        bool explicitVR = true;
        bool big = false;
    };

    // The walk of a file of `size` bytes whose first `loaded` bytes are at `bytes`. Every byte is
    // read through have(); a walk that needs a byte beyond the loaded ones stops, and
    // run() says so: its verdict counts for nothing, and the file must be walked again with all of
    // its bytes. A walk that stayed within them read the very bytes a walk of the whole file reads,
    // so its verdict is that walk's.
    class Walk
    {
    public:
        Walk(const unsigned char* bytes, uint64_t loaded, uint64_t size)
            : b_(bytes)
            , loaded_(std::min(loaded, size))
            , size_(size)
        { }

        // False when the walk needed more than the loaded bytes.
        bool run(FileCheck& out) { return result(walk(), out); }

        // The same for the bytes of a data set alone (an inflated one): explicit VR little endian.
        bool runDataSet(FileCheck& out)
        {
            uint64_t pos = 0;
            return result(dataSet(pos, size_, Encoding(), false, 0) ? std::string() : error_, out);
        }

        // Where the deflated data set of the file starts; 0 when it has none.
        uint64_t deflatedAt() const { return deflatedAt_; }

    private:
        bool result(const std::string& error, FileCheck& out)
        {
            out.error = error;
            out.seriesUid = seriesUid_;
            out.hasImage = pixelDataSeen_;
            out.imageWithoutPixels = !pixelDataSeen_ && rows_ > 0 && columns_ > 0;
            out.hasInstanceNumber = hasInstanceNumber_;
            return !beyondLoaded_;
        }

        std::string walk()
        {
            uint64_t pos = 0;
            const bool marker = size_ >= 132 && have(128, 4) && std::memcmp(b_ + 128, "DICM", 4) == 0;
            if (marker) {
                pos = 132;
            } else {
                if (size_ < 8)
                    return "it is not a DICOM file (no DICM marker, and too short for a data element)";
                const uint16_t first = u16(0, false);
                // The library takes these for big endian files without a header: not walked here.
                if (first == 0x0200 || first == 0x0800)
                    return "it starts like a big endian file without the DICM marker";
                // The elements of a data set ascend, and every image holds elements of group 0008
                // (its SOP Class and Instance UIDs; odd groups are private and follow their even
                // group): a data set without the marker starts with its file meta header (0002) or
                // an even group up to 0008. A text file starts with two printable or white-space
                // bytes, which read as a group of 0x0909 or more.
                if (first < 0x0002 || first > 0x0008 || first % 2 != 0)
                    return "it is not a DICOM file (no DICM marker, and it does not start with a data element)";
            }
            std::string syntax;
            if (!metaHeader(pos, syntax))
                return error_;
            if ((marker || pos > 0) && pos + 4 > size_)
                return "the file ends inside its file meta header";

            Encoding data;
            if (syntax == "1.2.840.10008.1.2") {
                data.explicitVR = false;
            } else if (syntax == "1.2.840.10008.1.2.2") {
                data.big = true;
            } else if (syntax == kDeflatedSyntax) {
                // One deflated stream: walked once inflated (inflatedCheck()).
                deflatedAt_ = pos;
                return {};
            } else if (syntax.empty()) {
                data.explicitVR = pos + 6 <= size_ && (isOneOf(kLongVRs, vrAt(pos)) || isOneOf(kShortVRs, vrAt(pos)));
            }
            if (!dataSet(pos, size_, data, false, 0))
                return error_;
            return {};
        }

        // Whether the bytes [at, at + n) are loaded; when not, the walk has gone beyond them and
        // stops at the next element.
        bool have(uint64_t at, uint64_t n)
        {
            if (at <= loaded_ && n <= loaded_ - at)
                return true;
            beyondLoaded_ = true;
            return false;
        }
        uint8_t byte(uint64_t at) { return have(at, 1) ? b_[at] : 0; }
        uint16_t u16(uint64_t at, bool big)
        {
            if (!have(at, 2))
                return 0;
            return big ? uint16_t(b_[at] << 8 | b_[at + 1]) : uint16_t(b_[at] | b_[at + 1] << 8);
        }
        // The value representation of the element at `pos` (explicit VR); two blanks, which no
        // value representation is, when it is not loaded.
        const unsigned char* vrAt(uint64_t pos)
        {
            static const unsigned char kNone[2] = {' ', ' '};
            return have(pos + 4, 2) ? b_ + pos + 4 : kNone;
        }
        // The text of `n` bytes at `at`; empty when they are not loaded.
        std::string text(uint64_t at, uint64_t n)
        {
            return have(at, n) ? std::string(reinterpret_cast<const char*>(b_ + at), size_t(n)) : std::string();
        }
        uint32_t u32(uint64_t at, bool big)
        {
            return big ? uint32_t(u16(at, true)) << 16 | u16(at + 2, true)
                       : uint32_t(u16(at + 2, false)) << 16 | u16(at, false);
        }
        bool fail(const char* why)
        {
            if (error_.empty())
                error_ = why;
            return false;
        }
        bool twice(uint16_t group, uint16_t element, const char* where)
        {
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04X,%04X)", unsigned(group), unsigned(element));
            return fail((std::string("the element ") + tag + " occurs twice in " + where).c_str());
        }
        bool counted()
        {
            if (beyondLoaded_)
                return fail("the walk needs more of the file");
            return ++elements_ <= kMaxElements || fail("it holds more data elements than any image");
        }

        // Group 0002, always explicit VR little endian; notes the Transfer Syntax UID.
        bool metaHeader(uint64_t& pos, std::string& syntax)
        {
            Tags tags;
            while (pos + 4 <= size_ && u16(pos, false) == 0x0002) {
                if (pos + 8 > size_)
                    return fail("an element of its file meta header is cut off");
                if (!tags.add(uint32_t(0x0002) << 16 | u16(pos + 2, false)))
                    return twice(0x0002, u16(pos + 2, false), "its file meta header");
                const unsigned char* vr = vrAt(pos);
                uint64_t length = 0, value = 0;
                if (isOneOf(kLongVRs, vr)) {
                    if (isVR(vr, "SQ"))
                        return fail("its file meta header holds a sequence");
                    if (pos + 12 > size_)
                        return fail("an element of its file meta header is cut off");
                    length = u32(pos + 8, false);
                    value = pos + 12;
                } else if (isOneOf(kShortVRs, vr)) {
                    length = u16(pos + 6, false);
                    value = pos + 8;
                } else {
                    return fail("its file meta header holds an element without a valid value representation");
                }
                if (length == kUndefinedLength)
                    return fail("its file meta header holds an element of undefined length");
                if (length > size_ - value)
                    return fail("an element of its file meta header runs past the end of the file");
                if (u16(pos + 2, false) == 0x0010) {
                    syntax = text(value, length);
                    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
                        syntax.pop_back();
                }
                pos = value + length;
                if (!counted())
                    return false;
            }
            return true;
        }

        // The elements from `pos` to `end`, or up to the item delimiter when `inUndefinedItem`.
        bool dataSet(uint64_t& pos, uint64_t end, const Encoding& enc, bool inUndefinedItem, int depth)
        {
            Tags tags;
            while (pos < end) {
                if (!counted())
                    return false;
                if (end - pos < 8)
                    return fail("an element is cut off");
                const uint16_t group = u16(pos, enc.big), element = u16(pos + 2, enc.big);
                if (group == 0xfffe) {
                    if (inUndefinedItem && element == 0xe00d) {
                        pos += 8;
                        return true;
                    }
                    return fail("an item tag stands where a data element must");
                }
                // The library would keep one of the two, and the checks below judge the other: a
                // short Pixel Data element before the header, a whole one after it.
                if (!tags.add(uint32_t(group) << 16 | element))
                    return twice(group, element, depth == 0 ? "its data set" : "an item of a sequence");
                const unsigned char* vr = vrAt(pos);
                uint64_t length = 0, value = 0;
                bool sequence = false;
                if (!enc.explicitVR) {
                    length = u32(pos + 4, enc.big);
                    value = pos + 8;
                    sequence = length == kUndefinedLength;
                } else if (isOneOf(kLongVRs, vr)) {
                    if (end - pos < 12)
                        return fail("an element is cut off");
                    length = u32(pos + 8, enc.big);
                    value = pos + 12;
                    sequence = isVR(vr, "SQ");
                } else if (isOneOf(kShortVRs, vr)) {
                    length = u16(pos + 6, enc.big);
                    value = pos + 8;
                } else {
                    return fail("an element has no valid value representation");
                }
                pos = value;
                const bool pixelData = group == 0x7fe0 && element == 0x0010;
                pixelDataSeen_ = pixelDataSeen_ || (pixelData && depth == 0);
                if (length == kUndefinedLength) {
                    if (enc.explicitVR && pixelData && (isVR(vr, "OB") || isVR(vr, "OW"))) {
                        if (depth == 0 && !compressedSizeFits())
                            return false;
                        if (!items(pos, end, enc, true, true, depth + 1))
                            return false;
                    } else if (sequence || (enc.explicitVR && isVR(vr, "UN"))) {
                        // An unknown element of undefined length holds implicit VR little endian items.
                        const Encoding inner = sequence ? enc : Encoding {false, false};
                        if (!items(pos, end, inner, true, false, depth + 1))
                            return false;
                    } else {
                        return fail("an element that is no sequence has an undefined length");
                    }
                    continue;
                }
                if (length > end - value)
                    return fail(pixelData && depth == 0 ? "its pixel data is incomplete"
                                                        : "an element runs past the end of the file");
                if (depth == 0)
                    note(group, element, value, length, enc);
                if (pixelData && depth == 0 && !nativeSizeFits(length))
                    return false;
                if (sequence) {
                    uint64_t inside = value;
                    if (!items(inside, value + length, enc, false, false, depth + 1))
                        return false;
                }
                pos = value + length;
            }
            if (inUndefinedItem)
                return fail("an item of undefined length has no end");
            return true;
        }

        // The items of a sequence (data sets) or of encapsulated pixel data (`fragments`, bytes).
        bool items(uint64_t& pos, uint64_t end, const Encoding& enc, bool undefined, bool fragments, int depth)
        {
            if (depth > kMaxDepth)
                return fail("its sequences are nested too deep");
            for (;;) {
                if (!undefined && pos == end)
                    return true;
                if (end - pos < 8)
                    return fail(undefined ? "a sequence of undefined length has no end" : "an item is cut off");
                if (!counted())
                    return false;
                const uint16_t group = u16(pos, enc.big), element = u16(pos + 2, enc.big);
                const uint32_t length = u32(pos + 4, enc.big);
                if (group != 0xfffe || (element != 0xe000 && element != 0xe0dd))
                    return fail("a sequence holds something other than items");
                pos += 8;
                if (element == 0xe0dd) {
                    if (!undefined)
                        return fail("a sequence of defined length holds a sequence delimiter");
                    return true;
                }
                if (length == kUndefinedLength) {
                    if (fragments)
                        return fail("a fragment of the pixel data has an undefined length");
                    if (!dataSet(pos, end, enc, true, depth + 1))
                        return false;
                    continue;
                }
                if (length > end - pos)
                    return fail("an item runs past the end of the file");
                if (!fragments) {
                    uint64_t inside = pos;
                    if (!dataSet(inside, pos + length, enc, false, depth + 1))
                        return false;
                }
                pos += length;
            }
        }

        // Top-level values the pixel checks need.
        void note(uint16_t group, uint16_t element, uint64_t value, uint64_t length, const Encoding& enc)
        {
            if (group == 0x0028 && element == 0x0002) {
                samples_ = length == 2 ? u16(value, enc.big) : 0;
            } else if (group == 0x0028 && length == 2 &&
                       (element == 0x0010 || element == 0x0011 || element == 0x0100)) {
                const uint16_t v = u16(value, enc.big);
                if (element == 0x0010)
                    rows_ = v;
                else if (element == 0x0011)
                    columns_ = v;
                else
                    bitsAllocated_ = v;
            } else if (group == 0x0028 && element == 0x0004) {
                const std::string photometric = text(value, std::min<uint64_t>(length, 16));
                // Chroma subsampled colour: two samples a pixel (4:2:2) or one and a half (4:2:0).
                subsampling_ = photometric.find("_422") != std::string::npos   ? 2.0 / 3
                               : photometric.find("_420") != std::string::npos ? 0.5
                                                                               : 1;
            } else if (group == 0x0028 && element == 0x0008) {
                frames_ = 0;
                for (uint64_t i = 0; i < length && i < 16; ++i)
                    if (byte(value + i) >= '0' && byte(value + i) <= '9')
                        frames_ = frames_ * 10 + (byte(value + i) - '0');
            } else if (group == 0x0020 && element == 0x0013) {
                for (uint64_t i = 0; i < length && have(value + i, 1); ++i)
                    hasInstanceNumber_ = hasInstanceNumber_ || (b_[value + i] >= '0' && b_[value + i] <= '9');
            } else if (group == 0x0020 && element == 0x000e) {
                // As the library keys its series: by the UID's letters, digits and dots alone, so
                // that "1.2.3(" and "1.2.3" are one series to both.
                seriesUid_.clear();
                for (char c : text(value, std::min<uint64_t>(length, 64)))
                    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.')
                        seriesUid_ += c;
            }
        }

        // The codecs decode a frame into a buffer of the size the header declares; it must be one
        // the compressed data could give (kMaxCompressionRatio).
        bool compressedSizeFits()
        {
            const double bytes = double(rows_) * columns_ * std::max<uint16_t>(1, samples_) *
                                 std::max<uint64_t>(1, frames_) * std::max(1, (bitsAllocated_ + 7) / 8);
            if (bytes <= double(size_) * double(kMaxCompressionRatio))
                return true;
            error_ = "it declares " + std::to_string(uint64_t(bytes)) + " bytes of pixels, more than its " +
                     std::to_string(size_) + " bytes of compressed data can give";
            return false;
        }

        // Uncompressed pixel data must hold what the header declares: a slice cut short would
        // give a volume with made-up voxels. Its size is defined for Bits Allocated of 1, 12
        // (packed) and whole bytes only.
        bool nativeSizeFits(uint64_t length)
        {
            const uint16_t bits = bitsAllocated_;
            if (bits != 1 && bits != 12 && bits % 8 != 0)
                return fail("its Bits Allocated is neither 1, 12 nor a multiple of 8");
            const double pixels = double(rows_) * columns_ * std::max<uint16_t>(1, samples_) *
                                  std::max<uint64_t>(1, frames_) * (samples_ == 3 ? subsampling_ : 1);
            const double needed = std::ceil(pixels * std::max<uint16_t>(1, bits) / 8);
            if (double(length) >= needed)
                return true;
            error_ = "its pixel data holds " + std::to_string(length) + " bytes where its header declares " +
                     std::to_string(uint64_t(needed));
            return false;
        }

        const unsigned char* b_;
        uint64_t loaded_;
        uint64_t size_;
        bool beyondLoaded_ = false;
        bool pixelDataSeen_ = false;
        uint64_t deflatedAt_ = 0;
        uint16_t rows_ = 0, columns_ = 0, samples_ = 0, bitsAllocated_ = 0;
        uint64_t frames_ = 0;
        std::string seriesUid_;
        bool hasInstanceNumber_ = false;
        double subsampling_ = 1;
        uint64_t elements_ = 0;
        std::string error_;
    };

    // Inflates the raw deflate stream of `n` bytes at `z`: keeps its first `keep` bytes in `out`
    // and counts all of them in `total`. An error when the stream does not inflate to its end.
    std::string inflateStream(const unsigned char* z, uint64_t n, uint64_t keep, std::string& out, uint64_t& total)
    {
        z_stream stream {};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return "its deflated data set cannot be inflated here";
        std::string chunk(64 * 1024, '\0');
        std::string error;
        total = 0;
        out.clear();
        stream.next_in = const_cast<Bytef*>(z);
        for (uint64_t left = n;;) {
            if (stream.avail_in == 0 && left > 0) {
                stream.avail_in = uInt(std::min<uint64_t>(left, 1u << 30));
                left -= stream.avail_in;
            }
            stream.next_out = reinterpret_cast<Bytef*>(&chunk[0]);
            stream.avail_out = uInt(chunk.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            const uint64_t produced = chunk.size() - stream.avail_out;
            if (out.size() < keep)
                out.append(chunk, 0, size_t(std::min<uint64_t>(produced, keep - out.size())));
            total += produced;
            if (status == Z_STREAM_END)
                break;
            if (status != Z_OK && status != Z_BUF_ERROR) {
                error = "its deflated data set does not inflate";
                break;
            }
            if (produced == 0 && stream.avail_in == 0 && left == 0) {
                error = "its deflated data set is cut off";
                break;
            }
        }
        inflateEnd(&stream);
        return error;
    }

    // The walk of a deflated data set (`n` bytes at `z`), inflated: its head first, as a file's.
    FileCheck inflatedCheck(const unsigned char* z, uint64_t n)
    {
        FileCheck out;
        std::string bytes;
        uint64_t total = 0;
        const std::string inflateError = inflateStream(z, n, kHeadBytes, bytes, total);
        const bool walked =
            Walk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), total).runDataSet(out);
        // A stream cut short still names its series when its head holds the UID.
        if (!inflateError.empty()) {
            out.error = inflateError;
            return out;
        }
        if (walked)
            return out;
        if (total > kMaxInflatedBytes) {
            out = FileCheck();
            out.error = "its deflated data set inflates to more than any image holds";
            return out;
        }
        out = FileCheck();
        out.error = inflateStream(z, n, total, bytes, total);
        if (out.error.empty())
            Walk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), total).runDataSet(out);
        return out;
    }

} // namespace

FileCheck checkFile(const std::string& file)
{
    filebytes::FileBytes f(file);
    if (!f.isOpen())
        return {"cannot be opened", {}};
    const uint64_t size = f.size();
    if (size == 0)
        return {"the file is empty", {}};
    // The elements of an image sit before its pixel data, which the walk passes over, so the
    // file's head is read first and the whole file only when the walk needs more. Read, never
    // mapped: a mapped file that another program cuts short raises SIGBUS at the next touch.
    FileCheck out;
    std::vector<unsigned char> head(size_t(std::min(size, kHeadBytes)));
    if (!f.readAt(0, head.data(), head.size()))
        return {f.error(), {}};
    Walk headWalk(head.data(), uint64_t(head.size()), size);
    const bool walked = headWalk.run(out);
    uint64_t deflatedAt = headWalk.deflatedAt();
    if (walked && (deflatedAt == 0 || !out.error.empty()))
        return out;
    if (!walked && uint64_t(head.size()) >= size) {
        // The whole file was there: the walk looked past its end.
        if (out.error.empty())
            out.error = "an element is cut off";
        return out;
    }
    if (!f.readAll())
        return {f.error(), {}};
    const unsigned char* bytes = f.data();
    if (!walked) {
        out = FileCheck();
        Walk whole(bytes, size, size);
        whole.run(out);
        deflatedAt = whole.deflatedAt();
    }
    if (deflatedAt > 0 && out.error.empty())
        return inflatedCheck(bytes + deflatedAt, size - deflatedAt);
    return out;
}

} // namespace dicomcheck
