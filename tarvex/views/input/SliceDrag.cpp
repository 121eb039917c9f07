/*
 * Holds the pixel-to-geometry math for the slice view's drags. Each function takes the press pixel
 * and the current pixel, so the caller restores the pose saved at the press and then applies the
 * whole displacement once per move. The first four functions scale the pixel delta into a window
 * and level, a plane depth, a pan offset or a turn angle. turn and move then carry a world axis,
 * pivot or vector into the parent frame, using the conjugate of the frame's rotation.
 */
#include "views/input/SliceDrag.h"

#include <algorithm>
#include <cmath>

namespace slicedrag {

std::array<int, 2> windowLevel(int window0, int level0, int pressX, int pressY, int x, int y)
{
    // Widened to long so that window0 + pressX - x cannot overflow int before the clamp. For
    // example, window0 400, pressX 100 and x 150 give 350.
    const long window = long(window0) + pressX - x;
    return {int(std::max(1L, window)), level0 + pressY - y};
}

double zoomedPlaneDepth(double fpDepth, double fpHeight, int widgetHeight, int pressY, int y)
{
    if (widgetHeight <= 0)
        return fpDepth;
    return fpDepth + fpHeight / widgetHeight * (pressY - y) * 5.0;
}

Eigen::Vector3d panMove(
    double fpWidth, double fpHeight, int widgetWidth, int widgetHeight, int pressX, int pressY, int x, int y)
{
    if (widgetWidth <= 0 || widgetHeight <= 0)
        return Eigen::Vector3d::Zero();
    return {fpWidth / widgetWidth * (pressX - x), fpHeight / widgetHeight * (y - pressY), 0.0};
}

double turnAngle(int pressY, int y, int widgetHeight)
{
    if (widgetHeight <= 0)
        return 0.0;
    return 2.0 * M_PI * (y - pressY) / widgetHeight;
}

Pose turn(
    const Pose& saved, const Frame& frame, const Eigen::Vector3d& axisWorld, double angle, const Eigen::Vector3d& pivot)
{
    const Eigen::Quaterniond toFrame = frame.q.normalized().conjugate();
    Eigen::Vector3d axis = toFrame * axisWorld;
    if (axis.norm() > 0)
        axis.normalize();
    const Eigen::Vector3d pivotInFrame = toFrame * (pivot - frame.t);
    // No axis, no turn (a zero axis would give a quaternion that is not a rotation).
    const Eigen::Quaterniond r =
        axis.norm() > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis)) : Eigen::Quaterniond::Identity();
    Pose out;
    // The pivot is subtracted, turned and added back, so the position swings about the pivot. A
    // pivot at the object's position leaves t unchanged.
    out.t = r * (saved.t - pivotInFrame) + pivotInFrame;
    out.q = (r * saved.q).normalized();
    return out;
}

Pose move(const Pose& saved, const Frame& frame, const Eigen::Vector3d& deltaWorld)
{
    Pose out = saved;
    out.t = saved.t + frame.q.normalized().conjugate() * deltaWorld;
    return out;
}

} // namespace slicedrag
