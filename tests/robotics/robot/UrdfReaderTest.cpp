// The URDF reader: link poses against urdfdom's parse and KDL frames, joint order, limits,
// mesh paths, and files it must refuse or survive.
#include "RobotTestSupport.h"

#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/pointsets/MeshObject.h"
#include "support/GermanLocale.h"

#include <urdf_parser/urdf_parser.h>

#include <kdl/frames.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <random>

using loadertest::LogCapture;
using loadertest::writeText;
using namespace robottest;

namespace {

// Each test gets a fresh folder and a capture of the log lines.
class Urdf : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("urdf"));

    // Expects loadURDFFile to return expectOk and dumps the log otherwise. The robot is returned
    // either way, so refused loads can be checked for emptiness.
    std::unique_ptr<MultiBodyObject> load(const QString& path, bool expectOk = true)
    {
        auto robot = std::make_unique<MultiBodyObject>();
        EXPECT_EQ(robot->loadURDFFile(path.toLocal8Bit().constData()), expectOk) << log.dump();
        return robot;
    }
    // Writes text under the test folder and returns its path; the table tests reuse one name and
    // overwrite it each case.
    QString write(const char* name, const std::string& text)
    {
        const QString path = dir + "/" + name;
        writeText(path, text);
        return path;
    }
};

// KDL's Quaternion takes x, y, z, w in that order.
KDL::Frame originOf(const urdf::Pose& p)
{
    return KDL::Frame(KDL::Rotation::Quaternion(p.rotation.x, p.rotation.y, p.rotation.z, p.rotation.w),
        KDL::Vector(p.position.x, p.position.y, p.position.z));
}

// World frame of every link from urdfdom's tree and KDL's frame algebra.
void kdlLinkFrames(const urdf::ModelInterfaceSharedPtr& model, const urdf::LinkConstSharedPtr& link,
    const KDL::Frame& frame, const std::map<std::string, double>& q, std::map<std::string, KDL::Frame>& out)
{
    out[link->name] = frame;
    for (const urdf::JointSharedPtr& joint : link->child_joints) {
        KDL::Frame motion = KDL::Frame::Identity();
        const KDL::Vector axis(joint->axis.x, joint->axis.y, joint->axis.z);
        const double value = q.count(joint->name) ? q.at(joint->name) : 0.0;
        if (joint->type == urdf::Joint::REVOLUTE || joint->type == urdf::Joint::CONTINUOUS)
            motion = KDL::Frame(KDL::Rotation::Rot(axis, value));
        else if (joint->type == urdf::Joint::PRISMATIC)
            motion = KDL::Frame(axis * value);
        kdlLinkFrames(model, model->getLink(joint->child_link_name),
            frame * originOf(joint->parent_to_joint_origin_transform) * motion, q, out);
    }
}

void expectPosesMatchKdl(MultiBodyObject& robot, const QString& path, std::mt19937& rng)
{
    const urdf::ModelInterfaceSharedPtr model = urdf::parseURDFFile(path.toStdString());
    ASSERT_TRUE(model);
    std::uniform_real_distribution<double> u(-2, 2);
    std::map<std::string, double> q;
    // Each movable joint gets a value in [-2, 2], set on the robot by name and recorded in q for
    // KDL.
    for (const std::string& name : robot.getJointVarNames()) {
        q[name] = u(rng);
        robot.setJointVariable(name.c_str(), q[name]);
    }
    // The robot itself is posed too.
    const Eigen::Quaterniond pose = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    robot.setqo(pose);
    robot.setPos(120, -40, 300);
    // The robot's position is in millimetres, so setPos(120, -40, 300) matches a KDL base at
    // (0.12, -0.04, 0.3) m. Positions are compared with 1000 times KDL's metres.
    const KDL::Frame base(
        KDL::Rotation::Quaternion(pose.x(), pose.y(), pose.z(), pose.w()), KDL::Vector(0.12, -0.04, 0.3));
    std::map<std::string, KDL::Frame> frames;
    kdlLinkFrames(model, model->getRoot(), base, q, frames);
    // The robot must list as many links as urdfdom's tree reaches from its root.
    ASSERT_EQ(frames.size(), robot.getLinkNames().size());
    for (const auto& entry : frames) {
        double R[9], t[3];
        robot.getLinkPoseInWorld(entry.first.c_str(), R, t);
        const KDL::Frame& f = entry.second;
        for (int i = 0; i < 3; ++i) {
            // Tolerances are 1e-9 mm on positions and 1e-12 on each rotation entry.
            EXPECT_NEAR(t[i], 1000 * f.p(i), 1e-9) << entry.first;
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(R[3 * i + j], f.M(i, j), 1e-12) << entry.first;
        }
    }
}

} // namespace

TEST_F(Urdf, ArmFileIsValidForTheUrdfChecker)
{
    const QString path = writeArm(dir, sixAxisArm(), fileOrder(sixAxisArm()));
    std::string out;
    // Runs urdfdom's check_urdf through the shell with the path in single quotes. It requires exit
    // status 0 and the success message.
    EXPECT_EQ(tarvex::test::runCommand("check_urdf '" + path.toStdString() + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Successfully Parsed XML"), std::string::npos) << out;
}

TEST_F(Urdf, LinkPosesMatchKdlInFileOrderAndChildFirstOrder)
{
    const Arm arm = sixAxisArm();
    // Reversed, the flange joint comes first and joint1 last, so every joint appears before the
    // joint that places its parent link.
    std::vector<int> childFirst = fileOrder(arm);
    std::reverse(childFirst.begin(), childFirst.end());
    // One generator serves both orders and all ten trials, so each trial draws new joint values;
    // seed 17 repeats them from run to run.
    std::mt19937 rng(17);
    for (const auto& order : {fileOrder(arm), childFirst}) {
        const QString path = writeArm(dir, arm, order);
        auto robot = load(path);
        EXPECT_STREQ(robot->getName(), "arm6");
        EXPECT_EQ(robot->getDoFs(), 6);
        // Joint variables come out in chain order even from the reversed file.
        EXPECT_EQ(robot->getJointVarNames(),
            (std::vector<std::string> {"joint1", "joint2", "joint3", "joint4", "joint5", "joint6"}));
        EXPECT_EQ(robot->getLinkNames().front(), "base_link");
        EXPECT_EQ(robot->getFlange(), robot->getLink("flange"));
        ASSERT_TRUE(robot->getFlangeFrame());
        // A joint's frame is named after the joint with a "-frame" suffix.
        EXPECT_STREQ(robot->getFlangeFrame()->getName(), "flange_joint-frame");
        // Link meshes are in millimetres: the base box is 50 x 40 x 100 mm.
        auto* base = qobject_cast<MeshObject*>(robot->getBaseLink());
        ASSERT_TRUE(base);
        EXPECT_GT(base->getNumOfPrimitives(), 0u);
        // Bounds 4 and 5 are z min and z max, so the 0.1 m base box must measure 100.
        EXPECT_NEAR(base->getBounds()[5] - base->getBounds()[4], 100, 1e-4);
        for (int trial = 0; trial < 5; ++trial)
            expectPosesMatchKdl(*robot, path, rng);
    }
    EXPECT_EQ(log.lines().size(), 0) << log.dump();
}

TEST_F(Urdf, LimitsTable)
{
    // Every case is one joint j from link a to b, with the given type and limit element.
    const std::string links = "<link name=\"a\"/><link name=\"b\"/>";
    auto joint = [&](const std::string& type, const std::string& limit) {
        return "<robot name=\"r\">" + links + "<joint name=\"j\" type=\"" + type +
               "\"><parent link=\"a\"/><child link=\"b\"/>" + limit + "</joint></robot>";
    };
    // Prismatic limits are expected in millimetres, so ±0.05 m becomes ±50 and an absent limit
    // becomes ±1000π. Revolute takes -π for an absent or unparsable lower. Continuous ignores its
    // limit and gets ±π. Fixed, planar and floating give 0, 0 and no DoF.
    struct Case
    {
        const char* type;
        const char* limit;
        double lower, upper;
        int dofs;
    } cases[] = {
        {"revolute", "", -kPi, kPi, 1},
        {"revolute", "<limit upper=\"1\"/>", -kPi, 1, 1},
        {"revolute", "<limit lower=\"abc\" upper=\"0.5\"/>", -kPi, 0.5, 1},
        {"prismatic", "<limit lower=\"-0.05\" upper=\"0.05\"/>", -50, 50, 1},
        {"prismatic", "", -1000 * kPi, 1000 * kPi, 1},
        {"continuous", "<limit lower=\"-10\" upper=\"10\"/>", -kPi, kPi, 1},
        {"fixed", "<limit lower=\"-1\" upper=\"1\"/>", 0, 0, 0},
        {"planar", "", 0, 0, 0},
        {"floating", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + c.limit);
        auto robot = load(write("limits.urdf", joint(c.type, c.limit)));
        JointTransformObject* j = robot->getJoint("j");
        ASSERT_TRUE(j);
        EXPECT_DOUBLE_EQ(j->getLowerValue(), c.lower);
        EXPECT_DOUBLE_EQ(j->getUpperValue(), c.upper);
        EXPECT_EQ(robot->getDoFs(), c.dofs);
        // Every joint of these types gets a link named j-frame, an AxisFrameObject of size 100.
        ASSERT_TRUE(robot->getLink("j-frame"));
        EXPECT_NEAR(qobject_cast<AxisFrameObject*>(robot->getLink("j-frame"))->getSize(), 100, 0);
    }
    // Only the two joint types that cannot move here are reported.
    EXPECT_EQ(log.count(QStringLiteral("is held fixed")), 2) << log.dump();
}

TEST_F(Urdf, JointAxisOriginAndDynamicsAreReadInAnyLocale)
{
    // This locale's decimal mark is a comma. The test stops with the helper's reason if the locale
    // cannot be switched on.
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    auto robot = load(
        write("axis.urdf", "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"revolute\">"
                           "<parent link=\"a\"/><child link=\"b\"/><origin xyz=\"0 0 0.1\"/><axis xyz=\"2 0 0\"/>"
                           "<dynamics damping=\"0.25\" stiffness=\"1.5\"/></joint></robot>"));
    JointTransformObject* j = robot->getJoint("j");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->getAxis()[0], 2); // kept as written
    EXPECT_EQ(j->getDamp(), 0.25);
    EXPECT_EQ(j->getStiffness(), 1.5);
    // No equilibrium is written, so it must read 0.
    EXPECT_EQ(j->getEquilibrium(), 0);
    double R[9], t[3];
    robot->getLinkPoseInWorld("b", R, t);
    // The origin's 0.1 m must come out as 100 mm despite the comma locale.
    EXPECT_NEAR(t[2], 100, 1e-12);
}

TEST_F(Urdf, MeshPathsTable)
{
    // The URDF is r/urdf/r.urdf. a.stl lies in r/meshes, b.stl in r/urdf/meshes next to the URDF,
    // and c.stl in abs. Edges of 0.01, 0.02 and 0.03 m give the expected 10, 20 and 30 mm.
    QDir(dir).mkpath(QStringLiteral("r/urdf/meshes"));
    QDir(dir).mkpath(QStringLiteral("r/meshes"));
    QDir(dir).mkpath(QStringLiteral("abs"));
    writeBoxSTL(dir + "/r/meshes/a.stl", 0.01, 0.01, 0.01);
    writeBoxSTL(dir + "/r/urdf/meshes/b.stl", 0.02, 0.02, 0.02);
    writeBoxSTL(dir + "/abs/c.stl", 0.03, 0.03, 0.03);
    const std::string absolute = (dir + "/abs/c.stl").toStdString();
    struct Case
    {
        std::string filename;
        double edge; // mm; 0: no geometry
    } cases[] = {
        {"package://r/meshes/a.stl", 10},
        {"meshes/b.stl", 20},
        {absolute, 30},
        {"file://" + absolute, 30},
        {"/meshes/b.stl", 20},         // absolute but missing: below the URDF's folder
        {"meshes/package://x.stl", 0}, // "package://" only counts as a prefix
        {"missing.stl", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        const QString path = dir + "/r/urdf/r.urdf";
        writeText(path, "<robot name=\"r\"><link name=\"a\"><visual><geometry><mesh filename=\"" + c.filename +
                            "\"/></geometry></visual></link></robot>");
        // Counts are taken before each load, so the checks see only this case's lines.
        const int before = log.lines().size();
        const int noGeometry = log.count(QStringLiteral("link \"a\" is shown without geometry"));
        auto robot = load(path);
        auto* mesh = qobject_cast<MeshObject*>(robot->getLink("a"));
        ASSERT_TRUE(mesh);
        EXPECT_EQ(robot->getBaseLink(), mesh); // a single link is a whole (tool) robot
        if (c.edge > 0) {
            ASSERT_GT(mesh->getNumOfPoints(), 0u);
            EXPECT_NEAR(mesh->getBounds()[1] - mesh->getBounds()[0], c.edge, 1e-4);
            // A loaded mesh adds no log line.
            EXPECT_EQ(log.lines().size(), before) << log.dump();
        } else {
            EXPECT_EQ(mesh->getNumOfPoints(), 0u);
            // A failed mesh adds at least one line, and exactly one of them is the no-geometry
            // notice.
            EXPECT_GE(log.lines().size(), before + 1);
            EXPECT_EQ(log.count(QStringLiteral("link \"a\" is shown without geometry")), noGeometry + 1) << log.dump();
        }
    }
}

TEST_F(Urdf, LinksWithoutUsableMeshKeepNoGeometry)
{
    // broken.stl is a cut-off ASCII STL whose vertex has only two coordinates.
    writeText(dir + "/broken.stl", "solid x\nfacet normal 0 0 1\n outer loop\n vertex 0 0\n");
    auto robot = load(write("shapes.urdf",
        "<robot name=\"r\"><link name=\"box\"><visual><geometry><box size=\"1 1 1\"/></geometry></visual></link>"
        "<link name=\"bad\"><visual><geometry><mesh filename=\"broken.stl\"/></geometry></visual></link>"
        "<link name=\"none\"/>"
        "<joint name=\"j1\" type=\"revolute\"><parent link=\"box\"/><child link=\"bad\"/></joint>"
        "<joint name=\"j2\" type=\"revolute\"><parent link=\"box\"/><child link=\"none\"/></joint></robot>"));
    // Box geometry, the broken mesh and no visual at all each leave the link with zero points.
    for (const char* name : {"box", "bad", "none"}) {
        auto* mesh = qobject_cast<MeshObject*>(robot->getLink(name));
        ASSERT_TRUE(mesh) << name;
        EXPECT_EQ(mesh->getNumOfPoints(), 0u) << name;
    }
    // Only two of the three links give the notice.
    EXPECT_EQ(log.count(QStringLiteral("is shown without geometry")), 2) << log.dump();
    // Both revolute joints count as DoFs without any limit element.
    EXPECT_EQ(robot->getDoFs(), 2);
}

TEST_F(Urdf, MalformedFilesAreRefusedWithOneLine)
{
    const std::string ab = "<link name=\"a\"/><link name=\"b\"/>";
    auto j = [](const std::string& name, const std::string& parent, const std::string& child,
                 const std::string& type = "revolute") {
        return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent + "\"/><child link=\"" +
               child + "\"/></joint>";
    };
    // Each case must make loadURDFFile fail with exactly one new log line and leave no bodies,
    // joint transforms, DoFs or base link. "j-frame" as a link name clashes with the frame name
    // the reader gives joint j.
    struct Case
    {
        const char* what;
        // An empty text writes no file, so nothing.urdf is loaded from a path where nothing
        // exists.
        std::string text; // empty: no file at all
    } cases[] = {
        {"missing file", ""},
        {"no XML", "this is not < xml"},
        {"no robot", "<robat name=\"r\"><link name=\"a\"/></robat>"},
        {"no link", "<robot name=\"r\"/>"},
        {"link without name", "<robot name=\"r\"><link/></robot>"},
        {"joint without name", "<robot name=\"r\">" + ab +
                                   "<joint type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint></robot>"},
        {"joint without type",
            "<robot name=\"r\">" + ab + "<joint name=\"j\"><parent link=\"a\"/><child link=\"b\"/></joint></robot>"},
        {"joint without parent",
            "<robot name=\"r\">" + ab + "<joint name=\"j\" type=\"fixed\"><child link=\"b\"/></joint></robot>"},
        {"joint without child",
            "<robot name=\"r\">" + ab + "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/></joint></robot>"},
        {"unknown type", "<robot name=\"r\">" + ab + j("j", "a", "b", "spiral") + "</robot>"},
        {"two links of one name", "<robot name=\"r\"><link name=\"a\"/><link name=\"a\"/></robot>"},
        {"two joints of one name", "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>" +
                                       j("j", "a", "b") + j("j", "a", "c") + "</robot>"},
        {"link named like a frame",
            "<robot name=\"r\"><link name=\"a\"/><link name=\"j-frame\"/>" + j("j", "a", "j-frame") + "</robot>"},
        {"two parents", "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>" + j("j1", "a", "c") +
                            j("j2", "b", "c") + "</robot>"},
        {"cycle", "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>" + j("j1", "a", "b") +
                      j("j2", "b", "c") + j("j3", "c", "a") + "</robot>"},
        {"self loop", "<robot name=\"r\">" + ab + j("j", "a", "a") + "</robot>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = c.text.empty() ? dir + "/nothing.urdf" : write("bad.urdf", c.text);
        const int before = log.lines().size();
        auto robot = load(path, false);
        EXPECT_EQ(log.lines().size(), before + 1) << log.dump();
        EXPECT_TRUE(robot->getBodies().empty());
        EXPECT_TRUE(robot->getJointTfs().empty());
        EXPECT_EQ(robot->getDoFs(), 0);
        EXPECT_EQ(robot->getBaseLink(), nullptr);
    }
    // Each of the 16 cases must log "Cannot read robot".
    EXPECT_EQ(log.count(QStringLiteral("Cannot read robot")), int(std::size(cases))) << log.dump();
}

TEST_F(Urdf, JointsToMissingLinksAreSkippedAndUnreachedJointsAreNoDoFs)
{
    // ghost names a child link that does not exist, and x-y is a second tree that does not hang
    // from base a.
    auto robot = load(write("partial.urdf",
        "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><link name=\"x\"/><link name=\"y\"/>"
        "<joint name=\"j1\" type=\"revolute\"><parent link=\"a\"/><child link=\"b\"/></joint>"
        "<joint name=\"ghost\" type=\"revolute\"><parent link=\"b\"/><child link=\"nowhere\"/></joint>"
        "<joint name=\"k1\" type=\"revolute\"><parent link=\"x\"/><child link=\"y\"/></joint></robot>"));
    EXPECT_EQ(log.count(QStringLiteral("joint \"ghost\" names a link that does not exist")), 1) << log.dump();
    EXPECT_FALSE(robot->getJoint("ghost"));
    EXPECT_EQ(robot->getLink("a"), robot->getBaseLink());
    // k1 moves a tree that hangs from nothing reached: it is listed but no joint variable.
    EXPECT_EQ(robot->getDoFs(), 1);
    EXPECT_EQ(robot->getJointVarNames(), std::vector<std::string> {"j1"});
    EXPECT_EQ(robot->getJointNames(), (std::vector<std::string> {"j1", "k1"}));
    // Links keep file order.
    EXPECT_EQ(robot->getLinkNames(), (std::vector<std::string> {"a", "b", "x", "y"}));
    // The array forms cover exactly the listed joints.
    double values[1] = {0.4};
    robot->setJointVariable(values);
    robot->goHome();
    robot->saveJointPositions();
    robot->restoreJointPositions();
    robot->getJointVariable(values);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(robot->getJointVariable(1), nullptr);
    robot->setJointVariable(5, 1.0); // ignored
}

TEST_F(Urdf, BaseInertialOriginIsCleared)
{
    auto robot = load(write("inertia.urdf",
        "<robot name=\"r\"><link name=\"a\"><inertial><origin xyz=\"1 2 3\" rpy=\"0.1 0.2 0.3\"/>"
        "<mass value=\"4\"/><inertia ixx=\"1\" ixy=\"2\" ixz=\"3\" iyy=\"4\" iyz=\"5\" izz=\"6\"/></inertial></link>"
        "<link name=\"b\"><inertial><origin xyz=\"0.5 0 0\"/></inertial></link>"
        "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint></robot>"));
    // Base link a keeps its mass and inertia, but its inertial origin xyz and rpy are zeroed. Link
    // b is not the base and keeps 0.5 as written, not scaled to millimetres.
    const LinkInertial* a = robot->getInertials().at("a");
    EXPECT_EQ(a->mass, 4);
    EXPECT_EQ(a->izz, 6);
    EXPECT_EQ(a->origin[0], 0);
    EXPECT_EQ(a->rpy[2], 0);
    EXPECT_EQ(robot->getInertials().at("b")->origin[0], 0.5);
}
