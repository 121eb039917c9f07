/*
 * Estimates how much memory the workstation can still give a reader, and builds refusal messages
 * from that and from a file's type. workstationRoom starts from the system's MemAvailable
 * (MemTotal if absent). It lowers that to what each limited memory control group leaves beyond its
 * non-file-cache use. It falls back to physical memory, or 16 GiB, when nothing gave a figure; a
 * nonzero test override replaces all of it. beyondRoom and notRegularFile return an empty string
 * when there is nothing to refuse.
 */
#include "scene/io/ReadingRoom.h"

#include "scene/io/MemoryGroups.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace readingroom {

namespace {

    // Zero means unset, so setRoomOverride(0) returns workstationRoom to the measured figure.
    std::atomic<uint64_t> roomOverride {0};

    constexpr uint64_t kNoLimit = memorygroups::kNoLimit;

    std::string wholeFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The value of the field `name` in meminfo's lines of "<name>: <value> kB", in bytes;
    // `otherwise` when missing.
    uint64_t fieldIn(const std::string& text, const std::string& name, uint64_t otherwise)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // The name must be followed directly by ':', so "MemTotal" does not match
            // "MemTotalX:". "MemAvailable:  8000 kB" yields 8000 × 1024 bytes.
            if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() || line[name.size()] != ':')
                continue;
            const uint64_t value = std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
            return line.find("kB") != std::string::npos ? value * 1024 : value;
        }
        return otherwise;
    }

    std::string megabytes(uint64_t bytes, bool roundUp)
    {
        constexpr uint64_t mb = uint64_t(1) << 20;
        // Need is rounded up and room down, so need is never shown smaller, nor room larger, than
        // it is. For example, 1048577 bytes reads "2 MB" up and "1 MB" down.
        return std::to_string(roundUp ? bytes / mb + (bytes % mb != 0) : bytes / mb) + " MB";
    }

} // namespace

uint64_t workstationRoom()
{
    if (const uint64_t set = roomOverride.load())
        return set;
    const std::string meminfo = wholeFile("/proc/meminfo");
    uint64_t room = fieldIn(meminfo, "MemAvailable", kNoLimit);
    if (room == kNoLimit)
        room = fieldIn(meminfo, "MemTotal", kNoLimit);
    // What each group's limit leaves, its file cache counted as room (the kernel frees it when
    // the group needs it).
    for (const memorygroups::Group& group : memorygroups::groups()) {
        const uint64_t limit = memorygroups::limitOf(group).bytes;
        if (limit == kNoLimit)
            continue;
        const uint64_t used = memorygroups::usedBesideFileCache(group);
        // A group already at or over its limit gives zero room, and the tightest of the system and
        // all groups wins.
        room = std::min(room, limit > used ? limit - used : 0);
    }
    if (room == kNoLimit) {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
        room = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : uint64_t(16) << 30;
    }
    return room;
}

void setRoomOverride(uint64_t bytes) { roomOverride = bytes; }

std::string notRegularFile(const std::string& file)
{
    struct stat st
    { };
    // A path stat cannot read gives an empty string, as does a regular file; the reader then
    // reports an unreadable file itself.
    if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    const char* kind = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISFIFO(st.st_mode)                       ? "a pipe (FIFO)"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "of an unknown kind";
    return std::string("it is ") + kind + ", not a regular file";
}

std::string beyondRoom(uint64_t bytes, const std::string& what)
{
    const uint64_t room = workstationRoom();
    if (bytes <= room)
        return {};
    return "reading it needs " + megabytes(bytes, true) + " of memory (" + what + "), and the workstation has " +
           megabytes(room, false) + " free";
}

} // namespace readingroom
