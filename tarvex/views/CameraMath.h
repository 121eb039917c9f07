#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

// Pinhole-camera maths behind MyCamera, as plain functions so that tests, benchmarks and
// plug-ins can use them without a view.
//
// Frames: world coordinates are scene millimetres. The camera frame has x to the right,
// y up and looks along its negative z axis. An orientation quaternion rotates camera-frame
// vectors into world vectors; the columns of its matrix are the camera axes in world
// coordinates. Matrices are column-major, as OpenGL takes them.
namespace camera {

// Pinhole intrinsics. f and the pixel sizes are in sensor units (any unit, the same for
// all three); the principal point is in pixels, measured from the centre of the top-left
// pixel with y growing downwards.
struct Intrinsics
{
    int width = 512;
    int height = 512;
    double f = 1.0;
    double sx = 0.005;
    double sy = 0.005;
    double cx = 255.5;
    double cy = 255.5;
};

// The image rectangle on the sensor, in sensor units, at distance f in front of the eye:
// x grows to the right and y upwards, so top > bottom. right - left = width * sx and
// top - bottom = height * sy.
struct SensorRect
{
    double left;
    double right;
    double bottom;
    double top;
};

TARVEX_EXPORT SensorRect sensorRect(const Intrinsics& in);

// Scale of the parallel projection: the depth of the parallel plane, which lies at the
// fraction p (0 near, 1 far) between the clip distances, divided by f. Objects at that
// depth appear the same size in both projection modes.
TARVEX_EXPORT double parallelScale(const Intrinsics& in, double nearClip, double farClip, double p);

// Perspective projection whose frustum passes through the sensor rectangle at distance f;
// the depth range maps nearClip to -1 and farClip to +1 in normalised device coordinates.
TARVEX_EXPORT Eigen::Matrix4d perspectiveMatrix(const Intrinsics& in, double nearClip, double farClip);

// Orthographic projection of the sensor rectangle scaled by `scale` (see parallelScale).
TARVEX_EXPORT Eigen::Matrix4d parallelMatrix(const Intrinsics& in, double nearClip, double farClip, double scale);

// World-to-camera matrix [R^T, -R^T eye; 0 0 0 1] of a camera at `eye` with orientation `qc`
// (camera to world).
TARVEX_EXPORT Eigen::Matrix4d modelViewMatrix(const Eigen::Quaterniond& qc, const Eigen::Vector3d& eye);

// The camera-frame point seen at pixel (x, y) (x to the right, y downwards, pixel centres at
// integer + 0.5). `depth` is the distance in front of the eye (0 means f, or f * scale in
// parallel mode). In perspective mode the sensor point is pushed out along its ray to that
// depth; in parallel mode x and y do not depend on the depth. `scale` is 1 in perspective
// mode and parallelScale(...) in parallel mode.
TARVEX_EXPORT Eigen::Vector3d pointOfPixel(
    const Intrinsics& in, bool projective, double scale, int x, int y, double depth);

// Orientation whose z axis points from `centre` to `eye` (the camera looks at the centre)
// and whose y axis is `up` made perpendicular to that direction. Returns false, leaving `qc`
// untouched, when eye and centre coincide or `up` is zero or parallel to the viewing
// direction.
TARVEX_EXPORT bool lookAtOrientation(
    const Eigen::Vector3d& eye, const Eigen::Vector3d& centre, const Eigen::Vector3d& up, Eigen::Quaterniond& qc);

} // namespace camera
