#pragma once

#include "BlockCholesky.h"

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

// The sparse least-squares system of optimal-step non-rigid ICP (one affine 4 x 3 transform
// X_j per moving vertex), as plain functions on Eigen types.
//
// Unknowns: X, 4N x 3; rows 4j..4j+3 transform vertex j: p ↦ X_jᵀ·(p, 1).
// Rows of A and B, in this order:
//   4e..4e+3         edge e = (a, b): stiffness α·(X_b − X_a) weighted by G = diag(1, 1, 1, γ);
//   4E + i           vertex i: data term w_i·(p_i, 1)·X_i = w_i·match_i;
//   4E + N + l       landmark l = (c, f): β·(p_c, 1)·X_c = β·q_f.
// Triplets, in this order: 8 per edge (4 for a, then 4 for b), 4 per vertex, 4 per landmark.
namespace nricp {

using Triplet = Eigen::Triplet<double>;
using SparseMatrix = Eigen::SparseMatrix<double>;
using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3>;

struct System
{
    int vertexCount = 0;           // N
    int edgeCount = 0;             // E
    int landmarkCount = 0;         // L
    std::vector<Triplet> triplets; // 8E + 4N + 4L
    PointMatrix rhs;               // (4E + N + L) x 3
    double appliedStiffness = 1.0; // α currently multiplied into the edge entries
};

// Sizes the system and writes the edge entries with stiffness 1 (−1, +1 and ∓γ); data and
// landmark entries and B are zero.
void initSystem(System& system, const std::vector<std::pair<uint32_t, uint32_t>>& edges, int vertexCount,
    int landmarkCount, double gamma);
// Rescales the edge entries to stiffness alpha (> 0; the current one must be > 0 too).
void setStiffness(System& system, double alpha);
// Data entries and rows of B from the current points, their matches and weights.
void setDataTerm(System& system, const PointMatrix& points, const PointMatrix& matched, const Eigen::VectorXd& weights);
// Landmark entries: for landmark l = landmarks[l].first, the moving vertex, and
// fixedPositions.row(l) its target position.
void setLandmarkTerm(System& system, const std::vector<std::pair<int, int>>& landmarks, const PointMatrix& points,
    const PointMatrix& fixedPositions, double beta);
// A, (4E + N + L) x 4N, from the triplets.
SparseMatrix assemble(const System& system);
// p_j ↦ X_jᵀ·(p_j, 1) for every row.
void deform(PointMatrix& points, const Eigen::MatrixXd& X);

// Solves (AᵀA)·X = AᵀB by sparse Cholesky (LLᵀ). The ordering and symbolic factorisation are
// kept while AᵀA keeps its sparsity pattern. Each stage is public so that it can be timed on its
// own. Two factorisations of the same system, chosen before the first order():
//  - Block (the default): BlockCholesky, on the 4 x 4 blocks of one vertex each; it looks at the
//    stop flag given to factorize() before every block row.
//  - Simplicial: Eigen's scalar column-by-column factorisation with approximate minimum degree;
//    several times slower on a large mesh and not interruptible, kept as the reference the
//    block one is compared with.
class NormalEquationSolver
{
public:
    enum class Factorisation
    {
        Block,
        Simplicial
    };

    // Before the first order() only (later the ordering of the other kind would be lost).
    void setFactorisation(Factorisation kind) { factorisation = kind; }
    Factorisation kind() const { return factorisation; }

    SparseMatrix normalMatrix(const SparseMatrix& A) const;
    // Computes the ordering and symbolic factorisation unless the pattern is the one seen last.
    void order(const SparseMatrix& AtA);
    // False when AᵀA is not positive definite (numerically), or when `stop` (may be null) was
    // set during a block factorisation; no factor is usable then.
    bool factorize(const SparseMatrix& AtA, const std::atomic<int>* stop = nullptr);
    // False when the solution is not finite.
    bool solve(const SparseMatrix& A, const PointMatrix& B, Eigen::MatrixXd& X);

    // All stages in order.
    bool run(const SparseMatrix& A, const PointMatrix& B, Eigen::MatrixXd& X);

private:
    Factorisation factorisation = Factorisation::Block;
    BlockCholesky block;
    Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> simplicial;
    std::vector<int> outer, inner; // pattern of the last ordered AᵀA
};

} // namespace nricp
