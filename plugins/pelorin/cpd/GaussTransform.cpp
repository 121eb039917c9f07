#include "cpd/GaussTransform.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace cpd {

namespace {

    double outlierConstant(const Matrix& X, const Matrix& Y, double sigma2, double w)
    {
        const double dims = static_cast<double>(X.cols());
        return std::pow(2.0 * M_PI * sigma2, dims / 2.0) * w / (1.0 - w) * static_cast<double>(Y.rows()) /
               static_cast<double>(X.rows());
    }

} // namespace

double outlierLossFloor() { return -std::log(DBL_MIN); }

double underflowExponent()
{
    // Half the smallest subnormal: every exponent below its logarithm rounds to 0. A margin of
    // one unit keeps the boundary itself on the exp side.
    return std::log(std::numeric_limits<double>::denorm_min()) - std::log(2.0) - 1.0;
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
    // exp of an exponent below underflowExponent() is exactly 0, but glibc takes its slow path to
    // find that out; at small sigma2 most pairs are that far apart, so skip them outright.
    const double farSquared = -underflowExponent() * 2.0 * sigma2;
    Vector k(m);
    double logSum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // One row costs M exponentials: look at the stop request every 16 rows.
        if (i % 16 == 0)
            fgt::throwIfStopped(stop);
        double sum = 0.0;
        for (Eigen::Index j = 0; j < m; ++j) {
            double d2 = 0.0;
            for (Eigen::Index d = 0; d < dims; ++d) {
                const double delta = X(i, d) - Y(j, d);
                d2 += delta * delta;
            }
            k(j) = d2 > farSquared ? 0.0 : std::exp(-d2 / (2.0 * sigma2));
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
    if (std::unique_ptr<fgt::Transform> series = seriesFor(source, h))
        return series;
    auto tree = std::make_unique<fgt::DirectTree>(source, h, epsilon);
    tree->stop = stop;
    return tree;
}

std::unique_ptr<fgt::Transform> GaussTransformFgt::seriesFor(const Matrix& source, double h) const
{
    if (method == IfgtMethod)
        return std::make_unique<fgt::Ifgt>(source, h, epsilon, stop);
    if (method == SwitchedMethod && h > breakpoint) {
        // The series refuses where it cannot keep its error bound or would take too long;
        // the tree serves every bandwidth, so Switched never fails for the series' sake.
        try {
            return std::make_unique<fgt::Ifgt>(source, h, epsilon, stop);
        } catch (const fgt::fgt_error&) { }
    }
    return nullptr;
}

void GaussTransformFgt::sums(const fgt::Transform* series, const Matrix& source, double h, const Matrix& target,
    const Matrix& weights, Matrix& out) const
{
    const auto byTree = [&] {
        fgt::DirectTree tree(source, h, epsilon);
        tree.stop = stop;
        tree.compute(target, weights, out);
    };
    if (!series) {
        byTree();
        return;
    }
    if (method != SwitchedMethod) {
        series->compute(target, weights, out);
        return;
    }
    try {
        series->compute(target, weights, out);
    } catch (const fgt::fgt_error&) {
        byTree();
    }
}

double GaussTransformFgt::treeSums(const Matrix& X, const Matrix& Y, double h, double c, Posteriors& out) const
{
    const Eigen::Index n = X.rows();
    const Eigen::Index dims = X.cols();
    const fgt::DirectTree tree(Y, h, epsilon);
    out.p1.setZero(Y.rows());
    out.pt1.resize(n);
    // Row-major while scattering: a moving point's D sums sit together.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> px = Matrix::Zero(Y.rows(), dims);
    std::vector<Eigen::Index> rows;
    std::vector<double> gaussians;
    std::vector<double> point(static_cast<std::size_t>(dims));
    double logSum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (i % 256 == 0)
            fgt::throwIfStopped(stop);
        for (Eigen::Index d = 0; d < dims; ++d)
            point[static_cast<std::size_t>(d)] = X(i, d);
        tree.neighbours(point.data(), rows, gaussians);
        double sum = 0.0;
        for (const double g : gaussians)
            sum += g;
        const double den = sum + c;
        if (den <= 0.0) {
            // Nothing reaches this point (only with w = 0): an outlier, as in the exact engine.
            out.pt1(i) = 0.0;
            logSum += outlierLossFloor();
            continue;
        }
        out.pt1(i) = 1.0 - c / den;
        const double inverse = 1.0 / den;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const double share = gaussians[k] * inverse;
            out.p1(rows[k]) += share;
            for (Eigen::Index d = 0; d < dims; ++d)
                px(rows[k], d) += share * point[static_cast<std::size_t>(d)];
        }
        logSum -= std::log(den);
    }
    out.px = px;
    return logSum;
}

void GaussTransformFgt::compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out)
{
    const Eigen::Index n = X.rows();
    const Eigen::Index dims = X.cols();
    const double h = std::sqrt(2.0 * sigma2);
    const double c = outlierConstant(X, Y, sigma2, w);
    const double lossScale = static_cast<double>(n * dims) / 2.0 * std::log(sigma2);

    const std::unique_ptr<fgt::Transform> seriesOverY = seriesFor(Y, h);
    const std::unique_ptr<fgt::Transform> seriesOverX = seriesFor(X, h);
    if (!seriesOverY && !seriesOverX) {
        // The tree for both sums: the pairs within its cut-off are the same either way round,
        // so one neighbour search per fixed point and one Gaussian per pair serve both.
        out.loss = lossScale + treeSums(X, Y, h, c, out);
        return;
    }

    Matrix unitSums;
    sums(seriesOverY.get(), Y, h, X, Matrix::Ones(Y.rows(), 1), unitSums);
    const auto kt1 = unitSums.col(0);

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

    Matrix weighted;
    sums(seriesOverX.get(), X, h, Y, weights, weighted);
    out.p1 = weighted.col(0);
    out.px = weighted.rightCols(dims);
    out.loss = lossScale + logSum;
}

std::unique_ptr<GaussTransform> defaultGaussTransform() { return std::make_unique<GaussTransformFgt>(); }

} // namespace cpd
