/*
 * Implements five VTK-backed primitive meshes that share one pattern. Each constructor creates its
 * source and a triangle filter fed from it. Each generate call checks its arguments, sets the
 * source's parameters and calls update. update runs the filter and hands its output to the mesh
 * through setPolyData. The helpers below carry the shared steps so every type behaves alike, and
 * each destructor releases the filter before the source.
 */
#include "scene/widgets/PrimitiveMeshes.h"

#include "log/Log.h"

#include <vtkConeSource.h>
#include <vtkCubeSource.h>
#include <vtkCylinderSource.h>
#include <vtkPlaneSource.h>
#include <vtkPolyData.h>
#include <vtkSphereSource.h>
#include <vtkTriangleFilter.h>

#include <Eigen/Geometry>

#include <cmath>

namespace {

// Rejects zero, negatives, NaN and infinities.
bool positiveLength(double v) { return std::isfinite(v) && v > 0; }

// Connects the filter to the source once; later runs only re-execute the pipeline.
template <typename Source> vtkTriangleFilter* makeFilter(Source* source)
{
    // New hands the caller one reference, which release later gives back.
    vtkTriangleFilter* filter = vtkTriangleFilter::New();
    filter->SetInputConnection(source->GetOutputPort());
    return filter;
}

void takeOver(MeshObject* mesh, vtkTriangleFilter* filter)
{
    // Update runs the whole pipeline back to the source, so the new source parameters reach the
    // output before it is taken over.
    filter->Update();
    mesh->setPolyData(filter->GetOutput(), 1, 1, 1);
}

template <typename Source> void release(vtkTriangleFilter*& filter, Source*& source)
{
    // Both pointers are nulled, so a second call does nothing.
    if (filter)
        filter->Delete();
    filter = nullptr;
    if (source)
        source->Delete();
    source = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------

CylinderModule::CylinderModule(QObject* parent)
    : MeshObject(parent)
    , source(vtkCylinderSource::New())
{
    type = "Mesh";
    // The filter is made in the body because it needs the source created in the initialiser list.
    filter = makeFilter(source);
}

CylinderModule::~CylinderModule() { release(filter, source); }

void CylinderModule::generateCylinder(double radius, double height)
{
    if (!positiveLength(radius) || !positiveLength(height)) {
        LOG << QString("CylinderModule: radius %1 and height %2 must be positive; the cylinder is left as it was")
                   .arg(radius)
                   .arg(height);
        return;
    }
    // The centre and resolution are reset on every call, which overrides any change made to them
    // through getSource.
    source->SetCenter(0, 0, 0);
    source->SetResolution(100);
    source->SetRadius(radius);
    source->SetHeight(height);
    update();
}

void CylinderModule::update() { takeOver(this, filter); }

// ---------------------------------------------------------------------------------------

ConeModule::ConeModule(QObject* parent)
    : MeshObject(parent)
    , source(vtkConeSource::New())
{
    type = "Mesh";
    filter = makeFilter(source);
}

ConeModule::~ConeModule() { release(filter, source); }

void ConeModule::generateCone(double radius, double height)
{
    if (!positiveLength(radius) || !positiveLength(height)) {
        LOG << QString("ConeModule: radius %1 and height %2 must be positive; the cone is left as it was")
                   .arg(radius)
                   .arg(height);
        return;
    }
    // The centre and direction are not set here, so the cone keeps whatever the source holds for
    // them.
    source->SetHeight(height);
    source->SetRadius(radius);
    source->SetResolution(100);
    update();
}

void ConeModule::update() { takeOver(this, filter); }

// ---------------------------------------------------------------------------------------

SphereModule::SphereModule(QObject* parent)
    : MeshObject(parent)
    , source(vtkSphereSource::New())
{
    type = "Mesh";
    filter = makeFilter(source);
}

SphereModule::~SphereModule() { release(filter, source); }

void SphereModule::generateSphere(double radius, int resolution)
{
    // A resolution of 3 is the lowest accepted; 2 or less is logged.
    if (!positiveLength(radius) || resolution < 3) {
        LOG << QString(
            "SphereModule: radius %1 must be positive and resolution %2 at least 3; the sphere is left as it was")
                   .arg(radius)
                   .arg(resolution);
        return;
    }
    source->SetCenter(0, 0, 0);
    source->SetThetaResolution(resolution);
    source->SetPhiResolution(resolution);
    source->SetRadius(radius);
    update();
}

void SphereModule::update() { takeOver(this, filter); }

// ---------------------------------------------------------------------------------------

CubeModule::CubeModule(QObject* parent)
    : MeshObject(parent)
    , source(vtkCubeSource::New())
{
    type = "Mesh";
    filter = makeFilter(source);
}

CubeModule::~CubeModule() { release(filter, source); }

void CubeModule::generateCube(double xLength, double yLength, double zLength)
{
    if (!positiveLength(xLength) || !positiveLength(yLength) || !positiveLength(zLength)) {
        LOG << QString("CubeModule: lengths %1, %2, %3 must be positive; the box is left as it was")
                   .arg(xLength)
                   .arg(yLength)
                   .arg(zLength);
        return;
    }
    // No centre is set, so the box sits at the source's current centre.
    source->SetXLength(xLength);
    source->SetYLength(yLength);
    source->SetZLength(zLength);
    update();
}

void CubeModule::update() { takeOver(this, filter); }

// ---------------------------------------------------------------------------------------

PlaneModule::PlaneModule(QObject* parent)
    : MeshObject(parent)
    , source(vtkPlaneSource::New())
{
    type = "Mesh";
    filter = makeFilter(source);
}

PlaneModule::~PlaneModule() { release(filter, source); }

void PlaneModule::generatePlane(const double* origin, const double* point1, const double* point2)
{
    // These null checks must come before the Eigen vectors read through the pointers.
    if (!origin || !point1 || !point2) {
        LOG << "PlaneModule: missing corner; the plane is left as it was";
        return;
    }
    const Eigen::Vector3d o(origin), p1(point1), p2(point2);
    const Eigen::Vector3d e1 = p1 - o, e2 = p2 - o;
    // area is the norm of the cross product, the parallelogram's area. !(area > 0) rejects zero as
    // well as NaN.
    const double area = e1.cross(e2).norm();
    // vtkPlaneSource refuses a degenerate frame with an error of its own and keeps its old
    // output; checking here keeps the mesh and the corners a caller stores in agreement.
    if (!o.allFinite() || !p1.allFinite() || !p2.allFinite() || !(area > 0)) {
        LOG << "PlaneModule: corners do not span a plane; the plane is left as it was";
        return;
    }
    source->SetOrigin(origin[0], origin[1], origin[2]);
    source->SetPoint1(point1[0], point1[1], point1[2]);
    source->SetPoint2(point2[0], point2[1], point2[2]);
    update();
}

void PlaneModule::update() { takeOver(this, filter); }
