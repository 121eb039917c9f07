#include "cpd/Nonrigid.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Spectra/MatOp/DenseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>

namespace cpd {

int lowRankFor(Eigen::Index movingCount)
{
    const double root = std::pow(static_cast<double>(movingCount), 0.3333333333333333);
    const auto k = static_cast<Eigen::Index>(2 * static_cast<Eigen::Index>(std::floor(root)));
    return static_cast<int>(std::min(k, movingCount));
}

void largestEigenpairs(const Matrix& symmetric, int K, Vector& values, Matrix& vectors)
{
    Spectra::DenseSymMatProd<double> product(symmetric);
    Spectra::SymEigsSolver<Spectra::DenseSymMatProd<double>> solver(product, K, 2 * K);
    solver.init();
    solver.compute(Spectra::SortRule::LargestAlge, 1000, 1e-10, Spectra::SortRule::LargestAlge);
    if (solver.info() == Spectra::CompInfo::Successful) {
        values = solver.eigenvalues();
        vectors = solver.eigenvectors();
        return;
    }
    const Eigen::SelfAdjointEigenSolver<Matrix> dense(symmetric);
    values = dense.eigenvalues().tail(K);
    vectors = dense.eigenvectors().rightCols(K);
}

void Nonrigid::prepare(const Matrix& /*fixed*/, const Matrix& Y)
{
    kernel = gaussianKernel(Y, beta);
    coefficients = Matrix::Zero(Y.rows(), Y.cols());
    rank = lowRankFor(Y.rows());
    // The Krylov solver needs 2K <= M, which fails below 4 points: solve exactly there.
    lowRankUsed = lowRank && Y.rows() >= 4;
    if (lowRankUsed) {
        Vector values;
        largestEigenpairs(kernel, rank, values, eigenvectors);
        inverseEigenvalues = values.cwiseInverse().asDiagonal();
    }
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
    const Matrix F = P.px - P.p1.asDiagonal() * Y;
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
        // sigma2 lambda on the diagonal keeps the system regular even where P1 is 0: an LU
        // with partial pivoting solves it at half the cost of a QR.
        coefficients = Eigen::PartialPivLU<Matrix>(system).solve(F);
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

} // namespace cpd
