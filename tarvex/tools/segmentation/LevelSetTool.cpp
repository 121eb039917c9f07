#include "tools/segmentation/LevelSetTool.h"
#include "ui_LevelSetTool.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/FileReplacement.h"
#include "tools/processing/LevelSetPipeline.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"

#include <QBuffer>
#include <QImage>

#include <itkBinaryThresholdImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkCurvatureAnisotropicDiffusionImageFilter.h>
#include <itkGeodesicActiveContourLevelSetImageFilter.h>
#include <itkGradientMagnitudeRecursiveGaussianImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>
#include <itkSigmoidImageFilter.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>

#include <cmath>

namespace {

double number(const QLineEdit* edit)
{
    return edit->text().toDouble(); // text that is not a number reads as 0
}

// A run marks its result with this stand-in; the real label is drawn only once the library
// has accepted the run, so that a refused run relabels no mask and uses up no label.
constexpr short kStandInLabel = 1;

void relabel(SliceImageType* slice, short label)
{
    short* voxels = slice->GetBufferPointer();
    const size_t count = slice->GetLargestPossibleRegion().GetNumberOfPixels();
    for (size_t i = 0; i < count; ++i)
        if (voxels[i] != 0)
            voxels[i] = label;
}

} // namespace

LevelSetTool::LevelSetTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::LevelSetTool)
    , pipeline(std::make_unique<LevelSetPipeline>())
{
    ui->setupUi(this);
    // In an exclusive group a switch fires toggled on both buttons, so buildPipeline may run
    // twice. Both runs read the same checked state and give the same wiring.
    connect(ui->radioButton_Seeds, &QRadioButton::toggled, this, [this] { buildPipeline(); });
    connect(ui->radioButton_Contour, &QRadioButton::toggled, this, [this] { buildPipeline(); });
    connect(ui->pushButton_Extraction, &QPushButton::clicked, this, &LevelSetTool::extract);
    if (scene) {
        // The connections are kept so that the destructor can cut them before it deletes the form
        // that addAnnotation and removeAnnotation write to.
        sceneConnections.push_back(connect(scene, &Scene::addAnnotationEvent, this, &LevelSetTool::addAnnotation));
        sceneConnections.push_back(
            connect(scene, &Scene::deleteAnnotationEvent, this, &LevelSetTool::removeAnnotation));
    }
    // The first wiring follows whichever radio the form starts with, and Start::None when neither
    // is checked.
    buildPipeline();
}

LevelSetTool::~LevelSetTool()
{
    for (const auto& c : sceneConnections)
        disconnect(c);
    delete ui;
}

void LevelSetTool::addAnnotation(AnnotationObject* a)
{
    // Only point annotations become seeds, and the list stores their ids as text, so it holds only
    // points added while the tool is open.
    if (qobject_cast<Point3D*>(a))
        ui->listWidget_Seeds->addItem(QString::number(a->getId()));
}

void LevelSetTool::removeAnnotation(AnnotationObject* a)
{
    if (!qobject_cast<Point3D*>(a))
        return;
    const QString id = QString::number(a->getId());
    // The first item whose text matches the id is removed. Non-point annotations and unknown ids
    // change nothing.
    for (int i = 0; i < ui->listWidget_Seeds->count(); ++i)
        if (ui->listWidget_Seeds->item(i)->text() == id) {
            delete ui->listWidget_Seeds->takeItem(i);
            return;
        }
}

void LevelSetTool::buildPipeline()
{
    // "Region" is tested first, so it wins over "Seeds", and extract keeps the same order.
    if (ui->radioButton_Contour->isChecked())
        pipeline->build(LevelSetPipeline::Start::Region);
    else if (ui->radioButton_Seeds->isChecked())
        pipeline->build(LevelSetPipeline::Start::Seeds);
    else
        pipeline->build(LevelSetPipeline::Start::None);
}

void LevelSetTool::extract()
{
    const BusyCursor busy;
    if (ui->radioButton_Contour->isChecked())
        extractContour();
    else if (ui->radioButton_Seeds->isChecked())
        extractSeeds();
}

bool LevelSetTool::chosenSlice(int& orientation, int& index) const
{
    // Red gives 0, green 1, and anything else 2. A view that is missing or is not a GLSliceWnd
    // yields false, which leaves the outputs untouched.
    const int which = ui->radioButton_red->isChecked() ? 0 : ui->radioButton_green->isChecked() ? 1 : 2;
    auto* slice = qobject_cast<GLSliceWnd*>(sliceView(which));
    if (!slice)
        return false;
    orientation = int(slice->getOrientation());
    index = slice->getCurrentSlice();
    return true;
}

short LevelSetTool::chooseLabel(bool& intoCurrent)
{
    VolumeMask* mask = view ? view->getCurrentMask() : nullptr;
    // The run goes into the current mask only when "Create New Mask" is unchecked and a current
    // mask exists.
    intoCurrent = !ui->checkBox_new->isChecked() && mask;
    if (intoCurrent && mask->getLabel() != 0)
        return mask->getLabel();
    // A current mask with label 5 returns 5 and draws nothing. A current mask with label 0 draws a
    // new label, say 8, and is relabelled to 8. No current mask, or a new one, just draws the next
    // label.
    const short label = short(generateNextLabel());
    if (intoCurrent)
        mask->setLabel(label);
    return label;
}

void LevelSetTool::writeResult(
    VolumeObject* volume, int orientation, int index, short label, bool intoCurrent, const SliceImagePointer& result)
{
    if (intoCurrent) {
        // The current mask is fetched again here. If it has gone since chooseLabel, the accepted
        // result is dropped without writing.
        if (VolumeMask* mask = view ? view->getCurrentMask() : nullptr)
            mask->updateSlice(result, orientation, index);
    } else {
        // The new mask starts as zeros in the volume's geometry, so only the segmented slice is
        // nonzero. If handOverMask refuses it, the mask is deleted.
        auto mask = std::make_unique<VolumeMask>();
        mask->setLabel(label);
        mask->setMaskImage(zeroMaskImage(volume));
        mask->updateSlice(result, orientation, index);
        handOverMask(volume, std::move(mask));
    }
    if (view)
        view->updateAllViews();
}

// Every field is read again at each run, so edits take effect without rebuilding the pipeline.
// Fields that are not numbers give 0.
static LevelSetPipeline::Parameters formParameters(const Ui::LevelSetTool* ui)
{
    LevelSetPipeline::Parameters p;
    p.timeStep = number(ui->lineEdit_ST);
    p.smoothIterations = number(ui->lineEdit_SI);
    p.conductance = number(ui->lineEdit_SP);
    p.alpha = number(ui->lineEdit_alpha);
    p.beta = number(ui->lineEdit_beta);
    p.sigma = number(ui->lineEdit_sigma);
    p.propagation = number(ui->lineEdit_p);
    p.curvature = number(ui->lineEdit_c);
    p.advection = number(ui->lineEdit_a);
    p.rms = number(ui->lineEdit_rms);
    p.iterations = number(ui->lineEdit_itr);
    p.featureMap = ui->checkBox_featMap->isChecked();
    p.distance = number(ui->lineEdit_Dist);
    return p;
}

void LevelSetTool::extractContour()
{
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    VolumeMask* mask = view ? view->getCurrentMask() : nullptr;
    int o = 0, s = 0;
    // Region mode needs a current mask, because its slice is the start region.
    if (!volume || !mask || !chosenSlice(o, s))
        return;
    const SliceImagePointer slice = volume->getImageSlice(o, s);
    const SliceImagePointer maskSlice = mask->getImageSlice(o, s);
    if (!slice || !maskSlice)
        return;
    // The wiring is checked again at run time so that the pipeline always matches the radio the
    // run was dispatched on.
    if (pipeline->wiring() != LevelSetPipeline::Start::Region)
        buildPipeline();
    const SliceImagePointer result = pipeline->runRegion(slice, maskSlice, formParameters(ui), kStandInLabel);
    // A null result means the library refused the run. Returning before chooseLabel uses up no
    // label and changes no mask.
    if (!result)
        return;
    bool intoCurrent = false;
    const short label = chooseLabel(intoCurrent);
    relabel(result, label);
    writeResult(volume, o, s, label, intoCurrent, result);
}

void LevelSetTool::extractSeeds()
{
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    int o = 0, s = 0;
    if (!volume || !chosenSlice(o, s))
        return;
    const SliceImagePointer slice = volume->getImageSlice(o, s);
    if (!slice)
        return;
    // Each row holds the two in-plane axes for an orientation. Orientation 2 cuts along z, so a
    // seed's slice position comes from its x and y.
    const int axes[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    const int a0 = axes[o][0], a1 = axes[o][1];
    const double* origin = volume->getOrigin();
    const double* spacing = volume->getSpacing();
    std::vector<LevelSetPipeline::Seed> seeds;
    for (int i = 0; i < ui->listWidget_Seeds->count(); ++i) {
        auto* point =
            scene ? qobject_cast<Point3D*>(scene->getAnnotationFromId(ui->listWidget_Seeds->item(i)->text().toUInt()))
                  : nullptr;
        if (!point)
            continue;
        const double* p = point->getPosition();
        // A world coordinate becomes a voxel index along each in-plane axis: x = 12.7 with origin
        // 10 and spacing 0.5 gives trunc(5.4) = 5.
        const double u = std::trunc((p[a0] - origin[a0]) / spacing[a0]);
        const double v = std::trunc((p[a1] - origin[a1]) / spacing[a1]);
        // A point far outside any slice (or not a number) is no seed of this one.
        if (!(std::abs(u) < 1e9 && std::abs(v) < 1e9))
            continue;
        seeds.push_back({long(u), long(v)});
    }
    if (pipeline->wiring() != LevelSetPipeline::Start::Seeds)
        buildPipeline();
    // Seeds outside the slice are dropped by the pipeline, which logs when none is left;
    // the label is drawn only for a run that can write.
    const LevelSetPipeline::Parameters p = formParameters(ui);
    const auto region = slice->GetLargestPossibleRegion();
    bool any = false;
    for (const auto& seed : seeds)
        any = any || region.IsInside(SliceImageType::IndexType {{seed[0], seed[1]}});
    if (!any) {
        LOG << "Level set: no seed lies in the slice; nothing is segmented";
        return;
    }
    const SliceImagePointer result = pipeline->runSeeds(slice, seeds, p, kStandInLabel);
    if (!result)
        return;
    bool intoCurrent = false;
    const short label = chooseLabel(intoCurrent);
    relabel(result, label);
    writeResult(volume, o, s, label, intoCurrent, result);
}

// ---------------------------------------------------------------------------------------

void levelSet(VolumeObject* volume, GLContextWnd* view, Contour* contour, Scene*)
{
    // A run needs a volume with an image, a contour whose control points hold exactly six entries,
    // and a current mask in `view`.
    if (!volume || !contour || contour->getControlPoints().size() != 6 || !volume->getImage())
        return;
    VolumeMask* mask = view ? view->getCurrentMask() : nullptr;
    if (!mask)
        return;
    // The contour's slice index is used with orientation 2, so the function always works on an
    // axial z slice.
    const int z = contour->getSliceInd();
    SliceImagePointer image = volume->getImageSlice(2, z);
    SliceImagePointer maskSlice = mask->getImageSlice(2, z);
    if (!image || !maskSlice)
        return;

    using Float2 = itk::Image<float, 2>;
    const int* wl = volume->getWindowLevel();
    // Window 0 is read as 1 so that the division below cannot be by zero.
    const double window = wl[0] == 0 ? 1.0 : double(wl[0]);
    const double level = wl[1];
    auto mapped = Float2::New();
    mapped->CopyInformation(image);
    mapped->SetRegions(image->GetLargestPossibleRegion());
    mapped->Allocate();
    const size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
    // Voxel v maps to (v + floor(w/2) − level) / w · 255, with no clamping. With w 400 and level
    // 40, v = 40 gives 127.5, v = −160 gives 0 and v = 240 gives 255. Values outside the window
    // fall outside 0..255.
    for (size_t i = 0; i < count; ++i)
        mapped->GetBufferPointer()[i] =
            float((image->GetBufferPointer()[i] + std::floor(window / 2) - level) / window * 255.0);

    using Diffusion = itk::CurvatureAnisotropicDiffusionImageFilter<Float2, Float2>;
    using Gradient = itk::GradientMagnitudeRecursiveGaussianImageFilter<Float2, Float2>;
    using Sigmoid = itk::SigmoidImageFilter<Float2, Float2>;
    using Components = itk::ConnectedComponentImageFilter<SliceImageType, SliceImageType>;
    using Distance = itk::SignedDanielssonDistanceMapImageFilter<SliceImageType, Float2>;
    using GeodesicLevelSet = itk::GeodesicActiveContourLevelSetImageFilter<Float2, Float2, float>;
    using Threshold = itk::BinaryThresholdImageFilter<Float2, SliceImageType>;
    using ToBytes = itk::RescaleIntensityImageFilter<Float2, itk::Image<unsigned char, 2>>;
    // Every filter parameter here is fixed, unlike the tool's form-driven pipeline.
    auto diffusion = Diffusion::New();
    diffusion->SetInput(mapped);
    diffusion->SetTimeStep(0.125);
    diffusion->SetNumberOfIterations(5);
    diffusion->SetConductanceParameter(9.0);
    auto gradient = Gradient::New();
    gradient->SetInput(diffusion->GetOutput());
    gradient->SetSigma(1.0);
    auto sigmoid = Sigmoid::New();
    sigmoid->SetInput(gradient->GetOutput());
    // A negative alpha makes the speed image low where the gradient is high, so edges slow the
    // front.
    sigmoid->SetAlpha(-0.5);
    sigmoid->SetBeta(3.0);
    sigmoid->SetOutputMinimum(0.0);
    sigmoid->SetOutputMaximum(1.0);
    auto components = Components::New();
    components->SetInput(maskSlice);
    auto distance = Distance::New();
    distance->SetInput(components->GetOutput());
    distance->UseImageSpacingOn();
    // With inside negative, the start region's inside is below 0, which is the same sign the
    // threshold below keeps as inside.
    distance->InsideIsPositiveOff();
    auto geodesic = GeodesicLevelSet::New();
    geodesic->SetInput(distance->GetOutput());
    geodesic->SetFeatureImage(sigmoid->GetOutput());
    geodesic->SetPropagationScaling(10.0);
    geodesic->SetCurvatureScaling(1.0);
    geodesic->SetAdvectionScaling(1.0);
    geodesic->SetMaximumRMSError(0.02);
    auto threshold = Threshold::New();
    threshold->SetInput(geodesic->GetOutput());
    threshold->SetLowerThreshold(-1000.0);
    threshold->SetUpperThreshold(0.0);
    threshold->SetInsideValue(kStandInLabel);
    threshold->SetOutsideValue(0);
    auto bytes = ToBytes::New();
    // The PNG shows the start distance map, not the segmented result.
    bytes->SetInput(distance->GetOutput());
    bytes->SetOutputMinimum(0);
    bytes->SetOutputMaximum(255);
    // Both updates are inside the try block, so a failure in either one adds no mask and draws no
    // label.
    try {
        threshold->Update();
        bytes->Update();
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Level set: the segmentation was refused: %1").arg(libraryMessage(e));
        return;
    }

    const short label = short(ToolWidget::generateNextLabel());
    relabel(threshold->GetOutput(), label);
    auto result = std::make_unique<VolumeMask>();
    result->setLabel(label);
    result->setMaskImage(zeroMaskImage(volume));
    result->updateSlice(threshold->GetOutput(), 2, z);
    handOverMask(volume, std::move(result));

    const auto* start = bytes->GetOutput();
    const auto extent = start->GetLargestPossibleRegion().GetSize();
    // The copy goes row by row, because a QImage scanline may be padded past extent[0] bytes and
    // one block copy would skew the rows.
    QImage png(static_cast<int>(extent[0]), static_cast<int>(extent[1]), QImage::Format_Grayscale8);
    for (int y = 0; y < int(extent[1]); ++y)
        std::copy(start->GetBufferPointer() + size_t(y) * extent[0],
            start->GetBufferPointer() + size_t(y + 1) * extent[0], png.scanLine(y));
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QString error;
    // The picture is encoded into memory first. replaceFileContents then writes it, and whichever
    // step fails sets the single error that is logged.
    if (!png.save(&buffer, "PNG"))
        error = QStringLiteral("the picture could not be encoded");
    else
        replaceFileContents(QStringLiteral("test.png"), encoded, &error);
    if (!error.isEmpty())
        LOG << QStringLiteral("Level set: \"test.png\" could not be written: %1").arg(error);
}
