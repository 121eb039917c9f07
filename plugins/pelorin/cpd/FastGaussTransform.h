#pragma once

// Fast Gauss transforms: at every target point t_j the weighted sum
//     G(t_j) = sum_i w_i * exp(-|t_j - s_i|^2 / h^2)
// over the source points s_i, approximated to an absolute error of at most
// epsilon * sum_i |w_i|. Two engines share one interface:
//   - DirectTree sums only the sources within the cut-off radius r = h*sqrt(ln(1/eps))
//     (found in cells no smaller than r for up to three coordinates, with a kd-tree beyond);
//     every term it drops is below eps*|w_i|.
//   - Ifgt (improved fast Gauss transform) clusters the sources with k-means and replaces
//     each cluster's contribution by a truncated Taylor series in monomials; cluster count
//     and truncation order follow from h and eps.
// Points are rows of dense double matrices (any column count D, the same for source and
// target). A transform keeps a reference to its source matrix, which must outlive it.
// Transforms are not shared between threads; evaluation does not change them.
//
// Stopping: a transform given a stop flag tests it every few rows of its long loops (the
// evaluation, the k-means passes of the series) and throws Interrupted once it is set, so
// that a run ends soon after another thread asks for it.

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fgt {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Impossible parameters (also the overflow of choose).
class fgt_error : public std::runtime_error
{
public:
    explicit fgt_error(const std::string& message)
        : std::runtime_error(message)
    { }
};

// Thrown out of the long loops when their stop flag is set. Deliberately no std::exception:
// only the code that set up the flag catches it, never a handler of ordinary errors.
struct Interrupted
{ };

using StopFlag = std::atomic<bool>;

// Throws Interrupted when stop is given and set.
inline void throwIfStopped(const StopFlag* stop)
{
    if (stop && stop->load(std::memory_order_relaxed))
        throw Interrupted {};
}

// Raised by Ifgt when the bandwidth leaves it no cluster (h > 40, or no candidate count).
class ifgt_no_clusters : public fgt_error
{
public:
    ifgt_no_clusters();
};

// Binomial coefficient n over k, exact. Raises fgt_error ("n choose k for <n> and <k> caused
// an overflow. ...") when the value does not fit a signed 64-bit integer. 0 when k < 0 or k > n.
std::int64_t choose(std::int64_t n, std::int64_t k);

// Cut-off radius beyond which a Gaussian term is below eps: h * sqrt(ln(1/eps)).
double cutoffRadius(double h, double epsilon);

class Transform
{
public:
    // Raises fgt_error when h is not a positive finite number.
    Transform(const Matrix& source, double bandwidth);
    virtual ~Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    // Sums with every weight 1.
    void compute(const Matrix& target, Vector& out) const;
    // Sums with one weight per source row; out gets one entry per target row.
    void compute(const Matrix& target, const Vector& weights, Vector& out) const;
    // Sums for several weight columns at once (weights: source rows x W); out is
    // target rows x W. Column c equals compute(target, weights.col(c)) bit for bit.
    void compute(const Matrix& target, const Matrix& weights, Matrix& out) const;

    const Matrix& source;
    const double bandwidth;
    // Tested while evaluating (see the file comment); null: never stopped.
    const StopFlag* stop = nullptr;

protected:
    // Sets out to zero (target rows x weight columns) and adds the sums.
    virtual void evaluate(const Matrix& target, const Matrix& weights, Matrix& out) const = 0;
};

class DirectTree final : public Transform
{
public:
    DirectTree(const Matrix& source, double h, double epsilon);
    ~DirectTree() override;

    // The source rows within the cut-off radius of one point (D values) and their Gaussians
    // exp(-|point - s_i|^2 / h^2), replacing the contents of both lists (same order).
    void neighbours(const double* point, std::vector<Eigen::Index>& rows, std::vector<double>& gaussians) const;

    const double epsilon;

protected:
    void evaluate(const Matrix& target, const Matrix& weights, Matrix& out) const override;

private:
    struct Tree;
    std::unique_ptr<Tree> tree;
};

// K-means clustering of the source rows.
struct Clustering
{
    double maxRadius = 0.0;           // largest distance of a point from its centre
    std::vector<std::int64_t> labels; // cluster of every source row
    Matrix centres;                   // K x D
    std::vector<std::int64_t> counts; // members per cluster (last assignment pass)
    Vector radii;                     // per cluster, largest member distance from the centre
};

// K start centres drawn (with repeats) from the rows by a mt19937 with its default seed,
// then Lloyd passes until the total squared distance changes by at most eps. A centre that
// loses all members moves to the origin and stays a candidate. Deterministic for equal input.
// Raises fgt_error when the source is empty or K < 1; throws Interrupted between passes once
// `stop` is set.
Clustering cluster(const Matrix& source, std::int64_t clusterCount, double epsilon, const StopFlag* stop = nullptr);

// The series keeps its promise (absolute error at most epsilon * sum|w|) or refuses: the
// constructor raises ifgt_no_clusters when no cluster count up to kMaxClusters reaches epsilon
// by the error bound, fgt_error when the real clusters need an order above 201, or when the series would hold
// more than kMaxCoefficients terms (clusters times monomials, per weight column), which is
// where an evaluation would take minutes and gigabytes. Small bandwidths relative to the data
// end here; the tree transform serves them. evaluate raises fgt_error rather than return a
// non-finite sum.
class Ifgt final : public Transform
{
public:
    static constexpr long kMaxClusters = 1000;
    static constexpr std::int64_t kMaxCoefficients = 1 << 21;

    // Raises ifgt_no_clusters when h > 40 (round(20/h) < 1) or no cluster count qualifies; fgt_error for an empty
    // source, an epsilon outside (0, 1), when the monomial count overflows, or for the limits above.
    // `stop` is kept for the evaluation and tested by the clustering already.
    Ifgt(const Matrix& source, double h, double epsilon, const StopFlag* stop = nullptr);

    // The monomials of total degree below `order` of the vector v (dimension entries), in the
    // order shared by the coefficients and seriesConstants; out must hold
    // generatedMonomialCount(dimension, order) values.
    static void monomials(const double* v, Eigen::Index dimension, std::int64_t order, double* out);
    // How many values monomials() writes for this dimension and order.
    static std::int64_t generatedMonomialCount(Eigen::Index dimension, std::int64_t order);
    // 2^|alpha| / alpha! for every monomial, in the same order.
    static Vector constantsFor(Eigen::Index dimension, std::int64_t order);
    // Truncation order for cluster radius rx and cut-off r (the error bound loop, 1..201; 201
    // also when even that order misses epsilon).
    static std::int64_t truncationOrderFor(double rx, double r, double h, double epsilon);

    const double epsilon;
    std::int64_t clusterCount = 0;
    Clustering clusters;
    std::int64_t truncationOrder = 0;
    std::int64_t monomialCount = 0;
    Vector seriesConstants;
    Vector cutoffSquares;

protected:
    void evaluate(const Matrix& target, const Matrix& weights, Matrix& out) const override;
};

} // namespace fgt
