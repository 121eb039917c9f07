#include "scene/io/dicom/ExportedSliceCheck.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace exportedslice {

namespace {

    constexpr size_t kPreamble = 128;
    constexpr uint32_t kPixelData = 0x7fe00010;
    constexpr uint32_t kRows = 0x00280010, kColumns = 0x00280011, kBitsAllocated = 0x00280100;
    constexpr uint32_t kPixelRepresentation = 0x00280103;
    constexpr uint32_t kMetaGroupLength = 0x00020000, kTransferSyntax = 0x00020010;
    constexpr uint32_t kUndefinedLength = 0xffffffffu;
    // The transfer syntaxes a slice's data set may be in: the image library's writer takes implicit
    // VR little endian unless told otherwise; explicit VR is the same bytes with the VR spelled out.
    constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";
    constexpr char kExplicitLittle[] = "1.2.840.10008.1.2.1";

    uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
    uint32_t u32(const unsigned char* p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    bool littleEndianHost()
    {
        const uint16_t one = 1;
        unsigned char first = 0;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }

    std::string hexTag(uint32_t tag)
    {
        char text[16];
        std::snprintf(text, sizeof text, "(%04X,%04X)", unsigned(tag >> 16), unsigned(tag & 0xffff));
        return text;
    }

    // The value representations an explicit VR element may name, and whether its length takes
    // four bytes (after two reserved ones) rather than two.
    bool knownVr(const char* vr, bool& longLength)
    {
        static const char* const shortForm[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
            "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
        static const char* const longForm[] = {
            "OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
        for (const char* v : shortForm) {
            if (std::memcmp(v, vr, 2) == 0) {
                longLength = false;
                return true;
            }
        }
        for (const char* v : longForm) {
            if (std::memcmp(v, vr, 2) == 0) {
                longLength = true;
                return true;
            }
        }
        return false;
    }

    // One element's header as read at `at`: its tag, VR, where its value starts and how long it is.
    struct Element
    {
        uint32_t tag = 0;
        char vr[3] = {0, 0, 0};
        uint64_t value = 0;  // offset of the value in the file
        uint32_t length = 0; // of the value
    };

    // Reads the element header at `at` of the `size` bytes seen, its VR spelled out or (implicit)
    // not; empty when sound, else why not.
    std::string readElement(const unsigned char* head, size_t size, uint64_t at, bool explicitVr, Element& e)
    {
        if (at + 8 > size)
            return "its header ends inside an element at byte " + std::to_string(at);
        const unsigned char* p = head + at;
        e.tag = uint32_t(u16(p)) << 16 | u16(p + 2);
        if (!explicitVr) {
            // Tag and a 32-bit length; the VR is the dictionary's.
            e.vr[0] = e.vr[1] = ' ';
            e.length = u32(p + 4);
            e.value = at + 8;
        } else {
            e.vr[0] = char(p[4]);
            e.vr[1] = char(p[5]);
            bool longLength = false;
            if (!knownVr(e.vr, longLength))
                return "the element " + hexTag(e.tag) + " has no value representation of explicit VR little endian";
            if (longLength) {
                if (at + 12 > size)
                    return "its header ends inside the element " + hexTag(e.tag);
                if (p[6] != 0 || p[7] != 0)
                    return "the element " + hexTag(e.tag) + " has its reserved bytes set";
                e.length = u32(p + 8);
                e.value = at + 12;
            } else {
                e.length = u16(p + 6);
                e.value = at + 8;
            }
        }
        if (e.length == kUndefinedLength)
            return "the element " + hexTag(e.tag) + " has an undefined length";
        if (e.length % 2 != 0)
            return "the element " + hexTag(e.tag) + " has an odd length";
        return {};
    }

    // The text of a UI value, its padding (a NUL or a blank) taken off.
    std::string uidText(const unsigned char* value, uint32_t length)
    {
        std::string text(reinterpret_cast<const char*>(value), length);
        while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    // A value as a line may show it: at most 64 characters, what is not printable ASCII as "?".
    std::string shown(const std::string& text)
    {
        std::string s;
        for (const char c : text.substr(0, 64))
            s += c >= 0x20 && c < 0x7f ? c : '?';
        return text.size() > 64 ? s + "..." : s;
    }

    // The parts of a decimal string, each without its surrounding blanks.
    std::vector<std::string> decimalParts(const std::string& text)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t end = text.find('\\', start);
            std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const size_t first = part.find_first_not_of(' ');
            part =
                first == std::string::npos ? std::string() : part.substr(first, part.find_last_not_of(' ') - first + 1);
            parts.push_back(part);
            if (end == std::string::npos)
                return parts;
            start = end + 1;
        }
    }

    // The number a decimal string's part spells, the C way whatever the locale; false when it
    // spells none (or more than one).
    bool decimalNumber(const std::string& part, double& value)
    {
        const char* begin = part.data();
        const char* end = part.data() + part.size();
        if (begin != end && *begin == '+')
            ++begin;
        const auto read = std::from_chars(begin, end, value);
        return begin != end && read.ec == std::errc() && read.ptr == end && std::isfinite(value);
    }

    // Whether two decimal strings say the same numbers within six significant digits.
    bool sameDecimals(const std::string& found, const std::string& given)
    {
        const std::vector<std::string> a = decimalParts(found), b = decimalParts(given);
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            double x = 0, y = 0;
            if (!decimalNumber(a[i], x) || !decimalNumber(b[i], y))
                return false;
            if (std::abs(x - y) > 1e-5 * std::max(std::abs(x), std::abs(y)) + 1e-12)
                return false;
        }
        return true;
    }

    // Empty when element `e`'s value (in `head`) is `given`, else what it holds instead.
    std::string valueProblem(const unsigned char* head, const Element& e, const Value& given)
    {
        std::string text(reinterpret_cast<const char*>(head + e.value), e.length);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
            text.pop_back();
        if (given.decimal ? sameDecimals(text, given.text) : text == given.text)
            return {};
        return "its element " + hexTag(e.tag) + " holds \"" + shown(text) + "\" where the series has \"" +
               shown(given.text) + "\"";
    }

} // namespace

uint64_t headBytes(const Expected& expected, uint64_t fileBytes)
{
    const uint64_t pixels = expected.pixels ? uint64_t(expected.rows) * expected.columns * 2 : 0;
    return std::min(expected.largestHeader + pixels, fileBytes);
}

std::string problem(const unsigned char* head, size_t size, uint64_t fileBytes, const Expected& expected)
{
    if (fileBytes == 0)
        return "it is empty";
    // What was seen of the file; its header is looked for within the bound only.
    const size_t seen = size_t(std::min<uint64_t>(uint64_t(size), fileBytes));
    size = size_t(std::min<uint64_t>(seen, expected.largestHeader));
    // The expected elements found so far (in rising order, so each once at most).
    std::set<uint32_t> found;
    auto checkValue = [&](const Element& el) {
        const auto given = expected.values.find(el.tag);
        if (given == expected.values.end())
            return std::string();
        found.insert(el.tag);
        return valueProblem(head, el, given->second);
    };
    // Where the bound cut what is looked at, a header that goes on past it is too large.
    const bool cutByBound = size == expected.largestHeader && fileBytes > expected.largestHeader;
    const std::string tooLarge =
        "its header is larger than the " + std::to_string(expected.largestHeader) + " bytes the series' text makes";
    if (fileBytes < kPreamble + 4)
        return "it holds " + std::to_string(fileBytes) + " bytes, too few for a DICOM file";
    if (size < kPreamble + 4 || std::memcmp(head + kPreamble, "DICM", 4) != 0)
        return "it does not start as a DICOM file (no \"DICM\" after the preamble)";

    // The file meta group: its length first, then group 0002 elements up to where it says.
    Element e;
    uint64_t at = kPreamble + 4;
    std::string why = readElement(head, size, at, true, e);
    if (!why.empty())
        return why;
    if (e.tag != kMetaGroupLength || std::memcmp(e.vr, "UL", 2) != 0 || e.length != 4 || e.value + 4 > size)
        return "its file meta group does not start with its length";
    const uint64_t metaEnd = e.value + 4 + u32(head + e.value);
    if (metaEnd > size)
        return cutByBound ? tooLarge : "its file meta group runs past the end of the file";
    at = e.value + 4;
    std::string syntax;
    uint32_t previous = e.tag;
    while (at < metaEnd) {
        why = readElement(head, size, at, true, e);
        if (!why.empty())
            return why;
        if (e.tag >> 16 != 0x0002 || e.tag <= previous)
            return "its file meta group holds the element " + hexTag(e.tag) + " out of place";
        if (e.value + e.length > metaEnd)
            return "the element " + hexTag(e.tag) + " runs past its file meta group";
        if (e.tag == kTransferSyntax)
            syntax = uidText(head + e.value, e.length);
        why = checkValue(e);
        if (!why.empty())
            return why;
        previous = e.tag;
        at = e.value + e.length;
    }
    if (syntax != kImplicitLittle && syntax != kExplicitLittle)
        return "it is not written in little endian without compression";
    const bool explicitVr = syntax == kExplicitLittle;

    // The data set, up to the pixel data.
    int64_t rows = -1, columns = -1, bitsAllocated = -1, pixelRepresentation = -1;
    auto us = [&](const Element& el, int64_t& into) {
        if ((explicitVr && std::memcmp(el.vr, "US", 2) != 0) || el.length != 2)
            return false;
        into = u16(head + el.value);
        return true;
    };
    for (;;) {
        // The pixel data's element header must end within the bound.
        if (cutByBound && at + (explicitVr ? 12 : 8) > size)
            return tooLarge;
        why = readElement(head, size, at, explicitVr, e);
        if (!why.empty())
            return why;
        if (e.tag <= previous)
            return "its data set holds the element " + hexTag(e.tag) + " out of order";
        previous = e.tag;
        if (e.tag == kPixelData)
            break;
        if (e.tag > kPixelData)
            return "it holds no pixel data";
        if (e.value + e.length > size)
            return cutByBound ? tooLarge : "the element " + hexTag(e.tag) + " runs past the end of the file";
        if ((e.tag == kRows && !us(e, rows)) || (e.tag == kColumns && !us(e, columns)) ||
            (e.tag == kBitsAllocated && !us(e, bitsAllocated)) ||
            (e.tag == kPixelRepresentation && !us(e, pixelRepresentation)))
            return "its element " + hexTag(e.tag) + " is not one number";
        why = checkValue(e);
        if (!why.empty())
            return why;
        at = e.value + e.length;
    }
    if (rows != int64_t(expected.rows) || columns != int64_t(expected.columns))
        return "it holds " + (rows < 0 ? std::string("no rows") : std::to_string(rows) + " rows") + " and " +
               (columns < 0 ? std::string("no columns") : std::to_string(columns) + " columns") + ", not the slice's " +
               std::to_string(expected.rows) + " and " + std::to_string(expected.columns);
    if (bitsAllocated != 16)
        return "its pixels are not of 16 bits";
    if (expected.pixelRepresentation >= 0 && pixelRepresentation != expected.pixelRepresentation)
        return "its Pixel Representation is " +
               (pixelRepresentation < 0 ? std::string("missing") : std::to_string(pixelRepresentation)) +
               ", not the series' " + std::to_string(expected.pixelRepresentation);
    for (const auto& [tag, given] : expected.values) {
        if (!given.mayLack && found.count(tag) == 0)
            return "it lacks the element " + hexTag(tag) + " the series gives";
    }
    if (explicitVr && std::memcmp(e.vr, "OW", 2) != 0 && std::memcmp(e.vr, "OB", 2) != 0)
        return "its pixel data is not of bytes or words";
    const uint64_t pixels = uint64_t(expected.rows) * expected.columns * 2;
    if (e.length != pixels)
        return "its pixel data holds " + std::to_string(e.length) + " bytes, not the slice's " + std::to_string(pixels);
    if (e.value + pixels > fileBytes)
        return "it ends " + std::to_string(e.value + pixels - fileBytes) + " bytes short of its pixels";
    if (e.value + pixels < fileBytes)
        return "it holds " + std::to_string(fileBytes - e.value - pixels) + " bytes after its pixels";
    if (expected.pixels) {
        if (e.value + pixels > seen)
            return "its pixels could not be read whole";
        // Stored little endian, whatever this machine's order. On a little-endian machine the
        // bytes are the voxels' own, and a slice that holds them all is known at memory speed;
        // the pixels that differ are counted only where some do.
        const unsigned char* stored = head + e.value;
        if (littleEndianHost() && std::memcmp(stored, expected.pixels, size_t(pixels)) == 0)
            return {};
        uint64_t differ = 0;
        for (uint64_t i = 0; i < pixels / 2; ++i)
            differ += u16(stored + 2 * i) != uint16_t(expected.pixels[i]) ? 1 : 0;
        if (differ > 0)
            return std::to_string(differ) + " of its " + std::to_string(pixels / 2) +
                   " pixels differ from the volume's";
    }
    return {};
}

} // namespace exportedslice
