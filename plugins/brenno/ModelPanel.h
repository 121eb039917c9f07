#pragma once

#include <QList>

#include <functional>

class MultiBodyObject;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QWidget;

// One robot model's part of the "Move It!" panel, in a grid of the form: the flange pose
// (x, y, z in millimetres, A, B, C in degrees; rows 0 and 1) and one row of label and box per
// movable joint (rows 2 + i). Revolute joints are shown and entered in degrees, the rest
// (prismatic, millimetres) unconverted.
//
// The model is asked for through `model` at every use, so a box edited after the model was
// deselected or deleted does nothing. Editing box i sets joint i once; the model's `modified`
// then comes back to updatePose, which sets the boxes with their signals blocked, so no second
// change follows. The widgets are children of `owner` and die with it.
class ModelPanel
{
public:
    ModelPanel(QWidget* owner, QGridLayout* grid, std::function<MultiBodyObject*()> model);

    // Removes the joint rows, zeroes the pose boxes and, with a model, makes one row per
    // movable joint (ranges from the joint limits). The box values are left to updatePose.
    void rebuild();
    // Joint boxes from the joint values; the pose boxes from the flange's world pose, or
    // zeros for a model without a flange. Nothing without a model.
    void updatePose();

    const QList<QDoubleSpinBox*>& jointBoxes() const { return boxes; }
    const QList<QLabel*>& jointLabels() const { return labels; }
    // x, y, z, A, B, C.
    QDoubleSpinBox* poseBox(int i) const { return pose[i]; }

private:
    void setPoseBoxes(const double* values);

    QWidget* owner;
    QGridLayout* grid;
    std::function<MultiBodyObject*()> model;
    QDoubleSpinBox* pose[6] = {};
    QList<QLabel*> labels;
    QList<QDoubleSpinBox*> boxes;
};
