/*
 * Supplies the non-template parts of coherent point drift that Transform<R>::run calls:
 * normalisation of both sets and its inverse for each result type, the identity start transforms,
 * the default start variance, the dense Gaussian kernel, and the input and finiteness checks used
 * to refuse or stop a run. normalize writes the centroids and scales into the record that each
 * denormalize later reads.
 */
#include "cpd/CpdTransform.h"

namespace cpd {

void Result::denormalize()
{
    if (!normalized)
        return;
    // Inverts the fixed set's normalisation x' = (x - cx) / sx, so moved points land in fixed
    // coordinates: x = sx x' + cx.
    points = (fixedScale * points).rowwise() + fixedCentroid.transpose();
}

void RigidResult::denormalize()
{
    if (!normalized)
        return;
    Result::denormalize();
    // With y' = (y - cy) / sy and x = sx (s R y' + t) + cx, the scale becomes s sx / sy. It is
    // updated first because the translation on the next line uses the new scale times R cy.
    scale = scale * fixedScale / movingScale;
    translation = fixedScale * translation + fixedCentroid - scale * rotation * movingCentroid;
}

void AffineResult::denormalize()
{
    if (!normalized)
        return;
    Result::denormalize();
    // Same derivation as the rigid case, with the linear map A scaled by sx / sy in place of s R.
    matrix = matrix * fixedScale / movingScale;
    translation = fixedScale * translation + fixedCentroid - matrix * movingCentroid;
}

void RigidResult::startTransform(Eigen::Index dimension)
{
    rotation = Matrix::Identity(dimension, dimension);
    translation = Vector::Zero(dimension);
    scale = 1.0;
}

void AffineResult::startTransform(Eigen::Index dimension)
{
    matrix = Matrix::Identity(dimension, dimension);
    translation = Vector::Zero(dimension);
}

bool normalize(Matrix& fixed, Matrix& moving, Result& out, bool shared)
{
    if (fixed.rows() == 0 || moving.rows() == 0)
        return false;
    const Vector fixedCentroid = fixed.colwise().mean().transpose();
    const Vector movingCentroid = moving.colwise().mean().transpose();
    const double fixedScale = std::sqrt((fixed.rowwise() - fixedCentroid.transpose()).rowwise().squaredNorm().sum() /
                                        static_cast<double>(fixed.rows()));
    const double movingScale = std::sqrt((moving.rowwise() - movingCentroid.transpose()).rowwise().squaredNorm().sum() /
                                         static_cast<double>(moving.rows()));
    // A spread at the rounding level of the coordinates is no shape: dividing by it would blow
    // rounding noise up to unit size.
    const auto spreadOut = [](const Matrix& points, double scale) {
        // Example: points all at about (1000, 1000, 1000) with a spread of 1e-13 face a threshold
        // of 1e-12 times about 1732, roughly 1.7e-9, so the set is refused.
        return scale > kMinimumRelativeSpread * points.rowwise().norm().maxCoeff();
    };
    if (!spreadOut(fixed, fixedScale) || !spreadOut(moving, movingScale))
        return false;

    out.fixedCentroid = fixedCentroid;
    out.movingCentroid = movingCentroid;
    out.fixedScale = fixedScale;
    out.movingScale = movingScale;
    if (shared) {
        // Both sets take the larger scale: fixed 2 and moving 5 give 5 for both, which keeps the
        // relative size of the two sets.
        if (out.movingScale > out.fixedScale)
            out.fixedScale = out.movingScale;
        else
            out.movingScale = out.fixedScale;
    }
    fixed = (fixed.rowwise() - fixedCentroid.transpose()) / out.fixedScale;
    moving = (moving.rowwise() - movingCentroid.transpose()) / out.movingScale;
    out.normalized = true;
    return true;
}

double initialSigma2(const Matrix& fixed, const Matrix& moving)
{
    const double n = static_cast<double>(fixed.rows());
    const double m = static_cast<double>(moving.rows());
    const double dims = static_cast<double>(fixed.cols());
    const double cross = fixed.colwise().sum().dot(moving.colwise().sum());
    // Expands the sum over all pairs of |x - y|^2 as n sum|y|^2 + m sum|x|^2 - 2 (sum x).(sum y),
    // avoiding the n x m loop. Example: one fixed point at the origin and one moving point (1, 0,
    // 0) give 1 / 3.
    return (n * moving.squaredNorm() + m * fixed.squaredNorm() - 2.0 * cross) / (n * m * dims);
}

Matrix gaussianKernel(const Matrix& points, double beta, const fgt::StopFlag* stop)
{
    const Eigen::Index m = points.rows();
    Matrix g(m, m);
    const double k = -1.0 / (2.0 * beta * beta);
    for (Eigen::Index j = 0; j < m; ++j) {
        fgt::throwIfStopped(stop);
        g(j, j) = 1.0;
        // Only the lower triangle is computed and mirrored, m(m-1)/2 exponentials; the diagonal is
        // exp(0) = 1. With beta = 0.5, k is -2.
        for (Eigen::Index i = j + 1; i < m; ++i) {
            const double value = std::exp(k * (points.row(i) - points.row(j)).squaredNorm());
            g(i, j) = value;
            g(j, i) = value;
        }
    }
    return g;
}

std::string checkInputs(const Matrix& fixed, const Matrix& moving, double outlierWeight)
{
    if (fixed.rows() == 0)
        return "The fixed point set is empty.";
    if (moving.rows() == 0)
        return "The moving point set is empty.";
    // A zero column count is reported with the dimension message as well.
    if (fixed.cols() != moving.cols() || fixed.cols() == 0)
        return "The fixed and moving points have different dimensions (" + std::to_string(fixed.cols()) + " and " +
               std::to_string(moving.cols()) + ").";
    if (!fixed.allFinite())
        return "The fixed point set has non-finite coordinates.";
    if (!moving.allFinite())
        return "The moving point set has non-finite coordinates.";
    // Written as a negated range test so that a NaN weight is refused too.
    if (!(outlierWeight >= 0.0 && outlierWeight < 1.0))
        return "The outlier weight must lie in [0, 1), got " + std::to_string(outlierWeight) + ".";
    return {};
}

bool allFinite(const Posteriors& posteriors)
{
    return std::isfinite(posteriors.loss) && posteriors.p1.allFinite() && posteriors.pt1.allFinite() &&
           posteriors.px.allFinite();
}

bool allFinite(const Result& result) { return std::isfinite(result.sigma2) && result.points.allFinite(); }

bool allFinite(const RigidResult& result)
{
    return allFinite(static_cast<const Result&>(result)) && result.rotation.allFinite() &&
           result.translation.allFinite() && std::isfinite(result.scale) && result.scale > 0.0;
}

bool allFinite(const AffineResult& result)
{
    return allFinite(static_cast<const Result&>(result)) && result.matrix.allFinite() && result.translation.allFinite();
}

} // namespace cpd
