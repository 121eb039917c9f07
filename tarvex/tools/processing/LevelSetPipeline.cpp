#include "tools/processing/LevelSetPipeline.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"

#include <itkBinaryThresholdImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkCurvatureAnisotropicDiffusionImageFilter.h>
#include <itkFastMarchingImageFilter.h>
#include <itkGeodesicActiveContourLevelSetImageFilter.h>
#include <itkGradientMagnitudeRecursiveGaussianImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>
#include <itkSigmoidImageFilter.h>
#include <itkSignedDanielssonDistanceMapImageFilter.h>

#include <QString>

#include <cmath>

namespace {

using Float2 = LevelSetPipeline::FloatSlice;
using Short2 = SliceImageType;

using FastMarching = itk::FastMarchingImageFilter<Float2, Float2>;
using Diffusion = itk::CurvatureAnisotropicDiffusionImageFilter<Short2, Float2>;
using Gradient = itk::GradientMagnitudeRecursiveGaussianImageFilter<Float2, Float2>;
using Sigmoid = itk::SigmoidImageFilter<Float2, Float2>;
using GeodesicLevelSet = itk::GeodesicActiveContourLevelSetImageFilter<Float2, Float2, float>;
using Threshold = itk::BinaryThresholdImageFilter<Float2, Short2>;
using Components = itk::ConnectedComponentImageFilter<Short2, Short2>;
using DistanceMap = itk::SignedDanielssonDistanceMapImageFilter<Short2, Float2>;
using Rescale = itk::RescaleIntensityImageFilter<Short2, Float2>;

// Iteration counts come from decimal text; a negative or absurd value must not wrap.
unsigned asCount(double v)
{
    if (!(v > 0))
        return 0;
    return v > 1e9 ? 1000000000u : unsigned(v);
}

} // namespace

struct LevelSetPipeline::Filters
{
    FastMarching::Pointer fastMarching = FastMarching::New();
    Diffusion::Pointer diffusion = Diffusion::New();
    Gradient::Pointer gradient = Gradient::New();
    Sigmoid::Pointer sigmoid = Sigmoid::New();
    GeodesicLevelSet::Pointer levelSet = GeodesicLevelSet::New();
    Threshold::Pointer threshold = Threshold::New();
    Components::Pointer components = Components::New();
    DistanceMap::Pointer distanceMap = DistanceMap::New();
    Rescale::Pointer rescale = Rescale::New();
};

LevelSetPipeline::LevelSetPipeline() { reset(); }

void LevelSetPipeline::reset()
{
    filters = std::make_unique<Filters>();
    Filters& f = *filters;
    f.fastMarching->SetSpeedConstant(1.0);
    f.sigmoid->SetOutputMinimum(0.0);
    f.sigmoid->SetOutputMaximum(1.0);
    f.threshold->SetLowerThreshold(-10000.0);
    f.threshold->SetUpperThreshold(0.0);
    f.threshold->SetOutsideValue(0);
    f.distanceMap->UseImageSpacingOn();
    f.distanceMap->InsideIsPositiveOff();
    build(start);
}

LevelSetPipeline::~LevelSetPipeline() = default;

void LevelSetPipeline::build(Start s)
{
    start = s;
    if (s == Start::None)
        return;
    Filters& f = *filters;
    f.gradient->SetInput(f.diffusion->GetOutput());
    f.sigmoid->SetInput(f.gradient->GetOutput());
    f.threshold->SetInput(f.levelSet->GetOutput());
    if (s == Start::Region) {
        f.distanceMap->SetInput(f.components->GetOutput());
        f.levelSet->SetInput(f.distanceMap->GetOutput());
    } else {
        f.levelSet->SetInput(f.fastMarching->GetOutput());
    }
}

LevelSetPipeline::FloatSlice::Pointer LevelSetPipeline::initialLevelSet() const
{
    if (start == Start::Region)
        return filters->distanceMap->GetOutput();
    if (start == Start::Seeds)
        return filters->fastMarching->GetOutput();
    return nullptr;
}

SliceImagePointer LevelSetPipeline::runRegion(
    const SliceImagePointer& slice, const SliceImagePointer& maskSlice, const Parameters& p, short label)
{
    if (start != Start::Region || !slice || !maskSlice)
        return nullptr;
    filters->components->SetInput(maskSlice);
    return run(slice, p, label);
}

SliceImagePointer LevelSetPipeline::runSeeds(
    const SliceImagePointer& slice, const std::vector<Seed>& seeds, const Parameters& p, short label)
{
    if (start != Start::Seeds || !slice)
        return nullptr;
    const auto region = slice->GetLargestPossibleRegion();
    auto trial = FastMarching::NodeContainer::New();
    trial->Initialize();
    unsigned n = 0;
    for (const Seed& s : seeds) {
        FastMarching::NodeType::IndexType index = {{s[0], s[1]}};
        if (!region.IsInside(index))
            continue;
        FastMarching::NodeType node;
        node.SetIndex(index);
        // The arrival time starts at -distance, so the zero contour is a circle of that radius.
        node.SetValue(float(-p.distance));
        trial->InsertElement(n++, node);
    }
    if (n == 0) {
        LOG << "Level set: no seed lies in the slice; nothing is segmented";
        return nullptr;
    }
    Filters& f = *filters;
    f.fastMarching->SetTrialPoints(trial);
    f.fastMarching->SetOutputSize(region.GetSize());
    f.fastMarching->SetOutputRegion(region);
    f.fastMarching->SetOutputSpacing(slice->GetSpacing());
    f.fastMarching->SetOutputOrigin(slice->GetOrigin());
    f.fastMarching->SetOutputDirection(slice->GetDirection());
    return run(slice, p, label);
}

SliceImagePointer LevelSetPipeline::run(const SliceImagePointer& slice, const Parameters& p, short label)
{
    Filters& f = *filters;
    if (p.featureMap) {
        f.rescale->SetInput(slice);
        f.rescale->SetOutputMinimum(0.0);
        f.rescale->SetOutputMaximum(1.0);
        f.levelSet->SetFeatureImage(f.rescale->GetOutput());
    } else {
        f.diffusion->SetInput(slice);
        f.levelSet->SetFeatureImage(f.sigmoid->GetOutput());
    }
    try {
        // Setters validate too (a sigma of 0 is refused here), so they run inside the catch.
        f.diffusion->SetTimeStep(p.timeStep);
        f.diffusion->SetNumberOfIterations(asCount(p.smoothIterations));
        f.diffusion->SetConductanceParameter(p.conductance);
        f.sigmoid->SetAlpha(p.alpha);
        f.sigmoid->SetBeta(p.beta);
        f.gradient->SetSigma(p.sigma);
        f.levelSet->SetPropagationScaling(float(p.propagation));
        f.levelSet->SetCurvatureScaling(float(p.curvature));
        f.levelSet->SetAdvectionScaling(float(p.advection));
        f.levelSet->SetMaximumRMSError(p.rms);
        f.levelSet->SetNumberOfIterations(asCount(p.iterations));
        f.threshold->SetInsideValue(label);
        // The filters keep the region the last run asked for; a slice of another size (the
        // other slice views cut the volume along other axes) must ask for its own whole region.
        f.threshold->UpdateLargestPossibleRegion();
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Level set: the segmentation was refused: %1").arg(libraryMessage(e));
        // A pipeline interrupted by an exception does not run again: the next extraction
        // starts from new filters, wired as these were.
        reset();
        return nullptr;
    }
    SliceImagePointer out = Short2::New();
    out->Graft(f.threshold->GetOutput());
    // A filter whose failure stays inside ITK's worker threads (a sigma of 0 in the
    // recursive Gaussian) leaves an output without pixels instead of throwing.
    if (!out->GetBufferPointer() ||
        out->GetLargestPossibleRegion().GetNumberOfPixels() != slice->GetLargestPossibleRegion().GetNumberOfPixels()) {
        LOG << "Level set: the segmentation was refused: the filters gave no image";
        reset();
        return nullptr;
    }
    // A copy of its own: the next run must not write into a slice already handed out.
    SliceImagePointer copy = Short2::New();
    copy->CopyInformation(out);
    copy->SetRegions(out->GetLargestPossibleRegion());
    copy->Allocate();
    const size_t count = out->GetLargestPossibleRegion().GetNumberOfPixels();
    std::copy(out->GetBufferPointer(), out->GetBufferPointer() + count, copy->GetBufferPointer());
    return copy;
}
