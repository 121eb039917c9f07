// The "Move It!" panel: trees, joint boxes, flange pose, "Home", robot and tool choice.
#include "PanelFixture.h"

#include "scene/pointsets/MeshObject.h"
#include "shell/FormWheelGuard.h"

#include <QApplication>
#include <QPushButton>
#include <QWheelEvent>

using brennotest::kPi;

namespace {

// Collects the text in `column` of each direct child of `item`, in child order; a null `item`
// gives an empty list because the loop tests `item` before reading its child count.
QStringList childTexts(QTreeWidgetItem* item, int column)
{
    QStringList out;
    for (int i = 0; item && i < item->childCount(); ++i)
        out << item->child(i)->text(column);
    return out;
}

} // namespace

using BrennoPanel = PanelFixture;

TEST_F(BrennoPanel, JointBoxesShowDegreesForRevoluteAndMillimetresForPrismaticJoints)
{
    chooseRobot();
    // Joint rows of "gridLayout" start at row 2, one row per movable joint in joint order: the
    // label sits in column 0 and the spin box in column 2.
    auto* turnLabel = cell<QLabel>("gridLayout", 2, 0);
    auto* slideLabel = cell<QLabel>("gridLayout", 3, 0);
    auto* turn = cell<QDoubleSpinBox>("gridLayout", 2, 2);
    auto* slide = cell<QDoubleSpinBox>("gridLayout", 3, 2);
    ASSERT_TRUE(turnLabel && slideLabel && turn && slide);
    EXPECT_EQ(turnLabel->text(), "turn(RevoluteJoint)");
    EXPECT_EQ(slideLabel->text(), "slide(PrismaticJoint)");
    // The URDF limits of ±pi rad become ±180 in the box, and the slide's [0, 0.2] m becomes [0,
    // 200] mm.
    EXPECT_DOUBLE_EQ(turn->minimum(), -180);
    EXPECT_DOUBLE_EQ(turn->maximum(), 180);
    EXPECT_DOUBLE_EQ(slide->minimum(), 0);
    EXPECT_DOUBLE_EQ(slide->maximum(), 200);
    EXPECT_EQ(turn->decimals(), 4);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout", 4, 2), nullptr); // two movable joints, two rows

    // The boxes write back in robot units: 90 degrees is stored as pi/2 rad, while 50 mm stays 50
    // because prismatic values are held in millimetres.
    turn->setValue(90);
    slide->setValue(50);
    const std::vector<double> joints = brennotest::jointValues(*robot);
    EXPECT_DOUBLE_EQ(joints[0], kPi / 2);
    EXPECT_DOUBLE_EQ(joints[1], 50);

    // A value set elsewhere shows in degrees.
    robot->setJointVariable(0, -kPi / 4);
    // The box follows a change made on the robot itself: -pi/4 rad shows as -45.
    EXPECT_DOUBLE_EQ(turn->value(), -45);
}

// The refresh after a box edit sets the box with its signals blocked: one edit, one move.
TEST_F(BrennoPanel, OneBoxEditMovesTheRobotOnce)
{
    chooseRobot();
    auto* turn = cell<QDoubleSpinBox>("gridLayout", 2, 2);
    ASSERT_TRUE(turn);
    QSignalSpy modified(robot, &SceneObject::modified);
    QSignalSpy edits(turn, QOverload<double>::of(&QDoubleSpinBox::valueChanged));
    // 33.3333 already has the box's four decimals, so no rounding happens and the stored joint
    // matches to within 1e-12 rad.
    turn->setValue(33.3333);
    EXPECT_EQ(modified.count(), 1);
    EXPECT_EQ(edits.count(), 1);
    EXPECT_NEAR(brennotest::jointValues(*robot)[0], 33.3333 / 180 * kPi, 1e-12);
}

TEST_F(BrennoPanel, FlangePoseShowsPositionAndZYXAngles)
{
    chooseRobot();
    // Each case gives joint values in rad and mm, then the expected x, y, z in mm followed by
    // three ZYX angles in degrees.
    const struct
    {
        const char* name;
        double turn, slide;
        std::vector<double> pose;
    } cases[] = {
        {"home: identity rotation", 0, 0, {50, 0, 100, 0, 0, 0}},
        {"turned 90 degrees about world z", kPi / 2, 0, {0, 50, 100, 90, 0, 0}},
        {"turned and slid out", kPi / 2, 30, {0, 80, 100, 90, 0, 0}},
        {"turned back past zero", -kPi / 6, 100, {150 * std::cos(kPi / 6), -75, 100, 150, 180, 180}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double values[2] = {c.turn, c.slide};
        // Sets both joints at once. For example, turn pi/2 with slide 30 puts the flange at (cos
        // 90°·80, sin 90°·80, 100) = (0, 80, 100), with its first angle at 90.
        robot->setJointVariable(values);
        const std::vector<double> shown = pose("gridLayout");
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(shown[size_t(i)], c.pose[size_t(i)], 1e-4) << i;
        // Angles: 180 and -180 name one rotation.
        for (int i = 3; i < 6; ++i)
            EXPECT_NEAR(std::remainder(shown[size_t(i)] - c.pose[size_t(i)], 360.0), 0, 1e-4) << i;
    }
}

TEST_F(BrennoPanel, TreesListBodiesWithTheFlangeAndJointsWithTheirLinks)
{
    chooseRobot();
    auto* tree = module->findChild<QTreeWidget*>("bodyTree");
    // Two groups: bodies first, then joints.
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    QTreeWidgetItem* bodies = tree->topLevelItem(0);
    QTreeWidgetItem* joints = tree->topLevelItem(1);
    EXPECT_EQ(bodies->text(0), "Body");
    EXPECT_EQ(joints->text(0), "Joint");
    EXPECT_TRUE(bodies->isExpanded());
    EXPECT_TRUE(joints->isExpanded());
    EXPECT_EQ(childTexts(bodies, 0), QStringList({"base_link", "link1", "link2"}));
    // Column 1 holds the kind of each body; only the flange, "link2", gets the "(Flange)" mark.
    EXPECT_EQ(childTexts(bodies, 1), QStringList({"link", "link", "link(Flange)"}));
    EXPECT_EQ(childTexts(joints, 0), QStringList({"turn", "slide"}));
    EXPECT_EQ(childTexts(joints, 1), QStringList({"RevoluteJoint", "PrismaticJoint"}));
    // Under each joint, its parent link comes first and its child link second.
    EXPECT_EQ(childTexts(joints->child(0), 0), QStringList({"base_link", "link1"}));
    EXPECT_EQ(childTexts(joints->child(1), 0), QStringList({"link1", "link2"}));
    EXPECT_EQ(childTexts(joints->child(1), 1), QStringList({"link", "link"}));
    // With no tool chosen, the tool tree has no groups at all.
    EXPECT_EQ(module->findChild<QTreeWidget*>("toolTree")->topLevelItemCount(), 0);
}

TEST_F(BrennoPanel, NoneEmptiesThePanelAndTheToolChoice)
{
    auto* mesh = new MeshObject();
    mesh->setName("tip");
    scene->addPolyData(mesh, false);
    chooseRobot();
    // A mesh tool goes to both the panel and the robot. It counts as a "Simple Tool", so it gets
    // no tree and no joint rows.
    toolSelector()->setCurrentNode(mesh);
    EXPECT_EQ(module->getTool(), mesh);
    EXPECT_EQ(robot->getTool(), mesh);
    EXPECT_EQ(module->findChild<QLabel*>("label_6")->text(), "Simple Tool");
    EXPECT_EQ(module->findChild<QTreeWidget*>("toolTree")->topLevelItemCount(), 0);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout_3", 2, 2), nullptr);
    // This non-zero joint value is set before the robot is cleared, so the "Home" click below can
    // be shown to have left it alone.
    robot->setJointVariable(0, 1.0);

    // Clearing the robot choice also clears the tool selector and the tool, and zeroes the pose
    // boxes.
    robotSelector()->setCurrentNode(nullptr);
    EXPECT_EQ(module->getRobot(), nullptr);
    EXPECT_EQ(module->findChild<QTreeWidget*>("bodyTree")->topLevelItemCount(), 0);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout", 2, 2), nullptr);
    EXPECT_EQ(pose("gridLayout"), std::vector<double>(6, 0.0));
    EXPECT_EQ(toolSelector()->getCurrentNode(), nullptr);
    EXPECT_EQ(module->getTool(), nullptr);
    EXPECT_EQ(module->findChild<QLabel*>("label_6")->text(), "No Tool");

    // "Home" without a robot does nothing.
    module->findChild<QPushButton*>("pushButtonHome")->click();
    EXPECT_DOUBLE_EQ(brennotest::jointValues(*robot)[0], 1.0);
}

TEST_F(BrennoPanel, HomeSendsTheRobotToZeroWithinItsLimits)
{
    chooseRobot();
    // The values are 2 rad and 150 mm, both inside the joint limits. "Home" sends each joint to 0,
    // which lies inside [-pi, pi] and [0, 200].
    const double values[2] = {2.0, 150};
    robot->setJointVariable(values);
    module->findChild<QPushButton*>("pushButtonHome")->click();
    EXPECT_EQ(brennotest::jointValues(*robot), std::vector<double>({0, 0}));
    // The joint box is refreshed to the homed value.
    EXPECT_DOUBLE_EQ(cell<QDoubleSpinBox>("gridLayout", 2, 2)->value(), 0);
}

TEST_F(BrennoPanel, ARobotDeletedFromTheSceneLeavesAnEmptyPanel)
{
    chooseRobot();
    // Only the scene removes the robot, with no selector change, yet the panel still drops it.
    scene->deletePolyData(robot);
    robot = nullptr;
    EXPECT_EQ(module->getRobot(), nullptr);
    EXPECT_EQ(module->findChild<QTreeWidget*>("bodyTree")->topLevelItemCount(), 0);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout", 2, 2), nullptr);
}

// A robot model as tool (the tool selector lists meshes only; the call stands for a selector
// that would offer robots).
TEST_F(BrennoPanel, ARobotModelToolGetsItsOwnTreeJointsAndPose)
{
    // A three-joint chain named "gripper" is released from its unique_ptr and handed to the scene.
    auto* second = brennotest::loadRobot(brennotest::revoluteChainUrdf(3, "gripper"), "gripper.urdf").release();
    scene->addPolyData(second, false);
    chooseRobot();
    // The handler is called directly because the tool selector offers meshes only.
    module->onToolChanged(second);
    EXPECT_EQ(robot->getTool(), second);
    EXPECT_EQ(module->findChild<QLabel*>("label_6")->text(), "End-Effector");

    auto* tree = module->findChild<QTreeWidget*>("toolTree");
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    // The tool's bodies are link0 to link3 plus "flange", and only the flange is marked.
    EXPECT_EQ(childTexts(tree->topLevelItem(0), 0), QStringList({"link0", "link1", "link2", "link3", "flange"}));
    EXPECT_EQ(childTexts(tree->topLevelItem(0), 1), QStringList({"link", "link", "link", "link", "link(Flange)"}));

    for (int i = 0; i < 3; ++i) {
        auto* label = cell<QLabel>("gridLayout_3", 2 + i, 0);
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), QStringLiteral("joint%1(RevoluteJoint)").arg(i + 1));
        // The range in degrees, to the box's four decimals.
        EXPECT_NEAR(cell<QDoubleSpinBox>("gridLayout_3", 2 + i, 2)->maximum(), 3 * 180 / kPi, 1e-4);
    }
    // Row 3 holds the tool's second joint: 90 degrees moves only that joint to pi/2, and the arm
    // itself stays at zero.
    cell<QDoubleSpinBox>("gridLayout_3", 3, 2)->setValue(90);
    EXPECT_DOUBLE_EQ(brennotest::jointValues(*second)[1], kPi / 2);
    EXPECT_EQ(brennotest::jointValues(*robot), std::vector<double>({0, 0}));

    // The tool boxes show the tool's flange as the tool model gives it.
    double R[9] = {}, t[3] = {};
    second->getLinkPoseInWorld("flange", R, t);
    const std::vector<double> shown = pose("gridLayout_3");
    EXPECT_NEAR(shown[0], t[0], 1e-4);
    EXPECT_NEAR(shown[1], t[1], 1e-4);
    EXPECT_NEAR(shown[2], t[2], 1e-4);
    // Only the second joint is turned and every axis is z, so the flange is turned 90 degrees
    // about z.
    EXPECT_NEAR(shown[3], 90, 1e-4);

    // Back to a plain choice: the tool panel empties.
    module->onToolChanged(nullptr);
    EXPECT_EQ(robot->getTool(), nullptr);
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout_3", 2, 2), nullptr);
    EXPECT_EQ(pose("gridLayout_3"), std::vector<double>(6, 0.0));
    EXPECT_EQ(module->findChild<QLabel*>("label_6")->text(), "No Tool");
}

// A model without links or joints has no flange: zeros, no rows, nothing dereferenced.
TEST_F(BrennoPanel, ARobotWithoutFlangeShowsZeros)
{
    // This model is never loaded from URDF, so it has no links, no joints and no flange.
    auto* empty = new MultiBodyObject();
    scene->addPolyData(empty, false);
    ASSERT_EQ(empty->getFlange(), nullptr);
    chooseRobot(empty);
    EXPECT_EQ(module->getRobot(), empty);
    auto* tree = module->findChild<QTreeWidget*>("bodyTree");
    // Both groups are still created, but the body group has no children.
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 0);
    EXPECT_EQ(cell<QDoubleSpinBox>("gridLayout", 2, 2), nullptr);
    EXPECT_EQ(pose("gridLayout"), std::vector<double>(6, 0.0));
}

// The panel has no wheel filter of its own: the application's guard covers the plug-ins' forms.
TEST_F(BrennoPanel, SpinBoxesIgnoreTheMouseWheel)
{
    // The guard is constructed before the panel is filled, the same way the application object
    // installs it.
    const FormWheelGuard guard; // as the application object installs it
    chooseRobot();
    QDoubleSpinBox* boxes[] = {cell<QDoubleSpinBox>("gridLayout", 2, 2), spin("doubleSpinBoxScaleX"),
        cell<QDoubleSpinBox>("gridLayout", 0, 1)};
    for (QDoubleSpinBox* b : boxes) {
        ASSERT_TRUE(b);
        const double before = b->value();
        // An angle delta of (0, 120) is one wheel notch upward.
        QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(b, &wheel);
        EXPECT_EQ(b->value(), before);
    }
    // The robot's joints are still zero, so no wheel event reached it through a box.
    EXPECT_EQ(brennotest::jointValues(*robot), std::vector<double>({0, 0}));
}

TEST_F(BrennoPanel, FormCarriesItsTitlesAndDefaults)
{
    EXPECT_EQ(module->getModuleName(), "Move It!");
    EXPECT_EQ(module->objectName(), "Form");
    EXPECT_EQ(box("checkBoxEC")->text(), "ExternalControl");
    EXPECT_FALSE(box("checkBoxEC")->isChecked());
    EXPECT_EQ(box("checkBoxRP")->text(), "Record Path");
    EXPECT_FALSE(box("checkBoxRP")->isChecked());
    // Each of the three scale boxes shows whole numbers up to 100 and starts at 0.
    for (const char* name : {"doubleSpinBoxScaleX", "doubleSpinBoxScaleY", "doubleSpinBoxScaleZ"}) {
        EXPECT_EQ(spin(name)->decimals(), 0) << name;
        EXPECT_DOUBLE_EQ(spin(name)->maximum(), 100) << name;
        EXPECT_DOUBLE_EQ(spin(name)->value(), 0) << name;
    }
    EXPECT_EQ(robotSelector()->getType(), 6);
    EXPECT_EQ(toolSelector()->getType(), 1);
    EXPECT_EQ(module->findChild<QTreeWidget*>("bodyTree")->columnWidth(0), 200);
    EXPECT_EQ(module->findChild<QLabel*>("label_6")->text(), "No Tool");
}
