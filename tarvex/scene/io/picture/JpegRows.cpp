#include "scene/io/picture/JpegRows.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

namespace jpegrows {

namespace {

    constexpr size_t kInputBytes = size_t(64) << 10;

} // namespace

// Everything libjpeg's callbacks reach (through `info.client_data`), on the heap and changed
// only through this pointer, so that it is whole after a longjmp.
struct JpegRows::State
{
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    jpeg_source_mgr source {};
    std::jmp_buf jump;
    int fd = -1;
    bool created = false;
    bool opened = false;
    Layout layout;
    std::vector<unsigned char> input;

    ~State()
    {
        if (created)
            jpeg_destroy_decompress(&info);
        if (fd >= 0)
            ::close(fd);
    }

    static State& of(j_common_ptr info) { return *static_cast<State*>(info->client_data); }
    static State& of(j_decompress_ptr info) { return *static_cast<State*>(info->client_data); }

    // An error, and a warning too (data skipped or repaired): not this way.
    static void stop(j_common_ptr info) { std::longjmp(of(info).jump, 1); }
    static void message(j_common_ptr info, int level)
    {
        if (level < 0)
            stop(info);
    }
    // Nothing is said: whatever libjpeg would say of a file is said by Qt's handler, which
    // reads every file this one declines.
    static void silent(j_common_ptr) { }

    static void startSource(j_decompress_ptr) { }
    static boolean fill(j_decompress_ptr info)
    {
        State& s = of(info);
        for (;;) {
            const ssize_t n = ::read(s.fd, s.input.data(), s.input.size());
            if (n < 0 && errno == EINTR)
                continue;
            // The file ends before libjpeg's end marker (or cannot be read): a cut file, which
            // Qt's handler reads with its warning.
            if (n <= 0)
                stop(reinterpret_cast<j_common_ptr>(info));
            s.source.next_input_byte = s.input.data();
            s.source.bytes_in_buffer = size_t(n);
            return TRUE;
        }
    }
    static void skip(j_decompress_ptr info, long bytes)
    {
        State& s = of(info);
        if (bytes <= 0)
            return;
        size_t left = size_t(bytes);
        while (left > s.source.bytes_in_buffer) {
            left -= s.source.bytes_in_buffer;
            fill(info);
        }
        s.source.next_input_byte += left;
        s.source.bytes_in_buffer -= left;
    }
    static void endSource(j_decompress_ptr) { }
};

JpegRows::JpegRows()
    : state_(std::make_unique<State>())
{ }

JpegRows::~JpegRows() = default;

const Layout& JpegRows::layout() const { return state_->layout; }

namespace {

    // The layout of the header just read, or false where Qt's handler decides (another number
    // of components; a picture whose bytes a QImage does not hold).
    bool layoutOf(jpeg_decompress_struct& info, Layout& layout)
    {
        if (info.num_components == 3)
            info.out_color_space = JCS_EXT_BGRX;
        else if (info.num_components == 1)
            info.out_color_space = JCS_GRAYSCALE;
        else
            return false;
        jpeg_calc_output_dimensions(&info);
        const uint64_t width = info.output_width, height = info.output_height;
        const uint64_t bytesPerLine = info.num_components == 3 ? width * 4 : (width + 3) / 4 * 4;
        if (width == 0 || height == 0 || bytesPerLine > uint64_t(INT_MAX) / height)
            return false;
        layout.width = uint32_t(width);
        layout.height = uint32_t(height);
        layout.grey = info.num_components == 1;
        layout.bytesPerLine = size_t(bytesPerLine);
        return true;
    }

    // The rows after jpeg_start_decompress, a band at a time (a longjmp out of libjpeg leaves
    // nothing here to undo).
    bool readBands(jpeg_decompress_struct& info, const Layout& layout, const BandPlace& place, const BandDone& done)
    {
        if (info.output_width != layout.width || info.output_height != layout.height)
            return false;
        while (info.output_scanline < info.output_height) {
            const uint32_t first = info.output_scanline;
            const uint32_t count = std::min(kBandRows, info.output_height - first);
            unsigned char* band = place(first, count);
            if (!band)
                return false;
            JSAMPROW rows[kBandRows];
            for (uint32_t i = 0; i < count; ++i)
                rows[i] = band + size_t(i) * layout.bytesPerLine;
            for (uint32_t got = 0; got < count;) {
                const JDIMENSION n = jpeg_read_scanlines(&info, rows + got, count - got);
                // This source never suspends: no row is an end.
                if (n == 0)
                    return false;
                got += n;
            }
            if (!done(first, count, band))
                return false;
        }
        return true;
    }

} // namespace

bool JpegRows::open(const std::string& path)
{
    State& s = *state_;
    if (s.created)
        return false;
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0)
        return false;
    s.input.resize(kInputBytes);
    s.info.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = State::stop;
    s.errors.emit_message = State::message;
    s.errors.output_message = State::silent;
    // Before the decoder is made: its errors reach this state through it, and it is kept.
    s.info.client_data = &s;
    if (setjmp(s.jump))
        return false;
    jpeg_create_decompress(&s.info);
    s.created = true;
    s.source.init_source = State::startSource;
    s.source.fill_input_buffer = State::fill;
    s.source.skip_input_data = State::skip;
    s.source.resync_to_restart = jpeg_resync_to_restart;
    s.source.term_source = State::endSource;
    s.info.src = &s.source;
    if (jpeg_read_header(&s.info, TRUE) != JPEG_HEADER_OK || !layoutOf(s.info, s.layout))
        return false;
    s.opened = true;
    return true;
}

bool JpegRows::decode(const BandPlace& place, const BandDone& done)
{
    State& s = *state_;
    if (!s.opened)
        return false;
    // Once: a second call would start a decode libjpeg has ended.
    s.opened = false;
    if (setjmp(s.jump))
        return false;
    jpeg_start_decompress(&s.info);
    if (!readBands(s.info, s.layout, place, done))
        return false;
    // Up to the end marker: a warning there (bytes after the picture's data) still declines.
    jpeg_finish_decompress(&s.info);
    return true;
}

} // namespace jpegrows
