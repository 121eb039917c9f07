#pragma once

#include "scene/pointsets/PointSetObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

class PlaneWidget;
class vtkPolyData;

// A triangle mesh, type "Mesh": every surface of the scene (loaded meshes, robot links,
// iso-surfaces, icospheres, gizmo parts, primitives, pieces cut out of a mesh).
//
// Vertex layout: always three attributes of three floats (stride 9 floats, 36 bytes):
//   0 position x, y, z in model coordinates (millimetres), offset 0;
//   1 colour r, g, b, normally 0..1 (white when the mesh has no colours of its own), offset 3;
//   2 normal, unit length or zero for a vertex of no usable triangle, offset 6.
// Index array: three 32-bit vertex indices per triangle; triangle k is indices 3k..3k+2 and
// k is the cell id picking reports. getNumOfPrimitives() is the triangle count.
//
// Invariants after any geometry setter (setPolyData, setTriangleMesh, the icosphere
// generator): every index is below getNumOfPoints(); normals match the triangles; the marked
// set is empty; bounds and gravity centre describe the positions (all zero for a mesh without
// vertices). The topology tables match the triangles whenever they are read: a geometry
// setter only marks them stale, and the first accessor (getAdjacents, getAdjacentTriangles,
// getEdges, calNormalAt) builds them, so a mesh that is only shown never pays for them.
//
// Signals: geometry setters emit polyDataModified(3) once at the end; reverseOrderOfVertices
// emits polyDataUpdated(2, 0, 0); updatePointData emits exactly one polyDataUpdated(1, 0, 0)
// after the normals are current; marked-cell, representation, smooth-shading and clipping
// plane changes emit modified.
//
// Bad input is logged and changes nothing (see each operation). GUI thread only, apart from
// filling a new mesh on a loader thread before it is handed over, and reading the topology
// from a worker while the mesh is not being changed: the build on first use is guarded, so
// readers on two threads get one build.
class TARVEX_EXPORT MeshObject : public PointSetObject
{
    Q_OBJECT
public:
    using AdjacencyList = std::vector<std::vector<uint32_t>>;
    using AdjacentTriangles = std::vector<std::set<uint32_t>>;
    using EdgeSet = std::set<std::pair<uint32_t, uint32_t>>;

    // OpenGL polygon modes held by the representation.
    static constexpr int RepPoints = 0x1B00;
    static constexpr int RepWireFrame = 0x1B01;
    static constexpr int RepSurface = 0x1B02;

    // Empty mesh: no vertices, smooth shading off, surface representation, no clipping plane.
    explicit MeshObject(QObject* parent = nullptr);
    // Disconnects from the clipping plane (it is not owned) and frees the tables.
    ~MeshObject() override;

    // ---- virtual operations ----

    // The save dialog of a mesh (STL, legacy VTK or a text list of vertices, all in world
    // coordinates): saveMeshWithDialog of "scene/ui/SaveDialogs.h".
    void serialize() override;
    // A new MeshObject (no parent, caller owns it) with a copy of this mesh; see copyTo.
    PointSetObject* clone() override;
    // Overwrites the first points.cols() floats of every vertex (model coordinates); with
    // fewer than 9 columns the normals are recomputed from the new positions. Emits one
    // polyDataUpdated(1, 0, 0). Throws std::exception "pts does not match PointSetObject",
    // with nothing written and no signal, when the rows differ from getNumOfPoints() or the
    // columns are fewer than 3 or more than 9. Topology is kept (the triangles are unchanged).
    void updatePointData(const Eigen::MatrixXd& points) override;
    // Draws the surface (pass 0 opaque, 1 translucent) or its cut with the slice plane (pass
    // 2), through the drawing table (scene/model/ItemDrawing.h) that the views fill.
    void render(GLContextWnd* view, int pass) override;

    // ---- geometry ----

    // Takes over points, polygons and triangle strips of `data` (not owned, not changed),
    // scaling x, y, z by sx, sy, sz (unit conversion, e.g. 1000 for metres). Polygons of more
    // than three points are triangulated, strips decomposed; cells with fewer than three ids
    // and lines and vertices are skipped; cells naming a point that does not exist are
    // dropped with a log line. Point scalars of 3 or 4 components become the vertex colours
    // (unsigned char scaled to 0..1, other types as stored; the fourth component is ignored)
    // and switch the scalar-colour flag on; other scalars (e.g. one-component iso-surface
    // values) are ignored. Point normals with 3 components are copied as stored (not scaled,
    // not normalised) and switch smooth shading on; without them smooth shading is off and
    // normals are computed. A null `data` is logged and changes nothing.
    void setPolyData(vtkPolyData* data, double sx = 1.0, double sy = 1.0, double sz = 1.0);
    // Takes geometry from plain arrays: positions (3 floats a vertex, count = size / 3),
    // indices (3 per triangle, count = size / 3), colours and normals (empty, or 3 floats for
    // every vertex). Non-empty colours switch the scalar-colour flag on (else it goes off and
    // vertices are white); non-empty normals are kept and switch smooth shading on (else it
    // goes off and normals are computed). Triangles naming a vertex >= the vertex count are
    // dropped with a log line; colour or normal arrays of the wrong size refuse the whole call
    // with a log line (nothing changes).
    void setTriangleMesh(const std::vector<float>& positions, const std::vector<uint32_t>& indices,
        const std::vector<float>& colours, const std::vector<float>& normals);
    // Takes geometry laid out as this class keeps it (9 floats a vertex: position, colour in
    // 0..1, normal; 3 indices a triangle) with its two flags, normals already computed: the
    // meshes the reader program builds. Refused with a log line, nothing changed, when a
    // triangle names a vertex >= `count` or a position, colour or normal is not finite.
    bool setInterleavedGeometry(std::unique_ptr<float[]> vertices, uint32_t count, std::unique_ptr<uint32_t[]> indices,
        uint32_t triangles, bool scalarColour, bool smoothShading);

    // ---- topology: built on first use after a geometry setter; kept by
    // reverseOrderOfVertices and updatePointData (the vertex sets of the triangles do not
    // change) ----

    // Rebuilds the three tables from the index array now. A triangle naming a vertex outside
    // the vertex range (possible only after deletePoint) is left out with a log line.
    void generateTopology();
    // Per vertex: the vertices sharing a triangle edge with it, each once, in the order in
    // which the triangles (in index order) first reach them.
    const AdjacencyList& getAdjacents() const
    {
        ensureTopology();
        return adjacents;
    }
    // Per vertex: the triangles that use it, ascending.
    const AdjacentTriangles& getAdjacentTriangles() const
    {
        ensureTopology();
        return adjacentTriangles;
    }
    // Every triangle edge once, as (smaller vertex, larger vertex).
    const EdgeSet& getEdges() const
    {
        ensureTopology();
        return edges;
    }

    // The normal calNormals would store for vertex v: the plain mean of the unit face
    // normals of its non-degenerate adjacent triangles, normalised; (0, 0, 0) when it has
    // none. Needs current topology; a vertex outside the tables gives (0, 0, 0).
    void calNormalAt(unsigned v, float* out) const;

    // ---- marked triangles (highlighted; what split cuts out) ----

    // Indices not below getNumOfPrimitives() are ignored with a log line. Each call emits
    // modified once when it accepted at least one index.
    void addMarkedCell(unsigned triangle);
    void removeMarkedCell(unsigned triangle);
    void addMarkedCells(const std::set<unsigned>& triangles);
    void removeMarkedCells(const std::set<unsigned>& triangles);
    // Empties the set; emits modified.
    void clearMarkedCells();
    const std::set<uint32_t>& getMarkedCells() const { return markedCells; }

    // A new mesh (no parent, caller owns it) of the marked triangles (inverse false, in
    // ascending order) or of the unmarked ones (inverse true, in index order); null when
    // nothing is marked. Vertices are renumbered in order of first use; the piece has the
    // source's pose and transform node, white vertices, flat shading, computed normals. The
    // source is not changed.
    MeshObject* split(bool inverse);

    // Swaps the first and third index of every triangle; emits polyDataUpdated(2, 0, 0).
    // Normals, topology and flags are unchanged.
    void reverseOrderOfVertices();

    // A new poly data (one reference, the caller releases it): single-precision points, one
    // polygon per triangle, the colours as a 3-component float scalar array when the
    // scalar-colour flag is on, the normals when smooth shading is on. With world true points
    // go through the model matrix (pose and transform node) and normals through its rotation;
    // else both are in model coordinates as stored.
    vtkPolyData* convertToVTKPolyData(bool world);

    // ---- appearance (each setter emits modified) ----

    int getRep() const { return representation; }
    void setRepToPoints();
    void setRepToWireFrame();
    void setRepToSurface();
    bool getSmoothShading() const { return smoothShading; }
    void setSmoothShadingOnOff(bool on);

    // Clipping plane (not owned; forgotten when it is destroyed). Setting the current plane
    // does nothing; otherwise stores it (null clears) and emits modified.
    void setClippingPlane(PlaneWidget* plane);
    PlaneWidget* getClippingPlane() const { return clippingPlane; }

public slots:
    // The clipping plane is being destroyed: forget it, emit modified.
    void onClippingPlaneDestroyed();
    // Does nothing: the plane is read anew at every draw.
    void onClippingPlaneChanged();

protected:
    // The first index of `triangles` that is not a triangle of this mesh (logged when there
    // is one); marking stops there.
    std::set<unsigned>::const_iterator endOfValidTriangles(const std::set<unsigned>& triangles) const;
    // Writes the computed vertex normals into `attribute` (always 2) of every vertex, in
    // place, without a signal. Works from the index array directly; triangles naming a
    // vertex outside the range are skipped.
    void calNormals(int attribute);
    // Copies the point-set part, then smooth shading, representation, topology tables (or
    // their staleness) and marked cells into `other`. The clipping plane is not copied.
    void copyTo(MeshObject* other);

    // Installs new geometry: takes ownership of `vertices` (count x 9 floats, new[]) and
    // `indices` (3 x triangles, new[]), clears the marked set, sets counts, bounds (zero for
    // no vertices) and the attribute table, marks the topology stale and, unless
    // `haveNormals`, computes the normals. Emits nothing.
    void installGeometry(float* vertices, uint32_t count, uint32_t* indices, uint32_t triangles, bool haveNormals);
    // Zero bounds and centre for a mesh without vertices instead of the empty-box sentinels.
    void fixEmptyBounds();
    // Frees the tables and marks them for building on first use (new triangles).
    void invalidateTopology();
    // Builds the tables when they are stale.
    void ensureTopology() const;
    // Builds the tables from the index array; the caller holds topologyMutex.
    void buildTopologyLocked() const;

    // Built lazily from const accessors, hence mutable; topologyCurrent is set (release) only
    // after a build finished under topologyMutex.
    mutable AdjacencyList adjacents;
    mutable AdjacentTriangles adjacentTriangles;
    mutable EdgeSet edges;
    mutable std::atomic<bool> topologyCurrent {true};
    mutable std::mutex topologyMutex;
    std::set<uint32_t> markedCells;
    bool smoothShading = false;
    int representation = RepSurface;
    PlaneWidget* clippingPlane = nullptr;
};
