#include "scene/io/picture/PictureCheck.h"

#include "scene/io/FileBytes.h"
#include "scene/io/ReadingRoom.h"

#include <png.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <csetjmp>
#include <memory>
#include <vector>

namespace picturecheck {

namespace {

    struct FileCloser
    {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    using FilePtr = std::unique_ptr<FILE, FileCloser>;

    // State the codecs' error handlers reach through their user pointers. It lives on the heap and
    // is not changed between setjmp and a longjmp, so it is valid after the jump.
    struct Decode
    {
        std::string error;
        std::vector<unsigned char> row;
        jmp_buf jump;
    };

    void pngError(png_structp png, png_const_charp message)
    {
        auto* d = static_cast<Decode*>(png_get_error_ptr(png));
        d->error = message ? message : "damaged PNG";
        png_longjmp(png, 1);
    }

    void pngWarning(png_structp, png_const_charp) { }

    struct JpegError
    {
        jpeg_error_mgr manager;
        Decode* decode;
    };

    void jpegErrorExit(j_common_ptr info)
    {
        auto* e = reinterpret_cast<JpegError*>(info->err);
        char text[JMSG_LENGTH_MAX] = {};
        (*info->err->format_message)(info, text);
        e->decode->error = text[0] ? text : "damaged JPEG";
        std::longjmp(e->decode->jump, 1);
    }

    void jpegSilent(j_common_ptr, int) { }

    // Empty when a picture of width x height pixels of `bytesPerPixel` (at least the 3 bytes of
    // the RGB image a read gives) fits a file of `fileSize` bytes at kMaxPictureRatio.
    std::string sizeError(double width, double height, double bytesPerPixel, long fileSize)
    {
        const double bytes = width * height * std::max(3.0, bytesPerPixel);
        if (bytes <= double(std::max(0L, fileSize)) * kMaxPictureRatio)
            return {};
        return "the picture declares " + std::to_string(static_cast<unsigned long long>(width)) + " x " +
               std::to_string(static_cast<unsigned long long>(height)) + " pixels, more than a file of " +
               std::to_string(fileSize) + " bytes can hold";
    }

    // Empty when the image library's read fits the memory the workstation has room for: the
    // picture as the library decodes it (`bytesPerPixel`) and the 8-bit RGB image made of it.
    std::string roomError(double width, double height, double bytesPerPixel)
    {
        const double bytes = width * height * (bytesPerPixel + 3);
        return readingroom::beyondRoom(
            uint64_t(std::min(bytes, 1e19)), std::to_string(static_cast<unsigned long long>(width)) + " x " +
                                                 std::to_string(static_cast<unsigned long long>(height)) + " pixels");
    }

} // namespace

std::string pngDecodeError(const std::string& file)
{
    FilePtr fp(std::fopen(file.c_str(), "rbe"));
    if (!fp)
        return {};
    auto d = std::make_unique<Decode>();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d.get(), pngError, pngWarning);
    if (!png)
        return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return d->error.empty() ? std::string("damaged PNG") : d->error;
    }
    png_init_io(png, fp.get());
    png_read_info(png, info);
    // The picture is measured as the image library's reader decodes it: a palette becomes RGB,
    // grey of under 8 bits becomes 8-bit grey, and transparency (even of a palette of one byte
    // a pixel) becomes a channel of its own.
    const int colourType = png_get_color_type(png, info);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d->error = roomError(png_get_image_width(png, info), png_get_image_height(png, info),
        double(png_get_rowbytes(png, info)) / std::max<png_uint_32>(1, png_get_image_width(png, info)));
    if (!d->error.empty()) {
        png_destroy_read_struct(&png, &info, nullptr);
        return d->error;
    }
    d->row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, d->row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
}

std::string jpegDecodeError(const std::string& file)
{
    FilePtr fp(std::fopen(file.c_str(), "rbe"));
    if (!fp)
        return {};
    auto d = std::make_unique<Decode>();
    auto cinfo = std::make_unique<jpeg_decompress_struct>();
    auto err = std::make_unique<JpegError>();
    cinfo->err = jpeg_std_error(&err->manager);
    err->manager.error_exit = jpegErrorExit;
    err->manager.emit_message = jpegSilent;
    err->decode = d.get();
    if (setjmp(d->jump)) {
        jpeg_destroy_decompress(cinfo.get());
        return d->error;
    }
    std::fseek(fp.get(), 0, SEEK_END);
    const long size = std::ftell(fp.get());
    std::rewind(fp.get());
    jpeg_create_decompress(cinfo.get());
    jpeg_stdio_src(cinfo.get(), fp.get());
    jpeg_read_header(cinfo.get(), TRUE);
    // A few bytes of header can declare 65500 x 65500 pixels; the reader would allocate them
    // all (and decoding them here would take minutes), so the size must fit the file first.
    d->error = sizeError(cinfo->image_width, cinfo->image_height, 3, size);
    if (d->error.empty())
        d->error = roomError(cinfo->image_width, cinfo->image_height, std::max(1, cinfo->num_components));
    if (!d->error.empty()) {
        jpeg_destroy_decompress(cinfo.get());
        return d->error;
    }
    jpeg_start_decompress(cinfo.get());
    d->row.resize(size_t(cinfo->output_width) * size_t(cinfo->output_components));
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[1] = {d->row.data()};
        jpeg_read_scanlines(cinfo.get(), rows, 1);
    }
    jpeg_finish_decompress(cinfo.get());
    // Warnings (data libjpeg skipped or repaired) are no reason to refuse: it decodes such
    // files, and so does the reader.
    jpeg_destroy_decompress(cinfo.get());
    return {};
}

namespace {

    uint32_t littleEndian(const unsigned char* p, int bytes)
    {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }

    uint32_t bigEndian32(const unsigned char* p)
    {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }

} // namespace

bool iconPictureSize(const std::string& file, PictureSize& largest, std::string& error)
{
    largest = PictureSize();
    filebytes::FileBytes bytes(file, true);
    if (!bytes.isOpen()) {
        error = bytes.error();
        return false;
    }
    unsigned char head[6];
    if (bytes.size() < sizeof head || !bytes.readAt(0, head, sizeof head) || littleEndian(head, 2) != 0) {
        error = "its icon directory cannot be read";
        return false;
    }
    const uint32_t count = littleEndian(head + 4, 2);
    if (6 + uint64_t(count) * 16 > bytes.size()) {
        error = "its icon directory is cut short";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char entry[16];
        if (!bytes.readAt(6 + uint64_t(i) * 16, entry, sizeof entry)) {
            error = bytes.error();
            return false;
        }
        // 0 in the directory means 256.
        PictureSize size;
        size.width = entry[0] ? entry[0] : 256;
        size.height = entry[1] ? entry[1] : 256;
        const uint64_t offset = littleEndian(entry + 12, 4);
        unsigned char inner[26];
        if (offset <= bytes.size() && bytes.size() - offset >= sizeof inner &&
            bytes.readAt(offset, inner, sizeof inner)) {
            static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
            if (std::equal(pngSignature, pngSignature + 8, inner)) {
                // The embedded PNG's header is what its decoder allocates by.
                size.width = bigEndian32(inner + 16);
                size.height = bigEndian32(inner + 20);
                size.bytesPerPixel = inner[24] == 16 ? 8 : 4;
            } else if (littleEndian(inner, 4) == 12) {
                // The old bitmap header; its height counts the colour rows and the mask's.
                size.width = std::max<uint64_t>(size.width, littleEndian(inner + 4, 2));
                size.height = std::max<uint64_t>(size.height, littleEndian(inner + 6, 2) / 2);
            } else {
                const auto w = int32_t(littleEndian(inner + 4, 4));
                const auto h = int32_t(littleEndian(inner + 8, 4));
                size.width = std::max<uint64_t>(size.width, uint64_t(std::abs(int64_t(w))));
                size.height = std::max<uint64_t>(size.height, uint64_t(std::abs(int64_t(h))) / 2);
            }
        }
        if (size.bytes() > largest.bytes())
            largest = size;
    }
    return true;
}

} // namespace picturecheck
