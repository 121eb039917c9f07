// Triangle meshes from plain arrays: topology, normals, marked triangles and split, point
// updates, copies and bad input.
#include "log/Log.h"
#include "scene/math/MeshTopology.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"

#include <QSignalSpy>

#include <vtkPolyData.h>

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// calNormals is protected; tests reach it the way subclasses do.
class ProbeMesh : public MeshObject
{
public:
    using MeshObject::calNormals;
};

std::vector<float> normalOf(const MeshObject& m, unsigned v)
{
    const float* p = m.getData() + size_t(v) * 9 + 6;
    return {p[0], p[1], p[2]};
}

std::vector<float> positionsOf(const MeshObject& m)
{
    std::vector<float> out;
    for (unsigned i = 0; i < m.getNumOfPoints(); ++i)
        out.insert(out.end(), m.getData() + size_t(i) * 9, m.getData() + size_t(i) * 9 + 3);
    return out;
}

std::vector<uint32_t> indicesOf(const MeshObject& m)
{
    return std::vector<uint32_t>(m.getIndice(), m.getIndice() + m.getNumOfIndice());
}

// A closed surface without colours: an icosphere taken over into a plain mesh.
void fillWithSphere(MeshObject& mesh, int level)
{
    ICOSphere sphere;
    sphere.generateSphere(7.f, level);
    mesh.setTriangleMesh(positionsOf(sphere), indicesOf(sphere), {}, {});
}

// A triangle as its three corner positions, corner order kept.
using Corners = std::array<float, 9>;

std::multiset<Corners> cornersOf(const MeshObject& m)
{
    std::multiset<Corners> out;
    for (unsigned t = 0; t < m.getNumOfPrimitives(); ++t) {
        Corners c;
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d)
                c[size_t(3 * k + d)] = m.getData()[size_t(m.getIndice()[3 * t + unsigned(k)]) * 9 + unsigned(d)];
        out.insert(c);
    }
    return out;
}

void expectNormal(const std::vector<float>& n, float x, float y, float z)
{
    EXPECT_NEAR(n[0], x, 1e-6f);
    EXPECT_NEAR(n[1], y, 1e-6f);
    EXPECT_NEAR(n[2], z, 1e-6f);
}

} // namespace

// Two triangles sharing the edge 1-2, and a vertex (4) reached first through its larger
// neighbour: the neighbour lists keep the order in which triangles reach them.
TEST(MeshTopology, HandMadeFixture)
{
    MeshObject mesh;
    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1}, {0, 1, 2, 2, 1, 3, 0, 4, 1}, {}, {});
    const MeshObject::EdgeSet expectedEdges = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}, {0, 4}, {1, 4}};
    EXPECT_EQ(mesh.getEdges(), expectedEdges);
    const MeshObject::AdjacencyList expectedAdjacents = {{1, 2, 4}, {0, 2, 3, 4}, {0, 1, 3}, {1, 2}, {0, 1}};
    EXPECT_EQ(mesh.getAdjacents(), expectedAdjacents);
    const MeshObject::AdjacentTriangles expectedTriangles = {{0, 2}, {0, 1, 2}, {0, 1}, {1}, {2}};
    EXPECT_EQ(mesh.getAdjacentTriangles(), expectedTriangles);

    // Two triangles sharing one edge: five edges; a vertex reached first by its larger
    // neighbour lists that one first.
    MeshObject pair;
    pair.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 3, 1, 0, 2, 3}, {}, {});
    EXPECT_EQ(pair.getEdges().size(), 5u);
    EXPECT_EQ(pair.getAdjacents()[0], (std::vector<uint32_t> {1, 3, 2}));
}

// The tables against brute force on a closed surface with shuffled vertex numbers.
TEST(MeshTopology, AgreesWithBruteForceOnAShuffledSphere)
{
    ICOSphere sphere;
    sphere.generateSphere(3.f, 2);
    const unsigned n = sphere.getNumOfPoints();
    std::vector<uint32_t> perm(n);
    for (unsigned i = 0; i < n; ++i)
        perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), std::mt19937(7));
    std::vector<float> pos(3 * size_t(n));
    const std::vector<float> src = positionsOf(sphere);
    for (unsigned i = 0; i < n; ++i)
        std::copy(src.begin() + 3 * i, src.begin() + 3 * i + 3, pos.begin() + 3 * perm[i]);
    std::vector<uint32_t> idx = indicesOf(sphere);
    for (uint32_t& v : idx)
        v = perm[v];
    MeshObject mesh;
    mesh.setTriangleMesh(pos, idx, {}, {});

    MeshObject::EdgeSet edges;
    std::vector<std::set<uint32_t>> neighbours(n), triangles(n);
    for (uint32_t t = 0; t < idx.size() / 3; ++t)
        for (int a = 0; a < 3; ++a) {
            triangles[idx[3 * t + unsigned(a)]].insert(t);
            for (int b = 0; b < 3; ++b) {
                const uint32_t u = idx[3 * t + unsigned(a)], v = idx[3 * t + unsigned(b)];
                if (u == v)
                    continue;
                neighbours[u].insert(v);
                edges.insert({std::min(u, v), std::max(u, v)});
            }
        }
    EXPECT_EQ(mesh.getEdges(), edges);
    for (unsigned v = 0; v < n; ++v) {
        const auto& list = mesh.getAdjacents()[v];
        EXPECT_EQ(std::set<uint32_t>(list.begin(), list.end()), neighbours[v]) << v;
        EXPECT_EQ(list.size(), neighbours[v].size()) << "listed twice: " << v;
        EXPECT_EQ(mesh.getAdjacentTriangles()[v], triangles[v]) << v;
    }
}

// Normals: each adjacent triangle weighs the same whatever its size; degenerate triangles
// count for nothing; unused vertices get zero.
TEST(MeshNormals, PlainMeanOfUnitFaceNormals)
{
    MeshObject mesh;
    // 0-1-2: large, facing +z. 0-3-4: small, facing -y. 0-5-6 and 5-6-7: collinear, no normal.
    // 8: used by no triangle.
    mesh.setTriangleMesh({0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 0.1f, 0.1f, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 5, 5, 5},
        {0, 1, 2, 0, 4, 3, 0, 5, 6, 5, 6, 7}, {}, {});
    const float h = float(M_SQRT1_2);
    expectNormal(normalOf(mesh, 0), 0, -h, h);
    expectNormal(normalOf(mesh, 1), 0, 0, 1);
    expectNormal(normalOf(mesh, 3), 0, -1, 0);
    for (unsigned v : {5u, 6u, 7u, 8u})
        expectNormal(normalOf(mesh, v), 0, 0, 0);
    for (unsigned v = 0; v < mesh.getNumOfPoints(); ++v) {
        float n[3];
        mesh.calNormalAt(v, n);
        EXPECT_EQ(std::vector<float>(n, n + 3), normalOf(mesh, v)) << v;
    }
    EXPECT_FALSE(mesh.getSmoothShading());
}

// Normals stored by calNormals and those of calNormalAt are the same numbers on a large
// irregular surface (the two walk the triangles differently).
TEST(MeshNormals, StoredNormalsEqualCalNormalAtEverywhere)
{
    ProbeMesh mesh;
    fillWithSphere(mesh, 3);
    Eigen::MatrixXd pts(mesh.getNumOfPoints(), 3);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    for (unsigned i = 0; i < mesh.getNumOfPoints(); ++i)
        for (int c = 0; c < 3; ++c)
            pts(i, c) = mesh.getData()[size_t(i) * 9 + unsigned(c)] + jitter(rng);
    mesh.updatePointData(pts);
    for (unsigned v = 0; v < mesh.getNumOfPoints(); ++v) {
        float n[3];
        mesh.calNormalAt(v, n);
        ASSERT_EQ(std::vector<float>(n, n + 3), normalOf(mesh, v)) << v;
    }
}

// After deletePoint a triangle may name a vertex that no longer exists; topology, normals,
// split and export leave it out instead of reading past the arrays (ASan watches).
TEST(MeshNormals, TrianglesPastTheVertexRangeAreSkipped)
{
    ProbeMesh mesh;
    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 2, 1, 3}, {}, {});
    mesh.deletePoint(3);
    ASSERT_EQ(mesh.getNumOfPoints(), 3u);
    mesh.generateTopology();
    mesh.calNormals(2);
    EXPECT_EQ(mesh.getAdjacentTriangles()[1], (std::set<uint32_t> {0}));
    expectNormal(normalOf(mesh, 1), 0, 0, 1);
    float n[3];
    mesh.calNormalAt(7, n);
    expectNormal({n[0], n[1], n[2]}, 0, 0, 0);

    // Split and export leave the broken triangle out as well.
    mesh.addMarkedCells({0, 1});
    std::unique_ptr<MeshObject> piece(mesh.split(false));
    ASSERT_TRUE(piece);
    EXPECT_EQ(indicesOf(*piece), (std::vector<uint32_t> {0, 1, 2}));
    vtkPolyData* exported = mesh.convertToVTKPolyData(false);
    EXPECT_EQ(exported->GetNumberOfPolys(), 1);
    exported->Delete();
}

TEST(MeshArrays, ColoursAndNormalsGivenAreKept)
{
    MeshObject mesh;
    mesh.setTriangleMesh(
        {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {1, 0, 0, 0, 1, 0, 0, 0, 0.5f}, {0, 0, 3, 0, 0, 3, 0, 0, 3});
    EXPECT_TRUE(mesh.getScalarColor());
    EXPECT_TRUE(mesh.getSmoothShading());
    EXPECT_EQ(normalOf(mesh, 2), (std::vector<float> {0, 0, 3}));
    EXPECT_EQ(mesh.getData()[2 * 9 + 5], 0.5f);
    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}, {});
    EXPECT_FALSE(mesh.getScalarColor());
    EXPECT_FALSE(mesh.getSmoothShading());
    EXPECT_EQ(mesh.getData()[2 * 9 + 5], 1.f);
}

// Bad arrays: triangles past the vertices are dropped (the rest kept) with a log line;
// colour or normal arrays of the wrong size refuse the call and change nothing.
TEST(MeshArrays, BadInputIsLoggedAndNeverReadPastTheArrays)
{
    const std::vector<float> square = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};

    MeshObject dropped;
    unsigned lines = tarvex::log::lineCount();
    dropped.setTriangleMesh(square, {0, 1, 2, 2, 1, 4, 2, 1, 3, 9}, {}, {});
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    EXPECT_EQ(indicesOf(dropped), (std::vector<uint32_t> {0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(dropped.getNumOfPrimitives(), 2u);
    EXPECT_EQ(dropped.getEdges().size(), 5u);

    struct Row
    {
        const char* name;
        std::vector<float> colours, normals;
    };
    const std::vector<Row> rows = {
        {"colours short", {1, 1, 1, 1, 1, 1}, {}},
        {"colours long", std::vector<float>(15, 1.f), {}},
        {"normals short", {}, {0, 0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeshObject mesh;
        mesh.setTriangleMesh({0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2}, {}, {});
        const std::vector<float> before(mesh.getData(), mesh.getData() + 27);
        QSignalSpy modified(&mesh, &PointSetObject::polyDataModified);
        lines = tarvex::log::lineCount();
        mesh.setTriangleMesh(square, {0, 1, 2, 2, 1, 3}, row.colours, row.normals);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
        EXPECT_EQ(modified.count(), 0);
        ASSERT_EQ(mesh.getNumOfPoints(), 3u);
        EXPECT_EQ(std::vector<float>(mesh.getData(), mesh.getData() + 27), before);
        EXPECT_EQ(mesh.getNumOfPrimitives(), 1u);
    }
}

// No vertices: bounds and centre are zero rather than the empty-box sentinels or 0 / 0.
TEST(MeshArrays, EmptyGeometryHasZeroBoundsAndCentre)
{
    MeshObject mesh;
    mesh.setTriangleMesh({0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2}, {}, {});
    mesh.addMarkedCell(0);
    QSignalSpy modified(&mesh, &PointSetObject::polyDataModified);
    mesh.setTriangleMesh({}, {}, {}, {});
    EXPECT_EQ(modified.count(), 1);
    EXPECT_EQ(mesh.getNumOfPoints(), 0u);
    EXPECT_EQ(mesh.getNumOfPrimitives(), 0u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mesh.getBounds()[i], 0.0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(mesh.getGravityCenter()[i], 0.0);
    EXPECT_TRUE(mesh.getMarkedCells().empty());
    EXPECT_TRUE(mesh.getEdges().empty());
    EXPECT_EQ(mesh.split(true), nullptr);
}

// Marked indices must name triangles of the current geometry: the drawing and split index
// the triangle buffer with them.
TEST(MeshMarkedCells, IndicesOutsideTheTrianglesAreIgnoredAndNewGeometryClearsThem)
{
    MeshObject mesh;
    fillWithSphere(mesh, 1); // 80 triangles
    QSignalSpy modified(&mesh, &SceneObject::modified);

    mesh.addMarkedCell(80);
    mesh.addMarkedCells({100, 200});
    EXPECT_TRUE(mesh.getMarkedCells().empty());
    EXPECT_EQ(modified.count(), 0);

    mesh.addMarkedCells({3, 79, 80, 4000000000u});
    EXPECT_EQ(mesh.getMarkedCells(), (std::set<uint32_t> {3, 79}));
    EXPECT_EQ(modified.count(), 1);
    mesh.addMarkedCell(5);
    mesh.removeMarkedCells({3, 90});
    mesh.removeMarkedCell(500);
    EXPECT_EQ(mesh.getMarkedCells(), (std::set<uint32_t> {5, 79}));
    EXPECT_EQ(modified.count(), 3);

    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}, {});
    EXPECT_TRUE(mesh.getMarkedCells().empty());
    EXPECT_EQ(mesh.split(false), nullptr);
    mesh.addMarkedCell(0);
    mesh.clearMarkedCells();
    EXPECT_TRUE(mesh.getMarkedCells().empty());
    EXPECT_EQ(modified.count(), 5);
}

// The two halves of a split together are the source's triangles (as corner positions, in
// corner order), each half numbers its vertices in order of first use and uses every vertex
// it has; the source stays as it was.
TEST(MeshSplit, HalvesTogetherGiveBackTheSource)
{
    MeshObject source;
    fillWithSphere(source, 2); // 320 triangles
    source.setPos(1, 2, 3);
    source.setqo(0.5, 0.5, 0.5, 0.5);
    const std::vector<uint32_t> indicesBefore = indicesOf(source);
    const std::multiset<Corners> all = cornersOf(source);

    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::set<unsigned> marked;
        const unsigned wanted = seed == 4 ? 320 : 1 + rng() % 200; // seed 4: everything marked
        while (marked.size() < wanted)
            marked.insert(seed == 4 ? unsigned(marked.size()) : unsigned(rng() % 320));
        source.clearMarkedCells();
        source.addMarkedCells(marked);

        std::unique_ptr<MeshObject> in(source.split(false));
        std::unique_ptr<MeshObject> out(source.split(true));
        ASSERT_TRUE(in && out);
        EXPECT_EQ(in->getNumOfPrimitives(), marked.size());
        EXPECT_EQ(out->getNumOfPrimitives(), 320 - marked.size());

        std::multiset<Corners> together = cornersOf(*in);
        const std::multiset<Corners> rest = cornersOf(*out);
        together.insert(rest.begin(), rest.end());
        EXPECT_EQ(together, all);

        for (const MeshObject* piece : {in.get(), out.get()}) {
            uint32_t next = 0;
            for (uint32_t v : indicesOf(*piece)) {
                ASSERT_LE(v, next);
                if (v == next)
                    ++next;
            }
            EXPECT_EQ(next, piece->getNumOfPoints());
            EXPECT_TRUE(piece->getqo().isApprox(source.getqo()));
            EXPECT_EQ(piece->getPos(), source.getPos());
            EXPECT_FALSE(piece->getScalarColor());
            EXPECT_FALSE(piece->getSmoothShading());
            EXPECT_TRUE(piece->getMarkedCells().empty());
        }
    }
    EXPECT_EQ(indicesOf(source), indicesBefore);
}

TEST(MeshSplit, MarkedTrianglesInAscendingOrderRenumbered)
{
    MeshObject mesh;
    // Six triangles of a strip; 3 and 2 marked (they share the edge 3-4).
    mesh.setTriangleMesh({0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 1, 0, 3, 0, 0, 3, 1, 0},
        {0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5, 4, 5, 6, 6, 5, 7}, {}, {});
    mesh.addMarkedCells({3, 2});
    std::unique_ptr<MeshObject> piece(mesh.split(false));
    ASSERT_TRUE(piece);
    EXPECT_EQ(indicesOf(*piece), (std::vector<uint32_t> {0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(positionsOf(*piece), (std::vector<float> {1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 1, 0}));
}

// updatePointData: one notice after the normals are current; normals recomputed unless
// given; a size mismatch throws with signals unblocked and nothing written.
TEST(MeshPointUpdate, NormalsRecomputedUnlessGivenAndOneNotice)
{
    MeshObject mesh;
    mesh.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}, {});
    QSignalSpy updated(&mesh, &PointSetObject::polyDataUpdated);
    std::vector<float> normalAtNotice;
    QObject::connect(&mesh, &PointSetObject::polyDataUpdated, [&] { normalAtNotice = normalOf(mesh, 0); });

    Eigen::MatrixXd xzPlane(3, 3);
    xzPlane << 0, 0, 0, 1, 0, 0, 0, 0, 1;
    mesh.updatePointData(xzPlane);
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toInt(), 1);
    EXPECT_EQ(updated.at(0).at(2).toUInt(), 0u);
    expectNormal(normalAtNotice, 0, -1, 0);

    Eigen::MatrixXd full(3, 9);
    for (int i = 0; i < 3; ++i)
        full.row(i) << xzPlane(i, 0), xzPlane(i, 1), xzPlane(i, 2), 0.5, 0.5, 0.5, 0, 0, 7;
    mesh.updatePointData(full);
    EXPECT_EQ(updated.count(), 2);
    EXPECT_EQ(normalOf(mesh, 2), (std::vector<float> {0, 0, 7}));

    Eigen::MatrixXd wrong(4, 3);
    wrong.setZero();
    EXPECT_THROW(mesh.updatePointData(wrong), std::exception);
    EXPECT_FALSE(mesh.signalsBlocked());
    EXPECT_EQ(updated.count(), 2);
    EXPECT_EQ(normalOf(mesh, 2), (std::vector<float> {0, 0, 7}));
}

TEST(MeshFaces, ReversingTwiceRestoresTheIndices)
{
    MeshObject mesh;
    fillWithSphere(mesh, 1);
    const std::vector<uint32_t> before = indicesOf(mesh);
    const MeshObject::EdgeSet edges = mesh.getEdges();
    QSignalSpy updated(&mesh, &PointSetObject::polyDataUpdated);
    mesh.reverseOrderOfVertices();
    EXPECT_EQ(mesh.getIndice()[0], before[2]);
    EXPECT_EQ(mesh.getIndice()[2], before[0]);
    EXPECT_EQ(mesh.getEdges(), edges);
    mesh.reverseOrderOfVertices();
    EXPECT_EQ(indicesOf(mesh), before);
    ASSERT_EQ(updated.count(), 2);
    EXPECT_EQ(updated.at(0).at(0).toInt(), 2);
}

// The tables are built when first read: they follow each new geometry, a clone taken before
// the first read builds its own, and readers on two threads share one build (the worker of a
// registration reads the edges while the GUI thread may ask for normals).
TEST(MeshTopology, BuiltOnFirstReadForEachGeometryAndOncePerReaders)
{
    // An icosphere of level l has 30 * 4^l edges.
    MeshObject mesh;
    fillWithSphere(mesh, 1);
    EXPECT_EQ(mesh.getEdges().size(), 120u);
    fillWithSphere(mesh, 2);
    std::unique_ptr<PointSetObject> early(mesh.clone());
    EXPECT_EQ(mesh.getEdges().size(), 480u);
    auto* copy = dynamic_cast<MeshObject*>(early.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getEdges(), mesh.getEdges());
    EXPECT_EQ(copy->getAdjacentTriangles(), mesh.getAdjacentTriangles());

    MeshObject big;
    fillWithSphere(big, 5);
    size_t seen[2] = {0, 0};
    std::thread a([&] { seen[0] = big.getEdges().size() + big.getAdjacentTriangles().size(); });
    std::thread b([&] { seen[1] = big.getEdges().size() + big.getAdjacentTriangles().size(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], 30720u + big.getNumOfPoints());
    EXPECT_EQ(seen[1], seen[0]);
}

// A clone is a plain MeshObject with its own arrays and the same tables, flags and marks.
TEST(MeshCopy, CloneCarriesTablesFlagsAndMarks)
{
    MeshObject mesh;
    fillWithSphere(mesh, 1);
    mesh.setRepToWireFrame();
    mesh.setSmoothShadingOnOff(true);
    mesh.addMarkedCells({1, 2, 40});
    std::unique_ptr<PointSetObject> copy(mesh.clone());
    auto* m = dynamic_cast<MeshObject*>(copy.get());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->getType(), "Mesh");
    EXPECT_NE(m->getData(), mesh.getData());
    EXPECT_EQ(indicesOf(*m), indicesOf(mesh));
    EXPECT_EQ(m->getRep(), MeshObject::RepWireFrame);
    EXPECT_TRUE(m->getSmoothShading());
    EXPECT_EQ(m->getMarkedCells(), mesh.getMarkedCells());
    EXPECT_EQ(m->getEdges(), mesh.getEdges());
    EXPECT_EQ(m->getAdjacents(), mesh.getAdjacents());
    EXPECT_EQ(m->getAdjacentTriangles(), mesh.getAdjacentTriangles());
}

// The plane belongs to someone else: the mesh forgets it when it goes, and setting the same
// plane again is no change.
TEST(MeshClippingPlane, ForgottenWhenThePlaneIsDestroyed)
{
    MeshObject mesh;
    auto* plane = new PlaneWidget;
    QSignalSpy modified(&mesh, &SceneObject::modified);
    mesh.setClippingPlane(plane);
    mesh.setClippingPlane(plane);
    EXPECT_EQ(mesh.getClippingPlane(), plane);
    EXPECT_EQ(modified.count(), 1);
    delete plane;
    EXPECT_EQ(mesh.getClippingPlane(), nullptr);
    EXPECT_EQ(modified.count(), 2);

    PlaneWidget kept;
    mesh.setClippingPlane(&kept);
    std::unique_ptr<PointSetObject> copy(mesh.clone());
    EXPECT_EQ(static_cast<MeshObject*>(copy.get())->getClippingPlane(), nullptr);
    mesh.setClippingPlane(nullptr);
    EXPECT_EQ(mesh.getClippingPlane(), nullptr);
    EXPECT_EQ(modified.count(), 4);
}

TEST(MeshTopologyFunctions, DropInvalidTrianglesKeepsOrderAndWholeTriangles)
{
    std::vector<uint32_t> idx = {0, 1, 2, 5, 1, 2, 2, 1, 0, 3, 3, 3, 1};
    EXPECT_EQ(meshtopo::dropInvalidTriangles(idx, 4), 1u);
    EXPECT_EQ(idx, (std::vector<uint32_t> {0, 1, 2, 2, 1, 0, 3, 3, 3}));
}
