#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

class NodeSelector;
namespace Ui {
class MirrorToolClass;
}

// Mirrors the mesh chosen under "Model" about the plane widget chosen under "Mirror": the
// plane through the widget's first corner with the normal of its rectangle, both in world
// coordinates (the widget's pose applied). "Apply" adds the copy, named "<model>-mirror",
// with Scene::addPolyData(copy, true) (the views reset their camera). A missing model or
// plane, or a model without points, adds nothing. NormalMode; the tool stays open.
class TARVEX_EXPORT MirrorTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit MirrorTool(QWidget* parent = nullptr);
    ~MirrorTool() override;

    NodeSelector* modelSelector() const { return modelNode; }
    NodeSelector* mirrorSelector() const { return mirrorNode; }
    const Ui::MirrorToolClass* form() const { return ui; }

public slots:
    void apply();

private:
    Ui::MirrorToolClass* ui = nullptr;
    NodeSelector* modelNode = nullptr;
    NodeSelector* mirrorNode = nullptr;
};
