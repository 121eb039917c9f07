// Non-rigid coherent point drift.
//
// BM_NonrigidCpd: M = N = 5,000 with a smooth known deformation, a few iterations of the
// low-rank and of the exact M step on the Switched engine. Reports the time of prepare
// (eigenpairs, or the kernel for the exact path), of one M step and of one iteration, the
// peak resident memory and the final RMS distance to the deformed set.
// Goals: low-rank iterations at least 100x faster, error within 2x of the exact path's.
//
// BM_LowRankLarge: three low-rank iterations at 12,000 points against the peer that stores the
// M x M kernel and hands it to the same eigen solver (how the low-rank solve was first built;
// only at 12,000, since it needs 8 M^2 bytes: 12.8 GB at 40,000), and ours alone at 40,000
// when TARVEX_BENCH_LARGE is set (minutes on a busy machine).
// Both sides run their kernel work on the same number of threads (the second argument: 1, 2,
// 4, as far as this process has cores): ours the kernel products, the peer the kernel's fill
// and its products (row blocks of the stored matrix). Everything else is one thread on both.
// Reports run time, prepare time (to the first iteration's E step) and peak memory growth of
// the run; afterwards the ratio ours / peer per thread count.
// Goals: peak growth at most 300 MiB at 12,000 points, run time within 1.5x of the peer's.
//
// BM_StopLatency: a run on another thread is asked to stop (after 0.3 s, or 2 s where the
// exact solve's factorisation is the target); reports how long after the request run()
// returned, inside the eigen solver's products, the exact solve's kernel, its factorisation,
// and the exact E step. Goal: under one second.
#include "CpdBenchSupport.h"
#include "RatioReport.h"

#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include <Spectra/SymEigsSolver.h>
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs work(t) for t = 0 .. threads - 1, on as many threads.
void onThreads(int threads, const std::function<void(int)>& work)
{
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(work, t);
    work(0);
    for (std::thread& thread : pool)
        thread.join();
}

// The Gaussian kernel of `points` (as cpd::gaussianKernel: each pair's value computed once and
// stored on both sides of the diagonal), its columns dealt out round robin to `threads` threads.
Eigen::MatrixXd storedKernel(const Eigen::MatrixXd& points, double beta, int threads)
{
    const Eigen::Index m = points.rows();
    Eigen::MatrixXd g(m, m);
    const double k = -1.0 / (2.0 * beta * beta);
    onThreads(threads, [&](int t) {
        for (Eigen::Index j = t; j < m; j += threads) {
            g(j, j) = 1.0;
            for (Eigen::Index i = j + 1; i < m; ++i) {
                const double value = std::exp(k * (points.row(i) - points.row(j)).squaredNorm());
                g(i, j) = value;
                g(j, i) = value;
            }
        }
    });
    return g;
}

// The stored kernel times a vector, in row blocks of equal size on `threads` threads (the
// kernel is symmetric: a block of rows is read as the same block of columns, contiguously).
class StoredKernelProduct
{
public:
    using Scalar = double;
    StoredKernelProduct(const Eigen::MatrixXd& kernel_, int threads_)
        : kernel(kernel_)
        , threads(threads_)
    { }
    Eigen::Index rows() const { return kernel.rows(); }
    Eigen::Index cols() const { return kernel.cols(); }
    void perform_op(const double* x, double* y) const
    {
        const Eigen::Index m = kernel.rows();
        const Eigen::Map<const Eigen::VectorXd> in(x, m);
        Eigen::Map<Eigen::VectorXd> out(y, m);
        const Eigen::Index block = (m + threads - 1) / threads;
        onThreads(threads, [&](int t) {
            const Eigen::Index first = std::min(m, t * block), count = std::min(block, m - first);
            if (count > 0)
                out.segment(first, count).noalias() = kernel.middleCols(first, count).transpose() * in;
        });
    }

private:
    const Eigen::MatrixXd& kernel;
    int threads;
};

// The peer: the kernel stored and handed to the eigen solver whole, with the solver settings
// of cpd::largestEigenpairs (Krylov size 2K, 1000 restarts, tolerance 1e-10; the dense
// decomposition when it does not converge), on productThreads threads.
class StoredKernelNonrigid : public cpd::Nonrigid
{
protected:
    bool kernelEigenpairs(const Eigen::MatrixXd& moving, Eigen::VectorXd& values, Eigen::MatrixXd& vectors) override
    {
        const int threads = std::max(1, productThreads);
        const Eigen::MatrixXd g = storedKernel(moving, beta, threads);
        StoredKernelProduct product(g, threads);
        Spectra::SymEigsSolver<StoredKernelProduct> solver(product, rank, 2 * rank);
        solver.init();
        solver.compute(Spectra::SortRule::LargestAlge, 1000, 1e-10, Spectra::SortRule::LargestAlge);
        if (solver.info() == Spectra::CompInfo::Successful) {
            values = solver.eigenvalues();
            vectors = solver.eigenvectors();
        } else {
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(g);
            values = dense.eigenvalues().tail(rank);
            vectors = dense.eigenvectors().rightCols(rank);
        }
        return true;
    }
};

// A surface sample and a smoothly bent second sample of the same surface.
void deformedPair(Eigen::Index count, Eigen::MatrixXd& fixed, Eigen::MatrixXd& moving, bool sameSample)
{
    moving = cpdbench::surfaceSample(count, 5);
    fixed = sameSample ? moving : cpdbench::surfaceSample(count, 6);
    const Eigen::MatrixXd base = fixed;
    fixed.col(2) += 0.15 * (1.5 * base.col(0).array()).sin().matrix();
    fixed.col(1) += 0.1 * (base.col(2).array() * base.col(0).array()).matrix();
}

constexpr Eigen::Index kPoints = 5000;

void BM_NonrigidCpd(benchmark::State& state, bool lowRank)
{
    const std::uint64_t iterations = static_cast<std::uint64_t>(state.range(0));
    Eigen::MatrixXd fixed, moving;
    deformedPair(kPoints, fixed, moving, true);

    double prepareMs = 0, mStepMs = 0, iterationMs = 0, peak = 0, error = 0;
    for (auto _ : state) {
        cpd::Nonrigid nonrigid;
        nonrigid.lowRank = lowRank;
        nonrigid.maxIterations = iterations;
        nonrigid.tolerance = 0.0;
        auto engine = std::make_unique<cpd::GaussTransformFgt>();
        engine->breakpoint = 0.5;
        nonrigid.gaussTransform = std::move(engine);
        std::int64_t mSum = 0;
        std::vector<double> iterationEnds;
        const auto t0 = Clock::now();
        nonrigid.callbacks.push_back([&](const cpd::NonrigidResult& r) {
            iterationEnds.push_back(millisecondsSince(t0));
            mSum += r.mStepTime;
        });
        const double start = cpdbench::startPeak();
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        peak = cpdbench::peakSince(start);
        if (iterationEnds.size() >= 2)
            iterationMs =
                (iterationEnds.back() - iterationEnds.front()) / static_cast<double>(iterationEnds.size() - 1);
        mStepMs = static_cast<double>(mSum) / static_cast<double>(std::max<std::size_t>(1, iterationEnds.size()));
        error = std::sqrt((r.points - fixed).rowwise().squaredNorm().mean());
        if (!nonrigid.failure().empty())
            state.SkipWithError(nonrigid.failure().c_str());
    }
    // What prepare does, timed on its own on the normalised moving set.
    {
        Eigen::MatrixXd f = fixed, m = moving;
        cpd::Result norms;
        cpd::normalize(f, m, norms, false);
        const auto t = Clock::now();
        if (lowRank) {
            Eigen::VectorXd values;
            Eigen::MatrixXd vectors;
            cpd::largestKernelEigenpairs(m, 2.0, cpd::lowRankFor(kPoints), values, vectors);
        } else {
            benchmark::DoNotOptimize(cpd::gaussianKernel(m, 2.0));
        }
        prepareMs = millisecondsSince(t);
    }
    state.counters["prepare_ms"] = prepareMs;
    state.counters["mstep_ms"] = mStepMs;
    state.counters["iteration_ms"] = iterationMs;
    state.counters["peakMB"] = peak / 1e6;
    state.counters["G_MB"] = static_cast<double>(kPoints) * kPoints * 8.0 / 1e6;
    state.counters["rmsError"] = error;
}

// range(0): points; range(1): threads of the kernel work.
void BM_LowRankLarge(benchmark::State& state, bool storedKernelPeer)
{
    const Eigen::Index count = state.range(0);
    Eigen::MatrixXd fixed, moving;
    deformedPair(count, fixed, moving, false);
    double runMs = 0, firstIterationMs = 0, iterationMs = 0, peak = 0, error = 0;
    for (auto _ : state) {
        std::unique_ptr<cpd::Nonrigid> engine =
            storedKernelPeer ? std::make_unique<StoredKernelNonrigid>() : std::make_unique<cpd::Nonrigid>();
        cpd::Nonrigid& nonrigid = *engine;
        nonrigid.productThreads = int(state.range(1));
        nonrigid.lowRank = true;
        nonrigid.maxIterations = 3;
        nonrigid.tolerance = 0.0;
        std::vector<double> ends;
        std::int64_t stepSum = 0;
        const auto t0 = Clock::now();
        nonrigid.callbacks.push_back([&](const cpd::NonrigidResult& r) {
            ends.push_back(millisecondsSince(t0));
            stepSum += r.eStepTime + r.mStepTime;
        });
        const double start = cpdbench::startPeak();
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        peak = cpdbench::peakSince(start);
        runMs = millisecondsSince(t0);
        if (!nonrigid.failure().empty() || ends.size() != 3) {
            state.SkipWithError(nonrigid.failure().empty() ? "not three iterations" : nonrigid.failure().c_str());
            return;
        }
        firstIterationMs = ends.front();
        iterationMs = static_cast<double>(stepSum) / 3.0;
        error = std::sqrt((r.points - fixed).rowwise().squaredNorm().mean());
    }
    state.counters["run_ms"] = runMs;
    state.counters["prepare_ms"] = firstIterationMs - iterationMs;
    state.counters["iteration_ms"] = iterationMs;
    state.counters["peakMiB"] = peak / 1048576.0;
    state.counters["rmsError"] = error;
    state.counters["threads"] = double(state.range(1));
}

enum class Interrupted
{
    LowRankEigenSolver,
    ExactKernel,
    ExactFactorisation,
    ExactEStep
};

void BM_StopLatency(benchmark::State& state, Interrupted where)
{
    const Eigen::Index count = state.range(0);
    Eigen::MatrixXd fixed, moving;
    deformedPair(count, fixed, moving, false);
    double latencyMs = 0.0;
    bool stopped = false;
    for (auto _ : state) {
        std::unique_ptr<cpd::Nonrigid> nonrigid;
        std::unique_ptr<cpd::Rigid> rigid;
        std::function<void()> run, stop;
        if (where == Interrupted::ExactEStep) {
            rigid = std::make_unique<cpd::Rigid>();
            rigid->gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
            run = [&] { rigid->run(fixed, moving); };
            stop = [&] { rigid->requestStop(); };
        } else {
            nonrigid = std::make_unique<cpd::Nonrigid>();
            nonrigid->lowRank = where == Interrupted::LowRankEigenSolver;
            run = [&] { nonrigid->run(fixed, moving); };
            stop = [&] { nonrigid->requestStop(); };
        }
        Clock::time_point returned;
        std::thread worker([&] {
            run();
            returned = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(where == Interrupted::ExactFactorisation ? 2000 : 300));
        const auto requested = Clock::now();
        stop();
        worker.join();
        latencyMs = std::chrono::duration<double, std::milli>(returned - requested).count();
        stopped = rigid ? rigid->stopped() : nonrigid->stopped();
    }
    state.counters["stop_to_return_ms"] = latencyMs;
    state.counters["stopped"] = stopped ? 1.0 : 0.0;
}

// The low-rank path also runs 40 iterations, to show where it converges.
BENCHMARK_CAPTURE(BM_NonrigidCpd, LowRank, true)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NonrigidCpd, Exact, false)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

// The cores this process may run on (its affinity mask under taskset or a cpuset).
int usableCores()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        return std::max(1, CPU_COUNT(&mask));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// 1, 2 and 4 threads, as far as there are cores for them.
std::vector<int> threadCounts()
{
    std::vector<int> counts;
    for (int t : {1, 2, 4})
        if (t <= usableCores())
            counts.push_back(t);
    return counts;
}

void largeArgs(benchmark::internal::Benchmark* b, bool withLarge)
{
    for (int t : threadCounts())
        b->Args({12000, t});
    if (withLarge && std::getenv("TARVEX_BENCH_LARGE"))
        b->Args({40000, threadCounts().back()});
}

BENCHMARK_CAPTURE(BM_LowRankLarge, Ours, false)
    ->Apply([](benchmark::internal::Benchmark* b) { largeArgs(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LowRankLarge, StoredKernel, true)
    ->Apply([](benchmark::internal::Benchmark* b) { largeArgs(b, false); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_CAPTURE(BM_StopLatency, LowRankEigenSolver, Interrupted::LowRankEigenSolver)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StopLatency, ExactKernel, Interrupted::ExactKernel)
    ->Arg(12000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// 6,000 points: kernel and first E step well within the 2 s, the factorisation about 10 s.
BENCHMARK_CAPTURE(BM_StopLatency, ExactFactorisation, Interrupted::ExactFactorisation)
    ->Arg(6000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StopLatency, ExactEStep, Interrupted::ExactEStep)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nLow rank, 12,000 points, 3 iterations: ours / stored kernel at the same thread count\n");
    for (int t : threadCounts()) {
        const std::string args = "/12000/" + std::to_string(t);
        reporter.printRatio(
            std::to_string(t) + " thread(s)", "BM_LowRankLarge/Ours" + args, "BM_LowRankLarge/StoredKernel" + args);
    }
    benchmark::Shutdown();
    return 0;
}
