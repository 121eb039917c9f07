// Icospheres: counts, closed-surface properties, orientation, notices and array reuse.
#include "log/Log.h"
#include "scene/pointsets/ICOSphere.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

Eigen::Vector3f position(const MeshObject& m, unsigned v)
{
    const float* p = m.getData() + size_t(v) * 9;
    return {p[0], p[1], p[2]};
}

Eigen::Vector3f normal(const MeshObject& m, unsigned v)
{
    const float* p = m.getData() + size_t(v) * 9 + 6;
    return {p[0], p[1], p[2]};
}

std::vector<float> dataOf(const MeshObject& m)
{
    return std::vector<float>(m.getData(), m.getData() + size_t(m.getNumOfPoints()) * 9);
}

std::vector<uint32_t> sphereIndices(const MeshObject& m)
{
    return std::vector<uint32_t>(m.getIndice(), m.getIndice() + m.getNumOfIndice());
}

} // namespace

// For each level: closed-form counts, every vertex on the sphere, every edge used by exactly
// two triangles in opposite directions (a closed, consistently oriented surface), Euler
// characteristic 2, faces and vertex normals pointing outward.
TEST(Icosphere, ClosedOutwardSurfaceAtEveryLevel)
{
    const float r = 10.f;
    for (int level = 1; level <= 5; ++level) {
        SCOPED_TRACE(level);
        ICOSphere s;
        s.generateSphere(r, level);
        const unsigned four = 1u << (2 * level);
        ASSERT_EQ(s.getNumOfPoints(), 10 * four + 2);
        ASSERT_EQ(s.getNumOfPrimitives(), 20 * four);
        ASSERT_EQ(s.getNumOfIndice(), 60 * four);
        EXPECT_EQ(s.getResolution(), level);
        EXPECT_EQ(s.getRadius(), r);

        for (unsigned v = 0; v < s.getNumOfPoints(); ++v) {
            EXPECT_NEAR(position(s, v).norm(), r, 2e-5 * r) << v;
            const Eigen::Vector3f n = normal(s, v);
            EXPECT_NEAR(n.norm(), 1.f, 1e-5f) << v;
            EXPECT_GT(n.dot(position(s, v).normalized()), 0.97f) << v;
            EXPECT_EQ(s.getData()[size_t(v) * 9 + 3], 1.f);
        }

        // Directed edges counted by brute force: each undirected edge must appear once in
        // each direction.
        std::map<std::pair<uint32_t, uint32_t>, int> directed;
        for (unsigned t = 0; t < s.getNumOfPrimitives(); ++t) {
            const uint32_t* tri = s.getIndice() + 3 * t;
            const Eigen::Vector3f a = position(s, tri[0]), b = position(s, tri[1]), c = position(s, tri[2]);
            EXPECT_GT((b - a).cross(c - a).dot(a + b + c), 0.f) << "triangle " << t << " faces inward";
            for (int k = 0; k < 3; ++k)
                ++directed[{tri[k], tri[(k + 1) % 3]}];
        }
        for (const auto& [edge, count] : directed) {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "-" << edge.second;
        }
        EXPECT_EQ(s.getEdges().size(), directed.size() / 2);
        const long euler = long(s.getNumOfPoints()) - long(s.getEdges().size()) + long(s.getNumOfPrimitives());
        EXPECT_EQ(euler, 2);

        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(s.getBounds()[2 * c], -r);
            EXPECT_EQ(s.getBounds()[2 * c + 1], r);
            EXPECT_EQ(s.getGravityCenter()[c], 0.0);
        }
        EXPECT_TRUE(position(s, 0).isApprox(Eigen::Vector3f(0, 0, r)));
        EXPECT_TRUE(position(s, 11).isApprox(Eigen::Vector3f(0, 0, -r)));
        // Vertex 12 is the first midpoint made: that of edge 0-1, on the sphere.
        EXPECT_TRUE(position(s, 12).isApprox((position(s, 0) + position(s, 1)).normalized() * r, 1e-6f));
    }
}

// Same sizes: arrays overwritten in place and polyDataUpdated(3, 0, 0); new sizes: new arrays
// and polyDataModified(3).
TEST(Icosphere, NoticesFollowWhetherTheArraysKeepTheirSize)
{
    ICOSphere s;
    QSignalSpy modified(&s, &PointSetObject::polyDataModified);
    QSignalSpy updated(&s, &PointSetObject::polyDataUpdated);

    s.generateSphere(10.f, 1);
    ASSERT_EQ(modified.count(), 1);
    EXPECT_EQ(modified.at(0).at(0).toInt(), 3);
    EXPECT_EQ(s.getNumOfPoints(), 42u);
    EXPECT_EQ(s.getNumOfPrimitives(), 80u);
    const std::vector<uint32_t> indices = sphereIndices(s);

    s.generateSphere(20.f, 1);
    EXPECT_EQ(modified.count(), 1);
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toInt(), 3);
    EXPECT_EQ(updated.at(0).at(1).toUInt(), 0u);
    EXPECT_EQ(updated.at(0).at(2).toUInt(), 0u);
    EXPECT_EQ(sphereIndices(s), indices);
    for (unsigned v = 0; v < 42; ++v)
        EXPECT_NEAR(position(s, v).norm(), 20.f, 1e-4f);
    EXPECT_EQ(s.getEdges().size(), 120u);

    // Reversed faces are put back by the next generation, topology and all.
    s.reverseOrderOfVertices();
    s.generateSphere(25.f, 1);
    EXPECT_EQ(sphereIndices(s), indices);
    EXPECT_EQ(s.getEdges().size(), 120u);
    EXPECT_EQ(updated.count(), 3); // one from the reversal

    s.generateSphere(20.f, 2);
    EXPECT_EQ(modified.count(), 2);
    EXPECT_EQ(updated.count(), 3);
}

// With the same resolution the old arrays were reused even when other calls had changed
// their sizes, writing past their end; now they are reused only when the sizes fit.
TEST(Icosphere, ArraysOfAnotherSizeAreNotReused)
{
    const std::vector<std::pair<const char*, std::function<void(ICOSphere&)>>> rows = {
        {"a vertex deleted", [](ICOSphere& s) { s.deletePoint(3); }},
        {"other geometry",
            [](ICOSphere& s) {
                s.setTriangleMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {}, {});
            }},
        {"a vertex added", [](ICOSphere& s) { s.addPoint(1, 2, 3); }},
    };
    for (const auto& [name, change] : rows) {
        SCOPED_TRACE(name);
        ICOSphere s;
        s.generateSphere(5.f, 2);
        change(s);
        QSignalSpy modified(&s, &PointSetObject::polyDataModified);
        s.generateSphere(6.f, 2);
        EXPECT_EQ(modified.count(), 1);
        ASSERT_EQ(s.getNumOfPoints(), 162u);
        EXPECT_EQ(s.getDataSizeInBytes(), 162u * 36u);
        EXPECT_EQ(s.getNumOfPrimitives(), 320u);
        for (unsigned v = 0; v < s.getNumOfPoints(); ++v)
            EXPECT_NEAR(position(s, v).norm(), 6.f, 1e-4f);
    }
}

TEST(Icosphere, InvalidRadiusOrResolutionChangesNothing)
{
    ICOSphere s;
    s.generateSphere(3.f, 2);
    const std::vector<float> before = dataOf(s);
    QSignalSpy modified(&s, &PointSetObject::polyDataModified);
    QSignalSpy updated(&s, &PointSetObject::polyDataUpdated);
    const std::vector<std::pair<float, int>> rows = {
        {0.f, 3}, {5.f, 0}, {-1.f, 2}, {5.f, -4}, {std::numeric_limits<float>::quiet_NaN(), 2}};
    for (const auto& [radius, level] : rows) {
        s.generateSphere(radius, level);
        EXPECT_EQ(s.getRadius(), 3.f);
        EXPECT_EQ(s.getResolution(), 2);
    }
    EXPECT_EQ(dataOf(s), before);
    EXPECT_EQ(modified.count() + updated.count(), 0);
}

// Each level multiplies the counts by four; past the cap the request is built at the cap,
// with a log line, instead of overflowing the 32-bit counts or exhausting memory.
TEST(Icosphere, ResolutionIsCappedWithALogLine)
{
    ICOSphere s;
    const unsigned lines = tarvex::log::lineCount();
    s.generateSphere(1.f, 14);
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    EXPECT_EQ(s.getResolution(), ICOSphere::MaxResolution);
    const unsigned four = 1u << (2 * ICOSphere::MaxResolution);
    EXPECT_EQ(s.getNumOfPoints(), 10 * four + 2);
    EXPECT_EQ(s.getNumOfPrimitives(), 20 * four);
    EXPECT_EQ(s.getNumOfIndice(), 60 * four);
}

TEST(Icosphere, NewSphereClearsMarksAndKeepsFlags)
{
    ICOSphere s;
    s.generateSphere(2.f, 1);
    s.addMarkedCells({1, 70});
    s.setSmoothShadingOnOff(true);
    s.generateSphere(3.f, 1);
    EXPECT_TRUE(s.getMarkedCells().empty());
    EXPECT_TRUE(s.getSmoothShading());
    EXPECT_FALSE(s.getScalarColor());
}

TEST(Icosphere, CloneIsAnIcosphereWithTheSameGeometry)
{
    ICOSphere s;
    s.generateSphere(4.f, 3);
    std::unique_ptr<PointSetObject> copy(s.clone());
    auto* c = dynamic_cast<ICOSphere*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getType(), "ICOSphere");
    EXPECT_EQ(c->getRadius(), 4.f);
    EXPECT_EQ(c->getResolution(), 3);
    EXPECT_EQ(dataOf(*c), dataOf(s));
    EXPECT_EQ(sphereIndices(*c), sphereIndices(s));
    EXPECT_EQ(c->getEdges(), s.getEdges());
}
