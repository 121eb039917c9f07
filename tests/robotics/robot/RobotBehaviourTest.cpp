// The robot model's operations: link drags, the tool, frames, removal and target poses.
#include "RobotTestSupport.h"

#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/pointsets/MeshObject.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using loadertest::LogCapture;
using loadertest::writeText;
using namespace robottest;

namespace {

// base -(j1: revolute about z, 0.1 m up)-> l1 -(j2: prismatic along z, +-0.1 m)-> l2
//      -(jf: fixed)-> l3, plus a side branch l1 -(js: revolute, limits [0, 2 pi])-> side.
const char* kSmallRobot = R"(<robot name="small">
  <link name="base"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="side"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><origin xyz="0 0 0.1"/>
    <limit lower="-2" upper="2"/></joint>
  <joint name="j2" type="prismatic"><parent link="l1"/><child link="l2"/><origin xyz="0.2 0 0"/>
    <limit lower="-0.1" upper="0.1"/></joint>
  <joint name="js" type="revolute"><parent link="l1"/><child link="side"/><origin xyz="0 0.3 0"/>
    <limit lower="0" upper="6.283185307179586"/></joint>
  <joint name="jf" type="fixed"><parent link="l2"/><child link="l3"/><origin xyz="0 0 0.05"/></joint>
</robot>)";

// Every test starts from the small robot loaded fresh. Its three degrees of freedom are j1, j2 and
// js; the fixed jf is not counted.
class Robot : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("robot"));
    std::unique_ptr<MultiBodyObject> robot = std::make_unique<MultiBodyObject>();

    void SetUp() override
    {
        writeText(dir + "/small.urdf", kSmallRobot);
        ASSERT_TRUE(robot->loadURDFFile((dir + "/small.urdf").toLocal8Bit().constData())) << log.dump();
        // ASSERT inside SetUp aborts the test body when the load or the DoF count is wrong.
        ASSERT_EQ(robot->getDoFs(), 3);
    }
    // Reads all joint values into a vector sized by the current DoF count, so it stays correct
    // after joints are removed.
    std::vector<double> values() const
    {
        std::vector<double> v(size_t(robot->getDoFs()));
        robot->getJointVariable(v.data());
        return v;
    }
    // World position of a link's frame. Lengths come back in millimetres: j1's 0.1 m and j2's 0.2
    // m put l2 at (200, 0, 100) when at home.
    Eigen::Vector3d origin(const char* link) const
    {
        double R[9], t[3];
        robot->getLinkPoseInWorld(link, R, t);
        return Eigen::Vector3d(t[0], t[1], t[2]);
    }
};

} // namespace

TEST_F(Robot, ChainOrderAndStructure)
{
    // Joint variables and links are both listed level by level from the base. l1's children l2 and
    // side come before l2's child l3.
    EXPECT_EQ(robot->getJointVarNames(), (std::vector<std::string> {"j1", "j2", "js"}));
    EXPECT_EQ(robot->getLinkNames(), (std::vector<std::string> {"base", "l1", "l2", "side", "l3"}));
    EXPECT_EQ(robot->getFlange(), robot->getLink("l3"));
    // Joint frames are looked up as links named after their joint with "-frame" appended. The
    // flange frame is that of the fixed joint jf.
    EXPECT_EQ(robot->getFlangeFrame(), robot->getLink("jf-frame"));
    EXPECT_EQ(robot->getJoint("l1", "l2"), robot->getJoint("j2"));
    // getJoint by link pair is directional: parent first, then child.
    EXPECT_EQ(robot->getJoint("l2", "l1"), nullptr);
    EXPECT_EQ(robot->getLinkPair("j2"), std::make_pair(robot->getLink("l1"), robot->getLink("l2")));
    const auto none = robot->getLinkPair("nope");
    EXPECT_EQ(none.first, nullptr);
    EXPECT_EQ(none.second, nullptr);
    EXPECT_EQ(robot->clone(), nullptr);
    EXPECT_STREQ(SerialRobot().getType(), "Serial Robot");
}

// The base link's pose is the robot's own placement. Its rotation is written row-major, so r[1] is
// R(0, 1) and r[3] is R(1, 0).
TEST_F(Robot, BaseLinkReportsTheRobotsOwnPoseRowMajor)
{
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    robot->setqo(Eigen::Quaterniond(R));
    robot->setPos(10, 20, 30);
    double r[9], t[3];
    robot->getLinkPoseInWorld("base", r, t);
    EXPECT_NEAR(r[1], R(0, 1), 1e-15);
    EXPECT_NEAR(r[3], R(1, 0), 1e-15);
    EXPECT_EQ(Eigen::Vector3d(t[0], t[1], t[2]), Eigen::Vector3d(10, 20, 30));
    double untouched[3] = {7, 7, 7};
    // An unknown link name leaves both output arrays as they were.
    robot->getLinkPoseInWorld("nothing", r, untouched);
    EXPECT_EQ(untouched[0], 7);
}

TEST_F(Robot, JointValuesClampAndSignal)
{
    QSignalSpy spy(robot.get(), &SceneObject::modified);
    robot->setJointVariable(0, 5.0);
    // 5 rad is clamped to j1's upper limit of 2.
    EXPECT_EQ(robot->getJointVariable(0)->getJointVar(), 2);
    robot->setJointVariable("j2", 1000.0);
    // The URDF limit of 0.1 m becomes 100 mm, so 1000 clamps to 100.
    EXPECT_EQ(robot->getJoint("j2")->getJointVar(), 100); // mm
    robot->setJointVariable("not-a-joint", 1.0);
    std::map<std::string, double> named {{"js", 1.0}, {"ghost", 2.0}};
    robot->setJointVariable(named);
    // Four joint transforms: the fixed jf has one even though it is no degree of freedom.
    EXPECT_EQ(robot->getJointTfs().size(), 4u);
    // Three signals, one each for j1, j2 and js. Unknown names, alone or in the map, emit nothing.
    EXPECT_EQ(spy.count(), 3);
    robot->goHome();
    EXPECT_EQ(values(), (std::vector<double> {0, 0, 0}));
    EXPECT_NEAR((origin("l2") - Eigen::Vector3d(200, 0, 100)).norm(), 0, 1e-12);
}

// The saved positions are j1 = 0.2 with the others at 0. Each case drags twice from the same press
// and expects the same result, so a drag is measured from the saved values and does not build up.
// In the turning cases the change is 1 rad: 0.2 + 1 = 1.2 and 0.2 - 1 = -0.8. The drag's direction
// around the z axis sets the sign.
TEST_F(Robot, MoveJointTable)
{
    robot->setJointVariable("j1", 0.2);
    robot->saveJointPositions();
    const Eigen::Vector3d o1 = origin("l1");
    struct Case
    {
        const char* what;
        const char* link;
        Eigen::Vector3d p, d;
        std::vector<double> expected;
    } cases[] = {
        {"base link: nothing", "base", {50, 0, 0}, {0, 30, 0}, {0.2, 0, 0}},
        {"picked at the joint origin", "l1", o1, {0, 30, 0}, {0.2, 0, 0}},
        {"100 mm tangential turns by 1 rad (clamped to 2)", "l1", o1 + Eigen::Vector3d(50, 0, 0), {0, 100, 0},
            {1.2, 0, 0}},
        {"reverse drag", "l1", o1 + Eigen::Vector3d(0, 80, 0), {100, 0, 0}, {-0.8, 0, 0}},
        {"prismatic along z by 15 mm", "l2", {0, 0, 0}, {0, 0, 15}, {0.2, 15, 0}},
        {"prismatic clamped to 100 mm", "l2", {0, 0, 0}, {0, 0, 500}, {0.2, 100, 0}},
        {"behind a fixed joint: only the restore", "l3", {0, 0, 0}, {0, 0, 15}, {0.2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        robot->setJointVariable("js", 3.0); // moved since the press: every drag restores it
        for (int twice = 0; twice < 2; ++twice) {
            robot->moveJoint(robot->getLink(c.link), c.p.data(), c.d.data());
            const std::vector<double> v = values();
            EXPECT_NEAR(v[0], c.expected[0], 1e-12);
            EXPECT_NEAR(v[1], c.expected[1], 1e-12);
            // For the base-link case the third joint is left unchecked.
            if (std::string(c.link) != "base") {
                EXPECT_NEAR(v[2], c.expected[2], 1e-12);
            }
        }
    }
    QSignalSpy spy(robot.get(), &SceneObject::modified);
    const double p[3] = {0, 0, 0}, d[3] = {1, 1, 1};
    // Dragging the base link changes nothing and emits no signal.
    robot->moveJoint(robot->getBaseLink(), p, d);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(Robot, ToolFollowsTheFlangeAndIsForgottenWhenDestroyed)
{
    // The test allocates the tool and deletes it itself below.
    auto* tool = new MeshObject;
    tool->setPos(5, 0, 0);
    // A link of the robot itself is refused as the tool.
    robot->setTool(robot->getLink("l2")); // a part of the robot is no tool
    EXPECT_EQ(robot->getTool(), nullptr);
    QSignalSpy spy(robot.get(), &SceneObject::modified);
    robot->setTool(tool);
    EXPECT_EQ(robot->getTool(), tool);
    EXPECT_EQ(spy.count(), 1);
    // Setting the same tool again emits no second signal.
    robot->setTool(tool);
    EXPECT_EQ(spy.count(), 1);
    RigidTransformObject* node = tool->getTfObject();
    ASSERT_TRUE(node);
    // The tool's transform is hung under the flange's transform, so it follows the chain.
    EXPECT_EQ(node->getParentTransform(), robot->getFlange()->getTfObject());
    robot->setJointVariable("j2", 40.0);
    // j1 is 0.1 m up (100 mm), the slide adds 40 mm, and jf adds 0.05 m (50 mm), so the tool
    // node's global z is 190.
    EXPECT_NEAR(node->getGlobalXYZ()[2], 100 + 40 + 50, 1e-12);
    robot->setTool(nullptr);
    EXPECT_EQ(node->getParentTransform(), nullptr);
    // Signals so far: attach 1, the j2 move 2, detach 3.
    EXPECT_EQ(spy.count(), 3);
    robot->setTool(tool);
    delete tool;
    EXPECT_EQ(robot->getTool(), nullptr);
    // Attaching again gives 4, and destroying the tool gives 5. The robot then reports no tool,
    // without its own setTool call.
    EXPECT_EQ(spy.count(), 5);
}

TEST_F(Robot, ShowFramesHidesOnlyFrames)
{
    robot->showFrames(false);
    for (const auto& entry : robot->getBodies()) {
        // Only AxisFrameObject bodies are hidden; every link keeps its visibility.
        const bool frame = qobject_cast<AxisFrameObject*>(entry.second) != nullptr;
        EXPECT_EQ(entry.second->isVisible(), !frame) << entry.first;
    }
    robot->showFrames(true);
    EXPECT_TRUE(robot->getLink("j1-frame")->isVisible());
}

TEST_F(Robot, RemovingALinkUpdatesEveryTable)
{
    robot->setJointVariable("js", 1.5);
    // Saves j1 = 0, j2 = 0 and js = 1.5, before the removal changes the joint list.
    robot->saveJointPositions();
    QPointer<PointSetObject> l2 = robot->getLink("l2");
    QPointer<PointSetObject> l3 = robot->getLink("l3");
    QPointer<JointTransformObject> j2 = robot->getJoint("j2");
    // Removing l2 also destroys its descendant l3 and the joint j2 that led to it. The QPointers
    // going null show the objects were deleted, not merely unlisted.
    robot->removeLink("l2");
    EXPECT_TRUE(l2.isNull());
    EXPECT_TRUE(l3.isNull());
    EXPECT_TRUE(j2.isNull());
    EXPECT_EQ(robot->getDoFs(), 2);
    EXPECT_EQ(robot->getJointVarNames(), (std::vector<std::string> {"j1", "js"}));
    EXPECT_EQ(robot->getLinkNames(), (std::vector<std::string> {"base", "l1", "side"}));
    EXPECT_EQ(robot->getJointNames(), (std::vector<std::string> {"j1", "js"}));
    EXPECT_FALSE(robot->getLink("jf-frame"));
    EXPECT_FALSE(robot->getLink("j2-frame"));
    EXPECT_EQ(robot->getLinkTfs().count("l3"), 0u);
    EXPECT_EQ(robot->getInertials().count("l2"), 0u);
    EXPECT_EQ(robot->getHierarchy().at("l1").second, std::vector<std::string> {"side"});
    // With l3 gone, the flange moves to the remaining end, side, and the flange frame to js's
    // frame.
    EXPECT_EQ(robot->getFlange(), robot->getLink("side"));
    EXPECT_EQ(robot->getFlangeFrame(), robot->getLink("js-frame"));
    // The array forms now run over the two joints left; the saved values kept their pairing.
    robot->setJointVariable("js", 0.5);
    robot->restoreJointPositions();
    // The restore gives j1 its saved 0 and js its saved 1.5, not j2's old slot value, so saved
    // values follow joint names.
    EXPECT_EQ(values(), (std::vector<double> {0, 1.5}));
    robot->goHome();

    // Removing a joint removes its child link too, and the flange falls back to l1.
    robot->removeJoint("js");
    EXPECT_EQ(robot->getDoFs(), 1);
    EXPECT_FALSE(robot->getLink("side"));
    EXPECT_FALSE(robot->getJoint("js"));
    EXPECT_EQ(robot->getFlange(), robot->getLink("l1"));
    // The base link stays. One log line containing "cannot be removed" is written.
    robot->removeLink("base"); // refused with a line
    EXPECT_TRUE(robot->getBaseLink());
    EXPECT_EQ(log.count(QStringLiteral("cannot be removed")), 1);
}

TEST_F(Robot, TargetPoseNeedsAMatchingModel)
{
    robot->setJointVariable("js", 0.7);
    const std::vector<double> before = values();
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // With no kinematic model loaded, a target is ignored.
    robot->setTargetPose(T); // no model
    EXPECT_EQ(values(), before);
    writeText(dir + "/two.json",
        "{\"dof\": 2, \"A\": [[0, 0, 1, 0, 0, 0], [0, 0, 1, 0, 0, 0]], \"M\": [[0,0,0,0,0,0],[0,0,0,0,0,0]],"
        " \"ME\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}");
    ASSERT_TRUE(robot->loadRobotJsonFile((dir + "/two.json").toLocal8Bit().constData()));
    // The model has two joints and the robot three. A model whose joint count differs is not used.
    robot->setTargetPose(T); // 2 joints in the model, 3 in the robot
    EXPECT_EQ(values(), before);
}

// The model's A rows are screw axes, with the prismatic one purely linear along z. The M rows hold
// a rotation vector followed by a translation, in metres.
TEST_F(Robot, TargetPoseConvertsSlidesAndKeepsRevolutesInsideTheirLimits)
{
    // The model mirrors the URDF chain to the side link: j1 about z at 0.1 m, j2 sliding along
    // z 0.2 m out, js about z 0.3 m along y from l1 (js comes last so its frame is the end).
    writeText(dir + "/model.json", R"({"dof": 3,
        "A": [[0, 0, 1, 0, 0, 0], [0, 0, 0, 0, 0, 1], [0, 0, 1, 0, 0, 0]],
        "M": [[0, 0, 0, 0, 0, 0.1], [0, 0, 0, 0.2, 0, 0], [0, 0, 0, -0.2, 0.3, 0]],
        "ME": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]})");
    ASSERT_TRUE(robot->loadRobotJsonFile((dir + "/model.json").toLocal8Bit().constData()));
    // js at 4 rad (inside [0, 2 pi]) and the slide at 60 mm: the target is the side frame
    // with the slide's height added.
    robot->setJointVariable("j1", 0.3);
    // The start values are js 3.9 and j2 50 mm, next to the target's 4 rad and 60 mm.
    robot->setJointVariable("js", 3.9);
    robot->setJointVariable("j2", 50.0);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // The target orientation is the summed turn about z, 0.3 + 4.0 rad. Its position is l1's 300
    // mm side offset turned by 0.3, raised by 100 mm from j1 plus 60 mm of slide.
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3 + 4.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    T.block<3, 1>(0, 3) =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d(0, 300, 0) + Eigen::Vector3d(0, 0, 100 + 60);
    robot->setTargetPose(T);
    const std::vector<double> v = values();
    EXPECT_NEAR(v[0], 0.3, 1e-6);
    // The model's slide is in metres, and the robot stores it as 60 mm.
    EXPECT_NEAR(v[1], 60, 1e-3);
    EXPECT_NEAR(v[2], 4.0, 1e-6); // not 4 - 2 pi, which the joint would clamp to 0

    // Unreachable and NaN targets leave every joint as it was.
    const std::vector<double> before = values();
    Eigen::Matrix4d far = T;
    far(0, 3) = 1e5;
    Eigen::Matrix4d bad = T;
    bad(2, 3) = std::nan("");
    Eigen::Matrix4d badRotation = T;
    badRotation(1, 1) = std::nan("");
    // A point 100 m away, a NaN in the translation, and a NaN in the rotation must each leave all
    // three values unchanged.
    for (const Eigen::Matrix4d& target : {far, bad, badRotation}) {
        robot->setTargetPose(target);
        EXPECT_EQ(values(), before);
    }
}
