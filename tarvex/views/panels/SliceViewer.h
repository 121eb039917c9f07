#pragma once

#include "TarvexExport.h"

#include <QColor>
#include <QWidget>

class GLSliceWnd;
class QPaintEvent;
class VolumeObject;

// The slice viewer's form (SliceViewer.ui): the control row "frame" with the annotation check
// box "checkBox_ann" (on), the end names "label" (negative end of the slice axis) and
// "label_2" (positive end) around the slice bar "sliceBar"; and "actionAnotation", built but
// placed in no bar. The widgets are the panel's children.
class Ui_SliceViewer;

// The panel around one slice view: a control row (annotation check box, the slice bar
// between the names of the two ends of the orientation's volume axis) above the view, inside
// a 2-pixel frame in the orientation's colour (0 red, 1 green, 2 blue).
//
// The bar mirrors the scene cursor's voxel index along the orientation axis of the view's
// current volume; its range is 0 .. dims[o] - 1, or 0..0 without a volume. Every value the
// panel writes into it is written with its signals blocked, so only the user's moves reach
// GLSliceWnd::setCursorPosInt: moving one panel's bar moves the cursor along that view's
// plane normal, and the cursor's change then updates every panel's bar without feedback.
// Needs the Scene when built (the cursor); GUI thread only.
class TARVEX_EXPORT SliceViewer : public QWidget
{
    Q_OBJECT
public:
    explicit SliceViewer(QWidget* parent = nullptr);
    ~SliceViewer() override;

    GLSliceWnd* getImageView() const { return view; }
    const Ui_SliceViewer* getForm() const { return ui; }

    // 0, 1 or 2: frame colour, then the view's orientation. Any other value changes nothing.
    void setOrientation(int o);

public slots:
    void onCurrentViewChanged(VolumeObject* v);
    void onOrientationChanged(unsigned int o);
    // The scene cursor moved: the bar shows its voxel index along the orientation axis; a
    // cursor outside the current volume leaves the bar alone.
    void onCursorChanged();

protected:
    // Fills the panel with the orientation's colour, which the 2-pixel margin shows as a
    // frame; painted here as well because an application style sheet overrides palettes.
    void paintEvent(QPaintEvent* event) override;

private:
    Ui_SliceViewer* ui = nullptr;
    GLSliceWnd* view = nullptr;
    QColor frameColour;
};
