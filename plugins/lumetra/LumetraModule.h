#pragma once

#include "CombinedApi.h"
#include "shell/modules/ModuleWidget.h"

#include <QPointer>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

class PointCloudObject;
class QButtonGroup;
class QTreeWidgetItem;
class RigidTransformObject;
class Ui_LumetraModule;

// The optical-tracker panel "Lumetra": connects to the tracker, loads tool definitions
// ("*.rom") into port handles, gives each tool a transform node and a row in the tool table,
// moves the meshes attached to tools, collects tool-tip points while Ctrl is held, saves a
// pose to "pose.txt" and sets tool-centre points. Every tracker call goes to the process's one
// CombinedApi (TrackerProcess.h). GUI thread only.
//
// Per loaded tool one integer handle keys one transform node (a child of the module, never in
// the Scene), one raw tracker record and one table row (column 0 the handle). Handles that the
// tracker reports without a request get no row; handles without a transform (such a handle, a
// typed number) are skipped with a log line by every menu entry that needs one.
//
// Records: the raw records keep what the tracker said per handle in the last reply; a handle
// that reply left out keeps its last pose, marked missing. The records the table, the nodes and
// "save pose" use are derived from them on every refresh, relative to the reference tool when
// one is set (ToolRecords.h).
class LumetraModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "Lumetra.json")
    Q_INTERFACES(ModuleWidget)
public:
    explicit LumetraModule(QWidget* parent = nullptr);
    // Stops tracking and frees the enabled tools when connected; the collection cloud stays
    // in the Scene.
    ~LumetraModule() override;

    // Connects (also when connected); 1 after a connection, -1 after a failure. Tracking, if
    // on, stops either way (haltTracking): the poses read so far belong to the old connection.
    int connectTracker();
    // Asks for ROM files and loads them (only when connected).
    void loadTools();
    void onAttachToggled(bool checked);
    // "save pose": one refresh, then "pose.txt" in the working directory.
    void savePose(int handle);
    void unloadTool(int handle);
    // Asks for a text file of three numbers; a file that does not hold them keeps the old
    // tool-centre point (log line).
    void loadTCP(int handle);
    void removeTCP(int handle);
    void freeAllTools();
    std::string toolInfoText(std::string portHandle);
    void checkResult(std::string operation, int result);

    // The tracking loop.
    void onTrackingToggled(bool checked);
    void applyReference();
    void onCollectToggled();
    // One read: the records of its reply replace the stored ones, and every stored record it
    // does not hold is marked missing. An empty reply while tools are loaded (a failed read, a
    // dropped link) logs one line when it starts and one when records come again.
    void updateTrackingData();
    // Ends the tracking loop without the tracker's help (its connection is gone or new): the
    // timer stops, the button reads "Tracking" again, every tool is marked missing in the
    // records and the table, and a log line gives `why`. Tracking resumes only when asked.
    void haltTracking(const char* why);

public slots:
    void prepareMenu(QPoint pos);
    void onTimer();

private:
    void setupUi();
    QTreeWidgetItem* rowOf(int handle) const;
    // The handle's transform node, or null with a log line naming `action`.
    RigidTransformObject* transformFor(int handle, const char* action) const;
    void addTargetPoint();
    // Sets the missing bit and clears the fresh flag of every raw record; poses stay as read.
    void markEveryRecordMissing();

    // The form (LumetraForm.ui): the tool table "treeWidget" and the buttons and fields the
    // tests find by name; the host field is filled and the mode buttons grouped in code.
    std::unique_ptr<Ui_LumetraModule> ui;
    QButtonGroup* modeGroup = nullptr;

    QTimer trackingTimer;
    bool connected = false;
    bool tracking = false;
    // The last read while tools were loaded gave nothing; its log line is written.
    bool repliesLost = false;
    bool collecting = false;
    int targetHandle = 0;
    // Owned by the Scene; the user may delete it while collecting.
    QPointer<PointCloudObject> collectionCloud;
    int referenceHandle = 0;
    std::map<int, RigidTransformObject*> transforms;
    std::map<int, ToolData> rawRecords;  // as the tracker last gave them
    std::map<int, ToolData> toolRecords; // derived from rawRecords on each refresh
};
