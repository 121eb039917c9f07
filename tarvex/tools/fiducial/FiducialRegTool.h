#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <Eigen/Core>

#include <QString>

class NodeSelector;
class PointSetObject;
class QButtonGroup;
namespace Ui {
class FiducialRegToolClass;
}

// Paired-point (fiducial) rigid registration, interaction mode 9 (picking). The user collects
// source and target fiducials into two point clouds by clicking objects in the views (world
// coordinates as the view reports them), deletes single fiducials by clicking them, and
// "Apply" fits the rigid motion source -> target (point i paired with point i), writes it to
// "fiducial-reg.txt" in the working directory and shows "residual: <rms>" and the matrix. No
// scene object moves.
//
// The views' click signal (GLContextWnd::clickObjectEvent of the 3-D view and the three slice
// views) reaches onPicked; whoever builds the tool connects it (the shell's factory does).
//
// Refusals: fewer than 3 pairs show "need at least 3 fiducial pairs" and leave the file alone;
// a file that cannot be written is logged ("cannot write fiducial-reg.txt") and the fit is
// shown all the same. GUI thread only.
class TARVEX_EXPORT FiducialRegTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit FiducialRegTool(QWidget* parent);
    ~FiducialRegTool() override;

    NodeSelector* sourceSelector() const { return srcSelector; }
    NodeSelector* targetSelector() const { return targetSelectorWidget; }

    // The text of the file: rows of M, entries in general notation with 6 significant digits,
    // right-aligned to the widest entry, one blank between, a line break after every row.
    static QString matrixFileText(const Eigen::Matrix4d& M);

public slots:
    void onPicked(uint id, int primitiveID, const double* pos);
    void onCreateSrc();
    void onCreateTarget();
    void apply();

private:
    // The form (FiducialRegTool.ui) with the two selectors over its frames "frame" and
    // "frame_2"; the tab order goes row by row.
    void setupUi();
    void addFiducial(PointSetObject* cloud, const double* pos);

    NodeSelector* srcSelector = nullptr;
    NodeSelector* targetSelectorWidget = nullptr;
    PointSetObject* source = nullptr;
    PointSetObject* target = nullptr;
    QButtonGroup* boxes = nullptr;
    Ui::FiducialRegToolClass* ui = nullptr;
};
