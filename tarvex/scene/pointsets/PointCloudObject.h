#pragma once

#include "scene/pointsets/PointSetObject.h"

#include <vector>

class GLContextWnd;
class ICOSphere;

// Scattered points (measured, loaded or collected tool-tip points, landmarks), type "PCL".
// Every point is drawn as a small shaded sphere: the cloud holds exactly one body, an
// ICOSphere named "sphere" (subdivision level 2), whose geometry is drawn once per point.
// The sphere is a part of the cloud's own drawing (render bodies on), owned by the cloud.
//
// Vertex layout after setPointCloud with coordinates: [3, 3] = position (model coordinates,
// millimetres) and colour (r, g, b as given, not scaled), stride 6, no index array.
// setPointCloud(source) takes the source's layout instead (a mesh gives stride 9).
//
// Sphere size: every setPointCloud sets the sphere radius to e / 300, e being the largest
// extent of the model bounds over x, y and z; setRadius overrides it until the next
// setPointCloud. A cloud whose extent is 0 or undefined (empty, or all points at one spot)
// keeps the radius it had, so a one-point cloud stays visible.
//
// Signals: each successful setPointCloud emits polyDataModified(3) once on the cloud (the
// sphere body emits its own polyDataModified / polyDataUpdated when it is resized);
// setRadius emits nothing on the cloud. Refused input emits nothing.
//
// Bad input: a colour array holding fewer than 3·n values for n points, or a null source or
// one without positions, is refused with one log line; the cloud is left unchanged.
//
// Threads: may be built on a loader thread before it is handed to the GUI thread.
class TARVEX_EXPORT PointCloudObject : public PointSetObject
{
    Q_OBJECT
public:
    // Type "PCL", the "sphere" body of radius 1, render bodies on; no points.
    explicit PointCloudObject(QObject* parent = nullptr);
    ~PointCloudObject() override;

    // Points from consecutive x, y, z triples (a trailing incomplete triple is ignored), all
    // white (1, 1, 1); per-vertex colour off. Capacity is raised to n when below.
    void setPointCloud(const std::vector<double>& xyz);
    // The same with the colour of point i from rgb[3i .. 3i+2], stored unchanged; per-vertex
    // colour on. Refused (log line, no change) when rgb holds fewer than 3·n values; values
    // beyond 3·n are ignored.
    void setPointCloud(const std::vector<double>& xyz, const std::vector<double>& rgb);
    // Copies the source's attribute table, its first getNumOfPoints() vertices, its gravity
    // centre and model bounds (model coordinates; this cloud's pose is not changed). The
    // per-vertex colour flag stays as it was. `source` may be this cloud itself. Refused (log
    // line, no change) when source is null or has no position attribute.
    void setPointCloud(PointSetObject* source);

    // Regenerates the sphere with radius r (millimetres, level 2); r <= 0 or not finite
    // changes nothing. The cloud emits nothing.
    void setRadius(float r);
    // The "sphere" body (owned by the cloud; never null).
    ICOSphere* getSphere() const;

    // A new cloud without parent holding copies of the data and a clone of this cloud's
    // sphere as its only body. The caller owns it.
    PointSetObject* clone() override;
    // Draws through the table of scene/model/ItemDrawing.h; without the views, nothing.
    void render(GLContextWnd* view, int pass) override;

private:
    // Shared tail of every setPointCloud: sphere from the extent, then the signal.
    void resizeSphereFromExtent();
    // The coordinate overloads; rgb null means white with per-vertex colour off.
    void setFromCoordinates(const std::vector<double>& xyz, const std::vector<double>* rgb);
};
