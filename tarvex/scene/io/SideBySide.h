#pragma once

// Work done in parts side by side. The files of a series are independent, and most of the time
// spent on one is the library decoding or encoding it or the system moving its bytes; most of a
// large copy into new memory is the kernel giving out its pages. Several cores do either side
// by side.

#include "scene/math/UsableCores.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sidebyside {

// Threads started in advance that take the parts of the work (see Helpers) in place of threads
// of their own. A process that may start no thread later on installs them first: the reader
// program, whose system call filter refuses new threads once it has confined itself (a file
// that takes a library over could otherwise start thousands and leave none to the user's other
// programs). They serve until the process ends.
class Pool
{
public:
    explicit Pool(std::size_t threads)
    {
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                workers_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break; // as many as could be had
            }
        }
        idle_ = workers_.size();
    }
    // Waits for the work handed out, then ends the workers (the process's pool is never ended).
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::size_t size() const { return workers_.size(); }

    // What a caller hands out: `run`, called once by each worker that took it.
    struct Offer
    {
        const std::function<void()>* run = nullptr;
        std::size_t running = 0;
        std::condition_variable finished;
    };

    // Gives `offer` to up to `count` workers that are free now, each certain to run it; returns
    // how many. A call from a worker (work within work) takes only the free ones too, so none
    // waits for a worker that is waiting itself.
    std::size_t take(Offer& offer, std::size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t n = std::min(count, idle_);
        idle_ -= n;
        offer.running += n;
        for (std::size_t i = 0; i < n; ++i)
            queue_.push_back(&offer);
        for (std::size_t i = 0; i < n; ++i)
            work_.notify_one();
        return n;
    }

    // Waits until each worker that took `offer` has run it.
    void wait(Offer& offer)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        offer.finished.wait(lock, [&offer] { return offer.running == 0; });
    }

    // The process's pool, null until one is installed (and in the workstation, which starts
    // threads as it needs them).
    static Pool*& installed()
    {
        static Pool* pool = nullptr;
        return pool;
    }

    // Starts the process's pool of `threads` (once; never ended, so never joined: the process's
    // end takes its threads). Returns the number it has.
    static std::size_t install(std::size_t threads)
    {
        if (!installed())
            installed() = new Pool(threads);
        return installed()->size();
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            Offer* offer = queue_.front();
            queue_.pop_front();
            lock.unlock();
            (*offer->run)();
            lock.lock();
            ++idle_;
            // Under the lock: the offer lives until its caller sees it finished.
            if (--offer->running == 0)
                offer->finished.notify_all();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Offer*> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Up to `count` helpers that each call `run` once, side by side with the caller: the installed
// pool's free workers where there is a pool, else threads of their own, fewer (none) when no
// thread can be had. started() is how many there are; each of them runs `run` for certain.
// Waits for them when it goes (join()); `run` must not throw.
class Helpers
{
public:
    template <typename Run>
    Helpers(std::size_t count, Run run)
        : run_(std::move(run))
    {
        if (Pool* pool = Pool::installed()) {
            pool_ = pool;
            offer_.run = &run_;
            pooled_ = pool->take(offer_, count);
            return;
        }
        try {
            for (std::size_t t = 0; t < count; ++t)
                threads_.emplace_back(run_);
        } catch (const std::system_error&) {
            // No thread to spare: the caller does what the others do not take.
        }
    }
    ~Helpers() { join(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    std::size_t started() const { return pooled_ + threads_.size(); }

    void join()
    {
        if (pool_ && pooled_ > 0)
            pool_->wait(offer_);
        pooled_ = 0;
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    std::function<void()> run_;
    Pool* pool_ = nullptr;
    Pool::Offer offer_;
    std::size_t pooled_ = 0;
    std::vector<std::thread> threads_;
};

// Calls work(i) for every i below n, on this thread and a few others when there are enough
// items to share: at most one thread for each usable core, `maxThreads` in all, and one for
// every `itemsPerThread` items (starting a thread costs more than a few small items). The
// others are the installed pool's where there is one (Pool), else threads started here.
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
    {
        Helpers others(wanted > 1 ? wanted - 1 : 0, run);
        run();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// forEachIndex for work whose libraries make shared values on their first use without a lock
// (LibraryValues.h): work(0) runs alone on this thread, before any other thread starts, so
// that whatever the first item makes is made once, here; then the others side by side. An
// exception of work(0) is thrown at once, as the lowest index's.
template <typename Work>
void forEachIndexFirstHere(std::size_t n, const Work& work, std::size_t itemsPerThread = 8, std::size_t maxThreads = 8)
{
    if (n == 0)
        return;
    work(std::size_t(0));
    forEachIndex(
        n - 1, [&work](std::size_t i) { work(i + 1); }, itemsPerThread, maxThreads);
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
