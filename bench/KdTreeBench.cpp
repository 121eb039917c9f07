// The point sets' kd-tree against nanoflann on the same points: building over
// 1,000,000 random vertices, then 100,000 nearest and 100,000 8-nearest queries. nanoflann
// runs with its default leaf size (10) on the same float array. After the runs the program
// prints Tarvex / nanoflann ratios of the median times of seven repetitions, interleaved at
// random (goal: queries at most 1.5, build at most 2).
#include "RatioReport.h"

#include "scene/pointsets/PointSetObject.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kPoints = 1000000;
constexpr size_t kQueries = 100000;
constexpr int kNeighbours = 8;

// The fixed seed gives the same points and queries on every run. All coordinates are uniform in
// [0, 1000).
struct Data
{
    std::vector<float> points; // x, y, z per vertex
    std::vector<double> queries;
    std::vector<float> queriesF;

    Data()
    {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<float> u(0.f, 1000.f);
        points.resize(3 * kPoints);
        for (float& v : points)
            v = u(rng);
        queries.resize(3 * kQueries);
        queriesF.resize(3 * kQueries);
        for (size_t i = 0; i < queries.size(); ++i) {
            // Each query is drawn as a float and then widened to double, so both libraries search
            // from identical coordinates.
            queriesF[i] = u(rng);
            queries[i] = queriesF[i];
        }
    }
};

const Data& data()
{
    // Built on the first call and shared by every benchmark after that.
    static const Data d;
    return d;
}

class BenchCloud : public PointSetObject
{
public:
    explicit BenchCloud(const std::vector<float>& xyz)
    {
        attributes = {3};
        // The cloud gets its own copy, separate from data().points, which nanoflann reads in
        // place.
        float* a = new float[xyz.size()];
        std::copy(xyz.begin(), xyz.end(), a);
        replaceVertexArray(a, unsigned(xyz.size() / 3));
    }
};

struct Adaptor
{
    // A reference to the points, not a copy. Point i's coordinate in dimension d is pts[3i + d].
    const std::vector<float>& pts;
    size_t kdtree_get_point_count() const { return pts.size() / 3; }
    float kdtree_get_pt(size_t i, size_t dim) const { return pts[3 * i + dim]; }
    // Returning false makes nanoflann compute the bounding box itself.
    template <class BBox> bool kdtree_get_bbox(BBox&) const { return false; }
};

using NanoTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Adaptor, float>, Adaptor, 3, uint32_t>;

BenchCloud& tarvexTree()
{
    static BenchCloud cloud(data().points);
    // Only the first call pays for the build.
    if (!cloud.hasKDTree())
        cloud.buildKDTree();
    return cloud;
}

NanoTree& nanoTree()
{
    static Adaptor adaptor {data().points};
    // Leaf size 10. The tree is built by the constructor, as Build_Nanoflann also relies on.
    static NanoTree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    return tree;
}

// Both libraries must find the same squared distances, or the timings compare nothing.
void checkAgreement()
{
    // Called before any timing, this also builds both shared trees, so neither first build lands
    // inside a timed query benchmark.
    BenchCloud& cloud = tarvexTree();
    NanoTree& nano = nanoTree();
    std::vector<std::pair<unsigned, double>> pairs;
    for (size_t i = 0; i < 2000; ++i) {
        uint32_t idx[kNeighbours];
        float dist[kNeighbours];
        nano.knnSearch(&data().queriesF[3 * i], kNeighbours, idx, dist);
        cloud.findNNPoint(&data().queries[3 * i], kNeighbours, pairs);
        for (int k = 0; k < kNeighbours; ++k)
            if (std::abs(pairs[size_t(k)].second - double(dist[k])) > 1e-3 * (1 + dist[k])) {
                std::fprintf(stderr, "kdtree_bench: query %zu rank %d: Tarvex %g, nanoflann %g\n", i, k,
                    pairs[size_t(k)].second, double(dist[k]));
                std::exit(1);
            }
    }
}

void Build_Tarvex(benchmark::State& state)
{
    // The cloud is made outside the loop, so each iteration times only buildKDTree over the same
    // vertices.
    BenchCloud cloud(data().points);
    for (auto _ : state) {
        cloud.buildKDTree();
        benchmark::ClobberMemory();
    }
    state.counters["points"] = double(kPoints);
}

void Build_Nanoflann(benchmark::State& state)
{
    Adaptor adaptor {data().points};
    for (auto _ : state) {
        // Construction builds the tree, and its destruction at the end of each iteration is timed
        // too.
        NanoTree tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        benchmark::DoNotOptimize(tree.root_node);
    }
    state.counters["points"] = double(kPoints);
}

void Nearest_Tarvex(benchmark::State& state)
{
    BenchCloud& cloud = tarvexTree();
    const double* q = data().queries.data();
    double nearest[3], dist;
    for (auto _ : state) {
        unsigned sum = 0;
        for (size_t i = 0; i < kQueries; ++i)
            sum += cloud.findNNPoint(q + 3 * i, nearest, dist);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["queries"] = double(kQueries);
}

void Nearest_Nanoflann(benchmark::State& state)
{
    NanoTree& tree = nanoTree();
    const float* q = data().queriesF.data();
    for (auto _ : state) {
        unsigned sum = 0;
        for (size_t i = 0; i < kQueries; ++i) {
            uint32_t idx;
            float dist;
            tree.knnSearch(q + 3 * i, 1, &idx, &dist);
            sum += idx;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["queries"] = double(kQueries);
}

void Nearest8_Tarvex(benchmark::State& state)
{
    BenchCloud& cloud = tarvexTree();
    const double* q = data().queries.data();
    std::vector<std::pair<unsigned, double>> pairs;
    pairs.reserve(kNeighbours);
    for (auto _ : state) {
        unsigned sum = 0;
        for (size_t i = 0; i < kQueries; ++i)
            sum += cloud.findNNPoint(q + 3 * i, kNeighbours, pairs);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["queries"] = double(kQueries);
}

void Nearest8_Nanoflann(benchmark::State& state)
{
    NanoTree& tree = nanoTree();
    const float* q = data().queriesF.data();
    for (auto _ : state) {
        unsigned sum = 0;
        for (size_t i = 0; i < kQueries; ++i) {
            uint32_t idx[kNeighbours];
            float dist[kNeighbours];
            tree.knnSearch(q + 3 * i, kNeighbours, idx, dist);
            // Only the nearest index is summed, which is enough to keep each search.
            sum += idx[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["queries"] = double(kQueries);
}

// Seven repetitions of each, all six interleaved at random, so that a busy spell hits both
// sides; the ratios compare medians.
BENCHMARK(Build_Tarvex)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(Build_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(Nearest_Tarvex)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(Nearest_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(Nearest8_Tarvex)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);
BENCHMARK(Nearest8_Nanoflann)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

} // namespace

int main(int argc, char** argv)
{
    // The program exits with 1 if initialization fails.
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    checkAgreement();
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTarvex / nanoflann, median times (goal: build <= 2, queries <= 1.5)\n");
    for (const char* what : {"Build", "Nearest", "Nearest8"}) {
        // For example, "Nearest" compares the median of Nearest_Tarvex over that of
        // Nearest_Nanoflann.
        reporter.printRatio(what, std::string(what) + "_Tarvex", std::string(what) + "_Nanoflann");
    }
    benchmark::Shutdown();
    return 0;
}
