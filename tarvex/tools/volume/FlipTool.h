#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

class Scene;
class VolumeObject;
namespace Ui {
class FlipTool;
}

// Mirrors the 3-D view's current volume along the index axis chosen in "Flip Axis" (about
// the physical origin: on that axis the new origin is -(o + (n - 1) s)). NormalMode; "Apply"
// adds the result and the tool stays open.
class TARVEX_EXPORT FlipTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit FlipTool(QWidget* parent = nullptr);
    ~FlipTool() override;

    // The flip run, no view: a new volume "<name>_flip" with the flipped image and the
    // source's window, level, ISO value and axis names, handed to Scene::addVolume (which
    // makes it current in the views). Returns it; null without a volume, image or scene, and
    // null with one log line when the image library refuses the run. The source is unchanged.
    static VolumeObject* flip(VolumeObject* volume, int axis, Scene* scene);

    const Ui::FlipTool* form() const { return ui; }

public slots:
    // Runs flip on the 3-D view's current volume; nothing without one.
    void apply();

private:
    Ui::FlipTool* ui = nullptr;
};
