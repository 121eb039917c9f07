// "Record Path": the yellow flange path, its scale, its lifetime and its bound.
#include "PanelFixture.h"
#include "LoaderTestSupport.h"

#include <QPointer>

using brennotest::kPi;

class PathRecording : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        chooseRobot();
        box("checkBoxEC")->setChecked(true);
    }
    PolylineObject* pathInScene() const
    {
        return qobject_cast<PolylineObject*>(scene->getPolyDataFromName("robot path"));
    }
    std::vector<float> vertex(PolylineObject* path, unsigned i) const
    {
        const float* d = path->getData() + size_t(i) * size_t(path->getStride());
        return std::vector<float>(d, d + 9);
    }
};

// Vertex: flange position, then its z axis, then its y axis. At turn pi/2 and slide 30 mm the
// flange is at (0, 80, 100) with z up and y along world -x.
TEST_F(PathRecording, TheFirstMessageAddsAYellowScaledPathToTheScene)
{
    spin("doubleSpinBoxScaleX")->setValue(5);
    spin("doubleSpinBoxScaleY")->setValue(6);
    spin("doubleSpinBoxScaleZ")->setValue(7);
    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(module->getPath());
    EXPECT_EQ(pathInScene(), nullptr); // nothing shown before the first point

    ASSERT_TRUE(sendAndSettle(peer, "robot;1.5707963267948966;30;x"));
    PolylineObject* path = pathInScene();
    ASSERT_TRUE(path);
    EXPECT_EQ(path, module->getPath());
    EXPECT_EQ(
        std::vector<float>(path->getMaterialColor(), path->getMaterialColor() + 3), std::vector<float>({1, 1, 0}));
    EXPECT_EQ(std::vector<float>(path->getScale(), path->getScale() + 3), std::vector<float>({5, 6, 7}));
    EXPECT_TRUE(path->getPoseState());
    ASSERT_EQ(path->getNumOfPoints(), 1u);
    const std::vector<float> expected = {0, 80, 100, 0, 0, 1, -1, 0, 0};
    const std::vector<float> first = vertex(path, 0);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(first[size_t(i)], expected[size_t(i)], 1e-4) << i;

    // Messages that change nothing still record; queries do not.
    const struct
    {
        const char* datagram;
        unsigned vertices;
    } steps[] = {
        {"robot;0.1;0.2", 2}, // values without closing field
        {"ROBOT;0", 3},       // not a command
        {"tool;x", 4},        // no robot-model tool
        {"robot;x", 4},       // query
        {"robot;0;0;x", 5},   // back home
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.datagram);
        ASSERT_TRUE(sendAndSettle(peer, s.datagram));
        EXPECT_EQ(path->getNumOfPoints(), s.vertices);
    }
    (void)peer.receive(); // the query's reply
    const std::vector<float> home = vertex(path, 4);
    EXPECT_NEAR(home[0], 50, 1e-4);
    EXPECT_NEAR(home[1], 0, 1e-4);
    EXPECT_NEAR(home[7], 1, 1e-6); // y axis along world y again

    // The scale follows the boxes at once.
    spin("doubleSpinBoxScaleX")->setValue(9);
    EXPECT_EQ(std::vector<float>(path->getScale(), path->getScale() + 3), std::vector<float>({9, 6, 7}));

    // Off: the path leaves the Scene; on again: a new, empty path.
    QPointer<PolylineObject> old = path;
    box("checkBoxRP")->setChecked(false);
    EXPECT_EQ(pathInScene(), nullptr);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(module->getPath(), nullptr);
    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(module->getPath());
    EXPECT_EQ(module->getPath()->getNumOfPoints(), 0u);
}

TEST_F(PathRecording, APathThatNeverGotAPointIsDeletedWhenRecordingStops)
{
    box("checkBoxRP")->setChecked(true);
    QPointer<PolylineObject> unused = module->getPath();
    ASSERT_TRUE(unused);
    const size_t held = scene->getPolyDataCollection().size();
    box("checkBoxRP")->setChecked(false);
    EXPECT_TRUE(unused.isNull());
    EXPECT_EQ(scene->getPolyDataCollection().size(), held);
    // Unchecked "ExternalControl": nothing recorded, nothing added.
    box("checkBoxEC")->setChecked(false);
    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(sendAndSettle(peer, "robot;1;1;x"));
    EXPECT_EQ(pathInScene(), nullptr);
    EXPECT_EQ(brennotest::jointValues(*robot), std::vector<double>({0, 0}));
}

// Somebody deletes the path from the Scene while recording (the Data Manager): the panel lets
// go of it and unchecks "Record Path"; later messages must not touch the deleted path.
TEST_F(PathRecording, DeletingThePathWhileRecordingEndsTheRecording)
{
    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(sendAndSettle(peer, "robot;0;10;x"));
    PolylineObject* path = pathInScene();
    ASSERT_TRUE(path);
    scene->deletePolyData(path);
    EXPECT_FALSE(box("checkBoxRP")->isChecked());
    EXPECT_EQ(module->getPath(), nullptr);
    ASSERT_TRUE(sendAndSettle(peer, "robot;0;20;x"));
    ASSERT_TRUE(sendAndSettle(peer, "hello;there"));
    EXPECT_EQ(pathInScene(), nullptr);
    spin("doubleSpinBoxScaleY")->setValue(3); // no path to rescale

    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(sendAndSettle(peer, "robot;0;30;x"));
    ASSERT_TRUE(pathInScene());
    EXPECT_EQ(pathInScene()->getNumOfPoints(), 1u);
}

TEST_F(PathRecording, BeyondTheBoundVerticesAreDroppedWithOneLine)
{
    EXPECT_EQ(PathRecorder::kMaxPathVertices, 1000000u);
    module->setPathVertexLimit(3);
    box("checkBoxRP")->setChecked(true);
    loadertest::LogCapture log;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(sendAndSettle(peer, "robot;0;" + QByteArray::number(i) + ";x"));
    ASSERT_TRUE(pathInScene());
    EXPECT_EQ(pathInScene()->getNumOfPoints(), 3u);
    EXPECT_EQ(log.count("further vertices are dropped until the next recording"), 1) << log.dump();
    // The joints still follow; only the path stops growing.
    EXPECT_EQ(brennotest::jointValues(*robot)[1], 5);

    box("checkBoxRP")->setChecked(false);
    box("checkBoxRP")->setChecked(true);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(sendAndSettle(peer, "robot;0;" + QByteArray::number(i) + ";x"));
    EXPECT_EQ(pathInScene()->getNumOfPoints(), 3u);
    EXPECT_EQ(log.count("further vertices are dropped"), 2) << log.dump();
}

// With a robot-model tool the tool's joints answer "tool" messages and its flange is recorded.
TEST_F(PathRecording, ARobotModelToolIsSetAndRecordedThroughToolMessages)
{
    auto* second = brennotest::loadRobot(brennotest::revoluteChainUrdf(3, "gripper"), "gripper.urdf").release();
    scene->addPolyData(second, false);
    module->onToolChanged(second);
    box("checkBoxRP")->setChecked(true);

    peer.send("tool;x", panelPort());
    EXPECT_EQ(peer.receive(), QByteArray("0;0;0;\n"));
    ASSERT_TRUE(sendAndSettle(peer, "tool;0.5;-0.25;9;x"));
    EXPECT_EQ(brennotest::jointValues(*second), std::vector<double>({0.5, -0.25, 3}));
    EXPECT_EQ(brennotest::jointValues(*robot), std::vector<double>({0, 0}));
    peer.send("tool;x", panelPort());
    EXPECT_EQ(peer.receive(), QByteArray("0.5;-0.25;3;\n"));

    PolylineObject* path = pathInScene();
    ASSERT_TRUE(path);
    ASSERT_EQ(path->getNumOfPoints(), 1u);
    double R[9] = {}, t[3] = {};
    second->getLinkPoseInWorld("flange", R, t);
    const float* v = path->getData();
    EXPECT_NEAR(v[0], t[0], 1e-3);
    EXPECT_NEAR(v[1], t[1], 1e-3);
    EXPECT_NEAR(v[2], t[2], 1e-3);
    EXPECT_NEAR(v[3], R[2], 1e-6);
    EXPECT_NEAR(v[6], R[1], 1e-6);
    // A robot set message records the tool's flange too.
    ASSERT_TRUE(sendAndSettle(peer, "robot;0;0;x"));
    EXPECT_EQ(path->getNumOfPoints(), 2u);
}

TEST_F(PathRecording, ARobotWithoutFlangeRecordsNothing)
{
    auto* empty = new MultiBodyObject();
    scene->addPolyData(empty, false);
    chooseRobot(empty);
    box("checkBoxRP")->setChecked(true);
    peer.send("robot;x", panelPort());
    EXPECT_EQ(peer.receive(), QByteArray("\n"));
    ASSERT_TRUE(sendAndSettle(peer, "robot;1;x"));
    ASSERT_TRUE(sendAndSettle(peer, "robot;0.5;0.5;x"));
    EXPECT_EQ(pathInScene(), nullptr);
    EXPECT_EQ(module->getPath()->getNumOfPoints(), 0u);
}
