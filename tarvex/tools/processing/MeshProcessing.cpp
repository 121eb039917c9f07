/*
 * Mesh post-processing built on VTK filters. worldCopy supplies each filter with a world-space
 * vtkPolyData of the source. addMesh wraps a filter's output in a new MeshObject and passes it to
 * the scene. Each public function checks its input, runs one filter inside a try block, logs a
 * caught exception through libraryMessage and returns null.
 */
#include "tools/processing/MeshProcessing.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/LibraryMessage.h"
#include "scene/pointsets/MeshObject.h"

#include <vtkConnectivityFilter.h>
#include <vtkDecimatePro.h>
#include <vtkNew.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkSmoothPolyDataFilter.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

namespace {

// The unique_ptr owns the mesh until the scene receives it. An empty name keeps whatever name a
// new MeshObject has.
MeshObject* addMesh(vtkPolyData* pd, const std::string& name, Scene* scene)
{
    auto mesh = std::make_unique<MeshObject>();
    mesh->setPolyData(pd);
    if (!name.empty())
        mesh->setName(name.c_str());
    MeshObject* raw = mesh.release();
    scene->addPolyData(raw, true);
    return raw;
}

// The source in world coordinates, released when the caller's smart pointer goes.
vtkSmartPointer<vtkPolyData> worldCopy(MeshObject* mesh)
{
    return vtk::TakeSmartPointer(mesh->convertToVTKPolyData(true));
}

} // namespace

MeshObject* connectiveFiltering(MeshObject* mesh, Scene* scene, int cellId)
{
    // Null input returns without a log line.
    if (!mesh || !scene)
        return nullptr;
    // The filter reads the seed's cell without a range check.
    if (cellId < 0 || unsigned(cellId) >= mesh->getNumOfPrimitives()) {
        // Example: for a mesh of 10 triangles, a missed pick of -1 or an id of 10 is refused here.
        LOG << QString("Connected region: triangle %1 is not a triangle of %2 (%3 triangles); nothing added")
                   .arg(cellId)
                   .arg(QString::fromStdString(mesh->getName()))
                   .arg(mesh->getNumOfPrimitives());
        return nullptr;
    }
    try {
        vtkSmartPointer<vtkPolyData> input = worldCopy(mesh);
        // Triangles naming a vertex that no longer exists are left out of the copy, which can
        // shift the ids; the seed must still be inside it.
        if (cellId >= input->GetNumberOfCells()) {
            LOG << QString("Connected region: triangle %1 is not in the mesh's surface; nothing added").arg(cellId);
            return nullptr;
        }
        vtkNew<vtkConnectivityFilter> filter;
        filter->SetInputData(input);
        // Cell-seeded mode keeps only the cells reachable from the seed cells.
        filter->SetExtractionModeToCellSeededRegions();
        filter->InitializeSeedList();
        filter->AddSeed(cellId);
        filter->Update();
        // SafeDownCast gives null when the filter's output is not a vtkPolyData.
        vtkPolyData* piece = vtkPolyData::SafeDownCast(filter->GetOutput());
        if (!piece) {
            LOG << "Connected region: the filter gave no surface; nothing added";
            return nullptr;
        }
        // An empty name leaves the new mesh unnamed.
        return addMesh(piece, std::string(), scene);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Connected region: %1").arg(libraryMessage(e));
        return nullptr;
    }
}

MeshObject* decimatePointSetObject(PointSetObject* object, Scene* scene, double percent)
{
    auto* mesh = dynamic_cast<MeshObject*>(object);
    if (!mesh || !scene)
        return nullptr;
    // The percent becomes a fraction of triangles to remove. Example: 30 gives 0.3, 150 clamps to
    // 1.0, and -5 clamps to 0.
    const double reduction = std::clamp(percent, 0.0, 100.0) / 100.0;
    try {
        vtkSmartPointer<vtkPolyData> input = worldCopy(mesh);
        vtkNew<vtkDecimatePro> filter;
        filter->SetInputData(input);
        filter->SetTargetReduction(reduction);
        filter->Update();
        // A reduction of 0 still produces a copy.
        return addMesh(filter->GetOutput(), mesh->getName() + std::string("_decimate"), scene);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Decimate: %1").arg(libraryMessage(e));
        return nullptr;
    }
}

MeshObject* smoothPointSetObject(PointSetObject* object, Scene* scene)
{
    auto* mesh = dynamic_cast<MeshObject*>(object);
    if (!mesh || !scene)
        return nullptr;
    try {
        vtkSmartPointer<vtkPolyData> input = worldCopy(mesh);
        vtkNew<vtkSmoothPolyDataFilter> filter;
        filter->SetInputData(input);
        // 50 iterations with relaxation 0.1 move each vertex a little per pass. Boundary vertices
        // are smoothed too, while feature edges are not preserved.
        filter->SetNumberOfIterations(50);
        filter->SetRelaxationFactor(0.1);
        filter->FeatureEdgeSmoothingOff();
        filter->BoundarySmoothingOn();
        filter->Update();
        return addMesh(filter->GetOutput(), mesh->getName() + std::string("_smooth"), scene);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Smooth: %1").arg(libraryMessage(e));
        return nullptr;
    }
}
