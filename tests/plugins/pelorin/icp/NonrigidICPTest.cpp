/*
 * Tests non-rigid ICP at two levels: the sparse least-squares system and its solvers, and whole
 * runs of NonrigidICPTransform on icospheres. The system tests call initSystem, setStiffness,
 * setDataTerm and setLandmarkTerm in that order, then assemble. They check the result against a
 * numpy build, a dense QR solve and Eigen's LDLᵀ. The run tests fill params (meshes, levels, one
 * stiffness per level, landmarks) and call run. They then read result, solution, weights, system
 * and failure(), where an empty failure text means success. Stop requests are checked both on
 * BlockCholesky directly and on the search and step of a transform.
 */
#include "NonrigidICPTransform.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/PointCloudObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

using regtest::Points;

namespace {

// Two triangles sharing the edge 1-2: edges (0,1) (0,2) (1,2) (1,3) (2,3).
const Points kQuad = {{0, 0, 0}, {10, 0, 1}, {0, 10, 2}, {10, 10, 0}};
// Indices taken three at a time, giving triangles (0,1,2) and (1,3,2); the first test expects the
// mesh built from them to report exactly five edges.
const std::vector<uint32_t> kQuadTriangles = {0, 1, 2, 1, 3, 2};

// Reads every vertex through getPoint in index order, so entry i of the result is vertex i of the
// mesh; the tests rely on this to pair vertices of two meshes by index.
Points verticesOf(const MeshObject& mesh)
{
    Points out;
    for (unsigned i = 0; i < mesh.getNumOfPoints(); ++i) {
        double p[3];
        mesh.getPoint(i, p);
        out.emplace_back(p[0], p[1], p[2]);
    }
    return out;
}

// Copies the flat index buffer as it is, three indices per triangle, so it can be fed back to
// regtest::meshOf or have its winding reversed.
std::vector<uint32_t> trianglesOf(const MeshObject& mesh)
{
    return std::vector<uint32_t>(mesh.getIndice(), mesh.getIndice() + mesh.getNumOfIndice());
}

// A radius-50 icosphere at subdivision 2; every call builds the same vertex order, so two spheres
// from here match vertex for vertex.
std::unique_ptr<ICOSphere> sphere()
{
    auto s = std::make_unique<ICOSphere>();
    s->generateSphere(50.f, 2);
    return s;
}

} // namespace

// Checks the assembled system layout entry by entry, then checks A, AᵀA and the right-hand side
// against a dense numpy build of A = [alpha·(M⊗G); W·D] and B = [0; W·U].
TEST(NonrigidSystem, TwoTriangleSystemMatchesNumpy)
{
    auto mesh = regtest::meshOf(kQuad, kQuadTriangles);
    const std::vector<std::pair<uint32_t, uint32_t>> edges(mesh->getEdges().begin(), mesh->getEdges().end());
    ASSERT_EQ(edges.size(), 5u);
    const double gamma = 0.5, alpha = 3.0;
    nricp::System system;
    // Arguments are the edge list, 4 vertices, 0 landmarks and the translation weight gamma.
    nricp::initSystem(system, edges, 4, 0, gamma);
    nricp::setStiffness(system, 7.0);
    // Had the second call added to the first, the edge entries below would be ±10·g instead of
    // ±3·g and the checks at the loop would fail.
    nricp::setStiffness(system, alpha); // rescaled, not accumulated
    nricp::PointMatrix points(4, 3), matched(4, 3);
    for (int i = 0; i < 4; ++i) {
        points.row(i) = kQuad[size_t(i)].transpose();
        // Each target is offset by (1, 2, 3+i), so every right-hand-side row differs; vertex 3,
        // for example, is matched to (11, 12, 6).
        matched.row(i) = (kQuad[size_t(i)] + Eigen::Vector3d(1, 2, 3 + i)).transpose();
    }
    // Vertex 1 is unmatched: with weight 0 its data row and its rhs row must come out zero, as
    // np.diag(w) gives in the script.
    const Eigen::VectorXd weights = (Eigen::VectorXd(4) << 1, 0, 1, 1).finished();
    nricp::setDataTerm(system, points, matched, weights);

    // Triplet positions: 8 per edge (a's four, then b's four), then 4 per vertex.
    ASSERT_EQ(system.triplets.size(), size_t(8 * 5 + 4 * 4));
    // Edge e owns rows 4e..4e+3; row 4e+k holds −alpha·g at column 4a+k and +alpha·g at column
    // 4b+k, where g is gamma for k = 3 and 1 otherwise. With alpha 3 and gamma 0.5, row 3 holds
    // −1.5 and +1.5.
    for (int e = 0; e < 5; ++e)
        for (int k = 0; k < 4; ++k) {
            const double g = k == 3 ? gamma : 1.0;
            const auto& ta = system.triplets[size_t(8 * e + k)];
            const auto& tb = system.triplets[size_t(8 * e + 4 + k)];
            EXPECT_EQ(ta.row(), 4 * e + k);
            EXPECT_EQ(ta.col(), 4 * int(edges[size_t(e)].first) + k);
            EXPECT_DOUBLE_EQ(ta.value(), -alpha * g);
            EXPECT_EQ(tb.col(), 4 * int(edges[size_t(e)].second) + k);
            EXPECT_DOUBLE_EQ(tb.value(), alpha * g);
        }
    // Data triplets follow the 40 edge triplets; vertex i fills row 20+i (after the 5·4 edge rows)
    // across its own four columns 4i..4i+3. Their values are left to the numpy comparison.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) {
            const auto& t = system.triplets[size_t(40 + 4 * i + k)];
            EXPECT_EQ(t.row(), 20 + i);
            EXPECT_EQ(t.col(), 4 * i + k);
        }

    const Eigen::MatrixXd A = Eigen::MatrixXd(nricp::assemble(system));
    // 24 rows are 4 per edge times 5 edges plus one data row per vertex; 16 columns are four
    // unknown rows per vertex, each vertex solving for a 4×3 transform.
    ASSERT_EQ(A.rows(), 24);
    ASSERT_EQ(A.cols(), 16);
    nricp::NormalEquationSolver solver;
    // normalMatrix is given a freshly assembled A and must equal the dense AᵀA that numpy
    // computes.
    const Eigen::MatrixXd AtA = Eigen::MatrixXd(solver.normalMatrix(nricp::assemble(system)));

    QJsonObject input;
    input["points"] = regtest::toJson(points);
    input["matched"] = regtest::toJson(matched);
    input["weights"] = regtest::toJson(weights);
    QJsonArray e;
    for (const auto& edge : edges)
        e.append(QJsonArray {int(edge.first), int(edge.second)});
    input["edges"] = e;
    input["alpha"] = alpha;
    input["gamma"] = gamma;
    // The script writes np.kron(M, G), whose entry (4r+k, 4i+k) is M[r,i]·G[k,k]; this is the same
    // layout that the triplet loops above check.
    const QJsonObject ref = regtest::runPython(R"(
import json, sys
import numpy as np
d = json.load(open(sys.argv[1]))
P = np.array(d["points"]); U = np.array(d["matched"]); w = np.array(d["weights"]).ravel()
edges = d["edges"]; n = len(P)
# node-arc incidence M (edge r = (i, j): -1 at i, +1 at j), G = diag(1, 1, 1, gamma)
M = np.zeros((len(edges), n))
for r, (i, j) in enumerate(edges):
    M[r, i] = -1; M[r, j] = 1
G = np.diag([1, 1, 1, d["gamma"]])
D = np.zeros((n, 4 * n))
for i in range(n):
    D[i, 4 * i:4 * i + 4] = np.append(P[i], 1)
A = np.vstack([d["alpha"] * np.kron(M, G), np.diag(w) @ D])
B = np.vstack([np.zeros((4 * len(edges), 3)), np.diag(w) @ U])
print(json.dumps({"A": A.tolist(), "AtA": (A.T @ A).tolist(), "B": B.tolist()}))
)",
        input);
    // isApprox compares relative to the norms of the two matrices, so every entry is covered,
    // including the rows zeroed by weight 0.
    EXPECT_TRUE(A.isApprox(regtest::matrixFrom(ref["A"]), 1e-15));
    EXPECT_TRUE(AtA.isApprox(regtest::matrixFrom(ref["AtA"]), 1e-13));
    EXPECT_TRUE(Eigen::MatrixXd(system.rhs).isApprox(regtest::matrixFrom(ref["B"]), 1e-15));
}

// The block factorisation against references that share none of its code: a dense QR
// least-squares solve of A·X ≈ B itself (no normal equations) on a small mesh, Eigen's simplicial
// LDLᵀ of the same normal equations on a larger one; and against the simplicial LLᵀ solver
// option.
// One solver also sees every case in turn, so that a new pattern must be ordered anew.
TEST(NonrigidSystem, BlockSolveMatchesIndependentReferences)
{
    // subdivision picks the mesh size; landmarks adds two landmark rows, and someUnmatched gives
    // every third vertex weight 0.
    struct Case
    {
        const char* name;
        int subdivision; // 1: 42 vertices, 3: 642
        double alpha, gamma;
        bool landmarks, someUnmatched;
    };
    const std::vector<Case> cases = {
        {"small, all matched", 1, 10.0, 1.0, false, false},
        {"small, unmatched vertices and landmarks", 1, 2.0, 0.5, true, true},
        {"larger, stiff", 3, 50.0, 1.0, false, false},
        {"larger, loose, unmatched vertices and landmarks", 3, 0.5, 2.0, true, true},
    };
    using Kind = nricp::NormalEquationSolver::Factorisation;
    // Starts with the Block kind, and is never rebuilt between cases, so it meets the 42-vertex
    // pattern and then the 642-vertex one.
    nricp::NormalEquationSolver reused;
    ASSERT_EQ(reused.kind(), Kind::Block);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ICOSphere mesh;
        mesh.generateSphere(50.f, c.subdivision);
        const std::vector<std::pair<uint32_t, uint32_t>> edges(mesh.getEdges().begin(), mesh.getEdges().end());
        const int n = int(mesh.getNumOfPoints());
        // Reseeded with 7 for every case, so each case sees the same noise sequence, with standard
        // deviation 2.
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 2.0);
        nricp::PointMatrix points(n, 3), matched(n, 3);
        Eigen::VectorXd weights(n);
        for (int i = 0; i < n; ++i) {
            double p[3];
            mesh.getPoint(unsigned(i), p);
            points.row(i) = Eigen::RowVector3d(p[0], p[1], p[2]);
            // A stretch, a shift of 3 in y and noise, so no exact per-vertex transform fits and
            // the stiffness term matters.
            matched.row(i) = Eigen::RowVector3d(1.1 * p[0], p[1] + 3, 0.9 * p[2]) +
                             Eigen::RowVector3d(noise(random), noise(random), noise(random));
            // Vertices 0, 3, 6 and so on get weight 0; only their edges still constrain them.
            weights[i] = c.someUnmatched && i % 3 == 0 ? 0.0 : 1.0;
        }
        // The first of each pair names a moving vertex and the second a fixed one; here the moving
        // vertices are 0 and n/2.
        const std::vector<std::pair<int, int>> landmarks =
            c.landmarks ? std::vector<std::pair<int, int>> {{0, 0}, {n / 2, 1}} : std::vector<std::pair<int, int>> {};
        nricp::PointMatrix targets(int(landmarks.size()), 3);
        for (int l = 0; l < targets.rows(); ++l)
            targets.row(l) = points.row(landmarks[size_t(l)].first) + Eigen::RowVector3d(4, -2, 1);
        nricp::System system;
        nricp::initSystem(system, edges, n, int(landmarks.size()), c.gamma);
        nricp::setStiffness(system, c.alpha);
        nricp::setDataTerm(system, points, matched, weights);
        // Called even when landmarks is empty, with landmark weight 1.0, so the no-landmark path
        // is also exercised.
        nricp::setLandmarkTerm(system, landmarks, points, targets, 1.0);
        const nricp::SparseMatrix A = nricp::assemble(system);
        const nricp::PointMatrix& B = system.rhs;

        Eigen::MatrixXd reference;
        // The 42-vertex cases are solved densely by QR on A itself. The 642-vertex cases, with
        // 2568 unknown rows, use sparse LDLᵀ on AᵀA instead.
        if (n < 200) {
            reference = Eigen::MatrixXd(A).householderQr().solve(Eigen::MatrixXd(B));
        } else {
            const nricp::SparseMatrix AtA = A.transpose() * A;
            Eigen::SimplicialLDLT<nricp::SparseMatrix> ldlt(AtA);
            ASSERT_EQ(ldlt.info(), Eigen::Success);
            reference = ldlt.solve(Eigen::MatrixXd(A.transpose() * B));
        }
        // Frobenius-norm error relative to the reference solution.
        const auto relative = [&](const Eigen::MatrixXd& X) { return (X - reference).norm() / reference.norm(); };

        nricp::NormalEquationSolver blocks, simplicial;
        simplicial.setFactorisation(Kind::Simplicial);
        Eigen::MatrixXd X, previous, again;
        // blocks and simplicial are fresh for each case, while reused keeps whatever it held from
        // the previous case.
        ASSERT_TRUE(blocks.run(A, B, X));
        ASSERT_TRUE(simplicial.run(A, B, previous));
        ASSERT_TRUE(reused.run(A, B, again));
        EXPECT_LT(relative(X), 1e-9);
        EXPECT_LT(relative(previous), 1e-9);
        EXPECT_LT((X - previous).norm() / previous.norm(), 1e-9);
        // The reused solver must agree with a fresh block solve far more tightly than either
        // agrees with the reference.
        EXPECT_LT((again - X).norm() / X.norm(), 1e-12);
    }
}

// A stop request ends the block factorisation before its next row: no factor is left to solve
// with (the solve gives NaN, which the step refuses), and the same analysis factorises again
// once the request is gone.
TEST(NonrigidSystem, StopRequestEndsTheBlockFactorisation)
{
    ICOSphere mesh;
    mesh.generateSphere(50.f, 3);
    const std::vector<std::pair<uint32_t, uint32_t>> edges(mesh.getEdges().begin(), mesh.getEdges().end());
    const int n = int(mesh.getNumOfPoints());
    nricp::PointMatrix points(n, 3);
    for (int i = 0; i < n; ++i) {
        double p[3];
        mesh.getPoint(unsigned(i), p);
        points.row(i) = Eigen::RowVector3d(p[0], p[1], p[2]);
    }
    nricp::System system;
    nricp::initSystem(system, edges, n, 0, 1.0);
    nricp::setStiffness(system, 5.0);
    // Matched to themselves with weight 1 everywhere, so the exact solution is an identity
    // transform per vertex, which makes the edge residuals zero as well.
    nricp::setDataTerm(system, points, points, Eigen::VectorXd::Ones(n));
    const nricp::SparseMatrix A = nricp::assemble(system);
    const nricp::SparseMatrix AtA = A.transpose() * A;
    const Eigen::MatrixXd AtB = A.transpose() * system.rhs;

    nricp::BlockCholesky cholesky;
    cholesky.analyze(AtA);
    // One diagonal block per vertex.
    ASSERT_EQ(cholesky.blockCount(), n);
    std::atomic<int> stop {1};
    // The flag is already set before the call, so the factorisation stops before doing any row.
    EXPECT_EQ(cholesky.factorize(AtA, &stop), nricp::BlockCholesky::Status::Stopped);
    EXPECT_FALSE(cholesky.solve(AtB).allFinite());
    stop = 0;
    // No new analyze is needed: the symbolic work from the first call is reused once the flag is
    // cleared.
    ASSERT_EQ(cholesky.factorize(AtA, &stop), nricp::BlockCholesky::Status::Success);
    // Matched to where they are, the vertices keep their places: every transform is [I; 0].
    const Eigen::MatrixXd X = cholesky.solve(AtB);
    for (int j = 0; j < n; ++j) {
        EXPECT_LT((X.middleRows<3>(4 * j) - Eigen::Matrix3d::Identity()).norm(), 1e-9);
        EXPECT_LT(X.row(4 * j + 3).norm(), 1e-9);
    }

    // One more vertex, on no edge and unmatched (weight 0): a zero block on the diagonal.
    nricp::PointMatrix more(n + 1, 3);
    more << points, Eigen::RowVector3d::Zero();
    Eigen::VectorXd weights = Eigen::VectorXd::Ones(n + 1);
    weights[n] = 0;
    nricp::System loose;
    nricp::initSystem(loose, edges, n + 1, 0, 1.0);
    // Weight 0 leaves every entry of the extra vertex's four columns zero, so BtB has an all-zero
    // 4×4 block at the end.
    nricp::setDataTerm(loose, more, more, weights);
    const nricp::SparseMatrix B = nricp::assemble(loose);
    const nricp::SparseMatrix BtB = B.transpose() * B;
    // The pattern grew by one vertex, so the solver is analysed again before factorising.
    cholesky.analyze(BtB);
    // Called without a stop flag.
    EXPECT_EQ(cholesky.factorize(BtB), nricp::BlockCholesky::Status::NotPositiveDefinite);
}

// Over a whole run (matching, three levels, landmarks) the up-looking block factorisation ends
// where the simplicial one ends.
TEST(NonrigidICP, BlockAndSimplicialRunsEndAlike)
{
    auto fixed = sphere();
    Points stretched;
    for (const auto& p : verticesOf(*fixed))
        stretched.emplace_back(1.1 * p.x(), p.y() + 0.1 * p.x(), 0.95 * p.z());
    auto target = regtest::meshOf(stretched, trianglesOf(*fixed));
    auto moving = sphere();
    moving->setPos(Eigen::Vector3d(1, 2, -1));
    // The two runs differ only in factorisation; runs[0] keeps the default Block kind.
    NonrigidICPTransform runs[2];
    runs[1].solver.setFactorisation(nricp::NormalEquationSolver::Factorisation::Simplicial);
    for (NonrigidICPTransform& t : runs) {
        t.params.fixed = target.get();
        t.params.moving = moving.get();
        t.params.levels = 3;
        t.params.stiffness = {50, 10, 2};
        t.params.maxIterations = 8;
        t.params.tolerance = 0;
        t.params.landmarks = {{0, 0}, {5, 5}};
        t.run();
        ASSERT_EQ(t.failure(), "");
    }
    // Identical settings and nearly identical solves must take the same number of iterations and
    // end within 1e-8 per coordinate.
    EXPECT_EQ(runs[0].result.iterations, runs[1].result.iterations);
    EXPECT_NEAR(runs[0].result.residual, runs[1].result.residual, 1e-9);
    EXPECT_LT((runs[0].result.points - runs[1].result.points).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(NonrigidICP, PureTranslationGivesIdentityTransforms)
{
    auto fixed = sphere();
    auto moving = sphere();
    const Eigen::Vector3d t(1.0, -0.5, 0.75);
    // The moving sphere is the fixed one moved by t, so every vertex has an exact match at
    // distance 0.
    moving->setPos(t);
    NonrigidICPTransform nricp;
    nricp.params.fixed = fixed.get();
    nricp.params.moving = moving.get();
    nricp.params.maxIterations = 1;
    nricp.params.levels = 2;
    nricp.params.stiffness = {10.0, 2.0};
    const NonrigidICPResult& r = nricp.run();
    ASSERT_EQ(nricp.failure(), "");
    EXPECT_LT(r.residual, 1e-9);
    // One iteration at each of the two levels.
    EXPECT_EQ(r.iterations, 2u);
    // The second level solved for the identity increment; each vertex's transform is [I; 0]
    // there, and the first level's was [I; −t].
    for (unsigned j = 0; j < moving->getNumOfPoints(); ++j) {
        // Vertex j's transform is rows 4j..4j+3 of solution: the top three rows are the linear
        // part and row 3 is the translation.
        const Eigen::Matrix<double, 4, 3> X = nricp.solution.middleRows<4>(4 * j);
        EXPECT_LT((X.topRows<3>() - Eigen::Matrix3d::Identity()).norm(), 1e-9);
        EXPECT_LT(X.row(3).norm(), 1e-9);
    }
    // After the run the system keeps the last level's stiffness; triplet 4 is edge 0's first
    // +alpha entry (index 8·0+4+0, g = 1), so it holds 2.0 rather than 10.0.
    EXPECT_EQ(nricp.system.appliedStiffness, 2.0);
    EXPECT_DOUBLE_EQ(nricp.system.triplets[4].value(), 2.0);

    NonrigidICPTransform once;
    once.params = nricp.params;
    once.params.levels = 1;
    // The same settings with one level: the single solve must carry the whole move, so row 3 must
    // equal −t.
    once.run();
    ASSERT_EQ(once.failure(), "");
    for (unsigned j = 0; j < moving->getNumOfPoints(); ++j) {
        const Eigen::Matrix<double, 4, 3> X = once.solution.middleRows<4>(4 * j);
        EXPECT_LT((X.topRows<3>() - Eigen::Matrix3d::Identity()).norm(), 1e-9);
        EXPECT_LT((X.row(3).transpose() + t).norm(), 1e-9);
    }
}

TEST(NonrigidICP, NormalTestWeights)
{
    auto fixed = sphere();
    const Points vertices = verticesOf(*fixed);
    // Used below as the moving mesh's pose; its vertices are first mapped by the inverse so that
    // the pose brings them back onto the fixed sphere.
    const Eigen::Matrix4d turn = regtest::pose(40, {1, 1, 0}, {0, 0, 0});
    Points turnedBack;
    for (const auto& p : vertices)
        turnedBack.push_back(regtest::apply(inverseT(turn), p));
    std::vector<uint32_t> reversed = trianglesOf(*fixed);
    // Swapping the first and third index of each triangle reverses its winding, which turns every
    // face normal around.
    for (size_t k = 0; k < reversed.size(); k += 3)
        std::swap(reversed[k], reversed[k + 2]);

    struct Case
    {
        const char* name;
        Points vertices;
        std::vector<uint32_t> triangles;
        Eigen::Matrix4d pose;
        double expectedWeight;
    };
    const std::vector<Case> cases = {
        {"same mesh", vertices, trianglesOf(*fixed), Eigen::Matrix4d::Identity(), 1.0},
        {"flipped triangles", vertices, reversed, Eigen::Matrix4d::Identity(), 0.0},
        // Stored normals of this copy point elsewhere; in the fixed frame they agree.
        {"rotated initial pose", turnedBack, trianglesOf(*fixed), turn, 1.0},
    };
    // Min and max both equal to the expected value means every vertex got that weight: all 1 when
    // normals agree, all 0 when they oppose.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto moving = regtest::meshOf(c.vertices, c.triangles);
        // The pose is applied after the vertices are set, so the normal test has to compare
        // normals in the fixed frame.
        moving->setMatrix(c.pose);
        NonrigidICPTransform t;
        t.params.fixed = fixed.get();
        t.params.moving = moving.get();
        t.params.maxIterations = 0; // only the final matching runs
        t.params.stiffness = {1.0};
        t.run();
        ASSERT_EQ(t.failure(), "");
        EXPECT_EQ(t.weights.minCoeff(), c.expectedWeight);
        EXPECT_EQ(t.weights.maxCoeff(), c.expectedWeight);
    }
}

TEST(NonrigidICP, IsolatedUnmatchedVertexIsAReportedFailure)
{
    auto fixed = sphere();
    Points vertices = verticesOf(*fixed);
    vertices.emplace_back(0, 0, 0); // on no triangle: zero normal, weight 0, no edge
    auto moving = regtest::meshOf(vertices, trianglesOf(*fixed));
    NonrigidICPTransform t;
    t.params.fixed = fixed.get();
    t.params.moving = moving.get();
    t.params.stiffness = {5.0};
    int calls = 0;
    // Counts callback calls; a failed solve must report no progress.
    t.callbacks.push_back([&](const NonrigidICPResult&) { ++calls; });
    const NonrigidICPResult& r = t.run();
    EXPECT_NE(t.failure().find("could not be solved"), std::string::npos) << t.failure();
    EXPECT_EQ(calls, 0);
    // Even on failure the output points stay finite.
    EXPECT_TRUE(r.points.allFinite());
}

TEST(NonrigidICP, RefusesUnsuitableInput)
{
    auto mesh = sphere();
    auto other = sphere();
    PointCloudObject cloud;
    // A flat coordinate list: three points, (0,0,0), (1,0,0) and (0,1,0).
    cloud.setPointCloud(std::vector<double> {0, 0, 0, 1, 0, 0, 0, 1, 0});
    const int n = int(mesh->getNumOfPoints());
    struct Case
    {
        const char* name;
        PointSetObject* fixed;
        PointSetObject* moving;
        int levels;
        std::vector<double> stiffness;
        double gamma;
        std::vector<std::pair<int, int>> landmarks;
        const char* text;
    };
    // Each case breaks exactly one rule, and the failure text must match exactly.
    const std::vector<Case> cases = {
        {"fixed is a cloud", &cloud, other.get(), 1, {1}, 1, {}, "Non-rigid ICP needs two meshes."},
        {"moving is a cloud", mesh.get(), &cloud, 1, {1}, 1, {}, "Non-rigid ICP needs two meshes."},
        {"default block: one level, no stiffness", mesh.get(), other.get(), 1, {}, 1, {},
            "Non-rigid ICP needs one stiffness value per level."},
        {"fewer stiffness values than levels", mesh.get(), other.get(), 3, {10, 5}, 1, {},
            "Non-rigid ICP needs one stiffness value per level."},
        {"stiffness 0", mesh.get(), other.get(), 2, {10, 0}, 1, {},
            "Non-rigid ICP needs a positive, finite stiffness at every level."},
        {"stiffness NaN", mesh.get(), other.get(), 1, {std::nan("")}, 1, {},
            "Non-rigid ICP needs a positive, finite stiffness at every level."},
        {"translation weight 0", mesh.get(), other.get(), 1, {1}, 0, {},
            "Non-rigid ICP needs a positive, finite translation weight."},
        {"moving landmark outside", mesh.get(), other.get(), 1, {1}, 1, {{n, 0}},
            "A landmark names a vertex outside its mesh."},
        {"fixed landmark outside", mesh.get(), other.get(), 1, {1}, 1, {{0, n}},
            "A landmark names a vertex outside its mesh."},
        {"negative landmark", mesh.get(), other.get(), 1, {1}, 1, {{-1, 0}},
            "A landmark names a vertex outside its mesh."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NonrigidICPTransform t;
        t.params.fixed = c.fixed;
        t.params.moving = c.moving;
        t.params.levels = c.levels;
        t.params.stiffness = c.stiffness;
        t.params.translationWeight = c.gamma;
        t.params.landmarks = c.landmarks;
        const NonrigidICPResult& r = t.run();
        EXPECT_EQ(t.failure(), c.text);
        EXPECT_TRUE(std::isnan(r.residual));
        EXPECT_EQ(r.points.rows(), 0);
        // No case may build the fixed mesh's KD-tree, so every input check runs before any search
        // setup.
        EXPECT_FALSE(c.fixed->hasKDTree());
    }
}

TEST(NonrigidICP, DeformsASphereOntoAnEllipsoidWithLandmarks)
{
    auto fixed = sphere();
    Points stretched;
    for (const auto& p : verticesOf(*fixed))
        stretched.emplace_back(1.1 * p.x(), p.y(), 0.95 * p.z());
    auto target = regtest::meshOf(stretched, trianglesOf(*fixed));
    auto moving = sphere();
    NonrigidICPTransform t;
    t.params.fixed = target.get();
    t.params.moving = moving.get();
    t.params.levels = 3;
    t.params.stiffness = {50, 10, 2};
    t.params.maxIterations = 20;
    // Landmark (0,0) ties moving vertex 0 to fixed vertex 0, which is what the final check on row
    // 0 measures.
    t.params.landmarks = {{0, 0}, {5, 5}};
    const NonrigidICPResult& r = t.run();
    ASSERT_EQ(t.failure(), "");
    EXPECT_LT(r.residual, 0.5);
    // Vertex 0 must land within 0.5 of its stretched position, a radius-50 sphere being scaled by
    // 1.1 and 0.95.
    EXPECT_LT((Eigen::Vector3d(r.points.row(0).transpose()) - stretched[0]).norm(), 0.5);
}

// A stop request is seen inside the long pieces of an iteration: the search returns NaN after at
// most one stretch of queries; a step returns false without a failure text and without moving
// the points; a run that sees it in either ends normally with the iterations completed before.
TEST(NonrigidICP, StopRequestCutsTheSearchAndTheStepShort)
{
    ICOSphere fixed, moving;
    fixed.generateSphere(50.f, 3); // 642 vertices: more than one stretch of queries
    moving.generateSphere(50.f, 3);
    moving.setPos(Eigen::Vector3d(1, -2, 0.5));
    // Needs more than one stretch of queries so that a cut search can be told apart from a
    // finished one.
    ASSERT_GT(moving.getNumOfPoints(), NonrigidICPTransform::kStopCheckInterval);

    // The pieces on their own, on a transform set up as a run sets it up.
    NonrigidICPTransform t;
    t.params.stiffness = {10.0};
    const Eigen::Index n = Eigen::Index(moving.getNumOfPoints());
    t.result.points.resize(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        double p[3];
        moving.getPoint(unsigned(i), p);
        // The points start where setPos put the moving mesh, offset by the same (1, −2, 0.5).
        t.result.points.row(i) = Eigen::RowVector3d(p[0], p[1], p[2]) + Eigen::RowVector3d(1, -2, 0.5);
    }
    t.matched.resize(n, 3);
    t.distances.resize(n);
    t.weights.resize(n);
    t.indices.assign(size_t(n), 0u);
    fixed.buildKDTree();
    for (unsigned i = 0; i < unsigned(n); ++i)
        t.queryOrder.push_back(i);
    t.prepare(&fixed, &moving);
    // A first search with no stop request must finish and give a finite residual.
    ASSERT_TRUE(std::isfinite(t.findCorrespondences(&fixed, &moving)));
    const NonrigidICPTransform::PointMatrix before = t.result.points;
    // All bits set: any index the cut search writes differs from this marker and can be counted.
    const unsigned untouched = ~0u;
    t.indices.assign(size_t(n), untouched);
    t.stopRequested = 1;
    EXPECT_TRUE(std::isnan(t.findCorrespondences(&fixed, &moving)));
    // Fewer than one stretch of queries wrote an index, so the search saw the request within its
    // first stretch.
    EXPECT_LT(std::count_if(t.indices.begin(), t.indices.end(), [&](unsigned k) { return k != untouched; }),
        Eigen::Index(NonrigidICPTransform::kStopCheckInterval));
    // The flag is still set, so the step refuses without moving the points and without setting a
    // failure text.
    EXPECT_FALSE(t.updateStep(&fixed, &moving));
    EXPECT_EQ(t.failure(), "");
    EXPECT_EQ(t.result.points, before);

    // In a run: the request arrives during the second iteration's search, or after it, before
    // that iteration's step.
    class Stopping : public NonrigidICPTransform
    {
    public:
        bool afterSearch = false;
        int searches = 0;
        // Sets the stop flag on the second call, either before delegating to the base search or
        // after it returns, depending on afterSearch.
        double findCorrespondences(PointSetObject* f, PointSetObject* m) override
        {
            const bool now = ++searches == 2;
            if (now && !afterSearch)
                stopRequested = 1;
            const double residual = NonrigidICPTransform::findCorrespondences(f, m);
            if (now && afterSearch)
                stopRequested = 1;
            return residual;
        }
    };
    for (const bool afterSearch : {false, true}) {
        SCOPED_TRACE(afterSearch ? "before the step" : "in the search");
        Stopping run;
        run.afterSearch = afterSearch;
        run.params.fixed = &fixed;
        run.params.moving = &moving;
        run.params.stiffness = {10.0};
        run.params.tolerance = -1;
        const NonrigidICPResult& r = run.run();
        EXPECT_EQ(run.failure(), "");
        // Only the first iteration is counted, and no third search happened, so the run ended
        // within the second iteration either way.
        EXPECT_EQ(r.iterations, 1u);
        EXPECT_EQ(run.searches, 2);
        EXPECT_TRUE(std::isfinite(r.residual));
    }
}
