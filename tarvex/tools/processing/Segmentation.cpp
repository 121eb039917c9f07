/*
 * Wraps ITK filters for 16-bit label images (thresholding, connected-region growing, binary
 * dilation, erosion and hole filling) as plain functions, and builds the morphology and
 * mask-combination tools on top of them. Each public function checks for null input before
 * touching ITK. It then runs its filter inside refusalChecked, which turns a thrown exception into
 * a null result and a message. Results are detached from their filters by output. morphologyMask
 * runs morphologyImage and then puts the source's other labels back. combineMasks clones one mask
 * and merges the other into the clone.
 */
#include "tools/processing/Segmentation.h"

#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"
#include "itkBinaryErodeImageFilter.h"
#include "itkBinaryFillholeImageFilter.h"
#include "itkBinaryThresholdImageFilter.h"
#include "itkConnectedThresholdImageFilter.h"
#include "itkImage.h"

#include <exception>

namespace segmentation {

namespace {

    using Ball = itk::BinaryBallStructuringElement<short, 3>;

    // The message pointer is optional: with a null pointer the text is dropped and only the null
    // result tells the caller about the failure.
    void setError(QString* error, const QString& text)
    {
        if (error)
            *error = text;
    }

    // Runs a set-up filter and cuts its output from the pipeline.
    template <class Filter> typename Filter::OutputImageType::Pointer output(Filter& f)
    {
        // Update is where ITK throws on bad parameters, so every call to output must happen inside
        // refusalChecked for a refusal to become a null result.
        f.Update();
        // Held before it leaves the pipeline, which drops the filter's own reference.
        typename Filter::OutputImageType::Pointer out = f.GetOutput();
        // Detaching makes the image independent of the filter, which is destroyed when the
        // caller's smart pointer to it goes out of scope.
        out->DisconnectPipeline();
        return out;
    }

    // What `run` returns, or null with the library's refusal in `error`.
    template <class Run> auto refusalChecked(QString* error, Run run) -> decltype(run())
    {
        // The return type is decltype(run()), so the lambda must return a smart pointer that
        // nullptr converts to.
        try {
            return run();
        } catch (const std::exception& e) {
            setError(error, libraryMessage(e));
            return nullptr;
        }
    }

    // The one radius fills all three axes, so the ball is round in voxel units whatever the
    // spacing; radius 2 spans a 5 x 5 x 5 block.
    Ball makeBall(int radius)
    {
        Ball ball;
        Ball::SizeType size;
        size.Fill(itk::SizeValueType(radius));
        ball.SetRadius(size);
        ball.CreateStructuringElement();
        return ball;
    }

    // Dilation and erosion of one label with a ball, everything else background.
    template <template <typename, typename, typename> class BinaryFilter>
    VolumeImagePointer morph(const VolumeImagePointer& in, short label, const Ball& ball)
    {
        // The template template parameter matches ITK's binary morphology filters, which take
        // input image, output image and kernel types.
        auto f = BinaryFilter<VolumeImageType, VolumeImageType, Ball>::New();
        f->SetInput(in);
        f->SetKernel(ball);
        f->SetForegroundValue(label);
        f->SetBackgroundValue(0);
        return output(*f);
    }

    VolumeImagePointer dilate(const VolumeImagePointer& in, short label, const Ball& ball)
    {
        return morph<itk::BinaryDilateImageFilter>(in, label, ball);
    }

    VolumeImagePointer erode(const VolumeImagePointer& in, short label, const Ball& ball)
    {
        return morph<itk::BinaryErodeImageFilter>(in, label, ball);
    }

    VolumeImagePointer fillHoles(const VolumeImagePointer& in, short label)
    {
        using Filter = itk::BinaryFillholeImageFilter<VolumeImageType>;
        auto f = Filter::New();
        f->SetInput(in);
        f->SetForegroundValue(label);
        // Face connectivity: a background voxel that reaches the border only across an edge or
        // corner is filled.
        f->SetFullyConnected(false);
        return output(*f);
    }

} // namespace

// The null check comes first because the lambda would dereference the image.
VolumeImagePointer threshold(const VolumeImagePointer& image, short lower, short upper, short inside, QString* error)
{
    if (!image) {
        setError(error, QStringLiteral("no image"));
        return nullptr;
    }
    using Filter = itk::BinaryThresholdImageFilter<VolumeImageType, VolumeImageType>;
    return refusalChecked(error, [&] {
        auto f = Filter::New();
        f->SetInput(image);
        f->SetLowerThreshold(lower);
        f->SetUpperThreshold(upper);
        f->SetInsideValue(inside);
        f->SetOutsideValue(0);
        return output(*f);
    });
}

// Setting lower and upper to the same label makes the accepted range a single value, so the region
// grows only through voxels equal to label.
VolumeImagePointer connectedRegion(
    const VolumeImagePointer& labels, const int* seed, short label, short replace, QString* error)
{
    if (!labels || !seed) {
        setError(error, QStringLiteral("no image"));
        return nullptr;
    }
    using Filter = itk::ConnectedThresholdImageFilter<VolumeImageType, VolumeImageType>;
    return refusalChecked(error, [&] {
        auto f = Filter::New();
        f->SetInput(labels);
        f->SetLower(label);
        f->SetUpper(label);
        f->ClearSeeds();
        VolumeImageType::IndexType index = {{seed[0], seed[1], seed[2]}};
        f->AddSeed(index);
        f->SetReplaceValue(replace);
        return output(*f);
    });
}

SliceImagePointer connectedRegion2D(const SliceImagePointer& slice, int x, int y, short label, QString* error)
{
    if (!slice) {
        setError(error, QStringLiteral("no slice"));
        return nullptr;
    }
    using Filter = itk::ConnectedThresholdImageFilter<SliceImageType, SliceImageType>;
    return refusalChecked(error, [&] {
        auto f = Filter::New();
        f->SetInput(slice);
        f->SetLower(label);
        f->SetUpper(label);
        f->ClearSeeds();
        SliceImageType::IndexType index = {{x, y}};
        f->AddSeed(index);
        // The replace value is the label itself, so the region keeps its value.
        f->SetReplaceValue(label);
        return output(*f);
    });
}

VolumeImagePointer morphologyImage(
    const VolumeImagePointer& labels, MorphologyOp op, short label, int radius, QString* error)
{
    if (!labels) {
        setError(error, QStringLiteral("no image"));
        return nullptr;
    }
    // The explicit return type lets the branches and the final nullptr share one type.
    return refusalChecked(error, [&]() -> VolumeImagePointer {
        switch (op) {
        case MorphologyOp::Dilate:
            return dilate(labels, label, makeBall(radius));
        case MorphologyOp::Erode:
            return erode(labels, label, makeBall(radius));
        // Closing builds the ball once for both passes. A one-voxel gap between two blocks of the
        // label is filled by the dilation with radius 1 and is not reopened by the erosion.
        case MorphologyOp::Closing: {
            const Ball ball = makeBall(radius);
            return erode(dilate(labels, label, ball), label, ball);
        }
        case MorphologyOp::Opening: {
            const Ball ball = makeBall(radius);
            // Opening removes pieces of the label thinner than the ball before growing the rest
            // back.
            return dilate(erode(labels, label, ball), label, ball);
        }
        case MorphologyOp::FillHoles:
            return fillHoles(labels, label);
        }
        // Reached only for a value outside the enum, such as MorphologyOp(7); refusalChecked
        // passes the null result on.
        setError(error, QStringLiteral("unknown operation %1").arg(int(op)));
        return nullptr;
    });
}

std::unique_ptr<VolumeMask> morphologyMask(
    const VolumeMask& source, MorphologyOp op, short label, int radius, QString* error)
{
    const VolumeImagePointer& labels = source.getMaskImage();
    if (!labels) {
        setError(error, QStringLiteral("the mask has no image"));
        return nullptr;
    }
    VolumeImagePointer filtered = morphologyImage(labels, op, label, radius, error);
    // morphologyImage has already written the message.
    if (!filtered)
        return nullptr; // nothing was made yet, so a refusal leaves nothing behind
    // The copy without `label`, with the filter output merged into its 0 voxels, in one pass
    // and written into the output (which nothing else holds) instead of a copy of the source:
    // a voxel keeps its other label, anything else takes the filter's value.
    const size_t n = labels->GetLargestPossibleRegion().GetNumberOfPixels();
    // The merge loop indexes both buffers with the same v, so their pixel counts must match.
    if (filtered->GetLargestPossibleRegion().GetNumberOfPixels() != n) {
        setError(error, QStringLiteral("the filter output has another size"));
        return nullptr;
    }
    const short* in = labels->GetBufferPointer();
    short* out = filtered->GetBufferPointer();
    // Worked case with label 3: a source voxel of 5 keeps 5 even where the dilation wrote 3. A
    // source voxel of 0 or 3 takes the filter's value, 3 or 0.
    for (size_t v = 0; v < n; ++v)
        if (in[v] != 0 && in[v] != label)
            out[v] = in[v];
    // Gives the output the source's spacing, origin and direction, whatever the filter left on it.
    filtered->CopyInformation(labels);
    auto result = std::make_unique<VolumeMask>();
    result->setMaskImage(filtered);
    result->setLabel(label);
    return result;
}

std::unique_ptr<VolumeMask> combineMasks(const VolumeMask& a, const VolumeMask& b, int op, QString* error)
{
    if (!a.getMaskImage() || !b.getMaskImage()) {
        setError(error, QStringLiteral("a mask without image"));
        return nullptr;
    }
    // The op is checked before anything is allocated.
    if (op < 0 || op > 2) {
        setError(error, QStringLiteral("unknown operation %1").arg(op));
        return nullptr;
    }
    auto result = std::make_unique<VolumeMask>();
    // Works on a clone, so a is never changed and b is only read.
    result->setMaskImage(a.cloneMaskImage());
    try {
        if (op == 0)
            result->unionMaskImage(b.getMaskImage());
        else if (op == 1)
            result->intersectMaskImage(b.getMaskImage());
        else
            result->substractMaskImage(b.getMaskImage());
    } catch (const std::exception& e) { // "mask size wrong"
        // result is still owned by its unique_ptr here, so returning null frees the half-made
        // mask.
        setError(error, libraryMessage(e));
        return nullptr;
    }
    return result;
}

} // namespace segmentation
