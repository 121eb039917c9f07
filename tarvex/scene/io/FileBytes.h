#pragma once

// A file's bytes read into memory of the process's own, for the readers that would otherwise
// map the file: a mapped page that another program cuts away (a truncation, which nibabel and
// the NIfTI library both do to a file they rewrite in place) raises SIGBUS at the next touch
// and ends the workstation, while read() merely comes back short. Internal to the scene's io;
// nothing here is exported from the library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace filebytes {

class FileBytes
{
public:
    // Opens `file` (local 8-bit path) and notes its size and time of modification; isOpen() is
    // false (error() says why) when it cannot be opened or is a folder. A pipe or device is
    // read as a stream, to its end; with `regularOnly` it is not opened for long enough to wait
    // for a writer, and isOpen() is false with error() saying what it is instead.
    explicit FileBytes(const std::string& file, bool regularOnly = false);
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // A regular file, which can be cut or written over while it is read (not a pipe or device).
    bool isRegular() const { return regular_; }
    // The file's size when it was opened; a stream's once readAll has read it (0 before).
    uint64_t size() const { return size_; }

    // Reads `n` bytes at `offset` into `to`; false when the file holds fewer bytes there now or
    // the read fails.
    bool readAt(uint64_t offset, void* to, size_t n);

    // Reads the whole file, size() bytes, into memory of its own (data()), in pieces; false
    // when the file holds fewer bytes now, the read fails or the file changed meanwhile. A
    // stream is read to its end.
    // Throws std::bad_alloc when there is no memory for it.
    bool readAll();
    const unsigned char* data() const { return bytes_.get(); }

    // Whether the file is still the one that was opened: the same size and time of last
    // modification, and still the file its name gives (a change of owner or permissions does
    // not count). A file written over, cut short, replaced or removed while it was read fails
    // this, whatever part of it the reader holds.
    // Always true for a stream.
    bool unchanged();

    // Why the last call failed: one phrase, without the file's name.
    const std::string& error() const { return error_; }

private:
    bool readStream();

    std::string file_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
    int64_t modified_[2] = {0, 0}; // seconds, nanoseconds
    uint64_t device_ = 0, inode_ = 0;
    std::unique_ptr<unsigned char[]> bytes_;
    std::string error_;
};

// Test hook, null in the workstation: called before each piece readAll reads (`done` = the
// bytes read so far, from 0) and whenever unchanged() is about to look (`done` = size()). A
// test cuts the file there to meet every moment of a read deterministically.
extern void (*readHook)(const std::string& file, uint64_t done, uint64_t size);

} // namespace filebytes
