#pragma once

// The E step of coherent point drift: from the fixed set X (N x D), the current moved set
// Y (M x D), the variance sigma2 and the outlier weight w, the posterior sums
//     p1 = P 1 (M), pt1 = P^T 1 (N), px = P X (M x D)
// and the negative log-likelihood, without forming the M x N posterior matrix P.
// With k(n, m) = exp(-|x_n - y_m|^2 / (2 sigma2)) and c = (2 pi sigma2)^(D/2) w/(1-w) M/N:
//     den_n = sum_m k(n, m) + c,  pt1_n = 1 - c/den_n,  p1_m = sum_n k(n, m)/den_n,
//     px_m = sum_n k(n, m)/den_n x_n,  loss = -sum_n ln den_n + N D/2 ln sigma2.
// A fixed point that no moving point reaches (den_n = 0, possible only with w = 0) counts as
// an outlier: pt1_n = 0, no share in p1 or px, and a loss term of -ln(DBL_MIN) in place of
// -ln 0 = +inf. Everything else follows the formulas above.

#include "cpd/FastGaussTransform.h"

#include <memory>

namespace cpd {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// The output of one E step.
struct Posteriors
{
    Vector p1;       // M: for every moving point, its posteriors summed over the fixed points
    Vector pt1;      // N: for every fixed point, its posteriors summed over the moving points
    Matrix px;       // M x D: P X
    double loss = 0; // negative log-likelihood (plus the variant's regulariser, see adjustLoss)
};

// Loss term of a fixed point that no moving point reaches: -ln(DBL_MIN).
double outlierLossFloor();

// An exponent below this makes exp() return exactly 0 (about -746.1).
double underflowExponent();

class GaussTransform
{
public:
    virtual ~GaussTransform() = default;
    // Fills out (resizing its members). X: fixed N x D, Y: moving M x D (same D), sigma2 > 0,
    // 0 <= w < 1. The fast engine lets fgt::fgt_error / fgt::ifgt_no_clusters through when
    // its method is Ifgt; Switched falls back to the tree instead.
    virtual void compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out) = 0;

    // Tested every few fixed points (and handed to the fast transforms): once set, compute
    // throws fgt::Interrupted and out is left unspecified. Null: never stopped.
    const fgt::StopFlag* stop = nullptr;
};

// Every fixed/moving pair exactly: M*N*D work, one scratch vector of M. Pairs whose exponent
// lies below underflowExponent() get 0 without calling exp (the same value, much faster).
class GaussTransformDirect final : public GaussTransform
{
public:
    void compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out) override;
};

enum FgtMethod
{
    DirectTreeMethod = 0,
    IfgtMethod = 1,
    SwitchedMethod = 2
};

// The same sums from fast Gauss transforms with bandwidth h = sqrt(2 sigma2): one transform
// over Y evaluated at X (the denominators), then one over X evaluated at Y for p1 and every
// column of px together. Absolute error per sum at most epsilon times the summed weights.
// Where the tree serves both transforms, they keep the same pairs (those within its cut-off),
// so both sums come from one neighbour search per fixed point, each Gaussian computed once.
class GaussTransformFgt final : public GaussTransform
{
public:
    void compute(const Matrix& X, const Matrix& Y, double sigma2, double w, Posteriors& out) override;
    // DirectTree, Ifgt, or for Switched Ifgt when h > breakpoint (strictly) and the series
    // accepts the bandwidth (see fgt::Ifgt), else DirectTree.
    std::unique_ptr<fgt::Transform> makeTransform(const Matrix& source, double h) const;

    double breakpoint = 0.3; // bandwidth (normalised units) where Switched changes method
    double epsilon = 1e-8;   // accuracy handed to the fast transforms
    int method = SwitchedMethod;

private:
    // The series for this source where the method asks for it and the series accepts the
    // bandwidth, else nullptr (the tree). Ifgt lets the series' refusal through.
    std::unique_ptr<fgt::Transform> seriesFor(const Matrix& source, double h) const;
    // The series' sums, or the tree's where series is null; Switched falls back to the tree
    // when the series refuses during the evaluation as well.
    void sums(const fgt::Transform* series, const Matrix& source, double h, const Matrix& target, const Matrix& weights,
        Matrix& out) const;
    // p1, pt1 and px of the E step with the tree for both sums; returns the loss's sum of
    // logarithms (without the sigma2 term).
    double treeSums(const Matrix& X, const Matrix& Y, double h, double c, Posteriors& out) const;
};

// A new GaussTransformFgt with the defaults above.
std::unique_ptr<GaussTransform> defaultGaussTransform();

} // namespace cpd
