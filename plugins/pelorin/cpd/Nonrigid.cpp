#include "cpd/Nonrigid.h"

#include "cpd/KernelTiles.h"
#include "scene/math/UsableCores.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Spectra/MatOp/DenseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace cpd {

namespace {

    // Tile side of the kernel products: the rows' coordinates, x and y segments of a tile
    // stay in the core's first-level cache while its columns pass.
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

GaussianKernelProduct::GaussianKernelProduct(
    const Matrix& points, double beta, int threads, const fgt::StopFlag* stop_, bool portable_)
    : count(points.rows())
    , coordinates(points)
    , exponentScale(-1.0 / (2.0 * beta * beta))
    , threadCount(threads > 0 ? threads : static_cast<int>(std::min<std::size_t>(machine::usableCores(), INT_MAX)))
    , stop(stop_)
    , portable(portable_)
{ }

void GaussianKernelProduct::perform_op(const double* x, double* y) const
{
    const Eigen::Index tiles = (count + kTile - 1) / kTile;
    const Eigen::Index pairs = tiles * (tiles + 1) / 2;
    const int threads = static_cast<int>(std::max<Eigen::Index>(1, std::min<Eigen::Index>(threadCount, pairs)));
    // Thread t takes pairs t, t + threads, ... into its own sums; the sums are added in thread
    // order, so equal thread counts give equal results.
    std::vector<Vector> sums(static_cast<std::size_t>(threads), Vector::Zero(count));
    std::atomic<bool> interrupted {false};
    std::vector<const double*> columns(static_cast<std::size_t>(coordinates.cols()));
    for (Eigen::Index d = 0; d < coordinates.cols(); ++d)
        columns[static_cast<std::size_t>(d)] = coordinates.col(d).data();
    const auto work = [&](int t) {
        Eigen::Index pair = 0;
        for (Eigen::Index I = 0; I < tiles; ++I)
            for (Eigen::Index J = I; J < tiles; ++J, ++pair) {
                if (pair % threads != t)
                    continue;
                if (interrupted.load(std::memory_order_relaxed) || (stop && stop->load(std::memory_order_relaxed))) {
                    interrupted.store(true);
                    return;
                }
                kerneltiles::addTile(columns.data(), static_cast<int>(coordinates.cols()), I * kTile,
                    std::min(kTile, count - I * kTile), J * kTile, std::min(kTile, count - J * kTile), exponentScale, x,
                    sums[static_cast<std::size_t>(t)].data(), J != I, portable);
            }
    };
    // A thread that cannot be started leaves its share of the pairs undone. The threads that
    // did start are told to stop (as on a stop request) and joined, since destroying a joinable
    // std::thread ends the process, and the failure is thrown in place of a partial product.
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    std::exception_ptr startFailure;
    try {
        for (int t = 1; t < threads; ++t) {
            const auto share = [&work, t] { work(t); };
            pool.push_back(startThread ? startThread(share) : std::thread(share));
        }
    } catch (...) {
        startFailure = std::current_exception();
        interrupted.store(true);
    }
    if (!startFailure)
        work(0);
    for (std::thread& thread : pool)
        if (thread.joinable())
            thread.join();
    if (startFailure) {
        try {
            std::rethrow_exception(startFailure);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "Could not start the threads of the kernel product (" +
                                                      std::to_string(pool.size()) + " of " +
                                                      std::to_string(threads - 1) + " started)");
        }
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

bool Nonrigid::denseMatricesFit(Eigen::Index movingCount, int matrices, const char* purpose)
{
    const double limit = exactSolveMemoryLimit > 0.0 ? exactSolveMemoryLimit : halfPhysicalMemory();
    const double m = static_cast<double>(movingCount);
    const double need = matrices * m * m * static_cast<double>(sizeof(double));
    if (need <= limit)
        return true;
    const std::string points = std::to_string(movingCount);
    static const char* const counts[] = {"", "one", "two", "three"};
    fail(std::string(purpose) + " of " + points + " moving points needs " + gigabytes(need) + " for " +
         counts[matrices] + " " + points + " x " + points + " matrices, more than the " + gigabytes(limit) +
         " it may use (half of this machine's memory). " +
         (lowRankUsed ? "Use fewer points." : "Use the low-rank approximation or fewer points."));
    return false;
}

bool Nonrigid::kernelEigenpairs(const Matrix& Y, Vector& values, Matrix& vectors)
{
    if (largestKernelEigenpairs(Y, beta, rank, values, vectors, productThreads, stopFlag()))
        return true;
    // The Krylov solver did not converge: the dense decomposition, where it fits.
    if (!denseMatricesFit(Y.rows(), 3, "The eigen solver did not converge; its dense fallback"))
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
    if (denseMatricesFit(Y.rows(), 2, "The exact non-rigid solve"))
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
