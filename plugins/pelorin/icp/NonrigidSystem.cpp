/*
 * Builds and solves the sparse least-squares system of one non-rigid step. Triplets keep a fixed
 * layout (8 per edge, 4 per vertex, 4 per landmark), rows 4 per edge, 1 per vertex, 1 per
 * landmark, columns 4 per vertex, so the setters overwrite slots in place; NormalEquationSolver
 * solves AᵀA·X = AᵀB.
 */
#include "NonrigidSystem.h"

#include <algorithm>

namespace nricp {

void initSystem(System& system, const std::vector<std::pair<uint32_t, uint32_t>>& edges, int vertexCount,
    int landmarkCount, double gamma)
{
    const int E = int(edges.size());
    system.vertexCount = vertexCount;
    system.edgeCount = E;
    system.landmarkCount = landmarkCount;
    // Edge triplets are built at unit stiffness; setStiffness scales relative to this value.
    system.appliedStiffness = 1.0;
    system.triplets.assign(size_t(8 * E + 4 * vertexCount + 4 * landmarkCount), Triplet(0, 0, 0.0));
    for (int e = 0; e < E; ++e) {
        const int a = int(edges[size_t(e)].first), b = int(edges[size_t(e)].second);
        Triplet* t = &system.triplets[size_t(8 * e)];
        for (int k = 0; k < 3; ++k) {
            // Row 4e+k subtracts row k of vertex a's 4x3 transform from that of vertex b; the
            // translation row is weighted by gamma instead.
            t[k] = Triplet(4 * e + k, 4 * a + k, -1.0);
            t[4 + k] = Triplet(4 * e + k, 4 * b + k, 1.0);
        }
        t[3] = Triplet(4 * e + 3, 4 * a + 3, -gamma);
        t[7] = Triplet(4 * e + 3, 4 * b + 3, gamma);
    }
    for (int i = 0; i < vertexCount; ++i)
        for (int k = 0; k < 4; ++k)
            system.triplets[size_t(8 * E + 4 * i + k)] = Triplet(4 * E + i, 4 * i + k, 0.0);
    for (int l = 0; l < landmarkCount; ++l)
        for (int k = 0; k < 4; ++k)
            system.triplets[size_t(8 * E + 4 * vertexCount + 4 * l + k)] = Triplet(4 * E + vertexCount + l, k, 0.0);
    // Edge rows of the right-hand side stay zero: neighbouring transforms are pulled toward each
    // other, not toward a target.
    system.rhs = PointMatrix::Zero(4 * E + vertexCount + landmarkCount, 3);
}

void setStiffness(System& system, double alpha)
{
    // E.g. edge values at alpha 10, then alpha 5 at the next level, are scaled by 0.5; accepted
    // stiffness values are positive, so no zero divides.
    const double factor = alpha / system.appliedStiffness;
    for (size_t k = 0; k < size_t(8 * system.edgeCount); ++k) {
        const Triplet& t = system.triplets[k];
        system.triplets[k] = Triplet(t.row(), t.col(), t.value() * factor);
    }
    system.appliedStiffness = alpha;
}

void setDataTerm(System& system, const PointMatrix& points, const PointMatrix& matched, const Eigen::VectorXd& weights)
{
    const int E = system.edgeCount;
    for (int i = 0; i < system.vertexCount; ++i) {
        const double w = weights[i];
        Triplet* t = &system.triplets[size_t(8 * E + 4 * i)];
        for (int k = 0; k < 3; ++k)
            t[k] = Triplet(4 * E + i, 4 * i + k, w * points(i, k));
        t[3] = Triplet(4 * E + i, 4 * i + 3, w);
        system.rhs.row(4 * E + i) = w * matched.row(i);
    }
}

void setLandmarkTerm(System& system, const std::vector<std::pair<int, int>>& landmarks, const PointMatrix& points,
    const PointMatrix& fixedPositions, double beta)
{
    const int E = system.edgeCount, N = system.vertexCount;
    for (int l = 0; l < system.landmarkCount; ++l) {
        const int c = landmarks[size_t(l)].first;
        const int row = 4 * E + N + l;
        Triplet* t = &system.triplets[size_t(8 * E + 4 * N + 4 * l)];
        for (int k = 0; k < 3; ++k)
            t[k] = Triplet(row, 4 * c + k, beta * points(c, k));
        t[3] = Triplet(row, 4 * c + 3, beta);
        system.rhs.row(row) = beta * fixedPositions.row(l);
    }
}

SparseMatrix assemble(const System& system)
{
    SparseMatrix A(4 * system.edgeCount + system.vertexCount + system.landmarkCount, 4 * system.vertexCount);
    A.setFromTriplets(system.triplets.begin(), system.triplets.end());
    return A;
}

void deform(PointMatrix& points, const Eigen::MatrixXd& X)
{
    // X rows 4j..4j+2 are the linear part and row 4j+3 the translation: p ↦ [x y z 1]·X_j.
    for (Eigen::Index j = 0; j < points.rows(); ++j) {
        const Eigen::RowVector3d p = points.row(j);
        points.row(j) = p[0] * X.row(4 * j) + p[1] * X.row(4 * j + 1) + p[2] * X.row(4 * j + 2) + X.row(4 * j + 3);
    }
}

SparseMatrix NormalEquationSolver::normalMatrix(const SparseMatrix& A) const { return SparseMatrix(A.transpose() * A); }

void NormalEquationSolver::order(const SparseMatrix& AtA)
{
    const int* o = AtA.outerIndexPtr();
    const int* in = AtA.innerIndexPtr();
    const size_t nnz = size_t(AtA.nonZeros());
    // The pattern is compared index by index; on the first call outer is empty, so analysis always
    // runs once.
    const bool same = outer.size() == size_t(AtA.outerSize() + 1) && inner.size() == nnz &&
                      std::equal(outer.begin(), outer.end(), o) && std::equal(inner.begin(), inner.end(), in);
    if (same)
        return;
    if (factorisation == Factorisation::Block)
        block.analyze(AtA);
    else
        simplicial.analyzePattern(AtA);
    outer.assign(o, o + AtA.outerSize() + 1);
    inner.assign(in, in + nnz);
}

bool NormalEquationSolver::factorize(const SparseMatrix& AtA, const std::atomic<int>* stop)
{
    if (factorisation == Factorisation::Block)
        return block.factorize(AtA, stop) == BlockCholesky::Status::Success;
    simplicial.factorize(AtA);
    return simplicial.info() == Eigen::Success;
}

bool NormalEquationSolver::solve(const SparseMatrix& A, const PointMatrix& B, Eigen::MatrixXd& X)
{
    const Eigen::MatrixXd AtB = A.transpose() * B;
    if (factorisation == Factorisation::Block) {
        X = block.solve(AtB);
        return X.allFinite();
    }
    X = simplicial.solve(AtB);
    return simplicial.info() == Eigen::Success && X.allFinite();
}

bool NormalEquationSolver::run(const SparseMatrix& A, const PointMatrix& B, Eigen::MatrixXd& X)
{
    const SparseMatrix AtA = normalMatrix(A);
    order(AtA);
    // This path passes no stop flag, so it cannot be cut short.
    return factorize(AtA) && solve(A, B, X);
}

} // namespace nricp
