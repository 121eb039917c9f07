#include "cpd/FastGaussTransform.h"

#include <nanoflann.hpp>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace fgt {

// Rows between two looks at the stop flag: a few milliseconds of work at most.
constexpr Eigen::Index kRowsBetweenStopTests = 256;

ifgt_no_clusters::ifgt_no_clusters()
    : fgt_error("IFGT decided that it didn't need any clusters. These parameters cannot be used "
                "for IFGT, try another method instead.")
{ }

std::int64_t choose(std::int64_t n, std::int64_t k)
{
    if (k < 0 || n < 0 || k > n)
        return 0;
    const std::int64_t kk = std::min(k, n - k);
    const std::int64_t m = std::max(k, n - k);
    // After step i the running value is C(m + i, i), an integer, so the division is exact.
    // It only grows, so stopping at the first value past the 64-bit range is enough, and
    // until then value * (m + i) < 2^63 * 2^63 fits the 128-bit intermediate.
    constexpr unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    unsigned __int128 value = 1;
    for (std::int64_t i = 1; i <= kk; ++i) {
        value = value * static_cast<unsigned __int128>(m + i) / static_cast<unsigned __int128>(i);
        if (value > limit)
            throw fgt_error("n choose k for " + std::to_string(n) + " and " + std::to_string(k) +
                            " caused an overflow. Dimensionality of the data might be too high.");
    }
    return static_cast<std::int64_t>(value);
}

double cutoffRadius(double h, double epsilon) { return h * std::sqrt(std::log(1.0 / epsilon)); }

// ---------------------------------------------------------------------------------------------
// Transform

Transform::Transform(const Matrix& source_, double bandwidth_)
    : source(source_)
    , bandwidth(bandwidth_)
{
    if (!(bandwidth_ > 0.0) || !std::isfinite(bandwidth_))
        throw fgt_error(
            "Gauss transform bandwidth must be a positive finite number, got " + std::to_string(bandwidth_) + ".");
}

void Transform::compute(const Matrix& target, Vector& out) const { compute(target, Vector::Ones(source.rows()), out); }

void Transform::compute(const Matrix& target, const Vector& weights, Vector& out) const
{
    Matrix result;
    compute(target, Matrix(weights), result);
    out = result.col(0);
}

void Transform::compute(const Matrix& target, const Matrix& weights, Matrix& out) const
{
    if (weights.rows() != source.rows())
        throw fgt_error("Gauss transform weights: " + std::to_string(weights.rows()) + " rows for " +
                        std::to_string(source.rows()) + " source points.");
    if (target.cols() != source.cols())
        throw fgt_error("Gauss transform target has " + std::to_string(target.cols()) + " columns, the source " +
                        std::to_string(source.cols()) + ".");
    evaluate(target, weights, out);
}

// ---------------------------------------------------------------------------------------------
// DirectTree

using KdTree = nanoflann::KDTreeEigenMatrixAdaptor<Matrix, -1, nanoflann::metric_L2>;

namespace {

    // Sources in up to three dimensions bucketed into cubic cells no smaller than the cut-off
    // radius, each cell's members stored together: the neighbours of a point lie in the at most
    // 3 x 3 x 3 cells about it, and every row of cells along x is one contiguous run. Scanning
    // those runs beats a kd-tree descent per query at the small bandwidths the tree serves.
    class CellGrid
    {
    public:
        static constexpr int kAxes = 3;

        // False when the source spans so many cells of side r that they would not fit the cap, or
        // holds a coordinate that is not finite.
        bool build(const Matrix& source, double r)
        {
            const Eigen::Index n = source.rows();
            const Eigen::Index dims = source.cols();
            // A coordinate that is no number has no cell (the kd-tree takes such sets).
            if (!source.allFinite())
                return false;
            std::array<double, kAxes> low {}, high {};
            for (int a = 0; a < kAxes; ++a) {
                low[a] = a < dims && n > 0 ? source.col(a).minCoeff() : 0.0;
                high[a] = a < dims && n > 0 ? source.col(a).maxCoeff() : 0.0;
            }
            // Wider cells only when the cells would outnumber the points: a couple of cells per
            // point keep the memory linear (a fresh table costs page faults on every build) while
            // the runs stay short.
            const double cap = 2.0 * static_cast<double>(n) + 64.0;
            side = r;
            for (int attempt = 0; attempt < 64; ++attempt) {
                double cells = 1.0;
                for (int a = 0; a < kAxes; ++a)
                    cells *= std::floor((high[a] - low[a]) / side) + 1.0;
                if (cells <= cap)
                    break;
                side *= 1.5;
            }
            std::int64_t total = 1;
            for (int a = 0; a < kAxes; ++a) {
                const double count = std::floor((high[a] - low[a]) / side) + 1.0;
                if (!(count <= cap))
                    return false;
                origin[a] = low[a];
                size[a] = static_cast<std::int64_t>(count);
                total *= size[a];
            }
            if (!(static_cast<double>(total) <= cap))
                return false;

            std::vector<std::int64_t> cellOf(static_cast<std::size_t>(n));
            start.assign(static_cast<std::size_t>(total) + 1, 0);
            for (Eigen::Index i = 0; i < n; ++i) {
                std::int64_t cell = 0;
                for (int a = kAxes - 1; a >= 0; --a) {
                    const double x = a < dims ? source(i, a) : 0.0;
                    cell = cell * size[a] + axisCell(a, x);
                }
                cellOf[static_cast<std::size_t>(i)] = cell;
                ++start[static_cast<std::size_t>(cell) + 1];
            }
            for (std::size_t c = 1; c < start.size(); ++c)
                start[c] += start[c - 1];
            std::vector<std::int64_t> next(start.begin(), start.end() - 1);
            coords.resize(static_cast<std::size_t>(n) * kAxes);
            rows.resize(static_cast<std::size_t>(n));
            for (Eigen::Index i = 0; i < n; ++i) {
                const auto slot =
                    static_cast<std::size_t>(next[static_cast<std::size_t>(cellOf[static_cast<std::size_t>(i)])]++);
                for (int a = 0; a < kAxes; ++a)
                    coords[slot * kAxes + static_cast<std::size_t>(a)] = a < dims ? source(i, a) : 0.0;
                rows[slot] = i;
            }
            return true;
        }

        // Calls visit(row, d2) for every source row with d2 = |point - s|^2 < r2 (strictly).
        template <class Visit>
        void within(const double* point, Eigen::Index dims, double r, double r2, Visit&& visit) const
        {
            std::array<double, kAxes> p {};
            std::array<std::int64_t, kAxes> first {}, last {};
            for (int a = 0; a < kAxes; ++a) {
                p[a] = a < dims ? point[a] : 0.0;
                // Cells as doubles first: a far point must not overflow the integer cast.
                const double lo = std::floor((p[a] - r - origin[a]) / side);
                const double hi = std::floor((p[a] + r - origin[a]) / side);
                if (!(hi >= 0.0) || !(lo < static_cast<double>(size[a])))
                    return;
                first[a] = lo < 0.0 ? 0 : static_cast<std::int64_t>(lo);
                last[a] = std::min(static_cast<std::int64_t>(hi), size[a] - 1);
            }
            for (std::int64_t z = first[2]; z <= last[2]; ++z) {
                for (std::int64_t y = first[1]; y <= last[1]; ++y) {
                    const std::int64_t row = (z * size[1] + y) * size[0];
                    const auto begin = static_cast<std::size_t>(start[static_cast<std::size_t>(row + first[0])]);
                    const auto end = static_cast<std::size_t>(start[static_cast<std::size_t>(row + last[0] + 1)]);
                    for (std::size_t s = begin; s < end; ++s) {
                        const double* q = &coords[s * kAxes];
                        const double dx = p[0] - q[0];
                        const double dy = p[1] - q[1];
                        const double dz = p[2] - q[2];
                        const double d2 = dx * dx + dy * dy + dz * dz;
                        if (d2 < r2)
                            visit(rows[s], d2);
                    }
                }
            }
        }

    private:
        std::int64_t axisCell(int a, double x) const
        {
            const auto cell = static_cast<std::int64_t>(std::floor((x - origin[a]) / side));
            return std::clamp<std::int64_t>(cell, 0, size[a] - 1);
        }

        double side = 1.0;
        std::array<double, kAxes> origin {};
        std::array<std::int64_t, kAxes> size {};
        std::vector<std::int64_t> start; // first slot of every cell, x fastest; one past the end last
        std::vector<double> coords;      // the sources by cell, three coordinates each
        std::vector<Eigen::Index> rows;  // source row of every slot
    };

} // namespace

// A grid where the points have at most three coordinates and fit one, a kd-tree otherwise.
struct DirectTree::Tree
{
    CellGrid grid;
    std::unique_ptr<KdTree> index;
};

DirectTree::DirectTree(const Matrix& source_, double h, double epsilon_)
    : Transform(source_, h)
    , epsilon(epsilon_)
    , tree(std::make_unique<Tree>())
{
    const double r = cutoffRadius(h, epsilon_);
    if (source_.cols() > CellGrid::kAxes || !(r > 0.0) || !std::isfinite(r) || !tree->grid.build(source_, r))
        tree->index = std::make_unique<KdTree>(source_.cols(), std::cref(source_), 10);
}

DirectTree::~DirectTree() = default;

void DirectTree::neighbours(const double* point, std::vector<Eigen::Index>& rows, std::vector<double>& gaussians) const
{
    rows.clear();
    gaussians.clear();
    const double r = cutoffRadius(bandwidth, epsilon);
    const double r2 = r * r;
    const double h2 = bandwidth * bandwidth;
    if (!tree->index) {
        tree->grid.within(point, source.cols(), r, r2, [&](Eigen::Index i, double d2) {
            rows.push_back(i);
            gaussians.push_back(std::exp(-d2 / h2));
        });
        return;
    }
    std::vector<std::pair<Eigen::Index, double>> found;
    tree->index->index->radiusSearch(point, r2, found, nanoflann::SearchParams(32, 0, false));
    for (const auto& [i, d2] : found) {
        rows.push_back(i);
        gaussians.push_back(std::exp(-d2 / h2));
    }
}

void DirectTree::evaluate(const Matrix& target, const Matrix& weights, Matrix& out) const
{
    const Eigen::Index columns = weights.cols();
    out.setZero(target.rows(), columns);
    std::vector<Eigen::Index> rows;
    std::vector<double> gaussians;
    std::vector<double> query(static_cast<std::size_t>(target.cols()));
    for (Eigen::Index j = 0; j < target.rows(); ++j) {
        if (j % kRowsBetweenStopTests == 0)
            throwIfStopped(stop);
        for (Eigen::Index d = 0; d < target.cols(); ++d)
            query[static_cast<std::size_t>(d)] = target(j, d);
        // One search serves every weight column.
        neighbours(query.data(), rows, gaussians);
        for (std::size_t k = 0; k < rows.size(); ++k)
            for (Eigen::Index c = 0; c < columns; ++c)
                out(j, c) += weights(rows[k], c) * gaussians[k];
    }
}

// ---------------------------------------------------------------------------------------------
// k-means

Clustering cluster(const Matrix& source, std::int64_t clusterCount, double epsilon, const StopFlag* stop)
{
    const Eigen::Index n = source.rows();
    const Eigen::Index dims = source.cols();
    if (n < 1)
        throw fgt_error("k-means clustering needs at least one point.");
    if (clusterCount < 1)
        throw fgt_error("k-means clustering needs at least one cluster.");
    const Eigen::Index k = static_cast<Eigen::Index>(clusterCount);

    Clustering out;
    out.centres.resize(k, dims);
    std::mt19937 random; // default seed 5489: the same source always gives the same clusters
    for (Eigen::Index c = 0; c < k; ++c) {
        // Multiply-shift maps a 32-bit draw onto 0..n-1 the same way on every platform.
        const auto index =
            static_cast<Eigen::Index>((static_cast<std::uint64_t>(random()) * static_cast<std::uint64_t>(n)) >> 32);
        out.centres.row(c) = source.row(index);
    }

    out.labels.assign(static_cast<std::size_t>(n), 0);
    out.counts.assign(static_cast<std::size_t>(k), 0);
    Matrix sums(k, dims);
    double previousTotal = 0.0;
    for (;;) {
        throwIfStopped(stop);
        sums.setZero();
        std::fill(out.counts.begin(), out.counts.end(), 0);
        double total = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            Eigen::Index best = 0;
            double bestDistance = std::numeric_limits<double>::infinity();
            for (Eigen::Index c = 0; c < k; ++c) {
                const double d2 = (source.row(i) - out.centres.row(c)).squaredNorm();
                if (d2 < bestDistance) {
                    bestDistance = d2;
                    best = c;
                }
            }
            out.labels[static_cast<std::size_t>(i)] = best;
            sums.row(best) += source.row(i);
            ++out.counts[static_cast<std::size_t>(best)];
            total += bestDistance;
        }
        for (Eigen::Index c = 0; c < k; ++c) {
            const auto count = out.counts[static_cast<std::size_t>(c)];
            if (count > 0)
                out.centres.row(c) = sums.row(c) / static_cast<double>(count);
            else
                out.centres.row(c).setZero();
        }
        const bool done = std::abs(total - previousTotal) <= epsilon;
        previousTotal = total;
        if (done)
            break;
    }

    out.radii = Vector::Constant(k, DBL_MIN);
    out.maxRadius = DBL_MIN;
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto c = static_cast<Eigen::Index>(out.labels[static_cast<std::size_t>(i)]);
        const double distance = (source.row(i) - out.centres.row(c)).norm();
        out.radii(c) = std::max(out.radii(c), distance);
        out.maxRadius = std::max(out.maxRadius, distance);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Ifgt

namespace {

    // Runs the monomial generator; visit(j, k, index) is told that slot j = v_k * slot index.
    // Returns the number of slots written. Slot 0 is the constant 1.
    template <class Visit> std::int64_t generateMonomials(Eigen::Index dimension, std::int64_t order, Visit&& visit)
    {
        std::vector<std::int64_t> heads(static_cast<std::size_t>(dimension), 0);
        std::int64_t end = 1;
        for (std::int64_t step = 1; step < order; ++step) {
            std::int64_t j = end;
            for (Eigen::Index k = 0; k < dimension; ++k) {
                const std::int64_t l = heads[static_cast<std::size_t>(k)];
                heads[static_cast<std::size_t>(k)] = j;
                for (std::int64_t index = l; index < end; ++index) {
                    visit(j, k, index);
                    ++j;
                }
            }
            end = j;
        }
        return order < 1 ? 0 : end;
    }

} // namespace

std::int64_t Ifgt::generatedMonomialCount(Eigen::Index dimension, std::int64_t order)
{
    return generateMonomials(dimension, order, [](std::int64_t, Eigen::Index, std::int64_t) {});
}

void Ifgt::monomials(const double* v, Eigen::Index dimension, std::int64_t order, double* out)
{
    if (order < 1)
        return;
    out[0] = 1.0;
    generateMonomials(
        dimension, order, [&](std::int64_t j, Eigen::Index k, std::int64_t index) { out[j] = v[k] * out[index]; });
}

Vector Ifgt::constantsFor(Eigen::Index dimension, std::int64_t order)
{
    const std::int64_t count = generatedMonomialCount(dimension, order);
    if (count < 1)
        return Vector();
    // Exponents of every monomial, built by the same recursion as the values.
    std::vector<std::vector<int>> exponents(
        static_cast<std::size_t>(count), std::vector<int>(static_cast<std::size_t>(dimension), 0));
    generateMonomials(dimension, order, [&](std::int64_t j, Eigen::Index k, std::int64_t index) {
        exponents[static_cast<std::size_t>(j)] = exponents[static_cast<std::size_t>(index)];
        ++exponents[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)];
    });
    Vector constants(count);
    for (std::int64_t j = 0; j < count; ++j) {
        double value = 1.0;
        for (int a : exponents[static_cast<std::size_t>(j)])
            for (int f = 1; f <= a; ++f)
                value *= 2.0 / f; // 2^|alpha| / alpha!, one factor per degree
        constants(j) = value;
    }
    return constants;
}

namespace {

    struct OrderChoice
    {
        std::int64_t order = 0;
        bool boundMet = false; // the error bound fell to epsilon within the largest order
    };

    // The error-bound loop, carried in logarithms: at small h the running factor (rx ry / h^2)^p / p!
    // overflows a double long before the Gaussian factor brings it back, and inf * 0 = NaN would
    // end the loop at once with a far too low order.
    OrderChoice chooseOrder(double rx, double r, double h, double epsilon)
    {
        const double h2 = h * h;
        const double logEpsilon = std::log(epsilon);
        OrderChoice choice;
        double logTemp = 0.0;
        double logError = std::numeric_limits<double>::infinity();
        while (!(logError <= logEpsilon) && choice.order <= 200) {
            ++choice.order;
            const double p = static_cast<double>(choice.order);
            const double ry = std::min((rx + std::sqrt(rx * rx + 2.0 * p * h2)) / 2.0, rx + r);
            logTemp += std::log(2.0 * rx * ry / (h2 * p));
            logError = logTemp - (rx - ry) * (rx - ry) / h2;
        }
        choice.boundMet = logError <= logEpsilon;
        return choice;
    }

} // namespace

std::int64_t Ifgt::truncationOrderFor(double rx, double r, double h, double epsilon)
{
    return chooseOrder(rx, r, h, epsilon).order;
}

Ifgt::Ifgt(const Matrix& source_, double h, double epsilon_, const StopFlag* stop_)
    : Transform(source_, h)
    , epsilon(epsilon_)
{
    stop = stop_;
    if (source_.rows() < 1)
        throw fgt_error("IFGT needs at least one source point.");
    if (!(epsilon_ > 0.0 && epsilon_ < 1.0))
        throw fgt_error("IFGT accuracy must lie in (0, 1), got " + std::to_string(epsilon_) + ".");
    const Eigen::Index dims = source_.cols();
    const double r = cutoffRadius(h, epsilon_);
    const long maxClusters = std::lround(20.0 / h);
    if (maxClusters < 1)
        throw ifgt_no_clusters();

    double bestCost = DBL_MAX;
    std::int64_t bestK = 0;
    for (long k = 1; k <= std::min<long>(maxClusters, kMaxClusters); ++k) {
        // cost > K for every K, so no later K can beat a cost already at or below it.
        if (static_cast<double>(k) >= bestCost)
            break;
        const double rx = std::pow(static_cast<double>(k), -1.0 / static_cast<double>(dims));
        const double n = std::min(static_cast<double>(k), std::pow(r / rx, static_cast<double>(dims)));
        const OrderChoice order = chooseOrder(rx, r, h, epsilon_);
        if (!order.boundMet)
            continue; // this K cannot reach epsilon, whatever it costs
        const double cost = static_cast<double>(choose(order.order - 1 + dims, dims)) * (n + 1.0) +
                            std::log(static_cast<double>(k)) + static_cast<double>(k);
        if (cost < bestCost) {
            bestCost = cost;
            bestK = k;
        }
    }
    if (bestK < 1)
        throw ifgt_no_clusters(); // no cluster count reaches epsilon

    clusterCount = bestK;
    clusters = cluster(source_, clusterCount, epsilon_, stop);

    const double rPrime = std::min(r, std::sqrt(static_cast<double>(dims)));
    const OrderChoice order = chooseOrder(clusters.maxRadius, rPrime, h, epsilon_);
    truncationOrder = order.order;
    choose(truncationOrder - 1 + dims, dims); // raises on overflow
    // Every buffer is sized from what the generator writes, not from a separate formula.
    monomialCount = generatedMonomialCount(dims, truncationOrder);
    if (!order.boundMet)
        throw fgt_error("IFGT cannot reach the accuracy " + std::to_string(epsilon_) + " at bandwidth " +
                        std::to_string(h) +
                        ": its clusters are too wide for any truncation order up to 201; "
                        "use the tree transform.");
    if (clusterCount * monomialCount > kMaxCoefficients)
        throw fgt_error("IFGT at bandwidth " + std::to_string(h) + " would need " + std::to_string(clusterCount) +
                        " clusters of " + std::to_string(monomialCount) +
                        " series terms, more than it may use; use the tree transform.");
    seriesConstants = constantsFor(dims, truncationOrder);

    cutoffSquares.resize(clusterCount);
    for (Eigen::Index c = 0; c < clusterCount; ++c) {
        const double reach = r + clusters.radii(c);
        cutoffSquares(c) = reach * reach;
    }
}

void Ifgt::evaluate(const Matrix& target, const Matrix& weights, Matrix& out) const
{
    const Eigen::Index dims = source.cols();
    const Eigen::Index columns = weights.cols();
    const Eigen::Index count = static_cast<Eigen::Index>(monomialCount);
    const double h = bandwidth;
    const double h2 = h * h;

    // Coefficients: cluster k, weight column c occupy rows k*P .. k*P+P-1 of column c.
    Matrix coefficients = Matrix::Zero(clusterCount * count, columns);
    Vector scaled(dims);
    Vector mono(count);
    for (Eigen::Index i = 0; i < source.rows(); ++i) {
        if (i % kRowsBetweenStopTests == 0)
            throwIfStopped(stop);
        const auto k = static_cast<Eigen::Index>(clusters.labels[static_cast<std::size_t>(i)]);
        double d2 = 0.0;
        for (Eigen::Index d = 0; d < dims; ++d) {
            const double delta = source(i, d) - clusters.centres(k, d);
            d2 += delta * delta;
            scaled(d) = delta / h;
        }
        const double g = std::exp(-d2 / h2);
        monomials(scaled.data(), dims, truncationOrder, mono.data());
        for (Eigen::Index c = 0; c < columns; ++c)
            coefficients.col(c).segment(k * count, count) += (weights(i, c) * g) * mono;
    }
    for (Eigen::Index k = 0; k < clusterCount; ++k)
        for (Eigen::Index c = 0; c < columns; ++c)
            coefficients.col(c).segment(k * count, count).array() *= seriesConstants.array();

    out.setZero(target.rows(), columns);
    for (Eigen::Index j = 0; j < target.rows(); ++j) {
        if (j % kRowsBetweenStopTests == 0)
            throwIfStopped(stop);
        for (Eigen::Index k = 0; k < clusterCount; ++k) {
            const double limit = cutoffSquares(k);
            double d2 = 0.0;
            bool inReach = true;
            for (Eigen::Index d = 0; d < dims; ++d) {
                const double delta = target(j, d) - clusters.centres(k, d);
                d2 += delta * delta;
                if (d2 > limit) {
                    inReach = false;
                    break;
                }
                scaled(d) = delta / h;
            }
            if (!inReach)
                continue;
            const double g = std::exp(-d2 / h2);
            monomials(scaled.data(), dims, truncationOrder, mono.data());
            for (Eigen::Index c = 0; c < columns; ++c)
                out(j, c) += g * coefficients.col(c).segment(k * count, count).dot(mono);
        }
    }
    // A series term that overflowed would otherwise come back as inf or NaN sums.
    if (!out.allFinite())
        throw fgt_error("IFGT sums at bandwidth " + std::to_string(h) + " are not finite; use the tree transform.");
}

} // namespace fgt
