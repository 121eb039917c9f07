#pragma once

// Small fixtures shared by the registration tests: point sets made in code, poses, and a
// numpy reference run through Debian's python3.

#include "scene/pointsets/MeshObject.h"
#include "support/TestEnvironment.h"

#include <Eigen/Geometry>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace regtest {

using Points = std::vector<Eigen::Vector3d>;

// A mesh holding only vertices (no triangles): the plainest point set with a kd-tree.
inline std::unique_ptr<MeshObject> cloudOf(const Points& points)
{
    std::vector<float> xyz;
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k)
            xyz.push_back(float(p[k]));
    auto mesh = std::make_unique<MeshObject>();
    mesh->setTriangleMesh(xyz, {}, {}, {});
    return mesh;
}

inline std::unique_ptr<MeshObject> meshOf(const Points& points, const std::vector<uint32_t>& triangles)
{
    std::vector<float> xyz;
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k)
            xyz.push_back(float(p[k]));
    auto mesh = std::make_unique<MeshObject>();
    mesh->setTriangleMesh(xyz, triangles, {}, {});
    return mesh;
}

// Integer points in a ball of `radius` at least `spacing` apart (fixed seed): exact in float,
// and a motion smaller than spacing / 2 keeps every nearest neighbour the true partner.
inline Points spacedPoints(int count, int radius, double spacing, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coord(-radius, radius);
    Points out;
    for (int tries = 0; int(out.size()) < count && tries < 100000; ++tries) {
        const Eigen::Vector3d p(coord(rng), coord(rng), coord(rng));
        if (p.norm() > radius)
            continue;
        bool farEnough = true;
        for (const auto& q : out)
            farEnough = farEnough && (p - q).norm() >= spacing;
        if (farEnough)
            out.push_back(p);
    }
    return out;
}

// 3000 points of a wavy sheet: a non-rigid CPD on it runs for many seconds.
inline Points bigSheet()
{
    Points out;
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 50; ++j)
            out.emplace_back(i * 2.0, j * 2.0, 3.0 * std::sin(i * 0.3) * std::cos(j * 0.2));
    return out;
}

inline Eigen::Matrix4d pose(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = translation;
    return m;
}

inline Eigen::Matrix4d randomPose(std::mt19937& rng, double maxTranslation)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const Eigen::Quaterniond q = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.topRightCorner<3, 1>() = maxTranslation * Eigen::Vector3d(u(rng), u(rng), u(rng));
    return m;
}

inline Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

inline QJsonArray toJson(const Eigen::MatrixXd& m)
{
    QJsonArray rows;
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        QJsonArray row;
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            row.append(m(r, c));
        rows.append(row);
    }
    return rows;
}

inline Eigen::MatrixXd matrixFrom(const QJsonValue& value)
{
    const QJsonArray rows = value.toArray();
    Eigen::MatrixXd m(rows.size(), rows.isEmpty() ? 0 : rows[0].toArray().size());
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows[r].toArray().size(); ++c)
            m(r, c) = rows[r].toArray()[c].toDouble();
    return m;
}

// Runs `script` with Debian's python3; the script reads one JSON object from its first
// argument (a file path) and prints one JSON object. A failing script fails the test.
inline QJsonObject runPython(const std::string& script, const QJsonObject& input)
{
    static int counter = 0;
    const std::string base = tarvex::test::privateWorkingDirectory() + "/ref" + std::to_string(++counter);
    std::ofstream(base + ".py") << script;
    std::ofstream(base + ".json") << QJsonDocument(input).toJson().toStdString();
    std::string output;
    const std::string command =
        std::string(tarvex::test::kDebianPython) + " '" + base + ".py' '" + base + ".json' 2>&1";
    const int status = tarvex::test::runCommand(command, &output);
    EXPECT_EQ(status, 0) << output;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(output), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << output;
    return doc.object();
}

} // namespace regtest
