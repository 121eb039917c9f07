// Mesh post-processing (connected piece, decimation, smoothing) and mirrored copies, checked
// against closed forms: sphere centres and radii, analytic reflections, enclosed volumes.
#include "tools/processing/MeshProcessing.h"
#include "tools/processing/MirrorReflection.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// An icosphere's vertex positions and triangles.
void sphereArrays(float radius, int level, std::vector<float>& positions, std::vector<uint32_t>& indices)
{
    // Each vertex takes nine floats in getData; only the first three, its position, are copied.
    ICOSphere s;
    s.generateSphere(radius, level);
    positions.clear();
    for (unsigned v = 0; v < s.getNumOfPoints(); ++v)
        positions.insert(positions.end(), s.getData() + size_t(v) * 9, s.getData() + size_t(v) * 9 + 3);
    indices.assign(s.getIndice(), s.getIndice() + s.getNumOfIndice());
}

Eigen::Vector3d worldVertex(PointSetObject& o, unsigned v)
{
    double p[3];
    o.getPoint(v, p);
    // Applies the object's model matrix, so two objects can be compared in world coordinates
    // whatever their poses.
    return (o.getModelMatrix() * Eigen::Vector4d(p[0], p[1], p[2], 1)).head<3>();
}

// Signed enclosed volume of a closed mesh in world coordinates: positive when faces wind
// outwards.
double worldVolume(MeshObject& m)
{
    // Each triangle together with the world origin makes a tetrahedron whose signed volume is the
    // triple product / 6; added up over a closed mesh they give the enclosed volume.
    double sum = 0;
    const unsigned* idx = m.getIndice();
    for (unsigned t = 0; t < m.getNumOfPrimitives(); ++t)
        sum += worldVertex(m, idx[3 * t]).dot(worldVertex(m, idx[3 * t + 1]).cross(worldVertex(m, idx[3 * t + 2])));
    return sum / 6;
}

// A turn of 0.7 rad about (1, 2, -1), applied with kShift, so no vertex has the same model and
// world position.
const Eigen::Quaterniond kTurn = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()));
const Eigen::Vector3d kShift(30, -20, 5);

class MeshProcessingTest : public ::testing::Test
{
protected:
    // Each test gets an empty scene of its own, and count() measures what a call added to it.
    Scene scene;

    size_t count() const { return scene.getPolyDataCollection().size(); }
};

TEST_F(MeshProcessingTest, ConnectedRegionCopiesThePickedSphereInWorldAndRefusesBadIds)
{
    std::vector<float> a, b;
    std::vector<uint32_t> ia, ib;
    sphereArrays(10, 2, a, ia);
    sphereArrays(5, 2, b, ib);
    // Taken before the second sphere's positions are appended, so it is the first sphere's vertex
    // count, by which the second sphere's indices are shifted.
    const uint32_t offset = uint32_t(a.size() / 3);
    for (size_t i = 0; i < b.size(); i += 3)
        b[i] += 50; // second sphere centred at (50, 0, 0)
    a.insert(a.end(), b.begin(), b.end());
    for (uint32_t i : ib)
        ia.push_back(i + offset);
    auto* mesh = new MeshObject;
    mesh->setTriangleMesh(a, ia, {}, {});
    mesh->setqo(kTurn);
    mesh->setPos(kShift);
    scene.addPolyData(mesh, false);
    // Both spheres are level 2 and so have the same triangle count; triangles 0 .. perSphere - 1
    // are the large sphere's and the rest are the small one's.
    const unsigned perSphere = unsigned(ib.size() / 3);
    ASSERT_EQ(mesh->getNumOfPrimitives(), 2 * perSphere);

    // Triangle perSphere + 7 lies in the second sphere, so the piece has to be the radius 5 sphere
    // and nothing of the radius 10 one.
    MeshObject* piece = connectiveFiltering(mesh, &scene, int(perSphere + 7));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(scene.getPolyDataCollection().back(), piece);
    EXPECT_EQ(piece->getNumOfPrimitives(), perSphere);
    // The small sphere's centre, (50, 0, 0), carried into the world by the mesh's pose: the piece
    // keeps the pose of the mesh it came from.
    const Eigen::Vector3d centre = kTurn * Eigen::Vector3d(50, 0, 0) + kShift;
    for (unsigned v = 0; v < piece->getNumOfPoints(); ++v)
        ASSERT_NEAR((worldVertex(*piece, v) - centre).norm(), 5.0, 1e-4);

    const size_t before = count();
    // Below zero, one past the last triangle, and far past it.
    for (int bad : {-1, int(2 * perSphere), INT_MAX}) {
        SCOPED_TRACE(bad);
        const uint32_t lines = tarvex::log::lineCount();
        EXPECT_EQ(connectiveFiltering(mesh, &scene, bad), nullptr);
        // Each refused id writes exactly one log line, and count() afterwards shows that nothing
        // was added to the scene.
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    }
    EXPECT_EQ(count(), before);
}

TEST_F(MeshProcessingTest, DecimationHalvesOrCopiesAndIgnoresOtherKinds)
{
    auto* sphere = new ICOSphere;
    // A level 4 icosphere has 20 * 4^4 = 5120 triangles, so 50 means about 2560, give or take 256.
    sphere->generateSphere(20, 4);
    sphere->setName("ball");
    sphere->setPos(kShift);
    scene.addPolyData(sphere, false);
    const unsigned n = sphere->getNumOfPrimitives();

    MeshObject* half = decimatePointSetObject(sphere, &scene, 50);
    ASSERT_NE(half, nullptr);
    EXPECT_STREQ(half->getName(), "ball_decimate");
    EXPECT_NEAR(double(half->getNumOfPrimitives()), n / 2.0, 0.05 * n);
    for (unsigned v = 0; v < half->getNumOfPoints(); ++v)
        ASSERT_NEAR((worldVertex(*half, v) - kShift).norm(), 20.0, 1e-3);

    // A reduction of 0 gives a copy with every triangle kept, not a null.
    MeshObject* same = decimatePointSetObject(sphere, &scene, 0);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->getNumOfPrimitives(), n);

    PointCloudObject cloud;
    // A point cloud has no triangles, so neither step applies to it; it is not in the scene.
    cloud.setPointCloud({0, 0, 0, 1, 0, 0, 0, 1, 0});
    const size_t before = count();
    EXPECT_EQ(decimatePointSetObject(&cloud, &scene, 50), nullptr);
    EXPECT_EQ(smoothPointSetObject(&cloud, &scene), nullptr);
    EXPECT_EQ(count(), before);
}

TEST_F(MeshProcessingTest, SmoothingEvensOutANoisySphereWhereItWasShown)
{
    std::vector<float> p;
    std::vector<uint32_t> idx;
    sphereArrays(20, 3, p, idx);
    // A fixed seed makes the noise, and so the spread, the same on every run.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 0.5f);
    // Moves each coordinate of every vertex by noise with a 0.5 standard deviation, so vertices
    // scatter in and out around the radius 20.
    for (float& x : p)
        x += noise(rng);
    auto* mesh = new MeshObject;
    mesh->setTriangleMesh(p, idx, {}, {});
    mesh->setName("noisy");
    mesh->setPos(kShift);
    scene.addPolyData(mesh, false);

    auto spread = [](PointSetObject& m) {
        double sum = 0, sq = 0;
        for (unsigned v = 0; v < m.getNumOfPoints(); ++v) {
            const double r = (worldVertex(m, v) - kShift).norm();
            sum += r;
            sq += r * r;
        }
        const double mean = sum / m.getNumOfPoints();
        // The standard deviation of the vertex distances from kShift: sqrt(mean of r squared minus
        // the square of the mean r).
        return std::sqrt(sq / m.getNumOfPoints() - mean * mean);
    };
    MeshObject* smooth = smoothPointSetObject(mesh, &scene);
    ASSERT_NE(smooth, nullptr);
    EXPECT_STREQ(smooth->getName(), "noisy_smooth");
    EXPECT_EQ(smooth->getNumOfPrimitives(), mesh->getNumOfPrimitives());
    // Smoothing has to at least halve how far the distances scatter, with the triangle count
    // unchanged.
    EXPECT_LT(spread(*smooth), 0.5 * spread(*mesh));
    // Shown where the source was: the identity pose holds world coordinates.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (unsigned v = 0; v < smooth->getNumOfPoints(); ++v)
        centre += worldVertex(*smooth, v);
    // The average of the smoothed vertices has to lie within 0.5 of kShift.
    EXPECT_LT((centre / smooth->getNumOfPoints() - kShift).norm(), 0.5);
}

// ---- mirrored copies ----

std::unique_ptr<ICOSphere> posedSphere()
{
    auto s = std::make_unique<ICOSphere>();
    s->generateSphere(10, 2);
    // Posed like the meshes above, so the mirror has to work in world coordinates rather than on
    // raw model positions.
    s->setqo(kTurn);
    s->setPos(kShift);
    return s;
}

TEST(MirrorReflection, PosedSphereGivesTheAnalyticReflectionWithOutwardFaces)
{
    auto sphere = posedSphere();
    const double point[3] = {1, 2, 3};
    const double normal[3] = {2, 2, 1}; // not unit length
    std::unique_ptr<PointSetObject> copy(mirrorReflection(sphere.get(), point, normal));
    ASSERT_NE(copy, nullptr);
    auto* mesh = dynamic_cast<ICOSphere*>(copy.get());
    ASSERT_NE(mesh, nullptr);
    // The copy keeps the source's pose; the reflection has to be carried by its vertex data.
    EXPECT_TRUE(mesh->getModelMatrix().isApprox(sphere->getModelMatrix()));

    // (2, 2, 1) has length 3, so n = (2/3, 2/3, 1/3); mirrorReflection has to normalise the normal
    // itself.
    const Eigen::Vector3d q(1, 2, 3), n = Eigen::Vector3d(2, 2, 1).normalized();
    for (unsigned v = 0; v < mesh->getNumOfPoints(); ++v) {
        const Eigen::Vector3d x = worldVertex(*sphere, v);
        const Eigen::Vector3d expected = x - 2 * (x - q).dot(n) * n;
        ASSERT_LT((worldVertex(*mesh, v) - expected).norm(), 1e-4) << "vertex " << v;
    }
    // A reflection flips the orientation of each triangle, so a positive volume for the copy shows
    // its triangles were reordered to wind outwards.
    const double volume = worldVolume(*sphere);
    EXPECT_GT(volume, 0);
    EXPECT_NEAR(worldVolume(*mesh), volume, 1e-6 * volume);
}

TEST(MirrorReflection, TwiceIsTheIdentityInTheSourceTriangleOrder)
{
    auto sphere = posedSphere();
    const double point[3] = {-4, 7, 0.5};
    const double normal[3] = {0.3, -1, 0.2};
    std::unique_ptr<PointSetObject> once(mirrorReflection(sphere.get(), point, normal));
    ASSERT_NE(once, nullptr);
    // A second reflection in the same plane returns every position, and reversing the triangles
    // twice brings back the source's index order.
    std::unique_ptr<PointSetObject> twice(mirrorReflection(once.get(), point, normal));
    ASSERT_NE(twice, nullptr);
    ASSERT_EQ(twice->getNumOfPoints(), sphere->getNumOfPoints());
    for (unsigned v = 0; v < sphere->getNumOfPoints(); ++v)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(twice->getData()[v * 9 + unsigned(k)], sphere->getData()[v * 9 + unsigned(k)], 1e-4);
    ASSERT_EQ(twice->getNumOfIndice(), sphere->getNumOfIndice());
    for (unsigned i = 0; i < sphere->getNumOfIndice(); ++i)
        ASSERT_EQ(twice->getIndice()[i], sphere->getIndice()[i]);
}

TEST(MirrorReflection, ZeroNormalOnlyReversesTheTriangles)
{
    auto sphere = posedSphere();
    // A zero normal gives no plane: positions stay bit for bit the same.
    const double point[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    std::unique_ptr<PointSetObject> copy(mirrorReflection(sphere.get(), point, zero));
    ASSERT_NE(copy, nullptr);
    for (unsigned v = 0; v < sphere->getNumOfPoints(); ++v)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(copy->getData()[v * 9 + unsigned(k)], sphere->getData()[v * 9 + unsigned(k)]);
    const unsigned* a = sphere->getIndice();
    const unsigned* b = copy->getIndice();
    // Each triangle's first and third indices swap places and the middle one stays.
    for (unsigned t = 0; t < sphere->getNumOfPrimitives(); ++t) {
        ASSERT_EQ(b[3 * t], a[3 * t + 2]);
        ASSERT_EQ(b[3 * t + 1], a[3 * t + 1]);
        ASSERT_EQ(b[3 * t + 2], a[3 * t]);
    }
}

// A kind that cannot be copied, as robots, brain models and widgets.
class Uncloneable : public PointSetObject
{
public:
    Uncloneable() { attributes = {3}; }
    // Returning null from clone is what marks the kind as uncloneable.
    PointSetObject* clone() override { return nullptr; }
};

TEST(MirrorReflection, NothingForUncloneableEmptyOrMissingSets)
{
    const double point[3] = {0, 0, 0}, normal[3] = {1, 0, 0};
    Uncloneable robot;
    robot.addPoint(1, 2, 3);
    ASSERT_EQ(robot.getNumOfPoints(), 1u);
    const uint32_t lines = tarvex::log::lineCount();
    EXPECT_EQ(mirrorReflection(&robot, point, normal), nullptr);
    // Refusing an uncloneable set logs exactly one line.
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);

    MeshObject empty;
    // Nothing is made for an empty mesh or a null pointer.
    EXPECT_EQ(mirrorReflection(&empty, point, normal), nullptr);
    EXPECT_EQ(mirrorReflection(nullptr, point, normal), nullptr);
}

TEST(MirrorReflection, PointCloudIsMirroredWithoutReordering)
{
    PointCloudObject cloud;
    cloud.setPointCloud({1, 2, 3, -4, 5, 6});
    // The plane x = 0 through the origin: (1, 2, 3) becomes (-1, 2, 3) and (-4, 5, 6) becomes (4,
    // 5, 6).
    const double point[3] = {0, 0, 0}, normal[3] = {1, 0, 0};
    std::unique_ptr<PointSetObject> copy(mirrorReflection(&cloud, point, normal));
    ASSERT_NE(copy, nullptr);
    // The copy stays a point cloud, and its points keep the source's order.
    ASSERT_NE(dynamic_cast<PointCloudObject*>(copy.get()), nullptr);
    double p[3];
    copy->getPoint(0, p);
    EXPECT_EQ(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(-1, 2, 3));
    copy->getPoint(1, p);
    EXPECT_EQ(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(4, 5, 6));
}

} // namespace
