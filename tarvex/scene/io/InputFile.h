#pragma once

// A file read as an std::istream, opened close-on-exec. std::ifstream has no way to ask for
// it, and a program that another thread starts meanwhile (the reader program, the outside
// segmentation program) would inherit the descriptor. Otherwise it is a stream over a file:
// it seeks and tells positions; a file that cannot be opened leaves it failed.

#include <ext/stdio_filebuf.h>

#include <istream>
#include <memory>
#include <string>

#include <fcntl.h>

namespace volio {

class InputFile : public std::istream
{
public:
    explicit InputFile(const std::string& path)
        : std::istream(nullptr)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            setstate(std::ios::failbit);
            return;
        }
        // The buffer owns the descriptor and closes it.
        buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
        rdbuf(buffer.get());
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool is_open() const { return buffer && buffer->is_open(); }

    // The file's size in bytes (the stream is left at its start), -1 when unknown.
    std::streamoff size()
    {
        if (!is_open())
            return -1;
        seekg(0, std::ios::end);
        const std::streamoff end = *this ? std::streamoff(tellg()) : -1;
        clear();
        seekg(0);
        return end;
    }

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
};

} // namespace volio
