// The E step of coherent point drift at N = M = 10,000 (two samples of a closed surface,
// RMS radius 1) over bandwidths h = 2 ... 0.01: the exact engine against DirectTree, Ifgt and
// Switched (breakpoint 0.5) in one binary. Each fast run reports its error against the bound
// epsilon * sum|w| for both transforms (checked at 300 targets against brute-force sums) and,
// where an Ifgt is built, its cluster count K, order p and coefficient bytes. Where the pure
// Ifgt refuses a bandwidth (fgt_error) its run is reported as skipped with the reason.
// Goal: at least 10x faster than Direct at h <= 0.05 with the error within the bound. Each
// fast run reports that ratio as x_direct, from the thread CPU time of both E steps (on a busy
// machine the wall time of a single-threaded step mostly measures the other processes).
#include "CpdBenchSupport.h"

#include "cpd/GaussTransform.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>

namespace {

constexpr Eigen::Index kPoints = 10000;
constexpr double kEpsilon = 1e-8;
const double kBandwidths[] = {2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01};

const Eigen::MatrixXd& fixedSet()
{
    static const Eigen::MatrixXd x = cpdbench::surfaceSample(kPoints, 1);
    return x;
}

const Eigen::MatrixXd& movingSet()
{
    static const Eigen::MatrixXd y = cpdbench::surfaceSample(kPoints, 2);
    return y;
}

// max |fast - exact| / (epsilon sum|w|) over the first targets.
double errorRatio(const fgt::Transform& t, const Eigen::MatrixXd& target, const Eigen::VectorXd& w)
{
    const Eigen::Index checked = 300;
    const Eigen::MatrixXd probe = target.topRows(checked);
    Eigen::VectorXd fast;
    t.compute(probe, w, fast);
    double worst = 0.0;
    const double h2 = t.bandwidth * t.bandwidth;
    for (Eigen::Index j = 0; j < checked; ++j) {
        double exact = 0.0;
        for (Eigen::Index i = 0; i < t.source.rows(); ++i)
            exact += w(i) * std::exp(-(probe.row(j) - t.source.row(i)).squaredNorm() / h2);
        worst = std::max(worst, std::abs(fast(j) - exact));
    }
    return worst / (kEpsilon * w.cwiseAbs().sum());
}

void reportEngine(benchmark::State& state, const cpd::GaussTransformFgt& engine, double h)
{
    const Eigen::MatrixXd& x = fixedSet();
    const Eigen::MatrixXd& y = movingSet();
    const auto t1 = engine.makeTransform(y, h);
    Eigen::VectorXd kt1;
    t1->compute(x, kt1);
    state.counters["err1/bound"] = errorRatio(*t1, x, Eigen::VectorXd::Ones(y.rows()));
    const auto t2 = engine.makeTransform(x, h);
    const Eigen::VectorXd inverseDen = (kt1.array() + 1e-3).inverse().matrix();
    state.counters["err2/bound"] = errorRatio(*t2, y, inverseDen);
    if (const auto* ifgt = dynamic_cast<const fgt::Ifgt*>(t2.get())) {
        state.counters["K"] = static_cast<double>(ifgt->clusterCount);
        state.counters["p"] = static_cast<double>(ifgt->truncationOrder);
        state.counters["coeffMB"] = static_cast<double>(ifgt->clusterCount * ifgt->monomialCount * 4 * 8) / 1e6;
    }
}

double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The exact E step's CPU seconds per bandwidth, from its latest run (Direct runs first).
std::map<std::int64_t, double>& directSeconds()
{
    static std::map<std::int64_t, double> seconds;
    return seconds;
}

void BM_EStep(benchmark::State& state, int method)
{
    const double h = kBandwidths[state.range(0)];
    const double sigma2 = h * h / 2.0;
    std::unique_ptr<cpd::GaussTransform> engine;
    if (method < 0) {
        engine = std::make_unique<cpd::GaussTransformDirect>();
    } else {
        auto fast = std::make_unique<cpd::GaussTransformFgt>();
        fast->method = method;
        fast->breakpoint = 0.5;
        fast->epsilon = kEpsilon;
        engine = std::move(fast);
    }
    cpd::Posteriors p;
    try {
        double cpu = 0.0;
        for (auto _ : state) {
            const double start = threadSeconds();
            engine->compute(fixedSet(), movingSet(), sigma2, 0.1, p);
            benchmark::DoNotOptimize(p.loss);
            cpu += threadSeconds() - start;
        }
        cpu /= static_cast<double>(state.iterations());
        if (method < 0)
            directSeconds()[state.range(0)] = cpu;
        else if (const auto direct = directSeconds().find(state.range(0)); direct != directSeconds().end())
            state.counters["x_direct"] = direct->second / cpu;
        state.counters["h"] = h;
        if (method >= 0)
            reportEngine(state, static_cast<const cpd::GaussTransformFgt&>(*engine), h);
    } catch (const fgt::fgt_error& e) {
        // The series refuses bandwidths where it cannot keep its bound in reasonable time.
        state.SkipWithError(e.what());
    }
}

void bandwidths(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < static_cast<int>(std::size(kBandwidths)); ++i)
        b->Arg(i);
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

} // namespace

BENCHMARK_CAPTURE(BM_EStep, Direct, -1)->Apply(bandwidths);
BENCHMARK_CAPTURE(BM_EStep, DirectTree, 0)->Apply(bandwidths);
BENCHMARK_CAPTURE(BM_EStep, Ifgt, 1)->Apply(bandwidths);
BENCHMARK_CAPTURE(BM_EStep, Switched, 2)->Apply(bandwidths);

BENCHMARK_MAIN();
