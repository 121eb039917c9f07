#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"
#include "tools/ToolWidget.h"

#include <QMetaObject>

#include <memory>
#include <vector>

class AnnotationObject;
class Contour;
class GLContextWnd;
class LevelSetPipeline;
class Scene;
class VolumeObject;

namespace Ui {
class LevelSetTool;
}

// Level-set segmentation of one slice of the 3-D view's current volume with a 2-D geodesic
// active contour (LevelSetPipeline). The start contour is the current mask's region on that
// slice ("Region") or circles of radius "Distance" around point annotations ("Seeds", the
// points added while the tool is open). The slice is the current slice of the red, green or
// blue slice view. The result goes as one label into that slice of the current mask
// (replacing the whole slice) or of a new mask ("Create New Mask"). A refused run logs one
// line, writes nothing and leaves the tool open.
class TARVEX_EXPORT LevelSetTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit LevelSetTool(QWidget* parent = nullptr);
    ~LevelSetTool() override;

    void buildPipeline();
    // extractContour with "Region", else extractSeeds with "Seeds".
    void extract();
    void extractContour();
    void extractSeeds();

    const Ui::LevelSetTool* form() const { return ui; }

protected slots:
    void addAnnotation(AnnotationObject* a);
    void removeAnnotation(AnnotationObject* a);

private:
    // The chosen slice view's orientation and slice; false without one.
    bool chosenSlice(int& orientation, int& index) const;
    void writeResult(VolumeObject* volume, int orientation, int index, short label, bool intoCurrent,
        const SliceImagePointer& result);
    // The label of this run: a new one for a new mask, for no mask, and for a current mask
    // that carries no label (writing label 0 would wipe its slice; that mask takes the new
    // label). Called only after the library has accepted the run.
    short chooseLabel(bool& intoCurrent);

    Ui::LevelSetTool* ui = nullptr;
    std::unique_ptr<LevelSetPipeline> pipeline;
    std::vector<QMetaObject::Connection> sceneConnections;
};

// The fixed level set of a two-point contour on its z slice: the volume's slice mapped
// through its window and level to 0..255 (window 0 reads as 1), the view's current mask's
// slice as start region; the result goes as the next label into a new mask of the volume, and
// the start level set rescaled to 0..255 is written to "test.png" in the working directory.
// Nothing without a volume, a contour of exactly two points on a slice of the volume, or a
// current mask in `view`; a refused run logs one line and adds nothing. `scene` is not used.
TARVEX_EXPORT void levelSet(VolumeObject* volume, GLContextWnd* view, Contour* contour, Scene* scene);
