#include "tools/processing/SurfaceCleanup.h"

// VTK's SMP header pulls in TBB; this file stays free of Qt, whose keyword macros clash with it.
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSMPTools.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>
#include <vtkTypeInt64Array.h>

#include "itkImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace processing {

Grid::Grid(const VolumeImageType* image)
{
    const auto region = image->GetLargestPossibleRegion();
    VolumeImageType::PointType first;
    image->TransformIndexToPhysicalPoint(region.GetIndex(), first);
    for (int k = 0; k < 3; ++k) {
        origin[k] = first[k];
        spacing[k] = image->GetSpacing()[k];
        inverse[k] = 1.0 / spacing[k];
        dims[k] = int64_t(region.GetSize()[k]);
    }
}

namespace {

    // A poly data of points (float) and triangles from plain arrays.
    vtkPolyData* polyDataOf(vtkSmartPointer<vtkFloatArray> coords, vtkSmartPointer<vtkTypeInt64Array> connectivity)
    {
        vtkNew<vtkPoints> points;
        points->SetData(coords);
        vtkNew<vtkCellArray> polys;
        polys->SetData(3, connectivity);
        vtkPolyData* pd = vtkPolyData::New();
        pd->SetPoints(points);
        pd->SetPolys(polys);
        return pd;
    }

    // Calls visit(ids, triangles) with the flat point ids of the triangles of `pd`, three a
    // triangle: straight from the cell array when it holds triangles only (what the extractions
    // make), else from a copy.
    template <typename Visit> void visitTriangles(vtkPolyData* pd, Visit&& visit)
    {
        vtkCellArray* polys = pd->GetPolys();
        const vtkIdType cells = polys ? polys->GetNumberOfCells() : 0;
        if (cells > 0 && polys->GetNumberOfConnectivityIds() == 3 * cells) {
            if (polys->IsStorage64Bit())
                visit(polys->GetConnectivityArray64()->GetPointer(0), size_t(cells));
            else
                visit(polys->GetConnectivityArray32()->GetPointer(0), size_t(cells));
            return;
        }
        std::vector<vtkIdType> ids;
        if (polys) {
            auto it = vtk::TakeSmartPointer(polys->NewIterator());
            for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
                vtkIdType n = 0;
                const vtkIdType* cell = nullptr;
                it->GetCurrentCell(n, cell);
                if (n == 3)
                    ids.insert(ids.end(), cell, cell + 3);
            }
        }
        visit(ids.data(), ids.size() / 3);
    }

    // The labels of the points: the contour value each lies on, as written by the extraction.
    std::vector<short> pointLabels(vtkPolyData* pd)
    {
        const vtkIdType np = pd->GetNumberOfPoints();
        std::vector<short> out(size_t(np), 0);
        vtkDataArray* values = pd->GetPointData()->GetScalars();
        if (!values)
            return out;
        if (auto* s = vtkShortArray::SafeDownCast(values)) {
            std::copy(s->GetPointer(0), s->GetPointer(0) + np, out.begin());
        } else if (auto* f = vtkFloatArray::SafeDownCast(values)) {
            for (vtkIdType p = 0; p < np; ++p)
                out[size_t(p)] = short(f->GetValue(p));
        } else {
            for (vtkIdType p = 0; p < np; ++p)
                out[size_t(p)] = short(values->GetComponent(p, 0));
        }
        return out;
    }

} // namespace

// Every output point carries the value of the contour it lies on, and the extraction makes
// separate points per contour value, so a triangle's label is that of its first point and
// points never cross labels: the labels are split apart first, then each is renumbered on its
// own (in parallel; their points are disjoint, so they share one renumbering table).
//
// Order: Laplacian smoothing updates points in place in id order, so for the smoothed surface
// to equal the one smoothed from marching cubes the points must come in its order. Flying edges
// already writes each label's triangles in the scan order of their cells; the sort is only a
// fallback, and within a cell the triangles keep their order.
std::vector<vtkPolyData*> splitByLabel(vtkPolyData* all, const std::vector<short>& labels, const Grid& grid)
{
    const size_t n = labels.size();
    std::vector<int> slotOf(1 << 16, -1);
    for (size_t k = 0; k < n; ++k)
        if (slotOf[size_t(uint16_t(labels[k]))] < 0)
            slotOf[size_t(uint16_t(labels[k]))] = int(k);
    const vtkIdType np = all->GetNumberOfPoints();
    const std::vector<short> label = pointLabels(all);
    auto* coordArray = vtkFloatArray::SafeDownCast(np > 0 ? all->GetPoints()->GetData() : nullptr);
    std::vector<float> copied;
    if (np > 0 && !coordArray) {
        copied.resize(size_t(3 * np));
        for (vtkIdType p = 0; p < np; ++p) {
            double x[3];
            all->GetPoint(p, x);
            for (int k = 0; k < 3; ++k)
                copied[size_t(3 * p + k)] = float(x[k]);
        }
    }
    const float* xyz = coordArray ? coordArray->GetPointer(0) : copied.data();

    std::vector<std::vector<uint32_t>> parts(n);
    std::vector<vtkIdType> newId(size_t(np), -1);
    std::vector<vtkSmartPointer<vtkFloatArray>> coords(n);
    std::vector<vtkSmartPointer<vtkTypeInt64Array>> conns(n);
    visitTriangles(all, [&](const auto* ids, size_t triangles) {
        for (size_t t = 0; t < triangles; ++t) {
            const int slot = slotOf[size_t(uint16_t(label[size_t(ids[3 * t])]))];
            if (slot >= 0)
                parts[size_t(slot)].push_back(uint32_t(t));
        }
        auto cellOf = [&](uint32_t t) {
            const auto* tri = ids + 3 * size_t(t);
            return grid.cellOf(xyz + 3 * tri[0], xyz + 3 * tri[1], xyz + 3 * tri[2]);
        };
        vtkSMPTools::For(0, vtkIdType(n), 1, [&](vtkIdType first, vtkIdType last) {
            for (vtkIdType k = first; k < last; ++k) {
                std::vector<uint32_t>& list = parts[size_t(k)];
                bool sorted = true;
                for (size_t i = 1; i < list.size() && sorted; ++i)
                    sorted = cellOf(list[i - 1]) <= cellOf(list[i]);
                if (!sorted)
                    std::stable_sort(
                        list.begin(), list.end(), [&](uint32_t a, uint32_t b) { return cellOf(a) < cellOf(b); });
                auto conn = vtkSmartPointer<vtkTypeInt64Array>::New();
                conn->SetNumberOfValues(vtkIdType(3 * list.size()));
                vtkTypeInt64* c = conn->GetPointer(0);
                std::vector<float> kept;
                kept.reserve(list.size() * 3 / 2 + 3);
                vtkIdType next = 0;
                for (uint32_t t : list) {
                    const auto* tri = ids + 3 * size_t(t);
                    for (int v = 0; v < 3; ++v) {
                        const size_t p = size_t(tri[v]);
                        if (newId[p] < 0) {
                            newId[p] = next++;
                            kept.insert(kept.end(), xyz + 3 * p, xyz + 3 * p + 3);
                        }
                        *c++ = newId[p];
                    }
                }
                auto pts = vtkSmartPointer<vtkFloatArray>::New();
                pts->SetNumberOfComponents(3);
                pts->SetNumberOfTuples(next);
                std::copy(kept.begin(), kept.end(), pts->GetPointer(0));
                coords[size_t(k)] = pts;
                conns[size_t(k)] = conn;
            }
        });
    });
    std::vector<vtkPolyData*> out(n);
    for (size_t k = 0; k < n; ++k)
        out[k] = polyDataOf(coords[k], conns[k]);
    return out;
}

// Marching cubes merges coincident points (keeping the first) and leaves out triangles that
// name a point twice; flying edges makes one point per edge, so the points of edges leaving a
// voxel that equals the iso value coincide on it.
void mergePointsOnVoxels(vtkPolyData* pd, const Grid& grid)
{
    const vtkIdType np = pd->GetNumberOfPoints();
    auto* coords = vtkFloatArray::SafeDownCast(np > 0 ? pd->GetPoints()->GetData() : nullptr);
    vtkCellArray* polys = pd->GetPolys();
    if (!coords || !polys)
        return;
    float* xyz = coords->GetPointer(0);
    // A point lies on an edge of the grid: two coordinates are whole numbers of spacings; it is
    // on a voxel when the third is too. A crossing strictly inside an edge is at least 1 / 65535
    // of it away from either end (16-bit values), far above float rounding in index units.
    std::vector<uint8_t> onVoxel(static_cast<size_t>(np), 0);
    vtkSMPTools::For(0, np, [&](vtkIdType first, vtkIdType last) {
        for (vtkIdType p = first; p < last; ++p) {
            bool on = true;
            for (int k = 0; k < 3 && on; ++k) {
                const double u = (double(xyz[3 * p + k]) - grid.origin[k]) * grid.inverse[k];
                on = std::abs(u - std::nearbyint(u)) < 1e-6 * std::max(1.0, std::abs(u));
            }
            onVoxel[size_t(p)] = on;
        }
    });
    std::unordered_map<int64_t, vtkIdType> firstOnVoxel;
    std::vector<std::pair<vtkIdType, vtkIdType>> duplicates; // (point, the one it merges into)
    for (vtkIdType p = 0; p < np; ++p) {
        if (!onVoxel[size_t(p)])
            continue;
        int64_t idx[3];
        for (int k = 0; k < 3; ++k)
            idx[k] = std::llround((double(xyz[3 * p + k]) - grid.origin[k]) * grid.inverse[k]);
        const auto found = firstOnVoxel.emplace((idx[2] * grid.dims[1] + idx[1]) * grid.dims[0] + idx[0], p);
        if (!found.second)
            duplicates.emplace_back(p, found.first->second);
    }
    if (duplicates.empty())
        return;

    // New numbering: the duplicates leave, the rest close up in order; points and normals
    // move down in place.
    auto* normals = vtkFloatArray::SafeDownCast(pd->GetPointData()->GetNormals());
    float* nrm = normals && normals->GetNumberOfComponents() == 3 ? normals->GetPointer(0) : nullptr;
    std::vector<vtkIdType> newId(static_cast<size_t>(np));
    vtkIdType kept = 0;
    {
        auto dup = duplicates.begin();
        for (vtkIdType p = 0; p < np; ++p) {
            if (dup != duplicates.end() && dup->first == p) {
                ++dup;
                continue;
            }
            if (kept != p) {
                std::copy(xyz + 3 * p, xyz + 3 * p + 3, xyz + 3 * kept);
                if (nrm)
                    std::copy(nrm + 3 * p, nrm + 3 * p + 3, nrm + 3 * kept);
            }
            newId[size_t(p)] = kept++;
        }
        for (const auto& d : duplicates)
            newId[size_t(d.first)] = newId[size_t(d.second)];
    }
    coords->SetNumberOfTuples(kept);
    if (nrm)
        normals->SetNumberOfTuples(kept);
    else
        pd->GetPointData()->SetNormals(nullptr);

    // Triangles renumbered in place; dropping some keeps the offsets 0, 3, 6... of the rest.
    const vtkIdType cells = polys->GetNumberOfCells();
    if (polys->GetNumberOfConnectivityIds() == 3 * cells) {
        auto rewrite = [&](auto* conn, auto* offsets) {
            auto* c = conn->GetPointer(0);
            vtkIdType written = 0;
            for (vtkIdType t = 0; t < cells; ++t) {
                const vtkIdType a = newId[size_t(c[3 * t])], b = newId[size_t(c[3 * t + 1])],
                                d = newId[size_t(c[3 * t + 2])];
                if (a == b || b == d || a == d)
                    continue;
                c[3 * written] = a;
                c[3 * written + 1] = b;
                c[3 * written + 2] = d;
                ++written;
            }
            conn->SetNumberOfValues(3 * written);
            offsets->SetNumberOfValues(written + 1);
        };
        if (polys->IsStorage64Bit())
            rewrite(polys->GetConnectivityArray64(), polys->GetOffsetsArray64());
        else
            rewrite(polys->GetConnectivityArray32(), polys->GetOffsetsArray32());
        polys->Modified();
    } else {
        auto conn = vtkSmartPointer<vtkTypeInt64Array>::New();
        visitTriangles(pd, [&](const auto* ids, size_t triangles) {
            for (size_t t = 0; t < triangles; ++t) {
                const vtkIdType a = newId[size_t(ids[3 * t])], b = newId[size_t(ids[3 * t + 1])],
                                d = newId[size_t(ids[3 * t + 2])];
                if (a == b || b == d || a == d)
                    continue;
                conn->InsertNextValue(a);
                conn->InsertNextValue(b);
                conn->InsertNextValue(d);
            }
        });
        vtkNew<vtkCellArray> rebuilt;
        rebuilt->SetData(3, conn);
        pd->SetPolys(rebuilt);
    }
    pd->GetPoints()->Modified();
}

} // namespace processing
