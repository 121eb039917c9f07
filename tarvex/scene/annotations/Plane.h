#pragma once

#include "scene/annotations/AnnotationObject.h"

#include <vector>

// A section plane (type "Plane"): a position and an orthonormal frame (right, up, normal),
// the rectangle V1..V4 in which it meets its volume's box (world mm) and the 3-D texture
// coordinates T1..T4 of those corners.
//
// Frame: initially position 0, normal (0, 0, 1), up (0, 1, 0) and right (1, 0, 0); after
// generate() it is orthonormal and right-handed in the order (right, up, normal). Only
// generate() recomputes right. V1..V4 run counter-clockwise in (right, up): V1 (min, min),
// V2 (max, min), V3 (max, max), V4 (min, max). Texture coordinates are normalised over the
// volume's whole voxel box (0 at the outer face of the first voxel, 1 at that of the last)
// and lie outside 0..1 where the rectangle reaches beyond the box.
//
// The bound volume is not owned: the plane regenerates on its bbxChanged() and forgets it
// when it is destroyed. generate() is the only operation that emits modified (once, when
// the rectangle was recomputed); the vector setters, reverseNormal and translate neither
// regenerate nor signal.
//
// A plane that meets no edge of the box logs "Plane does not intersect with volume bbx!"
// and keeps its previous rectangle. A volume without an image is not generated against.
class TARVEX_EXPORT Plane : public AnnotationObject
{
    Q_OBJECT
public:
    explicit Plane(QObject* parent = nullptr);
    ~Plane() override;

    // Binding only, no regeneration; the same volume again does nothing.
    void setVolume(VolumeObject* v);
    VolumeObject* getVolume() const { return volume; }

    // Recomputes frame, rectangle and texture coordinates against `v` (its getBBX() box, its
    // voxel grid); nothing for null or for a volume without an image.
    void generate(VolumeObject* v);
    // Stores the three vectors, binds `v` and generates against it.
    void setPlane(VolumeObject* v, const double* pos, const double* normal, const double* up);

    void setPos(const double* p);
    void setNormal(const double* n);
    void setUp(const double* u);
    // 0: normal (-1, 0, 0), up (0, 0, 1); 1: normal (0, -1, 0), up (0, 0, 1); 2: normal
    // (0, 0, -1), up (0, -1, 0); any other value does nothing.
    void setOrientation(int o);
    void reverseNormal();
    void translate(const double* d);

    // Replaces p (3 doubles) by its orthogonal projection: p - ((p - position) . normal) normal.
    void projectPoint(double* p) const;
    // Appends (three doubles each) where segment a-b meets the plane; returns how many points
    // were appended (0, 1 or 2). An end point exactly on the plane is always reported.
    int crossPointWithLine(const double* a, const double* b, std::vector<double>& out) const;

    const double* getPosition() const { return position; }
    const double* getNormal() const { return normal; }
    const double* getUp() const { return up; }
    const double* getRight() const { return right; }
    const double* getV1() const { return V[0]; }
    const double* getV2() const { return V[1]; }
    const double* getV3() const { return V[2]; }
    const double* getV4() const { return V[3]; }
    const double* getT1() const { return T[0]; }
    const double* getT2() const { return T[1]; }
    const double* getT3() const { return T[2]; }
    const double* getT4() const { return T[3]; }

    // The drawing vertex layout: V1, V2, V4, V3 (a strip), each as 3 position floats and
    // 3 texture-coordinate floats (stride 24 bytes, 96 bytes in all).
    void getStripVertices(float* out24) const;

    // kind 1: up = to - position, normal = right x up (turns the plane about its right axis
    // so that up points at `to`); kind 3: position += to - from; then regenerates with
    // `volume` when it is not null. Other kinds do nothing.
    void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags) override;
    // Position, normal, up and right; restoring does not regenerate or signal.
    void saveState() override;
    void restoreState() override;
    void drawSelf(GLContextWnd* view) override;

protected slots:
    void onVolumeObjectModified();
    void onVolumeObjectDestroyed();

private:
    double savedPosition[3] = {0, 0, 0};
    double savedNormal[3] = {0, 0, 1};
    double savedUp[3] = {0, 1, 0};
    double savedRight[3] = {1, 0, 0};
    bool stateSaved = false;
    double position[3] = {0, 0, 0};
    double normal[3] = {0, 0, 1};
    double up[3] = {0, 1, 0};
    double right[3] = {1, 0, 0};
    double V[4][3] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    double T[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    VolumeObject* volume = nullptr;
};
