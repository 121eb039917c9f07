#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"
#include "tools/processing/VolumeFilters.h"

class Scene;
class VolumeObject;
namespace Ui {
class SmoothingTool;
}

// Smooths the 3-D view's current volume with the method chosen among the five radio buttons
// (recursive Gaussian, gradient or curvature anisotropic diffusion, gradient magnitude,
// sigmoid mapping onto 0..255) and the boxes of its group. NormalMode; "Apply" adds the result
// and the tool stays open, so a second Apply smooths the first result.
class TARVEX_EXPORT SmoothingTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit SmoothingTool(QWidget* parent = nullptr);
    ~SmoothingTool() override;

    // The chosen method and the values of its boxes.
    volumefilters::SmoothingSettings settings() const;

    // The smoothing run, no view: a new volume "<name>_smooth" standing where the source
    // stands, with the source's axis names (window, level and ISO value from the result's range;
    // the sigmoid result gets window 255, level 128), handed to Scene::addVolume. Returns it;
    // null without a volume, image or scene, and null with one log line for a refused run
    // (see volumefilters::smooth: alpha 0, min = max, sigma not positive, an axis of fewer
    // than four voxels for the recursive filters).
    static VolumeObject* smooth(VolumeObject* volume, const volumefilters::SmoothingSettings& settings, Scene* scene);

    const Ui::SmoothingTool* form() const { return ui; }

public slots:
    // Runs smooth on the 3-D view's current volume with settings(); nothing without one.
    void apply();

private:
    Ui::SmoothingTool* ui = nullptr;
};
