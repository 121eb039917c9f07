/*
 * Turns a volume into one iso surface and a label mask into one surface per label. Both use VTK
 * flying edges on a view of the image's voxels, followed by the cleanup steps that match marching
 * cubes output: merging points on voxels, or splitting by label. Each surface is wrapped in a
 * MeshObject and handed to the scene. The two entry points catch library exceptions, log them and
 * return null or what was added so far.
 */
#include "tools/processing/SurfaceExtraction.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "tools/processing/SurfaceCleanup.h"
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
#include <vtkShortArray.h>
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

// The mesh stays in the unique_ptr until it is filled, then is released and passed to the scene;
// the raw pointer is returned.
MeshObject* addSurface(vtkPolyData* pd, const std::string& name, Scene* scene)
{
    auto mesh = std::make_unique<MeshObject>();
    mesh->setPolyData(pd);
    mesh->setName(name.c_str());
    MeshObject* raw = mesh.release();
    scene->addPolyData(raw, true);
    return raw;
}

} // namespace

// Returns a poly data from vtkPolyData::New that the caller must release, or null when no view of
// the image can be made.
vtkPolyData* extractIsoSurface(const VolumeImagePointer& image, double isoValue)
{
    vtkSmartPointer<vtkImageData> view = processing::viewOf(image.GetPointer());
    if (!view)
        return nullptr;
    vtkNew<vtkFlyingEdges3D> surface;
    surface->SetInputData(view);
    surface->SetValue(0, isoValue);
    // Only points, triangles and normals are produced; mergePointsOnVoxels moves the normals
    // together with their points.
    surface->ComputeGradientsOff();
    surface->ComputeScalarsOff();
    surface->ComputeNormalsOn();
    surface->Update();
    vtkPolyData* out = vtkPolyData::New();
    // The shallow copy outlives the local filter, and the in-place merge then edits arrays that no
    // living filter shares.
    out->ShallowCopy(surface->GetOutput());
    processing::mergePointsOnVoxels(out, processing::Grid(image.GetPointer()));
    return out;
}

std::vector<vtkPolyData*> extractLabelSurfaces(const VolumeImagePointer& image, const std::vector<short>& labels)
{
    vtkSmartPointer<vtkImageData> view = processing::viewOf(image.GetPointer());
    if (!view || labels.empty())
        return {};
    vtkNew<vtkDiscreteFlyingEdges3D> surface;
    surface->SetInputData(view);
    // Contour index k carries labels[k], so the point scalars name each point's label.
    for (size_t k = 0; k < labels.size(); ++k)
        surface->SetValue(int(k), labels[k]);
    surface->ComputeGradientsOff();
    surface->ComputeNormalsOff();
    // The point values tell the labels' surfaces apart.
    surface->ComputeScalarsOn();
    surface->Update();
    return processing::splitByLabel(surface->GetOutput(), labels, processing::Grid(image.GetPointer()));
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
        // TakeSmartPointer adopts the new reference, so the surface is released on every return,
        // including a throw.
        vtkSmartPointer<vtkPolyData> surface = vtk::TakeSmartPointer(extractIsoSurface(image, volume->getISOValue()));
        if (!surface) {
            LOG << "Surface: the volume's voxels are not in one buffer; nothing added";
            return nullptr;
        }
        return addSurface(surface, volume->getName(), scene);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Surface: %1").arg(libraryMessage(e));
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
        // The map keeps labels in ascending order, and surfaces and mesh names follow that order.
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
        // A size mismatch means extractLabelSurfaces returned nothing, because no view was made.
        if (surfaces.size() != labels.size()) {
            LOG << "Surface: the mask's voxels are not in one buffer; nothing added";
            return {};
        }
        // Every label's surface is smoothed on its own: one filter, re-run per label.
        vtkNew<vtkSmoothPolyDataFilter> smoother;
        smoother->SetNumberOfIterations(100);
        smoother->SetRelaxationFactor(0.1);
        // Sharp edges are not preserved, and boundary points are smoothed too.
        smoother->FeatureEdgeSmoothingOff();
        smoother->BoundarySmoothingOn();
        const std::string name = mask->getName();
        for (size_t k = 0; k < labels.size(); ++k) {
            smoother->SetInputData(surfaces[k]);
            smoother->Update();
            // For a mask named liver, label 3 becomes the mesh liver-label3.
            added.push_back(addSurface(smoother->GetOutput(), name + "-label" + std::to_string(labels[k]), scene));
        }
    } catch (const std::exception& e) {
        // Meshes added before the exception stay in the scene and are still returned.
        LOG << QStringLiteral("Surface: %1").arg(libraryMessage(e));
    }
    return added;
}
