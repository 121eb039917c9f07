#pragma once

#include "scene/widgets/WidgetObject.h"

class ICOSphere;
class PlaneModule;
class SceneObject;

// An interactive rectangle (type "PlaneWidget"): the clipping plane of a mesh, the mirror
// plane of the mirroring tool and the geometry tool's plane primitive.
//
// Geometry, in the widget's local frame (before its pose), in millimetres: three corners,
// origin (handle "V1"), point1 ("V2", along the first edge) and point2 ("V4", along the
// second edge); the far corner "V3" is (point1.x, point2.y, 0). The rectangle lies in the
// local plane z = 0 and stays axis-aligned there through every handle drag. width =
// |point1 - origin|, height = |point2 - origin|.
//
// Bodies, added in the order "V1", "V2", "V3", "V4", "Plane", all following the widget's own
// transform node: four cyan icospheres (resolution 2, radius max(width, height) / 30) at the
// corners, and the translucent white plane (opacity 0.2), two triangles.
//
// Degenerate rectangles are never built: every edge stays at least MinimumEdge long and the
// two edges span a plane (a rectangle of zero size would have ungrabbable handles of radius 0
// and a zero normal). Calls that would break this change nothing; setSize and setCorners
// log them, a handle drag that would collapse the rectangle is simply not followed (the
// pointer is usually one event past the edge a moment later).
//
// Attached to an object, the widget sits at the object's gravity centre with its
// orientation, follows the object's transform node, and takes the object's world x and y
// extents as its size (once, when attached). It forgets the object when it is destroyed and
// stays where it is.
class TARVEX_EXPORT PlaneWidget : public WidgetObject
{
    Q_OBJECT
public:
    // Shortest edge a rectangle may have, millimetres.
    static constexpr double MinimumEdge = 1e-3;

    // A width x height rectangle centred on the local origin; no Qt parent. A size that is
    // not finite or below MinimumEdge is logged and replaced by 50.
    PlaneWidget(double width, double height);
    // 50 x 50: corners (-25, -25, 0), (25, -25, 0), (-25, 25, 0).
    PlaneWidget();
    // Detaches from its object and drops the transform node.
    ~PlaneWidget() override;

    // See the class comment. The object already attached does nothing; null detaches and
    // drops the transform node. Refused with a log line: the widget itself, one of its
    // parts, or an object that follows this widget's own transform node (each would move the
    // widget whenever it moves).
    void setAttachedObject(PointSetObject* object) override;

    const double* getOrigin() const { return origin; }
    const double* getPoint1() const { return point1; }
    const double* getPoint2() const { return point2; }
    double getWidth() const { return width; }
    double getHeight() const { return height; }
    // Handle i (0 "V1" .. 3 "V4"), 3 doubles in the local frame; null for other i.
    const double* getHandlePosition(int i) const { return (i >= 0 && i < 4) ? handles[i] : nullptr; }
    ICOSphere* getHandle(int i) const { return (i >= 0 && i < 4) ? handleBodies[i] : nullptr; }
    PlaneModule* getPlane() const { return plane; }

    // The 3-D view's drag handler: handle (one of this widget's bodies "V1".."V4") was dragged
    // to the local point (x, y, 0). The dragged corner goes there and its two neighbours
    // follow so that the rectangle stays axis-aligned; it may turn inside out. Then an axis
    // frame attached to the widget is sized to half the widget's largest world extent.
    // Anything else (another body, a foreign object, null, non-finite x or y, a result with
    // an edge below MinimumEdge) changes nothing.
    void moveHandle(SceneObject* handle, double x, double y);

    // Re-centres the rectangle on the local origin with the new size; the corners keep their
    // z. Sizes that are not finite or below MinimumEdge are logged and change nothing.
    void setSize(double width, double height);
    // Stores the corners (3 doubles each), recomputes width, height and handles and rebuilds
    // the bodies. Non-finite corners, an edge below MinimumEdge or parallel edges are logged
    // and change nothing.
    void setCorners(const double* origin, const double* point1, const double* point2);

public slots:
    // The attached object is being destroyed: forget it; the widget stays where it is.
    void detached();

private:
    void build(double width, double height);
    // Installs corners already checked; rebuilds plane and handles.
    void applyCorners(const double* o, const double* p1, const double* p2);
    static bool usableCorners(const double* o, const double* p1, const double* p2);

    double width = 50;
    double height = 50;
    double origin[3] = {-25, -25, 0};
    double point1[3] = {25, -25, 0};
    double point2[3] = {-25, 25, 0};
    double handles[4][3] = {};
    PlaneModule* plane = nullptr;
    ICOSphere* handleBodies[4] = {nullptr, nullptr, nullptr, nullptr};
};
