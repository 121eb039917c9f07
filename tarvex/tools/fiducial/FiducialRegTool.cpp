#include "FiducialRegTool.h"

#include "log/Log.h"
#include "robotics/registration/PoseRegistration.h"
#include "scene/Scene.h"
#include "scene/model/FileReplacement.h"
#include "scene/pointsets/PointCloudObject.h"
#include "views/editors/NodeSelector.h"
#include "ui_FiducialRegTool.h"

#include <QButtonGroup>
#include <QComboBox>

#include <iterator>
#include <sstream>

namespace {

QString rowsText(const Eigen::Matrix4d& M)
{
    // Eigen's default output aligns every entry to the widest one; the classic locale keeps
    // '.' whatever the process locale is; precision 6 is a stream's default.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(6);
    out << M;
    return QString::fromStdString(out.str());
}

QString general(double v)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << v;
    return QString::fromStdString(out.str());
}

} // namespace

FiducialRegTool::FiducialRegTool(QWidget* parent)
    : ToolWidget(parent, PCLMode)
    , ui(new Ui::FiducialRegToolClass)
{
    setupUi();
    connect(ui->pushButton_src, &QPushButton::clicked, this, &FiducialRegTool::onCreateSrc);
    connect(ui->pushButton_target, &QPushButton::clicked, this, &FiducialRegTool::onCreateTarget);
    connect(ui->pushButton_apply, &QPushButton::clicked, this, &FiducialRegTool::apply);
}

FiducialRegTool::~FiducialRegTool() { delete ui; }

void FiducialRegTool::setupUi()
{
    // The selectors are made first so that they head the focus chain: the first list gets the
    // focus and "Create" of the source row stays the dialog's default button.
    srcSelector = new NodeSelector(this, 8);
    targetSelectorWidget = new NodeSelector(this, 8);
    ui->setupUi(this);
    // Each selector lies over its empty frame, in the same cell, and on top of it.
    ui->gridLayout->addWidget(srcSelector, 0, 1);
    ui->gridLayout->addWidget(targetSelectorWidget, 1, 1);
    srcSelector->raise();
    targetSelectorWidget->raise();
    // Tab goes row by row: each list before its "Create" button, the boxes after the first row.
    QWidget* const tabOrder[] = {srcSelector->comboBox(), ui->pushButton_src, ui->checkBox_src, ui->checkBox_target,
        ui->checkBox_delete, targetSelectorWidget->comboBox(), ui->pushButton_target, ui->pushButton_apply,
        ui->textEdit};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // At most one way of handling a click.
    boxes = new QButtonGroup(this);
    boxes->setExclusive(true);
    boxes->addButton(ui->checkBox_src);
    boxes->addButton(ui->checkBox_target);
    boxes->addButton(ui->checkBox_delete);
}

void FiducialRegTool::addFiducial(PointSetObject* cloud, const double* pos)
{
    auto* pcl = qobject_cast<PointCloudObject*>(cloud);
    if (cloud->getNumOfPoints() == 0 && pcl)
        pcl->setPointCloud(std::vector<double> {pos[0], pos[1], pos[2]});
    else
        cloud->addPoint(pos[0], pos[1], pos[2]);
}

void FiducialRegTool::onPicked(uint id, int primitiveID, const double* pos)
{
    source = qobject_cast<PointSetObject*>(srcSelector->getCurrentNode());
    target = qobject_cast<PointSetObject*>(targetSelectorWidget->getCurrentNode());
    if (id == 0 || !pos)
        return;
    if (ui->checkBox_src->isChecked()) {
        if (source)
            addFiducial(source, pos);
        return;
    }
    if (ui->checkBox_target->isChecked()) {
        if (target)
            addFiducial(target, pos);
        return;
    }
    if (ui->checkBox_delete->isChecked() && scene && primitiveID >= 0) {
        PointSetObject* hit = scene->getPolyDataFromId(id);
        if (hit && (hit == source || hit == target))
            hit->deletePoint(unsigned(primitiveID));
    }
}

void FiducialRegTool::onCreateSrc()
{
    auto* cloud = new PointCloudObject(nullptr);
    cloud->setName("source-fiducials");
    if (scene)
        scene->addPolyData(cloud, false);
    srcSelector->setCurrentNode(cloud);
    source = cloud;
}

void FiducialRegTool::onCreateTarget()
{
    auto* cloud = new PointCloudObject(nullptr);
    cloud->setName("target-fiducials");
    if (scene)
        scene->addPolyData(cloud, false);
    targetSelectorWidget->setCurrentNode(cloud);
    target = cloud;
}

QString FiducialRegTool::matrixFileText(const Eigen::Matrix4d& M) { return rowsText(M) + QLatin1Char('\n'); }

void FiducialRegTool::apply()
{
    const BusyCursor busy;
    source = qobject_cast<PointSetObject*>(srcSelector->getCurrentNode());
    target = qobject_cast<PointSetObject*>(targetSelectorWidget->getCurrentNode());
    if (!source || !target)
        return;
    // With fewer than 3 pairs the fit sets nothing: write and show no made-up matrix.
    if (std::min(source->getNumOfPoints(), target->getNumOfPoints()) < 3) {
        ui->textEdit->setText(QStringLiteral("need at least 3 fiducial pairs"));
        return;
    }
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    const double residual = point_based_registration(source, target, R, t);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;

    QString error;
    if (!replaceFileContents(QStringLiteral("fiducial-reg.txt"), matrixFileText(T).toUtf8(), &error))
        LOG << QStringLiteral("cannot write fiducial-reg.txt: %1; the earlier file is kept").arg(error);
    ui->textEdit->setText(QStringLiteral("residual: ") + general(residual) + QLatin1Char('\n') + rowsText(T));
}
