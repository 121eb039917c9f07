#include "BlockCholesky.h"

#include <Eigen/Cholesky>
#include <Eigen/OrderingMethods>

#include <metis.h>

#include <algorithm>
#include <limits>

namespace nricp {

namespace {

    // Pattern of row k of L (the block columns i < k with L(k, i) ≠ 0), in an order in which each
    // column comes after the columns it depends on: the nodes of the elimination tree reached from
    // the entries of column k of the upper triangle, walking up until a node already seen. The
    // pattern is written to stack[top..n); returns top. `seen` marks with k.
    int rowPattern(int k, int n, const std::vector<int>& cp, const std::vector<int>& ci, const std::vector<int>& parent,
        std::vector<int>& stack, std::vector<int>& seen)
    {
        int top = n;
        seen[size_t(k)] = k;
        for (int p = cp[size_t(k)]; p < cp[size_t(k) + 1]; ++p) {
            int i = ci[size_t(p)];
            int length = 0;
            // The path is gathered at the bottom of `stack` and moved onto its top: the two never meet,
            // as fewer than k nodes are placed in all.
            for (; seen[size_t(i)] != k; i = parent[size_t(i)]) {
                stack[size_t(length++)] = i;
                seen[size_t(i)] = k;
            }
            while (length > 0)
                stack[size_t(--top)] = stack[size_t(--length)];
        }
        return top;
    }

    // The order in which to eliminate the vertices of `graph` (symmetric pattern, diagonal
    // included): METIS's nested dissection, which on a surface mesh fills in far less than minimum
    // degree; approximate minimum degree should METIS fail.
    std::vector<int> fillReducingOrder(const Eigen::SparseMatrix<double>& graph)
    {
        const idx_t n = idx_t(graph.cols());
        if (n == 0)
            return {};
        std::vector<idx_t> xadj(size_t(n) + 1, 0), adjncy;
        adjncy.reserve(size_t(graph.nonZeros()));
        for (idx_t j = 0; j < n; ++j) {
            for (Eigen::SparseMatrix<double>::InnerIterator it(graph, j); it; ++it)
                if (idx_t(it.row()) != j)
                    adjncy.push_back(idx_t(it.row()));
            xadj[size_t(j) + 1] = idx_t(adjncy.size());
        }
        std::vector<idx_t> perm(static_cast<size_t>(n)), iperm(static_cast<size_t>(n));
        idx_t options[METIS_NOPTIONS];
        METIS_SetDefaultOptions(options);
        idx_t vertices = n;
        if (METIS_NodeND(&vertices, xadj.data(), adjncy.data(), nullptr, options, perm.data(), iperm.data()) ==
            METIS_OK)
            return std::vector<int>(perm.begin(), perm.end()); // perm[k]: the vertex eliminated k-th
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> elimination;
        Eigen::AMDOrdering<int>()(graph, elimination);
        return std::vector<int>(elimination.indices().data(), elimination.indices().data() + n);
    }

} // namespace

void BlockCholesky::analyze(const SparseMatrix& M)
{
    factorized = false;
    n = int(M.cols() / 4);
    const auto N = size_t(n);

    // The block pattern of M (the vertex graph), each block once.
    std::vector<int> mark(N, -1);
    std::vector<Eigen::Triplet<double>> blocks;
    blocks.reserve(size_t(M.nonZeros() / 16 + M.cols()));
    for (int j = 0; j < n; ++j)
        for (int col = 4 * j; col < 4 * j + 4; ++col)
            for (SparseMatrix::InnerIterator it(M, col); it; ++it) {
                const int i = int(it.row()) / 4;
                if (mark[size_t(i)] != j) {
                    mark[size_t(i)] = j;
                    blocks.emplace_back(i, j, 1.0);
                }
            }
    SparseMatrix graph(n, n);
    graph.setFromTriplets(blocks.begin(), blocks.end());
    blocks = {};

    order = fillReducingOrder(graph);
    position.assign(N, 0);
    for (int k = 0; k < n; ++k)
        position[size_t(order[size_t(k)])] = k;

    // Upper block triangle of P·M·Pᵀ by column.
    cp.assign(N + 1, 0);
    for (int j = 0; j < n; ++j)
        for (SparseMatrix::InnerIterator it(graph, j); it; ++it)
            if (position[size_t(it.row())] <= position[size_t(j)])
                ++cp[size_t(position[size_t(j)]) + 1];
    for (size_t k = 0; k < N; ++k)
        cp[k + 1] += cp[k];
    ci.assign(size_t(cp[N]), 0);
    std::vector<int> next(cp.begin(), cp.end() - 1);
    for (int j = 0; j < n; ++j) {
        const int b = position[size_t(j)];
        for (SparseMatrix::InnerIterator it(graph, j); it; ++it) {
            const int a = position[size_t(it.row())];
            if (a <= b)
                ci[size_t(next[size_t(b)]++)] = a;
        }
    }
    cx.assign(ci.size(), Block::Zero());

    // Where each stored entry of M goes: slot·16 + the entry's place in the column-major block.
    entrySlot.assign(size_t(M.nonZeros()), -1);
    std::vector<int> slotOfRow(N, -1);
    const int* outer = M.outerIndexPtr();
    for (int j = 0; j < n; ++j) {
        const int b = position[size_t(j)];
        for (int s = cp[size_t(b)]; s < cp[size_t(b) + 1]; ++s)
            slotOfRow[size_t(ci[size_t(s)])] = s;
        for (int col = 4 * j; col < 4 * j + 4; ++col) {
            int p = outer[col];
            for (SparseMatrix::InnerIterator it(M, col); it; ++it, ++p) {
                const int a = position[size_t(it.row() / 4)];
                if (a <= b)
                    entrySlot[size_t(p)] = slotOfRow[size_t(a)] * 16 + int(it.row() % 4) + 4 * (col % 4);
            }
        }
    }

    // Elimination tree.
    parent.assign(N, -1);
    std::vector<int> ancestor(N, -1);
    for (int k = 0; k < n; ++k)
        for (int p = cp[size_t(k)]; p < cp[size_t(k) + 1]; ++p)
            for (int i = ci[size_t(p)]; i != -1 && i < k;) {
                const int up = ancestor[size_t(i)];
                ancestor[size_t(i)] = k;
                if (up == -1)
                    parent[size_t(i)] = k;
                i = up;
            }

    // Pattern of L: column counts from the row patterns, then the rows themselves, in the order
    // the numeric factorisation appends them.
    std::vector<int> stack(N), seen(N, -1);
    std::vector<int> count(N, 1);
    for (int k = 0; k < n; ++k)
        for (int t = rowPattern(k, n, cp, ci, parent, stack, seen); t < n; ++t)
            ++count[size_t(stack[size_t(t)])];
    lp.assign(N + 1, 0);
    for (size_t k = 0; k < N; ++k)
        lp[k + 1] = lp[k] + count[k];
    li.assign(size_t(lp[N]), 0);
    for (size_t k = 0; k < N; ++k) {
        li[size_t(lp[k])] = int(k);
        next[k] = lp[k] + 1;
    }
    std::fill(seen.begin(), seen.end(), -1);
    for (int k = 0; k < n; ++k)
        for (int t = rowPattern(k, n, cp, ci, parent, stack, seen); t < n; ++t)
            li[size_t(next[size_t(stack[size_t(t)])]++)] = k;
    lx.assign(li.size(), Block::Zero());
}

BlockCholesky::Status BlockCholesky::factorize(const SparseMatrix& M, const std::atomic<int>* stop)
{
    factorized = false;
    const auto N = size_t(n);
    for (Block& b : cx)
        b.setZero();
    double* blockEntries = cx.empty() ? nullptr : cx.front().data();
    const double* values = M.valuePtr();
    for (size_t p = 0; p < entrySlot.size(); ++p)
        if (entrySlot[p] >= 0)
            blockEntries[entrySlot[p]] = values[p];

    // Up-looking: block row k of L from the triangular solve L(0:k, 0:k)·L(k, 0:k)ᵀ = C(0:k, k)
    // over the row's pattern, then the diagonal block from what is left of C(k, k).
    std::vector<Block> x(N, Block::Zero());
    std::vector<int> stack(N), seen(N, -1), next(N);
    for (size_t k = 0; k < N; ++k)
        next[k] = lp[k] + 1;
    for (int k = 0; k < n; ++k) {
        if (stop && stop->load(std::memory_order_relaxed))
            return Status::Stopped;
        int top = rowPattern(k, n, cp, ci, parent, stack, seen);
        for (int p = cp[size_t(k)]; p < cp[size_t(k) + 1]; ++p)
            x[size_t(ci[size_t(p)])] = cx[size_t(p)];
        Block diagonal = x[size_t(k)];
        x[size_t(k)].setZero();
        for (; top < n; ++top) {
            const int i = stack[size_t(top)];
            const Block y = lx[size_t(lp[size_t(i)])].triangularView<Eigen::Lower>().solve(x[size_t(i)]);
            x[size_t(i)].setZero();
            for (int p = lp[size_t(i)] + 1; p < next[size_t(i)]; ++p)
                x[size_t(li[size_t(p)])].noalias() -= lx[size_t(p)] * y;
            diagonal.noalias() -= y.transpose() * y;
            lx[size_t(next[size_t(i)]++)] = y.transpose();
        }
        const Eigen::LLT<Block> llt(diagonal);
        if (llt.info() != Eigen::Success || !llt.matrixLLT().allFinite())
            return Status::NotPositiveDefinite;
        lx[size_t(lp[size_t(k)])] = llt.matrixL();
    }
    factorized = true;
    return Status::Success;
}

Eigen::MatrixXd BlockCholesky::solve(const Eigen::MatrixXd& B) const
{
    const Eigen::Index m = B.cols();
    Eigen::MatrixXd Y(B.rows(), m);
    if (!factorized) {
        Y.setConstant(std::numeric_limits<double>::quiet_NaN());
        return Y;
    }
    for (int k = 0; k < n; ++k)
        Y.middleRows(4 * k, 4) = B.middleRows(4 * order[size_t(k)], 4);
    // L·Z = P·B, column by column of L.
    for (int i = 0; i < n; ++i) {
        lx[size_t(lp[size_t(i)])].triangularView<Eigen::Lower>().solveInPlace(Y.middleRows(4 * i, 4));
        for (int p = lp[size_t(i)] + 1; p < lp[size_t(i) + 1]; ++p)
            Y.middleRows(4 * li[size_t(p)], 4).noalias() -= lx[size_t(p)] * Y.middleRows(4 * i, 4);
    }
    // Lᵀ·(P·X) = Z, backwards.
    for (int i = n - 1; i >= 0; --i) {
        for (int p = lp[size_t(i)] + 1; p < lp[size_t(i) + 1]; ++p)
            Y.middleRows(4 * i, 4).noalias() -= lx[size_t(p)].transpose() * Y.middleRows(4 * li[size_t(p)], 4);
        lx[size_t(lp[size_t(i)])].transpose().triangularView<Eigen::Upper>().solveInPlace(Y.middleRows(4 * i, 4));
    }
    Eigen::MatrixXd X(B.rows(), m);
    for (int k = 0; k < n; ++k)
        X.middleRows(4 * order[size_t(k)], 4) = Y.middleRows(4 * k, 4);
    return X;
}

} // namespace nricp
