/*
 * Mirrors a chosen mesh about a chosen plane widget. The constructor puts two NodeSelectors into
 * the form's grid. apply() turns the widget's corners and pose into a world-space point and
 * normal, passes them to mirrorReflection, and adds the returned copy to the scene.
 */
#include "tools/geometry/MirrorTool.h"

#include "ui_MirrorTool.h"

#include "scene/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "tools/processing/MirrorReflection.h"
#include "views/editors/NodeSelector.h"

#include <QLabel>
#include <QPushButton>

#include <Eigen/Dense>

#include <string>

MirrorTool::MirrorTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::MirrorToolClass)
{
    ui->setupUi(this);
    modelNode = new NodeSelector(this, 1);
    mirrorNode = new NodeSelector(this, 9);
    ui->gridLayout->addWidget(new QLabel(QStringLiteral("Model"), this), 0, 0);
    ui->gridLayout->addWidget(modelNode, 0, 1);
    ui->gridLayout->addWidget(new QLabel(QStringLiteral("Mirror"), this), 1, 0);
    ui->gridLayout->addWidget(mirrorNode, 1, 1);
    connect(ui->pushButtonApply, &QPushButton::clicked, this, &MirrorTool::apply);
}

MirrorTool::~MirrorTool() { delete ui; }

void MirrorTool::apply()
{
    const BusyCursor busy;
    auto* model = qobject_cast<PointSetObject*>(modelNode->getCurrentNode());
    auto* plane = qobject_cast<PlaneWidget*>(mirrorNode->getCurrentNode());
    // A missing selection or scene returns silently.
    if (!model || !plane || !scene)
        return;
    const Eigen::Matrix4d pose = plane->getModelMatrix();
    const Eigen::Matrix3d r = pose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
    const Eigen::Vector3d p0(plane->getOrigin());
    const Eigen::Vector3d p1(plane->getPoint1());
    const Eigen::Vector3d p2(plane->getPoint2());
    // The normal is only rotated, never translated. Its length is left as is; mirrorReflection
    // normalizes it. Example: corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1) before rotation.
    const Eigen::Vector3d normal = r * (p1 - p0).cross(p2 - p0);
    // The point gets the full pose.
    const Eigen::Vector3d point = r * p0 + t;
    PointSetObject* copy = mirrorReflection(model, point.data(), normal.data());
    // mirrorReflection returns null for a model without points or one that cannot be cloned.
    if (!copy)
        return;
    copy->setName((std::string(model->getName()) + "-mirror").c_str());
    scene->addPolyData(copy, true);
}
