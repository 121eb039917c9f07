#pragma once

#include "scene/pointsets/PointSetObject.h"

#include <vector>

class GLContextWnd;

// A path: an ordered list of points drawn as one connected line in the 3-D view (not in the
// slice views), type "polyline". A path may carry per point a normal (the z axis of the
// point's frame) or a full frame (z and y axes; x = y × z is formed when drawing); these are
// drawn as short blue normals or red/green/blue axes whose lengths are the scale.
//
// Vertex layouts (model coordinates, millimetres; no index array; the number of primitives
// is the number of points):
//   setPath             [3]        position                      normal off, pose off
//   setPathWithNormal   [3, 3]     position, z axis              normal on,  pose off
//   setPathWithPose     [3, 3, 3]  position, z axis, y axis      normal on,  pose on
// Directions are stored as given (not normalised). A trailing incomplete triple of xyz is
// ignored. The capacity becomes 2n + 1 when it is below n, else it is kept.
//
// Signals: each successful path setter emits polyDataModified(1) once; setScale emits
// modified (no comparison). Refused input emits nothing.
//
// Bad input: a direction array holding fewer than 3·n values for n points is refused with
// one log line; the polyline is left unchanged. Values beyond 3·n are ignored.
//
// The text export (serialize) is the point sets' export of the positions.
class TARVEX_EXPORT PolylineObject : public PointSetObject
{
    Q_OBJECT
public:
    // Type "polyline", normal and pose off, scale (1, 1, 1); no points.
    explicit PolylineObject(QObject* parent = nullptr);

    void setPath(const std::vector<double>& xyz);
    // z[3i .. 3i+2] is the normal (z axis) of point i.
    void setPathWithNormal(const std::vector<double>& xyz, const std::vector<double>& z);
    // z[3i .. 3i+2] and y[3i .. 3i+2] are the z and y axes of point i's frame.
    void setPathWithPose(const std::vector<double>& xyz, const std::vector<double>& z, const std::vector<double>& y);

    // Drawn lengths of the x axis, the y axis and the z axis (normal) at each point, model
    // units. Emits modified.
    void setScale(float x, float y, float z);
    // x, y, z lengths (3 floats, valid for the object's lifetime).
    const float* getScale() const { return scale; }

    bool getNormalState() const { return normalState; }
    bool getPoseState() const { return poseState; }

    // A new polyline without parent holding copies of the data, the states and the scale.
    // The caller owns it.
    PointSetObject* clone() override;
    // Draws through the table of scene/model/ItemDrawing.h; without the views, nothing.
    void render(GLContextWnd* view, int pass) override;

protected:
    // PointSetObject::copyTo, then the two states and the scale.
    void copyTo(PolylineObject* target);

private:
    // The three setters: `directions` are the per-point triples after the position, in
    // vertex order (none, z, or z then y).
    void setPathData(
        const std::vector<double>& xyz, const std::vector<const std::vector<double>*>& directions, const char* setter);

    bool normalState = false;
    bool poseState = false;
    float scale[3] = {1.f, 1.f, 1.f};
};
