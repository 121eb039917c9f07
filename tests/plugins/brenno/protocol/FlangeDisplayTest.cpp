// The flange pose display (x, y, z, A, B, C) and the recorded path vertex.
#include "FlangeDisplay.h"
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <sstream>

using namespace brenno;

namespace {

// acos(-1) gives pi without depending on M_PI.
const double kPi = std::acos(-1.0);

// Eigen stores matrices column by column; this writes element (i, j) to index 3i+j, the row-major
// order flangeDisplay and pathVertex read. For example, m(0,2) lands at r[2] and m(2,0) at r[6].
std::array<double, 9> rowMajor(const Eigen::Matrix3d& m)
{
    std::array<double, 9> r {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[size_t(3 * i + j)] = m(i, j);
    return r;
}

} // namespace

TEST(FlangeDisplay, KnownRotationsGiveTheirAngles)
{
    using Eigen::AngleAxisd;
    using Eigen::Vector3d;
    // A is the angle about z, B about y, C about x, all in degrees. The product z·y·x of 45, 20
    // and 15 degrees must give those three angles back.
    const struct
    {
        const char* name;
        Eigen::Matrix3d R;
        double a, b, c;
    } cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), 0, 0, 0},
        {"90 degrees about world z", AngleAxisd(kPi / 2, Vector3d::UnitZ()).toRotationMatrix(), 90, 0, 0},
        {"30 degrees about y", AngleAxisd(kPi / 6, Vector3d::UnitY()).toRotationMatrix(), 0, 30, 0},
        {"-40 degrees about x", AngleAxisd(-2 * kPi / 9, Vector3d::UnitX()).toRotationMatrix(), 0, 0, -40},
        {"z then y then x",
            (AngleAxisd(kPi / 4, Vector3d::UnitZ()) * AngleAxisd(kPi / 9, Vector3d::UnitY()) *
                AngleAxisd(kPi / 12, Vector3d::UnitX()))
                .toRotationMatrix(),
            45, 20, 15},
    };
    // The translation must come through unchanged as x, y, z, whatever the rotation.
    const double t[3] = {1.5, -2.25, 300};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<double, 9> R = rowMajor(c.R);
        const PoseDisplay d = flangeDisplay(R.data(), t);
        EXPECT_DOUBLE_EQ(d.x, 1.5);
        EXPECT_DOUBLE_EQ(d.y, -2.25);
        EXPECT_DOUBLE_EQ(d.z, 300);
        EXPECT_NEAR(d.a, c.a, 1e-9);
        EXPECT_NEAR(d.b, c.b, 1e-9);
        EXPECT_NEAR(d.c, c.c, 1e-9);
    }
}

// scipy's intrinsic Z-Y-X Euler rotation built from the displayed A, B, C must give back R.
TEST(FlangeDisplay, ScipyRebuildsRandomRotationsFromTheDisplayedAngles)
{
    // The fixed seed makes the 200 rotations the same on every run. Four normal samples,
    // normalized, give a uniformly spread rotation.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    QJsonArray poses;
    for (int i = 0; i < 200; ++i) {
        Eigen::Quaterniond q(normal(random), normal(random), normal(random), normal(random));
        q.normalize();
        const std::array<double, 9> R = rowMajor(q.toRotationMatrix());
        const double t[3] = {0, 0, 0};
        const PoseDisplay d = flangeDisplay(R.data(), t);
        // Every displayed angle must stay in range: A within 0..180, and B and C within ±180.
        EXPECT_GE(d.a, 0.0);
        EXPECT_LE(d.a, 180.0);
        EXPECT_LE(std::abs(d.b), 180.0);
        EXPECT_LE(std::abs(d.c), 180.0);
        QJsonArray r;
        for (double v : R)
            r.append(v);
        // Each entry holds R in row-major order and its displayed angles; the script rebuilds R
        // from them and reports the largest element difference.
        poses.append(QJsonObject {{"R", r}, {"abc", QJsonArray {d.a, d.b, d.c}}});
    }
    const QString file = QDir::current().absoluteFilePath(QStringLiteral("poses.json"));
    loadertest::writeText(file, QJsonDocument(poses).toJson().toStdString());
    const QJsonDocument result = loadertest::runPython(R"(
import json, sys
import numpy as np
from scipy.spatial.transform import Rotation
worst = 0.0
for p in json.load(open(sys.argv[1])):
    R = np.array(p["R"]).reshape(3, 3)
    back = Rotation.from_euler("ZYX", p["abc"], degrees=True).as_matrix()
    worst = max(worst, float(np.abs(back - R).max()))
print(json.dumps({"worst": worst}))
)",
        {file}, true);
    ASSERT_TRUE(result.isObject());
    EXPECT_LT(result.object().value("worst").toDouble(1), 1e-12);
}

TEST(FlangeDisplay, PathVertexIsPositionThenZAxisThenYAxis)
{
    // R holds 0..8 in row-major order, so column 2, the z axis, is 2, 5, 8 and column 1, the y
    // axis, is 1, 4, 7.
    const double R[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const double t[3] = {10, 11, 12};
    const std::array<double, 9> expected = {10, 11, 12, 2, 5, 8, 1, 4, 7};
    EXPECT_EQ(pathVertex(R, t), expected);
}
