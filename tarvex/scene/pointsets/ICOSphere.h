#pragma once

#include "scene/pointsets/MeshObject.h"

// A sphere made by subdividing an icosahedron, type "ICOSphere": the origin ball of axis
// frames, the marker sphere of point clouds, the start surface of deformable models.
//
// Geometry (model coordinates, centred at the origin): vertex 0 is (0, 0, r), vertices 1-5 the
// upper ring, 6-10 the lower ring, 11 is (0, 0, -r); every pass splits each triangle into
// four through its edge midpoints (shared by neighbouring triangles, projected onto the
// sphere). After n passes: 10·4^n + 2 vertices, 20·4^n triangles, all outward facing
// (counter-clockwise seen from outside). Normals are the averaged face normals of MeshObject.
// Vertices are white; the scalar-colour and smooth-shading flags are left as they are.
class TARVEX_EXPORT ICOSphere : public MeshObject
{
    Q_OBJECT
public:
    // Highest number of passes generateSphere builds (10,485,762 vertices would follow from
    // 10 passes; 8 gives 655,362 vertices and 1,310,720 triangles, already finer than any
    // surface of the scene needs, and keeps the topology tables below a gigabyte).
    static constexpr int MaxResolution = 8;

    // Empty sphere: radius 0, resolution 1.
    explicit ICOSphere(QObject* parent = nullptr);
    ~ICOSphere() override;

    // Builds the sphere of `radius` (millimetres) with `resolution` passes. Does nothing
    // unless radius > 0 and resolution > 0 (NaN radius included). A resolution above
    // MaxResolution is capped to it with a log line. When the existing arrays have exactly
    // the new sizes they are overwritten and polyDataUpdated(3, 0, 0) is emitted; otherwise
    // they are replaced and polyDataModified(3) is emitted. Clears the marked set.
    void generateSphere(float radius, int resolution);
    float getRadius() const { return radius; }
    int getResolution() const { return resolution; }

    // A new ICOSphere (no parent, caller owns it): the mesh copy, radius and resolution.
    PointSetObject* clone() override;

protected:
    void copyTo(ICOSphere* other);

    float radius = 0.f;
    int resolution = 1;
};
