// Non-rigid coherent point drift at M = N = 5,000 with a smooth known deformation: a few
// iterations of the low-rank and of the exact M step on the Switched engine. Reports the
// time of prepare (kernel and eigenpairs), of one M step and of one iteration, the peak
// resident memory and the final RMS distance to the deformed set.
// Goals: low-rank iterations at least 100x faster, peak memory G plus O(M K), error within
// 2x of the exact path's after the same iterations.
#include "CpdBenchSupport.h"

#include "cpd/Nonrigid.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr Eigen::Index kPoints = 5000;

void BM_NonrigidCpd(benchmark::State& state, bool lowRank)
{
    const std::uint64_t iterations = static_cast<std::uint64_t>(state.range(0));
    const Eigen::MatrixXd moving = cpdbench::surfaceSample(kPoints, 5);
    Eigen::MatrixXd fixed = moving;
    fixed.col(2) += 0.15 * (1.5 * moving.col(0).array()).sin().matrix();
    fixed.col(1) += 0.1 * (moving.col(2).array() * moving.col(0).array()).matrix();

    using Clock = std::chrono::steady_clock;
    double prepareMs = 0, mStepMs = 0, iterationMs = 0, peak = 0, error = 0;
    for (auto _ : state) {
        cpd::Nonrigid nonrigid;
        nonrigid.lowRank = lowRank;
        nonrigid.maxIterations = iterations;
        nonrigid.tolerance = 0.0;
        auto engine = std::make_unique<cpd::GaussTransformFgt>();
        engine->breakpoint = 0.5;
        nonrigid.gaussTransform = std::move(engine);
        double lastEnd = 0.0;
        std::int64_t mSum = 0;
        std::vector<double> iterationEnds;
        const auto t0 = Clock::now();
        nonrigid.callbacks.push_back([&](const cpd::NonrigidResult& r) {
            iterationEnds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            mSum += r.mStepTime;
        });
        const double start = cpdbench::startPeak();
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        peak = cpdbench::peakSince(start);
        lastEnd = iterationEnds.empty() ? 0.0 : iterationEnds.back();
        if (iterationEnds.size() >= 2)
            iterationMs = (lastEnd - iterationEnds.front()) / static_cast<double>(iterationEnds.size() - 1);
        mStepMs = static_cast<double>(mSum) / static_cast<double>(std::max<std::size_t>(1, iterationEnds.size()));
        error = std::sqrt((r.points - fixed).rowwise().squaredNorm().mean());
        if (!nonrigid.failure().empty())
            state.SkipWithError(nonrigid.failure().c_str());
    }
    // What prepare does, timed on its own: the kernel of the normalised moving set and, for
    // the low-rank path, its largest eigenpairs.
    {
        Eigen::MatrixXd f = fixed, m = moving;
        cpd::Result norms;
        cpd::normalize(f, m, norms, false);
        const auto t = Clock::now();
        const Eigen::MatrixXd g = cpd::gaussianKernel(m, 2.0);
        if (lowRank) {
            Eigen::VectorXd values;
            Eigen::MatrixXd vectors;
            cpd::largestEigenpairs(g, cpd::lowRankFor(kPoints), values, vectors);
        }
        prepareMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    state.counters["prepare_ms"] = prepareMs;
    state.counters["mstep_ms"] = mStepMs;
    state.counters["iteration_ms"] = iterationMs;
    state.counters["peakMB"] = peak / 1e6;
    state.counters["G_MB"] = static_cast<double>(kPoints) * kPoints * 8.0 / 1e6;
    state.counters["rmsError"] = error;
}

} // namespace

// The low-rank path also runs 40 iterations, to show where it converges.
BENCHMARK_CAPTURE(BM_NonrigidCpd, LowRank, true)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NonrigidCpd, Exact, false)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
