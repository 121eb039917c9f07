/*
 * Tests the machinery that the rigid, affine and non-rigid registrations share: the starting
 * variance, the Gaussian kernel, RMS normalisation, per-iteration callbacks, stop requests,
 * refusals before the loop, and failures on non-finite steps. Several checks compare against
 * values returned by cpdtest::numpyReference for the same inputs. rigidPair supplies an exactly
 * related pair so that runs converge. SpoilingEngine wraps the direct E step and corrupts its
 * output from a chosen call on, which drives the failure paths.
 */
#include "NumpyReference.h"

#include "cpd/Affine.h"
#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using cpd::Matrix;
using cpd::Vector;

namespace {

// A rigidly moved copy of a random cloud, so that the runs below converge.
void rigidPair(Matrix& fixed, Matrix& moving)
{
    // Seed 21 makes the cloud the same on every run, so iteration counts are repeatable.
    moving = cpdtest::randomPoints(120, 1.0, 21);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 0, 1)).toRotationMatrix();
    // Rows are points, so multiplying by rotation.transpose() rotates each row: fixed is moving
    // turned 0.3 rad about z, doubled, then shifted by (5, -2, 1).
    fixed = ((2.0 * moving * rotation.transpose()).rowwise() + Eigen::RowVector3d(5, -2, 1)).eval();
}

// Direct E step that spoils its output from a given call on.
class SpoilingEngine : public cpd::GaussTransform
{
public:
    // NaNLoss spoils only the E step's loss; NoCorrespondences zeroes the posterior sums that the
    // M step works from.
    enum Spoil
    {
        NaNLoss,
        NoCorrespondences
    };
    SpoilingEngine(int fromCall_, Spoil spoil_)
        : fromCall(fromCall_)
        , spoil(spoil_)
    { }
    void compute(const Matrix& X, const Matrix& Y, double sigma2, double w, cpd::Posteriors& out) override
    {
        // The real posteriors are computed first, so calls before fromCall give exact results.
        direct.compute(X, Y, sigma2, w, out);
        // The count is incremented before the test, so the first call is 1: with fromCall 4, calls
        // 1 to 3 pass untouched and call 4 and every later call are spoiled.
        if (++calls < fromCall)
            return;
        if (spoil == NaNLoss) {
            out.loss = std::numeric_limits<double>::quiet_NaN();
        } else {
            // With every sum zeroed the M step has no weight to fit to; the test below expects
            // this to give a non-finite transform.
            out.p1.setZero();
            out.pt1.setZero();
            out.px.setZero();
        }
    }
    int calls = 0;
    int fromCall;
    Spoil spoil;
    cpd::GaussTransformDirect direct;
};

} // namespace

TEST(CpdFramework, InitialSigma2)
{
    Matrix x(2, 3), y(1, 3);
    x << 0, 0, 0, 1, 0, 0;
    y << 0, 0, 0;
    // The squared distances from the one y point to the two x points are 0 and 1. Their sum, 1,
    // divided by D*M*N = 3*1*2 = 6, gives 1/6.
    EXPECT_DOUBLE_EQ(cpd::initialSigma2(x, y), 1.0 / 6.0);

    const Matrix fixed = cpdtest::randomPoints(70, 1.0, 22);
    const Matrix moving = cpdtest::randomPoints(50, 2.0, 23);
    const auto reference = cpdtest::numpyReference("sigma2", {{"X", fixed}, {"Y", moving}});
    ASSERT_EQ(reference.count("sigma2"), 1u);
    EXPECT_NEAR(cpd::initialSigma2(fixed, moving), reference.at("sigma2")(0, 0), 1e-12);
}

TEST(CpdFramework, GaussianKernelAgainstScipy)
{
    const Matrix y = cpdtest::randomPoints(80, 1.0, 24);
    const Matrix g = cpd::gaussianKernel(y, 0.7);
    const auto reference = cpdtest::numpyReference("kernel", {{"Y", y}}, {{"beta", 0.7}});
    ASSERT_EQ(reference.count("G"), 1u);
    // The bound of 1e-14 allows only rounding differences from the reference kernel.
    EXPECT_LE((g - reference.at("G")).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_EQ(g, g.transpose());
    // Each diagonal entry is exp of a zero distance, so exact equality with 1 is expected.
    EXPECT_TRUE((g.diagonal().array() == 1.0).all());
}

TEST(CpdFramework, NormalizeByRmsRadiusWithOwnOrSharedScale)
{
    // Fixed: centroid (1,1,1), RMS radius 2. Moving: centroid (5,5,5), RMS radius 1.
    Matrix fixed(2, 3), moving(2, 3);
    // Each fixed point lies 2 from (1,1,1) and each moving point lies 1 from (5,5,5), giving the
    // radii in the comment above.
    fixed << 3, 1, 1, -1, 1, 1;
    moving << 5, 5, 6, 5, 5, 4;
    struct Case
    {
        const char* name;
        bool swap, shared;
        double fixedScale, movingScale;
    };
    // With shared scale, both sets are divided by the larger radius, 2, whichever side holds it;
    // with own scales, swapping the inputs swaps the scales.
    for (const Case& c : {Case {"own", false, false, 2, 1}, Case {"shared, fixed larger", false, true, 2, 2},
             Case {"shared, moving larger", true, true, 2, 2}, Case {"own, swapped", true, false, 1, 2}}) {
        SCOPED_TRACE(c.name);
        Matrix f = c.swap ? moving : fixed;
        Matrix m = c.swap ? fixed : moving;
        const Matrix originalF = f, originalM = m;
        cpd::Result out;
        ASSERT_TRUE(cpd::normalize(f, m, out, c.shared));
        EXPECT_TRUE(out.normalized);
        EXPECT_DOUBLE_EQ(out.fixedScale, c.fixedScale);
        EXPECT_DOUBLE_EQ(out.movingScale, c.movingScale);
        EXPECT_TRUE(out.fixedCentroid.isApprox(Vector(originalF.colwise().mean().transpose())));
        EXPECT_TRUE(out.movingCentroid.isApprox(Vector(originalM.colwise().mean().transpose())));
        // A normalised set is centred on its own centroid and divided by its own scale.
        EXPECT_TRUE(f.isApprox((originalF.rowwise() - originalF.colwise().mean()) / c.fixedScale));
        EXPECT_TRUE(m.isApprox((originalM.rowwise() - originalM.colwise().mean()) / c.movingScale));
    }
}

TEST(CpdFramework, StartVariance)
{
    Matrix fixed, moving;
    rigidPair(fixed, moving);
    struct Case
    {
        const char* name;
        double sigma2;
    };
    for (const Case& c : {Case {"from the data", 0.0}, Case {"given", 3.0}}) {
        SCOPED_TRACE(c.name);
        cpd::Rigid rigid;
        // With zero iterations, run returns the starting record, so r.sigma2 is exactly the
        // variance the loop would begin from.
        rigid.maxIterations = 0;
        // A sigma2 of 0.0 asks for the variance to be derived from the data.
        rigid.sigma2 = c.sigma2;
        const cpd::RigidResult& r = rigid.run(fixed, moving);
        ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
        Matrix f = fixed, m = moving;
        cpd::Result norms;
        // The points are normalised here as run does with own scales, so that initialSigma2 sees
        // the same copies.
        cpd::normalize(f, m, norms, false);
        // A given value is divided by the fixed scale itself, not by its square.
        const double expected = c.sigma2 == 0.0 ? cpd::initialSigma2(f, m) : c.sigma2 / norms.fixedScale;
        EXPECT_DOUBLE_EQ(r.sigma2, expected);
        EXPECT_EQ(r.iterations, 0u);
    }
}

TEST(CpdFramework, OneCallbackPerIterationWithNormalisedCopies)
{
    Matrix fixed, moving;
    rigidPair(fixed, moving);
    cpd::Rigid rigid;
    rigid.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
    rigid.maxIterations = 40;
    // With a zero tolerance, only the iteration cap or a collapsed sigma2 can end the run.
    rigid.tolerance = 0.0;
    std::vector<cpd::RigidResult> copies;
    // Each record is copied as it arrives, to compare with the final record later.
    rigid.callbacks.push_back([&](const cpd::RigidResult& r) { copies.push_back(r); });
    const cpd::RigidResult& final = rigid.run(fixed, moving);
    ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
    // Exact data: the run ends when sigma2 has shrunk to nothing, well before the cap.
    EXPECT_GE(final.iterations, 10u);
    // The count must match exactly: one callback per iteration, with none before the loop or after
    // it.
    ASSERT_EQ(copies.size(), final.iterations);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // Callbacks receive records numbered from 1.
        EXPECT_EQ(copies[i].iterations, i + 1);
        EXPECT_TRUE(copies[i].normalized);
        // Normalised points sit around the origin with an RMS radius near 1.
        EXPECT_LT(copies[i].points.colwise().mean().norm(), 0.5);
    }
    // The receiver's own denormalisation of the last copy gives the stored final record.
    cpd::RigidResult last = copies.back();
    last.denormalize();
    EXPECT_TRUE(last.points.isApprox(final.points, 1e-14));
    EXPECT_TRUE(last.rotation.isApprox(final.rotation, 1e-14));
    EXPECT_TRUE(last.translation.isApprox(final.translation, 1e-14));
    EXPECT_DOUBLE_EQ(last.scale, final.scale);
    EXPECT_LT((final.points - fixed).cwiseAbs().maxCoeff(), 1e-3);
}

TEST(CpdFramework, StopRequestFromACallback)
{
    Matrix fixed, moving;
    rigidPair(fixed, moving);
    cpd::Rigid rigid;
    rigid.tolerance = 0.0;
    int calls = 0;
    rigid.callbacks.push_back([&](const cpd::RigidResult& r) {
        ++calls;
        // The stop is asked for inside the third callback, so no fourth iteration or callback
        // follows.
        if (r.iterations == 3)
            rigid.requestStop();
    });
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    // A requested stop is not a failure: the text stays empty while stopRequested() is true.
    EXPECT_TRUE(rigid.failure().empty()) << rigid.failure();
    EXPECT_TRUE(rigid.stopRequested());
    EXPECT_EQ(r.iterations, 3u);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(r.points.allFinite());
}

TEST(CpdFramework, RefusalsBeforeTheLoop)
{
    Matrix fixed, moving;
    rigidPair(fixed, moving);
    // Ten equal points have zero spread and cannot be scaled to unit radius.
    const Matrix coincident = Matrix::Ones(10, 3);
    // Six copies of 0.1: the mean comes out a hair off, so the spread is rounding, not zero.
    const Matrix roundedCoincident = Matrix::Constant(6, 3, 0.1);
    Matrix nearlyCoincident = Matrix::Constant(6, 3, 250.0);
    // A spread of 5e-12 on coordinates near 250 is refused like exact coincidence.
    nearlyCoincident.col(0) += Vector::LinSpaced(6, 0.0, 5e-12);
    Matrix withNaN = moving;
    withNaN(3, 1) = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        Matrix fixed, moving;
        double w;
        const char* textStart;
    };
    const std::vector<Case> cases = {
        {"empty fixed", Matrix(0, 3), moving, 0.1, "The fixed point set is empty."},
        {"empty moving", fixed, Matrix(0, 3), 0.1, "The moving point set is empty."},
        {"fixed points coincide", coincident, moving, 0.1, "Point sets cannot be normalised"},
        {"moving points coincide", fixed, coincident, 0.1, "Point sets cannot be normalised"},
        {"moving points coincide up to rounding", fixed, roundedCoincident, 0.1, "Point sets cannot be normalised"},
        {"fixed points nearly coincide", nearlyCoincident, moving, 0.1, "Point sets cannot be normalised"},
        {"different dimensions", fixed, Matrix::Ones(5, 2), 0.1, "The fixed and moving points have different"},
        {"non-finite coordinate", fixed, withNaN, 0.1, "The moving point set has non-finite"},
        {"outlier weight 1", fixed, moving, 1.0, "The outlier weight must lie in [0, 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // A generic lambda applies the same checks to all three variants. calls is shared between
        // them, so the final check shows that no variant reached a callback.
        const auto check = [&](auto& transform) {
            transform.outlierWeight = c.w;
            transform.callbacks.push_back([&](const auto&) { ++calls; });
            const auto& r = transform.run(c.fixed, c.moving);
            // rfind(prefix, 0) returns 0 only when the failure text starts with that prefix.
            EXPECT_EQ(transform.failure().rfind(c.textStart, 0), 0u) << transform.failure();
            EXPECT_EQ(r.iterations, 0u);
            // Even a refused run leaves finite points in its record.
            EXPECT_TRUE(r.points.allFinite());
        };
        cpd::Rigid rigid;
        check(rigid);
        cpd::Affine affine;
        check(affine);
        cpd::Nonrigid nonrigid;
        check(nonrigid);
        EXPECT_EQ(calls, 0);
    }
}

TEST(CpdFramework, NonFiniteStepsEndTheRunAsFailures)
{
    Matrix fixed, moving;
    rigidPair(fixed, moving);
    struct Case
    {
        const char* name;
        SpoilingEngine::Spoil spoil;
        const char* textStart;
    };
    for (const Case& c : {Case {"E step loss", SpoilingEngine::NaNLoss, "The E step gave non-finite"},
             Case {"M step without correspondences", SpoilingEngine::NoCorrespondences,
                 "The M step gave a non-finite transform"}}) {
        SCOPED_TRACE(c.name);
        cpd::Rigid rigid;
        rigid.tolerance = 0.0;
        // Iterations 1 to 3 run cleanly and the fourth E step is spoiled.
        rigid.gaussTransform = std::make_unique<SpoilingEngine>(4, c.spoil);
        int calls = 0;
        rigid.callbacks.push_back([&](const cpd::RigidResult&) { ++calls; });
        const cpd::RigidResult& r = rigid.run(fixed, moving);
        EXPECT_EQ(rigid.failure().rfind(c.textStart, 0), 0u) << rigid.failure();
        // The failure text names the iteration at which the step broke.
        EXPECT_NE(rigid.failure().find("iteration 4"), std::string::npos) << rigid.failure();
        // The record keeps the third iterate, denormalised and finite.
        EXPECT_EQ(r.iterations, 3u);
        EXPECT_EQ(calls, 3);
        EXPECT_TRUE(r.points.allFinite() && r.rotation.allFinite() && r.translation.allFinite());
        EXPECT_TRUE(std::isfinite(r.scale) && std::isfinite(r.sigma2) && std::isfinite(r.loss));
        // The stored scale, rotation and translation are in the original coordinates: applied to
        // the raw moving set, they must reproduce the stored points.
        const Matrix mapped = ((r.scale * moving * r.rotation.transpose()).rowwise() + r.translation.transpose());
        EXPECT_TRUE(mapped.isApprox(r.points, 1e-12));
    }
}
