#include "cpd/Nonrigid.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Spectra/MatOp/DenseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace cpd {

namespace {

    // Tile side of the kernel products: a tile (512 KiB) stays in the core's cache while both
    // of its products read it.
    constexpr Eigen::Index kTile = 256;

    // Columns of one trailing update of the panel LU between two looks at the stop request.
    constexpr Eigen::Index kUpdateColumns = 512;
    constexpr Eigen::Index kPanel = 64;

    template <class Operation> bool krylovPairs(Operation& operation, int K, Vector& values, Matrix& vectors)
    {
        Spectra::SymEigsSolver<Operation> solver(operation, K, 2 * K);
        solver.init();
        solver.compute(Spectra::SortRule::LargestAlge, 1000, 1e-10, Spectra::SortRule::LargestAlge);
        if (solver.info() != Spectra::CompInfo::Successful)
            return false;
        values = solver.eigenvalues();
        vectors = solver.eigenvectors();
        return true;
    }

    void lastPairsOfDense(const Matrix& symmetric, int K, Vector& values, Matrix& vectors)
    {
        const Eigen::SelfAdjointEigenSolver<Matrix> dense(symmetric);
        values = dense.eigenvalues().tail(K);
        vectors = dense.eigenvectors().rightCols(K);
    }

    std::string gigabytes(double bytes)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
        return text;
    }

} // namespace

int lowRankFor(Eigen::Index movingCount)
{
    const double root = std::pow(static_cast<double>(movingCount), 0.3333333333333333);
    const auto k = static_cast<Eigen::Index>(2 * static_cast<Eigen::Index>(std::floor(root)));
    return static_cast<int>(std::min(k, movingCount));
}

// ---------------------------------------------------------------------------------------------
// GaussianKernelProduct

GaussianKernelProduct::GaussianKernelProduct(const Matrix& points, double beta, int threads, const fgt::StopFlag* stop_)
    : count(points.rows())
    , coordinates(points.transpose())
    , norms(points.rowwise().squaredNorm())
    , exponentScale(-1.0 / (2.0 * beta * beta))
    , threadCount(threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    , stop(stop_)
{ }

void GaussianKernelProduct::addTile(Eigen::Index I, Eigen::Index J, const double* x, double* y, Matrix& tile) const
{
    const Eigen::Index rows = std::min(kTile, count - I);
    const Eigen::Index columns = std::min(kTile, count - J);
    tile.resize(rows, columns);
    // |y_i - y_j|^2 by differences, as the dense kernel has it (the norm expansion loses the
    // small distances to cancellation).
    for (Eigen::Index j = 0; j < columns; ++j) {
        const auto column = coordinates.col(J + j);
        auto out = tile.col(j);
        out.setZero();
        for (Eigen::Index d = 0; d < coordinates.rows(); ++d)
            out.array() += (coordinates.row(d).segment(I, rows).transpose().array() - column(d)).square();
    }
    tile.array() = (tile.array() * exponentScale).exp();
    Eigen::Map<Vector>(y + I, rows).noalias() += tile * Eigen::Map<const Vector>(x + J, columns);
    if (J != I)
        Eigen::Map<Vector>(y + J, columns).noalias() += tile.transpose() * Eigen::Map<const Vector>(x + I, rows);
}

void GaussianKernelProduct::perform_op(const double* x, double* y) const
{
    const Eigen::Index tiles = (count + kTile - 1) / kTile;
    const Eigen::Index pairs = tiles * (tiles + 1) / 2;
    const int threads = static_cast<int>(std::min<Eigen::Index>(threadCount, pairs));
    // Thread t takes pairs t, t + threads, ... into its own sums; the sums are added in thread
    // order, so equal thread counts give equal results.
    std::vector<Vector> sums(static_cast<std::size_t>(threads), Vector::Zero(count));
    std::atomic<bool> interrupted {false};
    const auto work = [&](int t) {
        Matrix tile;
        Eigen::Index pair = 0;
        for (Eigen::Index I = 0; I < tiles; ++I)
            for (Eigen::Index J = I; J < tiles; ++J, ++pair) {
                if (pair % threads != t)
                    continue;
                if (interrupted.load(std::memory_order_relaxed) || (stop && stop->load(std::memory_order_relaxed))) {
                    interrupted.store(true);
                    return;
                }
                addTile(I * kTile, J * kTile, x, sums[static_cast<std::size_t>(t)].data(), tile);
            }
    };
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads - 1));
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(work, t);
        work(0);
        for (std::thread& thread : pool)
            thread.join();
    }
    if (interrupted.load())
        throw fgt::Interrupted {};
    Eigen::Map<Vector> out(y, count);
    out = sums[0];
    for (std::size_t t = 1; t < sums.size(); ++t)
        out += sums[t];
}

// ---------------------------------------------------------------------------------------------
// Eigenpairs

void largestEigenpairs(const Matrix& symmetric, int K, Vector& values, Matrix& vectors)
{
    Spectra::DenseSymMatProd<double> product(symmetric);
    if (!krylovPairs(product, K, values, vectors))
        lastPairsOfDense(symmetric, K, values, vectors);
}

bool largestKernelEigenpairs(
    const Matrix& points, double beta, int K, Vector& values, Matrix& vectors, int threads, const fgt::StopFlag* stop)
{
    GaussianKernelProduct product(points, beta, threads, stop);
    return krylovPairs(product, K, values, vectors);
}

double halfPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 8.0 * 1024.0 * 1024.0 * 1024.0;
    return 0.5 * static_cast<double>(pages) * static_cast<double>(pageSize);
}

// ---------------------------------------------------------------------------------------------
// Nonrigid

bool Nonrigid::exactSolveFits(Eigen::Index movingCount, const char* purpose)
{
    const double limit = exactSolveMemoryLimit > 0.0 ? exactSolveMemoryLimit : halfPhysicalMemory();
    const double m = static_cast<double>(movingCount);
    const double need = 2.0 * m * m * static_cast<double>(sizeof(double));
    if (need <= limit)
        return true;
    const std::string points = std::to_string(movingCount);
    fail(std::string(purpose) + " of " + points + " moving points needs " + gigabytes(need) + " for two " + points +
         " x " + points + " matrices, more than the " + gigabytes(limit) +
         " it may use (half of this machine's memory). Use the low-rank approximation or fewer points.");
    return false;
}

bool Nonrigid::kernelEigenpairs(const Matrix& Y, Vector& values, Matrix& vectors)
{
    if (largestKernelEigenpairs(Y, beta, rank, values, vectors, productThreads, stopFlag()))
        return true;
    // The Krylov solver did not converge: the dense decomposition, where it fits.
    if (!exactSolveFits(Y.rows(), "The eigen solver did not converge; its dense fallback"))
        return false;
    lastPairsOfDense(gaussianKernel(Y, beta, stopFlag()), rank, values, vectors);
    return true;
}

void Nonrigid::prepare(const Matrix& /*fixed*/, const Matrix& Y)
{
    kernel.resize(0, 0);
    eigenvectors.resize(0, 0);
    inverseEigenvalues.resize(0, 0);
    coefficients = Matrix::Zero(Y.rows(), Y.cols());
    rank = lowRankFor(Y.rows());
    // The Krylov solver needs 2K <= M, which fails below 4 points: solve exactly there.
    lowRankUsed = lowRank && Y.rows() >= 4;
    if (lowRankUsed) {
        Vector values;
        if (kernelEigenpairs(Y, values, eigenvectors))
            inverseEigenvalues = values.cwiseInverse().asDiagonal();
        return;
    }
    if (exactSolveFits(Y.rows(), "The exact non-rigid solve"))
        kernel = gaussianKernel(Y, beta, stopFlag());
}

Matrix Nonrigid::kernelTimes(const Matrix& W) const
{
    if (!lowRankUsed)
        return kernel * W;
    // Q S Q^T W, kept to M x K products.
    return eigenvectors * (inverseEigenvalues.diagonal().cwiseInverse().asDiagonal() * (eigenvectors.transpose() * W));
}

void Nonrigid::adjustLoss(Posteriors& P)
{
    P.loss += lambda / 2.0 * (coefficients.transpose() * kernelTimes(coefficients)).trace();
}

void Nonrigid::maximize(const Matrix& X, const Matrix& Y, const Posteriors& P, double sigma2)
{
    Matrix F = P.px - P.p1.asDiagonal() * Y;
    if (lowRankUsed) {
        // (sigma2 lambda I + dP1 Q S Q^T)^-1 F by the inversion lemma, kept to M x K products:
        // e F - e^2 (dP1 Q) ((S^-1 + e Q^T dP1 Q)^-1 (Q^T F)).
        const double e = 1.0 / (sigma2 * lambda);
        const Matrix weightedQ = P.p1.asDiagonal() * eigenvectors;
        const Matrix inner = inverseEigenvalues + e * eigenvectors.transpose() * weightedQ;
        const Matrix reduced = Eigen::PartialPivLU<Matrix>(inner).solve(eigenvectors.transpose() * F);
        coefficients = e * F - e * e * weightedQ * reduced;
    } else {
        Matrix system = P.p1.asDiagonal() * kernel;
        system.diagonal().array() += sigma2 * lambda;
        // sigma2 lambda on the diagonal keeps the system regular even where P1 is 0 (the
        // eigenvalues of dP1 G are not negative), so a zero pivot means rounding gone wrong.
        if (!solveInterruptibly(system, F, stopFlag())) {
            fail("The exact non-rigid system is singular; the registration was stopped.");
            return;
        }
        coefficients = std::move(F);
    }
    // W solves the system of the kernel in use, so the move must use that kernel too: the
    // low-rank W applied through the full G moves the points away from the match.
    result.points = Y + kernelTimes(coefficients);
    const double np = P.p1.sum();
    const double dims = static_cast<double>(X.cols());
    result.sigma2 = std::abs((P.pt1.dot(X.rowwise().squaredNorm()) + P.p1.dot(result.points.rowwise().squaredNorm()) -
                                 2.0 * (P.px.transpose() * result.points).trace()) /
                             (np * dims));
}

// ---------------------------------------------------------------------------------------------
// Interruptible dense solve

bool solveInterruptibly(Matrix& A, Matrix& B, const fgt::StopFlag* stop)
{
    const Eigen::Index n = A.rows();
    for (Eigen::Index k0 = 0; k0 < n; k0 += kPanel) {
        fgt::throwIfStopped(stop);
        const Eigen::Index width = std::min(kPanel, n - k0);
        // The panel, column by column; row swaps run over whole rows, as the factors need.
        for (Eigen::Index k = k0; k < k0 + width; ++k) {
            Eigen::Index p = 0;
            A.col(k).tail(n - k).cwiseAbs().maxCoeff(&p);
            p += k;
            if (A(p, k) == 0.0)
                return false;
            if (p != k) {
                A.row(k).swap(A.row(p));
                B.row(k).swap(B.row(p));
            }
            const Eigen::Index below = n - k - 1;
            A.col(k).tail(below) /= A(k, k);
            const Eigen::Index rest = k0 + width - k - 1;
            if (below > 0 && rest > 0)
                A.block(k + 1, k + 1, below, rest).noalias() -= A.col(k).tail(below) * A.row(k).segment(k + 1, rest);
        }
        const Eigen::Index next = k0 + width;
        if (next == n)
            break;
        A.block(k0, next, width, n - next) =
            A.block(k0, k0, width, width).triangularView<Eigen::UnitLower>().solve(A.block(k0, next, width, n - next));
        for (Eigen::Index c = next; c < n; c += kUpdateColumns) {
            fgt::throwIfStopped(stop);
            const Eigen::Index columns = std::min(kUpdateColumns, n - c);
            A.block(next, c, n - next, columns).noalias() -=
                A.block(next, k0, n - next, width) * A.block(k0, c, width, columns);
        }
    }
    A.triangularView<Eigen::UnitLower>().solveInPlace(B);
    A.triangularView<Eigen::Upper>().solveInPlace(B);
    return true;
}

} // namespace cpd
