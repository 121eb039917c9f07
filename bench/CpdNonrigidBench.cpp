// Non-rigid coherent point drift.
//
// BM_NonrigidCpd: M = N = 5,000 with a smooth known deformation, a few iterations of the
// low-rank and of the exact M step on the Switched engine. Reports the time of prepare
// (eigenpairs, or the kernel for the exact path), of one M step and of one iteration, the
// peak resident memory and the final RMS distance to the deformed set.
// Goals: low-rank iterations at least 100x faster, error within 2x of the exact path's.
//
// BM_LowRankLarge: three low-rank iterations at 12,000 and 40,000 points against the peer
// that hands the stored M x M kernel to the eigen solver (how the low-rank solve was first
// built; only here, at 12,000, since it needs 8 M^2 bytes: 12.8 GB at 40,000). Reports run time,
// prepare time (to the first iteration's E step) and peak memory growth of the run.
// Goals: peak growth at most 300 MiB at 12,000 points, run time within 1.5x of the peer's.
//
// BM_StopLatency: a run on another thread is asked to stop (after 0.3 s, or 2 s where the
// exact solve's factorisation is the target); reports how long after the request run()
// returned, inside the eigen solver's products, the exact solve's kernel, its factorisation,
// and the exact E step. Goal: under one second.
#include "CpdBenchSupport.h"

#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The peer: the kernel stored and handed to the eigen solver whole.
class StoredKernelNonrigid : public cpd::Nonrigid
{
protected:
    bool kernelEigenpairs(const Eigen::MatrixXd& moving, Eigen::VectorXd& values, Eigen::MatrixXd& vectors) override
    {
        cpd::largestEigenpairs(cpd::gaussianKernel(moving, beta), rank, values, vectors);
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

template <class Engine> void BM_LowRankLarge(benchmark::State& state)
{
    const Eigen::Index count = state.range(0);
    Eigen::MatrixXd fixed, moving;
    deformedPair(count, fixed, moving, false);
    double runMs = 0, firstIterationMs = 0, iterationMs = 0, peak = 0, error = 0;
    for (auto _ : state) {
        Engine nonrigid;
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

} // namespace

// The low-rank path also runs 40 iterations, to show where it converges.
BENCHMARK_CAPTURE(BM_NonrigidCpd, LowRank, true)->Arg(4)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_NonrigidCpd, Exact, false)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_TEMPLATE(BM_LowRankLarge, cpd::Nonrigid)
    ->Arg(12000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_TEMPLATE(BM_LowRankLarge, StoredKernelNonrigid)->Arg(12000)->Unit(benchmark::kMillisecond)->Iterations(1);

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

BENCHMARK_MAIN();
