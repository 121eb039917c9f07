#pragma once

// A JPEG's rows decoded by libjpeg straight, a band at a time, laid out as the picture Qt's JPEG
// handler makes of the same file: 0xffRRGGBB words for three components, one byte a pixel for
// one, rows padded to 32 bits. Both use the system's libjpeg with its default decoding, so the
// pixels are the same; the bands let the reader program hand rows over as they are decoded,
// where Qt's handler gives the whole picture at its end, in memory of its own.
//
// Only what decodes cleanly goes this way: a file with another number of components (CMYK), one
// libjpeg warns about (data it skipped or repaired) or fails on, is declined, and the caller
// reads it through Qt's handler, which says what it says of such files.

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace jpegrows {

struct Layout
{
    uint32_t width = 0;
    uint32_t height = 0;
    // One component: Qt's 8-bit grey picture; three: its 32-bit RGB one.
    bool grey = false;
    size_t bytesPerLine = 0;
};

// Rows a band at most: the tallest block of rows libjpeg decodes at once (two 8-row blocks, for
// halved colour), so that a band is one call's work and stays in the processor's cache.
constexpr uint32_t kBandRows = 16;

// Where the band of `count` rows from row `first` is decoded: count * bytesPerLine bytes, whose
// padding (a grey row's last bytes) the decode leaves as it finds it. Null stops the decode.
using BandPlace = std::function<unsigned char*(uint32_t first, uint32_t count)>;
// Receives a band once it is decoded (at the place given for it), in order. False stops the
// decode.
using BandDone = std::function<bool(uint32_t first, uint32_t count, unsigned char* rows)>;

// Exported for the fuzz harness, which drives it on its own.
class TARVEX_EXPORT JpegRows
{
public:
    JpegRows();
    ~JpegRows();
    JpegRows(const JpegRows&) = delete;
    JpegRows& operator=(const JpegRows&) = delete;

    // Reads the file's header. False when its rows do not come this way (not a JPEG, not one or
    // three components, a warning or an error, a picture past what a QImage holds).
    bool open(const std::string& path);
    const Layout& layout() const;

    // Decodes every row, in bands, in order, each where `place` says. False when libjpeg warned
    // or failed on the way, or a callback said stop: the rows given so far are then not the
    // picture.
    bool decode(const BandPlace& place, const BandDone& done);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace jpegrows
