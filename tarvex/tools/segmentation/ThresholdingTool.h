#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <vector>

class VolumeMask;
class VolumeObject;
namespace Ui {
class ThresholdingDlg;
}

// Segments the 3-D view's current volume by an intensity range. While the tool owns the
// preview, every slice image tints the voxels in [lower, upper] with the colour of the label
// the next mask will get (uniforms 5 and 6 of the slice-image program, 1 and (lower, upper,
// cInd + 1)); Ok adds a mask of that range and keeps the dialog open. The preview goes off
// (uniform 5 = 0) when the tool that owns it is destroyed; a thresholding tool replaced by
// another one leaves the new one's preview on.
class TARVEX_EXPORT ThresholdingTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit ThresholdingTool(QWidget* parent = nullptr);
    ~ThresholdingTool() override;

    // The threshold run, no GL: draws a label, then adds to `volume` a new mask holding it
    // where lower <= intensity <= upper (0 elsewhere), with the volume's geometry; the volume
    // emits maskAdd and the views make the mask current. The list is not read. Returns the
    // mask; null without a volume or image, and null with one log line when the image
    // library refuses the run (lower > upper): the label stays used, no mask is left behind.
    static VolumeMask* thresholding(VolumeObject* volume, std::vector<VolumeObject*>& list, short lower, short upper);

    const Ui::ThresholdingDlg* form() const { return ui; }

public slots:
    // Runs thresholding on the 3-D view's current volume with the two spin-box values;
    // nothing without one. The dialog stays open.
    void accept() override;
    void reject() override;
    // Keep the slider in step with the spin boxes and rewrite the preview.
    void onLValueChanged(int value);
    void onHValueChanged(int value);

private:
    void writePreview(bool on);

    Ui::ThresholdingDlg* ui = nullptr;
};
