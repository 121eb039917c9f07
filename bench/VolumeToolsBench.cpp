// The volume tools' runs on the CT-like 512 x 512 x 400 volume of BenchSupport.h, each up to
// the new volume handed to the Scene (no views), against the bare ITK filters on the same
// input in the same binary; goal <= 1.1 each:
//   - smoothing: recursive Gaussian (sigma 0.5: three order-0 passes), gradient and curvature
//     anisotropic diffusion (2 iterations rather than the tool's default 5, so that the whole
//     program stays within a few minutes; time step 0.0625, conductance 3, float then cast),
//     gradient magnitude (sigma 0.5), sigmoid (alpha -50, beta 300, 0..1, rescaled to 0..255);
//   - flip along axes 0 and 2 against FlipImageFilter, permutation (2, 1, 0) against
//     PermuteAxesImageFilter.
// The volume's CPU gradient is off for every row (VolumeObject::calGradInCpuOnOff) except the
// one marked "gradient on", which shows once what computing it in setImage adds to a flip.
// ITK runs on TARVEX_BENCH_THREADS threads (default 2: the machine is shared). Each row is
// one run (the diffusions take seconds), each tool row right before its peer; the ratios tool /
// peer, of wall-clock and of process CPU time (steadier on a loaded machine), are printed at
// the end. TARVEX_BENCH_CASES=0,3,5 runs a subset of the cases (numbers as in `Case`).
#include "BenchSupport.h"

#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/VolumeFilters.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"

#include <benchmark/benchmark.h>

#include <itkCastImageFilter.h>
#include <itkCurvatureAnisotropicDiffusionImageFilter.h>
#include <itkFlipImageFilter.h>
#include <itkGradientAnisotropicDiffusionImageFilter.h>
#include <itkGradientMagnitudeRecursiveGaussianImageFilter.h>
#include <itkImage.h>
#include <itkMultiThreaderBase.h>
#include <itkPermuteAxesImageFilter.h>
#include <itkRecursiveGaussianImageFilter.h>
#include <itkShiftScaleImageFilter.h>
#include <itkSigmoidImageFilter.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using volumefilters::SmoothingSettings;
using FloatImage = itk::Image<float, 3>;

enum Case
{
    Gaussian,
    GradientDiffusion,
    CurvatureDiffusion,
    GradientMagnitude,
    Sigmoid,
    Flip0,
    Flip2,
    Permute,
    Count
};
const char* const kCaseNames[Count] = {"recursive Gaussian", "gradient diffusion", "curvature diffusion",
    "gradient magnitude", "sigmoid", "flip axis 0", "flip axis 2", "permutation (2,1,0)"};

struct Data
{
    Scene scene {nullptr};
    VolumeObject* volume = nullptr;
    Data()
    {
        VolumeObject::calGradInCpuOnOff(false);
        volume = new VolumeObject;
        volume->setImage(benchsupport::makeCtLikeVolume(3));
        volume->setName("ct");
        scene.addVolume(volume);
    }
};

Data& data()
{
    static Data d;
    return d;
}

// Both sides' diffusion iterations.
constexpr int kDiffusionIterations = 2;

SmoothingSettings settingsOf(int c)
{
    SmoothingSettings s;
    s.iterations = kDiffusionIterations;
    switch (c) {
    case GradientDiffusion:
        s.method = SmoothingSettings::Method::GradientDiffusion;
        break;
    case CurvatureDiffusion:
        s.method = SmoothingSettings::Method::CurvatureDiffusion;
        break;
    case GradientMagnitude:
        s.method = SmoothingSettings::Method::GradientMagnitude;
        break;
    case Sigmoid:
        s.method = SmoothingSettings::Method::Sigmoid;
        break;
    default:
        s.method = SmoothingSettings::Method::RecursiveGaussian;
        break;
    }
    return s;
}

VolumeObject* runTool(int c)
{
    Data& d = data();
    switch (c) {
    case Flip0:
        return FlipTool::flip(d.volume, 0, &d.scene);
    case Flip2:
        return FlipTool::flip(d.volume, 2, &d.scene);
    case Permute:
        return PermutationTool::permute(d.volume, {2, 1, 0}, &d.scene);
    default:
        return SmoothingTool::smooth(d.volume, settingsOf(c), &d.scene);
    }
}

template <typename Filter> void finish(Filter* last)
{
    last->Update();
    benchmark::DoNotOptimize(last->GetOutput()->GetBufferPointer());
}

template <typename Diffusion> void diffusionPeer(const VolumeImagePointer& in)
{
    auto f = Diffusion::New();
    f->SetInput(in);
    f->SetNumberOfIterations(kDiffusionIterations);
    f->SetTimeStep(0.0625);
    f->SetConductanceParameter(3.0);
    auto cast = itk::CastImageFilter<FloatImage, VolumeImageType>::New();
    cast->SetInput(f->GetOutput());
    finish(cast.GetPointer());
}

void runPeer(int c)
{
    const VolumeImagePointer& in = data().volume->getImage();
    switch (c) {
    case Gaussian: {
        using Pass = itk::RecursiveGaussianImageFilter<VolumeImageType, VolumeImageType>;
        Pass::Pointer p[3];
        for (unsigned a = 0; a < 3; ++a) {
            p[a] = Pass::New();
            p[a]->SetDirection(a);
            p[a]->SetSigma(0.5);
            if (a == 0)
                p[a]->SetInput(in);
            else
                p[a]->SetInput(p[a - 1]->GetOutput());
        }
        finish(p[2].GetPointer());
        break;
    }
    case GradientDiffusion:
        diffusionPeer<itk::GradientAnisotropicDiffusionImageFilter<VolumeImageType, FloatImage>>(in);
        break;
    case CurvatureDiffusion:
        diffusionPeer<itk::CurvatureAnisotropicDiffusionImageFilter<VolumeImageType, FloatImage>>(in);
        break;
    case GradientMagnitude: {
        auto f = itk::GradientMagnitudeRecursiveGaussianImageFilter<VolumeImageType, VolumeImageType>::New();
        f->SetInput(in);
        f->SetSigma(0.5);
        finish(f.GetPointer());
        break;
    }
    case Sigmoid: {
        auto f = itk::SigmoidImageFilter<VolumeImageType, FloatImage>::New();
        f->SetInput(in);
        f->SetOutputMinimum(0.f);
        f->SetOutputMaximum(1.f);
        f->SetAlpha(-50);
        f->SetBeta(300);
        auto s = itk::ShiftScaleImageFilter<FloatImage, VolumeImageType>::New();
        s->SetInput(f->GetOutput());
        s->SetShift(0);
        s->SetScale(255);
        finish(s.GetPointer());
        break;
    }
    case Flip0:
    case Flip2: {
        auto f = itk::FlipImageFilter<VolumeImageType>::New();
        itk::FlipImageFilter<VolumeImageType>::FlipAxesArrayType axes;
        axes.Fill(false);
        axes[c == Flip0 ? 0 : 2] = true;
        f->SetFlipAxes(axes);
        f->SetInput(in);
        finish(f.GetPointer());
        break;
    }
    case Permute: {
        auto f = itk::PermuteAxesImageFilter<VolumeImageType>::New();
        itk::PermuteAxesImageFilter<VolumeImageType>::PermuteOrderArrayType order;
        order[0] = 2;
        order[1] = 1;
        order[2] = 0;
        f->SetOrder(order);
        f->SetInput(in);
        finish(f.GetPointer());
        break;
    }
    default:
        break;
    }
}

void BM_Tool(benchmark::State& state)
{
    const int c = int(state.range(0));
    const bool gradient = state.range(1) != 0;
    VolumeObject::calGradInCpuOnOff(gradient);
    for (auto _ : state) {
        VolumeObject* out = runTool(c);
        if (!out) {
            state.SkipWithError("the tool refused the run");
            break;
        }
        state.PauseTiming();
        data().scene.deleteVolume(out);
        state.ResumeTiming();
    }
    VolumeObject::calGradInCpuOnOff(false);
    state.SetLabel(std::string(kCaseNames[c]) + (gradient ? ", gradient on" : ""));
}

void BM_Peer(benchmark::State& state)
{
    const int c = int(state.range(0));
    for (auto _ : state)
        runPeer(c);
    state.SetLabel(kCaseNames[c]);
}

// Keeps each row's wall-clock and process CPU time (every thread) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            real[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
            cpu[r.benchmark_name()] = r.GetAdjustedCPUTime() / 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> real;
    std::map<std::string, double> cpu;
};

// Each tool row right before its peer row, so that both see about the same load.
void registerRows(const std::vector<int>& cases)
{
    for (int c : cases) {
        for (int gradient : {0, 1}) {
            if (gradient && c != Flip0)
                continue;
            benchmark::RegisterBenchmark(
                ("tool/" + std::to_string(c) + "/" + std::to_string(gradient)).c_str(), BM_Tool)
                ->Args({c, gradient})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime()
                ->Iterations(1);
        }
        benchmark::RegisterBenchmark(("peer/" + std::to_string(c)).c_str(), BM_Peer)
            ->Args({c})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Iterations(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const char* threads = std::getenv("TARVEX_BENCH_THREADS");
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(unsigned(threads ? std::atoi(threads) : 2));
    // TARVEX_BENCH_CASES: a comma-separated subset of the case numbers (default all).
    std::vector<int> cases;
    if (const char* subset = std::getenv("TARVEX_BENCH_CASES")) {
        for (const char* p = subset; *p;) {
            cases.push_back(std::atoi(p));
            while (*p && *p != ',')
                ++p;
            if (*p == ',')
                ++p;
        }
    } else {
        for (int c = 0; c < Count; ++c)
            cases.push_back(c);
    }
    registerRows(cases);
    benchmark::Initialize(&argc, argv);
    data();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTool run / bare ITK filters (goal <= 1.1), %u ITK threads; wall clock and process CPU:\n",
        unsigned(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()));
    for (int c : cases) {
        for (int gradient : {0, 1}) {
            if (gradient && c != Flip0)
                continue;
            const std::string suffix = "/iterations:1/process_time/real_time";
            const std::string tool = "tool/" + std::to_string(c) + "/" + std::to_string(gradient) + "/" +
                                     std::to_string(c) + "/" + std::to_string(gradient) + suffix;
            const std::string peer = "peer/" + std::to_string(c) + "/" + std::to_string(c) + suffix;
            if (!reporter.real.count(tool) || !reporter.real.count(peer)) {
                std::printf("  %s: no result (%s)\n", kCaseNames[c], tool.c_str());
                continue;
            }
            std::printf("  %-22s%s  tool %8.3f s (CPU %8.3f s)  ITK %8.3f s (CPU %8.3f s)  ratio %.2f (CPU %.2f)\n",
                kCaseNames[c], gradient ? " (gradient on)" : "              ", reporter.real[tool], reporter.cpu[tool],
                reporter.real[peer], reporter.cpu[peer], reporter.real[tool] / reporter.real[peer],
                reporter.cpu[tool] / reporter.cpu[peer]);
        }
    }
    return 0;
}
