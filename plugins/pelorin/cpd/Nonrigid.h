#pragma once

// Non-rigid coherent point drift: the moving points move by the smooth field G W, with G the
// Gaussian kernel matrix of the (normalised) moving points of width beta and W the M x D
// coefficients; the loss carries lambda/2 tr(W^T G W). With the low-rank solve, G stands for
// Q S Q^T everywhere (the move and the loss as well as the solve): W is only the minimiser for
// the kernel it was solved with. The M step solves
//     (dP1 G + sigma2 lambda I) W = px - dP1 Y
// exactly (LU with partial pivoting of the M x M system) or, with lowRank, through the K
// largest eigenpairs G ~ Q S Q^T and the matrix-inversion lemma, which costs O(M K^2) per step.
//
// Memory: the low-rank solve never stores G. Its eigen solver sees G only through products
// G v, computed tile by tile from the points (GaussianKernelProduct), so it holds O(M K). The
// exact solve holds G and the system, two M x M matrices (16 M^2 bytes); it refuses, before
// allocating them, when they exceed exactSolveMemoryLimit.
// With fewer than 4 moving points the eigen solver cannot run, so lowRank then uses the
// exact solve.

#include "cpd/CpdTransform.h"

#include <cstdint>
#include <functional>
#include <thread>

namespace cpd {

// K = min(2 floor(M^(1/3)), M), with the double nearest to 1/3 (1000 gives 18, 64 gives 6).
int lowRankFor(Eigen::Index movingCount);

// The products y = G x of the Gaussian kernel matrix of a point set, exp(-|y_i - y_j|^2 /
// (2 beta^2)), without storing G: square tiles of G are formed (KernelTiles.h) and used for
// both triangles, spread over `threads` threads (0: one per core this process may use,
// machine::usableCores). Sums come out the same for the same thread count. Once `stop` is
// set, perform_op throws fgt::Interrupted (tested per tile). When a thread cannot be started,
// perform_op stops and joins the threads it did start and throws std::system_error naming
// the failure. The interface is what the Krylov eigen solver asks of a matrix operation.
class GaussianKernelProduct
{
public:
    using Scalar = double;
    // Starts a thread that runs the given work; std::thread where empty. Tests put in one
    // that fails part-way.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    ThreadStarter startThread;

    // `portable`: the plain loop even where the wide one is available (see KernelTiles.h).
    GaussianKernelProduct(
        const Matrix& points, double beta, int threads = 0, const fgt::StopFlag* stop = nullptr, bool portable = false);

    Eigen::Index rows() const { return count; }
    Eigen::Index cols() const { return count; }
    void perform_op(const double* x, double* y) const;

private:
    Eigen::Index count;
    Matrix coordinates; // M x D, a copy of the points
    double exponentScale;
    int threadCount;
    const fgt::StopFlag* stop;
    bool portable;
};

// The K largest eigenpairs of a symmetric matrix, largest first, by a Krylov solver (Krylov
// size 2K, tolerance 1e-10, at most 1000 restarts); when it does not converge, a dense
// decomposition's last K pairs in ascending order. Needs 1 <= K, 2K <= rows.
void largestEigenpairs(const Matrix& symmetric, int K, Vector& values, Matrix& vectors);

// The same for the kernel matrix of `points` (width beta) through GaussianKernelProduct, with
// the same solver settings, so that it gives the dense path's pairs up to rounding. Returns
// false (values and vectors unspecified) when the solver does not converge. Throws
// fgt::Interrupted once `stop` is set, std::system_error when a thread cannot be started.
bool largestKernelEigenpairs(const Matrix& points, double beta, int K, Vector& values, Matrix& vectors, int threads = 0,
    const fgt::StopFlag* stop = nullptr);

// Half of this machine's physical memory in bytes (sysconf), or 8 GiB where it cannot be read.
double halfPhysicalMemory();

class Nonrigid : public Transform<NonrigidResult>
{
public:
    double lambda = 3.0; // regularisation weight
    double beta = 2.0;   // kernel width, normalised units
    bool linkedScaling = false;
    bool lowRank = true;
    int productThreads = 0; // threads of the low-rank kernel products; 0: one per usable core
    // Bytes the exact solve's two M x M matrices (or the dense fallback of the eigen solver,
    // three) may take; 0: halfPhysicalMemory().
    double exactSolveMemoryLimit = 0.0;

    Matrix kernel;             // G, M x M (filled by prepare for the exact solve only)
    Matrix coefficients;       // W, M x D
    Matrix eigenvectors;       // Q, M x K (low rank only)
    Matrix inverseEigenvalues; // K x K diagonal of 1/lambda_k (low rank only)
    int rank = 0;              // K
    bool usesLowRank() const { return lowRankUsed; }

protected:
    void prepare(const Matrix& fixed, const Matrix& moving) override;
    void adjustLoss(Posteriors& posteriors) override;
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    bool sharesScale() const override { return linkedScaling; }

    // The K largest eigenpairs of the kernel of the normalised moving points for the low-rank
    // solve, largest first; false when they cannot be had (after fail()). May throw
    // fgt::Interrupted.
    virtual bool kernelEigenpairs(const Matrix& moving, Vector& values, Matrix& vectors);
    // True when `matrices` (1 to 3) M x M matrices fit exactSolveMemoryLimit; else fail()s
    // with a text that starts with `purpose`, and false.
    bool denseMatricesFit(Eigen::Index movingCount, int matrices, const char* purpose);

private:
    // G W, or Q S Q^T W when the low-rank solve is in use.
    Matrix kernelTimes(const Matrix& W) const;

    bool lowRankUsed = false;
};

// Solves A X = B in place of both (A becomes its LU factors, B the solution) by LU with
// partial pivoting in column panels, testing `stop` between panels and during the trailing
// updates (throws fgt::Interrupted). False when a pivot is exactly zero (A singular).
bool solveInterruptibly(Matrix& A, Matrix& B, const fgt::StopFlag* stop);

} // namespace cpd
