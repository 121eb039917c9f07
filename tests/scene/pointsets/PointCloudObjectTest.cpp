/*
 * Checks PointCloudObject, a point set that owns one ICOSphere body: how it is built, the setters
 * that fill it from xyz and rgb arrays or from another point set, the sphere radius derived from
 * the cloud's extent, capacity growth, the buffer signals, and cloning. Before a call that must be
 * refused, a test takes a Snapshot of every observable field and compares it afterwards.
 * QSignalSpy objects watch both the cloud and its sphere, because a set can rebuild the sphere
 * without the cloud announcing it. vertex and builtRadius read back what was actually stored and
 * built, not the values the setters were given.
 */
#include "log/Log.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "support/TestEnvironment.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using tarvex::test::lastLogLine;
using tarvex::test::readFile;

namespace {

// Everything a refused setter must leave as it was, the sphere included.
struct Snapshot
{
    // data covers the whole allocation, spare capacity slots included, read as
    // getDataSizeInBytes() / 4 floats, so a change to unused slots also counts as a difference.
    std::vector<float> data;
    std::vector<int> attributes;
    // capacity is getPreserved(), the number of vertex slots allocated, which can exceed points.
    unsigned points, capacity;
    bool scalarColor;
    std::vector<double> bounds, centre;
    // The sphere's stored radius is part of the state, so a refused call that still resized the
    // sphere would break equality.
    float radius;

    explicit Snapshot(const PointCloudObject& c)
        : data(c.getData(), c.getData() + c.getDataSizeInBytes() / 4)
        , attributes(c.getAttributs())
        , points(c.getNumOfPoints())
        , capacity(c.getPreserved())
        , scalarColor(c.getScalarColor())
        , bounds(c.getBounds(), c.getBounds() + 6)
        , centre(c.getGravityCenter(), c.getGravityCenter() + 3)
        , radius(c.getSphere()->getRadius())
    { }
    bool operator==(const Snapshot& o) const
    {
        // Exact comparison, floats included: a refused call must not even recompute the centre or
        // the bounds.
        return data == o.data && attributes == o.attributes && points == o.points && capacity == o.capacity &&
               scalarColor == o.scalarColor && bounds == o.bounds && centre == o.centre && radius == o.radius;
    }
};

// Copies vertex i whole, all getStride() floats, position first and then the other attributes;
// both factors are widened to size_t before they are multiplied.
std::vector<float> vertex(const PointSetObject& p, unsigned i)
{
    const float* v = p.getData() + size_t(i) * size_t(p.getStride());
    return std::vector<float>(v, v + p.getStride());
}

// Largest distance of a sphere vertex from the origin: the radius actually built.
double builtRadius(const ICOSphere& s)
{
    double r = 0;
    for (unsigned i = 0; i < s.getNumOfPoints(); ++i) {
        double p[3];
        // getPoint returns the vertex position, so this measures the rebuilt geometry and not only
        // the radius field.
        s.getPoint(i, p);
        r = std::max(r, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
    }
    return r;
}

} // namespace

TEST(PointCloudConstruction, HoldsOneWhiteSphereBodyOfRadiusOneDrawnAsPartOfTheCloud)
{
    PointCloudObject cloud;
    EXPECT_STREQ(cloud.getType(), "PCL");
    EXPECT_TRUE(cloud.isRenderBodies());
    ASSERT_EQ(cloud.getBodies().size(), 1u);
    EXPECT_EQ(cloud.getBodies().begin()->first, "sphere");
    ICOSphere* sphere = cloud.getSphere();
    ASSERT_NE(sphere, nullptr);
    EXPECT_EQ(cloud.getBodies().begin()->second, sphere);
    // The sphere has the cloud as both Qt parent and reference object; the clone tests check the
    // same on copies.
    EXPECT_EQ(sphere->parent(), &cloud);
    EXPECT_EQ(sphere->getRefObj(), &cloud);
    EXPECT_EQ(sphere->getResolution(), 2);
    EXPECT_FLOAT_EQ(sphere->getRadius(), 1.f);
    EXPECT_EQ(sphere->getNumOfPoints(), 162u); // 10·4² + 2
    EXPECT_NEAR(builtRadius(*sphere), 1.0, 1e-6);
    // A new cloud has no points yet, but its sphere already exists.
    EXPECT_EQ(cloud.getNumOfPoints(), 0u);
}

TEST(PointCloudFromArrays, PositionsAndColoursAreStoredPerVertex)
{
    struct Row
    {
        const char* name;
        std::vector<double> xyz;
        const std::vector<double>* rgb;
        unsigned points;
        bool scalarColor;
        std::vector<float> vertex1;
    };
    // Nine values give three colours, one more than two points need; colours are copied unscaled,
    // so 255 and -1 stay as they are.
    const std::vector<double> rgb = {255, 0, 0, 0.25, 2, -1, 9, 9, 9}; // stored as given, one extra
    // The point count is the xyz length divided by three, rounded down, so 7 or 8 numbers give two
    // points and the rest is dropped. Without colours each vertex gets 1, 1, 1 and scalarColor is
    // off.
    const std::vector<Row> rows = {
        {"no colours", {0, 0, 0, 1, 2, 3}, nullptr, 2, false, {1, 2, 3, 1, 1, 1}},
        {"seven numbers keep two points", {0, 0, 0, 1, 2, 3, 4}, nullptr, 2, false, {1, 2, 3, 1, 1, 1}},
        {"colours unscaled", {0, 0, 0, 1, 2, 3}, &rgb, 2, true, {1, 2, 3, 0.25f, 2, -1}},
        {"colours, incomplete xyz", {0, 0, 0, 1, 2, 3, 4, 5}, &rgb, 2, true, {1, 2, 3, 0.25f, 2, -1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PointCloudObject cloud;
        if (row.rgb)
            cloud.setPointCloud(row.xyz, *row.rgb);
        else
            cloud.setPointCloud(row.xyz);
        // Two attributes of three floats each, position then colour, which makes a stride of six.
        EXPECT_EQ(cloud.getAttributs(), (std::vector<int> {3, 3}));
        ASSERT_EQ(cloud.getNumOfPoints(), row.points);
        // A set on a fresh cloud sizes the capacity to exactly the point count.
        EXPECT_EQ(cloud.getPreserved(), row.points);
        EXPECT_EQ(cloud.getNumOfIndice(), 0u);
        EXPECT_EQ(cloud.getIndice(), nullptr);
        EXPECT_EQ(cloud.getScalarColor(), row.scalarColor);
        EXPECT_EQ(vertex(cloud, 1), row.vertex1);
        // Centre and bounds come from the two kept points, (0,0,0) and (1,2,3): x centre 0.5, z
        // centre 1.5, and bounds[3], the y maximum, 2.
        EXPECT_DOUBLE_EQ(cloud.getGravityCenter()[0], 0.5);
        EXPECT_DOUBLE_EQ(cloud.getGravityCenter()[2], 1.5);
        EXPECT_DOUBLE_EQ(cloud.getBounds()[3], 2.0);
    }
}

TEST(PointCloudFromArrays, WhiteSetAfterColouredSwitchesPerVertexColourOff)
{
    PointCloudObject cloud;
    cloud.setPointCloud({0, 0, 0}, {1, 0, 0});
    ASSERT_TRUE(cloud.getScalarColor());
    // The white setter rewrites every colour to 1 and turns scalarColor off, although colours were
    // on before.
    cloud.setPointCloud({0, 0, 0, 1, 1, 1});
    EXPECT_FALSE(cloud.getScalarColor());
    EXPECT_EQ(vertex(cloud, 0), (std::vector<float> {0, 0, 0, 1, 1, 1}));
}

// Colour arrays shorter than the points were read past their end; now the call is refused
// with a log line and the cloud keeps what it had.
TEST(PointCloudBadInput, ShortColourArraysAreRefusedAndChangeNothing)
{
    // Three points need nine colour values; each row below gives fewer.
    const std::vector<double> xyz = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    const std::vector<std::pair<const char*, std::vector<double>>> rows = {
        {"empty", {}},
        {"one value short", {1, 0, 0, 0, 1, 0, 0, 0}},
        {"one colour for three points", {1, 0, 0}},
    };
    for (const auto& [name, rgb] : rows) {
        SCOPED_TRACE(name);
        PointCloudObject cloud;
        // This cloud spans 600 in x, so its sphere radius is 2 rather than the default 1, and a
        // refused call that still resized would show up in the Snapshot.
        cloud.setPointCloud({5, 5, 5, 6, 6, 6, 605, 5, 5});
        const Snapshot before(cloud);
        QSignalSpy data(&cloud, &PointSetObject::polyDataModified);
        QSignalSpy updated(&cloud, &PointSetObject::polyDataUpdated);
        // The sphere is watched too: a refused call must not rebuild it.
        QSignalSpy sphereData(cloud.getSphere(), &PointSetObject::polyDataUpdated);
        const unsigned linesBefore = tarvex::log::lineCount();
        cloud.setPointCloud(xyz, rgb);
        EXPECT_TRUE(Snapshot(cloud) == before);
        EXPECT_EQ(data.count() + updated.count() + sphereData.count(), 0);
        // Exactly one log line per refusal.
        EXPECT_EQ(tarvex::log::lineCount(), linesBefore + 1);
        EXPECT_NE(lastLogLine().find("left unchanged"), std::string::npos) << lastLogLine();
    }
}

TEST(PointCloudBadInput, NullSourceOrSourceWithoutPositionsIsRefused)
{
    // A default PointSetObject has no attribute table, so it has no position attribute to copy
    // from.
    PointSetObject noTable; // no attribute table at all
    const std::vector<std::pair<const char*, PointSetObject*>> rows = {{"null", nullptr}, {"no table", &noTable}};
    for (const auto& [name, source] : rows) {
        SCOPED_TRACE(name);
        PointCloudObject cloud;
        cloud.setPointCloud({1, 2, 3, 4, 5, 6});
        const Snapshot before(cloud);
        QSignalSpy data(&cloud, &PointSetObject::polyDataModified);
        const unsigned linesBefore = tarvex::log::lineCount();
        // Both a null source and a table-less source are refused with one log line each, and the
        // cloud is left untouched.
        cloud.setPointCloud(source);
        EXPECT_TRUE(Snapshot(cloud) == before);
        EXPECT_EQ(data.count(), 0);
        EXPECT_EQ(tarvex::log::lineCount(), linesBefore + 1);
    }
}

TEST(PointCloudSphereSize, FollowsTheLargestExtentOverThreeHundred)
{
    struct Row
    {
        const char* name;
        std::vector<double> xyz;
        float radius;
    };
    // The radius is the largest of the three extents divided by 300: 300 gives 1, and 600 gives 2.
    // In the third row z runs from -450 to 450, a span of 900, which gives 3. In the last row the
    // only extent is 1.5 in z, which gives 0.005.
    const std::vector<Row> rows = {
        {"x largest", {0, 0, 0, 300, 10, 10}, 1.f},
        {"y largest", {0, 0, 0, 30, 600, 3}, 2.f},
        {"z largest", {-450, 0, 0, 0, 5, 450, 0, 0, -450}, 3.f},
        {"negative coordinates", {-10, -20, -30, -10, -20, -30 - 1.5}, 0.005f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PointCloudObject cloud;
        cloud.setPointCloud(row.xyz);
        EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), row.radius);
        EXPECT_EQ(cloud.getSphere()->getResolution(), 2);
        // The tolerance is relative to the radius, so the 0.005 row is checked as tightly as the
        // others.
        EXPECT_NEAR(builtRadius(*cloud.getSphere()), row.radius, 1e-6 * row.radius);
    }
}

TEST(PointCloudSphereSize, ExplicitRadiusHoldsUntilTheNextSet)
{
    PointCloudObject cloud;
    cloud.setPointCloud({0, 0, 0, 300, 0, 0});
    cloud.setRadius(4.5f);
    EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), 4.5f);
    EXPECT_NEAR(builtRadius(*cloud.getSphere()), 4.5, 1e-5);
    // The point at x 900 widens the extent to 900, but the explicit 4.5 stays.
    cloud.addPoint(900, 0, 0); // adding points does not resize
    EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), 4.5f);
    // A new set recomputes the radius from the extent, 600 / 300 = 2, and discards the explicit
    // one.
    cloud.setPointCloud({0, 0, 0, 600, 0, 0});
    EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), 2.f);
    // Zero, negative, NaN and infinite radii are ignored, and the radius stays 2.
    for (float bad : {0.f, -1.f, NAN, INFINITY}) {
        cloud.setRadius(bad);
        EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), 2.f) << bad;
    }
}

// A cloud without extent (one point, or all points at one spot) used to get spheres of
// radius 0, invisible; an empty one took its size from the unset bounds. Both now keep the
// radius they had.
TEST(PointCloudSphereSize, CloudWithoutExtentKeepsTheRadiusItHad)
{
    // Every row has zero extent on each axis; the empty row has no points at all.
    const std::vector<std::pair<const char*, std::vector<double>>> rows = {
        {"one point", {7, 8, 9}},
        {"two points at one spot", {7, 8, 9, 7, 8, 9}},
        {"empty", {}},
    };
    for (const auto& [name, xyz] : rows) {
        SCOPED_TRACE(name);
        PointCloudObject fresh;
        // A fresh cloud keeps the default radius 1, and its geometry really is built at 1.
        fresh.setPointCloud(xyz);
        EXPECT_FLOAT_EQ(fresh.getSphere()->getRadius(), 1.f);
        EXPECT_NEAR(builtRadius(*fresh.getSphere()), 1.0, 1e-6);

        PointCloudObject earlier;
        // 750 in z gives 750 / 300 = 2.5, a value the set with no extent must then keep.
        earlier.setPointCloud({0, 0, 0, 0, 0, 750});
        ASSERT_FLOAT_EQ(earlier.getSphere()->getRadius(), 2.5f);
        earlier.setPointCloud(xyz);
        EXPECT_FLOAT_EQ(earlier.getSphere()->getRadius(), 2.5f);
    }
}

TEST(PointCloudEmpty, EmptyCloudHasCentreZeroAndInitialBounds)
{
    PointCloudObject cloud;
    cloud.setPointCloud({1, 2, 3, 4, 5, 6});
    // Clearing to empty resets the centre and bounds instead of keeping those of the two points
    // set before.
    cloud.setPointCloud(std::vector<double> {});
    EXPECT_EQ(cloud.getNumOfPoints(), 0u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(cloud.getGravityCenter()[c], 0.0) << c;
    // Each axis is left inverted, with the minimum at the large positive start value and the
    // maximum at the large negative one, as on a fresh PointSetObject.
    for (int k = 0; k < 6; k += 2) {
        EXPECT_EQ(cloud.getBounds()[k], 2147483647.0);
        EXPECT_EQ(cloud.getBounds()[k + 1], -2147483648.0);
    }
    // Copying from an empty cloud gives the same.
    PointCloudObject other;
    other.setPointCloud({1, 1, 1});
    // Copying from an empty cloud is accepted, unlike a table-less source, and clears the one
    // point other held.
    other.setPointCloud(&cloud);
    EXPECT_EQ(other.getNumOfPoints(), 0u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(other.getGravityCenter()[c], 0.0) << c;
}

TEST(PointCloudSignals, EverySetEmitsPolyDataModifiedBothBuffersOnceAndSphereUpdatesInPlace)
{
    PolylineObject source;
    // This source path spans 30 in x.
    source.setPath({0, 0, 0, 30, 0, 0});
    const std::vector<std::pair<const char*, std::function<void(PointCloudObject&)>>> setters = {
        {"xyz",
            [](PointCloudObject& c) {
                c.setPointCloud({0, 0, 0, 300, 0, 0});
            }},
        {"xyz rgb",
            [](PointCloudObject& c) {
                c.setPointCloud({0, 0, 0, 300, 0, 0}, {1, 0, 0, 0, 1, 0});
            }},
        {"source", [&](PointCloudObject& c) { c.setPointCloud(&source); }},
        {"itself", [](PointCloudObject& c) { c.setPointCloud(&c); }},
    };
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        PointCloudObject cloud;
        // The start extent of 3000 gives radius 10, so every setter below must rebuild the sphere.
        cloud.setPointCloud({0, 0, 0, 3000, 0, 0});
        QSignalSpy data(&cloud, &PointSetObject::polyDataModified);
        QSignalSpy updated(&cloud, &PointSetObject::polyDataUpdated);
        QSignalSpy modified(&cloud, &SceneObject::modified);
        QSignalSpy pose(&cloud, &PointSetObject::poseChanged);
        QSignalSpy sphereReplaced(cloud.getSphere(), &PointSetObject::polyDataModified);
        QSignalSpy sphereUpdated(cloud.getSphere(), &PointSetObject::polyDataUpdated);
        set(cloud);
        ASSERT_EQ(data.count(), 1);
        // polyDataModified carries 3 for every setter, the self-copy included.
        EXPECT_EQ(data.at(0).at(0).toInt(), 3);
        // The single polyDataModified is the only signal on the cloud: no range update, no
        // modified, no poseChanged.
        EXPECT_EQ(updated.count() + modified.count() + pose.count(), 0);
        // Same level, new radius: the sphere's arrays are rewritten in place, whole.
        EXPECT_EQ(sphereReplaced.count(), 0);
        ASSERT_EQ(sphereUpdated.count(), 1);
        EXPECT_EQ(sphereUpdated.at(0).at(0).toInt(), 3);
        // An offset and length of zero go with the full rewrite, as in updatePointData's
        // whole-array update.
        EXPECT_EQ(sphereUpdated.at(0).at(1).toUInt(), 0u);
        EXPECT_EQ(sphereUpdated.at(0).at(2).toUInt(), 0u);
    }
}

TEST(PointCloudSignals, SetRadiusEmitsNothingOnTheCloud)
{
    PointCloudObject cloud;
    cloud.setPointCloud({0, 0, 0, 300, 0, 0});
    QSignalSpy data(&cloud, &PointSetObject::polyDataModified);
    QSignalSpy updated(&cloud, &PointSetObject::polyDataUpdated);
    QSignalSpy modified(&cloud, &SceneObject::modified);
    QSignalSpy sphereUpdated(cloud.getSphere(), &PointSetObject::polyDataUpdated);
    // setRadius rebuilds only the sphere: one polyDataUpdated there, and none of the cloud's
    // signals.
    cloud.setRadius(3.f);
    EXPECT_EQ(data.count() + updated.count() + modified.count(), 0);
    EXPECT_EQ(sphereUpdated.count(), 1);
}

TEST(PointCloudSignals, AddPointOnEmptyCloudGrowsTwoNPlusOneWithTheRightByteRanges)
{
    PointCloudObject cloud;
    // Start empty with capacity 0, so growth begins from nothing.
    cloud.setPointCloud(std::vector<double> {});
    ASSERT_EQ(cloud.getStride(), 6);
    ASSERT_EQ(cloud.getPreserved(), 0u);
    QSignalSpy data(&cloud, &PointSetObject::polyDataModified);
    QSignalSpy updated(&cloud, &PointSetObject::polyDataUpdated);

    cloud.addPoint(1, 2, 3);
    EXPECT_EQ(cloud.getPreserved(), 1u);
    cloud.addPoint(4, 5, 6);
    // When full, the capacity grows to 2N+1 of the old value: 0 becomes 1, then 1 becomes 3. Each
    // growth reallocates and so emits polyDataModified(1).
    EXPECT_EQ(cloud.getPreserved(), 3u);
    ASSERT_EQ(data.count(), 2);
    EXPECT_EQ(data.at(0).at(0).toInt(), 1);
    EXPECT_EQ(data.at(1).at(0).toInt(), 1);
    // The third point fits in capacity 3, so only its range is announced: offset 2 × 24 = 48
    // bytes, and length one vertex of 6 floats × 4 bytes = 24.
    cloud.addPoint(7, 8, 9);
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated.at(0).at(0).toInt(), 1);
    EXPECT_EQ(updated.at(0).at(1).toUInt(), 48u);
    EXPECT_EQ(updated.at(0).at(2).toUInt(), 24u);
    EXPECT_EQ(vertex(cloud, 0), (std::vector<float> {1, 2, 3, 0, 0, 0})); // addPoint leaves colour 0
}

TEST(PointCloudCapacity, RaisedToNOnlyWhenBelowAndUnusedSlotsAreZero)
{
    PointCloudObject cloud;
    cloud.setPointCloud(std::vector<double>(15, 1.0)); // 5 points
    EXPECT_EQ(cloud.getPreserved(), 5u);
    // Two points fit into the five existing slots, so the capacity stays 5.
    cloud.setPointCloud({2, 2, 2, 3, 3, 3});
    EXPECT_EQ(cloud.getPreserved(), 5u);
    EXPECT_EQ(cloud.getNumOfPoints(), 2u);
    // Byte size follows the capacity: 5 slots × 6 floats × 4 bytes = 120.
    EXPECT_EQ(cloud.getDataSizeInBytes(), 5u * 6u * 4u);
    for (unsigned i = 2; i < 5; ++i)
        EXPECT_EQ(vertex(cloud, i), std::vector<float>(6, 0.f)) << i;
    // The centre and bounds describe the two points, not the old five.
    EXPECT_DOUBLE_EQ(cloud.getGravityCenter()[0], 2.5);
    EXPECT_DOUBLE_EQ(cloud.getBounds()[0], 2.0);
    // Eight points exceed five slots, so the capacity rises to exactly 8, not to 2N+1.
    cloud.setPointCloud(std::vector<double>(24, 1.0));
    EXPECT_EQ(cloud.getPreserved(), 8u);
}

TEST(PointCloudFromSource, TakesTheSourceLayoutPointsCentreAndBoundsNotItsPose)
{
    // A path with a frame per point has stride 9, like a mesh: its texels per vertex are 3.
    PolylineObject path;
    // The points span 300 in x, 30 in y and 60 in z; each position is followed by two more
    // three-float attributes.
    path.setPathWithPose({0, 0, 0, 150, 0, 0, 300, 30, 60}, {0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 0, 0, 1, 0, 0, 1, 0});
    path.setPos(100, 0, 0);
    // The path has spare capacity, which the cloud below must not take over.
    ASSERT_GT(path.getPreserved(), path.getNumOfPoints());

    for (bool colourFlag : {false, true}) {
        SCOPED_TRACE(colourFlag);
        PointCloudObject cloud;
        // scalarColor is set before the copy, in both states, to show that the copy leaves it as
        // it was.
        cloud.setScalarColorOnOff(colourFlag);
        // The cloud's own position is set first and must survive; the path's position of 100 is
        // not copied.
        cloud.setPos(-5, 0, 0);
        cloud.setPointCloud(&path);
        EXPECT_EQ(cloud.getAttributs(), (std::vector<int> {3, 3, 3}));
        EXPECT_EQ(cloud.getStride() / 3, 3);
        ASSERT_EQ(cloud.getNumOfPoints(), 3u);
        // The capacity equals the point count, not the source's larger capacity.
        EXPECT_EQ(cloud.getPreserved(), 3u);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(vertex(cloud, i), vertex(path, i)) << i;
        // Separate storage: the floats are equal, but the arrays are different.
        EXPECT_NE(cloud.getData(), path.getData());
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(cloud.getBounds()[k], path.getBounds()[k]) << k;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(cloud.getGravityCenter()[c], path.getGravityCenter()[c]) << c;
        EXPECT_EQ(cloud.getScalarColor(), colourFlag);
        EXPECT_EQ(cloud.getPos(), Eigen::Vector3d(-5, 0, 0));
        // The radius comes from the copied extent: 300 / 300 = 1.
        EXPECT_FLOAT_EQ(cloud.getSphere()->getRadius(), 1.f);
    }
}

TEST(PointCloudFromSource, SettingFromItselfKeepsEveryPoint)
{
    PointCloudObject cloud;
    // An extent of 600 in x gives radius 2.
    cloud.setPointCloud({0, 0, 0, 600, 0, 0, 1, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    cloud.setRadius(9.f);
    const Snapshot before(cloud);
    // Copying from itself must read the source before it replaces its own array; every value
    // stays.
    cloud.setPointCloud(&cloud);
    const Snapshot after(cloud);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.points, 3u);
    EXPECT_EQ(after.bounds, before.bounds);
    EXPECT_EQ(after.centre, before.centre);
    EXPECT_TRUE(after.scalarColor);
    EXPECT_FLOAT_EQ(after.radius, 2.f); // resized from the extent, as every set does
}

TEST(PointCloudClone, CloneHasExactlyOneSphereOfItsOwnAndIndependentData)
{
    auto cloud = std::make_unique<PointCloudObject>();
    cloud->setName("tips");
    // This set alone would give radius 1; the explicit 3.5 below is what the clone must carry.
    cloud->setPointCloud({0, 0, 0, 300, 0, 0}, {1, 0, 0, 0, 0, 1});
    cloud->setRadius(3.5f);
    cloud->setOpacity(0.5f);

    std::unique_ptr<PointSetObject> c(cloud->clone());
    auto* copy = dynamic_cast<PointCloudObject*>(c.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getType(), "PCL");
    EXPECT_STREQ(copy->getName(), "tips");
    // The clone gets a new id and no Qt parent.
    EXPECT_NE(copy->getId(), cloud->getId());
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_TRUE(copy->isRenderBodies());
    EXPECT_TRUE(copy->getScalarColor());
    EXPECT_FLOAT_EQ(copy->getOpacity(), 0.5f);
    ASSERT_EQ(copy->getBodies().size(), 1u);
    EXPECT_EQ(copy->getBodies().begin()->first, "sphere");
    ICOSphere* sphere = copy->getSphere();
    ASSERT_NE(sphere, nullptr);
    // The clone builds its own sphere, with the copy as its parent and reference object.
    EXPECT_NE(sphere, cloud->getSphere());
    EXPECT_EQ(sphere->parent(), copy);
    EXPECT_EQ(sphere->getRefObj(), copy);
    EXPECT_FLOAT_EQ(sphere->getRadius(), 3.5f);
    EXPECT_EQ(sphere->getNumOfPoints(), cloud->getSphere()->getNumOfPoints());
    EXPECT_NE(copy->getData(), cloud->getData());
    EXPECT_EQ(vertex(*copy, 1), (std::vector<float> {300, 0, 0, 0, 0, 1}));

    // The copy survives its source.
    cloud.reset();
    EXPECT_EQ(vertex(*copy, 1), (std::vector<float> {300, 0, 0, 0, 0, 1}));
    EXPECT_NEAR(builtRadius(*copy->getSphere()), 3.5, 1e-5);
    copy->setPointCloud({0, 0, 0, 0, 0, 30});
    // The clone still derives its radius from the extent: 30 in z gives 0.1.
    EXPECT_FLOAT_EQ(copy->getSphere()->getRadius(), 0.1f);
}

TEST(PointCloudClone, CloneOfACloneStillHasOneSphere)
{
    PointCloudObject cloud;
    // Cloning a clone must not add a second sphere body.
    std::unique_ptr<PointSetObject> first(cloud.clone());
    std::unique_ptr<PointSetObject> second(first->clone());
    ASSERT_EQ(second->getBodies().size(), 1u);
    EXPECT_EQ(second->getBodies().begin()->first, "sphere");
    std::vector<std::string> tree;
    // The object tree holds exactly the cloud and its sphere, the cloud first.
    second->transerseObjectTree([&](PointSetObject* o) { tree.push_back(o->getType()); });
    EXPECT_EQ(tree, (std::vector<std::string> {"PCL", "ICOSphere"}));
}
