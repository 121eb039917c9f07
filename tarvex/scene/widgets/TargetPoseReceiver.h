#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

// An object that can be posed by naming where its end should go: the robot models. The
// axis frame's target drags hand the pose they compute to the frame's top object through
// this interface, so the scene needs no knowledge of robots.
class TARVEX_EXPORT TargetPoseReceiver
{
public:
    virtual ~TargetPoseReceiver() = default;
    // T: the wanted end pose in the receiver's own model frame, millimetres. A pose that
    // cannot be reached changes nothing.
    virtual void setTargetPose(const Eigen::Matrix4d& T) = 0;
};
