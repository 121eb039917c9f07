#include "scene/io/ReadingRoom.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace readingroom {

namespace {

    std::atomic<uint64_t> roomOverride {0};

    constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

    std::string wholeFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The first number of a file (memory.max, memory.current); `otherwise` when there is none
    // ("max").
    uint64_t numberIn(const std::string& path, uint64_t otherwise)
    {
        const std::string text = wholeFile(path);
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        return end != text.c_str() ? uint64_t(value) : otherwise;
    }

    // The value of the field `name` in lines of "<name><separator><value>" (meminfo's "kB" read as
    // kilobytes); `otherwise` when missing.
    uint64_t fieldIn(const std::string& text, const std::string& name, uint64_t otherwise)
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() ||
                (line[name.size()] != ':' && line[name.size()] != ' '))
                continue;
            const uint64_t value = std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
            return line.find("kB") != std::string::npos ? value * 1024 : value;
        }
        return otherwise;
    }

    struct MemoryGroup
    {
        std::string folder;
        bool unified;
    };

    // The workstation's control groups with a memory limit file, its own and those above it, in
    // cgroup v2's hierarchy or v1's memory controller. Found once.
    const std::vector<MemoryGroup>& memoryGroups()
    {
        static const std::vector<MemoryGroup> groups = [] {
            std::vector<MemoryGroup> found;
            auto climb = [&](const std::string& root, std::string path, bool unified) {
                for (;;) {
                    const std::string folder = root + path;
                    if (::access((folder + (unified ? "/memory.max" : "/memory.limit_in_bytes")).c_str(), R_OK) == 0)
                        found.push_back({folder, unified});
                    if (path.empty() || path == "/")
                        break;
                    path = path.substr(0, path.rfind('/'));
                }
            };
            std::istringstream lines(wholeFile("/proc/self/cgroup"));
            for (std::string line; std::getline(lines, line);) {
                const size_t first = line.find(':'), second = line.find(':', first + 1);
                if (first == std::string::npos || second == std::string::npos)
                    continue;
                const std::string controllers = line.substr(first + 1, second - first - 1);
                const std::string path = line.substr(second + 1);
                if (controllers.empty()) {
                    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                        if (::access((std::string(root) + "/cgroup.controllers").c_str(), R_OK) == 0)
                            climb(root, path, true);
                } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
                    climb("/sys/fs/cgroup/memory", path, false);
                }
            }
            return found;
        }();
        return groups;
    }

    // What a group's limit leaves: the limit less its usage, of which the file cache on its lists
    // counts as room (the kernel frees it when the group needs it).
    uint64_t groupRoom(const MemoryGroup& group)
    {
        const uint64_t limit =
            numberIn(group.folder + (group.unified ? "/memory.max" : "/memory.limit_in_bytes"), kNoLimit);
        if (limit >= (uint64_t(1) << 62))
            return kNoLimit; // "max", or v1's page-rounded 2^63
        uint64_t used = numberIn(group.folder + (group.unified ? "/memory.current" : "/memory.usage_in_bytes"), 0);
        const std::string stat = wholeFile(group.folder + "/memory.stat");
        const uint64_t cache = fieldIn(stat, group.unified ? "inactive_file" : "total_inactive_file", 0) +
                               fieldIn(stat, group.unified ? "active_file" : "total_active_file", 0);
        used = used > cache ? used - cache : 0;
        return limit > used ? limit - used : 0;
    }

    std::string megabytes(uint64_t bytes, bool roundUp)
    {
        constexpr uint64_t mb = uint64_t(1) << 20;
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
    for (const MemoryGroup& group : memoryGroups())
        room = std::min(room, groupRoom(group));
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
