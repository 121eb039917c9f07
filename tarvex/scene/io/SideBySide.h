#pragma once

// Work done in parts side by side. The files of a series are independent, and most of the time
// spent on one is the library decoding or encoding it or the system moving its bytes; most of a
// large copy into new memory is the kernel giving out its pages. Several cores do either side
// by side.

#include "scene/math/UsableCores.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sidebyside {

// Calls work(i) for every i below n, on this thread and a few others when there are enough
// items to share: at most one thread for each usable core, `maxThreads` in all, and one for
// every `itemsPerThread` items (starting a thread costs more than a few small items).
//
// Indices are handed out in increasing order. Once a call throws, no further index is started,
// so every lower index was started and runs to its end; the exception of the lowest index that
// threw is then thrown here, once all threads are done: the one a loop in order meets first.
// Callers keep results by index, so what they report does not depend on the threads.
template <typename Work>
void forEachIndex(std::size_t n, const Work& work, std::size_t itemsPerThread = 8, std::size_t maxThreads = 8)
{
    std::atomic<std::size_t> next {0};
    std::mutex failureLock;
    std::exception_ptr failure;
    std::size_t failedAt = n;
    auto run = [&] {
        for (std::size_t i = next++; i < n; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureLock);
                if (i < failedAt) {
                    failure = std::current_exception();
                    failedAt = i;
                }
                next = n;
            }
        }
    };
    const std::size_t wanted =
        std::min({machine::usableCores(), maxThreads, n / std::max<std::size_t>(1, itemsPerThread) + 1});
    std::vector<std::thread> threads;
    try {
        for (std::size_t t = 1; t < wanted; ++t)
            threads.emplace_back(run);
    } catch (const std::system_error&) {
        // No thread to spare: this one does what the others do not take.
    }
    run();
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Copies `bytes` from `from` to `to` in parts of at least a few megabytes, side by side.
inline void copy(void* to, const void* from, std::size_t bytes)
{
    constexpr std::size_t kPart = std::size_t(4) << 20;
    const std::size_t parts = (bytes + kPart - 1) / kPart;
    const std::size_t step = parts > 0 ? (bytes / parts + 4095) / 4096 * 4096 : bytes;
    forEachIndex(
        parts,
        [&](std::size_t part) {
            const std::size_t begin = std::min(bytes, part * step), end = std::min(bytes, begin + step);
            std::memcpy(static_cast<char*>(to) + begin, static_cast<const char*>(from) + begin, end - begin);
        },
        1);
}

} // namespace sidebyside
