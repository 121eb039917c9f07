/*
 * Ties three child Plane objects and a child Point3D marker to one position: setPosition copies
 * the point into every part, rotate turns the other planes' normal and up about one plane's normal
 * with the planegeom helpers, and update regenerates the planes against a volume. A drag goes
 * through adjust, which finds the plane whose normal matches the rotation axis, calls rotate,
 * keeps that plane in activePlane for later moves and regenerates when a volume is given;
 * adjustFinished clears activePlane.
 */
#include "scene/annotations/Cursor3D.h"

#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/math/PlaneGeometry.h"
#include "scene/model/ItemDrawing.h"

#include <Eigen/Geometry>

#include <cmath>

namespace {
Eigen::Vector3d vector3(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }
} // namespace

Cursor3D::Cursor3D(QObject* parent)
    : AnnotationObject(parent)
{
    type = "Cursor";
    setName("Cursor");

    static const char* names[3] = {"X Plane", "Y Plane", "Z Plane"};
    static const float colors[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        planes[i] = new Plane;
        planes[i]->setName(names[i]);
        planes[i]->setOrientation(i);
        planes[i]->setColor(colors[i][0], colors[i][1], colors[i][2]);
        planes[i]->setParent(this);
    }
    origin = new Point3D;
    origin->setName("Origin");
    origin->setColor(1, 1, 1);
    origin->setPosition(position);
    origin->setParent(this);
}

// setPlaneVisibility, rotate and adjust go through this check, so an index such as 3 or -1 yields
// null instead of reading past the array.
Plane* Cursor3D::getPlane(int i) const { return i >= 0 && i < 3 ? planes[i] : nullptr; }

void Cursor3D::setPosition(const double* p)
{
    for (int a = 0; a < 3; ++a)
        position[a] = p[a];
    for (Plane* plane : planes)
        plane->setPos(p);
    origin->setPosition(p);
}

void Cursor3D::setVolume(VolumeObject* v)
{
    for (Plane* plane : planes)
        plane->setVolume(v);
}

void Cursor3D::update(VolumeObject* v)
{
    if (!v)
        return;
    for (Plane* plane : planes)
        plane->generate(v);
}

void Cursor3D::resetOrientation(VolumeObject* v)
{
    for (int i = 0; i < 3; ++i)
        planes[i]->setOrientation(i);
    update(v);
    aligned = true;
}

void Cursor3D::setPlaneVisibility(int i, bool visible)
{
    if (Plane* plane = getPlane(i))
        plane->setVisibility(visible);
}

void Cursor3D::rotate(int i, double angle)
{
    if (!getPlane(i))
        return;
    aligned = false;
    // The axis is read once before the loop; plane i itself is skipped, so its normal stays as it
    // is and serves as the axis for both other planes.
    const Eigen::Vector3d axis = planegeom::unitOrZero(vector3(planes[i]->getNormal()));
    for (int j = 0; j < 3; ++j) {
        if (j == i)
            continue;
        const Eigen::Vector3d n =
            planegeom::unitOrZero(planegeom::rotateAbout(axis, angle, vector3(planes[j]->getNormal())));
        const Eigen::Vector3d u =
            planegeom::unitOrZero(planegeom::rotateAbout(axis, angle, vector3(planes[j]->getUp())));
        planes[j]->setNormal(n.data());
        planes[j]->setUp(u.data());
    }
}

void Cursor3D::getAxisLines(std::vector<double>& out) const
{
    auto addProjected = [&](const Plane* cornersOf, const Plane* onto) {
        const double* corners[4] = {cornersOf->getV1(), cornersOf->getV2(), cornersOf->getV3(), cornersOf->getV4()};
        for (const double* c : corners) {
            double p[3] = {c[0], c[1], c[2]};
            onto->projectPoint(p);
            out.insert(out.end(), position, position + 3);
            out.insert(out.end(), p, p + 3);
        }
    };
    addProjected(planes[0], planes[2]);
    addProjected(planes[1], planes[2]);
    addProjected(planes[1], planes[0]);
}

void Cursor3D::adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int)
{
    if (kind != 1)
        return;
    double t[3] = {to[0], to[1], to[2]};
    // Projecting onto the plane chosen at an earlier move of the same drag keeps the press and
    // current points in that plane, so the rotation axis stays parallel to its normal.
    if (Plane* active = getPlane(activePlane))
        active->projectPoint(t);

    const Eigen::Vector3d p = vector3(position);
    const Eigen::Vector3d a = planegeom::unitOrZero(vector3(from) - p);
    const Eigen::Vector3d b = planegeom::unitOrZero(vector3(t) - p);
    // Example with the initial planes: from along +x and the projected point along +y, seen from
    // the position, give angle π/2 and axis +z; the Z plane's normal after setOrientation(2) is
    // (0, 0, -1), so s = -1 and rotate(2, -π/2) follows.
    const double angle = planegeom::angleBetweenUnit(a, b);
    const Eigen::Vector3d axis = planegeom::unitOrZero(a.cross(b));

    for (int i = 0; i < 3; ++i) {
        const double s = axis.dot(vector3(planes[i]->getNormal()));
        // Both signs are accepted because a × b may point along or against a normal; the sign of s
        // then flips the angle so the turn follows the mouse.
        if (std::abs(std::abs(s) - 1.0) < 1e-6) {
            rotate(i, (s > 0 ? 1.0 : -1.0) * angle);
            activePlane = i;
            break;
        }
    }
    if (volume)
        update(volume);
}

void Cursor3D::adjustFinished() { activePlane = -1; }

void Cursor3D::saveState()
{
    stateSaved = true;
    for (int a = 0; a < 3; ++a)
        savedPosition[a] = position[a];
    for (Plane* plane : planes)
        plane->saveState();
}

void Cursor3D::restoreState()
{
    // Without an earlier save the position is kept, while each plane still restores or not by its
    // own flag.
    if (stateSaved) {
        for (int a = 0; a < 3; ++a)
            position[a] = savedPosition[a];
    }
    for (Plane* plane : planes)
        plane->restoreState();
}

void Cursor3D::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().cursor, *this, view); }
