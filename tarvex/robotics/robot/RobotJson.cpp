/*
 * Reads a robot JSON description into a RobotModel. The file is parsed whole with JsonCpp, every
 * per-joint array is sized from "dof", and then each joint's mass, inertia, home pose M, screw A
 * and centre of mass are filled, followed by ME, TCP and gravity. rotationVectorToMatrix turns the
 * first three numbers of each M entry into a rotation.
 */
#include "robotics/robot/RobotJson.h"

#include "scene/io/InputFile.h"

#include <json/json.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace {

constexpr int kMaxJoints = 64;

// A null value, which is what a missing key or an index past a const array's end gives, reads as
// 0. Any other value goes through asDouble, which throws for a non-numeric kind.
double number(const Json::Value& v) { return v.isNull() ? 0.0 : v.asDouble(); }

} // namespace

Eigen::Matrix3d rotationVectorToMatrix(const Eigen::Vector3d& r)
{
    const double theta = r.norm();
    // Written as a negated comparison so a NaN norm also yields the identity, not a NaN matrix.
    if (!(theta > 1e-10))
        return Eigen::Matrix3d::Identity();
    const Eigen::Vector3d a = r / theta;
    Eigen::Matrix3d K;
    // The skew-symmetric cross-product matrix of the unit axis: K * v equals a x v.
    K << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    const double c = std::cos(theta);
    // Rodrigues' formula. For r = (0, 0, pi/2): c = 0 and sin = 1, so R = a a^T + K, which turns x
    // into y.
    return c * Eigen::Matrix3d::Identity() + (1 - c) * a * a.transpose() + std::sin(theta) * K;
}

RobotModel readRobotModel(const char* path)
{
    volio::InputFile in(path ? path : "");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // When the stream never opened, errors is still empty, so a fixed message is printed instead.
    if (!in.is_open() || !Json::parseFromStream(builder, in, &root, &errors)) {
        std::cout << (errors.empty() ? std::string("cannot open the file") : errors) << std::endl;
        throw std::runtime_error("can not read robot json file");
    }
    const Json::Value& doc = root;
    RobotModel model;
    const Json::Value& dofValue = doc["dof"];
    int n = dofValue.isNull() ? 0 : dofValue.asInt();
    // Checked before any allocation sized by n. A negative count is clamped to 0 only after this
    // check.
    if (n > kMaxJoints)
        throw std::runtime_error(
            "robot json file names " + std::to_string(n) + " joints, more than " + std::to_string(kMaxJoints));
    if (n < 0)
        n = 0;
    model.dof = n;
    model.mass = Eigen::VectorXd::Zero(n);
    model.inertia.assign(size_t(n), Eigen::Matrix3d::Zero());
    model.com = Eigen::Matrix<double, Eigen::Dynamic, 3>::Zero(n, 3);
    model.A = Eigen::Matrix<double, Eigen::Dynamic, 6>::Zero(n, 6);
    model.M.assign(size_t(n), Eigen::Matrix4d::Identity());

    const Json::Value& mass = doc["mass"];
    const Json::Value& inertia = doc["inertia"];
    const Json::Value& M = doc["M"];
    const Json::Value& A = doc["A"];
    const Json::Value& com = doc["com"];
    for (int i = 0; i < n; ++i) {
        const Json::ArrayIndex k = Json::ArrayIndex(i);
        model.mass(i) = number(mass[k]);
        double I[6];
        for (int j = 0; j < 6; ++j)
            I[j] = number(inertia[k][Json::ArrayIndex(j)]);
        // The file order Ixx, Iyy, Izz, Iyz, Ixz, Ixy becomes a symmetric matrix. For example,
        // I[5] (Ixy) lands at (0,1) and (1,0).
        model.inertia[size_t(i)] << I[0], I[5], I[4], I[5], I[1], I[3], I[4], I[3], I[2];
        double m[6];
        for (int j = 0; j < 6; ++j)
            m[j] = number(M[k][Json::ArrayIndex(j)]);
        Eigen::Matrix4d Mi = Eigen::Matrix4d::Identity();
        Mi.topLeftCorner<3, 3>() = rotationVectorToMatrix(Eigen::Vector3d(m[0], m[1], m[2]));
        Mi.block<3, 1>(0, 3) = Eigen::Vector3d(m[3], m[4], m[5]);
        model.M[size_t(i)] = Mi;
        for (int j = 0; j < 6; ++j)
            model.A(i, j) = number(A[k][Json::ArrayIndex(j)]);
        for (int j = 0; j < 3; ++j)
            model.com(i, j) = number(com[k][Json::ArrayIndex(j)]);
    }
    const Json::Value& ME = doc["ME"];
    const Json::Value& TCP = doc["TCP"];
    // A missing ME or TCP reads as all zeros, not as the identity.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            model.ME(r, c) = number(ME[Json::ArrayIndex(r)][Json::ArrayIndex(c)]);
            model.TCP(r, c) = number(TCP[Json::ArrayIndex(r)][Json::ArrayIndex(c)]);
        }
    }
    const Json::Value& gravity = doc["gravity"];
    for (int j = 0; j < 3; ++j)
        model.gravity(j) = number(gravity[Json::ArrayIndex(j)]);
    return model;
}
