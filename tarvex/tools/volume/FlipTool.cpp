/*
 * Mirrors a volume along one index axis and adds the mirror to the scene. apply takes the 3-D
 * view's current volume and the combo box index and passes them to the static flip. flip runs
 * volumefilters::flip on the volume in its patient frame. It then wraps the image in a new
 * VolumeObject through derivedvolume::takeResult with the flip voxel map, copies the display
 * settings and hands the volume to the scene.
 */
#include "tools/volume/FlipTool.h"

#include "ui_FlipTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/VolumeFilters.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

#include <QPushButton>

#include <memory>

FlipTool::FlipTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::FlipTool)
{
    ui->setupUi(this);
    connect(ui->pushButton_apply, &QPushButton::clicked, this, &FlipTool::apply);
}

FlipTool::~FlipTool() { delete ui; }

VolumeObject* FlipTool::flip(VolumeObject* volume, int axis, Scene* scene)
{
    if (!volume || !volume->getImage() || !scene)
        return nullptr;
    QString error;
    VolumeImagePointer flipped = volumefilters::flip(derivedvolume::inPatientFrame(*volume), axis, &error);
    if (!flipped) {
        LOG << QStringLiteral("Flip of %1 along axis %2 refused, nothing added: %3")
                   .arg(QString::fromUtf8(volume->getName()))
                   .arg(axis)
                   .arg(error);
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    // The name is joined as a std::string: "head" becomes "head_flip".
    result->setName((std::string(volume->getName()) + "_flip").c_str());
    derivedvolume::takeResult(*result, *volume, flipped, derivedvolume::VoxelMap::flip(axis));
    result->setWindowLevel(volume->getWindowLevel());
    result->setISOValue(volume->getISOValue());
    result->copyAxisNames(volume->getAxisNames());
    // Until here the unique_ptr owns the result, so the early return above leaves nothing behind.
    VolumeObject* added = result.release();
    scene->addVolume(added);
    return added;
}

void FlipTool::apply()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    // The combo box index is used as the axis number unchanged.
    if (volume)
        flip(volume, ui->comboBoxAxis->currentIndex(), scene);
}
