#include "cpd/Affine.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

namespace cpd {

void Affine::maximize(const Matrix& X, const Matrix& Y, const Posteriors& P, double /*sigma2*/)
{
    const double dims = static_cast<double>(X.cols());
    const double np = P.p1.sum();
    const Vector muX = X.transpose() * P.pt1 / np;
    const Vector muY = Y.transpose() * P.p1 / np;
    const Matrix B1 = P.px.transpose() * Y - np * muX * muY.transpose();
    const Matrix B2 = Y.transpose() * P.p1.asDiagonal() * Y - np * muY * muY.transpose();

    // Partial pivoting does not notice a singular B2; it hands back huge or non-finite entries.
    // B2 is a weighted covariance (symmetric, semi-definite): its eigenvalues give the exact
    // reciprocal condition, which the LU estimate does not reliably report for a zero pivot.
    const Vector eigenvalues = Eigen::SelfAdjointEigenSolver<Matrix>(B2, Eigen::EigenvaluesOnly).eigenvalues();
    const double rcond = eigenvalues.minCoeff() / eigenvalues.maxCoeff();
    if (!(rcond >= minimumReciprocalCondition)) {
        fail("The moving points are coplanar or collinear (reciprocal condition " + std::to_string(rcond) +
             "), so an affine map is undetermined.");
        return;
    }
    result.matrix = B1 * Eigen::PartialPivLU<Matrix>(B2).inverse();
    result.translation = muX - result.matrix * muY;
    result.sigma2 = std::abs(P.pt1.dot(X.rowwise().squaredNorm()) - np * muX.squaredNorm() -
                             (B1 * result.matrix.transpose()).trace()) /
                    (np * dims);
    result.points = (Y * result.matrix.transpose()).rowwise() + result.translation.transpose();
}

} // namespace cpd
