/*
 * Ties the "Move It!" form to the scene and to the UDP control channel. Choosing a robot or tool
 * in a selector runs onRobotChanged or onToolChanged. These swap the watched model, rebuild its
 * tree and joint panel, and refresh its pose; after that, each modified signal of the chosen model
 * refreshes only the pose. Datagrams flow from the socket's readyRead through readDatagrams and
 * ControlChannel::drain into handleDatagram. There they are parsed against the chosen models,
 * joints are moved or queried, and a flange pose goes to the recorder. The robot and tool
 * QPointers are the state shared by the panels, the handlers and the recording step.
 */
#include "BrennoModule.h"

#include "ControlMessage.h"
#include "ModelPanel.h"
#include "log/Log.h"
#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/pointsets/PolylineObject.h"
#include "views/editors/NodeSelector.h"
#include "ui_BrennoForm.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTreeWidget>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <vector>

namespace {

// The plug-in's settings file, opened when the library is loaded, so the path is taken from
// the working directory the program started in; only read.
const QSettings settingsFile(QStringLiteral("../conf/brenno.ini"), QSettings::IniFormat);

} // namespace

// Delegates with the settings parsed from the ini file that was opened when the library loaded.
BrennoModule::BrennoModule(QWidget* parent)
    : BrennoModule(brenno::readControlSettings(settingsFile), parent)
{ }

// The recorder's callback unchecks Record Path, which through stateChanged and onRecordPathToggled
// calls recorder.stop().
BrennoModule::BrennoModule(const brenno::ControlSettings& settings, QWidget* parent)
    : ModuleWidget(parent)
    , ui(std::make_unique<Ui_BrennoModule>())
    , recorder(this, scene, [this] { ui->checkBoxRP->setChecked(false); })
{
    clock.start();
    moduleName = QStringLiteral("Move It!");
    // Must come before any ui member is touched, because setupUi creates every widget the rest of
    // the constructor uses.
    ui->setupUi(this);
    ui->bodyTree->setColumnWidth(0, 200);

    robotSelector = new NodeSelector(ui->frame, 6);
    ui->horizontalLayout->addWidget(robotSelector);
    connect(robotSelector, &NodeSelector::currentNodeChanged, this, &BrennoModule::onRobotChanged);
    toolSelector = new NodeSelector(ui->frame_2, 1);
    ui->verticalLayout_2->addWidget(toolSelector);
    connect(toolSelector, &NodeSelector::currentNodeChanged, this, &BrennoModule::onToolChanged);

    connect(ui->checkBoxRP, &QCheckBox::stateChanged, this, &BrennoModule::onRecordPathToggled);

    // Each panel gets a getter rather than a pointer, so rebuild and updatePose read whichever
    // model is chosen at that moment. Because robot is a QPointer, robot.data() is null once the
    // robot is deleted.
    robotPanel = std::make_unique<ModelPanel>(this, ui->gridLayout, [this] { return robot.data(); });
    toolPanel = std::make_unique<ModelPanel>(this, ui->gridLayout_3, [this] { return toolModel(); });

    // The handler's reply, if any, is written back to the sender. The second callback is what
    // drain queues to run readDatagrams again when it stops at its per-turn cap with datagrams
    // still waiting.
    channel = std::make_unique<ControlChannel>(
        settings, this, [this](const QByteArray& datagram) { return handleDatagram(datagram); },
        [this] { readDatagrams(); });
    connect(channel->socket(), &QUdpSocket::readyRead, this, &BrennoModule::readDatagrams);

    // A change in any one box rescales the path with all three current values.
    for (QDoubleSpinBox* box : {ui->doubleSpinBoxScaleX, ui->doubleSpinBoxScaleY, ui->doubleSpinBoxScaleZ})
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &BrennoModule::onPathScaleChanged);

    connect(ui->pushButtonHome, &QPushButton::clicked, this, [this] {
        if (robot)
            robot->goHome();
    });
}

BrennoModule::~BrennoModule()
{
    // The selectors first: their last signals must not reach a half-destroyed panel.
    delete robotSelector;
    delete toolSelector;
    // Removes every connection from the robot and tool to this module, so a later modified signal
    // no longer calls into it.
    if (robot)
        disconnect(robot, nullptr, this, nullptr);
    if (tool)
        disconnect(tool, nullptr, this, nullptr);
    delete channel->socket();
}

MultiBodyObject* BrennoModule::toolModel() const { return qobject_cast<MultiBodyObject*>(tool.data()); }

void BrennoModule::onRobotChanged(SceneObject* node)
{
    // The old robot is disconnected first; otherwise its modified signal would keep refreshing the
    // panel now showing the new one.
    if (robot)
        disconnect(robot, &SceneObject::modified, this, &BrennoModule::updateRobotPose);
    robot = qobject_cast<MultiBodyObject*>(node);
    if (robot) {
        // May run onToolChanged at once, with the new robot already chosen.
        toolSelector->setCurrentNode(robot->getTool());
        connect(robot, &SceneObject::modified, this, &BrennoModule::updateRobotPose);
    } else {
        // With no robot the tool selector goes to none, which may run onToolChanged with null.
        toolSelector->setCurrentNode(nullptr);
    }
    // The tree, joint panel and pose are rebuilt in that order, for the new robot or for none.
    fillBodyTree();
    buildRobotJointPanel();
    updateRobotPose();
}

void BrennoModule::onToolChanged(SceneObject* node)
{
    if (tool)
        disconnect(tool, &SceneObject::modified, this, &BrennoModule::updateToolPose);
    // A node that is not a PointSetObject, like null, leaves no tool chosen.
    tool = qobject_cast<PointSetObject*>(node);
    if (tool)
        connect(tool, &SceneObject::modified, this, &BrennoModule::updateToolPose);
    // Attaches the new tool to the current robot, a null tool included, so the robot does not keep
    // the previous one.
    if (robot)
        robot->setTool(tool);
    fillToolTree();
    buildToolJointPanel();
    updateToolPose();
}

void BrennoModule::fillTree(QTreeWidget* tree, MultiBodyObject* model)
{
    // Cleared first, so a null model leaves an empty tree.
    tree->clear();
    if (!model)
        return;
    auto* bodies = new QTreeWidgetItem(tree, {QStringLiteral("Body")});
    auto* joints = new QTreeWidgetItem(tree, {QStringLiteral("Joint")});
    PointSetObject* flange = model->getFlange();
    // With no flange the name stays empty, and isFlange stays false through the flange check
    // whatever the link names are.
    const std::string flangeName = flange ? flange->getName() : std::string();
    for (const std::string& link : model->getLinkNames()) {
        // Example: links base and link1 to link6 with flange link6 give six rows of type "link"
        // and one row link6 of type "link(Flange)".
        const bool isFlange = flange && link == flangeName;
        new QTreeWidgetItem(
            bodies, {QString::fromStdString(link), isFlange ? QStringLiteral("link(Flange)") : QStringLiteral("link")});
    }
    for (const std::string& name : model->getJointNames()) {
        // Each joint row shows its type, or an empty type when getJoint finds no joint of that
        // name. The joint's two links are its children, with null ones skipped.
        JointTransformObject* joint = model->getJoint(name.c_str());
        auto* item = new QTreeWidgetItem(
            joints, {QString::fromStdString(name), joint ? QString::fromUtf8(joint->getType()) : QString()});
        const auto links = model->getLinkPair(name.c_str());
        for (PointSetObject* link : {links.first, links.second})
            if (link)
                new QTreeWidgetItem(item, {QString::fromUtf8(link->getName()), QStringLiteral("link")});
    }
    bodies->setExpanded(true);
    joints->setExpanded(true);
}

void BrennoModule::fillBodyTree() { fillTree(ui->bodyTree, robot); }

void BrennoModule::fillToolTree() { fillTree(ui->toolTree, toolModel()); }

void BrennoModule::buildRobotJointPanel() { robotPanel->rebuild(); }

void BrennoModule::buildToolJointPanel()
{
    toolPanel->rebuild();
    setCaption();
}

void BrennoModule::setCaption()
{
    // toolModel is checked first because a robot-model tool is also a non-null tool and must read
    // End-Effector, not Simple Tool.
    ui->label_6->setText(toolModel() ? QStringLiteral("End-Effector")
                         : tool      ? QStringLiteral("Simple Tool")
                                     : QStringLiteral("No Tool"));
}

void BrennoModule::updateRobotPose() { robotPanel->updatePose(); }

void BrennoModule::updateToolPose() { toolPanel->updatePose(); }

void BrennoModule::onRecordPathToggled(int state)
{
    // Checked and PartiallyChecked both start recording; only Unchecked stops it.
    if (state != Qt::Unchecked)
        recorder.start();
    else
        recorder.stop();
}

void BrennoModule::onPathScaleChanged()
{
    recorder.rescale(float(ui->doubleSpinBoxScaleX->value()), float(ui->doubleSpinBoxScaleY->value()),
        float(ui->doubleSpinBoxScaleZ->value()));
}

void BrennoModule::readDatagrams() { channel->drain(); }

std::optional<QByteArray> BrennoModule::handleDatagram(const QByteArray& datagram)
{
    // With ExternalControl unchecked the datagram is dropped unparsed: no reply, no joint change
    // and no path vertex.
    if (!ui->checkBoxEC->isChecked())
        return std::nullopt;
    MultiBodyObject* toolRobot = toolModel();
    // A value of -1 tells the parser a model is absent; otherwise the parser gets each model's
    // getDoFs count to check the message against.
    const brenno::ChosenModels chosen {robot ? robot->getDoFs() : -1, toolRobot ? toolRobot->getDoFs() : -1};
    const brenno::ControlMessage message = brenno::parseControlDatagram(datagram, chosen);
    // The message's target picks the model; any target other than Robot or Tool gives null.
    MultiBodyObject* model = message.target == brenno::MessageTarget::Robot  ? robot.data()
                             : message.target == brenno::MessageTarget::Tool ? toolRobot
                                                                             : nullptr;
    switch (message.kind) {
    case brenno::MessageKind::Ignored:
        return std::nullopt;
    case brenno::MessageKind::Query: {
        // One slot per degree of freedom, with a negative count clamped to zero. The reply goes
        // back to the sender through ControlChannel::drain and skips recordStep.
        std::vector<double> values(size_t(std::max(0, model->getDoFs())));
        model->getJointVariable(values.data());
        return brenno::formatJointReply(values);
    }
    case brenno::MessageKind::Set:
        model->setJointVariable(message.values.data());
        break;
    case brenno::MessageKind::Rejected:
        // note decides from the elapsed time whether to log now, and count gives how many
        // rejections the line covers. The message still reaches recordStep below.
        if (rejectedLines.note(clock.elapsed()))
            LOG << QStringLiteral("Move It!: %1 set message(s) refused: field %2 of the last is not a finite number "
                                  "with a decimal point; no joint moved")
                       .arg(rejectedLines.count())
                       .arg(message.badField);
        break;
    case brenno::MessageKind::RecordOnly:
        break;
    }
    // Reached by Set, Rejected and RecordOnly, so each of these adds a path vertex while
    // recording; Ignored and Query return before it.
    recordStep();
    return std::nullopt;
}

void BrennoModule::recordStep()
{
    if (!recorder.isRecording())
        return;
    // A tool that is itself a robot model supplies the flange; otherwise the robot's own flange is
    // used.
    MultiBodyObject* model = toolModel();
    if (!model)
        model = robot;
    PointSetObject* flange = model ? model->getFlange() : nullptr;
    if (!flange)
        return;
    // Zeroed first; getLinkPoseInWorld then fills R and t with the flange link's pose in the
    // world.
    double R[9] = {};
    double t[3] = {};
    model->getLinkPoseInWorld(flange->getName(), R, t);
    // The scale is read from the three boxes again at every step rather than cached.
    const float scale[3] = {float(ui->doubleSpinBoxScaleX->value()), float(ui->doubleSpinBoxScaleY->value()),
        float(ui->doubleSpinBoxScaleZ->value())};
    recorder.record(R, t, scale);
}
