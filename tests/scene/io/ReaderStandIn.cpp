// A stand-in for the reader program, started by the workstation's own code through
// TARVEX_READER. It takes its job as the program does and then plays the part the environment
// variable TARVEX_STANDIN names:
//   descriptors  logs the descriptors it was started with ("descriptors: 0 1 2 3") and what
//                each is, then ends as the program ends
//   volume       hands over a sound volume of 4 x 3 x 2 voxels, then waits to be ended
//   huge-volume  announces a volume of TARVEX_STANDIN_SIZE ("x,y,z") voxels in a sealed block
//                of that size it never writes, then waits
//   huge-mesh    the same for a mesh of TARVEX_STANDIN_SIZE ("vertices,triangles")
//   volumes      hands over one volume for each triple of TARVEX_STANDIN_SIZE ("x,y,z,x,y,z,...")
//                as the series "1.2.3.<its number from 1>": written (every voxel its number)
//                where TARVEX_STANDIN_WRITTEN holds a 1 in its place ("1,0,..."), else a block
//                never written; then says it is done
//   words        logs the lines a program might print to tell of its work with markup, line
//                separators, a frame mark and an escape sequence in them, then writes them on
//                its standard output, then says it is done
//   flood        writes progress reports without pause, TARVEX_STANDIN_FLOOD_BYTES of them in
//                all, into a send buffer made large enough to take them at once (it logs
//                "send buffer: <bytes>" first); then it keeps writing how many of them the
//                workstation has not read yet into the file TARVEX_STANDIN_MARKER until it is
//                ended
//   output       writes TARVEX_STANDIN_LINES lines on its standard output and as many on its
//                standard error, logs whether it runs in a session and process group of its
//                own, then ends as the program ends
//   family       forks a child that waits, logs "family: <its pid> <the child's pid>", and
//                waits to be ended
//   chatter      writes TARVEX_STANDIN_SIZE log lines without pause, then says it is done
//   talk         talks without working, in the shape TARVEX_STANDIN_TALK names (see talk()),
//                until it is ended
//   hog          writes TARVEX_STANDIN_SIZE MiB into shared memory it never maps, logs
//                "hogging", and waits to be ended
//   limits       logs "data limit: <RLIMIT_DATA, or 'none'>" a moment after its first line,
//                then says it is done
//   given        maps the block sent beside its job as the program maps an export's voxels,
//                reads every page of it and keeps its descriptor too, logs "given: <bytes>
//                mapped", and waits to be ended

#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace readerio;

namespace {

std::string le32(uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
}

std::string frame(MessageType type, const std::string& payload)
{
    return le32(uint32_t(type)) + le32(uint32_t(payload.size())) + payload;
}

std::vector<uint64_t> numbers(const char* variable)
{
    std::vector<uint64_t> out;
    const char* v = std::getenv(variable);
    for (const char* p = v; p && *p;) {
        char* end = nullptr;
        const uint64_t n = std::strtoull(p, &end, 10);
        if (end == p)
            break;
        out.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

[[noreturn]] void waitToBeEnded()
{
    for (;;)
        ::pause();
}

// A sealed block of `bytes` that nobody wrote: its pages exist only once someone reads them.
UniqueFd unwrittenBlock(uint64_t bytes)
{
    UniqueFd fd(::memfd_create("stand-in", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ::ftruncate(fd.get(), off_t(bytes)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        std::perror("stand-in: no sealed block");
        std::_Exit(5);
    }
    return fd;
}

void logLine(Channel& channel, const std::string& text) { channel.send(MessageType::Log, text); }

// A job done: ok, one object, no failure text (an empty string).
void done(Channel& channel) { channel.send(MessageType::Done, std::string(1, '\1') + le32(1) + le32(0) + le32(0)); }

void listDescriptors(Channel& channel)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        std::_Exit(6);
    std::vector<int> open;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir))
            open.push_back(fd);
    }
    ::closedir(dir);
    std::sort(open.begin(), open.end());
    std::string list = "descriptors:", what = "what they are:";
    for (int fd : open) {
        list += " " + std::to_string(fd);
        char target[512] = {};
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        what += " " + std::to_string(fd) + "=" + (n > 0 ? std::string(target, size_t(n)) : std::string("?"));
    }
    logLine(channel, list);
    logLine(channel, what);
    done(channel);
}

void sendVolume(Channel& channel, const uint64_t size[3], UniqueFd voxels, const std::string& series = "1.2.3")
{
    VolumeHeader h;
    h.seriesId = series;
    h.name = "Stand^In";
    std::copy(size, size + 3, h.size);
    channel.send(MessageType::Volume, encodeVolumeHeader(h), voxels.get());
}

// A sealed block of `bytes` whose every 16-bit value is `value`.
UniqueFd writtenBlock(uint64_t bytes, short value)
{
    std::string why;
    SharedBlock block = SharedBlock::create(bytes, why);
    const std::vector<short> part(size_t(1) << 19, value);
    for (uint64_t at = 0; block.valid() && at < bytes; at += part.size() * sizeof(short))
        if (!block.write(at, part.data(), std::min<uint64_t>(bytes - at, part.size() * sizeof(short))))
            std::_Exit(12);
    UniqueFd fd = block.valid() ? block.seal(why) : UniqueFd();
    if (!fd.valid())
        std::_Exit(13);
    return fd;
}

void sendVolumes(Channel& channel, const std::vector<uint64_t>& sizes)
{
    const std::vector<uint64_t> written = numbers("TARVEX_STANDIN_WRITTEN");
    for (size_t i = 0; i + 3 <= sizes.size(); i += 3) {
        const uint64_t* size = sizes.data() + i;
        const uint64_t bytes = size[0] * size[1] * size[2] * sizeof(short);
        const size_t number = i / 3 + 1;
        const bool write = number <= written.size() && written[number - 1] == 1;
        sendVolume(channel, size, write ? writtenBlock(bytes, short(number)) : unwrittenBlock(bytes),
            "1.2.3." + std::to_string(number));
    }
    done(channel);
}

// Lines of a program's that look like two of the workstation's, or act on a terminal: markup
// that breaks a line, a line separator, a frame mark before what passes for a log line, and an
// escape sequence that clears the screen.
const char* const kWords[] = {"<br>Saving DICOM Done!",
    "Saving DICOM\xe2\x80\xa8"
    "Done!",
    "Saving DICOM\xef\xb7\x90"
    "100 (12:00:01.000) : Saving DICOM Done!",
    "\x1b[2JSaving DICOM Done!"};

void words(Channel& channel)
{
    for (const char* line : kWords)
        logLine(channel, line);
    for (const char* line : kWords)
        std::printf("%s\n", line);
    std::fflush(stdout);
    done(channel);
}

void flood(Channel& channel)
{
    const std::vector<uint64_t> total = numbers("TARVEX_STANDIN_FLOOD_BYTES");
    const char* marker = std::getenv("TARVEX_STANDIN_MARKER");
    if (total.size() != 1 || !marker)
        std::_Exit(7);
    // Beyond what a socket takes by default (as root), so that the writer is never held up.
    const int wanted = int(2 * total[0]);
    if (::setsockopt(channel.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(channel.fd(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t length = sizeof granted;
    ::getsockopt(channel.fd(), SOL_SOCKET, SO_SNDBUF, &granted, &length);
    logLine(channel, "send buffer: " + std::to_string(granted));
    std::string batch;
    while (batch.size() < (64u << 10))
        batch += frame(MessageType::Progress, le32(50));
    for (uint64_t written = 0; written < total[0]; written += batch.size())
        if (!sendBytes(channel.fd(), batch, -1, true))
            std::_Exit(8);
    const int file = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (;;) {
        int unread = 0;
        ::ioctl(channel.fd(), SIOCOUTQ, &unread);
        const std::string text = std::to_string(unread) + "\n";
        if (::pwrite(file, text.data(), text.size(), 0) < 0)
            std::_Exit(9);
        ::usleep(500);
    }
}

// Each shape of talk that is no work, every 100 ms. The files are the job's as far as the
// workstation can tell ("/job/..."); the job's bytes come from its folder.
[[noreturn]] void talk(Channel& channel)
{
    const char* shape = std::getenv("TARVEX_STANDIN_TALK");
    const std::string how = shape ? shape : "";
    // As the channel lays them out: a count, strings as their length and bytes, 64-bit numbers.
    auto text = [](const std::string& t) { return le32(uint32_t(t.size())) + t; };
    auto le64 = [](uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); };
    auto touching = [&](const std::string& file) {
        channel.send(MessageType::Touching, le32(1) + text(file) + text("1.2.3"));
    };
    auto work = [&](uint64_t done, uint64_t next) { channel.send(MessageType::Work, le64(done) + le64(next)); };
    auto progress = [&](uint32_t percent) { channel.send(MessageType::Progress, le32(percent)); };
    for (uint64_t turn = 0;; ++turn) {
        if (how == "alternating files") {
            touching(turn % 2 ? "/job/b.dcm" : "/job/a.dcm");
        } else if (how == "the same file, progress from 0 again") {
            touching("/job/a.dcm");
            progress(1);
        } else if (how == "done creeping up a byte at a time") {
            work(turn, 1u << 30);
        } else if (how == "done past what was announced") {
            work(turn * 4096, 0);
        } else if (how == "one call of 2^60 bytes") {
            if (turn == 0)
                work(0, uint64_t(1) << 60);
        } else {
            std::_Exit(10);
        }
        ::usleep(100 * 1000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int channelFd = -1;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--channel") == 0)
            channelFd = std::atoi(argv[i + 1]);
    if (channelFd < 0)
        return 2;
    Channel channel {UniqueFd(channelFd)};
    Message job;
    std::string why;
    if (!channel.receive(job, why))
        return 3;
    const char* part = std::getenv("TARVEX_STANDIN");
    const std::string mode = part ? part : "";
    const std::vector<uint64_t> size = numbers("TARVEX_STANDIN_SIZE");
    if (mode == "descriptors") {
        listDescriptors(channel);
    } else if (mode == "volume") {
        const uint64_t small[3] = {4, 3, 2};
        std::string ignored;
        SharedBlock block = SharedBlock::create(4 * 3 * 2 * sizeof(short), ignored);
        if (!block.valid())
            return 4;
        std::memset(block.data(), 0, block.size());
        sendVolume(channel, small, block.seal(ignored));
        waitToBeEnded();
    } else if (mode == "huge-volume" && size.size() == 3) {
        sendVolume(channel, size.data(), unwrittenBlock(size[0] * size[1] * size[2] * sizeof(short)));
        waitToBeEnded();
    } else if (mode == "huge-mesh" && size.size() == 2) {
        MeshHeader h;
        h.vertices = uint32_t(size[0]);
        h.triangles = uint32_t(size[1]);
        channel.send(MessageType::Mesh, encodeMeshHeader(h), unwrittenBlock(meshBytes(h)).get());
        waitToBeEnded();
    } else if (mode == "volumes" && !size.empty() && size.size() % 3 == 0) {
        sendVolumes(channel, size);
    } else if (mode == "words") {
        words(channel);
    } else if (mode == "output") {
        const std::vector<uint64_t> lines = numbers("TARVEX_STANDIN_LINES");
        for (uint64_t i = 0; i < (lines.empty() ? 0 : lines[0]); ++i) {
            std::printf("chatter on stdout %llu\n", static_cast<unsigned long long>(i));
            std::fflush(stdout);
            std::fprintf(stderr, "chatter on stderr %llu\n", static_cast<unsigned long long>(i));
        }
        const pid_t self = ::getpid();
        logLine(channel, std::string("session: ") + (::getsid(0) == self ? "own session" : "the starter's session") +
                             ", " + (::getpgrp() == self ? "own group" : "the starter's group"));
        done(channel);
    } else if (mode == "flood") {
        flood(channel);
    } else if (mode == "family") {
        const pid_t child = ::fork();
        if (child == 0)
            waitToBeEnded();
        logLine(channel, "family: " + std::to_string(::getpid()) + " " + std::to_string(child));
        waitToBeEnded();
    } else if (mode == "chatter" && size.size() == 1) {
        for (uint64_t i = 0; i < size[0]; ++i)
            logLine(channel, "chatter line " + std::to_string(i) + " of a program that talks and talks");
        done(channel);
    } else if (mode == "talk") {
        talk(channel);
    } else if (mode == "hog" && size.size() == 1) {
        UniqueFd fd(::memfd_create("hog", MFD_CLOEXEC));
        const std::string mebibyte(1u << 20, 'h');
        for (uint64_t i = 0; i < size[0]; ++i)
            if (!fd.valid() || ::write(fd.get(), mebibyte.data(), mebibyte.size()) != ssize_t(mebibyte.size()))
                std::_Exit(11);
        logLine(channel, "hogging");
        waitToBeEnded();
    } else if (mode == "given") {
        struct stat st;
        if (!job.descriptor.valid() || ::fstat(job.descriptor.get(), &st) != 0)
            return 12;
        const UniqueFd kept(::fcntl(job.descriptor.get(), F_DUPFD_CLOEXEC, 0));
        SharedBlock block = SharedBlock::mapReceived(std::move(job.descriptor), size_t(st.st_size), why);
        if (!block.valid()) {
            logLine(channel, "given: not mapped: " + why);
            return 13;
        }
        const volatile unsigned char* pages = block.data();
        for (size_t at = 0; at < block.size(); at += 4096)
            (void)pages[at];
        logLine(channel, "given: " + std::to_string(block.size()) + " mapped");
        waitToBeEnded();
    } else if (mode == "limits") {
        logLine(channel, "starting");
        ::usleep(300 * 1000);
        rlimit data {};
        ::getrlimit(RLIMIT_DATA, &data);
        logLine(channel,
            "data limit: " + (data.rlim_cur == RLIM_INFINITY ? std::string("none") : std::to_string(data.rlim_cur)));
        done(channel);
    } else {
        std::fprintf(stderr, "stand-in: no part named \"%s\"\n", mode.c_str());
        return 9;
    }
    std::_Exit(0);
}
