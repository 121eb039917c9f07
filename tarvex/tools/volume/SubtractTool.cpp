/*
 * Subtracts one volume from another, voxel by voxel, and adds the difference to the scene. The
 * constructor builds the form by hand: two NodeSelector choosers and an Apply button in a vertical
 * layout. apply reads both choices and logs and stops for a missing or repeated volume. Otherwise
 * it calls the static subtract. subtract runs volumefilters::subtractSaturating on both volumes in
 * their patient frames and builds the result on from's grid with takeResult.
 */
#include "tools/volume/SubtractTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/VolumeFilters.h"
#include "views/editors/NodeSelector.h"

#include "itkImage.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

SubtractTool::SubtractTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
{
    setMinimumWidth(250);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("From :"), this));
    fromNode = new NodeSelector(this, 3);
    layout->addWidget(fromNode);
    layout->addWidget(new QLabel(QStringLiteral("Subtract :"), this));
    subtractNode = new NodeSelector(this, 3);
    layout->addWidget(subtractNode);
    applyBtn = new QPushButton(QStringLiteral("Apply"), this);
    layout->addWidget(applyBtn);
    connect(applyBtn, &QPushButton::clicked, this, &SubtractTool::apply);
}

// The two selectors are deleted explicitly. The button and labels are left to Qt's deletion of
// child widgets.
SubtractTool::~SubtractTool()
{
    delete fromNode;
    delete subtractNode;
}

VolumeObject* SubtractTool::subtract(VolumeObject* from, VolumeObject* subtracted, Scene* scene)
{
    // A direct call with a missing or identical volume returns null without a log line. apply
    // makes the same checks first and logs them.
    if (!from || !subtracted || from == subtracted || !scene)
        return nullptr;
    // Built before the image check so that both failure lines name the pair, for example "a - b".
    const QString names =
        QStringLiteral("%1 - %2").arg(QString::fromUtf8(from->getName()), QString::fromUtf8(subtracted->getName()));
    if (!from->getImage() || !subtracted->getImage()) {
        LOG << QStringLiteral("Subtraction %1: a volume without image, nothing added").arg(names);
        return nullptr;
    }
    QString error;
    VolumeImagePointer difference = volumefilters::subtractSaturating(
        derivedvolume::inPatientFrame(*from), derivedvolume::inPatientFrame(*subtracted), &error);
    if (!difference) {
        LOG << QStringLiteral("Subtraction %1 refused, nothing added: %2").arg(names, error);
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    // Example: "a" minus "b" is named "a-subtract-b".
    result->setName((std::string(from->getName()) + "-subtract-" + subtracted->getName()).c_str());
    // The result stands on from's grid, and subtracted must share that grid or the filter above
    // refuses.
    derivedvolume::takeResult(*result, *from, difference, derivedvolume::VoxelMap::same());
    // After setImage, which derives the names from the direction (see SmoothingTool::smooth).
    result->copyAxisNames(from->getAxisNames());
    VolumeObject* added = result.release();
    scene->addVolume(added);
    return added;
}

void SubtractTool::apply()
{
    const BusyCursor busy;
    auto* from = qobject_cast<VolumeObject*>(fromNode->getCurrentNode());
    auto* subtracted = qobject_cast<VolumeObject*>(subtractNode->getCurrentNode());
    // A click that cannot subtract must not pass unexplained.
    if (!from || !subtracted) {
        LOG << QStringLiteral("Subtraction: choose a volume under \"%1\"; nothing added")
                   .arg(!from ? QStringLiteral("From :") : QStringLiteral("Subtract :"));
        return;
    }
    if (from == subtracted) {
        LOG << QStringLiteral("Subtraction: \"From :\" and \"Subtract :\" are the same volume %1; nothing added")
                   .arg(QString::fromUtf8(from->getName()));
        return;
    }
    subtract(from, subtracted, scene);
}
