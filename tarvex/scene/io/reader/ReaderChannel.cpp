#include "scene/io/reader/ReaderChannel.h"

#include "scene/io/SideBySide.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <shared_mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace readerio {

namespace {

    constexpr size_t kHeaderBytes = 8;
    constexpr uint32_t kKnownTypes = uint32_t(MessageType::VolumeFile);
    // Reads are taken in chunks of this size; a frame may span many.
    constexpr size_t kReadChunk = 64 * 1024;
    // Descriptors waiting for their frame; more than this is no honest sender.
    constexpr size_t kMaxQueuedDescriptors = 8;

    uint32_t le32(const char* p)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }

    void putLe32(std::string& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(char((v >> (8 * i)) & 0xff));
    }

    constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

    // The writable blocks of this process by the address of their mapping, so that a reader
    // handed only the address (an image's buffer) can write through the descriptor. Writers
    // hold the lock shared for the length of their write; a block leaves the table, under the
    // lock held alone, before its mapping or descriptor goes.
    struct WritableBlock
    {
        size_t size;
        int fd;
    };
    std::shared_mutex writableLock;
    std::map<const unsigned char*, WritableBlock, std::greater<>> writable;

    void forgetWritable(const void* data)
    {
        if (!data)
            return;
        std::unique_lock<std::shared_mutex> guard(writableLock);
        writable.erase(static_cast<const unsigned char*>(data));
    }

    bool writeAll(int fd, const void* from, size_t bytes, size_t offset)
    {
        const auto* p = static_cast<const unsigned char*>(from);
        while (bytes > 0) {
            const ssize_t n = ::pwrite(fd, p, bytes, off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            offset += size_t(n);
            bytes -= size_t(n);
        }
        return true;
    }

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// ---- payloads ----

PayloadWriter& PayloadWriter::u8(uint8_t v)
{
    bytes_.push_back(char(v));
    return *this;
}

PayloadWriter& PayloadWriter::u32(uint32_t v)
{
    putLe32(bytes_, v);
    return *this;
}

PayloadWriter& PayloadWriter::u64(uint64_t v)
{
    putLe32(bytes_, uint32_t(v));
    putLe32(bytes_, uint32_t(v >> 32));
    return *this;
}

PayloadWriter& PayloadWriter::f64(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u64(bits);
}

PayloadWriter& PayloadWriter::str(const std::string& s)
{
    u32(uint32_t(s.size()));
    bytes_ += s;
    return *this;
}

bool PayloadReader::take(void* out, size_t n)
{
    if (!ok_ || left_ < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, data_, n);
    data_ += n;
    left_ -= n;
    return true;
}

uint8_t PayloadReader::u8()
{
    uint8_t v;
    take(&v, 1);
    return v;
}

uint32_t PayloadReader::u32()
{
    char b[4];
    return take(b, 4) ? le32(b) : 0;
}

uint64_t PayloadReader::u64()
{
    const uint64_t lo = u32();
    const uint64_t hi = u32();
    return lo | hi << 32;
}

double PayloadReader::f64()
{
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string PayloadReader::str(size_t maxLength)
{
    const uint32_t n = u32();
    if (!ok_ || n > maxLength || n > left_) {
        ok_ = false;
        return {};
    }
    std::string s(data_, n);
    data_ += n;
    left_ -= n;
    return s;
}

size_t PayloadReader::skipStr(size_t maxLength)
{
    const uint32_t n = u32();
    if (!ok_ || n > maxLength || n > left_) {
        ok_ = false;
        return 0;
    }
    data_ += n;
    left_ -= n;
    return n;
}

// ---- the channel ----

bool sendBytes(int socket, const std::string& bytes, int descriptor, bool waitWhenFull)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        iovec iov {const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (sent == 0 && descriptor >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
        }
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (waitWhenFull ? 0 : MSG_DONTWAIT));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (waitWhenFull && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p {socket, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

bool Channel::send(MessageType type, const std::string& payload, int descriptor)
{
    if (payload.size() > kMaxPayload)
        return false;
    std::string frame;
    frame.reserve(kHeaderBytes + payload.size());
    putLe32(frame, uint32_t(type) | (descriptor >= 0 ? kCarriesDescriptor : 0));
    putLe32(frame, uint32_t(payload.size()));
    frame += payload;

    return sendBytes(socket_.get(), frame, descriptor, true);
}

bool Channel::takeDescriptor(int fd, std::string& why)
{
    UniqueFd received(fd);
    if (pending_.valid()) {
        why = "descriptors without messages";
        return false;
    }
    // Only sealed shared memory answers: a socket (the sender's own channel end, which would
    // keep this side from seeing the channel close), a pipe or a file is not taken.
    struct stat st;
    const int seals = ::fcntl(received.get(), F_GET_SEALS);
    if (seals < 0 || (unsigned(seals) & kRequiredSeals) != kRequiredSeals || ::fstat(received.get(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        why = "a descriptor that is not sealed shared memory";
        return false;
    }
    // The frame whose bytes end this read: the descriptor came with them (a read ends with
    // the part of the stream a descriptor was sent with), and an honest sender sends it with
    // the first byte of that frame's header.
    size_t at = 0;
    while (buffer_.size() - at >= kHeaderBytes) {
        const size_t next = at + kHeaderBytes + le32(buffer_.data() + at + 4);
        if (next >= buffer_.size())
            break;
        at = next;
    }
    if (read_ + at < readBefore_) {
        why = "shared memory sent with a message that names none";
        return false;
    }
    // Taken only with the whole header of its frame, which tells at once whether the frame
    // names it: a descriptor held beside a few bytes could be held for as long as the sender
    // likes. An honest sender's header goes out with the descriptor, in one piece of the
    // stream; a read that ended within it (its buffer full) finds the rest waiting.
    if (buffer_.size() - at < kHeaderBytes) {
        char rest[kHeaderBytes];
        size_t got = 0;
        const size_t missing = kHeaderBytes - (buffer_.size() - at);
        while (got < missing) {
            const ssize_t n = ::recv(socket_.get(), rest + got, missing - got, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        buffer_.append(rest, got);
        if (got < missing) {
            why = "a descriptor with half a frame header";
            return false;
        }
    }
    pending_ = std::move(received);
    pendingAt_ = read_ + at;
    return true;
}

int Channel::fill(std::string& why)
{
    char chunk[kReadChunk];
    // While a descriptor waits for its frame, no byte past that frame is read: a read that took
    // the first bytes of the next one would take its descriptor too (the kernel hands it over
    // with them), before the one held is taken. A sender may write frame after frame, each with
    // its shared memory, faster than they are taken.
    size_t want = sizeof chunk;
    if (pending_.valid()) {
        const uint64_t frameEnd = pendingAt_ + kHeaderBytes + le32(buffer_.data() + (pendingAt_ - read_) + 4);
        const uint64_t have = read_ + buffer_.size();
        if (frameEnd <= have)
            return -1;
        want = size_t(std::min<uint64_t>(want, frameEnd - have));
    }
    iovec iov {chunk, want};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        why = std::strerror(errno);
        return -2;
    }
    readBefore_ = read_ + buffer_.size();
    if (n > 0)
        buffer_.append(chunk, size_t(n));
    // Every descriptor is closed at once unless it is the one the frame it came with names.
    std::vector<int> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            received.push_back(fd);
        }
    }
    bool sound = true;
    if ((msg.msg_flags & MSG_CTRUNC) || received.size() > 1 || (!received.empty() && n == 0)) {
        why = "descriptors without messages";
        sound = false;
    }
    for (int fd : received) {
        if (sound)
            sound = takeDescriptor(fd, why);
        else
            ::close(fd);
    }
    if (!sound)
        return -2;
    return n == 0 ? 0 : 1;
}

bool Channel::parse(std::vector<Message>& out, std::string& why)
{
    size_t at = 0;
    bool carried = false;
    auto consumed = [&] {
        buffer_.erase(0, at);
        read_ += at;
    };
    while (buffer_.size() - at >= kHeaderBytes) {
        const uint32_t word = le32(buffer_.data() + at);
        const uint32_t length = le32(buffer_.data() + at + 4);
        const uint32_t type = word & ~kCarriesDescriptor;
        if (type == 0 || type > kKnownTypes) {
            why = "a message of unknown type " + std::to_string(type);
            return false;
        }
        if (length > kMaxPayload) {
            why = "a message of " + std::to_string(length) + " bytes";
            return false;
        }
        const bool withPending = pending_.valid() && pendingAt_ == read_ + at;
        if (!(word & kCarriesDescriptor) && withPending) {
            why = "shared memory sent with a message that names none";
            return false;
        }
        if (pending_.valid() && pendingAt_ < read_ + at) {
            why = "descriptors without messages";
            return false;
        }
        // A message with a descriptor ends the turn: the answer is taken before anything more
        // is read, so that the workstation holds one such descriptor at a time.
        if (buffer_.size() - at - kHeaderBytes < length || carried)
            break;
        Message m;
        m.type = MessageType(type);
        if (word & kCarriesDescriptor) {
            if (!withPending) {
                why = "a message without the shared memory it names";
                return false;
            }
            m.descriptor = std::move(pending_);
            carried = true;
        }
        m.payload.assign(buffer_, at + kHeaderBytes, length);
        out.push_back(std::move(m));
        at += kHeaderBytes + length;
    }
    consumed();
    return true;
}

int Channel::waitingDescriptor() const { return pending_.get(); }

Channel::Read Channel::readAvailable(std::vector<Message>& out, std::string& why, size_t maxBytes)
{
    const size_t before = out.size();
    // A broken channel holds no descriptor of the sender's.
    const auto broken = [this] {
        pending_.reset();
        return Read::Broken;
    };
    const auto carried = [&] {
        for (size_t i = before; i < out.size(); ++i)
            if (out[i].descriptor.valid())
                return true;
        return false;
    };
    for (size_t read = 0; read < maxBytes; read += kReadChunk) {
        // Not past a frame that carries a descriptor: its answer is taken first.
        if (!parse(out, why))
            return broken();
        if (carried())
            return Read::More;
        const int got = fill(why);
        if (got == -2 || !parse(out, why))
            return broken();
        if (carried())
            return Read::More;
        if (got == 0) {
            if (!buffer_.empty()) {
                why = "a message cut short";
                return broken();
            }
            return Read::Closed;
        }
        if (got == -1)
            return Read::More;
    }
    return Read::More;
}

bool Channel::receive(Message& out, std::string& why)
{
    std::vector<Message> got;
    for (;;) {
        if (!parse(got, why)) {
            pending_.reset();
            return false;
        }
        if (!got.empty()) {
            out = std::move(got.front());
            // One frame at a time: put back any further ones (none in this program's use).
            return got.size() == 1 || (why = "more than one message at once", false);
        }
        const int n = fill(why);
        if (n == 0) {
            why = "the channel closed";
            return false;
        }
        if (n == -1) {
            why = std::strerror(EAGAIN);
            return false;
        }
        if (n < 0) {
            pending_.reset();
            return false;
        }
    }
}

// ---- shared memory ----

SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : data_(other.data_)
    , size_(other.size_)
    , fd_(std::move(other.fd_))
{
    other.data_ = nullptr;
    other.size_ = 0;
}

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept
{
    if (this != &other) {
        forgetWritable(data_);
        if (data_)
            ::munmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        fd_ = std::move(other.fd_);
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

SharedBlock::~SharedBlock()
{
    forgetWritable(data_);
    if (data_)
        ::munmap(data_, size_);
}

SharedBlock SharedBlock::create(size_t bytes, std::string& why)
{
    SharedBlock block;
    if (bytes == 0) {
        why = "an empty block";
        return block;
    }
    UniqueFd fd(::memfd_create("tarvex-reader", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ::ftruncate(fd.get(), off_t(bytes)) != 0) {
        why = std::string("no shared memory: ") + std::strerror(errno);
        return block;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        why = std::string("no shared memory: ") + std::strerror(errno);
        return block;
    }
    block.data_ = p;
    block.size_ = bytes;
    block.fd_ = std::move(fd);
    std::unique_lock<std::shared_mutex> guard(writableLock);
    writable[block.data()] = {bytes, block.fd_.get()};
    return block;
}

bool SharedBlock::write(size_t offset, const void* from, size_t bytes) const
{
    if (!fd_.valid() || offset > size_ || bytes > size_ - offset)
        return false;
    return writeAll(fd_.get(), from, bytes, offset);
}

namespace {

    // The writable block that holds `at` (with the lock held), or the table's end.
    auto writableAt(const unsigned char* at)
    {
        // The block that starts at or before `at`: the first key not greater than it.
        const auto it = writable.lower_bound(at);
        return it != writable.end() && size_t(at - it->first) < it->second.size ? it : writable.end();
    }

} // namespace

bool SharedBlock::writeInto(void* to, const void* from, size_t bytes)
{
    const auto* at = static_cast<const unsigned char*>(to);
    std::shared_lock<std::shared_mutex> guard(writableLock);
    const auto it = writableAt(at);
    if (it == writable.end())
        return false;
    const size_t offset = size_t(at - it->first);
    if (bytes > it->second.size - offset)
        return false;
    return writeAll(it->second.fd, from, bytes, offset);
}

bool SharedBlock::writableHere(const void* to)
{
    std::shared_lock<std::shared_mutex> guard(writableLock);
    return writableAt(static_cast<const unsigned char*>(to)) != writable.end();
}

void SharedBlock::copyInto(void* to, const void* from, size_t bytes)
{
    constexpr size_t kPart = size_t(4) << 20;
    const size_t parts = (bytes + kPart - 1) / kPart;
    const size_t step = parts > 0 ? (bytes / parts + 4095) / 4096 * 4096 : bytes;
    sidebyside::forEachIndex(
        parts,
        [&](size_t part) {
            const size_t begin = std::min(bytes, part * step), end = std::min(bytes, begin + step);
            char* into = static_cast<char*>(to) + begin;
            const char* source = static_cast<const char*>(from) + begin;
            if (!writeInto(into, source, end - begin))
                std::memcpy(into, source, end - begin);
        },
        1);
}

UniqueFd SharedBlock::seal(std::string& why)
{
    forgetWritable(data_);
    if (data_) {
        ::munmap(data_, size_);
        data_ = nullptr;
    }
    size_ = 0;
    if (!fd_.valid() || ::fcntl(fd_.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
        why = std::string("the shared memory cannot be sealed: ") + std::strerror(errno);
        fd_.reset();
        return UniqueFd();
    }
    return std::move(fd_);
}

namespace {

    // False (with `why`) unless the received `fd` is shared memory sealed against shrinking,
    // growing and writing that holds exactly `bytes`, at least one.
    bool soundReceived(const UniqueFd& fd, size_t bytes, std::string& why)
    {
        struct stat st;
        const int seals = ::fcntl(fd.get(), F_GET_SEALS);
        if (seals < 0 || (unsigned(seals) & kRequiredSeals) != kRequiredSeals) {
            why = "shared memory that is not sealed";
            return false;
        }
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) != bytes) {
            why = "shared memory of another size than announced";
            return false;
        }
        if (bytes == 0) {
            why = "empty shared memory";
            return false;
        }
        return true;
    }

    constexpr size_t kLargePage = size_t(2) << 20;

    // Whether the kernel gives private memory in 2 MiB pages, always or where asked to.
    bool largePagesOffered()
    {
        static const bool offered = [] {
            char text[128] = {};
            const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            const ssize_t n = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            return n > 0 && (std::strstr(text, "[always]") || std::strstr(text, "[madvise]"));
        }();
        return offered;
    }

    // The memory the machine has available now (MemAvailable), or 0 when it cannot be told.
    uint64_t availableBytes()
    {
        char text[4096] = {};
        const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        const char* at = n > 0 ? std::strstr(text, "MemAvailable:") : nullptr;
        return at ? uint64_t(std::strtoull(at + std::strlen("MemAvailable:"), nullptr, 10)) << 10 : 0;
    }

} // namespace

SharedBlock SharedBlock::copyReceived(UniqueFd fd, size_t bytes, std::string& why)
{
    // Smaller blocks hold no large page; and the copy must leave the machine room besides.
    if (bytes < 2 * kLargePage || !largePagesOffered() || bytes > std::numeric_limits<size_t>::max() / 4 ||
        availableBytes() / 2 < bytes)
        return mapReceived(std::move(fd), bytes, why);
    if (!soundReceived(fd, bytes, why))
        return SharedBlock();
    // Mapped with room to start on a 2 MiB boundary; what lies outside the block is given back.
    const size_t pageBytes = (bytes + 4095) / 4096 * 4096;
    void* whole = ::mmap(nullptr, pageBytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (whole == MAP_FAILED)
        return mapReceived(std::move(fd), bytes, why);
    const uintptr_t start = reinterpret_cast<uintptr_t>(whole);
    const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
    if (aligned > start)
        ::munmap(whole, aligned - start);
    if (start + kLargePage > aligned)
        ::munmap(reinterpret_cast<void*>(aligned + pageBytes), start + kLargePage - aligned);
    SharedBlock block;
    block.data_ = reinterpret_cast<void*>(aligned);
    block.size_ = bytes;
#if defined(MADV_HUGEPAGE)
    ::madvise(block.data_, pageBytes, MADV_HUGEPAGE);
#endif
    // Parts of whole large pages, each read by one thread.
    constexpr size_t kPart = 4 * kLargePage;
    const size_t parts = (bytes + kPart - 1) / kPart;
    // The first fault's errno, or -1 for a block that ends early.
    std::atomic<int> failed {0};
    sidebyside::forEachIndex(
        parts,
        [&](size_t part) {
            const size_t begin = part * kPart, end = std::min(bytes, begin + kPart);
            for (size_t at = begin; at < end && failed == 0;) {
                const ssize_t n = ::pread(fd.get(), block.data() + at, end - at, off_t(at));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n > 0) {
                    at += size_t(n);
                    continue;
                }
                int none = 0;
                failed.compare_exchange_strong(none, n < 0 ? errno : -1);
            }
        },
        1, 4);
    if (failed != 0) {
        why = failed < 0 ? std::string("shared memory that ends before its size")
                         : std::string("the shared memory cannot be read: ") + std::strerror(failed);
        return SharedBlock();
    }
    return block;
}

SharedBlock SharedBlock::mapReceived(UniqueFd fd, size_t bytes, std::string& why)
{
    SharedBlock block;
    if (!soundReceived(fd, bytes, why))
        return block;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
        why = std::string("the shared memory cannot be mapped: ") + std::strerror(errno);
        return block;
    }
#if defined(MADV_POPULATE_READ)
    // Every page is read by the receiver: its page table entries made in one call, not in a
    // fault a page. Only the entries: the pages are the sender's until written (copy on
    // write), and a kernel without the call faults them in as they are read.
    ::madvise(p, bytes, MADV_POPULATE_READ);
#endif
    block.data_ = p;
    block.size_ = bytes;
    return block;
}

void SharedBlock::release()
{
    forgetWritable(data_);
    data_ = nullptr;
    size_ = 0;
    fd_.reset();
}

} // namespace readerio
