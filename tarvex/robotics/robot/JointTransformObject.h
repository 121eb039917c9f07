#pragma once

#include "scene/transforms/RigidTransformObject.h"

// A transform node whose local pose is driven by one value, the joint value (type "Joint").
// setJointParameter clamps the value into [lower, upper] (lower first, so lower > upper gives
// upper) and lets the kind turn it into the local pose (calTransform), which emits modified
// through setXYZandQ; nothing else here signals. Limits and axis take effect at the next
// setJointParameter. Both limits start at 0, so a joint whose limits were never set holds 0.
//
// Units: revolute values and limits in radians, prismatic ones in millimetres. The axis is in
// the joint's parent frame and stored as given (not normalised). Damping, stiffness and
// equilibrium are stored unchanged in the caller's units. A NaN value is refused (the joint
// keeps its value): a NaN must never reach the pose of a robot.
class TARVEX_EXPORT JointTransformObject : public RigidTransformObject
{
    Q_OBJECT
public:
    explicit JointTransformObject(QObject* parent = nullptr);

    // Turns the current value into the local pose.
    virtual void calTransform() = 0;

    double getJointVar() const { return value; }
    void setJointParameter(double x);

    void setLimits(double lower, double upper);
    double getLowerValue() const { return lower; }
    double getUpperValue() const { return upper; }

    void setAxis(double x, double y, double z);
    const double* getAxis() const { return axis; }

    void setDamp(double d) { damping = d; }
    double getDamp() const { return damping; }
    void setStiffness(double s) { stiffness = s; }
    double getStiffness() const { return stiffness; }
    void setEquilibrium(double e) { equilibrium = e; }
    double getEquilibrium() const { return equilibrium; }

protected:
    double value = 0;
    double axis[3] = {0, 0, 1};
    double upper = 0;
    double lower = 0;
    double damping = 0;
    double stiffness = 0;
    double equilibrium = 0;
};

// Rotation by the value (radians) about the axis; local position 0.
class TARVEX_EXPORT RevoluteJointObject : public JointTransformObject
{
    Q_OBJECT
public:
    explicit RevoluteJointObject(QObject* parent = nullptr);
    void calTransform() override;
};

// Translation by value x axis (millimetres); identity orientation.
class TARVEX_EXPORT PrismaticJointObject : public JointTransformObject
{
    Q_OBJECT
public:
    explicit PrismaticJointObject(QObject* parent = nullptr);
    void calTransform() override;
};

// No motion: the local pose stays as it is and nothing is emitted.
class TARVEX_EXPORT FixedJointObject : public JointTransformObject
{
    Q_OBJECT
public:
    explicit FixedJointObject(QObject* parent = nullptr);
    void calTransform() override;
};
