#include "NumpyReference.h"

#include "cpd/GaussTransform.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>

using cpd::Matrix;
using cpd::Vector;

namespace {

struct Engine
{
    const char* name;
    std::function<std::unique_ptr<cpd::GaussTransform>()> make;
};

std::unique_ptr<cpd::GaussTransform> fgtEngine(int method, double breakpoint = 0.3)
{
    auto engine = std::make_unique<cpd::GaussTransformFgt>();
    engine->method = method;
    engine->breakpoint = breakpoint;
    return engine;
}

const std::vector<Engine>& engines()
{
    static const std::vector<Engine> all = {
        {"Direct", [] { return std::make_unique<cpd::GaussTransformDirect>(); }},
        {"DirectTree", [] { return fgtEngine(cpd::DirectTreeMethod); }},
        {"Ifgt", [] { return fgtEngine(cpd::IfgtMethod); }},
        {"Switched", [] { return fgtEngine(cpd::SwitchedMethod); }},
    };
    return all;
}

} // namespace

TEST(EStep, OnePairByHand)
{
    Matrix x(1, 3), y(1, 3);
    x << 0, 0, 0;
    y << 1, 0, 0; // d^2 = 1
    struct Case
    {
        double w, p1, loss;
    };
    for (const Engine& engine : engines()) {
        for (const Case& c : {Case {0.0, 1.0, 1.0 + 1.5 * std::log(0.5)}, Case {0.5, 0.0619721, -2.820791}}) {
            SCOPED_TRACE(std::string(engine.name) + " w=" + std::to_string(c.w));
            cpd::Posteriors p;
            engine.make()->compute(x, y, 0.5, c.w, p);
            EXPECT_NEAR(p.p1(0), c.p1, 1e-7);
            EXPECT_NEAR(p.pt1(0), c.p1, 1e-7);
            EXPECT_NEAR(p.loss, c.loss, 1e-6);
            EXPECT_NEAR(p.px(0, 0), 0.0, 1e-12);
        }
    }
}

TEST(EStep, EachEngineAgainstNumpy)
{
    const Matrix x = cpdtest::randomPoints(500, 1.0, 11);
    const Matrix y = cpdtest::randomPoints(400, 1.0, 12);
    for (double h : {0.2, 0.5, 1.0}) {
        const double sigma2 = h * h / 2.0;
        const double w = 0.1;
        const auto reference = cpdtest::numpyReference("estep", {{"X", x}, {"Y", y}}, {{"sigma2", sigma2}, {"w", w}});
        ASSERT_EQ(reference.size(), 4u);
        for (const Engine& engine : engines()) {
            SCOPED_TRACE(std::string(engine.name) + " h=" + std::to_string(h));
            cpd::Posteriors p;
            engine.make()->compute(x, y, sigma2, w, p);
            const bool exact = std::string(engine.name) == "Direct";
            const double tolerance = exact ? 1e-12 : 1e-6;
            EXPECT_LE((p.p1 - reference.at("p1").col(0)).cwiseAbs().maxCoeff(), tolerance);
            EXPECT_LE((p.pt1 - reference.at("pt1").col(0)).cwiseAbs().maxCoeff(), tolerance);
            EXPECT_LE((p.px - reference.at("px")).cwiseAbs().maxCoeff(), tolerance);
            EXPECT_NEAR(p.loss, reference.at("loss")(0, 0), (exact ? 1e-12 : 1e-7) * std::abs(p.loss));
            // Both sums count the same posteriors.
            EXPECT_NEAR(p.p1.sum(), p.pt1.sum(), exact ? 1e-9 : 1e-5);
        }
    }
}

TEST(EStep, SwitchedChangesMethodStrictlyAboveTheBreakpoint)
{
    const Matrix x = cpdtest::randomPoints(300, 1.0, 13);
    const Matrix y = cpdtest::randomPoints(200, 1.0, 14);
    const double sigma2 = 0.125; // h = sqrt(2 sigma2) = 0.5 exactly
    ASSERT_EQ(std::sqrt(2.0 * sigma2), 0.5);
    cpd::Posteriors switched, tree, ifgt;
    fgtEngine(cpd::DirectTreeMethod)->compute(x, y, sigma2, 0.1, tree);
    fgtEngine(cpd::IfgtMethod)->compute(x, y, sigma2, 0.1, ifgt);
    ASSERT_NE(tree.p1, ifgt.p1);

    fgtEngine(cpd::SwitchedMethod, 0.5)->compute(x, y, sigma2, 0.1, switched);
    EXPECT_EQ(switched.p1, tree.p1);
    EXPECT_EQ(switched.pt1, tree.pt1);
    EXPECT_EQ(switched.px, tree.px);
    EXPECT_EQ(switched.loss, tree.loss);

    fgtEngine(cpd::SwitchedMethod, std::nextafter(0.5, 0.0))->compute(x, y, sigma2, 0.1, switched);
    EXPECT_EQ(switched.p1, ifgt.p1);
    EXPECT_EQ(switched.px, ifgt.px);
    EXPECT_EQ(switched.loss, ifgt.loss);
}

// Without outliers (w = 0) a fixed point that no moving point reaches once gave 0/0 in its
// posterior and +inf in the loss. It is an outlier: no share in p1 or px, pt1 = 0 and a
// bounded loss term.
TEST(EStep, UnreachedFixedPointWithoutOutlierWeightStaysFinite)
{
    const Matrix y = cpdtest::randomPoints(50, 1.0, 15);
    const Matrix near = cpdtest::randomPoints(60, 1.0, 16);
    Matrix x(61, 3);
    x << near, Eigen::RowVector3d(1e3, 0, 0);
    const double sigma2 = 0.02;
    for (const Engine& engine : engines()) {
        SCOPED_TRACE(engine.name);
        cpd::Posteriors with, without;
        engine.make()->compute(x, y, sigma2, 0.0, with);
        engine.make()->compute(near, y, sigma2, 0.0, without);
        ASSERT_TRUE(std::isfinite(with.loss));
        ASSERT_TRUE(with.p1.allFinite() && with.pt1.allFinite() && with.px.allFinite());
        EXPECT_EQ(with.pt1(60), 0.0);
        // The Ifgt's clusters change with the extra point, so its sums move within its accuracy.
        const double tolerance = std::string(engine.name) == "Ifgt" ? 1e-6 : 1e-12;
        EXPECT_LE((with.p1 - without.p1).cwiseAbs().maxCoeff(), tolerance);
        EXPECT_LE((with.px - without.px).cwiseAbs().maxCoeff(), tolerance);
        EXPECT_NEAR(with.loss, without.loss - std::log(DBL_MIN) + 1.5 * std::log(sigma2), 1e-6 * std::abs(with.loss));
    }
}

// The exact engine skips pairs whose Gaussian underflows to 0. The skip must be exactly that:
// a pair whose exp() is the smallest subnormal still counts, one past it does not.
TEST(EStep, DirectSkipsOnlyPairsThatUnderflowToZero)
{
    struct Case
    {
        const char* name;
        double exponent; // -d^2 / (2 sigma2) of the one pair
        bool reached;
    };
    const double sigma2 = 0.5;
    for (const Case& c : {Case {"well inside", -700.0, true}, Case {"subnormal result", -745.0, true},
             Case {"underflows to zero", -746.5, false}, Case {"far beyond", -1e6, false}}) {
        SCOPED_TRACE(c.name);
        Matrix x(1, 3), y(1, 3);
        x << 0, 0, 0;
        y << std::sqrt(-c.exponent * 2.0 * sigma2), 0, 0;
        ASSERT_EQ(std::exp(c.exponent) > 0.0, c.reached);
        cpd::Posteriors p;
        cpd::GaussTransformDirect().compute(x, y, sigma2, 0.0, p);
        EXPECT_EQ(p.pt1(0), c.reached ? 1.0 : 0.0);
        EXPECT_EQ(p.p1(0), c.reached ? 1.0 : 0.0);
    }
}

// At small bandwidths most pairs underflow; the sums must still be those of the formula.
TEST(EStep, DirectAtSmallBandwidthsAgainstNumpy)
{
    const Matrix x = cpdtest::randomPoints(600, 1.0, 17);
    const Matrix y = cpdtest::randomPoints(500, 1.0, 18);
    for (double h : {0.1, 0.05, 0.02}) {
        SCOPED_TRACE("h=" + std::to_string(h));
        const double sigma2 = h * h / 2.0;
        const auto reference = cpdtest::numpyReference("estep", {{"X", x}, {"Y", y}}, {{"sigma2", sigma2}, {"w", 0.1}});
        ASSERT_EQ(reference.size(), 4u);
        cpd::Posteriors p;
        cpd::GaussTransformDirect().compute(x, y, sigma2, 0.1, p);
        EXPECT_LE((p.p1 - reference.at("p1").col(0)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LE((p.pt1 - reference.at("pt1").col(0)).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LE((p.px - reference.at("px")).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_NEAR(p.loss, reference.at("loss")(0, 0), 1e-12 * std::abs(p.loss));
    }
}

// Switched picks the series above its breakpoint; where the series refuses (a bandwidth far
// below the spread of the points) it must use the tree instead of failing the E step.
TEST(EStep, SwitchedUsesTheTreeWhereTheSeriesRefuses)
{
    const Matrix x = cpdtest::randomPoints(400, 1.0, 19);
    const Matrix y = cpdtest::randomPoints(300, 1.0, 20);
    for (double h : {0.05, 0.02, 0.01}) {
        SCOPED_TRACE("h=" + std::to_string(h));
        const double sigma2 = h * h / 2.0;
        cpd::Posteriors tree, switched;
        ASSERT_THROW(fgtEngine(cpd::IfgtMethod)->compute(x, y, sigma2, 0.1, tree), fgt::fgt_error);
        fgtEngine(cpd::DirectTreeMethod)->compute(x, y, sigma2, 0.1, tree);
        ASSERT_NO_THROW(fgtEngine(cpd::SwitchedMethod, 0.0)->compute(x, y, sigma2, 0.1, switched));
        EXPECT_EQ(switched.p1, tree.p1);
        EXPECT_EQ(switched.px, tree.px);
        EXPECT_EQ(switched.loss, tree.loss);
    }
}

// The tree engine computes both sums of the E step from one neighbour search per fixed point.
// At small bandwidths most pairs lie beyond its cut-off; what it keeps must still give the
// formula's posteriors, with and without the outlier weight. Every fixed point has a moving
// partner well within h, so den_n > 1/2 and each sum's bound epsilon * sum|weights| is below
// epsilon * 2N.
TEST(EStep, TreeAtSmallBandwidthsAgainstNumpy)
{
    const Matrix x = cpdtest::randomPoints(600, 1.0, 21);
    const double epsilon = 1e-8; // the engine's default
    const double bound = epsilon * 2.0 * static_cast<double>(x.rows());
    for (double h : {0.05, 0.02}) {
        const Matrix y = x + cpdtest::randomPoints(600, 0.1 * h, 22);
        for (double w : {0.1, 0.0}) {
            SCOPED_TRACE("h=" + std::to_string(h) + " w=" + std::to_string(w));
            const double sigma2 = h * h / 2.0;
            const auto reference =
                cpdtest::numpyReference("estep", {{"X", x}, {"Y", y}}, {{"sigma2", sigma2}, {"w", w}});
            ASSERT_EQ(reference.size(), 4u);
            cpd::Posteriors p;
            fgtEngine(cpd::DirectTreeMethod)->compute(x, y, sigma2, w, p);
            EXPECT_LE((p.p1 - reference.at("p1").col(0)).cwiseAbs().maxCoeff(), bound);
            EXPECT_LE((p.pt1 - reference.at("pt1").col(0)).cwiseAbs().maxCoeff(), bound);
            EXPECT_LE((p.px - reference.at("px")).cwiseAbs().maxCoeff(), bound);
            EXPECT_NEAR(p.loss, reference.at("loss")(0, 0), 1e-7 * std::abs(p.loss));
            EXPECT_NEAR(p.p1.sum(), p.pt1.sum(), bound);
        }
    }
}
