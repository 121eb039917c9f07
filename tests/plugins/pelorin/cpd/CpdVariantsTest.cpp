#include "NumpyReference.h"

#include "cpd/Affine.h"
#include "cpd/KernelTiles.h"
#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

using cpd::Matrix;
using cpd::Vector;

namespace {

std::unique_ptr<cpd::GaussTransform> engineNamed(const std::string& name)
{
    if (name == "Direct")
        return std::make_unique<cpd::GaussTransformDirect>();
    auto engine = std::make_unique<cpd::GaussTransformFgt>();
    engine->method = name == "DirectTree" ? cpd::DirectTreeMethod : cpd::SwitchedMethod;
    engine->breakpoint = 0.5;
    return engine;
}

Matrix addNoise(const Matrix& points, double sigma, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma);
    Matrix noisy = points;
    for (Eigen::Index i = 0; i < noisy.size(); ++i)
        noisy.data()[i] += normal(random);
    return noisy;
}

double angleBetween(const Matrix& a, const Matrix& b)
{
    return Eigen::AngleAxisd(Eigen::Matrix3d(a.transpose() * b)).angle();
}

} // namespace

TEST(RigidCpd, RecoversASimilarityExactly)
{
    const Matrix moving = cpdtest::randomPoints(300, 1.0, 31);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(M_PI / 6.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(0.5, -1.0, 2.0);
    const Matrix fixed = ((1.3 * moving * rotation.transpose()).rowwise() + translation.transpose()).eval();
    for (const char* engine : {"Direct", "DirectTree", "Switched"}) {
        SCOPED_TRACE(engine);
        cpd::Rigid rigid;
        rigid.gaussTransform = engineNamed(engine);
        rigid.outlierWeight = 0.0;
        rigid.tolerance = 1e-12;
        rigid.maxIterations = 300;
        const cpd::RigidResult& r = rigid.run(fixed, moving);
        ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
        EXPECT_LT((r.rotation - rotation).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LT((r.translation - translation).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_NEAR(r.scale, 1.3, 1e-6);
        EXPECT_LT((r.points - fixed).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(RigidCpd, RecoversThePoseDespiteNoiseAndOutliers)
{
    const Matrix moving = cpdtest::randomPoints(300, 1.0, 32);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(M_PI / 6.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(0.5, -1.0, 2.0);
    Matrix fixed(330, 3);
    fixed << addNoise((1.3 * moving * rotation.transpose()).rowwise() + translation.transpose(), 0.01, 33),
        (cpdtest::randomPoints(30, 1.5, 34).rowwise() + translation.transpose());
    cpd::Rigid rigid;
    rigid.gaussTransform = engineNamed("Direct");
    rigid.outlierWeight = 0.1;
    rigid.tolerance = 1e-10;
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
    EXPECT_LT(angleBetween(r.rotation, rotation), 0.01);
    EXPECT_LT((r.translation - translation).norm(), 0.02);
    EXPECT_NEAR(r.scale, 1.3, 0.01);
}

TEST(RigidCpd, MirrorImageGivesAProperRotation)
{
    const Matrix moving = cpdtest::randomPoints(200, 1.0, 35);
    Matrix fixed = moving;
    fixed.col(0) *= -1.0;
    cpd::Rigid rigid;
    rigid.gaussTransform = engineNamed("Direct");
    rigid.tolerance = 1e-10;
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
    EXPECT_NEAR(r.rotation.determinant(), 1.0, 1e-9);
    EXPECT_TRUE((r.rotation * r.rotation.transpose()).isApprox(Matrix::Identity(3, 3), 1e-9));
}

TEST(RigidCpd, WithoutScaleTheScaleStaysExactlyOne)
{
    const Matrix moving = cpdtest::randomPoints(150, 1.0, 36);
    const Matrix fixed = ((2.5 * moving).rowwise() + Eigen::RowVector3d(1, 2, 3)).eval();
    cpd::Rigid rigid;
    rigid.scale = false;
    std::vector<double> scales;
    rigid.callbacks.push_back([&](const cpd::RigidResult& r) { scales.push_back(r.scale); });
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    ASSERT_TRUE(rigid.failure().empty()) << rigid.failure();
    ASSERT_FALSE(scales.empty());
    for (double s : scales)
        EXPECT_EQ(s, 1.0);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.fixedScale, r.movingScale);
}

// Sets that do not span a plane leave a rigid map undetermined: refused before the loop with
// a text, whatever the scale setting; a planar set is enough.
TEST(RigidCpd, SetsThatDoNotSpanAPlaneAreRefused)
{
    Matrix threeCollinear(3, 3), twoPoints(2, 3), planar(4, 3);
    threeCollinear << 0, 0, 0, 10, 5, 0, 20, 10, 0;
    twoPoints << 1, 1, 1, 4, 2, 7;
    planar << 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 1, 0;
    Matrix collinearCloud(50, 3);
    for (Eigen::Index i = 0; i < 50; ++i)
        collinearCloud.row(i) << 0.1 * i, -0.2 * i + 3, 0.05 * i;
    const Matrix cloud = cpdtest::randomPoints(50, 1.0, 43);
    struct Case
    {
        const char* name;
        Matrix fixed, moving;
        const char* refusal; // nullptr: runs
    };
    const std::vector<Case> cases = {
        {"3 collinear fixed, 2 moving", threeCollinear, twoPoints, "The fixed points (3) are collinear"},
        {"2 moving", cloud, twoPoints, "The moving points (2) are collinear"},
        {"collinear moving cloud", cloud, collinearCloud, "The moving points (50) are collinear"},
        {"planar both", planar, (planar * 1.5).eval(), nullptr},
    };
    for (const Case& c : cases)
        for (bool withScale : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withScale ? ", scale" : ", no scale"));
            cpd::Rigid rigid;
            rigid.scale = withScale;
            int calls = 0;
            rigid.callbacks.push_back([&](const cpd::RigidResult&) { ++calls; });
            const cpd::RigidResult& r = rigid.run(c.fixed, c.moving);
            if (!c.refusal) {
                EXPECT_TRUE(rigid.failure().empty()) << rigid.failure();
                EXPECT_GT(r.iterations, 0u);
                EXPECT_GT(r.scale, 0.0);
                continue;
            }
            EXPECT_EQ(rigid.failure().rfind(c.refusal, 0), 0u) << rigid.failure();
            EXPECT_EQ(r.iterations, 0u);
            EXPECT_EQ(calls, 0);
        }
}

namespace {

// 50 points along a line 98 mm long, off it by `across` times a fixed pattern in one
// direction across it, placed away from the origin. The offsets are even about the middle
// point and the positions along the line odd, so the centred set's singular values are
// exactly |t| and across |c - mean(c)|: the spread ratio is known in closed form.
Matrix thinLine(double spreadRatio, int decimals = -1)
{
    constexpr int count = 50;
    Vector t(count), c(count);
    for (int i = 0; i < count; ++i) {
        t(i) = 2.0 * (i - 24.5);
        c(i) = ((i % 2 == 0) == (i < 25)) ? 1.0 : -1.0; // c(49 - i) == c(i)
    }
    const double across = spreadRatio * t.norm() / (c.array() - c.mean()).matrix().norm();
    const Eigen::Vector3d along = Eigen::Vector3d(1.0, -2.0, 0.5).normalized();
    const Eigen::Vector3d off = along.cross(Eigen::Vector3d(0.3, 0.4, 1.0)).normalized();
    const Eigen::Vector3d origin(100.0, -40.0, 25.0);
    Matrix points(count, 3);
    for (int i = 0; i < count; ++i)
        points.row(i) = (origin + t(i) * along + across * c(i) * off).transpose();
    if (decimals >= 0) {
        // As a text file with that many decimals would give them back.
        const double unit = std::pow(10.0, decimals);
        points = (points.array() * unit).round() / unit;
    }
    return points;
}

} // namespace

// A set that stands off its best line by less than coordinates of a few decimals can fix
// leaves the rotation about the line to rounding: refused like an exactly collinear one, on
// either side, up to a spread ratio of kMinimumSpreadRatio (1e-4); sets above it run.
TEST(RigidCpd, SetsCollinearButForRoundingAreRefused)
{
    EXPECT_EQ(cpd::kMinimumSpreadRatio, 1e-4);
    EXPECT_EQ(cpd::Rigid().minimumSpreadRatio, cpd::kMinimumSpreadRatio);
    struct Case
    {
        const char* name;
        Matrix thin;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"exact line written with 4 decimals", thinLine(0.0, 4), true},
        {"ratio 1e-6", thinLine(1e-6), true},
        {"ratio 1e-5", thinLine(1e-5), true},
        {"ratio 5e-5", thinLine(5e-5), true},
        {"ratio 2e-4", thinLine(2e-4), false},
        {"ratio 1e-3", thinLine(1e-3), false},
        {"ratio 1e-2 written with 4 decimals", thinLine(1e-2, 4), false},
        {"ratio 1e-1", thinLine(1e-1), false},
    };
    // The 4-decimal line is as thin as the text says: second singular value near 1e-6 of the
    // first (rounding of +-5e-5 mm on a 98 mm line).
    {
        const Matrix centred = cases[0].thin.rowwise() - cases[0].thin.colwise().mean();
        const Vector values = Eigen::JacobiSVD<Matrix>(centred).singularValues();
        EXPECT_LT(values(1) / values(0), 5e-6);
        EXPECT_GT(values(1) / values(0), 1e-7);
    }
    // A well-spread partner of about the same size.
    const Matrix cloud = (50.0 * cpdtest::randomPoints(50, 1.0, 44)).rowwise() + Eigen::RowVector3d(90, -30, 20);
    for (const Case& c : cases)
        for (bool thinIsMoving : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (thinIsMoving ? ", moving" : ", fixed"));
            cpd::Rigid rigid;
            rigid.gaussTransform = engineNamed("Direct");
            rigid.maxIterations = 30;
            const cpd::RigidResult& r = thinIsMoving ? rigid.run(cloud, c.thin) : rigid.run(c.thin, cloud);
            if (!c.refused) {
                EXPECT_TRUE(rigid.failure().empty()) << rigid.failure();
                EXPECT_GT(r.iterations, 0u);
                continue;
            }
            const std::string refusal =
                std::string("The ") + (thinIsMoving ? "moving" : "fixed") + " points (50) are collinear";
            EXPECT_EQ(rigid.failure().rfind(refusal, 0), 0u) << rigid.failure();
            EXPECT_EQ(r.iterations, 0u);
        }
}

// No record with a scale that is not positive leaves a run: a step that produces one ends the
// run as a failure and the record keeps the last sound iterate.
TEST(RigidCpd, AStepWithANegativeScaleEndsTheRunAsAFailure)
{
    class MirroringRigid : public cpd::Rigid
    {
    protected:
        void maximize(const Matrix& X, const Matrix& Y, const cpd::Posteriors& P, double sigma2) override
        {
            cpd::Rigid::maximize(X, Y, P, sigma2);
            if (++steps == 2)
                result.scale = -2.43755;
        }
        int steps = 0;
    };
    const Matrix moving = cpdtest::randomPoints(100, 1.0, 44);
    const Matrix fixed = (1.2 * moving).eval();
    MirroringRigid rigid;
    rigid.tolerance = 0.0;
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    EXPECT_NE(rigid.failure().find("at iteration 2"), std::string::npos) << rigid.failure();
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_GT(r.scale, 0.0);
}

TEST(AffineCpd, RecoversShearAndAnisotropicScale)
{
    const Matrix moving = cpdtest::randomPoints(300, 1.0, 37);
    Eigen::Matrix3d linear;
    linear << 1.2, 0.3, 0.0, 0.0, 0.8, 0.1, 0.2, 0.0, 1.5;
    const Eigen::Vector3d translation(-3, 0.5, 4);
    const Matrix fixed = ((moving * linear.transpose()).rowwise() + translation.transpose()).eval();
    cpd::Affine affine;
    affine.gaussTransform = engineNamed("Direct");
    affine.outlierWeight = 0.0;
    affine.tolerance = 1e-12;
    affine.maxIterations = 300;
    const cpd::AffineResult& r = affine.run(fixed, moving);
    ASSERT_TRUE(affine.failure().empty()) << affine.failure();
    EXPECT_NE(r.fixedScale, r.movingScale);
    EXPECT_LT((r.matrix - linear).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((r.translation - translation).cwiseAbs().maxCoeff(), 1e-6);
    // The mapped-back map reproduces the stored points from the run's own moving set.
    const Matrix mapped = (moving * r.matrix.transpose()).rowwise() + r.translation.transpose();
    EXPECT_TRUE(mapped.isApprox(r.points, 1e-12));
}

TEST(AffineCpd, CoplanarMovingSetIsRefused)
{
    Matrix moving = cpdtest::randomPoints(100, 1.0, 38);
    moving.col(2).setConstant(0.25);
    const Matrix fixed = cpdtest::randomPoints(100, 1.0, 39);
    cpd::Affine affine;
    const cpd::AffineResult& r = affine.run(fixed, moving);
    EXPECT_EQ(affine.failure().rfind("The moving points are coplanar or collinear", 0), 0u) << affine.failure();
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_TRUE(r.points.allFinite());
}

TEST(NonrigidCpd, RankTable)
{
    struct Case
    {
        Eigen::Index m;
        int k;
    };
    for (const Case& c : {Case {1000, 18}, Case {27, 6}, Case {64, 6}, Case {8, 4}, Case {3, 2}, Case {1, 1}})
        EXPECT_EQ(cpd::lowRankFor(c.m), c.k) << c.m;
}

TEST(NonrigidCpd, LargestEigenpairsAgainstNumpy)
{
    const Matrix y = cpdtest::randomPoints(500, 1.0, 40);
    const Matrix g = cpd::gaussianKernel(y, 0.5);
    const int k = cpd::lowRankFor(500);
    Vector values;
    Matrix vectors;
    cpd::largestEigenpairs(g, k, values, vectors);
    const auto reference = cpdtest::numpyReference("eigh", {{"G", g}}, {{"k", k}});
    ASSERT_EQ(reference.count("values"), 1u);
    const Vector expected = reference.at("values").col(0);
    ASSERT_EQ(values.size(), k);
    EXPECT_LE(((values - expected).array() / expected.array()).abs().maxCoeff(), 1e-8);
    for (int i = 0; i < k; ++i) {
        // Vectors up to sign, where the eigenvalue stands apart from its neighbours.
        const double gap =
            std::min(i > 0 ? expected(i - 1) - expected(i) : 1e300, i + 1 < k ? expected(i) - expected(i + 1) : 1e300);
        if (gap < 1e-6 * expected(0))
            continue;
        EXPECT_NEAR(std::abs(vectors.col(i).dot(reference.at("vectors").col(i))), 1.0, 1e-6) << "pair " << i;
    }
}

TEST(NonrigidCpd, RecoversASmoothBendWithBothSolves)
{
    Matrix moving(400, 3);
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            moving.row(i * 20 + j) << -1.0 + i / 9.5, -1.0 + j / 9.5, 0.0;
    Matrix fixed = moving;
    fixed.col(2) = 0.3 * (M_PI / 2.0 * moving.col(0).array()).cos();
    Matrix solved[2];
    for (bool lowRank : {false, true}) {
        SCOPED_TRACE(lowRank ? "low rank" : "exact");
        cpd::Nonrigid nonrigid;
        nonrigid.lowRank = lowRank;
        nonrigid.gaussTransform = engineNamed("Direct");
        nonrigid.outlierWeight = 0.0;
        nonrigid.tolerance = 1e-8;
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        ASSERT_TRUE(nonrigid.failure().empty()) << nonrigid.failure();
        EXPECT_EQ(nonrigid.usesLowRank(), lowRank);
        const double before = std::sqrt((moving - fixed).rowwise().squaredNorm().mean());
        const double after = std::sqrt((r.points - fixed).rowwise().squaredNorm().mean());
        EXPECT_LT(after, 0.1 * before) << "before " << before << " after " << after;
        solved[lowRank] = r.points;
    }
    EXPECT_LT(std::sqrt((solved[0] - solved[1]).rowwise().squaredNorm().mean()), 0.02);
}

TEST(NonrigidCpd, ThreeMovingPointsWithLowRankUseTheExactSolve)
{
    Matrix moving(3, 3), fixed(3, 3);
    moving << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    fixed << 0.1, 0, 0, 1.1, 0.1, 0, 0, 1.2, 0.1;
    cpd::Nonrigid nonrigid;
    nonrigid.lowRank = true;
    const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
    EXPECT_TRUE(nonrigid.failure().empty()) << nonrigid.failure();
    EXPECT_FALSE(nonrigid.usesLowRank());
    EXPECT_GT(r.iterations, 0u);
    EXPECT_TRUE(r.points.allFinite());
}

// One iteration of every variant against the brute-force posterior matrix and the published
// M-step formulas, on raw (unnormalised) sets.
TEST(CpdVariants, OneIterationAgainstNumpy)
{
    const Matrix x = cpdtest::randomPoints(40, 1.0, 41);
    const Matrix y = cpdtest::randomPoints(30, 0.9, 42);
    const double sigma2 = 0.4, w = 0.2;
    const auto configure = [&](auto& t) {
        t.normalized = false;
        t.sigma2 = sigma2;
        t.outlierWeight = w;
        t.maxIterations = 1;
        t.gaussTransform = engineNamed("Direct");
    };
    const auto near = [](const Matrix& a, const Matrix& b) {
        return a.rows() == b.rows() && a.cols() == b.cols() && (a - b).cwiseAbs().maxCoeff() < 1e-10;
    };
    for (bool withScale : {true, false}) {
        SCOPED_TRACE(withScale ? "rigid with scale" : "rigid without scale");
        cpd::Rigid rigid;
        configure(rigid);
        rigid.scale = withScale;
        const cpd::RigidResult& r = rigid.run(x, y);
        const auto ref = cpdtest::numpyReference(
            "rigid_step", {{"X", x}, {"Y", y}}, {{"sigma2", sigma2}, {"w", w}, {"scale", withScale ? 1 : 0}});
        ASSERT_EQ(ref.size(), 6u);
        EXPECT_TRUE(near(r.rotation, ref.at("rotation")));
        EXPECT_TRUE(near(r.translation, ref.at("translation")));
        EXPECT_NEAR(r.scale, ref.at("scale")(0, 0), 1e-10);
        EXPECT_TRUE(near(r.points, ref.at("points")));
        EXPECT_NEAR(r.sigma2, ref.at("sigma2")(0, 0), 1e-10);
        EXPECT_NEAR(r.loss, ref.at("loss")(0, 0), 1e-9);
    }
    {
        SCOPED_TRACE("affine");
        cpd::Affine affine;
        configure(affine);
        const cpd::AffineResult& r = affine.run(x, y);
        const auto ref = cpdtest::numpyReference("affine_step", {{"X", x}, {"Y", y}}, {{"sigma2", sigma2}, {"w", w}});
        ASSERT_EQ(ref.size(), 5u);
        EXPECT_TRUE(near(r.matrix, ref.at("matrix")));
        EXPECT_TRUE(near(r.translation, ref.at("translation")));
        EXPECT_TRUE(near(r.points, ref.at("points")));
        EXPECT_NEAR(r.sigma2, ref.at("sigma2")(0, 0), 1e-10);
    }
    for (bool lowRank : {false, true}) {
        SCOPED_TRACE(lowRank ? "non-rigid low rank" : "non-rigid exact");
        cpd::Nonrigid nonrigid;
        configure(nonrigid);
        nonrigid.lowRank = lowRank;
        nonrigid.beta = 0.8;
        nonrigid.lambda = 2.0;
        const cpd::NonrigidResult& r = nonrigid.run(x, y);
        const auto ref = cpdtest::numpyReference("nonrigid_step", {{"X", x}, {"Y", y}},
            {{"sigma2", sigma2}, {"w", w}, {"beta", 0.8}, {"lambda", 2.0},
                {"rank", lowRank ? cpd::lowRankFor(30) : 0}});
        ASSERT_EQ(ref.size(), 4u);
        EXPECT_TRUE(near(nonrigid.coefficients, ref.at("coefficients")));
        EXPECT_TRUE(near(r.points, ref.at("points")));
        EXPECT_NEAR(r.sigma2, ref.at("sigma2")(0, 0), 1e-10);
        EXPECT_NEAR(r.loss, ref.at("loss")(0, 0), 1e-9);
    }
}

namespace {

// A closed, bumpy surface sampled on a Fibonacci lattice (evenly spread, no clumps).
Matrix bumpySurface(Eigen::Index count)
{
    Matrix points(count, 3);
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (Eigen::Index i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
        const double ring = std::sqrt(1.0 - z * z);
        const double phi = golden * static_cast<double>(i);
        const Eigen::Vector3d u(ring * std::cos(phi), ring * std::sin(phi), z);
        const double bump = 1.0 + 0.25 * std::exp(-4.0 * (u - Eigen::Vector3d(0.6, 0.6, 0.5)).squaredNorm());
        points.row(static_cast<Eigen::Index>(i)) << 1.5 * u.x() * bump, 1.0 * u.y() * bump, 0.7 * u.z() * bump;
    }
    return points;
}

// A smooth, known non-rigid map: a bend about the y axis plus a gentle swelling.
Matrix smoothlyDeformed(const Matrix& points)
{
    Matrix out(points.rows(), 3);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const double x = points(i, 0), y = points(i, 1), z = points(i, 2);
        out.row(i) << x + 0.3 * std::sin(1.2 * y), y + 0.35 * std::sin(0.8 * x), z + 0.4 * std::cos(0.9 * x) - 0.4;
    }
    return out;
}

// Mean distance from every point of `a` to the nearest point of `b` (brute force).
double meanDistance(const Matrix& a, const Matrix& b)
{
    double sum = 0.0;
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        sum += std::sqrt((b.rowwise() - a.row(i)).rowwise().squaredNorm().minCoeff());
    return sum / static_cast<double>(a.rows());
}

} // namespace

// The low-rank coefficients are the minimiser for Q S Q^T, not for G: moving the points with
// the full kernel (or charging the loss with it) throws the match away. On a smooth known
// deformation both solves must close most of the gap (in 40 iterations on 800 points both come
// within a fifth of the starting distance, the exact one to 0.17 of it and the low-rank one to
// 0.19), stay close to each other, and lower the loss at every iteration, as
// expectation-maximisation must.
TEST(NonrigidCpd, LowRankRecoversASmoothDeformationOfASurface)
{
    const Matrix moving = bumpySurface(800);
    const Matrix fixed = smoothlyDeformed(moving);
    const double before = meanDistance(moving, fixed);
    double after[2] = {0.0, 0.0};
    for (bool lowRank : {true, false}) {
        SCOPED_TRACE(lowRank ? "low rank" : "exact");
        cpd::Nonrigid nonrigid;
        nonrigid.lowRank = lowRank;
        nonrigid.gaussTransform = engineNamed("Direct");
        nonrigid.outlierWeight = 0.0;
        nonrigid.maxIterations = 40;
        nonrigid.lambda = 1.0;
        nonrigid.tolerance = 1e-8;
        std::vector<double> losses;
        nonrigid.callbacks.push_back([&](const cpd::NonrigidResult& r) { losses.push_back(r.loss); });
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        ASSERT_TRUE(nonrigid.failure().empty()) << nonrigid.failure();
        ASSERT_EQ(nonrigid.usesLowRank(), lowRank);
        after[lowRank] = meanDistance(r.points, fixed);
        EXPECT_LT(after[lowRank], 0.2 * before)
            << "before " << before << " after " << after[lowRank] << " in " << r.iterations << " iterations";
        ASSERT_GE(losses.size(), 2u);
        for (std::size_t i = 1; i < losses.size(); ++i)
            EXPECT_LE(losses[i], losses[i - 1] + 1e-9 * std::abs(losses[i - 1])) << "iteration " << i + 1;
    }
    // The full kernel applied to the low-rank coefficients would end far off; the two solves
    // end within 10 % of each other here.
    EXPECT_LT(after[1], 1.5 * after[0]) << "low rank " << after[1] << " exact " << after[0];
}

namespace {

// The low-rank solve as it was built first: the dense kernel handed to the eigen solver.
class DenseKernelNonrigid : public cpd::Nonrigid
{
protected:
    bool kernelEigenpairs(const Matrix& moving, Vector& values, Matrix& vectors) override
    {
        cpd::largestEigenpairs(cpd::gaussianKernel(moving, beta), rank, values, vectors);
        return true;
    }
};

} // namespace

// The tiled product against the dense kernel (itself checked against scipy), across tile
// edges (701 = 2 x 256 + 189, no multiple of the wide loop's 8 rows), thread counts, both
// loops, widths from far-reaching to one where most entries underflow, and 2-D points.
TEST(NonrigidCpd, KernelProductMatchesTheDenseKernel)
{
    struct Case
    {
        double beta;
        Eigen::Index dims;
    };
    for (const Case& c : {Case {0.6, 3}, Case {2.0, 3}, Case {0.02, 3}, Case {0.6, 2}}) {
        const Matrix y = cpdtest::randomPoints(701, 1.0, 45).leftCols(c.dims);
        const Matrix g = cpd::gaussianKernel(y, c.beta);
        const Vector x = cpdtest::randomPoints(701, 1.0, 46).col(0);
        const Vector expected = g * x;
        // Every entry within a few ulp: the sum's error is bounded by that of |G| |x|.
        const Vector scale = g.cwiseAbs() * x.cwiseAbs();
        for (int threads : {1, 3, 8})
            for (bool portable : {false, true}) {
                SCOPED_TRACE(testing::Message() << "beta " << c.beta << ", " << c.dims << "-D, " << threads
                                                << " threads" << (portable ? ", portable loop" : ""));
                cpd::GaussianKernelProduct product(y, c.beta, threads, nullptr, portable);
                ASSERT_EQ(product.rows(), 701);
                Vector out(701);
                product.perform_op(x.data(), out.data());
                EXPECT_LE(((out - expected).array() / scale.array()).abs().maxCoeff(), 1e-13);
            }
    }
#if defined(__x86_64__)
    // Else both passes above ran the plain loop.
    EXPECT_EQ(cpd::kerneltiles::wideLoopAvailable(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#endif
}

// Without the stored kernel the low-rank path gives the dense path's eigenpairs, coefficients
// and moved points, and keeps `kernel` empty.
TEST(NonrigidCpd, LowRankWithoutTheKernelMatchesTheDensePath)
{
    const Matrix moving = bumpySurface(900);
    const Matrix fixed = smoothlyDeformed(moving);
    {
        const Matrix y = cpdtest::randomPoints(500, 1.0, 47);
        const int k = cpd::lowRankFor(500);
        Vector denseValues, values;
        Matrix denseVectors, vectors;
        cpd::largestEigenpairs(cpd::gaussianKernel(y, 0.5), k, denseValues, denseVectors);
        ASSERT_TRUE(cpd::largestKernelEigenpairs(y, 0.5, k, values, vectors, 4));
        EXPECT_LE((values - denseValues).cwiseAbs().maxCoeff(), 1e-8 * denseValues(0));
        for (int i = 0; i < k; ++i)
            EXPECT_NEAR(std::abs(vectors.col(i).dot(denseVectors.col(i))), 1.0, 1e-8) << "pair " << i;
    }
    cpd::Nonrigid tiled;
    DenseKernelNonrigid dense;
    for (cpd::Nonrigid* nonrigid : {&tiled, static_cast<cpd::Nonrigid*>(&dense)}) {
        nonrigid->lowRank = true;
        nonrigid->maxIterations = 12;
        nonrigid->tolerance = 0.0;
        nonrigid->gaussTransform = engineNamed("Direct");
        nonrigid->run(fixed, moving);
        ASSERT_TRUE(nonrigid->failure().empty()) << nonrigid->failure();
        ASSERT_TRUE(nonrigid->usesLowRank());
    }
    EXPECT_EQ(tiled.kernel.size(), 0);
    EXPECT_EQ(tiled.result.iterations, 12u);
    EXPECT_LE((tiled.coefficients - dense.coefficients).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_LE((tiled.result.points - dense.result.points).cwiseAbs().maxCoeff(), 1e-8);
    // Q S Q^T, which the solve uses, is the same whatever the signs of the vectors.
    const Matrix lowRankKernel = tiled.eigenvectors * tiled.inverseEigenvalues.diagonal().cwiseInverse().asDiagonal() *
                                 tiled.eigenvectors.transpose();
    const Matrix denseLowRankKernel = dense.eigenvectors *
                                      dense.inverseEigenvalues.diagonal().cwiseInverse().asDiagonal() *
                                      dense.eigenvectors.transpose();
    EXPECT_LE((lowRankKernel - denseLowRankKernel).cwiseAbs().maxCoeff(), 1e-8);
}

// The exact solve refuses before it allocates when its two M x M matrices exceed the limit;
// the low-rank solve, which needs neither, runs under the same limit.
TEST(NonrigidCpd, ExactSolveRefusesBeyondItsMemoryLimit)
{
    const Matrix moving = cpdtest::randomPoints(60, 1.0, 48);
    const Matrix fixed = (moving * 1.1).eval();
    const double need = 2.0 * 60 * 60 * sizeof(double);
    struct Case
    {
        const char* name;
        bool lowRank;
        double limit;
        bool refused;
    };
    for (const Case& c : {Case {"exact, one byte short", false, need - 1.0, true},
             Case {"exact, just fits", false, need, false}, Case {"low rank", true, 1.0, false}}) {
        SCOPED_TRACE(c.name);
        cpd::Nonrigid nonrigid;
        nonrigid.lowRank = c.lowRank;
        nonrigid.exactSolveMemoryLimit = c.limit;
        const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
        if (c.refused) {
            EXPECT_EQ(nonrigid.failure().rfind("The exact non-rigid solve of 60 moving points needs", 0), 0u)
                << nonrigid.failure();
            EXPECT_NE(nonrigid.failure().find("low-rank"), std::string::npos);
            EXPECT_EQ(r.iterations, 0u);
            EXPECT_EQ(nonrigid.kernel.size(), 0);
        } else {
            EXPECT_TRUE(nonrigid.failure().empty()) << nonrigid.failure();
            EXPECT_GT(r.iterations, 0u);
        }
    }
    // The default limit is half the memory the kernel reports.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0.0;
    while (meminfo >> key >> kib)
        if (key == "MemTotal:")
            break;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_NEAR(cpd::halfPhysicalMemory(), kib * 1024.0 / 2.0, 0.02 * kib * 1024.0);
}

// The panel LU against Eigen's full-pivoting LU on a size that is no multiple of the panel.
TEST(NonrigidCpd, InterruptibleSolveMatchesADenseSolver)
{
    Matrix a = Matrix::Random(300, 300);
    a.diagonal().array() += 0.5;
    const Matrix b = Matrix::Random(300, 3);
    const Matrix expected = a.fullPivLu().solve(b);
    Matrix factors = a, solution = b;
    ASSERT_TRUE(cpd::solveInterruptibly(factors, solution, nullptr));
    EXPECT_LE((solution - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff());
    Matrix singular = Matrix::Zero(4, 4);
    Matrix rhs = Matrix::Ones(4, 1);
    EXPECT_FALSE(cpd::solveInterruptibly(singular, rhs, nullptr));
}
