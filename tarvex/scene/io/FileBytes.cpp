#include "scene/io/FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace filebytes {

void (*readHook)(const std::string& file, uint64_t done, uint64_t size) = nullptr;

namespace {

    // Large enough that the calls cost nothing beside the copy, small enough that a file cut
    // while it is read is noticed at once.
    constexpr size_t kPiece = size_t(8) << 20;

    const char* kindOf(mode_t mode)
    {
        return S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
               : S_ISFIFO(mode)               ? "a pipe (FIFO)"
               : S_ISSOCK(mode)               ? "a socket"
                                              : "of an unknown kind";
    }

} // namespace

FileBytes::FileBytes(const std::string& file, bool regularOnly)
    : file_(file)
{
    // Without a writer, opening a pipe blocks; non-blocking, it returns at once and fstat says
    // what it is. A regular file reads the same either way.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat st
    { };
    if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0) {
        error_ = S_ISDIR(st.st_mode) ? "it is a folder" : std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regularOnly && !regular_) {
        error_ = std::string("it is ") + kindOf(st.st_mode) + ", not a regular file";
        ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = regular_ ? uint64_t(st.st_size) : 0;
    modified_[0] = int64_t(st.st_mtim.tv_sec);
    modified_[1] = int64_t(st.st_mtim.tv_nsec);
    device_ = uint64_t(st.st_dev);
    inode_ = uint64_t(st.st_ino);
}

FileBytes::~FileBytes()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileBytes::readAt(uint64_t offset, void* to, size_t n)
{
    auto* out = static_cast<unsigned char*>(to);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd_, out + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            error_ = "it became shorter while it was read";
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool FileBytes::readAll()
{
    if (fd_ < 0)
        return false;
    if (!regular_)
        return readStream();
    // Not cleared: every byte is read over, and clearing would touch every page twice.
    bytes_.reset(new unsigned char[std::max<uint64_t>(size_, 1)]);
    for (uint64_t done = 0; done < size_;) {
        if (readHook)
            readHook(file_, done, size_);
        const size_t n = size_t(std::min<uint64_t>(kPiece, size_ - done));
        if (!readAt(done, bytes_.get() + done, n))
            return false;
        done += n;
    }
    return unchanged();
}

bool FileBytes::readStream()
{
    std::vector<unsigned char> all;
    std::vector<unsigned char> piece(size_t(1) << 16);
    for (;;) {
        const ssize_t got = ::read(fd_, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        all.insert(all.end(), piece.begin(), piece.begin() + got);
    }
    size_ = all.size();
    bytes_.reset(new unsigned char[std::max<size_t>(all.size(), 1)]);
    std::copy(all.begin(), all.end(), bytes_.get());
    return true;
}

bool FileBytes::unchanged()
{
    if (fd_ < 0)
        return false;
    if (!regular_)
        return true; // what was read is all there is
    if (readHook)
        readHook(file_, size_, size_);
    struct stat st
    { };
    if (::fstat(fd_, &st) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (uint64_t(st.st_size) != size_ || int64_t(st.st_mtim.tv_sec) != modified_[0] ||
        int64_t(st.st_mtim.tv_nsec) != modified_[1]) {
        error_ =
            uint64_t(st.st_size) < size_ ? "it became shorter while it was read" : "it was changed while it was read";
        return false;
    }
    // A reader that opens the file again by its name (the image library does) may have met
    // another file put in its place.
    struct stat named
    { };
    if (::stat(file_.c_str(), &named) != 0 || uint64_t(named.st_dev) != device_ || uint64_t(named.st_ino) != inode_) {
        error_ = "it was replaced or removed while it was read";
        return false;
    }
    return true;
}

} // namespace filebytes
