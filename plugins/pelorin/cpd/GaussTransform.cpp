#include "cpd/GaussTransform.h"

#include <cfloat>
#include <cmath>

namespace cpd {

namespace {

double outlierConstant(const Matrix& X, const Matrix& Y, double sigma2, double w)
{
    const double dims = static_cast<double>(X.cols());
    return std::pow(2.0 * M_PI * sigma2, dims / 2.0) * w / (1.0 - w) * static_cast<double>(Y.rows())
           / static_cast<double>(X.rows());
}

} // namespace

double outlierLossFloor()
{
    return -std::log(DBL_MIN);
}

void GaussTransformDirect::compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out)
{
    const Eigen::Index n = X.rows();
    const Eigen::Index m = Y.rows();
    const Eigen::Index dims = X.cols();
    out.p1.setZero(m);
    out.pt1.setZero(n);
    out.px.setZero(m, dims);
    const double c = outlierConstant(X, Y, sigma2, w);
    Vector k(m);
    double logSum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < m; ++j) {
            double d2 = 0.0;
            for (Eigen::Index d = 0; d < dims; ++d) {
                const double delta = X(i, d) - Y(j, d);
                d2 += delta * delta;
            }
            k(j) = std::exp(-d2 / (2.0 * sigma2));
            sum += k(j);
        }
        const double den = sum + c;
        if (den == 0.0) {
            // Only with w = 0: nothing reaches this point, so it is an outlier, not 0/0.
            logSum += outlierLossFloor();
            continue;
        }
        out.pt1(i) = 1.0 - c / den;
        for (Eigen::Index j = 0; j < m; ++j) {
            const double share = k(j) / den;
            out.p1(j) += share;
            for (Eigen::Index d = 0; d < dims; ++d)
                out.px(j, d) += share * X(i, d);
        }
        logSum -= std::log(den);
    }
    out.loss = logSum + std::log(sigma2) * static_cast<double>(dims * n) * 0.5;
}

std::unique_ptr<fgt::Transform> GaussTransformFgt::makeTransform(const Matrix& source, double h) const
{
    const bool useIfgt = method == IfgtMethod || (method == SwitchedMethod && h > breakpoint);
    if (useIfgt)
        return std::make_unique<fgt::Ifgt>(source, h, epsilon);
    return std::make_unique<fgt::DirectTree>(source, h, epsilon);
}

void GaussTransformFgt::compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out)
{
    const Eigen::Index n = X.rows();
    const Eigen::Index dims = X.cols();
    const double h = std::sqrt(2.0 * sigma2);
    const double c = outlierConstant(X, Y, sigma2, w);

    Vector kt1;
    makeTransform(Y, h)->compute(X, kt1);

    // Weights of the second transform: 1/den_n for p1, x_n,d/den_n for the columns of px.
    Matrix weights(n, dims + 1);
    out.pt1.resize(n);
    double logSum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double den = kt1(i) + c;
        if (den <= 0.0) {
            // Nothing reaches this point (the fast sum may come out as 0 or a hair below).
            out.pt1(i) = 0.0;
            weights.row(i).setZero();
            logSum += outlierLossFloor();
            continue;
        }
        out.pt1(i) = 1.0 - c / den;
        weights(i, 0) = 1.0 / den;
        for (Eigen::Index d = 0; d < dims; ++d)
            weights(i, d + 1) = X(i, d) / den;
        logSum -= std::log(den);
    }

    Matrix sums;
    makeTransform(X, h)->compute(Y, weights, sums);
    out.p1 = sums.col(0);
    out.px = sums.rightCols(dims);
    out.loss = static_cast<double>(n * dims) / 2.0 * std::log(sigma2) + logSum;
}

std::unique_ptr<GaussTransform> defaultGaussTransform()
{
    return std::make_unique<GaussTransformFgt>();
}

} // namespace cpd
