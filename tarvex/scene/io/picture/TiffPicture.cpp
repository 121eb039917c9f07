#include "scene/io/picture/TiffPicture.h"

#include "scene/io/FileBytes.h"
#include "scene/io/picture/PictureCheck.h"
#include "scene/io/ReadingRoom.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tiffpicture {

namespace {

    int keepFirstError(TIFF*, void* user, const char* module, const char* format, va_list args)
    {
        auto* text = static_cast<std::string*>(user);
        if (text->empty()) {
            char line[512] = {};
            std::vsnprintf(line, sizeof line, format, args);
            *text = module && *module ? std::string(module) + ": " + line : std::string(line);
        }
        return 1;
    }

    int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    // The file's bytes, read whole, as libtiff's file.
    struct MemoryFile
    {
        const unsigned char* data;
        uint64_t size, at;

        static MemoryFile& of(thandle_t h) { return *static_cast<MemoryFile*>(h); }
        static tmsize_t read(thandle_t h, void* to, tmsize_t n)
        {
            MemoryFile& f = of(h);
            if (n < 0)
                return -1;
            const uint64_t count = f.at < f.size ? std::min<uint64_t>(uint64_t(n), f.size - f.at) : 0;
            if (count > 0)
                std::memcpy(to, f.data + f.at, size_t(count));
            f.at += count;
            return tmsize_t(count);
        }
        static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
        static toff_t seek(thandle_t h, toff_t offset, int whence)
        {
            MemoryFile& f = of(h);
            if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
                return toff_t(-1);
            // Steps from the current place or the end may go back: the offset is signed there.
            const int64_t base = whence == SEEK_CUR ? int64_t(f.at) : whence == SEEK_END ? int64_t(f.size) : 0;
            int64_t to = 0;
            if (__builtin_add_overflow(base, int64_t(offset), &to) || to < 0)
                return toff_t(-1);
            f.at = uint64_t(to);
            return f.at;
        }
        static int close(thandle_t) { return 0; }
        static toff_t sizeOf(thandle_t h) { return of(h).size; }
        static int map(thandle_t, void**, toff_t*) { return 0; }
        static void unmap(thandle_t, void*, toff_t) { }
    };

    struct TiffCloser
    {
        void operator()(TIFF* t) const { TIFFClose(t); }
    };

    // The compressions cameras, scanners and image programs write; decoders of rarer ones (old
    // JPEG, ThunderScan, the raw camera codecs) are not handed outside bytes.
    bool expectedCompression(uint16_t c)
    {
        switch (c) {
        case COMPRESSION_NONE:
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
        case COMPRESSION_LZW:
        case COMPRESSION_JPEG:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
            return true;
        default:
            return false;
        }
    }

    // The image library's name of a sample type, for the conversion warning.
    std::string sampleTypeName(uint16_t format, uint16_t bits)
    {
        if (format == SAMPLEFORMAT_IEEEFP)
            return bits == 64 ? "double" : "float";
        const bool sign = format == SAMPLEFORMAT_INT;
        const char* base = bits == 16 ? "short" : bits == 32 ? "int" : bits == 64 ? "long" : "char";
        return (sign ? std::string() : std::string("unsigned_")) + base;
    }

    // One sample (native byte order, as libtiff hands it out) as 8 bits.
    template <typename T> uint8_t lowByte(const uint8_t* at)
    {
        T v;
        std::memcpy(&v, at, sizeof v);
        return static_cast<uint8_t>(v);
    }

    template <typename T> uint8_t clampedByte(const uint8_t* at)
    {
        T v;
        std::memcpy(&v, at, sizeof v);
        if (!(v > 0))
            return 0; // NaN too
        return v >= 255 ? 255 : static_cast<uint8_t>(v);
    }

    using SampleReader = uint8_t (*)(const uint8_t*);

    SampleReader sampleReader(uint16_t format, uint16_t bits)
    {
        if (format == SAMPLEFORMAT_IEEEFP)
            return bits == 32 ? clampedByte<float> : bits == 64 ? clampedByte<double> : nullptr;
        switch (bits) {
        case 8:
            return lowByte<uint8_t>;
        case 16:
            return lowByte<uint16_t>;
        case 32:
            return lowByte<uint32_t>;
        case 64:
            return lowByte<uint64_t>;
        default:
            return nullptr;
        }
    }

    struct Layout
    {
        uint32_t width, height;
        uint16_t samples, bytesPerSample;
        bool planar; // one plane a sample
        size_t pixelBytes() const { return size_t(samples) * bytesPerSample; }
        size_t chunkPixelBytes() const { return planar ? bytesPerSample : pixelBytes(); }
    };

    // Copies `rows` x `cols` pixels of one chunk (a strip or tile of `chunkWidth` pixels a row, for
    // `plane`) to (x, y) of the interleaved picture `raw`.
    void place(const Layout& l, const uint8_t* chunk, uint32_t chunkWidth, uint32_t x, uint32_t y, uint32_t cols,
        uint32_t rows, uint16_t plane, uint8_t* raw)
    {
        const size_t step = l.chunkPixelBytes();
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* from = chunk + size_t(r) * chunkWidth * step;
            uint8_t* to =
                raw + (size_t(y + r) * l.width + x) * l.pixelBytes() + size_t(plane) * l.bytesPerSample * l.planar;
            if (!l.planar) {
                std::memcpy(to, from, size_t(cols) * step);
                continue;
            }
            for (uint32_t c = 0; c < cols; ++c)
                std::memcpy(to + size_t(c) * l.pixelBytes(), from + size_t(c) * step, step);
        }
    }

    // The bytes of the buffer one strip or tile is decoded into (a tile may be larger than the
    // picture); 0 when the file gives no usable size.
    double chunkBytes(TIFF* tif, const Layout& l)
    {
        if (!TIFFIsTiled(tif)) {
            const tmsize_t stripSize = TIFFStripSize(tif);
            return stripSize > 0 ? double(stripSize) : 0;
        }
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tileSize = TIFFTileSize(tif);
        return std::max(double(tw) * th * double(l.chunkPixelBytes()), tileSize > 0 ? double(tileSize) : 0.0);
    }

    // The samples of the whole picture, interleaved, rows in file order.
    bool readSamples(TIFF* tif, const Layout& l, double maxTileBytes, std::vector<uint8_t>& raw, std::string& error)
    {
        raw.assign(size_t(l.width) * l.height * l.pixelBytes(), 0);
        const uint16_t planes = l.planar ? l.samples : 1;
        if (TIFFIsTiled(tif)) {
            uint32_t tw = 0, th = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
            // A tile may be larger than the picture, but not larger than the file could fill.
            if (tw == 0 || th == 0 || double(tw) * th * l.chunkPixelBytes() > maxTileBytes) {
                error = "its tiles are larger than the file can hold";
                return false;
            }
            const tmsize_t tileSize = TIFFTileSize(tif);
            if (tileSize <= 0 || uint64_t(tileSize) < uint64_t(tw) * th * l.chunkPixelBytes()) {
                error = "its tile size is not usable";
                return false;
            }
            std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < l.height; y += th)
                    for (uint32_t x = 0; x < l.width; x += tw) {
                        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, p), tile.data(), tileSize) < 0) {
                            if (error.empty())
                                error = "a tile cannot be decoded";
                            return false;
                        }
                        place(l, tile.data(), tw, x, y, std::min(tw, l.width - x), std::min(th, l.height - y), p,
                            raw.data());
                    }
            return true;
        }
        uint32_t rowsPerStrip = l.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        rowsPerStrip = std::max<uint32_t>(1, std::min(rowsPerStrip, l.height));
        const tmsize_t stripSize = TIFFStripSize(tif);
        if (stripSize <= 0) {
            error = "its strip size is not usable";
            return false;
        }
        std::vector<uint8_t> strip(static_cast<size_t>(stripSize));
        for (uint16_t p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < l.height; y += rowsPerStrip) {
                const uint32_t rows = std::min(rowsPerStrip, l.height - y);
                const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, p), strip.data(), stripSize);
                if (got < 0 || uint64_t(got) < uint64_t(rows) * l.width * l.chunkPixelBytes()) {
                    if (error.empty())
                        error = "a strip cannot be decoded or holds fewer rows than the picture";
                    return false;
                }
                place(l, strip.data(), l.width, 0, y, l.width, rows, p, raw.data());
            }
        return true;
    }

    // Every strip or tile must lie within the file: a damaged byte count would otherwise have the
    // decoders read (or wait for) data that is not there.
    bool chunksWithinFile(TIFF* tif, uint64_t fileSize, std::string& error)
    {
        const bool tiled = TIFFIsTiled(tif);
        const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        uint64_t* offsets = nullptr;
        uint64_t* sizes = nullptr;
        if (count == 0 || !TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes) || !offsets ||
            !sizes) {
            error = "it does not say where its picture data lies";
            return false;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (sizes[i] > fileSize || offsets[i] > fileSize - sizes[i]) {
                error =
                    std::string(tiled ? "tile " : "strip ") + std::to_string(i) + " lies beyond the end of the file";
                return false;
            }
        return true;
    }

    // Puts rows in top-down and pixels in left-to-right order (orientations 2 to 4).
    void orient(uint16_t orientation, Picture& p)
    {
        const bool flipRows = orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_BOTRIGHT;
        const bool flipColumns = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT;
        const size_t rowBytes = size_t(p.width) * 3;
        if (flipRows)
            for (uint32_t y = 0; y < p.height / 2; ++y)
                std::swap_ranges(p.rgb.begin() + y * rowBytes, p.rgb.begin() + (y + 1) * rowBytes,
                    p.rgb.begin() + (p.height - 1 - y) * rowBytes);
        if (flipColumns)
            for (uint32_t y = 0; y < p.height; ++y)
                for (uint32_t x = 0; x < p.width / 2; ++x)
                    std::swap_ranges(p.rgb.begin() + y * rowBytes + x * 3, p.rgb.begin() + y * rowBytes + x * 3 + 3,
                        p.rgb.begin() + y * rowBytes + (p.width - 1 - x) * 3);
    }

    double spacingOf(float resolution, uint16_t unit)
    {
        if (!(std::isfinite(resolution) && resolution > 0))
            return 1;
        if (unit == RESUNIT_INCH)
            return 25.4 / resolution;
        if (unit == RESUNIT_CENTIMETER)
            return 10.0 / resolution;
        return 1;
    }

} // namespace

bool readTiff(const std::string& file, Picture& picture, std::string& error)
{
    error.clear();
    // The whole file is read into memory of our own before libtiff sees it: a mapped file (the
    // library's mode "r") that another program cuts short raises SIGBUS at the next touch and
    // ends the process, while a read merely comes back short.
    error = readingroom::notRegularFile(file);
    if (!error.empty())
        return false;
    filebytes::FileBytes bytes(file);
    if (!bytes.isOpen()) {
        error = "cannot be opened (" + bytes.error() + ")";
        return false;
    }
    if (!bytes.isRegular()) {
        error = "it is not a regular file";
        return false;
    }
    error = readingroom::beyondRoom(bytes.size(), "the file, read whole");
    if (!error.empty())
        return false;
    if (!bytes.readAll()) {
        error = bytes.error();
        return false;
    }
    const uint64_t fileSize = bytes.size();
    MemoryFile memory {bytes.data(), fileSize, 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepFirstError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    // "m": the library reads through the calls below and never asks for a map.
    std::unique_ptr<TIFF, TiffCloser> tif(
        TIFFClientOpenExt(file.c_str(), "rm", &memory, MemoryFile::read, MemoryFile::write, MemoryFile::seek,
            MemoryFile::close, MemoryFile::sizeOf, MemoryFile::map, MemoryFile::unmap, options));
    TIFFOpenOptionsFree(options);
    auto refuse = [&](const std::string& why) {
        if (error.empty())
            error = why;
        return false;
    };
    if (!tif)
        return refuse("not a readable TIFF file");

    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE, photometric = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (width == 0 || height == 0 || samples == 0)
        return refuse("it declares no pixels");
    if (!expectedCompression(compression))
        return refuse("its compression (" + std::to_string(compression) + ") is not one this reader takes");
    if (!chunksWithinFile(tif.get(), fileSize, error))
        return false;
    // No bound from the file's size: deflate, LZW and fax codes each hold a blank picture in a
    // small fraction of what one of them would, and overlapping strips let any file decode to
    // any size. What the picture decodes to must fit the room: the samples as stored (or
    // libtiff's RGBA), the buffer of one strip or tile, the 8-bit RGB picture and the image the
    // caller makes of it.
    const Layout layout {width, height, samples, uint16_t(std::max(1, bits / 8)), planar == PLANARCONFIG_SEPARATE};
    const double pixels = double(width) * height;
    const double decoded =
        pixels * (std::max(4.0, double(samples) * std::max(1, bits / 8)) + 2 * 3) + chunkBytes(tif.get(), layout);
    const std::string roomError = readingroom::beyondRoom(
        uint64_t(std::min(decoded, 1e19)), std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
                                               std::to_string(samples) + (samples == 1 ? " sample" : " samples"));
    if (!roomError.empty()) {
        error = roomError;
        return false;
    }

    float xResolution = 0, yResolution = 0;
    uint16_t unit = RESUNIT_NONE;
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xResolution) &&
        TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yResolution) &&
        TIFFGetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit) && xResolution > 0 && yResolution > 0) {
        picture.spacing[0] = spacingOf(xResolution, unit);
        picture.spacing[1] = spacingOf(yResolution, unit);
    }
    picture.width = width;
    picture.height = height;

    // JPEG-compressed YCbCr: libjpeg converts to RGB while it decodes.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR && planar == PLANARCONFIG_CONTIG &&
        samples == 3 && bits == 8) {
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    const SampleReader sample = sampleReader(format, bits);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool direct = sample && format != SAMPLEFORMAT_VOID && format <= SAMPLEFORMAT_IEEEFP &&
                        ((grey && samples >= 1) || (photometric == PHOTOMETRIC_RGB && samples >= 3));
    picture.rgb.assign(size_t(width) * height * 3, 0);
    if (direct) {
        std::vector<uint8_t> raw;
        if (!readSamples(tif.get(), layout, double(fileSize) * picturecheck::kMaxPictureRatio, raw, error))
            return false;
        const size_t pixels = size_t(width) * height;
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* px = raw.data() + i * layout.pixelBytes();
            for (int c = 0; c < 3; ++c)
                picture.rgb[i * 3 + c] = sample(px + (grey ? 0 : c) * layout.bytesPerSample);
        }
        if (bits != 8)
            picture.convertedFrom = sampleTypeName(format, bits);
        orient(orientation, picture);
        return true;
    }

    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), why))
        return refuse(why[0] ? why : "its kind of picture cannot be read");
    std::vector<uint32_t> raster(size_t(width) * height);
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return refuse("its picture data cannot be decoded");
    for (size_t i = 0; i < raster.size(); ++i) {
        picture.rgb[i * 3] = uint8_t(TIFFGetR(raster[i]));
        picture.rgb[i * 3 + 1] = uint8_t(TIFFGetG(raster[i]));
        picture.rgb[i * 3 + 2] = uint8_t(TIFFGetB(raster[i]));
    }
    return true;
}

} // namespace tiffpicture
