// Rigid coherent point drift end to end on a known pose (w = 0.1) at 10,000 points with each
// E-step engine, and at 20,000 with Switched (the panel's engine) for the growth of its memory:
// run time, iterations, pose error against the known pose and against Direct's pose, and the
// peak resident memory of the run. About three minutes in all.
// Goals: peak memory linear in N + M (doubling the points at most doubles it, far below
// N*M doubles) and every engine's pose within 1e-4 of Direct's (compared at 10,000 points).
#include "CpdBenchSupport.h"

#include "cpd/Rigid.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

constexpr std::uint64_t kIterations = 40;

struct Pose
{
    Eigen::MatrixXd rotation;
    Eigen::VectorXd translation;
    double scale;
};

std::map<Eigen::Index, Pose>& directPoses()
{
    static std::map<Eigen::Index, Pose> poses;
    return poses;
}

double poseDistance(const Pose& a, const Eigen::MatrixXd& r, const Eigen::VectorXd& t, double s)
{
    return std::max(
        {(a.rotation - r).cwiseAbs().maxCoeff(), (a.translation - t).cwiseAbs().maxCoeff(), std::abs(a.scale - s)});
}

void BM_RigidCpd(benchmark::State& state, int method)
{
    const Eigen::Index n = state.range(0);
    const Eigen::MatrixXd moving = cpdbench::surfaceSample(n, 3);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(0.3, -0.2, 0.5);
    const Eigen::MatrixXd fixed =
        ((1.2 * cpdbench::surfaceSample(n, 4) * rotation.transpose()).rowwise() + translation.transpose()).eval();
    cpd::RigidResult result;
    double peak = 0.0;
    std::string failure;
    for (auto _ : state) {
        cpd::Rigid rigid;
        rigid.outlierWeight = 0.1;
        rigid.maxIterations = kIterations;
        rigid.tolerance = 1e-10;
        if (method < 0) {
            rigid.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
        } else {
            auto engine = std::make_unique<cpd::GaussTransformFgt>();
            engine->method = method;
            engine->breakpoint = 0.5;
            rigid.gaussTransform = std::move(engine);
        }
        const double start = cpdbench::startPeak();
        try {
            result = rigid.run(fixed, moving);
        } catch (const fgt::fgt_error& e) {
            // The pure series refuses once sigma2 has shrunk below what it can serve.
            failure = std::string("the series refused: ") + e.what();
            state.SkipWithError(failure.c_str());
            break;
        }
        peak = cpdbench::peakSince(start);
        failure = rigid.failure();
    }
    if (state.error_occurred())
        return;
    if (!failure.empty())
        state.SkipWithError(failure.c_str());
    state.counters["iterations"] = static_cast<double>(result.iterations);
    state.counters["peakMB"] = peak / 1e6;
    state.counters["NxM_MB"] = static_cast<double>(n) * static_cast<double>(n) * 8.0 / 1e6;
    state.counters["poseErr"] =
        poseDistance({rotation, translation, 1.2}, result.rotation, result.translation, result.scale);
    if (method < 0)
        directPoses()[n] = {result.rotation, result.translation, result.scale};
    else if (directPoses().count(n))
        state.counters["vsDirect"] = poseDistance(directPoses()[n], result.rotation, result.translation, result.scale);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1); }

} // namespace

// The exact engine at 20,000 points takes minutes per run on a shared machine, the tree
// engine more than one: 20,000 for Switched alone.
BENCHMARK_CAPTURE(BM_RigidCpd, Direct, -1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RigidCpd, DirectTree, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RigidCpd, Ifgt, 1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RigidCpd, Switched, 2)->Apply(sizes)->Arg(20000);

BENCHMARK_MAIN();
