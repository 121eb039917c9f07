/*
 * Smooths a volume with one of five filters and adds the result to the scene. settings collects
 * the chosen method, with only its own group's boxes, into a volumefilters::SmoothingSettings.
 * apply passes that with the 3-D view's current volume to the static smooth. smooth runs
 * volumefilters::smooth in the patient frame and puts the result on the source's grid through
 * takeResult with the identity voxel map. It restores the source's axis names once the image is
 * set.
 */
#include "tools/volume/SmoothingTool.h"

#include "ui_SmoothingTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/VolumeObject.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

#include <QPushButton>

#include <memory>

using volumefilters::SmoothingSettings;

SmoothingTool::SmoothingTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::SmoothingTool)
{
    ui->setupUi(this);
    connect(ui->pushButton_apply, &QPushButton::clicked, this, &SmoothingTool::apply);
}

SmoothingTool::~SmoothingTool() { delete ui; }

SmoothingSettings SmoothingTool::settings() const
{
    // Fields that the chosen method does not use keep SmoothingSettings' defaults.
    SmoothingSettings s;
    if (ui->radioButton_gad->isChecked()) {
        s.method = SmoothingSettings::Method::GradientDiffusion;
        s.iterations = ui->spinBox_gad_it->value();
        s.timeStep = ui->doubleSpinBox_gad_ts->value();
        s.conductance = ui->doubleSpinBox_gad_c->value();
    } else if (ui->radioButton_cad->isChecked()) {
        s.method = SmoothingSettings::Method::CurvatureDiffusion;
        s.iterations = ui->spinBox_cad_it->value();
        s.timeStep = ui->doubleSpinBox_cad_ts->value();
        s.conductance = ui->doubleSpinBox_cad_c->value();
    } else if (ui->radioButton_gm->isChecked()) {
        s.method = SmoothingSettings::Method::GradientMagnitude;
        s.sigma = ui->doubleSpinBox_gm_sigma->value();
    } else if (ui->radioButton_sm->isChecked()) {
        s.method = SmoothingSettings::Method::Sigmoid;
        s.alpha = ui->doubleSpinBox_sm_alpha->value();
        s.beta = ui->doubleSpinBox_sm_beta->value();
        s.outputMin = ui->doubleSpinBox_sm_min->value();
        s.outputMax = ui->doubleSpinBox_sm_max->value();
    } else {
        s.method = SmoothingSettings::Method::RecursiveGaussian;
        s.sigma = ui->doubleSpinBox_rg_sigma->value();
    }
    return s;
}

VolumeObject* SmoothingTool::smooth(VolumeObject* volume, const SmoothingSettings& settings, Scene* scene)
{
    if (!volume || !volume->getImage() || !scene)
        return nullptr;
    QString error;
    VolumeImagePointer smoothed = volumefilters::smooth(derivedvolume::inPatientFrame(*volume), settings, &error);
    if (!smoothed) {
        LOG << QStringLiteral("Smoothing of %1 refused, nothing added: %2")
                   .arg(QString::fromUtf8(volume->getName()), error);
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    result->setName((std::string(volume->getName()) + "_smooth").c_str());
    // VoxelMap::same keeps the source's voxel grid, so one voxel index names the same place in
    // both volumes.
    derivedvolume::takeResult(*result, *volume, smoothed, derivedvolume::VoxelMap::same());
    // After setImage, which derives the names from the direction: names copied before it
    // would be turned by that direction a second time and show mirrored letters.
    result->copyAxisNames(volume->getAxisNames());
    // Only the sigmoid result gets a fixed window of 255 and level of 128, which fits its 0..255
    // output. The other methods set no window or level here.
    if (settings.method == SmoothingSettings::Method::Sigmoid)
        result->setWindowLevel(255, 128);
    VolumeObject* added = result.release();
    scene->addVolume(added);
    return added;
}

void SmoothingTool::apply()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    // settings() reads the boxes at click time, so the values in view when Apply is pressed are
    // the ones used.
    if (volume)
        smooth(volume, settings(), scene);
}
