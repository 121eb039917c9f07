#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <QMetaObject>
#include <QPointer>

class AnnotationObject;
class BBX;
class BETModel;

namespace Ui {
class BrainExtractionTool;
}

// Brain extraction on the 3-D view's current volume: the intensity statistics of the head
// (optionally inside a box of interest) place a BETModel icosphere at the brain's centre,
// which is added to the Scene as "<volume>_brain" and evolved on the GPU. "Envolve" steps it
// further with the form's parameters, "Generate Mask" labels it into a new mask
// (labelRegionByContour), "Default Parameters" resets the form. extract2 runs the one-call
// brain stripper instead and adds its 0/1 result as a new volume.
//
// The box of interest follows the Scene's box annotations (the last added, or an id typed
// into "ROI"); "Choose ROI" asks the main window for its box-drawing mode through the handler
// the main window installs (setChooseRoiHandler).
class TARVEX_EXPORT BrainExtractionTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit BrainExtractionTool(QWidget* parent = nullptr);
    ~BrainExtractionTool() override;

    // Nothing without a current volume; a volume with no voxel in the box adds no model
    // (log line).
    void extract();
    // Nothing without a model.
    void evolve();
    // Nothing without a current volume or when the stripper fails (log line).
    void extract2();
    void setDefaultParameters();
    // What "Generate Mask" does: nothing without a model.
    void generateMask();

    BETModel* getModel() const;
    BBX* getRoi() const { return roi; }
    const Ui::BrainExtractionTool* form() const { return ui; }

    // What "Choose ROI" calls; the main window installs one that starts drawing a box.
    static void setChooseRoiHandler(std::function<void()> handler);

protected slots:
    void addAnnotation(AnnotationObject* a);
    void removeAnnotation(AnnotationObject* a);

private:
    // The surface rule's settings of the form into `m`; the outlier value falls back to the
    // measured 98th percentile when the form gives none.
    void setRuleFromForm(BETModel* m, int measuredT98);

    Ui::BrainExtractionTool* ui = nullptr;
    BBX* roi = nullptr;
    QPointer<BETModel> model;
    std::vector<QMetaObject::Connection> sceneConnections;
};
