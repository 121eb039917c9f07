// The extraction step of the slice view's "extract current slice": one slice of a 512x512x400
// 16-bit volume copied, windowed to 8 bits, and its mask slice turned into 0/255, for the
// middle slice of orientations 0, 1 and 2. Ours (the slice view's table-driven copy) against
// ITK in the same binary: ExtractImageFilter (to 2-D) -> IntensityWindowingImageFilter<short,
// uchar>, and for the mask ExtractImageFilter -> BinaryThresholdImageFilter. Both sides
// allocate their output pictures every time. The ratio ours / ITK is printed per orientation.
#include "BenchSupport.h"

#include "views/SliceViewMath.h"

#include <benchmark/benchmark.h>

#include <itkBinaryThresholdImageFilter.h>
#include <itkExtractImageFilter.h>
#include <itkImage.h>
#include <itkIntensityWindowingImageFilter.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using Volume = benchsupport::Image;
using Slice16 = itk::Image<short, 2>;
using Slice8 = itk::Image<unsigned char, 2>;

// The window of 400 around level 40 spans the values -160 to 240. BM_Itk and agree derive these
// same bounds from the two constants, so both sides window identically.
constexpr int kWindow = 400;
constexpr int kLevel = 40;

// These are built once by prepare() and shared by every row and by agree(). prepare() returns
// early once gVolume is set, so main's agreement check pays the build cost and the timed rows do
// not.
Volume::Pointer gVolume;
Volume::Pointer gMask;

void prepare()
{
    if (gVolume)
        return;
    gVolume = benchsupport::makeCtLikeVolume(3);
    gMask = Volume::New();
    gMask->SetRegions(gVolume->GetLargestPossibleRegion());
    gMask->Allocate();
    // Labels 0..3 in blocks, about half the voxels labelled.
    const Volume::SizeType size = gVolume->GetLargestPossibleRegion().GetSize();
    short* m = gMask->GetBufferPointer();
    // The label is 0 where (x/32 + y/32 + z/16) % 4 == 0, and (x/64) % 3 elsewhere, which can
    // itself be 0. For example, at (70, 0, 0) the block sum is 2, so the label is 70/64 % 3 = 1,
    // while at (130, 0, 0) the sum is 4, so the label is 0.
    for (unsigned z = 0; z < size[2]; ++z)
        for (unsigned y = 0; y < size[1]; ++y)
            for (unsigned x = 0; x < size[0]; ++x)
                *m++ = short(((x / 32 + y / 32 + z / 16) % 4) == 0 ? 0 : (x / 64) % 3);
}

// This allocates a width x height 8-bit picture carrying the slice geometry's spacing and origin.
// BM_Ours calls it twice per iteration, so allocation is timed on this side just as ITK's filters
// allocate their outputs on theirs.
Slice8::Pointer newSlice8(const sliceview::SliceGeometry& g)
{
    Slice8::Pointer picture = Slice8::New();
    Slice8::RegionType region;
    region.SetSize(0, g.width);
    region.SetSize(1, g.height);
    picture->SetRegions(region);
    picture->SetSpacing(g.spacing);
    picture->SetOrigin(g.origin);
    picture->Allocate();
    return picture;
}

void BM_Ours(benchmark::State& state)
{
    prepare();
    const int o = int(state.range(0));
    const unsigned dims[3] = {benchsupport::NX, benchsupport::NY, benchsupport::NZ};
    const double spacing[3] = {0.7, 0.7, 1.25};
    const double origin[3] = {0, 0, 0};
    // The middle slice along axis o: 256 for orientations 0 and 1 and 200 for orientation 2 on the
    // 512 x 512 x 400 volume.
    const int s = int(dims[o] / 2);
    // One entry per 16-bit value. windowTable refills it on every iteration, so building the table
    // is part of the timed work.
    std::vector<uint8_t> table(65536);
    for (auto _ : state) {
        // The geometry and table are recomputed inside the loop, so their cost counts like the
        // per-run setup of ITK's filters.
        const sliceview::SliceGeometry g = sliceview::sliceGeometry(o, dims, spacing, origin);
        sliceview::windowTable(kWindow, kLevel, table.data());
        Slice8::Pointer picture = newSlice8(g);
        Slice8::Pointer mask = newSlice8(g);
        sliceview::windowSlice(gVolume->GetBufferPointer(), dims, o, s, table.data(), picture->GetBufferPointer());
        sliceview::maskSlice(gMask->GetBufferPointer(), dims, o, s, mask->GetBufferPointer());
        benchmark::DoNotOptimize(picture->GetBufferPointer());
        benchmark::DoNotOptimize(mask->GetBufferPointer());
    }
}

// This keeps the whole region but moves axis o's start to its middle and sets that axis's size to
// 0. ExtractImageFilter drops a zero-size axis and yields a 2-D image. For orientation 1 this
// gives start (0, 256, 0) and size (512, 0, 400).
Volume::RegionType sliceRegion(int o)
{
    Volume::RegionType region = gVolume->GetLargestPossibleRegion();
    Volume::IndexType start = region.GetIndex();
    Volume::SizeType size = region.GetSize();
    start[unsigned(o)] = long(size[unsigned(o)] / 2);
    size[unsigned(o)] = 0;
    return Volume::RegionType(start, size);
}

void BM_Itk(benchmark::State& state)
{
    prepare();
    const int o = int(state.range(0));
    // With the constants above, lo = -160 and hi = 240.
    const int lo = kLevel - kWindow / 2, hi = kLevel + kWindow / 2;
    for (auto _ : state) {
        using Extract = itk::ExtractImageFilter<Volume, Slice16>;
        auto extract = Extract::New();
        extract->SetInput(gVolume);
        extract->SetExtractionRegion(sliceRegion(o));
        // ExtractImageFilter needs a direction-collapse strategy when it reduces dimension;
        // without one its Update throws.
        extract->SetDirectionCollapseToSubmatrix();
        using Window = itk::IntensityWindowingImageFilter<Slice16, Slice8>;
        auto window = Window::New();
        window->SetInput(extract->GetOutput());
        window->SetWindowMinimum(short(lo));
        window->SetWindowMaximum(short(hi));
        window->SetOutputMinimum(0);
        window->SetOutputMaximum(255);
        // Updating the window filter pulls the extraction through the pipeline, so one Update runs
        // both filters.
        window->Update();

        auto extractMask = Extract::New();
        extractMask->SetInput(gMask);
        extractMask->SetExtractionRegion(sliceRegion(o));
        extractMask->SetDirectionCollapseToSubmatrix();
        using Threshold = itk::BinaryThresholdImageFilter<Slice16, Slice8>;
        auto threshold = Threshold::New();
        threshold->SetInput(extractMask->GetOutput());
        // The range [1, 32767] sends every positive label to 255 and leaves 0 at 0, the same 0/255
        // split that maskSlice produces.
        threshold->SetLowerThreshold(1);
        threshold->SetUpperThreshold(32767);
        threshold->SetInsideValue(255);
        threshold->SetOutsideValue(0);
        threshold->Update();
        benchmark::DoNotOptimize(window->GetOutput()->GetBufferPointer());
        benchmark::DoNotOptimize(threshold->GetOutput()->GetBufferPointer());
    }
}

// The two sides agree: same mask exactly, grey within one step (ITK scales in floating point).
bool agree(int o)
{
    prepare();
    const unsigned dims[3] = {benchsupport::NX, benchsupport::NY, benchsupport::NZ};
    const double spacing[3] = {0.7, 0.7, 1.25};
    const double origin[3] = {0, 0, 0};
    const sliceview::SliceGeometry g = sliceview::sliceGeometry(o, dims, spacing, origin);
    // Both buffers hold width x height bytes, matching the 2-D output that ITK's extraction
    // produces.
    std::vector<uint8_t> table(65536), grey(size_t(g.width) * g.height), mask(grey.size());
    sliceview::windowTable(kWindow, kLevel, table.data());
    sliceview::windowSlice(gVolume->GetBufferPointer(), dims, o, int(dims[o] / 2), table.data(), grey.data());
    sliceview::maskSlice(gMask->GetBufferPointer(), dims, o, int(dims[o] / 2), mask.data());

    auto extract = itk::ExtractImageFilter<Volume, Slice16>::New();
    extract->SetInput(gVolume);
    extract->SetExtractionRegion(sliceRegion(o));
    extract->SetDirectionCollapseToSubmatrix();
    auto window = itk::IntensityWindowingImageFilter<Slice16, Slice8>::New();
    window->SetInput(extract->GetOutput());
    window->SetWindowMinimum(short(kLevel - kWindow / 2));
    window->SetWindowMaximum(short(kLevel + kWindow / 2));
    window->SetOutputMinimum(0);
    window->SetOutputMaximum(255);
    window->Update();
    auto extractMask = itk::ExtractImageFilter<Volume, Slice16>::New();
    extractMask->SetInput(gMask);
    extractMask->SetExtractionRegion(sliceRegion(o));
    extractMask->SetDirectionCollapseToSubmatrix();
    auto threshold = itk::BinaryThresholdImageFilter<Slice16, Slice8>::New();
    threshold->SetInput(extractMask->GetOutput());
    threshold->SetLowerThreshold(1);
    threshold->SetUpperThreshold(32767);
    threshold->SetInsideValue(255);
    threshold->SetOutsideValue(0);
    threshold->Update();
    const unsigned char* itkGrey = window->GetOutput()->GetBufferPointer();
    const unsigned char* itkMask = threshold->GetOutput()->GetBufferPointer();
    // The pixel counts are checked first so that the loop below never reads past the end of ITK's
    // buffer.
    if (window->GetOutput()->GetBufferedRegion().GetNumberOfPixels() != grey.size())
        return false;
    for (size_t n = 0; n < grey.size(); ++n) {
        // Only the first differing pixel is reported, and then the check fails at once.
        if (std::abs(int(grey[n]) - int(itkGrey[n])) > 1 || mask[n] != itkMask[n]) {
            std::fprintf(stderr, "orientation %d differs at pixel %zu: grey %d / %d, mask %d / %d\n", o, n, grey[n],
                itkGrey[n], mask[n], itkMask[n]);
            return false;
        }
    }
    return true;
}

} // namespace

BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Itk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Prints ours / ITK per orientation from the runs' real times.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The console output is printed as usual, then one real time is kept per orientation and side.
    // The argument string is parsed with atoi, so "2" becomes orientation 2, and the function name
    // chooses which map receives the value.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Single runs, or the median of repetitions.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            const int o = std::atoi(r.run_name.args.c_str());
            (r.run_name.function_name == "BM_Ours" ? ours : itk)[o] = r.GetAdjustedRealTime();
        }
    }
    // A ratio is printed only for orientations that both sides reported with a nonzero ITK time,
    // so a filtered run skips the missing orientations silently.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (int o = 0; o < 3; ++o)
            if (ours.count(o) && itk.count(o) && itk[o] > 0)
                std::printf("orientation %d: ours / ITK = %.2f\n", o, ours[o] / itk[o]);
    }

private:
    std::map<int, double> ours, itk;
};

int main(int argc, char** argv)
{
    // All three orientations must agree before any timing starts. A mismatch ends the program with
    // status 1, and no benchmark runs.
    for (int o = 0; o < 3; ++o) {
        if (!agree(o)) {
            std::fprintf(stderr, "slice_bench: ours and ITK disagree on orientation %d\n", o);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
