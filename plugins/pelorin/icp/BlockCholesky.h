#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <atomic>
#include <vector>

namespace nricp {

// Sparse Cholesky factorisation LLᵀ = P·M·Pᵀ of a symmetric positive definite matrix M made of
// 4 x 4 blocks, as the normal matrix of non-rigid ICP is (one block row and column per vertex,
// a block wherever two vertices share an edge). Working on blocks rather than single entries,
// the ordering (nested dissection of the vertex graph by METIS) works on a graph sixteen times
// smaller, every update is a small dense product, and the numeric factorisation is many times
// faster than a scalar simplicial one of the same matrix.
//
// The numeric factorisation goes one block row at a time (up-looking) and looks at a stop flag
// before each row: a stop request ends it within milliseconds, where a library factorisation
// could only be waited for.
class BlockCholesky
{
public:
    using Block = Eigen::Matrix4d;
    using SparseMatrix = Eigen::SparseMatrix<double>;

    enum class Status
    {
        Success,
        NotPositiveDefinite,
        Stopped
    };

    // Ordering and symbolic factorisation from the pattern of M (4n x 4n, both triangles
    // stored, as AᵀA is; a block is present wherever one of its entries is).
    void analyze(const SparseMatrix& M);
    // Numeric factorisation of M, whose pattern must be the analysed one. `stop` (may be null)
    // is read before every block row (a relaxed load, nothing beside the row's work); when set,
    // the factorisation ends with Stopped and leaves no usable factor.
    Status factorize(const SparseMatrix& M, const std::atomic<int>* stop = nullptr);
    // X = M⁻¹·B, B with 4n rows; after a successful factorize() only.
    Eigen::MatrixXd solve(const Eigen::MatrixXd& B) const;

    int blockCount() const { return n; }
    // Blocks of L, diagonal ones included (zero before analyze()).
    size_t factorBlocks() const { return li.size(); }

private:
    int n = 0;
    std::vector<int> order;    // order[k]: vertex eliminated k-th
    std::vector<int> position; // position[vertex] = k
    std::vector<int> parent;   // elimination tree of P·M·Pᵀ, -1 at roots
    // Upper block triangle of P·M·Pᵀ by block column (row ≤ column), and for each scalar entry
    // of M (in its storage order) the slot and place in a block it goes to, -1 for the lower
    // half.
    std::vector<int> cp, ci;
    std::vector<Block> cx;
    std::vector<int> entrySlot;
    // L by block column, the diagonal block first in each column.
    std::vector<int> lp, li;
    std::vector<Block> lx;
    bool factorized = false;
};

} // namespace nricp
