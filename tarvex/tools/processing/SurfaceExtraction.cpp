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

#include <exception>
#include <map>
#include <memory>
#include <string>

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

// Splits the one output of the multi-value discrete extraction into one poly data per label.
// Every output point carries the value of the contour it lies on, and the extraction makes
// separate points per contour value, so a triangle's label is that of its first point and
// points never cross labels.
std::vector<vtkPolyData*> splitByLabel(vtkPolyData* all, const std::vector<short>& labels)
{
    const size_t n = labels.size();
    std::vector<int> slotOf(1 << 16, -1);
    for (size_t k = 0; k < n; ++k)
        if (slotOf[size_t(uint16_t(labels[k]))] < 0)
            slotOf[size_t(uint16_t(labels[k]))] = int(k);

    const vtkIdType np = all->GetNumberOfPoints();
    vtkDataArray* values = all->GetPointData()->GetScalars();
    std::vector<int> slotOfPoint(size_t(np), -1);
    std::vector<vtkIdType> newId(size_t(np), -1);
    std::vector<vtkIdType> pointCount(n, 0);
    for (vtkIdType p = 0; p < np; ++p) {
        const double v = values->GetComponent(p, 0);
        const int slot = slotOf[size_t(uint16_t(short(v)))];
        slotOfPoint[size_t(p)] = slot;
        if (slot >= 0)
            newId[size_t(p)] = pointCount[size_t(slot)]++;
    }

    std::vector<vtkSmartPointer<vtkFloatArray>> coords(n);
    std::vector<vtkSmartPointer<vtkTypeInt64Array>> conn(n);
    for (size_t k = 0; k < n; ++k) {
        coords[k] = vtkSmartPointer<vtkFloatArray>::New();
        coords[k]->SetNumberOfComponents(3);
        coords[k]->SetNumberOfTuples(pointCount[k]);
        conn[k] = vtkSmartPointer<vtkTypeInt64Array>::New();
    }
    vtkPoints* src = all->GetPoints();
    for (vtkIdType p = 0; p < np; ++p) {
        const int slot = slotOfPoint[size_t(p)];
        if (slot < 0)
            continue;
        double x[3];
        src->GetPoint(p, x);
        const float f[3] = {float(x[0]), float(x[1]), float(x[2])};
        coords[size_t(slot)]->SetTypedTuple(newId[size_t(p)], f);
    }

    std::vector<vtkIdType> triangleCount(n, 0);
    vtkCellArray* polys = all->GetPolys();
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType size = 0;
        const vtkIdType* ids = nullptr;
        it->GetCurrentCell(size, ids);
        if (size == 3 && slotOfPoint[size_t(ids[0])] >= 0)
            ++triangleCount[size_t(slotOfPoint[size_t(ids[0])])];
    }
    for (size_t k = 0; k < n; ++k)
        conn[k]->Allocate(3 * triangleCount[k]);
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType size = 0;
        const vtkIdType* ids = nullptr;
        it->GetCurrentCell(size, ids);
        if (size != 3)
            continue;
        const int slot = slotOfPoint[size_t(ids[0])];
        if (slot < 0)
            continue;
        for (int c = 0; c < 3; ++c)
            conn[size_t(slot)]->InsertNextValue(newId[size_t(ids[c])]);
    }

    std::vector<vtkPolyData*> out(n);
    for (size_t k = 0; k < n; ++k)
        out[k] = polyDataOf(coords[k], conn[k]);
    return out;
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
    vtkPolyData* out = surface->GetOutput();
    out->Register(nullptr);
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
    return splitByLabel(surface->GetOutput(), labels);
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
