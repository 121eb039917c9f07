// One non-rigid ICP iteration on a 10,242-vertex sphere mesh deformed towards a bumpy
// ellipsoid, split into its stages: assembly of A, AᵀA, ordering (symbolic analysis),
// numeric factorisation and the solve for three right-hand sides; and the whole iteration
// (matching plus update). No peer: the baseline for the plug-in.

#include "NonrigidICPTransform.h"
#include "RegistrationBenchShapes.h"

#include <benchmark/benchmark.h>

namespace {

struct Setup
{
    std::unique_ptr<ICOSphere> moving;
    std::unique_ptr<MeshObject> fixed;
    NonrigidICPTransform transform;

    Setup()
    {
        moving = std::make_unique<ICOSphere>();
        moving->generateSphere(50.f, 5);
        std::vector<float> xyz;
        for (unsigned i = 0; i < moving->getNumOfPoints(); ++i) {
            double p[3];
            moving->getPoint(i, p);
            const double bump = 1 + 0.05 * std::sin(3 * std::atan2(p[1], p[0])) * std::cos(2 * std::acos(p[2] / 50));
            xyz.insert(xyz.end(), {float(1.15 * p[0] * bump), float(0.9 * p[1] * bump), float(p[2] * bump)});
        }
        fixed = std::make_unique<MeshObject>();
        fixed->setTriangleMesh(
            xyz, std::vector<uint32_t>(moving->getIndice(), moving->getIndice() + moving->getNumOfIndice()), {}, {});
        transform.params.fixed = fixed.get();
        transform.params.moving = moving.get();
        transform.params.stiffness = {10.0};
        transform.params.maxIterations = 0; // gathers, prepares and matches once
        transform.run();
        nricp::setStiffness(transform.system, 10.0);
        nricp::setDataTerm(transform.system, transform.result.points, transform.matched, transform.weights);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_Assembly(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        nricp::setDataTerm(s.transform.system, s.transform.result.points, s.transform.matched, s.transform.weights);
        benchmark::DoNotOptimize(nricp::assemble(s.transform.system));
    }
    state.counters["vertices"] = double(s.moving->getNumOfPoints());
    state.counters["rows"] = double(nricp::assemble(s.transform.system).rows());
}

void BM_NormalMatrix(benchmark::State& state)
{
    Setup& s = setup();
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    for (auto _ : state)
        benchmark::DoNotOptimize(solver.normalMatrix(A));
    state.counters["nnz(AtA)"] = double(solver.normalMatrix(A).nonZeros());
}

void BM_Ordering(benchmark::State& state)
{
    Setup& s = setup();
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    const nricp::SparseMatrix AtA = nricp::NormalEquationSolver().normalMatrix(A);
    for (auto _ : state) {
        nricp::NormalEquationSolver solver; // fresh: no ordering to reuse
        solver.order(AtA);
    }
}

void BM_Factorisation(benchmark::State& state)
{
    Setup& s = setup();
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    const nricp::SparseMatrix AtA = solver.normalMatrix(A);
    solver.order(AtA);
    for (auto _ : state)
        if (!solver.factorize(AtA))
            state.SkipWithError("not positive definite");
}

void BM_Solve(benchmark::State& state)
{
    Setup& s = setup();
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    const nricp::SparseMatrix AtA = solver.normalMatrix(A);
    solver.order(AtA);
    solver.factorize(AtA);
    Eigen::MatrixXd X;
    for (auto _ : state)
        if (!solver.solve(A, s.transform.system.rhs, X))
            state.SkipWithError("solve failed");
}

// Matching and update, the ordering reused from the previous iteration as in a run.
void BM_WholeIteration(benchmark::State& state)
{
    Setup& s = setup();
    NonrigidICPTransform& t = s.transform;
    const auto start = t.result.points;
    for (auto _ : state) {
        state.PauseTiming();
        t.result.points = start;
        state.ResumeTiming();
        t.findCorrespondences(s.fixed.get(), s.moving.get());
        if (!t.updateStep(s.fixed.get(), s.moving.get()))
            state.SkipWithError(t.failure().c_str());
    }
}

} // namespace

BENCHMARK(BM_Assembly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalMatrix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ordering)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Factorisation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeIteration)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
