#pragma once

#include "TarvexExport.h"

#include <QWidget>

class GL3DWnd;
class QAction;
class QComboBox;
class QScrollArea;
class QToolBar;

// The 3-D panel's form (Composite3DView.ui): its actions, children of the panel:
// "actionProjectionMode" ("P", checkable, off: perspective), "actionvolumeRendering" ("V",
// checkable, on), "actionRed", "actionGreen", "actionBlue" (checkable, on: cursor planes 0,
// 1, 2 shown), "actionCapture", "actioncameraSetting" (built but placed in no bar),
// "actionAnotation" (checkable, on) and "actionFrame" (checkable, on: the scene's "Global"
// frame).
class Ui_Composite3DView;

// The panel that holds the 3-D view, the master view of the workstation: a tool bar
// ("3D", projection, volume rendering, annotation text, capture, global frame, the three
// cursor planes and the display-resolution box "Auto", "20%" .. "100%") above a scroll area
// holding the GL3DWnd.
//
// The three plane actions follow the scene cursor: whenever the cursor announces a change,
// each is checked exactly when its plane is visible, without emitting triggered, so hiding a
// plane from elsewhere updates the bar and nothing loops back. Needs the Scene to exist when
// it is built (the view and the plane actions take its cursor); GUI thread only.
//
// Resolution. In automatic mode the view fills the scroll area and renders at the widget
// size. After setIntrinsicParameters the camera renders at its own fixed size; the view is
// resized to that size (or to 20 % .. 100 % of it through the box) and the frame is stretched
// onto the widget.
class TARVEX_EXPORT Composite3DView : public QWidget
{
    Q_OBJECT
public:
    explicit Composite3DView(QWidget* parent = nullptr);
    ~Composite3DView() override;

    GL3DWnd* getView() const { return view; }
    QToolBar* getToolBar() const { return toolBar; }
    QScrollArea* getScrollArea() const { return scrollArea; }
    QComboBox* getResolutionBox() const { return resolutionBox; }
    const Ui_Composite3DView* getForm() const { return ui; }

    // Fixed pinhole intrinsics in pixels (GL3DWnd::setCameraParameters); the view gets
    // exactly w x h pixels inside the scroll area, which stops resizing it.
    void setIntrinsicParameters(int w, int h, double fx, double fy, double cx, double cy);

public slots:
    // The resolution box's index: 0 "Auto" returns to automatic intrinsics that follow the
    // widget (field of view 30 degrees) and lets the scroll area resize the view; 1..5 size
    // the view to 20, 40, 60, 80 or 100 % of the fixed camera image (truncated), and do
    // nothing while the camera is automatic. Other indices do nothing.
    void setWindowResolution(int index);

private:
    void followCursorPlanes();

    GL3DWnd* view = nullptr;
    QToolBar* toolBar = nullptr;
    QScrollArea* scrollArea = nullptr;
    Ui_Composite3DView* ui = nullptr;
    QComboBox* resolutionBox = nullptr;
};
