#include "tools/processing/VolumeFilters.h"

#include "scene/images/LibraryMessage.h"

#include "itkBinaryFunctorImageFilter.h"
#include "itkCastImageFilter.h"
#include "itkCurvatureAnisotropicDiffusionImageFilter.h"
#include "itkFlipImageFilter.h"
#include "itkGradientAnisotropicDiffusionImageFilter.h"
#include "itkGradientMagnitudeRecursiveGaussianImageFilter.h"
#include "itkImage.h"
#include "itkPermuteAxesImageFilter.h"
#include "itkRecursiveGaussianImageFilter.h"
#include "itkShiftScaleImageFilter.h"
#include "itkSigmoidImageFilter.h"
#include "vnl/vnl_det.h"
#include "vnl/vnl_inverse.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace volumefilters {

namespace {

    using FloatImage = itk::Image<float, 3>;

    // The image library's default for images that must share one grid.
    constexpr double kDirectionTolerance = 1e-6;

    VolumeImagePointer refuse(QString* error, const QString& why)
    {
        if (error)
            *error = why;
        return nullptr;
    }

    // Runs the last filter of a chain and detaches its output; a library refusal lands in `error`.
    template <typename Filter> VolumeImagePointer run(Filter* last, QString* error)
    {
        try {
            last->Update();
        } catch (const std::exception& e) {
            return refuse(error, libraryMessage(e));
        }
        VolumeImagePointer out = last->GetOutput();
        out->DisconnectPipeline();
        return out;
    }

    // The difference of two shorts in int, clamped: 3000 - (-32768) stays 32767 instead of
    // wrapping to a negative value.
    struct SaturatingDifference
    {
        short operator()(short a, short b) const
        {
            const int d = int(a) - int(b);
            return short(std::clamp(d, -32768, 32767));
        }
        bool operator==(const SaturatingDifference&) const { return true; }
        bool operator!=(const SaturatingDifference&) const { return false; }
    };

    template <typename Diffusion>
    VolumeImagePointer diffuse(const VolumeImagePointer& image, const SmoothingSettings& s, QString* error)
    {
        auto diffusion = Diffusion::New();
        diffusion->SetInput(image);
        diffusion->SetNumberOfIterations(unsigned(std::max(0, s.iterations)));
        diffusion->SetTimeStep(s.timeStep);
        diffusion->SetConductanceParameter(s.conductance);
        auto cast = itk::CastImageFilter<FloatImage, VolumeImageType>::New();
        cast->SetInput(diffusion->GetOutput());
        return run(cast.GetPointer(), error);
    }

    VolumeImagePointer recursiveGaussian(const VolumeImagePointer& image, double sigma, QString* error)
    {
        using Pass = itk::RecursiveGaussianImageFilter<VolumeImageType, VolumeImageType>;
        Pass::Pointer passes[3];
        for (unsigned axis = 0; axis < 3; ++axis) {
            passes[axis] = Pass::New();
            passes[axis]->SetDirection(axis);
            passes[axis]->SetOrder(Pass::OrderEnumType::ZeroOrder);
            passes[axis]->SetSigma(sigma);
            if (axis == 0)
                passes[axis]->SetInput(image);
            else
                passes[axis]->SetInput(passes[axis - 1]->GetOutput());
        }
        return run(passes[2].GetPointer(), error);
    }

    VolumeImagePointer sigmoid(const VolumeImagePointer& image, const SmoothingSettings& s, QString* error)
    {
        if (s.alpha == 0.0)
            return refuse(error, QStringLiteral("alpha must not be 0"));
        const float lo = float(s.outputMin);
        const float hi = float(s.outputMax);
        if (!(hi != lo))
            return refuse(error, QStringLiteral("min and max must differ"));
        auto map = itk::SigmoidImageFilter<VolumeImageType, FloatImage>::New();
        map->SetInput(image);
        map->SetOutputMinimum(lo);
        map->SetOutputMaximum(hi);
        map->SetAlpha(s.alpha);
        map->SetBeta(s.beta);
        auto rescale = itk::ShiftScaleImageFilter<FloatImage, VolumeImageType>::New();
        rescale->SetInput(map->GetOutput());
        rescale->SetShift(-double(lo));
        rescale->SetScale(255.0 / (double(hi) - double(lo)));
        return run(rescale.GetPointer(), error);
    }

} // namespace

VolumeImagePointer flip(const VolumeImagePointer& image, int axis, QString* error)
{
    if (!image)
        return refuse(error, QStringLiteral("no image"));
    if (axis < 0 || axis > 2)
        return refuse(error, QStringLiteral("flip axis %1 is not 0, 1 or 2").arg(axis));
    // Flipping about the origin, the library negates one coordinate of the new origin in the
    // physical frame, not along the image's axis: for an oblique image that moves the voxels
    // sideways and a second flip does not bring them back. So the filter runs on the same
    // voxels placed in the image's own axes and its result is turned back.
    const DirectionMatrix direction = image->GetDirection();
    const double determinant = vnl_det(direction.GetVnlMatrix());
    if (!std::isfinite(determinant) || determinant == 0)
        return refuse(error, QStringLiteral("the direction matrix is singular"));
    const DirectionMatrix toAxes(vnl_inverse(direction.GetVnlMatrix()));
    DirectionMatrix identity;
    identity.SetIdentity();
    auto local = VolumeImageType::New();
    local->CopyInformation(image);
    local->SetRegions(image->GetLargestPossibleRegion());
    local->SetBufferedRegion(image->GetBufferedRegion());
    local->SetPixelContainer(image->GetPixelContainer());
    local->SetDirection(identity);
    local->SetOrigin(toAxes * image->GetOrigin());
    using Flip = itk::FlipImageFilter<VolumeImageType>;
    auto filter = Flip::New();
    Flip::FlipAxesArrayType axes;
    axes.Fill(false);
    axes[unsigned(axis)] = true;
    filter->SetFlipAxes(axes);
    filter->SetInput(local);
    VolumeImagePointer out = run(filter.GetPointer(), error);
    if (!out)
        return nullptr;
    out->SetOrigin(direction * out->GetOrigin());
    out->SetDirection(direction);
    return out;
}

VolumeImagePointer permute(const VolumeImagePointer& image, const std::array<int, 3>& order, QString* error)
{
    if (!image)
        return refuse(error, QStringLiteral("no image"));
    using Permute = itk::PermuteAxesImageFilter<VolumeImageType>;
    auto filter = Permute::New();
    // SetOrder itself throws for a bad order, before any Update.
    try {
        Permute::PermuteOrderArrayType o;
        for (unsigned n = 0; n < 3; ++n)
            o[n] = unsigned(order[n]);
        // A negative entry reads as a huge unsigned value, which the filter refuses too.
        filter->SetOrder(o);
    } catch (const std::exception& e) {
        return refuse(error, libraryMessage(e));
    }
    filter->SetInput(image);
    return run(filter.GetPointer(), error);
}

VolumeImagePointer subtractSaturating(const VolumeImagePointer& a, const VolumeImagePointer& b, QString* error)
{
    if (!a || !b)
        return refuse(error, QStringLiteral("no image"));
    // The library checks origin, spacing and direction, but takes a larger second image
    // without a word (it reads the first one's region of it).
    const auto sizeA = a->GetLargestPossibleRegion().GetSize();
    const auto sizeB = b->GetLargestPossibleRegion().GetSize();
    if (sizeA != sizeB)
        return refuse(error, QStringLiteral("the images differ in size (%1 x %2 x %3, %4 x %5 x %6)")
                                 .arg(sizeA[0])
                                 .arg(sizeA[1])
                                 .arg(sizeA[2])
                                 .arg(sizeB[0])
                                 .arg(sizeB[1])
                                 .arg(sizeB[2]));
    // Within the library's own tolerance, so that this line and not its longer one speaks.
    if (!a->GetDirection().GetVnlMatrix().is_equal(b->GetDirection().GetVnlMatrix(), kDirectionTolerance))
        return refuse(error, QStringLiteral("the images differ in direction"));
    auto filter =
        itk::BinaryFunctorImageFilter<VolumeImageType, VolumeImageType, VolumeImageType, SaturatingDifference>::New();
    filter->SetInput1(a);
    filter->SetInput2(b);
    return run(filter.GetPointer(), error);
}

VolumeImagePointer smooth(const VolumeImagePointer& image, const SmoothingSettings& s, QString* error)
{
    if (!image)
        return refuse(error, QStringLiteral("no image"));
    using Method = SmoothingSettings::Method;
    switch (s.method) {
    case Method::RecursiveGaussian:
        return recursiveGaussian(image, s.sigma, error);
    case Method::GradientDiffusion:
        return diffuse<itk::GradientAnisotropicDiffusionImageFilter<VolumeImageType, FloatImage>>(image, s, error);
    case Method::CurvatureDiffusion:
        return diffuse<itk::CurvatureAnisotropicDiffusionImageFilter<VolumeImageType, FloatImage>>(image, s, error);
    case Method::GradientMagnitude: {
        auto filter = itk::GradientMagnitudeRecursiveGaussianImageFilter<VolumeImageType, VolumeImageType>::New();
        filter->SetInput(image);
        filter->SetSigma(s.sigma);
        return run(filter.GetPointer(), error);
    }
    case Method::Sigmoid:
        return sigmoid(image, s, error);
    }
    return refuse(error, QStringLiteral("unknown smoothing method"));
}

} // namespace volumefilters
