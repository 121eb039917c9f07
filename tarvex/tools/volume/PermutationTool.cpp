/*
 * Reorders the axes of a volume and adds the result to the scene. order reads the three line edits
 * through parseOrder, and apply passes that order with the 3-D view's current volume to the static
 * permute. permute runs volumefilters::permute in the patient frame and builds the new volume with
 * takeResult and a permutation voxel map. It carries over window, level and ISO value and permutes
 * the axis names by the same order before the scene takes the volume.
 */
#include "tools/volume/PermutationTool.h"

#include "ui_PermutationTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/VolumeFilters.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

#include <QPushButton>

#include <memory>

PermutationTool::PermutationTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::PermutationTool)
{
    ui->setupUi(this);
    connect(ui->pushButton_apply, &QPushButton::clicked, this, &PermutationTool::apply);
}

PermutationTool::~PermutationTool() { delete ui; }

// Nothing is checked here. Fields "2", "x", "0" give (2, 0, 0), whose repeated 0 is left for
// permute to refuse, and blank fields read 0 as well.
std::array<int, 3> PermutationTool::parseOrder(const QString& first, const QString& second, const QString& third)
{
    // toInt gives 0 for a text that is not a decimal number.
    return {first.toInt(nullptr, 10), second.toInt(nullptr, 10), third.toInt(nullptr, 10)};
}

std::array<int, 3> PermutationTool::order() const
{
    return parseOrder(ui->lineEdit0->text(), ui->lineEdit1->text(), ui->lineEdit2->text());
}

VolumeObject* PermutationTool::permute(VolumeObject* volume, const std::array<int, 3>& order, Scene* scene)
{
    if (!volume || !volume->getImage() || !scene)
        return nullptr;
    QString error;
    VolumeImagePointer permuted = volumefilters::permute(derivedvolume::inPatientFrame(*volume), order, &error);
    if (!permuted) {
        LOG << QStringLiteral("Permutation (%1, %2, %3) of %4 refused, nothing added: %5")
                   .arg(order[0])
                   .arg(order[1])
                   .arg(order[2])
                   .arg(QString::fromUtf8(volume->getName()))
                   .arg(error);
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    result->setName((std::string(volume->getName()) + "_permutation").c_str());
    // order.data() hands the three entries over as a plain array.
    derivedvolume::takeResult(*result, *volume, permuted, derivedvolume::VoxelMap::permutation(order.data()));
    result->setWindowLevel(volume->getWindowLevel());
    result->setISOValue(volume->getISOValue());
    // The names travel with their axes: the source's names in the source's order would label
    // an axis that now runs S/I as L/R.
    result->copyAxisNames(volume->getAxisNames());
    // Called after copyAxisNames, so it rearranges the source's names. With order (2, 1, 0), the
    // first and third axes swap names.
    result->updateAxisNames(order[0], order[1], order[2]);
    VolumeObject* added = result.release();
    scene->addVolume(added);
    return added;
}

void PermutationTool::apply()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    // order() is read at click time, so edits made since the last Apply count.
    if (volume)
        permute(volume, order(), scene);
}
