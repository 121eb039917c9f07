// A URDF robot through the model loader's thread, then posed by its JSON model: target poses,
// flange-frame drags, link drags, the tool, and a clean destruction.
#include "RobotTestSupport.h"

#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/AxisObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/loaders/ModelLoader.h"
#include "scene/ui/LoadDialogs.h"
#include "scene/io/ModelReaders.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <random>

using loadertest::LogCapture;
using loadertest::writeText;
using namespace robottest;

namespace {

// Receives the loader's output in place of a real scene. addPolyData records each object's reset
// flag and whether it ran on the QCoreApplication's thread. It also takes ownership through owned,
// so clearing owned deletes every loaded object. The other two add methods only count arrivals.
class FakeScene : public QObject
{
public:
    void addVolume(VolumeObject*) { ++others; }
    void addPolyData(PointSetObject* p, bool reset)
    {
        resets.push_back(reset);
        onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        owned.emplace_back(p);
    }
    void addSceneObject(SceneObject*) { ++others; }
    std::vector<std::unique_ptr<PointSetObject>> owned;
    std::vector<bool> resets, onGuiThread;
    int others = 0;
};

// The arm with its last axis along the flange's z through the flange origin, so that a turn
// about the flange's z is a turn of the last joint alone.
Arm wristArm()
{
    // Joint6 turns about its own z, and the flange origin sits at (0, 0, 0.1) on that axis. The
    // flange's only rotation is a yaw of 0.3 about z, which keeps z shared with joint6.
    Arm arm = sixAxisArm();
    Joint& j6 = arm.joints[5];
    j6.axis[0] = 0;
    j6.axis[1] = 0;
    j6.axis[2] = 1;
    Joint& flange = arm.joints[6];
    flange.xyz[0] = flange.xyz[1] = 0;
    flange.xyz[2] = 0.1;
    flange.rpy[0] = flange.rpy[1] = 0;
    flange.rpy[2] = 0.3;
    return arm;
}

// Packs the row-major R (R[3*i+j] is row i, column j) and t from getLinkPoseInWorld into a
// homogeneous 4x4. The URDF tests compare t with 1000 times KDL's metres, so it is in millimetres.
Eigen::Matrix4d linkPose(MultiBodyObject& robot, const char* link)
{
    double R[9], t[3];
    robot.getLinkPoseInWorld(link, R, t);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            T(i, j) = R[3 * i + j];
        T(i, 3) = t[i];
    }
    return T;
}

// setTargetPose is fed this: the world pose premultiplied by the inverse model matrix. With a
// model matrix that is only a shift to (-200, 50, 30), a world position (0, 0, 0) becomes (200,
// -50, -30).
Eigen::Matrix4d inModelFrame(MultiBodyObject& robot, const Eigen::Matrix4d& world)
{
    Eigen::Matrix4d model = robot.getModelMatrix();
    return model.inverse() * world;
}

class RobotLoad : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("load"));
    FakeScene scene;

    // Waits up to 120 s for the worker object to be destroyed, which clears the QPointer. qWaitFor
    // keeps the event loop running, so queued deliveries to scene happen meanwhile. EXPECT is used
    // because gtest's fatal assertions need a void function. Returns null when nothing arrived or
    // the last object is not a MultiBodyObject.
    MultiBodyObject* loadThroughThread(const QString& path)
    {
        QPointer<ModelIOWorkerThread> thread = startModelLoad(&scene, {path});
        EXPECT_TRUE(thread);
        EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 120000));
        if (scene.owned.empty())
            return nullptr;
        return qobject_cast<MultiBodyObject*>(scene.owned.back().get());
    }
};

} // namespace

TEST_F(RobotLoad, RobotArrivesOnTheGuiThreadWithEveryPart)
{
    const Arm arm = sixAxisArm();
    MultiBodyObject* robot = loadThroughThread(writeArm(dir, arm, fileOrder(arm), "my_arm.urdf"));
    ASSERT_TRUE(robot) << log.dump();
    EXPECT_STREQ(robot->getName(), "arm6"); // the URDF's name, not the file's
    EXPECT_TRUE(scene.onGuiThread.back());
    EXPECT_TRUE(scene.resets.back());
    QThread* gui = QCoreApplication::instance()->thread();
    int parts = 0;
    // Every child object, however deeply nested, must be on the GUI thread; the class name tells
    // which one stayed behind.
    for (QObject* o : robot->findChildren<QObject*>()) {
        EXPECT_EQ(o->thread(), gui) << o->metaObject()->className();
        ++parts;
    }
    // sixAxisArm has 8 links and 7 joints, with one frame per joint, so the strict inequality
    // needs more than these 22 children.
    EXPECT_GT(parts, 8 + 7 + 7); // links, frames, joints and their own parts
    EXPECT_EQ(robot->thread(), gui);
    EXPECT_EQ(robot->getDoFs(), 6);
    EXPECT_EQ(log.lines().size(), 0) << log.dump();
}

TEST_F(RobotLoad, RefusedFileGivesOneLineAndNoObject)
{
    // Two links of one name make the reader refuse the file.
    writeText(dir + "/bad.urdf", "<robot name=\"x\"><link name=\"a\"/><link name=\"a\"/></robot>");
    EXPECT_EQ(loadThroughThread(dir + "/bad.urdf"), nullptr);
    EXPECT_TRUE(scene.owned.empty());
    EXPECT_EQ(log.lines().size(), 1) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("two links are named \"a\"")), 1) << log.dump();
}

TEST_F(RobotLoad, TargetPosesAreReachedFromNearbyPostures)
{
    const Arm arm = wristArm();
    MultiBodyObject* robot = loadThroughThread(writeArm(dir, arm, fileOrder(arm)));
    ASSERT_TRUE(robot) << log.dump();
    writeText(dir + "/arm.json", armJson(arm));
    ASSERT_TRUE(robot->loadRobotJsonFile((dir + "/arm.json").toLocal8Bit().constData())) << log.dump();
    // Tilting and shifting the base makes the model matrix neither identity nor a pure shift, so
    // the world-to-model conversion is exercised.
    robot->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized())));
    robot->setPos(-200, 50, 30);

    // Seed 5 repeats the 20 trials on every run. Each qStar joint lies in [-1.5, 1.5] and each
    // seed within 0.3 of it, so the solver starts near a posture that reaches the pose.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.5, 1.5), near(-0.3, 0.3);
    int reached = 0;
    for (int trial = 0; trial < 20; ++trial) {
        double qStar[6], seed[6];
        for (int i = 0; i < 6; ++i) {
            qStar[i] = u(rng);
            seed[i] = qStar[i] + near(rng);
        }
        robot->setJointVariable(qStar);
        const Eigen::Matrix4d world = linkPose(*robot, "flange");
        robot->setJointVariable(seed);
        robot->setTargetPose(inModelFrame(*robot, world));
        const Eigen::Matrix4d got = linkPose(*robot, "flange");
        // A trial counts when the flange origin is within 1e-3 of the target and every rotation
        // entry is within 1e-6; one miss in 20 is allowed.
        if ((got.block<3, 1>(0, 3) - world.block<3, 1>(0, 3)).norm() < 1e-3 &&
            (got.topLeftCorner<3, 3>() - world.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff() < 1e-6)
            ++reached;
    }
    EXPECT_GE(reached, 19);
}

TEST_F(RobotLoad, FlangeFrameDragsMoveAndTurnTheFlange)
{
    const Arm arm = wristArm();
    MultiBodyObject* robot = loadThroughThread(writeArm(dir, arm, fileOrder(arm)));
    ASSERT_TRUE(robot) << log.dump();
    writeText(dir + "/arm.json", armJson(arm));
    ASSERT_TRUE(robot->loadRobotJsonFile((dir + "/arm.json").toLocal8Bit().constData()));
    robot->setPos(30, 0, -10);
    const double start[6] = {0.3, -0.4, 1.2, 0.4, 0.8, 0.2}; // folded, well inside the reach
    robot->setJointVariable(start);

    AxisFrameObject* frame = robot->getFlangeFrame();
    ASSERT_TRUE(frame);
    // Records the flange's z axis (third column), which both drags below use.
    const Eigen::Matrix4d before = linkPose(*robot, "flange");
    const Eigen::Vector3d z = before.block<3, 1>(0, 2);

    // Translate along the frame's Z by s = 25 mm: d is minus s along the axis.
    frame->capturePose();
    const Eigen::Vector3d d = -25 * z;
    frame->dragTranslateTarget(frame->getArrow(2), d.data());
    const Eigen::Matrix4d moved = linkPose(*robot, "flange");
    // The flange must end 25 along +z, opposite to d, with its orientation unchanged.
    EXPECT_LT((moved.block<3, 1>(0, 3) - (before.block<3, 1>(0, 3) + 25 * z)).norm(), 1e-3);
    EXPECT_LT((moved.topLeftCorner<3, 3>() - before.topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-6);

    // Back to the start, then turn about Z by a drag of a tenth of the frame's size.
    robot->setJointVariable(start);
    frame->capturePose();
    // wristArm makes a turn about the flange z a turn of joint6 alone. So joints 1 to 5 must stay
    // within 1e-6, and joint6 must gain 0.314 rad for this drag.
    const Eigen::Vector3d turn = -(frame->getSize() / 10) * z;
    frame->dragRotateTarget(frame->getArrow(2), turn.data());
    double q[6];
    robot->getJointVariable(q);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(q[i], start[i], 1e-6) << i;
    EXPECT_NEAR(q[5], start[5] + 0.314, 1e-6);

    // A frame that is no robot's ignores target drags.
    AxisFrameObject loose(100);
    loose.dragTranslateTarget(loose.getArrow(0), d.data());
}

TEST_F(RobotLoad, DestroyingTheRobotWithAToolAttachedIsClean)
{
    const Arm arm = sixAxisArm();
    MultiBodyObject* robot = loadThroughThread(writeArm(dir, arm, fileOrder(arm)));
    ASSERT_TRUE(robot);
    // The test owns the tool, not the robot, so the tool outlives the robot's deletion at the
    // clear below.
    auto tool = std::make_unique<MeshObject>();
    robot->setTool(tool.get());
    robot->setJointVariable("joint3", 0.5);
    scene.owned.clear(); // deletes the robot; the tool survives it
    // The tool keeps its transform object, whose parent transform must be null rather than point
    // into the deleted robot.
    ASSERT_TRUE(tool->getTfObject());
    EXPECT_EQ(tool->getTfObject()->getParentTransform(), nullptr);
}
