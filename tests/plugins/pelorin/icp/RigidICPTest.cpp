/*
 * Tests a rigid ICP registration with optional scale estimation and normalisation, driven either
 * through a whole `run()` or through single `prepare`/`updateStep`/`endLevel` calls on hand-filled
 * state. `registerPair` builds a transform with a tight stopping rule and keeps two records: the
 * one from the last iteration callback and the one `run()` returns. The tests check several
 * things: exact recovery of known poses, agreement of one scaled step with a numpy Umeyama solve,
 * a proper rotation for mirrored data, and a unit scale when normalised without scale estimation.
 * They also check that the returned record maps model vertices onto its points, that a collapsing
 * scale is reported with finite values, and that `endLevel` re-orthonormalises the rotation.
 */
#include "RigidICPTransform.h"

#include "robotics/registration/RegistrationFixtures.h"

#include <gtest/gtest.h>

#include <random>

using regtest::Points;

namespace {

Points rigidShape() { return regtest::spacedPoints(60, 50, 12); }

struct RunOutcome
{
    RigidICPResult last;  // the last iteration's record, before denormalisation
    RigidICPResult final; // the returned record
    // Holds `failure()` after the run; the tests treat an empty string as success.
    std::string failure;
};

RunOutcome registerPair(MeshObject* fixed, MeshObject* moving, bool normalized, bool scale, bool linked)
{
    RigidICPTransform t;
    t.params.fixed = fixed;
    t.params.moving = moving;
    t.params.normalized = normalized;
    t.params.scale = scale;
    t.params.linkedScaling = linked;
    // With this tolerance and 300 iterations, the exact one-to-one cases can reach residuals near
    // 1e-9.
    t.params.tolerance = 1e-13;
    t.params.maxIterations = 300;
    RunOutcome run;
    // Each callback overwrites `run.last`, so after `run()` it holds the last iteration's record.
    // The reference to `run` stays valid because `t` is destroyed before `run` is returned.
    t.callbacks.push_back([&](const RigidICPResult& r) { run.last = r; });
    run.final = t.run();
    run.failure = t.failure();
    return run;
}

} // namespace

// One-to-one data: the same vertices (or an exactly scaled copy), moved by the moving
// object's pose, so the solution is exact.
TEST(RigidICP, RecoversKnownMotions)
{
    // Six integer points more than 50 apart: a 1.5x copy (exact in float) still finds its
    // partners as nearest neighbours.
    const Points sparse = {{50, 0, 0}, {-40, 0, 0}, {0, 45, 0}, {0, -50, 3}, {5, 0, 48}, {0, -3, -42}};
    struct Case
    {
        const char* name;
        Points points;
        Eigen::Matrix4d motion;
        double factor; // moving vertices = factor · fixed vertices
        bool normalized, scale;
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"rotation", rigidShape(), regtest::pose(4, {1, 2, -1}, {0, 0, 0}), 1.0, false, false, 1e-9},
        {"translation", rigidShape(), regtest::pose(0, {1, 0, 0}, {2, -3, 1.5}), 1.0, false, false, 1e-9},
        {"both", rigidShape(), regtest::pose(3.5, {0, 1, 0}, {-1, 2, 2}), 1.0, false, false, 1e-9},
        {"1.5x copy with scale", sparse, regtest::pose(2, {0, 0, 1}, {1, 1, 0}), 1.5, false, true, 1e-9},
        // The normalised fixed copy is a float vertex buffer: float precision.
        {"1.5x copy, normalised", rigidShape(), regtest::pose(3, {0, 0, 1}, {1, 1, 0}), 1.5, true, true, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Points scaled;
        for (const auto& p : c.points)
            scaled.push_back(c.factor * p);
        auto fixed = regtest::cloudOf(c.points);
        auto moving = regtest::cloudOf(scaled);
        moving->setMatrix(c.motion);
        // Linked scaling is requested exactly when scale is not estimated.
        const RunOutcome run = registerPair(fixed.get(), moving.get(), c.normalized, c.scale, !c.scale);
        EXPECT_EQ(run.failure, "");
        EXPECT_LT(run.final.residual, 100 * c.tolerance);
        if (!c.normalized) {
            // Accumulated during the run: the motion back onto the fixed points.
            Eigen::Matrix4d back = inverseT(c.motion);
            back.topLeftCorner<3, 3>() /= c.factor;
            back.topRightCorner<3, 1>() /= c.factor;
            EXPECT_LT((run.last.scale * run.last.rotation - back.topLeftCorner<3, 3>()).norm(), c.tolerance);
            EXPECT_LT((run.last.translation - back.topRightCorner<3, 1>()).norm(), c.tolerance);
        }
        // Denormalised and composed with the initial pose: the map from moving model
        // coordinates onto the fixed vertices.
        EXPECT_NEAR(run.final.scale, 1.0 / c.factor, c.tolerance);
        // Moving model coordinates differ from the fixed vertices only by `factor`, so the final
        // map is a pure scale of 1/factor with identity rotation and zero translation.
        EXPECT_LT((run.final.rotation - Eigen::Matrix3d::Identity()).norm(), c.tolerance);
        // The translation bound is ten times looser than the rotation bound.
        EXPECT_LT(run.final.translation.norm(), 10 * c.tolerance);
    }
}

// `Y` is a 0.8-scaled copy of `X` under a 25-degree motion plus uniform noise in [-1, 1]. No exact
// answer exists, so the step is judged only against the independent numpy solve on the same pairs.
TEST(RigidICP, OneStepMatchesNumpyUmeyama)
{
    const Points src = regtest::spacedPoints(10, 30, 5, 3);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    RigidICPTransform t;
    t.params.scale = true;
    t.result.points.resize(Eigen::Index(src.size()), 3);
    t.matched.resize(Eigen::Index(src.size()), 3);
    // With all weights one, the weighted solve should reduce to the plain Umeyama formula used by
    // the reference.
    t.weights = Eigen::VectorXd::Ones(Eigen::Index(src.size()));
    const Eigen::Matrix4d motion = regtest::pose(25, {1, 1, 0}, {5, 0, -3});
    for (size_t i = 0; i < src.size(); ++i) {
        t.result.points.row(Eigen::Index(i)) = src[i].transpose();
        t.matched.row(Eigen::Index(i)) =
            (0.8 * regtest::apply(motion, src[i]) + Eigen::Vector3d(u(rng), u(rng), u(rng))).transpose();
    }
    // Copies are taken before `updateStep`, which replaces `result.points` with the moved points.
    const auto X = t.result.points;
    const auto Y = t.matched;
    // `prepare` runs before the step, with no objects, since the pairs are already filled in.
    t.prepare(nullptr, nullptr);
    ASSERT_TRUE(t.updateStep(nullptr, nullptr));

    QJsonObject input;
    input["X"] = regtest::toJson(X);
    input["Y"] = regtest::toJson(Y);
    const QJsonObject ref = regtest::runPython(R"(
import json, sys
import numpy as np
d = json.load(open(sys.argv[1]))
X = np.array(d["X"]); Y = np.array(d["Y"]); n = len(X)
mx = X.mean(axis=0); my = Y.mean(axis=0)
S = (Y - my).T @ (X - mx) / n
U, D, Vt = np.linalg.svd(S)
E = np.diag([1, 1, np.sign(np.linalg.det(U @ Vt))])
R = U @ E @ Vt
c = np.trace(np.diag(D) @ E) / (((X - mx) ** 2).sum() / n)
t = my - c * R @ mx
print(json.dumps({"R": R.tolist(), "c": c, "t": [list(t)], "moved": (c * X @ R.T + t).tolist()}))
)",
        input);
    EXPECT_TRUE(t.result.rotation.isApprox(regtest::matrixFrom(ref["R"]), 1e-12)) << t.result.rotation;
    EXPECT_NEAR(t.result.scale, ref["c"].toDouble(), 1e-12);
    // The reference translation comes back as a one-row matrix, hence the transpose.
    EXPECT_TRUE(t.result.translation.isApprox(regtest::matrixFrom(ref["t"]).transpose(), 1e-12));
    EXPECT_TRUE(t.result.points.isApprox(regtest::matrixFrom(ref["moved"]), 1e-12));
}

// The moving cloud is the fixed one reflected in x. The best rotation must still have determinant
// +1, with or without scale estimation, and the moved points must stay finite.
TEST(RigidICP, MirrorImageGivesAProperRotation)
{
    Points mirrored;
    for (const auto& p : rigidShape())
        mirrored.emplace_back(-p.x(), p.y(), p.z());
    for (bool scale : {false, true}) {
        auto fixed = regtest::cloudOf(rigidShape());
        auto moving = regtest::cloudOf(mirrored);
        const RunOutcome run = registerPair(fixed.get(), moving.get(), false, scale, !scale);
        EXPECT_EQ(run.failure, "");
        EXPECT_NEAR(run.final.rotation.determinant(), 1.0, 1e-12);
        EXPECT_TRUE(run.final.points.allFinite());
    }
}

// The moving cloud is 1.3 times larger and shifted. Without scale estimation, the normalised run
// must use the same factor for both clouds and report a scale of exactly 1.0, not merely near 1.
TEST(RigidICP, NormalisedWithoutScaleKeepsScaleExactlyOne)
{
    Points bigger;
    for (const auto& p : rigidShape())
        bigger.push_back(1.3 * p + Eigen::Vector3d(40, 0, 0));
    auto fixed = regtest::cloudOf(rigidShape());
    auto moving = regtest::cloudOf(bigger);
    const RunOutcome run = registerPair(fixed.get(), moving.get(), true, false, true);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.final.fixedScale, run.final.movingScale);
    EXPECT_EQ(run.final.scale, 1.0);
}

// Both clouds get random, far-apart poses and only 20 iterations. However poor the fit,
// `scale·rotation·p + translation` must reproduce each row of `points` for every model vertex `p`,
// to 1e-8.
TEST(RigidICP, RecordMapsModelVerticesOntoTheFinalPoints)
{
    std::mt19937 rng(21);
    struct Case
    {
        const char* name;
        bool normalized, scale;
    };
    const std::vector<Case> cases = {
        {"plain", false, false}, {"scale", false, true}, {"normalised", true, false}, {"normalised scale", true, true}};
    const Points pts = rigidShape();
    for (const Case& c : cases)
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(c.name);
            auto fixed = regtest::cloudOf(pts);
            auto moving = regtest::cloudOf(pts);
            fixed->setMatrix(regtest::randomPose(rng, 100));
            moving->setMatrix(regtest::randomPose(rng, 100)); // far off: the result need not be good
            RigidICPTransform t;
            t.params.fixed = fixed.get();
            t.params.moving = moving.get();
            t.params.normalized = c.normalized;
            t.params.scale = c.scale;
            t.params.linkedScaling = !c.scale;
            t.params.maxIterations = 20;
            const RigidICPResult& r = t.run();
            // A run that reports a failure is skipped rather than counted as a mismatch.
            if (!t.failure().empty())
                continue; // a collapsing scale is a reported failure, covered elsewhere
            for (size_t i = 0; i < pts.size(); ++i)
                EXPECT_LT(
                    (r.scale * r.rotation * pts[i] + r.translation - r.points.row(Eigen::Index(i)).transpose()).norm(),
                    1e-8);
        }
}

// All moving points match one fixed vertex: the scale step gives 0 and the next step would
// divide by a zero spread.
TEST(RigidICP, CollapsingScaleIsAReportedFailureWithAFiniteRecord)
{
    auto fixed = regtest::cloudOf(rigidShape());
    auto moving = regtest::cloudOf(rigidShape());
    // At 1e6 away, every moving point has the same nearest fixed vertex.
    moving->setPos(1e6, 0, 0);
    RigidICPTransform t;
    t.params.fixed = fixed.get();
    t.params.moving = moving.get();
    t.params.scale = true;
    t.params.linkedScaling = false;
    // The returned record is checked for finite values, and a positive scale, despite the failure.
    const RigidICPResult& r = t.run();
    EXPECT_EQ(t.failure(), "Scale estimation failed: the points collapsed onto one place.");
    EXPECT_TRUE(r.points.allFinite());
    EXPECT_TRUE(std::isfinite(r.scale));
    EXPECT_GT(r.scale, 0);
    EXPECT_TRUE(r.rotation.allFinite());
    EXPECT_TRUE(std::isfinite(r.residual));
}

// `endLevel` is called with no objects and touches only `result.rotation` here.
TEST(RigidICP, EndLevelReorthonormalises)
{
    RigidICPTransform t;
    const Eigen::Matrix3d R = regtest::pose(33, {1, 2, 3}, {0, 0, 0}).topLeftCorner<3, 3>();
    t.result.rotation = R;
    t.endLevel(nullptr, nullptr);
    // An already orthonormal rotation must come back unchanged to 1e-14.
    EXPECT_TRUE(t.result.rotation.isApprox(R, 1e-14));
    // Scaling by 1.001 and adding 1e-4 everywhere makes the matrix neither orthogonal nor
    // unit-scaled.
    t.result.rotation = R * 1.001 + Eigen::Matrix3d::Constant(1e-4); // drifted
    t.endLevel(nullptr, nullptr);
    // Only orthonormality is checked after drift, not closeness to `R`.
    EXPECT_TRUE((t.result.rotation * t.result.rotation.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
}
