#pragma once

// How many cores this process may run on. std::thread::hardware_concurrency counts the
// machine's cores; a process started under taskset, in a cgroup cpuset or in a container
// limited to a few CPUs may use fewer, and one thread per machine core then only queues.
// Header-only and free of Qt and of the rest of Tarvex, so that the numerics libraries that
// link nothing of Tarvex (pelorin_cpd) share it with the library.

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

namespace machine {

// The number of cores in the calling thread's affinity mask (which new threads inherit), at
// least 1; hardware_concurrency (at least 1) where the mask cannot be read.
inline std::size_t usableCores()
{
#if defined(__linux__)
    // A fixed cpu_set_t holds 1024 cores; on a larger machine the kernel refuses it with EINVAL,
    // so the set grows until it holds the kernel's mask.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set)
            break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read)
            return static_cast<std::size_t>(std::max(1, count));
        if (error != EINVAL)
            break;
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace machine
