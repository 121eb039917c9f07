#pragma once
// Peak resident memory of a measured span: the kernel's high-water mark of the resident set
// (VmHWM) is reset through /proc/self/clear_refs before the span; the peak above the resident
// size at that moment is what the span cost.

#include <fstream>
#include <string>

namespace peakmemory {

// A field of /proc/self/status in KiB, -1 when missing.
inline long statusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Resets the peak and returns the resident size now, in bytes.
inline double startPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS") * 1024.0;
}

// The peak resident size since startPeak() above its `baseline`, in bytes.
inline double peakSince(double baseline) { return statusKiB("VmHWM") * 1024.0 - baseline; }

} // namespace peakmemory
