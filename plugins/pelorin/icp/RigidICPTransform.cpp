#include "RigidICPTransform.h"

void RigidICPTransform::endLevel(PointSetObject*, PointSetObject*)
{
    svd.compute(result.rotation);
    result.rotation = svd.matrixU() * svd.matrixV().transpose();
}

void RigidICPTransform::prepare(PointSetObject*, PointSetObject*)
{
    result.rotation.setIdentity();
    result.translation.setZero();
    result.scale = 1.0;
}

bool RigidICPTransform::updateStep(PointSetObject*, PointSetObject*)
{
    PointMatrix& X = result.points;
    const double n = double(X.rows());
    const double weightSum = weights.sum();
    // Both means divide by N, not by the weight sum.
    const Eigen::Vector3d muX = X.transpose() * weights / n;
    const Eigen::Vector3d muY = matched.transpose() * weights / n;
    const PointMatrix Xc = X.rowwise() - muX.transpose();
    const PointMatrix Yc = matched.rowwise() - muY.transpose();
    // S = Σ w·y·xᵀ − N·μ_y·μ_xᵀ, written about the means so that sets far from the origin
    // lose no digits: Σ w·(y − μ_y)(x − μ_x)ᵀ + (N − Σw)·μ_y·μ_xᵀ.
    const Eigen::Matrix3d S = Yc.transpose() * weights.asDiagonal() * Xc + (n - weightSum) * muY * muX.transpose();
    svd.compute(S);
    const Eigen::Matrix3d& U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    const double d = (U * V.transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d R = U * Eigen::Vector3d(1, 1, d).asDiagonal() * V.transpose();
    double c = 1.0;
    if (params.scale) {
        const Eigen::Vector3d sv = svd.singularValues();
        // Σ w|x|² − N|μ_x|², about the mean as above.
        const double spread = Xc.rowwise().squaredNorm().dot(weights) + (n - weightSum) * muX.squaredNorm();
        c = (sv[0] + sv[1] + d * sv[2]) / spread;
        if (!std::isfinite(c) || c <= 0) {
            fail("Scale estimation failed: the points collapsed onto one place.");
            return false;
        }
    }
    const Eigen::Vector3d t = muY - c * R * muX;
    if (!R.allFinite() || !t.allFinite()) {
        fail("The registration diverged: the step is not finite.");
        return false;
    }
    X = ((c * X) * R.transpose()).rowwise() + t.transpose();
    result.scale *= c;
    result.rotation = R * result.rotation;
    result.translation = c * R * result.translation + t;
    return true;
}
