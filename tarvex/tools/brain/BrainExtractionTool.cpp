/*
 * Drives brain extraction from the form. extract samples the current volume's intensities (inside
 * the chosen box when one is set), builds a BETModel icosphere from the statistics and the form's
 * rule settings, adds it to the Scene and steps it. evolve re-reads the form and steps the kept
 * model further, and generateMask turns it into a label region. The box follows Scene annotation
 * events and the ROI line edit, and the Choose ROI button forwards to a single process-wide
 * handler. extract2 instead runs the stripper in the view's context and adds its mask as a volume.
 */
#include "tools/brain/BrainExtractionTool.h"
#include "ui_BrainExtractionTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/VolumeObject.h"
#include "tools/brain/BETModel.h"
#include "tools/brain/BrainStatistics.h"
#include "tools/brain/BrainStripper.h"
#include "views/GLContextWnd.h"
#include "views/gl/ContextGuard.h"

#include <QElapsedTimer>

#include <memory>

namespace {

std::function<void()>& chooseRoiHandler()
{
    // One handler is shared by every tool instance and lives for the whole process; it stays empty
    // until setChooseRoiHandler is called.
    static std::function<void()> handler;
    return handler;
}

} // namespace

void BrainExtractionTool::setChooseRoiHandler(std::function<void()> handler)
{
    chooseRoiHandler() = std::move(handler);
}

BrainExtractionTool::BrainExtractionTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::BrainExtractionTool)
{
    ui->setupUi(this);
    connect(ui->pushButtonROISelect, &QPushButton::clicked, this, [] {
        // With no handler installed, the click does nothing.
        if (chooseRoiHandler())
            chooseRoiHandler()();
    });
    connect(ui->pushButtonExtract, &QPushButton::clicked, this, &BrainExtractionTool::extract);
    connect(ui->pushButtonEnvolve, &QPushButton::clicked, this, &BrainExtractionTool::evolve);
    connect(ui->pushButtonMask, &QPushButton::clicked, this, &BrainExtractionTool::generateMask);
    connect(ui->pushButtonDefault, &QPushButton::clicked, this, &BrainExtractionTool::setDefaultParameters);
    connect(ui->checkBoxOutlier, &QCheckBox::toggled, ui->checkBox_outlier_value, &QWidget::setEnabled);
    connect(ui->checkBox_outlier_value, &QCheckBox::toggled, ui->spinBox_outlier_value, &QWidget::setEnabled);
    // Only a scene present at construction is followed, and the connections are kept so the
    // destructor can break them.
    if (scene) {
        sceneConnections.push_back(
            connect(scene, &Scene::addAnnotationEvent, this, &BrainExtractionTool::addAnnotation));
        sceneConnections.push_back(
            connect(scene, &Scene::deleteAnnotationEvent, this, &BrainExtractionTool::removeAnnotation));
    }
}

BrainExtractionTool::~BrainExtractionTool()
{
    // The scene connections are broken before ui is deleted, so no annotation event reaches the
    // slots, which write to ui, after that point.
    for (const auto& c : sceneConnections)
        disconnect(c);
    delete ui;
}

BETModel* BrainExtractionTool::getModel() const { return model.data(); }

void BrainExtractionTool::addAnnotation(AnnotationObject* a)
{
    // Every added box becomes the ROI, so the latest one wins; other annotation types are ignored.
    auto* box = qobject_cast<BBX*>(a);
    if (!box)
        return;
    roi = box;
    ui->lineEditROI->setText(QString::number(box->getId()));
}

void BrainExtractionTool::removeAnnotation(AnnotationObject* a)
{
    // Only the removal of the current ROI clears the field; the null check stops a null pointer
    // from matching an empty roi.
    if (!a || a != roi)
        return;
    roi = nullptr;
    ui->lineEditROI->clear();
}

void BrainExtractionTool::extract()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (!volume || !volume->getImage())
        return;
    const int sampling = ui->spinBox_sampleStep->value();
    // The box is looked up afresh, so a typed id works and a stale one means no box.
    bool isNumber = false;
    // Text that is not an unsigned number, such as an empty field, leaves roi null, and then the
    // whole volume is sampled.
    const unsigned id = ui->lineEditROI->text().toUInt(&isNumber);
    roi = isNumber && scene ? qobject_cast<BBX*>(scene->getAnnotationFromId(id)) : nullptr;

    QElapsedTimer timer;
    timer.start();
    brainstats::Volume sample;
    sample.voxels = volume->getImage()->GetBufferPointer();
    for (int i = 0; i < 3; ++i) {
        sample.dims[i] = volume->getDims()[i];
        sample.spacing[i] = volume->getSpacing()[i];
        sample.origin[i] = volume->getOrigin()[i];
    }
    brainstats::Box box;
    // The BBX position and size serve as the box centre and edge lengths, in the volume's world
    // millimetres.
    if (roi)
        for (int i = 0; i < 3; ++i) {
            box.centre[i] = roi->getPos()[i];
            box.lengths[i] = roi->getSize()[i];
        }
    const brainstats::Statistics s =
        brainstats::compute(sample, sampling, ui->doubleSpinBox_radius->value(), roi ? &box : nullptr);
    // An invalid result means no voxel was sampled, so there is no centre or radius to place a
    // model at.
    if (!s.valid) {
        LOG << "Brain extraction: no voxel of the volume lies in the box; no model is added";
        return;
    }

    // The model starts with the measured intensities and the form's rule, and the outlier fallback
    // uses this run's t98.
    auto* m = new BETModel;
    m->setAutoIteration(ui->checkBox_Iter->isChecked());
    m->setPos(s.centre);
    m->setIntensityParam(s.t2, s.t98, s.t, s.tm);
    setRuleFromForm(m, s.t98);
    // The icosphere is built at the measured radius, at the subdivision level set in the form.
    m->generateIcosphere(float(s.radius), ui->spinBox->value());
    m->setName(QString("%1_brain").arg(QString::fromUtf8(volume->getName())).toUtf8().constData());
    // The model is added before iterate, because the view holds a vertex buffer only for objects
    // in the Scene, and without one iterate does nothing.
    if (scene)
        scene->addPolyData(m, true);
    model = m; // a QPointer: forgotten when the Scene deletes the model
    // An iteration count of 0 leaves the model as the initial sphere.
    if (ui->spinBoxIter->value() > 0)
        m->iterate(view, ui->spinBoxIter->value());

    LOG << QString("brain extraction finished in %1 ms").arg(timer.elapsed());
    // The measured values are written to the form; evolve later reads t98 back from lineEditT98.
    ui->lineEditT->setText(QString::number(s.t));
    ui->lineEditT2->setText(QString::number(s.t2));
    ui->lineEditT98->setText(QString::number(s.t98));
    ui->lineEditTm->setText(QString::number(s.tm));
    if (view)
        view->updateAllViews();
}

void BrainExtractionTool::setRuleFromForm(BETModel* m, int measuredT98)
{
    m->setAB(float(ui->doubleSpinBox_a->value()), float(ui->doubleSpinBox_b->value()));
    m->setRBTParam(float(ui->doubleSpinBox_alpha->value()), float(ui->doubleSpinBox_beta->value()),
        float(ui->doubleSpinBoxBt->value()), float(ui->doubleSpinBox_theta->value()));
    m->setDepthInto(ui->spinBoxD1->value(), ui->spinBoxD2->value());
    m->outlierTestOnOff(ui->checkBoxOutlier->isChecked());
    // With the value box unchecked, the outlier value is the measured t98 passed in.
    m->setOutlierValue(ui->checkBox_outlier_value->isChecked() ? ui->spinBox_outlier_value->value() : measuredT98);
}

void BrainExtractionTool::evolve()
{
    const BusyCursor busy;
    if (!model)
        return;
    // Manual evolving runs exactly the requested steps (an odd count is rounded up to even), with
    // no convergence stop.
    model->setAutoIteration(false);
    // t98 comes from the field that extract filled, and non-numeric text gives 0 through toInt.
    // The model's intensity parameters stay as extract set them.
    setRuleFromForm(model, ui->lineEditT98->text().toInt());
    model->iterate(view, ui->spinBoxStep->value());
    if (view)
        view->updateAllViews();
}

void BrainExtractionTool::generateMask()
{
    const BusyCursor busy;
    // A view is needed as well as a model, since the view does the labelling.
    if (model && view)
        view->labelRegionByContour(model);
}

void BrainExtractionTool::extract2()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (!volume || !volume->getImage() || !view->context())
        return;
    BrainStripper::ImageType::Pointer result;
    {
        // Constructing the stripper creates GL buffers, a texture and programs, so it is built
        // only while the guard holds the view's context.
        glview::ContextGuard guard(view);
        BrainStripper stripper;
        stripper.setImage(volume->getImage());
        if (stripper.strip())
            result = stripper.getMaskImage();
        // The stripper's GL objects go while the context is current.
    }
    // A failed strip, or an image left unstripped, adds nothing.
    if (!result)
        return;
    auto* out = new VolumeObject;
    // The 0/1 mask is placed in the source volume's patient frame with the same voxel mapping, so
    // it lines up with the input.
    derivedvolume::takeResult(
        *out, *volume, derivedvolume::inPatientFrame(*volume, result), derivedvolume::VoxelMap::same());
    // Without a Scene nothing takes ownership of the new volume, so it is deleted here.
    if (scene)
        scene->addVolume(out);
    else
        delete out;
}

void BrainExtractionTool::setDefaultParameters()
{
    ui->doubleSpinBox_a->setValue(1);
    ui->doubleSpinBox_b->setValue(8);
    ui->doubleSpinBox_alpha->setValue(1);
    ui->doubleSpinBox_beta->setValue(8);
    ui->doubleSpinBoxBt->setValue(0.5);
    ui->doubleSpinBox_theta->setValue(0);
    ui->spinBoxD1->setValue(20);
    ui->spinBoxD2->setValue(20);
    ui->checkBoxOutlier->setChecked(false);
    ui->spinBox->setValue(5);
    ui->doubleSpinBox_radius->setValue(1.3);
    ui->checkBox_Iter->setChecked(true);
    ui->spinBox_sampleStep->setValue(2);
    // With auto iteration on, a run of 20000 steps checks for convergence up to 20 times, once
    // every 1000th step.
    ui->spinBoxIter->setValue(20000);
}
