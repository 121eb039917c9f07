#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>

// The displacements of the slice view's drags, computed from the press pixel and the current
// pixel (widget pixels, y down) so that every move applies the whole drag since the press to
// the pose saved there. Plain functions, no Qt.
namespace slicedrag {

// Window and level after a drag: (window0 + pressX - x, level0 + pressY - y). Dragging right
// narrows the window, dragging down lowers the level. The window never goes below 1 (a zero
// window divides by zero in the slice program and in the 8-bit slice window).
TARVEX_EXPORT std::array<int, 2> windowLevel(int window0, int level0, int pressX, int pressY, int x, int y);

// Depth of the parallel camera's plane after a zoom drag: fpDepth + fpHeight / H *
// (pressY - y) * 5. Dragging up moves the plane away and shows more. H <= 0 keeps fpDepth.
TARVEX_EXPORT double zoomedPlaneDepth(double fpDepth, double fpHeight, int widgetHeight, int pressY, int y);

// Camera-frame move of a pan drag: (fpWidth / W * (pressX - x), fpHeight / H * (y - pressY), 0),
// which keeps the grabbed point of the focus plane under the cursor. Zero for an empty widget.
TARVEX_EXPORT Eigen::Vector3d panMove(
    double fpWidth, double fpHeight, int widgetWidth, int widgetHeight, int pressX, int pressY, int x, int y);

// Pose of an object relative to its parent frame: the world, or the global frame of the
// transform node it follows (node rotation `frameQ`, node position `frameT`, world mm).
struct Pose
{
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
};
struct Frame
{
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

// Turn in the slice plane: the object turns by `angle` radians about the world axis
// `axisWorld` (normalised here when its length is above 0) through the world point `pivot`,
// all carried into `frame` first, so the object turns about that world line whatever node it
// follows. The orientation comes back normalised.
TARVEX_EXPORT Pose turn(const Pose& saved, const Frame& frame, const Eigen::Vector3d& axisWorld, double angle,
    const Eigen::Vector3d& pivot);

// Move in the slice plane: the object moves by the world vector `deltaWorld` (hovered point
// minus picked point), carried into `frame`.
TARVEX_EXPORT Pose move(const Pose& saved, const Frame& frame, const Eigen::Vector3d& deltaWorld);

// Angle of a turn drag: 2 pi (y - pressY) / H, one turn over the widget's height; 0 for H <= 0.
TARVEX_EXPORT double turnAngle(int pressY, int y, int widgetHeight);

} // namespace slicedrag
