#pragma once

#include "scene/pointsets/MeshObject.h"

class vtkConeSource;
class vtkCubeSource;
class vtkCylinderSource;
class vtkPlaneSource;
class vtkSphereSource;
class vtkTriangleFilter;

// Triangle meshes built from a VTK source: the arrows' shaft and head, the geometry tool's
// primitives and the plane of the plane widget. Type "Mesh"; a clone is a plain MeshObject.
//
// Each owns its source and one triangle filter (created with the object, reused by every
// regeneration, released with it). The generate calls set the source, run the filter and
// take its output over with setPolyData(output, 1, 1, 1), which emits polyDataModified(3).
// update() does the last two steps for a source set up by the caller through getSource().
// All lengths are model-space millimetres. A generate call with a length that is not
// positive and finite is logged and changes nothing.

// Cylinder about the model y axis, centred on the origin, 100 sides, capped.
class TARVEX_EXPORT CylinderModule : public MeshObject
{
    Q_OBJECT
public:
    explicit CylinderModule(QObject* parent = nullptr);
    ~CylinderModule() override;

    void generateCylinder(double radius, double height);
    vtkCylinderSource* getSource() const { return source; }
    void update();

private:
    vtkCylinderSource* source = nullptr;
    vtkTriangleFilter* filter = nullptr;
};

// Cone along the model +x axis centred at half its height (base at -height/2, tip at
// +height/2), 100 sides, capped.
class TARVEX_EXPORT ConeModule : public MeshObject
{
    Q_OBJECT
public:
    explicit ConeModule(QObject* parent = nullptr);
    ~ConeModule() override;

    void generateCone(double radius, double height);
    vtkConeSource* getSource() const { return source; }
    void update();

private:
    vtkConeSource* source = nullptr;
    vtkTriangleFilter* filter = nullptr;
};

// Sphere centred on the origin with `resolution` steps in theta and in phi.
class TARVEX_EXPORT SphereModule : public MeshObject
{
    Q_OBJECT
public:
    explicit SphereModule(QObject* parent = nullptr);
    ~SphereModule() override;

    // resolution below 3 is logged and changes nothing.
    void generateSphere(double radius, int resolution = 50);
    vtkSphereSource* getSource() const { return source; }
    void update();

private:
    vtkSphereSource* source = nullptr;
    vtkTriangleFilter* filter = nullptr;
};

// Axis-aligned box centred on the origin.
class TARVEX_EXPORT CubeModule : public MeshObject
{
    Q_OBJECT
public:
    explicit CubeModule(QObject* parent = nullptr);
    ~CubeModule() override;

    void generateCube(double xLength, double yLength, double zLength);
    vtkCubeSource* getSource() const { return source; }
    void update();

private:
    vtkCubeSource* source = nullptr;
    vtkTriangleFilter* filter = nullptr;
};

// A parallelogram with corners origin, point1, point2 and point1 + point2 - origin, as two
// triangles.
class TARVEX_EXPORT PlaneModule : public MeshObject
{
    Q_OBJECT
public:
    explicit PlaneModule(QObject* parent = nullptr);
    ~PlaneModule() override;

    // Three points of 3 doubles each. Non-finite coordinates, or edges origin-point1 and
    // origin-point2 that are zero or parallel, are logged and change nothing.
    void generatePlane(const double* origin, const double* point1, const double* point2);
    vtkPlaneSource* getSource() const { return source; }
    void update();

private:
    vtkPlaneSource* source = nullptr;
    vtkTriangleFilter* filter = nullptr;
};
