/*
 * Fits the rigid step of coherent point drift. prepare refuses a fixed or moving set that is
 * collinear or spans too few dimensions, before the loop. Each maximize turns the posteriors into
 * a weighted cross-covariance, and its SVD gives the rotation. The scale, sigma2, translation and
 * moved points in result follow from that rotation. A finite scale that is not positive ends the
 * run through fail().
 */
#include "cpd/Rigid.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <string>
#include <utility>

namespace cpd {

namespace {

    // The (D-1)-th singular value of the centred set over its largest (0 when the set has too
    // few points to have one).
    double spreadRatio(const Matrix& points)
    {
        const Eigen::Index dims = points.cols();
        if (dims < 2)
            return 1.0;
        const Eigen::RowVectorXd centroid = points.colwise().mean();
        const Matrix centred = points.rowwise() - centroid;
        const Vector values = Eigen::JacobiSVD<Matrix>(centred).singularValues();
        // JacobiSVD yields min(rows, cols) values, so a single point in 3-D gives one value and
        // counts as flat; coincident points give a zero largest value.
        if (values.size() < dims - 1 || !(values(0) > 0.0))
            return 0.0;
        // In 3-D, dims - 2 is 1: the second singular value over the first.
        return values(dims - 2) / values(0);
    }

} // namespace

void Rigid::prepare(const Matrix& X, const Matrix& Y)
{
    const std::string flat =
        X.cols() == 3 ? "collinear" : "within fewer than " + std::to_string(X.cols() - 1) + " dimensions";
    // The fixed set is tested first, and the first flat set stops the check.
    for (const auto& [points, name] : {std::pair<const Matrix*, const char*> {&X, "fixed"}, {&Y, "moving"}}) {
        const double ratio = spreadRatio(*points);
        // Negated so that a NaN ratio is refused as well.
        if (!(ratio > minimumSpreadRatio)) {
            fail("The " + std::string(name) + " points (" + std::to_string(points->rows()) + ") are " + flat +
                 ", so a rigid fit is undetermined.");
            return;
        }
    }
}

void Rigid::maximize(const Matrix& X, const Matrix& Y, const Posteriors& P, double /*sigma2*/)
{
    const double dims = static_cast<double>(X.cols());
    const double np = P.pt1.sum();
    const Vector muX = P.px.colwise().sum().transpose() / np;
    const Vector muY = Y.transpose() * P.p1 / np;
    // Weighted cross-covariance of fixed and moving points about their weighted means.
    const Matrix A = P.px.transpose() * Y - np * muX * muY.transpose();

    Eigen::JacobiSVD<Matrix> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Matrix& U = svd.matrixU();
    const Matrix& V = svd.matrixV();
    Matrix C = Matrix::Identity(A.rows(), A.cols());
    if (!allowReflection)
        C(C.rows() - 1, C.cols() - 1) = (U * V.transpose()).determinant();
    result.rotation = U * C * V.transpose();

    const double traceSC = (svd.singularValues().asDiagonal() * C).trace();
    const double xWeighted = P.pt1.dot(X.rowwise().squaredNorm());
    const double yWeighted = P.p1.dot(Y.rowwise().squaredNorm());
    if (scale) {
        // Least-squares scale: trace(S C) over the weighted spread of the moving points about muY.
        result.scale = traceSC / (yWeighted - np * muY.squaredNorm());
        result.sigma2 = std::abs(xWeighted - np * muX.squaredNorm() - result.scale * traceSC) / (np * dims);
    } else {
        result.scale = 1.0;
        result.sigma2 =
            std::abs(xWeighted + yWeighted - np * muX.squaredNorm() - np * muY.squaredNorm() - 2.0 * traceSC) /
            (np * dims);
    }
    // Non-finite values are the caller's to report; a finite scale at or below 0 is a mirror
    // or a collapse, which no rigid map is.
    if (std::isfinite(result.scale) && !(result.scale > 0.0)) {
        fail("The rigid fit gave a scale of " + std::to_string(result.scale) + " at iteration " +
             std::to_string(result.iterations + 1) + "; the registration ended without a result.");
        return;
    }
    // Set only after the scale check, so a refused step leaves the earlier translation and points.
    result.translation = muX - result.scale * result.rotation * muY;
    result.points = (result.scale * Y * result.rotation.transpose()).rowwise() + result.translation.transpose();
}

} // namespace cpd
