#include "robotics/registration/RigidCpd.h"

#include "robotics/registration/RegistrationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using regtest::Points;

// One EM iteration on a toy set against numpy written from the paper's rigid algorithm, with
// the paper's names: X the data (our target, N rows), Y the mixture centroids (our source, M
// rows), P of size M x N.
TEST(RigidCpdIteration, MatchesNumpyReference)
{
    Eigen::Matrix3Xd source(3, 6), target(3, 5);
    source << 0, 1, 0, 0, 1, 2, //
        0, 0, 1, 0, 1, 0.5,     //
        0, 0, 0, 1, 1, -0.5;
    target << 0.2, 1.1, -0.1, 0.3, 1.4, //
        0.1, 0.2, 1.2, -0.2, 0.9,       //
        0.0, 0.1, 0.2, 1.1, 0.8;
    const Eigen::Matrix3d R0 = regtest::pose(10, {0, 0, 1}, {0, 0, 0}).topLeftCorner<3, 3>();
    const Eigen::Vector3d t0(0.1, -0.2, 0.05);
    const double s0 = 0.9, w = 0.2;
    const double sigma2 = registration::rigidCpdInitialSigma2(source, target);
    registration::RigidCpdStep step;
    ASSERT_TRUE(registration::rigidCpdIteration(source, target, w, R0, t0, s0, sigma2, step));

    QJsonObject input;
    input["Y"] = regtest::toJson(source.transpose());
    input["X"] = regtest::toJson(target.transpose());
    input["R"] = regtest::toJson(R0);
    input["t"] = regtest::toJson(t0.transpose());
    input["s"] = s0;
    input["w"] = w;
    const QJsonObject ref = regtest::runPython(R"(
import json, sys
import numpy as np
d = json.load(open(sys.argv[1]))
X = np.array(d["X"]); Y = np.array(d["Y"])
R = np.array(d["R"]); t = np.array(d["t"][0]); s = d["s"]; w = d["w"]
N, D = X.shape; M = Y.shape[0]
sigma2 = sum(np.sum((X[n] - Y[m]) ** 2) for n in range(N) for m in range(M)) / (D * N * M)
T = s * Y @ R.T + t
G = np.array([[np.exp(-np.sum((X[n] - T[m]) ** 2) / (2 * sigma2)) for n in range(N)] for m in range(M)])
c = (2 * np.pi * sigma2) ** (D / 2) * w / (1 - w) * M / N
P = G / (G.sum(axis=0) + c)
Pt1 = P.T @ np.ones(M); P1 = P @ np.ones(N); Np = P1.sum()
mu_x = X.T @ Pt1 / Np; mu_y = Y.T @ P1 / Np
Xh = X - mu_x; Yh = Y - mu_y
A = Xh.T @ P.T @ Yh
U, S, Vt = np.linalg.svd(A)
C = np.diag([1, 1, np.linalg.det(U @ Vt)])
R1 = U @ C @ Vt
s1 = np.trace(A.T @ R1) / np.trace(Yh.T @ np.diag(P1) @ Yh)
t1 = mu_x - s1 * R1 @ mu_y
sigma2_1 = (np.trace(Xh.T @ np.diag(Pt1) @ Xh) - s1 * np.trace(A.T @ R1)) / (Np * D)
print(json.dumps({"sigma2": sigma2, "P1": [list(P1)], "Pt1": [list(Pt1)], "Np": Np, "R": R1.tolist(),
                  "s": s1, "t": [list(t1)], "sigma2_1": sigma2_1}))
)",
                                               input);
    EXPECT_NEAR(sigma2, ref["sigma2"].toDouble(), 1e-12);
    EXPECT_TRUE(step.P1.isApprox(regtest::matrixFrom(ref["P1"]).transpose(), 1e-10)) << step.P1.transpose();
    EXPECT_TRUE(step.Pt1.isApprox(regtest::matrixFrom(ref["Pt1"]).transpose(), 1e-10)) << step.Pt1.transpose();
    EXPECT_NEAR(step.Np, ref["Np"].toDouble(), 1e-10);
    EXPECT_TRUE(step.R.isApprox(regtest::matrixFrom(ref["R"]), 1e-10)) << step.R;
    EXPECT_NEAR(step.s, ref["s"].toDouble(), 1e-10);
    EXPECT_TRUE(step.t.isApprox(regtest::matrixFrom(ref["t"]).transpose(), 1e-10)) << step.t.transpose();
    EXPECT_NEAR(step.sigma2, ref["sigma2_1"].toDouble(), 1e-10);
}

TEST(RigidCpdIteration, UnreachedTargetPointAddsNothingWithoutOutliers)
{
    Eigen::Matrix3Xd source(3, 3), target(3, 4);
    source << 0, 1, 0, 0, 0, 1, 0, 0, 0;
    target << 0, 1, 0, 1e6, 0, 0, 1, 0, 0, 0, 0, 0; // the last one far beyond every Gaussian
    registration::RigidCpdStep step;
    ASSERT_TRUE(registration::rigidCpdIteration(source, target, 0.0, Eigen::Matrix3d::Identity(),
                                                Eigen::Vector3d::Zero(), 1.0, 0.5, step));
    EXPECT_EQ(step.Pt1[3], 0.0);
    EXPECT_TRUE(step.P1.allFinite());
    EXPECT_NEAR(step.Np, 3.0, 1e-12);
    EXPECT_TRUE(step.R.isApprox(Eigen::Matrix3d::Identity(), 1e-9));

    // Nothing reached at all: no estimate.
    Eigen::Matrix3Xd far = target.array() + 1e6;
    EXPECT_FALSE(registration::rigidCpdIteration(source, far, 0.0, Eigen::Matrix3d::Identity(),
                                                 Eigen::Vector3d::Zero(), 1.0, 0.5, step));
}

// Cases that drove σ² to 0 or P to 0/0: the pose must stay finite.
TEST(RigidCpd, NeverSetsANonFinitePose)
{
    const Points pts = regtest::spacedPoints(30, 40, 8);
    Points withFar = pts;
    withFar.emplace_back(1e7, 0, 0);
    struct Case
    {
        const char* name;
        Points target;
        Eigen::Matrix4d sourcePose;
        double w, tolerance;
    };
    const std::vector<Case> cases = {
        {"identical sets, tolerance 0", pts, Eigen::Matrix4d::Identity(), 0.1, 0.0},
        {"identical sets, no tolerance stop", pts, Eigen::Matrix4d::Identity(), 0.1, -1.0},
        {"displaced copy, tolerance 0", pts, regtest::pose(3, {0, 0, 1}, {1, 0, 0}), 0.1, 0.0},
        {"w = 0 with a far target point", withFar, regtest::pose(3, {0, 0, 1}, {1, 0, 0}), 0.0, -1.0},
        {"w = 0, source far away", pts, regtest::pose(0, {0, 0, 1}, {1e5, 0, 0}), 0.0, -1.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto target = regtest::cloudOf(c.target);
        auto source = regtest::cloudOf(pts);
        source->setMatrix(c.sourcePose);
        Eigen::Matrix4d T;
        double scale = 0;
        const double rms = rigid_cpd(source.get(), target.get(), c.w, c.tolerance, 50, T, scale);
        EXPECT_TRUE(T.allFinite()) << T;
        EXPECT_TRUE(std::isfinite(scale));
        EXPECT_TRUE(std::isfinite(rms));
        EXPECT_TRUE(source->getModelMatrix().allFinite()) << source->getModelMatrix();
    }
}
