// Rigid ICP on a bone-like closed surface sampled twice (fixed and moving samples of 10k and
// 100k points), the moving sample turned by 10° and shifted by 5 mm. Tarvex's rigid ICP (the
// plug-in engine and the library function) against PCL's IterativeClosestPoint in the same
// binary, and Open3D's point-to-point registration_icp timed by a script on the same files
// with OMP_NUM_THREADS=1.
//
// Same rules on every side: nearest neighbour matching, no distance cut-off or rejection, no
// scale, 30 iterations with the convergence tests off (checked after each run); each timed call
// builds its fixed-side tree. Same statistic on every side: the least of five single calls
// (the script times its five calls itself, the C++ sides run five repetitions of one call). Every side's final
// transform is scored by one RMS (nearest fixed point of every moved point); they must agree to 1e-4 relative.

#include "RegistrationBenchShapes.h"
#include "RigidICPTransform.h"

#include "robotics/registration/IcpRegistration.h"

#include <benchmark/benchmark.h>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/registration/default_convergence_criteria.h>
#include <pcl/registration/icp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kIterations = 30;

struct Pair
{
    std::vector<Eigen::Vector3f> fixed, moving;
    std::string fixedPath, movingPath;
    std::map<std::string, double> rms; // final RMS per side
};

// A folder of this run's own under the system temp folder, removed when the program ends.
const std::string& privateFolder()
{
    struct Folder
    {
        std::string path;
        Folder()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "tarvex_icp_bench_XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                throw std::runtime_error("cannot make a temporary folder for the point files");
            path = pattern;
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

Pair& pairOf(size_t count)
{
    static std::map<size_t, Pair> pairs;
    auto it = pairs.find(count);
    if (it != pairs.end())
        return it->second;
    static const std::vector<Eigen::Vector3f> triangles = benchshapes::boneTriangles();
    Pair& p = pairs[count];
    p.fixed = benchshapes::sampleSurface(triangles, count, 1);
    const Eigen::Matrix3f R =
        Eigen::AngleAxisf(float(10 * M_PI / 180), Eigen::Vector3f(1, 2, 0.5).normalized()).toRotationMatrix();
    for (const auto& q : benchshapes::sampleSurface(triangles, count, 2))
        p.moving.push_back(R * q + Eigen::Vector3f(5, 0, 0));
    const std::string dir = privateFolder() + "/" + std::to_string(count);
    std::filesystem::create_directory(dir);
    p.fixedPath = dir + "/fixed.xyz";
    p.movingPath = dir + "/moving.xyz";
    for (auto [path, points] : {std::pair {p.fixedPath, &p.fixed}, std::pair {p.movingPath, &p.moving}}) {
        FILE* f = std::fopen(path.c_str(), "w");
        for (const auto& q : *points)
            std::fprintf(f, "%.9g %.9g %.9g\n", q.x(), q.y(), q.z());
        std::fclose(f);
    }
    return p;
}

// The one score: RMS distance of the moved points to their nearest fixed point.
double scoreRms(Pair& p, const Eigen::Matrix4d& T)
{
    auto fixed = benchshapes::cloudOf(p.fixed);
    fixed->buildKDTree();
    double sum = 0;
    for (const auto& q : p.moving) {
        const Eigen::Vector3d m = T.topLeftCorner<3, 3>() * q.cast<double>() + T.topRightCorner<3, 1>();
        double c[3], d2 = 0;
        fixed->findNNPoint(m.data(), c, d2);
        sum += d2;
    }
    return std::sqrt(sum / double(p.moving.size()));
}

void report(benchmark::State& state, Pair& p, const std::string& side, const Eigen::Matrix4d& T)
{
    const double rms = scoreRms(p, T);
    p.rms[side] = rms;
    state.counters["rms"] = rms;
    for (const auto& [other, value] : p.rms)
        if (std::abs(value - rms) > 1e-4 * rms)
            state.SkipWithError(("final RMS differs from " + other).c_str());
}

void BM_TarvexRigidICP(benchmark::State& state)
{
    Pair& p = pairOf(size_t(state.range(0)));
    auto fixed = benchshapes::cloudOf(p.fixed);
    auto moving = benchshapes::cloudOf(p.moving);
    RigidICPResult result;
    for (auto _ : state) {
        RigidICPTransform t;
        t.params.fixed = fixed.get();
        t.params.moving = moving.get();
        t.params.maxIterations = kIterations;
        t.params.tolerance = -1; // convergence test off
        result = t.run();
        if (!t.failure().empty() || result.iterations != kIterations)
            state.SkipWithError("rigid ICP did not run its iterations");
    }
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = result.rotation;
    T.topRightCorner<3, 1>() = result.translation;
    report(state, p, "tarvex", T);
}

void BM_TarvexIcpFunction(benchmark::State& state)
{
    Pair& p = pairOf(size_t(state.range(0)));
    auto fixed = benchshapes::cloudOf(p.fixed);
    auto moving = benchshapes::cloudOf(p.moving);
    Eigen::Matrix4d T;
    for (auto _ : state) {
        Eigen::Matrix<double, Eigen::Dynamic, 3> moved;
        benchmark::DoNotOptimize(icp(moving.get(), fixed.get(), T, -1.0, kIterations, moved));
    }
    report(state, p, "tarvex icp()", T);
}

void BM_PclIterativeClosestPoint(benchmark::State& state)
{
    Pair& p = pairOf(size_t(state.range(0)));
    pcl::PointCloud<pcl::PointXYZ>::Ptr target(new pcl::PointCloud<pcl::PointXYZ>),
        source(new pcl::PointCloud<pcl::PointXYZ>);
    for (const auto& q : p.fixed)
        target->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    for (const auto& q : p.moving)
        source->push_back(pcl::PointXYZ(q.x(), q.y(), q.z()));
    Eigen::Matrix4f T = Eigen::Matrix4f::Identity();
    for (auto _ : state) {
        pcl::IterativeClosestPoint<pcl::PointXYZ, pcl::PointXYZ> icp; // a fresh target tree each call
        icp.setInputSource(source);
        icp.setInputTarget(target);
        icp.setMaximumIterations(kIterations);
        icp.setMaxCorrespondenceDistance(1e9);
        icp.setTransformationEpsilon(-1);        // translation test never met
        icp.setTransformationRotationEpsilon(2); // cosine never reaches 2
        icp.setEuclideanFitnessEpsilon(-1);      // relative MSE test off
        icp.getConvergeCriteria()->setAbsoluteMSE(-1);
        pcl::PointCloud<pcl::PointXYZ> aligned;
        icp.align(aligned);
        T = icp.getFinalTransformation();
        if (icp.getConvergeCriteria()->getConvergenceState() !=
            pcl::registration::DefaultConvergenceCriteria<float>::CONVERGENCE_CRITERIA_ITERATIONS)
            state.SkipWithError("PCL stopped before its iteration limit");
    }
    report(state, p, "pcl", T.cast<double>());
}

// The script times the calls; one benchmark iteration runs it once with five repeats and
// reports the fastest.
void BM_Open3dRegistrationIcp(benchmark::State& state)
{
    Pair& p = pairOf(size_t(state.range(0)));
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    for (auto _ : state) {
        const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 '" TARVEX_OPEN3D_SCRIPT "' '" + p.fixedPath +
                                    "' '" + p.movingPath + "' " + std::to_string(kIterations) + " 5";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        size_t n;
        while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        if (!pipe || pclose(pipe) != 0) {
            state.SkipWithError("the Open3D script failed (python3-open3d installed?)");
            return;
        }
        // The five times, then the 16 entries of the final transformation.
        std::istringstream in(out);
        std::vector<double> values;
        for (double v; in >> v;)
            values.push_back(v);
        if (values.size() != 5 + 16) {
            state.SkipWithError(("unexpected script output: " + out).c_str());
            return;
        }
        state.SetIterationTime(*std::min_element(values.begin(), values.begin() + 5));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                T(r, c) = values[size_t(5 + 4 * r + c)];
    }
    report(state, p, "open3d", T);
}

} // namespace

// Five repetitions of one call, reported as their least, like the script's five calls.
void leastOfFive(benchmark::internal::Benchmark* b)
{
    b->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
    b->ComputeStatistics("least", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_TarvexRigidICP)->Apply(leastOfFive);
BENCHMARK(BM_TarvexIcpFunction)->Apply(leastOfFive);
BENCHMARK(BM_PclIterativeClosestPoint)->Apply(leastOfFive);
BENCHMARK(BM_Open3dRegistrationIcp)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
