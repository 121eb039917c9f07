/*
 * Builds one model's part of the panel grid and keeps it in step with the model. The six pose
 * boxes are made once in the constructor. rebuild() tears down the joint rows and makes new ones
 * for the current model, and updatePose() copies joint values and the flange pose into the boxes
 * with their signals blocked. Edits go the other way through each joint box's valueChanged
 * connection.
 */
#include "ModelPanel.h"

#include "FlangeDisplay.h"
#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;

bool isRevolute(MultiBodyObject* m, int i)
{
    return dynamic_cast<RevoluteJointObject*>(m->getJointVariable(i)) != nullptr;
}

} // namespace

ModelPanel::ModelPanel(QWidget* owner, QGridLayout* grid, std::function<MultiBodyObject*()> model)
    : owner(owner)
    , grid(grid)
    , model(std::move(model))
{
    const char* names[6] = {"x", "y", "z", "A", "B", "C"};
    for (int i = 0; i < 6; ++i) {
        auto* label = new QLabel(QString::fromLatin1(names[i]), owner);
        auto* box = new QDoubleSpinBox(owner);
        box->setDecimals(4);
        if (i < 3)
            box->setRange(-5000, 5000);
        else
            box->setRange(-360, 360);
        // Three pose fields a row: for i = 4 ("B") the label goes to row 1, column 2 and the box
        // to column 3.
        grid->addWidget(label, i / 3, 2 * (i % 3));
        grid->addWidget(box, i / 3, 2 * (i % 3) + 1);
        pose[i] = box;
    }
}

void ModelPanel::setPoseBoxes(const double* values)
{
    for (int i = 0; i < 6; ++i) {
        const QSignalBlocker block(pose[i]);
        pose[i]->setValue(values[i]);
    }
}

void ModelPanel::rebuild()
{
    for (QLabel* l : labels) {
        grid->removeWidget(l);
        delete l;
    }
    for (QDoubleSpinBox* b : boxes) {
        grid->removeWidget(b);
        delete b;
    }
    labels.clear();
    boxes.clear();
    const double zeros[6] = {};
    // These zeros stand until the next updatePose(), and they also stay when there is no model.
    setPoseBoxes(zeros);

    MultiBodyObject* m = model();
    if (!m)
        return;
    for (int i = 0; i < m->getDoFs(); ++i) {
        JointTransformObject* joint = m->getJointVariable(i);
        if (!joint)
            continue;
        const bool revolute = isRevolute(m, i);
        auto* label = new QLabel(
            QStringLiteral("%1(%2)").arg(QString::fromUtf8(joint->getName()), QString::fromUtf8(joint->getType())),
            owner);
        auto* box = new QDoubleSpinBox(owner);
        box->setDecimals(4);
        // Joint limits are in radians for revolute joints, so a lower limit of -π shows as -180.
        const double scale = revolute ? 180.0 / kPi : 1.0;
        box->setRange(joint->getLowerValue() * scale, joint->getUpperValue() * scale);
        box->setSingleStep(1);
        // Joint i takes row i + 2, below the two pose rows; its box spans columns 2 to 5.
        grid->addWidget(label, i + 2, 0, 1, 2);
        grid->addWidget(box, i + 2, 2, 1, 4);
        QObject::connect(
            box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), owner, [getModel = model, i](double v) {
                MultiBodyObject* current = getModel();
                // The model may now have fewer joints than when this row was made; then the edit
                // is dropped.
                if (!current || i >= current->getDoFs())
                    return;
                current->setJointVariable(i, isRevolute(current, i) ? v / 180.0 * kPi : v);
            });
        labels.append(label);
        boxes.append(box);
    }
}

void ModelPanel::updatePose()
{
    MultiBodyObject* m = model();
    if (!m)
        return;
    // Stops at the shorter of the model's joint count and the rows last built.
    for (int i = 0; i < m->getDoFs() && i < boxes.size(); ++i) {
        JointTransformObject* joint = m->getJointVariable(i);
        if (!joint)
            continue;
        const double v = joint->getJointVar() * (isRevolute(m, i) ? 180.0 / kPi : 1.0);
        QDoubleSpinBox* box = boxes[i];
        if (box->value() != v || std::isnan(v) || std::isnan(box->value())) {
            const QSignalBlocker block(box);
            box->setValue(v);
        }
    }
    double values[6] = {};
    // A model without a flange leaves all six pose values at zero.
    if (PointSetObject* flange = m->getFlange()) {
        // Zeros first: an unknown link name writes nothing.
        double R[9] = {};
        double t[3] = {};
        m->getLinkPoseInWorld(flange->getName(), R, t);
        const brenno::PoseDisplay d = brenno::flangeDisplay(R, t);
        const double shown[6] = {d.x, d.y, d.z, d.a, d.b, d.c};
        std::copy(shown, shown + 6, values);
    }
    setPoseBoxes(values);
}
