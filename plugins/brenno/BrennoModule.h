#pragma once

#include "shell/modules/ModuleWidget.h"

#include "ControlChannel.h"
#include "ControlSettings.h"
#include "PathRecorder.h"
#include "robotics/robot/MultiBodyObject.h"

#include <QPointer>

#include <memory>
#include <optional>

class ModelPanel;
class NodeSelector;
class PolylineObject;
class QTreeWidget;
class SceneObject;
class Ui_BrennoModule;

// The "Move It!" panel of the robot-arm plug-in: the chosen robot's bodies and joints as a
// tree, one box per movable joint (degrees for revolute joints, millimetres otherwise), the
// flange pose and "Home"; the same for a tool that is itself a robot model.
//
// An outside robot-control process talks to it over UDP (ControlChannel, the protocol of
// ControlMessage.h): while "ExternalControl" is checked, datagrams of the configured peer read
// and set the joints, and every message that is not a query adds a vertex of the flange pose
// to the path while "Record Path" is checked (PathRecorder). Datagrams of other senders are
// dropped before they are parsed.
//
// Robot and tool change only through the two selectors (and onToolChanged); a robot or tool
// deleted from the Scene moves its selector to "None", which runs the handlers. A robot
// without a flange shows zeros and records nothing. GUI thread only.
class BrennoModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "brenno.json")
    Q_INTERFACES(ModuleWidget)
public:
    // Reads the channel's settings from "../conf/brenno.ini" (relative to the working
    // directory when the plug-in library was loaded).
    explicit BrennoModule(QWidget* parent = nullptr);
    BrennoModule(const brenno::ControlSettings& settings, QWidget* parent = nullptr);
    ~BrennoModule() override;

    void onRobotChanged(SceneObject* node);
    // The tool selector lists meshes only; a robot model as tool comes through this call.
    void onToolChanged(SceneObject* node);
    void fillBodyTree();
    void fillToolTree();
    void buildRobotJointPanel();
    void buildToolJointPanel();
    void updateRobotPose();
    void updateToolPose();
    void onRecordPathToggled(int state);
    void onPathScaleChanged();
    // Handles up to ControlChannel::kMaxDatagramsPerTurn pending datagrams.
    void readDatagrams();

    MultiBodyObject* getRobot() const { return robot; }
    PointSetObject* getTool() const { return tool; }
    // The path being recorded (outside the Scene until its first vertex), or null.
    PolylineObject* getPath() const { return recorder.path(); }
    const ChannelStats& getChannelStats() const { return channel->stats(); }
    void setPathVertexLimit(unsigned limit) { recorder.setVertexLimit(limit); }
    // See ControlChannel::setTimingHook.
    void setDatagramTimingHook(std::function<void(int64_t)> hook) { channel->setTimingHook(std::move(hook)); }

private:
    MultiBodyObject* toolModel() const;
    std::optional<QByteArray> handleDatagram(const QByteArray& datagram);
    void recordStep();
    void fillTree(QTreeWidget* tree, MultiBodyObject* model);
    void setCaption();

    NodeSelector* robotSelector = nullptr;
    NodeSelector* toolSelector = nullptr;
    // The form (BrennoForm.ui); the selectors sit in its frames "frame" and "frame_2", the joint
    // panels in its grids "gridLayout" and "gridLayout_3".
    std::unique_ptr<Ui_BrennoModule> ui;
    QPointer<MultiBodyObject> robot;
    QPointer<PointSetObject> tool;
    std::unique_ptr<ModelPanel> robotPanel;
    std::unique_ptr<ModelPanel> toolPanel;
    std::unique_ptr<ControlChannel> channel;
    PathRecorder recorder;
    QElapsedTimer clock;
    brenno::LogThrottle rejectedLines;
};
