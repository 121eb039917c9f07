#pragma once

// The channel between the workstation and its reader program (ReaderProcess.h): framed
// messages on one end of a Unix socket pair, with file descriptors of shared memory beside
// them. Both sides use it; the workstation treats every byte and descriptor that comes back as
// outside input.
//
// A frame is an 8-byte header (message type, payload length; little endian) and the payload.
// A frame whose type carries kCarriesDescriptor comes with exactly one descriptor, sent with
// the frame's first byte; the receiver takes it only with that frame's header, only when it is
// sealed shared memory, and holds one at a time (the answer that carries it is taken before
// more is read). Payloads are at most kMaxPayload bytes; bulk data (voxels, vertices)
// travels in sealed shared memory instead (SharedBlock).

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace readerio {

enum class MessageType : uint32_t
{
    // workstation -> program
    Job = 1,      // the one job of this run (ReaderMessages.h); may carry a descriptor
                  // program -> workstation
    Log = 2,      // one log line's text
    Progress = 3, // percent of the current file or series, 0..100
    Touching = 4, // the files the program is about to hand to a library, and their series
    Volume = 5,   // a volume read; carries its voxels
    Mesh = 6,     // a mesh read; carries its vertices and triangles
    Done = 7,     // the job ended as it should (its result in the payload)
    Work = 8,     // the bytes moved so far, and the bytes of the call the program starts now
    Picture = 9,  // a picture decoded; carries its pixels

    VolumeFile = 10, // a volume file read; carries its voxels
};

constexpr uint32_t kCarriesDescriptor = 0x80000000u;
constexpr uint32_t kMaxPayload = 16u << 20;
// What one call of Channel::readAvailable reads at most (in reads of 64 KiB).
constexpr size_t kReadTurnBytes = 256u << 10;

// A file descriptor closed when its owner goes.
class TARVEX_EXPORT UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    { }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    { }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Little-endian payload building; strings are a 32-bit length and their bytes.
class PayloadWriter
{
public:
    PayloadWriter& u8(uint8_t v);
    PayloadWriter& u32(uint32_t v);
    PayloadWriter& u64(uint64_t v);
    PayloadWriter& i64(int64_t v) { return u64(uint64_t(v)); }
    PayloadWriter& f64(double v);
    PayloadWriter& str(const std::string& s);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Reads what PayloadWriter wrote. Reading past the end, or a string longer than asked for,
// makes ok() false and returns zeros and empty strings from then on.
class PayloadReader
{
public:
    explicit PayloadReader(const std::string& payload)
        : data_(payload.data())
        , left_(payload.size())
    { }
    uint8_t u8();
    uint32_t u32();
    uint64_t u64();
    int64_t i64() { return int64_t(u64()); }
    double f64();
    std::string str(size_t maxLength);
    // Passes over a string as str() reads it, without a copy; its length (0 on a fault).
    size_t skipStr(size_t maxLength);
    bool ok() const { return ok_; }
    // Whole: read without fault and nothing left over.
    bool whole() const { return ok_ && left_ == 0; }

private:
    bool take(void* out, size_t n);
    const char* data_;
    size_t left_;
    bool ok_ = true;
};

struct Message
{
    MessageType type = MessageType::Log;
    std::string payload;
    UniqueFd descriptor; // only with kCarriesDescriptor
};

// Writes `bytes` to a socket, with `descriptor` (when not -1) beside the first byte. A full
// socket is waited for, or with `waitWhenFull` false ends the write. False when not all went.
TARVEX_EXPORT bool sendBytes(int socket, const std::string& bytes, int descriptor, bool waitWhenFull);

// One end of the socket pair. Not thread-safe.
class TARVEX_EXPORT Channel
{
public:
    Channel() = default;
    explicit Channel(UniqueFd socket)
        : socket_(std::move(socket))
    { }
    int fd() const { return socket_.get(); }

    // Sends one whole frame (and `descriptor` with it, when not -1). False when the other end
    // is gone.
    bool send(MessageType type, const std::string& payload, int descriptor = -1);

    enum class Read
    {
        More,   // whatever could be read now was read
        Closed, // the other end closed the channel (whole frames before it are in `out`)
        Broken, // a frame broke the protocol (`why` says how); stop listening
    };
    // Reads what the socket holds now without waiting (the socket must be non-blocking), but
    // no more than `maxBytes` rounded up to whole reads of 64 KiB, and appends every whole
    // frame to `out`: a sender that writes without pause cannot keep the reader in here. More
    // also when it stopped at the bound with bytes still waiting, or after a frame that carries
    // a descriptor (whatever follows it is read once that answer is taken).
    Read readAvailable(std::vector<Message>& out, std::string& why, size_t maxBytes = kReadTurnBytes);
    // Waits for and reads one frame (blocking socket). False with `why` when the channel closed
    // or broke first.
    bool receive(Message& out, std::string& why);

    // The descriptor received with a frame whose bytes have not all come yet (-1: none). The
    // channel holds at most one: what the sender has handed over and not yet finished.
    int waitingDescriptor() const;

private:
    // Reads once from the socket into the buffer. A descriptor is kept only when it is sealed
    // shared memory, comes alone and with the bytes of one frame's header, and no other waits;
    // else all are closed and -2 returned with `why`. 0 at the end of the stream, -1 on EAGAIN.
    int fill(std::string& why);
    bool takeDescriptor(int fd, std::string& why);
    // Takes whole frames off the buffer, up to and including the first that carries a
    // descriptor.
    bool parse(std::vector<Message>& out, std::string& why);

    UniqueFd socket_;
    std::string buffer_;
    // Bytes of the stream taken off the buffer so far, and where the last read began.
    uint64_t read_ = 0;
    uint64_t readBefore_ = 0;
    // The descriptor received, and where in the stream the frame it came with begins.
    UniqueFd pending_;
    uint64_t pendingAt_ = 0;
};

// Shared memory that one side fills and the other maps: a memfd, sealed against growing,
// shrinking and writing before it is handed over, so the receiver's mapping can neither lose
// its pages under it (a shrink would turn reads into SIGBUS) nor change while it is checked.
class TARVEX_EXPORT SharedBlock
{
public:
    SharedBlock() = default;
    SharedBlock(SharedBlock&& other) noexcept;
    SharedBlock& operator=(SharedBlock&& other) noexcept;
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;
    ~SharedBlock();

    // A new writable block of `bytes` (at least 1). Invalid (with `why`) when it cannot be made.
    static SharedBlock create(size_t bytes, std::string& why);
    // Maps a received block for reading (and private, copy-on-write writing: the sender's
    // pages never change). Refused unless it is sealed against shrinking, growing and writing
    // and holds exactly `bytes`.
    static SharedBlock mapReceived(UniqueFd fd, size_t bytes, std::string& why);
    // The same checks, but the block's bytes are read through its descriptor into new private
    // memory in 2 MiB pages, side by side, and the descriptor is closed. In a mapping of the
    // shared memory, the receiver's first touch of each 4 KiB page costs a fault (on a virtual
    // machine a costly one) whatever was populated in advance; read through the descriptor, the
    // kernel copies from its own mapping of the pages, into a few large pages. Falls back to
    // mapReceived when the system offers no large pages or the room cannot hold a second copy
    // while the shared one lives.
    static SharedBlock copyReceived(UniqueFd fd, size_t bytes, std::string& why);

    bool valid() const { return data_ != nullptr; }
    unsigned char* data() const { return static_cast<unsigned char*>(data_); }
    size_t size() const { return size_; }

    // Writes `bytes` from `from` into the block at `offset` through its descriptor rather than
    // its mapping. New pages of shared memory cost a fault each where they are first written
    // through a mapping (and the kernel clears them first); written through the descriptor, the
    // kernel takes them without either, several times faster. Threads may write disjoint parts at
    // once. False when the range is not within the block or the write fails.
    bool write(size_t offset, const void* from, size_t bytes) const;
    // The same for a destination given by its address: when `to` lies in the writable mapping of
    // a block made by create() in this process, writes there through its descriptor; false
    // (nothing written) when it does not, or the write fails: the caller then copies as usual.
    static bool writeInto(void* to, const void* from, size_t bytes);
    // Whether `to` lies in the writable mapping of a block made by create() in this process.
    static bool writableHere(const void* to);
    // Copies `bytes` from `from` to `to` in parts of a few megabytes side by side, through the
    // descriptor where `to` lies in such a block (writeInto), else by memcpy.
    static void copyInto(void* to, const void* from, size_t bytes);

    // Unmaps the writable view and seals the block; returns the descriptor to send (the block
    // is then empty). Invalid with `why` on failure.
    UniqueFd seal(std::string& why);

    // Hands the mapping over (for an image that keeps it): the caller munmaps `data()` of
    // `size()` bytes.
    void release();

private:
    void* data_ = nullptr;
    size_t size_ = 0;
    UniqueFd fd_;
};

} // namespace readerio
