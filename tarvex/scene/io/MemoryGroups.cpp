/*
 * Finds the memory control groups this process belongs to and reads their limits and usage from
 * their files. It handles both the unified hierarchy and the older one with a memory controller.
 * found() parses /proc/self/cgroup once and walks each group up to its root, keeping every folder
 * that has a limit file. Tests can replace that list through setOverride and clearOverride, which
 * are guarded by a mutex. limitOf and usedBesideFileCache then read one group's files.
 */
#include "scene/io/MemoryGroups.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace memorygroups {

namespace {

    std::string wholeFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The first number of a file (memory.max, memory.current); `otherwise` when there is none
    // ("max") or the file cannot be read.
    uint64_t numberIn(const std::string& path, uint64_t otherwise)
    {
        const std::string text = wholeFile(path);
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // If no digit was parsed, strtoull leaves end at the start of the text, as it does for
        // "max" or an empty file, so `otherwise` is returned.
        return end != text.c_str() ? uint64_t(value) : otherwise;
    }

    // The value of the line "<name> <value>" of memory.stat; 0 when missing.
    uint64_t statField(const std::string& stat, const std::string& name)
    {
        std::istringstream lines(stat);
        // The blank after the name keeps one field from matching a longer field name that begins
        // with it.
        for (std::string line; std::getline(lines, line);)
            if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
                return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
        return 0;
    }

    std::vector<Group> found()
    {
        std::vector<Group> out;
        // Walks from the group's folder up to the hierarchy root. For example "/user.slice/app"
        // becomes "/user.slice", then "", and "" is the root itself.
        auto climb = [&](const std::string& root, std::string path, bool unified) {
            for (;;) {
                const std::string folder = root + path;
                if (::access((folder + (unified ? "/memory.max" : "/memory.limit_in_bytes")).c_str(), R_OK) == 0)
                    out.push_back({folder, unified});
                if (path.empty() || path == "/")
                    break;
                path = path.substr(0, path.rfind('/'));
            }
        };
        std::istringstream lines(wholeFile("/proc/self/cgroup"));
        for (std::string line; std::getline(lines, line);) {
            // Each line reads "id:controllers:path". The unified hierarchy's line, such as
            // "0::/x", has empty controllers.
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (controllers.empty()) {
                // The unified hierarchy: mounted at /sys/fs/cgroup, or beside the others.
                for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                    if (::access((std::string(root) + "/cgroup.controllers").c_str(), R_OK) == 0)
                        climb(root, path, true);
            } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
                climb("/sys/fs/cgroup/memory", path, false);
            }
        }
        return out;
    }

    std::mutex overrideLock;
    std::vector<Group> overridden;
    bool isOverridden = false;

} // namespace

std::vector<Group> groups()
{
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        if (isOverridden)
            return overridden;
    }
    // The groups are found only once, on first use, and the static is built by one thread while
    // others wait.
    static const std::vector<Group> own = found();
    return own;
}

void setOverride(const std::vector<std::string>& folders)
{
    std::vector<Group> set;
    for (const std::string& folder : folders)
        set.push_back({folder, ::access((folder + "/memory.max").c_str(), F_OK) == 0});
    std::lock_guard<std::mutex> guard(overrideLock);
    overridden = std::move(set);
    isOverridden = true;
}

void clearOverride()
{
    std::lock_guard<std::mutex> guard(overrideLock);
    overridden.clear();
    isOverridden = false;
}

Limit limitOf(const Group& group)
{
    Limit limit;
    limit.bytes = numberIn(group.folder + (group.unified ? "/memory.max" : "/memory.limit_in_bytes"), kNoLimit);
    const uint64_t high = group.unified ? numberIn(group.folder + "/memory.high", kNoLimit) : kNoLimit;
    // Whichever of memory.max and memory.high is lower applies. byHigh records that the soft limit
    // memory.high was the lower one.
    if (high < limit.bytes) {
        limit.bytes = high;
        limit.byHigh = true;
    }
    // Values of 2^62 bytes and above are not taken as limits; the Limit is reset to its defaults.
    if (limit.bytes >= (uint64_t(1) << 62))
        limit = Limit {};
    return limit;
}

uint64_t usedBesideFileCache(const Group& group)
{
    const uint64_t used = numberIn(group.folder + (group.unified ? "/memory.current" : "/memory.usage_in_bytes"), 0);
    const std::string stat = wholeFile(group.folder + "/memory.stat");
    // The file cache, active and inactive together, is subtracted from the usage.
    const uint64_t cache = statField(stat, group.unified ? "inactive_file" : "total_inactive_file") +
                           statField(stat, group.unified ? "active_file" : "total_active_file");
    // The result is clamped at zero. For example, 100 MB used with 120 MB counted as cache gives 0
    // rather than wrapping around.
    return used > cache ? used - cache : 0;
}

} // namespace memorygroups
