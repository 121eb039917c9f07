// Meshes taken over from VTK poly data and given back to VTK.
#include "log/Log.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"

#include <QSignalSpy>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>
#include <vtkSmartPointer.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace {

using Tri = std::array<vtkIdType, 3>;

// A tetrahedron with outward faces; point 3 sits above the base.
const std::vector<std::array<double, 3>> kTetraPoints = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0.5, 0.5, 4}};
const std::vector<std::vector<vtkIdType>> kTetraCells = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};

vtkSmartPointer<vtkPolyData> makePolyData(const std::vector<std::array<double, 3>>& pts,
    const std::vector<std::vector<vtkIdType>>& polys, const std::vector<std::vector<vtkIdType>>& strips = {},
    const std::vector<std::vector<vtkIdType>>& lines = {})
{
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    vtkNew<vtkPoints> points;
    for (const auto& p : pts)
        points->InsertNextPoint(p.data());
    pd->SetPoints(points);
    auto cells = [](const std::vector<std::vector<vtkIdType>>& list) {
        vtkNew<vtkCellArray> ca;
        for (const auto& c : list)
            ca->InsertNextCell(vtkIdType(c.size()), c.data());
        return vtkSmartPointer<vtkCellArray>(ca.GetPointer());
    };
    if (!polys.empty())
        pd->SetPolys(cells(polys));
    if (!strips.empty())
        pd->SetStrips(cells(strips));
    if (!lines.empty())
        pd->SetLines(cells(lines));
    return pd;
}

template <typename Array>
void addPointArray(vtkPolyData* pd, int components, const std::function<double(vtkIdType, int)>& value, bool asNormals)
{
    auto a = vtkSmartPointer<Array>::New();
    a->SetNumberOfComponents(components);
    a->SetNumberOfTuples(pd->GetNumberOfPoints());
    for (vtkIdType i = 0; i < pd->GetNumberOfPoints(); ++i)
        for (int c = 0; c < components; ++c)
            a->SetComponent(i, c, value(i, c));
    if (asNormals)
        pd->GetPointData()->SetNormals(a);
    else
        pd->GetPointData()->SetScalars(a);
}

// A closed iso-surface with one-component scalars (the iso value) and point normals, the way
// the iso-surface tools hand it over.
vtkSmartPointer<vtkPolyData> marchingCubesSphere()
{
    vtkNew<vtkImageData> image;
    image->SetDimensions(12, 12, 12);
    image->AllocateScalars(VTK_FLOAT, 1);
    for (int k = 0; k < 12; ++k)
        for (int j = 0; j < 12; ++j)
            for (int i = 0; i < 12; ++i)
                image->SetScalarComponentFromFloat(i, j, k, 0,
                    float(std::sqrt((i - 5.5) * (i - 5.5) + (j - 5.2) * (j - 5.2) + (k - 5.7) * (k - 5.7))));
    vtkNew<vtkMarchingCubes> mc;
    mc->SetInputData(image);
    mc->SetValue(0, 4.0);
    mc->Update();
    vtkSmartPointer<vtkPolyData> out = mc->GetOutput();
    return out;
}

std::vector<float> vertexOf(const MeshObject& m, unsigned i)
{
    const float* v = m.getData() + size_t(i) * 9;
    return std::vector<float>(v, v + 9);
}

std::vector<Tri> trianglesOf(const MeshObject& m)
{
    std::vector<Tri> out;
    for (unsigned t = 0; t < m.getNumOfPrimitives(); ++t)
        out.push_back({m.getIndice()[3 * t], m.getIndice()[3 * t + 1], m.getIndice()[3 * t + 2]});
    return out;
}

// The same triangle whatever corner it starts at, orientation kept.
Tri canonical(Tri t)
{
    while (t[0] != std::min({t[0], t[1], t[2]}))
        std::rotate(t.begin(), t.begin() + 1, t.end());
    return t;
}

std::multiset<Tri> canonicalSet(const std::vector<Tri>& tris)
{
    std::multiset<Tri> s;
    for (const Tri& t : tris)
        s.insert(canonical(t));
    return s;
}

// Triangles as VTK's own triangle filter makes them: the independent reference.
std::vector<Tri> vtkTriangles(vtkPolyData* pd)
{
    vtkNew<vtkTriangleFilter> filter;
    filter->SetInputData(pd);
    filter->PassVertsOff();
    filter->PassLinesOff();
    filter->Update();
    std::vector<Tri> out;
    vtkNew<vtkIdList> ids;
    vtkCellArray* polys = filter->GetOutput()->GetPolys();
    for (polys->InitTraversal(); polys->GetNextCell(ids);)
        out.push_back({ids->GetId(0), ids->GetId(1), ids->GetId(2)});
    return out;
}

Eigen::Vector3d faceNormal(const std::vector<std::array<double, 3>>& pts, const Tri& t)
{
    const Eigen::Vector3d a(pts[size_t(t[0])].data()), b(pts[size_t(t[1])].data()), c(pts[size_t(t[2])].data());
    return (b - a).cross(c - a);
}

struct VtkCase
{
    const char* name;
    std::function<vtkSmartPointer<vtkPolyData>()> make;
    double scale;
    unsigned triangles;
    bool scalarColour;
    bool smooth;
    // Colour of vertex 1 as the mesh should hold it.
    std::array<float, 3> colour1;
};

} // namespace

// One row per kind of input; each row checks positions, colours, normals, counts, bounds
// and the one notice against values computed here from the input.
TEST(MeshFromVtk, TableOfInputs)
{
    auto tetra = [] { return makePolyData(kTetraPoints, kTetraCells); };
    auto withUcharRgb = [=] {
        auto pd = tetra();
        addPointArray<vtkUnsignedCharArray>(
            pd, 3, [](vtkIdType i, int c) { return double((i * 60 + c * 90) % 256); }, false);
        return pd;
    };
    auto withUcharRgba = [=] {
        auto pd = tetra();
        addPointArray<vtkUnsignedCharArray>(
            pd, 4, [](vtkIdType i, int c) { return c == 3 ? 10.0 : double(i * 50 + c); }, false);
        return pd;
    };
    auto withFloatRgb = [=] {
        auto pd = tetra();
        addPointArray<vtkFloatArray>(
            pd, 3, [](vtkIdType i, int c) { return 0.125 * double(i + c); }, false);
        return pd;
    };
    auto withOneComponent = [=] {
        auto pd = tetra();
        addPointArray<vtkFloatArray>(
            pd, 1, [](vtkIdType i, int) { return 17.0 + double(i); }, false);
        return pd;
    };
    // Deliberately not unit length: normals are kept as stored.
    auto withNormals = [=] {
        auto pd = tetra();
        addPointArray<vtkFloatArray>(
            pd, 3, [](vtkIdType i, int c) { return c == 2 ? 2.0 : 0.1 * double(i); }, true);
        return pd;
    };
    auto withBoth = [=] {
        auto pd = withUcharRgb();
        addPointArray<vtkFloatArray>(
            pd, 3, [](vtkIdType i, int c) { return c == 0 ? 1.0 : 0.5 * double(i); }, true);
        return pd;
    };
    auto quads = [] {
        return makePolyData(
            {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}}, {{0, 1, 4, 3}, {1, 2, 5, 4}});
    };
    auto strip = [] {
        return makePolyData(
            {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}}, {}, {{0, 1, 2, 3, 4, 5}});
    };
    auto shortCells = [] {
        return makePolyData(
            {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1}, {0, 1, 2}, {3}}, {{0, 1}}, {{0, 3}, {1, 2, 3}});
    };

    const float u = 1.f / 255.f;
    const std::vector<VtkCase> rows = {
        {"plain triangles", tetra, 1, 4, false, false, {1, 1, 1}},
        {"8-bit RGB scaled to 0..1", withUcharRgb, 1, 4, true, false, {60 * u, 150 * u, 240 * u}},
        {"8-bit RGBA, alpha ignored", withUcharRgba, 1, 4, true, false, {50 * u, 51 * u, 52 * u}},
        {"float RGB as stored", withFloatRgb, 1, 4, true, false, {0.125f, 0.25f, 0.375f}},
        {"one-component scalars are no colours", withOneComponent, 1, 4, false, false, {1, 1, 1}},
        {"normals kept as stored", withNormals, 1, 4, false, true, {1, 1, 1}},
        {"colours and normals, scaled by 1000", withBoth, 1000, 4, true, true, {60 * u, 150 * u, 240 * u}},
        {"quads", quads, 1, 4, false, false, {1, 1, 1}},
        {"strip", strip, 1, 4, false, false, {1, 1, 1}},
        {"short cells, lines and vertices skipped", shortCells, 1, 1, false, false, {1, 1, 1}},
        {"marching cubes with one-component scalars", marchingCubesSphere, 1, 0, false, true, {1, 1, 1}},
    };

    for (const VtkCase& row : rows) {
        SCOPED_TRACE(row.name);
        vtkSmartPointer<vtkPolyData> pd = row.make();
        MeshObject mesh;
        QSignalSpy modified(&mesh, &PointSetObject::polyDataModified);
        mesh.setPolyData(pd, row.scale, row.scale, row.scale);

        ASSERT_EQ(modified.count(), 1);
        EXPECT_EQ(modified.at(0).at(0).toInt(), 3);
        ASSERT_EQ(mesh.getNumOfPoints(), unsigned(pd->GetNumberOfPoints()));
        ASSERT_EQ(mesh.getStride(), 9);
        if (row.triangles > 0)
            EXPECT_EQ(mesh.getNumOfPrimitives(), row.triangles);
        else
            EXPECT_GT(mesh.getNumOfPrimitives(), 100u);
        EXPECT_EQ(mesh.getNumOfIndice(), 3 * mesh.getNumOfPrimitives());
        EXPECT_EQ(mesh.getScalarColor(), row.scalarColour);
        EXPECT_EQ(mesh.getSmoothShading(), row.smooth);
        for (int c = 0; c < 3; ++c)
            EXPECT_FLOAT_EQ(vertexOf(mesh, 1)[3 + size_t(c)], row.colour1[size_t(c)]);

        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300}, sum[3] = {0, 0, 0};
        vtkDataArray* normals = pd->GetPointData()->GetNormals();
        for (unsigned i = 0; i < mesh.getNumOfPoints(); ++i) {
            double p[3];
            pd->GetPoint(i, p);
            const std::vector<float> v = vertexOf(mesh, i);
            for (int c = 0; c < 3; ++c) {
                EXPECT_FLOAT_EQ(v[size_t(c)], float(p[c] * row.scale));
                lo[c] = std::min(lo[c], double(v[size_t(c)]));
                hi[c] = std::max(hi[c], double(v[size_t(c)]));
                sum[c] += v[size_t(c)];
                if (!row.scalarColour) {
                    EXPECT_EQ(v[3 + size_t(c)], 1.f);
                }
                if (row.smooth) {
                    EXPECT_EQ(v[6 + size_t(c)], float(normals->GetComponent(i, c))); // not scaled
                }
            }
            if (!row.smooth) {
                float n[3];
                mesh.calNormalAt(i, n);
                EXPECT_EQ(std::vector<float>(v.begin() + 6, v.end()), std::vector<float>(n, n + 3));
            }
        }
        for (int c = 0; c < 3; ++c) {
            EXPECT_DOUBLE_EQ(mesh.getBounds()[2 * c], lo[c]);
            EXPECT_DOUBLE_EQ(mesh.getBounds()[2 * c + 1], hi[c]);
            EXPECT_NEAR(mesh.getGravityCenter()[c], sum[c] / mesh.getNumOfPoints(), 1e-9 * row.scale);
        }
        for (unsigned k = 0; k < mesh.getNumOfIndice(); ++k)
            EXPECT_LT(mesh.getIndice()[k], mesh.getNumOfPoints());
        // Topology is current: every vertex of a triangle lists it.
        ASSERT_EQ(mesh.getAdjacentTriangles().size(), size_t(mesh.getNumOfPoints()));
    }
}

// Polygons are cut into triangles, strips decomposed, both with their orientation kept: the
// result is the triangle set VTK's own triangle filter makes, and faces point where the
// input's faces point.
TEST(MeshFromVtk, PolygonsAndStripsGiveTheTrianglesOfVtksTriangleFilter)
{
    const std::vector<std::array<double, 3>> pts = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {2, 1, 0}, {0, 4, 0}, {0, 0, 1},
        {1, 0, 1}, {0, 1, 1}, {1, 1, 1}, {2, 0, 1}, {2, 1, 1}, {0, 0, 0}};
    // A concave pentagon (an arrow head), a quad, a triangle and a strip turning a corner with
    // a repeated point.
    auto pd = makePolyData(pts, {{0, 1, 2, 3, 4}, {5, 6, 8, 7}, {0, 1, 5}}, {{5, 7, 6, 8, 9, 10}, {9, 10, 10, 11}});

    MeshObject mesh;
    mesh.setPolyData(pd, 1, 1, 1);
    std::vector<Tri> ours = trianglesOf(mesh);
    std::vector<Tri> reference = vtkTriangles(pd);
    // VTK keeps the degenerate corner triangle of the strip; it has no area and we drop it.
    reference.erase(std::remove_if(reference.begin(), reference.end(),
                        [](const Tri& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }),
        reference.end());
    EXPECT_EQ(canonicalSet(ours), canonicalSet(reference));

    // Pentagon: 3 triangles covering its area (a concave outline cut by a fan would not).
    double area = 0;
    for (size_t t = 0; t < 3; ++t) {
        const Eigen::Vector3d n = faceNormal(pts, ours[t]);
        EXPECT_GT(n.z(), 0) << "pentagon triangle " << t;
        area += 0.5 * n.norm();
    }
    EXPECT_NEAR(area, 16.0 - 0.5 * 4 * 3, 1e-12);
    // Quad: two triangles facing +z like the quad.
    for (size_t t = 3; t < 5; ++t)
        EXPECT_GT(faceNormal(pts, ours[t]).z(), 0);
    // The strip's triangles all face -z (its first triangle 5, 7, 6 does).
    for (size_t t = 6; t < ours.size(); ++t)
        EXPECT_LT(faceNormal(pts, ours[t]).z(), 0) << "strip triangle " << t;
}

// Cells naming points that do not exist would index past the vertex array in topology,
// normals and drawing; they are dropped with a log line, the rest is kept.
TEST(MeshFromVtk, CellsWithPointsOutOfRangeAreDroppedWithALogLine)
{
    auto pd = makePolyData(kTetraPoints, {{0, 2, 1}, {0, 1, 7}, {1, 2, 3}, {2, -1, 3}});
    MeshObject mesh;
    const unsigned before = tarvex::log::lineCount();
    mesh.setPolyData(pd, 1, 1, 1);
    EXPECT_EQ(tarvex::log::lineCount(), before + 1);
    EXPECT_EQ(canonicalSet(trianglesOf(mesh)), canonicalSet({{0, 2, 1}, {1, 2, 3}}));
}

TEST(MeshFromVtk, NullPolyDataChangesNothing)
{
    MeshObject mesh;
    mesh.setPolyData(makePolyData(kTetraPoints, kTetraCells), 1, 1, 1);
    const std::vector<float> before(mesh.getData(), mesh.getData() + 36);
    QSignalSpy modified(&mesh, &PointSetObject::polyDataModified);
    const unsigned lines = tarvex::log::lineCount();
    mesh.setPolyData(nullptr, 1, 1, 1);
    EXPECT_EQ(modified.count(), 0);
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    EXPECT_EQ(std::vector<float>(mesh.getData(), mesh.getData() + 36), before);
    EXPECT_EQ(mesh.getNumOfPrimitives(), 4u);
}

// Our averaged normals are VTK's point normals (unweighted mean of unit face normals) when
// VTK is asked not to split or reorient.
TEST(MeshFromVtk, ComputedNormalsAgreeWithVtkPolyDataNormals)
{
    vtkSmartPointer<vtkPolyData> surface = marchingCubesSphere();
    surface->GetPointData()->SetNormals(nullptr);
    MeshObject mesh;
    mesh.setPolyData(surface, 1, 1, 1);
    ASSERT_FALSE(mesh.getSmoothShading());

    vtkNew<vtkPolyDataNormals> normals;
    normals->SetInputData(surface);
    normals->SplittingOff();
    normals->ConsistencyOff();
    normals->AutoOrientNormalsOff();
    normals->Update();
    vtkDataArray* reference = normals->GetOutput()->GetPointData()->GetNormals();
    ASSERT_EQ(reference->GetNumberOfTuples(), vtkIdType(mesh.getNumOfPoints()));
    for (unsigned i = 0; i < mesh.getNumOfPoints(); ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(vertexOf(mesh, i)[6 + size_t(c)], reference->GetComponent(i, c), 2e-5) << "vertex " << i;
}

// Exporting in world coordinates moves the points through the model matrix and turns the
// normals with its rotation (a mesh that faces +z, turned 90 degrees about x, faces -y).
TEST(MeshToVtk, WorldExportMovesPointsAndTurnsNormals)
{
    MeshObject mesh;
    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f},
        {0, 0, 1, 0, 0, 1, 0, 0, 1});
    RigidTransformObject node(nullptr);
    Eigen::Matrix4d nodePose = Eigen::Matrix4d::Identity();
    nodePose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    nodePose.topRightCorner<3, 1>() = Eigen::Vector3d(10, 0, 0);
    node.setMatrix(nodePose);
    mesh.setTransformObject(&node);
    mesh.setqo(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())));
    mesh.setPos(1, 2, 3);

    // Node after own pose: Rz(90) * (Rx(90) p + (1,2,3)) + (10,0,0), written out by hand.
    auto expectedPoint = [](const Eigen::Vector3d& p) {
        const Eigen::Vector3d own(p.x() + 1, -p.z() + 2, p.y() + 3);
        return Eigen::Vector3d(-own.y() + 10, own.x(), own.z());
    };
    vtkPolyData* world = mesh.convertToVTKPolyData(true);
    ASSERT_EQ(world->GetNumberOfPoints(), 3);
    const std::vector<Eigen::Vector3d> model = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (vtkIdType i = 0; i < 3; ++i) {
        double p[3];
        world->GetPoint(i, p);
        EXPECT_TRUE(Eigen::Vector3d(p[0], p[1], p[2]).isApprox(expectedPoint(model[size_t(i)]), 1e-6));
        double n[3];
        world->GetPointData()->GetNormals()->GetTuple(i, n);
        // +z through Rx(90) is -y, through Rz(90) then +x.
        EXPECT_NEAR(n[0], 1, 1e-6);
        EXPECT_NEAR(n[1], 0, 1e-6);
        EXPECT_NEAR(n[2], 0, 1e-6);
        double c[3];
        world->GetPointData()->GetScalars()->GetTuple(i, c);
        EXPECT_FLOAT_EQ(float(c[0]), 0.1f + 0.3f * float(i));
    }
    ASSERT_EQ(world->GetNumberOfPolys(), 1);
    world->Delete();
    mesh.setTransformObject(nullptr);
}

// Model-space export carries exactly what the mesh holds, so taking it back gives the same
// mesh; colours and normals appear only when the mesh has them.
TEST(MeshToVtk, ModelExportRoundTripsAndCarriesOnlyWhatTheMeshHas)
{
    vtkSmartPointer<vtkPolyData> surface = marchingCubesSphere();
    MeshObject smooth;
    smooth.setPolyData(surface, 1, 1, 1);
    smooth.setScalarColorOnOff(true);
    vtkPolyData* back = smooth.convertToVTKPolyData(false);
    MeshObject again;
    again.setPolyData(back, 1, 1, 1);
    back->Delete();
    ASSERT_EQ(again.getNumOfPoints(), smooth.getNumOfPoints());
    EXPECT_EQ(trianglesOf(again), trianglesOf(smooth));
    EXPECT_TRUE(std::equal(smooth.getData(), smooth.getData() + smooth.getNumOfPoints() * 9, again.getData()));
    EXPECT_TRUE(again.getSmoothShading());
    EXPECT_TRUE(again.getScalarColor());

    MeshObject flat;
    flat.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}, {});
    vtkPolyData* plain = flat.convertToVTKPolyData(true);
    EXPECT_EQ(plain->GetPointData()->GetNormals(), nullptr);
    EXPECT_EQ(plain->GetPointData()->GetScalars(), nullptr);
    plain->Delete();
}
