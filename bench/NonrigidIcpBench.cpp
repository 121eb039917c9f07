// Non-rigid ICP on an icosphere mesh (10,242 or 40,962 vertices) deformed towards a bumpy
// ellipsoid: one iteration split into its stages (assembly of A, AᵀA, ordering and symbolic
// analysis, numeric factorisation, the solve for three right-hand sides), the whole iteration
// (matching plus update), and a whole run with the panel's stiffness schedule (10 down to 2 over
// four levels) and a fixed number of iterations per level.
//
// Args: (icosphere subdivision: 5 → 10,242 vertices, 6 → 40,962; factorisation). Each
// factorisation stage and whole-run figure comes twice on the same input: 0 = the up-looking
// block factorisation the plug-in uses, 1 = Eigen's simplicial one (the peer). Goal: a whole
// run no slower than the peer's (ratio of the two times <= 1).

#include "NonrigidICPTransform.h"
#include "RegistrationBenchShapes.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

using Factorisation = nricp::NormalEquationSolver::Factorisation;

Factorisation kindOf(const benchmark::State& state)
{
    return state.range(1) == 0 ? Factorisation::Block : Factorisation::Simplicial;
}

struct Shapes
{
    std::unique_ptr<ICOSphere> moving;
    std::unique_ptr<MeshObject> fixed;

    explicit Shapes(int subdivision)
    {
        moving = std::make_unique<ICOSphere>();
        moving->generateSphere(50.f, subdivision);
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
    }

    void setUp(NonrigidICPTransform& t) const
    {
        t.params.fixed = fixed.get();
        t.params.moving = moving.get();
        t.params.stiffness = {10.0, 7.333333333333333, 4.666666666666666, 2.0};
        t.params.levels = 4;
        t.params.tolerance = 0.0;
    }
};

// A transform gathered, prepared and matched once (no iteration), with the data term of its
// first step written into the system.
struct Setup
{
    Shapes shapes;
    NonrigidICPTransform transform;

    Setup(int subdivision, Factorisation kind)
        : shapes(subdivision)
    {
        shapes.setUp(transform);
        transform.solver.setFactorisation(kind);
        transform.params.maxIterations = 0;
        transform.run();
        nricp::setStiffness(transform.system, 10.0);
        nricp::setDataTerm(transform.system, transform.result.points, transform.matched, transform.weights);
    }
};

Setup& setup(const benchmark::State& state)
{
    static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Setup>> setups;
    auto& s = setups[{state.range(0), state.range(1)}];
    if (!s)
        s = std::make_unique<Setup>(int(state.range(0)), kindOf(state));
    return *s;
}

void BM_Assembly(benchmark::State& state)
{
    Setup& s = setup(state);
    for (auto _ : state) {
        nricp::setDataTerm(s.transform.system, s.transform.result.points, s.transform.matched, s.transform.weights);
        benchmark::DoNotOptimize(nricp::assemble(s.transform.system));
    }
    state.counters["vertices"] = double(s.shapes.moving->getNumOfPoints());
    state.counters["rows"] = double(nricp::assemble(s.transform.system).rows());
}

void BM_NormalMatrix(benchmark::State& state)
{
    Setup& s = setup(state);
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    for (auto _ : state)
        benchmark::DoNotOptimize(solver.normalMatrix(A));
    state.counters["nnz(AtA)"] = double(solver.normalMatrix(A).nonZeros());
}

void BM_Ordering(benchmark::State& state)
{
    Setup& s = setup(state);
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    const nricp::SparseMatrix AtA = nricp::NormalEquationSolver().normalMatrix(A);
    for (auto _ : state) {
        nricp::NormalEquationSolver solver; // fresh: no ordering to reuse
        solver.setFactorisation(kindOf(state));
        solver.order(AtA);
    }
}

void BM_Factorisation(benchmark::State& state)
{
    Setup& s = setup(state);
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    solver.setFactorisation(kindOf(state));
    const nricp::SparseMatrix AtA = solver.normalMatrix(A);
    solver.order(AtA);
    for (auto _ : state)
        if (!solver.factorize(AtA))
            state.SkipWithError("not positive definite");
    if (kindOf(state) == Factorisation::Block) {
        nricp::BlockCholesky blocks;
        blocks.analyze(AtA);
        state.counters["L_MiB"] = double(blocks.factorBlocks() * sizeof(nricp::BlockCholesky::Block)) / 1048576.0;
    }
}

void BM_Solve(benchmark::State& state)
{
    Setup& s = setup(state);
    const nricp::SparseMatrix A = nricp::assemble(s.transform.system);
    nricp::NormalEquationSolver solver;
    solver.setFactorisation(kindOf(state));
    const nricp::SparseMatrix AtA = solver.normalMatrix(A);
    solver.order(AtA);
    solver.factorize(AtA);
    Eigen::MatrixXd X;
    for (auto _ : state)
        if (!solver.solve(A, s.transform.system.rhs, X))
            state.SkipWithError("solve failed");
    // How far the block solution is from the peer's, relative to the peer's (10,242 vertices
    // only: the peer's factorisation takes over a minute on the larger mesh).
    if (kindOf(state) == Factorisation::Block && state.range(0) == 5) {
        nricp::NormalEquationSolver peer;
        peer.setFactorisation(Factorisation::Simplicial);
        Eigen::MatrixXd Y;
        peer.run(A, s.transform.system.rhs, Y);
        state.counters["rel_diff_to_peer"] = (X - Y).norm() / Y.norm();
    }
}

// Matching and update, the ordering reused from the previous iteration as in a run.
void BM_WholeIteration(benchmark::State& state)
{
    Setup& s = setup(state);
    NonrigidICPTransform& t = s.transform;
    const auto start = t.result.points;
    for (auto _ : state) {
        state.PauseTiming();
        t.result.points = start;
        state.ResumeTiming();
        t.findCorrespondences(s.shapes.fixed.get(), s.shapes.moving.get());
        if (!t.updateStep(s.shapes.fixed.get(), s.shapes.moving.get()))
            state.SkipWithError(t.failure().c_str());
    }
}

// A whole run from Start: gathering, ordering, four levels of range(2) iterations each.
void BM_WholeRun(benchmark::State& state)
{
    static std::map<int64_t, std::unique_ptr<Shapes>> shapes;
    auto& input = shapes[state.range(0)];
    if (!input)
        input = std::make_unique<Shapes>(int(state.range(0)));
    double residual = 0;
    for (auto _ : state) {
        NonrigidICPTransform t;
        input->setUp(t);
        t.solver.setFactorisation(kindOf(state));
        t.params.maxIterations = uint64_t(state.range(2));
        const NonrigidICPResult& r = t.run();
        if (!t.failure().empty() || r.iterations != uint64_t(4 * state.range(2)))
            state.SkipWithError(t.failure().empty() ? "the run ended early" : t.failure().c_str());
        residual = r.residual;
    }
    state.counters["vertices"] = double(input->moving->getNumOfPoints());
    state.counters["residual"] = residual;
}

void stageArgs(benchmark::internal::Benchmark* b)
{
    for (const int subdivision : {5, 6})
        for (const int kind : {0, 1})
            b->Args({subdivision, kind});
}

} // namespace

BENCHMARK(BM_Assembly)->Args({5, 0})->Args({6, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalMatrix)->Args({5, 0})->Args({6, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ordering)->Apply(stageArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Factorisation)->Apply(stageArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Apply(stageArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeIteration)->Apply(stageArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRun)->Args({5, 0, 5})->Args({5, 1, 5})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
// The peer needs over a minute per iteration here.
BENCHMARK(BM_WholeRun)->Args({6, 0, 1})->Args({6, 1, 1})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
