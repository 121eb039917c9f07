#include "FiducialRegTool.h"

#include "robotics/registration/PoseRegistration.h"
#include "scene/model/Scene.h"
#include "scene/pointsets/PointCloudObject.h"
#include "shell/log/Log.h"
#include "views/editors/NodeSelector.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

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

FiducialRegTool::FiducialRegTool(QWidget* parent) : ToolWidget(parent, 9)
{
    setupUi();
    connect(buttonSrc, &QPushButton::clicked, this, &FiducialRegTool::onCreateSrc);
    connect(buttonTarget, &QPushButton::clicked, this, &FiducialRegTool::onCreateTarget);
    connect(buttonApply, &QPushButton::clicked, this, &FiducialRegTool::apply);
}

FiducialRegTool::~FiducialRegTool() = default;

void FiducialRegTool::setupUi()
{
    setObjectName(QStringLiteral("FiducialRegToolClass"));
    setWindowTitle(QStringLiteral("FiducialRegTool"));
    resize(546, 252);
    auto* grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);

    const auto frame = [this](const char* name) {
        auto* f = new QFrame(this);
        f->setObjectName(QString::fromLatin1(name));
        f->setFrameShape(QFrame::StyledPanel);
        f->setFrameShadow(QFrame::Raised);
        return f;
    };
    const auto button = [this](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };

    auto* label = new QLabel(QStringLiteral("Source List"), this);
    label->setObjectName(QStringLiteral("label"));
    grid->addWidget(label, 0, 0);
    grid->addWidget(frame("frame"), 0, 1);
    srcSelector = new NodeSelector(this, 8);
    grid->addWidget(srcSelector, 0, 1);
    buttonSrc = button("pushButton_src", "Create");
    grid->addWidget(buttonSrc, 0, 2);

    QFrame* boxFrame = frame("frame_3");
    auto* boxLayout = new QVBoxLayout(boxFrame);
    boxLayout->setObjectName(QStringLiteral("verticalLayout"));
    boxLayout->setSpacing(6);
    boxLayout->setContentsMargins(11, 11, 11, 11);
    checkSrc = new QCheckBox(QStringLiteral("Add Source Point"), boxFrame);
    checkSrc->setObjectName(QStringLiteral("checkBox_src"));
    checkTarget = new QCheckBox(QStringLiteral("Add Target Point"), boxFrame);
    checkTarget->setObjectName(QStringLiteral("checkBox_target"));
    checkDelete = new QCheckBox(QStringLiteral("Delete Point"), boxFrame);
    checkDelete->setObjectName(QStringLiteral("checkBox_delete"));
    boxLayout->addWidget(checkSrc);
    boxLayout->addWidget(checkTarget);
    boxLayout->addWidget(checkDelete);
    grid->addWidget(boxFrame, 0, 3, 2, 2);

    auto* label2 = new QLabel(QStringLiteral("Target List"), this);
    label2->setObjectName(QStringLiteral("label_2"));
    grid->addWidget(label2, 1, 0);
    grid->addWidget(frame("frame_2"), 1, 1);
    targetSelectorWidget = new NodeSelector(this, 8);
    grid->addWidget(targetSelectorWidget, 1, 1);
    buttonTarget = button("pushButton_target", "Create");
    grid->addWidget(buttonTarget, 1, 2);

    buttonApply = button("pushButton_apply", "Apply");
    grid->addWidget(buttonApply, 2, 0, 1, 5);
    textEdit = new QTextEdit(this);
    textEdit->setObjectName(QStringLiteral("textEdit"));
    grid->addWidget(textEdit, 3, 0, 1, 5);
    grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);

    boxes = new QButtonGroup(this);
    boxes->setExclusive(true);
    boxes->addButton(checkSrc);
    boxes->addButton(checkTarget);
    boxes->addButton(checkDelete);
}

void FiducialRegTool::addFiducial(PointSetObject* cloud, const double* pos)
{
    auto* pcl = qobject_cast<PointCloudObject*>(cloud);
    if (cloud->getNumOfPoints() == 0 && pcl)
        pcl->setPointCloud(std::vector<double>{pos[0], pos[1], pos[2]});
    else
        cloud->addPoint(pos[0], pos[1], pos[2]);
}

void FiducialRegTool::onPicked(uint id, int primitiveID, const double* pos)
{
    source = qobject_cast<PointSetObject*>(srcSelector->getCurrentNode());
    target = qobject_cast<PointSetObject*>(targetSelectorWidget->getCurrentNode());
    if (id == 0 || !pos)
        return;
    if (checkSrc->isChecked()) {
        if (source)
            addFiducial(source, pos);
        return;
    }
    if (checkTarget->isChecked()) {
        if (target)
            addFiducial(target, pos);
        return;
    }
    if (checkDelete->isChecked() && scene && primitiveID >= 0) {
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

QString FiducialRegTool::matrixFileText(const Eigen::Matrix4d& M)
{
    return rowsText(M) + QLatin1Char('\n');
}

void FiducialRegTool::apply()
{
    source = qobject_cast<PointSetObject*>(srcSelector->getCurrentNode());
    target = qobject_cast<PointSetObject*>(targetSelectorWidget->getCurrentNode());
    if (!source || !target)
        return;
    // With fewer than 3 pairs the fit sets nothing: write and show no made-up matrix.
    if (std::min(source->getNumOfPoints(), target->getNumOfPoints()) < 3) {
        textEdit->setText(QStringLiteral("need at least 3 fiducial pairs"));
        return;
    }
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    const double residual = point_based_registration(source, target, R, t);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;

    QFile file(QStringLiteral("fiducial-reg.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(matrixFileText(T).toUtf8()) < 0 || !file.flush())
        LOG << "cannot write fiducial-reg.txt";
    textEdit->setText(QStringLiteral("residual: ") + general(residual) + QLatin1Char('\n') + rowsText(T));
}
