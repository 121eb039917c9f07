/*
 * Tests the pose helpers inverseT, RPY2Quaternion, JacobiSVD_RT and point_based_registration
 * against independent references: matrix identities, scipy run through python, and Eigen::umeyama.
 * The helpers flat and columns reshape a Points list into the flat xyz vector JacobiSVD_RT takes
 * and the 3×N matrix Eigen takes. Refusal cases fill the outputs with sentinel constants to prove
 * they are left unwritten.
 */
#include "robotics/registration/PoseRegistration.h"

#include "robotics/registration/RegistrationFixtures.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

using regtest::Points;

namespace {

// Point i fills values 3i..3i+2, so n points give 3n values; the refusal cases below count in
// values, so 18 values are 6 points.
std::vector<double> flat(const Points& points)
{
    std::vector<double> out;
    for (const auto& p : points)
        out.insert(out.end(), {p.x(), p.y(), p.z()});
    return out;
}

Eigen::Matrix3Xd columns(const Points& points)
{
    Eigen::Matrix3Xd m(3, points.size());
    for (size_t i = 0; i < points.size(); ++i)
        m.col(Eigen::Index(i)) = points[i];
    return m;
}

} // namespace

TEST(InverseT, UndoesRandomRigidPoses)
{
    // A fixed seed keeps the 20 random poses, with translations up to 500 per axis, the same in
    // every run.
    std::mt19937 rng(11);
    EXPECT_EQ(inverseT(Eigen::Matrix4d::Identity()), Eigen::Matrix4d::Identity());
    for (int i = 0; i < 20; ++i) {
        const Eigen::Matrix4d T = regtest::randomPose(rng, 500);
        EXPECT_TRUE((inverseT(T) * T).isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << T;
        EXPECT_TRUE((T * inverseT(T)).isApprox(Eigen::Matrix4d::Identity(), 1e-12)) << T;
    }
}

// The top-left block here is not orthogonal, so the result is no true inverse. The test pins that
// inverseT only transposes the block, sets the translation to −Rᵀt and writes an identity bottom
// row. Worked: Rᵀ·(5,6,7) = (10, 23, 7), so the expected translation is (−10, −23, −7).
TEST(InverseT, ReadsOnlyTheBlocksOfANonRigidMatrix)
{
    Eigen::Matrix4d T;
    T << 2, 1, 0, 5, //
        0, 3, 0, 6,  //
        0, 0, 1, 7,  //
        9, 9, 9, 9;  // bottom row ignored
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected.topLeftCorner<3, 3>() = T.topLeftCorner<3, 3>().transpose();
    expected.topRightCorner<3, 1>() = -T.topLeftCorner<3, 3>().transpose() * Eigen::Vector3d(5, 6, 7);
    EXPECT_EQ(inverseT(T), expected);
}

// scipy's lowercase "xyz" means rotations about fixed axes, and as_quat returns x, y, z, w, the
// same order as Eigen's coeffs(). The angle list includes a pitch of π/2.
TEST(RPY2Quaternion, MatchesScipyFixedAxisAngles)
{
    const std::vector<Eigen::Vector3d> angles = {
        {0, 0, 0}, {0, 0, 0.7}, {0.4, -1.1, 0}, {0.3, 0.2, 0.1}, {-2.5, 1.2, 3.0}, {M_PI, M_PI / 2, -M_PI / 3}};
    QJsonObject input;
    // Transposed so that each angle triple becomes one JSON row, which the script reads as one
    // list.
    input["angles"] = regtest::toJson(Eigen::MatrixXd(columns(angles).transpose()));
    const QJsonObject out = regtest::runPython(R"(
import json, sys
import numpy as np
from scipy.spatial.transform import Rotation
angles = json.load(open(sys.argv[1]))["angles"]
print(json.dumps({"q": [list(Rotation.from_euler("xyz", a).as_quat()) for a in angles]}))
)",
        input);
    const Eigen::MatrixXd ref = regtest::matrixFrom(out["q"]);
    ASSERT_EQ(ref.rows(), Eigen::Index(angles.size()));
    for (size_t i = 0; i < angles.size(); ++i) {
        const Eigen::Quaterniond q = RPY2Quaternion(angles[i][0], angles[i][1], angles[i][2]);
        const Eigen::Vector4d ours = q.coeffs(); // x, y, z, w like scipy
        const Eigen::Vector4d theirs = ref.row(Eigen::Index(i)).transpose();
        // q and −q are the same rotation.
        EXPECT_TRUE(ours.isApprox(theirs, 1e-12) || ours.isApprox(-theirs, 1e-12))
            << "angles " << angles[i].transpose() << "\nours " << ours.transpose() << "\nscipy " << theirs.transpose();
        EXPECT_NEAR(q.norm(), 1.0, 1e-15);
    }
    // Roll first, then pitch: the matrix is Ry(p)·Rx(r).
    const Eigen::Matrix3d R = RPY2Quaternion(0.4, -1.1, 0).toRotationMatrix();
    const Eigen::Matrix3d expected =
        (Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    EXPECT_TRUE(R.isApprox(expected, 1e-14));
}

// Rotations are compared with Eigen::umeyama run without scaling, over random, noisy, mirrored,
// coplanar and collinear pairs. The residual is recomputed from umeyama's transform, so even the
// mirrored cases, where no rotation fits, must reach the same least-squares optimum.
TEST(JacobiSVD_RT, AgreesWithEigenUmeyama)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-50, 50);
    Points random, planar, line;
    for (int i = 0; i < 12; ++i) {
        random.emplace_back(u(rng), u(rng), u(rng));
        // All 12 points lie in the plane z = 3.
        planar.emplace_back(u(rng), u(rng), 3.0);
        // All 12 points lie on the line through (4, 0, 1) with direction (1, 2, −0.5).
        line.emplace_back(Eigen::Vector3d(1, 2, -0.5) * u(rng) + Eigen::Vector3d(4, 0, 1));
    }
    const Eigen::Matrix4d motion = regtest::pose(37, {1, -2, 0.5}, {10, -4, 7});
    auto moved = [&](const Points& in) {
        Points out;
        for (const auto& p : in)
            out.push_back(regtest::apply(motion, p));
        return out;
    };
    auto mirrored = [](const Points& in) {
        Points out;
        for (const auto& p : in)
            out.emplace_back(-p.x(), p.y(), p.z());
        return out;
    };
    Points noisy = moved(random);
    for (auto& p : noisy)
        p += Eigen::Vector3d(u(rng), u(rng), u(rng)) * 0.01;

    struct Case
    {
        const char* name;
        Points src, dst;
        bool uniqueRotation; // collinear pairs leave the rotation about the line free
    };
    const std::vector<Case> cases = {
        {"random exact", random, moved(random), true},
        {"random noisy", random, noisy, true},
        {"mirrored", random, mirrored(random), true},
        {"coplanar", planar, moved(planar), true},
        {"coplanar mirrored", planar, mirrored(moved(planar)), true},
        {"collinear", line, moved(line), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> src = flat(c.src), dst = flat(c.dst);
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        // n = 0 with full-length lists, and the results must match umeyama over all 12 pairs.
        const double rms = JacobiSVD_RT(src, dst, R, t, 0);
        const Eigen::Matrix4d ref = Eigen::umeyama(columns(c.src), columns(c.dst), false);
        EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
        EXPECT_TRUE(std::isfinite(rms));
        const Eigen::Matrix3Xd S = columns(c.src), D = columns(c.dst);
        const double refRms =
            std::sqrt(((ref.topLeftCorner<3, 3>() * S).colwise() + Eigen::Vector3d(ref.topRightCorner<3, 1>()) - D)
                          .colwise()
                          .squaredNorm()
                          .mean());
        EXPECT_NEAR(rms, refRms, 1e-9 * (1 + refRms));
        if (c.uniqueRotation) {
            EXPECT_TRUE(R.isApprox(ref.topLeftCorner<3, 3>(), 1e-9)) << R << "\n" << ref;
            EXPECT_TRUE(t.isApprox(ref.topRightCorner<3, 1>(), 1e-9) || (t - ref.topRightCorner<3, 1>()).norm() < 1e-9);
        } else {
            // The line's direction is carried onto the moved line.
            const Eigen::Vector3d dir = Eigen::Vector3d(1, 2, -0.5).normalized();
            // abs accepts the carried direction up to its sign.
            EXPECT_NEAR(std::abs((R * dir).dot(motion.topLeftCorner<3, 3>() * dir)), 1.0, 1e-9);
            EXPECT_LT(rms, 1e-9);
        }
    }
    // An exact motion is recovered with residual 0; a reflection costs residual.
    std::vector<double> src = flat(random), dst = flat(moved(random)), mir = flat(mirrored(random));
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    EXPECT_LT(JacobiSVD_RT(src, dst, R, t, 0), 1e-10);
    EXPECT_TRUE(R.isApprox(motion.topLeftCorner<3, 3>(), 1e-12));
    EXPECT_TRUE(t.isApprox(motion.topRightCorner<3, 1>(), 1e-12));
    // The reflected copy cannot be reached by any rotation, so the residual must stay above 1.
    EXPECT_GT(JacobiSVD_RT(src, mir, R, t, 0), 1.0);
}

// Six pairs, with the sixth target point pushed 100 along x. With n = 5 the fit is still exact and
// the rotation is the identity, so the sixth pair is never read.
TEST(JacobiSVD_RT, UsesTheFirstNPairsAndRefusesShortLists)
{
    const Points src = regtest::spacedPoints(6, 30, 5);
    Points dst = src;
    dst[5] += Eigen::Vector3d(100, 0, 0); // outside the first five pairs
    std::vector<double> s = flat(src), d = flat(dst);
    Eigen::Matrix3d R = Eigen::Matrix3d::Zero();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    EXPECT_LT(JacobiSVD_RT(s, d, R, t, 5), 1e-12);
    EXPECT_TRUE(R.isApprox(Eigen::Matrix3d::Identity(), 1e-12));

    struct Refusal
    {
        const char* name;
        size_t srcValues, dstValues;
        unsigned n;
    };
    // Value counts 18, 12 and 9 are 6, 4 and 3 points; the last two fall short of the 5 pairs
    // asked for. Each refusal must return 0 and leave the sentinel 7s in R2 and t2.
    const std::vector<Refusal> refusals = {
        {"empty lists", 0, 0, 0},
        {"target shorter than n pairs", 18, 12, 5},
        {"source shorter than n pairs", 9, 18, 5},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Cast to long for iterator arithmetic with signed offsets.
        std::vector<double> a(s.begin(), s.begin() + long(r.srcValues)), b(d.begin(), d.begin() + long(r.dstValues));
        Eigen::Matrix3d R2 = Eigen::Matrix3d::Constant(7);
        Eigen::Vector3d t2 = Eigen::Vector3d::Constant(7);
        EXPECT_EQ(JacobiSVD_RT(a, b, R2, t2, r.n), 0.0);
        EXPECT_EQ(R2, Eigen::Matrix3d::Constant(7));
        EXPECT_EQ(t2, Eigen::Vector3d::Constant(7));
    }
}

// Vertices are paired by index. The cases show that pairing uses as many points as the shorter
// cloud holds. Two pairs are refused with rms 0 and untouched outputs, while four pairs fit.
TEST(PointBasedRegistration, PairsWhatBothHold)
{
    const Points pts = regtest::spacedPoints(8, 40, 6);
    const Eigen::Matrix4d motion = regtest::pose(20, {0, 0, 1}, {3, 2, 1});
    Points moved;
    for (const auto& p : pts)
        moved.push_back(regtest::apply(motion, p));

    auto src = regtest::cloudOf(pts);
    auto dst = regtest::cloudOf(moved);
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    // Float storage of the vertices limits the fit to about 1e-5 mm.
    EXPECT_LT(point_based_registration(src.get(), dst.get(), R, t), 1e-4);
    EXPECT_TRUE(R.isApprox(motion.topLeftCorner<3, 3>(), 1e-6));

    struct Case
    {
        const char* name;
        size_t srcCount, dstCount;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"two points", 2, 2, false},
        {"short target, two pairs", 8, 2, false},
        {"short target, four pairs", 8, 4, true},
        {"longer target, extra points ignored", 4, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Points s(pts.begin(), pts.begin() + long(c.srcCount)), d(moved.begin(), moved.begin() + long(c.dstCount));
        // Only the "longer target" case moves the unpaired last target point by 500; a fit despite
        // it proves that point was ignored.
        if (c.dstCount > c.srcCount)
            d.back() += Eigen::Vector3d(500, 0, 0); // would spoil the fit if it were paired
        auto a = regtest::cloudOf(s);
        auto b = regtest::cloudOf(d);
        Eigen::Matrix3d R2 = Eigen::Matrix3d::Constant(3);
        Eigen::Vector3d t2 = Eigen::Vector3d::Constant(3);
        const double rms = point_based_registration(a.get(), b.get(), R2, t2);
        if (c.fits) {
            EXPECT_LT(rms, 1e-4);
            EXPECT_TRUE(R2.isApprox(motion.topLeftCorner<3, 3>(), 1e-6));
            EXPECT_TRUE(t2.isApprox(motion.topRightCorner<3, 1>(), 1e-5));
        } else {
            EXPECT_EQ(rms, 0.0);
            EXPECT_EQ(R2, Eigen::Matrix3d::Constant(3));
            EXPECT_EQ(t2, Eigen::Vector3d::Constant(3));
        }
    }
}
