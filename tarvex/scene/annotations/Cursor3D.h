#pragma once

#include "scene/annotations/AnnotationObject.h"

#include <vector>

class Plane;
class Point3D;

// The scene's single 3-D cursor (type and name "Cursor"): three mutually orthogonal section
// planes through one point, "X Plane" (orientation 0, red), "Y Plane" (1, green) and
// "Z Plane" (2, blue), plus the point marker "Origin" (white). The four parts are its
// children: it owns them and re-emits their modified.
//
// Moving the cursor does not regenerate the planes: callers follow setPosition with
// update(volume). rotate() and resetOrientation() do not signal by themselves (the planes'
// regeneration does).
//
// Drag (kind 1 only): the other two planes turn about the normal of the plane whose normal
// is parallel (within 1e-6) to the rotation that carries the press point into the current
// point, as seen from the cursor position; that plane stays the active one, and later moves
// of the same drag are projected onto it, until adjustFinished(). A rotation axis parallel
// to no plane normal turns nothing.
class TARVEX_EXPORT Cursor3D : public AnnotationObject
{
    Q_OBJECT
public:
    explicit Cursor3D(QObject* parent = nullptr);

    // i = 0, 1, 2; null for any other index.
    Plane* getPlane(int i) const;
    Point3D* getOrigin() const { return origin; }
    const double* getPosition() const { return position; }
    bool isAlignedWithVolume() const { return aligned; }
    int getActivePlane() const { return activePlane; }

    // Moves the cursor and its planes (not regenerated) and the origin marker (which emits
    // modified, re-emitted by the cursor).
    void setPosition(const double* p);
    void setVolume(VolumeObject* v);
    // Regenerates the three planes against `v`; nothing for null.
    void update(VolumeObject* v);
    // Orientations 0, 1, 2 again, regenerated against `v` when it is not null; aligned.
    void resetOrientation(VolumeObject* v);
    void setPlaneVisibility(int i, bool visible);
    // Turns the two planes other than i about plane i's normal by `angle` radians
    // (right-hand rule); clears the aligned flag. No regeneration, no signal.
    void rotate(int i, double angle);

    // The cursor's three axes across the volume as line segments from the position: to each
    // corner of the X plane projected onto the Z plane, of the Y plane projected onto the Z
    // plane, and of the Y plane projected onto the X plane. 12 segments, 6 doubles each
    // (start, end), appended to `out`.
    void getAxisLines(std::vector<double>& out) const;

    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    void adjustFinished() override;
    // The position and each plane's state; the origin marker is left alone.
    void saveState() override;
    void restoreState() override;
    void drawSelf(GLContextWnd* view) override;

private:
    Plane* planes[3] = {nullptr, nullptr, nullptr};
    Point3D* origin = nullptr;
    double position[3] = {0, 0, 0};
    double savedPosition[3] = {0, 0, 0};
    bool stateSaved = false;
    bool aligned = true;
    int activePlane = -1;
};
