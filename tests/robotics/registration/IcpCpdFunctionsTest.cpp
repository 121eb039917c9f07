/*
 * Tests the icp, icp_scale and rigid_cpd functions through one wrapper signature, so each test
 * loops over all three and SCOPED_TRACE names the one that fails. The tests cover recovery of a
 * posed copy, the inverse scale of an enlarged copy, the untouched starting pose when no step
 * runs, proper rotations for planar and mirrored sets, and empty, non-finite or far-apart inputs.
 * Only rigid_cpd is expected to write its result into the source's model matrix; the icp wrappers
 * drop the moved points those functions return. Fresh clouds are built for each method, so one
 * run's pose changes never reach the next.
 */
#include "robotics/registration/IcpRegistration.h"
#include "robotics/registration/PoseRegistration.h"
#include "robotics/registration/RigidCpd.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/transforms/RigidTransformObject.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using regtest::Points;
using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3>;

namespace {

// One signature for the three functions: (source, target, T, scale, tolerance, steps) ->
// result, with the moved points where the function returns them.
struct Method
{
    const char* name;
    std::function<double(PointSetObject*, PointSetObject*, Eigen::Matrix4d&, double&, double, int)> run;
    // Tests branch on this: if set, the source's model matrix must end on the target's, otherwise
    // it must stay exactly as it started.
    bool movesSource;
};

const std::vector<Method>& methods()
{
    // Function-local static: built on the first call and shared by every test in this file.
    static const std::vector<Method> all = {
        {"icp",
            [](PointSetObject* s, PointSetObject* t, Eigen::Matrix4d& T, double& scale, double tol, int steps) {
                PointMatrix moved;
                // icp has no scale output, so the wrapper reports 1 and the tests' scale checks
                // hold for all three methods.
                scale = 1.0;
                return icp(s, t, T, tol, steps, moved);
            },
            false},
        {"icp_scale",
            [](PointSetObject* s, PointSetObject* t, Eigen::Matrix4d& T, double& scale, double tol, int steps) {
                PointMatrix moved;
                return icp_scale(s, t, T, scale, tol, steps, moved);
            },
            false},
        {"rigid_cpd",
            [](PointSetObject* s, PointSetObject* t, Eigen::Matrix4d& T, double& scale, double tol, int steps) {
                // The 0.0 sits in the slot where the RigidCpd tests pass their outlier weight w.
                // No moved-points matrix is passed, so the model matrix is where the result is
                // checked.
                return rigid_cpd(s, t, 0.0, tol, steps, T, scale);
            },
            true},
    };
    return all;
}

// An asymmetric, well spread set so that nearest neighbours find their partners.
Points shape() { return regtest::spacedPoints(60, 50, 12); }

// The target's arbitrary pose, and the source posed at it times a 5° / 2 mm motion.
const Eigen::Matrix4d kTargetPose = regtest::pose(70, {1, 2, 3}, {120, -40, 300});
// Kept small next to shape()'s 12-unit spacing, so matching starts near the true partners.
const Eigen::Matrix4d kOffset = regtest::pose(5, {0.3, -1, 0.2}, {2, 0, 0});

} // namespace

TEST(RegistrationFunctions, RecoverAPosedCopy)
{
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        auto target = regtest::cloudOf(shape());
        auto source = regtest::cloudOf(shape());
        target->setMatrix(kTargetPose);
        source->setMatrix(kTargetPose * kOffset);
        Eigen::Matrix4d T;
        double scale = 0;
        const double rms = m.run(source.get(), target.get(), T, scale, 1e-9, 200);
        EXPECT_LT(rms, 1e-6);
        // isApprox is relative to the matrices' norms, so an absolute norm bound is OR'ed in as a
        // fallback.
        EXPECT_TRUE(T.isApprox(Eigen::Matrix4d::Identity(), 1e-6) || (T - Eigen::Matrix4d::Identity()).norm() < 1e-6)
            << T;
        EXPECT_NEAR(scale, 1.0, 1e-6);
        // A determinant of 1 shows the rotation block is a proper rotation, with no reflection and
        // no scale folded into it.
        EXPECT_NEAR((T.topLeftCorner<3, 3>().determinant()), 1.0, 1e-12);
        if (m.movesSource) {
            EXPECT_LT((source->getModelMatrix() - target->getModelMatrix()).norm(), 1e-5);
        } else {
            EXPECT_TRUE(source->getModelMatrix().isApprox(kTargetPose * kOffset, 1e-12)); // not moved
        }
    }
}

// The source holds shape() scaled about the origin by k = 1.04, so mapping it back needs scale 1/k
// ≈ 0.9615. icp is skipped because it has no scale to report.
TEST(RegistrationFunctions, ScaledCopyGivesTheInverseScale)
{
    const double k = 1.04;
    Points big;
    for (const auto& p : shape())
        big.push_back(k * p);
    for (const Method& m : methods()) {
        if (std::string(m.name) == "icp")
            continue;
        SCOPED_TRACE(m.name);
        auto target = regtest::cloudOf(shape());
        auto source = regtest::cloudOf(big);
        // Only the source is posed, at 2° about z plus 1 along x; the target keeps the identity.
        source->setMatrix(regtest::pose(2, {0, 0, 1}, {1, 0, 0}));
        Eigen::Matrix4d T;
        double scale = 0;
        const double rms = m.run(source.get(), target.get(), T, scale, 1e-9, 300);
        EXPECT_LT(rms, 1e-5);
        EXPECT_NEAR(scale, 1 / k, 1e-6);
        // p ↦ scale·T_R·p + T_t carries the big copy onto the target.
        const Points small = shape();
        // Point i of big must land on point i of shape(), which relies on both lists coming from
        // the same ordered points. Scale multiplies the rotation block here, so T itself stays
        // rigid.
        for (size_t i = 0; i < big.size(); ++i)
            EXPECT_LT((scale * T.topLeftCorner<3, 3>() * big[i] + T.topRightCorner<3, 1>() - small[i]).norm(), 1e-4);
        if (m.movesSource) {
            // The pose stays rigid.
            EXPECT_NEAR((source->getModelMatrix().topLeftCorner<3, 3>().determinant()), 1.0, 1e-9);
        }
    }
}

// Two ways to run no iteration: zero steps, or a tolerance of 1e6 that the starting residual is
// already below. Either way T must be exactly the starting relative pose inverse(target)·source,
// scale 1, and the source pose untouched, even for rigid_cpd.
TEST(RegistrationFunctions, NoStepKeepsTheInitialRelativePose)
{
    struct Case
    {
        const char* name;
        double tolerance;
        int steps;
    };
    const std::vector<Case> cases = {{"zero steps", 1e-9, 0}, {"initial rms below tolerance", 1e6, 50}};
    for (const Method& m : methods())
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            auto target = regtest::cloudOf(shape());
            auto source = regtest::cloudOf(shape());
            target->setMatrix(kTargetPose);
            source->setMatrix(kTargetPose * kOffset);
            const Eigen::Matrix4d before = source->getModelMatrix();
            const Eigen::Matrix4d expected = inverseT(target->getModelMatrix()) * before;
            Eigen::Matrix4d T;
            double scale = 0;
            const double rms = m.run(source.get(), target.get(), T, scale, c.tolerance, c.steps);
            EXPECT_EQ(T, expected);
            EXPECT_EQ(scale, 1.0);
            EXPECT_EQ(source->getModelMatrix(), before);
            // A value above 0.5 shows the function returns the residual at the starting pose, not
            // zero.
            EXPECT_GT(rms, 0.5); // the residual of the initial pose
        }
}

// mirrored negates x, a reflection that no rotation can reach, and both sets are coplanar at z =
// 0. Each method must still return a proper, finite rotation. The residual goes unchecked because
// the mirrored case cannot fit.
TEST(RegistrationFunctions, PlanarSetsGiveProperRotations)
{
    Points plane, mirrored;
    for (const auto& p : regtest::spacedPoints(50, 40, 8)) {
        plane.emplace_back(p.x(), p.y(), 0);
        mirrored.emplace_back(-p.x(), p.y(), 0);
    }
    for (const Method& m : methods())
        for (const Points* source : {&plane, &mirrored}) {
            SCOPED_TRACE(m.name);
            auto t = regtest::cloudOf(plane);
            auto s = regtest::cloudOf(*source);
            s->setMatrix(regtest::pose(4, {1, 1, 0}, {0, 1, 0}));
            Eigen::Matrix4d T;
            double scale = 0;
            m.run(s.get(), t.get(), T, scale, 1e-9, 50);
            EXPECT_NEAR((T.topLeftCorner<3, 3>().determinant()), 1.0, 1e-9);
            EXPECT_TRUE(T.allFinite());
        }
}

TEST(RegistrationFunctions, EmptyTargetThrowsNoKdTree)
{
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        // A default MeshObject has no vertices; every method must throw with this exact message
        // and leave the source's pose alone.
        auto target = std::make_unique<MeshObject>();
        auto source = regtest::cloudOf(shape());
        source->setMatrix(kOffset);
        Eigen::Matrix4d T;
        double scale = 0;
        try {
            m.run(source.get(), target.get(), T, scale, 1e-9, 10);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "no kd-tree");
        }
        EXPECT_TRUE(source->getModelMatrix().isApprox(kOffset, 1e-15));
    }
}

// A NaN in one coordinate of point 2, placed in either the source or the target. The target pose
// is the identity, so the expected T is simply the source pose kOffset. Every method must return
// NaN, report scale 1, never build the target's kd-tree and never move the source.
TEST(RegistrationFunctions, NonFiniteCoordinatesRunNothing)
{
    Points bad = shape();
    bad[2] = Eigen::Vector3d(0, std::nan(""), 0);
    for (const Method& m : methods())
        for (bool badSource : {true, false}) {
            SCOPED_TRACE(std::string(m.name) + (badSource ? ": source" : ": target"));
            auto target = regtest::cloudOf(badSource ? shape() : bad);
            auto source = regtest::cloudOf(badSource ? bad : shape());
            source->setMatrix(kOffset);
            Eigen::Matrix4d T;
            double scale = 0;
            EXPECT_TRUE(std::isnan(m.run(source.get(), target.get(), T, scale, 1e-9, 10)));
            EXPECT_TRUE(T.isApprox(kOffset, 1e-15));
            EXPECT_EQ(scale, 1.0);
            EXPECT_FALSE(target->hasKDTree());
            EXPECT_TRUE(source->getModelMatrix().isApprox(kOffset, 1e-15));
        }
}

TEST(RegistrationFunctions, EmptySourceReturnsZero)
{
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        auto target = regtest::cloudOf(shape());
        auto source = std::make_unique<MeshObject>();
        Eigen::Matrix4d T;
        double scale = 0;
        // The source pose is the identity here, so identity T is also the starting relative pose.
        EXPECT_EQ(m.run(source.get(), target.get(), T, scale, 1e-9, 10), 0.0);
        EXPECT_EQ(T, Eigen::Matrix4d::Identity());
    }
}

// Sets far apart: every point matches the same target vertex, the scale step gives 0 and
// the step after would divide by a zero spread.
TEST(IcpScale, StopsAtACollapsingScaleWithAFiniteEstimate)
{
    auto target = regtest::cloudOf(shape());
    auto source = regtest::cloudOf(shape());
    // A shift of 1e6 along x, far beyond the 50-unit radius of the points.
    source->setPos(1e6, 0, 0);
    Eigen::Matrix4d T;
    double scale = 0;
    PointMatrix moved;
    // Called directly instead of through methods(), so the moved points can be checked too.
    const double rms = icp_scale(source.get(), target.get(), T, scale, 1e-9, 20, moved);
    EXPECT_TRUE(std::isfinite(rms));
    EXPECT_TRUE(T.allFinite());
    EXPECT_TRUE(moved.allFinite());
    EXPECT_TRUE(std::isfinite(scale));
    EXPECT_GT(scale, 0);
}

// The source hangs under a transform node, so its model matrix is the node pose composed with its
// own, as the ASSERT below confirms.
TEST(RigidCpd, PlacesAnAttachedSourceInTheWorld)
{
    RigidTransformObject node;
    node.setMatrix(regtest::pose(30, {0, 1, 0}, {5, 5, 5}));
    auto target = regtest::cloudOf(shape());
    auto source = regtest::cloudOf(shape());
    target->setMatrix(kTargetPose);
    source->setTransformObject(&node);
    const Eigen::Matrix4d nodePose = source->getModelMatrix(); // own pose still the identity
    // Sets the source's own matrix so that, composed with the node pose, its world pose becomes
    // kTargetPose·kOffset.
    source->setMatrix(inverseT(nodePose) * kTargetPose * kOffset);
    ASSERT_TRUE(source->getModelMatrix().isApprox(kTargetPose * kOffset, 1e-9));
    Eigen::Matrix4d T;
    double scale = 0;
    EXPECT_LT(rigid_cpd(source.get(), target.get(), 0.0, 1e-9, 200, T, scale), 1e-6);
    // The result must move the source in the world while keeping it attached to the same node.
    EXPECT_EQ(source->getTfObject(), &node);
    EXPECT_LT((source->getModelMatrix() - target->getModelMatrix()).norm(), 1e-5);
}
