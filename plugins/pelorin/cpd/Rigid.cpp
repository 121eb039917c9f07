#include "cpd/Rigid.h"

#include <Eigen/LU>
#include <Eigen/SVD>

namespace cpd {

void Rigid::maximize(const Matrix& X, const Matrix& Y, const Posteriors& P, double /*sigma2*/)
{
    const double dims = static_cast<double>(X.cols());
    const double np = P.pt1.sum();
    const Vector muX = P.px.colwise().sum().transpose() / np;
    const Vector muY = Y.transpose() * P.p1 / np;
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
        result.scale = traceSC / (yWeighted - np * muY.squaredNorm());
        result.sigma2 = std::abs(xWeighted - np * muX.squaredNorm() - result.scale * traceSC) / (np * dims);
    } else {
        result.scale = 1.0;
        result.sigma2 =
            std::abs(xWeighted + yWeighted - np * muX.squaredNorm() - np * muY.squaredNorm() - 2.0 * traceSC) /
            (np * dims);
    }
    result.translation = muX - result.scale * result.rotation * muY;
    result.points = (result.scale * Y * result.rotation.transpose()).rowwise() + result.translation.transpose();
}

} // namespace cpd
