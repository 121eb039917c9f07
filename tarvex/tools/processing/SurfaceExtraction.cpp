#include "tools/processing/SurfaceExtraction.h"

#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/log/Log.h"
#include "tools/processing/VtkImageView.h"

#include "itkImage.h"

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkDataArray.h>
#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkFlyingEdges3D.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkSmoothPolyDataFilter.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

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

// The triangles of an extraction output as flat point ids, three a triangle (the extractions
// make triangles only).
std::vector<vtkIdType> triangleIds(vtkPolyData* pd)
{
    std::vector<vtkIdType> ids;
    vtkCellArray* polys = pd->GetPolys();
    if (!polys)
        return ids;
    ids.reserve(size_t(polys->GetNumberOfConnectivityIds()));
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType n = 0;
        const vtkIdType* cell = nullptr;
        it->GetCurrentCell(n, cell);
        if (n == 3)
            ids.insert(ids.end(), cell, cell + 3);
    }
    return ids;
}

// Point coordinates as floats (the extractions write float points; anything else is copied).
std::vector<float> pointCoords(vtkPolyData* pd)
{
    const vtkIdType np = pd->GetNumberOfPoints();
    std::vector<float> xyz(size_t(np) * 3);
    if (auto* f = vtkFloatArray::SafeDownCast(pd->GetPoints() ? pd->GetPoints()->GetData() : nullptr)) {
        std::copy(f->GetPointer(0), f->GetPointer(0) + 3 * np, xyz.begin());
        return xyz;
    }
    double p[3];
    for (vtkIdType i = 0; i < np; ++i) {
        pd->GetPoint(i, p);
        for (int k = 0; k < 3; ++k)
            xyz[size_t(3 * i + k)] = float(p[k]);
    }
    return xyz;
}

// Where the voxel grid lies, to tell which cell of voxels a triangle was made in and whether a
// point sits on a voxel centre.
struct Grid {
    double origin[3];
    double spacing[3];
    int64_t dims[3];

    explicit Grid(const VolumeImageType* image)
    {
        const auto region = image->GetLargestPossibleRegion();
        VolumeImageType::PointType first;
        image->TransformIndexToPhysicalPoint(region.GetIndex(), first);
        for (int k = 0; k < 3; ++k) {
            origin[k] = first[k];
            spacing[k] = image->GetSpacing()[k];
            dims[k] = int64_t(region.GetSize()[k]);
        }
    }
    // The scan position (x fastest) of the cell of voxels holding the triangle: the cell of
    // its centroid, which lies inside the cell whose edges carry its corners.
    int64_t cellOf(const float* a, const float* b, const float* c) const
    {
        int64_t idx[3];
        for (int k = 0; k < 3; ++k) {
            const double centroid = (double(a[k]) + b[k] + c[k]) / 3;
            idx[k] = std::clamp<int64_t>(int64_t(std::floor((centroid - origin[k]) / spacing[k])), 0, dims[k] - 1);
        }
        return (idx[2] * dims[1] + idx[1]) * dims[0] + idx[0];
    }
};

// One poly data per label from the one output of the multi-value discrete extraction. Every
// output point carries the value of the contour it lies on, and the extraction makes separate
// points per contour value, so a triangle's label is that of its first point and points never
// cross labels.
//
// Order: the triangles of a label are put in the scan order of their cells of voxels (stable,
// so a cell keeps its own order) and points are numbered by first use. That is the order in
// which cell-by-cell marching cubes emits them; Laplacian smoothing updates points in place in
// id order, so the smoothed surface then equals the one smoothed from marching cubes.
std::vector<vtkPolyData*> splitByLabel(vtkPolyData* all, const std::vector<short>& labels, const Grid& grid)
{
    const size_t n = labels.size();
    std::vector<int> slotOf(1 << 16, -1);
    for (size_t k = 0; k < n; ++k)
        if (slotOf[size_t(uint16_t(labels[k]))] < 0)
            slotOf[size_t(uint16_t(labels[k]))] = int(k);

    const vtkIdType np = all->GetNumberOfPoints();
    vtkDataArray* values = all->GetPointData()->GetScalars();
    std::vector<int> slotOfPoint(size_t(np), -1);
    if (values)
        for (vtkIdType p = 0; p < np; ++p)
            slotOfPoint[size_t(p)] = slotOf[size_t(uint16_t(short(values->GetComponent(p, 0))))];

    const std::vector<float> xyz = pointCoords(all);
    const std::vector<vtkIdType> ids = triangleIds(all);
    const size_t triangles = ids.size() / 3;

    // Triangles of each label with the scan position of their cell.
    std::vector<std::vector<std::pair<int64_t, size_t>>> byLabel(n);
    for (size_t t = 0; t < triangles; ++t) {
        const vtkIdType* tri = ids.data() + 3 * t;
        const int slot = slotOfPoint[size_t(tri[0])];
        if (slot < 0)
            continue;
        const int64_t cell = grid.cellOf(&xyz[size_t(3 * tri[0])], &xyz[size_t(3 * tri[1])], &xyz[size_t(3 * tri[2])]);
        byLabel[size_t(slot)].emplace_back(cell, t);
    }

    std::vector<vtkIdType> newId(size_t(np), -1);
    std::vector<vtkPolyData*> out(n);
    for (size_t k = 0; k < n; ++k) {
        auto& list = byLabel[k];
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto coords = vtkSmartPointer<vtkFloatArray>::New();
        coords->SetNumberOfComponents(3);
        auto conn = vtkSmartPointer<vtkTypeInt64Array>::New();
        conn->SetNumberOfValues(vtkIdType(3 * list.size()));
        std::vector<float> kept;
        kept.reserve(3 * list.size() / 2 + 3);
        vtkIdType next = 0;
        vtkTypeInt64* c = conn->GetPointer(0);
        for (const auto& entry : list) {
            for (int v = 0; v < 3; ++v) {
                const vtkIdType p = ids[3 * entry.second + size_t(v)];
                if (newId[size_t(p)] < 0) {
                    newId[size_t(p)] = next++;
                    kept.insert(kept.end(), &xyz[size_t(3 * p)], &xyz[size_t(3 * p)] + 3);
                }
                *c++ = newId[size_t(p)];
            }
        }
        coords->SetNumberOfTuples(next);
        std::copy(kept.begin(), kept.end(), coords->GetPointer(0));
        out[k] = polyDataOf(coords, conn);
    }
    return out;
}

// Flying edges makes one point per crossed voxel edge; where a voxel equals the iso value
// exactly, every edge leaving it crosses at the voxel itself, so several points coincide and
// the triangles between them have no area. Marching cubes merges such points and leaves those
// triangles out. Doing the same here gives its surface: points on a voxel centre are merged
// per voxel, triangles that lose a corner are dropped, unused points go.
void mergePointsOnVoxels(vtkPolyData* pd, const Grid& grid)
{
    const vtkIdType np = pd->GetNumberOfPoints();
    auto* coords = vtkFloatArray::SafeDownCast(pd->GetPoints() ? pd->GetPoints()->GetData() : nullptr);
    if (np == 0 || !coords)
        return;
    const float* xyz = coords->GetPointer(0);
    // Points on a voxel: every coordinate a whole number of spacings from the origin. A
    // crossing strictly inside an edge is at least 1 / 65535 of it away from either end
    // (16-bit values), far above float rounding in index units.
    std::vector<vtkIdType> target(static_cast<size_t>(np));
    std::unordered_map<int64_t, vtkIdType> firstOnVoxel;
    bool merged = false;
    for (vtkIdType p = 0; p < np; ++p) {
        target[size_t(p)] = p;
        int64_t idx[3];
        bool onVoxel = true;
        for (int k = 0; k < 3 && onVoxel; ++k) {
            const double u = (double(xyz[3 * p + k]) - grid.origin[k]) / grid.spacing[k];
            idx[k] = std::llround(u);
            onVoxel = std::abs(u - double(idx[k])) < 1e-6 * std::max(1.0, std::abs(u));
        }
        if (!onVoxel)
            continue;
        const int64_t key = (idx[2] * grid.dims[1] + idx[1]) * grid.dims[0] + idx[0];
        auto found = firstOnVoxel.emplace(key, p);
        if (!found.second) {
            target[size_t(p)] = found.first->second;
            merged = true;
        }
    }
    if (!merged)
        return;

    std::vector<vtkIdType> ids = triangleIds(pd);
    std::vector<vtkIdType> newId(size_t(np), -1);
    vtkIdType next = 0;
    auto conn = vtkSmartPointer<vtkTypeInt64Array>::New();
    conn->Allocate(vtkIdType(ids.size()));
    std::vector<vtkIdType> order;
    for (size_t t = 0; t + 2 < ids.size(); t += 3) {
        const vtkIdType a = target[size_t(ids[t])], b = target[size_t(ids[t + 1])], c = target[size_t(ids[t + 2])];
        if (a == b || b == c || a == c)
            continue;
        for (vtkIdType p : {a, b, c}) {
            if (newId[size_t(p)] < 0) {
                newId[size_t(p)] = next++;
                order.push_back(p);
            }
            conn->InsertNextValue(newId[size_t(p)]);
        }
    }
    auto newCoords = vtkSmartPointer<vtkFloatArray>::New();
    newCoords->SetNumberOfComponents(3);
    newCoords->SetNumberOfTuples(next);
    vtkDataArray* normals = pd->GetPointData()->GetNormals();
    vtkSmartPointer<vtkFloatArray> newNormals;
    if (normals) {
        newNormals = vtkSmartPointer<vtkFloatArray>::New();
        newNormals->SetName(normals->GetName());
        newNormals->SetNumberOfComponents(3);
        newNormals->SetNumberOfTuples(next);
    }
    for (vtkIdType i = 0; i < next; ++i) {
        const vtkIdType p = order[size_t(i)];
        newCoords->SetTypedTuple(i, xyz + 3 * p);
        if (newNormals) {
            double nrm[3];
            normals->GetTuple(p, nrm);
            const float f[3] = {float(nrm[0]), float(nrm[1]), float(nrm[2])};
            newNormals->SetTypedTuple(i, f);
        }
    }
    vtkNew<vtkPoints> points;
    points->SetData(newCoords);
    vtkNew<vtkCellArray> polys;
    polys->SetData(3, conn);
    pd->Initialize();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    if (newNormals)
        pd->GetPointData()->SetNormals(newNormals);
}

MeshObject* addMesh(vtkPolyData* pd, const std::string& name, Scene* scene)
{
    auto mesh = std::make_unique<MeshObject>();
    mesh->setPolyData(pd);
    mesh->setName(name.c_str());
    MeshObject* raw = mesh.release();
    scene->addPolyData(raw, true);
    return raw;
}

} // namespace

vtkPolyData* extractIsoSurface(const VolumeImagePointer& image, double isoValue)
{
    vtkSmartPointer<vtkImageData> view = processing::viewOf(image.GetPointer());
    if (!view)
        return nullptr;
    vtkNew<vtkFlyingEdges3D> surface;
    surface->SetInputData(view);
    surface->SetValue(0, isoValue);
    surface->ComputeGradientsOff();
    surface->ComputeScalarsOff();
    surface->ComputeNormalsOn();
    surface->Update();
    vtkPolyData* out = vtkPolyData::New();
    out->ShallowCopy(surface->GetOutput());
    mergePointsOnVoxels(out, Grid(image.GetPointer()));
    return out;
}

std::vector<vtkPolyData*> extractLabelSurfaces(const VolumeImagePointer& image, const std::vector<short>& labels)
{
    vtkSmartPointer<vtkImageData> view = processing::viewOf(image.GetPointer());
    if (!view || labels.empty())
        return {};
    vtkNew<vtkDiscreteFlyingEdges3D> surface;
    surface->SetInputData(view);
    for (size_t k = 0; k < labels.size(); ++k)
        surface->SetValue(int(k), labels[k]);
    surface->ComputeGradientsOff();
    surface->ComputeNormalsOff();
    // The point values tell the labels' surfaces apart.
    surface->ComputeScalarsOn();
    surface->Update();
    return splitByLabel(surface->GetOutput(), labels, Grid(image.GetPointer()));
}

MeshObject* processVolumeObject(VolumeObject* volume, Scene* scene)
{
    if (!volume || !scene)
        return nullptr;
    // Held for the whole call: the VTK view borrows its voxels.
    const VolumeImagePointer image = volume->getImage();
    if (!image) {
        LOG << "Surface: the volume has no image; nothing added";
        return nullptr;
    }
    try {
        vtkSmartPointer<vtkPolyData> surface = vtk::TakeSmartPointer(extractIsoSurface(image, volume->getISOValue()));
        if (!surface) {
            LOG << "Surface: the volume's voxels are not in one buffer; nothing added";
            return nullptr;
        }
        return addMesh(surface, volume->getName(), scene);
    } catch (const std::exception& e) {
        LOG << std::string("Surface: ") + e.what();
        return nullptr;
    }
}

std::vector<MeshObject*> marchingCubeMask(VolumeMask* mask, Scene* scene)
{
    if (!mask || !scene)
        return {};
    const VolumeImagePointer image = mask->getMaskImage();
    if (!image) {
        LOG << "Surface: the mask has no image; nothing added";
        return {};
    }
    std::vector<MeshObject*> added;
    try {
        std::map<short, unsigned> counts;
        mask->getLabels(counts);
        std::vector<short> labels;
        for (const auto& entry : counts)
            labels.push_back(entry.first);
        if (labels.empty())
            return {};

        std::vector<vtkSmartPointer<vtkPolyData>> surfaces;
        for (vtkPolyData* pd : extractLabelSurfaces(image, labels))
            surfaces.push_back(vtk::TakeSmartPointer(pd));
        if (surfaces.size() != labels.size()) {
            LOG << "Surface: the mask's voxels are not in one buffer; nothing added";
            return {};
        }
        // Every label's surface is smoothed on its own: one filter, re-run per label.
        vtkNew<vtkSmoothPolyDataFilter> smoother;
        smoother->SetNumberOfIterations(100);
        smoother->SetRelaxationFactor(0.1);
        smoother->FeatureEdgeSmoothingOff();
        smoother->BoundarySmoothingOn();
        const std::string name = mask->getName();
        for (size_t k = 0; k < labels.size(); ++k) {
            smoother->SetInputData(surfaces[k]);
            smoother->Update();
            added.push_back(addMesh(smoother->GetOutput(), name + "-label" + std::to_string(labels[k]), scene));
        }
    } catch (const std::exception& e) {
        LOG << std::string("Surface: ") + e.what();
    }
    return added;
}
