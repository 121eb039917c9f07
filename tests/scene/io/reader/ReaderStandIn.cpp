// A stand-in for the reader program, started by the workstation's own code through
// TARVEX_READER. It takes its job as the program does and then plays the part the environment
// variable TARVEX_STANDIN names:
//   descriptors  logs the descriptors it was started with ("descriptors: 0 1 2 3") and what
//                each is, then ends as the program ends
//   volume       hands over a sound volume of 4 x 3 x 2 voxels, then waits to be ended
//   huge-volume  announces a volume of TARVEX_STANDIN_SIZE ("x,y,z") voxels in a sealed block
//                of that size it never writes, then waits
//   huge-mesh    the same for a mesh of TARVEX_STANDIN_SIZE ("vertices,triangles"), then says
//                it is done
//   volume-file  answers a volume file's job with a volume of TARVEX_STANDIN_SIZE ("x,y,z")
//                voxels in a sealed block of that size it never writes, then says it is done
//   huge-picture announces an RGB picture of TARVEX_STANDIN_SIZE ("width,height") pixels in a
//                sealed block of that size it never writes, then says it is done
//   volumes      hands over one volume for each triple of TARVEX_STANDIN_SIZE ("x,y,z,x,y,z,...")
//                as the series "1.2.3.<its number from 1>": written (every voxel its number)
//                where TARVEX_STANDIN_WRITTEN holds a 1 in its place ("1,0,..."), else a block
//                never written; with TARVEX_STANDIN_TAG_BYTES, each carries about that many bytes
//                of tags (values of 60,000 bytes), with TARVEX_STANDIN_TINY_TAGS that many tags of
//                a 9-byte key and an empty value; then says it is done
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
//   lies         adds a line to the file TARVEX_STANDIN_MARKER (one a start), then says what
//                the workstation does not take, as TARVEX_STANDIN_LIE names (see lie()), and
//                waits to be ended
//   dies-on-all  logs "left out: <the names its job leaves out>", names every file of its
//                job's folder in one note (series "1.2.3"), and exits with code 1
//   heir         forks a child that keeps the channel open and waits, logs "heir: <the child's
//                pid>", then exits: after saying it is done, with exit code 0, where
//                TARVEX_STANDIN_SIZE is 0, else with that exit code and no word more
//   linger       says it is done, closes its channel and waits to be ended
//   hog          writes TARVEX_STANDIN_SIZE MiB into shared memory it never maps, logs
//                "hogging", and waits to be ended
//   limits       logs "data limit: <RLIMIT_DATA, or 'none'>", "address space limit: <RLIMIT_AS,
//                or 'none'>" and "descriptor limit: <RLIMIT_NOFILE>" a moment after its first
//                line, then says it is done
//   page-tables  a moment after its first line, maps read-only private memory a GiB at a time,
//                reads one byte of every 2 MiB of it and hands the page back, until it holds
//                TARVEX_STANDIN_SIZE MiB of page tables or a mapping is refused; logs "page
//                tables: <VmPTE> kB" and, when refused, "refused: <why>"; waits 3 s and says it
//                is done
//   memfds       makes empty memfds and keeps them, TARVEX_STANDIN_SIZE of them or until one is
//                refused; logs "memfds: <made> made" and, when refused, "refused: <why>"; says
//                it is done
//   given        maps the block sent beside its job as the program maps an export's voxels,
//                reads every page of it and keeps its descriptor too, logs "given: <bytes>
//                mapped", and waits to be ended
//   given-and-own
//                maps the block sent beside its job as the program does, without reading it,
//                makes shared memory of its own as large (a shared anonymous mapping, every
//                page written), logs "own: <bytes>", and waits to be ended
//   hidden       TARVEX_STANDIN_SIZE[1] times: writes TARVEX_STANDIN_SIZE[0] MiB into a memfd,
//                maps 4 KiB of it and closes its descriptor (the memory stays, behind the
//                mapping); then logs "hiding" and waits to be ended
//   parked       hands over TARVEX_STANDIN_SIZE[1] sealed blocks of TARVEX_STANDIN_SIZE[0] MiB
//                each (written) with a volume's frame it never finishes: the first with the
//                frame's header, each other with a byte of its payload; then writes as much
//                into a memfd it keeps, and waits to be ended
//   hand-back    sends its own end of the channel beside a log line, and exits

#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/VolumeFileClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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

uint32_t readLe32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return v;
}

// The folder of a DICOM folder job (its kind, then the folder as a length and bytes); empty
// for another job.
std::string folderOf(const std::string& job)
{
    if (job.size() < 8 || readLe32(job, 0) != uint32_t(JobKind::DicomFolder))
        return {};
    return job.substr(8, readLe32(job, 4));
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

void sendVolume(Channel& channel, const uint64_t size[3], UniqueFd voxels, const std::string& series = "1.2.3",
    uint64_t tagBytes = 0, uint64_t tinyTags = 0)
{
    VolumeHeader h;
    h.seriesId = series;
    h.name = "Stand^In";
    for (uint64_t n = 0; n < tinyTags; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "%04x|%04x", unsigned(0x7001 + 2 * (n >> 16)), unsigned(n & 0xffff));
        h.tags.emplace_back(key, std::string());
    }
    for (uint64_t at = 0, n = 0; at < tagBytes; at += 60000, ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "7001|%04x", unsigned(n));
        h.tags.emplace_back(key, std::string(60000, 't'));
    }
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
    const std::vector<uint64_t> tags = numbers("TARVEX_STANDIN_TAG_BYTES");
    const std::vector<uint64_t> tiny = numbers("TARVEX_STANDIN_TINY_TAGS");
    for (size_t i = 0; i + 3 <= sizes.size(); i += 3) {
        const uint64_t* size = sizes.data() + i;
        const uint64_t bytes = size[0] * size[1] * size[2] * sizeof(short);
        const size_t number = i / 3 + 1;
        const bool write = number <= written.size() && written[number - 1] == 1;
        sendVolume(channel, size, write ? writtenBlock(bytes, short(number)) : unwrittenBlock(bytes),
            "1.2.3." + std::to_string(number), tags.empty() ? 0 : tags[0], tiny.empty() ? 0 : tiny[0]);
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

// As the channel lays them out: a count, strings as their length and bytes, 64-bit numbers.
std::string text(const std::string& t) { return le32(uint32_t(t.size())) + t; }

void touching(Channel& channel, const std::string& file)
{
    channel.send(MessageType::Touching, le32(1) + text(file) + text("1.2.3"));
}

// Each shape of talk that is no work, every 100 ms, on the files "a.dcm" and "b.dcm" of the
// job's folder; the job's bytes come from its folder.
[[noreturn]] void talk(Channel& channel, const std::string& folder)
{
    const char* shape = std::getenv("TARVEX_STANDIN_TALK");
    const std::string how = shape ? shape : "";
    auto le64 = [](uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); };
    const std::string a = folder + "/a.dcm", b = folder + "/b.dcm";
    auto work = [&](uint64_t done, uint64_t next) { channel.send(MessageType::Work, le64(done) + le64(next)); };
    auto progress = [&](uint32_t percent) { channel.send(MessageType::Progress, le32(percent)); };
    for (uint64_t turn = 0;; ++turn) {
        if (how == "alternating files") {
            touching(channel, turn % 2 ? b : a);
        } else if (how == "the same file, progress from 0 again") {
            touching(channel, a);
            progress(1);
        } else if (how == "done creeping up a byte at a time") {
            work(turn, 1u << 30);
        } else if (how == "done past what was announced") {
            work(turn * 4096, 0);
        } else if (how == "progress 0 and 1 by turns for a second") {
            // Without pause for the first second, then silent.
            if (turn == 0) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                for (uint32_t n = 0; std::chrono::steady_clock::now() < end; ++n)
                    progress(n % 2);
            }
        } else if (how == "one call of 2^60 bytes") {
            if (turn == 0)
                work(0, uint64_t(1) << 60);
        } else {
            std::_Exit(10);
        }
        ::usleep(100 * 1000);
    }
}

// What the workstation does not take, in the shape `how` names: "invented names" (a new file
// of the job's folder that is not there every 100 ms, reading nothing), "an answer not asked
// for" (the folder's a.dcm, then a mesh), "a broken frame" (a.dcm, then a frame of no type the
// channel knows), "one file 400,000 times" (a.dcm in one note, as often as a frame takes, at most
// that often, then it ends as if a library had crashed on them), "more names than files" (as
// many invented names, then ends so).
[[noreturn]] void lie(Channel& channel, const std::string& folder, const std::string& how)
{
    if (how == "invented names") {
        for (uint64_t turn = 0;; ++turn) {
            touching(channel, folder + "/invented-" + std::to_string(turn) + ".dcm");
            ::usleep(100 * 1000);
        }
    }
    if (how == "one file 400,000 times" || how == "more names than files") {
        // As many as one frame takes, at most 400,000.
        const size_t each = 4 + folder.size() + 12;
        const uint32_t count = uint32_t(std::min<size_t>(400000, (kMaxPayload - 4096) / each));
        std::string note = le32(count);
        for (uint32_t i = 0; i < count; ++i)
            note += text(how[0] == 'o' ? folder + "/a.dcm" : folder + "/n" + std::to_string(i));
        channel.send(MessageType::Touching, note + text("1.2.3"));
        std::_Exit(1);
    }
    touching(channel, folder + "/a.dcm");
    if (how == "an answer not asked for") {
        MeshHeader h;
        h.vertices = 3;
        h.triangles = 1;
        channel.send(MessageType::Mesh, encodeMeshHeader(h), unwrittenBlock(meshBytes(h)).get());
    } else if (how == "a broken frame") {
        if (!sendBytes(channel.fd(), frame(MessageType(99), ""), -1, true))
            std::_Exit(14);
    } else {
        std::_Exit(15);
    }
    waitToBeEnded();
}

// Kernel memory in page tables: each 2 MiB of addresses touched once costs a page table of
// 4 KiB, and stays after its page is handed back. Read-only private memory is not data, so no
// data limit bounds it.
void pageTables(Channel& channel, uint64_t wanted)
{
    logLine(channel, "starting");
    // Its limits are set once it has said something, as the reader program's are.
    ::usleep(300 * 1000);
    constexpr uint64_t kGiB = uint64_t(1) << 30, kTableSpan = uint64_t(2) << 20;
    const auto pageTableBytes = [] {
        FILE* status = std::fopen("/proc/self/status", "re");
        char line[256];
        uint64_t kilobytes = 0;
        while (status && std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "VmPTE:", 6) == 0)
                kilobytes = std::strtoull(line + 6, nullptr, 10);
        if (status)
            std::fclose(status);
        return kilobytes * 1024;
    };
    std::string refused;
    while (pageTableBytes() < wanted) {
        void* at = ::mmap(nullptr, kGiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) {
            refused = std::strerror(errno);
            break;
        }
        // Pages of 4 KiB, each with its table (a huge zero page would need none).
        ::madvise(at, kGiB, MADV_NOHUGEPAGE);
        const volatile char* bytes = static_cast<const char*>(at);
        for (uint64_t offset = 0; offset < kGiB; offset += kTableSpan)
            (void)bytes[offset];
        ::madvise(at, kGiB, MADV_DONTNEED);
    }
    logLine(channel, "page tables: " + std::to_string(pageTableBytes() >> 10) + " kB");
    if (!refused.empty())
        logLine(channel, "refused: " + refused);
    ::sleep(3);
    done(channel);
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
    const std::string folder = folderOf(job.payload);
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
        done(channel);
    } else if (mode == "volume-file" && size.size() == 3) {
        VolumeFileHeader h;
        std::copy(size.begin(), size.end(), h.volume.size);
        channel.send(MessageType::VolumeFile, encodeVolumeFileHeader(h),
            unwrittenBlock(size[0] * size[1] * size[2] * sizeof(short)).get());
        done(channel);
    } else if (mode == "huge-picture" && size.size() == 2) {
        PictureHeader h;
        h.width = uint32_t(size[0]);
        h.height = uint32_t(size[1]);
        h.pixelFormat = kRgbPixels;
        h.bytesPerLine = uint64_t(h.width) * 3;
        channel.send(MessageType::Picture, encodePictureHeader(h), unwrittenBlock(pictureBytes(h)).get());
        done(channel);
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
        talk(channel, folder);
    } else if (mode == "lies") {
        const char* marker = std::getenv("TARVEX_STANDIN_MARKER");
        const char* how = std::getenv("TARVEX_STANDIN_LIE");
        const int file = marker ? ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
        if (file < 0 || !how || ::write(file, "started\n", 8) != 8)
            return 16;
        ::close(file);
        lie(channel, folder, how);
    } else if (mode == "dies-on-all") {
        // The job: its kind, its folder, then the names it leaves out (a count, then each).
        const size_t at = 8 + readLe32(job.payload, 4);
        logLine(channel, "left out: " + std::to_string(readLe32(job.payload, at)));
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    names.push_back(folder + "/" + entry->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        std::string note = le32(uint32_t(names.size()));
        for (const std::string& name : names)
            note += text(name);
        channel.send(MessageType::Touching, note + text("1.2.3"));
        std::_Exit(1);
    } else if (mode == "heir" && size.size() == 1) {
        const pid_t child = ::fork();
        if (child == 0)
            waitToBeEnded();
        logLine(channel, "heir: " + std::to_string(child));
        if (size[0] != 0)
            std::_Exit(int(size[0]));
        done(channel);
        std::_Exit(0);
    } else if (mode == "linger") {
        done(channel);
        ::close(channel.fd());
        waitToBeEnded();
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
        const std::pair<int, const char*> limits[] = {
            {RLIMIT_DATA, "data limit: "}, {RLIMIT_AS, "address space limit: "}, {RLIMIT_NOFILE, "descriptor limit: "}};
        for (const auto& limit : limits) {
            rlimit value {};
            ::getrlimit(limit.first, &value);
            logLine(channel, limit.second + (value.rlim_cur == RLIM_INFINITY ? std::string("none")
                                                                             : std::to_string(value.rlim_cur)));
        }
        done(channel);
    } else if (mode == "page-tables" && size.size() == 1) {
        pageTables(channel, size[0] << 20);
    } else if (mode == "memfds" && size.size() == 1) {
        std::vector<int> kept;
        std::string refused;
        while (kept.size() < size[0]) {
            const int fd = ::memfd_create("empty", MFD_CLOEXEC);
            if (fd < 0) {
                refused = std::strerror(errno);
                break;
            }
            kept.push_back(fd);
        }
        logLine(channel, "memfds: " + std::to_string(kept.size()) + " made");
        if (!refused.empty())
            logLine(channel, "refused: " + refused);
        done(channel);
    } else if (mode == "given-and-own") {
        struct stat st;
        if (!job.descriptor.valid() || ::fstat(job.descriptor.get(), &st) != 0)
            return 12;
        // Mapped as the program maps it, without a page of it read.
        void* given = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, job.descriptor.get(), 0);
        job.descriptor.reset();
        void* own = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (given == MAP_FAILED || own == MAP_FAILED)
            return 13;
        std::memset(own, 1, size_t(st.st_size));
        logLine(channel, "own: " + std::to_string(st.st_size));
        waitToBeEnded();
    } else if (mode == "hidden" && size.size() == 2) {
        const std::string mebibyte(1u << 20, 'h');
        for (uint64_t block = 0; block < size[1]; ++block) {
            UniqueFd fd(::memfd_create("hidden", MFD_CLOEXEC));
            for (uint64_t i = 0; i < size[0]; ++i)
                if (!fd.valid() || ::write(fd.get(), mebibyte.data(), mebibyte.size()) != ssize_t(mebibyte.size()))
                    std::_Exit(11);
            auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), 0));
            if (page == MAP_FAILED)
                std::_Exit(12);
            (void)page[0];
        }
        logLine(channel, "hiding");
        waitToBeEnded();
    } else if (mode == "parked" && size.size() == 2) {
        const std::string header = le32(uint32_t(MessageType::Volume) | kCarriesDescriptor) + le32(1000);
        for (uint64_t i = 0; i < size[1]; ++i) {
            const UniqueFd block = writtenBlock(size[0] << 20, 1);
            if (!sendBytes(channel.fd(), i == 0 ? header : std::string(1, 'p'), block.get(), true))
                waitToBeEnded();
        }
        const UniqueFd kept = writtenBlock(size[0] << 20, 2);
        waitToBeEnded();
    } else if (mode == "hand-back") {
        sendBytes(channel.fd(), frame(MessageType::Log, "handing back"), channel.fd(), true);
        std::_Exit(0);
    } else {
        std::fprintf(stderr, "stand-in: no part named \"%s\"\n", mode.c_str());
        return 9;
    }
    std::_Exit(0);
}
