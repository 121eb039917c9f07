// The threads of the tiled kernel product and the agreement of its two inner loops: a thread
// that cannot be started is reported once the others are joined (no std::terminate), the
// default thread count follows the process's affinity mask, and the four-wide AVX2 loop gives
// the plain loop's answer for non-finite input too.

#include "NumpyReference.h"

#include "cpd/CpdTransform.h"
#include "cpd/KernelTiles.h"
#include "cpd/Nonrigid.h"
#include "scene/math/UsableCores.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using cpd::Matrix;
using cpd::Vector;

namespace {

// Starts real threads until the `failAt`-th call (0-based; -1 never), which throws what
// `fail` throws. Counts the threads it started and the ones whose work has returned.
struct FailingStarter
{
    int failAt = -1;
    std::function<void()> fail;
    std::atomic<int> started {0};
    std::atomic<int> finished {0};
    int calls = 0;

    cpd::GaussianKernelProduct::ThreadStarter starter()
    {
        return [this](std::function<void()> work) {
            if (calls++ == failAt)
                fail();
            ++started;
            return std::thread([this, work] {
                work();
                ++finished;
            });
        };
    }
};

// The cores /proc gives for the calling thread ("Cpus_allowed_list: 0-3,6"), read apart from
// sched_getaffinity.
int coresListedByProc()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) != 0)
            continue;
        std::istringstream ranges(line.substr(line.find(':') + 1));
        int count = 0;
        std::string range;
        while (std::getline(ranges, range, ',')) {
            const auto dash = range.find('-');
            const int first = std::stoi(range.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
            count += last - first + 1;
        }
        return count;
    }
    ADD_FAILURE() << "no Cpus_allowed_list in /proc/thread-self/status";
    return 0;
}

// Restricts the calling thread (and threads it starts) to `cores` of its allowed cores, and
// restores the mask on leaving.
class AffinityScope
{
public:
    explicit AffinityScope(int cores)
    {
        CPU_ZERO(&original);
        ok = sched_getaffinity(0, sizeof original, &original) == 0;
        if (!ok)
            return;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &original)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        ok = CPU_COUNT(&narrow) == cores && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~AffinityScope() { sched_setaffinity(0, sizeof original, &original); }
    AffinityScope(const AffinityScope&) = delete;
    AffinityScope& operator=(const AffinityScope&) = delete;

    bool ok = false;

private:
    cpu_set_t original;
};

} // namespace

// 1200 points make 5 x 5 tiles of 256, 15 tile pairs: 6 threads, 5 of them started. Wherever
// the start fails, the threads already started are joined before perform_op throws the
// failure (a joinable std::thread destroyed would have ended the process); the same product
// afterwards, with ordinary threads, is right.
TEST(KernelProductThreads, AThreadThatCannotStartIsReportedAfterTheOthersAreJoined)
{
    const Matrix y = cpdtest::randomPoints(1200, 1.0, 91);
    const Vector x = cpdtest::randomPoints(1200, 1.0, 92).col(0);
    const Vector expected = cpd::gaussianKernel(y, 0.6) * x;
    const auto eagain = [] {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    struct Case
    {
        int failAt;
        bool outOfMemory; // else no thread resources (EAGAIN, what std::thread throws)
    };
    for (const Case& c : {Case {0, false}, Case {2, false}, Case {4, false}, Case {3, true}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.failAt << " fails" << (c.outOfMemory ? " (bad_alloc)" : ""));
        FailingStarter starter;
        starter.failAt = c.failAt;
        starter.fail = c.outOfMemory ? std::function<void()>([] { throw std::bad_alloc(); }) : eagain;
        cpd::GaussianKernelProduct product(y, 0.6, 6);
        product.startThread = starter.starter();
        Vector out = Vector::Constant(1200, -1.0);
        if (c.outOfMemory) {
            EXPECT_THROW(product.perform_op(x.data(), out.data()), std::bad_alloc);
        } else {
            try {
                product.perform_op(x.data(), out.data());
                ADD_FAILURE() << "no exception";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
                EXPECT_EQ(std::string(error.what())
                              .rfind("Could not start the threads of the kernel product (" + std::to_string(c.failAt) +
                                         " of 5 started)",
                                  0),
                    0u)
                    << error.what();
            }
        }
        EXPECT_EQ(starter.started.load(), c.failAt);
        EXPECT_EQ(starter.finished.load(), c.failAt); // joined: every started thread has returned
        EXPECT_TRUE((out.array() == -1.0).all()) << "a partial product was written";

        product.startThread = nullptr;
        product.perform_op(x.data(), out.data());
        EXPECT_LE((out - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
    }
}

// Thread count 0 means one thread per core of the affinity mask, not per core of the machine.
TEST(KernelProductThreads, DefaultThreadCountFollowsTheAffinityMask)
{
    EXPECT_EQ(machine::usableCores(), static_cast<std::size_t>(coresListedByProc()));
    const Matrix y = cpdtest::randomPoints(1200, 1.0, 94); // 15 tile pairs: up to 15 threads
    const Vector x = Vector::Ones(1200);
    // The tests run under taskset -c 0,1 too: narrow to at most two.
    for (int cores : {1, 2}) {
        SCOPED_TRACE(testing::Message() << cores << " cores allowed");
        AffinityScope scope(cores);
        ASSERT_TRUE(scope.ok) << "this test needs two usable cores to narrow the mask to";
        EXPECT_EQ(coresListedByProc(), cores);
        EXPECT_EQ(machine::usableCores(), static_cast<std::size_t>(cores));
        cpd::GaussianKernelProduct product(y, 0.6, 0);
        FailingStarter starter; // never fails: counts the threads started
        product.startThread = starter.starter();
        Vector out(1200);
        product.perform_op(x.data(), out.data());
        EXPECT_EQ(starter.started.load(), cores - 1); // and the calling thread
    }
}

// The AVX2 loop and the plain loop on tiles with a NaN or an infinity in them: NaN in the same
// entries, the finite ones equal to rounding. Tiles of 37 rows are 32 rows of the wide loop
// and 5 of its scalar tail; the bad point sits in either part, or among the columns.
TEST(KernelTiles, WideAndPlainLoopsAgreeOnNonFiniteInput)
{
#if defined(__x86_64__)
    ASSERT_TRUE(cpd::kerneltiles::wideLoopAvailable())
        << "this processor lacks AVX2 or FMA: the wide loop cannot be compared with the plain one here";
#else
    GTEST_FAIL() << "the wide loop exists on x86-64 only";
#endif
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        int point;                                    // the point (or x entry) that is set
        double value;                                 // to this
        bool inX;                                     // in x instead of in a coordinate
        bool nanOnDiagonalTile, nanOnOffDiagonalTile; // some entry of the result is NaN
    };
    // NaN spreads to every entry of a tile it meets (its row and column sums reach all); an
    // infinite coordinate gives NaN only against itself (inf - inf), elsewhere weights of 0
    // (plain) or 3e-308 (wide, clamped at exp(-708)), equal to rounding.
    const Case cases[] = {
        {"NaN coordinate, wide rows", 3, nan, false, true, true},
        {"NaN coordinate, scalar tail rows", 34, nan, false, true, true},
        {"NaN coordinate, columns", 50, nan, false, false, true},
        {"infinite coordinate, rows", 3, inf, false, true, false},
        {"infinite coordinate, columns", 50, -inf, false, false, false},
        {"coordinate whose square overflows", 10, 1e200, false, false, false},
        {"NaN in x, wide rows", 5, nan, true, true, true},
        {"NaN in x, columns", 60, nan, true, false, true},
        {"all finite", 0, 0.25, false, false, false},
    };
    struct Tile
    {
        const char* name;
        std::ptrdiff_t i0, rows, j0, columns;
        bool transposeToo;
    };
    const Tile tiles[] = {{"diagonal tile", 0, 37, 0, 37, false}, {"off-diagonal tile", 0, 37, 40, 29, true}};
    for (const Case& c : cases)
        for (const Tile& tile : tiles) {
            SCOPED_TRACE(std::string(c.name) + ", " + tile.name);
            Matrix points = cpdtest::randomPoints(80, 1.0, 95);
            Vector x = cpdtest::randomPoints(80, 1.0, 96).col(0);
            if (c.inX)
                x(c.point) = c.value;
            else
                points(c.point, 1) = c.value;
            const double* columns[] = {points.col(0).data(), points.col(1).data(), points.col(2).data()};
            Vector wide = Vector::Zero(80), plain = Vector::Zero(80);
            cpd::kerneltiles::addTile(columns, 3, tile.i0, tile.rows, tile.j0, tile.columns, -1.0 / (2 * 0.36),
                x.data(), wide.data(), tile.transposeToo, false);
            cpd::kerneltiles::addTile(columns, 3, tile.i0, tile.rows, tile.j0, tile.columns, -1.0 / (2 * 0.36),
                x.data(), plain.data(), tile.transposeToo, true);
            int differing = 0;
            bool anyNaN = false;
            for (Eigen::Index i = 0; i < 80; ++i) {
                anyNaN = anyNaN || std::isnan(plain(i));
                const bool same =
                    std::isnan(wide(i)) == std::isnan(plain(i)) &&
                    (std::isnan(plain(i)) || std::abs(wide(i) - plain(i)) <= 1e-13 * (1.0 + std::abs(plain(i))));
                if (!same && differing++ < 3)
                    ADD_FAILURE() << "entry " << i << ": wide " << wide(i) << ", plain " << plain(i);
            }
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(anyNaN, tile.transposeToo ? c.nanOnOffDiagonalTile : c.nanOnDiagonalTile);
        }
}
