#include "NumpyReference.h"

#include "cpd/FastGaussTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using fgt::Matrix;
using fgt::Vector;

namespace {

Vector randomWeights(Eigen::Index count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 2.0);
    Vector w(count);
    for (Eigen::Index i = 0; i < count; ++i)
        w(i) = uniform(random);
    return w;
}

} // namespace

TEST(FgtChoose, ExactBinomialsIncludingThoseADoubleProductTruncates)
{
    struct Case
    {
        std::int64_t n, k, expected;
    };
    // 58, 113 and 116 over 3 come out one short when the double product is truncated.
    for (const Case& c : {Case {5, 3, 10}, Case {3, 3, 1}, Case {203, 3, 1373701}, Case {58, 3, 30856},
             Case {113, 3, 234136}, Case {116, 3, 253460}, Case {62, 31, 465428353255261088}})
        EXPECT_EQ(fgt::choose(c.n, c.k), c.expected) << c.n << " over " << c.k;
}

TEST(FgtChoose, OverflowRaisesWithItsText)
{
    try {
        fgt::choose(200, 100);
        FAIL() << "no overflow reported";
    } catch (const fgt::fgt_error& e) {
        EXPECT_STREQ(e.what(), "n choose k for 200 and 100 caused an overflow. Dimensionality of the data might "
                               "be too high.");
    }
}

TEST(FgtMonomials, ThreeDimensionsOrderThreeValuesAndConstants)
{
    const double v[3] = {2.0, 3.0, 5.0};
    double out[10];
    ASSERT_EQ(fgt::Ifgt::generatedMonomialCount(3, 3), 10);
    fgt::Ifgt::monomials(v, 3, 3, out);
    const double expected[10] = {1, 2, 3, 5, 4, 6, 10, 9, 15, 25};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
    Vector constants = fgt::Ifgt::constantsFor(3, 3);
    Vector expectedConstants(10);
    expectedConstants << 1, 2, 2, 2, 2, 4, 4, 2, 4, 2;
    EXPECT_EQ(constants, expectedConstants);
}

TEST(FgtMonomials, GeneratorCountMatchesTheBinomialForEveryOrder)
{
    for (std::int64_t p = 1; p <= 201; ++p)
        ASSERT_EQ(fgt::Ifgt::generatedMonomialCount(3, p), fgt::choose(p - 1 + 3, 3)) << "order " << p;
}

// The order 56 once sized its buffers one short of what the generator writes; under the
// sanitizer an evaluation at that order must run clean and agree with the brute-force sum.
TEST(FgtIfgt, FinalOrder56RunsCleanAndAccurately)
{
    const double h = 0.4;
    const double r = fgt::cutoffRadius(h, 1e-8);
    // Find a spread of the source that gives the clustering a largest radius of order 56.
    std::unique_ptr<fgt::Ifgt> ifgt;
    Matrix source;
    for (double extent = 0.5; extent < 4.0 && !ifgt; extent += 0.05) {
        source = cpdtest::randomPoints(200, extent, 7);
        auto candidate = std::make_unique<fgt::Ifgt>(source, h, 1e-8);
        if (candidate->truncationOrder == 56)
            ifgt = std::move(candidate);
    }
    ASSERT_TRUE(ifgt) << "no source spread gave order 56 (r " << r << ")";
    EXPECT_EQ(ifgt->monomialCount, 30856);
    EXPECT_EQ(ifgt->seriesConstants.size(), 30856);
    const Matrix target = cpdtest::randomPoints(50, 1.0, 8);
    const Vector w = randomWeights(source.rows(), 9);
    Vector fast;
    ifgt->compute(target, w, fast);
    Vector exact = Vector::Zero(target.rows());
    for (Eigen::Index j = 0; j < target.rows(); ++j)
        for (Eigen::Index i = 0; i < source.rows(); ++i)
            exact(j) += w(i) * std::exp(-(target.row(j) - source.row(i)).squaredNorm() / (h * h));
    EXPECT_LE((fast - exact).cwiseAbs().maxCoeff(), 1e-8 * w.cwiseAbs().sum());
}

TEST(FgtTransforms, AgainstBruteForceNumpySums)
{
    const Matrix source = cpdtest::randomPoints(2000, 1.0, 1);
    const Matrix target = cpdtest::randomPoints(2000, 1.2, 2);
    const Vector w = randomWeights(2000, 3);
    const double epsilon = 1e-8;
    struct Case
    {
        const char* engine;
        double h;
    };
    for (const Case& c : {Case {"ifgt", 0.5}, Case {"ifgt", 1.0}, Case {"ifgt", 2.0}, Case {"tree", 0.05},
             Case {"tree", 0.2}, Case {"tree", 1.0}}) {
        SCOPED_TRACE(std::string(c.engine) + " h=" + std::to_string(c.h));
        const auto reference =
            cpdtest::numpyReference("gauss", {{"source", source}, {"target", target}, {"weights", w}}, {{"h", c.h}});
        ASSERT_EQ(reference.count("sums"), 1u);
        std::unique_ptr<fgt::Transform> t;
        if (std::string(c.engine) == "ifgt")
            t = std::make_unique<fgt::Ifgt>(source, c.h, epsilon);
        else
            t = std::make_unique<fgt::DirectTree>(source, c.h, epsilon);
        Vector sums;
        t->compute(target, w, sums);
        ASSERT_EQ(sums.size(), target.rows());
        EXPECT_LE((sums - reference.at("sums").col(0)).cwiseAbs().maxCoeff(), epsilon * w.cwiseAbs().sum());

        // Several weight columns at once give each column's own sums bit for bit.
        Matrix weights(2000, 2);
        weights << w, Vector::Ones(2000);
        Matrix both;
        t->compute(target, weights, both);
        Vector unit;
        t->compute(target, unit);
        EXPECT_EQ(Vector(both.col(0)), sums);
        EXPECT_EQ(Vector(both.col(1)), unit);
    }
}

TEST(FgtIfgt, BandwidthLimitOfTheClusterCount)
{
    const Matrix source = cpdtest::randomPoints(100, 1.0, 4);
    try {
        fgt::Ifgt(source, 41.0, 1e-8);
        FAIL() << "h = 41 accepted";
    } catch (const fgt::ifgt_no_clusters& e) {
        EXPECT_STREQ(e.what(), "IFGT decided that it didn't need any clusters. These parameters cannot be used for "
                               "IFGT, try another method instead.");
    }
    const fgt::Ifgt one(source, 40.0, 1e-8);
    EXPECT_EQ(one.clusterCount, 1);
    EXPECT_THROW(fgt::Ifgt(source, 0.0, 1e-8), fgt::fgt_error);
    EXPECT_THROW(fgt::DirectTree(source, std::nan(""), 1e-8), fgt::fgt_error);
}

TEST(FgtTransforms, CutoffEdges)
{
    const double h = 1.0;
    const double r = fgt::cutoffRadius(h, 1e-8);
    Matrix source = Matrix::Zero(1, 3);
    struct Case
    {
        const char* name;
        double distance;
        bool tree, ifgt; // contributes?
    };
    // The tree keeps d^2 < r^2 strictly; the series keeps d^2 <= (r + radius)^2.
    for (const Case& c : {Case {"inside", r * (1 - 1e-9), true, true}, Case {"exactly at r", r, false, true},
             Case {"outside", r * (1 + 1e-9), false, false}}) {
        SCOPED_TRACE(c.name);
        Matrix target(1, 3);
        target << c.distance, 0, 0;
        Vector out;
        fgt::DirectTree(source, h, 1e-8).compute(target, out);
        EXPECT_EQ(out(0) > 0.0, c.tree) << out(0);
        fgt::Ifgt ifgt(source, h, 1e-8);
        ifgt.compute(target, out);
        EXPECT_EQ(out(0) > 0.0, c.ifgt) << out(0);
    }
}

TEST(FgtCluster, SameCentresTwice)
{
    const Matrix source = cpdtest::randomPoints(500, 1.0, 5);
    const fgt::Clustering a = fgt::cluster(source, 7, 1e-8);
    const fgt::Clustering b = fgt::cluster(source, 7, 1e-8);
    EXPECT_EQ(a.centres, b.centres);
    EXPECT_EQ(a.labels, b.labels);
    // Every point carries the label of its nearest centre, and the radii cover the members.
    for (Eigen::Index i = 0; i < source.rows(); ++i) {
        Eigen::Index nearest;
        (a.centres.rowwise() - source.row(i)).rowwise().squaredNorm().minCoeff(&nearest);
        const auto label = a.labels[static_cast<std::size_t>(i)];
        EXPECT_EQ(label, nearest);
        EXPECT_LE((source.row(i) - a.centres.row(label)).norm(), a.radii(label));
    }
    EXPECT_EQ(a.maxRadius, a.radii.maxCoeff());
}

// Three points on a line and three start centres drawn from rows 2, 0, 2 (the generator's
// first draws): the duplicate centre loses every member, moves to the origin and then wins
// the point at 0.2, which it would never reach from its start at 1.
TEST(FgtCluster, EmptiedCentreMovesToTheOriginAndStaysACandidate)
{
    Matrix source(3, 3);
    source << 5, 0, 0, 0.2, 0, 0, 1, 0, 0;
    const fgt::Clustering c = fgt::cluster(source, 3, 1e-12);
    Matrix expected(3, 3);
    expected << 1, 0, 0, 5, 0, 0, 0.2, 0, 0;
    EXPECT_TRUE(c.centres.isApprox(expected, 1e-15)) << c.centres;
    EXPECT_EQ(c.counts, (std::vector<std::int64_t> {1, 1, 1}));
    EXPECT_EQ(c.labels, (std::vector<std::int64_t> {1, 2, 0}));
}

// The series either keeps its bound epsilon * sum|w| or refuses with fgt_error; it never comes
// back with NaN or a wrong sum. Small bandwidths once overflowed the error-bound loop (a NaN
// order) and gave NaN sums, or asked for thousands of clusters of high order (minutes per
// evaluation). The tree transform keeps the bound at every bandwidth.
TEST(FgtIfgt, KeepsItsBoundOrRefusesOnAUnitCube)
{
    Matrix source = cpdtest::randomPoints(1500, 0.5, 21);
    Matrix target = cpdtest::randomPoints(1200, 0.5, 22);
    source.array() += 0.5;
    target.array() += 0.5;
    const Vector w = randomWeights(source.rows(), 23);
    const double epsilon = 1e-8;
    const double bound = epsilon * w.cwiseAbs().sum();
    struct Case
    {
        double h;
        bool mustAccept; // the series is the right tool here and must not refuse
    };
    for (const Case& c : {Case {2.0, true}, Case {1.0, true}, Case {0.5, true}, Case {0.3, false}, Case {0.2, false},
             Case {0.1, false}, Case {0.05, false}, Case {0.02, false}, Case {0.01, false}}) {
        SCOPED_TRACE("h=" + std::to_string(c.h));
        const auto reference =
            cpdtest::numpyReference("gauss", {{"source", source}, {"target", target}, {"weights", w}}, {{"h", c.h}});
        ASSERT_EQ(reference.count("sums"), 1u);
        const Vector exact = reference.at("sums").col(0);

        Vector tree;
        fgt::DirectTree(source, c.h, epsilon).compute(target, w, tree);
        EXPECT_LE((tree - exact).cwiseAbs().maxCoeff(), bound);

        std::unique_ptr<fgt::Ifgt> ifgt;
        try {
            ifgt = std::make_unique<fgt::Ifgt>(source, c.h, epsilon);
        } catch (const fgt::fgt_error& e) {
            EXPECT_FALSE(c.mustAccept) << e.what();
            continue;
        }
        EXPECT_LE(ifgt->clusterCount * ifgt->monomialCount, fgt::Ifgt::kMaxCoefficients);
        Vector sums;
        try {
            ifgt->compute(target, w, sums);
        } catch (const fgt::fgt_error& e) {
            EXPECT_FALSE(c.mustAccept) << e.what();
            continue;
        }
        ASSERT_TRUE(sums.allFinite());
        EXPECT_LE((sums - exact).cwiseAbs().maxCoeff(), bound)
            << "K " << ifgt->clusterCount << " p " << ifgt->truncationOrder;
    }
}

// Where a loop without logarithms overflowed (rx ry / h^2 large), the order must still grow
// until the bound is met, and an order that cannot meet it is reported as the ceiling 201.
TEST(FgtIfgt, TruncationOrderSurvivesSmallBandwidths)
{
    const double epsilon = 1e-8;
    const double h = 0.02;
    const double r = fgt::cutoffRadius(h, epsilon);
    // Clusters as wide as the bandwidth: a modest order suffices.
    const std::int64_t modest = fgt::Ifgt::truncationOrderFor(h, r, h, epsilon);
    EXPECT_GT(modest, 10);
    EXPECT_LT(modest, 201);
    // Clusters fifty bandwidths wide: no order up to 201 reaches 1e-8.
    EXPECT_EQ(fgt::Ifgt::truncationOrderFor(1.0, r, h, epsilon), 201);
}

// The tree transform finds its neighbours in cells of the cut-off radius for up to three
// coordinates and with a kd-tree beyond. Layouts that stress the cells: fewer axes than three,
// a far outlier that makes the cells coarse, targets outside the sources' box, sources that
// all coincide, and four coordinates. Every sum must keep the bound against numpy.
TEST(FgtTransforms, TreeKeepsItsBoundOnAwkwardLayouts)
{
    const double epsilon = 1e-8;
    struct Case
    {
        const char* name;
        Matrix source, target;
        double h;
    };
    auto columns = [](const Matrix& m, Eigen::Index count) { return Matrix(m.leftCols(count)); };
    const Matrix cloud = cpdtest::randomPoints(1500, 1.0, 31);
    const Matrix probes = cpdtest::randomPoints(800, 1.3, 32);
    Matrix withOutlier = cloud;
    withOutlier.row(0) << 1e6, -1e6, 3e5;
    Matrix coincident = Matrix::Constant(300, 3, 0.25);
    Matrix farTargets = probes;
    farTargets.col(0).array() += 5.0;
    farTargets.topRows(400).col(0).array() -= 5.0; // half of them back among the sources
    Matrix fourD(1200, 4);
    fourD << cpdtest::randomPoints(1200, 1.0, 33), cpdtest::randomPoints(1200, 1.0, 34).col(0);
    Matrix fourDProbes(600, 4);
    fourDProbes << cpdtest::randomPoints(600, 1.0, 35), cpdtest::randomPoints(600, 1.0, 36).col(0);
    const Case cases[] = {
        {"one coordinate", columns(cloud, 1), columns(probes, 1), 0.01},
        {"two coordinates", columns(cloud, 2), columns(probes, 2), 0.03},
        {"three coordinates", cloud, probes, 0.05},
        {"a far outlier coarsens the cells", withOutlier, probes, 0.02},
        {"targets beyond the sources' box", cloud, farTargets, 0.1},
        {"every source in one place", coincident, probes, 0.3},
        {"four coordinates", fourD, fourDProbes, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector w = randomWeights(c.source.rows(), 37);
        const auto reference = cpdtest::numpyReference(
            "gauss", {{"source", c.source}, {"target", c.target}, {"weights", w}}, {{"h", c.h}});
        ASSERT_EQ(reference.count("sums"), 1u);
        const Vector exact = reference.at("sums").col(0);
        ASSERT_GT(exact.cwiseAbs().maxCoeff(), 1e-3); // some target does reach a source
        Vector sums;
        fgt::DirectTree(c.source, c.h, epsilon).compute(c.target, w, sums);
        ASSERT_EQ(sums.size(), c.target.rows());
        EXPECT_LE((sums - exact).cwiseAbs().maxCoeff(), epsilon * w.cwiseAbs().sum());
    }
}
