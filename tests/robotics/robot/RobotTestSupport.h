/*
 * Test fixtures that describe a serial arm as plain data and write it out in two forms. sixAxisArm
 * fills an Arm whose joints run from the base to a fixed flange joint. urdfText renders it as URDF
 * with the joint elements in any chosen order. writeArm writes that text plus one binary STL box
 * per link, so each meshes/<link>.stl reference resolves. armJson renders the same arm as the
 * robot JSON model, and every number goes through the classic locale.
 */
#pragma once

// Fixtures of the robot tests: a 6-DoF arm written as URDF with binary STL link meshes made
// by VTK, its robot JSON model, and small URDF builders.

#include "../../scene/LoaderTestSupport.h"
#include "support/TestMath.h"

#include <QDir>
#include <QString>

#include "vtkCubeSource.h"
#include "vtkSTLWriter.h"
#include "vtkSmartPointer.h"
#include "vtkTriangleFilter.h"

#include <Eigen/Geometry>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace robottest {

using tarvex::test::kPi;

// A binary STL box of the given edge lengths (metres) centred at c.
inline void writeBoxSTL(const QString& path, double x, double y, double z, double cx = 0, double cy = 0, double cz = 0)
{
    // vtkCubeSource gives quadrilateral faces, and the triangle filter splits them because STL
    // holds only triangles.
    auto cube = vtkSmartPointer<vtkCubeSource>::New();
    cube->SetXLength(x);
    cube->SetYLength(y);
    cube->SetZLength(z);
    cube->SetCenter(cx, cy, cz);
    auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
    triangles->SetInputConnection(cube->GetOutputPort());
    auto writer = vtkSmartPointer<vtkSTLWriter>::New();
    writer->SetInputConnection(triangles->GetOutputPort());
    writer->SetFileTypeToBinary();
    // The QByteArray is kept in a named variable so the pointer given to SetFileName stays valid.
    const QByteArray file = path.toLocal8Bit();
    writer->SetFileName(file.constData());
    writer->Write();
}

// One URDF joint: origin xyz in metres and rpy in radians relative to the parent link, and the
// axis as written. urdfText writes lower and upper only for joints that are not fixed.
struct Joint
{
    std::string name, type, parent, child;
    double xyz[3], rpy[3], axis[3];
    double lower, upper;
};

struct Arm
{
    // A link's index i in urdfText and writeArm sets its inertial values and its box width.
    std::vector<std::string> links;
    // armJson takes the last joint as the flange and all earlier ones as movable.
    std::vector<Joint> joints; // movable ones first, then the flange joint
};

// Six revolute joints with tilted origins and axes, then a fixed flange.
inline Arm sixAxisArm()
{
    // s makes joint4's axis (0, s, s) unit length, as (0.6, 0, 0.8) is for joint6.
    const double s = std::sqrt(0.5);
    Arm arm;
    arm.links = {"base_link", "link1", "link2", "link3", "link4", "link5", "link6", "flange"};
    arm.joints = {
        {"joint1", "revolute", "base_link", "link1", {0, 0, 0.15}, {0, 0, 0.3}, {0, 0, 1}, -3, 3},
        {"joint2", "revolute", "link1", "link2", {0.1, 0, 0.2}, {1.5707963267948966, 0, 0}, {0, 0, 1}, -2, 2},
        {"joint3", "revolute", "link2", "link3", {0.5, 0.02, 0}, {0, 0, -0.4}, {0, 0, 1}, -2.5, 2.5},
        {"joint4", "revolute", "link3", "link4", {0.1, 0.4, 0.05}, {-1.5707963267948966, 0.2, 0}, {0, s, s}, -3, 3},
        {"joint5", "revolute", "link4", "link5", {0, 0, 0.05}, {1.5707963267948966, 0, 0.1}, {0, 0, 1}, -2, 2},
        {"joint6", "revolute", "link5", "link6", {0, -0.08, 0}, {-1.5707963267948966, 0, 0}, {0.6, 0, 0.8}, -3, 3},
        {"flange_joint", "fixed", "link6", "flange", {0.01, 0.02, 0.1}, {0.1, -0.2, 0.3}, {0, 0, 1}, 0, 0},
    };
    return arm;
}

inline std::string triple(const double* v)
{
    std::ostringstream out;
    // Seventeen significant digits let every double read back exactly, and the classic locale
    // keeps '.' as the decimal mark.
    out.imbue(std::locale::classic());
    out.precision(17);
    out << v[0] << ' ' << v[1] << ' ' << v[2];
    return out.str();
}

// URDF text of `arm`; joint elements in the given order; meshes named meshes/<link>.stl.
inline std::string urdfText(const Arm& arm, const std::vector<int>& jointOrder, const std::string& name = "arm6")
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "<?xml version=\"1.0\"?>\n<robot name=\"" << name << "\">\n";
    int i = 0;
    for (const std::string& link : arm.links) {
        // For link1 (i = 1), the centre of mass is (0.01, -0.005, 0.02), the rpy is (0.05, 0,
        // -0.03) and the mass is 3.5.
        const double com[3] = {0.01 * i, -0.005 * i, 0.02};
        const double rpy[3] = {0.05 * i, 0, -0.03 * i};
        out << "  <link name=\"" << link << "\">\n"
            << "    <visual><origin xyz=\"0 0 0.01\" rpy=\"0 0 0.2\"/><geometry><mesh filename=\"meshes/" << link
            << ".stl\"/></geometry></visual>\n"
            << "    <collision><geometry><box size=\"1 1 1\"/></geometry></collision>\n"
            << "    <inertial><origin xyz=\"" << triple(com) << "\" rpy=\"" << triple(rpy) << "\"/><mass value=\""
            << 2.5 + i
            << "\"/><inertia ixx=\"0.1\" ixy=\"0.01\" ixz=\"0.02\" iyy=\"0.2\" iyz=\"0.03\" izz=\"0.3\"/></inertial>\n"
            << "  </link>\n";
        ++i;
    }
    // jointOrder holds indices into arm.joints, so a reversed order writes child joints before
    // their parents.
    for (int k : jointOrder) {
        const Joint& j = arm.joints[size_t(k)];
        out << "  <joint name=\"" << j.name << "\" type=\"" << j.type << "\">\n"
            << "    <parent link=\"" << j.parent << "\"/><child link=\"" << j.child << "\"/>\n"
            << "    <origin xyz=\"" << triple(j.xyz) << "\" rpy=\"" << triple(j.rpy) << "\"/>\n"
            << "    <axis xyz=\"" << triple(j.axis) << "\"/>\n";
        if (j.type != "fixed")
            out << "    <limit lower=\"" << j.lower << "\" upper=\"" << j.upper << "\" effort=\"10\" velocity=\"1\"/>\n"
                << "    <dynamics damping=\"0.5\" friction=\"0.1\"/>\n";
        out << "  </joint>\n";
    }
    out << "</robot>\n";
    return out.str();
}

inline std::vector<int> fileOrder(const Arm& arm)
{
    // The identity order 0, 1, ..., n-1, with joints as listed in the Arm.
    std::vector<int> order;
    for (size_t i = 0; i < arm.joints.size(); ++i)
        order.push_back(int(i));
    return order;
}

// Writes the arm with its meshes into `folder`; returns the URDF's path.
inline QString writeArm(
    const QString& folder, const Arm& arm, const std::vector<int>& order, const std::string& file = "arm6.urdf")
{
    // Box i is (0.05 + 0.01 i) by 0.04 by 0.1 m, centred at z = 0.05, so it spans z from 0 to 0.1.
    QDir(folder).mkpath(QStringLiteral("meshes"));
    int i = 0;
    for (const std::string& link : arm.links) {
        writeBoxSTL(
            folder + "/meshes/" + QString::fromStdString(link) + ".stl", 0.05 + 0.01 * i, 0.04, 0.1, 0, 0, 0.05);
        ++i;
    }
    const QString path = folder + "/" + QString::fromStdString(file);
    // urdfText gets no name here, so the robot is always named arm6 whatever file name is given.
    loadertest::writeText(path, urdfText(arm, order));
    return path;
}

// The robot JSON model of `arm` (end effector: the flange link frame).
inline std::string armJson(const Arm& arm)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);
    // n excludes the last joint, which is taken as the flange.
    const size_t n = arm.joints.size() - 1;
    out << "{\n \"dof\": " << n << ",\n \"M\": [";
    for (size_t i = 0; i < n; ++i) {
        const Joint& j = arm.joints[i];
        // Composes URDF fixed-axis roll, pitch and yaw as Rz(yaw) Ry(pitch) Rx(roll), then writes
        // the angle times the unit axis. Joint1's rpy (0, 0, 0.3) becomes (0, 0, 0.3). Each M row
        // is that vector followed by the joint's xyz.
        const Eigen::AngleAxisd aa(Eigen::AngleAxisd(j.rpy[2], Eigen::Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(j.rpy[1], Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(j.rpy[0], Eigen::Vector3d::UnitX()));
        const Eigen::Vector3d r = aa.angle() * aa.axis();
        out << (i ? ", " : "") << "[" << r.x() << ", " << r.y() << ", " << r.z() << ", " << j.xyz[0] << ", " << j.xyz[1]
            << ", " << j.xyz[2] << "]";
    }
    out << "],\n \"A\": [";
    for (size_t i = 0; i < n; ++i) {
        const Joint& j = arm.joints[i];
        // Each A row is the joint axis followed by three zeros.
        out << (i ? ", " : "") << "[" << j.axis[0] << ", " << j.axis[1] << ", " << j.axis[2] << ", 0, 0, 0]";
    }
    const Joint& f = arm.joints.back();
    const Eigen::Matrix3d R =
        (Eigen::AngleAxisd(f.rpy[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(f.rpy[1], Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(f.rpy[0], Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    out << "],\n \"ME\": [";
    for (int r = 0; r < 4; ++r) {
        out << (r ? ", " : "") << "[";
        for (int c = 0; c < 4; ++c) {
            // ME is the flange joint's fixed transform from link6. Rows 0 to 2 are the rotation
            // with xyz in the last column, and row 3 is 0 0 0 1.
            const double v = r == 3 ? (c == 3 ? 1.0 : 0.0) : (c == 3 ? f.xyz[r] : R(r, c));
            out << (c ? ", " : "") << v;
        }
        out << "]";
    }
    out << "],\n \"gravity\": [0, 0, -9.81]\n}\n";
    return out.str();
}

} // namespace robottest
