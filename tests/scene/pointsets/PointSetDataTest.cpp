// Vertex storage, counts, bounds and the two buffer signals.
#include "scene/pointsets/PointSetObject.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A point-cloud-like kind for the tests: a setter that replaces the array wholesale as the
// kinds do, and access to the protected state.
class Cloud : public PointSetObject
{
public:
    // The default table is a position plus one three-float attribute, a stride of 6; tests pass
    // other tables to change the stride.
    explicit Cloud(std::vector<int> table = {3, 3}) { attributes = std::move(table); }
    void setVertices(const std::vector<float>& v, unsigned capacity = 0)
    {
        // Only whole vertices count: a trailing partial vertex in v is dropped.
        const unsigned n = unsigned(v.size()) / unsigned(getStride());
        // The allocation covers the larger of the point count and the requested capacity and is
        // zero-filled, so spare slots read as 0; zero room gives a null array.
        const size_t room = size_t(std::max(n, capacity)) * size_t(getStride());
        float* a = room ? new float[room]() : nullptr;
        std::copy(v.begin(), v.end(), a);
        // Replaces the array, then announces the reallocation as polyDataModified(1), as the real
        // kinds do.
        replaceVertexArray(a, n, capacity);
        emit polyDataModified(1);
    }
    // Leaves no attribute table, for the cases that have no stride at all.
    void clearTable() { attributes.clear(); }
    std::vector<float> vertex(unsigned i) const
    {
        // Reads vertex i straight from the array, all stride floats.
        return std::vector<float>(getData() + i * getStride(), getData() + (i + 1) * getStride());
    }
};

// Every buffer signal in the order emitted, as text: "M1" for polyDataModified(1),
// "U1:48:24" for polyDataUpdated(1, 48, 24), "m" for modified.
struct SignalLog
{
    std::vector<std::string> lines;
    // Recording starts at construction, so create the log after any setup whose signals should not
    // count.
    explicit SignalLog(PointSetObject& o)
    {
        QObject::connect(
            &o, &PointSetObject::polyDataModified, [this](int b) { lines.push_back("M" + std::to_string(b)); });
        QObject::connect(&o, &PointSetObject::polyDataUpdated, [this](int b, unsigned s, unsigned n) {
            lines.push_back("U" + std::to_string(b) + ":" + std::to_string(s) + ":" + std::to_string(n));
        });
        QObject::connect(&o, &SceneObject::modified, [this] { lines.push_back("m"); });
        // poseChanged is logged as "pose", so an unexpected pose signal fails any exact
        // comparison.
        QObject::connect(&o, &PointSetObject::poseChanged, [this] { lines.push_back("pose"); });
    }
};

// The order is x minimum, x maximum, y minimum, y maximum, z minimum, z maximum.
void expectBounds(const double* b, std::vector<double> expected)
{
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(b[i], expected[size_t(i)]) << "bound " << i;
}

} // namespace

TEST(PointSetData, ColourComesFromTheTableByIdModEleven)
{
    const float table[11][3] = {{0.1f, 0.7f, 0.9f}, {0.5f, 0.1f, 0.9f}, {0.5f, 0.7f, 0.1f}, {0.6f, 0.2f, 0.8f},
        {0, 0, 1}, {1, 1, 1}, {1, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 1, 1}, {0, 1, 0}};
    // A new object each round, coloured by its own id modulo 11.
    for (int k = 0; k < 11; ++k) {
        PointSetObject p;
        const float* c = p.getMaterialColor();
        const unsigned row = p.getId() % 11;
        EXPECT_EQ(c[0], table[row][0]) << "id " << p.getId();
        EXPECT_EQ(c[1], table[row][1]) << "id " << p.getId();
        EXPECT_EQ(c[2], table[row][2]) << "id " << p.getId();
    }
    PointSetObject p;
    EXPECT_STREQ(p.getType(), "PointSet");
    // A fresh set has inverted bounds: each minimum at the large positive start value, each
    // maximum at the large negative one.
    expectBounds(p.getBounds(), {2147483647., -2147483648., 2147483647., -2147483648., 2147483647., -2147483648.});
}

TEST(PointSetData, AddPointGrowsCapacityAndSignalsReallocationOrRange)
{
    Cloud c;
    // Starts empty with capacity 0; this happens before the log exists, so its M1 is not counted.
    c.setVertices({});
    SignalLog log(c);
    struct Row
    {
        std::vector<double> values;
        unsigned capacity;
        const char* signal;
    };
    // When full, the capacity grows to 2N+1: 0 to 1, then 1 to 3. The third point fits and reports
    // only its range, offset 2 × 24 bytes and 24 long. The fourth grows 3 to 7. Values after x, y,
    // z fill the colour in order, and missing ones stay 0.
    const Row rows[] = {
        {{1, 2, 3}, 1, "M1"},
        {{4, 5, 6, 0.5}, 3, "M1"},
        {{7, 8, 9, 0.1, 0.2, 0.3}, 3, "U1:48:24"},
        {{0, 0, 0}, 7, "M1"},
    };
    for (const Row& r : rows) {
        log.lines.clear();
        c.addPoint(r.values);
        EXPECT_EQ(c.getPreserved(), r.capacity);
        EXPECT_EQ(log.lines, std::vector<std::string> {r.signal});
        // Bytes are capacity × 6 floats × 4.
        EXPECT_EQ(c.getDataSizeInBytes(), r.capacity * 24);
    }
    EXPECT_EQ(c.getNumOfPoints(), 4u);
    EXPECT_EQ(c.vertex(0), (std::vector<float> {1, 2, 3, 0, 0, 0})); // colour stays 0
    EXPECT_EQ(c.vertex(1), (std::vector<float> {4, 5, 6, 0.5f, 0, 0}));
    EXPECT_EQ(c.vertex(2), (std::vector<float> {7, 8, 9, 0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(c.vertex(3), (std::vector<float> {0, 0, 0, 0, 0, 0}));
}

TEST(PointSetData, AddPointNeverWritesPastTheVertex)
{
    // Regression: values beyond the stride, or a missing attribute table, used to write past
    // the vertex array (ASan reports it when it comes back).
    Cloud c({3});
    // With stride 3 the four extra values are dropped, and the vertex holds only x, y, z.
    c.addPoint({1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(c.getNumOfPoints(), 1u);
    EXPECT_EQ(c.vertex(0), (std::vector<float> {1, 2, 3}));
    EXPECT_EQ(c.getPreserved(), 1u);

    Cloud bare;
    bare.clearTable();
    SignalLog log(bare);
    // Without a table no vertex is stored, the array stays null and nothing is emitted.
    bare.addPoint(1, 2, 3);
    bare.addPoint({1, 2});
    Cloud shortValues({3, 3});
    // Fewer than three values are refused even with a table.
    shortValues.addPoint({1, 2});
    EXPECT_EQ(bare.getNumOfPoints(), 0u);
    EXPECT_EQ(bare.getData(), nullptr);
    EXPECT_EQ(shortValues.getNumOfPoints(), 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(PointSetData, AddPointKeepsRunningMeanAndBounds)
{
    Cloud c({3});
    c.addPoint(0, 0, 0);
    c.addPoint(2, 0, 0);
    // The centre is a running mean: (0 + 2) / 2 = 1 in x. After (-1, 6, 3) it becomes 1/3, 2 and
    // 1.
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[0], 1);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[1], 0);
    expectBounds(c.getBounds(), {0, 2, 0, 0, 0, 0});
    c.addPoint(-1, 6, 3);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[0], 1.0 / 3);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[1], 2);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[2], 1);
    expectBounds(c.getBounds(), {-1, 2, 0, 6, 0, 3});
}

TEST(PointSetData, DeletePointMovesTheTailAndKeepsTheAllocatedSize)
{
    struct Row
    {
        const char* name;
        unsigned erase;
        std::vector<std::string> emitted;
        std::vector<float> xs;
    };
    // Four vertices of stride 3, 12 bytes each. Deleting index 0 moves three vertices to offset 0,
    // 36 bytes. Index 2 moves one vertex to 2 × 12 = 24, 12 bytes. The last index moves nothing
    // and emits only modified. Index 4 is out of range and changes nothing.
    const Row rows[] = {
        {"first", 0, {"U1:0:36"}, {1, 2, 3}},
        {"middle", 2, {"U1:24:12"}, {0, 1, 3}},
        {"last", 3, {"m"}, {0, 1, 2}},
        {"out of range", 4, {}, {0, 1, 2, 3}},
    };
    for (const Row& r : rows) {
        Cloud c({3});
        c.setVertices({0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0});
        const unsigned size = c.getDataSizeInBytes();
        SignalLog log(c);
        c.deletePoint(r.erase);
        EXPECT_EQ(log.lines, r.emitted) << r.name;
        // Deleting never shrinks the allocation.
        EXPECT_EQ(c.getDataSizeInBytes(), size) << r.name;
        ASSERT_EQ(c.getNumOfPoints(), r.xs.size()) << r.name;
        for (unsigned i = 0; i < c.getNumOfPoints(); ++i)
            EXPECT_EQ(c.getData()[3 * i], r.xs[i]) << r.name;
        EXPECT_EQ(c.getPreserved(), r.erase < 4 ? 4u : 0u) << r.name;
        // Bounds stay as they were.
        expectBounds(c.getBounds(), {0, 3, 0, 0, 0, 0});
    }
}

TEST(PointSetData, UpdatePointDataRefusesEveryWrongShapeBeforeChangingAnything)
{
    struct Row
    {
        const char* name;
        Eigen::Index rows, cols;
    };
    // The rows must equal the point count, and the columns must lie between 3 and the stride.
    const Row rows[] = {
        {"one row too many", 4, 3},
        {"one row too few", 2, 3},
        {"more columns than the stride", 3, 7},
        {"two columns", 3, 2},
        {"no columns", 3, 0},
        {"empty", 0, 0},
    };
    for (const Row& r : rows) {
        Cloud c({3, 3});
        const std::vector<float> before = {0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 2, 0, 0, 1, 1, 1};
        c.setVertices(before);
        SignalLog log(c);
        const Eigen::MatrixXd points = Eigen::MatrixXd::Constant(r.rows, r.cols, 9.0);
        // Every wrong shape throws the same message.
        try {
            c.updatePointData(points);
            ADD_FAILURE() << r.name << ": no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "pts does not match PointSetObject") << r.name;
        }
        // After the throw the vertex data, signals and bounds are all unchanged.
        EXPECT_EQ(std::vector<float>(c.getData(), c.getData() + 18), before) << r.name;
        EXPECT_TRUE(log.lines.empty()) << r.name;
        expectBounds(c.getBounds(), {0, 2, 0, 0, 0, 0});
    }
}

TEST(PointSetData, UpdatePointDataReplacesLeadingColumnsAndRecomputesBounds)
{
    Cloud c({3, 3});
    c.setVertices({0, 0, 0, 0.25f, 0.5f, 0.75f, 1, 0, 0, 0.25f, 0.5f, 0.75f});
    SignalLog log(c);
    Eigen::MatrixXd p(2, 3);
    // Three columns overwrite only the positions; the colours are kept.
    p << -1, 2, 4, 3, 6, 8;
    c.updatePointData(p);
    // One whole-array update, signalled with offset and length 0.
    EXPECT_EQ(log.lines, std::vector<std::string> {"U1:0:0"});
    EXPECT_EQ(c.vertex(0), (std::vector<float> {-1, 2, 4, 0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(c.vertex(1), (std::vector<float> {3, 6, 8, 0.25f, 0.5f, 0.75f}));
    // Bounds and centre are recomputed: x runs -1 to 3 with centre 1, y 2 to 6 with centre 4, z 4
    // to 8 with centre 6.
    expectBounds(c.getBounds(), {-1, 3, 2, 6, 4, 8});
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[0], 1);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[1], 4);
    EXPECT_DOUBLE_EQ(c.getGravityCenter()[2], 6);

    // All six columns reach the colour too.
    Eigen::MatrixXd q = Eigen::MatrixXd::Constant(2, 6, 0.5);
    c.updatePointData(q);
    EXPECT_EQ(c.vertex(1), (std::vector<float>(6, 0.5f)));
}

TEST(PointSetData, UpdatePointOverwritesOnePositionOnly)
{
    Cloud c({3, 3});
    c.setVertices({0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1});
    SignalLog log(c);
    double xyz[3] = {5, 6, 7};
    // Index 1 is overwritten and announced at 1 × 24 bytes as one 24-byte vertex. Index 2 is past
    // the two points and is ignored without a signal.
    c.updatePoint(1, xyz);
    c.updatePoint(2, xyz);
    EXPECT_EQ(log.lines, std::vector<std::string> {"U1:24:24"});
    EXPECT_EQ(c.vertex(1), (std::vector<float> {5, 6, 7, 1, 1, 1}));
    expectBounds(c.getBounds(), {0, 1, 0, 0, 0, 0}); // left as they were
}

TEST(PointSetData, CenteralizedMovesTheCentreToTheOriginKeepingThePose)
{
    Cloud c({3});
    c.setVertices({1, 2, 3, 3, 4, 5});
    c.setPos(10, 0, 0);
    SignalLog log(c);
    // The centre (2, 3, 4) is subtracted from every point, so (1,2,3) becomes (-1,-1,-1) and
    // (3,4,5) becomes (1,1,1), announced as a reallocation, M1.
    c.centeralized();
    EXPECT_EQ(log.lines, std::vector<std::string> {"M1"});
    EXPECT_EQ(c.vertex(0), (std::vector<float> {-1, -1, -1}));
    EXPECT_EQ(c.vertex(1), (std::vector<float> {1, 1, 1}));
    expectBounds(c.getBounds(), {-1, 1, -1, 1, -1, 1});
    EXPECT_EQ(c.getGravityCenter()[0], 0);
    // The position is not moved to compensate for the shifted points.
    EXPECT_EQ(c.getPos(), Eigen::Vector3d(10, 0, 0));
}

TEST(PointSetData, AttributeLayoutAndPointReadsAreInModelCoordinates)
{
    Cloud mesh({3, 3, 3});
    mesh.setVertices({1, 2, 3, 0.1f, 0.2f, 0.3f, 0, 0, 1, 4, 5, 6, 0.4f, 0.5f, 0.6f, 0, 1, 0});
    // Three attributes of three floats: a stride of 9 floats or 36 bytes. Attribute 2 starts at
    // float 6 and attribute 1 at byte 12.
    EXPECT_EQ(mesh.getStride(), 9);
    EXPECT_EQ(mesh.getStrideInBytes(), 36);
    EXPECT_EQ(mesh.getAttribOffset(2), 6);
    EXPECT_EQ(mesh.getAttribOffsetInByte(1), 12);
    float normal[3];
    // Reads vertex 1, attribute 2: the last three floats of the second vertex.
    mesh.getAttributeValue(1, 2, normal);
    EXPECT_EQ(std::vector<float>(normal, normal + 3), (std::vector<float> {0, 1, 0}));

    mesh.setPos(100, 100, 100);
    // The pose is set to show that getPoint and getEigenPoints ignore it and return model
    // coordinates.
    mesh.setqo(0, 0, 0, 1);
    double xyz[3] = {-7, -7, -7};
    EXPECT_TRUE(mesh.getPoint(1, xyz));
    EXPECT_EQ(Eigen::Vector3d(xyz[0], xyz[1], xyz[2]), Eigen::Vector3d(4, 5, 6));
    // Index 2 is past the two points: the call returns false and leaves xyz as it was.
    EXPECT_FALSE(mesh.getPoint(2, xyz));
    EXPECT_EQ(xyz[0], 4); // untouched

    Eigen::Matrix<double, Eigen::Dynamic, 3> all;
    mesh.getEigenPoints(all);
    ASSERT_EQ(all.rows(), 2);
    EXPECT_EQ(all.row(0), Eigen::RowVector3d(1, 2, 3));
    EXPECT_EQ(all.row(1), Eigen::RowVector3d(4, 5, 6));
}

TEST(PointSetData, FlagSettersSignalOnlyOnAChange)
{
    PointSetObject p;
    SignalLog log(p);
    p.setOpacity(1.f);            // no comparison
    p.setScalarColorOnOff(false); // no comparison
    p.setSelected(false);         // unchanged: nothing
    p.setSelected(true);
    // Three modified signals: opacity, scalar colour, and the one real change of selection.
    EXPECT_EQ(log.lines, (std::vector<std::string> {"m", "m", "m"}));
    EXPECT_TRUE(p.isSelected());
}
