/*
 * Converts triangle geometry from VTK poly data, flat vectors or ready interleaved buffers into
 * the mesh's layout of nine floats per vertex (position, colour 0..1, normal) plus a 32-bit index
 * array, and converts it back into VTK poly data. Each setter validates first and leaves the mesh
 * unchanged on failure, then passes owned arrays to installGeometry, which resets marks, bounds
 * and topology before polyDataModified(3) is emitted. Adjacency tables are built lazily under
 * topologyMutex and dropped whenever the index array changes. Marked triangles live in an ordered
 * set checked against numOfPrimitives, and split copies marked or unmarked triangles into a new
 * mesh.
 */
#include "scene/pointsets/MeshObject.h"

#include "log/Log.h"
#include "scene/model/FileDialogs.h"
#include "scene/math/MeshTopology.h"
#include "scene/model/ItemDrawing.h"

#include <QSignalBlocker>
#include <QString>

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolygon.h>
#include <vtkSmartPointer.h>
#include <vtkTypeInt64Array.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace {

// Vertex i starts at float i*9, with xyz at 0, rgb at kColourOffset and the normal at
// kNormalOffset; for example, vertex 2's normal occupies floats 24..26.
constexpr int kStride = 9;
constexpr int kColourOffset = 3;
constexpr int kNormalOffset = 6;

// What the cell walk of setPolyData found besides usable triangles.
struct CellReport
{
    // Counts cells skipped because an id is negative or not below the point count; cells with
    // fewer than three ids are skipped without being counted here.
    size_t outOfRange = 0;
};

// Stops at the first id outside [0, numPoints); an empty id list counts as in range.
bool idsInRange(vtkIdType n, const vtkIdType* ids, vtkIdType numPoints)
{
    for (vtkIdType k = 0; k < n; ++k)
        if (ids[k] < 0 || ids[k] >= numPoints)
            return false;
    return true;
}

// The casts cannot truncate, because setPolyData rejects point counts above the uint32 maximum
// before any cell is collected and every id was range-checked.
void pushTriangle(std::vector<uint32_t>& out, vtkIdType a, vtkIdType b, vtkIdType c)
{
    out.push_back(uint32_t(a));
    out.push_back(uint32_t(b));
    out.push_back(uint32_t(c));
}

// Polygons: triangles as they are; larger polygons through VTK's ear cutting, which keeps
// the polygon's orientation and handles concave outlines, with a fan as the fallback for
// outlines it gives up on (e.g. all points on a line).
void collectPolygons(vtkPolyData* pd, std::vector<uint32_t>& out, CellReport& report)
{
    vtkCellArray* polys = pd->GetPolys();
    if (!polys || polys->GetNumberOfCells() == 0)
        return;
    const vtkIdType numPoints = pd->GetNumberOfPoints();
    vtkNew<vtkPolygon> polygon;
    vtkNew<vtkIdList> local;
    // TakeSmartPointer adopts the iterator returned by NewIterator, so it is released when the
    // function returns.
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType n = 0;
        const vtkIdType* ids = nullptr;
        it->GetCurrentCell(n, ids);
        // One- and two-point cells yield no triangle and are not reported as out of range.
        if (n < 3)
            continue;
        if (!idsInRange(n, ids, numPoints)) {
            ++report.outOfRange;
            continue;
        }
        if (n == 3) {
            pushTriangle(out, ids[0], ids[1], ids[2]);
            continue;
        }
        // Loads the cell's ids and coordinates so that Triangulate works in the polygon's own
        // numbering 0..n-1.
        polygon->Initialize(int(n), ids, pd->GetPoints());
        local->Reset();
        // Triangulate returns local positions, three per triangle, which are mapped back through
        // ids; for example, quad ids {10,11,12,13} with local {0,1,2,0,2,3} give (10,11,12) and
        // (10,12,13). An empty result or a length that is not a multiple of three falls back to
        // the fan.
        if (polygon->Triangulate(local) && local->GetNumberOfIds() > 0 && local->GetNumberOfIds() % 3 == 0) {
            for (vtkIdType k = 0; k + 2 < local->GetNumberOfIds(); k += 3)
                pushTriangle(out, ids[local->GetId(k)], ids[local->GetId(k + 1)], ids[local->GetId(k + 2)]);
        } else {
            // The fan gives n-2 triangles around the first point; for a pentagon these are
            // (0,1,2), (0,2,3) and (0,3,4) in cell ids.
            for (vtkIdType k = 1; k + 1 < n; ++k)
                pushTriangle(out, ids[0], ids[k], ids[k + 1]);
        }
    }
}

// Strips in VTK's own decomposition (every odd triangle flipped to keep the orientation).
// Triangles with a repeated point, which strips use to turn corners, are left out.
void collectStrips(vtkPolyData* pd, std::vector<uint32_t>& out, CellReport& report)
{
    vtkCellArray* strips = pd->GetStrips();
    if (!strips || strips->GetNumberOfCells() == 0)
        return;
    const vtkIdType numPoints = pd->GetNumberOfPoints();
    auto it = vtk::TakeSmartPointer(strips->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType n = 0;
        const vtkIdType* ids = nullptr;
        it->GetCurrentCell(n, ids);
        if (n < 3)
            continue;
        if (!idsInRange(n, ids, numPoints)) {
            ++report.outOfRange;
            continue;
        }
        // For strip ids {p0..p4}: k=0 gives (p0,p1,p2), k=1 gives (p1,p3,p2), and k=2 gives
        // (p2,p3,p4), so there are n-2 triangles before degenerate ones are dropped.
        for (vtkIdType k = 0; k + 2 < n; ++k) {
            const vtkIdType a = ids[k];
            const vtkIdType b = (k % 2) ? ids[k + 2] : ids[k + 1];
            const vtkIdType c = (k % 2) ? ids[k + 1] : ids[k + 2];
            // A repeated id marks a degenerate turn triangle with no area, so it adds nothing to
            // the surface.
            if (a == b || b == c || a == c)
                continue;
            pushTriangle(out, a, b, c);
        }
    }
}

// Scalars are colours only as RGB or RGBA tuples; one-component scalars (iso-surface values,
// labels) are data.get(), not colours.
vtkDataArray* colourArray(vtkPointData* pointData, vtkIdType numPoints)
{
    vtkDataArray* s = pointData ? pointData->GetScalars() : nullptr;
    if (!s)
        return nullptr;
    const int c = s->GetNumberOfComponents();
    // An RGBA array is accepted, but setPolyData reads only its first three components, so alpha
    // is dropped.
    if (c != 3 && c != 4)
        return nullptr;
    // Too few tuples would make the per-vertex loop read past the array's end; extra tuples are
    // simply never read.
    if (s->GetNumberOfTuples() < numPoints) {
        LOG << QString("Mesh: colour scalars hold %1 tuples for %2 points; colours ignored")
                   .arg(s->GetNumberOfTuples())
                   .arg(numPoints);
        return nullptr;
    }
    return s;
}

vtkDataArray* normalArray(vtkPointData* pointData, vtkIdType numPoints)
{
    vtkDataArray* n = pointData ? pointData->GetNormals() : nullptr;
    if (!n)
        return nullptr;
    // The same tuple-count rule applies as for colours, and the normal must have exactly three
    // components because three floats are written per vertex.
    if (n->GetNumberOfComponents() != 3 || n->GetNumberOfTuples() < numPoints) {
        LOG << QString("Mesh: point normals of %1 components and %2 tuples do not fit %3 points; "
                       "normals computed instead")
                   .arg(n->GetNumberOfComponents())
                   .arg(n->GetNumberOfTuples())
                   .arg(numPoints);
        return nullptr;
    }
    return n;
}

} // namespace

MeshObject::MeshObject(QObject* parent)
    : PointSetObject(parent)
{
    // Subclasses overwrite this type string in their own constructors.
    type = "Mesh";
}

// The destructor and setClippingPlane connect to the plane widget and so need its complete
// type: they live in scene/widgets/MeshClipping.cpp, keeping this file free of widget headers.

// ---------------------------------------------------------------------------------------
// Virtual operations

void MeshObject::serialize() { openFileDialog(fileDialogs().saveMesh, *this, "Saving a mesh"); }

// The new mesh has no parent and belongs to the caller; copyTo fills in the state.
PointSetObject* MeshObject::clone()
{
    auto* copy = new MeshObject;
    copyTo(copy);
    return copy;
}

// The blocker silences signals raised inside the point-set update. Normals are recomputed only
// when the given matrix has fewer than nine columns, so it cannot have carried the normal block,
// and only when the layout has three attributes, of which attribute 2 is the normal.
void MeshObject::updatePointData(const Eigen::MatrixXd& points)
{
    {
        // One notice per update, sent after the normals are current; the blocker also
        // unblocks when the point-set update throws.
        const QSignalBlocker blocker(this);
        PointSetObject::updatePointData(points);
        if (points.cols() < kStride && attributes.size() == 3)
            calNormals(2);
    }
    // Emitted after the blocker's scope ends, so listeners receive it once.
    emit polyDataUpdated(1, 0, 0);
}

// ---------------------------------------------------------------------------------------
// Geometry

void MeshObject::installGeometry(
    float* vertices, uint32_t count, uint32_t* indices, uint32_t triangles, bool haveNormals)
{
    // installGeometry takes ownership of both arrays. The attribute layout is set before the
    // arrays are installed so that stride and offsets match them. Marks are cleared because old
    // triangle numbers no longer name the same triangles, and normals are computed last because
    // they read the new index array.
    attributes = {3, 3, 3};
    markedCells.clear();
    replaceVertexArray(vertices, count, 0);
    replaceIndexArray(indices, 3 * triangles);
    numOfPrimitives = triangles;
    fixEmptyBounds();
    invalidateTopology();
    if (!haveNormals)
        calNormals(2);
}

// Acts only on a mesh without points, zeroing bounds and gravity centre; with points it leaves
// whatever values are already set.
void MeshObject::fixEmptyBounds()
{
    if (numOfPoints > 0)
        return;
    std::fill(bounds, bounds + 6, 0.0);
    std::fill(gravityCenter, gravityCenter + 3, 0.0);
}

void MeshObject::setPolyData(vtkPolyData* pd, double sx, double sy, double sz)
{
    if (!pd) {
        LOG << "Mesh: no poly data given; mesh unchanged";
        return;
    }
    const vtkIdType np = pd->GetNumberOfPoints();
    // Vertex numbers are stored as uint32, so a larger point count could not be indexed.
    if (np > vtkIdType(std::numeric_limits<uint32_t>::max())) {
        LOG << QString("Mesh: %1 points exceed 32-bit vertex indices; mesh unchanged").arg(np);
        return;
    }
    // Without the point array, the copy loop below would dereference a null positions array.
    if (np > 0 && !pd->GetPoints()) {
        LOG << "Mesh: poly data without point array; mesh unchanged";
        return;
    }

    std::vector<uint32_t> tris;
    // This is only a first guess: larger polygons and strips add more triangles than the poly
    // count implies.
    tris.reserve(size_t(pd->GetNumberOfPolys()) * 3);
    CellReport report;
    collectPolygons(pd, tris, report);
    collectStrips(pd, tris, report);
    // Dropped cells are summed over polygons and strips and logged once.
    if (report.outOfRange > 0)
        LOG << QString("Mesh: %1 cells name points beyond the %2 points of the poly data; those cells were dropped")
                   .arg(report.outOfRange)
                   .arg(np);
    const size_t triangles = tris.size() / 3;
    // The index count, three times the triangle count, must fit in a uint32; the largest accepted
    // triangle count is 1,431,655,765.
    if (triangles > std::numeric_limits<uint32_t>::max() / 3) {
        LOG << QString("Mesh: %1 triangles exceed 32-bit index counts; mesh unchanged").arg(triangles);
        return;
    }

    vtkPointData* pointData = pd->GetPointData();
    vtkDataArray* colours = colourArray(pointData, np);
    vtkDataArray* normals = normalArray(pointData, np);
    // 8-bit colours are 0..255 by VTK's convention; the vertex layout holds 0..1.
    const double colourScale = vtkUnsignedCharArray::SafeDownCast(colours) ? 1.0 / 255.0 : 1.0;

    const uint32_t count = uint32_t(np);
    // An empty point set gives null arrays, and the loop below does not run.
    std::unique_ptr<float[]> v(count ? new float[size_t(count) * kStride] : nullptr);
    vtkDataArray* positions = np > 0 ? pd->GetPoints()->GetData() : nullptr;
    // Four doubles hold the widest tuple read, an RGBA colour.
    double t[4];
    for (uint32_t i = 0; i < count; ++i) {
        float* out = v.get() + size_t(i) * kStride;
        positions->GetTuple(i, t);
        out[0] = float(t[0] * sx);
        out[1] = float(t[1] * sy);
        out[2] = float(t[2] * sz);
        if (colours) {
            colours->GetTuple(i, t);
            for (int c = 0; c < 3; ++c)
                out[kColourOffset + c] = float(t[c] * colourScale);
        } else {
            // Without colour scalars every vertex is white.
            std::fill(out + kColourOffset, out + kColourOffset + 3, 1.f);
        }
        if (normals) {
            normals->GetTuple(i, t);
            for (int c = 0; c < 3; ++c)
                out[kNormalOffset + c] = float(t[c]);
        } else {
            // Zeros are placeholders only; installGeometry is told no normals came in and computes
            // them.
            std::fill(out + kNormalOffset, out + kNormalOffset + 3, 0.f);
        }
    }
    std::unique_ptr<uint32_t[]> idx(triangles ? new uint32_t[tris.size()] : nullptr);
    std::copy(tris.begin(), tris.end(), idx.get());

    // Both flags follow what the input carried: per-vertex colours and smooth shading only when
    // the poly data supplied them.
    scalarColor = colours != nullptr;
    smoothShading = normals != nullptr;
    // The unique_ptrs free the arrays if any earlier step throws; release hands ownership to
    // installGeometry.
    installGeometry(v.release(), count, idx.release(), uint32_t(triangles), normals != nullptr);
    emit polyDataModified(3);
}

void MeshObject::setTriangleMesh(const std::vector<float>& positions, const std::vector<uint32_t>& indices,
    const std::vector<float>& colours, const std::vector<float>& normals)
{
    // Positions beyond a whole vertex are ignored; for example, 10 floats give 3 vertices.
    const size_t nv = positions.size() / 3;
    if (nv > std::numeric_limits<uint32_t>::max() || indices.size() / 3 > std::numeric_limits<uint32_t>::max() / 3) {
        LOG << "Mesh: geometry exceeds 32-bit counts; mesh unchanged";
        return;
    }
    // Colours and normals must each be either empty or exactly three values per vertex; for 4
    // vertices that means 0 or 12 values.
    if (!colours.empty() && colours.size() != 3 * nv) {
        LOG << QString("Mesh: %1 colour values for %2 vertices; mesh unchanged").arg(colours.size()).arg(nv);
        return;
    }
    if (!normals.empty() && normals.size() != 3 * nv) {
        LOG << QString("Mesh: %1 normal values for %2 vertices; mesh unchanged").arg(normals.size()).arg(nv);
        return;
    }
    // Indices that do not complete a triangle are cut off; for example, 7 indices keep 6.
    std::vector<uint32_t> tris(indices.begin(), indices.begin() + std::ptrdiff_t(indices.size() / 3 * 3));
    // Triangles naming a vertex at or beyond nv are removed before anything is installed, and
    // their count is logged.
    const size_t dropped = meshtopo::dropInvalidTriangles(tris, uint32_t(nv));
    if (dropped > 0)
        LOG << QString("Mesh: %1 triangles name vertices beyond the %2 vertices; those triangles were dropped")
                   .arg(dropped)
                   .arg(nv);

    const uint32_t count = uint32_t(nv);
    std::unique_ptr<float[]> v(count ? new float[size_t(count) * kStride] : nullptr);
    for (size_t i = 0; i < nv; ++i) {
        float* out = v.get() + i * kStride;
        std::copy(positions.begin() + std::ptrdiff_t(3 * i), positions.begin() + std::ptrdiff_t(3 * i + 3), out);
        if (!colours.empty())
            std::copy(colours.begin() + std::ptrdiff_t(3 * i), colours.begin() + std::ptrdiff_t(3 * i + 3),
                out + kColourOffset);
        else
            std::fill(out + kColourOffset, out + kColourOffset + 3, 1.f);
        if (!normals.empty())
            std::copy(normals.begin() + std::ptrdiff_t(3 * i), normals.begin() + std::ptrdiff_t(3 * i + 3),
                out + kNormalOffset);
        else
            std::fill(out + kNormalOffset, out + kNormalOffset + 3, 0.f);
    }
    const size_t triangles = tris.size() / 3;
    std::unique_ptr<uint32_t[]> idx(triangles ? new uint32_t[tris.size()] : nullptr);
    std::copy(tris.begin(), tris.end(), idx.get());

    // As in setPolyData, the flags reflect whether colours and normals were supplied.
    scalarColor = !colours.empty();
    smoothShading = !normals.empty();
    installGeometry(v.release(), count, idx.release(), uint32_t(triangles), !normals.empty());
    emit polyDataModified(3);
}

// The arrays are owned from the call on. On any failure the unique_ptrs free them and false is
// returned, with the mesh unchanged.
bool MeshObject::setInterleavedGeometry(std::unique_ptr<float[]> vertices, uint32_t count,
    std::unique_ptr<uint32_t[]> indices, uint32_t triangles, bool scalarColour, bool smoothShading)
{
    if (triangles > std::numeric_limits<uint32_t>::max() / 3) {
        LOG << "Mesh: geometry exceeds 32-bit counts; mesh unchanged";
        return false;
    }
    const float* v = vertices.get();
    const size_t values = size_t(count) * kStride;
    // All nine floats per vertex are scanned, colours and normals included, and the logged number
    // is the vertex, not the float.
    for (size_t i = 0; i < values; ++i) {
        if (!std::isfinite(v[i])) {
            LOG << QString("Mesh: vertex %1 is not finite; mesh unchanged").arg(i / kStride);
            return false;
        }
    }
    const uint32_t* idx = indices.get();
    for (size_t i = 0; i < size_t(triangles) * 3; ++i) {
        // Every index must be below count; for count 4, an index of 4 rejects the whole mesh.
        if (idx[i] >= count) {
            LOG << QString("Mesh: a triangle names vertex %1 of %2; mesh unchanged").arg(idx[i]).arg(count);
            return false;
        }
    }
    scalarColor = scalarColour;
    this->smoothShading = smoothShading;
    // Normals are treated as present, so the caller's normals are kept rather than recomputed.
    installGeometry(vertices.release(), count, indices.release(), triangles, true);
    emit polyDataModified(3);
    return true;
}

// ---------------------------------------------------------------------------------------
// Topology and normals

void MeshObject::generateTopology()
{
    // Rebuilds unconditionally, even when the tables are already current.
    const std::lock_guard<std::mutex> lock(topologyMutex);
    buildTopologyLocked();
}

// The caller must hold topologyMutex. The release store pairs with ensureTopology's acquire load,
// so a reader that sees the flag also sees the finished tables.
void MeshObject::buildTopologyLocked() const
{
    const size_t skipped =
        meshtopo::buildTopology(indice.get(), numOfIndice / 3, numOfPoints, adjacents, adjacentTriangles, edges);
    topologyCurrent.store(true, std::memory_order_release);
    if (skipped > 0)
        LOG << QString("Mesh %1: %2 triangles name vertices beyond the %3 vertices; left out of the topology")
                   .arg(QString::fromStdString(name))
                   .arg(skipped)
                   .arg(numOfPoints);
}

void MeshObject::invalidateTopology()
{
    const std::lock_guard<std::mutex> lock(topologyMutex);
    // Freed newest first, the order buildTopology frees them in (see there).
    edges.clear();
    adjacentTriangles.clear();
    // shrink_to_fit returns the memory itself rather than only emptying the containers, which
    // matters for large meshes.
    adjacentTriangles.shrink_to_fit();
    adjacents.clear();
    adjacents.shrink_to_fit();
    topologyCurrent.store(false, std::memory_order_release);
}

void MeshObject::ensureTopology() const
{
    // In the common case the tables are current and no lock is taken.
    if (topologyCurrent.load(std::memory_order_acquire))
        return;
    // Checked again under the lock: a reader that waited must not rebuild what another one
    // just built and may be reading.
    const std::lock_guard<std::mutex> lock(topologyMutex);
    if (!topologyCurrent.load(std::memory_order_relaxed))
        buildTopologyLocked();
}

void MeshObject::calNormals(int attribute)
{
    // Nothing happens unless the attribute exists, holds at least three floats and vertex data is
    // present; calNormals(2) writes every vertex's normal at offset 6 from the triangles.
    if (attribute < 0 || attribute >= getNumOfAttrib() || getAttribSize(attribute) < 3 || !data.get())
        return;
    meshtopo::computeVertexNormals(
        data.get(), getStride(), getAttribOffset(attribute), numOfPoints, indice.get(), numOfIndice / 3);
}

void MeshObject::calNormalAt(unsigned v, float* out) const
{
    // The tables are built on demand. An unknown vertex, or one with no topology entry, gets a
    // zero vector.
    ensureTopology();
    if (v >= numOfPoints || v >= adjacentTriangles.size() || getNumOfAttrib() == 0) {
        out[0] = out[1] = out[2] = 0.f;
        return;
    }
    meshtopo::vertexNormal(
        data.get(), getStride(), numOfPoints, indice.get(), numOfIndice / 3, adjacentTriangles[v], out);
}

// ---------------------------------------------------------------------------------------
// Marked triangles

void MeshObject::addMarkedCell(unsigned triangle)
{
    // Marking a triangle that is already marked still emits modified.
    if (triangle >= numOfPrimitives) {
        LOG << QString("Mesh: triangle %1 does not exist (%2 triangles); not marked")
                   .arg(triangle)
                   .arg(numOfPrimitives);
        return;
    }
    markedCells.insert(triangle);
    emit modified();
}

void MeshObject::removeMarkedCell(unsigned triangle)
{
    if (triangle >= numOfPrimitives) {
        LOG << QString("Mesh: triangle %1 does not exist (%2 triangles); not unmarked")
                   .arg(triangle)
                   .arg(numOfPrimitives);
        return;
    }
    markedCells.erase(triangle);
    emit modified();
}

// For numOfPrimitives 10 and the set {2,9,10,15}, end points at 10, two indices are logged as
// ignored, and 2 and 9 are used.
std::set<unsigned>::const_iterator MeshObject::endOfValidTriangles(const std::set<unsigned>& triangles) const
{
    // The set is ordered: everything from the first bad index on is out of range.
    const auto end = triangles.lower_bound(numOfPrimitives);
    if (end != triangles.end())
        LOG << QString("Mesh: %1 triangle indices beyond the %2 triangles ignored")
                   .arg(std::distance(end, triangles.end()))
                   .arg(numOfPrimitives);
    return end;
}

void MeshObject::addMarkedCells(const std::set<unsigned>& triangles)
{
    const auto end = endOfValidTriangles(triangles);
    // When no index is valid there is no change and no signal.
    if (end == triangles.begin())
        return;
    markedCells.insert(triangles.begin(), end);
    emit modified();
}

void MeshObject::removeMarkedCells(const std::set<unsigned>& triangles)
{
    const auto end = endOfValidTriangles(triangles);
    if (end == triangles.begin())
        return;
    for (auto it = triangles.begin(); it != end; ++it)
        markedCells.erase(*it);
    emit modified();
}

void MeshObject::clearMarkedCells()
{
    // Emits even when nothing was marked.
    markedCells.clear();
    emit modified();
}

MeshObject* MeshObject::split(bool inverse)
{
    // Without marks nothing is split, whatever the inverse flag says.
    if (markedCells.empty())
        return nullptr;

    // Old vertex numbers map to new ones in first-seen order; for example, triangles (5,2,9) and
    // (2,9,7) become vertices 0..3 and triangles (0,1,2) and (1,2,3). Only positions are copied,
    // so the piece gets white colours and computed normals.
    std::map<uint32_t, uint32_t> newIndex;
    std::vector<float> positions;
    std::vector<uint32_t> tris;
    const int s = getStride();
    auto take = [&](uint32_t t) {
        // Only deletePoint can leave a triangle naming a vertex that is gone; it has no piece.
        if (!meshtopo::triangleInRange(indice.get() + 3 * size_t(t), numOfPoints))
            return;
        for (int k = 0; k < 3; ++k) {
            const uint32_t src = indice[3 * size_t(t) + size_t(k)];
            auto found = newIndex.find(src);
            if (found == newIndex.end()) {
                found = newIndex.emplace(src, uint32_t(newIndex.size())).first;
                const float* p = data.get() + size_t(src) * size_t(s);
                positions.insert(positions.end(), p, p + 3);
            }
            tris.push_back(found->second);
        }
    };
    if (!inverse) {
        for (uint32_t t : markedCells)
            take(t);
    } else {
        // Walks all triangles in ascending order alongside the sorted set, skipping the marked
        // ones; marks not below numOfPrimitives never match.
        auto next = markedCells.begin();
        for (uint32_t t = 0; t < numOfPrimitives; ++t) {
            if (next != markedCells.end() && *next == t) {
                ++next;
                continue;
            }
            take(t);
        }
    }

    // The piece belongs to the caller and takes over the qo, position and transform object; the
    // source mesh keeps all its triangles and marks.
    auto* piece = new MeshObject;
    piece->setqo(qo);
    piece->setPos(pos);
    piece->setTransformObject(tfObject);
    piece->setTriangleMesh(positions, tris, {}, {});
    return piece;
}

void MeshObject::reverseOrderOfVertices()
{
    // Swapping the first and third index reverses the winding; for example, (a,b,c) becomes
    // (c,b,a).
    for (uint32_t t = 0; t < numOfIndice / 3; ++t)
        std::swap(indice[3 * size_t(t)], indice[3 * size_t(t) + 2]);
    emit polyDataUpdated(2, 0, 0);
}

vtkPolyData* MeshObject::convertToVTKPolyData(bool world)
{
    const int s = getStride();
    // With world false the identity is used, so points and normals stay in model coordinates.
    const Eigen::Matrix4d m = world ? getModelMatrix() : Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = m.topRightCorner<3, 1>();

    vtkNew<vtkPoints> points;
    points->SetDataTypeToFloat();
    // The point count is fixed up front so that SetPoint can write by index.
    points->SetNumberOfPoints(numOfPoints);
    vtkSmartPointer<vtkFloatArray> colours;
    vtkSmartPointer<vtkFloatArray> normals;
    if (scalarColor) {
        colours = vtkSmartPointer<vtkFloatArray>::New();
        colours->SetName("Colors");
        colours->SetNumberOfComponents(3);
        colours->SetNumberOfTuples(numOfPoints);
    }
    if (smoothShading) {
        normals = vtkSmartPointer<vtkFloatArray>::New();
        normals->SetName("Normals");
        normals->SetNumberOfComponents(3);
        normals->SetNumberOfTuples(numOfPoints);
    }
    for (uint32_t i = 0; i < numOfPoints; ++i) {
        const float* v = data.get() + size_t(i) * size_t(s);
        const Eigen::Vector3d p = r * Eigen::Vector3d(v[0], v[1], v[2]) + t;
        points->SetPoint(i, p.data());
        if (colours)
            colours->SetTypedTuple(i, v + kColourOffset);
        if (normals) {
            // A rigid pose turns directions with its rotation alone.
            const Eigen::Vector3f n =
                (r * Eigen::Vector3d(v[kNormalOffset], v[kNormalOffset + 1], v[kNormalOffset + 2])).cast<float>();
            normals->SetTypedTuple(i, n.data());
        }
    }

    // Triangles naming a vertex that is gone (possible only after deletePoint) would be cells
    // pointing past the points; they are left out.
    vtkNew<vtkTypeInt64Array> connectivity;
    // Allocate only reserves space; skipped triangles leave the array shorter.
    connectivity->Allocate(vtkIdType(numOfIndice));
    for (size_t t = 0; t < numOfIndice / 3; ++t) {
        const uint32_t* tri = indice.get() + 3 * t;
        if (!meshtopo::triangleInRange(tri, numOfPoints))
            continue;
        for (int k = 0; k < 3; ++k)
            connectivity->InsertNextValue(vtkTypeInt64(tri[k]));
    }
    vtkNew<vtkCellArray> polys;
    // SetData with a fixed cell size of three reads the flat connectivity as triangles.
    polys->SetData(3, connectivity);

    // Returned from New with one reference; the caller must Delete it.
    vtkPolyData* pd = vtkPolyData::New();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    if (normals)
        pd->GetPointData()->SetNormals(normals);
    if (colours)
        pd->GetPointData()->SetScalars(colours);
    return pd;
}

// ---------------------------------------------------------------------------------------
// Copying

void MeshObject::copyTo(MeshObject* other)
{
    PointSetObject::copyTo(other);
    other->smoothShading = smoothShading;
    other->representation = representation;
    // The tables are copied only while they are current; otherwise the target's tables are dropped
    // so that it rebuilds its own.
    if (topologyCurrent.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(topologyMutex);
        other->adjacents = adjacents;
        other->edges = edges;
        other->adjacentTriangles = adjacentTriangles;
        other->topologyCurrent.store(true, std::memory_order_release);
    } else {
        other->invalidateTopology();
    }
    other->markedCells = markedCells;
}

// ---------------------------------------------------------------------------------------
// Appearance

void MeshObject::setRepToPoints()
{
    // Like the other representation and shading setters, this emits modified even when the value
    // did not change.
    representation = RepPoints;
    emit modified();
}

void MeshObject::setRepToWireFrame()
{
    representation = RepWireFrame;
    emit modified();
}

void MeshObject::setRepToSurface()
{
    representation = RepSurface;
    emit modified();
}

void MeshObject::setSmoothShadingOnOff(bool on)
{
    smoothShading = on;
    emit modified();
}

void MeshObject::onClippingPlaneDestroyed()
{
    // Forgetting the destroyed plane keeps later draws from using it.
    clippingPlane = nullptr;
    emit modified();
}

void MeshObject::onClippingPlaneChanged() { }

// Drawing is handed to the shared mesh drawing routine together with the view and the pass.
void MeshObject::render(GLContextWnd* view, int pass) { drawItem(itemDrawing().mesh, *this, view, pass); }
