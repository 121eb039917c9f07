#pragma once
// Marks that the start-up benchmark's child processes print on stdout, one a line:
// "<NAME> <nanoseconds>" on the steady clock, which is the system-wide monotonic clock on
// Linux, so the parent can subtract its own spawn time from them.

#include <chrono>
#include <cstdio>

namespace startupbench {

inline long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void mark(const char* name)
{
    std::printf("%s %lld\n", name, nowNs());
    std::fflush(stdout);
}

// "PEAKKB <kB>": the process's peak resident memory so far (VmHWM), printed once the
// start-up is complete.
inline void markPeakMemory()
{
    long long kb = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1)
                break;
        std::fclose(status);
    }
    std::printf("PEAKKB %lld\n", kb);
    std::fflush(stdout);
}

// 512 x 512 x 400 voxels of 16 bits: what the shut-down runs hold.
constexpr int kNX = 512, kNY = 512, kNZ = 400;

} // namespace startupbench
