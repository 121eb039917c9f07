// The CPU gradient of a 512 x 512 x 400 CT-like volume (an ellipsoid body of soft tissue with a
// bony core and spine in air, with noise; spacing 0.7 x 0.7 x 1.25 mm): VolumeObject::setImage
// with VolumeObject::isCalGradInCPU on (gradient::unitGradient, sigma = 1.25 mm) against the
// bare itk::GradientRecursiveGaussianImageFilter with the same sigma followed by the scaling of
// every vector to unit length, at 1 thread and at 4 threads (goal: ratio at most 0.2 at both).
//
// Equal threads: the setImage row runs with the calling thread's affinity set to that many of
// the process's cores (unitGradient runs on the usable cores, which new threads inherit); the
// ITK row sets the library's default thread count, which its filters take as their work units,
// on its thread pool (free to use any core, at most that many at a time), and scales the
// vectors to unit length on as many work units of the same pool.
//
// Equal pages: both sides get their large buffers in 2 MiB pages, as scripts/start.sh runs the
// workstation. Ours asks for them itself (the gradient image); ITK's images come from malloc,
// which backs its large blocks with huge pages only when the C library's tunable
// glibc.malloc.hugetlb=1 is set at start (benchsupport::largeBlocksInHugePages).
//
// Counter peak_x_budget: the highest resident memory during one call above the resident
// memory before it, plus the voxels, over the voxels plus the gradient (1.0 = the image and
// its gradient, nothing more; the goal for setImage is at most 1.1). Both rows run once
// untimed first; then three repetitions each, rows interleaved at random; the ratios after the
// table compare the medians.
#include "BenchSupport.h"
#include "RatioReport.h"

#include "scene/images/VolumeObject.h"

#include <benchmark/benchmark.h>

#include "itkCovariantVector.h"
#include "itkGradientRecursiveGaussianImageFilter.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using benchsupport::Image;
using benchsupport::kVoxelBytes;
using benchsupport::NX;
using benchsupport::NY;
using benchsupport::NZ;
using Gradient = itk::Image<itk::CovariantVector<float, 3>, 3>;

constexpr double kGradientBytes = double(NX) * NY * NZ * 3 * sizeof(float);
constexpr double kSpacing[3] = {0.7, 0.7, 1.25};

// Air at -1000, a body of soft tissue (about 40) with a bony core (about 1200) and a spine
// (about 700), noise of +-30 everywhere: the edges and flat-but-noisy regions of a CT.
Image::Pointer makeBody()
{
    auto image = Image::New();
    Image::SizeType size = {{NX, NY, NZ}};
    image->SetRegions(size);
    image->Allocate();
    image->SetSpacing(kSpacing);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> noise(-30, 30);
    short* p = image->GetBufferPointer();
    for (unsigned z = 0; z < NZ; ++z)
        for (unsigned y = 0; y < NY; ++y)
            for (unsigned x = 0; x < NX; ++x) {
                const double u = (x - 256.0) / 220, v = (y - 256.0) / 170, w = (z - 200.0) / 190;
                const double r = std::sqrt(u * u + v * v + w * w);
                const double su = (x - 256.0) / 25, sv = (y - 360.0) / 25;
                int value = -1000;
                if (r < 1)
                    value = su * su + sv * sv < 1 ? 700 : r < 0.3 ? 1200 : 40;
                *p++ = short(value + noise(random));
            }
    return image;
}

Image::Pointer body()
{
    static Image::Pointer image = makeBody();
    return image;
}

// The calling thread's cores for one row: the first `n` of the process's, as threads started
// from it inherit them; restored when the row ends.
class PinnedCores
{
public:
    explicit PinnedCores(int n)
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &mask);
                ++taken;
            }
        sched_setaffinity(0, sizeof mask, &mask);
    }
    ~PinnedCores() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

void BM_SetImageCpuGradient(benchmark::State& state)
{
    PinnedCores cores(int(state.range(0)));
    VolumeObject::calGradInCpuOnOff(true);
    const Image::Pointer image = body();
    auto run = [&] {
        auto volume = std::make_unique<VolumeObject>();
        volume->setImage(image);
        return volume;
    };
    if (!run()->getGrad())
        state.SkipWithError("no gradient");
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = benchsupport::startPeak();
        state.ResumeTiming();
        auto volume = run();
        state.PauseTiming();
        worst = std::max(worst, benchsupport::peakSince(baseline));
        benchmark::DoNotOptimize(volume->getGrad()->GetBufferPointer());
        volume.reset();
        state.ResumeTiming();
    }
    VolumeObject::calGradInCpuOnOff(false);
    state.counters["threads"] = double(state.range(0));
    state.counters["peak_x_budget"] = (kVoxelBytes + worst) / (kVoxelBytes + kGradientBytes);
}

void BM_ItkGradientUnitPeer(benchmark::State& state)
{
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(unsigned(state.range(0)));
    const Image::Pointer image = body();
    auto run = [&] {
        auto filter = itk::GradientRecursiveGaussianImageFilter<Image, Gradient>::New();
        filter->SetInput(image);
        filter->SetSigma(kSpacing[2]);
        filter->Update();
        Gradient::Pointer gradient = filter->GetOutput();
        gradient->DisconnectPipeline();
        auto threader = itk::MultiThreaderBase::New();
        threader->SetNumberOfWorkUnits(unsigned(state.range(0)));
        threader->ParallelizeImageRegion<3>(
            gradient->GetBufferedRegion(),
            [&](const Gradient::RegionType& part) {
                itk::ImageRegionIterator<Gradient> it(gradient, part);
                for (; !it.IsAtEnd(); ++it) {
                    auto& g = it.Value();
                    const double norm = g.GetNorm();
                    if (norm > 0)
                        g /= norm;
                }
            },
            nullptr);
        return gradient;
    };
    run();
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = benchsupport::startPeak();
        state.ResumeTiming();
        Gradient::Pointer gradient = run();
        state.PauseTiming();
        worst = std::max(worst, benchsupport::peakSince(baseline));
        benchmark::DoNotOptimize(gradient->GetBufferPointer());
        gradient = nullptr;
        state.ResumeTiming();
    }
    state.counters["threads"] = double(state.range(0));
    state.counters["peak_x_budget"] = (kVoxelBytes + worst) / (kVoxelBytes + kGradientBytes);
}

void repeated(benchmark::internal::Benchmark* b)
{
    b->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_SetImageCpuGradient)->Apply(repeated);
BENCHMARK(BM_ItkGradientUnitPeer)->Apply(repeated);

} // namespace

int main(int argc, char** argv)
{
    if (!benchsupport::largeBlocksInHugePages("gradient_bench", argv))
        return 1;
    std::printf("GLIBC_TUNABLES=%s\n", std::getenv("GLIBC_TUNABLES"));
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    body(); // before any row, so that no row pays for making it
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOurs / peer, medians at the same thread count:\n");
    for (int threads : {1, 4}) {
        const std::string t = "/" + std::to_string(threads);
        reporter.printRatio(
            "setImage with the CPU gradient / ITK gradient + unit scaling (" + std::to_string(threads) + " thread(s))",
            "BM_SetImageCpuGradient" + t, "BM_ItkGradientUnitPeer" + t);
    }
    benchmark::Shutdown();
    return 0;
}
