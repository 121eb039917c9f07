#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

class NodeSelector;
class QPushButton;
class Scene;
class VolumeObject;

// Subtracts the volume chosen under "Subtract :" from the one chosen under "From :", voxel by
// voxel. No form: a vertical layout of the two labels, the two volume selectors and "Apply";
// no window title, at least 250 pixels wide. NormalMode; the tool stays open after a run.
class TARVEX_EXPORT SubtractTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit SubtractTool(QWidget* parent = nullptr);
    ~SubtractTool() override;

    // The subtraction run: a new volume "<from>-subtract-<subtracted>" holding from -
    // subtracted saturated to [-32768, 32767], standing where from stands, with from's axis
    // names (window, level and ISO value come from the result's own range), handed to
    // Scene::addVolume. Returns it. Nothing (null, no log line) when either volume is
    // missing or both are the same volume; null with one log line for a volume without
    // image or when the image library refuses two volumes that do not share one voxel grid.
    static VolumeObject* subtract(VolumeObject* from, VolumeObject* subtracted, Scene* scene);

    NodeSelector* fromSelector() const { return fromNode; }
    NodeSelector* subtractSelector() const { return subtractNode; }
    QPushButton* applyButton() const { return applyBtn; }

public slots:
    // Runs subtract on the two chosen volumes. "None" in either chooser, or the same volume
    // in both, adds nothing and writes one log line saying so.
    void apply();

private:
    NodeSelector* fromNode = nullptr;
    NodeSelector* subtractNode = nullptr;
    QPushButton* applyBtn = nullptr;
};
