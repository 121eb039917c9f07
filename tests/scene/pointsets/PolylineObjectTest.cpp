/*
 * Checks PolylineObject through its getters and Qt signals: how each path setter lays out a vertex
 * (position, then an optional first direction, then an optional second one), the capacity growth
 * rule, which signal each change emits, empty and malformed input, cloning and text export.
 * Table-driven tests loop over rows under SCOPED_TRACE, so a failure names its row. The helpers
 * below read the raw stored floats, which lets tests compare exact vertex contents rather than
 * only counts.
 */
#include "log/Log.h"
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

// Everything a refused setter must leave as it was.
struct Snapshot
{
    // Holds every stored float up to the reported buffer size, unused capacity slots included; the
    // division by 4 takes a float as four bytes.
    std::vector<float> data;
    std::vector<int> attributes;
    // capacity is the getPreserved() value, which can exceed points; bounds below holds min and
    // max per axis (six values) and centre holds three.
    unsigned points, primitives, capacity;
    bool normal, pose;
    std::vector<double> bounds, centre;

    explicit Snapshot(const PolylineObject& p)
        : data(p.getData(), p.getData() + p.getDataSizeInBytes() / 4)
        , attributes(p.getAttributs())
        , points(p.getNumOfPoints())
        , primitives(p.getNumOfPrimitives())
        , capacity(p.getPreserved())
        , normal(p.getNormalState())
        , pose(p.getPoseState())
        , bounds(p.getBounds(), p.getBounds() + 6)
        , centre(p.getGravityCenter(), p.getGravityCenter() + 3)
    { }
    // Compares every field, so a refused setter that touched any one of them fails the test.
    bool operator==(const Snapshot& o) const
    {
        return data == o.data && attributes == o.attributes && points == o.points && primitives == o.primitives &&
               capacity == o.capacity && normal == o.normal && pose == o.pose && bounds == o.bounds &&
               centre == o.centre;
    }
};

// Copies vertex i as getStride() floats from float offset i * stride; with stride 6 and i = 3 it
// reads floats 18 to 23.
std::vector<float> vertex(const PolylineObject& p, unsigned i)
{
    const float* v = p.getData() + size_t(i) * size_t(p.getStride());
    return std::vector<float>(v, v + p.getStride());
}

// Three points with distinct directions; z and y deliberately not unit length.
const std::vector<double> kXyz = {0, 0, 0, 2, 4, 6, -2, 1, 9};
// Nine values each, one first direction (kZ) or second direction (kY) per point of kXyz.
const std::vector<double> kZ = {0, 0, 2, 0, 0, 3, 0, 0, 4};
const std::vector<double> kY = {0, 5, 0, 0, 6, 0, 0, 7, 0};

} // namespace

TEST(PolylineLayouts, EachSetterStoresItsLayoutStatesAndVertices)
{
    struct Row
    {
        const char* name;
        std::function<void(PolylineObject&)> set;
        std::vector<int> attributes;
        bool normal, pose;
        std::vector<float> vertex1; // point 1 as stored
    };
    // All rows use the same three positions, so only the layout flags and stored vertex differ;
    // vertex1 shows the order position, first direction, second direction.
    const std::vector<Row> rows = {
        {"setPath", [](PolylineObject& p) { p.setPath(kXyz); }, {3}, false, false, {2, 4, 6}},
        {"setPathWithNormal", [](PolylineObject& p) { p.setPathWithNormal(kXyz, kZ); }, {3, 3}, true, false,
            {2, 4, 6, 0, 0, 3}},
        {"setPathWithPose", [](PolylineObject& p) { p.setPathWithPose(kXyz, kZ, kY); }, {3, 3, 3}, true, true,
            {2, 4, 6, 0, 0, 3, 0, 6, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PolylineObject p;
        row.set(p);
        EXPECT_EQ(p.getAttributs(), row.attributes);
        EXPECT_EQ(p.getNormalState(), row.normal);
        EXPECT_EQ(p.getPoseState(), row.pose);
        ASSERT_EQ(p.getNumOfPoints(), 3u);
        EXPECT_EQ(p.getNumOfPrimitives(), 3u);
        EXPECT_EQ(p.getNumOfIndice(), 0u);
        EXPECT_EQ(p.getIndice(), nullptr);
        EXPECT_EQ(vertex(p, 1), row.vertex1);
        // Bounds and centre of the positions only, whatever follows them in the vertex.
        const double bounds[6] = {-2, 2, 0, 4, 0, 9};
        // Min and max per axis of the three positions: x from -2 to 2, y from 0 to 4, z from 0 to
        // 9.
        for (int k = 0; k < 6; ++k)
            EXPECT_DOUBLE_EQ(p.getBounds()[k], bounds[k]) << k;
        // The centre is the mean of the positions: x (0+2-2)/3 = 0, y (0+4+1)/3 = 5/3, z (0+6+9)/3
        // = 5.
        EXPECT_DOUBLE_EQ(p.getGravityCenter()[0], 0.0);
        EXPECT_DOUBLE_EQ(p.getGravityCenter()[1], 5.0 / 3.0);
        EXPECT_DOUBLE_EQ(p.getGravityCenter()[2], 5.0);
    }
}

TEST(PolylineLayouts, SetPathAfterPoseSwitchesStatesOffAndStrideBackToThree)
{
    PolylineObject p;
    p.setPathWithPose(kXyz, kZ, kY);
    // Stride 9 is three floats for each of the three parts of a pose vertex.
    ASSERT_EQ(p.getStride(), 9);
    p.setPath({1, 1, 1, 2, 2, 2});
    EXPECT_FALSE(p.getNormalState());
    EXPECT_FALSE(p.getPoseState());
    EXPECT_EQ(p.getStride(), 3);
    EXPECT_EQ(vertex(p, 1), (std::vector<float> {2, 2, 2}));
    // The GPU buffer size follows the new stride over the kept capacity.
    EXPECT_EQ(p.getDataSizeInBytes(), p.getPreserved() * 3u * 4u);
}

TEST(PolylineLayouts, TrailingIncompleteTripleIsIgnored)
{
    PolylineObject p;
    // Seven position values make two whole triples, so the trailing 7 is dropped; the eight normal
    // values cover those two points and the rest is not used.
    p.setPathWithNormal({0, 0, 0, 1, 1, 1, 7}, {0, 0, 1, 0, 0, 1, 9, 9});
    EXPECT_EQ(p.getNumOfPoints(), 2u);
    EXPECT_EQ(p.getNumOfPrimitives(), 2u);
}

TEST(PolylineCapacity, GrowsToTwoNPlusOneOnlyWhenNExceedsIt)
{
    PolylineObject p;
    // Pairs of (points, expected capacity) run in order on one polyline: 3 points give 2*3+1 = 7,
    // 5 and 7 fit so it stays 7, 8 gives 2*8+1 = 17, and an empty path keeps 17.
    const std::vector<std::pair<unsigned, unsigned>> steps = {{3, 7}, {5, 7}, {7, 7}, {8, 17}, {0, 17}};
    for (auto [points, capacity] : steps) {
        p.setPath(std::vector<double>(3 * points, 1.0));
        EXPECT_EQ(p.getNumOfPoints(), points);
        EXPECT_EQ(p.getPreserved(), capacity) << points << " points";
        // Buffer bytes are capacity * 3 floats * 4 bytes, e.g. 17 * 12 = 204.
        EXPECT_EQ(p.getDataSizeInBytes(), capacity * 3u * 4u);
    }
}

TEST(PolylineSignals, PathSettersEmitPolyDataModifiedOneOnly)
{
    const std::vector<std::pair<const char*, std::function<void(PolylineObject&)>>> setters = {
        {"setPath", [](PolylineObject& p) { p.setPath(kXyz); }},
        {"setPathWithNormal", [](PolylineObject& p) { p.setPathWithNormal(kXyz, kZ); }},
        {"setPathWithPose", [](PolylineObject& p) { p.setPathWithPose(kXyz, kZ, kY); }},
        {"empty setPath", [](PolylineObject& p) { p.setPath({}); }},
    };
    // Each setter, the empty path included, must emit polyDataModified once with argument 1 and
    // none of the partial-update, modified or pose signals.
    for (const auto& [name, set] : setters) {
        SCOPED_TRACE(name);
        PolylineObject p;
        QSignalSpy modifiedData(&p, &PointSetObject::polyDataModified);
        QSignalSpy updatedData(&p, &PointSetObject::polyDataUpdated);
        QSignalSpy modified(&p, &SceneObject::modified);
        QSignalSpy pose(&p, &PointSetObject::poseChanged);
        set(p);
        ASSERT_EQ(modifiedData.count(), 1);
        EXPECT_EQ(modifiedData.at(0).at(0).toInt(), 1);
        EXPECT_EQ(updatedData.count(), 0);
        EXPECT_EQ(modified.count(), 0);
        EXPECT_EQ(pose.count(), 0);
    }
}

TEST(PolylineSignals, SetScaleEmitsModifiedEveryTimeAndStoresXYZ)
{
    PolylineObject p;
    QSignalSpy modified(&p, &SceneObject::modified);
    QSignalSpy data(&p, &PointSetObject::polyDataModified);
    // The same values twice: modified is still emitted each time, and scale never counts as a data
    // change.
    p.setScale(10, 10, 20);
    p.setScale(10, 10, 20);
    EXPECT_EQ(modified.count(), 2);
    EXPECT_EQ(data.count(), 0);
    EXPECT_FLOAT_EQ(p.getScale()[0], 10.f);
    EXPECT_FLOAT_EQ(p.getScale()[2], 20.f);
}

TEST(PolylineSignals, AddPointWithinCapacityUpdatesOnlyTheNewVertexBytes)
{
    PolylineObject p;
    p.setPathWithNormal(kXyz, kZ); // 3 points, capacity 7, stride 6
    QSignalSpy modifiedData(&p, &PointSetObject::polyDataModified);
    QSignalSpy updatedData(&p, &PointSetObject::polyDataUpdated);
    // A fourth point fits in capacity 7, so only its bytes go out as a partial update.
    p.addPoint({1, 2, 3, 0, 0, 1});
    EXPECT_EQ(modifiedData.count(), 0);
    ASSERT_EQ(updatedData.count(), 1);
    EXPECT_EQ(updatedData.at(0).at(0).toInt(), 1);
    // The offset is the byte start of point 3, 3 * 6 floats * 4 bytes = 72; the length is one
    // vertex, 6 * 4 = 24.
    EXPECT_EQ(updatedData.at(0).at(1).toUInt(), 3u * 6u * 4u);
    EXPECT_EQ(updatedData.at(0).at(2).toUInt(), 6u * 4u);
    EXPECT_EQ(vertex(p, 3), (std::vector<float> {1, 2, 3, 0, 0, 1}));
}

TEST(PolylineEmpty, EmptyPathHasCentreZeroAndNoNaN)
{
    PolylineObject p;
    p.setPath(kXyz);
    p.setPath({});
    EXPECT_EQ(p.getNumOfPoints(), 0u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(p.getGravityCenter()[c], 0.0) << c;
    // Empty bounds are min = 2147483647 and max = -2147483648 on each axis, so min exceeds max and
    // no world bounds are reported.
    for (int k = 0; k < 6; k += 2) {
        EXPECT_EQ(p.getBounds()[k], 2147483647.0);
        EXPECT_EQ(p.getBounds()[k + 1], -2147483648.0);
    }
    double world[6];
    EXPECT_FALSE(p.getBoundsInWorld(world));
}

TEST(PolylineEmpty, NewPathDropsTheKdTreeOfTheOldPoints)
{
    PolylineObject p;
    p.setPath({0, 0, 0, 1, 0, 0, 5, 0, 0, 9, 0, 0});
    p.buildKDTree();
    ASSERT_TRUE(p.hasKDTree());
    // A new path must discard the tree, which indexes the old points.
    p.setPath({0, 0, 0});
    EXPECT_FALSE(p.hasKDTree());
}

// Direction arrays shorter than the points were read past their end; now the call is
// refused with a log line and the polyline keeps what it had.
TEST(PolylineBadInput, ShortDirectionArraysAreRefusedAndChangeNothing)
{
    const std::vector<double> shortArray = {0, 0, 1, 0, 0, 1, 0, 0}; // 8 values for 3 points
    const std::vector<std::pair<const char*, std::function<void(PolylineObject&)>>> rows = {
        {"normal short", [&](PolylineObject& p) { p.setPathWithNormal(kXyz, shortArray); }},
        {"normal empty", [&](PolylineObject& p) { p.setPathWithNormal(kXyz, {}); }},
        {"pose z short", [&](PolylineObject& p) { p.setPathWithPose(kXyz, shortArray, kY); }},
        {"pose y short", [&](PolylineObject& p) { p.setPathWithPose(kXyz, kZ, shortArray); }},
    };
    // Each row starts from a two-point path; a refused call must match the snapshot, emit nothing
    // and add exactly one log line containing "left unchanged".
    for (const auto& [name, set] : rows) {
        SCOPED_TRACE(name);
        PolylineObject p;
        p.setPath({5, 5, 5, 6, 6, 6});
        const Snapshot before(p);
        QSignalSpy data(&p, &PointSetObject::polyDataModified);
        QSignalSpy updated(&p, &PointSetObject::polyDataUpdated);
        QSignalSpy modified(&p, &SceneObject::modified);
        const unsigned linesBefore = tarvex::log::lineCount();
        set(p);
        EXPECT_TRUE(Snapshot(p) == before);
        EXPECT_EQ(data.count() + updated.count() + modified.count(), 0);
        EXPECT_EQ(tarvex::log::lineCount(), linesBefore + 1);
        EXPECT_NE(lastLogLine().find("left unchanged"), std::string::npos) << lastLogLine();
    }
}

TEST(PolylineBadInput, LongerDirectionArraysAreCutToThePoints)
{
    PolylineObject p;
    std::vector<double> z = kZ, y = kY;
    // The extra values are four on the first direction and three on the second; the point count
    // comes from the positions alone.
    z.insert(z.end(), {9, 9, 9, 9});
    y.insert(y.end(), {8, 8, 8});
    p.setPathWithPose(kXyz, z, y);
    EXPECT_EQ(p.getNumOfPoints(), 3u);
    // Point 2 holds only the third triple of each array, so none of the appended 9s or 8s appear.
    EXPECT_EQ(vertex(p, 2), (std::vector<float> {-2, 1, 9, 0, 0, 4, 0, 7, 0}));
}

TEST(PolylineClone, CloneIsAnIndependentPolylineWithStatesAndScale)
{
    PolylineObject p;
    p.setName("flange path");
    p.setPathWithPose(kXyz, kZ, kY);
    p.setScale(1, 2, 3);
    p.setPos(1, 2, 3);
    p.setSelected(true);

    // The caller owns the clone; dynamic_cast checks its concrete type.
    std::unique_ptr<PointSetObject> c(p.clone());
    auto* copy = dynamic_cast<PolylineObject*>(c.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getType(), "polyline");
    // The copy gets its own id, no parent and no selection, while name, states, scale, position
    // and capacity carry over.
    EXPECT_NE(copy->getId(), p.getId());
    EXPECT_STREQ(copy->getName(), "flange path");
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_TRUE(copy->getNormalState());
    EXPECT_TRUE(copy->getPoseState());
    EXPECT_FLOAT_EQ(copy->getScale()[1], 2.f);
    EXPECT_FLOAT_EQ(copy->getScale()[2], 3.f);
    EXPECT_FALSE(copy->isSelected());
    EXPECT_EQ(copy->getPos(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(copy->getPreserved(), p.getPreserved());
    EXPECT_EQ(copy->getNumOfPrimitives(), 3u);
    EXPECT_NE(copy->getData(), p.getData());
    EXPECT_EQ(vertex(*copy, 2), vertex(p, 2));

    // The copy keeps its values when the source changes or goes away.
    p.setPath({});
    p.setScale(7, 7, 7);
    EXPECT_EQ(copy->getNumOfPoints(), 3u);
    EXPECT_FLOAT_EQ(copy->getScale()[0], 1.f);
    EXPECT_TRUE(copy->getPoseState());
}

TEST(PolylineExport, WritesWorldPositionsWithoutTheDirections)
{
    PolylineObject p;
    // Only positions are written, shifted by the object's position (1,0,0): 0 becomes 1 and 1.5
    // becomes 2.5, one space-separated point per line.
    p.setPathWithPose({0, 0, 0, 1.5, 0, 0}, {0, 0, 1, 0, 0, 1}, {0, 1, 0, 0, 1, 0});
    p.setPos(1, 0, 0);
    ASSERT_TRUE(p.exportWorldPoints("path.txt"));
    EXPECT_EQ(readFile("path.txt"), "1 0 0\n2.5 0 0\n");
}
