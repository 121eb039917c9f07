/*
 * Joint nodes turn one clamped value into their local pose: setJointParameter stores the value and
 * calls the kind's calTransform, which sets the node's position and quaternion.
 */
#include "robotics/robot/JointTransformObject.h"

#include "scene/math/QuaternionMath.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

JointTransformObject::JointTransformObject(QObject* parent)
    : RigidTransformObject(parent)
{
    type = "Joint";
}

void JointTransformObject::setJointParameter(double x)
{
    if (std::isnan(x))
        return;
    // Clamping to lower happens first, then to upper. Example: lower 0, upper −1 and x 5 give −1.
    value = std::min(std::max(x, lower), upper);
    calTransform();
}

void JointTransformObject::setLimits(double lo, double up)
{
    lower = lo;
    upper = up;
}

void JointTransformObject::setAxis(double x, double y, double z)
{
    axis[0] = x;
    axis[1] = y;
    axis[2] = z;
}

RevoluteJointObject::RevoluteJointObject(QObject* parent)
    : JointTransformObject(parent)
{
    type = "RevoluteJoint";
}

void RevoluteJointObject::calTransform()
{
    const Eigen::Vector3d a(axis[0], axis[1], axis[2]);
    const double c = std::cos(value), s = std::sin(value);
    Eigen::Matrix3d K;
    K << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    // Rodrigues' formula R = c·I + s·K + (1−c)·a·aᵀ, where K is the cross-product matrix of a; the
    // result is a rotation only when the axis has unit length.
    const Eigen::Matrix3d R = c * Eigen::Matrix3d::Identity() + s * K + (1 - c) * a * a.transpose();
    double q[4];
    quat::fromRotationMatrix(R, q);
    // The quaternion is passed x y z w, the same order PrismaticJointObject uses when it passes
    // (0,0,0,1).
    setXYZandQ(0, 0, 0, q[0], q[1], q[2], q[3]);
}

PrismaticJointObject::PrismaticJointObject(QObject* parent)
    : JointTransformObject(parent)
{
    type = "PrismaticJoint";
}

void PrismaticJointObject::calTransform() { setXYZandQ(value * axis[0], value * axis[1], value * axis[2], 0, 0, 0, 1); }

FixedJointObject::FixedJointObject(QObject* parent)
    : JointTransformObject(parent)
{
    type = "FixedJoint";
}

void FixedJointObject::calTransform() { }
