/*
 * Cuts a plane, given by a point and a normal, through the twelve edges of a box and collects the
 * crossing points. sectionRectangle then bounds those points in the plane's (right, up) frame with
 * a rectangle and maps each corner to texture coordinates over a voxel grid. The frame, angle and
 * rotation helpers prepare or turn the plane's vectors.
 */
#include "scene/math/PlaneGeometry.h"

#include "scene/math/QuaternionMath.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace planegeom {

namespace {
    void append(std::vector<double>& out, const Eigen::Vector3d& p)
    {
        out.push_back(p.x());
        out.push_back(p.y());
        out.push_back(p.z());
    }
} // namespace

// Signed distances decide each case: an endpoint on the plane is appended as is, and a strict sign
// change is interpolated. For example, da = -1 and db = 3 give t = 0.25. An edge lying in the
// plane appends both of its ends, so one box corner may appear several times.
int crossSegment(const Eigen::Vector3d& position, const Eigen::Vector3d& normal, const Eigen::Vector3d& a,
    const Eigen::Vector3d& b, std::vector<double>& out)
{
    const double da = (a - position).dot(normal);
    const double db = (b - position).dot(normal);
    int found = 0;
    if (da == 0.0) {
        append(out, a);
        ++found;
    }
    if (db == 0.0) {
        append(out, b);
        ++found;
    }
    if (da * db < 0.0) {
        const double t = std::abs(da) / (std::abs(da) + std::abs(db));
        append(out, a + t * (b - a));
        ++found;
    }
    return found;
}

Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v)
{
    const double n = v.norm();
    return n > 0.0 ? Eigen::Vector3d(v / n) : v;
}

void orthonormalizeFrame(Eigen::Vector3d& normal, Eigen::Vector3d& up, Eigen::Vector3d& right)
{
    // up is rebuilt from normal x right, so it loses any part along the normal. The vectors are
    // normalised only after the cross products. An up parallel to the normal leaves right and up
    // zero.
    right = up.cross(normal);
    up = normal.cross(right);
    right = unitOrZero(right);
    up = unitOrZero(up);
    normal = unitOrZero(normal);
}

double angleBetweenUnit(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    // Rounding can push the dot product of unit vectors just past ±1, where acos would return NaN.
    return std::acos(std::clamp(a.dot(b), -1.0, 1.0));
}

Eigen::Vector3d rotateAbout(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& v)
{
    const Eigen::Vector3d n = unitOrZero(axis);
    const double s = std::sin(angle / 2.0);
    // The unit quaternion for the rotation is built from the half angle, stored as x, y, z, w.
    const double q[4] = {s * n.x(), s * n.y(), s * n.z(), std::cos(angle / 2.0)};
    Eigen::Vector3d result;
    quat::rotate(q, v.data(), result.data());
    return result;
}

Eigen::Vector3d projectOnPlane(const Eigen::Vector3d& position, const Eigen::Vector3d& normal, const Eigen::Vector3d& p)
{
    // The normal must be unit length, or the point is moved by the wrong amount.
    return p - (p - position).dot(normal) * normal;
}

const std::array<std::array<int, 2>, 12>& sectionEdgeOrder()
{
    static const std::array<std::array<int, 2>, 12> order = {
        {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 4}, {2, 6}, {3, 7}, {1, 5}, {0, 2}, {4, 6}, {5, 7}, {1, 3}}};
    return order;
}

Eigen::Vector3d textureCoordinate(const Eigen::Vector3d& p, const VoxelGrid& grid)
{
    Eigen::Vector3d t;
    for (int a = 0; a < 3; ++a) {
        const double extent = grid.dims[a] * grid.spacing[a];
        // The origin is the centre of the first voxel, so the grid starts half a spacing before
        // it. For example, with origin 0, spacing 1 and 10 voxels, p = -0.5 maps to 0 and p = 9.5
        // maps to 1.
        t[a] = extent != 0.0 ? (p[a] - (grid.origin[a] - grid.spacing[a] / 2.0)) / extent : 0.0;
    }
    return t;
}

bool sectionRectangle(const Eigen::Vector3d& position, const Eigen::Vector3d& normal, const Eigen::Vector3d& up,
    const Eigen::Vector3d& right, const double* corners, const VoxelGrid& grid, SectionRectangle& out)
{
    std::vector<double> points;
    for (const auto& edge : sectionEdgeOrder()) {
        const Eigen::Vector3d a(corners + 3 * edge[0]);
        const Eigen::Vector3d b(corners + 3 * edge[1]);
        crossSegment(position, normal, a, b, points);
    }
    // With no crossing points the plane misses the box, and out is left unchanged.
    if (points.empty())
        return false;

    double umin = std::numeric_limits<double>::infinity(), umax = -umin;
    double wmin = umin, wmax = -umin;
    for (size_t n = 0; n < points.size(); n += 3) {
        const Eigen::Vector3d d = Eigen::Vector3d(points.data() + n) - position;
        const double u = d.dot(right), w = d.dot(up);
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        wmin = std::min(wmin, w);
        wmax = std::max(wmax, w);
    }
    // The corners run counter-clockwise in (right, up): (umin, wmin), (umax, wmin), (umax, wmax),
    // (umin, wmax).
    out.V[0] = position + umin * right + wmin * up;
    out.V[1] = position + umax * right + wmin * up;
    out.V[2] = position + umax * right + wmax * up;
    out.V[3] = position + umin * right + wmax * up;
    for (int c = 0; c < 4; ++c)
        out.T[c] = textureCoordinate(out.V[c], grid);
    return true;
}

} // namespace planegeom
