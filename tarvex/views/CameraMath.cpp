/*
 * Computes the camera matrices and picking geometry of a pinhole model from its intrinsics.
 * sensorRect turns image size, principal point and pixel pitch into the sensor's edges.
 * perspectiveMatrix and parallelMatrix turn those edges into GL-style frustum and orthographic
 * matrices, and pointOfPixel uses them to map a pixel back to a camera-space point.
 * modelViewMatrix inverts a camera pose given as a quaternion and an eye. lookAtOrientation builds
 * that quaternion from an eye, a centre and an up vector.
 */
#include "views/CameraMath.h"

#include "scene/math/QuaternionMath.h"

#include <cmath>

namespace camera {

SensorRect sensorRect(const Intrinsics& in)
{
    SensorRect rect;
    // The edges lie half a pixel outside the outer pixel centres, and y is flipped so that image
    // rows grow down while the sensor's y grows up. Example: width 4, cx 1.5 and sx 1 give left -2
    // and right 2.
    rect.left = (-0.5 - in.cx) * in.sx;
    rect.right = (in.width - 0.5 - in.cx) * in.sx;
    rect.top = (in.cy + 0.5) * in.sy;
    rect.bottom = -(in.height - 0.5 - in.cy) * in.sy;
    return rect;
}

double parallelScale(const Intrinsics& in, double nearClip, double farClip, double p)
{
    // Picks a depth between the clip planes (p 0 at near, p 1 at far) and divides it by f, so the
    // parallel view has the perspective view's size at that depth. Example: near 1, far 101, p 0.5
    // and f 50 give 1.02.
    return ((1.0 - p) * nearClip + p * farClip) / in.f;
}

Eigen::Matrix4d perspectiveMatrix(const Intrinsics& in, double nearClip, double farClip)
{
    const SensorRect s = sensorRect(in);
    const double n = nearClip;
    const double f = farClip;
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    // The sensor edges are taken at distance f rather than at the near plane. Only the ratio edge
    // / f matters, so n drops out of these terms.
    m(0, 0) = 2.0 * in.f / (s.right - s.left);
    m(0, 2) = (s.right + s.left) / (s.right - s.left);
    m(1, 1) = 2.0 * in.f / (s.top - s.bottom);
    m(1, 2) = (s.top + s.bottom) / (s.top - s.bottom);
    m(2, 2) = -(f + n) / (f - n);
    m(2, 3) = -2.0 * f * n / (f - n);
    m(3, 2) = -1.0;
    return m;
}

Eigen::Matrix4d parallelMatrix(const Intrinsics& in, double nearClip, double farClip, double scale)
{
    const SensorRect s = sensorRect(in);
    const double n = nearClip;
    const double f = farClip;
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m(0, 0) = 2.0 / ((s.right - s.left) * scale);
    // Equal to -(r + l) / (r - l). Scaling both edges cancels here, so scale is left out of the
    // offset.
    m(0, 3) = (s.left + s.right) / (s.left - s.right);
    m(1, 1) = 2.0 / ((s.top - s.bottom) * scale);
    m(1, 3) = (s.top + s.bottom) / (s.bottom - s.top);
    m(2, 2) = -2.0 / (f - n);
    m(2, 3) = (f + n) / (n - f);
    m(3, 3) = 1.0;
    return m;
}

Eigen::Matrix4d modelViewMatrix(const Eigen::Quaterniond& qc, const Eigen::Vector3d& eye)
{
    // The view matrix is the inverse pose, R^T with -R^T * eye. The conjugate equals the inverse
    // only for a unit quaternion.
    const Eigen::Matrix3d rt = qc.conjugate().toRotationMatrix();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rt;
    m.topRightCorner<3, 1>() = -rt * eye;
    return m;
}

Eigen::Vector3d pointOfPixel(const Intrinsics& in, bool projective, double scale, int x, int y, double depth)
{
    // In parallel mode the sensor and the focal length scale together, so only the spread of the
    // points grows.
    const double s = projective ? 1.0 : scale;
    const SensorRect rect = sensorRect(in);
    const double l = rect.left * s;
    const double r = rect.right * s;
    const double b = rect.bottom * s;
    const double t = rect.top * s;
    const double f = in.f * s;
    // Pixels are sampled at their centres, and y counts from the top, so row 0 lands half a pixel
    // below the top edge.
    double px = (x + 0.5) / in.width * (r - l) + l;
    double py = (in.height - 0.5 - y) / in.height * (t - b) + b;
    // Depth 0 means the image plane at distance f. In projective mode the point is pushed along
    // its ray by d / f.
    const double d = depth == 0.0 ? f : depth;
    if (projective) {
        px *= d / f;
        py *= d / f;
    }
    return {px, py, -d};
}

bool lookAtOrientation(
    const Eigen::Vector3d& eye, const Eigen::Vector3d& centre, const Eigen::Vector3d& up, Eigen::Quaterniond& qc)
{
    const Eigen::Vector3d d = eye - centre;
    // Written as !(x > 0) so that NaN lengths also fail.
    if (!(d.squaredNorm() > 0.0) || !(up.squaredNorm() > 0.0))
        return false;
    const Eigen::Vector3d z = d.normalized();
    const Eigen::Vector3d xRaw = up.normalized().cross(z);
    // An up vector that is not quite perpendicular still gives a proper rotation; only a
    // parallel one leaves the roll undefined.
    if (!(xRaw.squaredNorm() > 1e-24))
        return false;
    const Eigen::Vector3d x = xRaw.normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d r;
    r.col(0) = x;
    r.col(1) = y;
    r.col(2) = z;
    double q[4];
    quat::fromRotationMatrix(r, q);
    quat::normalizeIfNonZero(q);
    // Eigen's constructor takes w first, so q[3] is w and q[0..2] are x, y, z.
    qc = Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    return true;
}

} // namespace camera
