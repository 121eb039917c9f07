// Work side by side on a pool of threads started in advance (the reader program's, which may
// start none once it has confined itself): no thread is started, every index runs once, the
// exception of the lowest index that threw is the one thrown, and work within work finishes
// though the pool's threads are all busy.
#include "scene/io/SideBySide.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The threads of this process, as the kernel counts them.
int threadsNow()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Installs `threads` pool threads for this test only.
class PoolFixture : public ::testing::Test
{
protected:
    void SetUp() override { sidebyside::Pool::installed() = &pool; }
    void TearDown() override { sidebyside::Pool::installed() = nullptr; }
    sidebyside::Pool pool {3};
};

} // namespace

TEST_F(PoolFixture, RunsEveryIndexOnceOnThePoolStartingNoThread)
{
    ASSERT_EQ(pool.size(), 3u);
    const int threads = threadsNow();
    constexpr size_t kItems = 400;
    std::vector<std::atomic<int>> runs(kItems);
    std::mutex lock;
    std::set<std::thread::id> ranOn;
    std::atomic<int> mostThreads {0};
    sidebyside::forEachIndex(
        kItems,
        [&](size_t i) {
            ++runs[i];
            mostThreads = std::max(mostThreads.load(), threadsNow());
            std::lock_guard<std::mutex> guard(lock);
            ranOn.insert(std::this_thread::get_id());
        },
        1);
    for (size_t i = 0; i < kItems; ++i)
        ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(mostThreads.load(), threads);
    EXPECT_LE(ranOn.size(), 4u);
}

// Indices 5 and 9 throw: 5's is thrown, and every index below it ran to its end.
TEST_F(PoolFixture, ThrowsTheLowestIndexsException)
{
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> finished(100);
        try {
            sidebyside::forEachIndex(
                100,
                [&](size_t i) {
                    if (i == 5 || i == 9)
                        throw std::runtime_error(std::to_string(i));
                    ++finished[i];
                },
                1);
            FAIL() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "5");
        }
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(finished[i].load(), 1) << i;
    }
}

// The first index runs on the calling thread, alone: every other index starts once it has
// ended (what a library makes on its first use is made there, once), and all of them run once.
// An exception of the first is thrown, and no other index starts.
TEST_F(PoolFixture, FirstIndexHereRunsAloneBeforeTheOthers)
{
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        constexpr size_t kItems = 64;
        std::atomic<bool> firstEnded {false};
        std::atomic<int> startedEarly {0};
        std::thread::id firstOn;
        std::vector<std::atomic<int>> runs(kItems);
        sidebyside::forEachIndexFirstHere(
            kItems,
            [&](size_t i) {
                ++runs[i];
                if (i == 0) {
                    firstOn = std::this_thread::get_id();
                    // Time for a worker to take an index, were one handed out already.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    firstEnded = true;
                } else if (!firstEnded) {
                    ++startedEarly;
                }
            },
            1);
        EXPECT_EQ(firstOn, caller);
        EXPECT_EQ(startedEarly.load(), 0);
        for (size_t i = 0; i < kItems; ++i)
            ASSERT_EQ(runs[i].load(), 1) << i;
    }
    std::atomic<int> others {0};
    EXPECT_THROW(sidebyside::forEachIndexFirstHere(
                     8,
                     [&](size_t i) {
                         if (i == 0)
                             throw std::runtime_error("0");
                         ++others;
                     },
                     1),
        std::runtime_error);
    EXPECT_EQ(others.load(), 0);
}

// Work within work: the inner calls find the pool busy and do their share on their own thread.
TEST_F(PoolFixture, WorkWithinWorkFinishes)
{
    constexpr size_t kOuter = 16, kInner = 64;
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    sidebyside::forEachIndex(
        kOuter,
        [&](size_t outer) {
            sidebyside::forEachIndex(
                kInner, [&](size_t inner) { ++runs[outer * kInner + inner]; }, 1);
        },
        1);
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << i;
}

// Helpers take only the workers that are free: with the pool busy, none; each that is taken
// runs for certain, once.
TEST_F(PoolFixture, HelpersAreTheFreeWorkersOnly)
{
    std::atomic<bool> release {false};
    std::atomic<int> holding {0};
    sidebyside::Helpers busy(3, [&] {
        ++holding;
        while (!release)
            std::this_thread::yield();
    });
    ASSERT_EQ(busy.started(), 3u);
    std::atomic<int> ran {0};
    {
        sidebyside::Helpers none(2, [&] { ++ran; });
        EXPECT_EQ(none.started(), 0u);
    }
    release = true;
    busy.join();
    EXPECT_EQ(holding.load(), 3);
    sidebyside::Helpers two(2, [&] { ++ran; });
    EXPECT_EQ(two.started(), 2u);
    two.join();
    EXPECT_EQ(ran.load(), 2);
}
