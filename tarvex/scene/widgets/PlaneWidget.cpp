/*
 * Implements the rectangle widget. Both constructors go through build, which creates the handle
 * spheres and the plane mesh, binds them to the widget's own transform node and installs the
 * starting corners. setCorners, setSize and moveHandle check candidate corners with usableCorners
 * and pass them to applyCorners. applyCorners stores the corners, regenerates the plane and
 * recomputes handles, width, height and handle radius. setAttachedObject links the widget to
 * another object's transform node and destroyed signal; detached and the destructor undo that
 * link.
 */
#include "scene/widgets/PlaneWidget.h"

#include "log/Log.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PrimitiveMeshes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// NaN and infinities fail isfinite; exactly MinimumEdge is accepted.
bool usableLength(double v) { return std::isfinite(v) && v >= PlaneWidget::MinimumEdge; }

} // namespace

PlaneWidget::PlaneWidget(double w, double h)
    : WidgetObject(nullptr)
{
    if (!usableLength(w) || !usableLength(h)) {
        LOG << QString("PlaneWidget: size %1 x %2 is unusable; using 50 x 50").arg(w).arg(h);
        w = h = 50;
    }
    build(w, h);
}

PlaneWidget::PlaneWidget()
    : WidgetObject(nullptr)
{
    build(50, 50);
}

void PlaneWidget::build(double w, double h)
{
    type = "PlaneWidget";
    // The name order matches handleBodies and handles, so index i is always the same corner.
    static const char* const names[4] = {"V1", "V2", "V3", "V4"};
    for (int i = 0; i < 4; ++i) {
        handleBodies[i] = new ICOSphere;
        handleBodies[i]->setName(names[i]);
        handleBodies[i]->setMaterialColor(0, 1, 1);
    }
    plane = new PlaneModule;
    plane->setName("Plane");
    plane->setOpacity(0.2f);
    plane->setMaterialColor(1, 1, 1);

    for (ICOSphere* handle : handleBodies)
        addBody(handle);
    addBody(plane);
    for (ICOSphere* handle : handleBodies)
        handle->setTransformObject(getOwnTransform());
    plane->setTransformObject(getOwnTransform());

    const double o[3] = {-w / 2, -h / 2, 0}, p1[3] = {w / 2, -h / 2, 0}, p2[3] = {-w / 2, h / 2, 0};
    // build skips usableCorners; both constructors pass sizes already known to be usable.
    applyCorners(o, p1, p2);
}

PlaneWidget::~PlaneWidget()
{
    if (attachedObject) {
        disconnect(attachedObject, &QObject::destroyed, this, &PlaneWidget::detached);
        attachedObject = nullptr;
        setTransformObject(nullptr);
    }
}

bool PlaneWidget::usableCorners(const double* o, const double* p1, const double* p2)
{
    const Eigen::Vector3d vo(o), v1(p1), v2(p2);
    if (!vo.allFinite() || !v1.allFinite() || !v2.allFinite())
        return false;
    const Eigen::Vector3d e1 = v1 - vo, e2 = v2 - vo;
    if (!(e1.norm() >= MinimumEdge && e2.norm() >= MinimumEdge))
        return false;
    // Edges (nearly) parallel: no plane, no normal.
    return e1.cross(e2).norm() > 1e-9 * e1.norm() * e2.norm();
}

void PlaneWidget::setCorners(const double* o, const double* p1, const double* p2)
{
    // The null test must come first, because usableCorners reads through all three pointers.
    if (!o || !p1 || !p2 || !usableCorners(o, p1, p2)) {
        LOG << "PlaneWidget: the corners do not make a rectangle; the plane is left as it was";
        return;
    }
    applyCorners(o, p1, p2);
}

void PlaneWidget::applyCorners(const double* o, const double* p1, const double* p2)
{
    // Copies first: the arguments may point into our own arrays.
    double no[3], n1[3], n2[3];
    std::memcpy(no, o, sizeof no);
    std::memcpy(n1, p1, sizeof n1);
    std::memcpy(n2, p2, sizeof n2);
    std::memcpy(origin, no, sizeof origin);
    std::memcpy(point1, n1, sizeof point1);
    std::memcpy(point2, n2, sizeof point2);
    plane->generatePlane(origin, point1, point2);

    // This holds only while the rectangle stays axis-aligned in z = 0. For example, point1 (25,
    // -25) and point2 (-25, 25) give the far corner (25, 25, 0).
    const double far[3] = {point1[0], point2[1], 0};
    std::memcpy(handles[0], origin, sizeof handles[0]);
    std::memcpy(handles[1], point1, sizeof handles[1]);
    std::memcpy(handles[2], far, sizeof handles[2]);
    std::memcpy(handles[3], point2, sizeof handles[3]);

    width = (Eigen::Vector3d(point1) - Eigen::Vector3d(origin)).norm();
    height = (Eigen::Vector3d(point2) - Eigen::Vector3d(origin)).norm();
    // A 50 × 50 rectangle gives handles of radius 50/30 ≈ 1.67.
    const float radius = float(std::max(width, height) / 30);
    for (int i = 0; i < 4; ++i) {
        handleBodies[i]->generateSphere(radius, 2);
        handleBodies[i]->setPos(handles[i]);
    }
}

void PlaneWidget::setSize(double w, double h)
{
    if (!usableLength(w) || !usableLength(h)) {
        LOG << QString("PlaneWidget: size %1 x %2 is unusable; the plane is left as it was").arg(w).arg(h);
        return;
    }
    // Each corner keeps its current z, so an offset in z survives a resize.
    const double o[3] = {-w / 2, -h / 2, origin[2]};
    const double p1[3] = {w / 2, -h / 2, point1[2]};
    const double p2[3] = {-w / 2, h / 2, point2[2]};
    setCorners(o, p1, p2);
}

void PlaneWidget::moveHandle(SceneObject* handle, double x, double y)
{
    if (!handle || !std::isfinite(x) || !std::isfinite(y))
        return;
    int which = -1;
    // which stays -1 for the plane body or for any object that is not a handle.
    for (int i = 0; i < 4; ++i)
        if (handle == handleBodies[i])
            which = i;
    if (which < 0)
        return;

    double o[3], p1[3], p2[3];
    std::memcpy(o, origin, sizeof o);
    std::memcpy(p1, point1, sizeof p1);
    std::memcpy(p2, point2, sizeof p2);
    switch (which) {
    // The origin moves, point1 follows its y change and point2 its x change. Dragging (-25, -25)
    // to (-20, -30) gives point1 y = -30 and point2 x = -20. The deltas read the stored members,
    // so the assignment order does not matter.
    case 0:
        p1[1] += y - origin[1];
        p2[0] += x - origin[0];
        o[0] = x, o[1] = y, o[2] = 0;
        break;
    case 1:
        // Only the origin's y follows; point2 is untouched because it shares the origin's x.
        o[1] += y - point1[1];
        p1[0] = x, p1[1] = y, p1[2] = 0;
        break;
    case 2:
        // The far corner is not stored, so dragging it sets point1's x and point2's y while the
        // origin stays.
        p1[0] = x;
        p2[1] = y;
        break;
    default:
        // Only the origin's x follows, mirroring case 1.
        o[0] += x - point2[0];
        p2[0] = x, p2[1] = y, p2[2] = 0;
        break;
    }
    if (!usableCorners(o, p1, p2))
        return;
    applyCorners(o, p1, p2);

    if (AxisFrameObject* frame = getFrame()) {
        double b[6];
        if (getBoundsInWorld(b))
            frame->setSize(0.5 * std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]}));
    }
}

void PlaneWidget::setAttachedObject(PointSetObject* object)
{
    if (object == attachedObject)
        return;
    if (object && (object->getTopObj() == this || object->getTfObject() == getOwnTransform())) {
        LOG << QString("PlaneWidget: %1 cannot be attached to %2, which moves with it")
                   .arg(getName())
                   .arg(object->getName());
        return;
    }
    if (attachedObject)
        disconnect(attachedObject, &QObject::destroyed, this, &PlaneWidget::detached);
    // The base class stores the new object (or null) before the transform node is switched.
    WidgetObject::setAttachedObject(object);
    if (!object) {
        setTransformObject(nullptr);
        return;
    }
    setTransformObject(object->getTfObject());
    connect(object, &QObject::destroyed, this, &PlaneWidget::detached);

    const Eigen::Quaterniond q = object->getqo().normalized();
    // Normalising keeps the rotation valid even if the stored quaternion has drifted. The centre
    // is the object's gravity centre carried through the object's pose.
    const Eigen::Vector3d centre = q * Eigen::Vector3d(object->getGravityCenter()) + object->getPos();
    setFixedFrame(q, centre);

    double b[6];
    if (object->getBoundsInWorld(b)) {
        // An object flat in x or y keeps that side of the rectangle as it is.
        const double w = b[1] - b[0], h = b[3] - b[2];
        // A zero-width world extent, such as a flat object, fails usableLength, so the current
        // width or height is kept instead.
        setSize(usableLength(w) ? w : width, usableLength(h) ? h : height);
    }
}

// Only the pointer is cleared; the transform node stays set, so the widget does not jump.
void PlaneWidget::detached() { attachedObject = nullptr; }
