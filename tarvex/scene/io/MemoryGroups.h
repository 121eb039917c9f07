#pragma once

// The control groups whose memory limits bind the workstation (its own group and those above
// it), as the memory room of the in-process readers and the budget of the reader programs both
// measure them. Internal to the readers.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace memorygroups {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// A control group with the memory controller: its folder, and whether it is of the unified
// hierarchy (cgroup v2: memory.max, memory.high, memory.current) or of v1's
// (memory.limit_in_bytes, memory.usage_in_bytes). memory.stat is in both.
struct Group
{
    std::string folder;
    bool unified = true;
};

// The workstation's control group and the groups above it that have a memory limit file, in
// cgroup v2's hierarchy or v1's memory controller (found once); the test override's groups
// while one is set.
std::vector<Group> groups();

// Reads the groups from these folders instead (each of v2 when it has memory.max, else of v1).
// For tests.
void setOverride(const std::vector<std::string>& folders);
void clearOverride();

// A group's limit: memory.max (v1: memory.limit_in_bytes), or memory.high where that is lower,
// as past it the kernel throttles the whole group and reclaims hard, the workstation with it.
// kNoLimit for "max" or v1's page-rounded 2^63.
struct Limit
{
    uint64_t bytes = kNoLimit;
    bool byHigh = false;
};
Limit limitOf(const Group& group);

// What a group uses that the kernel does not free on its own when the group nears its limit:
// its usage (which counts the group's file cache) less the file pages on its lists, as the
// kernel's own MemAvailable counts the page cache as available. Shared memory (the programs'
// blocks, the received volumes) is on the anonymous lists, so it stays counted; "file" of
// memory.stat would take it out as well.
uint64_t usedBesideFileCache(const Group& group);

} // namespace memorygroups
