#include "views/capture/TiffWriter.h"

#include <QFile>
#include <QSaveFile>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tiffwriter {
namespace {

void put16(std::vector<char>& b, uint16_t v)
{
    b.push_back(char(v & 0xff));
    b.push_back(char(v >> 8));
}

void put32(std::vector<char>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(char((v >> (8 * i)) & 0xff));
}

struct Entry {
    uint16_t tag;
    uint16_t type; // 3 SHORT, 4 LONG
    uint32_t count;
    uint32_t value; // the value itself (count 1) or the offset of the values
};

} // namespace

bool write(const QString& path, int width, int height, int samples, SampleType type, const void* pixels, QString* error)
{
    if (width <= 0 || height <= 0 || samples < 3 || !pixels) {
        if (error)
            *error = QStringLiteral("no image to write to %1").arg(path);
        return false;
    }
    const uint32_t bytesPerSample = type == SampleType::UInt8 ? 1u : 4u;
    const uint64_t imageBytes = uint64_t(width) * uint64_t(height) * uint64_t(samples) * bytesPerSample;
    if (imageBytes > 0xF0000000ull) {
        if (error)
            *error = QStringLiteral("image too large for %1").arg(path);
        return false;
    }
    // Layout: header (8), per-sample arrays (bits, formats, 2 bytes each sample, extra
    // samples), the IFD, then the pixels.
    std::vector<char> head;
    put16(head, 0x4949); // "II"
    put16(head, 42);
    put32(head, 0); // IFD offset, patched below
    const uint32_t bitsOffset = uint32_t(head.size());
    for (int s = 0; s < samples; ++s)
        put16(head, uint16_t(8 * bytesPerSample));
    const uint32_t formatOffset = uint32_t(head.size());
    for (int s = 0; s < samples; ++s)
        put16(head, type == SampleType::UInt8 ? 1 : 3);
    const int extra = samples - 3;
    const uint32_t extraOffset = uint32_t(head.size());
    for (int s = 0; s < extra; ++s)
        put16(head, 0); // unspecified data
    if (head.size() % 2)
        head.push_back(0);

    std::vector<Entry> entries = {
        {256, 4, 1, uint32_t(width)},
        {257, 4, 1, uint32_t(height)},
        {258, 3, uint32_t(samples), bitsOffset},
        {259, 3, 1, 1},
        {262, 3, 1, 2},
        {273, 4, 1, 0}, // strip offset, patched below
        {277, 3, 1, uint32_t(samples)},
        {278, 4, 1, uint32_t(height)},
        {279, 4, 1, uint32_t(imageBytes)},
        {284, 3, 1, 1},
    };
    if (extra > 0)
        entries.push_back({338, 3, uint32_t(extra), extra == 1 ? 0u : extraOffset});
    entries.push_back({339, 3, uint32_t(samples), formatOffset});
    // Arrays that fit in four bytes are stored in the entry itself.
    auto inlineValue = [&](Entry& e, uint32_t arrayOffset) {
        const uint32_t bytes = e.count * (e.type == 3 ? 2u : 4u);
        if (bytes <= 4 && e.value == arrayOffset) {
            uint32_t v = 0;
            std::memcpy(&v, head.data() + arrayOffset, bytes);
            e.value = v;
        }
    };
    for (Entry& e : entries) {
        if (e.tag == 258)
            inlineValue(e, bitsOffset);
        if (e.tag == 339)
            inlineValue(e, formatOffset);
        if (e.tag == 338 && extra > 1)
            inlineValue(e, extraOffset);
    }
    const uint32_t ifdOffset = uint32_t(head.size());
    const uint32_t pixelOffset = ifdOffset + 2 + uint32_t(entries.size()) * 12 + 4;
    for (Entry& e : entries)
        if (e.tag == 273)
            e.value = pixelOffset;
    std::memcpy(head.data() + 4, &ifdOffset, 4);
    put16(head, uint16_t(entries.size()));
    for (const Entry& e : entries) {
        put16(head, e.tag);
        put16(head, e.type);
        put32(head, e.count);
        if (e.type == 3 && e.count == 1) {
            put16(head, uint16_t(e.value));
            put16(head, 0);
        } else {
            put32(head, e.value);
        }
    }
    put32(head, 0); // no next IFD

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString());
        return false;
    }
    file.write(head.data(), qint64(head.size()));
    file.write(static_cast<const char*>(pixels), qint64(imageBytes));
    if (!file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace tiffwriter
